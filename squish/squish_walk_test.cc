// Walking Squish areas message by message while the area changes under the
// walk, and reading back what the quillet program stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "msgbase/coding.h"
#include "msgbase/file_services.h"
#include "msgbase/message_header.h"
#include "msgbase/msgbase.h"
#include "squish/squish_area.h"
#include "squish/squish_test_support.h"
#include "testing/test_support.h"

#ifndef QUILLET_PROGRAM
#define QUILLET_PROGRAM QUILLET_BINARY_DIR "/composer/quillet"
#endif

namespace quillet {
namespace {

// The store's own area fixture, with a model of the subjects it holds.
class SquishWalkTest : public squish_test::AreaTest {
 protected:
  void post(const std::string& subject) {
    MessageHandle* m = ops().open_message(area_, OPEN_CREATE, 0);
    ASSERT_NE(m, nullptr);
    MessageHeader header;
    copy_header_field(header.subject, sizeof header.subject, subject.c_str());
    const std::string text = "body of " + subject + "\r";
    ASSERT_EQ(
        ops().write_message(m, 0, &header, text.data(),
                            static_cast<uint32_t>(text.size()),
                            static_cast<uint32_t>(text.size()), 0, nullptr),
        0);
    ASSERT_EQ(ops().close_message(m), 0);
    model_.push_back(subject);
  }

  void kill(uint32_t number) {
    ASSERT_EQ(ops().kill_message(area_, number), 0);
    model_.erase(model_.begin() + (number - 1));
  }

  // Opens the next or previous message and reads it whole: its subject, or
  // "" when there is none. The number the area now gives it must name the
  // same message in the index.
  std::string step(uint32_t request) {
    MessageHandle* m = ops().open_message(area_, OPEN_READ, request);
    if (m == nullptr) {
      EXPECT_EQ(api_error, ERR_NOT_FOUND);
      return "";
    }
    MessageHeader header;
    char text[64];
    const uint32_t got =
        ops().read_message(m, &header, 0, sizeof text, text, 0, nullptr);
    EXPECT_EQ(ops().close_message(m), 0);
    const std::string subject = header.subject;
    EXPECT_EQ(std::string(text, got == FAILED_32 ? 0 : got),
              "body of " + subject + "\r");
    const uint32_t current = area_->current_message;
    EXPECT_GE(current, 1u);
    EXPECT_LE(current, model_.size());
    if (current >= 1 && current <= model_.size()) {
      EXPECT_EQ(model_[current - 1], subject) << "as message " << current;
    }
    return subject;
  }

  std::vector<std::string> model_;  // subjects in message-number order
};

// Messages deleted ahead of the walk are not visited, messages deleted
// behind it do not disturb it, and messages written meanwhile are visited
// when the walk reaches them: every message there when the walk passes is
// visited once, in order, in both directions.
TEST_F(SquishWalkTest, ForwardThenBackwardWhileTheAreaChanges) {
  for (const char* s : {"A", "B", "C", "D", "E", "F", "G", "H"}) post(s);
  std::vector<std::string> forward;
  auto next = [&] { forward.push_back(step(NUMBER_NEXT)); };

  next();   // A
  kill(3);  // C, ahead
  next();   // B
  post("I");
  next();   // D
  kill(1);  // A, behind: B D E F G H I
  next();   // E, message 3
  kill(3);  // the current one: D is current again
  EXPECT_EQ(area_->current_message, 2u);
  next();   // F
  kill(4);  // G, right after the current one
  next();   // H
  next();   // I
  post("J");
  next();  // J
  next();  // none
  EXPECT_EQ(forward, (std::vector<std::string>{"A", "B", "D", "E", "F", "H",
                                               "I", "J", ""}));
  EXPECT_EQ(area_->current_message, 6u);  // B D F H I J

  for (const char* s : {"K", "L"}) post(s);  // B D F H I J K L
  ASSERT_EQ(step(6), "J");                   // back to J
  std::vector<std::string> backward;
  auto previous = [&] { backward.push_back(step(NUMBER_PREVIOUS)); };
  previous();  // I
  kill(6);     // J, ahead of a backward walk
  post("M");
  previous();  // H
  kill(1);     // B, behind: D F H I K L M
  EXPECT_EQ(area_->current_message, 3u);
  previous();  // F
  previous();  // D
  previous();  // none: before the first message
  EXPECT_EQ(backward, (std::vector<std::string>{"I", "H", "F", "D", ""}));
  EXPECT_EQ(area_->current_message, 0u);
  EXPECT_EQ(step(NUMBER_NEXT), "D");
}

// Walking reads frame headers only: with the index file emptied under the
// open area, every message is still reached, forwards and backwards.
TEST_F(SquishWalkTest, WalkingNeedsNoIndex) {
  for (int i = 1; i <= 20; ++i) post("m" + std::to_string(i));
  ASSERT_EQ(ops().close_area(area_), 0);
  area_ = area_open(name_.c_str(), AREA_OPEN_EXISTING, AREA_SQUISH);
  ASSERT_NE(area_, nullptr);
  empty_index_file();
  for (size_t i = 0; i < model_.size(); ++i) {
    ASSERT_EQ(step(NUMBER_NEXT), model_[i]);
  }
  EXPECT_EQ(step(NUMBER_NEXT), "");
  for (size_t i = model_.size() - 1; i-- > 0;) {
    ASSERT_EQ(step(area_->current_message - 1), model_[i]);
  }
  EXPECT_EQ(step(NUMBER_PREVIOUS), "");
}

// ---- what the quillet program stores ------------------------------------

TEST_F(SquishWalkTest, MessagesStoredByQuilletReadBack) {
  ASSERT_TRUE(std::filesystem::exists(QUILLET_PROGRAM))
      << "build the quillet program first";
  struct Run {
    std::string from, to, subject, origin_text;
    std::vector<std::string> options;  // addresses and flags
    std::string contents;              // as the contents file holds it
    std::string text;                  // the message text before the tear line
    uint32_t attributes;
    NodeAddress origin, destination;
    std::string intl;  // the INTL entry, or "" within one zone
    std::string origin_line;
  };
  const std::vector<Run> runs = {
      {"Ann Sender",
       "Bob",
       "First",
       "Reading test",
       {"-S2:250/10", "-R2:250/20"},
       "line one\r\nline two\r\n",
       "line one\rline two\r",
       ATTR_LOCAL,
       {2, 250, 10, 0},
       {2, 250, 20, 0},
       "",
       " * Origin: Reading test (2:250/10.0)"},
      {"Carl",
       "Dora Far",
       "Between zones",
       "Over there",
       {"-S2:250/10.3", "-R1:100/5", "-P", "-K", "-!"},
       "a\nb\nc\n",
       "a\rb\rc\r",
       ATTR_LOCAL | ATTR_PRIVATE | ATTR_KILL | ATTR_CRASH,
       {2, 250, 10, 3},
       {1, 100, 5, 0},
       "\x01INTL 1:100/5 2:250/10",
       " * Origin: Over there (2:250/10.3)"},
  };
  // The program is given an area that the store has made.
  ASSERT_EQ(ops().close_area(area_), 0);
  area_ = nullptr;

  const std::time_t before = std::time(nullptr);
  for (size_t i = 0; i < runs.size(); ++i) {
    const Run& run = runs[i];
    SCOPED_TRACE(run.subject);
    const std::string contents = dir_.file("contents" + std::to_string(i));
    std::ofstream(contents, std::ios::binary) << run.contents;
    std::vector<std::string> arguments = {
        "-F", run.from, "-T", run.to, "-J", run.subject, "-O", run.origin_text};
    arguments.insert(arguments.end(), run.options.begin(), run.options.end());
    arguments.push_back("-$");
    arguments.push_back("-D" + name_);
    arguments.push_back("-C" + contents);
    testing::ProgramOptions options;
    options.environment = {"TZ=UTC"};
    const testing::ProgramRun r =
        testing::run_captured(QUILLET_PROGRAM, arguments, dir_.path(), options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" => " + std::to_string(i + 1) + "\n"),
              std::string::npos)
        << r.out << r.err;
  }
  const std::time_t after = std::time(nullptr);

  area_ = area_open(name_.c_str(), AREA_OPEN_EXISTING, AREA_SQUISH);
  ASSERT_NE(area_, nullptr);
  ASSERT_EQ(area_->message_count, runs.size());
  unsigned long last_serial = 0;
  for (const Run& run : runs) {
    SCOPED_TRACE(run.subject);
    MessageHandle* m = ops().open_message(area_, OPEN_READ, NUMBER_NEXT);
    ASSERT_NE(m, nullptr);
    MessageHeader header;
    std::vector<char> control(ops().get_control_length(m));
    std::vector<char> text(ops().get_text_length(m));
    ASSERT_EQ(
        ops().read_message(m, &header, 0, static_cast<uint32_t>(text.size()),
                           text.data(), static_cast<uint32_t>(control.size()),
                           control.data()),
        text.size());
    EXPECT_EQ(ops().close_message(m), 0);

    EXPECT_EQ(header.attributes, run.attributes);
    EXPECT_STREQ(header.from, run.from.c_str());
    EXPECT_STREQ(header.to, run.to.c_str());
    EXPECT_STREQ(header.subject, run.subject.c_str());
    EXPECT_EQ(header.origin.zone, run.origin.zone);
    EXPECT_EQ(header.origin.net, run.origin.net);
    EXPECT_EQ(header.origin.node, run.origin.node);
    EXPECT_EQ(header.origin.point, run.origin.point);
    EXPECT_EQ(header.destination.zone, run.destination.zone);
    EXPECT_EQ(header.destination.net, run.destination.net);
    EXPECT_EQ(header.destination.node, run.destination.node);
    EXPECT_EQ(header.destination.point, run.destination.point);
    EXPECT_EQ(header.date_written.date, header.date_arrived.date);
    EXPECT_EQ(header.date_written.time, header.date_arrived.time);
    EXPECT_EQ(std::string(header.date_text).size(), 19u);

    EXPECT_EQ(std::string(text.begin(), text.end()),
              run.text + "\r--- Quillet v2.3\r" + run.origin_line + "\r");

    // The control information: the INTL entry between zones, then the
    // MSGID entry with the serial of the run, then TZUTC (the runs' time
    // zone is UTC), no NUL and no line end.
    const std::string stored(control.begin(), control.end());
    char msgid_prefix[64];
    std::snprintf(msgid_prefix, sizeof msgid_prefix, "\x01MSGID: %u:%u/%u.%u ",
                  run.origin.zone, run.origin.net, run.origin.node,
                  run.origin.point);
    const std::string head = run.intl + msgid_prefix;
    const std::string tail = "\x01TZUTC: 0000";
    ASSERT_EQ(stored.size(), head.size() + 8 + tail.size()) << stored;
    EXPECT_EQ(stored.substr(0, head.size()), head);
    EXPECT_EQ(stored.substr(head.size() + 8), tail);
    // The clock of the run, moved on past the serial before it when both
    // runs fell into one second.
    const unsigned long serial =
        std::stoul(stored.substr(head.size(), 8), nullptr, 16);
    EXPECT_GE(serial, static_cast<unsigned long>(before));
    EXPECT_GT(serial, last_serial);
    EXPECT_LE(serial, static_cast<unsigned long>(after) + runs.size());
    last_serial = serial;
  }
  EXPECT_EQ(ops().open_message(area_, OPEN_READ, NUMBER_NEXT), nullptr);
}


// Reading ahead under lock_area: a walk with NUMBER_NEXT sees what another
// writer changed between two holds of the lock, and what this process
// wrote itself within one, exactly as reads from the file would.
class SquishReadAheadTest : public ::testing::Test {
 protected:
  static std::string text_of(const std::string& tag) {
    std::string text = tag + " ";
    text.resize(2000, '.');
    return text;
  }
  static std::unique_ptr<AreaCore> open(const std::string& name) {
    Result<std::unique_ptr<AreaCore>> area =
        open_squish_area(name, OpenMode::OPEN_OR_CREATE, AreaOptions{});
    EXPECT_TRUE(area.ok());
    return area.ok() ? std::move(*area) : nullptr;
  }
  // An area of `count` messages m1, m2 ..., posted in one hold of the
  // lock; null when it cannot be opened or locked.
  static std::unique_ptr<AreaCore> filled(const std::string& name, uint32_t count) {
    std::unique_ptr<AreaCore> area = open(name);
    if (area == nullptr || !area->lock().ok()) return nullptr;
    for (uint32_t i = 1; i <= count; ++i) post(*area, "m" + std::to_string(i));
    return area->unlock().ok() ? std::move(area) : nullptr;
  }
  static void post(AreaCore& area, const std::string& tag) {
    Result<std::unique_ptr<MessageCore>> m = area.open_message(OPEN_CREATE, 0);
    ASSERT_TRUE(m.ok());
    MessageHeader header;
    const std::string text = text_of(tag);
    WriteRequest request;
    request.header = &header;
    request.text = text.data();
    request.text_length = request.total_length =
        static_cast<uint32_t>(text.size());
    ASSERT_TRUE((*m)->write(request).ok());
    ASSERT_TRUE((*m)->close().ok());
  }
  // Rewrites the text of message number in place, keeping its length.
  static void rewrite(AreaCore& area, uint32_t number, const std::string& tag) {
    Result<std::unique_ptr<MessageCore>> m =
        area.open_message(OPEN_READ_WRITE, number);
    ASSERT_TRUE(m.ok());
    const std::string text = text_of(tag);
    WriteRequest request;
    request.text = text.data();
    request.text_length = static_cast<uint32_t>(text.size());
    ASSERT_TRUE((*m)->write(request).ok());
    ASSERT_TRUE((*m)->close().ok());
  }
  // The text of the next message (or of message number), "" when there is
  // none.
  static std::string next(AreaCore& area, uint32_t number = NUMBER_NEXT) {
    Result<std::unique_ptr<MessageCore>> m = area.open_message(OPEN_READ, number);
    if (!m.ok()) return "";
    return read_and_close(**m);
  }
  // The text of an open message, which is closed then.
  static std::string read_and_close(MessageCore& m) {
    std::vector<char> text(4096);
    ReadRequest request;
    request.text = text.data();
    request.text_size = static_cast<uint32_t>(text.size());
    Result<uint32_t> got = m.read(request);
    EXPECT_TRUE(got.ok());
    EXPECT_TRUE(m.close().ok());
    return got.ok() ? std::string(text.data(), *got) : "";
  }
};

TEST_F(SquishReadAheadTest, WalkSeesOtherWritersBetweenHoldsAndItsOwnWrites) {
  quillet::testing::TempDir dir;
  const std::string name = dir.file("ahead");
  std::unique_ptr<AreaCore> reader = open(name);
  ASSERT_NE(reader, nullptr);
  for (int i = 1; i <= 40; ++i) post(*reader, "m" + std::to_string(i));
  ASSERT_TRUE(reader->lock().ok());
  for (int i = 1; i <= 10; ++i) {
    ASSERT_EQ(next(*reader), text_of("m" + std::to_string(i)));
  }
  ASSERT_TRUE(reader->unlock().ok());

  // Another writer (its own open file, so its own record lock) rewrites
  // messages the reader's last read may have covered; the base header
  // stays as it was, so the reader's next hold writes nothing.
  std::unique_ptr<AreaCore> writer = open(name);
  ASSERT_NE(writer, nullptr);
  rewrite(*writer, 11, "other 11");
  rewrite(*writer, 30, "other 30");

  ASSERT_TRUE(reader->lock().ok());
  EXPECT_EQ(next(*reader), text_of("other 11"));
  EXPECT_EQ(next(*reader), text_of("m12"));
  // Message 13, just read ahead, rewritten within the hold (which makes it
  // the current message) and read again.
  rewrite(*reader, 13, "own 13");
  EXPECT_EQ(next(*reader, 13), text_of("own 13"));
  for (int i = 14; i <= 39; ++i) {
    EXPECT_EQ(next(*reader), text_of(i == 30 ? "other 30" : "m" + std::to_string(i)))
        << "message " << i;
  }
  ASSERT_TRUE(reader->unlock().ok());

  // A message appended behind the last one, which the reader read ahead.
  post(*writer, "m41");
  ASSERT_TRUE(writer->close().ok());
  ASSERT_TRUE(reader->lock().ok());
  EXPECT_EQ(next(*reader), text_of("m40"));
  EXPECT_EQ(next(*reader), text_of("m41"));
  EXPECT_EQ(next(*reader), "");
  ASSERT_TRUE(reader->unlock().ok());
  ASSERT_TRUE(reader->close().ok());
}

// A message opened in a walk under lock_area (its bytes read at open left
// in the read-ahead) and kept open while the read-ahead is dropped or
// filled anew: it reads what it read at open while that may serve it, and
// what the file holds once this process may have changed the frame, as a
// message opened outside the lock does.
TEST_F(SquishReadAheadTest, MessageKeptOpenReadsAsBeforeWhenTheReadAheadChanges) {
  enum class Between { OTHER_WRITER, WALK_ON, OWN_POST, OWN_REWRITE };
  struct Case {
    const char* what;
    Between between;
    const char* reads;  // the tag of the text message 5 then reads
  };
  const Case cases[] = {
      {"another writer rewrites it between holds", Between::OTHER_WRITER, "m5"},
      {"the walk goes on through later read-aheads", Between::WALK_ON, "m5"},
      {"this process posts a message", Between::OWN_POST, "m5"},
      {"this process rewrites it through another handle", Between::OWN_REWRITE,
       "own 5"},
  };
  constexpr int COUNT = 300;  // about 700 KB: the walk fills the read-ahead anew
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quillet::testing::TempDir dir;
    const std::string name = dir.file("kept");
    std::unique_ptr<AreaCore> reader = open(name);
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(reader->lock().ok());
    for (int i = 1; i <= COUNT; ++i) post(*reader, "m" + std::to_string(i));
    for (int i = 1; i <= 4; ++i) {
      ASSERT_EQ(next(*reader), text_of("m" + std::to_string(i)));
    }
    Result<std::unique_ptr<MessageCore>> kept =
        reader->open_message(OPEN_READ, NUMBER_NEXT);
    ASSERT_TRUE(kept.ok());
    switch (c.between) {
      case Between::OTHER_WRITER: {
        ASSERT_TRUE(reader->unlock().ok());
        std::unique_ptr<AreaCore> writer = open(name);
        ASSERT_NE(writer, nullptr);
        rewrite(*writer, 5, "other 5");
        ASSERT_TRUE(writer->close().ok());
        ASSERT_TRUE(reader->lock().ok());
        break;
      }
      case Between::WALK_ON:
        for (int i = 6; i <= COUNT; ++i) {
          ASSERT_EQ(next(*reader), text_of("m" + std::to_string(i)));
        }
        break;
      case Between::OWN_POST:
        post(*reader, "m301");
        break;
      case Between::OWN_REWRITE:
        rewrite(*reader, 5, "own 5");
        break;
    }
    EXPECT_EQ(read_and_close(**kept), text_of(c.reads));
    ASSERT_TRUE(reader->unlock().ok());
    ASSERT_TRUE(reader->close().ok());
  }
}

// The same when the read-ahead is filled anew by an open that then fails:
// the frame after the kept message is damaged, and wherever the kept one
// lies in the read-ahead (for one of them the next frame is not in it yet),
// the kept one still reads what it read at open.
TEST_F(SquishReadAheadTest, MessageKeptOpenReadsAsBeforeAfterAFailedOpen) {
  quillet::testing::TempDir dir;
  const std::string name = dir.file("failed");
  // About 600 KB: the kept message lies in the first read-ahead or at its
  // end, and the one filled anew after it is filled whole.
  constexpr uint32_t COUNT = 260;
  std::unique_ptr<AreaCore> reader = filled(name, COUNT);
  ASSERT_NE(reader, nullptr);
  for (uint32_t k = 1; k <= COUNT / 2; ++k) {
    SCOPED_TRACE(k);
    Result<std::unique_ptr<MessageCore>> kept =
        reader->open_message(OPEN_READ, k);
    ASSERT_TRUE(kept.ok());
    const uint32_t after = static_cast<SquishMessage&>(**kept).frame()->next_offset;
    ASSERT_TRUE((*kept)->close().ok());
    auto set_frame_id = [&](uint32_t id) {
      FileHandle file = file_open(name + ".sqd", FILE_READ_WRITE);
      ASSERT_NE(file, NO_FILE);
      uint8_t bytes[4];
      put_u32(bytes, id);
      ASSERT_EQ(file_seek(file, after), static_cast<int64_t>(after));
      ASSERT_EQ(far_write(file, bytes, 4), 4);
      file_close(file);
    };
    set_frame_id(0);
    ASSERT_TRUE(reader->lock().ok());
    if (k > 1) {
      ASSERT_EQ(next(*reader, 1), text_of("m1"));
    }
    for (uint32_t i = 2; i < k; ++i) {
      ASSERT_EQ(next(*reader), text_of("m" + std::to_string(i)));
    }
    kept = reader->open_message(OPEN_READ, k == 1 ? 1 : NUMBER_NEXT);
    ASSERT_TRUE(kept.ok());
    Result<std::unique_ptr<MessageCore>> damaged =
        reader->open_message(OPEN_READ, NUMBER_NEXT);
    ASSERT_FALSE(damaged.ok());
    EXPECT_EQ(damaged.error().kind(), ErrorKind::BAD_FILE);
    EXPECT_EQ(read_and_close(**kept), text_of("m" + std::to_string(k)));
    ASSERT_TRUE(reader->unlock().ok());
    set_frame_id(SQUISH_FRAME_ID);
  }
  ASSERT_TRUE(reader->close().ok());
}

// A walk with NUMBER_NEXT in holds of the lock, while another writer
// kills and posts between the holds: by turns a message the walk has passed,
// the one it stands on and the one it would read next. The walk goes on
// after the message it stood on whatever the numbers became: it shows
// nothing twice, nothing killed before it got there, and everything else,
// the new messages last.
TEST_F(SquishReadAheadTest, WalkGoesOnAfterItsMessageWhenOthersKillBetweenHolds) {
  quillet::testing::TempDir dir;
  const std::string name = dir.file("kills");
  constexpr uint32_t COUNT = 30;
  std::unique_ptr<AreaCore> reader = filled(name, COUNT);
  ASSERT_NE(reader, nullptr);
  std::unique_ptr<AreaCore> writer = open(name);
  ASSERT_NE(writer, nullptr);
  std::vector<std::string> seen;
  std::vector<bool> killed(COUNT + 1, false);
  std::vector<std::string> posted;
  for (int gap = 0;; ++gap) {
    ASSERT_TRUE(reader->lock().ok());
    bool ended = false;
    for (int k = 0; k < 5 && !ended; ++k) {
      const std::string text = next(*reader);
      ended = text.empty();
      if (!ended) seen.push_back(text.substr(0, text.find(' ')));
    }
    ASSERT_TRUE(reader->unlock().ok());
    if (ended) break;
    ASSERT_LT(gap, 40) << "the walk does not end";
    const std::string& last = seen.back();
    if (last[0] == 'm') {
      const uint32_t at = static_cast<uint32_t>(std::stoul(last.substr(1)));
      uint32_t uid = at;  // the message the walk stands on
      if (gap % 3 == 0) {
        uid = 1;  // the first one it passed that is still there
        while (killed[uid]) ++uid;
      } else if (gap % 3 == 2) {
        uid = at + 1;  // the one it would read next
      }
      if (uid <= COUNT && !killed[uid]) {
        Result<uint32_t> number = writer->uid_to_number(uid, UID_EXACT);
        ASSERT_TRUE(number.ok() && *number != 0) << uid;
        ASSERT_TRUE(writer->kill(*number).ok());
        killed[uid] = true;
      }
    }
    if (gap < 8) {
      posted.push_back("n" + std::to_string(gap));
      post(*writer, posted.back());
    }
  }
  std::vector<std::string> expected;
  for (uint32_t i = 1; i <= COUNT; ++i) {
    const std::string tag = "m" + std::to_string(i);
    const bool passed =
        std::find(seen.begin(), seen.end(), tag) != seen.end();
    if (passed || !killed[i]) expected.push_back(tag);
  }
  expected.insert(expected.end(), posted.begin(), posted.end());
  EXPECT_EQ(seen, expected);
  ASSERT_TRUE(writer->close().ok());
  ASSERT_TRUE(reader->close().ok());
}

// Walks through the sixteen-slot interface under lock_area, in several
// areas at once: the handle a NUMBER_NEXT open of a Squish area takes is the
// one closed last in the thread, whatever area (or store: JAM areas carry
// the same row of operations) it was closed in, rewritten through or left
// open beside another. Each open reads its own message.
TEST(SquishKeptHandleTest, WalksShareTheHandleClosedLastAcrossAreas) {
  quillet::testing::TempDir dir;
  ApiSettings settings;
  settings.default_zone = 1;
  api_open(settings);
  auto text_of = [](const std::string& tag) {
    std::string text = tag + " ";
    text.resize(300, '.');
    return text;
  };
  struct Walked {
    const char* name;
    uint16_t type;
    const char* second;  // message 2's text once the walk is done
    AreaHandle* area = nullptr;
  };
  Walked areas[] = {{"a", AREA_SQUISH, "own a2"},
                    {"j", AREA_JAM, "own j2"},
                    {"b", AREA_SQUISH, "b2"}};
  for (Walked& w : areas) {
    w.area = area_open(dir.file(w.name).c_str(), AREA_CREATE, w.type);
    ASSERT_NE(w.area, nullptr) << w.name;
    for (int i = 1; i <= 6; ++i) {
      MessageHandle* m = w.area->operations->open_message(w.area, OPEN_CREATE, 0);
      ASSERT_NE(m, nullptr);
      MessageHeader header;
      const std::string text = text_of(w.name + std::to_string(i));
      const uint32_t length = static_cast<uint32_t>(text.size());
      ASSERT_EQ(w.area->operations->write_message(m, 0, &header, text.data(),
                                                  length, length, 0, nullptr),
                0);
      ASSERT_EQ(w.area->operations->close_message(m), 0);
    }
    ASSERT_EQ(w.area->operations->lock_area(w.area), 0);
    w.area->current_message = 0;  // the walks start before message 1
  }
  enum class Then { CLOSE, REWRITE, KEEP_OPEN, CLOSE_KEPT };
  struct Step {
    size_t area;
    const char* reads;  // the text the next message opens with
    Then then;
  };
  const Step steps[] = {
      {0, "a1", Then::CLOSE},      {1, "j1", Then::CLOSE},
      {2, "b1", Then::CLOSE},      {0, "a2", Then::REWRITE},
      {0, "a3", Then::CLOSE},      {1, "j2", Then::REWRITE},
      {2, "b2", Then::KEEP_OPEN},  {0, "a4", Then::CLOSE},
      {2, "b3", Then::CLOSE_KEPT}, {2, "b4", Then::CLOSE},
      {1, "j3", Then::CLOSE},      {0, "a5", Then::CLOSE},
  };
  MessageHandle* kept = nullptr;
  std::string kept_reads;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.reads);
    AreaHandle* area = areas[step.area].area;
    const AreaOperations& ops = *area->operations;
    const bool rewrite = step.then == Then::REWRITE;
    MessageHandle* m = ops.open_message(
        area, rewrite ? OPEN_READ_WRITE : OPEN_READ, NUMBER_NEXT);
    ASSERT_NE(m, nullptr) << "error " << api_error;
    const std::string expected = text_of(step.reads);
    ASSERT_EQ(ops.get_text_length(m), expected.size());
    std::vector<char> text(expected.size());
    MessageHeader header;
    ASSERT_EQ(ops.read_message(m, &header, 0, static_cast<uint32_t>(text.size()),
                               text.data(), 0, nullptr),
              expected.size());
    EXPECT_EQ(std::string(text.begin(), text.end()), expected);
    if (rewrite) {
      const std::string own = text_of(std::string("own ") + step.reads);
      ASSERT_EQ(ops.write_message(m, 0, nullptr, own.data(),
                                  static_cast<uint32_t>(own.size()), 0, 0,
                                  nullptr),
                0);
    }
    if (step.then == Then::KEEP_OPEN) {
      kept = m;
      kept_reads = expected;
      continue;
    }
    if (step.then == Then::CLOSE_KEPT) {
      // The message left open reads what it read at open, after another
      // was opened and closed beside it.
      std::vector<char> again(kept_reads.size());
      ASSERT_EQ(ops.read_message(kept, nullptr, 0,
                                 static_cast<uint32_t>(again.size()),
                                 again.data(), 0, nullptr),
                kept_reads.size());
      EXPECT_EQ(std::string(again.begin(), again.end()), kept_reads);
      ASSERT_EQ(ops.close_message(kept), 0);
    }
    ASSERT_EQ(ops.close_message(m), 0);
  }
  // The rewrites reached the files; each area closes with nothing open.
  for (Walked& w : areas) {
    const AreaOperations& ops = *w.area->operations;
    ASSERT_EQ(ops.unlock_area(w.area), 0);
    MessageHandle* m = ops.open_message(w.area, OPEN_READ, 2);
    ASSERT_NE(m, nullptr);
    std::vector<char> text(400);
    const uint32_t got = ops.read_message(
        m, nullptr, 0, static_cast<uint32_t>(text.size()), text.data(), 0, nullptr);
    ASSERT_NE(got, FAILED_32);
    EXPECT_EQ(std::string(text.data(), got), text_of(w.second));
    ASSERT_EQ(ops.close_message(m), 0);
    EXPECT_EQ(ops.close_area(w.area), 0);
  }
  api_close();
}

}  // namespace
}  // namespace quillet
