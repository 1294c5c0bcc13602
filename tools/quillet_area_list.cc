// quillet-area list: one line per message.
//
// The walk goes in batches, each under the area's lock: while it holds the
// lock no other program changes the area, so a store may serve the walk
// from large reads of its files (a Squish area reads its data file ahead
// and holds its index in memory) and still show what is on disk. A batch
// lets the lock go after a few milliseconds, and at least long enough to
// repay many times what taking the lock cost, so that a writer never waits
// long. Its lines are printed after the lock is given up: a reader of the
// output that stops reading must not keep writers out. Between batches
// other programs may post, kill or purge; the next batch goes on after the
// UID of the last message shown, which stays with its message while the
// numbers shift. An area whose lock cannot be had (files opened for
// reading only, another program holding it longer than a writer would
// wait) is listed as before, message by message without the lock, where a
// kill by another program can shift the numbers between a message's frame
// and its index entry.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/quillet_area.h"
#include "tools/quillet_area_json.h"

namespace quillet {

namespace {

using Clock = std::chrono::steady_clock;

// A damaged count (a base header claiming millions of messages that are
// not there) would otherwise print one error for every message it claims.
constexpr int UNREADABLE_IN_A_ROW = 100;

// The shortest batch, and how many times what its lock cost a batch lasts
// at least.
constexpr Clock::duration BATCH_LEAST = std::chrono::milliseconds(5);
constexpr int BATCH_LOCK_SHARE = 8;
// The clock is asked once every this many messages.
constexpr uint32_t BATCH_CLOCK_STEP = 64;

// A line put together in place and added to the output at once: a walk
// through a large area makes a line per message, and a dozen small
// appends cost more than the line itself. A text longer than the room left
// (a name decoded from its charset may outgrow its field) goes to the
// output after what the line holds so far.
class LinePiece {
 public:
  explicit LinePiece(std::string& out) : out_(out) {}
  LinePiece(const LinePiece&) = delete;  // end_ points into its own line
  LinePiece& operator=(const LinePiece&) = delete;
  ~LinePiece() { flush(); }
  // After a text there is always room for what may follow it before the
  // next text: a separator, a number and the line's end.
  static constexpr size_t AFTER_TEXT = 16;
  void put(std::string_view text) {
    if (text.size() + AFTER_TEXT > static_cast<size_t>(line_ + sizeof line_ - end_)) {
      flush();
      out_.append(text);
      return;
    }
    std::memcpy(end_, text.data(), text.size());
    end_ += text.size();
  }
  void put(char c) { *end_++ = c; }
  void put_number(uint32_t value) {
    end_ = std::to_chars(end_, end_ + 10, value).ptr;
  }
  void put_stamp(const DateStamp& stamp) {
    char text[64];
    put(std::string_view(text, put_stamp_text(text, stamp)));
  }

 private:
  void flush() {
    out_.append(line_, static_cast<size_t>(end_ - line_));
    end_ = line_;
  }

  std::string& out_;
  // Two numbers, a stamp, the three fields at their longest, the length
  // and the separators: a line of stored names always fits.
  char line_[10 + 1 + 10 + 1 + 63 + 1 + 36 + 1 + 36 + 1 + 72 + 1 + 10 + 1];
  char* end_ = line_;
};

// Tabs separate the fields: the names and subject cannot hold one (the
// stores blank every control character in them), so each line splits
// cleanly on tabs. Appended to out, as a walk through a large area makes a
// line per message. Names and subject are decoded where a CHRS line names
// their charset.
void append_text_line(std::string& out, const HeaderSummary& m) {
  std::optional<ShownTexts> shown;
  std::string_view from = m.from, to = m.to, subject = m.subject;
  if (!m.charset_line.empty()) {
    shown.emplace(shown_texts(m));
    from = shown->from;
    to = shown->to;
    subject = shown->subject;
  }
  LinePiece line(out);
  line.put_number(m.number);
  line.put('\t');
  line.put_number(m.uid);
  line.put('\t');
  line.put_stamp(m.date_written);
  line.put('\t');
  line.put(from);
  line.put('\t');
  line.put(to);
  line.put('\t');
  line.put(subject);
  line.put('\t');
  line.put_number(m.text_length);
  line.put('\n');
}

std::string json_text(const HeaderSummary& m) {
  const ShownTexts shown = shown_texts(m);
  nlohmann::json object = {
      {"number", m.number},
      {"uid", m.uid},
      {"date_written", stamp_text(m.date_written)},
      {"from", shown.from},
      {"to", shown.to},
      {"subject", shown.subject},
      {"text_size", m.text_length},
  };
  return json_line(object);
}

// The walk through the area, and what it has to say: printed at once
// without the lock, held until the lock is given up with it.
class ListWalk {
 public:
  ListWalk(const Invocation& invocation, Area& area)
      : invocation_(invocation), area_(area) {}

  // Walks from message `number` on until the area ends (true) or, with a
  // deadline, until it has passed at a message the next batch can go on
  // after (false).
  bool run(Result<uint32_t> number, std::optional<Clock::time_point> deadline) {
    uint32_t since_clock = 0;
    for (; number.ok() && *number != 0; number = area_.next_number(*number)) {
      visit(*number);
      if (stopped_) return true;
      if (!deadline || !resumable_ || ++since_clock < BATCH_CLOCK_STEP) {
        continue;
      }
      since_clock = 0;
      if (Clock::now() >= *deadline) return false;
    }
    // A listing that stops short because the next message could not be
    // found must not pass for the whole area.
    if (!number.ok()) {
      const std::string which =
          last_number_ == 0 ? "the first message"
                            : "the message after " + std::to_string(last_number_);
      note("cannot find " + which + ": " + reason(number.error()));
      fail();
    }
    return true;
  }

  // Where the next batch begins: after the last message shown. When that
  // message still has its number, nothing before it was deleted, and the
  // walk goes on by number as within a batch.
  Result<uint32_t> resume() {
    Result<uint32_t> still = area_.number_after_uid(last_uid_ - 1);
    if (!still.ok()) return still;
    if (*still == last_number_) return area_.next_number(last_number_);
    return area_.number_after_uid(last_uid_);
  }

  void hold(bool held) { held_ = held; }

  // What a batch held, printed in the order it came.
  void print_held() {
    for (const std::pair<std::string, std::string>& note : held_notes_) {
      if (!note.first.empty()) {
        std::fwrite(note.first.data(), 1, note.first.size(), stdout);
      }
      report_error(note.second);
    }
    held_notes_.clear();
    std::fwrite(lines_.data(), 1, lines_.size(), stdout);
    lines_.clear();
  }

  void note(const std::string& text) {
    if (!held_) {
      report_error(text);
      return;
    }
    held_notes_.emplace_back(std::move(lines_), text);
    lines_.clear();
  }

  int status() const { return status_; }
  void fail() { status_ = EXIT_FAILED; }

 private:
  void visit(uint32_t number) {
    HeaderSummary& message = summary_;
    std::string error;
    const ReadResult read = read_listed_summary(area_, number, message, error);
    resumable_ = false;
    if (read == ReadResult::VANISHED) {
      // Another program's kill or purge: the area is no less sound for it.
      note(error);
      return;
    }
    if (read == ReadResult::OK && message.uid != 0) {
      unreadable_ = 0;
      show(message);
      last_number_ = number;
      last_uid_ = message.uid;
      resumable_ = true;
      return;
    }
    if (read == ReadResult::OK) {
      error = "message " + std::to_string(number) +
              " has UID 0, which no message has: its index entry is damaged";
    }
    note(error);
    status_ = EXIT_FAILED;
    if (++unreadable_ == UNREADABLE_IN_A_ROW) {
      note(std::to_string(UNREADABLE_IN_A_ROW) +
           " messages in a row cannot be read; the area is damaged "
           "(see quillet-area check)");
      stopped_ = true;
    }
  }

  void show(const HeaderSummary& m) {
    if (invocation_.json) {
      lines_ += json_text(m);
    } else {
      append_text_line(lines_, m);
    }
    if (!held_) flush_lines();
  }

  void flush_lines() {
    if (held_ || lines_.empty()) return;
    std::fwrite(lines_.data(), 1, lines_.size(), stdout);
    lines_.clear();
  }

  const Invocation& invocation_;
  Area& area_;
  // Each message is read into the room the last one had.
  HeaderSummary summary_;
  bool held_ = false;
  std::string lines_;
  // Lines before a note, and the note.
  std::vector<std::pair<std::string, std::string>> held_notes_;
  uint32_t last_number_ = 0;
  uint32_t last_uid_ = 0;
  bool resumable_ = false;  // the last message visited was shown
  bool stopped_ = false;
  int unreadable_ = 0;
  int status_ = EXIT_OK;
};

}  // namespace

int run_list(const Invocation& invocation) {
  if (invocation.operands.size() > 1) {
    report_error("list takes only AREA");
    return EXIT_USAGE;
  }
  OpenArea open_area;
  if (int status = open_area.open(invocation); status != EXIT_OK) {
    return status;
  }
  Area& area = *open_area.area;
  ListWalk walk(invocation, area);
  bool locking = true;
  bool first = true;
  for (bool done = false; !done;) {
    std::optional<AreaLock> lock;
    std::optional<Clock::time_point> deadline;
    if (locking) {
      const Clock::time_point asked = Clock::now();
      Result<AreaLock> taken = area.lock();
      if (taken.ok()) {
        lock.emplace(std::move(*taken));
        const Clock::time_point held = Clock::now();
        deadline = held + std::max(BATCH_LEAST, (held - asked) * BATCH_LOCK_SHARE);
      } else {
        locking = false;  // the rest as before, without the lock
      }
    }
    walk.hold(lock.has_value());
    Result<uint32_t> number = first ? area.next_number(0) : walk.resume();
    first = false;
    done = walk.run(number, deadline);
    if (lock) {
      if (Status unlocked = lock->unlock(); !unlocked.ok()) {
        walk.note("cannot unlock the area " + open_area.name + ": " +
                  reason(unlocked.error()));
        walk.fail();
        locking = false;
      }
      walk.hold(false);
      walk.print_held();
    }
  }
  int status = walk.status();
  if (!open_area.close()) status = EXIT_FAILED;
  return status;
}

}  // namespace quillet
