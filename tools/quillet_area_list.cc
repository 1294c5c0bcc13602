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
#include <memory>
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

// The lines of a walk, in pieces kept from batch to batch: a batch under
// the lock holds all of its lines until the lock is given up, megabytes of
// them in a large area, which one growing string would copy at every
// doubling and take in fresh pages from the system at every batch. A line
// is put together in place, in room asked for once.
class LineStore {
 public:
  static constexpr size_t PIECE = 256 * 1024;

  // Room for count bytes (at most PIECE) at the end, to be filled and
  // given back through done_to.
  char* room(size_t count) {
    if (static_cast<size_t>(limit_ - end_) < count) next_piece();
    return end_;
  }
  void done_to(char* end) { end_ = end; }

  void append(std::string_view text) {
    while (!text.empty()) {
      char* at = room(1);
      const size_t n = std::min(text.size(), static_cast<size_t>(limit_ - at));
      std::memcpy(at, text.data(), n);
      end_ = at + n;
      text.remove_prefix(n);
    }
  }

  // What it holds, handed to write(bytes, count) piece by piece; it holds
  // nothing afterwards.
  template <typename Write>
  void drain(Write write) {
    for (size_t i = 0; i < current_; ++i) write(pieces_[i].get(), filled_[i]);
    if (end_ != nullptr) {
      char* start = pieces_[current_].get();
      if (end_ != start) write(start, static_cast<size_t>(end_ - start));
    }
    current_ = 0;
    end_ = pieces_.empty() ? nullptr : pieces_[0].get();
    limit_ = end_ == nullptr ? nullptr : end_ + PIECE;
  }

  std::string take() {
    std::string all;
    drain([&](const char* bytes, size_t count) { all.append(bytes, count); });
    return all;
  }

 private:
  void next_piece() {
    if (end_ != nullptr) {
      filled_[current_] = static_cast<size_t>(end_ - pieces_[current_].get());
      ++current_;
    }
    if (current_ == pieces_.size()) {
      // Not zeroed: every byte handed out is written before it is read.
      pieces_.emplace_back(new char[PIECE]);
      filled_.push_back(0);
    }
    end_ = pieces_[current_].get();
    limit_ = end_ + PIECE;
  }

  std::vector<std::unique_ptr<char[]>> pieces_;
  std::vector<size_t> filled_;  // of each piece before current_
  size_t current_ = 0;
  char* end_ = nullptr;
  char* limit_ = nullptr;
};

// Tabs separate the fields: the names and subject cannot hold one (the
// stores blank every control character in them), so each line splits
// cleanly on tabs. Names and subject are decoded where a CHRS line names
// their charset.
void append_text_line(LineStore& out, const HeaderSummary& m) {
  std::optional<ShownTexts> shown;
  std::string_view from = m.from, to = m.to, subject = m.subject;
  if (!m.charset_line.empty()) {
    shown.emplace(shown_texts(m));
    from = shown->from;
    to = shown->to;
    subject = shown->subject;
  }
  char stamp[64];
  const size_t stamp_length = put_stamp_text(stamp, m.date_written);
  // Three numbers, the stamp, the texts and the tabs and the line's end.
  const size_t most =
      3 * 10 + stamp_length + from.size() + to.size() + subject.size() + 7;
  if (most > LineStore::PIECE) {
    std::string line;
    line.append(std::to_string(m.number)).append(1, '\t');
    line.append(std::to_string(m.uid)).append(1, '\t');
    line.append(stamp, stamp_length).append(1, '\t');
    line.append(from).append(1, '\t').append(to).append(1, '\t');
    line.append(subject).append(1, '\t');
    line.append(std::to_string(m.text_length)).append(1, '\n');
    out.append(line);
    return;
  }
  char* at = out.room(most);
  auto put = [&at](std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  auto put_number = [&at](uint32_t value) {
    at = std::to_chars(at, at + 10, value).ptr;
  };
  put_number(m.number);
  *at++ = '\t';
  put_number(m.uid);
  *at++ = '\t';
  put(std::string_view(stamp, stamp_length));
  *at++ = '\t';
  put(from);
  *at++ = '\t';
  put(to);
  *at++ = '\t';
  put(subject);
  *at++ = '\t';
  put_number(m.text_length);
  *at++ = '\n';
  out.done_to(at);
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
    if (number.ok() && *number != 0) {
      uint32_t since_clock = 0;
      bool paused = false;
      Status walked = area_.read_summaries(
          *number, summary_, [&](uint32_t at, const Status& read) {
            visit(at, read);
            if (stopped_) return false;
            if (!deadline || !resumable_ || ++since_clock < BATCH_CLOCK_STEP) {
              return true;
            }
            since_clock = 0;
            paused = Clock::now() >= *deadline;
            return !paused;
          });
      if (paused) return false;
      if (stopped_) return true;
      if (!walked.ok()) number = walked.error();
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
    write_lines();
  }

  void note(const std::string& text) {
    if (!held_) {
      report_error(text);
      return;
    }
    held_notes_.emplace_back(lines_.take(), text);
  }

  int status() const { return status_; }
  void fail() { status_ = EXIT_FAILED; }

 private:
  void visit(uint32_t number, const Status& status) {
    HeaderSummary& message = summary_;
    std::string error;
    const ReadResult read = listed_summary_result(number, status, error);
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
      lines_.append(json_text(m));
    } else {
      append_text_line(lines_, m);
    }
    if (!held_) flush_lines();
  }

  void flush_lines() {
    if (!held_) write_lines();
  }

  void write_lines() {
    lines_.drain([](const char* bytes, size_t count) {
      std::fwrite(bytes, 1, count, stdout);
    });
  }

  const Invocation& invocation_;
  Area& area_;
  // Each message is read into the room the last one had.
  HeaderSummary summary_;
  bool held_ = false;
  LineStore lines_;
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
