// What the two store fuzz targets hold of every read, and the one-time
// opening of the interface they both need before their first input.
#ifndef QUILLET_FUZZ_FUZZ_READ_CHECKS_H_
#define QUILLET_FUZZ_FUZZ_READ_CHECKS_H_

#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_check.h"
#include "msgbase/message_header.h"
#include "msgbase/msgbase.h"

namespace quillet_fuzz {

// The text fields of a header handed out by a read are always terminated.
inline void check_header(const quillet::MessageHeader& h) {
  FUZZ_CHECK(strnlen(h.from, sizeof h.from) < sizeof h.from);
  FUZZ_CHECK(strnlen(h.to, sizeof h.to) < sizeof h.to);
  FUZZ_CHECK(strnlen(h.subject, sizeof h.subject) < sizeof h.subject);
  FUZZ_CHECK(strnlen(h.date_text, sizeof h.date_text) < sizeof h.date_text);
}

// A read gives at most count bytes, or the failure value.
inline void check_read(uint32_t n, uint32_t count) {
  FUZZ_CHECK(n == quillet::FAILED_32 || n <= count);
}

// Opens the interface once per fuzzing process, with zone 2 as default.
inline void open_api_once() {
  static bool done = false;
  if (done) return;
  quillet::ApiSettings settings;
  settings.default_zone = 2;
  quillet::api_open(settings);
  done = true;
}

}  // namespace quillet_fuzz

#endif  // QUILLET_FUZZ_FUZZ_READ_CHECKS_H_
