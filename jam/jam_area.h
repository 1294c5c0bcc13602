// The JAM store's core: an open area (JamArea) and an open message
// (JamOpenMessage), implementing the core interface of msgbase/area_core.h.
// The on-disk records are in jam_format.h, the mapping of a message between
// the interface's terms and JAM's in jam_subfields.h.
//
// Files of the store, one concern each:
//   jam_area.cc    open, create and close, the area header, the index blocks
//   jam_change.cc  how changes reach the disk: the plain append, the
//                  journaled rewrite, the lock and what a writer does on
//                  taking it
//   jam_read.cc    open_message (existing messages), read, the walk, UIDs
//                  and the high-water mark
//   jam_write.cc   open_message (create), write, close
//   jam_repair.cc  the mending of a damaged area
//   jam_pack.cc    the pack (deleted messages and stale copies removed into
//                  new files renamed into place), and how an open area
//                  follows a pack that replaced its files
//
// Numbers and UIDs. A message's number is BaseMsgNum plus its .jdx
// position, and its UID is its number: a pack that keeps BaseMsgNum and
// blanks the slots of deleted messages keeps both. The numbers have gaps
// where a slot is empty or its message deleted; the walk skips them.
//
// The high-water mark is a .jlr record of a user no person can be: UserCRC
// jam_crc32(JAM_HWM_USER) and UserID JAM_HWM_USER_ID, both of which must
// match, with LastReadMsg and HighReadMsg the mark. Lastread records are
// what a JAM scanner keeps its position in, and every JAM program keeps
// records it does not know; the area header's reserved bytes are not ours
// to use, and other programs zero them.
#ifndef QUILLET_JAM_JAM_AREA_H_
#define QUILLET_JAM_JAM_AREA_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jam/jam_format.h"
#include "jam/jam_subfields.h"
#include "msgbase/area_core.h"
#include "msgbase/coding.h"
#include "msgbase/msgbase.h"  // the open modes, special numbers, FAILED_32
#include "platform/file.h"
#include "platform/rollback_journal.h"

namespace quillet {

// The files as a change and its journal number them: each file is listed
// before the files that refer into it (a header points into .jdt, an index
// record into .jhr), so that a rollback never leaves a reference to bytes
// that are gone.
constexpr size_t JAM_TEXTS = 0;
constexpr size_t JAM_HEADERS = 1;
constexpr size_t JAM_INDEX = 2;
constexpr size_t JAM_LASTREADS = 3;
constexpr size_t JAM_FILE_COUNT = 4;

// The .jlr record that holds the high-water mark.
inline constexpr char JAM_HWM_USER[] = "\x01Quillet high-water mark";
constexpr uint32_t JAM_HWM_USER_ID = 0xFFFFFFFEu;

// Index records read at once when the walk or a lookup needs one.
constexpr uint32_t JAM_INDEX_BLOCK = 512;

// The bytes of a header record read with its fixed part in one call: about
// as many as the last record loaded had, between these two.
constexpr uint32_t JAM_RECORD_SPAN = 1024;
constexpr uint32_t JAM_RECORD_SPAN_LEAST = 128;

// The piece of .jdx, .jhr or .jdt read at once while this process holds the
// lock (see JamArea::read_ahead).
constexpr size_t JAM_READ_AHEAD = 256 * 1024;

// The detail of a refusal to interpret a header of another revision.
inline constexpr char JAM_UNKNOWN_REVISION[] =
    "the message header has a revision other than 1";
// The detail of a message the interface cannot store in JAM subfields.
inline constexpr char JAM_UNSTORABLE[] =
    "a control line does not fit its JAM subfield";

// The detail of a pack's refusal of an area with a message it cannot read.
inline constexpr char JAM_PACK_DAMAGED[] =
    "a message cannot be read (quillet-area repair mends the area first)";

// The detail of a writer that found the area's files replaced each time it
// took the lock, a thousand times over.
inline constexpr char JAM_FILES_REPLACED[] =
    "the area's files were replaced again and again while waiting for its lock";

// Opens, creates (mode CREATE: the four files anew, emptied) or opens and
// creates when missing the area whose files are path.jhr, .jdt, .jdx and
// .jlr.
Result<std::unique_ptr<AreaCore>> open_jam_area(const std::string& path,
                                                OpenMode mode,
                                                const AreaOptions& options);
// Whether a .jhr stands under the name (found without regard to case).
bool jam_area_found(Platform& platform, const std::string& path);

struct RepairReport;  // squish/squish_area.h
// Mends a damaged area without renumbering it (see jam_repair.cc); a sound
// area is left alone.
Status repair_jam_area(Platform& platform, const std::string& path,
                       int lock_wait_ms, RepairReport& report);

// What a pack did.
struct JamPackReport {
  uint32_t kept_messages = 0;     // live messages, copied
  uint32_t removed_messages = 0;  // deleted messages whose slots were emptied
  uint32_t stale_headers = 0;     // header copies no index record pointed at
  uint32_t base_before = 0;       // BaseMsgNum before and after
  uint32_t base_after = 0;
  uint64_t bytes_before = 0;      // .jhr, .jdt and .jdx together
  uint64_t bytes_after = 0;
};
// Removes the deleted messages and the stale header copies of the area,
// keeping every number (see jam_pack.cc); under the area's lock throughout.
Status pack_jam_area(Platform& platform, const std::string& path,
                     int lock_wait_ms, JamPackReport& report);

class JamOpenMessage;

// A header record read through the index: where it lies and what it holds.
struct JamLoaded {
  uint32_t number = 0;
  uint32_t hdr_offset = 0;
  JamIndexRecord index;
  JamRecord record;
  uint64_t record_size = 0;  // 76 + SubfieldLen
  std::string stored_text;   // the TxtLen bytes at TxtOffset, when read
};

class JamArea : public AreaCore {
 public:
  JamArea(const std::string& path, const AreaOptions& options);
  ~JamArea() override;

  AreaKind kind() const override { return AreaKind::JAM; }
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
  Result<uint32_t> count() override;
  Result<uint32_t> next_number(uint32_t number) override;
  Result<uint32_t> previous_number(uint32_t number) override;
  Result<bool> read_header(uint32_t number, HeaderRead& out) override;
  // jam_summary.cc.
  Result<bool> read_summary(uint32_t number, HeaderSummary& out) override;
  SummaryRun read_summaries(uint32_t number, HeaderSummary& out,
                            const SummaryVisit& visit) override;

  // jam_repair.cc.
  Status repair(RepairReport& report);
  // jam_pack.cc.
  Status pack(JamPackReport& report);

  // What the tests look at.
  const JamAreaHeader& area_header() const { return header_; }
  uint32_t lock_count() const { return lock_count_; }
  const std::string& file_name(size_t which) const { return names_[which]; }

 private:
  friend class JamOpenMessage;
  friend Result<std::unique_ptr<AreaCore>> open_jam_area(const std::string&,
                                                         OpenMode,
                                                         const AreaOptions&);

  // ---- jam_area.cc ----
  Status open_files(OpenMode mode);
  Status create_headers_file(const std::string& name, bool replace);
  Status refresh();
  Status reload(bool whole);
  Status read_area_header();
  Status read_text(JamLoaded& loaded);
  Status read_text_into(const JamFixedHeader& header, std::string& text);
  uint64_t index_records() const { return jdx_size_ / JAM_INDEX_RECORD_SIZE; }
  uint32_t first_number() const { return header_.base_msg_num; }
  void set_fields();
  // The walk's usual case inline: the block read last holds the record.
  Result<JamIndexRecord> index_record(uint64_t position) {
    JamIndexRecord record;
    if (Status found = index_record_into(position, record); !found.ok()) {
      return found.error();
    }
    return record;
  }
  // The same without a Result made for it, for the walk's steps.
  Status index_record_into(uint64_t position, JamIndexRecord& record) {
    if (index_block_holds(position, record)) return Status();
    Result<JamIndexRecord> found = read_index_record(position);
    if (!found.ok()) return found.error();
    record = *found;
    return Status();
  }
  bool index_block_holds(uint64_t position, JamIndexRecord& record) const {
    if (position >= index_records() || !index_block_valid_ || change_ != nullptr ||
        index_block_mod_ != header_.mod_counter || index_block_jdx_ != jdx_size_ ||
        position < index_block_from_ ||
        position - index_block_from_ >= index_block_.size() / JAM_INDEX_RECORD_SIZE) {
      return false;
    }
    decode_jam_index_record(
        index_block_.data() + (position - index_block_from_) * JAM_INDEX_RECORD_SIZE,
        record);
    return true;
  }
  Result<JamIndexRecord> read_index_record(uint64_t position);
  Status load_hwm();

  // ---- jam_change.cc ----
  Result<size_t> area_read(size_t which, void* buffer, size_t count,
                           uint64_t offset);
  Status area_write(size_t which, const void* bytes, size_t count,
                    uint64_t offset);
  Result<uint64_t> area_size(size_t which);
  std::vector<ChangedFile> changed_files();
  Status recover();
  Status settle();
  Status enter_writer();
  void leave_writer();
  void begin_change();
  Status commit_change();
  void abandon_change();
  Status write_counters(uint32_t active, uint32_t mod_counter);
  Status append(JamMessage& message, uint32_t& number);
  Status retire_unindexed_tail(uint64_t jhr_size);
  void undo_append(uint64_t jdt_size, uint64_t jhr_size, uint64_t jdx_size,
                   bool counters_written);
  Status rewrite(const JamLoaded& old, JamMessage& message);
  Status store_hwm();

  // ---- jam_pack.cc ----
  std::string pack_marker_name() const;
  Status check_pack_at_open();
  Status follow_pack();
  Status finish_pack(bool& renamed);
  Status reopen_files();
  Status reopen_companions();
  Status write_packed(JamPackReport& report, std::array<File, 3>& out,
                      std::array<uint64_t, 3>& sizes);

  // ---- jam_read.cc ----
  Status look_up_to_date();
  Result<JamLoaded> load(uint32_t number, bool subfields);
  Result<JamLoaded> load_once(uint32_t number, bool subfields);
  Status load_fixed(uint32_t number, JamFixedHeader& h);
  template <typename Found, typename Once, typename Deleted>
  Found looked_up(Once&& once, Deleted&& deleted);
  Status read_fixed(uint32_t number, JamIndexRecord& index, JamFixedHeader& h);
  Result<bool> is_live(uint64_t position);
  bool changed_since(uint32_t mod_counter, uint64_t jdx_size) const {
    return header_.mod_counter != mod_counter || jdx_size_ != jdx_size;
  }
  // The span kept from the last read inline: the walk's look at a header
  // and the read of the same message that follows. The count valid is in
  // span_got_.
  Status read_record_span(uint32_t hdr_offset) {
    if (span_holds(hdr_offset) || span_in_window(hdr_offset)) return Status();
    Result<size_t> got = read_span_anew(hdr_offset);
    if (!got.ok()) return got.error();
    return Status();
  }
  // The span taken from the read-ahead's window of .jhr when it holds all
  // span_want_ bytes (what a walk under the lock nearly always finds).
  bool span_in_window(uint32_t hdr_offset) {
    const uint8_t* held = window_holding(JAM_HEADERS, span_want_, hdr_offset);
    if (held == nullptr) return false;
    span_asked_ = span_got_ = span_want_;
    span_at_ = held;
    span_offset_ = hdr_offset;
    span_mod_ = header_.mod_counter;
    span_valid_ = change_ == nullptr;
    return true;
  }
  // is_live's answer where the index block and the windows hold what it
  // looks at, without a call: 1 live, 0 not, -1 when it takes a read.
  int live_in_hand(uint64_t position, JamIndexRecord& index) {
    if (!index_block_holds(position, index)) return -1;
    if (index.empty_slot()) return 0;
    if (index.hdr_offset < JAM_AREA_HEADER_SIZE) return 1;
    if (!span_holds(index.hdr_offset) && !span_in_window(index.hdr_offset)) return -1;
    return live_span();
  }
  // Whether the header at span_at_ is that of a live message; one that
  // cannot be read counts as one (see is_live).
  bool live_span() const {
    return span_got_ < JAM_FIXED_HEADER_SIZE ||
           get_u32(span_at_ + JAM_HDR_SIGNATURE) != JAM_SIGNATURE ||
           (get_u32(span_at_ + JAM_HDR_ATTRIBUTE) & JAM_MSG_DELETED) == 0;
  }
  bool span_holds(uint32_t hdr_offset) const {
    return span_valid_ && span_offset_ == hdr_offset &&
           span_mod_ == header_.mod_counter && change_ == nullptr;
  }
  Result<size_t> read_span_anew(uint32_t hdr_offset);
  Result<size_t> read_ahead(size_t which, void* buffer, size_t count,
                            uint64_t offset);
  void drop_read_ahead();
  void set_read_ahead_aside();
  void take_read_ahead_back();
  Result<uint32_t> resolve(uint32_t number);
  Result<uint32_t> walk(uint32_t number, bool forward);
  int next_in_hand(uint32_t number, uint32_t& next);

  std::array<File, JAM_FILE_COUNT> files_;
  std::array<std::string, JAM_FILE_COUNT> names_;
  std::string journal_path_;
  // The files could be opened for reading only (read_only_errno_ says
  // why): the area is read, never written.
  bool read_only_ = false;
  int read_only_errno_ = 0;
  // A change that could neither be made nor undone: nothing more is
  // written through this area, and the next writer's recovery settles the
  // files.
  bool unusable_ = false;
  // The area header's fields as last read (the reserved bytes are never
  // rewritten, so they are not kept) and the length of .jdx in whole
  // records, read together: refresh() reads them again outside the lock.
  JamAreaHeader header_;
  uint64_t jdx_size_ = 0;
  // The length of .jdx as reload() read it, a torn record included: what
  // settle() compares with jdx_size_ on taking the lock.
  uint64_t jdx_length_ = 0;
  // A block of index records, valid while the area header's ModCounter and
  // the .jdx length are what they were when it was read.
  std::vector<uint8_t> index_block_;
  uint64_t index_block_from_ = 0;  // its first position
  uint32_t index_block_mod_ = 0;
  uint64_t index_block_jdx_ = 0;
  bool index_block_valid_ = false;
  // The bytes read at a header record's offset last (span_want_ of them
  // or up to the end of .jhr), valid while ModCounter is what it was: the
  // walk reads a header to see whether it is deleted, and the open that
  // follows uses the same bytes. They lie at span_at_: in the read-ahead's
  // window under the lock, else in span_ (JAM_RECORD_SPAN of room).
  std::vector<uint8_t> span_;
  // What read_header decodes and reads, kept from one call to the next so
  // that a walk through the headers reuses the room.
  JamRecord header_record_;
  std::string header_text_;
  size_t span_got_ = 0;
  size_t span_asked_ = 0;
  size_t span_want_ = JAM_RECORD_SPAN;  // follows the last record's size
  uint32_t span_offset_ = 0;
  uint32_t span_mod_ = 0;
  bool span_valid_ = false;
  const uint8_t* span_at_ = nullptr;  // the span's bytes (see read_record_span)
  // The message the walk found last and its index record: the read of the
  // same message that follows (a listing's summary) takes the record from
  // here while ModCounter, the length of .jdx and the span are what they
  // were when the walk looked.
  struct Walked {
    uint32_t number = 0;
    uint32_t mod = 0;
    uint64_t jdx = 0;
    JamIndexRecord index;
  };
  Walked walked_;
  bool walked_holds(uint32_t number) const {
    return walked_.number == number && number != 0 &&
           walked_.mod == header_.mod_counter && walked_.jdx == jdx_size_ &&
           span_holds(walked_.index.hdr_offset);
  }
  // While this process holds the lock no other writer changes the files,
  // so a walk reads them in large pieces: a window of .jdt, .jhr and .jdx
  // each, dropped when this process writes, reads the area header again
  // or closes. Letting the lock go sets them aside, and the next lock
  // takes them back when ModCounter says nobody changed the area since.
  struct Window {
    std::vector<uint8_t> bytes;  // JAM_READ_AHEAD of room
    size_t length = 0;           // the bytes read into it
    uint64_t from = 0;           // the file offset of bytes[0]
    bool to_end = false;         // the read stopped at the end of the file
    bool valid = false;
    bool aside = false;  // valid when the lock was let go (see set_read_ahead_aside)
  };
  std::array<Window, JAM_LASTREADS> windows_;  // .jdt, .jhr, .jdx
  // A second window of each file, for reads away from the first: a header
  // that grew was moved to the end of .jhr (its text to the end of .jdt),
  // and the index leads a walk there and back again. Each place keeps its
  // own window, so that neither is read again for every such message.
  std::array<Window, JAM_LASTREADS> far_windows_;
  // What the windows and the index block were read under: ModCounter and
  // the length of .jdx when the lock was let go, and whether the block was
  // valid then and has not been read again since.
  uint32_t aside_mod_ = 0;
  uint64_t aside_jdx_length_ = 0;
  bool aside_index_block_ = false;
  Result<const Window*> window_over(size_t which, size_t count, uint64_t offset);
  Status fill_window(Window& w, size_t which, size_t count, uint64_t offset);
  static bool window_covers(const Window& w, size_t count, uint64_t offset) {
    return w.valid && offset >= w.from &&
           (offset + count <= w.from + w.length ||
            (w.to_end && offset <= w.from + w.length));
  }
  // The bytes when the window of `which` holds all count of them at
  // offset (what a walk nearly always finds), else null. A window is valid
  // only while the lock is held and no change is being put together:
  // everything else drops it.
  const uint8_t* window_holding(size_t which, size_t count, uint64_t offset) const {
    for (const Window* w : {&windows_[which], &far_windows_[which]}) {
      if (w->valid && offset >= w->from && offset + count <= w->from + w->length) {
        return w->bytes.data() + (offset - w->from);
      }
    }
    return nullptr;
  }
  Result<std::string_view> read_ahead_view(size_t which, size_t count,
                                           uint64_t offset, uint8_t* room);
  static std::string_view window_part(const Window& w, size_t count,
                                      uint64_t offset);
  // ---- jam_summary.cc ----
  bool summary_text(const JamFixedHeader& h, std::string_view& text);
  bool summary_of_record(uint32_t number, const JamFixedHeader& h,
                         HeaderSummary& out);
  // Where read_summary puts a name or subject that must be cut or blanked,
  // one field after the other as the interface's header holds them.
  std::array<char, 36 + 36 + 72> summary_room_{};
  // The high-water mark as stored.
  uint32_t stored_hwm_ = 0;
  // While a journaled change is being put together: the bytes it is to
  // write; every read of the store sees them.
  std::unique_ptr<ChangeSet> change_;
  JamAreaHeader change_saved_;
  uint32_t lock_count_ = 0;
  uint32_t open_messages_ = 0;
  // Which file the .jhr this area holds open is, once a lock has asked: a
  // pack renames new files over the names, and a writer that waited for
  // its lock must not write into the old ones.
  EntryStatus jhr_identity_;
  bool jhr_identity_known_ = false;
  // A pack's marker stood beside the area while its files were opened:
  // the next lock finishes or clears that pack and opens the files other
  // than the .jhr again before anything is written.
  bool check_pack_ = false;
};

class JamOpenMessage : public MessageCore {
 public:
  JamOpenMessage(JamArea* area, uint16_t mode);
  ~JamOpenMessage() override;

  Status close() override;
  Result<uint32_t> read(const ReadRequest& request) override;
  Status write(const WriteRequest& request) override;
  Status set_position(uint32_t position) override {
    position_ = position;
    return Status();
  }
  uint32_t position() const override { return position_; }
  Result<uint32_t> text_length() override {
    return static_cast<uint32_t>(message_.text.size());
  }
  Result<uint32_t> control_length() override;
  uint32_t number() const override { return number_; }
  uint32_t uid() const override { return number_; }

 private:
  friend class JamArea;

  JamArea* area_;
  uint16_t mode_;
  // An existing message: as read at open (record and interface form). A
  // new one: what the writes gave so far, stored whole by close.
  JamLoaded loaded_;
  JamInterfaceMessage message_;
  bool written_ = false;  // a new message has had its first write
  uint32_t declared_length_ = 0;
  uint32_t position_ = 0;
  uint32_t number_ = 0;
  bool closed_ = false;
};

// Opens the existing area at path, runs one whole-area operation on it (a
// repair, a pack) and closes it; the operation's failure wins over the
// close's, and a close that fails after it worked is the result.
Status with_existing_jam_area(Platform& platform, const std::string& path,
                              int lock_wait_ms,
                              const std::function<Status(JamArea&)>& operation);

}  // namespace quillet

#endif  // QUILLET_JAM_JAM_AREA_H_
