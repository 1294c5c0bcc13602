// The program posts into an area the store made: frame, index record and
// base header are checked byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "msgbase/coding.h"
#include "msgbase/message_header.h"
#include "msgbase/msgbase.h"
#include "squish/squish_format.h"
#include "squish/squish_test_support.h"
#include "testing/test_support.h"

namespace quillet::squish_test {
namespace {

using testing::ProgramRun;

// Runs the program in the test's directory, as a user there would.
ProgramRun run_quillet(const TempDir& dir, const std::vector<std::string>& args) {
  // The run starts in the directory that also receives its captured output, so a relative argument
  // such as -Cnote.txt finds the file the test wrote there.
  testing::ProgramOptions options;
  options.directory = dir.path();
  // The zone is fixed because the test expects TZUTC: 0000, whatever zone the host is set to.
  options.environment = {"TZ=UTC"};
  return testing::run_captured(QUILLET_PROGRAM, args, dir.path(), options);
}

// The date text agrees with the stamp to the two-second unit.
void expect_date_text_matches(const MessageHeader& h) {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr",
                                       "May", "Jun", "Jul", "Aug",
                                       "Sep", "Oct", "Nov", "Dec"};
  int day, year, hours, minutes, seconds;
  char month[4] = {};
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_EQ(std::sscanf(h.date_text, "%2d %3s %2d  %2d:%2d:%2d", &day, month,
                        &year, &hours, &minutes, &seconds),
            6)
      << h.date_text;
  // Nineteen characters and the closing NUL fill the 20 bytes of the field.
  EXPECT_EQ(std::strlen(h.date_text), 19u);
  // The date word holds the day in its low five bits, the month in the next four and the years
  // since 1980 above them: 20 Dec 2026 is 46 << 9 | 12 << 5 | 20 = 23956, and (46 + 1980) % 100
  // gives the 26 of the text.
  EXPECT_EQ(day, h.date_written.date & 31);
  EXPECT_STREQ(month, months[((h.date_written.date >> 5) & 15) - 1]);
  EXPECT_EQ(year, ((h.date_written.date >> 9) + 1980) % 100);
  EXPECT_EQ(hours, h.date_written.time >> 11);
  EXPECT_EQ(minutes, (h.date_written.time >> 5) & 63);
  // Seconds are stored halved, so 58 and 59 in the text both match a stored 29.
  EXPECT_EQ(seconds / 2, h.date_written.time & 31);
}

TEST(SquishQuillet, PostIntoANewAreaByteForByte) {
  TempDir dir;
  const std::string name = dir.file("echo");
  AreaHandle* area = area_open(name.c_str(), AREA_CREATE, AREA_SQUISH);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->operations->close_area(area), 0);
  // One line ends in CR LF and the other in LF alone; the stored text must end both in a single
  // CR.
  write_bytes(dir.file("note.txt"),
              std::vector<uint8_t>{'l', 'i', 'n', 'e', ' ', '1', '\r', '\n',
                                   'l', 'i', 'n', 'e', ' ', '2', '\n'});

  // The clock is read on both sides of the run, so the time in the MSGID must fall between the two
  // readings, ends included.
  const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  const ProgramRun run = run_quillet(
      dir, {"-$", "-D" + name, "-Cnote.txt", "-F", "Ann Sender", "-T",
            "Bob Receiver", "-J", "Byte for byte", "-S2:250/10",
            "-R2:250/20.1", "-O", "Test origin", "-P"});
  const uint32_t after = static_cast<uint32_t>(std::time(nullptr));
  ASSERT_EQ(run.status, 0);
  // The output line names the area with its ASCII letters in upper case, while the base header
  // keeps the name as given.
  std::string upper = name;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  EXPECT_EQ(run.out, upper + " => 1\n");

  const std::string text =
      "line 1\rline 2\r\r--- Quillet v2.3\r * Origin: Test origin "
      "(2:250/10.0)\r";
  const std::vector<uint8_t> data = read_bytes(name + ".sqd");
  ASSERT_GT(data.size(), 256u + 28 + 238);

  // The control information: the MSGID (same zone: no INTL), with the
  // clock (a post alone in its second), and TZUTC (the run is in UTC).
  const FrameHeader stored = frame_at(data, 256);
  const uint32_t control_size = stored.control_size;
  // control_size comes from the file under test, so it is checked before it bounds the iterators
  // below.
  ASSERT_LE(256 + 28 + 238 + control_size, data.size());
  const std::string control(data.begin() + 522,
                            data.begin() + 522 + control_size);
  unsigned clock = 0;
  ASSERT_EQ(std::sscanf(control.c_str(), "\x01MSGID: 2:250/10.0 %8x", &clock),
            1)
      << control;
  EXPECT_GE(clock, before);
  EXPECT_LE(clock, after);
  char expected_control[64];
  // Rebuilding the string from the parsed clock also pins what sscanf lets pass: eight digits,
  // zero-padded, in lower case, and nothing after the TZUTC entry.
  std::snprintf(expected_control, sizeof expected_control,
                "\x01MSGID: 2:250/10.0 %08x\x01TZUTC: 0000", clock);
  EXPECT_EQ(control, expected_control);

  // The whole data file: base header, frame header, message header,
  // control information, text, and nothing more.
  const uint32_t capacity =
      238 + control_size + static_cast<uint32_t>(text.size());
  MessageHeader header;
  decode_message_header(data.data() + 284, header);
  expect_date_text_matches(header);
  EXPECT_EQ(header.date_arrived.date, header.date_written.date);
  EXPECT_EQ(header.date_arrived.time, header.date_written.time);
  MessageHeader expected_header;
  expected_header.attributes = ATTR_LOCAL | ATTR_PRIVATE;
  copy_header_field(expected_header.from, 36, "Ann Sender");
  copy_header_field(expected_header.to, 36, "Bob Receiver");
  copy_header_field(expected_header.subject, 72, "Byte for byte");
  expected_header.origin = {2, 250, 10, 0};
  expected_header.destination = {2, 250, 20, 1};
  // The moment of the post cannot be known beforehand, so the dates are taken from the file; the
  // checks above have compared them with each other.
  expected_header.date_written = header.date_written;
  expected_header.date_arrived = header.date_arrived;
  std::memcpy(expected_header.date_text, header.date_text, 20);

  SquishBaseHeader base;
  std::strncpy(base.area_name, name.c_str(), 79);
  base.message_count = 1;
  base.highest_number = 1;
  // The first message took UID 1. Fields not set here keep their defaults, and the byte comparison
  // holds the file to those too.
  base.next_uid = 2;
  base.message_chain_head = 256;
  base.message_chain_tail = 256;
  // With 39 bytes of control information and 68 of text, capacity is 238 + 39 + 68 = 345, and the
  // data ends at 629.
  base.data_end = 256 + 28 + capacity;
  FrameHeader frame;
  frame.frame_capacity = capacity;
  frame.used_length = capacity;
  frame.control_size = control_size;

  // The encoders write in place, so the fixed part needs its full size first; the variable parts
  // are appended after it.
  std::vector<uint8_t> expected(256 + 28 + 238);
  encode_base_header(base, expected.data());
  encode_frame_header(frame, expected.data() + 256);
  encode_message_header(expected_header, expected.data() + 284);
  expected.insert(expected.end(), control.begin(), control.end());
  expected.insert(expected.end(), text.begin(), text.end());
  EXPECT_EQ(data, expected);

  std::vector<uint8_t> index(12);
  // The record holds the frame's offset, the UID and the hash of the recipient's name.
  encode_index_record({256, 1, hash_name("Bob Receiver")}, index.data());
  EXPECT_EQ(read_bytes(name + ".sqi"), index);

  // A second post follows the first.
  const ProgramRun again =
      run_quillet(dir, {"-$", "-D" + name, "-Cnote.txt", "-S2:250/10"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, upper + " => 2\n");
  EXPECT_EQ(base_of(read_bytes(name + ".sqd")).message_count, 2u);
  EXPECT_EQ(area_faults(name), "");
}

}  // namespace
}  // namespace quillet::squish_test
