// Little-endian fixed-width integers, the only place where on-disk numbers
// are turned into bytes and back. Every record of every area format is read
// and written field by field through these helpers, never by copying a
// struct's memory, so the layout does not depend on the compiler's padding
// or on the host's byte order.
#ifndef QUILLET_MSGBASE_CODING_H_
#define QUILLET_MSGBASE_CODING_H_

#include <cstdint>

namespace quillet {

inline void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline void put_u64(uint8_t* p, uint64_t v) {
  put_u32(p, static_cast<uint32_t>(v));
  put_u32(p + 4, static_cast<uint32_t>(v >> 32));
}

inline uint16_t get_u16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t get_u64(const uint8_t* p) {
  return static_cast<uint64_t>(get_u32(p)) |
         (static_cast<uint64_t>(get_u32(p + 4)) << 32);
}

}  // namespace quillet

#endif  // QUILLET_MSGBASE_CODING_H_
