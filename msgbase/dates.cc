// DateStamp, local calendar time and the date text of *.MSG headers.
#include "msgbase/dates.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "msgbase/format_time.h"

namespace quillet {

int16_t daylight_flag = -1;

CalendarTime& stamp_to_calendar(const DateStamp& stamp, CalendarTime& time) {
  // A stamp carries no daylight-saving state; the state of the moment of the
  // first conversion is used for the whole run, learned once however many
  // threads convert at the same moment.
  static std::once_flag learned;
  std::call_once(learned, [] {
    if (daylight_flag == -1) {
      daylight_flag = local_calendar_time(current_seconds()).daylight ? 1 : 0;
    }
  });
  const StampFields f = unpack_stamp(stamp);
  time.day = static_cast<int16_t>(f.day);
  time.month = static_cast<int16_t>(f.month - 1);
  time.year = static_cast<int16_t>(f.year + 80);
  time.hour = static_cast<int16_t>(f.hour);
  time.minute = static_cast<int16_t>(f.minute);
  time.second = static_cast<int16_t>(f.second);
  time.daylight = daylight_flag;
  return time;
}

namespace {

DateStamp pack(int year_since_1900, int month_1_12, int day, int hour,
               int minute, int second) {
  return pack_stamp(
      {year_since_1900 - 80, month_1_12, day, hour, minute, second});
}

}  // namespace

DateStamp& calendar_to_stamp(const CalendarTime& time, DateStamp& stamp) {
  stamp = pack(time.year, time.month + 1, time.day, time.hour, time.minute,
               time.second);
  return stamp;
}

DateStamp& current_stamp(DateStamp& stamp) {
  return calendar_to_stamp(local_calendar_time(current_seconds()), stamp);
}

char* stamp_to_text(const DateStamp& stamp, char* text) {
  const StampFields f = unpack_stamp(stamp);
  if (f.year == 0) {
    text[0] = '\0';
    return text;
  }
  const char* name = (f.month >= 1 && f.month <= 12)
                         ? MONTH_ABBREVIATIONS[f.month - 1]
                         : "???";
  std::snprintf(text, 20, "%2d %s %d %02d:%02d:%02d", f.day, name,
                f.year + 80, f.hour, f.minute, f.second);
  return text;
}

namespace {

// The month word's place in the table (1-12), ignoring case; January when it
// is no month's abbreviation ("March" is not).
int month_of(const char* word) {
  for (int i = 0; i < 12; ++i) {
    const char* name = MONTH_ABBREVIATIONS[i];
    size_t k = 0;
    while (name[k] != '\0' && word[k] != '\0' &&
           std::tolower(static_cast<unsigned char>(word[k])) ==
               std::tolower(static_cast<unsigned char>(name[k]))) {
      ++k;
    }
    if (name[k] == '\0' && word[k] == '\0') return i + 1;
  }
  return 1;
}

// The year as years since 1900, by the number of digits it was written
// with: the headers of *.MSG files write two digits in every century, so
// "05" is 2005 and "92" is 1992 (two-digit years below 80 belong to 2000 to
// 2079, the stamp's range starting in 1980); three digits are years since
// 1900 as stamp_to_text writes them ("105" is 2005); four are the year
// itself. -1 for anything else.
int year_since_1900(const char* text, int start, int end, int value) {
  if (start < 0 || end <= start || value < 0) return -1;
  int digits = 0;
  for (int i = start; i < end; ++i) {
    if (std::isdigit(static_cast<unsigned char>(text[i]))) {
      ++digits;
    } else {
      return -1;  // a sign
    }
  }
  if (digits <= 2) return value < 80 ? value + 100 : value;
  if (digits == 3) return value;
  if (digits == 4) return value - 1900;
  return -1;
}

}  // namespace

DateStamp& parse_date_text(char* text, DateStamp& stamp) {
  if (text[0] == '\0') {
    CalendarTime now = local_calendar_time(current_seconds());
    format_time(text, 19, "%d %b %y %H:%M:%S", now);
    stamp = DEFAULT_STAMP;
    return stamp;
  }
  // The date field of a header is 20 bytes and may be filled without a NUL,
  // so no more than that is read.
  char copy[21];
  size_t n = 0;
  while (n < 20 && text[n] != '\0') {
    copy[n] = text[n];
    ++n;
  }
  copy[n] = '\0';

  int day = 0, year = 0, hour = 0, minute = 0, second = 0, month_number = 0;
  int year_start = -1, year_end = -1;
  char word[21] = {};
  int month = 0;
  bool read = false;
  // %n does not count as a field and is stored only when reading gets that
  // far; it brackets the year so its digits can be counted. The blank before
  // it skips white space first, as %d would.
  if (std::sscanf(copy, "%d %20s %n%d%n %d:%d:%d", &day, word, &year_start,
                  &year, &year_end, &hour, &minute, &second) == 6) {
    read = true;
  } else if (year_start = year_end = -1, second = 0,
             std::sscanf(copy, "%d %20s %n%d%n %d:%d", &day, word, &year_start,
                         &year, &year_end, &hour, &minute) == 5) {
    read = true;
  } else if (year_start = year_end = -1, second = 0,
             std::sscanf(copy, "%*s %d %20s %n%d%n %d:%d", &day, word,
                         &year_start, &year, &year_end, &hour,
                         &minute) == 5) {
    read = true;
  }
  if (read) {
    month = month_of(word);
  } else if (year_start = year_end = -1,
             std::sscanf(copy, "%d/%d/%n%d%n %d:%d:%d", &month_number, &day,
                         &year_start, &year, &year_end, &hour, &minute,
                         &second) == 6) {
    read = true;
    month = month_number & 15;
  }
  if (!read) {
    stamp = DEFAULT_STAMP;
    return stamp;
  }
  int since_1900 = year_since_1900(copy, year_start, year_end, year);
  // The stamp's seven year bits reach from 1980 to 2107.
  if (since_1900 < 80 || since_1900 > 207) {
    stamp = DEFAULT_STAMP;
    return stamp;
  }
  stamp = pack(since_1900, month, day, hour, minute, second);
  return stamp;
}

}  // namespace quillet
