// An arbitrary file as one message of a *.MSG area, read every way the
// operation table offers, then killed. The first input byte chooses the
// message number and the case of the file name; the rest is the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_read_checks.h"
#include "fuzz/fuzz_temp_dir.h"
#include "msgbase/message_header.h"
#include "msgbase/msgbase.h"

namespace {

using namespace quillet;

using quillet_fuzz::check_header;
using quillet_fuzz::check_read;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  quillet_fuzz::open_api_once();
  static const uint32_t numbers[4] = {1, 2, 7, 65535};
  uint32_t number = numbers[data[0] & 3];
  bool upper = (data[0] & 4) != 0;
  const std::string& dir = quillet_fuzz::scratch_directory("msg");
  std::string file = dir + "/" + std::to_string(number) + (upper ? ".MSG" : ".msg");
  if (!quillet_fuzz::write_whole_file(file, data + 1, size - 1)) return 0;

  AreaHandle* area = area_open(dir.c_str(), AREA_OPEN_EXISTING, AREA_MSG);
  if (area == nullptr) return 0;
  AreaOperations* ops = area->operations;

  // A full read: header, text and control information at once, then on.
  if (MessageHandle* m = ops->open_message(area, OPEN_READ, number)) {
    MessageHeader header;
    char text[600];
    char control[256];
    uint32_t n = ops->read_message(m, &header, 0, sizeof text, text,
                                   sizeof control, control);
    check_read(n, sizeof text);
    if (n != FAILED_32) check_header(header);
    ops->get_position(m);
    check_read(ops->read_message(m, nullptr, 6, sizeof text, text, 0, nullptr),
               sizeof text);
    if (ops->read_message(m, &header, 0, 0, nullptr, 0, nullptr) != FAILED_32)
      check_header(header);
    ops->get_text_length(m);
    ops->get_control_length(m);
    ops->set_position(m, 3);
    ops->close_message(m);
  }

  // Lengths first, before any read, then small reads that only learn the
  // control information, then a read at an offset, then the header alone.
  if (MessageHandle* m = ops->open_message(area, OPEN_READ_WRITE, number)) {
    ops->get_text_length(m);
    ops->get_control_length(m);
    char small[100];
    char control[8];
    check_read(ops->read_message(m, nullptr, 0, sizeof small, small,
                                 sizeof control, control),
               sizeof small);
    check_read(ops->read_message(m, nullptr, 0, sizeof small, small, 0, nullptr),
               sizeof small);
    check_read(ops->read_message(m, nullptr, 40, sizeof small, small, 0, nullptr),
               sizeof small);
    MessageHeader header;
    if (ops->read_message(m, &header, 0, 0, nullptr, sizeof control,
                          control) != FAILED_32)
      check_header(header);
    ops->close_message(m);
  }
  if (MessageHandle* m = ops->open_message(area, OPEN_READ, number)) {
    char text[700];
    check_read(ops->read_message(m, nullptr, 17, sizeof text, text, 0, nullptr),
               sizeof text);
    ops->get_text_length(m);
    ops->close_message(m);
  }

  for (uint16_t match = 0; match < 3; ++match) {
    ops->uid_to_number(area, number, match);
    ops->uid_to_number(area, number + 1, match);
  }
  ops->number_to_uid(area, number);
  ops->get_high_water(area);
  ops->set_high_water(area, number);
  ops->kill_message(area, number);
  ops->get_high_water(area);
  ops->close_area(area);
  return 0;
}
