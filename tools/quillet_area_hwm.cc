// quillet-area hwm: shows or sets the high-water mark.
#include <cstdio>
#include <cstring>
#include <string>

#include "msgbase/file_services.h"
#include "msgstore/msg_format.h"
#include "tools/quillet_area.h"

namespace quillet {

namespace {

// A *.MSG area keeps its mark in message 1, and setting the mark rewrites
// that file whatever it held: only an absent message 1 or one that already
// is the mark's message may be replaced without asking.
bool message_one_replaceable(AreaHandle* area, std::string& why) {
  set_file_error(0);
  MessageHandle* message = area->operations->open_message(area, OPEN_READ, 1);
  // Only a message 1 that is not there may be made without asking.
  if (message == nullptr && api_error != ERR_NOT_FOUND) {
    why = "message 1 cannot be opened: " + api_reason();
    return false;
  }
  if (message == nullptr) return true;
  MessageHeader header;
  uint32_t got = area->operations->read_message(message, &header, 0, 0,
                                                nullptr, 0, nullptr);
  area->operations->close_message(message);
  if (got == FAILED_32) {
    why = "message 1 cannot be read: " + api_reason();
    return false;
  }
  if (field_text(header.from, sizeof header.from) == HWM_FROM) return true;
  why = "message 1 is an ordinary message, which the mark would replace";
  return false;
}

}  // namespace

int run_hwm(const Invocation& invocation) {
  if (invocation.operands.size() > 2) {
    report_error("hwm takes AREA and at most one message number");
    return EXIT_USAGE;
  }
  bool setting = invocation.operands.size() == 2;
  uint32_t mark = 0;
  if (setting && invocation.operands[1] != "0" &&
      !parse_number(invocation.operands[1], mark)) {
    report_error("\"" + invocation.operands[1] + "\" is not a message number");
    return EXIT_USAGE;
  }
  OpenArea open_area;
  if (int status = open_area.open(invocation); status != EXIT_OK) {
    return status;
  }
  AreaHandle* area = open_area.area;
  if (!setting) {
    set_file_error(0);
    uint32_t value = area->operations->get_high_water(area);
    if (value == FAILED_32) {
      report_error("cannot read the high-water mark: " + api_reason());
      return EXIT_FAILED;
    }
    std::printf("%u\n", value);
    return open_area.close() ? EXIT_OK : EXIT_FAILED;
  }
  if (mark > area->highest_message) {
    report_error("no message " + std::to_string(mark) + " in " +
                 open_area.name + " (the highest is " +
                 std::to_string(area->highest_message) + ")");
    return EXIT_FAILED;
  }
  if (open_area.type == AREA_MSG && !invocation.force) {
    std::string why;
    if (!message_one_replaceable(area, why)) {
      report_error(why + "; give --force to replace it");
      return EXIT_FAILED;
    }
  }
  if (area->operations->set_high_water(area, mark) != 0) {
    report_error("cannot set the high-water mark: " + api_reason());
    return EXIT_FAILED;
  }
  // Both stores write the mark when the area is closed: a close that fails
  // (a read-only directory, a full disk) has not stored it.
  return open_area.close("cannot store the high-water mark in") ? EXIT_OK
                                                                 : EXIT_FAILED;
}

}  // namespace quillet
