// Another program writing a JAM area while ours read and write it through
// long-lived handles: the foreign writer (testing/foreign_writer.h, written
// from the format description alone) posts, kills, marks read and moves
// headers under the classic record lock, between steps of an Area and of a
// sixteen-slot handle kept open throughout (walks with NUMBER_NEXT, batches
// of read_summaries, lock holds, UID lookups, posts and kills of our own).
// What the store keeps between steps and lock holds (index blocks, header
// spans, the read-ahead's windows, set aside at an unlock and taken back at
// the next lock while ModCounter and the file ends say nothing changed) must
// never show an area other than the one on disk: every answer is held to a
// model of the area as the last step left it. The files are still at every
// step (no change runs while ours look), so no answer has a reason to be
// older than the last change.
//
// QUILLET_INTEROP_STEPS raises the steps per seed for long runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "jam/jam_test_reader.h"
#include "msgbase/area.h"
#include "msgbase/msgbase.h"
#include "testing/foreign_writer.h"
#include "testing/test_support.h"

namespace quillet {
namespace {

using testing::Foreign;
using testing::ForeignJam;
using testing::ForeignMessage;

int steps_per_seed() {
  const char* given = std::getenv("QUILLET_INTEROP_STEPS");
  return given != nullptr && std::atoi(given) > 0 ? std::atoi(given) : 1500;
}

// What the area holds, as the last step left it: numbers are never reused
// and stay with their messages (the UID of a JAM message is its number).
struct Model {
  struct Entry {
    bool live = true;
    bool received = false;
    std::string from, to, subject, text;
  };
  std::map<uint32_t, Entry> messages;

  uint32_t highest() const {
    return messages.empty() ? 0 : messages.rbegin()->first;
  }
  bool live(uint32_t n) const {
    auto it = messages.find(n);
    return it != messages.end() && it->second.live;
  }
  uint32_t next_live(uint32_t after) const {
    for (auto it = messages.upper_bound(after); it != messages.end(); ++it) {
      if (it->second.live) return it->first;
    }
    return 0;
  }
  uint32_t previous_live(uint32_t before) const {
    auto it = before == 0 ? messages.end() : messages.lower_bound(before);
    while (it != messages.begin()) {
      --it;
      if (it->second.live) return it->first;
    }
    return 0;
  }
  uint32_t live_count() const {
    uint32_t n = 0;
    for (const auto& [number, e] : messages) n += e.live ? 1 : 0;
    return n;
  }
  std::vector<uint32_t> live_numbers() const {
    std::vector<uint32_t> all;
    for (const auto& [number, e] : messages) {
      if (e.live) all.push_back(number);
    }
    return all;
  }
};

MessageHeader header_of(const Model::Entry& e) {
  MessageHeader h;
  h.attributes = ATTR_LOCAL;
  copy_header_field(h.from, sizeof h.from, e.from.c_str());
  copy_header_field(h.to, sizeof h.to, e.to.c_str());
  copy_header_field(h.subject, sizeof h.subject, e.subject.c_str());
  return h;
}

// The area and the handles on it, and the model they are held to.
class Interop {
 public:
  Interop(const std::string& base, uint32_t seed)
      : base_(base), random_(seed), foreign_(base) {}

  void open() {
    OpenOptions options;
    options.kind = AreaKind::JAM;
    options.lock_wait_ms = 200;
    Result<Area> area = open_area(base_, options);
    ASSERT_TRUE(area.ok()) << area.error().message();
    area_.emplace(std::move(*area));
    ApiSettings settings;
    api_open(settings);
    handle_ = area_open(base_.c_str(), AREA_OPEN_EXISTING, AREA_JAM);
    ASSERT_NE(handle_, nullptr) << api_error;
    ASSERT_TRUE(foreign_.ok());
  }
  ~Interop() {
    if (handle_ != nullptr) handle_->operations->close_area(handle_);
  }

  Model::Entry invent(const char* who) {
    const uint32_t k = serial_++;
    Model::Entry e;
    e.from = std::string(who) + " " + std::to_string(k);
    e.to = k % 3 == 0 ? "All" : "Sysop " + std::to_string(k % 7);
    e.subject = "Subject " + std::to_string(k);
    e.text = "Line one of " + std::to_string(k) + "\r";
    // Texts of many lengths, some past a header record's span.
    e.text += std::string(random_() % (k % 5 == 0 ? 3000 : 200), 'a' + k % 26);
    e.text += "\r";
    return e;
  }

  // A random number around the area's: below, on and past its messages.
  uint32_t some_number() {
    return static_cast<uint32_t>(random_() % (model_.highest() + 3));
  }
  std::optional<uint32_t> some_live() {
    std::vector<uint32_t> all = model_.live_numbers();
    if (all.empty()) return std::nullopt;
    return all[random_() % all.size()];
  }

  void step(int i);
  void check_whole();
  // The last steps taken, for the report of a failure.
  std::string recent() const {
    std::string all;
    for (const std::string& line : log_) all += line + "\n";
    return all;
  }

 private:
  enum class Holder { NONE, AREA, HANDLE };

  void foreign_step(unsigned kind);
  void expect_message(uint32_t n, const Message& m, const char* what);
  void expect_summary(uint32_t n, const HeaderSummary& s);

  std::string base_;
  std::mt19937 random_;
  ForeignJam foreign_;
  std::optional<Area> area_;
  AreaHandle* handle_ = nullptr;
  std::optional<AreaLock> area_lock_;
  Holder holder_ = Holder::NONE;
  Model model_;
  uint32_t serial_ = 0;
  std::deque<std::string> log_;
  void note(const std::string& what) {
    log_.push_back(what);
    if (log_.size() > 40) log_.pop_front();
  }
};

void Interop::expect_message(uint32_t n, const Message& m, const char* what) {
  const Model::Entry& e = model_.messages.at(n);
  EXPECT_EQ(m.number(), n) << what;
  EXPECT_EQ(m.uid(), n) << what;
  EXPECT_EQ(m.from(), e.from) << what << " " << n;
  EXPECT_EQ(m.to(), e.to) << what << " " << n;
  EXPECT_EQ(m.subject(), e.subject) << what << " " << n;
  EXPECT_EQ((m.header().attributes & ATTR_RECEIVED) != 0, e.received)
      << what << " " << n;
  EXPECT_EQ(m.text_length(), e.text.size()) << what << " " << n;
}

void Interop::expect_summary(uint32_t n, const HeaderSummary& s) {
  const Model::Entry& e = model_.messages.at(n);
  EXPECT_EQ(s.number, n);
  EXPECT_EQ(s.uid, n);
  EXPECT_EQ(s.from, e.from) << n;
  EXPECT_EQ(s.to, e.to) << n;
  EXPECT_EQ(s.subject, e.subject) << n;
  EXPECT_EQ(s.text_length, e.text.size()) << n;
}

// One change by the other program: refused exactly while ours hold the lock.
void Interop::foreign_step(unsigned kind) {
  const bool held = holder_ != Holder::NONE;
  Foreign done = Foreign::FAILED;
  if (kind == 0 || model_.live_count() == 0) {
    Model::Entry e = invent("Tosser");
    uint32_t number = 0;
    done = foreign_.post({e.from, e.to, e.subject, e.text}, number);
    if (done == Foreign::DONE) {
      EXPECT_EQ(number, model_.highest() + 1);
      model_.messages[number] = e;
    }
  } else {
    const uint32_t n = *some_live();
    Model::Entry& e = model_.messages.at(n);
    if (kind == 1) {
      done = foreign_.kill(n);
      if (done == Foreign::DONE) e.live = false;
    } else if (kind == 2) {
      done = foreign_.add_attribute(n, ForeignJam::MSG_READ);
      if (done == Foreign::DONE) e.received = true;
    } else {
      const std::string subject =
          e.subject.size() > 30 ? "Re: short" : e.subject + " (moved on)";
      done = foreign_.resubject(n, subject);
      if (done == Foreign::DONE) e.subject = subject;
    }
  }
  note("  foreign change " + std::to_string(kind) + " of " +
       std::to_string(model_.highest()) + ": " +
       (done == Foreign::DONE ? "done" : "locked out"));
  ASSERT_NE(done, Foreign::FAILED) << "the foreign writer failed";
  EXPECT_EQ(done == Foreign::LOCKED_OUT, held)
      << "the other program's lock was " << (held ? "granted" : "refused")
      << " while ours was " << (held ? "held" : "free");
}

void Interop::step(int i) {
  SCOPED_TRACE("step " + std::to_string(i));
  const unsigned choice = random_() % 20;
  note("step " + std::to_string(i) + ": " + std::to_string(choice) + ", lock " +
       std::to_string(static_cast<int>(holder_)) + ", walk at " +
       std::to_string(handle_->current_message));
  switch (choice) {
    case 0: case 1: case 2: case 3: case 4:
      foreign_step(random_() % 4);
      break;
    case 5: {  // our post
      if (holder_ == Holder::HANDLE) break;
      Model::Entry e = invent("Reader");
      Result<Posted> posted = area_->post(header_of(e), e.text);
      ASSERT_TRUE(posted.ok()) << posted.error().message();
      EXPECT_EQ(posted->number, model_.highest() + 1);
      model_.messages[posted->number] = e;
      note("  posted " + std::to_string(posted->number));
      break;
    }
    case 6: {  // our kill, of a live message or of one that is not there
      if (holder_ == Holder::HANDLE) break;
      const uint32_t n = random_() % 3 == 0 ? some_number() : some_live().value_or(1);
      Status killed = area_->kill(n);
      note("  killed " + std::to_string(n));
      if (model_.live(n)) {
        EXPECT_TRUE(killed.ok()) << n << ": " << killed.error().message();
        model_.messages.at(n).live = false;
      } else {
        EXPECT_FALSE(killed.ok()) << "killed " << n << ", which is not there";
      }
      break;
    }
    case 7: {  // the Area's lock taken or let go
      if (holder_ == Holder::NONE) {
        Result<AreaLock> lock = area_->lock();
        ASSERT_TRUE(lock.ok()) << lock.error().message();
        area_lock_.emplace(std::move(*lock));
        holder_ = Holder::AREA;
      } else if (holder_ == Holder::AREA) {
        EXPECT_TRUE(area_lock_->unlock().ok());
        area_lock_.reset();
        holder_ = Holder::NONE;
      }
      break;
    }
    case 8: {  // the handle's lock_area taken or let go
      if (holder_ == Holder::NONE) {
        ASSERT_EQ(handle_->operations->lock_area(handle_), 0) << api_error;
        holder_ = Holder::HANDLE;
      } else if (holder_ == Holder::HANDLE) {
        EXPECT_EQ(handle_->operations->unlock_area(handle_), 0);
        holder_ = Holder::NONE;
      }
      break;
    }
    case 9: case 10: {  // a read by number, whole or headers alone
      const uint32_t n = some_number();
      const bool whole = choice == 9;
      Result<Message> m = area_->read(n, whole ? Parts::ALL : Parts::HEADERS);
      if (model_.live(n)) {
        ASSERT_TRUE(m.ok()) << n << ": " << m.error().message();
        expect_message(n, *m, "read");
        if (whole) {
          EXPECT_EQ(m->text(), model_.messages.at(n).text) << n;
        }
      } else {
        EXPECT_FALSE(m.ok()) << "read " << n << ", which is not there";
      }
      break;
    }
    case 11: {  // the neighbours of a number
      const uint32_t n = some_number();
      Result<uint32_t> next = area_->next_number(n);
      ASSERT_TRUE(next.ok());
      EXPECT_EQ(*next, model_.next_live(n)) << "after " << n;
      Result<uint32_t> previous = area_->previous_number(n);
      ASSERT_TRUE(previous.ok());
      EXPECT_EQ(*previous, model_.previous_live(n)) << "before " << n;
      Result<uint32_t> count = area_->count();
      ASSERT_TRUE(count.ok());
      EXPECT_EQ(*count, model_.live_count());
      break;
    }
    case 12: case 13: {  // a listing's batch
      const uint32_t from = some_number();
      const size_t batch = 1 + random_() % 6;
      HeaderSummary summary;
      std::vector<uint32_t> seen;
      Status walked = area_->read_summaries(
          from, summary, [&](uint32_t n, const Status& read) {
            EXPECT_TRUE(read.ok()) << n << ": " << read.error().message();
            if (read.ok() && model_.live(n)) expect_summary(n, summary);
            seen.push_back(n);
            return seen.size() < batch;
          });
      EXPECT_TRUE(walked.ok()) << walked.error().message();
      std::vector<uint32_t> expected;
      for (uint32_t n = model_.next_live(from == 0 ? 0 : from - 1);
           n != 0 && expected.size() < batch; n = model_.next_live(n)) {
        expected.push_back(n);
      }
      EXPECT_EQ(seen, expected) << "from " << from;
      break;
    }
    case 14: case 15: {  // a step of the handle's NUMBER_NEXT walk
      const uint32_t current = handle_->current_message;
      const uint32_t expected = model_.next_live(current);
      MessageHandle* m =
          handle_->operations->open_message(handle_, OPEN_READ, NUMBER_NEXT);
      if (expected == 0) {
        EXPECT_EQ(m, nullptr) << "a message after " << current;
        if (m != nullptr) handle_->operations->close_message(m);
        handle_->current_message = 0;  // the walk begins again
        break;
      }
      ASSERT_NE(m, nullptr) << "after " << current << ": api_error " << api_error;
      EXPECT_EQ(handle_->current_message, expected) << "after " << current;
      MessageHeader h;
      const uint32_t got =
          handle_->operations->read_message(m, &h, 0, 0, nullptr, 0, nullptr);
      EXPECT_NE(got, FAILED_32);
      const Model::Entry& e = model_.messages.at(expected);
      EXPECT_EQ(std::string(h.subject), e.subject) << expected;
      EXPECT_EQ(std::string(h.from), e.from) << expected;
      EXPECT_EQ((h.attributes & ATTR_RECEIVED) != 0, e.received) << expected;
      EXPECT_EQ(handle_->operations->get_text_length(m), e.text.size()) << expected;
      EXPECT_EQ(handle_->operations->close_message(m), 0);
      break;
    }
    case 16: {  // UIDs and numbers
      const uint32_t n = some_number();
      EXPECT_EQ(handle_->operations->number_to_uid(handle_, n),
                model_.live(n) ? n : 0u)
          << n;
      EXPECT_EQ(handle_->operations->uid_to_number(handle_, n, UID_EXACT),
                model_.live(n) ? n : 0u)
          << n;
      EXPECT_EQ(handle_->operations->uid_to_number(handle_, n, UID_NOT_BELOW),
                model_.live(n) ? n : model_.next_live(n))
          << n;
      EXPECT_EQ(handle_->operations->uid_to_number(handle_, n, UID_NOT_ABOVE),
                model_.live(n) ? n : n == 0 ? 0u : model_.previous_live(n))
          << n;
      Result<uint32_t> after = area_->number_after_uid(n);
      ASSERT_TRUE(after.ok());
      EXPECT_EQ(*after, model_.next_live(n)) << n;
      break;
    }
    case 17: {  // a walk of the whole area through the range
      std::vector<uint32_t> seen;
      MessageRange range = area_->messages(Direction::FORWARD, Parts::HEADERS);
      for (const Message& m : range) {
        if (model_.live(m.number())) expect_message(m.number(), m, "walk");
        seen.push_back(m.number());
      }
      EXPECT_TRUE(range.error().ok()) << range.error().error().message();
      EXPECT_EQ(seen, model_.live_numbers());
      break;
    }
    default: {  // a summary by number
      const uint32_t n = some_number();
      HeaderSummary summary;
      Status read = area_->read_summary(n, summary);
      if (model_.live(n)) {
        ASSERT_TRUE(read.ok()) << n << ": " << read.error().message();
        expect_summary(n, summary);
      } else {
        EXPECT_FALSE(read.ok()) << "summary of " << n << ", which is not there";
      }
      break;
    }
  }
}

// The files as the test-side reader judges them: sound, and holding what
// the model holds.
void Interop::check_whole() {
  if (area_lock_) {
    EXPECT_TRUE(area_lock_->unlock().ok());
    area_lock_.reset();
  }
  if (holder_ == Holder::HANDLE) handle_->operations->unlock_area(handle_);
  holder_ = Holder::NONE;
  testing::JamTestArea files = testing::read_jam_test_area(base_);
  EXPECT_TRUE(files.sound()) << files.report();
  EXPECT_EQ(files.header.active_msgs, model_.live_count());
  EXPECT_EQ(files.live_numbers(), model_.live_numbers());
  EXPECT_EQ(files.next_number(), uint64_t{model_.highest()} + 1);
}

// Outside the lock, a message looked at once and changed by the other
// program afterwards: the next look sees the change, though the header's
// bytes read the first time are still at hand.
TEST(JamInterop, LooksOutsideTheLockSeeChangesSinceTheLast) {
  for (const bool kill : {true, false}) {
    SCOPED_TRACE(kill ? "killed" : "marked read");
    testing::TempDir dir("jam_interop");
    const std::string base = dir.file("area");
    OpenOptions options;
    options.kind = AreaKind::JAM;
    options.create = true;
    Result<Area> area = open_area(base, options);
    ASSERT_TRUE(area.ok()) << area.error().message();
    Model::Entry e;
    e.from = "Sender";
    e.to = "All";
    for (int n = 1; n <= 3; ++n) {
      e.subject = "Subject " + std::to_string(n);
      ASSERT_TRUE(area->post(header_of(e), "Text\r").ok());
    }
    ASSERT_TRUE(area->read(2).ok());
    ForeignJam foreign(base);
    ASSERT_EQ(kill ? foreign.kill(2) : foreign.add_attribute(2, ForeignJam::MSG_READ),
              Foreign::DONE);
    Result<Message> again = area->read(2);
    HeaderSummary summary;
    Result<uint32_t> next = area->next_number(1);
    ASSERT_TRUE(next.ok());
    if (kill) {
      EXPECT_FALSE(again.ok());
      EXPECT_FALSE(area->read_summary(2, summary).ok());
      EXPECT_EQ(*next, 3u);
    } else {
      ASSERT_TRUE(again.ok()) << again.error().message();
      EXPECT_NE(again->header().attributes & ATTR_RECEIVED, 0u);
      EXPECT_EQ(*next, 2u);
    }
  }
}

// Between two lock holds of a listing, the other program dies in a post
// after its text and header, before its index record: the files grow and
// ModCounter stays. The next hold lists what it listed before, and the
// next post (ours, or the other program's) takes the number the dead one
// would have had and is read as itself.
TEST(JamInterop, PostThatDiedBetweenLocksLeavesTheListingAlone) {
  for (const bool ours : {true, false}) {
    SCOPED_TRACE(ours ? "our post next" : "the other program's post next");
    testing::TempDir dir("jam_interop");
    const std::string base = dir.file("area");
    OpenOptions options;
    options.kind = AreaKind::JAM;
    options.create = true;
    Result<Area> area = open_area(base, options);
    ASSERT_TRUE(area.ok()) << area.error().message();
    Model::Entry e;
    e.from = "Sender";
    e.to = "All";
    for (int n = 1; n <= 4; ++n) {
      e.subject = "Subject " + std::to_string(n);
      ASSERT_TRUE(area->post(header_of(e), "Text " + std::to_string(n) + "\r").ok());
    }
    auto listing = [&] {
      std::vector<std::string> seen;
      Result<AreaLock> lock = area->lock();
      EXPECT_TRUE(lock.ok());
      HeaderSummary summary;
      EXPECT_TRUE(area->read_summaries(0, summary, [&](uint32_t n, const Status& read) {
        EXPECT_TRUE(read.ok()) << n;
        seen.push_back(std::to_string(n) + " " + std::string(summary.subject));
        return true;
      }).ok());
      return seen;
    };
    const std::vector<std::string> before = listing();
    ASSERT_EQ(before.size(), 4u);
    ForeignJam foreign(base);
    ASSERT_EQ(foreign.abandoned_post({"Tosser", "All", "Died", std::string(900, 'd') + "\r"}),
              Foreign::DONE);
    EXPECT_EQ(listing(), before);
    e.subject = "Lived";
    if (ours) {
      Result<Posted> posted = area->post(header_of(e), "Lived\r");
      ASSERT_TRUE(posted.ok());
      EXPECT_EQ(posted->number, 5u);
    } else {
      uint32_t number = 0;
      ASSERT_EQ(foreign.post({"Tosser", "All", "Lived", "Lived\r"}, number), Foreign::DONE);
      EXPECT_EQ(number, 5u);
    }
    std::vector<std::string> after = before;
    after.push_back("5 Lived");
    EXPECT_EQ(listing(), after);
    Result<Message> lived = area->read(5);
    ASSERT_TRUE(lived.ok()) << lived.error().message();
    EXPECT_EQ(lived->subject(), "Lived");
    EXPECT_EQ(lived->text(), "Lived\r");
    if (ours) {
      // The dead post's header is retired as a stale copy is.
      testing::JamTestArea files = testing::read_jam_test_area(base);
      EXPECT_TRUE(files.sound()) << files.report();
    }
  }
}

// A listing in batches, each under a lock of its own, while the other
// program changes the area between two of them: the next batch goes on
// where the last stopped and shows the area as the change left it, not as
// the windows and index block the last lock read held it.
TEST(JamInterop, BatchesShowChangesMadeBetweenTheirLocks) {
  enum Change { POST, KILL_NEXT, MOVE_NEXT, READ_NEXT };
  const std::vector<std::vector<Change>> cases = {
      {POST}, {KILL_NEXT}, {MOVE_NEXT}, {READ_NEXT}, {KILL_NEXT, POST, MOVE_NEXT}};
  for (const std::vector<Change>& changes : cases) {
    SCOPED_TRACE(::testing::PrintToString(changes));
    testing::TempDir dir("jam_interop");
    const std::string base = dir.file("area");
    OpenOptions options;
    options.kind = AreaKind::JAM;
    options.create = true;
    Result<Area> area = open_area(base, options);
    ASSERT_TRUE(area.ok()) << area.error().message();
    Model model;
    for (uint32_t n = 1; n <= 6; ++n) {
      Model::Entry e;
      e.from = "Sender " + std::to_string(n);
      e.to = "All";
      e.subject = "Subject " + std::to_string(n);
      e.text = std::string(100 * n, 'x') + "\r";
      ASSERT_TRUE(area->post(header_of(e), e.text).ok());
      model.messages[n] = e;
    }
    // One batch under its own lock: the numbers it listed.
    auto batch = [&](uint32_t from, size_t most) {
      std::vector<uint32_t> seen;
      Result<AreaLock> lock = area->lock();
      EXPECT_TRUE(lock.ok());
      HeaderSummary summary;
      EXPECT_TRUE(area->read_summaries(from, summary, [&](uint32_t n, const Status& read) {
        EXPECT_TRUE(read.ok()) << n;
        if (read.ok() && model.live(n)) {
          EXPECT_EQ(summary.from, model.messages.at(n).from);
          EXPECT_EQ(summary.subject, model.messages.at(n).subject);
          EXPECT_EQ(summary.text_length, model.messages.at(n).text.size());
        }
        seen.push_back(n);
        return seen.size() < most;
      }).ok());
      return seen;
    };
    EXPECT_EQ(batch(0, 3), (std::vector<uint32_t>{1, 2, 3}));
    ForeignJam foreign(base);
    for (Change change : changes) {
      uint32_t number = 0;
      Model::Entry e;
      e.from = "Tosser";
      e.to = "All";
      e.subject = "Tossed";
      e.text = "Tossed text\r";
      const uint32_t next = model.next_live(3);
      switch (change) {
        case POST:
          ASSERT_EQ(foreign.post({e.from, e.to, e.subject, e.text}, number),
                    Foreign::DONE);
          model.messages[number] = e;
          break;
        case KILL_NEXT:
          ASSERT_EQ(foreign.kill(next), Foreign::DONE);
          model.messages.at(next).live = false;
          break;
        case MOVE_NEXT:
          ASSERT_EQ(foreign.resubject(next, "A subject that grew longer"), Foreign::DONE);
          model.messages.at(next).subject = "A subject that grew longer";
          break;
        case READ_NEXT:
          ASSERT_EQ(foreign.add_attribute(next, ForeignJam::MSG_READ), Foreign::DONE);
          model.messages.at(next).received = true;
          break;
      }
    }
    std::vector<uint32_t> rest;
    for (uint32_t n = model.next_live(3); n != 0; n = model.next_live(n)) rest.push_back(n);
    EXPECT_EQ(batch(4, 100), rest);
    Result<Message> next = area->read(rest.front());
    ASSERT_TRUE(next.ok());
    EXPECT_EQ((next->header().attributes & ATTR_RECEIVED) != 0,
              model.messages.at(rest.front()).received);
  }
}

TEST(JamInterop, AnswersFollowAnotherWriterBetweenSteps) {
  const int steps = steps_per_seed();
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    testing::TempDir dir("jam_interop");
    const std::string base = dir.file("area");
    {
      OpenOptions options;
      options.kind = AreaKind::JAM;
      options.create = true;
      Result<Area> made = open_area(base, options);
      ASSERT_TRUE(made.ok()) << made.error().message();
    }
    Interop run(base, seed);
    run.open();
    if (::testing::Test::HasFatalFailure()) return;
    for (int i = 0; i < steps && !::testing::Test::HasFailure(); ++i) {
      run.step(i);
    }
    if (::testing::Test::HasFailure()) std::cerr << run.recent();
    run.check_whole();
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace quillet
