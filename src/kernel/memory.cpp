#include "kernel/memory.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "kernel/mem/fault.h"
#include "kernel/mem/process_heap.h"
#include "kernel/thread.h"
#include "vyx_client.h"

namespace vyx {
namespace {

// The rates in the statistics line cover this long at most.
constexpr int kStatsIntervalMs = 5000;
// The thread wakes as soon as it is asked to; this is for a machine under load.
constexpr int kMonitorStopWaitMs = 1000;

struct MonitorThread {
    vyx_mutex_t lock;
    LoopThread thread;
};

// The line goes to no output; it is there to be read with a debugger.
void vyx_mem_monitor_proc(const RunFlag& flag) {
    std::array<char, kMemStatsSize> line;
    while (flag.sleep(kStatsIntervalMs)) vyx_mem_format_stats(line);
}

}  // namespace

void* vyx_malloc(size_t size, const char* file, int line) {
    if (vyx_mem_fault_due()) return nullptr;
    return process_heap().allocate(MemKind::kVyx, size, file, line);
}

void* vyx_calloc(size_t size, const char* file, int line) {
    void* const block = vyx_malloc(size, file, line);
    return block ? std::memset(block, 0, size) : nullptr;
}

void* vyx_realloc(void* block, size_t size, const char* file, int line) {
    void* const moved = vyx_malloc(size, file, line);
    if (moved && block) {
        std::memcpy(moved, block, std::min(size, ProcessHeap::size_of(block)));
        vyx_free(block);
    }
    return moved;
}

void vyx_free(void* block) {
    process_heap().free(MemKind::kVyx, block);
}

MemoryUsage vyx_mem_usage() {
    return process_heap().usage();
}

size_t vyx_mem_live_blocks(std::span<LiveBlock> out) {
    return process_heap().live_blocks(out);
}

void vyx_mem_format_stats(std::span<char, kMemStatsSize> out) {
    write_stats_line(process_heap().take_stats(), out);
}

int vyx_mem_monitor_start() {
    auto& monitor = immortal<MonitorThread>();
    Lock lock(monitor.lock);
    if (monitor.thread.started()) return 0;
    return monitor.thread.start("vyx_mem_monitor", vyx_mem_monitor_proc) ? 0 : VYXC_ERR_START_THREAD;
}

void vyx_mem_monitor_stop() {
    auto& monitor = immortal<MonitorThread>();
    Lock lock(monitor.lock);
    monitor.thread.stop(kMonitorStopWaitMs);
}

}  // namespace vyx
