// Reading, killing and looking up *.MSG messages, through the operation table.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"
#include "msgstore/msg_test_support.h"

namespace quillet {
namespace {

using namespace testing_msg;

// 33 bytes in all: 19 for the MSGID line, 8 for the PID line and 6 of text. Learning therefore
// counts 27 leading control bytes, and text offset 0 lies 27 bytes into the body. Tests that use
// this string rely on these sums.
const std::string kKludged = "\x01MSGID: 1:2/3 abcd\r\x01PID: X\rHello\r";
// high_water() takes the mark from reply_to only when message 1 carries exactly this sender; with
// another sender the mark reads as 0.
const std::string kHwmFrom = std::string("-=|\xff") + "SquishMail\xff|=-";

// Counts years from 1980 in local time, as the year field of a date stamp does, so that the tests
// can build stamps around the limit that take_file_stamp computes from the clock.
int current_year_field() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900 - 1980;
}

// Holds one directory, one area and at most one message for a test. TearDown closes whatever is
// still set, so a test that closes a handle itself must set the pointer to null or replace it, or
// the handle would be closed twice.
class MsgRead : public ::testing::Test {
 protected:
  void SetUp() override { use_default_zone(3); }
  // The message goes first, because ops() reaches the operation table through the area, which must
  // still be open then.
  void TearDown() override {
    if (message_) {
      EXPECT_EQ(ops()->close_message(message_), 0);
    }
    if (area_) {
      EXPECT_EQ(ops()->close_area(area_), 0);
    }
  }
  // Writes n.msg with a hand-made header and opens it for reading.
  MessageHandle* open_planted(const RawHeader& h, const std::string& body,
                              uint32_t number = 4) {
    write_file(dir.file(std::to_string(number) + ".msg"), raw_header(h) + body);
    area_ = area_open(dir.path().c_str(), AREA_OPEN_EXISTING, AREA_MSG);
    // The ASSERT macros work only in functions returning void, so this helper uses EXPECT and
    // returns the handle for the caller to assert on.
    EXPECT_NE(area_, nullptr);
    message_ = ops()->open_message(area_, OPEN_READ, number);
    EXPECT_NE(message_, nullptr);
    return message_;
  }
  // Valid only while area_ is open, since the table is read from the handle.
  const AreaOperations* ops() { return area_->operations; }
  uint32_t read(MessageHeader* h, uint32_t offset, uint32_t count, char* text,
                uint32_t control_size = 0, char* control = nullptr) {
    return ops()->read_message(message_, h, offset, count, text, control_size,
                               control);
  }
  TempDir dir;
  AreaHandle* area_ = nullptr;
  MessageHandle* message_ = nullptr;
};

TEST_F(MsgRead, ControlLinesComeOutOfTheText) {
  ASSERT_NE(open_planted(RawHeader{}, kKludged), nullptr);
  ASSERT_EQ(kKludged.size(), 33u);
  // At least 512 bytes, so that the very first read both learns the control lines and delivers
  // text; a smaller buffer would get nothing.
  char text[600];
  char control[100];
  EXPECT_EQ(read(nullptr, 0, sizeof text, text, sizeof control, control), 6u);
  EXPECT_EQ(std::string(text, 6), "Hello\r");
  // The carriage returns that end the control lines are dropped from the control information.
  EXPECT_STREQ(control, "\x01MSGID: 1:2/3 abcd\x01PID: X");
  // The position is the offset of the read plus the bytes it returned, here 0 + 6.
  EXPECT_EQ(ops()->get_position(message_), 6u);
  EXPECT_EQ(read(nullptr, 6, sizeof text, text), 0u);
  EXPECT_EQ(read(nullptr, 2, sizeof text, text), 4u);
  EXPECT_EQ(std::string(text, 4), "llo\r");
  EXPECT_EQ(ops()->get_text_length(message_), 6u);
  // 18 characters of MSGID and 7 of PID make 25; the terminating zero is counted too.
  EXPECT_EQ(ops()->get_control_length(message_), 26u);
  // A control buffer smaller than the information gets a cut copy.
  char small[5] = {'z', 'z', 'z', 'z', 'z'};
  // Only 4 of the 26 bytes are copied and no terminator is added; the fifth 'z' shows that nothing
  // is written past the given size.
  EXPECT_EQ(read(nullptr, 0, 0, nullptr, 4, small), 0u);
  EXPECT_EQ(std::string(small, 5), "\x01MSGz");
  // The position is not limited to the 6 bytes of text.
  EXPECT_EQ(ops()->set_position(message_, 77), 0);
  EXPECT_EQ(ops()->get_position(message_), 77u);
}

TEST_F(MsgRead, SmallFirstBufferOnlyLearns) {
  ASSERT_NE(open_planted(RawHeader{}, kKludged), nullptr);
  char text[100];
  std::memset(text, 'Z', sizeof text);
  EXPECT_EQ(read(nullptr, 0, sizeof text, text), 0u);
  EXPECT_EQ(std::string(text, sizeof text), std::string(100, 'Z'));
  // The same call now gives text, because the control information is known from the first one.
  EXPECT_EQ(read(nullptr, 0, sizeof text, text), 6u);
  EXPECT_EQ(std::string(text, 6), "Hello\r");
}

TEST_F(MsgRead, LengthsLearnOnTheirOwn) {
  struct Case {
    std::string body;
    uint32_t text_length, control_length;
  };
  // Ten plain characters give a control length of 1, the terminating zero of an empty string. With
  // an empty body the length keeps its unknown value of -1, which comes out as 0xFFFFFFFF.
  const Case cases[] = {
      {kKludged, 6, 26},
      {std::string(10, 'x'), 10, 1},
      {"", 0, 0xFFFFFFFFu},  // an empty text never teaches the control info
  };
  uint32_t number = 1;
  for (const Case& c : cases) {
    write_file(dir.file(std::to_string(number++) + ".msg"),
               raw_header(RawHeader{}) + c.body);
  }
  area_ = area_open(dir.path().c_str(), AREA_OPEN_EXISTING, AREA_MSG);
  ASSERT_NE(area_, nullptr);
  for (uint32_t n = 1; n <= 3; ++n) {
    MessageHandle* m = ops()->open_message(area_, OPEN_READ, n);
    ASSERT_NE(m, nullptr);
    // Nothing has been read through this handle yet, so the length call itself has to trigger the
    // learning read.
    EXPECT_EQ(ops()->get_text_length(m), cases[n - 1].text_length) << n;
    EXPECT_EQ(ops()->get_control_length(m), cases[n - 1].control_length) << n;
    EXPECT_EQ(ops()->close_message(m), 0);
  }
}

// Learning the control lines reads the header along with them, and the next
// header read of the handle takes it from there; a write in between is seen.
TEST_F(MsgRead, HeaderReadAfterLearningSeesWrites) {
  RawHeader raw;
  raw.subject = "Old";
  write_file(dir.file("4.msg"), raw_header(raw) + kKludged);
  area_ = area_open(dir.path().c_str(), AREA_OPEN_EXISTING, AREA_MSG);
  ASSERT_NE(area_, nullptr);
  message_ = ops()->open_message(area_, OPEN_READ_WRITE, 4);
  ASSERT_NE(message_, nullptr);
  // This learning read also keeps the header with the subject "Old", which the later header read
  // must not return.
  EXPECT_EQ(ops()->get_control_length(message_), 26u);
  MessageHeader fresh;
  std::strcpy(fresh.subject, "New");
  ASSERT_EQ(ops()->write_message(message_, 1, &fresh, nullptr, 0, 0, 0,
                                 nullptr),
            0);
  MessageHeader h;
  EXPECT_EQ(read(&h, 0, 0, nullptr), 0u);
  EXPECT_STREQ(h.subject, "New");
  // Only the header was written, so the body and its 6 bytes of text are as before.
  EXPECT_EQ(ops()->get_text_length(message_), 6u);
}

// Each line is 46 bytes, so 60 of them take 2760. The learning read has to grow from 512 through
// 1024 and 2048 to 4096 bytes before it sees the end of the body.
TEST_F(MsgRead, LongControlInformationIsReadWhole) {
  std::string kludges;
  for (int i = 0; i < 60; ++i) {
    kludges += "\x01SEEN-BY: " + std::to_string(1000 + i) + " " +
               std::string(30, 'k') + "\r";
  }
  ASSERT_GT(kludges.size(), 2000u);
  ASSERT_NE(open_planted(RawHeader{}, kludges + "Body\r"), nullptr);
  std::vector<char> text(600);
  EXPECT_EQ(read(nullptr, 0, 600, text.data()), 5u);
  EXPECT_EQ(std::string(text.data(), 5), "Body\r");
  // The 60 carriage returns go and one terminating zero is added: 2760 - 60 + 1 = 2701.
  EXPECT_EQ(ops()->get_control_length(message_), kludges.size() - 60 + 1);
  EXPECT_EQ(ops()->get_text_length(message_), 5u);
}

TEST_F(MsgRead, AddressesComeBackFromTheLines) {
  RawHeader raw;
  raw.dest_net = 200;
  raw.dest_node = 1;
  raw.orig_net = 100;
  raw.orig_node = 5;
  // INTL names the destination first, then the origin. The literal is split before FMPT because F
  // is a hex digit and would otherwise become part of the \x01 escape.
  ASSERT_NE(open_planted(raw, "\x01INTL 2:200/1 1:100/5\r\x01" "FMPT 6\r"
                              "\x01TOPT 8\r\x01PID: Q\rText\r"),
            nullptr);
  MessageHeader h;
  char control[100];
  char text[600];
  EXPECT_EQ(read(&h, 0, sizeof text, text, sizeof control, control), 5u);
  EXPECT_EQ(h.destination.zone, 2);
  EXPECT_EQ(h.origin.zone, 1);
  EXPECT_EQ(h.origin.point, 6);
  EXPECT_EQ(h.destination.point, 8);
  EXPECT_EQ(h.destination.net, 200);
  EXPECT_EQ(h.origin.node, 5);
  // The address lines are taken out before the control text is copied to the caller, so only PID
  // is left.
  EXPECT_STREQ(control, "\x01PID: Q");
  // The lines were used up by the first header read of this handle.
  EXPECT_EQ(read(&h, 0, 0, nullptr), 0u);
  // Without the lines, both zones fall back to the default of 3 set in SetUp and the point to 0.
  EXPECT_EQ(h.destination.zone, 3);
  EXPECT_EQ(h.origin.zone, 3);
  EXPECT_EQ(h.origin.point, 0);
}

TEST_F(MsgRead, HeaderFields) {
  struct Case {
    const char* what;
    uint16_t times_read, cost;
    uint16_t date, time;
    std::string date_text;
    uint16_t origin_point;
    DateStamp written;
  };
  // The latest year that is still accepted in a stamp; one more and the date text is used instead.
  const uint16_t next_year = static_cast<uint16_t>(current_year_field() + 1);
  const uint16_t good_time = (10 << 11) | (20 << 5) | 3;
  // 0x1865 holds year 12 (1992), month 3, day 5; 0x70E4 holds 14:07 and 4 units of two seconds.
  // The odd second 09 therefore comes back as 08.
  const DateStamp parsed{0x1865, 0x70E4};  // '05 Mar 92  14:07:09'
  // A point is believed only when cost is the complement of times_read: 0xFFF8 is ~7, while a cost
  // of 0 leaves the point at 0. Text that cannot be parsed gives 0x0021, 1 January 1980.
  const std::vector<Case> cases = {
      {"point", 7, 0xFFF8, 0x1865, 0x70E4, "", 7, parsed},
      {"no point", 7, 0, 0x1865, 0x70E4, "", 0, parsed},
      {"stamp zero", 0, 0, 0, 0, "05 Mar 92  14:07:09", 0, parsed},
      {"next year", 0, 0, static_cast<uint16_t>((next_year << 9) | 0x21),
       good_time, "05 Mar 92  14:07:09", 0,
       {static_cast<uint16_t>((next_year << 9) | 0x21), good_time}},
      {"after next year", 0, 0,
       static_cast<uint16_t>(((next_year + 1) << 9) | 0x21), good_time,
       "05 Mar 92  14:07:09", 0, parsed},
      {"hour 24", 0, 0, 0x1865, static_cast<uint16_t>(24 << 11),
       "05 Mar 92  14:07:09", 0, parsed},
      {"minute 60", 0, 0, 0x1865, static_cast<uint16_t>(60 << 5),
       "05 Mar 92  14:07:09", 0, parsed},
      {"unreadable", 0, 0, 0, 0, "garbage", 0, {0x0021, 0}},
  };
  uint32_t number = 1;
  for (const Case& c : cases) {
    RawHeader raw;
    raw.from = std::string("Ann\x01" "B");
    raw.times_read = c.times_read;
    raw.cost = c.cost;
    raw.written_date = c.date;
    raw.written_time = c.time;
    // An empty text in the table stands for the usual date; written to the file as it is, it would
    // be replaced by the current time.
    raw.date_text = c.date_text.empty() ? "05 Mar 92  14:07:09" : c.date_text;
    raw.reply_to = 12;
    raw.next_reply = 13;
    raw.attributes = 0x0181;
    write_file(dir.file(std::to_string(number++) + ".msg"), raw_header(raw));
  }
  area_ = area_open(dir.path().c_str(), AREA_OPEN_EXISTING, AREA_MSG);
  ASSERT_NE(area_, nullptr);
  for (uint32_t n = 1; n <= cases.size(); ++n) {
    const Case& c = cases[n - 1];
    MessageHandle* m = ops()->open_message(area_, OPEN_READ, n);
    ASSERT_NE(m, nullptr);
    MessageHeader h;
    EXPECT_EQ(ops()->read_message(m, &h, 0, 0, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(h.origin.point, c.origin_point) << c.what;
    EXPECT_EQ(h.date_written.date, c.written.date) << c.what;
    EXPECT_EQ(h.date_written.time, c.written.time) << c.what;
    // The \x01 planted in the name comes back as a space.
    EXPECT_STREQ(h.from, "Ann B") << c.what;
    EXPECT_EQ(h.reply_to, 12u);
    EXPECT_EQ(h.replies[0], 13u);
    EXPECT_EQ(h.attributes, 0x0181u);
    EXPECT_EQ(h.origin.zone, 3);
    EXPECT_EQ(ops()->close_message(m), 0);
  }
}

TEST_F(MsgRead, EmptyDateTextBecomesNow) {
  RawHeader raw;
  raw.date_text = "";
  // A day of 0 makes both stamps invalid, so both dates have to come from the text.
  raw.written_date = raw.written_time = raw.arrived_date = raw.arrived_time = 0;
  ASSERT_NE(open_planted(raw, ""), nullptr);
  MessageHeader h;
  EXPECT_EQ(read(&h, 0, 0, nullptr), 0u);
  // The written date is parsed while the text is still empty and gives 1 January 1980; that call
  // fills in the current time, which the arrival date then picks up.
  EXPECT_EQ(h.date_written.date, 0x0021);
  EXPECT_EQ(h.date_written.time, 0);
  EXPECT_GT(std::strlen(h.date_text), 0u);
  EXPECT_EQ((h.date_arrived.date >> 9) & 127, current_year_field());
}

TEST_F(MsgRead, UidLookups) {
  for (const char* name : {"2.msg", "5.msg", "9.msg"}) plant_message(dir, name);
  area_ = area_open(dir.path().c_str(), AREA_OPEN_EXISTING, AREA_MSG);
  ASSERT_NE(area_, nullptr);
  struct Case {
    uint32_t uid;
    uint16_t match;
    uint32_t number;
  };
  // The listed numbers are 2, 5 and 9. Match 1 takes the next one up, so 6 gives 9 and 10 finds
  // nothing; match 2 takes the next one down, so 6 gives 5 and 1 finds nothing. An unknown match
  // such as 7 behaves as an exact one.
  const Case cases[] = {
      {5, 0, 5},  {5, 1, 5},  {5, 2, 5},  {6, 0, 0}, {6, 1, 9},
      {6, 2, 5},  {10, 1, 0}, {1, 2, 0},  {6, 7, 0}, {1, 1, 2},
      {9, 2, 9},  {100, 2, 9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ops()->uid_to_number(area_, c.uid, c.match), c.number)
        << c.uid << " " << c.match;
    EXPECT_EQ(api_error, c.number ? ERR_NONE : ERR_NOT_FOUND);
  }
  EXPECT_EQ(ops()->number_to_uid(area_, 5), 5u);
  EXPECT_EQ(ops()->lock_area(area_), 0);
  EXPECT_EQ(ops()->unlock_area(area_), 0);
  EXPECT_EQ(area_->locked, 0);
}

TEST_F(MsgRead, KillKeepsTheMarkBelowTheMessages) {
  RawHeader mark;
  mark.from = kHwmFrom;
  mark.reply_to = 7;
  write_file(dir.file("1.msg"), raw_header(mark));
  for (const char* name : {"2.msg", "5.msg", "9.msg"}) plant_message(dir, name);
  std::string mark_bytes = read_file(dir.file("1.msg"));
  area_ = area_open(dir.path().c_str(), AREA_OPEN_EXISTING, AREA_MSG);
  ASSERT_NE(area_, nullptr);
  EXPECT_EQ(ops()->kill_message(area_, 9), 0);
  EXPECT_EQ(area_->highest_message, 5u);
  // The mark of 7 was already below the killed message 9, so it stays.
  EXPECT_EQ(ops()->get_high_water(area_), 7u);
  EXPECT_EQ(listed_numbers(area_), (std::vector<uint32_t>{1, 2, 5}));
  EXPECT_EQ(ops()->kill_message(area_, 8), -1);
  EXPECT_EQ(api_error, ERR_NOT_FOUND);
  fs::remove(dir.file("2.msg"));  // deleted by another program
  // Number 2 is still in the list, so the kill gets as far as the unlink, which finds no file. The
  // entry stays listed, hence the count of 3 below.
  EXPECT_EQ(ops()->kill_message(area_, 2), -1);
  EXPECT_EQ(api_error, ERR_NOT_FOUND);
  EXPECT_EQ(area_->message_count, 3u);
  EXPECT_EQ(ops()->close_area(area_), 0);
  EXPECT_EQ(read_file(dir.file("1.msg")), mark_bytes);  // mark unchanged

  area_ = area_open(dir.path().c_str(), AREA_OPEN_EXISTING, AREA_MSG);
  ASSERT_NE(area_, nullptr);
  area_->current_message = 5;
  // The mark of 7 is not below 5, so it comes down to 5 - 1 = 4. The current message is left at 5
  // although that message is gone.
  EXPECT_EQ(ops()->kill_message(area_, 5), 0);
  EXPECT_EQ(area_->current_message, 5u);
  EXPECT_EQ(ops()->get_high_water(area_), 4u);
  // Closing the area is what writes the changed mark back into message 1; the kill itself only
  // changes it in memory.
  EXPECT_EQ(ops()->close_area(area_), 0);
  area_ = nullptr;
  std::string rewritten = read_file(dir.file("1.msg"));
  EXPECT_EQ(word_at(rewritten, 184), 4);
  EXPECT_EQ(word_at(rewritten, 186), 0x010D);
  EXPECT_FALSE(fs::exists(dir.file("5.msg")));
}

TEST_F(MsgRead, MarkOfAnOrdinaryMessageOneIsZero) {
  plant_message(dir, "1.msg");
  area_ = area_open(dir.path().c_str(), AREA_OPEN_EXISTING, AREA_MSG);
  ASSERT_NE(area_, nullptr);
  // The sender is not the high-water one, so the mark is a known 0 and is kept as such, not left
  // unknown.
  EXPECT_EQ(ops()->get_high_water(area_), 0u);
  EXPECT_EQ(area_->high_water_mark, 0u);
  // Finding the mark opens message 1, but the current message is put back afterwards.
  EXPECT_EQ(area_->current_message, 0u);
}

TEST_F(MsgRead, ShortAndDamagedFilesStayInsideTheBuffers) {
  ASSERT_NE(open_planted(RawHeader{}, "text\r"), nullptr);
  MessageHeader h;
  // Cut below a header after the scan listed it.
  write_file(dir.file("4.msg"), std::string(100, 'q'));
  // Only 100 of the 190 header bytes are there, so the header read fails instead of returning a
  // partly filled header.
  EXPECT_EQ(read(&h, 0, 0, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(api_error, ERR_BAD_FILE);
  EXPECT_EQ(ops()->close_message(message_), 0);
  message_ = nullptr;

  // The fixed seed gives the same bytes on every run, so a failing round can be repeated.
  std::mt19937 random(42);
  // Even rounds draw from these characters, which makes control lines and addresses far likelier
  // than in the random bytes of the odd rounds.
  const char alphabet[] = "\x01\r\n\x8d" "AREA:INTL FMPT TOPT 0123456789:/. \xff";
  // One handle goes through all sizes in this order, so the small ones come while nothing is
  // learned yet; 511, 512 and 513 lie around the limit for a learning read.
  const uint32_t sizes[] = {0, 1, 100, 511, 512, 513, 4096};
  for (int round = 0; round < 40; ++round) {
    size_t length = 190 + random() % 3000;
    std::string bytes(length, '\0');
    for (char& c : bytes) {
      c = (round % 2) ? static_cast<char>(random())
                      : alphabet[random() % (sizeof alphabet - 1)];
    }
    if (round % 3 == 0) bytes[190] = '\x01';
    write_file(dir.file("4.msg"), bytes);
    MessageHandle* m = ops()->open_message(area_, OPEN_READ, 4);
    ASSERT_NE(m, nullptr);
    for (uint32_t size : sizes) {
      std::vector<char> text(size + 1, '\0');
      std::vector<char> control(size + 1, '\0');
      uint32_t got = ops()->read_message(m, &h, size % 7, size, text.data(),
                                         size, control.data());
      ASSERT_LE(got, size);
      // A length below the field size shows that the terminator lies inside the field, even when
      // the file's bytes had none.
      EXPECT_LT(std::strlen(h.from), sizeof h.from);
      EXPECT_LT(std::strlen(h.subject), sizeof h.subject);
      EXPECT_LT(std::strlen(h.date_text), sizeof h.date_text);
    }
    EXPECT_LE(ops()->get_text_length(m), length - 190);
    ops()->get_control_length(m);
    EXPECT_EQ(ops()->close_message(m), 0);
  }
}

}  // namespace
}  // namespace quillet
