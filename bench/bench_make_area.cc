// Makes the areas the post benchmark posts into, through the message-base
// interface, so that they are exactly what the stores themselves write.
//
//   bench_make_area msg    DIR  COUNT TEXT_BYTES
//   bench_make_area squish PATH COUNT TEXT_BYTES [MESSAGE_LIMIT]
//   bench_make_area jam    PATH COUNT TEXT_BYTES
//
// The area is created afresh (a Squish area is emptied; a *.MSG directory
// must be new or empty). The message limit is set once the messages are in,
// so that filling the area purges nothing.
//
// A *.MSG post waits for two syncs, which would make an area of 30,000
// messages take minutes: there the first message is posted through the
// interface and the others are copies of its file, each with its own MSGID
// serial (the bytes the store would have written), made durable together.
// A JAM post waits for four: there too the first message is posted through
// the interface, and the others are made by the store's own encoders with
// their own MSGID serial and appended in large writes; the first of them is
// compared with what the store wrote, so that the copies cannot drift from
// the store's bytes unseen.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "bench/bench_message.h"
#include "jam/jam_format.h"
#include "jam/jam_subfields.h"
#include "msgbase/coding.h"
#include "msgbase/msgbase.h"
#include "squish/squish_limits.h"

namespace {

using namespace quillet;

int usage() {
  std::fprintf(stderr,
               "usage: bench_make_area msg DIR COUNT TEXT_BYTES\n"
               "       bench_make_area squish PATH COUNT TEXT_BYTES "
               "[MESSAGE_LIMIT]\n"
               "       bench_make_area jam    PATH COUNT TEXT_BYTES\n");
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

// The MSGID of message `i` (from 0), as every area this program makes has it.
std::string msgid_line(unsigned long i) {
  char control[64];
  std::snprintf(control, sizeof control, "\x01MSGID: 1:2/3 %08lx", i);
  return control;
}

bool read_file(const std::string& name, std::string& bytes) {
  std::ifstream in(name, std::ios::binary);
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return static_cast<bool>(in) || in.eof();
}

// Appends messages 2..count to the JAM area whose first message the store
// wrote, and sets the area header's counters as that many posts would have.
// 0, or -1 with the reason printed.
int copy_jam_messages(const std::string& path, const MessageHeader& header,
                      const std::string& text, unsigned long count) {
  std::string jhr, jdt, jdx;
  if (!read_file(path + ".jhr", jhr) || !read_file(path + ".jdt", jdt) ||
      !read_file(path + ".jdx", jdx) ||
      jhr.size() < JAM_AREA_HEADER_SIZE || jdx.size() != JAM_INDEX_RECORD_SIZE) {
    std::fprintf(stderr, "bench_make_area: %s is not an area of one message\n",
                 path.c_str());
    return -1;
  }
  // Every message of such an area has the same header and text: only the
  // number, the offsets and the MSGID (and its CRC) differ.
  const uint32_t base =
      get_u32(reinterpret_cast<const uint8_t*>(jhr.data()) + JAM_AREA_BASE_MSG_NUM);
  JamWriteContext context;
  context.type_bits = JAM_MSG_TYPEECHO;  // the composer's default area type
  auto encoded = [&](unsigned long i, std::string& record) {
    JamMessage message;
    std::string why;
    if (!jam_message_from_interface(header, msgid_line(i), text, context,
                                    message, why)) {
      std::fprintf(stderr, "bench_make_area: %s\n", why.c_str());
      return false;
    }
    message.header.message_number = static_cast<uint32_t>(base + i);
    message.header.txt_offset = static_cast<uint32_t>(jdt.size());
    message.header.txt_len = static_cast<uint32_t>(message.text.size());
    std::optional<std::string> bytes =
        encode_jam_header_record(message.header, message.subfields);
    if (!bytes) return false;
    record = std::move(*bytes);
    uint8_t index[JAM_INDEX_RECORD_SIZE];
    encode_jam_index_record({message.to_crc, static_cast<uint32_t>(jhr.size())},
                            index);
    jdx.append(reinterpret_cast<const char*>(index), sizeof index);
    jdt += message.text;
    return true;
  };
  // The first message again, as the copies are made: the very bytes the
  // store wrote, or the copies would not be what a post leaves.
  {
    const std::string stored_record = jhr.substr(JAM_AREA_HEADER_SIZE);
    const std::string stored_text = jdt, stored_index = jdx;
    std::string record;
    jdt.clear();
    jdx.clear();
    jhr.resize(JAM_AREA_HEADER_SIZE);
    if (!encoded(0, record) || record != stored_record || jdt != stored_text ||
        jdx != stored_index) {
      std::fprintf(stderr,
                   "bench_make_area: the encoded message differs from what the "
                   "store wrote\n");
      return -1;
    }
    jhr += record;
  }
  for (unsigned long i = 1; i < count; ++i) {
    std::string record;
    if (!encoded(i, record)) return -1;
    jhr += record;
  }
  uint8_t* area_header = reinterpret_cast<uint8_t*>(jhr.data());
  put_u32(area_header + JAM_AREA_MOD_COUNTER,
          get_u32(area_header + JAM_AREA_MOD_COUNTER) +
              static_cast<uint32_t>(count - 1));
  put_u32(area_header + JAM_AREA_ACTIVE_MSGS, static_cast<uint32_t>(count));
  for (const auto& [suffix, bytes] :
       {std::pair<const char*, const std::string*>{".jdt", &jdt},
        {".jhr", &jhr},
        {".jdx", &jdx}}) {
    std::ofstream out(path + suffix, std::ios::binary | std::ios::trunc);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    if (!out) {
      std::fprintf(stderr, "bench_make_area: cannot write %s%s\n", path.c_str(),
                   suffix);
      return -1;
    }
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
  } else if (kind == "jam") {
    type = AREA_JAM | AREA_ECHO;  // as the composer's --jam opens it
    if (argc == 6) return usage();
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
  const bool locked = area->operations->lock_area(area) == 0;
  const unsigned long posted = kind != "squish" && count > 0 ? 1 : count;
  for (unsigned long i = 0; i < posted; ++i) {
    const std::string line = msgid_line(i);
    const char* control = line.c_str();
    const uint32_t control_length = static_cast<uint32_t>(line.size());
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
  if (kind == "jam") {
    if (posted < count && copy_jam_messages(path, header, text, count) != 0) {
      return 1;
    }
    return 0;
  }
  if (posted < count && copy_messages(path, first, count) != 0) {
    std::fprintf(stderr, "bench_make_area: cannot copy messages into %s\n",
                 path.c_str());
    return 1;
  }
  return 0;
}
