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

}  // namespace
}  // namespace quillet
