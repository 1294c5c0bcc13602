#include "msgbase/crc32.h"

#include <array>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define QUILLET_CRC32_FOLD 1
#endif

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

// Eight bytes a step through the tables, the rest one at a time.
uint32_t crc32_by_tables(uint32_t c, const uint8_t* p, size_t count) {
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

#ifdef QUILLET_CRC32_FOLD
// Long runs by carry-less multiplication, where the processor has it: a
// purge post checksums every block of an index of megabytes, and the tables
// manage about a byte a cycle. The bytes are read 16 at a time into four
// 128-bit accumulators. An accumulator A = L * x^64 + H (L its low lane,
// which holds the higher powers in this bit-reflected order) moved D bits
// on is A * x^D, congruent modulo P to L * (x^(D+32) mod P) * x^32 plus
// H * (x^(D-32) mod P) * x^32; and the carry-less product of a lane with a
// 33-bit reflected constant comes out in the accumulator's frame multiplied
// by just that x^32. So one multiplication a lane moves an accumulator on.
// The four are folded into one, the whole 16-byte steps left into it, and
// the register of its 16 bytes (from zero: the starting register went into
// the first block) is taken on through the tables over the bytes left.
constexpr uint64_t X544 = 0x154442BD4u;  // x^(512+32) mod P, reflected
constexpr uint64_t X480 = 0x1C6E41596u;  // x^(512-32)
constexpr uint64_t X160 = 0x1751997D0u;  // x^(128+32)
constexpr uint64_t X96 = 0x0CCAA009Eu;   // x^(128-32)
constexpr size_t FOLD_MINIMUM = 64;

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i a,
                                                           __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00),
                       _mm_clmulepi64_si128(a, k, 0x11));
}

__attribute__((target("pclmul,sse2"))) uint32_t crc32_by_folding(
    uint32_t c, const uint8_t* p, size_t count) {
  auto load = [](const uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  };
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
  __m128i x1 = load(p + 16);
  __m128i x2 = load(p + 32);
  __m128i x3 = load(p + 48);
  p += 64;
  count -= 64;
  const __m128i by4 = _mm_set_epi64x(static_cast<long long>(X480),
                                     static_cast<long long>(X544));
  for (; count >= 64; count -= 64, p += 64) {
    x0 = _mm_xor_si128(fold(x0, by4), load(p));
    x1 = _mm_xor_si128(fold(x1, by4), load(p + 16));
    x2 = _mm_xor_si128(fold(x2, by4), load(p + 32));
    x3 = _mm_xor_si128(fold(x3, by4), load(p + 48));
  }
  const __m128i by1 = _mm_set_epi64x(static_cast<long long>(X96),
                                     static_cast<long long>(X160));
  __m128i x = _mm_xor_si128(fold(x0, by1), x1);
  x = _mm_xor_si128(fold(x, by1), x2);
  x = _mm_xor_si128(fold(x, by1), x3);
  for (; count >= 16; count -= 16, p += 16) {
    x = _mm_xor_si128(fold(x, by1), load(p));
  }
  uint8_t last[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(last), x);
  return crc32_by_tables(crc32_by_tables(0, last, sizeof last), p, count);
}

// Asked of the processor the first time a long run is checksummed, not at
// start: __builtin_cpu_supports would link libgcc's feature probe, which
// runs as a constructor in every program and costs tens of microseconds
// per start in a virtual machine, where each CPUID traps. PCLMULQDQ works
// on XMM registers only, whose state every x86-64 system saves, so the
// CPUID bits are the whole answer.
bool can_fold() {
  static const bool supported = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ecx & bit_PCLMUL) != 0 && (edx & bit_SSE2) != 0;
  }();
  return supported;
}
#endif

}  // namespace

uint32_t crc32_update(uint32_t register_value, const void* bytes,
                      size_t count) {
  const auto* p = static_cast<const uint8_t*>(bytes);
#ifdef QUILLET_CRC32_FOLD
  if (count >= FOLD_MINIMUM && can_fold()) {
    return crc32_by_folding(register_value, p, count);
  }
#endif
  return crc32_by_tables(register_value, p, count);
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
