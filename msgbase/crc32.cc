#include "msgbase/crc32.h"

#include <array>

namespace quillet {

namespace {

// One table entry per byte value: the register after shifting that byte
// through it eight times, so that each byte costs one lookup.
constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> TABLE = make_table();

}  // namespace

uint32_t crc32_update(uint32_t register_value, const void* bytes,
                      size_t count) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint32_t c = register_value;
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
