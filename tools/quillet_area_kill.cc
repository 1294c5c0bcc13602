// quillet-area kill: deletes messages.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
  Area& area = *open_area.area;
  // Every number must name a message before any is deleted, so that a typing
  // mistake does not leave the area half cleaned.
  for (uint32_t n : numbers) {
    Result<bool> there = area.contains(n);
    std::optional<Error> failed;
    if (there.ok() && *there) {
      Result<OpenMessage> message = area.open_message(n);
      if (!message.ok()) failed = message.error();
    }
    if (!there.ok() || !*there ||
        (failed && failed->kind() == ErrorKind::NOT_FOUND)) {
      report_error("no message " + std::to_string(n) + " in " +
                   open_area.name + "; nothing deleted");
      return EXIT_FAILED;
    }
    if (failed) {
      report_error("cannot open message " + std::to_string(n) + ": " +
                   reason(*failed) + "; nothing deleted");
      return EXIT_FAILED;
    }
  }
  int status = EXIT_OK;
  for (uint32_t n : numbers) {
    if (Status killed = area.kill(n); !killed.ok()) {
      report_error("cannot delete message " + std::to_string(n) + ": " +
                   reason(killed.error()));
      status = EXIT_FAILED;
    }
  }
  if (!open_area.close()) status = EXIT_FAILED;
  return status;
}

}  // namespace quillet
