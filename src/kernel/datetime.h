// Date-time records and seconds since 1970, both UTC whatever the host's time zone.
#pragma once

#include <cstdint>

#include "vyx_client.h"

namespace vyx {

// 0 for the all-zero record. Fields out of their range carry over, as a calendar would count them
// (month 13 is January of the next year, day 0 the last of the month before); the millisecond is
// ignored.
int64_t vyx_datetime_to_seconds(const vyx_date_time_t& time);

// The all-zero record for 0, and for seconds whose year does not fit the record; millisecond 0.
void vyx_seconds_to_datetime(vyx_date_time_t& out, int64_t seconds);

}  // namespace vyx
