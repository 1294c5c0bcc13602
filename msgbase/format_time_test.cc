/*
 * Compares format_time's output and returned length with fixed texts, from single conversions to
 * the cut at the size. make_time turns calendar values into the stored form, and run formats into
 * a buffer large enough for the longest result. The zone test changes TZ for the whole process, so
 * it saves the old value first and restores it at the end.
 */
#include "msgbase/format_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace quillet {
namespace {

// Years are stored from 1900 and months from 0, so 1992 and 3 become 92 and 2. The weekday and
// year_day are taken as given, not worked out from the date.
CalendarTime make_time(int year, int month, int day, int hour, int minute,
                       int second, int weekday = 0, int year_day = 0) {
  CalendarTime t;
  t.year = static_cast<int16_t>(year - 1900);
  t.month = static_cast<int16_t>(month - 1);
  t.day = static_cast<int16_t>(day);
  t.hour = static_cast<int16_t>(hour);
  t.minute = static_cast<int16_t>(minute);
  t.second = static_cast<int16_t>(second);
  t.weekday = static_cast<int16_t>(weekday);
  t.year_day = static_cast<int16_t>(year_day);
  return t;
}

std::string run(const char* pattern, const CalendarTime& t,
                uint16_t size = 200) {
  // Large enough even when a test passes 500, since format_time lowers the size to
  // FORMAT_TIME_CAP.
  char out[FORMAT_TIME_CAP + 1];
  uint16_t n = format_time(out, size, pattern, t);
  EXPECT_EQ(n, std::string(out).size());
  return out;
}

TEST(FormatTimeTest, HeaderDateTexts) {
  CalendarTime t = make_time(1992, 3, 5, 14, 7, 9, 4, 64);
  char out[20];
  // Nine characters of date, two spaces and eight of time fill the size of 19 exactly; the NUL
  // takes the twentieth byte.
  EXPECT_EQ(format_time(out, 19, "%d %b %y  %H:%M:%S", t), 19);
  EXPECT_STREQ(out, "05 Mar 92  14:07:09");
  EXPECT_EQ(format_time(out, 19, "%d %b %y %H:%M:%S", t), 18);
  EXPECT_STREQ(out, "05 Mar 92 14:07:09");
}

TEST(FormatTimeTest, Conversions) {
  // The year is stored as 103, which %x and %c print as it stands, while %Y adds 1900.
  CalendarTime t = make_time(2003, 1, 1, 0, 5, 0, 3, 0);
  struct Case {
    const char* pattern;
    const char* text;
  } cases[] = {
      {"%y", "03"},          {"%Y", "2003"},
      {"%x", "01-01-103"},   {"%I", "00"},
      {"%p", "am"},          {"%j", "001"},
      {"%a %A", "Wed Wednesday"},
      {"%b %B", "Jan January"},
      {"%c", "01-01-103 00:05:00"},
      {"%X", "00:05:00"},    {"%m/%d", "01/01"},
      {"%H%M%S", "000500"},  {"%w", "3"},
      {"100%%", "100%"},     {"a%qb", "ab"},
      {"x%", "x"},           {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.pattern, t), c.text) << c.pattern;
}

TEST(FormatTimeTest, HoursAndWeeks) {
  // The week is year_day / 7 whatever the weekday: 6 gives 00, 7 gives 01 and 364 gives 52.
  struct Case {
    int hour;
    int year_day;
    const char* text;
  } cases[] = {
      {12, 6, "12 pm 00 00"},
      {13, 7, "01 pm 01 01"},
      {23, 364, "11 pm 52 52"},
      {11, 0, "11 am 00 00"},
  };
  for (const Case& c : cases) {
    CalendarTime t = make_time(1999, 12, 31, c.hour, 0, 0, 5, c.year_day);
    EXPECT_EQ(run("%I %p %U %W", t), c.text);
  }
}

TEST(FormatTimeTest, TimeZoneNameFromTz) {
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the text getenv pointed to.
  std::string old = saved ? saved : "";
  CalendarTime t = make_time(1992, 3, 5, 14, 7, 9);
  ::setenv("TZ", "est5edt", 1);
  EXPECT_EQ(run("%Z", t), "EST");
  ::setenv("TZ", "gm", 1);
  EXPECT_EQ(run("%Z", t), "GM");
  ::unsetenv("TZ");
  EXPECT_EQ(run("%Z", t), "??T");
  if (saved) ::setenv("TZ", old.c_str(), 1);
}

TEST(FormatTimeTest, Limits) {
  CalendarTime t = make_time(1992, 3, 5, 14, 7, 9);
  std::string literal(300, 'z');
  for (size_t i = 0; i < literal.size(); ++i) {
    literal[i] = static_cast<char>('a' + i % 26);
  }
  EXPECT_EQ(run(literal.c_str(), t, 500), literal.substr(0, 230));
  EXPECT_EQ(run(literal.c_str(), t, 10), literal.substr(0, 10));
  EXPECT_EQ(run("%d %b", t, 0), "");
  // A conversion that would run past the size is cut at it.
  EXPECT_EQ(run("%B", t, 3), "Mar");
  // "March" is begun at length 2, below the limit, so it goes in whole and the seven characters
  // are then cut to four.
  EXPECT_EQ(run("ab%B", t, 4), "abMa");
}

}  // namespace
}  // namespace quillet
