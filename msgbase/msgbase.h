// The message-base interface: settings, the last-error code, area and message
// handles and the sixteen-slot operation table through which every area and
// message is worked on.
//
// A store is chosen once, by area_open, from the AREA_SQUISH and AREA_JAM
// bits of the area type. The store puts its own copy of its operation table into the area's
// handle; from then on callers reach the store only through that table:
//
//   AreaHandle* area = area_open("/var/spool/ftn/netmail", AREA_OPEN_EXISTING,
//                                AREA_MSG);
//   MessageHandle* msg = area->operations->open_message(area, OPEN_CREATE, 0);
//   area->operations->write_message(msg, 0, &header, text, n, n, c, control);
//   area->operations->close_message(msg);
//   area->operations->close_area(area);
//
// Nothing in the interface or the stores prints, throws or exits: every
// operation returns its failure value and leaves the reason in api_error.
//
// The interface is a façade over the stores' cores (area_core.h), which
// msgbase/area.h offers to C++ programs directly, with errors that carry
// their cause.
#ifndef QUILLET_MSGBASE_MSGBASE_H_
#define QUILLET_MSGBASE_MSGBASE_H_

#include <cstdint>

#include "msgbase/export.h"
#include "msgbase/message_header.h"

namespace quillet {

// ---- settings and the last error ------------------------------------------

struct ApiSettings {
  uint16_t reserved = 0;
  uint16_t default_zone = 0;
  uint16_t sharing_present = 0;
};

// The settings given to api_open, kept until the program ends.
extern QUILLET_API ApiSettings api_settings;

// The result of the last operation of this thread that set it: each thread
// has its own, so that two threads working on two areas never see each
// other's errors.
extern QUILLET_API thread_local uint16_t api_error;

// What a store can say about the last failure of this thread beyond
// api_error and the system's error, or nullptr. The Squish store sets
// JOURNAL_MISMATCH when it refuses to write an area whose rollback journal
// the files no longer match; every operation clears it first.
extern QUILLET_API thread_local const char* api_failure_detail;
inline constexpr char JOURNAL_MISMATCH[] = "the journal does not match the area";

constexpr uint16_t ERR_NONE = 0;
constexpr uint16_t ERR_BAD_HANDLE = 1;
constexpr uint16_t ERR_BAD_FILE = 2;
constexpr uint16_t ERR_NO_MEMORY = 3;
constexpr uint16_t ERR_NO_SPACE = 4;
constexpr uint16_t ERR_NOT_FOUND = 5;
constexpr uint16_t ERR_BAD_ARGUMENT = 6;
constexpr uint16_t ERR_MESSAGES_OPEN = 7;

// A short English text for an api_error code, for programs that report it.
QUILLET_API const char* api_error_text(uint16_t code);

// ---- area types, modes and special numbers --------------------------------

constexpr uint16_t AREA_MSG = 0x01;
constexpr uint16_t AREA_SQUISH = 0x02;
constexpr uint16_t AREA_JAM = 0x04;
constexpr uint16_t AREA_ECHO = 0x80;
// For a caller that only posts and never reads message_count: a *.MSG area
// then learns the highest number without the size of every file, and keeps
// no count (message_count reads FAILED_32) until an operation needs the list
// of numbers. The Squish and JAM stores ignore it.
constexpr uint16_t AREA_UNCOUNTED = 0x4000;

// Open modes of area_open.
constexpr uint16_t AREA_OPEN_EXISTING = 0;
constexpr uint16_t AREA_CREATE = 1;
constexpr uint16_t AREA_OPEN_OR_CREATE = 2;

// Modes of open_message.
constexpr uint16_t OPEN_CREATE = 0;
constexpr uint16_t OPEN_READ = 1;
constexpr uint16_t OPEN_WRITE = 2;
constexpr uint16_t OPEN_READ_WRITE = 3;

// Special message numbers of open_message (modes other than OPEN_CREATE).
constexpr uint32_t NUMBER_CURRENT = 0xFFFFFFFFu;
constexpr uint32_t NUMBER_PREVIOUS = 0xFFFFFFFEu;
constexpr uint32_t NUMBER_NEXT = 0xFFFFFFFDu;

// Match values of uid_to_number.
constexpr uint16_t UID_EXACT = 0;
constexpr uint16_t UID_NOT_BELOW = 1;
constexpr uint16_t UID_NOT_ABOVE = 2;

// Failure values: 16-bit results fail with -1, 32-bit ones with all bits set.
constexpr int16_t FAILED = -1;
constexpr uint32_t FAILED_32 = 0xFFFFFFFFu;

// ---- handles ----------------------------------------------------------------

constexpr uint16_t AREA_MAGIC_0 = 0x414D;
constexpr uint16_t AREA_MAGIC_1 = 0x0201;
constexpr uint16_t MESSAGE_MAGIC_0 = 0x484D;
constexpr uint16_t MESSAGE_MAGIC_1 = 0x0302;

constexpr uint16_t AREA_HANDLE_LENGTH = 36;

struct AreaOperations;

struct AreaHandle {
  uint16_t magic[2] = {0, 0};
  uint16_t length = 0;
  uint16_t type = 0;  // AREA_MSG, AREA_SQUISH or AREA_JAM; never AREA_ECHO
  uint32_t message_count = 0;
  uint32_t current_message = 0;
  uint32_t highest_message = 0;
  uint32_t high_water_mark = 0;
  uint16_t header_size = 0;
  uint8_t locked = 0;
  uint8_t echo = 0;
  AreaOperations* operations = nullptr;  // the area's own copy of the table
  void* store_data = nullptr;            // the store's private area record
};

struct MessageHandle {
  AreaHandle* area = nullptr;
  uint16_t magic[2] = {0, 0};
  void* store_data = nullptr;  // the store's private message record
};

// The sixteen operations, in slot order. Numbers, UIDs, positions and lengths
// are unsigned 32-bit values. Text and control information are byte buffers;
// the control information is the SOH-separated form of control_info.h.
struct AreaOperations {
  int16_t (*close_area)(AreaHandle* area);
  MessageHandle* (*open_message)(AreaHandle* area, uint16_t mode,
                                 uint32_t number);
  int16_t (*close_message)(MessageHandle* message);
  uint32_t (*read_message)(MessageHandle* message, MessageHeader* header,
                           uint32_t offset, uint32_t count, char* text,
                           uint32_t control_length, char* control);
  int16_t (*write_message)(MessageHandle* message, uint16_t append,
                           const MessageHeader* header, const char* text,
                           uint32_t text_length, uint32_t total_length,
                           uint32_t control_length, const char* control);
  int16_t (*kill_message)(AreaHandle* area, uint32_t number);
  int16_t (*lock_area)(AreaHandle* area);
  int16_t (*unlock_area)(AreaHandle* area);
  int16_t (*set_position)(MessageHandle* message, uint32_t position);
  uint32_t (*get_position)(MessageHandle* message);
  uint32_t (*number_to_uid)(AreaHandle* area, uint32_t number);
  uint32_t (*uid_to_number)(AreaHandle* area, uint32_t uid, uint16_t match);
  uint32_t (*get_high_water)(AreaHandle* area);
  int16_t (*set_high_water)(AreaHandle* area, uint32_t number);
  uint32_t (*get_text_length)(MessageHandle* message);
  uint32_t (*get_control_length)(MessageHandle* message);
};

// ---- the interface's own operations ---------------------------------------

// Records the settings; sharing_present is replaced by detect_sharing().
QUILLET_API int16_t api_open(const ApiSettings& settings);
QUILLET_API int16_t api_close();

// Nonzero where byte-range locks work, which on POSIX systems is always.
QUILLET_API uint16_t detect_sharing();

// Opens an area: the Squish store when type has AREA_SQUISH, else the JAM
// store when it has AREA_JAM, else the *.MSG store. name is the area's
// directory (*.MSG) or the path of its files without extension (Squish,
// JAM). Returns none with api_error set on failure.
QUILLET_API AreaHandle* area_open(const char* name, uint16_t mode,
                                  uint16_t type);

// 1 when an area of that type exists under that name, else 0.
QUILLET_API int area_validate(uint16_t type, const char* name);

// 0 when the handle is present and its magic words hold; otherwise sets
// ERR_BAD_HANDLE and returns 1.
QUILLET_API int check_area_handle(const AreaHandle* area);
QUILLET_API int check_message_handle(const MessageHandle* message);

// Replaces every character below 0x20 of a NUL-terminated text by a blank.
QUILLET_API char* blank_controls(char* text);

}  // namespace quillet

#endif  // QUILLET_MSGBASE_MSGBASE_H_
