#include "kernel/clock.h"

#include <atomic>

#include "platform/clock.h"

namespace vyx {
namespace {

// Relaxed: reading the time must not look like synchronisation to a race detector.
constinit std::atomic<int64_t> g_shift_ms = 0;

}  // namespace

uint64_t vyx_get_tick_ms() {
    return platform::monotonic_ms() + kTickOffsetMs + g_shift_ms.load(std::memory_order_relaxed);
}

uint64_t vyx_get_time_us() {
    return platform::monotonic_us() + g_shift_ms.load(std::memory_order_relaxed) * 1000;
}

int vyx_timer_expired(uint64_t& stamp, uint64_t interval_ms) {
    const uint64_t now = vyx_get_tick_ms();
    const bool went_backwards = now < stamp;
    if (!went_backwards && now - stamp < interval_ms) return 0;
    stamp = now;
    return went_backwards ? -1 : 1;
}

void vyx_clock_shift(int64_t ms) {
    g_shift_ms.fetch_add(ms, std::memory_order_relaxed);
}

}  // namespace vyx
