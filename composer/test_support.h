// Helpers shared by the composer's tests: compositions made and read as the
// driver does. The temporary directory and file helpers are the common ones.
#ifndef QUILLET_COMPOSER_TEST_SUPPORT_H_
#define QUILLET_COMPOSER_TEST_SUPPORT_H_

#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "composer/composer.h"
#include "testing/test_support.h"

namespace quillet::testing {

// The serial source of the tests' compositions: the clock, as a post alone
// in its second gets it from the serial file. The serial file itself is
// tested with the library and through the program.
inline MsgidSerial clock_serial_for_tests(const std::string&, int64_t now) {
  MsgidSerial serial;
  serial.serial = static_cast<uint32_t>(now);
  serial.from_file = true;
  return serial;
}

// A composition with every default in place, as the driver starts it.
inline Composition fresh_composition() {
  Composition composition;
  composition.serial_source = clock_serial_for_tests;
  set_defaults(composition);
  return composition;
}

// Sets TZ for the life of the object (the local time of the date fields and
// TZUTC follow it), and puts the old value back afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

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
