// Creating and writing *.MSG messages, through the operation table.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "msgbase/file_services.h"
#include "msgbase/msgbase.h"
#include "msgstore/msg_test_support.h"

namespace quillet {
namespace {

using namespace testing_msg;

class MsgWrite : public ::testing::Test {
 protected:
  void SetUp() override { use_default_zone(1); }
  AreaHandle* open() {
    AreaHandle* area =
        area_open(dir.path().c_str(), AREA_OPEN_EXISTING, AREA_MSG);
    EXPECT_NE(area, nullptr);
    return area;
  }
  std::string body(uint32_t number) {
    return read_file(dir.file(std::to_string(number) + ".msg")).substr(190);
  }
  // The file of the one new message being written, not yet published.
  std::string pending() {
    std::vector<std::string> names = pending_files(dir.path());
    EXPECT_EQ(names.size(), 1u);
    return names.size() == 1 ? read_file(dir.file(names[0])) : std::string();
  }
  std::string pending_body() {
    std::string bytes = pending();
    return bytes.size() < 190 ? std::string() : bytes.substr(190);
  }
  TempDir dir;
};

MessageHeader header_with(NodeAddress from, NodeAddress to) {
  MessageHeader h;
  std::strcpy(h.from, "Ann");
  std::strcpy(h.to, "Bob");
  std::strcpy(h.subject, "Hi");
  h.origin = from;
  h.destination = to;
  return h;
}

TEST_F(MsgWrite, HeaderFieldsReachTheFile) {
  struct Case {
    const char* what;
    MessageHeader header;
    std::vector<std::pair<size_t, uint16_t>> words;
    size_t text_offset;  // 0 when the date text is not checked
    std::string text;
  };
  auto cleared = MessageHeader{};
  auto stamped = MessageHeader{};
  stamped.date_written = {static_cast<uint16_t>((15 << 9) | (7 << 5) | 4),
                          static_cast<uint16_t>((13 << 11) | (5 << 5) | 4)};
  auto in2003 = stamped;
  in2003.date_written.date = static_cast<uint16_t>((23 << 9) | (1 << 5) | 2);
  auto pointed = MessageHeader{};
  pointed.origin = {1, 100, 5, 5};
  pointed.destination = {1, 200, 7, 9};
  pointed.attributes = 0x10101;
  pointed.reply_to = 70000;
  pointed.replies[0] = 65537;
  auto long_texts = MessageHeader{};
  std::memset(long_texts.from, 'F', sizeof long_texts.from);
  std::memset(long_texts.date_text, 'D', sizeof long_texts.date_text);
  std::vector<Case> cases = {
      {"cleared", cleared, {{164, 0}, {170, 0}, {186, 0}}, 144,
       "01 Jan 80  00:00:00"},
      {"stamped", stamped, {{176, stamped.date_written.date},
                            {178, stamped.date_written.time}}, 144,
       "04 Jul 95  13:05:08"},
      {"2003", in2003, {}, 144, "02 Jan 03  13:05:08"},
      {"point", pointed,
       {{164, 5}, {170, 0xFFFA}, {166, 7}, {168, 5}, {172, 100}, {174, 200},
        {184, 4464}, {186, 0x0101}, {188, 1}},
       0, ""},
      {"long texts", long_texts, {}, 144, std::string(19, 'D')},
  };
  AreaHandle* area = open();
  for (const Case& c : cases) {
    uint32_t number = post(area, c.header, "");
    ASSERT_NE(number, 0u) << c.what;
    std::string bytes = read_file(dir.file(std::to_string(number) + ".msg"));
    ASSERT_GE(bytes.size(), 190u) << c.what;
    for (auto [offset, value] : c.words) {
      EXPECT_EQ(word_at(bytes, offset), value) << c.what << " @" << offset;
    }
    if (c.text_offset) {
      EXPECT_EQ(bytes.substr(c.text_offset, 20), c.text + '\0') << c.what;
    }
    EXPECT_EQ(bytes[35], '\0');
    EXPECT_EQ(bytes[71], '\0');
    EXPECT_EQ(bytes[143], '\0');
  }
  std::string longest = read_file(dir.file("5.msg"));
  EXPECT_EQ(longest.substr(0, 36), std::string(35, 'F') + '\0');
  EXPECT_EQ(area->operations->close_area(area), 0);
}

TEST_F(MsgWrite, AddressLinesAndControlInformation) {
  struct Case {
    const char* what;
    NodeAddress from, to;
    const char* control;
    std::string expected_body;
  };
  const std::vector<Case> cases = {
      {"zones differ", {1, 100, 5, 0}, {2, 200, 7, 0}, nullptr,
       "\x01INTL 2:200/7 1:100/5\rText\r"},
      {"same zone", {1, 100, 5, 0}, {1, 200, 7, 0}, nullptr, "Text\r"},
      {"points", {1, 100, 5, 3}, {1, 200, 7, 0}, "\x01" "FMPT 9",
       "\x01" "FMPT 3\r\x01" "FMPT 9\rText\r"},
      {"to point", {1, 100, 5, 0}, {1, 200, 7, 4}, nullptr,
       "\x01TOPT 4\rText\r"},
      {"control", {1, 1, 1, 0}, {1, 1, 1, 0},
       "\x01MSGID: 1:2/3 abcd\x01" "AREA:FOO",
       "\x01MSGID: 1:2/3 abcd\rAREA:FOO\rText\r"},
  };
  AreaHandle* area = open();
  for (const Case& c : cases) {
    uint32_t number = post(area, header_with(c.from, c.to), "Text\r", c.control);
    ASSERT_NE(number, 0u) << c.what;
    EXPECT_EQ(body(number), c.expected_body) << c.what;
  }
  EXPECT_EQ(area->operations->close_area(area), 0);
}

TEST_F(MsgWrite, RewritesAppendsAndCuts) {
  AreaHandle* area = open();
  const AreaOperations* ops = area->operations;
  MessageHeader h = header_with({2, 100, 5, 0}, {1, 200, 7, 0});
  MessageHandle* m = ops->open_message(area, OPEN_CREATE, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(area->current_message, 1u);
  const std::string intl = "\x01INTL 1:200/7 2:100/5\r";
  ASSERT_EQ(ops->write_message(m, 0, &h, "Hello\r", 6, 6, 0, nullptr), 0);
  // A second header writes no second set of address lines; control
  // information lands right after the existing ones.
  std::strcpy(h.subject, "Changed");
  ASSERT_EQ(ops->write_message(m, 0, &h, "Again\r", 6, 6, 6, "\x01PID: X"), 0);
  EXPECT_EQ(pending_body(), intl + "\x01PID: X\rAgain\r");
  // Append rewrites the header in place and adds the text at the end.
  ASSERT_EQ(ops->write_message(m, 1, &h, "More\r", 5, 5, 0, nullptr), 0);
  EXPECT_EQ(pending_body(), intl + "\x01PID: X\rAgain\rMore\r");
  EXPECT_EQ(pending().substr(72, 8), std::string("Changed") + '\0');
  // A text of length 0 cuts the file right after the control information.
  ASSERT_EQ(ops->write_message(m, 0, nullptr, "", 0, 0, 6, "\x01PID: Y"), 0);
  EXPECT_EQ(pending_body(), intl + "\x01PID: Y\r");
  // Reads through the handle see what it wrote.
  char text[600] = {};
  MessageHeader back;
  EXPECT_EQ(ops->read_message(m, &back, 0, sizeof text, text, 0, nullptr), 0u);
  EXPECT_STREQ(back.subject, "Changed");
  // Until it is closed, the message is in no file of its number.
  EXPECT_FALSE(fs::exists(dir.file("1.msg")));
  EXPECT_EQ(ops->close_message(m), 0);
  EXPECT_EQ(body(1), intl + "\x01PID: Y\r");
  EXPECT_TRUE(pending_files(dir.path()).empty());

  // A text beyond 64 KiB is written whole.
  std::string big(65536 + 10, 'b');
  EXPECT_EQ(post(area, blank_header(), big), 2u);
  EXPECT_EQ(body(2), big);

  // OPEN_CREATE with a given number replaces that file and lists it once.
  // Until the new message is closed, the old file stays as it was: the
  // replacement is written under a temporary name and renamed over it.
  plant_message(dir, "9.msg");
  EXPECT_EQ(ops->close_area(area), 0);
  area = open();
  ops = area->operations;
  std::string old_four;
  for (int round = 0; round < 2; ++round) {
    m = ops->open_message(area, OPEN_CREATE, 4);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(read_file(dir.file("4.msg")), old_four);
    ASSERT_EQ(ops->write_message(m, 0, &h, "four\r", 5, 5, 0, nullptr), 0);
    EXPECT_EQ(read_file(dir.file("4.msg")), old_four);
    EXPECT_EQ(ops->close_message(m), 0);
    old_four = read_file(dir.file("4.msg"));
    EXPECT_EQ(old_four.substr(190), intl + "four\r");
    EXPECT_TRUE(pending_files(dir.path()).empty());
  }
  EXPECT_EQ(listed_numbers(area), (std::vector<uint32_t>{1, 2, 4, 9}));
  EXPECT_EQ(area->message_count, 4u);
  EXPECT_EQ(area->highest_message, 9u);
  EXPECT_EQ(ops->close_area(area), 0);
}

TEST_F(MsgWrite, SpecialNumbers) {
  for (const char* name : {"3.msg", "5.msg", "9.msg"}) plant_message(dir, name);
  AreaHandle* area = open();
  const AreaOperations* ops = area->operations;
  struct Case {
    uint32_t current;
    uint32_t number;
    uint32_t opened;  // 0: fails with ERR_NOT_FOUND
  };
  const Case cases[] = {
      {5, NUMBER_NEXT, 9},     {5, NUMBER_PREVIOUS, 3}, {9, NUMBER_NEXT, 0},
      {0, NUMBER_PREVIOUS, 0}, {0, NUMBER_NEXT, 3},     {5, NUMBER_CURRENT, 5},
      {0, 4, 0},               {0, 9, 9},
  };
  for (const Case& c : cases) {
    area->current_message = c.current;
    MessageHandle* m = ops->open_message(area, OPEN_READ, c.number);
    if (c.opened == 0) {
      EXPECT_EQ(m, nullptr) << c.current << " " << c.number;
      EXPECT_EQ(api_error, ERR_NOT_FOUND);
      continue;
    }
    ASSERT_NE(m, nullptr) << c.current << " " << c.number;
    EXPECT_EQ(area->current_message, c.opened);
    EXPECT_EQ(ops->close_message(m), 0);
  }
  // A file the last scan did not see is not a message of the area yet.
  plant_message(dir, "11.msg");
  EXPECT_EQ(ops->open_message(area, OPEN_READ, 11), nullptr);
  EXPECT_EQ(api_error, ERR_NOT_FOUND);
  EXPECT_EQ(ops->close_area(area), 0);
}

TEST_F(MsgWrite, NewNumbersStayClearOfOtherFiles) {
  for (int n = 1; n <= 5; ++n) plant_message(dir, std::to_string(n) + ".msg");
  AreaHandle* area = open();
  const AreaOperations* ops = area->operations;
  // Another program wrote 6.msg after the scan: it is kept, the new one is 7.
  plant_message(dir, "6.msg", "theirs\r");
  EXPECT_EQ(post(area, blank_header(), "mine\r"), 7u);
  EXPECT_EQ(body(6), "theirs\r");
  EXPECT_EQ(body(7), "mine\r");
  // A file too short to be a message is not one and is left alone, yet its
  // number is skipped, so it never blocks the area.
  write_file(dir.file("8.msg"), "");
  EXPECT_EQ(post(area, blank_header(), "next\r"), 9u);
  EXPECT_EQ(read_file(dir.file("8.msg")), "");
  EXPECT_EQ(listed_numbers(area), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 9}));
  EXPECT_EQ(area->highest_message, 9u);
  EXPECT_EQ(ops->close_area(area), 0);

  // Found by the scan: a short file in upper case holds its number too (a
  // 10.msg beside it would give the area two files for 10), and a short
  // 12.msg is skipped as well. 15.msg written by someone else later makes
  // the message after 14 rescan.
  write_file(dir.file("10.MSG"), "");
  write_file(dir.file("12.msg"), "x");
  area = open();
  EXPECT_EQ(post(area, blank_header(), "past it\r"), 11u);
  EXPECT_EQ(post(area, blank_header(), "a\r"), 13u);
  EXPECT_FALSE(fs::exists(dir.file("10.msg")));
  EXPECT_EQ(read_file(dir.file("10.MSG")), "");
  EXPECT_EQ(read_file(dir.file("12.msg")), "x");
  plant_message(dir, "15.msg", "theirs\r");
  EXPECT_EQ(post(area, blank_header(), "b\r"), 14u);
  EXPECT_EQ(post(area, blank_header(), "c\r"), 16u);
  EXPECT_EQ(body(15), "theirs\r");
  EXPECT_EQ(listed_numbers(area),
            (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 14, 15, 16}));
  EXPECT_TRUE(pending_files(dir.path()).empty());
  EXPECT_EQ(area->operations->close_area(area), 0);
}

// A message created under a number above the highest leaves the highest as
// it was; the next new message, below it, is listed in order all the same.
TEST_F(MsgWrite, NewNumberBelowAGivenOneIsListedInOrder) {
  for (const char* name : {"3.msg", "5.msg", "9.msg"}) plant_message(dir, name);
  AreaHandle* area = open();
  const AreaOperations* ops = area->operations;
  MessageHandle* m = ops->open_message(area, OPEN_CREATE, 20);
  ASSERT_NE(m, nullptr);
  MessageHeader h = blank_header();
  ASSERT_EQ(ops->write_message(m, 0, &h, "twenty\r", 7, 7, 0, nullptr), 0);
  ASSERT_EQ(ops->close_message(m), 0);
  EXPECT_EQ(area->highest_message, 9u);
  EXPECT_EQ(post(area, blank_header(), "ten\r"), 10u);
  EXPECT_EQ(listed_numbers(area), (std::vector<uint32_t>{3, 5, 9, 10, 20}));
  area->current_message = 9;
  m = ops->open_message(area, OPEN_READ, NUMBER_NEXT);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(area->current_message, 10u);
  EXPECT_EQ(ops->close_message(m), 0);
  EXPECT_EQ(ops->close_area(area), 0);
}

// A short file under our name for the next number in another case holds
// that number (a link beside it would give the area two files for one
// message); a name that only gives the same number does not.
TEST_F(MsgWrite, OnlyOurNameInAnotherCaseHoldsANumber) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"2.MSG", 3}, {"2.mSg", 3}, {"02.MSG", 2}, {"65538.MSG", 2},
      {"2.msg.MSG", 2}, {"2x.MSG", 2},
  };
  for (const auto& [name, number] : cases) {
    TempDir area_dir;
    plant_message(area_dir, "1.msg");
    write_file(area_dir.file(name), "");
    AreaHandle* area =
        area_open(area_dir.path().c_str(), AREA_OPEN_EXISTING, AREA_MSG);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(post(area, blank_header(), "new\r"), number) << name;
    EXPECT_EQ(read_file(area_dir.file(name)), "") << name;
    EXPECT_EQ(area->operations->close_area(area), 0);
  }
}

// The number a new message has in view when it is opened is only a
// candidate: another program, or another handle, that stores a file of that
// number before the message is closed keeps it, and the message is published
// under the next free number.
TEST_F(MsgWrite, ANumberTakenWhileWritingMovesTheMessageOn) {
  AreaHandle* first = open();
  AreaHandle* second = open();
  const AreaOperations* ops = first->operations;
  MessageHandle* m = ops->open_message(first, OPEN_CREATE, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(first->current_message, 1u);
  EXPECT_EQ(first->highest_message, 1u);
  MessageHeader h = blank_header();
  ASSERT_EQ(ops->write_message(m, 0, &h, "first\r", 6, 6, 0, nullptr), 0);
  EXPECT_EQ(pending_files(dir.path()).size(), 1u);
  EXPECT_FALSE(fs::exists(dir.file("1.msg")));
  // Meanwhile another program stores 1.msg, and another handle, which has
  // not seen it, posts: it finds 1 taken, reads the directory again (where
  // the first message's temporary file, still being written, is left be)
  // and takes 2.
  plant_message(dir, "1.msg", "theirs\r");
  EXPECT_EQ(post(second, blank_header(), "second\r"), 2u);
  EXPECT_EQ(pending_files(dir.path()).size(), 1u);
  EXPECT_EQ(ops->close_message(m), 0);
  EXPECT_EQ(first->current_message, 3u);
  EXPECT_EQ(first->highest_message, 3u);
  EXPECT_EQ(listed_numbers(first), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(first->message_count, 3u);
  EXPECT_EQ(body(1), "theirs\r");
  EXPECT_EQ(body(2), "second\r");
  EXPECT_EQ(body(3), "first\r");
  EXPECT_EQ(file_names(dir.path()),
            (std::set<std::string>{"1.msg", "2.msg", "3.msg"}));
  EXPECT_EQ(ops->close_area(first), 0);
  EXPECT_EQ(second->operations->close_area(second), 0);
}

// The number a new message takes is known from its open on: a file another
// program stored under the next number is met by the open, which reads the
// directory again and steps over what it finds, so current_message names the
// number the message will have. Only a file stored after the open moves the
// message on when close_message publishes it. The same in an area opened
// without a count.
class NewNumbers : public ::testing::TestWithParam<uint16_t> {
 protected:
  void SetUp() override { use_default_zone(1); }
  std::string body(uint32_t number) {
    return read_file(dir.file(std::to_string(number) + ".msg")).substr(190);
  }
  TempDir dir;
};

TEST_P(NewNumbers, KnownFromTheOpenOn) {
  for (int n = 1; n <= 9; ++n) plant_message(dir, std::to_string(n) + ".msg");
  AreaHandle* area =
      area_open(dir.path().c_str(), AREA_OPEN_EXISTING, GetParam());
  ASSERT_NE(area, nullptr);
  const AreaOperations* ops = area->operations;
  struct Step {
    std::vector<std::pair<std::string, std::string>> theirs;  // before open
    uint32_t number;
  };
  const Step steps[] = {
      {{{"10.msg", raw_header(RawHeader{}) + "theirs\r"}}, 11},
      {{{"13.msg", raw_header(RawHeader{}) + "theirs\r"}, {"15.msg", "abcd"}},
       12},
      {{}, 14},
      {{}, 16},
  };
  MessageHeader h = blank_header();
  for (const Step& step : steps) {
    for (const auto& [name, bytes] : step.theirs) {
      write_file(dir.file(name), bytes);
    }
    MessageHandle* m = ops->open_message(area, OPEN_CREATE, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(area->current_message, step.number);
    EXPECT_EQ(area->highest_message, step.number);
    const std::string text = "mine " + std::to_string(step.number) + "\r";
    ASSERT_EQ(ops->write_message(m, 0, &h, text.data(),
                                 static_cast<uint32_t>(text.size()), 0, 0,
                                 nullptr),
              0);
    ASSERT_EQ(ops->close_message(m), 0);
    EXPECT_EQ(area->current_message, step.number);
    EXPECT_EQ(body(step.number), text);
  }
  EXPECT_EQ(read_file(dir.file("15.msg")), "abcd");

  // Stored by another program between open and close: the message moves on.
  MessageHandle* m = ops->open_message(area, OPEN_CREATE, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(area->current_message, 17u);
  ASSERT_EQ(ops->write_message(m, 0, &h, "late\r", 5, 5, 0, nullptr), 0);
  plant_message(dir, "17.msg", "theirs\r");
  ASSERT_EQ(ops->close_message(m), 0);
  EXPECT_EQ(area->current_message, 18u);
  EXPECT_EQ(area->highest_message, 18u);
  EXPECT_EQ(body(17), "theirs\r");
  EXPECT_EQ(body(18), "late\r");

  if (GetParam() & AREA_UNCOUNTED) {
    EXPECT_EQ(area->message_count, FAILED_32);
  }
  EXPECT_EQ(listed_numbers(area),
            (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                   14, 16, 17, 18}));
  EXPECT_EQ(area->message_count, 17u);
  EXPECT_TRUE(pending_files(dir.path()).empty());
  EXPECT_EQ(ops->close_area(area), 0);
}

INSTANTIATE_TEST_SUITE_P(Areas, NewNumbers,
                         ::testing::Values(AREA_MSG, AREA_MSG | AREA_UNCOUNTED),
                         [](const ::testing::TestParamInfo<uint16_t>& info) {
                           return (info.param & AREA_UNCOUNTED) ? "uncounted"
                                                                : "counted";
                         });

// A new message that is closed without a successful write leaves nothing:
// no file, no listed number, the highest number as it was.
TEST_F(MsgWrite, NothingIsPublishedWithoutAWrite) {
  plant_message(dir, "3.msg");
  AreaHandle* area = open();
  const AreaOperations* ops = area->operations;
  MessageHandle* m = ops->open_message(area, OPEN_CREATE, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(area->current_message, 4u);
  EXPECT_EQ(area->message_count, 2u);
  EXPECT_EQ(ops->close_message(m), 0);
  EXPECT_EQ(api_error, ERR_NONE);
  EXPECT_EQ(file_names(dir.path()), std::set<std::string>{"3.msg"});
  EXPECT_EQ(listed_numbers(area), std::vector<uint32_t>{3});
  EXPECT_EQ(area->message_count, 1u);
  EXPECT_EQ(area->highest_message, 3u);
  EXPECT_EQ(post(area, blank_header(), "four\r"), 4u);
  EXPECT_EQ(ops->close_area(area), 0);
}

// A new message's temporary file is locked by its writer as long as that
// lives. The next scan of the area removes the file of a writer that died
// and leaves that of a live one, and every other hidden file, alone.
TEST_F(MsgWrite, ScansRemoveTheTemporaryFilesOfDeadWritersOnly) {
  plant_message(dir, "1.msg");
  // Process id 0 is no process: a writer long gone, cut in its text.
  const std::string stale = ".quillet-0-1.tmp";
  write_file(dir.file(stale), raw_header(RawHeader{}) + "half a te");
  write_file(dir.file(".quillet-notes"), "kept");
  write_file(dir.file(".other.tmp"), "kept");
  int ready[2], hold[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(hold), 0);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(ready[0]);
    close(hold[1]);
    std::string name = dir.file(".quillet-" + std::to_string(getpid()) +
                                "-1.tmp");
    FileHandle file = file_open(name, FILE_READ_WRITE | FILE_CREATE);
    char ok = (file != NO_FILE && lock_byte_zero(file, 0)) ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    char ignored;
    while (read(hold[0], &ignored, 1) > 0) {
    }
    _exit(0);  // not reached: the writer dies by SIGKILL
  }
  close(ready[1]);
  close(hold[0]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  const std::string live = ".quillet-" + std::to_string(writer) + "-1.tmp";

  AreaHandle* area = open();
  EXPECT_EQ(file_names(dir.path()),
            (std::set<std::string>{"1.msg", live, ".quillet-notes",
                                   ".other.tmp"}));
  EXPECT_EQ(listed_numbers(area), std::vector<uint32_t>{1});
  EXPECT_EQ(area->operations->close_area(area), 0);

  kill(writer, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  close(ready[0]);
  close(hold[1]);
  area = open();
  EXPECT_EQ(file_names(dir.path()),
            (std::set<std::string>{"1.msg", ".quillet-notes", ".other.tmp"}));
  EXPECT_EQ(post(area, blank_header(), "two\r"), 2u);
  EXPECT_EQ(area->operations->close_area(area), 0);
}

TEST_F(MsgWrite, NoNumberAfter65535) {
  plant_message(dir, "65535.msg");
  AreaHandle* area = open();
  auto before = file_names(dir.path());
  EXPECT_EQ(area->operations->open_message(area, OPEN_CREATE, 0), nullptr);
  EXPECT_EQ(api_error, ERR_NO_SPACE);
  EXPECT_EQ(file_names(dir.path()), before);
  // A given number beyond the format's range would wrap onto another file.
  EXPECT_EQ(area->operations->open_message(area, OPEN_CREATE, 65536 + 3),
            nullptr);
  EXPECT_EQ(file_names(dir.path()), before);
  EXPECT_EQ(area->operations->close_area(area), 0);

  // The same when the last free number is taken by a short file while the
  // message is written: publishing it fails and nothing is left.
  fs::remove(dir.file("65535.msg"));
  plant_message(dir, "65534.msg");
  area = open();
  const AreaOperations* ops = area->operations;
  MessageHandle* m = ops->open_message(area, OPEN_CREATE, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(area->current_message, 65535u);
  MessageHeader h = blank_header();
  ASSERT_EQ(ops->write_message(m, 0, &h, "late\r", 5, 5, 0, nullptr), 0);
  write_file(dir.file("65535.msg"), "");
  EXPECT_EQ(ops->close_message(m), -1);
  EXPECT_EQ(api_error, ERR_NO_SPACE);
  EXPECT_EQ(file_names(dir.path()),
            (std::set<std::string>{"65534.msg", "65535.msg"}));
  EXPECT_EQ(read_file(dir.file("65535.msg")), "");
  EXPECT_EQ(listed_numbers(area), std::vector<uint32_t>{65534});
  EXPECT_EQ(area->operations->close_area(area), 0);
}

TEST_F(MsgWrite, UpperCaseFileIsMessage12) {
  RawHeader raw;
  raw.subject = "Old";
  write_file(dir.file("12.MSG"), raw_header(raw) + "old text\r");
  AreaHandle* area = open();
  const AreaOperations* ops = area->operations;
  EXPECT_EQ(listed_numbers(area), std::vector<uint32_t>{12});

  MessageHandle* m = ops->open_message(area, OPEN_READ, 12);
  ASSERT_NE(m, nullptr);
  MessageHeader h;
  char text[600] = {};
  EXPECT_EQ(ops->read_message(m, &h, 0, sizeof text, text, 0, nullptr), 9u);
  EXPECT_STREQ(h.subject, "Old");
  EXPECT_EQ(std::string(text, 9), "old text\r");
  EXPECT_EQ(ops->close_message(m), 0);

  m = ops->open_message(area, OPEN_READ_WRITE, 12);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(ops->write_message(m, 1, nullptr, "more\r", 5, 5, 0, nullptr), 0);
  EXPECT_EQ(ops->close_message(m), 0);
  EXPECT_EQ(read_file(dir.file("12.MSG")).substr(190), "old text\rmore\r");

  m = ops->open_message(area, OPEN_CREATE, 12);
  ASSERT_NE(m, nullptr);
  MessageHeader fresh = blank_header();
  std::strcpy(fresh.subject, "New");
  ASSERT_EQ(ops->write_message(m, 0, &fresh, "new\r", 4, 4, 0, nullptr), 0);
  EXPECT_EQ(ops->close_message(m), 0);
  EXPECT_EQ(file_names(dir.path()), std::set<std::string>{"12.MSG"});
  EXPECT_EQ(read_file(dir.file("12.MSG")).substr(190), "new\r");

  EXPECT_EQ(ops->kill_message(area, 12), 0);
  EXPECT_TRUE(file_names(dir.path()).empty());
  EXPECT_EQ(area->message_count, 0u);
  EXPECT_EQ(ops->close_area(area), 0);
}

// A new message that cannot be written whole leaves nothing behind. The file
// size limit makes the disk look full to this process only.
TEST_F(MsgWrite, FailedWriteOfANewMessageLeavesNoFile) {
  plant_message(dir, "1.msg", "earlier\r");
  testing::ChildOptions limited;
  limited.file_size_limit = 4096;
  const testing::ChildExit end = testing::run_in_child(
      [&] {
        AreaHandle* area =
            area_open(dir.path().c_str(), AREA_OPEN_EXISTING, AREA_MSG);
        if (area == nullptr) return 10;
        const AreaOperations* ops = area->operations;
        MessageHandle* m = ops->open_message(area, OPEN_CREATE, 0);
        if (m == nullptr) return 11;
        std::string text(10000, 't');
        MessageHeader h = blank_header();
        if (ops->write_message(m, 0, &h, text.data(), 10000, 10000, 0,
                               nullptr) != -1) {
          return 12;
        }
        if (api_error != ERR_NO_SPACE) return 13;
        if (area->message_count != 1 || area->highest_message != 1) return 14;
        ops->close_message(m);
        // The next message takes the number again and fits.
        MessageHandle* next = ops->open_message(area, OPEN_CREATE, 0);
        if (next == nullptr || area->current_message != 2) return 15;
        if (ops->write_message(next, 0, &h, "small\r", 6, 6, 0, nullptr) != 0) {
          return 16;
        }
        if (ops->close_message(next) != 0) return 17;
        if (ops->close_area(area) != 0) return 18;
        return 0;
      },
      limited);
  ASSERT_NE(end.status, -1) << "the child died of signal " << end.signal;
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(file_names(dir.path()), (std::set<std::string>{"1.msg", "2.msg"}));
  EXPECT_EQ(body(1), "earlier\r");
  EXPECT_EQ(body(2), "small\r");
}

// Two processes posting into one area at once: every message gets a file of
// its own and none is overwritten.
TEST_F(MsgWrite, TwoProcessesPostingAtOnce) {
  constexpr int kEach = 200;
  auto text_of = [](int writer, int i) {
    std::string text = "writer " + std::to_string(writer) + " message " +
                       std::to_string(i) + "\r";
    return text + std::string(static_cast<size_t>(i % 37) * 11, 'a' + writer);
  };
  pid_t children[2];
  for (int writer = 0; writer < 2; ++writer) {
    children[writer] = fork();
    ASSERT_GE(children[writer], 0);
    if (children[writer] == 0) {
      AreaHandle* area =
          area_open(dir.path().c_str(), AREA_OPEN_EXISTING, AREA_MSG);
      if (area == nullptr) _exit(20);
      for (int i = 0; i < kEach; ++i) {
        MessageHeader h = blank_header();
        std::snprintf(h.subject, sizeof h.subject, "%d/%d", writer, i);
        if (post(area, h, text_of(writer, i)) == 0) _exit(21);
      }
      _exit(area->operations->close_area(area) == 0 ? 0 : 22);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto names = file_names(dir.path());
  EXPECT_EQ(names.size(), 2u * kEach);
  std::set<std::string> seen;
  for (const std::string& name : names) {
    std::string bytes = read_file(dir.file(name));
    ASSERT_GE(bytes.size(), 190u) << name;
    std::string subject(bytes.c_str() + 72);
    int writer = -1, i = -1;
    ASSERT_EQ(std::sscanf(subject.c_str(), "%d/%d", &writer, &i), 2) << name;
    EXPECT_EQ(bytes.substr(190), text_of(writer, i)) << name;
    seen.insert(subject);
  }
  EXPECT_EQ(seen.size(), 2u * kEach);
}

}  // namespace
}  // namespace quillet
