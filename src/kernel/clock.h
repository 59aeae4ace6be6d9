// The clocks behind every time-out and interval.
#pragma once

#include <cstdint>

namespace vyx {

// The millisecond clock starts this high, so that a stamp of 0 always lies far in the past.
constexpr uint64_t kTickOffsetMs = 0x70000000;

uint64_t vyx_get_tick_ms();
uint64_t vyx_get_time_us();

// 1 once `interval_ms` has passed since `stamp`, and the next interval starts; 0 before that;
// -1 when the clock went backwards, and the interval starts again.
int vyx_timer_expired(uint64_t& stamp, uint64_t interval_ms);

// For tests: moves both clocks, forwards or backwards. Sleeps and socket waits keep real time.
void vyx_clock_shift(int64_t ms);

}  // namespace vyx
