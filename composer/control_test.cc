#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "composer/composer.h"
#include "composer/test_support.h"
#include "msgbase/calendar_time.h"
#include "msgbase/format_time.h"

namespace quillet {
namespace {

using testing::field_text;
using testing::fresh_composition;

int64_t fixed_clock() { return 0x2A0B1C3D; }

Composition with_addresses(const char* origin, const char* destination) {
  Composition composition = fresh_composition();
  composition.clock = fixed_clock;
  parse_node_address(composition, composition.header.origin, origin);
  parse_node_address(composition, composition.header.destination, destination);
  EXPECT_EQ(composition.missing_information, 0);
  return composition;
}

TEST(BuildControlInfo, MsgidCarriesTheClock) {
  Composition composition = with_addresses("2:250/10", "0:0/0");
  EXPECT_TRUE(build_control_info(composition));
  ASSERT_TRUE(composition.control_info.has_value());
  EXPECT_EQ(*composition.control_info, "\x01MSGID: 2:250/10.0 2a0b1c3d");
}

TEST(BuildControlInfo, IntlOnlyBetweenZones) {
  struct ZoneCase {
    const char* origin;
    const char* destination;
    const char* control;
  };
  const ZoneCase cases[] = {
      {"2:250/10.0", "1:100/5.0",
       "\x01INTL 1:100/5 2:250/10\x01MSGID: 2:250/10.0 2a0b1c3d"},
      {"2:250/10.3", "1:100/5.7",
       "\x01INTL 1:100/5 2:250/10\x01MSGID: 2:250/10.3 2a0b1c3d"},
      {"2:250/10", "2:250/20", "\x01MSGID: 2:250/10.0 2a0b1c3d"},
      {"2:250/10", "0:100/5", "\x01MSGID: 2:250/10.0 2a0b1c3d"},
      {"0:250/10", "1:100/5", "\x01MSGID: 0:250/10.0 2a0b1c3d"},
      {"65535:1/2", "1:1/1",
       "\x01INTL 1:1/1 65535:1/2\x01MSGID: 65535:1/2.0 2a0b1c3d"},
  };
  for (const ZoneCase& c : cases) {
    SCOPED_TRACE(c.origin + std::string(" to ") + c.destination);
    Composition composition = with_addresses(c.origin, c.destination);
    EXPECT_TRUE(build_control_info(composition));
    EXPECT_EQ(*composition.control_info, c.control);
  }
}

TEST(SetDateStamps, StampsAndTextAgree) {
  Composition composition = fresh_composition();
  composition.clock = fixed_clock;
  set_date_stamps(composition);
  const MessageHeader& header = composition.header;
  EXPECT_EQ(header.date_written.date, header.date_arrived.date);
  EXPECT_EQ(header.date_written.time, header.date_arrived.time);

  const CalendarTime now = local_calendar_time(fixed_clock());
  const uint16_t date = header.date_written.date;
  const uint16_t time = header.date_written.time;
  EXPECT_EQ(date & 31, now.day);
  EXPECT_EQ(((date >> 5) & 15) - 1, now.month);
  EXPECT_EQ(((date >> 9) & 127) + 80, now.year);
  EXPECT_EQ((time >> 11) & 31, now.hour);
  EXPECT_EQ((time >> 5) & 63, now.minute);
  EXPECT_EQ((time & 31) * 2, now.second - now.second % 2);

  char expected[64];
  std::snprintf(expected, sizeof expected, "%02d %s %02d  %02d:%02d:%02d",
                now.day, MONTH_ABBREVIATIONS[now.month], now.year % 100,
                now.hour, now.minute, now.second);
  EXPECT_EQ(field_text(header.date_text), expected);
  EXPECT_EQ(field_text(header.date_text).size(), 19u);
  EXPECT_EQ(header.date_text[19], '\0');
}

TEST(BuildControlInfo, SetsTheDatesToo) {
  Composition composition = with_addresses("2:250/10", "2:250/11");
  EXPECT_TRUE(build_control_info(composition));
  EXPECT_NE(composition.header.date_written.date, 0);
  EXPECT_EQ(field_text(composition.header.date_text).size(), 19u);
}

}  // namespace
}  // namespace quillet
