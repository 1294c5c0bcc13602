#include "msgbase/crc32.h"

#include <gtest/gtest.h>

#include <cstring>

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
