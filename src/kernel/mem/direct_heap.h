#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <span>

#include "kernel/mem/block.h"
#include "kernel/mem/stats.h"
#include "kernel/memory.h"
#include "platform/heap.h"

namespace vyx {

// Takes the memory monitor's place under the sanitizers. Pools and headers would hide an overflow from
// them, and a lock, or any atomic but a relaxed one, would hide races. So it only counts.
class DirectHeap {
public:
    void* allocate(MemKind kind, size_t size, const char* /*file*/, int /*line*/) {
        void* const user = size <= kMaxBlockSize ? platform::heap_alloc(size) : nullptr;
        if (!user) return nullptr;
        blocks_.fetch_add(1, kOrder);
        bytes_[static_cast<size_t>(kind)].fetch_add(size_of(user), kOrder);
        return user;
    }

    void free(MemKind kind, void* user) {
        if (!user) return;
        blocks_.fetch_sub(1, kOrder);
        bytes_[static_cast<size_t>(kind)].fetch_sub(size_of(user), kOrder);
        platform::heap_free(user);
    }

    static size_t size_of(void* user) { return platform::heap_block_size(user); }

    MemoryUsage usage() const {
        MemoryUsage usage{.blocks = blocks_.load(kOrder)};
        for (const auto& bytes : bytes_) usage.bytes += bytes.load(kOrder);
        return usage;
    }

    static size_t live_blocks(std::span<LiveBlock> /*out*/) { return 0; }

    // Every block is a system block of its own, as the large ones are.
    MemStats take_stats() const {
        MemStats stats;
        for (size_t kind = 0; kind < kMemKindCount; ++kind) {
            stats.large_list.used_bytes[kind] = bytes_[kind].load(kOrder);
        }
        return stats;
    }

private:
    static constexpr auto kOrder = std::memory_order_relaxed;

    std::atomic<size_t> blocks_;
    std::array<std::atomic<size_t>, kMemKindCount> bytes_;
};

}  // namespace vyx
