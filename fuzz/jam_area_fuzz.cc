// An arbitrary set of JAM files, opened through the store, walked forward
// and backward, read, looked up by UID, and changed by a kill and (when the
// control byte asks) a new message and a rewrite, under lock_area or
// without it. Whatever the files hold, the store must give errors, never a
// crash, a read outside a buffer or a hang; a message it posts into a sound
// area must read back.
//
// Input: two bytes giving the length of the .jhr and two that of the .jdx
// (little-endian, each clipped to what is left), one control byte, then the
// .jhr, the .jdx, and the rest: the .jdt, and as .jlr its first
// 16 * (control & 7) bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_read_checks.h"
#include "fuzz/fuzz_summary_checks.h"
#include "fuzz/fuzz_temp_dir.h"
#include "msgbase/message_header.h"
#include "msgbase/msgbase.h"

namespace {

using namespace quillet;

using quillet_fuzz::check_header;
using quillet_fuzz::check_read;

void read_all(AreaOperations* ops, MessageHandle* m) {
  MessageHeader header;
  char text[300];
  char control[64];
  uint32_t n = ops->read_message(m, &header, 0, sizeof text, text,
                                 sizeof control, control);
  check_read(n, sizeof text);
  if (n != FAILED_32) check_header(header);
  check_read(ops->read_message(m, nullptr, 10, sizeof text, text, 0, nullptr),
             sizeof text);
  check_read(ops->read_message(m, nullptr, 0, 0, nullptr, 8, control), 0);
  ops->get_text_length(m);
  ops->get_control_length(m);
  FUZZ_CHECK(ops->close_message(m) == 0);
}

// More steps than an input of the fuzzer's size can hold messages.
constexpr int WALK_LIMIT = 1100;

void walk(AreaOperations* ops, AreaHandle* area, uint32_t direction) {
  for (int i = 0; i < WALK_LIMIT; ++i) {
    MessageHandle* m = ops->open_message(area, OPEN_READ, direction);
    if (m == nullptr) break;
    read_all(ops, m);
  }
}

// A new message, or (number != 0) a rewrite of that one's header; a new
// message that the store accepted must read back as written.
void write(AreaOperations* ops, AreaHandle* area, uint32_t number,
           uint8_t control_byte) {
  MessageHandle* m = number == 0
                         ? ops->open_message(area, OPEN_CREATE, 0)
                         : ops->open_message(area, OPEN_READ_WRITE, number);
  if (m == nullptr) return;
  MessageHeader header;
  copy_header_field(header.from, sizeof header.from, "Fuzz");
  copy_header_field(header.to, sizeof header.to, "All");
  copy_header_field(header.subject, sizeof header.subject,
                    control_byte & 0x08 ? "A subject long enough to grow" : "S");
  static const char text[] = "Hello\r--- fuzz\r";
  static const char control[] = "\x01MSGID: 2:250/10 12345678";
  const int written = ops->write_message(m, 0, &header, text, sizeof text - 1,
                                         sizeof text - 1, sizeof control - 1,
                                         control);
  const int closed = ops->close_message(m);
  if (number != 0 || written != 0 || closed != 0) return;
  MessageHandle* back = ops->open_message(area, OPEN_READ, area->current_message);
  FUZZ_CHECK(back != nullptr);
  char got[sizeof text] = {};
  FUZZ_CHECK(ops->read_message(back, nullptr, 0, sizeof got, got, 0, nullptr) ==
             sizeof text - 1);
  FUZZ_CHECK(std::memcmp(got, text, sizeof text - 1) == 0);
  FUZZ_CHECK(ops->close_message(back) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  quillet_fuzz::open_api_once();
  size_t jhr_length = static_cast<size_t>(data[0] | (data[1] << 8));
  size_t jdx_length = static_cast<size_t>(data[2] | (data[3] << 8));
  const uint8_t control_byte = data[4];
  data += 5;
  size -= 5;
  if (jhr_length > size) jhr_length = size;
  if (jdx_length > size - jhr_length) jdx_length = size - jhr_length;
  const uint8_t* jdt = data + jhr_length + jdx_length;
  const size_t jdt_length = size - jhr_length - jdx_length;
  size_t jlr_length = 16u * (control_byte & 7);
  if (jlr_length > jdt_length) jlr_length = jdt_length;

  const std::string& dir = quillet_fuzz::scratch_directory("jam");
  const std::string name = dir + "/area";
  if (!quillet_fuzz::write_whole_file(name + ".jhr", data, jhr_length) ||
      !quillet_fuzz::write_whole_file(name + ".jdx", data + jhr_length,
                                      jdx_length) ||
      !quillet_fuzz::write_whole_file(name + ".jdt", jdt, jdt_length) ||
      !quillet_fuzz::write_whole_file(name + ".jlr", jdt, jlr_length))
    return 0;

  AreaHandle* area = area_open(name.c_str(), AREA_OPEN_EXISTING, AREA_JAM);
  if (area == nullptr) return 0;
  AreaOperations* ops = area->operations;

  walk(ops, area, NUMBER_NEXT);
  walk(ops, area, NUMBER_PREVIOUS);

  const uint32_t highest = area->highest_message;
  const uint32_t numbers[] = {1, 2, highest, highest + 1, highest - 1};
  for (uint32_t number : numbers) {
    if (MessageHandle* m = ops->open_message(area, OPEN_READ, number))
      read_all(ops, m);
    ops->number_to_uid(area, number);
  }
  const uint32_t uids[] = {0, 1, 2, highest, 100, 0xFFFFFFFFu};
  for (uint32_t uid : uids)
    for (uint16_t match = 0; match < 3; ++match)
      ops->uid_to_number(area, uid, match);
  ops->get_high_water(area);
  ops->set_high_water(area, highest);

  const bool locked = (control_byte & 0x20) != 0 && ops->lock_area(area) == 0;
  ops->kill_message(area, highest - (control_byte >> 6));
  if (control_byte & 0x10) write(ops, area, 0, control_byte);
  if (control_byte & 0x80) write(ops, area, highest, control_byte);
  if (locked) ops->unlock_area(area);
  walk(ops, area, NUMBER_PREVIOUS);
  ops->close_area(area);
  quillet_fuzz::check_summaries(name);
  return 0;
}
