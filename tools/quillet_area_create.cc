// quillet-area create: makes an empty area for quillet to post into.
#include <string>

#include "msgbase/file_services.h"
#include "squish/squish_limits.h"
#include "tools/quillet_area.h"

namespace quillet {

namespace {

// The directory the new area goes into: everything before the last
// component of the name ("." for a name without one).
std::string parent_directory(std::string name) {
  while (name.size() > 1 && name.back() == PATH_SEPARATOR) name.pop_back();
  const size_t slash = name.find_last_of(PATH_SEPARATOR);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return std::string(1, PATH_SEPARATOR);
  return name.substr(0, slash);
}

// The message limit asked for fits the new area; else the fault is reported.
int check_limit_options(const Invocation& invocation, uint16_t type) {
  if (!invocation.limit_given && !invocation.skip_given) return EXIT_OK;
  if (type != AREA_SQUISH) {
    report_error("--limit and --skip are for Squish areas (--squish)");
    return EXIT_USAGE;
  }
  const std::string fault =
      limit_pair_fault(invocation.limit, invocation.skip);
  if (!fault.empty()) {
    report_error(fault);
    return EXIT_USAGE;
  }
  return EXIT_OK;
}

}  // namespace

int run_create(const Invocation& invocation) {
  if (invocation.operands.size() != 1) {
    report_error("create takes exactly one AREA");
    return EXIT_USAGE;
  }
  const std::string& name = invocation.operands[0];
  if (name.empty()) {
    report_error("the area name is empty");
    return EXIT_USAGE;
  }
  // quillet's own default is a *.MSG area, so create's is too.
  uint16_t type = invocation.type != 0 ? invocation.type : AREA_MSG;
  if (int status = check_limit_options(invocation, type); status != EXIT_OK) {
    return status;
  }
  if (type == AREA_SQUISH) {
    // Creating a Squish area empties both files: never over an existing
    // area unless asked to.
    bool data = file_exists(name + ".sqd") != 0;
    bool index = file_exists(name + ".sqi") != 0;
    if ((data || index) && !invocation.force) {
      report_error(name + (data ? ".sqd" : ".sqi") +
                   " exists; give --force to empty it");
      return EXIT_FAILED;
    }
  } else if (directory_exists(name)) {
    report_error("the area " + name + " exists already");
    return EXIT_FAILED;
  } else if (file_exists(name)) {
    report_error(name + " is a file, not a directory");
    return EXIT_FAILED;
  }
  // The store would only say "not found"; the user needs to know which.
  if (const std::string parent = parent_directory(name);
      !directory_exists(parent)) {
    report_error("no directory " + parent + " for the new area");
    return EXIT_FAILED;
  }
  api_open(ApiSettings{});
  uint16_t full_type = type;
  if (invocation.echo) full_type |= AREA_ECHO;
  AreaHandle* area = area_open(name.c_str(), AREA_CREATE, full_type);
  if (area == nullptr) {
    report_error("cannot create the area " + name + ": " + api_reason());
    return EXIT_FAILED;
  }
  if (invocation.limit_given &&
      squish_set_limits(area, invocation.limit, invocation.skip) != 0) {
    report_error("cannot set the message limit of the new area " + name +
                 ": " + api_reason());
    area->operations->close_area(area);
    return EXIT_FAILED;
  }
  if (area->operations->close_area(area) != 0) {
    report_error("cannot close the new area " + name + ": " + api_reason());
    return EXIT_FAILED;
  }
  return EXIT_OK;
}

}  // namespace quillet
