// The one message both area-making benchmarks write, over and over: a local
// message under a fixed header, its text wrapped into 61-byte lines.
#ifndef QUILLET_BENCH_BENCH_MESSAGE_H_
#define QUILLET_BENCH_BENCH_MESSAGE_H_

#include <cstddef>
#include <string>

#include "msgbase/message_header.h"
#include "msgbase/msgbase.h"

namespace quillet {

inline MessageHeader bench_header(const char* subject) {
  MessageHeader header;
  header.attributes = ATTR_LOCAL;
  copy_header_field(header.from, sizeof header.from, "Bench Writer");
  copy_header_field(header.to, sizeof header.to, "All");
  copy_header_field(header.subject, sizeof header.subject, subject);
  header.origin = {1, 2, 3, 0};
  header.destination = {1, 2, 4, 0};
  copy_header_field(header.date_text, sizeof header.date_text,
                    "20 Dec 26  03:00:00");
  return header;
}

inline std::string bench_text(size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "The quick brown fox jumps. ";
  text.resize(bytes);
  for (size_t i = 60; i < text.size(); i += 61) text[i] = '\r';
  return text;
}

}  // namespace quillet

#endif  // QUILLET_BENCH_BENCH_MESSAGE_H_
