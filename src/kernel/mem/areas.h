// Where blocks come from. An area hands out a block with its header filled in, but for the checker's part,
// and counts what it takes from the system. The monitor does the locking.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kernel/chain.h"
#include "kernel/mem/block.h"
#include "kernel/mem/paged_table.h"
#include "kernel/mem/stats.h"

namespace vyx {

class MemArea {
public:
    // Null without memory.
    virtual MemBlock* take(size_t size) = 0;
    virtual void give_back(MemBlock* block) = 0;

    MemCounters counters;

protected:
    ~MemArea() = default;
};

constexpr uint32_t kChunkMarker = 0xBA451304;  // makes a descriptor easy to find in a memory dump

// Describes one system block that is cut into equal slots.
struct MemChunk {
    uint32_t marker = kChunkMarker;
    uint32_t carved = 0;  // slots are cut as they are needed, so a new chunk costs no pass over it
    std::byte* memory = nullptr;
    Chain<MemBlock> free_slots;
    Chain<MemBlock> used_slots;
    MemChunk* prev = nullptr;
    MemChunk* next = nullptr;
};

// Power-of-two slots, each taken and given back in constant time. An empty chunk is freed at once.
class MemPool final : public MemArea {
public:
    MemBlock* take(size_t size) override;
    void give_back(MemBlock* block) override;

private:
    struct Shape;

    struct SizeClass {
        Chain<MemChunk> open;  // with a free or an uncarved slot
        Chain<MemChunk> full;
    };

    // A page of descriptors is about 32 KB on a 32-bit system. The limit is over 37,000 chunks.
    using Descriptors = PagedTable<MemChunk, 1170, 32>;

    MemChunk* take_descriptor();
    bool add_chunk(const Shape& shape);
    void free_chunk(MemChunk* chunk, const Shape& shape);

    std::array<SizeClass, 32> classes_;  // one for each bit of a slot's size
    Descriptors descriptors_;
    Chain<MemChunk> free_descriptors_;
};

// One system block for each request.
class MemLargeList final : public MemArea {
public:
    MemBlock* take(size_t size) override;
    void give_back(MemBlock* block) override;

private:
    Chain<MemBlock> blocks_;
};

}  // namespace vyx
