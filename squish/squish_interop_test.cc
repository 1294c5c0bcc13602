// Another program writing a Squish area while ours read and write it
// through long-lived handles: the foreign writer (testing/foreign_writer.h,
// written from the format's records alone) posts (into a free frame when one
// fits, else at data_end), kills (unlink, free chain, index shift) and marks
// messages received under the classic record lock, between steps of an Area
// and of a sixteen-slot handle kept open throughout (walks with NUMBER_NEXT,
// batches of read_summaries, lock holds, UID lookups, posts and kills of our
// own). What the store keeps between steps and lock holds (the index room,
// the read-ahead and write-behind, the message and handle a NUMBER_NEXT walk
// keeps for its next step, the position's frame offsets) must never show an
// area other than the one on disk.
//
// Squish has no change counter: outside a lock this store answers counts
// and neighbours from the base header as it last read it (at the open, a
// lock, a post or a kill), and a step along the chain follows the frame
// offsets it read with the current message. So the answers are held to the
// model whenever ours have looked at the files since the other program's
// last change: under every lock hold (each reads the base header and the
// index anew), and outside the lock until the other program changes the
// area again. A walk's position carries across: the step after a foreign
// change, once ours hold the lock, leads to the first message whose UID is
// above that of the message the walk stood on.
//
// QUILLET_INTEROP_STEPS raises the steps per seed for long runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "msgbase/area.h"
#include "msgbase/msgbase.h"
#include "testing/foreign_writer.h"
#include "testing/test_support.h"

namespace quillet {
namespace {

using testing::Foreign;
using testing::ForeignMessage;
using testing::ForeignSquish;

int steps_per_seed() {
  const char* given = std::getenv("QUILLET_INTEROP_STEPS");
  return given != nullptr && std::atoi(given) > 0 ? std::atoi(given) : 1500;
}

// What the area holds: message n is entry n - 1; UIDs ascend.
struct Model {
  struct Entry {
    uint32_t uid = 0;
    bool received = false;
    std::string from, to, subject, text;
  };
  std::vector<Entry> messages;
  uint32_t next_uid = 1;

  uint32_t count() const { return static_cast<uint32_t>(messages.size()); }
  const Entry& at(uint32_t n) const { return messages.at(n - 1); }
  // The number of the first message whose UID is at least (`or_above`:
  // above) `uid`, 0 when none.
  // Among the first `within` messages.
  uint32_t number_from_uid(uint32_t uid, bool above,
                           uint32_t within = UINT32_MAX) const {
    for (uint32_t n = 1; n <= std::min(count(), within); ++n) {
      if (above ? at(n).uid > uid : at(n).uid >= uid) return n;
    }
    return 0;
  }
  uint32_t number_not_above(uint32_t uid, uint32_t within = UINT32_MAX) const {
    uint32_t found = 0;
    for (uint32_t n = 1; n <= std::min(count(), within); ++n) {
      if (at(n).uid <= uid) found = n;
    }
    return found;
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

class Interop {
 public:
  Interop(const std::string& base, uint32_t seed)
      : base_(base), random_(seed), foreign_(base) {}

  void open() {
    OpenOptions options;
    options.kind = AreaKind::SQUISH;
    options.lock_wait_ms = 200;
    Result<Area> area = open_area(base_, options);
    ASSERT_TRUE(area.ok()) << area.error().message();
    area_.emplace(std::move(*area));
    ApiSettings settings;
    api_open(settings);
    handle_ = area_open(base_.c_str(), AREA_OPEN_EXISTING, AREA_SQUISH);
    ASSERT_NE(handle_, nullptr) << api_error;
    ASSERT_TRUE(foreign_.ok());
  }
  ~Interop() {
    if (handle_ != nullptr) handle_->operations->close_area(handle_);
  }

  void step(int i);
  // The last steps taken, for the report of a failure.
  std::string recent() const {
    std::string all;
    for (const std::string& line : log_) all += line + "\n";
    return all;
  }

 private:
  enum class Holder { NONE, AREA, HANDLE };

  Model::Entry invent(const char* who) {
    const uint32_t k = serial_++;
    Model::Entry e;
    e.from = std::string(who) + " " + std::to_string(k);
    e.to = k % 3 == 0 ? "All" : "Sysop " + std::to_string(k % 7);
    e.subject = "Subject " + std::to_string(k);
    e.text = "Line one of " + std::to_string(k) + "\r";
    e.text += std::string(random_() % (k % 5 == 0 ? 3000 : 200), 'a' + k % 26);
    e.text += "\r";
    return e;
  }
  uint32_t some_number() {
    return static_cast<uint32_t>(random_() % (model_.count() + 3));
  }
  // Whether the Area's answers must match the model now: it holds the
  // lock, or it has read the files since the other program last wrote.
  bool area_current() const {
    return holder_ == Holder::AREA || (holder_ == Holder::NONE && area_seen_);
  }
  bool handle_current() const {
    return holder_ == Holder::HANDLE || (holder_ == Holder::NONE && handle_seen_);
  }

  void foreign_step(unsigned kind);
  void expect_message(uint32_t n, const Message& m, const char* what);

  std::string base_;
  std::mt19937 random_;
  ForeignSquish foreign_;
  std::optional<Area> area_;
  AreaHandle* handle_ = nullptr;
  std::optional<AreaLock> area_lock_;
  Holder holder_ = Holder::NONE;
  bool area_seen_ = true, handle_seen_ = true;
  // The count the handle read last (at its open or its last lock).
  uint32_t handle_count_ = 0;
  // The UID of the message the handle's NUMBER_NEXT walk stands on (0:
  // before the first).
  uint32_t walk_uid_ = 0;
  Model model_;
  uint32_t serial_ = 0;
  std::deque<std::string> log_;
  void note(const std::string& what) {
    log_.push_back(what);
    if (log_.size() > 40) log_.pop_front();
  }
};

void Interop::expect_message(uint32_t n, const Message& m, const char* what) {
  const Model::Entry& e = model_.at(n);
  EXPECT_EQ(m.number(), n) << what;
  EXPECT_EQ(m.uid(), e.uid) << what << " " << n;
  EXPECT_EQ(m.from(), e.from) << what << " " << n;
  EXPECT_EQ(m.to(), e.to) << what << " " << n;
  EXPECT_EQ(m.subject(), e.subject) << what << " " << n;
  EXPECT_EQ((m.header().attributes & ATTR_RECEIVED) != 0, e.received)
      << what << " " << n;
  EXPECT_EQ(m.text_length(), e.text.size()) << what << " " << n;
}

void Interop::foreign_step(unsigned kind) {
  const bool held = holder_ != Holder::NONE;
  Foreign done = Foreign::FAILED;
  if (kind == 0 || model_.count() == 0) {
    Model::Entry e = invent("Tosser");
    done = foreign_.post({e.from, e.to, e.subject, e.text}, e.uid);
    if (done == Foreign::DONE) {
      EXPECT_EQ(e.uid, model_.next_uid);
      model_.next_uid = e.uid + 1;
      model_.messages.push_back(e);
    }
  } else {
    const uint32_t n = 1 + static_cast<uint32_t>(random_() % model_.count());
    if (kind == 1) {
      done = foreign_.kill(n);
      note("  foreign kill of " + std::to_string(n));
      if (done == Foreign::DONE) model_.messages.erase(model_.messages.begin() + (n - 1));
    } else {
      done = foreign_.mark_received(n);
      if (done == Foreign::DONE) model_.messages[n - 1].received = true;
    }
  }
  note("  foreign change " + std::to_string(kind) + " of " +
       std::to_string(model_.count()) + ": " +
       (done == Foreign::DONE ? "done" : "locked out"));
  ASSERT_NE(done, Foreign::FAILED) << "the foreign writer failed";
  EXPECT_EQ(done == Foreign::LOCKED_OUT, held)
      << "the other program's lock was " << (held ? "granted" : "refused")
      << " while ours was " << (held ? "held" : "free");
  if (done == Foreign::DONE) area_seen_ = handle_seen_ = false;
}

void Interop::step(int i) {
  SCOPED_TRACE("step " + std::to_string(i));
  const unsigned choice = random_() % 20;
  note("step " + std::to_string(i) + ": " + std::to_string(choice) + ", lock " +
       std::to_string(static_cast<int>(holder_)) + ", walk at " +
       std::to_string(handle_->current_message) + " (UID " +
       std::to_string(walk_uid_) + ")");
  switch (choice) {
    case 0: case 1: case 2: case 3:
      foreign_step(random_() % 3);
      break;
    case 4: case 5: {  // our post
      if (holder_ == Holder::HANDLE) break;
      Model::Entry e = invent("Reader");
      Result<Posted> posted = area_->post(header_of(e), e.text);
      ASSERT_TRUE(posted.ok()) << posted.error().message();
      EXPECT_EQ(posted->number, model_.count() + 1);
      EXPECT_EQ(posted->uid, model_.next_uid);
      e.uid = posted->uid;
      model_.next_uid = e.uid + 1;
      model_.messages.push_back(e);
      area_seen_ = true;
      handle_seen_ = false;
      break;
    }
    case 6: {  // our kill; past the last there is nothing to kill
      if (holder_ == Holder::HANDLE) break;
      const uint32_t n = some_number();
      Status killed = area_->kill(n);
      note("  killed " + std::to_string(n));
      if (n >= 1 && n <= model_.count()) {
        EXPECT_TRUE(killed.ok()) << n << ": " << killed.error().message();
        if (killed.ok()) model_.messages.erase(model_.messages.begin() + (n - 1));
      } else {
        EXPECT_FALSE(killed.ok()) << "killed " << n << ", which is not there";
      }
      area_seen_ = true;
      handle_seen_ = false;
      break;
    }
    case 7: {
      if (holder_ == Holder::NONE) {
        Result<AreaLock> lock = area_->lock();
        ASSERT_TRUE(lock.ok()) << lock.error().message();
        area_lock_.emplace(std::move(*lock));
        holder_ = Holder::AREA;
        area_seen_ = true;
      } else if (holder_ == Holder::AREA) {
        EXPECT_TRUE(area_lock_->unlock().ok());
        area_lock_.reset();
        holder_ = Holder::NONE;
      }
      break;
    }
    case 8: {
      if (holder_ == Holder::NONE) {
        ASSERT_EQ(handle_->operations->lock_area(handle_), 0) << api_error;
        holder_ = Holder::HANDLE;
        handle_seen_ = true;
        handle_count_ = model_.count();
      } else if (holder_ == Holder::HANDLE) {
        EXPECT_EQ(handle_->operations->unlock_area(handle_), 0);
        holder_ = Holder::NONE;
      }
      break;
    }
    case 9: case 10: {  // a read by number, whole or headers alone
      if (!area_current()) break;
      const uint32_t n = some_number();
      const bool whole = choice == 9;
      Result<Message> m = area_->read(n, whole ? Parts::ALL : Parts::HEADERS);
      if (n >= 1 && n <= model_.count()) {
        ASSERT_TRUE(m.ok()) << n << ": " << m.error().message();
        expect_message(n, *m, "read");
        if (whole) {
          EXPECT_EQ(m->text(), model_.at(n).text) << n;
        }
      } else {
        EXPECT_FALSE(m.ok()) << "read " << n << ", which is not there";
      }
      break;
    }
    case 11: {
      if (!area_current()) break;
      const uint32_t n = some_number();
      Result<uint32_t> next = area_->next_number(n);
      ASSERT_TRUE(next.ok());
      EXPECT_EQ(*next, n < model_.count() ? n + 1 : 0u) << "after " << n;
      Result<uint32_t> count = area_->count();
      ASSERT_TRUE(count.ok());
      EXPECT_EQ(*count, model_.count());
      break;
    }
    case 12: case 13: {  // a listing's batch
      if (!area_current()) break;
      const uint32_t from = some_number();
      const size_t batch = 1 + random_() % 6;
      HeaderSummary summary;
      std::vector<uint32_t> seen;
      Status walked = area_->read_summaries(
          from, summary, [&](uint32_t n, const Status& read) {
            EXPECT_TRUE(read.ok()) << n << ": " << read.error().message();
            if (read.ok() && n >= 1 && n <= model_.count()) {
              const Model::Entry& e = model_.at(n);
              EXPECT_EQ(summary.uid, e.uid) << n;
              EXPECT_EQ(summary.from, e.from) << n;
              EXPECT_EQ(summary.subject, e.subject) << n;
              EXPECT_EQ(summary.text_length, e.text.size()) << n;
            }
            seen.push_back(n);
            return seen.size() < batch;
          });
      EXPECT_TRUE(walked.ok()) << walked.error().message();
      std::vector<uint32_t> expected;
      for (uint32_t n = from == 0 ? 1 : from; n <= model_.count() && expected.size() < batch;
           ++n) {
        expected.push_back(n);
      }
      EXPECT_EQ(seen, expected) << "from " << from;
      break;
    }
    case 14: case 15: case 16: {  // a step of the handle's NUMBER_NEXT walk
      if (!handle_current()) break;
      const uint32_t expected = model_.number_from_uid(walk_uid_, true);
      MessageHandle* m =
          handle_->operations->open_message(handle_, OPEN_READ, NUMBER_NEXT);
      if (expected == 0) {
        EXPECT_EQ(m, nullptr) << "a message after UID " << walk_uid_;
        if (m != nullptr) handle_->operations->close_message(m);
        // The walk begins again from the first message.
        MessageHandle* first = handle_->operations->open_message(handle_, OPEN_READ, 1);
        if (first != nullptr) {
          handle_->operations->close_message(first);
          MessageHandle* back =
              handle_->operations->open_message(handle_, OPEN_READ, NUMBER_PREVIOUS);
          EXPECT_EQ(back, nullptr);
          if (back != nullptr) handle_->operations->close_message(back);
        }
        walk_uid_ = 0;
        break;
      }
      ASSERT_NE(m, nullptr) << "after UID " << walk_uid_ << ": api_error " << api_error;
      EXPECT_EQ(handle_->current_message, expected) << "after UID " << walk_uid_;
      MessageHeader h;
      const uint32_t got =
          handle_->operations->read_message(m, &h, 0, 0, nullptr, 0, nullptr);
      EXPECT_NE(got, FAILED_32);
      const Model::Entry& e = model_.at(expected);
      EXPECT_EQ(std::string(h.subject), e.subject) << expected;
      EXPECT_EQ(std::string(h.from), e.from) << expected;
      EXPECT_EQ((h.attributes & ATTR_RECEIVED) != 0, e.received) << expected;
      EXPECT_EQ(handle_->operations->get_text_length(m), e.text.size()) << expected;
      EXPECT_EQ(handle_->operations->close_message(m), 0);
      walk_uid_ = e.uid;
      break;
    }
    case 17: {  // UIDs and numbers
      // number_to_uid reads the index record; uid_to_number searches the
      // records that the count the handle last read covers, which the
      // other program's kills have moved down meanwhile and its posts may
      // have filled again. (While the Area holds the lock, its posts and
      // kills reach the index file only at its unlock.)
      if (holder_ == Holder::AREA) break;
      const uint32_t within = handle_current() ? model_.count() : handle_count_;
      const uint32_t n = some_number();
      const uint32_t uid = n <= model_.count() && n > 0 ? model_.at(n).uid : n;
      EXPECT_EQ(handle_->operations->number_to_uid(handle_, n),
                n >= 1 && n <= model_.count() ? model_.at(n).uid : 0u)
          << n;
      for (uint32_t probe : {uid, uid + 1, uid - 1}) {
        // No message has UID 0: the store answers none for it.
        if (probe == 0) {
          EXPECT_EQ(handle_->operations->uid_to_number(handle_, 0, UID_NOT_BELOW), 0u);
          continue;
        }
        const uint32_t exact = model_.number_from_uid(probe, false, within);
        const bool found = exact != 0 && model_.at(exact).uid == probe;
        EXPECT_EQ(handle_->operations->uid_to_number(handle_, probe, UID_EXACT),
                  found ? exact : 0u)
            << probe;
        EXPECT_EQ(handle_->operations->uid_to_number(handle_, probe, UID_NOT_BELOW),
                  model_.number_from_uid(probe, false, within))
            << probe;
        EXPECT_EQ(handle_->operations->uid_to_number(handle_, probe, UID_NOT_ABOVE),
                  model_.number_not_above(probe, within))
            << probe;
      }
      break;
    }
    default: {  // a walk of the whole area through the range
      if (!area_current()) break;
      uint32_t expected = 0;
      MessageRange range = area_->messages(Direction::FORWARD, Parts::HEADERS);
      for (const Message& m : range) {
        ++expected;
        ASSERT_LE(expected, model_.count());
        expect_message(expected, m, "walk");
      }
      EXPECT_TRUE(range.error().ok()) << range.error().error().message();
      EXPECT_EQ(expected, model_.count());
      break;
    }
  }
}

// A NUMBER_NEXT walk that took its steps outside the lock, then another
// program killing messages at or before the walk's place, then the walk
// going on under lock_area: the next message is the one after the place
// the walk stood on, wherever the kills moved the numbers.
TEST(SquishInterop, WalkGoesOnAfterKillsBeforeItsPlace) {
  struct Case {
    int steps;        // NUMBER_NEXT steps outside the lock
    uint32_t killed;  // then killed by the other program
    const char* next;
  } cases[] = {
      {1, 1, "Subject 2"},  // the message the walk stands on
      {2, 1, "Subject 3"},  // one before it
      {2, 2, "Subject 3"},
      {3, 1, "Subject 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.steps) + " steps, " + std::to_string(c.killed) +
                 " killed");
    testing::TempDir dir("squish_interop");
    const std::string base = dir.file("area");
    {
      OpenOptions options;
      options.kind = AreaKind::SQUISH;
      options.create = true;
      Result<Area> made = open_area(base, options);
      ASSERT_TRUE(made.ok()) << made.error().message();
      for (int k = 1; k <= 5; ++k) {
        Model::Entry e;
        e.subject = "Subject " + std::to_string(k);
        ASSERT_TRUE(made->post(header_of(e), "Text\r").ok());
      }
    }
    ApiSettings settings;
    api_open(settings);
    AreaHandle* area = area_open(base.c_str(), AREA_OPEN_EXISTING, AREA_SQUISH);
    ASSERT_NE(area, nullptr) << api_error;
    const AreaOperations& op = *area->operations;
    for (int k = 0; k < c.steps; ++k) {
      MessageHandle* m = op.open_message(area, OPEN_READ, NUMBER_NEXT);
      ASSERT_NE(m, nullptr);
      op.close_message(m);
    }
    ForeignSquish foreign(base);
    ASSERT_EQ(foreign.kill(c.killed), Foreign::DONE);
    ASSERT_EQ(op.lock_area(area), 0);
    MessageHandle* m = op.open_message(area, OPEN_READ, NUMBER_NEXT);
    ASSERT_NE(m, nullptr) << api_error;
    MessageHeader h;
    EXPECT_NE(op.read_message(m, &h, 0, 0, nullptr, 0, nullptr), FAILED_32);
    EXPECT_STREQ(h.subject, c.next);
    op.close_message(m);
    op.unlock_area(area);
    op.close_area(area);
  }
}

// Two areas walked with NUMBER_NEXT under lock_area at once, a step in one
// and a step in the other: the message and handle one walk keeps for its
// next step serve the other walk's step too, and each must give its own
// area's message. Between rounds the other program posts into both and
// kills in both while neither holds its lock.
TEST(SquishInterop, TwoWalksUnderTheLockKeepToTheirAreas) {
  testing::TempDir dir("squish_interop");
  std::vector<std::string> bases = {dir.file("one"), dir.file("two")};
  std::vector<Model> models(2);
  std::vector<AreaHandle*> areas;
  ApiSettings settings;
  api_open(settings);
  for (size_t a = 0; a < 2; ++a) {
    OpenOptions options;
    options.kind = AreaKind::SQUISH;
    options.create = true;
    Result<Area> made = open_area(bases[a], options);
    ASSERT_TRUE(made.ok()) << made.error().message();
    for (int k = 1; k <= 6; ++k) {
      Model::Entry e;
      e.subject = "Area " + std::to_string(a) + " message " + std::to_string(k);
      e.text = std::string(40 * k, 'x') + "\r";
      Result<Posted> posted = made->post(header_of(e), e.text);
      ASSERT_TRUE(posted.ok());
      e.uid = posted->uid;
      models[a].messages.push_back(e);
    }
    models[a].next_uid = 7;
    areas.push_back(area_open(bases[a].c_str(), AREA_OPEN_EXISTING, AREA_SQUISH));
    ASSERT_NE(areas.back(), nullptr) << api_error;
  }
  std::vector<uint32_t> walked(2, 0);  // the UID each walk stands on
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (AreaHandle* area : areas) ASSERT_EQ(area->operations->lock_area(area), 0);
    for (int k = 0; k < 3; ++k) {
      for (size_t a = 0; a < 2; ++a) {
        const uint32_t expected = models[a].number_from_uid(walked[a], true);
        MessageHandle* m = areas[a]->operations->open_message(areas[a], OPEN_READ, NUMBER_NEXT);
        if (expected == 0) {
          EXPECT_EQ(m, nullptr);
          continue;
        }
        ASSERT_NE(m, nullptr) << "area " << a << ": api_error " << api_error;
        MessageHeader h;
        char text[400];
        const uint32_t got =
            areas[a]->operations->read_message(m, &h, 0, sizeof text, text, 0, nullptr);
        EXPECT_EQ(std::string(h.subject), models[a].at(expected).subject);
        EXPECT_EQ(std::string(text, got), models[a].at(expected).text);
        EXPECT_EQ(areas[a]->current_message, expected);
        walked[a] = models[a].at(expected).uid;
        areas[a]->operations->close_message(m);
      }
    }
    for (AreaHandle* area : areas) ASSERT_EQ(area->operations->unlock_area(area), 0);
    for (size_t a = 0; a < 2; ++a) {
      ForeignSquish foreign(bases[a]);
      Model::Entry e;
      e.subject = "Area " + std::to_string(a) + " tossed " + std::to_string(round);
      e.text = "Tossed\r";
      ASSERT_EQ(foreign.post({"Tosser", "All", e.subject, e.text}, e.uid), Foreign::DONE);
      models[a].messages.push_back(e);
      const uint32_t victim = 1 + (round + a) % models[a].count();
      ASSERT_EQ(foreign.kill(victim), Foreign::DONE);
      models[a].messages.erase(models[a].messages.begin() + (victim - 1));
    }
  }
  for (AreaHandle* area : areas) area->operations->close_area(area);
}

// UID lookups outside the lock after the other program killed messages:
// the records moved down, and the count this process last read still
// takes in the records of zeros the kills left behind them. The messages
// that were there all along are found by their UIDs at their new numbers.
TEST(SquishInterop, UidsOutsideTheLockFindMessagesAfterKills) {
  struct Case {
    std::vector<uint32_t> killed;  // numbers, one kill after the other
    uint32_t uid;
    uint32_t exact, not_below, not_above;
  } cases[] = {
      {{1}, 4, 3, 3, 3},
      {{1, 1}, 4, 2, 2, 2},
      {{1, 1}, 5, 3, 3, 3},
      {{1, 1}, 6, 4, 4, 4},
      {{5, 5}, 3, 3, 3, 3},
      {{5, 5}, 4, 4, 4, 4},
      {{5, 5}, 5, 0, 0, 4},
      {{2, 2, 2}, 5, 2, 2, 2},
      {{1, 1, 1}, 3, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.killed) + " killed, UID " +
                 std::to_string(c.uid));
    testing::TempDir dir("squish_interop");
    const std::string base = dir.file("area");
    OpenOptions options;
    options.kind = AreaKind::SQUISH;
    options.create = true;
    Result<Area> area = open_area(base, options);
    ASSERT_TRUE(area.ok()) << area.error().message();
    for (int k = 1; k <= 6; ++k) {
      Model::Entry e;
      e.subject = "Subject " + std::to_string(k);
      ASSERT_TRUE(area->post(header_of(e), "Text\r").ok());
    }
    ApiSettings settings;
    api_open(settings);
    AreaHandle* handle = area_open(base.c_str(), AREA_OPEN_EXISTING, AREA_SQUISH);
    ASSERT_NE(handle, nullptr) << api_error;
    ForeignSquish foreign(base);
    for (uint32_t n : c.killed) ASSERT_EQ(foreign.kill(n), Foreign::DONE);
    const AreaOperations& op = *handle->operations;
    EXPECT_EQ(op.uid_to_number(handle, c.uid, UID_EXACT), c.exact);
    EXPECT_EQ(op.uid_to_number(handle, c.uid, UID_NOT_BELOW), c.not_below);
    EXPECT_EQ(op.uid_to_number(handle, c.uid, UID_NOT_ABOVE), c.not_above);
    Result<uint32_t> after = area->number_after_uid(c.uid - 1);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, c.not_below);
    op.close_area(handle);
  }
}

// A listing in batches, each under a lock of its own, while the other
// program changes the area between two of them: the next batch, which goes
// on after the UID the last one stopped at, shows the area as the change
// left it (numbers moved down by a kill, a frame reused, a mark set), not
// as the index room and the read-ahead the last lock read held it.
TEST(SquishInterop, BatchesShowChangesMadeBetweenTheirLocks) {
  enum Change { POST, KILL_LISTED, KILL_NEXT, READ_NEXT };
  const std::vector<std::vector<Change>> cases = {
      {POST}, {KILL_LISTED}, {KILL_NEXT}, {READ_NEXT}, {KILL_LISTED, POST, READ_NEXT}};
  for (const std::vector<Change>& changes : cases) {
    SCOPED_TRACE(::testing::PrintToString(changes));
    testing::TempDir dir("squish_interop");
    const std::string base = dir.file("area");
    OpenOptions options;
    options.kind = AreaKind::SQUISH;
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
      Result<Posted> posted = area->post(header_of(e), e.text);
      ASSERT_TRUE(posted.ok());
      e.uid = posted->uid;
      model.messages.push_back(e);
    }
    model.next_uid = model.messages.back().uid + 1;
    // One batch under its own lock, from the message after UID `after`:
    // the UIDs it listed.
    auto batch = [&](uint32_t after, size_t most) {
      std::vector<uint32_t> seen;
      Result<AreaLock> lock = area->lock();
      EXPECT_TRUE(lock.ok());
      Result<uint32_t> from = area->number_after_uid(after);
      EXPECT_TRUE(from.ok());
      if (!from.ok() || *from == 0) return seen;
      HeaderSummary summary;
      EXPECT_TRUE(area->read_summaries(*from, summary, [&](uint32_t n, const Status& read) {
        EXPECT_TRUE(read.ok()) << n;
        EXPECT_LE(n, model.count());
        if (read.ok() && n >= 1 && n <= model.count()) {
          const Model::Entry& e = model.at(n);
          EXPECT_EQ(summary.uid, e.uid);
          EXPECT_EQ(summary.from, e.from);
          EXPECT_EQ(summary.text_length, e.text.size());
        }
        seen.push_back(summary.uid);
        return seen.size() < most;
      }).ok());
      return seen;
    };
    const std::vector<uint32_t> first = batch(0, 3);
    ASSERT_EQ(first.size(), 3u);
    ForeignSquish foreign(base);
    for (Change change : changes) {
      Model::Entry e;
      e.from = "Tosser";
      e.to = "All";
      e.subject = "Tossed";
      e.text = "Tossed text\r";
      // The first message not yet listed.
      const uint32_t next = model.number_from_uid(first.back(), true);
      switch (change) {
        case POST:
          ASSERT_EQ(foreign.post({e.from, e.to, e.subject, e.text}, e.uid),
                    Foreign::DONE);
          model.messages.push_back(e);
          break;
        case KILL_LISTED:
          ASSERT_EQ(foreign.kill(2), Foreign::DONE);
          model.messages.erase(model.messages.begin() + 1);
          break;
        case KILL_NEXT:
          ASSERT_EQ(foreign.kill(next), Foreign::DONE);
          model.messages.erase(model.messages.begin() + (next - 1));
          break;
        case READ_NEXT:
          ASSERT_EQ(foreign.mark_received(next), Foreign::DONE);
          model.messages[next - 1].received = true;
          break;
      }
    }
    std::vector<uint32_t> rest;
    for (const Model::Entry& e : model.messages) {
      if (e.uid > first.back()) rest.push_back(e.uid);
    }
    EXPECT_EQ(batch(first.back(), 100), rest);
    const uint32_t next = model.number_from_uid(first.back(), true);
    Result<Message> m = area->read(next);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->uid(), model.at(next).uid);
    EXPECT_EQ((m->header().attributes & ATTR_RECEIVED) != 0, model.at(next).received);
  }
}

TEST(SquishInterop, AnswersFollowAnotherWriterBetweenSteps) {
  const int steps = steps_per_seed();
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    testing::TempDir dir("squish_interop");
    const std::string base = dir.file("area");
    {
      OpenOptions options;
      options.kind = AreaKind::SQUISH;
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
    if (::testing::Test::HasFailure()) {
      std::cerr << run.recent();
      return;
    }
  }
}

}  // namespace
}  // namespace quillet
