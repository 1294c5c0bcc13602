// quillet-area pack: removes a JAM area's deleted messages and the stale
// copies of its headers (jam/jam_pack.cc), keeping every message number,
// and says what it kept and what it removed.
#include <cstdio>
#include <string>

#include "jam/jam_area.h"
#include "platform/platform.h"
#include "tools/quillet_area.h"

namespace quillet {

namespace {

void print_line(const std::string& line) {
  const std::string out = line + '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
}

std::string plural(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

int run_pack(const Invocation& invocation) {
  AreaKind kind;
  if (int status = single_area(invocation, "pack", kind); status != EXIT_OK) {
    return status;
  }
  const std::string& name = invocation.operands[0];
  if (kind != AreaKind::JAM) {
    // A Squish area reuses the frames of deleted messages and a *.MSG
    // area deletes their files: neither keeps anything for a pack.
    report_error("pack is for JAM areas; " + name + " is a " +
                 area_kind_name(kind) + " area, which keeps no deleted messages");
    return EXIT_USAGE;
  }
  JamPackReport report;
  // The pack waits for other writers as long as a post would.
  const Status packed = pack_jam_area(Platform::standard(), name,
                                      OpenOptions().lock_wait_ms, report);
  if (!packed.ok()) {
    report_error("cannot pack " + name + ": " + packed.error().message());
    return packed.error().kind() == ErrorKind::NOT_FOUND ? EXIT_NO_AREA
                                                         : EXIT_FAILED;
  }
  print_line("kept " + plural(report.kept_messages, "message", "messages") +
             ", removed " +
             plural(report.removed_messages, "deleted message", "deleted messages"));
  if (report.base_after != report.base_before) {
    print_line("the lowest number is now " + std::to_string(report.base_after) +
               " (was " + std::to_string(report.base_before) + ")");
  }
  print_line(plural(report.bytes_before, "byte", "bytes") + " before, " +
             plural(report.bytes_after, "byte", "bytes") + " after");
  return EXIT_OK;
}

}  // namespace quillet
