// An arbitrary pair of Squish files, opened, walked forward and backward,
// read, looked up by UID, and changed by a kill and (when the control byte
// asks) a new message, under lock_area or without it.
//
// Input: two bytes giving the length L of the data file (little-endian,
// clipped to what is there), one control byte, then L bytes of the .sqd
// file, then the .sqi file.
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

// Reads one message every way: header with control information and text,
// text from an offset, lengths. Closes it.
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
  ops->set_position(m, ops->get_position(m));
  FUZZ_CHECK(ops->close_message(m) == 0);
}

// More steps than any input of the fuzzer's size can hold messages: a walk
// that gets this far has gone round a cycle without noticing.
constexpr int WALK_LIMIT = 64;

void walk(AreaOperations* ops, AreaHandle* area, uint32_t direction) {
  for (int i = 0; i < WALK_LIMIT; ++i) {
    MessageHandle* m = ops->open_message(area, OPEN_READ, direction);
    if (m == nullptr) break;
    read_all(ops, m);
  }
}

void post(AreaOperations* ops, AreaHandle* area, uint8_t control_byte) {
  MessageHandle* m = ops->open_message(area, OPEN_CREATE, 0);
  if (m == nullptr) return;
  MessageHeader header;
  copy_header_field(header.from, sizeof header.from, "Fuzz");
  copy_header_field(header.to, sizeof header.to, "All");
  copy_header_field(header.subject, sizeof header.subject, "Subject");
  static const char text[] = "Hello\r--- fuzz\r";
  static const char control[] = "\x01MSGID: 2:250/10 12345678";
  uint32_t total = sizeof text - 1 + (control_byte & 0x0F);
  ops->write_message(m, 0, &header, text, sizeof text - 1, total,
                     sizeof control - 1, control);
  if (control_byte & 0x40)
    ops->write_message(m, 1, nullptr, "more", 4, 0, 0, nullptr);
  ops->close_message(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  quillet_fuzz::open_api_once();
  size_t data_length = static_cast<size_t>(data[0] | (data[1] << 8));
  uint8_t control_byte = data[2];
  data += 3;
  size -= 3;
  if (data_length > size) data_length = size;

  const std::string& dir = quillet_fuzz::scratch_directory("squish");
  std::string name = dir + "/area";
  if (!quillet_fuzz::write_whole_file(name + ".sqd", data, data_length) ||
      !quillet_fuzz::write_whole_file(name + ".sqi", data + data_length,
                                      size - data_length))
    return 0;

  AreaHandle* area = area_open(name.c_str(), AREA_OPEN_EXISTING, AREA_SQUISH);
  if (area == nullptr) return 0;
  AreaOperations* ops = area->operations;

  walk(ops, area, NUMBER_NEXT);
  walk(ops, area, NUMBER_PREVIOUS);
  walk(ops, area, NUMBER_NEXT);

  const uint32_t count = area->message_count;
  const uint32_t numbers[] = {1, 2, count, count + 1, 3};
  for (uint32_t number : numbers) {
    if (MessageHandle* m = ops->open_message(area, OPEN_READ, number))
      read_all(ops, m);
    ops->number_to_uid(area, number);
  }
  const uint32_t uids[] = {0, 1, 2, 3, 100, 0xFFFFFFFFu};
  for (uint32_t uid : uids)
    for (uint16_t match = 0; match < 3; ++match)
      ops->uid_to_number(area, uid, match);
  ops->get_high_water(area);
  ops->set_high_water(area, 2);

  bool locked = (control_byte & 0x20) != 0 && ops->lock_area(area) == 0;
  ops->kill_message(area, 1 + (control_byte & 3));
  if (control_byte & 0x10) post(ops, area, control_byte);
  if (control_byte & 0x80) ops->kill_message(area, 1);
  if (locked) ops->unlock_area(area);
  walk(ops, area, NUMBER_PREVIOUS);
  FUZZ_CHECK(ops->close_area(area) == 0);
  quillet_fuzz::check_summaries(name);
  return 0;
}
