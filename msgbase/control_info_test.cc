/*
 * Checks the passage of kludge lines from message text into a control buffer and back, and the
 * search, removal and address parsing done on such a buffer. Expected values stand in tables or
 * short literals. Buffers that a call edits in place are local char arrays, because a string
 * literal must not be written to.
 */
#include "msgbase/control_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace quillet {
namespace {

TEST(ExtractControlTest, Table) {
  struct Case {
    std::string text;
    std::string control;
    size_t taken;  // offset of the end position
  } cases[] = {
      {"\x01MSGID: 1:2/3 abcd\r\x01PID: X\rHello\r",
       "\x01MSGID: 1:2/3 abcd\x01PID: X", 27},
      {"\r\n\rHello", "", 3},
      {"AREA:FOO\r\x01MSGID: x\rBody", "\x01" "AREA:FOO\x01MSGID: x", 19},
      {"Body\r\x01MSGID: x", "", 0},
      {"area:foo\rBody", "", 0},
      // Blank lines between kludges vanish; a bare SOH is an empty entry.
      {"\x01" "A\r\r\n\x01" "B\rC", "\x01" "A\x01" "B", 8},
      {"\x01\r\x01" "B\rC", "\x01\x01" "B", 5},
      // Soft returns end lines too; the end can be the text's own end.
      {"\x01" "A\x8D\x01" "B", "\x01" "A\x01" "B", 5},
      {"", "", 0},
      {"\x01" "AREA", "\x01" "AREA", 5},
  };
  for (const Case& c : cases) {
    const char* end = nullptr;
    // The extra 100 puts the limit past the text, so the scan has to stop at the NUL instead. In
    // the first row it takes 18 + 1 + 7 + 1 = 27 bytes: two entries with their SOH, and a CR after
    // each.
    uint32_t length = static_cast<uint32_t>(c.text.size()) + 100;
    ControlBuffer control = extract_control(c.text.c_str(), &end, &length);
    ASSERT_TRUE(control);
    EXPECT_EQ(std::string(control.get()), c.control) << c.text;
    EXPECT_EQ(static_cast<size_t>(end - c.text.c_str()), c.taken) << c.text;
    EXPECT_EQ(length, c.text.size() + 100 - c.taken) << c.text;
    // Without the optional places the buffer is the same.
    EXPECT_EQ(std::string(extract_control(c.text.c_str()).get()), c.control);
  }
}

TEST(ExtractControlTest, LengthBoundsTheScan) {
  // No NUL anywhere: the scan must stop at the given length. The vector has
  // exactly the bytes, so reading past them is caught by the sanitizers.
  std::string s = "\x01MSGID: x\r\x01PID: Y";
  std::vector<char> bytes(s.begin(), s.end());
  uint32_t length = static_cast<uint32_t>(bytes.size());
  const char* end = nullptr;
  ControlBuffer control = extract_control(bytes.data(), &end, &length);
  ASSERT_TRUE(control);
  EXPECT_STREQ(control.get(), "\x01MSGID: x\x01PID: Y");
  EXPECT_EQ(end, bytes.data() + bytes.size());
  EXPECT_EQ(length, 0u);

  std::vector<char> area = {'A', 'R', 'E'};
  length = 3;
  control = extract_control(area.data(), &end, &length);
  // The limit ends before "AREA:" can match in full, so the three letters are body text and
  // nothing is taken.
  EXPECT_STREQ(control.get(), "");
  EXPECT_EQ(length, 3u);

  // A length that ends inside a kludge line cuts the entry there.
  length = 6;
  // The six bytes are the SOH and "MSGID"; the limit closes the entry as a line end would.
  control = extract_control(bytes.data(), &end, &length);
  EXPECT_STREQ(control.get(), "\x01MSGID");
  EXPECT_EQ(length, 0u);
}

// Entries are read only while an SOH opens the next one, so "MSGID: x" without it gives empty
// text. A lone SOH at the very end is dropped, but an empty entry before another one keeps its own
// line.
TEST(ControlToTextTest, Table) {
  struct Case {
    const char* control;
    const char* text;
  } cases[] = {
      {"\x01MSGID: x\x01" "AREA:FOO", "\x01MSGID: x\rAREA:FOO\r"},
      {"\x01" "AREA:FOO\x01MSGID: x", "AREA:FOO\r\x01MSGID: x\r"},
      {"", ""},
      {"MSGID: x", ""},
      {"\x01" "A\x01", "\x01" "A\r"},
      {"\x01\x01" "B", "\x01\r\x01" "B\r"},
  };
  for (const Case& c : cases) {
    ControlBuffer text = control_to_text(c.control);
    ASSERT_TRUE(text);
    EXPECT_STREQ(text.get(), c.text) << c.control;
  }
}

TEST(ControlEntryTest, FindRemoveCount) {
  const char* buffer = "\x01MSGID: 1:2/3 x\x01INTL 1:2/3 4:5/6\x01PID: Q";
  ControlBuffer intl = find_control_entry(buffer, "INTL");
  ASSERT_TRUE(intl);
  EXPECT_STREQ(intl.get(), "INTL 1:2/3 4:5/6");
  ControlBuffer pid = find_control_entry(buffer, "PID");
  ASSERT_TRUE(pid);
  EXPECT_STREQ(pid.get(), "PID: Q");
  EXPECT_FALSE(find_control_entry(buffer, "FMPT"));
  EXPECT_FALSE(find_control_entry(nullptr, "INTL"));
  EXPECT_FALSE(find_control_entry("INTL 1:2/3 4:5/6", "INTL"));
  // Only the first occurrence is looked at.
  EXPECT_FALSE(
      find_control_entry("\x01MSGID: 1:2/3 INTL\x01INTL 1:2/3 4:5/6", "INTL"));

  EXPECT_EQ(count_control_entries(buffer), 3u);
  EXPECT_EQ(count_control_entries(""), 0u);

  // Names are matched as prefixes, so "INTLX 2" goes along with the two INTL entries. The last of
  // them ends at the NUL, not at an SOH.
  char edit[] = "\x01INTL 1\x01MSGID: x\x01INTLX 2\x01INTL 3";
  remove_control_entries(edit, "INTL");
  EXPECT_STREQ(edit, "\x01MSGID: x");
  char keep[] = "\x01MSGID: x";
  remove_control_entries(keep, "PID");
  EXPECT_STREQ(keep, "\x01MSGID: x");
}

// The starting 9 shows which parts were left alone. In "1:2" the number after the colon is the
// node, since no slash follows; "1:2/3." sets the point to 0, since no digits follow the dot;
// "70000" wraps to 70000 - 65536 = 4464.
TEST(ParseControlAddressTest, Table) {
  struct Case {
    const char* text;
    uint16_t zone, net, node, point;  // from 9, 9, 9, 9
  } cases[] = {
      {"1:2/3.4", 1, 2, 3, 4}, {"2/3", 9, 2, 3, 9},  {"3", 9, 9, 3, 9},
      {".5", 9, 9, 9, 5},      {"1:2", 1, 9, 2, 9},  {"1:", 1, 9, 9, 9},
      {"1:2/3.", 1, 2, 3, 0},  {"", 9, 9, 9, 9},     {"70000", 9, 9, 4464, 9},
  };
  for (const Case& c : cases) {
    uint16_t zone = 9, net = 9, node = 9, point = 9;
    parse_control_address(c.text, zone, net, node, point);
    EXPECT_EQ(zone, c.zone) << c.text;
    EXPECT_EQ(net, c.net) << c.text;
    EXPECT_EQ(node, c.node) << c.text;
    EXPECT_EQ(point, c.point) << c.text;
  }
}

TEST(NthTokenTest, Table) {
  const char* text = "::ab:cd::ef:";
  EXPECT_EQ(nth_token(text, ":", 1), text + 2);
  EXPECT_EQ(nth_token(text, ":", 2), text + 5);
  EXPECT_EQ(nth_token(text, ":", 3), text + 9);
  // The colon at the end opens no fourth token, just as the run "::" before "ef" counted as one
  // separator.
  EXPECT_EQ(nth_token(text, ":", 4), nullptr);
  EXPECT_EQ(nth_token("", ":", 1), nullptr);
  const char* words = " a/ b ";
  EXPECT_EQ(nth_token(words, " /", 2), words + 4);
  EXPECT_EQ(nth_token(words, " /", 0), nullptr);
}

TEST(TakeAddressesTest, IntlFmptTopt) {
  struct Case {
    uint16_t destination_node;
    bool intl_taken;
  } cases[] = {{3, true}, {4, false}};
  for (const Case& c : cases) {
    // INTL names the destination first, so 1:2/3 is held against the destination's 2/3 and 4:5/6
    // against the origin's 5/6. With destination node 4 they disagree, so the entry stays and both
    // zones remain 0. The array is set up anew for each case because the call edits it.
    char control[] = "\x01INTL 1:2/3 4:5/6\x01MSGID: x\x01" "FMPT 7\x01TOPT 8";
    NodeAddress origin{0, 5, 6, 0};
    NodeAddress destination{0, 2, c.destination_node, 0};
    take_addresses_from_control(control, origin, destination);
    EXPECT_EQ(destination.zone, c.intl_taken ? 1 : 0);
    EXPECT_EQ(origin.zone, c.intl_taken ? 4 : 0);
    EXPECT_EQ(origin.point, 7);  // FMPT and TOPT apply either way
    EXPECT_EQ(destination.point, 8);
    EXPECT_STREQ(control, c.intl_taken ? "\x01MSGID: x"
                                       : "\x01INTL 1:2/3 4:5/6\x01MSGID: x");
  }
  // A point in an INTL address is taken too; FMPT then overrides it.
  char control[] = "\x01INTL 1:2/3.4 4:5/6.1";
  NodeAddress origin{0, 5, 6, 0};
  NodeAddress destination{0, 2, 3, 0};
  take_addresses_from_control(control, origin, destination);
  EXPECT_EQ(destination.point, 4);
  EXPECT_EQ(origin.point, 1);
  // INTL was the only entry, so removing it leaves an empty string without a stray SOH.
  EXPECT_STREQ(control, "");
}

}  // namespace
}  // namespace quillet
