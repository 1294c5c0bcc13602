// The rollback journal's on-disk layout. A journal is written beside an
// area before a change overwrites any byte of the area's files in place;
// it lets the next writer undo a change that a crash cut short. Other
// programs that use these areas know nothing of it: the journal is this
// library's own file, and nothing in it belongs to an area format.
//
// All integers are little-endian; records have no padding.
//
// Journal header, offset 0, 20 bytes:
//   offset size field
//        0    8 magic          "QLTJRNL1"
//        8    4 total_length   bytes of the whole journal, checksum included
//       12    2 file_count     F, 1 to MAX_JOURNAL_FILES
//       14    2 reserved       0
//       16    4 region_count   R
// then F file records, one per file the change touches:
//        0    2 name_length    N, 1 to MAX_JOURNAL_NAME
//        2    N name           the file's name, without its directory
//      2+N    8 old_length     the file's length before the change
//     10+N    8 new_length     its length after the change
// then R region records, in ascending order of file and offset, none
// overlapping another of its file:
//        0    2 file           index of its file record, from 0
//        2    2 reserved       0
//        4    8 offset         where the region starts in that file
//       12    4 length         L, at least 1
//       16    L old_bytes      the bytes there before the change
//     16+L    L new_bytes      the bytes the change puts there
// and last:
//        0    4 checksum       CRC-32 (msgbase/crc32.h) of every byte before it
//
// A region lies wholly below its file's old_length: bytes a change appends
// past the old end are not recorded, because rolling back cuts the file
// back to old_length.
#ifndef QUILLET_MSGBASE_JOURNAL_FORMAT_H_
#define QUILLET_MSGBASE_JOURNAL_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillet {

constexpr char JOURNAL_MAGIC[8] = {'Q', 'L', 'T', 'J', 'R', 'N', 'L', '1'};
constexpr size_t JOURNAL_HEADER_SIZE = 20;
constexpr size_t JOURNAL_FILE_FIXED_SIZE = 18;    // without the name
constexpr size_t JOURNAL_REGION_FIXED_SIZE = 16;  // without the two copies
constexpr size_t JOURNAL_CHECKSUM_SIZE = 4;
constexpr size_t MAX_JOURNAL_FILES = 16;
constexpr size_t MAX_JOURNAL_NAME = 255;

struct JournalFileRecord {
  std::string name;
  uint64_t old_length = 0;
  uint64_t new_length = 0;
};

struct JournalRegion {
  uint16_t file = 0;
  uint64_t offset = 0;
  std::vector<uint8_t> old_bytes;
  std::vector<uint8_t> new_bytes;  // as long as old_bytes
};

struct JournalImage {
  std::vector<JournalFileRecord> files;
  std::vector<JournalRegion> regions;
};

// The journal's bytes, checksum included. The image must keep the rules
// above (the writer builds it so); nothing is checked here.
std::vector<uint8_t> encode_journal(const JournalImage& image);

enum class JournalDecode {
  COMPLETE,    // a whole journal, as this library writes one
  INCOMPLETE,  // cut short, or its checksum fails: its writer died first
  MALFORMED,   // whole and checksummed, but breaking the rules above
};

// Decodes `size` bytes. Every count and length is checked against the bytes
// there before anything is allocated or looped over.
JournalDecode decode_journal(const uint8_t* bytes, size_t size,
                             JournalImage& image);

}  // namespace quillet

#endif  // QUILLET_MSGBASE_JOURNAL_FORMAT_H_
