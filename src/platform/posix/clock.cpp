/*
 * Reads the monotonic clock for measuring spans of time, which setting the date does not disturb,
 * and the real-time clock for the local date and time.
 */
#include "platform/clock.h"

#include <time.h>

namespace vyx::platform {

uint64_t monotonic_ms() {
    return monotonic_us() / 1000;
}

uint64_t monotonic_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 2 s and 5,000,999 ns give 2,005,000: the rest below a microsecond is dropped.
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

LocalTime local_time() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    return {
        .year = local.tm_year + 1900,
        .month = local.tm_mon + 1,
        .day = local.tm_mday,
        .hour = local.tm_hour,
        .minute = local.tm_min,
        .second = local.tm_sec,
        .millisecond = static_cast<int>(now.tv_nsec / 1'000'000),
    };
}

}  // namespace vyx::platform
