// Allocation through the memory monitor. The library's operator new and delete end here too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vyx {

// Each gives null when there is no memory. `file` and `line` default to the caller's.
void* vyx_malloc(size_t size, const char* file = __builtin_FILE(), int line = __builtin_LINE());
void* vyx_calloc(size_t size, const char* file = __builtin_FILE(), int line = __builtin_LINE());
// The block always moves. On failure the old one stays valid.
void* vyx_realloc(void* block, size_t size, const char* file = __builtin_FILE(), int line = __builtin_LINE());
void vyx_free(void* block);

struct MemoryUsage {
    size_t blocks = 0;  // live blocks, of all kinds
    size_t bytes = 0;   // their sizes
    size_t errors = 0;  // frees that failed the check

    bool operator==(const MemoryUsage&) const = default;
};

MemoryUsage vyx_mem_usage();

// A live block, as the monitor's record of it has it.
struct LiveBlock {
    const char* file = nullptr;  // "*" for operator new
    int line = 0;
    size_t size = 0;
    uint64_t allocated_at = 0;  // vyx_get_tick_ms() then
};

// Copies the records of the live blocks, the newest first, into `out`, as many as fit, and gives how many
// there are. For hunting a leak: it walks every record under the monitor's lock, and costs nothing when
// not called. A block served past the end of the checker's table has no record, and under the
// sanitizers none has.
size_t vyx_mem_live_blocks(std::span<LiveBlock> out);

constexpr size_t kMemStatsSize = 4096;

// Writes the statistics line and restarts its per-interval counters.
void vyx_mem_format_stats(std::span<char, kMemStatsSize> out);

// The "vyx_mem_monitor" thread. Starting it while it runs, or stopping it while it does not, is harmless.
int vyx_mem_monitor_start();
void vyx_mem_monitor_stop();

}  // namespace vyx
