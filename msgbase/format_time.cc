// The time formatter: a fixed set of conversions, English names, no locale.
#include "msgbase/format_time.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quillet {

const char* const MONTH_NAMES[12] = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
const char* const MONTH_ABBREVIATIONS[12] = {"Jan", "Feb", "Mar", "Apr",
                                             "May", "Jun", "Jul", "Aug",
                                             "Sep", "Oct", "Nov", "Dec"};
const char* const WEEKDAY_NAMES[7] = {"Sunday",   "Monday", "Tuesday",
                                      "Wednesday", "Thursday", "Friday",
                                      "Saturday"};
const char* const WEEKDAY_ABBREVIATIONS[7] = {"Sun", "Mon", "Tue", "Wed",
                                              "Thu", "Fri", "Sat"};

namespace {

constexpr size_t WORK_SIZE = 250;

// A name out of its table's range gives "???" rather than reading past it.
const char* name_of(const char* const* table, int count, int index) {
  return (index >= 0 && index < count) ? table[index] : "???";
}

// The text of one conversion; empty for a character that is none.
void convert(char c, const CalendarTime& t, char* out, size_t size) {
  out[0] = '\0';
  switch (c) {
    case '%':
      std::snprintf(out, size, "%%");
      break;
    case 'a':
      std::snprintf(out, size, "%s", name_of(WEEKDAY_ABBREVIATIONS, 7, t.weekday));
      break;
    case 'A':
      std::snprintf(out, size, "%s", name_of(WEEKDAY_NAMES, 7, t.weekday));
      break;
    case 'b':
      std::snprintf(out, size, "%s", name_of(MONTH_ABBREVIATIONS, 12, t.month));
      break;
    case 'B':
      std::snprintf(out, size, "%s", name_of(MONTH_NAMES, 12, t.month));
      break;
    case 'c':
      std::snprintf(out, size, "%02d-%02d-%02d %02d:%02d:%02d", t.month + 1,
                    t.day, t.year, t.hour, t.minute, t.second);
      break;
    case 'd':
      std::snprintf(out, size, "%02d", t.day);
      break;
    case 'H':
      std::snprintf(out, size, "%02d", t.hour);
      break;
    case 'I':
      // Hour 0 stays "00": the old formatter did not map midnight to 12.
      std::snprintf(out, size, "%02d",
                    (t.hour >= 0 && t.hour <= 12) ? t.hour : t.hour - 12);
      break;
    case 'j':
      std::snprintf(out, size, "%03d", t.year_day + 1);
      break;
    case 'm':
      std::snprintf(out, size, "%02d", t.month + 1);
      break;
    case 'M':
      std::snprintf(out, size, "%02d", t.minute);
      break;
    case 'p':
      std::snprintf(out, size, "%s", t.hour < 12 ? "am" : "pm");
      break;
    case 'S':
      std::snprintf(out, size, "%02d", t.second);
      break;
    case 'U':
    case 'W':
      std::snprintf(out, size, "%02d", t.year_day / 7);
      break;
    case 'w':
      std::snprintf(out, size, "%d", t.weekday);
      break;
    case 'x':
      std::snprintf(out, size, "%02d-%02d-%02d", t.month + 1, t.day, t.year);
      break;
    case 'X':
      std::snprintf(out, size, "%02d:%02d:%02d", t.hour, t.minute, t.second);
      break;
    case 'y':
      std::snprintf(out, size, "%02d", ((t.year % 100) + 100) % 100);
      break;
    case 'Y':
      std::snprintf(out, size, "%02d", t.year + 1900);
      break;
    case 'Z': {
      // Only the zone's name is wanted, taken from TZ as written ("est5edt"
      // gives "EST"); the system's zone database is not consulted.
      const char* tz = std::getenv("TZ");
      if (tz == nullptr) {
        std::snprintf(out, size, "??T");
        break;
      }
      size_t i = 0;
      for (; i < 3 && i + 1 < size && tz[i] != '\0'; ++i) {
        out[i] = static_cast<char>(
            std::toupper(static_cast<unsigned char>(tz[i])));
      }
      out[i] = '\0';
      break;
    }
    default:
      break;
  }
}

}  // namespace

uint16_t format_time(char* destination, uint16_t size, const char* pattern,
                     const CalendarTime& time) {
  size_t limit = size < FORMAT_TIME_CAP ? size : FORMAT_TIME_CAP;
  char work[WORK_SIZE];
  size_t length = 0;
  for (const char* p = pattern; p != nullptr && *p != '\0';) {
    if (length >= limit) break;
    if (*p != '%') {
      work[length++] = *p++;
      continue;
    }
    if (p[1] == '\0') break;  // a lone '%' at the end ends the walk
    char piece[64];
    convert(p[1], time, piece, sizeof piece);
    p += 2;
    // A conversion begun below the limit is appended whole to the work area
    // (which has room for it), and the text is cut to the limit at the end,
    // so the caller never gets more than it asked for.
    size_t n = std::strlen(piece);
    if (n > WORK_SIZE - 1 - length) n = WORK_SIZE - 1 - length;
    std::memcpy(work + length, piece, n);
    length += n;
  }
  if (length > limit) length = limit;
  std::memcpy(destination, work, length);
  destination[length] = '\0';
  return static_cast<uint16_t>(length);
}

}  // namespace quillet
