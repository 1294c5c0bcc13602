#include "msgbase/crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace quillet {
namespace {

TEST(Crc32, KnownValues) {
  EXPECT_EQ(crc32("", 0), 0u);
  EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);
  const char* fox = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(crc32(fox, std::strlen(fox)), 0x414FA339u);
}

TEST(Crc32, UpdateInPiecesEqualsOneRun) {
  const char* text = "123456789";
  const uint32_t first = crc32_update(0xFFFFFFFFu, text, 4);
  EXPECT_EQ(~crc32_update(first, text + 4, 5), 0xCBF43926u);
  // The register without the final inversion, as a name hash uses it.
  EXPECT_EQ(crc32_update(0xFFFFFFFFu, text, 9), ~0xCBF43926u);
}

// Runs of every length up to a few eight-byte steps, from every alignment,
// against the register shifted bit by bit: the eight-byte steps and the
// bytes after them must give what one byte at a time gives.
TEST(Crc32, LongRunsEqualTheBitwiseRegister) {
  uint8_t bytes[80];
  for (size_t i = 0; i < sizeof bytes; ++i) {
    bytes[i] = static_cast<uint8_t>(i * 167 + 13);
  }
  for (size_t start = 0; start < 8; ++start) {
    for (size_t count = 0; start + count <= sizeof bytes; ++count) {
      uint32_t c = 0x12345678u;
      for (size_t i = 0; i < count; ++i) {
        c ^= bytes[start + i];
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      }
      EXPECT_EQ(crc32_update(0x12345678u, bytes + start, count), c)
          << start << " + " << count;
    }
  }
}

// Runs long enough for the carry-less folding where the processor has it
// (four 16-byte accumulators, whole 64-byte steps, 16-byte steps, a tail)
// against the same bitwise register, from odd alignments and in pieces.
TEST(Crc32, FoldedRunsEqualTheBitwiseRegister) {
  std::vector<uint8_t> bytes(70000);
  uint32_t seed = 0x9E3779B9u;
  for (uint8_t& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  auto bitwise = [&](uint32_t c, size_t start, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      c ^= bytes[start + i];
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c;
  };
  for (size_t start : {size_t{0}, size_t{1}, size_t{7}, size_t{13}}) {
    for (size_t count = 60; count <= 340; ++count) {
      EXPECT_EQ(crc32_update(0xFFFFFFFFu, bytes.data() + start, count),
                bitwise(0xFFFFFFFFu, start, count))
          << start << " + " << count;
    }
  }
  const size_t whole = bytes.size() - 3;
  const uint32_t expected = bitwise(0x2468ACE0u, 3, whole);
  EXPECT_EQ(crc32_update(0x2468ACE0u, bytes.data() + 3, whole), expected);
  const uint32_t first = crc32_update(0x2468ACE0u, bytes.data() + 3, 4099);
  EXPECT_EQ(crc32_update(first, bytes.data() + 3 + 4099, whole - 4099), expected);
}

TEST(JamCrc32, IsTheUninvertedRegisterOfTheLowerCasedString) {
  EXPECT_EQ(jam_crc32("", 0), 0xFFFFFFFFu);
  // The published CRC-32/JAMCRC check value, and one worked example.
  EXPECT_EQ(jam_crc32("123456789", 9), 0x340BC6D9u);
  EXPECT_EQ(jam_crc32("hello-world", 11), 0x4E2BFDA4u);
  // Only A-Z are lowered: '@' and '[' beside them and the bytes above 0x7F
  // stay as they are, so that "\xC4" and "\xE4" hash apart.
  EXPECT_EQ(jam_crc32("HELLO-WORLD", 11), 0x4E2BFDA4u);
  EXPECT_EQ(jam_crc32("Hello-World", 11), 0x4E2BFDA4u);
  EXPECT_EQ(jam_crc32("[@]", 3), ~crc32("[@]", 3));
  EXPECT_NE(jam_crc32("\xC4", 1), jam_crc32("\xE4", 1));
  EXPECT_EQ(jam_crc32("\xC4", 1), ~crc32("\xC4", 1));
}

}  // namespace
}  // namespace quillet
