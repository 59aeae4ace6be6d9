#include <cstdlib>
#include <ctime>
#include <string>

#include "kernel/datetime.h"
#include "support/support.h"

namespace vyx {
namespace {

std::string text(const vyx_date_time_t& t) {
    char out[96];
    std::snprintf(out, sizeof out, "%d-%d-%d %d:%d:%d.%d", t.year, t.month, t.day, t.hour, t.minute, t.second,
                  t.millisecond);
    return out;
}

// Each row converts to its seconds, and back unless it does not round-trip.
struct Row {
    vyx_date_time_t time;
    int64_t seconds;
    bool round_trips = true;
};

constexpr Row kRows[] = {
    {{0, 0, 0, 0, 0, 0, 0}, 0},
    {{1970, 1, 2, 0, 0, 0, 0}, 86'400},
    {{1970, 1, 1, 0, 0, 1, 0}, 1},
    {{2019, 8, 30, 16, 36, 39, 0}, 1'567'182'999},
    {{2019, 8, 30, 16, 36, 39, 500}, 1'567'182'999, false},  // the millisecond is not carried
    {{2000, 2, 29, 23, 59, 59, 0}, 951'868'799},             // a leap day of a century year
    {{2100, 3, 1, 0, 0, 0, 0}, 4'107'542'400},               // after a century year that has none
    {{2038, 1, 19, 3, 14, 8, 0}, 2'147'483'648},             // past 32-bit seconds
    {{1969, 12, 31, 23, 59, 59, 0}, -1},
    {{1900, 1, 1, 0, 0, 0, 0}, -2'208'988'800},
    {{2019, 13, 1, 0, 0, 0, 0}, 1'577'836'800, false},  // month 13 is the next January
    {{2020, 3, 0, 0, 0, 0, 0}, 1'582'934'400, false},   // day 0 is the last of February
    {{2020, 1, 1, 24, 0, 0, 0}, 1'577'923'200, false},  // hour 24 is the next day
};

void expect_rows() {
    for (const Row& row : kRows) {
        SCOPED_TRACE(text(row.time));
        EXPECT_EQ(vyx_datetime_to_seconds(row.time), row.seconds);
        if (!row.round_trips) continue;
        vyx_date_time_t back{1, 1, 1, 1, 1, 1, 1};
        vyx_seconds_to_datetime(back, row.seconds);
        EXPECT_EQ(text(back), text(row.time));
    }
}

TEST(DateTime, ConvertsAsUtc) {
    expect_rows();
}

// The zone that the C library's local time follows; null for the system's own.
void set_time_zone(const char* zone) {
#ifdef _WIN32
    ASSERT_EQ(_putenv_s("TZ", zone ? zone : ""), 0);
    _tzset();
#else
    ASSERT_EQ(zone ? setenv("TZ", zone, 1) : unsetenv("TZ"), 0);
    tzset();
#endif
}

TEST(DateTime, IgnoresTheLocalTimeZoneAndItsSummerTime) {
    // Summer time is in force on the 2019 row's date there, and a day ahead of UTC at noon on the rest.
    for (const char* zone : {"America/New_York", "EST5EDT", "Pacific/Kiritimati", "UTC-14"}) {
        SCOPED_TRACE(zone);
        set_time_zone(zone);
        expect_rows();
    }
    set_time_zone(nullptr);
}

TEST(DateTime, SecondsBeyondTheRecordGiveTheZeroRecord) {
    for (int64_t seconds : {INT64_MAX, INT64_MIN}) {
        vyx_date_time_t out{1, 1, 1, 1, 1, 1, 1};
        vyx_seconds_to_datetime(out, seconds);
        EXPECT_EQ(text(out), "0-0-0 0:0:0.0");
    }
    vyx_date_time_t last{};
    vyx_seconds_to_datetime(last, vyx_datetime_to_seconds({INT32_MAX, 12, 31, 23, 59, 59, 0}));
    EXPECT_EQ(text(last), "2147483647-12-31 23:59:59.0");
}

}  // namespace
}  // namespace vyx
