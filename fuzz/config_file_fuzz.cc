// An arbitrary configuration file read through read_config_file, with every
// keyword's effects on the composition. CONTENTS loads a file named in the
// input; the target works in its scratch directory and skips inputs holding
// a '/', so that only files there can be named (a small contents file among
// them).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "composer/composer.h"
#include "msgbase/charset.h"
#include "fuzz/fuzz_temp_dir.h"
#include "fuzz/fuzz_check.h"

namespace {

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillet;
  if (std::memchr(data, '/', size) != nullptr) return 0;
  // CONTENTS - reads standard input; the target's is empty, so that no
  // input waits on a terminal.
  static const bool no_input = [] {
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) {
      dup2(null, 0);
      close(null);
    }
    return true;
  }();
  (void)no_input;
  const std::string& dir = quillet_fuzz::scratch_directory("config");
  if (chdir(dir.c_str()) != 0) return 0;
  static const char body[] = "Hello\r\nsecond line\n";
  if (!quillet_fuzz::write_whole_file("body.txt", body, sizeof body - 1) ||
      !quillet_fuzz::write_whole_file("fuzz.cfg", data, size))
    return 0;

  Composition composition;
  set_defaults(composition);
  composition.config_path = "fuzz.cfg";
  if (read_config_file(composition)) {
    FUZZ_CHECK(character_count(composition.origin_line) <=
          sizeof ORIGIN_PREFIX - 1 + ORIGIN_TEXT_LIMIT);
    FUZZ_CHECK(composition.origin_address_text.size() <= 29);
    FUZZ_CHECK(composition.area_type == AREA_SQUISH ||
          composition.area_type == DEFAULT_AREA_TYPE);
    if (composition.message_text)
      FUZZ_CHECK(composition.message_text->find('\n') == std::string::npos);
    finish_origin_line(composition);
    FUZZ_CHECK(character_count(composition.origin_line) <= ORIGIN_LINE_LIMIT + 1);
  } else {
    // A run that stops has its message ready.
    FUZZ_CHECK(!composition.output.empty());
  }
  return 0;
}
