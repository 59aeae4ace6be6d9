// The civil calendar by arithmetic alone: the system's own conversions read the local time zone, differ
// between platforms, and refuse dates before 1970 on some of them.

#include "kernel/datetime.h"

#include <limits>

namespace vyx {
namespace {

constexpr int64_t kSecondsPerDay = 86'400;
// Years are counted from March, so that a leap day is the last day of its year; a 400-year era has a
// fixed number of days.
constexpr int64_t kDaysPerEra = 146'097;
constexpr int64_t kDaysFrom0000To1970 = 719'468;

constexpr int64_t floor_div(int64_t value, int64_t divisor) {
    return value / divisor - (value % divisor < 0 ? 1 : 0);
}

constexpr int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
    year += floor_div(month - 1, 12);
    month -= 12 * floor_div(month - 1, 12);
    if (month <= 2) --year;
    const int64_t era = floor_div(year, 400);
    const int64_t year_of_era = year - era * 400;
    const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * kDaysPerEra + day_of_era - kDaysFrom0000To1970;
}

struct CivilDate {
    int64_t year, month, day;
};

constexpr CivilDate civil_from_days(int64_t days) {
    days += kDaysFrom0000To1970;
    const int64_t era = floor_div(days, kDaysPerEra);
    const int64_t day_of_era = days - era * kDaysPerEra;
    const int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t month_from_march = (5 * day_of_year + 2) / 153;
    const int64_t day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
    const int64_t month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
    return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11'017);
static_assert(civil_from_days(11'016).day == 29);

bool all_zero(const vyx_date_time_t& time) {
    return time.year == 0 && time.month == 0 && time.day == 0 && time.hour == 0 && time.minute == 0 &&
           time.second == 0 && time.millisecond == 0;
}

}  // namespace

int64_t vyx_datetime_to_seconds(const vyx_date_time_t& time) {
    if (all_zero(time)) return 0;
    // Every term fits: 32-bit fields give at most about 2^31 years, some 2^56 seconds.
    const int64_t days = days_from_civil(time.year, time.month, time.day);
    return days * kSecondsPerDay + int64_t{time.hour} * 3600 + int64_t{time.minute} * 60 + time.second;
}

void vyx_seconds_to_datetime(vyx_date_time_t& out, int64_t seconds) {
    out = {};
    if (seconds == 0) return;
    // Not days * kSecondsPerDay, which can pass the range of the seconds near either end.
    int64_t days = seconds / kSecondsPerDay;
    int64_t of_day = seconds % kSecondsPerDay;
    if (of_day < 0) {
        of_day += kSecondsPerDay;
        --days;
    }
    const CivilDate date = civil_from_days(days);
    if (date.year < std::numeric_limits<int32_t>::min() || date.year > std::numeric_limits<int32_t>::max()) {
        return;
    }
    out.year = static_cast<int32_t>(date.year);
    out.month = static_cast<int32_t>(date.month);
    out.day = static_cast<int32_t>(date.day);
    out.hour = static_cast<int32_t>(of_day / 3600);
    out.minute = static_cast<int32_t>(of_day / 60 % 60);
    out.second = static_cast<int32_t>(of_day % 60);
}

}  // namespace vyx
