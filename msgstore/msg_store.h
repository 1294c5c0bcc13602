// The *.MSG store's private records and the operations of its table. Nothing
// outside msgstore/ includes this header: callers reach the store only through
// the operation table that msg_area_open copies into each area.
#ifndef QUILLET_MSGSTORE_MSG_STORE_H_
#define QUILLET_MSGSTORE_MSG_STORE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/control_info.h"
#include "msgbase/file_services.h"
#include "msgbase/msgbase.h"
#include "msgstore/msg_format.h"

namespace quillet {

// Room for numbers is made in blocks of this many entries, so that scans and
// new messages reallocate seldom.
constexpr uint32_t NUMBERS_STEP = 256;

struct MsgAreaData {
  std::string base_path;  // the area's directory, ending in PATH_SEPARATOR
  // The area's message numbers in ascending order, so that lookups bisect;
  // a number that two files give (7.msg and 007.msg) is there twice. Kept
  // only while the area is counted.
  std::vector<uint16_t> numbers;
  // Whether numbers and message_count are kept. An area opened with
  // AREA_UNCOUNTED is not, until an operation needs them: a new message
  // needs only the highest number and the names in the directory, and a
  // count takes the size of every file.
  bool counted = true;
  bool hwm_changed = false;  // message 1 is rewritten at close_area
  uint32_t open_messages = 0;
  // Numbers whose file stands in the directory under a name that differs
  // from ours only in case (12.MSG), whatever its size, in ascending order:
  // a new message must not take such a number, or the area would hold two
  // files for it.
  std::vector<uint16_t> case_variants;
  // Raised by every scan: a new message whose number was listed by an older
  // scan knows that the list has been rebuilt from the directory since.
  uint32_t scans = 0;
};

// The store's record behind MessageHandle::store_data.
struct MsgMessageData {
  uint32_t text_offset = 0;
  int32_t control_length = -1;   // -1 until a read has looked for it
  ControlBuffer control_text;    // none until a read has found it
  int64_t body_length = -1;      // -1 until get_text_length learns it
  uint32_t leading_kludge_bytes = 0;
  uint32_t kludge_bytes_written = 0;
  FileHandle file = NO_FILE;
  // The file's header as the read that learned the control lines found it
  // (that read starts at the file's first byte), for the next header read
  // of this handle: a message is listed with one read. A write drops it.
  uint8_t kept_header[MSG_HEADER_SIZE] = {};
  bool header_kept = false;
  int64_t file_length = -1;  // as get_text_length found it, until a write
  uint32_t number = 0;
  // Set for a new message: it is written under a hidden temporary name,
  // which close_message publishes under the number once the message is whole
  // (or removes, when a write failed or none was made). `number` is the
  // candidate listed by open_message; publishing may have to take a later
  // one.
  bool is_new = false;
  // Set for a message created under a given number (a replacement, or the
  // high-water-mark message): it too is written under a temporary name,
  // which close_message renames over the number's file once it is whole, so
  // that a crash leaves the old message or the new one, never a cut one.
  bool replaces = false;
  bool was_listed = false;  // a replacement's number was listed before it
  bool written = false;   // a write_message on the new message succeeded
  // The temporary name is gone: published, or the new message discarded
  // (after a failed write, or closed unwritten); no write may follow.
  bool removed = false;
  uint32_t listed_at_scan = 0;  // MsgAreaData::scans when it was listed
  uint32_t highest_before = 0;  // the area's highest number before it
  std::string path;       // the temporary name of a new message
};

// Whether the message is written under a temporary name (a new message or a
// replacement) that close_message publishes.
inline bool is_staged(const MsgMessageData& record) {
  return record.is_new || record.replaces;
}

inline MsgAreaData* area_data(AreaHandle* area) {
  return static_cast<MsgAreaData*>(area->store_data);
}

inline MsgMessageData* message_data(MessageHandle* message) {
  return static_cast<MsgMessageData*>(message->store_data);
}

// ---- msg_area.cc ----
int16_t msg_close_area(AreaHandle* area);
// Reads the directory again: in a counted area numbers, message_count and
// highest_message are rebuilt from it, in an uncounted one highest_message
// only. 1, or 0 with api_error set; on failure the old list stays.
int scan_area(AreaHandle* area);
// Counts an uncounted area (a full scan); nothing for a counted one. 0, or
// -1 with api_error set.
int count_area(AreaHandle* area);
// Makes room for one more number; 0, or -1 with ERR_NO_MEMORY.
int reserve_number(AreaHandle* area);
// Whether the number is one of the area's listed messages.
bool is_listed(const AreaHandle* area, uint32_t number);
// Removes the first entry equal to number; when number was the highest
// message, highest_message falls to the highest one still listed (or 0).
void remove_number(AreaHandle* area, uint16_t number);
// Lists a number in order, once; the room must have been reserved.
void insert_number(AreaHandle* area, uint16_t number);
// Lists a new message's number in order, beside any equal one (every new
// message counts); the room must have been reserved.
void list_new_number(AreaHandle* area, uint16_t number);

// ---- msg_publish.cc ----
// Creates a new message's hidden temporary file in the area's directory,
// exclusively, and takes the lock that marks its writer alive; the file, or
// NO_FILE with api_error set.
FileHandle create_temporary(const MsgAreaData& data, std::string& path);
// Whether a directory entry's name is one of those temporary files.
bool is_temporary_name(const std::string& name);
// Removes a temporary file whose writer is dead (its lock is free).
void heal_temporary(const MsgAreaData& data, const std::string& name);
// The number a new message would take now: after the highest one, and never
// 1 in an echo area (message 1 keeps the high-water mark there).
uint32_t next_new_number(const AreaHandle* area);
// Publishes a written new message under its number, or the next free one;
// 0, or -1 with api_error set, nothing published and the temporary removed.
int publish_new_message(MessageHandle* message);
// Puts a written replacement in place of its number's file; 0, or -1 with
// api_error set (the old file then stays, unless only the commit of the
// directory failed).
int publish_replacement(MessageHandle* message);
// Takes a new message or a replacement that will not be published out of
// the area: its temporary file, and its listed number unless that was
// listed before.
void discard_new_message(MessageHandle* message);

// ---- msg_write.cc ----
MessageHandle* msg_open_message(AreaHandle* area, uint16_t mode,
                                uint32_t number);
int16_t msg_close_message(MessageHandle* message);
int16_t msg_write_message(MessageHandle* message, uint16_t append,
                          const MessageHeader* header, const char* text,
                          uint32_t text_length, uint32_t total_length,
                          uint32_t control_length, const char* control);

// Hands each address line (INTL, FMPT, TOPT) the header needs to emit and
// returns the sum of their lengths.
using LineSink = void (*)(const char* line, size_t length, void* context);
uint32_t write_address_kludges(const MessageHeader& header, LineSink emit,
                               void* context);

// ---- msg_read.cc ----
uint32_t msg_read_message(MessageHandle* message, MessageHeader* header,
                          uint32_t offset, uint32_t count, char* text,
                          uint32_t control_length, char* control);
int16_t msg_set_position(MessageHandle* message, uint32_t position);
uint32_t msg_get_position(MessageHandle* message);
uint32_t msg_get_text_length(MessageHandle* message);
uint32_t msg_get_control_length(MessageHandle* message);
void from_file_header(MsgFileHeader& file_header, MessageHeader& header,
                      uint16_t default_zone);
DateStamp take_file_stamp(const DateStamp& file_stamp, char* date_text);
int load_control_info(MessageHandle* message);

// ---- msg_numbers.cc ----
int16_t msg_kill_message(AreaHandle* area, uint32_t number);
int16_t msg_lock_area(AreaHandle* area);
int16_t msg_unlock_area(AreaHandle* area);
uint32_t msg_number_to_uid(AreaHandle* area, uint32_t number);
uint32_t msg_uid_to_number(AreaHandle* area, uint32_t uid, uint16_t match);
uint32_t msg_get_high_water(AreaHandle* area);
int16_t msg_set_high_water(AreaHandle* area, uint32_t mark);

}  // namespace quillet

#endif  // QUILLET_MSGSTORE_MSG_STORE_H_
