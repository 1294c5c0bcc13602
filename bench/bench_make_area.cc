// Makes the areas the post benchmark posts into, through the message-base
// interface, so that they are exactly what the stores themselves write.
//
//   bench_make_area msg    DIR  COUNT TEXT_BYTES
//   bench_make_area squish PATH COUNT TEXT_BYTES [MESSAGE_LIMIT]
//
// The area is created afresh (a Squish area is emptied; a *.MSG directory
// must be new or empty). The message limit is set once the messages are in,
// so that filling the area purges nothing.
//
// A *.MSG post waits for two syncs, which would make an area of 30,000
// messages take minutes: there the first message is posted through the
// interface and the others are copies of its file, each with its own MSGID
// serial (the bytes the store would have written), made durable together.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "bench/bench_message.h"
#include "msgbase/msgbase.h"
#include "squish/squish_limits.h"

namespace {

using namespace quillet;

int usage() {
  std::fprintf(stderr,
               "usage: bench_make_area msg DIR COUNT TEXT_BYTES\n"
               "       bench_make_area squish PATH COUNT TEXT_BYTES "
               "[MESSAGE_LIMIT]\n");
  return 2;
}

// Writes messages 2..count as copies of the first one's file, which the
// store wrote under the number `first`. 0, or -1.
int copy_messages(const std::string& directory, uint32_t first,
                  unsigned long count) {
  const std::string base = directory + "/";
  std::ifstream in(base + std::to_string(first) + ".msg", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)),
                    std::istreambuf_iterator<char>());
  const std::string serial = "MSGID: 1:2/3 ";
  const size_t at = bytes.find(serial);
  if (at == std::string::npos) return -1;
  for (unsigned long i = 1; i < count; ++i) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%08lx", i);
    bytes.replace(at + serial.size(), 8, digits);
    std::ofstream out(base + std::to_string(first + i) + ".msg",
                      std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return -1;
  }
  ::sync();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) return usage();
  const std::string kind = argv[1];
  const std::string path = argv[2];
  const unsigned long count = std::strtoul(argv[3], nullptr, 10);
  const unsigned long text_bytes = std::strtoul(argv[4], nullptr, 10);
  const unsigned long limit = argc == 6 ? std::strtoul(argv[5], nullptr, 10) : 0;
  uint16_t type;
  if (kind == "msg") {
    type = AREA_MSG | AREA_ECHO;  // the composer's default area type
    if (argc == 6) return usage();
  } else if (kind == "squish") {
    type = AREA_SQUISH;
  } else {
    return usage();
  }

  ApiSettings settings;
  settings.default_zone = 1;
  api_open(settings);
  AreaHandle* area = area_open(path.c_str(), AREA_CREATE, type);
  if (area == nullptr) {
    std::fprintf(stderr, "bench_make_area: cannot create %s: %s\n",
                 path.c_str(), api_error_text(api_error));
    return 1;
  }

  const MessageHeader header = bench_header("Filler message");
  const std::string text = bench_text(text_bytes);
  char control[64];

  const bool locked = area->operations->lock_area(area) == 0;
  const unsigned long posted = kind == "msg" && count > 0 ? 1 : count;
  for (unsigned long i = 0; i < posted; ++i) {
    std::snprintf(control, sizeof control, "\x01MSGID: 1:2/3 %08lx", i);
    const uint32_t control_length = static_cast<uint32_t>(std::strlen(control));
    MessageHandle* message =
        area->operations->open_message(area, OPEN_CREATE, 0);
    if (message == nullptr ||
        area->operations->write_message(
            message, 0, &header, text.data(), static_cast<uint32_t>(text.size()),
            static_cast<uint32_t>(text.size()), control_length, control) != 0) {
      std::fprintf(stderr, "bench_make_area: message %lu: %s\n", i + 1,
                   api_error_text(api_error));
      return 1;
    }
    area->operations->close_message(message);
  }
  if (locked) area->operations->unlock_area(area);
  const uint32_t first = area->highest_message;
  if (limit != 0 &&
      squish_set_limits(area, static_cast<uint32_t>(limit), 0) != 0) {
    std::fprintf(stderr, "bench_make_area: cannot set the message limit: %s\n",
                 api_error_text(api_error));
    return 1;
  }
  if (area->operations->close_area(area) != 0) {
    std::fprintf(stderr, "bench_make_area: close: %s\n",
                 api_error_text(api_error));
    return 1;
  }
  api_close();
  if (posted < count && copy_messages(path, first, count) != 0) {
    std::fprintf(stderr, "bench_make_area: cannot copy messages into %s\n",
                 path.c_str());
    return 1;
  }
  return 0;
}
