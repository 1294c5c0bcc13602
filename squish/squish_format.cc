// Field-by-field coding of the Squish records; layouts in squish_format.h.
#include "squish/squish_format.h"

#include <cstring>

#include "msgbase/coding.h"
#include "msgbase/message_header.h"

namespace quillet {

// The name is copied as all 80 bytes, whatever follows its NUL included, and no terminator is
// added here: the caller must have put one in.
void encode_base_header(const SquishBaseHeader& h,
                        uint8_t image[BASE_HEADER_SIZE]) {
  // Must come before the fields: no put below touches bytes 2-3 or 132-255, so without this the
  // caller's leftover bytes would reach the file.
  std::memset(image, 0, BASE_HEADER_SIZE);
  put_u16(image + BASE_HEADER_LENGTH, h.header_length);
  put_u32(image + BASE_MESSAGE_COUNT, h.message_count);
  put_u32(image + BASE_HIGHEST_NUMBER, h.highest_number);
  put_u32(image + BASE_PURGE_SKIP, h.purge_skip);
  put_u32(image + BASE_HIGH_WATER_UID, h.high_water_uid);
  put_u32(image + BASE_NEXT_UID, h.next_uid);
  std::memcpy(image + BASE_AREA_NAME, h.area_name, AREA_NAME_SIZE);
  put_u32(image + BASE_MESSAGE_CHAIN_HEAD, h.message_chain_head);
  put_u32(image + BASE_MESSAGE_CHAIN_TAIL, h.message_chain_tail);
  put_u32(image + BASE_FREE_CHAIN_HEAD, h.free_chain_head);
  put_u32(image + BASE_FREE_CHAIN_TAIL, h.free_chain_tail);
  put_u32(image + BASE_DATA_END, h.data_end);
  put_u32(image + BASE_MESSAGE_LIMIT, h.message_limit);
  put_u16(image + BASE_RETAIN_DAYS, h.retain_days);
  put_u16(image + BASE_FRAME_HEADER_SIZE, h.frame_header_size);
}

// Checks nothing: counts, offsets and lengths come out as stored, and area_name may lack a NUL.
// Reserved bytes are dropped, so decoding and encoding again zeroes them.
void decode_base_header(const uint8_t image[BASE_HEADER_SIZE],
                        SquishBaseHeader& h) {
  h.header_length = get_u16(image + BASE_HEADER_LENGTH);
  h.message_count = get_u32(image + BASE_MESSAGE_COUNT);
  h.highest_number = get_u32(image + BASE_HIGHEST_NUMBER);
  h.purge_skip = get_u32(image + BASE_PURGE_SKIP);
  h.high_water_uid = get_u32(image + BASE_HIGH_WATER_UID);
  h.next_uid = get_u32(image + BASE_NEXT_UID);
  std::memcpy(h.area_name, image + BASE_AREA_NAME, AREA_NAME_SIZE);
  h.message_chain_head = get_u32(image + BASE_MESSAGE_CHAIN_HEAD);
  h.message_chain_tail = get_u32(image + BASE_MESSAGE_CHAIN_TAIL);
  h.free_chain_head = get_u32(image + BASE_FREE_CHAIN_HEAD);
  h.free_chain_tail = get_u32(image + BASE_FREE_CHAIN_TAIL);
  h.data_end = get_u32(image + BASE_DATA_END);
  h.message_limit = get_u32(image + BASE_MESSAGE_LIMIT);
  h.retain_days = get_u16(image + BASE_RETAIN_DAYS);
  h.frame_header_size = get_u16(image + BASE_FRAME_HEADER_SIZE);
}

void encode_frame_header(const FrameHeader& h,
                         uint8_t image[FRAME_HEADER_SIZE]) {
  put_u32(image + FRAME_ID, h.frame_id);
  put_u32(image + FRAME_NEXT_OFFSET, h.next_offset);
  put_u32(image + FRAME_PREV_OFFSET, h.prev_offset);
  put_u32(image + FRAME_CAPACITY, h.frame_capacity);
  put_u32(image + FRAME_USED_LENGTH, h.used_length);
  put_u32(image + FRAME_CONTROL_SIZE, h.control_size);
  put_u16(image + FRAME_KIND, h.frame_kind);
  // The image is not cleared first, so the reserved bytes 26-27 need their own write for all 28
  // bytes to be defined.
  put_u16(image + FRAME_KIND + 2, 0);
}

// A wrong frame_id or an unknown frame_kind passes through; judging them is left to the caller.
void decode_frame_header(const uint8_t image[FRAME_HEADER_SIZE],
                         FrameHeader& h) {
  h.frame_id = get_u32(image + FRAME_ID);
  h.next_offset = get_u32(image + FRAME_NEXT_OFFSET);
  h.prev_offset = get_u32(image + FRAME_PREV_OFFSET);
  h.frame_capacity = get_u32(image + FRAME_CAPACITY);
  h.used_length = get_u32(image + FRAME_USED_LENGTH);
  h.control_size = get_u32(image + FRAME_CONTROL_SIZE);
  h.frame_kind = get_u16(image + FRAME_KIND);
}

void encode_index_record(const IndexRecord& r,
                         uint8_t image[INDEX_RECORD_SIZE]) {
  put_u32(image + INDEX_FRAME_OFFSET, r.frame_offset);
  put_u32(image + INDEX_MESSAGE_UID, r.message_uid);
  put_u32(image + INDEX_TO_HASH, r.to_hash);
}

void decode_index_record(const uint8_t image[INDEX_RECORD_SIZE],
                         IndexRecord& r) {
  r.frame_offset = get_u32(image + INDEX_FRAME_OFFSET);
  r.message_uid = get_u32(image + INDEX_MESSAGE_UID);
  r.to_hash = get_u32(image + INDEX_TO_HASH);
}

// Shifts in one byte at a time, with ASCII capitals folded to small letters: "Al" gives 0x61, then
// 0x610 + 0x6C = 0x67C, the same as "AL".
uint32_t hash_name(const char* name, size_t length) {
  uint32_t h = 0;
  for (size_t i = 0; i < length && name[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    uint32_t v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A' + 'a';
    } else if (c == 0xFF) {
      // The byte 0xFF counts as all ones, not 255: the hashes other
      // programs store in their index files are computed so.
      v = 0xFFFFFFFFu;
    } else {
      v = c;
    }
    // Unsigned arithmetic wraps, so a 0xFF byte in effect subtracts 1.
    h = (h << 4) + v;
    const uint32_t g = h & 0xF0000000u;
    // The top four bits are copied down to bits 4-7 before the next shift drops them: 0x20000001
    // becomes 0x20000021, then 0x210 plus the next byte.
    if (g != 0) h |= g >> 24;
  }
  // Bit 31 is cleared to leave room for the received flag; bits 28-30 may stay set.
  return h & 0x7FFFFFFFu;
}

uint32_t to_hash_of(const char* to, size_t length, uint32_t attributes) {
  uint32_t hash = hash_name(to, length);
  // Cannot disturb the hash, whose bit 31 is 0.
  if (attributes & ATTR_RECEIVED) hash |= TO_HASH_RECEIVED;
  return hash;
}

bool limit_pair_valid(uint32_t message_limit, uint32_t purge_skip) {
  // Zero is tested first because 0 - 1 would wrap. A limit of 10 takes skips 0 to 8; a limit of 1
  // takes none.
  return message_limit == 0 || purge_skip < message_limit - 1;
}

bool squish_limits_settable(uint32_t message_limit, uint32_t purge_skip) {
  // Stricter than limit_pair_valid, which accepts any skip beside a limit of 0: (0, 5) is valid
  // when read but cannot be set.
  if (message_limit == 0) return purge_skip == 0;
  return limit_pair_valid(message_limit, purge_skip);
}

}  // namespace quillet
