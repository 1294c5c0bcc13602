// Arbitrary address texts through the node-address parser, the origin
// address text and the completion of the origin line.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "composer/composer.h"
#include "msgbase/charset.h"
#include "fuzz/fuzz_check.h"

namespace {

// The standard decimal conversion of a token: white space, a sign, digits.
// Sets *long_number when the digits would not fit 32 bits, where the
// conversion's result is not defined.
int64_t decimal(const std::string& token, bool* long_number) {
  size_t i = 0;
  while (i < token.size() && std::isspace(static_cast<unsigned char>(token[i])))
    ++i;
  bool negative = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-'))
    negative = token[i++] == '-';
  int64_t value = 0;
  size_t digits = 0;
  while (i < token.size() && token[i] >= '0' && token[i] <= '9') {
    if (++digits > 9) *long_number = true;
    else value = value * 10 + (token[i] - '0');
    ++i;
  }
  return negative ? -value : value;
}

// The parser's rules written out plainly: false when the text gives fewer
// than three numbers.
bool reference_parse(const std::string& text, quillet::NodeAddress* address,
                     bool* long_number) {
  std::vector<std::string> tokens;
  std::string token;
  for (char c : text) {
    if (c == ':' || c == '/' || c == '.') {
      if (!token.empty()) tokens.push_back(token);
      token.clear();
    } else {
      token += c;
    }
  }
  if (!token.empty()) tokens.push_back(token);
  if (tokens.size() > 4) tokens.resize(4);
  if (tokens.size() < 3) return false;
  uint16_t v[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < tokens.size(); ++i)
    v[i] = static_cast<uint16_t>(decimal(tokens[i], long_number));
  *address = quillet::NodeAddress{v[0], v[1], v[2], v[3]};
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillet;
  const std::string text(reinterpret_cast<const char*>(data), size);

  Composition composition;
  set_defaults(composition);
  NodeAddress before{1, 2, 3, 4};
  NodeAddress address = before;
  parse_node_address(composition, address, text);
  if (composition.missing_information != 0) {
    // A refused address is left exactly as it was.
    FUZZ_CHECK(address.zone == before.zone && address.net == before.net &&
          address.node == before.node && address.point == before.point);
  }
  if (text.find('\0') == std::string::npos) {
    NodeAddress expected = before;
    bool long_number = false;
    const bool parsed = reference_parse(text, &expected, &long_number);
    if (!long_number) {
      FUZZ_CHECK((composition.missing_information == 0) == parsed);
      FUZZ_CHECK(address.zone == expected.zone && address.net == expected.net &&
                 address.node == expected.node &&
                 address.point == expected.point);
    }
  }
  format_origin_address(composition, address);
  FUZZ_CHECK(composition.origin_address_text.size() <= 29);
  FUZZ_CHECK(composition.origin_address_text.front() == '(' &&
        composition.origin_address_text.back() == ')');

  // The same text as the origin text, completed with that address.
  set_origin_text(composition, text);
  FUZZ_CHECK(character_count(composition.origin_line) <=
        sizeof ORIGIN_PREFIX - 1 + ORIGIN_TEXT_LIMIT);
  finish_origin_line(composition);
  FUZZ_CHECK(character_count(composition.origin_line) <= ORIGIN_LINE_LIMIT + 1);
  return 0;
}
