// The Squish store's core: an open area (SquishArea) and an open message
// (SquishMessage), implementing the core interface of msgbase/area_core.h.
// The on-disk records are in squish_format.h.
//
// Files of the store, one concern each:
//   squish_format.h/.cc  the on-disk records, names, bounds and hash_name
//   squish_area.cc       open and close, the base header and its merge
//   squish_change.cc     how changes reach the disk: the plain append, the
//                        journaled change, the lock and what a writer does
//                        on taking it
//   squish_frames.cc     frame headers, links and the free chain
//   squish_index.cc      the index and its cache
//   squish_chain.cc      kill, lock and unlock
//   squish_allocate.cc   the choice of a frame: purge, reuse, append
//   squish_write.cc      open_message (create), write, close
//   squish_read.cc       open_message (other modes), read, UIDs and the
//                        high-water mark
//   squish_repair.cc     the rebuild of a damaged area
#ifndef QUILLET_SQUISH_SQUISH_AREA_H_
#define QUILLET_SQUISH_SQUISH_AREA_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/area_core.h"
#include "msgbase/coding.h"
#include "msgbase/msgbase.h"  // the open modes, special numbers, FAILED_32
#include "msgbase/recycled.h"
#include "platform/file.h"
#include "platform/rollback_journal.h"
#include "squish/squish_format.h"

namespace quillet {

// A status that a failed system call left (its errno kept), as against one
// that says what a read found wrong in the files.
inline bool failed_call(const Status& status) {
  return !status.ok() && status.error().system_error() != 0;
}

// The cached index grows in steps of at least this many bytes (16 records).
constexpr uint32_t INDEX_GROWTH = 192;
// The largest cached index (AreaOptions::index_cache_limit by default).
constexpr uint32_t INDEX_CACHE_LIMIT = 0xFFFFFFFFu;
// How long a writer waits for another process's record lock by default.
constexpr int AREA_LOCK_WAIT_MS = 30000;

// The two files of an area, as a change and its journal number them
// (squish_format.h says why the index comes first).
constexpr size_t SQUISH_INDEX = JOURNAL_INDEX_FILE;
constexpr size_t SQUISH_DATA = JOURNAL_DATA_FILE;

// Bounds of the body bytes read with a frame header: a span never grows
// past SPAN_LARGEST (the rest of a long text goes straight into the
// caller's buffer), and frames whose header is followed by a gap of more
// than SPAN_HEADER_GAP bytes are read without one.
constexpr uint32_t SPAN_FIRST = 4096;
constexpr uint32_t SPAN_SMALLEST = 1024;
constexpr uint32_t SPAN_LARGEST = 16384;
constexpr uint32_t SPAN_HEADER_GAP = 1024;

// The read-ahead of the data file under lock_area: a read that goes on
// past the start of the last one (to at most READ_AHEAD_GAP bytes past its
// end) fills READ_AHEAD_SIZE bytes at once, so that a walk through the area in
// file order costs one system call per window, not one per message.
constexpr size_t READ_AHEAD_SIZE = 128 * 1024;
constexpr uint64_t READ_AHEAD_GAP = 64 * 1024;

// The write-behind of the data file under lock_area: frames appended at
// data_end gather in memory and reach the file in writes of up to this many
// bytes (see SquishArea::write_behind).
constexpr size_t WRITE_BEHIND_SIZE = 256 * 1024;

// uid_to_number outside the lock reads the index this many records (3 KiB)
// at a time, around the record it guesses holds the UID.
constexpr uint32_t UID_SEARCH_BLOCK = 256;

// Opens, creates (mode CREATE: both files anew, emptied) or opens and
// creates when missing the area whose files are path.sqd and path.sqi.
Result<std::unique_ptr<AreaCore>> open_squish_area(const std::string& path,
                                                   OpenMode mode,
                                                   const AreaOptions& options);
// Whether both files stand under the name (found without regard to case).
bool squish_area_found(Platform& platform, const std::string& path);

// What a repair found and did.
struct RepairReport {
  bool changed = false;          // the area was rewritten
  uint32_t kept_messages = 0;
  std::vector<std::string> dropped;     // what was given up, and why
  std::vector<std::string> renumbered;  // messages given a new UID
  std::vector<std::string> notes;       // what became of a journal
  std::vector<std::string> copies;      // the copies of the original files
};

// Rebuilds a damaged area from the frames that can be read (see
// squish_repair.cc), keeping copies of the original files beside them; a
// sound area is left alone. The error's file and action say what failed.
Status repair_squish_area(Platform& platform, const std::string& path,
                          int lock_wait_ms, RepairReport& report);

// What this process's own operations change in the area when they write
// a frame's body: every first write of a message moves next_uid, and a
// frame can be rewritten by another message only after it was released
// (message_count or the free chain move; a frame taken at data_end was no
// message's before); a rewrite through a handle opened later on an
// existing message moves read_opens (a rewrite through the handle itself
// is marked by its written_through). Equal marks mean that this process
// has written no body of a frame that held a message in between.
struct AreaMark {
  uint32_t next_uid = 0;
  uint32_t message_count = 0;
  uint32_t free_chain_head = 0;
  uint32_t free_chain_tail = 0;
  uint32_t read_opens = 0;
  bool operator==(const AreaMark&) const = default;
};

// The frame allocate_frame chose for a new message: its offset and header
// (for a free frame, after joining its neighbours: the joined capacity and
// the next_offset behind the run). Nothing in the area has changed yet.
struct FrameChoice {
  uint32_t offset = 0;
  FrameHeader header;
  bool from_free_chain = false;
  bool joined = false;         // free neighbours were joined to it
  bool absorbed_tail = false;  // the joined run took in free_chain_tail
  uint32_t last_absorbed = 0;  // the last free frame the run took in
};

// The cached index: the records as bytes, of which the first `used` are in
// use (the bytes behind them reach at least to dirty_end: a kill leaves a
// record of zeros there, so that the file keeps its length), the room it
// may fill before it must grow, and the changed part.
struct IndexCache {
  std::vector<uint8_t> bytes;
  uint32_t used = 0;
  uint32_t capacity = 0;
  uint32_t dirty_start = 0;
  uint32_t dirty_end = 0;
};

// The in-memory view of an area that an operation changes: the base-header
// fields, the position, the image last read or written, and the cached
// index from byte cache_from on. Saved before a change and put back when
// the change does not reach the disk, so that memory and files agree.
struct AreaState {
  SquishBaseHeader header;
  AreaFields fields;
  uint32_t cursor_next = 0, cursor_prev = 0, cursor_frame = 0;
  std::array<uint8_t, BASE_HEADER_SIZE> base_image{};
  bool had_cache = false;
  uint32_t cache_from = 0;
  std::vector<uint8_t> cache;  // the cached bytes from cache_from on
  uint32_t index_capacity = 0, index_used = 0;
  uint32_t dirty_start = 0, dirty_end = 0;
};

// What the first write of a message decided before it writes anything: the
// frame, the message it replaces (if any), where its index record goes, and
// what a plain append must put back when it fails half way.
struct WritePlan {
  bool owner = false;      // this write began the change under way
  bool journaled = false;  // the write is part of a journaled change
  FrameChoice choice;
  uint32_t need = 0;       // the bytes the message uses in its frame
  std::optional<FrameHeader> old;  // the frame of the message replaced
  uint32_t old_offset = 0;
  IndexRecord old_record;
  uint32_t position = 0;     // the index position of the record
  uint64_t record_byte = 0;  // and its offset in the index file
  uint32_t tail = 0;         // the message chain's tail before the write
  // For a plain append: the state to put back (the area's append_saved_).
  AreaState* saved = nullptr;
  std::optional<uint64_t> index_before;  // the index length before it
};

class SquishMessage;
struct ReadPart;

// Bytes read from a file into room that a read fills before anything looks
// at it: made without zeroing first, which for a walk through an area would
// cost as much again as the copy from the file.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  using std::allocator<T>::allocator;
  template <typename U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};
using ReadRoom = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

// The bytes open_message reads with a frame header: in room of their own,
// or, under lock_area, left where the read-ahead holds them (in_ahead), so
// that a walk copies each message once, from the read-ahead into the
// caller's buffer.
// A read of a message's header alone brings control information up to this
// long along with the frame header; longer is read after it.
constexpr uint32_t HEADER_CONTROL_ROOM = 192;

struct SpanRead {
  ReadRoom room;
  const uint8_t* in_ahead = nullptr;
  uint32_t body = 0;  // body bytes after the frame header
};

class SquishArea : public AreaCore {
 public:
  SquishArea(const std::string& path, const AreaOptions& options);
  ~SquishArea() override;

  AreaKind kind() const override { return AreaKind::SQUISH; }
  Status close() override;
  Result<std::unique_ptr<MessageCore>> open_message(uint16_t mode,
                                                    uint32_t number) override;
  Status kill(uint32_t number) override;
  Status lock() override;
  Status unlock() override;
  Result<uint32_t> number_to_uid(uint32_t number) override;
  Result<uint32_t> uid_to_number(uint32_t uid, uint16_t match) override;
  Result<uint32_t> high_water() override;
  Status set_high_water(uint32_t number) override;
  Result<uint32_t> count() override { return fields_.message_count; }
  Result<uint32_t> next_number(uint32_t number) override;
  Result<uint32_t> previous_number(uint32_t number) override;
  Result<MessageLimits> limits() override;
  Status set_limits(const MessageLimits& limits) override;
  Result<bool> read_header(uint32_t number, HeaderRead& out) override;
  Result<bool> read_summary(uint32_t number, HeaderSummary& out) override;
  SummaryRun read_summaries(uint32_t number, HeaderSummary& out,
                            const SummaryVisit& visit) override;

  // open_message(mode, NUMBER_NEXT) for a mode other than OPEN_CREATE, in
  // a walk under lock_area whose next frame the read-ahead holds, into
  // `message`: a closed message (of this area or another) kept for its next
  // open, which becomes the message open_message would have made. False,
  // with nothing changed, where the step needs more than that; open_message
  // takes it then.
  bool open_next_held(uint16_t mode, SquishMessage& message);

  // Reconciles memory with the header on disk (counters as differences,
  // the other fields last writer wins) and writes the result. Does nothing
  // while the area is locked unless force.
  Status merge_base_header(bool force);

  // What the tests look at.
  uint32_t next_uid() const { return header_.next_uid; }
  uint32_t message_limit() const { return header_.message_limit; }
  uint32_t purge_skip() const { return header_.purge_skip; }
  uint32_t message_chain_head() const { return header_.message_chain_head; }
  uint32_t lock_count() const { return lock_count_; }
  uint32_t open_messages() const { return open_messages_; }
  bool index_cached() const { return cache_.has_value(); }
  uint32_t cursor_frame() const { return cursor_frame_; }
  uint32_t cursor_next() const { return cursor_next_; }
  uint32_t cursor_prev() const { return cursor_prev_; }
  void set_span_hint(uint32_t hint) { span_hint_ = hint; }
  void set_write_behind_size(size_t size) { behind_limit_ = size; }
  size_t write_behind_held() const { return behind_.size(); }

  // Writes the frames gathered by the write-behind to the data file. Every
  // read of the data file that does not go through area_read (a message's
  // parts read straight from the file) calls it first; area_read and the
  // steps that change the lock or make the file durable do so themselves.
  Status flush_write_behind();

 private:
  friend class SquishMessage;
  friend Result<std::unique_ptr<AreaCore>> open_squish_area(
      const std::string&, OpenMode, const AreaOptions&);

  // ---- squish_area.cc: files and the base header ----
  Status open_files(OpenMode& mode);
  Status reopen_files();
  bool files_still_named();
  Status open_new_or_existing(OpenMode mode);
  Status read_base_header(uint8_t image[BASE_HEADER_SIZE]);
  Status read_disk_header(uint8_t image[BASE_HEADER_SIZE],
                          SquishBaseHeader& header);
  SquishBaseHeader build_base_header() const;
  void load_base_header(const SquishBaseHeader& header);
  Status write_base_header_unless(const uint8_t* disk_image);
  Status write_base_header() { return write_base_header_unless(nullptr); }
  void reload_base_image();
  void restore_disk_header();
  bool base_header_unchanged() const;
  Status merge_read_only(const SquishBaseHeader& built,
                         const SquishBaseHeader& old,
                         const SquishBaseHeader& merged,
                         const uint8_t* disk_image);
  Result<bool> count_fits_files(const SquishBaseHeader& header);
  uint64_t data_file_bound();

  // ---- squish_change.cc: the files through the change under way ----
  File& file(size_t which) {
    return which == SQUISH_DATA ? data_file_ : index_file_;
  }
  std::vector<ChangedFile> changed_files();
  Result<size_t> area_read(size_t which, void* buffer, size_t count,
                           uint64_t offset);
  Result<size_t> read_ahead(void* buffer, size_t count, uint64_t offset);
  Result<const uint8_t*> ahead_view(uint64_t offset, size_t count,
                                    size_t& held);
  bool ahead_serves() const {
    return change_ == nullptr && fields_.locked && lock_count_ > 0;
  }
  void drop_read_ahead() {
    if (ahead_borrower_ != nullptr) keep_borrowed_span();
    ahead_filled_ = 0;
  }
  Status write_behind(const void* bytes, size_t count, uint64_t offset,
                      bool& taken);
  Status write_behind_room(size_t count, uint64_t offset, uint8_t*& room);
  Status data_write_room(size_t count, uint64_t offset, uint8_t*& room);
  Status flush_write_behind_over(uint64_t offset, size_t count);
  uint64_t write_behind_end() const { return behind_start_ + behind_.size(); }
  void drop_write_behind() { behind_.clear(); }
  Status area_write(size_t which, const void* bytes, size_t count,
                    uint64_t offset);
  Result<uint64_t> area_size(size_t which);
  void forget_index_size() { index_size_held_ = false; }
  Status area_commit(size_t which);
  Status recover();
  Status settle();
  Status enter_writer();
  Status leave_writer() { return drop_lock(); }
  Status begin_change(bool& owner);
  Status commit_change();
  void abandon_change();
  bool in_change() const { return change_ != nullptr; }
  AreaState save_state(uint32_t cache_from) const;
  void save_state(uint32_t cache_from, AreaState& state) const;
  void restore_state(const AreaState& state);
  AreaMark mark() const {
    return {header_.next_uid, fields_.message_count, header_.free_chain_head,
            header_.free_chain_tail, read_opens_};
  }

  // ---- squish_frames.cc: frame headers, links, the free chain ----
  Status read_frame_with_body(uint32_t offset, FrameHeader& header,
                              uint8_t* buffer, uint32_t buffer_length,
                              uint32_t* body_got);
  Status read_frame_header(uint32_t offset, FrameHeader& header) {
    return read_frame_with_body(offset, header, nullptr, 0, nullptr);
  }
  Status read_frame_in_ahead(uint32_t offset, FrameHeader& header,
                             uint32_t length, SpanRead& span, bool& served);
  bool frame_placed(uint32_t offset, const FrameHeader* known);
  bool frame_sound(uint32_t offset, const FrameHeader& frame);
  Status frame_from_read(uint32_t offset, const FrameHeader* known,
                         const uint8_t* bytes, size_t arrived, bool with_body,
                         FrameHeader& header, uint32_t* body_got);
  Status write_frame_header(uint32_t offset, FrameHeader& header);
  Status set_next_link(uint32_t offset, uint32_t value);
  Status set_prev_link(uint32_t offset, uint32_t value);
  Status put_on_free_chain(uint32_t offset, FrameHeader& header);
  Result<bool> message_frame_linked(uint32_t offset, const FrameHeader& frame);
  Result<bool> free_tail_usable();
  const FrameHeader* kept_frame(uint32_t offset) const {
    if (lock_count_ == 0 || offset == 0) return nullptr;
    for (size_t i = 0; i < known_offset_.size(); ++i) {
      if (known_offset_[i] == offset) return &known_frame_[i];
    }
    return nullptr;
  }
  // The end a frame may reach: data_end settles nearly every frame without
  // asking the file for its size.
  bool frame_fits(uint64_t end) {
    return end <= header_.data_end || end <= data_file_bound();
  }
  void remember_frame(uint32_t offset, const FrameHeader& frame) {
    if (lock_count_ == 0) return;
    for (size_t i = 0; i < known_offset_.size(); ++i) {
      if (known_offset_[i] == offset) {
        known_frame_[i] = frame;
        return;
      }
    }
    known_offset_[known_next_] = offset;
    known_frame_[known_next_] = frame;
    known_next_ = static_cast<uint8_t>(1 - known_next_);
  }
  void forget_frame(uint32_t offset);
  void forget_known_frames() { known_offset_ = {0, 0}; }

  // ---- squish_index.cc: the index and its cache ----
  Status load_index();
  Status flush_index();
  void drop_index_copy();
  Status read_index_record(uint32_t position, IndexRecord& record);
  Status write_index_record(const IndexRecord& record, uint32_t position);
  bool grow_cache_capacity();
  Status make_index_room(uint64_t byte);
  Status find_message(uint32_t number, bool set_position, uint32_t& offset,
                      IndexRecord* record, FrameHeader& frame,
                      uint8_t* buffer = nullptr, uint32_t buffer_length = 0,
                      uint32_t* body_got = nullptr);
  uint32_t cached_uid(uint32_t position) const {
    return get_u32(cache_->bytes.data() + INDEX_RECORD_SIZE * position +
                   INDEX_MESSAGE_UID);
  }

  // ---- squish_chain.cc: the lock and the kill ----
  Status take_lock();
  Status drop_lock();
  void release_lock();
  Status kill_in_change(uint32_t number);
  void unlink_killed(uint32_t frame, const FrameHeader& h);
  void shift_index(uint64_t byte);
  void move_position_after_kill(uint32_t number);

  // ---- squish_allocate.cc: the choice of a frame ----
  Status allocate_frame(bool is_new, uint32_t total_length,
                        uint32_t control_length, FrameChoice& choice,
                        bool& began);
  Status purge(bool& began);
  Status first_fit(uint64_t need, FrameChoice& choice, bool& found);

  // ---- squish_read.cc ----
  Result<std::unique_ptr<MessageCore>> open_existing(uint16_t mode,
                                                     uint32_t number);
  Result<const uint8_t*> header_in_ahead(uint32_t number, IndexRecord& record,
                                         FrameHeader& frame);
  const uint8_t* header_in_window(uint32_t number, IndexRecord& record,
                                  FrameHeader& frame);
  bool fill_summary(const uint8_t* body, const IndexRecord& record,
                    const FrameHeader& frame, HeaderSummary& out);
  Result<const uint8_t*> read_header_bytes(uint32_t number, IndexRecord& record,
                                           FrameHeader& frame,
                                           uint32_t& control_held);
  uint32_t bytes_held_from(uint64_t at, uint32_t needed, uint32_t got);
  // How a request for a message is served: along the chain from the
  // position, or through the index.
  enum class Route { CURRENT, NEXT, PREVIOUS, INDEX };
  Route route_to(uint32_t number, uint32_t& frame) const;
  uint32_t span_length() const;
  ReadRoom span_buffer() const;
  Status read_along_chain(Route route, uint32_t frame, uint32_t current_frame,
                          FrameHeader& copy, SpanRead& span);
  bool next_in_ahead(uint32_t frame, uint32_t current_frame, FrameHeader& copy,
                     SpanRead& span);
  bool next_held(uint32_t frame, uint32_t current_frame, FrameHeader& copy,
                 const uint8_t*& bytes, uint32_t& body);
  std::unique_ptr<SquishMessage> opened(uint16_t mode, uint32_t number,
                                        Route route, uint32_t frame,
                                        const FrameHeader& copy,
                                        SpanRead& span, uint32_t uid);
  void give_frame(SquishMessage& message, uint32_t frame,
                  const FrameHeader& copy);
  void enter_next(SquishMessage& message, uint32_t frame,
                  const FrameHeader& copy, const uint8_t* bytes, uint32_t body);
  void keep_borrowed_span();
  inline void forget_borrower(SquishMessage* message);
  bool more_frames_fit(uint32_t number) {
    // A sound area holds message_count frames below data_end; that settles
    // nearly every step without asking the file, and one damaged field of
    // the two is not enough to let a loop run on.
    uint64_t cheap = frames_fit(header_.data_end, MESSAGE_HEADER_SIZE) - 1;
    if (cheap > fields_.message_count) cheap = fields_.message_count;
    return number <= cheap || more_frames_fit_in_file(number);
  }
  bool more_frames_fit_in_file(uint32_t number);
  Result<uint32_t> search_uid(uint32_t uid, uint16_t match, uint32_t records);
  using PositionStamp = std::array<uint32_t, 7>;
  PositionStamp position_stamp() const {
    return {fields_.message_count,      header_.next_uid,
            header_.data_end,           header_.free_chain_head,
            header_.free_chain_tail,    header_.message_chain_head,
            header_.message_chain_tail};
  }
  void note_position(uint32_t uid);
  // Field by field: asked at every step of a walk, where a call to compare
  // the bytes would cost more than the comparison.
  bool position_current() const {
    const PositionStamp now = position_stamp();
    for (size_t i = 0; i < now.size(); ++i) {
      if (now[i] != position_stamp_[i]) return false;
    }
    return true;
  }
  Status step_through_index(Route route, uint32_t& frame, FrameHeader& copy,
                            SpanRead& span);

  // The files of the area, found under these names, and the journal's.
  File data_file_;
  File index_file_;
  std::string data_name_;
  std::string index_name_;
  std::string journal_path_;
  // What a stat of each open file said at opening (its identity): set by
  // the open of an existing area, dropped when the files are opened again.
  EntryStatus data_status_;
  EntryStatus index_status_;
  bool files_known_ = false;
  // The files could be opened for reading only: the area is read, never
  // written; read_only_errno_ is why (EACCES, EROFS), for the writes
  // refused.
  bool read_only_ = false;
  int read_only_errno_ = 0;
  // A change that could not be made nor undone left the files in a state
  // this process cannot vouch for: every later write fails, and so does
  // close. The next writer's recovery settles the files.
  bool unusable_ = false;
  // While a journaled change is being put together: the bytes it is to
  // write (every write of either file goes here, and every read sees it),
  // and the in-memory state to return to when it cannot be made.
  std::unique_ptr<ChangeSet> change_;
  std::unique_ptr<AreaState> change_saved_;
  // A file written outside a change since its last sync (by SQUISH_INDEX and
  // SQUISH_DATA). A journal records the bytes a change overwrites as the
  // ones to restore and to compare with; they must be durable first, or a
  // power loss could take them back and leave the journal matching neither
  // version.
  bool unsynced_[2] = {false, false};
  // In-memory copies of the base header's fields (message_count,
  // highest_number and high_water_uid live in fields_), after the limit
  // validity rule; area_name is the name as last loaded (at opening: the
  // name given, cut to 79 characters).
  SquishBaseHeader header_;
  // Position cache: frames at, after and before the current message.
  uint32_t cursor_next_ = 0;
  uint32_t cursor_prev_ = 0;
  uint32_t cursor_frame_ = 0;
  // The base-header fields that were in memory when those offsets were
  // read (position_stamp), and the current message's UID when it was known
  // then (0: not known). A change by another writer, seen when a lock or a
  // post merges the header, may have freed or reused those frames and
  // renumbered the messages: the fields differ then, and a step from the
  // position goes through the index instead, from the message of that UID.
  PositionStamp position_stamp_{};
  uint32_t position_uid_ = 0;
  // The cached index (while locked, and inside kill and uid_to_number).
  std::optional<IndexCache> cache_;
  // The room of the last cached index, for the next (see load_index).
  std::vector<uint8_t> index_room_;
  // The base header exactly as last read from or written to the file: the
  // reference point for merging.
  std::array<uint8_t, BASE_HEADER_SIZE> base_image_{};
  // Messages open on the area. 32 bits, so that no number of messages a
  // process can hold wraps it back to "none open".
  uint32_t open_messages_ = 0;
  // Holders of the record lock on byte 0 of the data file (lock and a first
  // write may both hold it); the file is unlocked when the count returns
  // to 0.
  uint32_t lock_count_ = 0;
  // The frame headers this process wrote or read last, kept only while it
  // holds the record lock: then no other writer can change them, and a run
  // of posts under the lock need not read back the tail it just wrote.
  // Offset 0: an empty entry.
  std::array<uint32_t, 2> known_offset_{0, 0};
  std::array<FrameHeader, 2> known_frame_{};
  uint8_t known_next_ = 0;  // the entry to replace next
  // Room to put a frame's parts together for one write.
  std::vector<uint8_t> write_buffer_;
  // What a plain append puts back when it fails half way (WritePlan::saved):
  // one per area, filled anew by every append, none of which runs inside
  // another.
  AreaState append_saved_;
  // Body bytes open_message reads after a frame header in the same system
  // call (0: the first open of the area, which reads SPAN_FIRST). Set from
  // the last frame opened, so that a walk through messages of like size
  // reads each whole at once.
  uint32_t span_hint_ = 0;
  // The read-ahead (see READ_AHEAD_SIZE): the data file's bytes from
  // ahead_start_ on, ahead_filled_ of them (0: none). It serves reads only
  // while lock_area holds the record lock and no change is under way: then
  // no other writer can change the file, and every write of this process,
  // every change of the lock, every reopening and the close drop it first,
  // so that outside the lock every read goes to the file as before.
  ReadRoom ahead_;
  uint64_t ahead_start_ = 0;
  size_t ahead_filled_ = 0;
  // The open message whose bytes read at open lie in the read-ahead (see
  // SpanRead), if any: before the read-ahead is dropped or filled anew,
  // they move into the message's own room while they may still serve it.
  // Only the message opened last can be one: opening another ends the
  // serving of every earlier one's bytes (AreaMark::read_opens).
  SquishMessage* ahead_borrower_ = nullptr;
  // The write-behind: bytes of the data file from behind_start_ on, not
  // yet written (empty: none). It holds only frames appended at data_end
  // under lock_area, outside a change, and what later writes put inside
  // them (the next frame's link in its predecessor): bytes past the data_end
  // of the base header on disk, which nothing on disk counts until the
  // header that does is written, and that header is written only after
  // them. A failed write of them keeps them for the next try; giving up the
  // lock without writing them drops them, and the header then counts them
  // not. Its room is not zeroed as it grows: every byte added is filled at
  // once (write_behind_room).
  ReadRoom behind_;
  uint64_t behind_start_ = 0;
  size_t behind_limit_ = WRITE_BEHIND_SIZE;
  uint64_t last_read_start_ = 0;  // where the last data read began
  uint64_t last_read_end_ = 0;    // and ended
  // The base header on disk is base_image_: set when a merge under the
  // record lock has read it, so that later merges in the same hold (a
  // post's, unlock's) need not read it again; no other writer can change it
  // while this process holds the lock, and every header this process writes
  // passes through base_image_. Cleared when the lock is taken or given
  // up, and after a failed write of the header.
  bool header_held_ = false;
  // The index file's length while the record lock is held (see area_size).
  uint64_t held_index_size_ = 0;
  bool index_size_held_ = false;
  // Room for what read_header reads of a frame, kept between calls.
  ReadRoom header_room_;
  // The names read_summary had to blank, until its next call.
  struct SummaryRoom {
    char from[sizeof MessageHeader::from];
    char to[sizeof MessageHeader::to];
    char subject[sizeof MessageHeader::subject];
  } summary_room_;
  // Messages opened on existing messages since the area was opened; a
  // message's bytes read at open serve reads only while no other was
  // opened (see SquishMessage::span_).
  uint32_t read_opens_ = 0;
};

class SquishMessage final : public MessageCore,
                            public Recycled<SquishMessage> {
 public:
  SquishMessage(SquishArea* area, uint16_t mode);
  ~SquishMessage() override;

  Status close() override {
    if (closed_) return Status();
    closed_ = true;
    Status result;
    if (open_mode_ == OPEN_CREATE) result = finish_created();
    area_->open_messages_ -= 1;
    area_->forget_borrower(this);
    return result;
  }
  Result<uint32_t> read(const ReadRequest& request) override;
  Status write(const WriteRequest& request) override;
  Status set_position(uint32_t position) override {
    text_position_ = position;
    return Status();
  }
  uint32_t position() const override { return text_position_; }
  Result<uint32_t> text_length() override { return text_size_; }
  Result<uint32_t> control_length() override { return control_bytes_; }
  uint32_t number() const override { return number_; }
  uint32_t uid() const override { return uid_; }

  // What the tests look at.
  const std::optional<FrameHeader>& frame() const { return frame_copy_; }
  uint32_t frame_offset() const { return frame_offset_; }
  uint32_t message_number() const { return message_number_; }
  uint32_t span_body() const { return span_body_; }
  bool span_usable() const { return span_usable_; }

 private:
  friend class SquishArea;

  // ---- squish_write.cc ----
  void reopen(SquishArea* area, uint16_t mode);
  Status finish_created();
  Status write_parts(bool first, const WriteRequest& request, uint32_t limit,
                     const FrameHeader* frame_first = nullptr);
  Status write_together(const WriteRequest& request, uint32_t count,
                        uint32_t control_length, const FrameHeader& frame,
                        bool& done);
  Status first_write(const WriteRequest& request);
  Status plan_first_write(const WriteRequest& request, WritePlan& plan);
  Status find_replaced(WritePlan& plan);
  Status place_frame(const WriteRequest& request, WritePlan& plan,
                     IndexRecord& record);
  Status give_up(const WritePlan& plan, Status why);
  Status check_before_write(const FrameChoice& choice, const FrameHeader* old,
                            uint32_t old_offset);
  void undo_append(const AreaState& saved, uint32_t tail, uint64_t record_byte,
                   std::optional<uint64_t> index_before, bool header);
  Status finish_append(const AreaState& saved, uint32_t tail,
                       uint64_t record_byte,
                       std::optional<uint64_t> index_before);
  Status join_run(FrameChoice& choice);
  Status take_frame(const FrameChoice& choice, uint32_t need);
  Status link_replacement(uint32_t offset, FrameHeader& frame,
                          FrameHeader& old, uint32_t old_offset,
                          bool appended);
  Status link_new(uint32_t offset, FrameHeader& frame, uint32_t tail,
                  bool appended);
  IndexRecord new_record(const WriteRequest& request,
                         const std::optional<FrameHeader>& old,
                         const IndexRecord& old_record) const;
  // ---- squish_read.cc ----
  bool span_serves() const {
    return span_usable_ && span_bytes_ != nullptr && span_body_ != 0 &&
           !written_through_ &&
           span_skip_ == area_->header_.frame_header_size &&
           area_->mark() == span_mark_;
  }
  void take_span(SpanRead& span);
  void borrow_ahead(const uint8_t* bytes, uint32_t body);
  void take_bytes(const uint8_t* bytes, uint32_t body);
  uint32_t serve_from_span(uint64_t body, ReadPart& part) const;
  Status fetch_parts(uint64_t body, ReadPart* parts, size_t count,
                     bool from_span);
  std::optional<uint32_t> read_from_span(const ReadRequest& request,
                                         uint32_t count, bool wants_body);
  Result<uint32_t> read_in_parts(const ReadRequest& request, uint32_t count,
                                 bool wants_body, bool from_span);

  SquishArea* area_;
  uint32_t text_written_ = 0;     // text bytes written so far (create mode)
  uint32_t text_position_ = 0;    // read position within the text
  uint32_t text_size_ = 0;        // text length of an existing message
  uint32_t control_bytes_ = 0;    // length of the control information
  uint32_t message_number_ = 0;   // 0: a new message; set by the first write
  uint32_t declared_length_ = 0;  // total text length of the first write
  std::optional<FrameHeader> frame_copy_;  // none in create mode
  uint32_t frame_offset_ = 0;              // 0 until the first write
  uint16_t open_mode_ = OPEN_CREATE;
  // Set by the first rewrite of a message opened as an existing one.
  bool written_through_ = false;
  uint32_t number_ = 0;  // what number() and uid() say once written
  uint32_t uid_ = 0;
  bool closed_ = false;

  // The frame as open_message read it in one system call: its header and
  // then span_body_ bytes of its used part (message header, control
  // information, text). They were read at the same moment as frame_copy_,
  // so reads served from them see one consistent frame. They serve reads
  // only while the message was the only one open and the area's mark is
  // still span_mark_: once this process may have written the frame's body
  // (a rewrite through any message, a new message in a released frame),
  // reads go to the file, as they would without the span. Changes by other
  // processes are not seen in these bytes, as frame_copy_ does not see them.
  // The bytes are in span_, or in the area's read-ahead while this message
  // is its ahead_borrower_; span_bytes_ points at them (nullptr: none).
  ReadRoom span_;
  const uint8_t* span_bytes_ = nullptr;
  uint32_t span_body_ = 0;   // body bytes at span_bytes_ + span_skip_
  uint32_t span_skip_ = 0;   // the frame header size at the time of reading
  bool span_usable_ = false;
  AreaMark span_mark_;
};

// A message going away gives back what it borrowed.
inline void SquishArea::forget_borrower(SquishMessage* message) {
  if (ahead_borrower_ == message) {
    ahead_borrower_ = nullptr;
    message->span_bytes_ = nullptr;
  }
}

}  // namespace quillet

#endif  // QUILLET_SQUISH_SQUISH_AREA_H_
