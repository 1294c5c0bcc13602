// quillet-area repair: rebuilds a damaged Squish area from the frames that
// can still be read, or mends a JAM area (jam/jam_repair.cc), and says what
// it kept and what it dropped.
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "jam/jam_area.h"
#include "squish/squish_area.h"
#include "tools/quillet_area.h"

namespace quillet {

namespace {

void print_line(const std::string& line) {
  const std::string out = line + '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

namespace {

int repair_with(const std::string& name,
                Status (*mend)(Platform&, const std::string&, int, RepairReport&)) {
  RepairReport report;
  // The repair waits for other writers as long as a post would.
  const Status repaired =
      mend(Platform::standard(), name, OpenOptions().lock_wait_ms, report);
  if (!repaired.ok()) {
    report_error("cannot repair " + name + ": " + repaired.error().message());
    for (const std::string& copy : report.copies) {
      report_error("a copy of the original files stays at " + copy);
    }
    return EXIT_FAILED;
  }
  for (const std::string& note : report.notes) print_line(note);
  if (!report.changed) {
    print_line("the area is sound; nothing changed");
    return EXIT_OK;
  }
  print_line("kept " + std::to_string(report.kept_messages) +
             (report.kept_messages == 1 ? " message" : " messages"));
  for (const std::string& line : report.dropped) print_line("dropped: " + line);
  for (const std::string& line : report.renumbered) {
    print_line("renumbered: " + line);
  }
  for (const std::string& copy : report.copies) {
    print_line("the original is kept as " + copy);
  }
  return EXIT_OK;
}

}  // namespace

int repair_squish(const std::string& name) {
  return repair_with(name, repair_squish_area);
}

int repair_jam(const std::string& name) { return repair_with(name, repair_jam_area); }

int run_repair(const Invocation& invocation) {
  AreaKind kind;
  if (int status = single_area(invocation, "repair", kind); status != EXIT_OK) {
    return status;
  }
  const std::string& name = invocation.operands[0];
  const KindInfo& info = kind_info(kind);
  if (info.repair == nullptr) {
    // Each *.MSG message is a file of its own: there are no chains or
    // index to rebuild, and check names the files that are damaged.
    report_error("repair mends Squish and JAM areas; " + name + " is a " +
                 area_kind_name(kind) +
                 " area, whose messages share no structure");
    return EXIT_USAGE;
  }
  return info.repair(name);
}

}  // namespace quillet
