/*
 * Checks the control information as an exact string, and with it the TZUTC entry and the header's
 * date fields. The string depends on the clock, the serial source and the time zone, so the tests
 * put fixed ones in place before calling build_control_info. The entries follow one another
 * without a separator, each beginning with the byte 0x01, so one entry too many, or out of order,
 * fails the comparison.
 */
#include <gtest/gtest.h>

#include <unistd.h>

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
using testing::ScopedTimeZone;

// Appears as 2a0b1c3d in the expected strings, because the serial source of fresh_composition
// hands the clock back as the serial.
int64_t fixed_clock() { return 0x2A0B1C3D; }

// Both addresses must parse completely: one without a zone would raise missing_information and
// fail here, before the control information is compared.
Composition with_addresses(const char* origin, const char* destination) {
  Composition composition = fresh_composition();
  composition.clock = fixed_clock;
  parse_node_address(composition, composition.header.origin, origin);
  parse_node_address(composition, composition.header.destination, destination);
  EXPECT_EQ(composition.missing_information, 0);
  return composition;
}

TEST(BuildControlInfo, MsgidCarriesTheSerial) {
  ScopedTimeZone utc("UTC");
  // A destination in zone 0 keeps the INTL entry out. The origin has no point, yet MSGID still
  // shows it as ".0".
  Composition composition = with_addresses("2:250/10", "0:0/0");
  EXPECT_TRUE(build_control_info(composition));
  ASSERT_TRUE(composition.control_info.has_value());
  EXPECT_EQ(*composition.control_info,
            "\x01MSGID: 2:250/10.0 2a0b1c3d\x01TZUTC: 0000");
  EXPECT_EQ(composition.output, "");

  // The serial is the source's, not the clock's.
  composition.serial_source = [](const std::string&, int64_t) {
    MsgidSerial serial;
    serial.serial = 0x2A0B1C40;
    // Marks the serial as taken from the file, which keeps the warning out of the output.
    serial.from_file = true;
    return serial;
  };
  // The second call on the same composition replaces the control information; nothing of the first
  // is left in it.
  EXPECT_TRUE(build_control_info(composition));
  EXPECT_EQ(*composition.control_info,
            "\x01MSGID: 2:250/10.0 2a0b1c40\x01TZUTC: 0000");
}

// from_file is not set here, so the warning appears with the source's reason in brackets. The
// source builds that reason from the configured path, which shows that the path reaches it. The
// call still succeeds, and the message gets the clock as its serial.
TEST(BuildControlInfo, WarnsWhenTheSerialIsTheClock) {
  ScopedTimeZone utc("UTC");
  Composition composition = with_addresses("2:250/10", "0:0/0");
  composition.serial_file = "/configured/serial";
  composition.serial_source = [](const std::string& configured, int64_t now) {
    MsgidSerial serial;
    serial.serial = static_cast<uint32_t>(now);
    serial.problem = "cannot open " + configured + ": Permission denied";
    return serial;
  };
  EXPECT_TRUE(build_control_info(composition));
  EXPECT_EQ(composition.output,
            "WARNING: no MSGID serial file (cannot open /configured/serial: "
            "Permission denied); the serial is the clock\n");
  EXPECT_EQ(*composition.control_info,
            "\x01MSGID: 2:250/10.0 2a0b1c3d\x01TZUTC: 0000");
}

TEST(BuildControlInfo, EntriesInTheirOrder) {
  ScopedTimeZone utc("UTC");
  Composition composition = with_addresses("2:250/10", "1:100/5");
  composition.reply = "1:100/5 1234abcd";
  composition.chrs = "CHRS: CP866 2";
  EXPECT_TRUE(build_control_info(composition));
  // The last literal is split before "CHRS" because C is a hexadecimal digit and would otherwise
  // be read as part of the \x01 escape.
  EXPECT_EQ(*composition.control_info,
            "\x01INTL 1:100/5 2:250/10\x01MSGID: 2:250/10.0 2a0b1c3d"
            "\x01REPLY: 1:100/5 1234abcd\x01TZUTC: 0000\x01" "CHRS: CP866 2");
}

// The sign stands apart from the digits. For -34200 seconds the offset is -570 minutes; its
// magnitude gives 9 hours and 30 minutes, hence "-0930". Offsets from zero up carry no plus sign.
TEST(TzutcEntry, SignOnlyWestOfUtc) {
  const struct {
    int32_t offset;
    const char* entry;
  } cases[] = {
      {0, "TZUTC: 0000"},       {3600, "TZUTC: 0100"},
      {7200, "TZUTC: 0200"},    {-18000, "TZUTC: -0500"},
      {19800, "TZUTC: 0530"},   {-34200, "TZUTC: -0930"},
      {45900, "TZUTC: 1245"},   {-43200, "TZUTC: -1200"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tzutc_entry(c.offset), c.entry) << c.offset;
  }
}

// The offset is the one in force at the time of the post: daylight saving
// moves it in Berlin and New York, not in Kolkata.
TEST(TzutcEntry, FollowsTz) {
  const int64_t january = 1610712000;  // 2021-01-15 12:00 UTC
  const int64_t july = 1626350400;     // 2021-07-15 12:00 UTC
  const struct {
    const char* zone;
    const char* winter;
    const char* summer;
  } cases[] = {
      {"UTC", "TZUTC: 0000", "TZUTC: 0000"},
      {"Europe/Berlin", "TZUTC: 0100", "TZUTC: 0200"},
      {"America/New_York", "TZUTC: -0500", "TZUTC: -0400"},
      {"Asia/Kolkata", "TZUTC: 0530", "TZUTC: 0530"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    // Without the zone's file the C library falls back to UTC silently.
    ASSERT_EQ(access((std::string("/usr/share/zoneinfo/") + c.zone).c_str(),
                     R_OK),
              0)
        << "no time zone data (the tzdata package; scripts/deps installs it)";
    // Set anew in each round, before the offsets are asked for, since they depend on the zone in
    // force.
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(tzutc_entry(utc_offset_seconds(january)), c.winter);
    EXPECT_EQ(tzutc_entry(utc_offset_seconds(july)), c.summer);

    // The composer's entry comes from the time of its date fields.
    Composition composition = with_addresses("2:250/10", "0:0/0");
    // The same moment as july, so the summer entry is expected; as a serial it is 60f02340.
    composition.clock = [] { return int64_t{1626350400}; };
    EXPECT_TRUE(build_control_info(composition));
    EXPECT_EQ(*composition.control_info,
              std::string("\x01MSGID: 2:250/10.0 60f02340\x01") + c.summer);
  }
}

// INTL appears only when both zones are set and differ. The cases cover a point, which MSGID keeps
// and INTL leaves out, two addresses in one zone, and a zone of 0 on either side. INTL names the
// destination first, so 2:250/10 to 1:100/5 gives "1:100/5 2:250/10".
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
  ScopedTimeZone utc("UTC");
  for (const ZoneCase& c : cases) {
    SCOPED_TRACE(c.origin + std::string(" to ") + c.destination);
    Composition composition = with_addresses(c.origin, c.destination);
    EXPECT_TRUE(build_control_info(composition));
    EXPECT_EQ(*composition.control_info,
              std::string(c.control) + "\x01TZUTC: 0000");
  }
}

TEST(SetDateStamps, StampsAndTextAgree) {
  Composition composition = fresh_composition();
  composition.clock = fixed_clock;
  set_date_stamps(composition);
  const MessageHeader& header = composition.header;
  EXPECT_EQ(header.date_written.date, header.date_arrived.date);
  EXPECT_EQ(header.date_written.time, header.date_arrived.time);

  // The expected values come from the same local time conversion as the stamps, so the test holds
  // in whatever zone it runs.
  const CalendarTime now = local_calendar_time(fixed_clock());
  const uint16_t date = header.date_written.date;
  const uint16_t time = header.date_written.time;
  EXPECT_EQ(date & 31, now.day);
  // The stamp counts months from 1, CalendarTime from 0.
  EXPECT_EQ(((date >> 5) & 15) - 1, now.month);
  // The stamp counts years from 1980 and CalendarTime from 1900, hence the 80: this clock falls in
  // 1992, stored as 12, and 12 + 80 is 92.
  EXPECT_EQ(((date >> 9) & 127) + 80, now.year);
  EXPECT_EQ((time >> 11) & 31, now.hour);
  EXPECT_EQ((time >> 5) & 63, now.minute);
  // The stamp has five bits for the seconds and counts them in steps of two, so an odd second is
  // rounded down: this clock's 37 is stored as 18 and comes back as 36.
  EXPECT_EQ((time & 31) * 2, now.second - now.second % 2);

  char expected[64];
  std::snprintf(expected, sizeof expected, "%02d %s %02d  %02d:%02d:%02d",
                now.day, MONTH_ABBREVIATIONS[now.month], now.year % 100,
                now.hour, now.minute, now.second);
  EXPECT_EQ(field_text(header.date_text), expected);
  // Nineteen characters with the two blanks between date and time, which leaves the last byte of
  // the field for the NUL checked next.
  EXPECT_EQ(field_text(header.date_text).size(), 19u);
  EXPECT_EQ(header.date_text[19], '\0');
}

// The dates are set by build_control_info itself, so a caller need not call set_date_stamps first.
TEST(BuildControlInfo, SetsTheDatesToo) {
  Composition composition = with_addresses("2:250/10", "2:250/11");
  EXPECT_TRUE(build_control_info(composition));
  EXPECT_NE(composition.header.date_written.date, 0);
  EXPECT_EQ(field_text(composition.header.date_text).size(), 19u);
}

}  // namespace
}  // namespace quillet
