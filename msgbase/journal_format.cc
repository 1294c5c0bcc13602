#include "msgbase/journal_format.h"

#include <algorithm>
#include <cstring>

#include "msgbase/coding.h"
#include "msgbase/crc32.h"

namespace quillet {

namespace {

size_t shift_size(const JournalShift& shift) {
  return JOURNAL_SHIFT_FIXED_SIZE + 4 * shift.old_crcs.size() +
         shift.old_heads.size();
}

}  // namespace

std::vector<uint8_t> encode_journal(const JournalImage& image) {
  const bool second = !image.shifts.empty();
  size_t total = (second ? JOURNAL_HEADER_SIZE_2 : JOURNAL_HEADER_SIZE) +
                 JOURNAL_CHECKSUM_SIZE;
  for (const JournalFileRecord& f : image.files) {
    total += JOURNAL_FILE_FIXED_SIZE + f.name.size();
  }
  for (const JournalRegion& r : image.regions) {
    total += JOURNAL_REGION_FIXED_SIZE + 2 * r.old_bytes.size();
  }
  for (const JournalShift& shift : image.shifts) total += shift_size(shift);
  std::vector<uint8_t> out(total, 0);
  uint8_t* p = out.data();
  std::memcpy(p, second ? JOURNAL_MAGIC_2 : JOURNAL_MAGIC, sizeof JOURNAL_MAGIC);
  put_u32(p + 8, static_cast<uint32_t>(total));
  put_u16(p + 12, static_cast<uint16_t>(image.files.size()));
  put_u32(p + 16, static_cast<uint32_t>(image.regions.size()));
  if (second) put_u32(p + 20, static_cast<uint32_t>(image.shifts.size()));
  p += second ? JOURNAL_HEADER_SIZE_2 : JOURNAL_HEADER_SIZE;
  for (const JournalFileRecord& f : image.files) {
    put_u16(p, static_cast<uint16_t>(f.name.size()));
    std::memcpy(p + 2, f.name.data(), f.name.size());
    p += 2 + f.name.size();
    put_u64(p, f.old_length);
    put_u64(p + 8, f.new_length);
    p += 16;
  }
  for (const JournalRegion& r : image.regions) {
    const size_t length = r.old_bytes.size();
    put_u16(p, r.file);
    put_u64(p + 4, r.offset);
    put_u32(p + 12, static_cast<uint32_t>(length));
    p += JOURNAL_REGION_FIXED_SIZE;
    std::memcpy(p, r.old_bytes.data(), length);
    std::memcpy(p + length, r.new_bytes.data(), length);
    p += 2 * length;
  }
  for (const JournalShift& shift : image.shifts) {
    put_u16(p, shift.file);
    put_u64(p + 4, shift.offset);
    put_u64(p + 12, shift.length);
    put_u32(p + 20, shift.distance);
    p += JOURNAL_SHIFT_FIXED_SIZE;
    size_t part = 0;
    size_t head_at = 0;
    for_each_journal_part(shift.offset, shift.length,
                          [&](uint64_t start, uint64_t stop) {
                            const size_t head = static_cast<size_t>(
                                std::min<uint64_t>(shift.distance, stop - start));
                            put_u32(p, shift.old_crcs[part++]);
                            std::memcpy(p + 4, shift.old_heads.data() + head_at,
                                        head);
                            head_at += head;
                            p += 4 + head;
                          });
  }
  put_u32(p, crc32(out.data(), total - JOURNAL_CHECKSUM_SIZE));
  return out;
}

namespace {

// The file records from `at` on, each a name of 1 to MAX_JOURNAL_NAME bytes
// and two lengths; false when one breaks the rules or runs past the body.
bool decode_files(const uint8_t* bytes, size_t body, size_t file_count,
                  size_t& at, JournalImage& image) {
  for (size_t i = 0; i < file_count; ++i) {
    if (body - at < 2) return false;
    const size_t name_length = get_u16(bytes + at);
    if (name_length == 0 || name_length > MAX_JOURNAL_NAME ||
        body - at < JOURNAL_FILE_FIXED_SIZE + name_length) {
      return false;
    }
    JournalFileRecord f;
    f.name.assign(reinterpret_cast<const char*>(bytes + at + 2), name_length);
    at += 2 + name_length;
    f.old_length = get_u64(bytes + at);
    f.new_length = get_u64(bytes + at + 8);
    at += 16;
    image.files.push_back(std::move(f));
  }
  return true;
}

// One region record at `at`, appended to the image: it names a known file,
// lies inside that file's old length and after the region before it (the
// regions stand in file and offset order, none overlapping another); false
// when it breaks a rule.
bool decode_region(const uint8_t* bytes, size_t body, size_t& at,
                   JournalImage& image) {
  if (body - at < JOURNAL_REGION_FIXED_SIZE) return false;
  JournalRegion r;
  r.file = get_u16(bytes + at);
  r.offset = get_u64(bytes + at + 4);
  const uint64_t length = get_u32(bytes + at + 12);
  at += JOURNAL_REGION_FIXED_SIZE;
  if (r.file >= image.files.size() || get_u16(bytes + at - 14) != 0 ||
      length == 0 || (body - at) / 2 < length) {
    return false;
  }
  const JournalFileRecord& f = image.files[r.file];
  if (r.offset > f.old_length || length > f.old_length - r.offset) {
    return false;
  }
  if (!image.regions.empty()) {
    const JournalRegion& last = image.regions.back();
    if (r.file < last.file ||
        (r.file == last.file &&
         r.offset < last.offset + last.old_bytes.size())) {
      return false;
    }
  }
  r.old_bytes.assign(bytes + at, bytes + at + length);
  r.new_bytes.assign(bytes + at + length, bytes + at + 2 * length);
  at += 2 * length;
  image.regions.push_back(std::move(r));
  return true;
}

// Whether [offset, offset + length) of the file meets a region of it.
bool meets_a_region(const JournalImage& image, uint16_t file, uint64_t offset,
                    uint64_t length) {
  for (const JournalRegion& r : image.regions) {
    if (r.file == file && r.offset < offset + length &&
        offset < r.offset + r.old_bytes.size()) {
      return true;
    }
  }
  return false;
}

// One shift record at `at`, appended to the image: it names a known file,
// its bytes and those they come from lie inside the file's old length, it
// stands after the shift before it and meets no region of its file, and
// its parts' entries are all there; false when it breaks a rule.
bool decode_shift(const uint8_t* bytes, size_t body, size_t& at,
                  JournalImage& image) {
  if (body - at < JOURNAL_SHIFT_FIXED_SIZE) return false;
  JournalShift shift;
  shift.file = get_u16(bytes + at);
  shift.offset = get_u64(bytes + at + 4);
  shift.length = get_u64(bytes + at + 12);
  shift.distance = get_u32(bytes + at + 20);
  const uint16_t reserved = get_u16(bytes + at + 2);
  at += JOURNAL_SHIFT_FIXED_SIZE;
  if (shift.file >= image.files.size() || reserved != 0 || shift.length == 0 ||
      shift.distance == 0 || shift.distance >= JOURNAL_BLOCK_SIZE) {
    return false;
  }
  const uint64_t old_length = image.files[shift.file].old_length;
  if (shift.offset > old_length || shift.length > old_length - shift.offset ||
      shift.distance > old_length - shift.offset - shift.length) {
    return false;
  }
  // Every part but the first and the last is a whole block, and each takes
  // at least five bytes: a length the bytes left cannot hold is refused
  // before its parts are counted.
  if (shift.length / JOURNAL_BLOCK_SIZE > (body - at) / 5) return false;
  if (!image.shifts.empty()) {
    const JournalShift& last = image.shifts.back();
    if (shift.file < last.file ||
        (shift.file == last.file && shift.offset < last.offset + last.length)) {
      return false;
    }
  }
  if (meets_a_region(image, shift.file, shift.offset, shift.length)) {
    return false;
  }
  bool whole = true;
  for_each_journal_part(shift.offset, shift.length,
                        [&](uint64_t start, uint64_t stop) {
                          if (!whole) return;
                          const size_t head = static_cast<size_t>(
                              std::min<uint64_t>(shift.distance, stop - start));
                          if (body - at < 4 + head) {
                            whole = false;
                            return;
                          }
                          shift.old_crcs.push_back(get_u32(bytes + at));
                          shift.old_heads.insert(shift.old_heads.end(),
                                                 bytes + at + 4,
                                                 bytes + at + 4 + head);
                          at += 4 + head;
                        });
  if (!whole) return false;
  image.shifts.push_back(std::move(shift));
  return true;
}

}  // namespace

JournalDecode decode_journal(const uint8_t* bytes, size_t size,
                             JournalImage& image) {
  image = JournalImage();
  // A journal whose writer died part way is shorter than it says, or its
  // last bytes are not yet the checksum of the rest.
  if (size < JOURNAL_HEADER_SIZE + JOURNAL_CHECKSUM_SIZE) {
    return JournalDecode::INCOMPLETE;
  }
  const bool second =
      std::memcmp(bytes, JOURNAL_MAGIC_2, sizeof JOURNAL_MAGIC_2) == 0;
  const size_t header_size = second ? JOURNAL_HEADER_SIZE_2 : JOURNAL_HEADER_SIZE;
  if ((!second && std::memcmp(bytes, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC) != 0) ||
      size < header_size + JOURNAL_CHECKSUM_SIZE || get_u32(bytes + 8) != size) {
    return JournalDecode::INCOMPLETE;
  }
  const size_t body = size - JOURNAL_CHECKSUM_SIZE;
  if (crc32(bytes, body) != get_u32(bytes + body)) {
    return JournalDecode::INCOMPLETE;
  }

  const size_t file_count = get_u16(bytes + 12);
  const uint32_t region_count = get_u32(bytes + 16);
  if (file_count == 0 || file_count > MAX_JOURNAL_FILES ||
      get_u16(bytes + 14) != 0) {
    return JournalDecode::MALFORMED;
  }
  const uint32_t shift_count = second ? get_u32(bytes + 20) : 0;
  size_t at = header_size;
  if (!decode_files(bytes, body, file_count, at, image)) {
    return JournalDecode::MALFORMED;
  }
  // Every region takes at least its fixed part and two bytes, so a count
  // larger than the bytes left can hold is refused before any is read.
  if (region_count > (body - at) / (JOURNAL_REGION_FIXED_SIZE + 2)) {
    return JournalDecode::MALFORMED;
  }
  image.regions.reserve(region_count);
  for (uint32_t i = 0; i < region_count; ++i) {
    if (!decode_region(bytes, body, at, image)) return JournalDecode::MALFORMED;
  }
  if (shift_count > (body - at) / (JOURNAL_SHIFT_FIXED_SIZE + 5)) {
    return JournalDecode::MALFORMED;
  }
  for (uint32_t i = 0; i < shift_count; ++i) {
    if (!decode_shift(bytes, body, at, image)) return JournalDecode::MALFORMED;
  }
  if (at != body) return JournalDecode::MALFORMED;
  return JournalDecode::COMPLETE;
}

}  // namespace quillet
