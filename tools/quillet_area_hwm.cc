// quillet-area hwm: shows or sets the high-water mark.
#include <cstdio>
#include <string>

#include "tools/quillet_area.h"

namespace quillet {

namespace {

// A *.MSG area keeps its mark in message 1, and setting the mark rewrites
// that file whatever it held: only an absent message 1 or one that already
// is the mark's message may be replaced without asking.
bool message_one_replaceable(Area& area, std::string& why) {
  Result<OpenMessage> message = area.open_message(1);
  // Only a message 1 that is not there may be made without asking.
  if (!message.ok() && message.error().kind() != ErrorKind::NOT_FOUND) {
    why = "message 1 cannot be opened: " + reason(message.error());
    return false;
  }
  if (!message.ok()) return true;
  Result<Message> read = message->read(Parts::HEADERS);
  if (!read.ok()) {
    why = "message 1 cannot be read: " + reason(read.error());
    return false;
  }
  if (holds_high_water_mark(*read)) return true;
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
    report_error("\"" + invocation.operands[1] +
                 "\" is not a message number (0 to " +
                 std::to_string(HIGHEST_NUMBER) + ")");
    return EXIT_USAGE;
  }
  OpenArea open_area;
  if (int status = open_area.open(invocation); status != EXIT_OK) {
    return status;
  }
  Area& area = *open_area.area;
  if (!setting) {
    Result<uint32_t> value = area.high_water();
    if (!value.ok()) {
      report_error("cannot read the high-water mark: " +
                   reason(value.error()));
      return EXIT_FAILED;
    }
    std::printf("%u\n", *value);
    return open_area.close() ? EXIT_OK : EXIT_FAILED;
  }
  if (mark > area.highest()) {
    report_error("no message " + std::to_string(mark) + " in " +
                 open_area.name + " (the highest is " +
                 std::to_string(area.highest()) + ")");
    return EXIT_FAILED;
  }
  if (kind_info(open_area.kind).mark_in_message_1 && !invocation.force) {
    std::string why;
    if (!message_one_replaceable(area, why)) {
      report_error(why + "; give --force to replace it");
      return EXIT_FAILED;
    }
  }
  if (Status set = area.set_high_water(mark); !set.ok()) {
    report_error("cannot set the high-water mark: " + reason(set.error()));
    return EXIT_FAILED;
  }
  // Both stores write the mark when the area is closed: a close that fails
  // (a read-only directory, a full disk) has not stored it.
  return open_area.close("cannot store the high-water mark in") ? EXIT_OK
                                                                 : EXIT_FAILED;
}

}  // namespace quillet
