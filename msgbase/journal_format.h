// The rollback journal's on-disk layout. A journal is written beside an
// area before a change overwrites any byte of the area's files in place;
// it lets the next writer undo a change that a crash cut short. Other
// programs that use these areas know nothing of it: the journal is this
// library's own file, and nothing in it belongs to an area format.
//
// All integers are little-endian; records have no padding.
//
// Two versions exist; this library writes the first when a change has no
// shift (below) and the second when it has, and reads both.
//
// Journal header, offset 0, 20 bytes (version 1) or 24 (version 2):
//   offset size field
//        0    8 magic          "QLTJRNL1" or "QLTJRNL2"
//        8    4 total_length   bytes of the whole journal, checksum included
//       12    2 file_count     F, 1 to MAX_JOURNAL_FILES
//       14    2 reserved       0
//       16    4 region_count   R
//       20    4 shift_count    S (version 2 only)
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
// then (version 2) S shift records, in ascending order of file and offset,
// none overlapping another shift or a region of its file:
//        0    2 file           index of its file record, from 0
//        2    2 reserved       0
//        4    8 offset         where the shifted bytes start
//       12    8 length         N, at least 1
//       20    4 distance       D, 1 to JOURNAL_BLOCK_SIZE - 1
//       24      one entry per block the bytes [offset, offset + N) meet,
//               blocks being JOURNAL_BLOCK_SIZE bytes from the file's first
//               byte; a block's part is where it meets those bytes (only the
//               first and the last part may be shorter than a block):
//          0    4 old_crc      CRC-32 of the part's old bytes
//          4    H old_head     the part's first H old bytes, H = min(D, part)
// and last:
//        0    4 checksum       CRC-32 (msgbase/crc32.h) of every byte before it
//
// A region lies wholly below its file's old_length: bytes a change appends
// past the old end are not recorded, because rolling back cuts the file
// back to old_length.
//
// A shift says that the change moves bytes down by D: each byte at offset
// + i (i < N) comes to hold the old byte at offset + i + D (so offset + N +
// D lies within old_length). It is what deleting a record from the middle
// of an index does, and recording it costs a few bytes a block instead of
// both images. Its old bytes are rebuilt part by part from what the file
// holds now: a part that still holds its old bytes has old_crc; one that
// holds its new bytes gives its old ones as old_head followed by its own
// first part - H bytes; one whose write was cut short (new bytes up to some
// point, old ones after it) gives them as old_head, then its own bytes D
// before, up to that point, then its own bytes. Whichever way, the bytes
// rebuilt must have old_crc; a part they cannot be rebuilt for (another
// program wrote there) is not guessed at.
#ifndef QUILLET_MSGBASE_JOURNAL_FORMAT_H_
#define QUILLET_MSGBASE_JOURNAL_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillet {

constexpr char JOURNAL_MAGIC[8] = {'Q', 'L', 'T', 'J', 'R', 'N', 'L', '1'};
constexpr char JOURNAL_MAGIC_2[8] = {'Q', 'L', 'T', 'J', 'R', 'N', 'L', '2'};
constexpr size_t JOURNAL_HEADER_SIZE = 20;
constexpr size_t JOURNAL_HEADER_SIZE_2 = 24;
constexpr size_t JOURNAL_SHIFT_FIXED_SIZE = 24;  // without the blocks
// The unit a device may tear a write into (a sector); a shift's old bytes
// are checked and rebuilt in parts of this size, each of which a device
// writes whole or not at all.
constexpr uint64_t JOURNAL_BLOCK_SIZE = 512;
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

struct JournalShift {
  uint16_t file = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t distance = 0;
  std::vector<uint32_t> old_crcs;  // one per part, in order
  std::vector<uint8_t> old_heads;  // the parts' heads, one after another
};

// The parts of [offset, offset + length): calls part(start, end) for each,
// in order.
template <typename Part>
void for_each_journal_part(uint64_t offset, uint64_t length, Part part) {
  const uint64_t end = offset + length;
  for (uint64_t start = offset; start < end;) {
    const uint64_t boundary =
        (start / JOURNAL_BLOCK_SIZE + 1) * JOURNAL_BLOCK_SIZE;
    const uint64_t stop = boundary < end ? boundary : end;
    part(start, stop);
    start = stop;
  }
}

struct JournalImage {
  std::vector<JournalFileRecord> files;
  std::vector<JournalRegion> regions;
  std::vector<JournalShift> shifts;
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
