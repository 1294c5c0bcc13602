/*
 * Checks the packed date and time stamps against values worked out by hand and against stamp_of, a
 * second packing kept here so that the library is not its own judge. Conversions run from calendar
 * time to stamp and back, from stamp to text and from text to stamp. What comes from the host's
 * clock is held only to loose bounds. The daylight state is shared by the whole process: the first
 * stamp_to_calendar settles it for the tests after it.
 */
#include "msgbase/dates.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "msgbase/format_time.h"

namespace quillet {
namespace {

struct Expected {
  int year;  // the full year
  int month;
  int day;
  int hour;
  int minute;
  int second;  // already rounded down to even
};

// The year from 1980 takes the top seven bits, the month four, the day the low five: 5 March 1992
// is 12 << 9 | 3 << 5 | 5 = 0x1865. Nothing is masked here, so a field out of range would spill
// into its neighbour.
DateStamp stamp_of(const Expected& e) {
  DateStamp s;
  s.date = static_cast<uint16_t>(((e.year - 1980) << 9) | (e.month << 5) |
                                 e.day);
  s.time = static_cast<uint16_t>((e.hour << 11) | (e.minute << 5) |
                                 (e.second / 2));
  return s;
}

TEST(DatesTest, PackingOfTheExample) {
  CalendarTime t;
  t.year = 92;
  t.month = 2;
  t.day = 5;
  t.hour = 14;
  t.minute = 7;
  // Seconds are stored halved, so 9 becomes 4 and reads back as 8: 14 << 11 | 7 << 5 | 4 is
  // 0x70E4.
  t.second = 9;
  DateStamp s;
  calendar_to_stamp(t, s);
  EXPECT_EQ(s.date, 0x1865);
  EXPECT_EQ(s.time, 0x70E4);
  // Values out of range are masked into their fields.
  t.minute = 64 + 7;
  t.day = 32 + 5;
  calendar_to_stamp(t, s);
  EXPECT_EQ(s.date, 0x1865);
  EXPECT_EQ(s.time, 0x70E4);
}

TEST(DatesTest, StampToCalendarAndBackForEveryStamp) {
  CalendarTime t;
  // Markers for the two fields stamp_to_calendar leaves alone; t is reused throughout the loop
  // before they are checked.
  t.weekday = 4;
  t.year_day = 99;
  // An odd step still brings up every day and month value, day 0 and months 0 and 13 to 15
  // included. Impossible dates must survive the round trip too, as must the time 0xFFFF, which is
  // 31:63:62.
  for (uint32_t date = 0; date < 0x10000; date += 7) {
    for (uint32_t time : {0u, 0x70E4u, 0xFFFFu, 0x1234u, date}) {
      DateStamp s{static_cast<uint16_t>(date), static_cast<uint16_t>(time)};
      DateStamp back;
      calendar_to_stamp(stamp_to_calendar(s, t), back);
      ASSERT_EQ(back.date, s.date) << date;
      ASSERT_EQ(back.time, s.time) << time;
    }
  }
  DateStamp s{0x1865, 0x70E4};
  stamp_to_calendar(s, t);
  EXPECT_EQ(t.year, 92);
  EXPECT_EQ(t.month, 2);
  EXPECT_EQ(t.day, 5);
  EXPECT_EQ(t.hour, 14);
  EXPECT_EQ(t.minute, 7);
  EXPECT_EQ(t.second, 8);
  EXPECT_EQ(t.weekday, 4);  // left alone
  EXPECT_EQ(t.year_day, 99);
  EXPECT_TRUE(daylight_flag == 0 || daylight_flag == 1);
  EXPECT_EQ(t.daylight, daylight_flag);
}

TEST(DatesTest, StampToText) {
  struct Case {
    DateStamp stamp;
    const char* text;
  } cases[] = {
      {{0x1865, 0x70E4}, " 5 Mar 92 14:07:08"},
      {stamp_of({2000, 1, 1, 0, 0, 0}), " 1 Jan 100 00:00:00"},
      {stamp_of({2005, 12, 31, 23, 59, 58}), "31 Dec 105 23:59:58"},
      {{0x0021, 0}, ""},
      {stamp_of({1980, 7, 4, 1, 2, 4}), ""},  // any date in 1980 is none
  };
  for (const Case& c : cases) {
    char text[20];
    // Filler instead of zeros makes a missing NUL show. A text with a three-digit year has 19
    // characters and fills the buffer exactly.
    std::memset(text, 'x', sizeof text);
    EXPECT_STREQ(stamp_to_text(c.stamp, text), c.text);
  }
}

TEST(DatesTest, CurrentStampIsNow) {
  DateStamp s;
  current_stamp(s);
  EXPECT_GE((s.date >> 9) + 1980, 2020);
  int month = (s.date >> 5) & 15;
  EXPECT_TRUE(month >= 1 && month <= 12);
}

TEST(DatesTest, ParseDateText) {
  // A word that is no month's abbreviation counts as January while the rest of the date is kept.
  const Expected jan92 = {1992, 1, 5, 14, 7, 8};
  struct Case {
    const char* text;
    Expected stamp;
  } cases[] = {
      {"05 Mar 92  14:07:09", {1992, 3, 5, 14, 7, 8}},
      {"05 Mar 92 14:07", {1992, 3, 5, 14, 7, 0}},
      {"Thu 05 Mar 92 14:07", {1992, 3, 5, 14, 7, 0}},
      {"Thu  5 Mar 92 14:07", {1992, 3, 5, 14, 7, 0}},
      {"03/05/92 14:07:09", {1992, 3, 5, 14, 7, 8}},
      {"05 March 92 14:07:09", jan92},
      {"05 Xyz 92  14:07:09", jan92},
      {"05 mar 92  14:07:09", {1992, 3, 5, 14, 7, 8}},
      {"05 MAR 92  14:07:09", {1992, 3, 5, 14, 7, 8}},
      // The century: two digits below 80 are 2000-2079, three digits are
      // years since 1900, four are the year.
      {"05 Mar 05  14:07:09", {2005, 3, 5, 14, 7, 8}},
      {"05 Mar 00  14:07:09", {2000, 3, 5, 14, 7, 8}},
      {"05 Mar 79  14:07:09", {2079, 3, 5, 14, 7, 8}},
      {"05 Mar 80  14:07:09", {1980, 3, 5, 14, 7, 8}},
      {"05 Mar 105 14:07:09", {2005, 3, 5, 14, 7, 8}},
      {"05 Mar 1992 14:07:09", {1992, 3, 5, 14, 7, 8}},
      {"5 Mar 1992 14:07", {1992, 3, 5, 14, 7, 0}},
      {"05 Mar 2107 14:07:09", {2107, 3, 5, 14, 7, 8}},
      {"12/31/05 23:59:59", {2005, 12, 31, 23, 59, 58}},
      // Outside 1980-2107, or text no pattern reads: the default stamp.
      {"05 Mar 1979 14:07:09", {1980, 1, 1, 0, 0, 0}},
      {"05 Mar 2108 14:07:09", {1980, 1, 1, 0, 0, 0}},
      {"05 Mar 079 14:07:09", {1980, 1, 1, 0, 0, 0}},
      {"05 Mar 12345 14:07", {1980, 1, 1, 0, 0, 0}},
      {"05 Mar -5 14:07", {1980, 1, 1, 0, 0, 0}},
      {"garbage", {1980, 1, 1, 0, 0, 0}},
      {"05 Mar", {1980, 1, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    char text[32] = {};
    std::strncpy(text, c.text, sizeof text - 1);
    // No case expects this stamp, so a parse that left it unwritten would fail.
    DateStamp s{0xFFFF, 0xFFFF};
    parse_date_text(text, s);
    DateStamp want = stamp_of(c.stamp);
    EXPECT_EQ(s.date, want.date) << c.text;
    EXPECT_EQ(s.time, want.time) << c.text;
    EXPECT_STREQ(text, c.text);  // a text is only written when empty
  }
}

TEST(DatesTest, ParseReadsNoMoreThanTheField) {
  // A 20-byte field filled without a NUL, followed by more digits.
  char field[24];
  std::memcpy(field, "05 Mar 92  14:07:09 123", 24);
  DateStamp s;
  parse_date_text(field, s);
  EXPECT_EQ(s.date, 0x1865);
  EXPECT_EQ(s.time, 0x70E4);
}

TEST(DatesTest, EmptyTextBecomesNow) {
  char text[20] = {};
  DateStamp s{0x1234, 0x5678};
  parse_date_text(text, s);
  EXPECT_EQ(s.date, DEFAULT_STAMP.date);
  EXPECT_EQ(s.time, DEFAULT_STAMP.time);
  ASSERT_EQ(std::strlen(text), 18u);
  // 'dd Mon yy hh:mm:ss', and it reads back as a date of this century.
  EXPECT_EQ(text[2], ' ');
  EXPECT_EQ(text[6], ' ');
  EXPECT_EQ(text[9], ' ');
  EXPECT_EQ(text[12], ':');
  EXPECT_EQ(text[15], ':');
  DateStamp back;
  // The text is no longer empty, so this call reads it instead of filling it; a year written 25
  // becomes 125 since 1900, or 2025.
  parse_date_text(text, back);
  EXPECT_GE((back.date >> 9) + 1980, 2020);
}

}  // namespace
}  // namespace quillet
