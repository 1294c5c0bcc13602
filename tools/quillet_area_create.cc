// quillet-area create: makes an empty area for quillet to post into.
#include <string>

#include "msgbase/file_services.h"
#include "tools/quillet_area.h"

namespace quillet {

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
  api_open(ApiSettings{});
  uint16_t full_type = type;
  if (invocation.echo) full_type |= AREA_ECHO;
  AreaHandle* area = area_open(name.c_str(), AREA_CREATE, full_type);
  if (area == nullptr) {
    report_error("cannot create the area " + name + ": " + api_reason());
    return EXIT_FAILED;
  }
  if (area->operations->close_area(area) != 0) {
    report_error("cannot close the new area " + name + ": " + api_reason());
    return EXIT_FAILED;
  }
  return EXIT_OK;
}

}  // namespace quillet
