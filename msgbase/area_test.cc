// The modern API: opening by path with the kind found or given, walking
// both ways past gaps and deleted messages, posting, killing, the lock
// guard, the high-water mark and the serial generator; the same cases for
// every kind of area.
#include "msgbase/area.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "testing/area_lock.h"
#include "testing/test_support.h"

namespace quillet {
namespace {

MessageHeader header_for(const std::string& subject) {
  MessageHeader header;
  header.attributes = ATTR_LOCAL;
  copy_header_field(header.from, sizeof header.from, "Ann Smith");
  copy_header_field(header.to, sizeof header.to, "All");
  copy_header_field(header.subject, sizeof header.subject, subject.c_str());
  header.origin = {2, 250, 10, 0};
  header.destination = {2, 250, 0, 0};
  return header;
}

std::vector<std::string> subjects(Area& area,
                                  Direction direction = Direction::FORWARD) {
  std::vector<std::string> seen;
  MessageRange range = area.messages(direction);
  for (const Message& m : range) seen.emplace_back(m.subject());
  EXPECT_TRUE(range.error().ok()) << range.error().error().message();
  return seen;
}

class AreaApiTest : public ::testing::TestWithParam<AreaKind> {
 protected:
  void SetUp() override {
    path_ = tmp_.file("area");
    OpenOptions options;
    options.kind = GetParam();
    options.create = true;
    Result<Area> area = open_area(path_, options);
    ASSERT_TRUE(area.ok()) << area.error().message();
    area_.emplace(std::move(*area));
  }

  Posted post(const std::string& subject) {
    Result<Posted> posted = area_->post(
        header_for(subject), "Text of " + subject + ".\r",
        {"MSGID: 2:250/10 6b27b82e", "TZUTC: 0100"});
    EXPECT_TRUE(posted.ok()) << posted.error().message();
    return posted.ok() ? *posted : Posted{};
  }

  testing::TempDir tmp_;
  std::string path_;
  std::optional<Area> area_;
};

TEST_P(AreaApiTest, PostReadAndWalkBothWays) {
  const Posted first = post("one");
  const Posted second = post("two");
  const Posted third = post("three");
  EXPECT_EQ(second.number, first.number + 1);
  EXPECT_EQ(third.number, second.number + 1);
  EXPECT_LT(first.uid, second.uid);
  EXPECT_LT(second.uid, third.uid);
  EXPECT_EQ(area_->highest(), third.number);

  Result<Message> read = area_->read(second.number);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->number(), second.number);
  EXPECT_EQ(read->uid(), second.uid);
  EXPECT_EQ(read->from(), "Ann Smith");
  EXPECT_EQ(read->subject(), "two");
  EXPECT_EQ(read->text(), "Text of two.\r");
  EXPECT_EQ(read->text_length(), read->text().size());
  EXPECT_EQ(read->header().origin.zone, 2);
  EXPECT_EQ(read->header().origin.node, 10);
  ASSERT_GE(read->control().size(), 2u);
  EXPECT_EQ(read->control()[0], "MSGID: 2:250/10 6b27b82e");
  EXPECT_EQ(read->control().back(), "TZUTC: 0100");
  const Message copy = *read;  // a copy keeps its own control lines
  read = Result<Message>(Error(ErrorKind::NONE));
  EXPECT_EQ(copy.control()[0], "MSGID: 2:250/10 6b27b82e");

  EXPECT_EQ(subjects(*area_), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(subjects(*area_, Direction::BACKWARD),
            (std::vector<std::string>{"three", "two", "one"}));
  Result<uint32_t> count = area_->count();
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 3u);
}

// A walk moves every message it reads into place: the control lines stay
// good whether they fit in the string's own small buffer or not, and so
// they do in a message moved again after its source is gone.
TEST_P(AreaApiTest, MovedMessagesKeepTheirControlLines) {
  // Each message's addresses in the zone its MSGID names (none: 0), so that
  // a *.MSG area adds no INTL line and the short control stays short.
  struct Case {
    uint16_t zone;
    std::vector<std::string_view> lines;
  };
  const std::vector<Case> cases = {
      {0, {"TZUTC: 0100"}},
      {2, {"MSGID: 2:250/10 6b27b82e", "REPLY: 2:250/1 12345678",
           "TZUTC: 0100"}},
  };
  std::vector<std::vector<std::string>> expected;
  for (const Case& c : cases) {
    MessageHeader header = header_for("moved");
    header.origin.zone = header.destination.zone = c.zone;
    Result<Posted> posted = area_->post(header, "Text.\r", c.lines);
    ASSERT_TRUE(posted.ok()) << posted.error().message();
    expected.emplace_back(c.lines.begin(), c.lines.end());
  }
  auto lines_of = [](const Message& m) {
    return std::vector<std::string>(m.control().begin(), m.control().end());
  };
  std::vector<std::vector<std::string>> walked;
  std::vector<Message> copies;
  MessageRange range = area_->messages();
  for (const Message& m : range) {
    walked.push_back(lines_of(m));
    copies.push_back(m);
  }
  ASSERT_TRUE(range.error().ok()) << range.error().error().message();
  EXPECT_EQ(walked, expected);
  std::vector<Message> moved;
  for (Message& m : copies) moved.push_back(std::move(m));
  copies.clear();
  ASSERT_EQ(moved.size(), expected.size());
  for (size_t i = 0; i < moved.size(); ++i) {
    EXPECT_EQ(lines_of(moved[i]), expected[i]) << i;
  }
}

TEST_P(AreaApiTest, KilledMessagesAreSkipped) {
  for (const char* s : {"a", "b", "c", "d"}) post(s);
  const uint32_t first = *area_->next_number(0);
  ASSERT_TRUE(area_->kill(first + 1).ok());
  EXPECT_EQ(subjects(*area_), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(subjects(*area_, Direction::BACKWARD),
            (std::vector<std::string>{"d", "c", "a"}));
  Status again = area_->kill(9999);
  ASSERT_FALSE(again.ok());
  Result<Message> missing = area_->read(9999);
  EXPECT_FALSE(missing.ok());
}

// The three numbers above the highest stand, in the sixteen-slot interface,
// for the current message and its neighbours; here they name no message,
// wherever an earlier read left the current one, locked or not.
TEST_P(AreaApiTest, NumbersAboveTheHighestNameNoMessage) {
  auto status_of = [](const auto& result) {
    return result.ok() ? Status() : Status(result.error());
  };
  for (const char* s : {"a", "b", "c"}) post(s);
  const uint32_t second = *area_->next_number(*area_->next_number(0));
  for (bool locked : {false, true}) {
    const std::optional<AreaLock> lock = testing::lock_if(*area_, locked);
    ASSERT_EQ(lock.has_value(), locked);
    ASSERT_TRUE(area_->read(second).ok());
    for (uint32_t n : {HIGHEST_NUMBER + 1, HIGHEST_NUMBER + 2, HIGHEST_NUMBER + 3}) {
      SCOPED_TRACE(n);
      Message m;
      HeaderSummary summary;
      const std::pair<const char*, Status> reads[] = {
          {"read", status_of(area_->read(n))},
          {"read_header", area_->read_header(n, m)},
          {"read_summary", area_->read_summary(n, summary)},
          {"open_message", status_of(area_->open_message(n))}};
      for (const auto& [what, read] : reads) {
        ASSERT_FALSE(read.ok()) << what;
        EXPECT_EQ(read.error().kind(), ErrorKind::NOT_FOUND) << what;
      }
    }
  }
}

TEST_P(AreaApiTest, PostsUnderTheLockGuard) {
  {
    Result<AreaLock> lock = area_->lock();
    ASSERT_TRUE(lock.ok()) << lock.error().message();
    for (int i = 0; i < 5; ++i) post("locked " + std::to_string(i));
    ASSERT_TRUE(lock->unlock().ok());
  }
  {
    Result<AreaLock> lock = area_->lock();  // released by its destructor
    ASSERT_TRUE(lock.ok());
    post("last");
  }
  ASSERT_TRUE(area_->close().ok());
  OpenOptions options;  // the kind is found on disk now
  Result<Area> again = open_area(path_, options);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->kind(), GetParam());
  const std::vector<std::string> seen = subjects(*again);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen.front(), "locked 0");
  EXPECT_EQ(seen.back(), "last");
}

TEST_P(AreaApiTest, HighWaterMarkLastsPastClose) {
  post("one");
  const Posted second = post("two");
  ASSERT_TRUE(area_->set_high_water(second.number).ok());
  ASSERT_TRUE(area_->close().ok());
  Result<Area> again = open_area(path_);
  ASSERT_TRUE(again.ok());
  Result<uint32_t> mark = again->high_water();
  ASSERT_TRUE(mark.ok());
  EXPECT_EQ(*mark, second.number);
}

// No mark is mark 0, in every store: a *.MSG area keeps its mark in message
// 1, which an empty area and an echo area (whose first post is 2.msg) do
// not have until a mark is stored.
TEST_P(AreaApiTest, AnAreaWhoseMarkWasNeverSetHasMarkZero) {
  Result<uint32_t> mark = area_->high_water();
  ASSERT_TRUE(mark.ok()) << mark.error().message();
  EXPECT_EQ(*mark, 0u);
  if (GetParam() != AreaKind::MSG) return;
  const std::string echo_path = tmp_.file("echo");
  OpenOptions options;
  options.kind = AreaKind::MSG;
  options.echo = true;
  options.create = true;
  Result<Area> echo = open_area(echo_path, options);
  ASSERT_TRUE(echo.ok()) << echo.error().message();
  Result<Posted> posted = echo->post(header_for("first"), "Text.\r");
  ASSERT_TRUE(posted.ok()) << posted.error().message();
  EXPECT_EQ(posted->number, 2u);
  mark = echo->high_water();
  ASSERT_TRUE(mark.ok()) << mark.error().message();
  EXPECT_EQ(*mark, 0u);
}

// read_header gives what a whole read gives but the text, whichever of a
// message's parts is long or missing, into one Message reused from one
// message to the next; with the lock held and without it; a killed message
// is NOT_FOUND (or NONE) and leaves the Message with no control lines.
TEST_P(AreaApiTest, HeaderReadsGiveWhatWholeReadsGive) {
  // Longer than a Squish read of the frame header brings along; a JAM
  // subfield holds no more than 255 bytes.
  const std::string long_line =
      "X-LONG: " + std::string(GetParam() == AreaKind::JAM ? 240 : 700, 'l');
  struct Posting {
    std::string subject;
    std::string text;
    std::vector<std::string> control;
  };
  const std::vector<Posting> postings = {
      {"short", "Hi.\r", {"MSGID: 2:250/10 1", "TZUTC: 0100"}},
      {"long control", "Text.\r", {"MSGID: 2:250/10 2", long_line}},
      {"no control", std::string(5000, 't') + "\r", {}},
      {"killed", "Gone.\r", {"MSGID: 2:250/10 4"}},
      {"empty text", "", {"MSGID: 2:250/10 5", "CHRS: LATIN-1 2"}},
  };
  std::vector<uint32_t> numbers;
  for (const Posting& p : postings) {
    std::vector<std::string_view> lines(p.control.begin(), p.control.end());
    Result<Posted> posted = area_->post(header_for(p.subject), p.text, lines);
    ASSERT_TRUE(posted.ok()) << posted.error().message();
    numbers.push_back(posted->number);
  }
  ASSERT_TRUE(area_->kill(numbers[3]).ok());
  // A Squish area's numbers close up behind a killed message.
  if (GetParam() == AreaKind::SQUISH) numbers[4] = numbers[3];
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "unlocked");
    const std::optional<AreaLock> lock = testing::lock_if(*area_, locked);
    ASSERT_EQ(lock.has_value(), locked);
    Message reused;
    for (size_t i = 0; i < postings.size(); ++i) {
      SCOPED_TRACE(postings[i].subject);
      Status read = area_->read_header(numbers[i], reused);
      if (i == 3) {
        if (GetParam() == AreaKind::SQUISH) continue;
        ASSERT_FALSE(read.ok());
        EXPECT_TRUE(read.error().kind() == ErrorKind::NOT_FOUND ||
                    read.error().kind() == ErrorKind::NONE);
        EXPECT_TRUE(reused.control().empty());
        continue;
      }
      ASSERT_TRUE(read.ok()) << read.error().message();
      Result<Message> whole = area_->read(numbers[i]);
      ASSERT_TRUE(whole.ok()) << whole.error().message();
      EXPECT_EQ(reused.number(), whole->number());
      EXPECT_EQ(reused.uid(), whole->uid());
      EXPECT_EQ(reused.subject(), postings[i].subject);
      EXPECT_EQ(reused.control(), whole->control());
      EXPECT_EQ(reused.text_length(), whole->text().size());
      EXPECT_TRUE(reused.text().empty());
      uint8_t a[MESSAGE_HEADER_SIZE], b[MESSAGE_HEADER_SIZE];
      encode_message_header(reused.header(), a);
      encode_message_header(whole->header(), b);
      EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
    }
    std::vector<std::string> walked;
    MessageRange range = area_->messages(Direction::FORWARD, Parts::HEADERS);
    for (const Message& m : range) walked.emplace_back(m.subject());
    EXPECT_TRUE(range.error().ok());
    EXPECT_EQ(walked, (std::vector<std::string>{"short", "long control",
                                                "no control", "empty text"}));
  }
}

// A summary gives what read_header gives of the same message, whichever
// way the store fills it: names at the length of their fields and with
// control codes in them, control information long, missing or naming a
// charset in either form and not first, an empty text; with the lock held
// and without it. A killed message is NOT_FOUND (or NONE).
TEST_P(AreaApiTest, SummariesGiveWhatHeaderReadsGive) {
  struct Posting {
    std::string from;
    std::string subject;
    std::string text;
    std::vector<std::string> control;
  };
  const std::string long_line =
      "X-LONG: " + std::string(GetParam() == AreaKind::JAM ? 240 : 700, 'l');
  const std::vector<Posting> postings = {
      {"Ann Smith", "plain", "Hi.\r", {"MSGID: 2:250/10 1", "TZUTC: 0100"}},
      {std::string(40, 'f'), std::string(80, 's'), "Full.\r", {}},
      {"Tab\there", "bell\a and\x1f", "Odd.\r", {"MSGID: 2:250/10 3"}},
      {"Bo", "killed", "Gone.\r", {"MSGID: 2:250/10 4"}},
      {"J\xf6rg", "charset", "", {"MSGID: 2:250/10 5", "CHRS: LATIN-1 2"}},
      {"Cy", "charset late", "T.\r",
       {long_line, "PID: x", "CHARSET: CP866", "CHRS: LATIN-1 2"}},
      {"Di", "long control", std::string(3000, 't'), {"MSGID: 1:2/3 4", long_line}},
  };
  std::vector<uint32_t> numbers;
  for (const Posting& p : postings) {
    MessageHeader header = header_for("");
    copy_header_field(header.from, sizeof header.from, p.from.c_str());
    copy_header_field(header.subject, sizeof header.subject, p.subject.c_str());
    std::vector<std::string_view> lines(p.control.begin(), p.control.end());
    Result<Posted> posted = area_->post(header, p.text, lines);
    ASSERT_TRUE(posted.ok()) << posted.error().message();
    numbers.push_back(posted->number);
  }
  ASSERT_TRUE(area_->kill(numbers[3]).ok());
  Result<uint32_t> first = area_->next_number(0);
  ASSERT_TRUE(first.ok());
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "unlocked");
    const std::optional<AreaLock> lock = testing::lock_if(*area_, locked);
    ASSERT_EQ(lock.has_value(), locked);
    HeaderSummary summary;
    Message header_read;
    size_t seen = 0;
    for (Result<uint32_t> n = first; n.ok() && *n != 0;
         n = area_->next_number(*n)) {
      ASSERT_TRUE(area_->read_header(*n, header_read).ok());
      SCOPED_TRACE(std::string(header_read.subject()));
      Status read = area_->read_summary(*n, summary);
      ASSERT_TRUE(read.ok()) << read.error().message();
      ++seen;
      EXPECT_EQ(summary.number, *n);
      EXPECT_EQ(summary.uid, header_read.uid());
      EXPECT_EQ(0, std::memcmp(&summary.date_written,
                               &header_read.header().date_written,
                               sizeof summary.date_written));
      EXPECT_EQ(summary.from, header_read.from());
      EXPECT_EQ(summary.to, header_read.to());
      EXPECT_EQ(summary.subject, header_read.subject());
      EXPECT_EQ(summary.text_length, header_read.text_length());
      std::string_view charset;
      for (std::string_view line : header_read.control()) {
        if (line.starts_with("CHRS:") || line.starts_with("CHARSET:")) {
          charset = line;
          break;
        }
      }
      EXPECT_EQ(summary.charset_line, charset);
    }
    EXPECT_EQ(seen, postings.size() - 1);
    if (GetParam() != AreaKind::SQUISH) {
      Status gone = area_->read_summary(numbers[3], summary);
      ASSERT_FALSE(gone.ok());
      EXPECT_TRUE(gone.error().kind() == ErrorKind::NOT_FOUND ||
                  gone.error().kind() == ErrorKind::NONE);
    }
  }
}

// What read_summaries hands out is what read_summary gives message by
// message, with the lock and without it: from the first message, from one
// in the middle, from the number of a killed one (a *.MSG or JAM area goes
// on at the next; in a Squish area a later message has taken the number),
// past the end and past the highest number a message may have, and
// stopped by the visit; a visit that kills the next message sees the walk
// go on after it. Frames of long control information and long texts make
// a Squish area's walk leave the read-ahead's window and come back.
TEST_P(AreaApiTest, SummaryWalksGiveWhatSummaryReadsGive) {
  const std::string long_line = "X-LONG: " + std::string(200, 'l');
  for (int i = 1; i <= 40; ++i) {
    MessageHeader header = header_for("s" + std::to_string(i));
    copy_header_field(header.from, sizeof header.from,
                      i % 7 == 0 ? "Tab\there" : "Ann Smith");
    const std::string text(i % 5 == 0 ? 9000 : 20, 't');
    std::vector<std::string_view> lines = {"MSGID: 2:250/10 1"};
    if (i % 3 == 0) lines.push_back(long_line);
    if (i % 4 == 0) lines.push_back("CHRS: LATIN-1 2");
    ASSERT_TRUE(area_->post(header, text, lines).ok());
  }
  ASSERT_TRUE(area_->kill(11).ok());
  struct Seen {
    uint32_t number, uid, length;
    std::string from, to, subject, charset;
    bool operator==(const Seen&) const = default;
  };
  auto seen = [](const HeaderSummary& s) {
    return Seen{s.number, s.uid, s.text_length, std::string(s.from),
                std::string(s.to), std::string(s.subject),
                std::string(s.charset_line)};
  };
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "unlocked");
    const std::optional<AreaLock> lock = testing::lock_if(*area_, locked);
    ASSERT_EQ(lock.has_value(), locked);
    HeaderSummary summary;
    std::vector<Seen> one_by_one;
    for (Result<uint32_t> n = area_->next_number(0); n.ok() && *n != 0;
         n = area_->next_number(*n)) {
      ASSERT_TRUE(area_->read_summary(*n, summary).ok());
      one_by_one.push_back(seen(summary));
    }
    ASSERT_EQ(one_by_one.size(), 39u);
    struct Case {
      uint32_t from;
      size_t stop_after;  // 0: never
    };
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{20, 0}, Case{11, 0},
                         Case{40, 0}, Case{41, 0}, Case{0, 13}, Case{12, 1},
                         Case{HIGHEST_NUMBER + 1, 0}, Case{0xFFFFFFFFu, 0}}) {
      SCOPED_TRACE(::testing::Message() << "from " << c.from << " stop after "
                                        << c.stop_after);
      std::vector<Seen> walked;
      Status walk = area_->read_summaries(
          c.from, summary, [&](uint32_t number, const Status& read) {
            EXPECT_TRUE(read.ok()) << read.error().message();
            EXPECT_EQ(summary.number, number);
            walked.push_back(seen(summary));
            return walked.size() != c.stop_after;
          });
      ASSERT_TRUE(walk.ok()) << walk.error().message();
      std::vector<Seen> expected;
      for (const Seen& s : one_by_one) {
        if (s.number >= c.from) expected.push_back(s);
      }
      if (c.stop_after != 0) expected.resize(c.stop_after);
      EXPECT_EQ(walked, expected);
    }
  }
  // The visit kills the message after the one it is shown: every other
  // message is walked.
  std::vector<std::string> subjects_walked;
  HeaderSummary summary;
  Status walk = area_->read_summaries(0, summary, [&](uint32_t number, const Status& read) {
    EXPECT_TRUE(read.ok());
    subjects_walked.emplace_back(summary.subject);
    Result<uint32_t> next = area_->next_number(number);
    if (next.ok() && *next != 0) {
      EXPECT_TRUE(area_->kill(*next).ok());
    }
    return true;
  });
  ASSERT_TRUE(walk.ok()) << walk.error().message();
  ASSERT_EQ(subjects_walked.size(), 20u);
  EXPECT_EQ(subjects_walked[0], "s1");
  EXPECT_EQ(subjects_walked[5], "s12");
  EXPECT_EQ(subjects(*area_), subjects_walked);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AreaApiTest,
                         ::testing::Values(AreaKind::MSG, AreaKind::SQUISH,
                                           AreaKind::JAM),
                         [](const ::testing::TestParamInfo<AreaKind>& info) {
                           return std::string(
                               info.param == AreaKind::MSG      ? "msg"
                               : info.param == AreaKind::SQUISH ? "squish"
                                                                : "jam");
                         });

TEST(AreaApi, MissingAreaSaysWhere) {
  testing::TempDir tmp;
  const std::string path = tmp.file("none");
  Result<Area> area = open_area(path);
  ASSERT_FALSE(area.ok());
  EXPECT_EQ(area.error().kind(), ErrorKind::NOT_FOUND);
  EXPECT_NE(area.error().message().find(path), std::string::npos)
      << area.error().message();
  OpenOptions options;
  options.create = true;  // of which kind?
  EXPECT_EQ(open_area(path, options).error().kind(), ErrorKind::BAD_ARGUMENT);
}

TEST(AreaApi, SquishLimitsAndMsgAreasWithoutThem) {
  testing::TempDir tmp;
  OpenOptions options;
  options.create = true;
  options.kind = AreaKind::SQUISH;
  Result<Area> squish = open_area(tmp.file("s"), options);
  ASSERT_TRUE(squish.ok());
  ASSERT_TRUE(squish->set_limits({10, 2}).ok());
  Result<MessageLimits> limits = squish->limits();
  ASSERT_TRUE(limits.ok());
  EXPECT_EQ(limits->limit, 10u);
  EXPECT_EQ(limits->skip, 2u);
  EXPECT_EQ(squish->set_limits({3, 2}).error().kind(), ErrorKind::BAD_ARGUMENT);
  options.kind = AreaKind::MSG;
  Result<Area> msg = open_area(tmp.file("m"), options);
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(msg->limits().error().kind(), ErrorKind::BAD_ARGUMENT);
}

TEST(AreaApi, SerialsAscendThroughTheirFile) {
  testing::TempDir tmp;
  const std::string file = tmp.file("serials/msgid-serial");
  const MsgidSerial first = next_serial(file);
  const MsgidSerial second = next_serial(file);
  EXPECT_TRUE(first.from_file) << first.problem;
  EXPECT_TRUE(second.from_file) << second.problem;
  EXPECT_GT(second.serial, first.serial);
  // A serial file that cannot be made: the clock, and why.
  const MsgidSerial clock = next_serial(tmp.write("plain", "x") + "/serial");
  EXPECT_FALSE(clock.from_file);
  EXPECT_NE(clock.problem, "");
}

}  // namespace
}  // namespace quillet
