// quillet-area check: verifies an area against its on-disk format.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/quillet_area.h"
#include "tools/quillet_area_check.h"

namespace quillet {

// Carries out the check command by passing the area to its kind's check function and turning the
// problems collected into printed lines and an exit status, with two small helpers for reading and
// formatting.
bool read_exactly(FileHandle file, uint64_t offset, void* buffer,
                  size_t count) {
  return far_read_at(file, buffer, count, offset) ==
         static_cast<int64_t>(count);
}

std::string hex32(uint32_t value) {
  // The prefix, eight digits and the NUL take 11 of these 16 bytes; 255 gives 0x000000FF.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

int run_check(const Invocation& invocation) {
  AreaKind kind;
  if (int status = single_area(invocation, "check", kind); status != EXIT_OK) {
    return status;
  }
  const std::string& name = invocation.operands[0];
  std::vector<std::string> problems;
  std::string error;
  int status = kind_info(kind).check(name, invocation.echo, problems, error);
  if (status != EXIT_OK) {
    report_error("cannot check " + name + ": " + error);
    return status;
  }
  // An EXIT_OK status means only that the check ran, so the list decides the result.
  if (problems.empty()) {
    std::puts("ok");
    return EXIT_OK;
  }
  for (const std::string& problem : problems) {
    std::string line = problem + '\n';
    // Writing by length keeps a NUL byte inside a problem's text from cutting the line short.
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return EXIT_FAILED;
}

}  // namespace quillet
