/*
 * Reads the tick count, the performance counter and the local wall clock from Windows.
 */
#include "platform/clock.h"

#include <windows.h>

#include "platform/win32/kernel32.h"

namespace vyx::platform {

uint64_t monotonic_ms() {
    static const auto tick_count_64 = find_in_kernel32<ULONGLONG(WINAPI*)()>("GetTickCount64");
    // GetTickCount stands in where GetTickCount64 is missing; its 32 bits wrap to 0 after about
    // 49.7 days.
    return tick_count_64 ? tick_count_64() : GetTickCount();
}

uint64_t monotonic_us() {
    LARGE_INTEGER frequency, counter;
    if (!QueryPerformanceFrequency(&frequency) || !QueryPerformanceCounter(&counter)) {
        return monotonic_ms() * 1000;
    }
    // Whole seconds apart from the rest, or the product would overflow within days.
    const uint64_t seconds = counter.QuadPart / frequency.QuadPart;
    const uint64_t rest = counter.QuadPart % frequency.QuadPart;
    // At 10,000,000 counts a second, 25,000,000 counts are 2 seconds and 5,000,000 over, which
    // gives 2,500,000 microseconds.
    return seconds * 1'000'000 + rest * 1'000'000 / frequency.QuadPart;
}

LocalTime local_time() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

}  // namespace vyx::platform
