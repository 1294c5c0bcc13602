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
  const MessageHeader& h = m.header;
  std::string line = std::to_string(m.number) + '\t' + std::to_string(m.uid) +
                     '\t' + stamp_text(h.date_written) + '\t' +
                     field_text(h.from, sizeof h.from) + '\t' +
                     field_text(h.to, sizeof h.to) + '\t' +
                     field_text(h.subject, sizeof h.subject) + '\t' +
                     std::to_string(m.text_length) + '\n';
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
      nlohmann::json object = {
          {"number", message.number},
          {"uid", message.uid},
          {"date_written", stamp_text(message.header.date_written)},
          {"from", field_text(message.header.from, sizeof message.header.from)},
          {"to", field_text(message.header.to, sizeof message.header.to)},
          {"subject",
           field_text(message.header.subject, sizeof message.header.subject)},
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
