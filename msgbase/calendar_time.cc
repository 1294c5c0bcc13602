// The system clock and its local calendar time.
#include "msgbase/calendar_time.h"

#include <ctime>

namespace quillet {

int64_t current_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

CalendarTime local_calendar_time(int64_t seconds) {
  CalendarTime result;
  std::time_t clock = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // localtime_r, not localtime: the latter hands back a static record that
  // any other caller in the process may overwrite.
  if (::localtime_r(&clock, &tm) == nullptr) return result;
  result.second = static_cast<int16_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  result.minute = static_cast<int16_t>(tm.tm_min);
  result.hour = static_cast<int16_t>(tm.tm_hour);
  result.day = static_cast<int16_t>(tm.tm_mday);
  result.month = static_cast<int16_t>(tm.tm_mon);
  result.year = static_cast<int16_t>(tm.tm_year);
  result.weekday = static_cast<int16_t>(tm.tm_wday);
  result.year_day = static_cast<int16_t>(tm.tm_yday);
  // tm_isdst is negative when the system does not know; that counts as no
  // daylight saving.
  result.daylight = static_cast<int16_t>(tm.tm_isdst > 0 ? 1 : 0);
  return result;
}

int32_t utc_offset_seconds(int64_t seconds) {
  std::time_t clock = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::localtime_r(&clock, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

}  // namespace quillet
