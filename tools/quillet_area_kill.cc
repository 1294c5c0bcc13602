// quillet-area kill: deletes messages through kill_message.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "msgbase/file_services.h"
#include "tools/quillet_area.h"

namespace quillet {

int run_kill(const Invocation& invocation) {
  std::vector<uint32_t> numbers;
  if (int status = parse_message_numbers(invocation, "kill", numbers);
      status != EXIT_OK) {
    return status;
  }
  // A Squish area renumbers the messages after a deleted one, so deleting
  // from the highest number down keeps every lower number pointing at the
  // message the user meant.
  std::sort(numbers.begin(), numbers.end(), std::greater<uint32_t>());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());

  OpenArea open_area;
  if (int status = open_area.open(invocation); status != EXIT_OK) {
    return status;
  }
  AreaHandle* area = open_area.area;
  // Every number must name a message before any is deleted, so that a typing
  // mistake does not leave the area half cleaned.
  for (uint32_t n : numbers) {
    set_file_error(0);
    MessageHandle* message =
        message_exists(area, n)
            ? area->operations->open_message(area, OPEN_READ, n)
            : nullptr;
    if (message == nullptr) {
      report_error(!message_exists(area, n) || api_error == ERR_NOT_FOUND
                       ? "no message " + std::to_string(n) + " in " +
                             open_area.name + "; nothing deleted"
                       : "cannot open message " + std::to_string(n) + ": " +
                             api_reason() + "; nothing deleted");
      return EXIT_FAILED;
    }
    area->operations->close_message(message);
  }
  int status = EXIT_OK;
  for (uint32_t n : numbers) {
    set_file_error(0);
    if (area->operations->kill_message(area, n) != 0) {
      report_error("cannot delete message " + std::to_string(n) + ": " +
                   api_reason());
      status = EXIT_FAILED;
    }
  }
  if (!open_area.close()) status = EXIT_FAILED;
  return status;
}

}  // namespace quillet
