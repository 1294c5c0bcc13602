// The on-disk records byte for byte, hash_name and the limit rule.
#include <gtest/gtest.h>

#include <cstring>

#include "msgbase/coding.h"
#include "msgbase/message_header.h"
#include "squish/squish_format.h"

namespace quillet {
namespace {

// Each letter shifts the hash four bits left and is added in lower case: for "abc", 0x61, then
// 0x610 + 0x62 = 0x672, then 0x6720 + 0x63 = 0x6783, which is 26499. That is why "ABC" must give
// the same value.
TEST(SquishFormat, HashName) {
  const struct {
    const char* name;
    uint32_t hash;
  } cases[] = {
      {"abc", 26499},
      {"ABC", 26499},
      {"abcdefgh", 0x789ABEF8u},  // the top-nibble step after 7 and 8 letters
      {"", 0},
      {"\xff", 0x7FFFFFFFu},      // 0xFF counts as all ones
      {"\x80", 0x80},             // other high bytes as they are
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hash_name(c.name), c.hash) << c.name;
  }
  // A name that fills its field has no NUL: the hash stops at the field.
  const char field[4] = {'a', 'b', 'c', 'd'};
  // The length of 3 keeps 'd' out, so the result must equal that of "abc".
  EXPECT_EQ(hash_name(field, 3), 26499u);
  // The hash keeps to the low 31 bits, which leaves the top bit to tell a received message: 0x6783
  // becomes 0x80006783. ATTR_LOCAL alone leaves it clear.
  EXPECT_EQ(to_hash_of("abc", 36, ATTR_RECEIVED | ATTR_LOCAL), 0x80006783u);
  EXPECT_EQ(to_hash_of("abc", 36, ATTR_LOCAL), 0x00006783u);
}

// A limit of 0 goes with any skip. Otherwise the limit must exceed the skip by at least 2: 5 with
// 3 passes, 5 with 4 does not.
TEST(SquishFormat, LimitPairValidity) {
  const struct {
    uint32_t limit, skip;
    bool valid;
  } cases[] = {
      {0, 0, true}, {0, 7, true},  {1, 0, false}, {2, 0, true},
      {2, 1, false}, {5, 3, true}, {5, 4, false}, {5, 9, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(limit_pair_valid(c.limit, c.skip), c.valid)
        << c.limit << "/" << c.skip;
  }
}

TEST(SquishFormat, BaseHeaderImage) {
  SquishBaseHeader h;
  // Four different bytes, so that a swapped byte order cannot pass.
  h.message_count = 0x01020304;
  h.highest_number = 5;
  h.purge_skip = 6;
  h.high_water_uid = 7;
  h.next_uid = 8;
  std::strcpy(h.area_name, "/var/spool/area");
  h.message_chain_head = 0x100;
  h.message_chain_tail = 0x200;
  h.free_chain_head = 0x300;
  h.free_chain_tail = 0x400;
  h.data_end = 0x500;
  h.message_limit = 9;
  h.retain_days = 10;
  uint8_t image[BASE_HEADER_SIZE];
  // The filler is not zero, so a byte the encoder leaves unwritten shows up in the checks below.
  std::memset(image, 0xEE, sizeof image);
  encode_base_header(h, image);
  const struct {
    size_t offset;
    uint32_t value;
    int width;
  } fields[] = {{0, 256, 2},     {2, 0, 2},       {4, 0x01020304, 4},
                {8, 5, 4},       {12, 6, 4},      {16, 7, 4},
                {20, 8, 4},      {104, 0x100, 4}, {108, 0x200, 4},
                {112, 0x300, 4}, {116, 0x400, 4}, {120, 0x500, 4},
                {124, 9, 4},     {128, 10, 2},    {130, 28, 2}};
  for (const auto& f : fields) {
    const uint32_t got =
        f.width == 2 ? get_u16(image + f.offset) : get_u32(image + f.offset);
    EXPECT_EQ(got, f.value) << "offset " << f.offset;
  }
  // The name starts at 24 and the next field at 104. The comparison ends at the NUL, so the bytes
  // after it are not checked.
  EXPECT_STREQ(reinterpret_cast<const char*>(image + 24), "/var/spool/area");
  // Starts right after the two-byte field at 130.
  for (size_t i = 132; i < BASE_HEADER_SIZE; ++i) {
    ASSERT_EQ(image[i], 0) << "reserved byte " << i;
  }
  SquishBaseHeader back;
  decode_base_header(image, back);
  EXPECT_EQ(back.message_count, h.message_count);
  EXPECT_EQ(back.data_end, h.data_end);
  EXPECT_EQ(back.retain_days, h.retain_days);
  EXPECT_STREQ(back.area_name, h.area_name);
}

TEST(SquishFormat, FrameHeaderAndIndexRecordImages) {
  FrameHeader f;
  f.next_offset = 0x11223344;
  f.prev_offset = 2;
  f.frame_capacity = 3;
  f.used_length = 4;
  f.control_size = 5;
  f.frame_kind = KIND_FREE_FRAME;
  uint8_t image[FRAME_HEADER_SIZE];
  std::memset(image, 0xEE, sizeof image);
  encode_frame_header(f, image);
  // Low byte first: 0x11223344 is stored as 44 33 22 11. The frame id leads although the test
  // never sets it, and the frame kind stands at byte 24.
  const uint8_t expected[FRAME_HEADER_SIZE] = {
      0x53, 0x44, 0xAE, 0xAF, 0x44, 0x33, 0x22, 0x11, 2, 0, 0, 0, 3, 0,
      0,    0,    4,    0,    0,    0,    5,    0,    0, 0, 1, 0, 0, 0};
  EXPECT_EQ(std::memcmp(image, expected, sizeof image), 0);
  FrameHeader back;
  decode_frame_header(image, back);
  EXPECT_EQ(back.frame_id, SQUISH_FRAME_ID);
  EXPECT_EQ(back.next_offset, f.next_offset);
  EXPECT_EQ(back.frame_kind, KIND_FREE_FRAME);

  // The offset must not be 0, which read_index_record takes as a record without a message.
  IndexRecord r{256, 1, 0x80006783u};
  uint8_t record[INDEX_RECORD_SIZE];
  encode_index_record(r, record);
  // Three four-byte values: 256 gives 0 1 0 0, and the received bit of the hash lands in the last
  // byte as 0x80.
  const uint8_t want[INDEX_RECORD_SIZE] = {0, 1, 0, 0, 1, 0,
                                           0, 0, 0x83, 0x67, 0, 0x80};
  EXPECT_EQ(std::memcmp(record, want, sizeof record), 0);
  IndexRecord r2;
  decode_index_record(record, r2);
  EXPECT_EQ(r2.frame_offset, 256u);
  EXPECT_EQ(r2.message_uid, 1u);
  EXPECT_EQ(r2.to_hash, 0x80006783u);
}

}  // namespace
}  // namespace quillet
