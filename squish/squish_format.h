// The Squish area's on-disk records. Other programs open the same area files
// while we do, so every size, offset and constant here is binding to the
// byte. All integers are little-endian; records have no padding. Every
// record is read and written field by field through msgbase/coding.h.
//
// An area is two files sharing one name: name.sqd (the data file: a base
// header, then frames) and name.sqi (the index file: one record per message,
// in message-number order, no header). A stored offset of 0 means none:
// offset 0 always holds the base header, never a frame.
//
// SquishBaseHeader, data file offset 0, 256 bytes:
//   offset size field               value in a new area
//        0    2 header_length       256 (written back as read)
//        2    2 reserved            0
//        4    4 message_count       0
//        8    4 highest_number      0 (kept equal to message_count)
//       12    4 purge_skip          0
//       16    4 high_water_uid      0
//       20    4 next_uid            1
//       24   80 area_name           name given at creation, NUL-terminated
//      104    4 message_chain_head  0
//      108    4 message_chain_tail  0
//      112    4 free_chain_head     0
//      116    4 free_chain_tail     0
//      120    4 data_end            256 (where the next appended frame goes)
//      124    4 message_limit       0 (no limit)
//      128    2 retain_days         0 (carried, never acted on)
//      130    2 frame_header_size   28
//      132  124 reserved            0
//
// FrameHeader, 28 bytes at the start of every frame F:
//   offset size field
//        0    4 frame_id            SQUISH_FRAME_ID, bytes 53 44 AE AF
//        4    4 next_offset         next frame on the same chain, 0 at the end
//        8    4 prev_offset         previous frame on the same chain, 0 first
//       12    4 frame_capacity      bytes the frame holds after its header
//       16    4 used_length         238 + control_size + text length
//       20    4 control_size        length of the control information
//       24    2 frame_kind          KIND_MESSAGE_FRAME or KIND_FREE_FRAME
//       26    2 reserved            0
// After the header, at F + frame_header_size: the 238-byte MessageHeader,
// then control_size bytes of control information, then the text, then
// unused bytes up to frame_capacity. Frames never move and never shrink.
//
// IndexRecord, 12 bytes; record i lies at 12 * i and describes message i + 1:
//   offset size field
//        0    4 frame_offset        0 when the record holds no message
//        4    4 message_uid         ascending through the file
//        8    4 to_hash             hash_name(to), bit 31 = ATTR_RECEIVED
//
// Beside the pair, this library keeps name.sqj while a change that writes
// in place is under way: a rollback journal (msgbase/journal_format.h)
// whose name takes the case of the data file's ("AREA.SQD" gives
// "AREA.SQJ"). It lists the index file first and the data file second: a
// change reaches the index before the data file, whose base header counts
// the index's records, and a rollback leaves it last, so that the header
// never counts records the index does not hold. Other programs ignore the
// file; this library's writers roll it back when they take the lock.
#ifndef QUILLET_SQUISH_SQUISH_FORMAT_H_
#define QUILLET_SQUISH_SQUISH_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace quillet {

// The files of an area NAME: NAME.sqd and NAME.sqi, found without regard
// to case (another program may have named them NAME.SQD), made under these
// names.
constexpr char SQUISH_DATA_SUFFIX[] = ".sqd";
constexpr char SQUISH_INDEX_SUFFIX[] = ".sqi";

constexpr size_t BASE_HEADER_SIZE = 256;
constexpr size_t FRAME_HEADER_SIZE = 28;
constexpr size_t INDEX_RECORD_SIZE = 12;
constexpr size_t AREA_NAME_SIZE = 80;

constexpr uint32_t SQUISH_FRAME_ID = 0xAFAE4453u;
constexpr uint16_t KIND_MESSAGE_FRAME = 0;
constexpr uint16_t KIND_FREE_FRAME = 1;

// Base header field offsets.
constexpr size_t BASE_HEADER_LENGTH = 0;
constexpr size_t BASE_MESSAGE_COUNT = 4;
constexpr size_t BASE_HIGHEST_NUMBER = 8;
constexpr size_t BASE_PURGE_SKIP = 12;
constexpr size_t BASE_HIGH_WATER_UID = 16;
constexpr size_t BASE_NEXT_UID = 20;
constexpr size_t BASE_AREA_NAME = 24;
constexpr size_t BASE_MESSAGE_CHAIN_HEAD = 104;
constexpr size_t BASE_MESSAGE_CHAIN_TAIL = 108;
constexpr size_t BASE_FREE_CHAIN_HEAD = 112;
constexpr size_t BASE_FREE_CHAIN_TAIL = 116;
constexpr size_t BASE_DATA_END = 120;
constexpr size_t BASE_MESSAGE_LIMIT = 124;
constexpr size_t BASE_RETAIN_DAYS = 128;
constexpr size_t BASE_FRAME_HEADER_SIZE = 130;

// Frame header field offsets.
constexpr size_t FRAME_ID = 0;
constexpr size_t FRAME_NEXT_OFFSET = 4;
constexpr size_t FRAME_PREV_OFFSET = 8;
constexpr size_t FRAME_CAPACITY = 12;
constexpr size_t FRAME_USED_LENGTH = 16;
constexpr size_t FRAME_CONTROL_SIZE = 20;
constexpr size_t FRAME_KIND = 24;

// Index record field offsets.
constexpr size_t INDEX_FRAME_OFFSET = 0;
constexpr size_t INDEX_MESSAGE_UID = 4;
constexpr size_t INDEX_TO_HASH = 8;

// The files of a change in the rollback journal, by their place in it.
constexpr size_t JOURNAL_INDEX_FILE = 0;
constexpr size_t JOURNAL_DATA_FILE = 1;

// Bit 31 of to_hash: the message has ATTR_RECEIVED.
constexpr uint32_t TO_HASH_RECEIVED = 0x80000000u;

// The reserved bytes are not kept: they are written as 0.
struct SquishBaseHeader {
  uint16_t header_length = 256;
  uint32_t message_count = 0;
  uint32_t highest_number = 0;
  uint32_t purge_skip = 0;
  uint32_t high_water_uid = 0;
  uint32_t next_uid = 1;
  char area_name[AREA_NAME_SIZE] = {};
  uint32_t message_chain_head = 0;
  uint32_t message_chain_tail = 0;
  uint32_t free_chain_head = 0;
  uint32_t free_chain_tail = 0;
  uint32_t data_end = 256;
  uint32_t message_limit = 0;
  uint16_t retain_days = 0;
  uint16_t frame_header_size = 28;
};

struct FrameHeader {
  uint32_t frame_id = SQUISH_FRAME_ID;
  uint32_t next_offset = 0;
  uint32_t prev_offset = 0;
  uint32_t frame_capacity = 0;
  uint32_t used_length = 0;
  uint32_t control_size = 0;
  uint16_t frame_kind = KIND_MESSAGE_FRAME;
};

struct IndexRecord {
  uint32_t frame_offset = 0;
  uint32_t message_uid = 0;
  uint32_t to_hash = 0;
};

void encode_base_header(const SquishBaseHeader& header,
                        uint8_t image[BASE_HEADER_SIZE]);
void decode_base_header(const uint8_t image[BASE_HEADER_SIZE],
                        SquishBaseHeader& header);
void encode_frame_header(const FrameHeader& header,
                         uint8_t image[FRAME_HEADER_SIZE]);
void decode_frame_header(const uint8_t image[FRAME_HEADER_SIZE],
                         FrameHeader& header);
void encode_index_record(const IndexRecord& record,
                         uint8_t image[INDEX_RECORD_SIZE]);
void decode_index_record(const uint8_t image[INDEX_RECORD_SIZE],
                         IndexRecord& record);

// The 31-bit hash of a name kept in to_hash: at most `length` bytes, up to
// the first NUL (the `to` field may fill its 36 bytes without one).
uint32_t hash_name(const char* name, size_t length = SIZE_MAX);

// to_hash of a message to `to` with the given attributes.
uint32_t to_hash_of(const char* to, size_t length, uint32_t attributes);

// A message limit together with a purge_skip that leaves nothing to purge
// (skip >= limit - 1) is not a valid pair; such a header means no limit.
bool limit_pair_valid(uint32_t message_limit, uint32_t purge_skip);

// Whether a pair may be set: both 0 (no limit), or a limit with a skip at
// most the limit less 2. The format takes any other pair as no limit at
// all, so setting one would look done and purge nothing.
bool squish_limits_settable(uint32_t message_limit, uint32_t purge_skip);

// The bound on every walk along a chain: frames never overlap, so no chain
// of a sound data file of `file_bytes` bytes holds more frames than fit
// behind its base header, each at least `smallest_frame` bytes (a frame
// header; on the message chain a message header too), the last one perhaps
// still running past the end while it is written. A walk that takes more
// steps has gone round a loop, and stops.
constexpr uint64_t frames_fit(uint64_t file_bytes, uint64_t smallest_frame) {
  return (file_bytes > BASE_HEADER_SIZE
              ? (file_bytes - BASE_HEADER_SIZE) / smallest_frame
              : 0) +
         1;
}

}  // namespace quillet

#endif  // QUILLET_SQUISH_SQUISH_FORMAT_H_
