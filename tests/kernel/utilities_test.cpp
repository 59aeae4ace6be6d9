#ifdef _WIN32
#include <windows.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "kernel/clock.h"
#include "kernel/error.h"
#include "kernel/random.h"
#include "kernel/text.h"
#include "platform/thread.h"
#include "support/support.h"

namespace vyx {
namespace {

constexpr int64_t kHourMs = 3'600'000;

TEST(Clock, BothClocksFollowRealTimeAndTheShift) {
    const uint64_t ms = vyx_get_tick_ms();
    const uint64_t us = vyx_get_time_us();
    EXPECT_GE(ms, kTickOffsetMs);
    platform::sleep_ms(5);
    vyx_clock_shift(kHourMs);
    EXPECT_THAT(vyx_get_tick_ms() - ms - kHourMs, ::testing::AllOf(::testing::Ge(5), ::testing::Lt(kHourMs)));
    EXPECT_THAT((vyx_get_time_us() - us) / 1000 - kHourMs,
                ::testing::AllOf(::testing::Ge(5), ::testing::Lt(kHourMs)));
}

TEST(Clock, TimerRestartsWhenDueAndWhenTheClockGoesBack) {
    uint64_t stamp = 0;
    EXPECT_EQ(vyx_timer_expired(stamp, kTickOffsetMs), 1);
    vyx_clock_shift(kHourMs / 2);
    EXPECT_EQ(vyx_timer_expired(stamp, kHourMs), 0);
    vyx_clock_shift(kHourMs / 2);
    EXPECT_EQ(vyx_timer_expired(stamp, kHourMs), 1);
    vyx_clock_shift(-kHourMs);
    EXPECT_EQ(vyx_timer_expired(stamp, kHourMs), -1);
    EXPECT_EQ(vyx_timer_expired(stamp, kHourMs), 0);
}

std::vector<int> draw() {
    std::vector<int> numbers(1000);
    for (int& number : numbers) number = vyx_rand();
    return numbers;
}

TEST(Random, EachThreadHasItsOwnSequenceAndTheHostKeepsIts) {
    std::srand(1);
    const int hosts_first = std::rand();
    std::srand(1);

    vyx_srand(5);
    const std::vector<int> seeded = draw();
    EXPECT_THAT(seeded, ::testing::Each(::testing::AllOf(::testing::Ge(0), ::testing::Le(kRandMax))));
    EXPECT_THAT(seeded, ::testing::Contains(::testing::Gt(kRandMax / 2)));

    vyx_srand(5);
    std::vector<int> first, second;
    {
        std::jthread one([&] { first = draw(); }), other([&] { second = draw(); });
    }
    EXPECT_NE(first, second);
    EXPECT_EQ(draw(), seeded);

    // A seeded draw repeats the first number of that seed and leaves the thread's sequence alone.
    vyx_srand(5);
    EXPECT_EQ(vyx_rand_seeded(5), seeded[0]);
    EXPECT_EQ(draw(), seeded);
    EXPECT_EQ(std::rand(), hosts_first);
}

TEST(Text, BoundedAppendIsAllOrNothing) {
    std::string text(32766, 'a');
    EXPECT_EQ(vyx_strcat_bounded(text, "bc"), -1);
    EXPECT_EQ(vyx_strcat_bounded(text, "b"), 0);
    EXPECT_EQ(text, std::string(32766, 'a') + "b");
}

// The codes of last_error(), and the texts that the system has for them.
#ifdef _WIN32
constexpr int kTimedOut = ERROR_TIMEOUT;
constexpr int kNoEntry = ERROR_FILE_NOT_FOUND;

std::string system_text(int code) {
    char text[256] = "";
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        code, 0, text, sizeof text, nullptr);
    EXPECT_GT(length, 0u);
    return std::string(text, length).substr(0, std::string_view(text, length).find_last_not_of("\r\n") + 1);
}
#else
constexpr int kTimedOut = ETIMEDOUT;
constexpr int kNoEntry = ENOENT;

std::string system_text(int code) {
    return std::strerror(code);
}
#endif

TEST(ErrorText, OursThenTheSystemsThenUnknown) {
    for (int code = -1; code >= -40; --code) EXPECT_STRNE(vyx_error_msg(code), "unknown error") << code;
    EXPECT_STREQ(vyx_error_msg(-40), "conn protocol dev unsupport");
    EXPECT_STREQ(vyx_error_msg(-1002), "service occupied");
    EXPECT_STREQ(vyx_error_msg(-41), "unknown error");
    EXPECT_STREQ(vyx_error_msg(1'000'000), "unknown error");

    const char* mine = vyx_error_msg(kTimedOut);
    std::jthread([] { vyx_error_msg(kNoEntry); }).join();
    EXPECT_STREQ(mine, system_text(kTimedOut).c_str());
}

}  // namespace
}  // namespace vyx
