// The Squish store's private records and the routines its files share.
// Nothing outside squish/ includes this header: callers reach the store
// only through the area's operation table.
//
// Files of the store, one concern each:
//   squish_format.h/.cc  the on-disk records and hash_name
//   squish_area.cc       open and close, the base header and its merge
//   squish_change.cc     how changes reach the disk: the plain append, the
//                        journaled change, the lock and what a writer does
//                        on taking it
//   squish_write.cc      open_message (create), write_message, allocate_frame,
//                        close_message
//   squish_chain.cc      frame headers and links, free frames, the index and
//                        its cache, kill_message, the locks, find_message
//   squish_read.cc       open_message (other modes), read_message, positions,
//                        UIDs and the high-water mark
#ifndef QUILLET_SQUISH_SQUISH_AREA_H_
#define QUILLET_SQUISH_SQUISH_AREA_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "msgbase/file_services.h"
#include "msgbase/msgbase.h"
#include "msgbase/rollback_journal.h"
#include "squish/squish_format.h"

namespace quillet {

// The cached index grows in steps of at least this many bytes (16 records).
constexpr uint32_t INDEX_GROWTH = 192;
// A cached index must stay below this many bytes. The format addresses
// 32-bit offsets, so this is the largest copy it could ever need; the real
// bound is the memory that can be had.
constexpr uint32_t INDEX_CACHE_LIMIT = 0xFFFFFFFFu;
// The limit in force; tests lower it to reach the fallback of a copy that
// cannot grow without writing gigabytes.
extern uint32_t index_cache_limit;

// How long a writer waits for another process's record lock before the
// operation fails with ERR_BAD_FILE (api_error) and changes nothing.
constexpr int AREA_LOCK_WAIT_MS = 30000;
// The wait in force; tests lower it.
extern int area_lock_wait_ms;

// The two files of an area, as a change and its journal number them
// (squish_format.h says why the index comes first).
constexpr size_t SQUISH_INDEX = JOURNAL_INDEX_FILE;
constexpr size_t SQUISH_DATA = JOURNAL_DATA_FILE;

struct AreaState;

// The store's record for an open area, in AreaHandle::store_data.
struct SquishAreaData {
  FileHandle data_file = NO_FILE;
  FileHandle index_file = NO_FILE;
  // The names the two files were found under, and the rollback journal's
  // beside them (see squish_change.cc).
  std::string data_name;
  std::string index_name;
  std::string journal_path;
  // The files could be opened for reading only: the area is read, never
  // written; read_only_error is why (EACCES, EROFS), for the writes refused.
  bool read_only = false;
  int read_only_error = 0;
  // A change that could not be made nor undone left the files in a state
  // this process cannot vouch for: every later write on the handle fails,
  // and so does close_area. The next writer's recovery settles the files.
  bool unusable = false;
  // While a journaled change is being put together: the bytes it is to
  // write (every write of either file goes here, and every read sees it),
  // and the in-memory state to return to when it cannot be made.
  ChangeSet* change = nullptr;
  AreaState* change_saved = nullptr;
  // A file written outside a change since its last commit (by SQUISH_INDEX
  // and SQUISH_DATA). A journal records the bytes a change overwrites as
  // the ones to restore and to compare with; they must be durable first,
  // or a power loss could take them back and leave the journal matching
  // neither version.
  bool unsynced[2] = {false, false};
  // The name given at opening; both file names are built from it every time
  // a file is opened. It never changes while the area is open.
  std::string area_path;
  // The base header's area_name as last loaded (at opening: the name given,
  // cut to 79 characters).
  char stored_name[AREA_NAME_SIZE] = {};

  // In-memory copies of the base-header fields of the same names.
  uint32_t message_chain_head = 0;
  uint32_t message_chain_tail = 0;
  uint32_t free_chain_head = 0;
  uint32_t free_chain_tail = 0;
  uint32_t data_end = 0;
  uint32_t next_uid = 0;
  uint32_t message_limit = 0;  // after the validity rule
  uint32_t purge_skip = 0;
  uint16_t retain_days = 0;
  uint16_t frame_header_size = 0;
  uint16_t header_length = 0;

  // Position cache: frames at, after and before the current message.
  uint32_t cursor_next = 0;
  uint32_t cursor_prev = 0;
  uint32_t cursor_frame = 0;

  // The cached index (while locked, and inside kill_message and
  // uid_to_number): index_used bytes of records in index_cache, which holds
  // index_capacity bytes; [index_dirty_start, index_dirty_end) changed.
  uint8_t* index_cache = nullptr;
  uint32_t index_capacity = 0;
  uint32_t index_used = 0;
  uint32_t index_dirty_start = 0;
  uint32_t index_dirty_end = 0;

  // The base header exactly as last read from or written to the file: the
  // reference point for merging.
  uint8_t base_image[BASE_HEADER_SIZE] = {};

  // Message handles open on the area. 32 bits, so that no number of
  // handles a process can hold wraps it back to "none open".
  uint32_t open_messages = 0;

  // Holders of the record lock on byte 0 of data_file (lock_area and
  // write_message may both hold it); the file is unlocked when the count
  // returns to 0.
  uint32_t lock_count = 0;

  // The frame headers this process wrote or read last, kept only while it
  // holds the record lock: then no other writer can change them, and a run
  // of posts under lock_area need not read back the tail it just wrote.
  // Offset 0: an empty entry.
  uint32_t known_frame_offset[2] = {0, 0};
  FrameHeader known_frame[2];
  uint8_t known_frame_next = 0;  // the entry to replace next

  // Room to put a frame's parts together for one write.
  std::vector<uint8_t> write_buffer;

  // Body bytes open_message reads after a frame header in the same system
  // call (0: the first open of the area, which reads SPAN_FIRST). Set from
  // the last frame opened, so that a walk through messages of like size
  // reads each whole at once.
  uint32_t span_hint = 0;
  // Handles opened on existing messages since the area was opened; a
  // handle's bytes read at open serve reads only while no other handle was
  // opened (see SquishMessageData::span).
  uint32_t read_opens = 0;
};

// The in-memory view of an area that an operation changes: the base-header
// fields, the position, the image last read or written, and the cached
// index from byte cache_from on. Saved before a change and put back when
// the change does not reach the disk, so that memory and files agree.
struct AreaState {
  uint32_t message_chain_head = 0, message_chain_tail = 0;
  uint32_t free_chain_head = 0, free_chain_tail = 0;
  uint32_t data_end = 0, next_uid = 0, message_limit = 0, purge_skip = 0;
  uint16_t retain_days = 0, frame_header_size = 0, header_length = 0;
  char stored_name[AREA_NAME_SIZE] = {};
  uint32_t message_count = 0, highest_message = 0, high_water_mark = 0;
  uint32_t current_message = 0;
  uint32_t cursor_next = 0, cursor_prev = 0, cursor_frame = 0;
  uint8_t base_image[BASE_HEADER_SIZE] = {};
  bool had_cache = false;
  uint32_t cache_from = 0;
  std::vector<uint8_t> cache;  // the cached bytes from cache_from to used
  uint32_t index_capacity = 0, index_used = 0;
  uint32_t index_dirty_start = 0, index_dirty_end = 0;
};

// Bounds of the body bytes read with a frame header: a span never grows
// past SPAN_LARGEST (the rest of a long text goes straight into the
// caller's buffer), and frames whose header is followed by a gap of more
// than SPAN_HEADER_GAP bytes are read without one.
constexpr uint32_t SPAN_FIRST = 4096;
constexpr uint32_t SPAN_SMALLEST = 1024;
constexpr uint32_t SPAN_LARGEST = 16384;
constexpr uint32_t SPAN_HEADER_GAP = 1024;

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
AreaMark area_mark(const AreaHandle* area);

// The frame headers kept while the lock is held: remember one just written
// (or read), forget one whose bytes were overwritten, forget them all.
void remember_frame(SquishAreaData* data, uint32_t offset,
                    const FrameHeader& frame);
void forget_frame(SquishAreaData* data, uint32_t offset);
void forget_known_frames(SquishAreaData* data);

// The store's record for an open message, in MessageHandle::store_data.
struct SquishMessageData {
  uint32_t text_written = 0;     // text bytes written so far (create mode)
  uint32_t text_position = 0;    // read position within the text
  uint32_t text_size = 0;        // text length of an existing message
  uint32_t control_bytes = 0;    // length of the control information
  uint32_t message_number = 0;   // 0: a new message; set by the first write
  uint32_t declared_length = 0;  // total text length of the first write
  FrameHeader* frame_copy = nullptr;  // owned (new/delete); none in create mode
  uint32_t frame_offset = 0;          // 0 until the first write of a new one
  uint16_t open_mode = OPEN_CREATE;
  // Set by the first rewrite through a handle opened on an existing message.
  bool written_through = false;

  // The frame as open_message read it in one system call: its header and
  // then span_body bytes of its used part (message header, control
  // information, text). They were read at the same moment as frame_copy,
  // so reads served from them see one consistent frame. They serve reads
  // only while the handle was the only one open and the area's mark is
  // still span_mark: once this process may have written the frame's body
  // (a rewrite through any handle, a new message in a released frame),
  // reads go to the file, as they would without the span. Changes by other
  // processes are not seen in these bytes, as frame_copy does not see them.
  std::unique_ptr<uint8_t[]> span;
  uint32_t span_body = 0;   // body bytes at span + span_skip
  uint32_t span_skip = 0;   // the frame header size at the time of reading
  bool span_usable = false;
  AreaMark span_mark;
};

inline SquishAreaData* squish_data(const AreaHandle* area) {
  return static_cast<SquishAreaData*>(area->store_data);
}
inline SquishMessageData* squish_message(const MessageHandle* message) {
  return static_cast<SquishMessageData*>(message->store_data);
}

// The store's operation table; every area gets its own copy.
extern const AreaOperations squish_operations;

// A zeroed MessageHandle with its SquishMessageData for the area: magic set,
// open_mode = mode, counted in open_messages. None with ERR_NO_MEMORY.
// close_message releases it (and the frame copy, with delete).
MessageHandle* new_squish_message(AreaHandle* area, uint16_t mode);

// ---- open and close, base header (squish_area.cc) ---------------------

// Opens both files under area_path. Mode 2 becomes mode 1 when a file had
// to be created (the area is then set up afresh). Mode 0 opens files that
// cannot be written for reading only (read_only). 0, or -1 with
// ERR_NOT_FOUND (the handle's files are left as they were).
int open_area_files(AreaHandle* area, uint16_t* mode);
// Opens the area's files anew and closes the old ones, so that a file
// another program put in place under the same name is the one used. 0, or
// -1 with api_error set (the old files stay in use when the new ones cannot
// be opened).
int reopen_area_files(AreaHandle* area);
// Reads the 256 bytes at offset 0 of the data file. 0, or -1 when fewer
// arrive (api_error unchanged).
int read_base_header(AreaHandle* area, uint8_t image[BASE_HEADER_SIZE]);
void build_base_header(const AreaHandle* area, SquishBaseHeader& header);
// Into memory, applying the limit validity rule; area_path is not touched.
void load_base_header(const SquishBaseHeader& header, AreaHandle* area);
// Builds the header from memory, writes it at 0 and commits the data file.
// 0, or -1 with api_error set (base_image kept).
int write_base_header(AreaHandle* area);
// Memory back to the header as last read from or written to the file
// (base_image): this process's changes since are dropped.
void reload_base_image(AreaHandle* area);
// After a failed header write: the header last written whole (base_image)
// written again and committed, and memory back to it. A failure of that
// too makes the handle unusable.
void restore_disk_header(AreaHandle* area);
// Reconciles memory with the header on disk (counters as differences, the
// other fields last writer wins) and writes the result. Does nothing while
// the area is locked unless force. 0 or -1.
int merge_base_header(AreaHandle* area, int force);
// True when the header built from memory is the one last read from or
// written to the file: this process has nothing to merge.
bool base_header_unchanged(AreaHandle* area);
// The end of what a frame may occupy: the larger of the data file's size and
// data_end; 0 when the size cannot be had. Every frame offset read from a
// file is checked against it.
uint64_t data_file_bound(AreaHandle* area);

// ---- how changes reach the disk (squish_change.cc) ---------------------

// The files of the area, positioned: every read and write of the store goes
// through these, so that a change under way sees its own pending bytes.
// area_read gives the count read (short only at the end of the file) or
// -1; area_write true, or false with api_error set (ERR_NO_SPACE for a
// full device, ERR_NO_MEMORY, else ERR_BAD_FILE); area_size the length,
// pending bytes included, or -1; area_commit makes a file durable (nothing
// to do inside a change: its commit does that) and 0, or -1 with
// ERR_BAD_FILE.
int64_t area_read(AreaHandle* area, size_t file, void* buffer, size_t count,
                  uint64_t offset);
bool area_write(AreaHandle* area, size_t file, const void* bytes, size_t count,
                uint64_t offset);
int64_t area_size(AreaHandle* area, size_t file);
int area_commit(AreaHandle* area, size_t file);

// Takes (or, when this process holds it already, counts) the record lock
// for a write. On taking it: a journal left by a crash is rolled back, the
// base header merged, and what an interrupted plain append left is
// cleared. 0, or -1 with api_error set and the lock not held.
int enter_writer(AreaHandle* area);
// Clears what an interrupted plain append left: a tail whose next_offset
// points at or past data_end, index records past the count that name frames
// there, a part of a record at the index's end. 0, or -1 with api_error set.
int settle_area(AreaHandle* area);
// Gives up a hold taken by enter_writer; the last one merges the base
// header first. 0, or -1 when that merge failed.
int leave_writer(AreaHandle* area);

// A journaled change (see squish_change.cc). begin_change starts one, or
// joins the one under way (then *owner is false, and the owner commits).
// commit_change writes the cached index's changed part and the base header
// into it and makes it on disk; on failure memory is as it was before the
// change. abandon_change drops it unmade. 0, or -1 with api_error set.
int begin_change(AreaHandle* area, bool* owner);
int commit_change(AreaHandle* area);
void abandon_change(AreaHandle* area);
inline bool in_change(const AreaHandle* area) {
  return squish_data(area)->change != nullptr;
}

// The area's state as it stands; cache bytes are kept from cache_from on.
AreaState save_area_state(const AreaHandle* area, uint32_t cache_from);
void restore_area_state(AreaHandle* area, const AreaState& state);

// ---- frames, chains, index, locks (squish_chain.cc) -------------------

// Reads and checks the frame header at offset: offset within the file,
// frame id, used_length and control_size within frame_capacity, and the
// frame inside data_file_bound. 0, or -1 with ERR_BAD_FILE. Offset 0 reads
// nothing and gives 0.
int read_frame_header(AreaHandle* area, uint32_t offset, FrameHeader* header);
// read_frame_header that reads buffer_length bytes from offset in one
// system call: the frame header and, behind frame_header_size, the start of
// the body. *body_got: the body bytes that arrived, never more than the
// frame's used_length (0 when only the header was read, or the lock kept
// it). The checks are read_frame_header's.
int read_frame_with_body(AreaHandle* area, uint32_t offset,
                         FrameHeader* header, uint8_t* buffer,
                         uint32_t buffer_length, uint32_t* body_got);
// Sets frame_id and writes the header at offset. 0, or -1 with ERR_BAD_FILE.
// Offset 0 writes nothing and gives 0.
int write_frame_header(AreaHandle* area, uint32_t offset, FrameHeader* header);
// Rewrites one link of the frame at offset, using scratch. Offset 0 does
// nothing and gives 0; -1 on failure.
int set_next_link(AreaHandle* area, uint32_t offset, FrameHeader* scratch,
                  uint32_t value);
int set_prev_link(AreaHandle* area, uint32_t offset, FrameHeader* scratch,
                  uint32_t value);
// Puts the frame at offset (header read by the caller) at the tail of the
// free chain, in memory and on disk; the caller merges the base header once
// when it is done. 0 or -1.
int put_on_free_chain(AreaHandle* area, uint32_t offset, FrameHeader* header);
// Creates the cached index from the index file / writes its changed part
// back, commits and drops it. 0 or -1.
int load_index(AreaHandle* area);
int flush_index(AreaHandle* area);
// One record at position (from 0), through the cache when there is one.
// A record with frame_offset 0 gives -1 with api_error unchanged.
int read_index_record(AreaHandle* area, uint32_t position, IndexRecord* record);
int write_index_record(AreaHandle* area, const IndexRecord& record,
                       uint32_t position);
// Takes the record lock (waiting up to area_lock_wait_ms for another
// process): 1 when held, 0 when refused (api_error ERR_BAD_FILE). Counted:
// a holder that already has it only adds to lock_count.
int take_area_lock(AreaHandle* area);
// Gives up one hold; the byte is unlocked when no holder is left, after the
// base header was merged onto the disk. 0, or -1 when that merge failed
// (the lock is given up all the same).
int drop_area_lock(AreaHandle* area);
// Gives up one hold without merging.
void release_area_lock(AreaHandle* area);
// Looks message number up through the index: its frame's offset, its index
// record and an owned copy of its frame header (release with delete), or
// none. With set_position the message becomes the current one.
FrameHeader* find_message(AreaHandle* area, uint32_t number, int set_position,
                          uint32_t* offset, IndexRecord* record);
// find_message that reads the frame with read_frame_with_body.
FrameHeader* find_message_with_body(AreaHandle* area, uint32_t number,
                                    int set_position, uint32_t* offset,
                                    IndexRecord* record, uint8_t* buffer,
                                    uint32_t buffer_length,
                                    uint32_t* body_got);

// ---- create and write (squish_write.cc) ---------------------------------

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
// Purges down to the message limit (a journaled change, begun here; *began
// says so) and picks the first free frame that fits, else one at data_end.
// The caller holds the record lock. 0 or -1.
int allocate_frame(AreaHandle* area, MessageHandle* message,
                   uint32_t total_length, uint32_t control_length,
                   FrameChoice* choice, bool* began);

// The frame at offset, whose header is `frame`, is a message frame on the
// message chain with neighbours that link back to it (or the chain's head
// and tail where it has none).
bool message_frame_linked(AreaHandle* area, uint32_t offset,
                          const FrameHeader& frame);

// ---- operations of the table --------------------------------------------

int16_t squish_close_area(AreaHandle* area);                     // area.cc
MessageHandle* squish_open_message(AreaHandle* area, uint16_t mode,
                                   uint32_t number);             // write.cc
int16_t squish_close_message(MessageHandle* message);            // write.cc
int16_t squish_write_message(MessageHandle* message, uint16_t append,
                             const MessageHeader* header, const char* text,
                             uint32_t text_length, uint32_t total_length,
                             uint32_t control_length,
                             const char* control);               // write.cc
int16_t squish_kill_message(AreaHandle* area, uint32_t number);  // chain.cc
int16_t squish_lock_area(AreaHandle* area);                      // chain.cc
int16_t squish_unlock_area(AreaHandle* area);                    // chain.cc

// Defined in squish_read.cc. squish_open_message hands every mode other
// than OPEN_CREATE to squish_open_existing_message.
MessageHandle* squish_open_existing_message(AreaHandle* area, uint16_t mode,
                                            uint32_t number);
uint32_t squish_read_message(MessageHandle* message, MessageHeader* header,
                             uint32_t offset, uint32_t count, char* text,
                             uint32_t control_length, char* control);
int16_t squish_set_position(MessageHandle* message, uint32_t position);
uint32_t squish_get_position(MessageHandle* message);
uint32_t squish_number_to_uid(AreaHandle* area, uint32_t number);
uint32_t squish_uid_to_number(AreaHandle* area, uint32_t uid, uint16_t match);
uint32_t squish_get_high_water(AreaHandle* area);
int16_t squish_set_high_water(AreaHandle* area, uint32_t number);
uint32_t squish_get_text_length(MessageHandle* message);
uint32_t squish_get_control_length(MessageHandle* message);

}  // namespace quillet

#endif  // QUILLET_SQUISH_SQUISH_AREA_H_
