// quillet-area list: one line per message.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/quillet_area.h"
#include "tools/quillet_area_json.h"

namespace quillet {

namespace {

// A damaged count (a base header claiming millions of messages that are
// not there) would otherwise print one error for every message it claims.
constexpr int UNREADABLE_IN_A_ROW = 100;

// Tabs separate the fields: the names and subject cannot hold one (the
// stores blank every control character in them), so each line splits
// cleanly on tabs.
void print_line(const Message& m) {
  const ShownTexts shown = shown_texts(m);
  std::string line = std::to_string(m.number()) + '\t' +
                     std::to_string(m.uid()) + '\t' +
                     stamp_text(m.header().date_written) + '\t' +
                     shown.from + '\t' + shown.to + '\t' + shown.subject +
                     '\t' + std::to_string(m.text_length()) + '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}

void print_message(const Invocation& invocation, const Message& m) {
  if (!invocation.json) {
    print_line(m);
    return;
  }
  const ShownTexts shown = shown_texts(m);
  nlohmann::json object = {
      {"number", m.number()},
      {"uid", m.uid()},
      {"date_written", stamp_text(m.header().date_written)},
      {"from", shown.from},
      {"to", shown.to},
      {"subject", shown.subject},
      {"text_size", m.text_length()},
  };
  print_json_line(object);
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
  Area& area = *open_area.area;
  int status = EXIT_OK;
  int unreadable = 0;
  // One number at a time, so that a count of messages however large costs
  // no memory.
  for (Result<uint32_t> number = area.next_number(0);
       number.ok() && *number != 0; number = area.next_number(*number)) {
    Message message;
    std::string error;
    const ReadResult read =
        read_stored_message(area, *number, false, message, error);
    if (read == ReadResult::VANISHED) {
      // Another program's kill or purge: the area is no less sound for it.
      report_error(error);
      continue;
    }
    if (read == ReadResult::OK && message.uid() != 0) {
      unreadable = 0;
      print_message(invocation, message);
      continue;
    }
    if (read == ReadResult::OK) {
      error = "message " + std::to_string(*number) +
              " has UID 0, which no message has: its index entry is damaged";
    }
    report_error(error);
    status = EXIT_FAILED;
    if (++unreadable == UNREADABLE_IN_A_ROW) {
      report_error(std::to_string(UNREADABLE_IN_A_ROW) +
                   " messages in a row cannot be read; the area is damaged "
                   "(see quillet-area check)");
      break;
    }
  }
  if (!open_area.close()) status = EXIT_FAILED;
  return status;
}

}  // namespace quillet
