#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kernel/clock.h"
#include "kernel/mem/areas.h"
#include "kernel/mem/checker.h"
#include "kernel/mem/stats.h"
#include "kernel/memory.h"
#include "kernel/thread.h"

namespace vyx {

// The memory monitor: an allocator that pools, checks and counts. Any thread may use it.
class vyx_mem_t {
public:
    // Null without memory. `file` must outlive the block.
    void* allocate(MemKind kind, size_t size, const char* file, int line);
    // A block that fails the check is reported and stays allocated, so that the pools stay sound.
    void free(MemKind kind, void* user);
    static size_t size_of(void* user) { return MemBlock::of(user)->size; }

    MemoryUsage usage();
    // The newest first, as many as fit; gives how many are tracked.
    size_t live_blocks(std::span<LiveBlock> out);
    // Restarts the per-interval counters.
    MemStats take_stats();

private:
    MemArea& area_for(size_t size);

    vyx_mutex_t lock_;
    MemPool small_pool_;
    MemPool medium_pool_;
    MemLargeList large_list_;
    MemChecker checker_;
    size_t blocks_ = 0;
    size_t bytes_ = 0;
    uint64_t interval_start_ = vyx_get_tick_ms();
};

}  // namespace vyx
