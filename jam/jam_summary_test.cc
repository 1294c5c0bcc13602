// A JAM listing's summary against read_header, message by message, over an
// area built byte by byte with every case the summary's own reading of the
// header record decides on, and those it must leave to read_header; and
// which of the two ways the store took for each.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jam/jam_area.h"
#include "jam/jam_test_fixture.h"
#include "msgbase/area.h"
#include "platform/platform.h"
#include "testing/area_lock.h"
#include "testing/fault_injection.h"
#include "testing/test_support.h"

namespace quillet {
namespace {

using testing::JamFixture;
using testing::JamFixtureMessage;
using testing::JamFixtureSubfield;
namespace jt = testing::jam_test;

struct Case {
  Case(std::string what_, JamFixtureMessage message_, bool lean_ = true,
       std::function<void(JamFixture&, uint32_t)> damage_ = {})
      : what(std::move(what_)),
        message(std::move(message_)),
        lean(lean_),
        damage(std::move(damage_)) {}

  std::string what;
  JamFixtureMessage message;
  // Whether the store's summary answers itself (else read_header's path).
  bool lean;
  // Damage done to the files once the message is in them.
  std::function<void(JamFixture&, uint32_t number)> damage;
};

JamFixtureMessage message(std::string from, std::string to, std::string subject,
                          std::string text,
                          std::vector<JamFixtureSubfield> more = {}) {
  JamFixtureMessage m;
  m.subfields = {{jt::OADDRESS, "2:250/10"},
                 {jt::SENDERNAME, std::move(from)},
                 {jt::RECEIVERNAME, std::move(to)},
                 {jt::SUBJECT, std::move(subject)},
                 {jt::MSGID, "2:250/10 1"}};
  for (JamFixtureSubfield& s : more) m.subfields.push_back(std::move(s));
  m.text = std::move(text);
  return m;
}

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"plain", message("Ann Smith", "All", "Hi", "Hello.\r")});
  // Names and subjects at, below and past the lengths the interface keeps,
  // with a control code or NUL at their first or last byte or nowhere.
  for (size_t length : {1u, 7u, 8u, 9u, 16u, 35u, 36u, 37u, 71u, 72u, 80u}) {
    for (int where : {-1, 0, 1}) {
      for (char code : {'\x07', '\0'}) {
        if (where < 0 && code == '\0') continue;
        std::string name(length, 'n');
        if (where == 0) name.front() = code;
        if (where == 1) name.back() = code;
        c.push_back({"name of " + std::to_string(length) + " code at " +
                         std::to_string(where) + " " + std::to_string(int{code}),
                     message(name, name, name + name, "T.\r")});
      }
    }
  }
  c.push_back({"eight-bit and tab", message("J\xf6rg\tM", "\x1f" "All",
                                             "\xe9t\xe9 \x7f", "T.\r")});
  c.push_back({"no names", [] {
                 JamFixtureMessage m;
                 m.subfields = {{jt::OADDRESS, "2:250/10"}};
                 m.text = "T.\r";
                 return m;
               }()});
  c.push_back({"second names and HiID", message("First", "To", "Subject", "T.\r",
                                                {{jt::SENDERNAME, "Second"},
                                                 {jt::SUBJECT, "Other"}})});
  c.back().message.subfields.insert(c.back().message.subfields.begin(),
                                    {jt::SENDERNAME, "Hidden", 1});
  c.push_back({"charset kludges", message("A", "B", "C", "T.\r",
                                          {{jt::FTSKLUDGE, "TID: x 1"},
                                           {jt::FTSKLUDGE, "CHRS: bad\rline"},
                                           {jt::FTSKLUDGE, "  CHRS: CP866 2  "},
                                           {jt::FTSKLUDGE, "CHARSET: X"}})});
  c.push_back({"charset second form", message("A", "B", "C", "T.\r",
                                              {{jt::PID, "CHRS: not a kludge"},
                                               {jt::FTSKLUDGE, "CHARSET: LATIN-1"}})});
  c.push_back({"charset in the text's head",
               message("A", "B", "C", "\x01" "CHRS: LATIN-1 2\rHallo.\r"), false});
  c.push_back({"kludge in the text's head after one in a subfield",
               message("A", "B", "C", "\x01" "CHRS: LATIN-1 2\rHallo.\r",
                       {{jt::FTSKLUDGE, "CHRS: CP437 2"}}),
               false});
  c.push_back({"foot lines", message("A", "B", "C", "Text without CR",
                                     {{jt::SEENBY2D, "250/10 20"},
                                      {jt::PATH2D, "250/10"},
                                      {jt::FTSKLUDGE, "Via 2:250/10 @20240301.120000 Q"},
                                      {jt::FTSKLUDGE, "Via  spaced "},
                                      {jt::TRACE, "20240301123000 2:250/1"},
                                      {jt::TRACE, "not a trace"},
                                      {jt::SEENBY2D, "bad\rdata"},
                                      {jt::SEENBY2D, "250/30", 2}})});
  c.push_back({"foot lines after a CR", message("A", "B", "C", "Text.\r",
                                                {{jt::SEENBY2D, "250/10"}})});
  c.push_back({"foot lines and no text", message("A", "B", "C", "",
                                                 {{jt::PATH2D, "250/10"}})});
  c.push_back({"empty text", message("A", "B", "C", "")});
  c.push_back({"text with LF", message("A", "B", "C", "One\nTwo\r\n"), false});
  c.push_back({"escaped", message("A", "B", "C", "A \\41\r"), false});
  c.back().message.attribute |= jt::MSG_ESCAPED;
  c.push_back({"compressed", message("A", "B", "C", "x"), false});
  c.back().message.attribute |= jt::MSG_COMPRESS;
  c.push_back({"deleted", message("A", "B", "Gone", "T.\r"), false});
  c.back().message.attribute |= jt::MSG_DELETED;
  // The bytes first read of a record follow the length of the one before:
  // a record much longer is read again, one over 1024 bytes is left.
  c.push_back({"longer than the record before",
               message("A", "B", "C", "T.\r", {{jt::SEENBY2D, std::string(600, '1')}})});
  c.push_back({"after a long record", message("A", "B", "C", "T.\r")});
  c.push_back({"longer than any span",
               message("A", "B", "C", "T.\r", {{jt::SEENBY2D, std::string(1500, '2')}}),
               false});
  c.push_back({"text past the end of .jdt", message("A", "B", "C", "Short.\r"), false,
               [](JamFixture& f, uint32_t n) {
                 JamFixture::put_u32(f.jhr(), f.header_offset(n) + 64, 5000);
               }});
  c.push_back({"subfield longer than SubfieldLen", message("A", "B", "C", "T.\r"),
               false, [](JamFixture& f, uint32_t n) {
                 // The OADDRESS's DatLen, the record's first subfield.
                 JamFixture::put_u32(f.jhr(), f.header_offset(n) + 76 + 4, 4000);
               }});
  c.push_back({"the last", message("Z", "Y", "X", "End.\r")});
  return c;
}

class JamSummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    JamFixture f;
    f.set_base_msg_num(500);
    cases_ = cases();
    for (Case& c : cases_) {
      const uint32_t n = f.add(c.message);
      if (c.damage) c.damage(f, n);
    }
    f.write(path_);
  }

  testing::TempDir tmp_;
  std::string path_ = tmp_.file("area");
  std::vector<Case> cases_;
};

std::string_view charset_of(const Message& m) {
  for (std::string_view line : m.control()) {
    if (line.starts_with("CHRS:") || line.starts_with("CHARSET:")) return line;
  }
  return {};
}

// Every number, with the lock and without: the summary gives what
// read_header gives, or fails as it fails.
TEST_F(JamSummaryTest, SummariesGiveWhatHeaderReadsGive) {
  OpenOptions options;
  options.kind = AreaKind::JAM;
  Result<Area> area = open_area(path_, options);
  ASSERT_TRUE(area.ok()) << area.error().message();
  size_t failed = 0;
  for (bool locked : {false, true}) {
    const std::optional<AreaLock> lock = testing::lock_if(*area, locked);
    ASSERT_EQ(lock.has_value(), locked);
    HeaderSummary summary;
    Message header;
    // In order, as a listing reads them (the span a record is read with
    // follows the record before).
    for (uint32_t i = 0; i < cases_.size(); ++i) {
      const uint32_t n = 500 + i;
      SCOPED_TRACE(cases_[i].what + (locked ? ", locked" : ""));
      const Status want = area->read_header(n, header);
      const Status got = area->read_summary(n, summary);
      ASSERT_EQ(got.ok(), want.ok()) << (want.ok() ? got : want).error().message();
      if (!want.ok()) {
        EXPECT_EQ(got.error().kind(), want.error().kind());
        ++failed;
        continue;
      }
      EXPECT_EQ(summary.number, n);
      EXPECT_EQ(summary.uid, header.uid());
      EXPECT_EQ(summary.date_written.date, header.header().date_written.date);
      EXPECT_EQ(summary.date_written.time, header.header().date_written.time);
      EXPECT_EQ(summary.from, header.from());
      EXPECT_EQ(summary.to, header.to());
      EXPECT_EQ(summary.subject, header.subject());
      EXPECT_EQ(summary.charset_line, charset_of(header));
      EXPECT_EQ(summary.text_length, header.text_length());
    }
  }
  // Deleted, compressed, text outside .jdt, subfields outside the record.
  EXPECT_EQ(failed, 2u * 4u);
}

// The summaries walked in one call give, message by message and failure
// by failure, what the walk and read_summary give one at a time, with the
// lock and without it; under the lock a visit that kills the message after
// the one it is shown sees the walk go on after that one.
TEST_F(JamSummaryTest, SummaryWalksGiveWhatWalkAndSummaryGive) {
  OpenOptions options;
  options.kind = AreaKind::JAM;
  Result<Area> area = open_area(path_, options);
  ASSERT_TRUE(area.ok()) << area.error().message();
  auto seen = [](uint32_t number, const Status& read, const HeaderSummary& s) {
    if (!read.ok()) {
      return std::to_string(number) + " fails: " + read.error().message();
    }
    return std::to_string(number) + " " + std::to_string(s.uid) + " " +
           std::string(s.from) + "|" + std::string(s.to) + "|" +
           std::string(s.subject) + "|" + std::string(s.charset_line) + " " +
           std::to_string(s.date_written.date) + " " + std::to_string(s.text_length);
  };
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "unlocked");
    const std::optional<AreaLock> lock = testing::lock_if(*area, locked);
    ASSERT_EQ(lock.has_value(), locked);
    HeaderSummary summary;
    std::vector<std::string> one_by_one;
    for (Result<uint32_t> n = area->next_number(0); n.ok() && *n != 0;
         n = area->next_number(*n)) {
      const Status read = area->read_summary(*n, summary);
      one_by_one.push_back(seen(*n, read, summary));
    }
    ASSERT_GT(one_by_one.size(), 20u);
    std::vector<std::string> walked;
    const Status walk = area->read_summaries(
        0, summary, [&](uint32_t number, const Status& read) {
          walked.push_back(seen(number, read, summary));
          return true;
        });
    ASSERT_TRUE(walk.ok()) << walk.error().message();
    EXPECT_EQ(walked, one_by_one);
  }
  const std::optional<AreaLock> lock = testing::lock_if(*area, true);
  ASSERT_TRUE(lock.has_value());
  std::vector<uint32_t> walked, killed;
  HeaderSummary summary;
  const Status walk = area->read_summaries(0, summary, [&](uint32_t number, const Status&) {
    walked.push_back(number);
    Result<uint32_t> next = area->next_number(number);
    if (next.ok() && *next != 0 && area->kill(*next).ok()) killed.push_back(*next);
    return true;
  });
  ASSERT_TRUE(walk.ok()) << walk.error().message();
  ASSERT_GT(killed.size(), 5u);
  for (uint32_t n : killed) {
    EXPECT_EQ(std::count(walked.begin(), walked.end(), n), 0) << n;
  }
  std::vector<uint32_t> left;
  for (Result<uint32_t> n = area->next_number(0); n.ok() && *n != 0;
       n = area->next_number(*n)) {
    left.push_back(*n);
  }
  EXPECT_EQ(walked, left);
}

// The store answers the cases it models itself, and leaves the others.
TEST_F(JamSummaryTest, TheStoreAnswersWhatItModels) {
  AreaOptions options;
  Result<std::unique_ptr<AreaCore>> core =
      open_jam_area(path_, OpenMode::EXISTING, options);
  ASSERT_TRUE(core.ok()) << core.error().message();
  for (bool locked : {false, true}) {
    if (locked) {
      ASSERT_TRUE((*core)->lock().ok());
    }
    HeaderSummary summary;
    for (uint32_t i = 0; i < cases_.size(); ++i) {
      SCOPED_TRACE(cases_[i].what + (locked ? ", locked" : ""));
      Result<bool> lean = (*core)->read_summary(500 + i, summary);
      EXPECT_EQ(lean.ok() && *lean, cases_[i].lean);
    }
    if (locked) {
      ASSERT_TRUE((*core)->unlock().ok());
    }
  }
  ASSERT_TRUE((*core)->close().ok());
}

// Under the lock a record's bytes are looked at in the read-ahead's window
// of .jhr. A record longer than the bytes first read whose end lies past
// the window moves the window on; read again, it must be read anew, not
// from the window's new bytes.
TEST(JamSummaryWindowTest, ARecordReadAcrossTheWindowsEndReadsTheSameAgain) {
  testing::TempDir tmp;
  const std::string path = tmp.file("area");
  JamFixture f;
  // The window is read from the first record on (offset 1024) and holds
  // 256 KiB; the long record starts a little before its end.
  constexpr size_t WINDOW_END = 1024 + 256 * 1024;
  while (f.jhr().size() < WINDOW_END - 900) {
    f.add(message("Short", "All", "Filler", "T.\r"));
  }
  const uint32_t long_one = f.add(message(
      "Long", "Reader", "Across", "Text.\r", {{jt::SEENBY2D, std::string(1500, '5')}}));
  // And a window's worth after it, so that the moved window's bytes are
  // all new.
  while (f.jhr().size() < 2 * WINDOW_END) {
    f.add(message("After", "All", "Filler", "T.\r"));
  }
  f.write(path);
  Result<Area> area = open_area(path, OpenOptions{});
  ASSERT_TRUE(area.ok()) << area.error().message();
  Result<AreaLock> lock = area->lock();
  ASSERT_TRUE(lock.ok());
  HeaderSummary summary;
  Message header;
  ASSERT_TRUE(area->read_header(1, header).ok());
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    Status read = area->read_header(long_one, header);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(header.from(), "Long");
    EXPECT_EQ(header.subject(), "Across");
    EXPECT_EQ(header.text_length(), 6u + 9u + 1500u + 1u);
    ASSERT_TRUE(area->read_summary(long_one, summary).ok());
    EXPECT_EQ(summary.to, "Reader");
  }
}

// `count` messages, message n from "Sender n-1", each with 151 bytes of
// text, for the window tests to walk.
JamFixture senders(uint32_t count) {
  JamFixture f;
  for (uint32_t i = 0; i < count; ++i) {
    f.add(message("Sender " + std::to_string(i), "All", "Subject",
                  std::string(150, 't') + "\r"));
  }
  return f;
}

// Headers that grew were moved to the end of .jhr, one in ten, and the
// index leads a walk there and back again. Under the lock the walk still
// reads each file in a few pieces: the walk's window stays where it goes
// on and the moved headers have one of their own, where one window moved
// back and forth cost two reads of a whole window for each such message.
TEST(JamSummaryWindowTest, MovedHeadersAreReadInFewPieces) {
  testing::TempDir tmp;
  const std::string path = tmp.file("area");
  constexpr uint32_t COUNT = 3000;
  JamFixture f = senders(COUNT);
  for (uint32_t n = 10; n <= COUNT; n += 10) {
    f.relocate(n, {{jt::FTSKLUDGE, "Moved: " + std::to_string(n)}});
  }
  f.write(path);
  const uint64_t bytes = f.jhr().size() + f.jdx().size() + COUNT * 151u;
  Result<Area> area = open_area(path, OpenOptions{});
  ASSERT_TRUE(area.ok()) << area.error().message();
  // The run may take place in a child process: what it finds is in its
  // result.
  const testing::FaultRun run = testing::count_calls(
      [&] {
        uint32_t listed = 0;
        Result<AreaLock> lock = area->lock();
        if (!lock.ok()) return 1;
        HeaderSummary summary;
        for (Result<uint32_t> n = area->next_number(0); n.ok() && *n != 0;
             n = area->next_number(*n)) {
          if (!area->read_summary(*n, summary).ok()) return 2;
          if (summary.from != "Sender " + std::to_string(*n - 1)) return 3;
          ++listed;
        }
        if (listed != COUNT) return 4;
        return lock->unlock().ok() ? 0 : 5;
      },
      testing::CALLS_ALL);
  EXPECT_EQ(run.result, 0);
  // Each file's windows read about once over, and the lock's own calls.
  EXPECT_LE(run.counted, 2 * (bytes / JAM_READ_AHEAD + 3) + 20) << run.counted;
}

// A listing goes on under a new lock where its last batch stopped. Where
// nobody changed the area in between (ModCounter and the length of .jdx as
// they were), what the last lock read is what the files hold: the walk in
// batches reads no window again, and costs what one walk under one lock
// costs, the locks themselves and a look at the length of a file whose end
// a window holds.
TEST(JamSummaryWindowTest, BatchesOfAnUnchangedAreaReadItOnce) {
  testing::TempDir tmp;
  const std::string path = tmp.file("area");
  constexpr uint32_t COUNT = 3000;
  JamFixture f = senders(COUNT);
  f.write(path);
  Result<Area> area = open_area(path, OpenOptions{});
  ASSERT_TRUE(area.ok()) << area.error().message();
  // The walk in batches of `batch` messages, each under a lock of its own;
  // the last batch finds the end. The run may take place in a child
  // process: what it finds is in its result.
  auto walk = [&](uint32_t batch) {
    return testing::count_calls(
        [&, batch] {
          uint32_t last = 0;
          HeaderSummary summary;
          for (bool end = false; !end;) {
            Result<AreaLock> lock = area->lock();
            if (!lock.ok()) return 1;
            Result<uint32_t> n = area->next_number(last);
            for (uint32_t i = 0; i < batch && n.ok() && *n != 0;
                 ++i, n = area->next_number(*n)) {
              if (!area->read_summary(*n, summary).ok()) return 2;
              if (summary.from != "Sender " + std::to_string(*n - 1)) return 3;
              last = *n;
            }
            if (!n.ok()) return 4;
            end = *n == 0;
            if (!lock->unlock().ok()) return 5;
          }
          return last == COUNT ? 0 : 6;
        },
        testing::CALLS_ALL);
  };
  constexpr uint32_t BATCHES = 30;
  const testing::FaultRun locks = testing::count_calls(
      [&] {
        for (uint32_t i = 1; i < BATCHES; ++i) {
          Result<AreaLock> lock = area->lock();
          if (!lock.ok() || !lock->unlock().ok()) return 1;
        }
        return 0;
      },
      testing::CALLS_ALL);
  ASSERT_EQ(locks.result, 0);
  const testing::FaultRun whole = walk(COUNT + 1);
  ASSERT_EQ(whole.result, 0);
  const testing::FaultRun batches = walk(COUNT / BATCHES);
  ASSERT_EQ(batches.result, 0);
  // Reading the three windows again would cost more than three calls a
  // batch.
  EXPECT_LE(batches.counted, whole.counted + locks.counted + 2 * BATCHES)
      << batches.counted << " calls in batches, " << whole.counted
      << " in one, " << locks.counted << " for the other locks";
}

// A post that died after its index record and before it rewrote the area
// header leaves ModCounter as it was and .jdx longer: the next batch must
// find the new record, not go by the index read under the last lock.
TEST(JamSummaryWindowTest, ABatchSeesAnIndexRecordThatLeftModCounter) {
  testing::TempDir tmp;
  const std::string path = tmp.file("area");
  JamFixture f;
  for (int i = 0; i < 20; ++i) f.add(message("Early", "All", "Subject", "T.\r"));
  f.write(path);
  Result<Area> area = open_area(path, OpenOptions{});
  ASSERT_TRUE(area.ok()) << area.error().message();
  HeaderSummary summary;
  {
    Result<AreaLock> lock = area->lock();
    ASSERT_TRUE(lock.ok());
    uint32_t listed = 0;
    for (Result<uint32_t> n = area->next_number(0); n.ok() && *n != 0;
         n = area->next_number(*n)) {
      ASSERT_TRUE(area->read_summary(*n, summary).ok());
      ++listed;
    }
    EXPECT_EQ(listed, 20u);
    ASSERT_TRUE(lock->unlock().ok());
  }
  const std::string jhr = path + ".jhr";
  auto mod_counter = [&] {
    const std::string bytes = testing::read_file(jhr);
    return bytes.substr(JAM_AREA_MOD_COUNTER, 4);
  };
  const std::string before = mod_counter();
  {
    Result<Area> writer = open_area(path, OpenOptions{});
    ASSERT_TRUE(writer.ok());
    MessageHeader header;
    copy_header_field(header.from, sizeof header.from, "Late");
    ASSERT_TRUE(writer->post(header, "T.\r").ok());
    ASSERT_TRUE(writer->close().ok());
  }
  ASSERT_NE(mod_counter(), before);
  {
    Result<File> file = Platform::standard().open(jhr, FILE_READ_WRITE);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->write_at(JAM_AREA_MOD_COUNTER, before.data(), 4).ok());
  }
  Result<AreaLock> lock = area->lock();
  ASSERT_TRUE(lock.ok());
  Result<uint32_t> next = area->next_number(20);
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(*next, 21u);
  Status read = area->read_summary(21, summary);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(summary.from, "Late");
}

}  // namespace
}  // namespace quillet
