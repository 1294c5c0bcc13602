// Arbitrary message text through the control-information conversions: the
// extraction with a length (the text is not NUL-terminated, so the scan must
// stop at the length), the extraction of a NUL-terminated copy, the text form
// of the result, and the address moves that change the buffer in place.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "msgbase/control_info.h"
#include "msgbase/message_header.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace quillet;

// A control buffer is empty or starts with SOH, and holds no line end.
void check_control(const char* control) {
  if (control[0] != '\0') FUZZ_CHECK(control[0] == '\x01');
  for (const char* p = control; *p != '\0'; ++p)
    FUZZ_CHECK(*p != '\r' && *p != '\n' && *p != '\x8d');
}

bool is_line_end(char c) {
  return c == '\r' || c == '\n' || c == '\x8d';
}

// The extraction written out plainly from its rules, to compare with: the
// control buffer, and the offset of the end position.
std::string reference_extract(const char* text, size_t length, size_t* end) {
  auto at_end = [&](size_t i) { return i >= length || text[i] == '\0'; };
  auto skip_line_ends = [&](size_t i) {
    while (!at_end(i) && is_line_end(text[i])) ++i;
    return i;
  };
  auto is_kludge = [&](size_t i) {
    if (at_end(i)) return false;
    if (text[i] == '\x01') return true;
    return i + 5 <= length && std::memcmp(text + i, "AREA:", 5) == 0;
  };
  std::string out = "\x01";
  size_t i = skip_line_ends(0);
  while (is_kludge(i)) {
    if (text[i] == '\x01') ++i;
    while (!at_end(i) && !is_line_end(text[i])) out += text[i++];
    out += '\x01';
    i = skip_line_ends(i);
  }
  out.pop_back();  // the SOH after the last entry, or the opening one
  *end = i;
  return out;
}

std::string reference_to_text(const char* control) {
  std::string out;
  const char* p = control;
  while (p[0] == '\x01' && p[1] != '\0') {
    ++p;
    if (std::strncmp(p, "AREA:", 5) != 0) out += '\x01';
    while (*p != '\0' && *p != '\x01') out += *p++;
    out += '\r';
  }
  return out;
}

void exercise(char* control) {
  check_control(control);
  uint32_t entries = count_control_entries(control);
  uint32_t soh = 0;
  for (const char* p = control; *p != '\0'; ++p) soh += *p == '\x01';
  FUZZ_CHECK(entries == soh);

  ControlBuffer text = control_to_text(control);
  FUZZ_CHECK(text != nullptr);
  FUZZ_CHECK(text.get() == reference_to_text(control));

  ControlBuffer intl = find_control_entry(control, "INTL");
  if (intl) FUZZ_CHECK(std::strncmp(intl.get(), "INTL", 4) == 0);

  // The addresses match the nets and nodes of the seeds' INTL lines, so
  // that the accepted path is reached as well as the refused one.
  NodeAddress origin{0, 5, 6, 0};
  NodeAddress destination{0, 2, 3, 0};
  size_t before = std::strlen(control);
  take_addresses_from_control(control, origin, destination);
  FUZZ_CHECK(std::strlen(control) <= before);
  check_control(control);

  remove_control_entries(control, "MSGID:");
  FUZZ_CHECK(std::strstr(control, "\x01MSGID:") == nullptr);
  remove_control_entries(control, "");
  FUZZ_CHECK(control[0] == '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  // Exactly the input's bytes, with no NUL after them.
  std::unique_ptr<char[]> raw(new char[size == 0 ? 1 : size]);
  std::memcpy(raw.get(), data, size);

  const char* end = nullptr;
  uint32_t length = static_cast<uint32_t>(size);
  ControlBuffer control = extract_control(raw.get(), &end, &length);
  FUZZ_CHECK(control != nullptr);
  FUZZ_CHECK(end >= raw.get() && end <= raw.get() + size);
  FUZZ_CHECK(length == size - static_cast<size_t>(end - raw.get()));
  size_t expected_end = 0;
  FUZZ_CHECK(control.get() == reference_extract(raw.get(), size, &expected_end));
  FUZZ_CHECK(end == raw.get() + expected_end);
  exercise(control.get());

  // The same text, NUL-terminated, without a length.
  std::unique_ptr<char[]> text(new char[size + 1]);
  std::memcpy(text.get(), data, size);
  text[size] = '\0';
  const char* end2 = nullptr;
  ControlBuffer control2 = extract_control(text.get(), &end2, nullptr);
  FUZZ_CHECK(control2 != nullptr);
  FUZZ_CHECK(end2 >= text.get() && end2 <= text.get() + std::strlen(text.get()));
  FUZZ_CHECK(control2.get() ==
             reference_extract(text.get(), size, &expected_end));
  FUZZ_CHECK(end2 == text.get() + expected_end);
  exercise(control2.get());

  // The address reader and the tokenizer on the raw text.
  uint16_t zone = 0, net = 0, node = 0, point = 0;
  parse_control_address(text.get(), zone, net, node, point);
  size_t text_length = std::strlen(text.get());
  for (int n = 1; n <= 5; ++n) {
    const char* token = nth_token(text.get(), ":/.", n);
    if (token != nullptr)
      FUZZ_CHECK(token >= text.get() && token < text.get() + text_length);
  }

  // The text taken as a control buffer itself.
  ControlBuffer found = find_control_entry(text.get(), "FMPT");
  if (found) FUZZ_CHECK(std::strncmp(found.get(), "FMPT", 4) == 0);
  return 0;
}
