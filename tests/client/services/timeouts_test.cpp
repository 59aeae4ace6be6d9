// The live streams' watch for silence, on its own.

#include "client/services/live_timeouts.h"
#include "kernel/clock.h"
#include "support/support.h"

namespace vyx::test {
namespace {

using std::to_string;

std::string line(int conn, int stream) {
    return "stream service data timeout, conn=" + to_string(conn) + ", stream=" + to_string(stream) + "\n";
}

int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Real time goes on beside the shifts, so a "not yet" stops a whole second short of the interval.
constexpr int64_t kShortMs = 1'000;

TEST(LiveTimeouts, LogsASilentStreamOnceEachIntervalAndRestartsWhenTheClockGoesBack) {
    LiveTimeouts timeouts;
    timeouts.watch(3, 2);
    LogCapture log;
    vyx_clock_shift(kLiveDataTimeoutMs - kShortMs);
    timeouts.check();
    EXPECT_EQ(count(log.text(), line(3, 2)), 0);
    vyx_clock_shift(kShortMs);
    timeouts.check();
    timeouts.check();
    EXPECT_EQ(count(log.text(), line(3, 2)), 1);

    timeouts.refresh(3, 2);
    vyx_clock_shift(kLiveDataTimeoutMs - kShortMs);
    timeouts.check();
    EXPECT_EQ(count(log.text(), line(3, 2)), 1);

    vyx_clock_shift(-60'000);  // backwards: the interval starts again, with no line
    timeouts.check();
    vyx_clock_shift(kLiveDataTimeoutMs - kShortMs);
    timeouts.check();
    EXPECT_EQ(count(log.text(), line(3, 2)), 1);
    vyx_clock_shift(kShortMs);
    timeouts.check();
    EXPECT_EQ(count(log.text(), line(3, 2)), 2);
}

TEST(LiveTimeouts, WatchesAtMost256StreamsAndForgetsByStreamAndByConnection) {
    LiveTimeouts timeouts;
    for (int stream = 2; stream < 2 + 257; ++stream) timeouts.watch(stream % 2, stream);
    {
        const LogCapture log;
        vyx_clock_shift(kLiveDataTimeoutMs);
        timeouts.check();
        EXPECT_EQ(count(log.text(), "stream service data timeout"), 256);
        EXPECT_EQ(count(log.text(), line(258 % 2, 258)), 0);  // the 257th goes unwatched
    }
    // Stream 3 of conn 1 and the 128 streams of conn 0 go, and one more takes a freed entry.
    timeouts.forget(1, 3);
    timeouts.forget_conn(0);
    timeouts.watch(5, 9);
    const LogCapture log;
    vyx_clock_shift(kLiveDataTimeoutMs);
    timeouts.check();
    EXPECT_EQ(count(log.text(), "stream service data timeout"), 128);
    EXPECT_EQ(count(log.text(), line(1, 3)), 0);
    EXPECT_EQ(count(log.text(), line(5, 9)), 1);
}

TEST(LiveTimeouts, TellsTheFirstKeyFrameOfAWatchedStreamOnly) {
    LiveTimeouts timeouts;
    timeouts.watch(1, 2);
    EXPECT_TRUE(timeouts.first_key_frame(1, 2));
    EXPECT_FALSE(timeouts.first_key_frame(1, 2));
    EXPECT_FALSE(timeouts.first_key_frame(1, 4));
    timeouts.forget(1, 2);
    timeouts.watch(1, 2);
    EXPECT_TRUE(timeouts.first_key_frame(1, 2));
}

}  // namespace
}  // namespace vyx::test
