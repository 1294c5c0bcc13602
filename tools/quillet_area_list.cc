// quillet-area list: one line per message.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/quillet_area.h"
#include "tools/quillet_area_json.h"

namespace quillet {

namespace {

// Tabs separate the fields: the names and subject cannot hold one (the
// stores blank every control character in them), so each line splits
// cleanly on tabs.
void print_line(const StoredMessage& m) {
  const ShownTexts shown = shown_texts(m);
  std::string line = std::to_string(m.number) + '\t' + std::to_string(m.uid) +
                     '\t' + stamp_text(m.header.date_written) + '\t' +
                     shown.from + '\t' + shown.to + '\t' + shown.subject +
                     '\t' + std::to_string(m.text_length) + '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace

int run_list(const Invocation& invocation) {
  if (invocation.operands.size() > 1) {
    report_error("list takes only AREA");
    return EXIT_USAGE;
  }
  OpenArea open_area;
  if (int status = open_area.open(invocation); status != EXIT_OK) {
    return status;
  }
  int status = EXIT_OK;
  for (uint32_t number : area_message_numbers(open_area.area)) {
    StoredMessage message;
    std::string error;
    if (!read_stored_message(open_area.area, number, false,
                             invocation.zone, message, error)) {
      report_error(error);
      status = EXIT_FAILED;
      continue;
    }
    if (invocation.json) {
      const ShownTexts shown = shown_texts(message);
      nlohmann::json object = {
          {"number", message.number},
          {"uid", message.uid},
          {"date_written", stamp_text(message.header.date_written)},
          {"from", shown.from},
          {"to", shown.to},
          {"subject", shown.subject},
          {"text_size", message.text_length},
      };
      print_json_line(object);
    } else {
      print_line(message);
    }
  }
  if (!open_area.close()) status = EXIT_FAILED;
  return status;
}

}  // namespace quillet
