// CRC-32 as zlib, PNG and Ethernet compute it: the reflected polynomial
// 0xEDB88320. The rollback journal checksums itself with crc32(); the JAM
// format hashes its names with the same register run without the final
// inversion, which crc32_update gives directly.
#ifndef QUILLET_MSGBASE_CRC32_H_
#define QUILLET_MSGBASE_CRC32_H_

#include <cstddef>
#include <cstdint>

namespace quillet {

// Runs the CRC register over count bytes from `register_value`, with no
// inversion on the way in or out.
uint32_t crc32_update(uint32_t register_value, const void* bytes,
                      size_t count);

// The standard CRC-32 of the bytes: the register starts at all ones and is
// inverted at the end. crc32("123456789") is 0xCBF43926.
inline uint32_t crc32(const void* bytes, size_t count) {
  return ~crc32_update(0xFFFFFFFFu, bytes, count);
}

}  // namespace quillet

#endif  // QUILLET_MSGBASE_CRC32_H_
