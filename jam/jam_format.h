// The JAM area's on-disk records. Tossers, editors and BBS programs open the
// same four files while we do, so every size, offset and constant here is
// binding to the byte. All integers are little-endian; no record has padding;
// every record is read and written field by field through msgbase/coding.h.
//
// An area is four files sharing one base name, told apart by their suffix:
//   base.jhr  the area header (1024 bytes), then one header record per
//             message version, each 76 fixed bytes and its subfields
//   base.jdt  the message texts, concatenated, no framing
//   base.jdx  the index: one 8-byte record per message number, no header
//   base.jlr  lastread: one 16-byte record per user, no header
// The case of the names is no part of the format (other systems write
// BASE.JHR): each file is the name as given, else the one entry of its
// directory that matches it without regard to case; a file made new takes
// the case of the .jhr's suffix letter for letter (jam_companion_name).
// Only .jhr must exist: a missing .jdt, .jdx or .jlr reads as empty.
//
// JamAreaHeader, .jhr offset 0, 1024 bytes:
//   offset size field            value in a new area
//        0    4 signature        JAM_SIGNATURE, bytes 4A 41 4D 00 ("JAM\0")
//        4    4 date_created     local time, seconds since 1970
//        8    4 mod_counter      0; +1 (wrapping) on every change of the area
//       12    4 active_msgs      0; the messages not deleted
//       16    4 password_crc     JAM_NONE (no password)
//       20    4 base_msg_num     1; the number of .jdx record 0
//       24 1000 reserved         0; kept as found when the header is rewritten
//
// JamFixedHeader, 76 bytes at the start of every header record (>= 1024):
//   offset size field
//        0    4 signature        JAM_SIGNATURE
//        4    2 revision         JAM_REVISION (1); another has another layout
//        6    2 reserved_word    0
//        8    4 subfield_len     bytes of subfields that follow the 76
//       12    4 times_read
//       16    4 msgid_crc        jam_crc32 of the MSGID subfield, JAM_NONE
//       20    4 reply_crc        jam_crc32 of the REPLYID subfield, JAM_NONE
//       24    4 reply_to         number of the message answered, 0 none
//       28    4 reply_1st        number of the first answer, 0 none
//       32    4 reply_next       next answer to the same message, 0 none
//       36    4 date_written     the JAM dates are local time as if it were
//       40    4 date_received      UTC, in seconds since 1970 (unsigned:
//       44    4 date_processed     they last until 2106); 0 = not set
//       48    4 message_number   base_msg_num + the .jdx position
//       52    4 attribute        JAM_MSG_* bits
//       56    4 attribute2       0 for new messages, kept on rewrite
//       60    4 txt_offset       where the text starts in .jdt
//       64    4 txt_len          its length; 0 = no text (offset meaningless)
//       68    4 password_crc     JAM_NONE (no password)
//       72    4 cost
// The record takes 76 + subfield_len bytes; the next follows without a gap.
// .jhr order is not number order: a header that grows is appended, and its
// old copy stays behind, deleted and with txt_len 0.
//
// JamSubfield, 8 bytes and its data:
//   offset size field
//        0    2 lo_id            JAM_OADDRESS ... JAM_TZUTCINFO
//        2    2 hi_id            0; a subfield with another is kept, unread
//        4    4 dat_len          bytes of data that follow
//        8  dat_len data         raw bytes, no NUL unless the ID says so
// The 8 + dat_len of all subfields add up to the header's subfield_len.
//
// JamIndexRecord, 8 bytes; record i lies at 8 * i and is message
// base_msg_num + i:
//   offset size field
//        0    4 to_crc           jam_crc32 of the RECEIVERNAME subfield
//        4    4 hdr_offset       the header record in .jhr
// Both fields JAM_NONE: the number holds no message (an empty slot). A .jdx
// whose size is no multiple of 8 ends in a torn record, which is not one.
//
// JamLastread, 16 bytes, in no order:
//   offset size field
//        0    4 user_crc         jam_crc32 of the user's name
//        4    4 user_id
//        8    4 last_read_msg    the user's current position (a number)
//       12    4 high_read_msg    the highest number the user has read
// user_crc and user_id both JAM_NONE: a freed record that may be reused.
#ifndef QUILLET_JAM_JAM_FORMAT_H_
#define QUILLET_JAM_JAM_FORMAT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

constexpr size_t JAM_AREA_HEADER_SIZE = 1024;
constexpr size_t JAM_AREA_RESERVED_SIZE = 1000;
constexpr size_t JAM_FIXED_HEADER_SIZE = 76;
constexpr size_t JAM_SUBFIELD_HEAD_SIZE = 8;
constexpr size_t JAM_INDEX_RECORD_SIZE = 8;
constexpr size_t JAM_LASTREAD_SIZE = 16;

constexpr uint32_t JAM_SIGNATURE = 0x004D414Au;
constexpr uint16_t JAM_REVISION = 1;
constexpr uint32_t JAM_FIRST_BASE_MSG_NUM = 1;
// "-1": the empty .jdx slot, the freed .jlr record, the CRC written for a
// string that is not there (it is also the CRC of the empty string).
constexpr uint32_t JAM_NONE = 0xFFFFFFFFu;

// Area header field offsets.
constexpr size_t JAM_AREA_SIGNATURE = 0;
constexpr size_t JAM_AREA_DATE_CREATED = 4;
constexpr size_t JAM_AREA_MOD_COUNTER = 8;
constexpr size_t JAM_AREA_ACTIVE_MSGS = 12;
constexpr size_t JAM_AREA_PASSWORD_CRC = 16;
constexpr size_t JAM_AREA_BASE_MSG_NUM = 20;
constexpr size_t JAM_AREA_RESERVED = 24;

// Fixed header field offsets.
constexpr size_t JAM_HDR_SIGNATURE = 0;
constexpr size_t JAM_HDR_REVISION = 4;
constexpr size_t JAM_HDR_RESERVED_WORD = 6;
constexpr size_t JAM_HDR_SUBFIELD_LEN = 8;
constexpr size_t JAM_HDR_TIMES_READ = 12;
constexpr size_t JAM_HDR_MSGID_CRC = 16;
constexpr size_t JAM_HDR_REPLY_CRC = 20;
constexpr size_t JAM_HDR_REPLY_TO = 24;
constexpr size_t JAM_HDR_REPLY_1ST = 28;
constexpr size_t JAM_HDR_REPLY_NEXT = 32;
constexpr size_t JAM_HDR_DATE_WRITTEN = 36;
constexpr size_t JAM_HDR_DATE_RECEIVED = 40;
constexpr size_t JAM_HDR_DATE_PROCESSED = 44;
constexpr size_t JAM_HDR_MESSAGE_NUMBER = 48;
constexpr size_t JAM_HDR_ATTRIBUTE = 52;
constexpr size_t JAM_HDR_ATTRIBUTE2 = 56;
constexpr size_t JAM_HDR_TXT_OFFSET = 60;
constexpr size_t JAM_HDR_TXT_LEN = 64;
constexpr size_t JAM_HDR_PASSWORD_CRC = 68;
constexpr size_t JAM_HDR_COST = 72;

// Subfield head offsets.
constexpr size_t JAM_SUBFIELD_LO_ID = 0;
constexpr size_t JAM_SUBFIELD_HI_ID = 2;
constexpr size_t JAM_SUBFIELD_DAT_LEN = 4;

// Index and lastread field offsets.
constexpr size_t JAM_INDEX_TO_CRC = 0;
constexpr size_t JAM_INDEX_HDR_OFFSET = 4;
constexpr size_t JAM_LASTREAD_USER_CRC = 0;
constexpr size_t JAM_LASTREAD_USER_ID = 4;
constexpr size_t JAM_LASTREAD_LAST_READ = 8;
constexpr size_t JAM_LASTREAD_HIGH_READ = 12;

// Subfield IDs (lo_id).
constexpr uint16_t JAM_OADDRESS = 0;       // zone:net/node[.point][@domain]
constexpr uint16_t JAM_DADDRESS = 1;       // the same; may repeat (copies)
constexpr uint16_t JAM_SENDERNAME = 2;
constexpr uint16_t JAM_RECEIVERNAME = 3;
constexpr uint16_t JAM_MSGID = 4;          // the MSGID line's data, trimmed
constexpr uint16_t JAM_REPLYID = 5;        // the REPLY line's data, trimmed
constexpr uint16_t JAM_SUBJECT = 6;
constexpr uint16_t JAM_PID = 7;
constexpr uint16_t JAM_TRACE = 8;          // YYYYMMDDHHMMSS and an address
constexpr uint16_t JAM_ENCLOSEDFILE = 9;
constexpr uint16_t JAM_ENCLOSEDFILEWALIAS = 10;
constexpr uint16_t JAM_ENCLOSEDFREQ = 11;
constexpr uint16_t JAM_ENCLOSEDFILEWCARD = 12;
constexpr uint16_t JAM_ENCLOSEDINDIRECTFILE = 13;
constexpr uint16_t JAM_EMBINDAT = 1000;    // reserved: never written, kept
constexpr uint16_t JAM_FTSKLUDGE = 2000;   // any other kludge line, no SOH
constexpr uint16_t JAM_SEENBY2D = 2001;
constexpr uint16_t JAM_PATH2D = 2002;
constexpr uint16_t JAM_FLAGS = 2003;       // FLAGS options without a bit
constexpr uint16_t JAM_TZUTCINFO = 2004;   // [+|-]HHMM, no sign when east

// The most data bytes a writer may give a subfield of that ID; 0 for no
// limit. Readers take longer ones as they are.
uint32_t jam_subfield_limit(uint16_t lo_id);

// Attribute bits.
constexpr uint32_t JAM_MSG_LOCAL = 0x00000001u;
constexpr uint32_t JAM_MSG_INTRANSIT = 0x00000002u;
constexpr uint32_t JAM_MSG_PRIVATE = 0x00000004u;
constexpr uint32_t JAM_MSG_READ = 0x00000008u;
constexpr uint32_t JAM_MSG_SENT = 0x00000010u;
constexpr uint32_t JAM_MSG_KILLSENT = 0x00000020u;
constexpr uint32_t JAM_MSG_ARCHIVESENT = 0x00000040u;
constexpr uint32_t JAM_MSG_HOLD = 0x00000080u;
constexpr uint32_t JAM_MSG_CRASH = 0x00000100u;
constexpr uint32_t JAM_MSG_IMMEDIATE = 0x00000200u;
constexpr uint32_t JAM_MSG_DIRECT = 0x00000400u;
constexpr uint32_t JAM_MSG_GATE = 0x00000800u;
constexpr uint32_t JAM_MSG_FILEREQUEST = 0x00001000u;
constexpr uint32_t JAM_MSG_FILEATTACH = 0x00002000u;
constexpr uint32_t JAM_MSG_TRUNCFILE = 0x00004000u;
constexpr uint32_t JAM_MSG_KILLFILE = 0x00008000u;
constexpr uint32_t JAM_MSG_RECEIPTREQ = 0x00010000u;
constexpr uint32_t JAM_MSG_CONFIRMREQ = 0x00020000u;
constexpr uint32_t JAM_MSG_ORPHAN = 0x00040000u;
constexpr uint32_t JAM_MSG_ENCRYPT = 0x00080000u;   // reserved: unreadable
constexpr uint32_t JAM_MSG_COMPRESS = 0x00100000u;  // reserved: unreadable
constexpr uint32_t JAM_MSG_ESCAPED = 0x00200000u;   // reserved: read, never written
constexpr uint32_t JAM_MSG_FPU = 0x00400000u;
constexpr uint32_t JAM_MSG_TYPELOCAL = 0x00800000u;
constexpr uint32_t JAM_MSG_TYPEECHO = 0x01000000u;
constexpr uint32_t JAM_MSG_TYPENET = 0x02000000u;
constexpr uint32_t JAM_MSG_UNDEFINED = 0x1C000000u;  // written 0, kept
constexpr uint32_t JAM_MSG_NODISP = 0x20000000u;
constexpr uint32_t JAM_MSG_LOCKED = 0x40000000u;
constexpr uint32_t JAM_MSG_DELETED = 0x80000000u;

// The four files, by suffix.
enum class JamFile { HEADERS, TEXTS, INDEX, LASTREAD };
// ".jhr", ".jdt", ".jdx", ".jlr": the case a new area's files take.
const char* jam_suffix(JamFile file);
// base + the suffix, in lower case: the name to try first.
std::string jam_file_name(std::string_view base, JamFile file);
// The name of `file` beside the .jhr found at jhr_path, its suffix in the
// case of the .jhr's letter for letter ("A.JHR" gives "A.JDX", "a.Jhr"
// "a.Jdx"), so that a file made new matches the ones there. A path that
// does not end in ".jhr" in some case gets the lower-case suffix added.
std::string jam_companion_name(std::string_view jhr_path, JamFile file);

struct JamAreaHeader {
  uint32_t signature = JAM_SIGNATURE;
  uint32_t date_created = 0;
  uint32_t mod_counter = 0;
  uint32_t active_msgs = 0;
  uint32_t password_crc = JAM_NONE;
  uint32_t base_msg_num = JAM_FIRST_BASE_MSG_NUM;
  std::array<uint8_t, JAM_AREA_RESERVED_SIZE> reserved{};
};

struct JamFixedHeader {
  uint32_t signature = JAM_SIGNATURE;
  uint16_t revision = JAM_REVISION;
  uint16_t reserved_word = 0;
  uint32_t subfield_len = 0;
  uint32_t times_read = 0;
  uint32_t msgid_crc = JAM_NONE;
  uint32_t reply_crc = JAM_NONE;
  uint32_t reply_to = 0;
  uint32_t reply_1st = 0;
  uint32_t reply_next = 0;
  uint32_t date_written = 0;
  uint32_t date_received = 0;
  uint32_t date_processed = 0;
  uint32_t message_number = 0;
  uint32_t attribute = 0;
  uint32_t attribute2 = 0;
  uint32_t txt_offset = 0;
  uint32_t txt_len = 0;
  uint32_t password_crc = JAM_NONE;
  uint32_t cost = 0;
};

struct JamSubfield {
  uint16_t lo_id = 0;
  uint16_t hi_id = 0;
  std::string data;

  bool operator==(const JamSubfield&) const = default;
};

struct JamIndexRecord {
  uint32_t to_crc = JAM_NONE;
  uint32_t hdr_offset = JAM_NONE;

  // The decisive test: a ToCRC of JAM_NONE alone is the CRC of an empty
  // name, not a marker.
  bool empty_slot() const { return hdr_offset == JAM_NONE; }
};

struct JamLastread {
  uint32_t user_crc = JAM_NONE;
  uint32_t user_id = JAM_NONE;
  uint32_t last_read_msg = 0;
  uint32_t high_read_msg = 0;

  bool freed() const { return user_crc == JAM_NONE && user_id == JAM_NONE; }
};

// A header record: its fixed part and its subfields in stored order.
struct JamRecord {
  JamFixedHeader header;
  std::vector<JamSubfield> subfields;
};

// A message as JAM keeps it: the header record and the .jdt text. The
// store sets MessageNumber, TxtOffset and TxtLen; SubfieldLen follows from
// the subfields when the record is encoded.
struct JamMessage {
  JamFixedHeader header;
  std::vector<JamSubfield> subfields;
  std::string text;
  uint32_t to_crc = JAM_NONE;  // the index record's ToCRC
};

void encode_jam_area_header(const JamAreaHeader& header,
                            uint8_t image[JAM_AREA_HEADER_SIZE]);
void decode_jam_area_header(const uint8_t image[JAM_AREA_HEADER_SIZE],
                            JamAreaHeader& header);
// subfield_len is written as the header holds it; encode_jam_header_record
// sets it from the subfields.
void encode_jam_fixed_header(const JamFixedHeader& header,
                             uint8_t image[JAM_FIXED_HEADER_SIZE]);
void decode_jam_fixed_header(const uint8_t image[JAM_FIXED_HEADER_SIZE],
                             JamFixedHeader& header);
void encode_jam_index_record(const JamIndexRecord& record,
                             uint8_t image[JAM_INDEX_RECORD_SIZE]);
void decode_jam_index_record(const uint8_t image[JAM_INDEX_RECORD_SIZE],
                             JamIndexRecord& record);
void encode_jam_lastread(const JamLastread& record,
                         uint8_t image[JAM_LASTREAD_SIZE]);
void decode_jam_lastread(const uint8_t image[JAM_LASTREAD_SIZE],
                         JamLastread& record);

// The bytes the subfields take, heads included: the subfield_len they need.
uint64_t jam_subfields_size(const std::vector<JamSubfield>& subfields);
// The subfields in their order, each head and its data.
std::string encode_jam_subfields(const std::vector<JamSubfield>& subfields);
// A whole header record: the fixed part with subfield_len set from the
// subfields, then the subfields. None when they would not fit the 32-bit
// subfield_len.
std::optional<std::string> encode_jam_header_record(
    const JamFixedHeader& header, const std::vector<JamSubfield>& subfields);

// ---- numbers and index positions ------------------------------------------
constexpr uint64_t JAM_NUMBER_LIMIT = 0xFFFFFFFFu;  // the highest number
// Record i of .jdx is message base_msg_num + i. Only whole records count.
inline uint64_t jam_index_records(uint64_t jdx_size) {
  return jdx_size / JAM_INDEX_RECORD_SIZE;
}
// The .jdx position of message `number`, or none when the index holds no
// record for it (below BaseMsgNum, at or past the end).
std::optional<uint64_t> jam_index_position(uint32_t base_msg_num,
                                           uint32_t number,
                                           uint64_t jdx_size);
// The number of the record at that position. Above JAM_NUMBER_LIMIT it is
// no number: the index has more records than there are numbers.
inline uint64_t jam_number_at(uint32_t base_msg_num, uint64_t position) {
  return uint64_t{base_msg_num} + position;
}
// The number the next message would get; past JAM_NUMBER_LIMIT the area has
// no number left for one.
inline uint64_t jam_next_number(uint32_t base_msg_num, uint64_t jdx_size) {
  return jam_number_at(base_msg_num, jam_index_records(jdx_size));
}

// ---- validation -----------------------------------------------------------
// What a reader can find wrong with an area header or a header record read
// through the index. MESSAGE_NUMBER leaves the record readable (the index
// position gives the number) and TEXT_OUTSIDE its header and subfields; the
// others mean the record must not be used at all. Each is "fatal" in the
// sense that the message cannot be read whole.
enum class JamFault {
  AREA_HEADER_SHORT,       // .jhr shorter than its 1024-byte area header
  AREA_SIGNATURE,          // the area header does not start "JAM\0"
  BASE_MSG_NUM,            // BaseMsgNum 0: numbers start at 1
  HEADER_OFFSET,           // HdrOffset inside the area header, or the fixed
                           // part reaches past the end of .jhr
  HEADER_SIGNATURE,        // the record does not start "JAM\0"
  REVISION,                // a revision other than 1: an unknown layout
  MESSAGE_NUMBER,          // MessageNumber is not the index position's
  SUBFIELDS_OUTSIDE,       // 76 + SubfieldLen reaches past the end of .jhr
  SUBFIELD_LEN,            // the subfields do not fill SubfieldLen exactly
  TEXT_OUTSIDE,            // TxtOffset + TxtLen reaches past the end of .jdt
};

struct JamProblem {
  JamFault fault;
  std::string message;  // what is wrong, with the numbers that show it
};
using JamProblems = std::vector<JamProblem>;

inline bool jam_fault_is_fatal(JamFault fault) {
  return fault != JamFault::MESSAGE_NUMBER;
}
// Whether any of the problems is fatal.
bool jam_problems_fatal(const JamProblems& problems);

struct JamFileSizes {
  uint64_t jhr = 0;
  uint64_t jdt = 0;
};

// The area header of a .jhr of that size (decoded when it is 1024 bytes or
// more).
JamProblems check_jam_area_header(const JamAreaHeader& header,
                                  uint64_t jhr_size);
// Whether a fixed part can be read at hdr_offset at all.
std::optional<JamProblem> check_jam_header_offset(uint64_t hdr_offset,
                                                  uint64_t jhr_size);
// The fixed part read at hdr_offset, as message `number` when the index led
// to it (none for a sequential scan): signature, revision, number, the
// subfields and the text inside their files. A revision other than 1 stops
// the checks, since the other fields may mean something else there.
JamProblems check_jam_fixed_header(const JamFixedHeader& header,
                                   uint64_t hdr_offset,
                                   std::optional<uint32_t> number,
                                   const JamFileSizes& sizes);
// Walks subfield_len bytes of subfields: each head must fit, each dat_len
// in what remains, and the last must end at subfield_len. Appends the
// subfields found to `out`; on a fault, those before it.
std::optional<JamProblem> decode_jam_subfields(const uint8_t* bytes,
                                               size_t subfield_len,
                                               std::vector<JamSubfield>& out);
// The same into `out` in place of what it held, its elements' room used
// again: a walk through many headers allocates nothing once warm.
std::optional<JamProblem> decode_jam_subfields_over(const uint8_t* bytes,
                                                    size_t subfield_len,
                                                    std::vector<JamSubfield>& out);

// One header record out of the whole .jhr in memory, with every check
// above: for a sequential scan, the check tool and the fuzz target.
JamProblems decode_jam_header_record(const uint8_t* jhr, uint64_t jhr_size,
                                     uint64_t hdr_offset,
                                     std::optional<uint32_t> number,
                                     uint64_t jdt_size, JamRecord& record);
// The same checks for a record at an offset check_jam_header_offset has
// passed, whose bytes the caller holds from its first one (`record`): the
// fixed part, and the 76 + SubfieldLen bytes wherever those lie inside
// .jhr. The subfields are kept in `subfields` when it is given, else only
// walked: what a check of a whole area, read in pieces, needs.
JamProblems check_jam_header_record(const uint8_t* record, uint64_t jhr_size,
                                    uint64_t hdr_offset,
                                    std::optional<uint32_t> number,
                                    uint64_t jdt_size, JamFixedHeader& header,
                                    std::vector<JamSubfield>* subfields);

}  // namespace quillet

#endif  // QUILLET_JAM_JAM_FORMAT_H_
