// quillet-area show: a message's header, control lines and text.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/quillet_area.h"
#include "tools/quillet_area_json.h"

namespace quillet {

namespace {

// Writes by length, not as a C string, so that a NUL inside a message's text reaches the output;
// --raw relies on this.
void put(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// The label is padded to 12 columns, so values line up: "Message:" gets four spaces after it,
// "Attributes:" one. The 16 bytes hold the padded label and its NUL; a label of more than 15
// characters would be cut.
void put_field(const char* label, const std::string& value) {
  char head[16];
  std::snprintf(head, sizeof head, "%-12s", label);
  put(std::string(head) + value + '\n');
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) {
    if (!text.empty()) text += ' ';
    text += w;
  }
  return text;
}

// A zero among the header's reply slots means an unused slot. Zeros are dropped wherever they
// stand, and the rest keep their order.
std::vector<uint32_t> reply_list(const MessageHeader& h) {
  std::vector<uint32_t> replies;
  for (uint32_t r : h.replies) {
    if (r != 0) replies.push_back(r);
  }
  return replies;
}

// The form for a reader. Lines for replies appear only when there are any, whereas message_json
// gives reply_to as 0 and replies as an empty list.
void print_message(const Message& m) {
  const MessageHeader& h = m.header();
  const ShownTexts shown = shown_texts(m);
  put_field("Message:", std::to_string(m.number()) + " (UID " +
                            std::to_string(m.uid()) + ")");
  put_field("From:", shown.from + " (" + address_text(h.origin) + ")");
  put_field("To:", shown.to + " (" + address_text(h.destination) + ")");
  put_field("Subject:", shown.subject);
  put_field("Attributes:", joined(attribute_words(h.attributes)));
  put_field("Written:", stamp_text(h.date_written));
  put_field("Arrived:", stamp_text(h.date_arrived));
  put_field("Date text:", field_text(h.date_text, sizeof h.date_text));
  if (h.reply_to != 0) put_field("Reply to:", std::to_string(h.reply_to));
  std::vector<uint32_t> replies = reply_list(h);
  if (!replies.empty()) {
    std::vector<std::string> words;
    for (uint32_t r : replies) words.push_back(std::to_string(r));
    put_field("Replies:", joined(words));
  }
  put_field("Text size:", std::to_string(m.text_length()));
  put("\n");
  std::vector<std::string> entries = control_entries(m);
  // "^A" is two printable characters here, in place of the control byte.
  for (const std::string& entry : entries) put("^A" + entry + '\n');
  if (!entries.empty()) put("\n");
  // The text is a C string to its readers: a stored NUL (the high-water
  // mark message keeps one) ends it. CR separates its lines.
  std::string text = shown.text.substr(0, shown.text.find('\0'));
  // The loop turns CRs into line ends; a last line without one gets it below, so that whatever
  // follows starts on a line of its own. An empty text prints nothing.
  for (char& c : text) {
    if (c == '\r') c = '\n';
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  put(text);
}

// Unlike print_message, this keeps the text's CRs and whatever follows a NUL. text_size is the
// stored length, so it can differ from the length of the decoded text.
nlohmann::json message_json(const Message& m) {
  const MessageHeader& h = m.header();
  const ShownTexts shown = shown_texts(m);
  return {
      {"number", m.number()},
      {"uid", m.uid()},
      {"from", shown.from},
      {"to", shown.to},
      {"subject", shown.subject},
      {"origin", address_text(h.origin)},
      {"destination", address_text(h.destination)},
      {"attributes", attribute_words(h.attributes)},
      {"attribute_bits", h.attributes},
      {"date_written", stamp_text(h.date_written)},
      {"date_arrived", stamp_text(h.date_arrived)},
      {"date_text", field_text(h.date_text, sizeof h.date_text)},
      {"reply_to", h.reply_to},
      {"replies", reply_list(h)},
      {"control", control_entries(m)},
      {"text_size", m.text_length()},
      {"text", shown.text},
  };
}

}  // namespace

int run_show(const Invocation& invocation) {
  if (invocation.raw && invocation.json) {
    report_error("--raw and --json exclude each other");
    return EXIT_USAGE;
  }
  // The numbers are parsed before the area is opened, so a malformed one ends the command as a
  // usage error whatever state the area is in.
  std::vector<uint32_t> numbers;
  if (int status = parse_message_numbers(invocation, "show", numbers);
      status != EXIT_OK) {
    return status;
  }
  OpenArea open_area;
  if (int status = open_area.open(invocation); status != EXIT_OK) {
    return status;
  }
  int status = EXIT_OK;
  bool first = true;
  for (uint32_t number : numbers) {
    Message message;
    std::string error;
    // Asking for the text makes a text shorter than its stated length a failure, so a cut-off
    // message is reported and not printed in part.
    const ReadResult read =
        read_stored_message(*open_area.area, number, true, message, error);
    if (read != ReadResult::OK) {
      report_error(error);
      // A message deleted by another program while we read is no fault of
      // the area's.
      if (read == ReadResult::FAILED) status = EXIT_FAILED;
      // One message that cannot be read does not stop the others; the status remembers the
      // failure.
      continue;
    }
    if (invocation.raw) {
      put(std::string(message.text()));
    } else if (invocation.json) {
      print_json_line(message_json(message));
    } else {
      // The blank line goes between printed messages. Because first is cleared only after one was
      // printed, a skipped first message leaves no blank line at the top.
      if (!first) put("\n");
      print_message(message);
    }
    first = false;
  }
  // A failed close fails the command even when each message was printed.
  if (!open_area.close()) status = EXIT_FAILED;
  return status;
}

}  // namespace quillet
