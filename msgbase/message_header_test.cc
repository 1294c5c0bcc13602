/*
 * Checks the header codec and the two text-field helpers against byte values worked out by hand.
 * One builder supplies a header whose values make misplaced or swapped bytes visible; the layout
 * test compares its encoded image with literal offsets, and the round-trip test decodes that image
 * again. The other tests run the field copy and the control blanking on local buffers, with
 * blank_controls as the reference for the blanking. The tests share no state and can run in any
 * order.
 */
#include "msgbase/message_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "msgbase/msgbase.h"  // blank_controls

namespace quillet {
namespace {

// Multi-byte values mostly have bytes that differ from each other, so a swapped byte order cannot
// pass unnoticed.
MessageHeader sample() {
  MessageHeader h;
  h.attributes = 0x00010181;
  copy_header_field(h.from, sizeof h.from, "Sender Name");
  // Filled to the last byte, with no NUL.
  std::memset(h.to, 'T', sizeof h.to);
  copy_header_field(h.subject, sizeof h.subject, "Subject line");
  h.origin = {1, 2, 3, 4};
  h.destination = {0x0102, 0x0304, 0x0506, 0x0708};
  // Unpacks to 5 March 1992, 14:07:08: 0x1865 is 12 << 9 | 3 << 5 | 5, and 0x70E4 is 14 << 11 | 7
  // << 5 | 4. The text below says :09, but a stamp holds only even seconds.
  h.date_written = {0x1865, 0x70E4};
  // Not a real date (the month bits give 13, the hour bits 24): the codec must carry stamps as raw
  // words, without checking them.
  h.date_arrived = {0xA1B2, 0xC3D4};
  h.reserved = 0xBEEF;
  h.reply_to = 0x11223344;
  // The index sits in the lowest byte and index + 1 in the highest, so entry 2 is 0x03000002 and
  // is stored as 02 00 00 03.
  for (uint32_t i = 0; i < 10; ++i) h.replies[i] = 0x01000000u * (i + 1) + i;
  // Nineteen characters, so the NUL takes the last of the twenty bytes.
  copy_header_field(h.date_text, sizeof h.date_text, "05 Mar 92  14:07:09");
  return h;
}

// Offsets are written as numbers rather than the HEADER_ constants, so that a changed constant
// fails here instead of moving the expectation with it.
TEST(MessageHeaderTest, ImageHasFieldsAtTheirOffsets) {
  MessageHeader h = sample();
  uint8_t image[MESSAGE_HEADER_SIZE + 1];
  image[MESSAGE_HEADER_SIZE] = 0x5A;  // guard: nothing past 238 bytes
  encode_message_header(h, image);
  EXPECT_EQ(image[MESSAGE_HEADER_SIZE], 0x5A);

  const uint8_t attributes[] = {0x81, 0x01, 0x01, 0x00};
  EXPECT_EQ(std::memcmp(image + 0, attributes, 4), 0);
  EXPECT_EQ(std::memcmp(image + 4, "Sender Name\0", 12), 0);
  EXPECT_EQ(image[4 + 35], 0);
  for (int i = 40; i < 76; ++i) EXPECT_EQ(image[i], 'T') << i;
  EXPECT_EQ(std::memcmp(image + 76, "Subject line\0", 13), 0);
  const uint8_t origin[] = {1, 0, 2, 0, 3, 0, 4, 0};
  EXPECT_EQ(std::memcmp(image + 148, origin, 8), 0);
  const uint8_t destination[] = {2, 1, 4, 3, 6, 5, 8, 7};
  EXPECT_EQ(std::memcmp(image + 156, destination, 8), 0);
  const uint8_t written[] = {0x65, 0x18, 0xE4, 0x70};
  EXPECT_EQ(std::memcmp(image + 164, written, 4), 0);
  const uint8_t arrived[] = {0xB2, 0xA1, 0xD4, 0xC3};
  EXPECT_EQ(std::memcmp(image + 168, arrived, 4), 0);
  EXPECT_EQ(image[172], 0xEF);
  EXPECT_EQ(image[173], 0xBE);
  const uint8_t reply_to[] = {0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(std::memcmp(image + 174, reply_to, 4), 0);
  for (int i = 0; i < 10; ++i) {
    const uint8_t reply[] = {static_cast<uint8_t>(i), 0, 0,
                             static_cast<uint8_t>(i + 1)};
    EXPECT_EQ(std::memcmp(image + 178 + 4 * i, reply, 4), 0) << i;
  }
  EXPECT_EQ(std::memcmp(image + 218, "05 Mar 92  14:07:09\0", 20), 0);
}

TEST(MessageHeaderTest, RoundTrip) {
  MessageHeader h = sample();
  uint8_t image[MESSAGE_HEADER_SIZE];
  encode_message_header(h, image);
  MessageHeader back;
  decode_message_header(image, back);
  EXPECT_EQ(back.attributes, h.attributes);
  EXPECT_EQ(std::memcmp(back.from, h.from, 36), 0);
  EXPECT_EQ(std::memcmp(back.to, h.to, 36), 0);
  EXPECT_EQ(std::memcmp(back.subject, h.subject, 72), 0);
  EXPECT_EQ(back.origin.point, 4);
  EXPECT_EQ(back.destination.zone, 0x0102);
  EXPECT_EQ(back.destination.point, 0x0708);
  EXPECT_EQ(back.date_written.date, 0x1865);
  EXPECT_EQ(back.date_arrived.time, 0xC3D4);
  EXPECT_EQ(back.reserved, 0xBEEF);
  EXPECT_EQ(back.reply_to, 0x11223344u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(back.replies[i], h.replies[i]);
  EXPECT_EQ(std::memcmp(back.date_text, h.date_text, 20), 0);
  // Every byte pattern survives decode and encode.
  uint8_t noise[MESSAGE_HEADER_SIZE];
  // 37 is odd and 238 is below 256, so no two bytes of the pattern are equal (11, 48, 85, ...),
  // and a byte that is lost or moved shows up.
  for (size_t i = 0; i < sizeof noise; ++i) {
    noise[i] = static_cast<uint8_t>(i * 37 + 11);
  }
  decode_message_header(noise, back);
  uint8_t again[MESSAGE_HEADER_SIZE];
  encode_message_header(back, again);
  EXPECT_EQ(std::memcmp(noise, again, sizeof noise), 0);
}

TEST(MessageHeaderTest, CopyHeaderField) {
  struct Case {
    const char* text;
    size_t size;
    const char* field;  // all `size` bytes
  } cases[] = {
      {"abc", 6, "abc\0\0\0"},
      {"abcdef", 6, "abcdef"},
      {"abcdefgh", 6, "abcdef"},
      {"", 3, "\0\0\0"},
      {nullptr, 3, "\0\0\0"},
  };
  for (const Case& c : cases) {
    char field[8];
    // The prefill proves that the padding is really written, and leaves an 'x' just past the field
    // to catch an overrun. Sizes in the table must stay below 8 for that byte to exist.
    std::memset(field, 'x', sizeof field);
    copy_header_field(field, c.size, c.text);
    EXPECT_EQ(std::memcmp(field, c.field, c.size), 0) << c.size;
    EXPECT_EQ(field[c.size], 'x');
  }
}

// The names and subject come back ended in their fields and with the control
// characters before the NUL blanked, as blank_controls does it, whatever
// byte the control character or the NUL stands at; the bytes after the NUL
// stay as they were, and so does every byte of 0x20 and above.
TEST(MessageHeaderTest, EndHeaderFieldsBlanksControlsBeforeTheEnd) {
  // Holds no control character, but includes bytes from 0x80 up, which a signed comparison would
  // take for values below 0x20.
  const char fill[] = "Aa~ \x7f\x80\xff\x9f";
  const char controls[] = {'\x01', '\t', '\x1f', '\n'};
  auto check = [&](char* field, size_t size, size_t control_at, char control,
                   size_t nul_at) {
    for (size_t i = 0; i < size; ++i) field[i] = fill[i % (sizeof fill - 1)];
    // The second position wraps round the field, so it may also come before this one: 10 in a
    // field of 36 gives 73 % 36 = 1. The two never coincide, as their distance is odd and both
    // sizes are even.
    field[control_at] = control;
    // A second control character further on, and one past the NUL.
    field[(control_at * 7 + 3) % size] = '\x02';
    // Written after the controls so that the NUL wins where they meet; nul_at == size leaves the
    // field without one.
    if (nul_at < size) field[nul_at] = '\0';
    if (nul_at + 1 < size) field[nul_at + 1] = '\x03';
    std::string expected(field, size);
    expected[size - 1] = '\0';
    blank_controls(expected.data());
    MessageHeader h;
    std::memcpy(h.from, field, size);
    std::memcpy(h.to, field, size < sizeof h.to ? size : sizeof h.to);
    std::memcpy(h.subject, field, size);
    end_header_fields(h);
    // The size tells which field to look at. The comparison takes the full size, so bytes after
    // the NUL count too.
    const char* got = size == sizeof h.subject ? h.subject : h.from;
    ASSERT_EQ(std::string(got, size), expected)
        << "size " << size << " control at " << control_at << " NUL at "
        << nul_at;
  };
  MessageHeader h;
  // Neither size is a multiple of sixteen, so the blockwise version also runs its overlapping last
  // block, at 20 for 36 bytes and at 56 for 72.
  for (size_t size : {sizeof h.from, sizeof h.subject}) {
    char field[sizeof h.subject];
    for (size_t control_at = 0; control_at < size; ++control_at) {
      for (size_t nul_at = 0; nul_at <= size; ++nul_at) {
        check(field, size, control_at,
              controls[(control_at + nul_at) % sizeof controls], nul_at);
      }
    }
  }
}

}  // namespace
}  // namespace quillet
