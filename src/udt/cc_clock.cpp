#include "udt/cc_clock.h"

#include <atomic>

#include "kernel/clock.h"

namespace VYX_UDT {
namespace {

// 0 while the clock runs. Relaxed: a test holds the clock before the code under test reads it.
constinit std::atomic<uint64_t> g_held_us = 0;

}  // namespace

uint64_t cc_time_us() {
    const uint64_t held = g_held_us.load(std::memory_order_relaxed);
    return held != 0 ? held : vyx::vyx_get_time_us();
}

void cc_hold_clock(uint64_t us) {
    g_held_us.store(us, std::memory_order_relaxed);
}

}  // namespace VYX_UDT
