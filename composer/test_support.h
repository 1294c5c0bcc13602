// Helpers shared by the composer's tests: compositions made and read as the
// driver does. The temporary directory and file helpers are the common ones.
#ifndef QUILLET_COMPOSER_TEST_SUPPORT_H_
#define QUILLET_COMPOSER_TEST_SUPPORT_H_

#include <string>
#include <vector>

#include "composer/composer.h"
#include "testing/test_support.h"

namespace quillet::testing {

// A composition with every default in place, as the driver starts it.
inline Composition fresh_composition() {
  Composition composition;
  set_defaults(composition);
  return composition;
}

// Runs the option reader on the elements given (the program name is added).
inline bool apply_options(Composition& composition,
                          const std::vector<std::string>& elements) {
  std::vector<const char*> argv{"quillet"};
  for (const std::string& element : elements) argv.push_back(element.c_str());
  argv.push_back(nullptr);
  return parse_command_line(composition, static_cast<int>(argv.size() - 1),
                            argv.data());
}

// A fixed-size header field as text: up to its first NUL or its full size.
template <size_t N>
std::string field_text(const char (&field)[N]) {
  size_t length = 0;
  while (length < N && field[length] != '\0') ++length;
  return std::string(field, length);
}

}  // namespace quillet::testing

#endif  // QUILLET_COMPOSER_TEST_SUPPORT_H_
