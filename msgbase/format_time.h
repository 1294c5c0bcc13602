// A small, locale-free time formatter with a fixed set of 22 conversions.
#ifndef QUILLET_MSGBASE_FORMAT_TIME_H_
#define QUILLET_MSGBASE_FORMAT_TIME_H_

#include <cstdint>

#include "msgbase/calendar_time.h"
#include "msgbase/export.h"

namespace quillet {

// No call produces more characters than this, whatever size is given.
constexpr uint16_t FORMAT_TIME_CAP = 230;

extern QUILLET_API const char* const MONTH_NAMES[12];           // "January" ...
extern QUILLET_API const char* const MONTH_ABBREVIATIONS[12];   // "Jan" ...
extern QUILLET_API const char* const WEEKDAY_NAMES[7];          // "Sunday" ...
extern QUILLET_API const char* const WEEKDAY_ABBREVIATIONS[7];  // "Sun" ...

// Formats time under pattern into destination, which must hold
// min(size, FORMAT_TIME_CAP) + 1 bytes. Returns the length written, without
// the NUL. The result never holds more than size characters.
QUILLET_API uint16_t format_time(char* destination, uint16_t size,
                                 const char* pattern, const CalendarTime& time);

}  // namespace quillet

#endif  // QUILLET_MSGBASE_FORMAT_TIME_H_
