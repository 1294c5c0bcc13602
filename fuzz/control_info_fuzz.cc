// Arbitrary message text through the control-information conversions: the
// extraction with a length (the text is not NUL-terminated, so the scan must
// stop at the length), the extraction of a NUL-terminated copy, the text form
// of the result, and the address moves that change the buffer in place.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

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

void exercise(char* control) {
  check_control(control);
  uint32_t entries = count_control_entries(control);
  uint32_t soh = 0;
  for (const char* p = control; *p != '\0'; ++p) soh += *p == '\x01';
  FUZZ_CHECK(entries == soh);

  ControlBuffer text = control_to_text(control);
  FUZZ_CHECK(text != nullptr);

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
  exercise(control.get());

  // The same text, NUL-terminated, without a length.
  std::unique_ptr<char[]> text(new char[size + 1]);
  std::memcpy(text.get(), data, size);
  text[size] = '\0';
  const char* end2 = nullptr;
  ControlBuffer control2 = extract_control(text.get(), &end2, nullptr);
  FUZZ_CHECK(control2 != nullptr);
  FUZZ_CHECK(end2 >= text.get() && end2 <= text.get() + std::strlen(text.get()));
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
