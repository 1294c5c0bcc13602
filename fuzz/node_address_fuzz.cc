// Arbitrary address texts through the node-address parser, the origin
// address text and the completion of the origin line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "composer/composer.h"
#include "fuzz/fuzz_check.h"

namespace {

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
  format_origin_address(composition, address);
  FUZZ_CHECK(composition.origin_address_text.size() <= 29);
  FUZZ_CHECK(composition.origin_address_text.front() == '(' &&
        composition.origin_address_text.back() == ')');

  // The same text as the origin text, completed with that address.
  set_origin_text(composition, text);
  FUZZ_CHECK(composition.origin_line.size() <=
        sizeof ORIGIN_PREFIX - 1 + ORIGIN_TEXT_LIMIT);
  finish_origin_line(composition);
  FUZZ_CHECK(composition.origin_line.size() <= ORIGIN_LINE_LIMIT + 1);
  return 0;
}
