// The store-independent core interface: what every store (*.MSG in
// msgstore/, Squish in squish/, JAM in jam/) implements, and what both the
// modern API (msgbase/area.h) and the sixteen-slot façade (msgbase/msgbase.h,
// msgbase/facade_*.cc) are written against. A store is a pair of classes:
// an AreaCore for an open area and a MessageCore for an open message, both
// owned by their callers through std::unique_ptr, plus an entry in the
// store table (msgbase/stores.h) that says how to find, open and create its
// areas.
//
// The contract, for every store:
//
//  - Errors. Every operation that can fail returns a Status or a Result.
//    Its Error's kind is the interface's code for the failure (BAD_FILE,
//    NO_SPACE, NOT_FOUND...), its system error and file the cause when a
//    system call failed, its detail a store's own reason (JOURNAL_MISMATCH).
//    ErrorKind::NONE means the store failed without a code to give (the
//    façade then leaves api_error as it was). A core never prints, exits,
//    throws on purpose or keeps an error for later; it may let std::bad_alloc
//    through, and its callers turn that into NO_MEMORY.
//
//  - Failure leaves things as they were. An operation that fails has changed
//    nothing on disk that a reader could see, or has changed it whole (a
//    crash at any system call leaves the old state or the new one), and has
//    put its in-memory state back to match. The one exception is a store
//    that cannot undo a half-made change: it marks itself unusable and
//    refuses every later write, and the next writer's recovery settles the
//    files.
//
//  - Numbers. Message numbers run from 1; NUMBER_CURRENT, NUMBER_PREVIOUS
//    and NUMBER_NEXT (msgbase.h) open the current message and its
//    neighbours. A store's numbers may have gaps (*.MSG) or not (Squish);
//    next_number and previous_number walk them either way, skipping gaps
//    and deleted messages. UIDs are a store's own lasting names for its
//    messages, ascending with the numbers (a *.MSG message's UID is its
//    number).
//
//  - Fields. AreaFields holds the numbers the sixteen-slot handle shows.
//    The store keeps them current after every operation; a caller may set
//    current_message and high_water_mark between operations (the façade
//    copies them from the handle) and the store takes them as they stand.
//
//  - Threads. An AreaCore and its MessageCores are used by one thread at a
//    time; different areas may be used by different threads at once. Other
//    processes may use the same area's files at the same moment: each store
//    guards its files as its format allows (Squish: the record lock on byte
//    0 of the data file; *.MSG: exclusive links of finished files).
//
//  - Lifetime. Every MessageCore of an area is closed (or destroyed) before
//    the area is. close() reports what the destructor would only try; a
//    MessageCore or AreaCore destroyed without close() gives up its files
//    without reporting.
#ifndef QUILLET_MSGBASE_AREA_CORE_H_
#define QUILLET_MSGBASE_AREA_CORE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "msgbase/area.h"  // AreaKind, MessageLimits
#include "msgbase/message_header.h"
#include "platform/platform.h"
#include "platform/status.h"

namespace quillet {

// How area_open treats an area that is not there (the interface's modes).
enum class OpenMode : uint16_t {
  EXISTING = 0,        // fail with NOT_FOUND
  CREATE = 1,          // create it anew (a Squish area: emptied)
  OPEN_OR_CREATE = 2,  // open it, creating it when missing
};

// What an area is opened with. Every store takes the same record and ignores
// what does not concern it.
struct AreaOptions {
  // The platform the area's files are reached through; none: the standard
  // one.
  Platform* platform = nullptr;
  // An echo (conference) area. *.MSG: message 1 holds the high-water mark
  // and new messages start at 2.
  bool echo = false;
  // *.MSG: false for a caller that only posts, which then learns the
  // highest number without the size of every file; message_count reads
  // FAILED_32 until count() or an operation needs the list of numbers.
  bool counted = true;
  // *.MSG: the zone assumed where a message stores none (both addresses of
  // a header read, the high-water-mark message, and the test for an INTL
  // line when writing). Can be changed while the area is open.
  uint16_t default_zone = 0;
  // How long a writer waits for another process's lock before it gives up
  // (Squish: with BAD_FILE, having changed nothing).
  int lock_wait_ms = 30000;
  // Squish: a cached index must stay below this many bytes; the format's
  // 32-bit offsets make this the largest copy it could ever need.
  uint32_t index_cache_limit = 0xFFFFFFFFu;

  Platform& platform_or_standard() const {
    return platform != nullptr ? *platform : Platform::standard();
  }
};

// The numbers of an open area that the sixteen-slot handle shows.
struct AreaFields {
  uint32_t message_count = 0;    // FAILED_32 in an uncounted *.MSG area
  uint32_t current_message = 0;  // 0: none
  uint32_t highest_message = 0;
  // The store's own form of the mark: a Squish UID, a *.MSG message number
  // (FAILED_32 until it is known).
  uint32_t high_water_mark = 0;
  bool locked = false;  // between lock() and unlock()
};

// What read() fills. Absent buffers (or sizes of 0) skip their part.
struct ReadRequest {
  MessageHeader* header = nullptr;
  uint32_t offset = 0;  // where in the text reading starts
  char* text = nullptr;
  uint32_t text_size = 0;
  char* control = nullptr;  // the SOH-separated form of control_info.h
  uint32_t control_size = 0;
};

// What write() writes. The header, the text and the control information may
// each be absent. total_length is the length the text will have in the end
// when it is written in several calls (a store may reserve room for it).
struct WriteRequest {
  bool append = false;  // add the text after what is there
  const MessageHeader* header = nullptr;
  const char* text = nullptr;
  uint32_t text_length = 0;
  uint32_t total_length = 0;
  const char* control = nullptr;
  uint32_t control_length = 0;
};

// What read_header fills, without the text: into room the caller keeps
// from one message to the next, so that a walk through a large area makes
// no allocation per message.
class HeaderSummary;

struct HeaderRead {
  MessageHeader* header = nullptr;
  std::string* control = nullptr;  // the SOH-separated entries, as read()
  uint32_t uid = 0;
  uint32_t text_length = 0;
};

class MessageCore {
 public:
  virtual ~MessageCore() = default;

  // Finishes the message: a new one becomes part of the area (whole, and
  // durable), an existing one that was written is made durable.
  virtual Status close() = 0;

  // Header, control information and text from the offset on; the count of
  // text bytes placed in the buffer. A store fills the header also when it
  // finds the rest unreadable.
  virtual Result<uint32_t> read(const ReadRequest& request) = 0;
  virtual Status write(const WriteRequest& request) = 0;

  virtual Status set_position(uint32_t position) = 0;
  virtual uint32_t position() const = 0;
  virtual Result<uint32_t> text_length() = 0;
  virtual Result<uint32_t> control_length() = 0;

  // The message's number and UID: for a new message, those it got once it
  // was written (Squish) or closed (*.MSG); 0 before.
  virtual uint32_t number() const = 0;
  virtual uint32_t uid() const = 0;
};

class AreaCore {
 public:
  virtual ~AreaCore() = default;

  virtual AreaKind kind() const = 0;
  // The name the area was opened under (a directory, or a path without
  // extension).
  const std::string& path() const { return path_; }
  const AreaFields& fields() const { return fields_; }
  // For the façade: current_message and high_water_mark as a caller left
  // them in its handle.
  AreaFields& fields() { return fields_; }
  void set_default_zone(uint16_t zone) { options_.default_zone = zone; }
  const AreaOptions& options() const { return options_; }
  AreaOptions& options() { return options_; }

  // Closes the area, writing what it still holds (a changed mark, a
  // merged base header). MESSAGES_OPEN while a message of it is open: the
  // area then stays open and usable. Any other failure closes it all the
  // same; nothing may be called on it afterwards.
  virtual Status close() = 0;

  // Opens a message: mode OPEN_CREATE with number 0 makes a new message
  // after the highest one, with another number one that replaces (or takes)
  // that number; the other modes open an existing message by number or by
  // NUMBER_CURRENT, NUMBER_PREVIOUS or NUMBER_NEXT, and make it current.
  virtual Result<std::unique_ptr<MessageCore>> open_message(uint16_t mode,
                                                            uint32_t number) = 0;
  virtual Status kill(uint32_t number) = 0;

  // Keeps other writers out until unlock(), so that a run of posts costs
  // one lock (a store without such a lock succeeds and does nothing).
  virtual Status lock() = 0;
  virtual Status unlock() = 0;

  // The UID of a message; an error of kind NONE (or NOT_FOUND) when there is
  // no such message.
  virtual Result<uint32_t> number_to_uid(uint32_t number) = 0;
  // The message for a UID (match: UID_EXACT, UID_NOT_BELOW, UID_NOT_ABOVE);
  // 0 when none matches.
  virtual Result<uint32_t> uid_to_number(uint32_t uid, uint16_t match) = 0;
  // The high-water mark as a message number (0: none), and setting it.
  virtual Result<uint32_t> high_water() = 0;
  virtual Status set_high_water(uint32_t number) = 0;

  // How many messages the area holds; cheap where the store keeps the count,
  // a scan where it does not yet (an uncounted *.MSG area).
  virtual Result<uint32_t> count() = 0;
  // The message after `number` (0: the first) and before it (0: the last),
  // skipping gaps and deleted messages; 0 when there is none.
  virtual Result<uint32_t> next_number(uint32_t number) = 0;
  virtual Result<uint32_t> previous_number(uint32_t number) = 0;

  // The header, control information, UID and text length of message
  // `number` (no NUMBER_* values), exactly as opening it and reading its
  // header and control information would give them, without opening it: the
  // current message stays where it is. Errors as open_message's. False
  // (and nothing filled) from a store that has no cheaper way than opening
  // the message; the caller then opens it.
  virtual Result<bool> read_header(uint32_t /*number*/, HeaderRead& /*out*/) {
    return false;
  }

  // What a listing shows of message `number` (no NUMBER_* values), into
  // `out` but for its number, exactly as read_header would give it, the
  // views into the store's own room (valid until the next call). False (and
  // nothing filled) from a store that has no leaner way for this message;
  // the caller then reads the header. Errors as read_header's.
  virtual Result<bool> read_summary(uint32_t /*number*/, HeaderSummary& /*out*/) {
    return false;
  }

  // How far read_summaries went: the first message it did not visit (0:
  // the area ended), and whether visit ended the walk there.
  struct SummaryRun {
    uint32_t next = 0;
    bool stopped = false;
  };
  // read_summary for message `number` (one the area holds) and those after
  // it, each into `out` with its number and handed to `visit` with a
  // success, for as long as the store has its lean way for them and visit
  // answers true. It stops at a message it cannot take so (none: a store
  // without a lean way), which the caller then reads by read_summary and
  // its fallback. Checks what it relies on again for every message, as a
  // visit may have changed the area.
  virtual SummaryRun read_summaries(uint32_t number, HeaderSummary& /*out*/,
                                    const SummaryVisit& /*visit*/) {
    return {number, false};
  }

  // The message limit, for stores that have one; BAD_ARGUMENT elsewhere.
  virtual Result<MessageLimits> limits() {
    return Error(ErrorKind::BAD_ARGUMENT);
  }
  virtual Status set_limits(const MessageLimits&) {
    return Error(ErrorKind::BAD_ARGUMENT);
  }

 protected:
  AreaCore(std::string path, const AreaOptions& options)
      : path_(std::move(path)), options_(options) {}
  Platform& platform() const { return options_.platform_or_standard(); }

  std::string path_;
  AreaOptions options_;
  AreaFields fields_;
};

}  // namespace quillet

#endif  // QUILLET_MSGBASE_AREA_CORE_H_
