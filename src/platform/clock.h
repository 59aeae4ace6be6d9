#pragma once

#include <cstdint>

namespace vyx::platform {

// Monotonic time since some moment in the past. The rest of the kit reads it through kernel/clock.h.
uint64_t monotonic_ms();
uint64_t monotonic_us();

struct LocalTime {
    int year, month, day;
    int hour, minute, second, millisecond;
};

LocalTime local_time();

}  // namespace vyx::platform
