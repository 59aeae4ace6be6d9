// The memory monitor's counters, and the line that shows them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kernel/mem/block.h"

namespace vyx {

using PerMemKind = std::array<size_t, kMemKindCount>;

// Of one area: a pool, or the large blocks.
struct MemCounters {
    size_t system_bytes = 0;  // taken from the system
    size_t carved_bytes = 0;  // of those, made into slots and descriptors
    PerMemKind used_bytes{};  // as asked for

    // Since the last statistics line.
    size_t system_allocs = 0;
    PerMemKind block_allocs{};

    void count_system_alloc(size_t bytes) {
        system_bytes += bytes;
        ++system_allocs;
    }

    void restart_interval() {
        system_allocs = 0;
        block_allocs = {};
    }
};

struct MemStats {
    MemCounters small_pool, medium_pool, large_list;
    size_t errors = 0;
    size_t checker_size = 0;
    uint64_t interval_ms = 0;  // since the last line
};

void write_stats_line(const MemStats& stats, std::span<char> out);

}  // namespace vyx
