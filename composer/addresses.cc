// Node addresses as the user writes them, and the origin line that carries
// the sender's address at the foot of the message.
#include <cstdint>
#include <string>
#include <string_view>

#include "composer/composer.h"

namespace quillet {

namespace {

constexpr std::string_view ADDRESS_SEPARATORS = ":/.";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// Decimal conversion as the C library's atoi reads a number (white space,
// an optional sign, digits up to the first other character; none gives 0),
// except that overflow wraps instead of being undefined: only the low 16
// bits are kept anyway.
uint16_t token_value(std::string_view token) {
  size_t i = 0;
  while (i < token.size() && is_space(token[i])) ++i;
  bool negative = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
    negative = token[i] == '-';
    ++i;
  }
  uint32_t value = 0;
  for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
    value = value * 10u + static_cast<uint32_t>(token[i] - '0');
  }
  if (negative) value = 0u - value;
  return static_cast<uint16_t>(value);
}

}  // namespace

void parse_node_address(Composition& composition, NodeAddress& address,
                        std::string_view text) {
  uint16_t values[4] = {0, 0, 0, 0};
  int count = 0;
  size_t position = 0;
  // Separators are interchangeable and a run of them counts as one, so
  // 2.250.10.3 and 2::250//10 read like 2:250/10.3 and 2:250/10.
  while (count < 4) {
    position = text.find_first_not_of(ADDRESS_SEPARATORS, position);
    if (position == std::string_view::npos) break;
    size_t end = text.find_first_of(ADDRESS_SEPARATORS, position);
    if (end == std::string_view::npos) end = text.size();
    values[count++] = token_value(text.substr(position, end - position));
    position = end;
  }
  if (count < 3) {
    composition.missing_information = 1;
    return;
  }
  address.zone = values[0];
  address.net = values[1];
  address.node = values[2];
  address.point = count == 4 ? values[3] : 0;
}

void format_origin_address(Composition& composition,
                           const NodeAddress& address) {
  // Shown as signed numbers, the way the address text always printed them.
  composition.origin_address_text =
      "(" + std::to_string(static_cast<int16_t>(address.zone)) + ":" +
      std::to_string(static_cast<int16_t>(address.net)) + "/" +
      std::to_string(static_cast<int16_t>(address.node)) + "." +
      std::to_string(static_cast<int16_t>(address.point)) + ")";
}

void finish_origin_line(Composition& composition) {
  std::string& line = composition.origin_line;
  const std::string& address = composition.origin_address_text;
  // The limit is one of characters on a screen line: UTF-8 text counts its
  // characters, text in an 8-bit set (converted, or of unknown set) bytes.
  const bool utf8 = !composition.single_byte_text && is_valid_utf8(line);
  const size_t length = utf8 ? utf8_length(line) : line.size();
  if (length + address.size() > ORIGIN_LINE_LIMIT) {
    // Too long for a blank as well: the address replaces the line's end.
    const size_t keep = address.size() < ORIGIN_LINE_LIMIT
                            ? ORIGIN_LINE_LIMIT - address.size()
                            : 0;
    line.resize(utf8 ? utf8_prefix_bytes(line, keep) : keep);
    line += address;
  } else {
    line += ' ';
    line += address;
  }
}

namespace {

// A decimal number of one to five digits, at most 65535; moves *at past it.
bool take_number(std::string_view text, size_t* at) {
  size_t end = *at;
  uint32_t value = 0;
  while (end < text.size() && end - *at < 6 && text[end] >= '0' &&
         text[end] <= '9') {
    value = value * 10 + static_cast<uint32_t>(text[end] - '0');
    ++end;
  }
  if (end == *at || end - *at > 5 || value > 0xFFFF) return false;
  *at = end;
  return true;
}

bool take_char(std::string_view text, size_t* at, char c) {
  if (*at >= text.size() || text[*at] != c) return false;
  ++*at;
  return true;
}

bool is_domain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

}  // namespace

bool is_msgid_value(std::string_view text) {
  size_t at = 0;
  if (!take_number(text, &at) || !take_char(text, &at, ':') ||
      !take_number(text, &at) || !take_char(text, &at, '/') ||
      !take_number(text, &at)) {
    return false;
  }
  if (take_char(text, &at, '.') && !take_number(text, &at)) return false;
  if (take_char(text, &at, '@')) {
    const size_t start = at;
    while (at < text.size() && is_domain_char(text[at])) ++at;
    if (at == start) return false;
  }
  if (!take_char(text, &at, ' ')) return false;
  const std::string_view serial = text.substr(at);
  if (serial.size() != 8) return false;
  for (char c : serial) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

}  // namespace quillet
