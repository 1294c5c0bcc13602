// Control information between its SOH-separated buffer and kludge lines.
#include "msgbase/control_info.h"

#include <cctype>
#include <cstring>
#include <new>

namespace quillet {

namespace {

constexpr char SOH = '\x01';

// CR, LF and the soft return 0x8D all end a line; a run of them (blank lines
// included) is one break.
bool is_line_end(char c) {
  return c == '\r' || c == '\n' || c == static_cast<char>(0x8D);
}

ControlBuffer allocate(size_t size) {
  char* p = new (std::nothrow) char[size];
  if (p != nullptr) std::memset(p, 0, size);
  return ControlBuffer(p);
}

// A decimal value read the usual way: white space skipped, an optional sign,
// digits up to the first other character, 0 when there are none. Wraps
// instead of overflowing; the callers keep the low 16 bits.
uint16_t decimal(const char* p) {
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + static_cast<uint32_t>(*p++ - '0');
  }
  if (negative) value = 0u - value;
  return static_cast<uint16_t>(value);
}

// The scan of extract_control, run twice: once with no output to count the
// bytes the copy needs, then to copy. Returns that count; *taken receives
// the offset of the first character after the kludge lines.
size_t scan_control(const char* text, size_t limit, char* out,
                    size_t* taken) {
  size_t pos = 0;
  size_t n = 0;
  auto put = [&](char c) {
    if (out != nullptr) out[n] = c;
    ++n;
  };
  auto at_end = [&] { return pos >= limit || text[pos] == '\0'; };
  // "AREA:" is compared byte by byte so that the comparison stops at the
  // text's end instead of reading past it.
  auto area_line = [&] {
    static const char kArea[] = "AREA:";
    for (size_t k = 0; k < 5; ++k) {
      if (pos + k >= limit || text[pos + k] != kArea[k]) return false;
    }
    return true;
  };

  put(SOH);
  while (!at_end() && is_line_end(text[pos])) ++pos;
  while (!at_end() && (text[pos] == SOH || area_line())) {
    if (text[pos] == SOH) ++pos;  // "AREA:" lines keep every character
    while (!at_end() && !is_line_end(text[pos])) put(text[pos++]);
    put(SOH);
    while (!at_end() && is_line_end(text[pos])) ++pos;
  }
  // The SOH after the last entry (or the opening one, when there was no
  // kludge line) would announce an entry that is not there.
  if (out != nullptr) out[n - 1] = '\0';
  put('\0');
  *taken = pos;
  return n;
}

}  // namespace

ControlBuffer extract_control(const char* text, const char** end_position,
                              uint32_t* length) {
  if (text == nullptr) text = "";
  size_t limit = length != nullptr ? *length : static_cast<size_t>(-1);
  size_t taken = 0;
  size_t needed = scan_control(text, limit, nullptr, &taken);
  ControlBuffer control = allocate(needed + 20);
  if (!control) return control;
  scan_control(text, limit, control.get(), &taken);
  if (length != nullptr) *length -= static_cast<uint32_t>(taken);
  if (end_position != nullptr) *end_position = text + taken;
  return control;
}

ControlBuffer control_to_text(const char* control) {
  if (control == nullptr) control = "";
  size_t size = std::strlen(control) + count_control_entries(control) + 20;
  ControlBuffer text = allocate(size);
  if (!text) return text;
  char* out = text.get();
  const char* p = control;
  while (p[0] == SOH && p[1] != '\0') {
    ++p;
    // Echo mail's "AREA:" line stands in the text without an SOH; other
    // programs look for it exactly so.
    if (std::strncmp(p, "AREA:", 5) != 0) *out++ = SOH;
    while (*p != '\0' && *p != SOH) *out++ = *p++;
    *out++ = '\r';
  }
  *out = '\0';
  return text;
}

ControlBuffer find_control_entry(const char* control, const char* name) {
  if (control == nullptr || name == nullptr) return nullptr;
  // Only the first occurrence counts, and only when it starts an entry: an
  // "INTL" inside another entry's text hides a real INTL entry after it.
  const char* at = std::strstr(control, name);
  if (at == nullptr || at == control || at[-1] != SOH) return nullptr;
  const char* end = at;
  while (*end != '\0' && *end != SOH) ++end;
  size_t n = static_cast<size_t>(end - at);
  ControlBuffer entry = allocate(n + 1);
  if (!entry) return entry;
  std::memcpy(entry.get(), at, n);
  return entry;
}

void remove_control_entries(char* control, const char* name) {
  if (control == nullptr || name == nullptr) return;
  size_t name_length = std::strlen(name);
  ControlBuffer pattern = allocate(name_length + 2);
  if (!pattern) return;
  pattern[0] = SOH;
  std::memcpy(pattern.get() + 1, name, name_length);
  for (;;) {
    char* at = std::strstr(control, pattern.get());
    if (at == nullptr) break;
    char* end = at + 1;
    while (*end != '\0' && *end != SOH) ++end;
    std::memmove(at, end, std::strlen(end) + 1);
  }
}

uint32_t count_control_entries(const char* control) {
  uint32_t count = 0;
  if (control == nullptr) return 0;
  for (const char* p = control; *p != '\0'; ++p) {
    if (*p == SOH) ++count;
  }
  return count;
}

namespace {

// The entry's text after its four-letter name and one blank; the entry's end
// when it is shorter.
const char* after_name(const char* entry) {
  size_t n = std::strlen(entry);
  return n >= 5 ? entry + 5 : entry + n;
}

}  // namespace

void take_addresses_from_control(char* control, NodeAddress& origin,
                                 NodeAddress& destination) {
  if (control == nullptr) return;
  ControlBuffer intl = find_control_entry(control, "INTL");
  if (intl) {
    NodeAddress d = destination;
    NodeAddress o = origin;
    const char* p = after_name(intl.get());
    parse_control_address(p, d.zone, d.net, d.node, d.point);
    while (*p != '\0' && *p != ' ') ++p;
    if (*p == ' ') ++p;
    parse_control_address(p, o.zone, o.net, o.node, o.point);
    intl.reset();
    // An INTL line that names other nodes than the header belongs to some
    // other message's routing; it is kept and the header is trusted.
    if (d.net == destination.net && d.node == destination.node &&
        o.net == origin.net && o.node == origin.node) {
      destination = d;
      origin = o;
      remove_control_entries(control, "INTL");
    }
  }
  ControlBuffer fmpt = find_control_entry(control, "FMPT");
  if (fmpt) {
    origin.point = decimal(after_name(fmpt.get()));
    fmpt.reset();
    remove_control_entries(control, "FMPT");
  }
  ControlBuffer topt = find_control_entry(control, "TOPT");
  if (topt) {
    destination.point = decimal(after_name(topt.get()));
    topt.reset();
    remove_control_entries(control, "TOPT");
  }
}

void parse_control_address(const char* text, uint16_t& zone, uint16_t& net,
                           uint16_t& node, uint16_t& point) {
  if (text == nullptr) return;
  const char* p = text;
  // The tests for ':' and '/' look at the whole text given, not only at the
  // part still to be read.
  if (std::strchr(text, ':') != nullptr) {
    zone = decimal(text);
    p = nth_token(text, ":", 2);
  }
  if (p != nullptr && *p != '\0' && std::strchr(text, '/') != nullptr) {
    net = decimal(p);
    p = nth_token(p, "/", 2);
  }
  if (p != nullptr && *p != '\0' && text[0] != '.') node = decimal(p);
  if (p != nullptr) {
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '.') point = decimal(p + 1);
  }
}

const char* nth_token(const char* text, const char* delimiters, int n) {
  if (text == nullptr || delimiters == nullptr || n < 1) return nullptr;
  const char* p = text;
  for (int i = 1;; ++i) {
    p += std::strspn(p, delimiters);
    if (*p == '\0') return nullptr;
    if (i == n) return p;
    p += std::strcspn(p, delimiters);
  }
}

}  // namespace quillet
