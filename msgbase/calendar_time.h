// Local broken-down calendar time, as the platform clock gives it.
#ifndef QUILLET_MSGBASE_CALENDAR_TIME_H_
#define QUILLET_MSGBASE_CALENDAR_TIME_H_

#include <cstdint>

#include "msgbase/export.h"

namespace quillet {

struct CalendarTime {
  int16_t second = 0;     // 0-59
  int16_t minute = 0;     // 0-59
  int16_t hour = 0;       // 0-23
  int16_t day = 0;        // day of the month, 1-31
  int16_t month = 0;      // 0-11, 0 = January
  int16_t year = 0;       // years since 1900
  int16_t weekday = 0;    // 0-6, 0 = Sunday
  int16_t year_day = 0;   // 0-365
  int16_t daylight = 0;   // daylight-saving flag
};

// Seconds since 1 January 1970 from the system clock.
QUILLET_API int64_t current_seconds();

// The local calendar time of a clock value (localtime_r).
QUILLET_API CalendarTime local_calendar_time(int64_t seconds);

// The offset of local time from UTC at a clock value, in seconds east of
// UTC (negative west of it), daylight saving included.
QUILLET_API int32_t utc_offset_seconds(int64_t seconds);

}  // namespace quillet

#endif  // QUILLET_MSGBASE_CALENDAR_TIME_H_
