// CRC-32 as zlib, PNG and Ethernet compute it: the reflected polynomial
// 0xEDB88320. The rollback journal checksums itself with crc32(); the JAM
// format hashes its names, MSGIDs and passwords with jam_crc32(), the same
// register run over the lower-cased string without the final inversion.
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

// CRC-32/JAMCRC of a JAM string field: every byte A-Z taken as a-z (no
// other byte changes, whatever the locale: every JAM program must hash a
// name alike), the register from all ones, no final inversion. So
// jam_crc32 of the empty string is 0xFFFFFFFF and jam_crc32 of a string
// without capitals is ~crc32 of it.
uint32_t jam_crc32(const void* bytes, size_t count);

}  // namespace quillet

#endif  // QUILLET_MSGBASE_CRC32_H_
