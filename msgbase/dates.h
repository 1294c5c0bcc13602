// Conversions between DateStamp, local calendar time and the date text that
// *.MSG headers carry ('05 Mar 92  14:07:09').
#ifndef QUILLET_MSGBASE_DATES_H_
#define QUILLET_MSGBASE_DATES_H_

#include <cstdint>

#include "msgbase/calendar_time.h"
#include "msgbase/export.h"
#include "msgbase/message_header.h"

namespace quillet {

// 1 January 1980, 00:00:00.
constexpr DateStamp DEFAULT_STAMP{0x0021, 0x0000};

// The daylight-saving state: -1 until the first stamp_to_calendar reads it
// from the current local time, then 1 or 0 for the rest of the run.
extern QUILLET_API int16_t daylight_flag;

// Weekday and day of the year are left as the record held them.
QUILLET_API CalendarTime& stamp_to_calendar(const DateStamp& stamp,
                                            CalendarTime& time);
QUILLET_API DateStamp& calendar_to_stamp(const CalendarTime& time,
                                         DateStamp& stamp);
QUILLET_API DateStamp& current_stamp(DateStamp& stamp);

// Display text such as ' 5 Mar 92 14:07:08'; empty for a stamp in 1980.
// text must hold 20 bytes.
QUILLET_API char* stamp_to_text(const DateStamp& stamp, char* text);

// Parses a date text of at most 19 characters into stamp. An empty text is
// filled with the current local time (text must then hold 20 bytes) and
// gives the default stamp; a text that no pattern reads gives the default
// stamp and is left as it was.
QUILLET_API DateStamp& parse_date_text(char* text, DateStamp& stamp);

}  // namespace quillet

#endif  // QUILLET_MSGBASE_DATES_H_
