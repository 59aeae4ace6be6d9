// What the parts of the memory monitor agree on: the kinds of block, and the header in front of each.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/heap.h"

namespace vyx {

// A block must be freed the way it was allocated.
enum class MemKind { kVyx, kMalloc, kNew };
constexpr size_t kMemKindCount = 3;

// No heap can give more, and up to here no rounding of a size can overflow.
constexpr size_t kMaxBlockSize = PTRDIFF_MAX;

constexpr uint32_t kBlockMarker = 0xAB689124;  // makes a header easy to find in a memory dump

struct MemChunk;

struct alignas(platform::kHeapAlignment) MemBlock {
    static MemBlock* of(void* user) { return static_cast<MemBlock*>(user) - 1; }

    MemBlock* next = nullptr;
    MemBlock* prev = nullptr;
    uint32_t marker = kBlockMarker;
    size_t size = 0;  // as asked for
    void* user = this + 1;
    MemChunk* chunk = nullptr;  // null for a large block
    uint32_t record_id = 0;
    uint32_t key = 0;
};
static_assert(sizeof(MemBlock) == 8 * sizeof(void*));

// What a request takes, header included.
constexpr size_t block_total(size_t size) {
    return sizeof(MemBlock) + size;
}

}  // namespace vyx
