#include "msgbase/crc32.h"

#include <array>

namespace quillet {

namespace {

// Eight tables: TABLES[0][n] is the register after shifting byte n through
// it eight times; TABLES[k][n] that register shifted through k more zero
// bytes. With them eight bytes cost eight lookups and no dependency between
// them ("slicing by eight"), which matters where a journal checksums an
// index of megabytes on every purge.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables tables{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    tables[0][n] = c;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (uint32_t n = 0; n < 256; ++n) {
      const uint32_t c = tables[k - 1][n];
      tables[k][n] = tables[0][c & 0xFF] ^ (c >> 8);
    }
  }
  return tables;
}

constexpr Tables TABLES = make_tables();
constexpr const std::array<uint32_t, 256>& TABLE = TABLES[0];

uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
         uint32_t{p[3]} << 24;
}

}  // namespace

uint32_t crc32_update(uint32_t register_value, const void* bytes,
                      size_t count) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint32_t c = register_value;
  for (; count >= 8; count -= 8, p += 8) {
    const uint32_t low = c ^ load_le32(p);
    const uint32_t high = load_le32(p + 4);
    c = TABLES[7][low & 0xFF] ^ TABLES[6][(low >> 8) & 0xFF] ^
        TABLES[5][(low >> 16) & 0xFF] ^ TABLES[4][low >> 24] ^
        TABLES[3][high & 0xFF] ^ TABLES[2][(high >> 8) & 0xFF] ^
        TABLES[1][(high >> 16) & 0xFF] ^ TABLES[0][high >> 24];
  }
  for (size_t i = 0; i < count; ++i) c = TABLE[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c;
}

uint32_t jam_crc32(const void* bytes, size_t count) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < count; ++i) {
    uint8_t b = p[i];
    if (b >= 'A' && b <= 'Z') b = static_cast<uint8_t>(b - 'A' + 'a');
    c = TABLE[(c ^ b) & 0xFF] ^ (c >> 8);
  }
  return c;
}

}  // namespace quillet
