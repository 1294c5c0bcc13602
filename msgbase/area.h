// The modern C++ interface to message areas: open an area by its path (its
// type found from the files, or given), walk its messages in either
// direction, read them, post, kill, keep the high-water mark, and hold the
// area's lock for a run of posts. It stands beside the sixteen-slot
// interface of msgbase.h and reaches the same stores; areas written through
// either are the same areas.
//
//   auto area = quillet::open_area("/var/spool/ftn/echo/local");  // found
//   if (!area) { std::cerr << area.error().message() << '\n'; return 1; }
//   for (const quillet::Message& m : area->messages())  // skips gaps and
//     std::cout << m.number() << ' ' << m.from() << ": "  // deleted ones
//               << m.subject() << '\n';
//   {
//     auto lock = area->lock();        // released at the end of the scope
//     if (!lock) return 1;
//     quillet::MessageHeader header;
//     quillet::copy_header_field(header.from, sizeof header.from, "Ann");
//     auto posted = area->post(header, "Hello.\r",
//                              {"MSGID: 2:250/10 6b27b82e", "TZUTC: 0100"});
//     if (!posted) return 1;          // posted->number, posted->uid
//   }
//   if (auto closed = area->close(); !closed) return 1;
//
// Errors come back as values (Result, Status: platform/status.h), each with
// its kind, the file and the system's reason; nothing is thrown, printed or
// kept in a global. An Area is used by one thread at a time; different
// Areas may be used by different threads at once, and other processes may
// use the same area's files meanwhile.
#ifndef QUILLET_MSGBASE_AREA_H_
#define QUILLET_MSGBASE_AREA_H_

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/export.h"
#include "msgbase/message_header.h"
#include "msgbase/msgid_serial.h"
#include "platform/status.h"

namespace quillet {

class AreaCore;
class MessageCore;

// The highest number a message may have: the three above it stand, in the
// sixteen-slot interface, for the current message and its neighbours.
inline constexpr uint32_t HIGHEST_NUMBER = 0xFFFFFFFCu;

// The kinds of area.
enum class AreaKind : uint16_t {
  MSG,     // a directory of numbered *.msg files
  SQUISH,  // AREA.sqd and AREA.sqi beside each other
  JAM,     // AREA.jhr, .jdt, .jdx and .jlr beside each other
};

struct OpenOptions {
  // The kind of area; none: found from what is on disk (AREA.sqd and
  // AREA.sqi make a Squish area, AREA.jhr a JAM area, a directory a *.MSG
  // area).
  std::optional<AreaKind> kind;
  // Create the area when it is missing (of `kind`, which must be given);
  // with `recreate` as well, a Squish or JAM area that exists is emptied.
  bool create = false;
  bool recreate = false;
  // A *.MSG echo area: message 1 keeps the high-water mark, and new
  // messages start at 2.
  bool echo = false;
  // *.MSG: the zone of the addresses that no INTL line gives. None: the
  // zone of each message's own MSGID line when reading (else 0), and of
  // the posted message's MSGID line when posting (else 0).
  std::optional<uint16_t> default_zone;
  // How long a post or a kill waits for another process's lock.
  int lock_wait_ms = 30000;
};

// One message as read from an area. A value: it holds its header, control
// lines and text, and outlives the area it came from.
class QUILLET_API Message {
 public:
  Message() = default;
  // A copy's control lines point into its own copy of the entries.
  Message(const Message& other) { *this = other; }
  Message(Message&& other) noexcept { *this = std::move(other); }
  Message& operator=(const Message& other);
  Message& operator=(Message&& other) noexcept;

  uint32_t number() const { return number_; }
  uint32_t uid() const { return uid_; }
  const MessageHeader& header() const { return header_; }
  // The header's names and subject, up to their NUL.
  std::string_view from() const;
  std::string_view to() const;
  std::string_view subject() const;
  // The control lines ("MSGID: 2:250/10 6b27b82e"), without their SOH.
  const std::vector<std::string_view>& control() const { return lines_; }
  // The text as stored, lines separated by CR; empty when the walk was
  // asked for headers only.
  std::string_view text() const { return text_; }
  // The length of the text, read or not.
  uint32_t text_length() const { return text_length_; }

 private:
  friend class MessageReader;
  friend class MessageRange;
  friend class Area;
  void set_lines();

  uint32_t number_ = 0;
  uint32_t uid_ = 0;
  MessageHeader header_;
  std::string control_;  // SOH-separated
  std::vector<std::string_view> lines_;  // into control_
  std::string text_;
  uint32_t text_length_ = 0;
};

// What a listing shows of a message, and no more: a walk through a large
// area reads this for every message, and a store that can fills it from
// its bytes where they lie, without a Message or a copy. The views point
// into the area's room or into this summary's own; they stay valid until
// the next read into this summary or the next call on the area, and the
// summary stays where it is made (it is neither copied nor moved).
class QUILLET_API HeaderSummary {
 public:
  // Out of line, so that the room's layout stays the library's own.
  HeaderSummary();
  ~HeaderSummary();
  HeaderSummary(const HeaderSummary&) = delete;
  HeaderSummary& operator=(const HeaderSummary&) = delete;

  uint32_t number = 0;
  uint32_t uid = 0;
  DateStamp date_written;
  // As Message::from(), to() and subject() give them.
  std::string_view from;
  std::string_view to;
  std::string_view subject;
  // The first control line that names a charset ("CHRS: CP866 2" or a
  // "CHARSET:" line), without its SOH; empty when none does.
  std::string_view charset_line;
  // As Message::text_length() gives it.
  uint32_t text_length = 0;

 private:
  friend class Area;
  // The header read whole, for a store that has no leaner way.
  Message room_;
};

// What Area::read_summaries hands each message to: its number, and how its
// read into the summary went (read_summary's status); false ends the walk.
using SummaryVisit = std::function<bool(uint32_t number, const Status& read)>;

// A Squish area's message limit: at most `limit` messages, the purge that
// makes room for a new one keeping the first `skip`. 0 and 0: no limit.
struct MessageLimits {
  uint32_t limit = 0;
  uint32_t skip = 0;
};

// What a post made.
struct Posted {
  uint32_t number = 0;
  uint32_t uid = 0;
};

enum class Direction { FORWARD, BACKWARD };

// What a walk reads of each message.
enum class Parts { ALL, HEADERS };  // HEADERS: header and control lines

class Area;

// A message opened for reading by Area::open_message: reached (its file
// opened, its frame found), and read by read(). Area::read is the two steps
// in one; a caller that reports them apart takes them one by one. Closed
// when it goes out of scope, which must come before its Area is closed,
// moved or destroyed.
class QUILLET_API OpenMessage {
 public:
  OpenMessage(OpenMessage&&) noexcept;
  OpenMessage& operator=(OpenMessage&&) = delete;
  OpenMessage(const OpenMessage&) = delete;
  ~OpenMessage();

  uint32_t number() const { return number_; }
  // The header, control lines and (Parts::ALL) the text. A text that ends
  // before its length says (its file cut short meanwhile) comes back as
  // far as it goes: text().size() then falls short of text_length().
  Result<Message> read(Parts parts = Parts::ALL);

 private:
  friend class Area;
  OpenMessage(Area* area, std::unique_ptr<MessageCore> core, uint32_t number);

  Area* area_;
  std::unique_ptr<MessageCore> core_;
  uint32_t number_;
};

// A new message being posted, made by Area::create_message: given its
// parts by write() and made part of the area by finish(). Area::post is the
// three steps in one; a caller that reports them apart takes them one by
// one. One left unfinished is given up when it goes out of scope (a *.MSG
// area's reserved number is free again); either must come before its Area
// is closed, moved or destroyed.
class QUILLET_API NewMessage {
 public:
  NewMessage(NewMessage&&) noexcept;
  NewMessage& operator=(NewMessage&&) = delete;
  NewMessage(const NewMessage&) = delete;
  ~NewMessage();

  // The header, the text (lines separated by CR) and the control lines
  // ("MSGID: ...", without SOH), in one write.
  Status write(const MessageHeader& header, std::string_view text,
               const std::vector<std::string_view>& control = {});
  // Closes the message: once this returns it is whole and on the device,
  // with the number and UID it has in the area. Called after a failed
  // write as well, it still closes the message, and reports why it failed.
  Result<Posted> finish();

 private:
  friend class Area;
  NewMessage(Area* area, std::unique_ptr<MessageCore> core);

  Area* area_;
  std::unique_ptr<MessageCore> core_;
};

// The messages of an area in number order (or the reverse), for a range
// for loop. A message another program deletes while the walk goes on is
// skipped; one that cannot be read ends the walk, and error() says why.
class QUILLET_API MessageRange {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Message;
    using difference_type = std::ptrdiff_t;
    using pointer = const Message*;
    using reference = const Message&;

    iterator() = default;
    const Message& operator*() const { return range_->current_; }
    const Message* operator->() const { return &range_->current_; }
    iterator& operator++() {
      range_->advance();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(const iterator& other) const {
      return done() == other.done();
    }

   private:
    friend class MessageRange;
    explicit iterator(MessageRange* range) : range_(range) {}
    bool done() const { return range_ == nullptr || range_->finished_; }
    MessageRange* range_ = nullptr;
  };

  iterator begin();
  iterator end() { return iterator(); }
  // Why the walk ended early; success when it went through.
  const Status& error() const { return error_; }

 private:
  friend class Area;
  MessageRange(Area* area, Direction direction, Parts parts)
      : area_(area), direction_(direction), parts_(parts) {}
  void advance();

  Area* area_;
  Direction direction_;
  Parts parts_;
  bool started_ = false;
  bool finished_ = false;
  Message current_;
  Status error_;
};

// The area's lock, held while the guard lives (see Area::lock).
class QUILLET_API AreaLock {
 public:
  AreaLock(AreaLock&& other) noexcept : area_(other.area_) {
    other.area_ = nullptr;
  }
  AreaLock& operator=(AreaLock&&) = delete;
  AreaLock(const AreaLock&) = delete;
  // Gives the lock up; what unlock() would report is lost then.
  ~AreaLock();
  // Gives the lock up now, writing what the posts under it left in memory
  // (a Squish area's index records and base header).
  Status unlock();

 private:
  friend class Area;
  explicit AreaLock(Area* area) : area_(area) {}
  Area* area_;
};

class QUILLET_API Area {
 public:
  Area(Area&&) noexcept;
  Area& operator=(Area&&) noexcept;
  Area(const Area&) = delete;
  Area& operator=(const Area&) = delete;
  // Closes the area; what close() would report is lost then.
  ~Area();

  AreaKind kind() const;
  const std::string& path() const;

  // Every message, skipping gaps and deleted ones.
  MessageRange messages(Direction direction = Direction::FORWARD,
                        Parts parts = Parts::ALL);
  // One message by number.
  Result<Message> read(uint32_t number, Parts parts = Parts::ALL);
  // The header, control lines and text length of a message (its text left
  // empty) into `message`, reusing the room it already has: a walk that
  // reads every header of a large area into one Message allocates nothing
  // per message, and a store that can reads only the bytes needed. An error
  // of kind NOT_FOUND (or NONE) as open_message's.
  Status read_header(uint32_t number, Message& message);
  // What a listing shows of a message (see HeaderSummary), exactly as
  // read_header gives it, at a fraction of its cost where the store can.
  // Errors as read_header's.
  Status read_summary(uint32_t number, HeaderSummary& summary);
  // read_summary for every message from `number` on (itself when the area
  // holds it; 0: the first) in number order, as next_number finds them:
  // each into `summary`, then handed to `visit`, until visit answers false
  // or the area ends. A store that can takes them one after another from
  // its index, without a lookup and a call per message, which is what makes
  // a listing of a large area cheap; the summary's views are valid while
  // visit looks at them. A visit may use the area (kill, say): the walk
  // goes on from the message after the one visited, as next_number gives
  // it. Success when the walk ends either way; else why the message after
  // the last one visited could not be found.
  Status read_summaries(uint32_t number, HeaderSummary& summary,
                        const SummaryVisit& visit);
  // The same in two steps: reaching the message, then reading it. An error
  // of kind NOT_FOUND (or NONE) when there is no such message, or another
  // program deleted it.
  Result<OpenMessage> open_message(uint32_t number);
  // Whether the area holds a message of that number.
  Result<bool> contains(uint32_t number);
  // The message after `number` (0: the first) or before it (0: the last);
  // 0 when there is none.
  Result<uint32_t> next_number(uint32_t number);
  Result<uint32_t> previous_number(uint32_t number);
  // The number of the first message whose UID is above `uid`; 0 when there
  // is none. A UID stays with its message while earlier ones are deleted
  // and the numbers shift, so a walk that lets go of the area for a while
  // goes on from here.
  Result<uint32_t> number_after_uid(uint32_t uid);

  // Stores a new message after the highest one: the header, the text (lines
  // separated by CR) and the control lines ("MSGID: ...", without SOH).
  // It is whole and on the device when this returns.
  Result<Posted> post(const MessageHeader& header, std::string_view text,
                      const std::vector<std::string_view>& control = {});
  // The same in steps: making the message (a *.MSG area reserves its
  // number, a Squish area waits for its lock), then write and finish.
  Result<NewMessage> create_message();
  Status kill(uint32_t number);

  // The high-water mark as a message number (0: none), and setting it; a
  // mark that is set is stored by close().
  Result<uint32_t> high_water();
  Status set_high_water(uint32_t number);

  // How many messages the area holds; cheap where the store keeps the count.
  Result<uint32_t> count();
  // The highest message number.
  uint32_t highest() const;

  // The message limit of a Squish area, and setting it (stored at once);
  // BAD_ARGUMENT in an area of another kind, or for a pair that would never
  // purge (one limits_settable refuses).
  Result<MessageLimits> limits();
  Status set_limits(const MessageLimits& limits);

  // Keeps other writers out while the guard lives, so that a run of posts
  // pays for the lock once; in a Squish area they reach the index at the
  // unlock. A *.MSG area needs no lock: its guard does nothing.
  Result<AreaLock> lock();

  // Closes the area, writing what it still holds (a changed mark).
  Status close();

 private:
  friend class MessageRange;
  friend class AreaLock;
  friend class OpenMessage;
  friend class NewMessage;
  friend QUILLET_API Result<Area> open_area(const std::string& path,
                                            const OpenOptions& options);
  Area(std::unique_ptr<AreaCore> core, const OpenOptions& options);
  // A read through an opened message, as every store can.
  Result<Message> read_opened(uint32_t number, Parts parts);

  std::unique_ptr<AreaCore> core_;
  OpenOptions options_;
};

// Opens the area at `path`: a *.MSG area's directory, or a Squish or JAM
// area's path without extension.
QUILLET_API Result<Area> open_area(const std::string& path,
                                   const OpenOptions& options = {});

// The kind of area that stands at `path`, as open_area finds it without a
// kind given; none when nothing is there.
QUILLET_API std::optional<AreaKind> find_area_kind(const std::string& path);

// The kind's name for people: "*.MSG", "Squish", "JAM".
QUILLET_API const char* area_kind_name(AreaKind kind);

// Whether an area that keeps a message limit takes this pair: 0 and 0 (no
// limit), or a limit with a skip of at most the limit less 2. The format
// reads any other pair as no limit at all, so one set would look done and
// purge nothing.
QUILLET_API bool limits_settable(const MessageLimits& limits);

// Whether a message is the one a *.MSG area keeps its high-water mark in
// (message 1, known by its names). set_high_water writes that message
// whatever message 1 held, so a program that sets the mark in a *.MSG area
// looks first whether message 1 is this one or missing.
QUILLET_API bool holds_high_water_mark(const Message& message);

// The next MSGID serial of this machine (msgid_serial.h): above every one
// handed out before, from the serial file (`serial_file`, or the default
// place), recorded there durably before it is returned. When no serial file
// can be used, the clock's, with from_file false and the reason in problem.
QUILLET_API MsgidSerial next_serial(const std::string& serial_file = "");

}  // namespace quillet

#endif  // QUILLET_MSGBASE_AREA_H_
