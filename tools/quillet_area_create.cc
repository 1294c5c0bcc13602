// quillet-area create: makes an empty area for quillet to post into.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "msgbase/file_services.h"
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

// Whether the name's last component names a directory, whatever is on
// disk ("spool/", ".", "spool/.."): the files of a Squish or JAM area named
// so would be hidden ones such as spool/.sqd, found under no name anyone
// would give.
bool ends_in_a_directory(const std::string& name) {
  const size_t slash = name.find_last_of(PATH_SEPARATOR);
  const std::string last =
      slash == std::string::npos ? name : name.substr(slash + 1);
  return last.empty() || last == "." || last == "..";
}

// The message limit asked for fits the new area; else the fault is reported.
int check_limit_options(const Invocation& invocation, const KindInfo& kind) {
  if (!invocation.limit_given && !invocation.skip_given) return EXIT_OK;
  if (!kind.keeps_limit) {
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

// Creating an area of files empties them: never over an existing area
// unless asked to. A directory area is never made over anything.
int check_nothing_there(const Invocation& invocation, const KindInfo& kind,
                        const std::string& name) {
  if (!kind.suffixes.empty()) {
    for (const char* suffix : kind.suffixes) {
      if (file_exists(name + suffix) != 0 && !invocation.force) {
        report_error(name + suffix + " exists; give --force to empty it");
        return EXIT_FAILED;
      }
    }
    return EXIT_OK;
  }
  if (directory_exists(name)) {
    report_error("the area " + name + " exists already");
    return EXIT_FAILED;
  }
  if (file_exists(name)) {
    report_error(name + " is a file, not a directory");
    return EXIT_FAILED;
  }
  return EXIT_OK;
}

// The files of a new area that a failed create made: they go again, so
// that a create that ran out of room leaves no empty files behind, which
// check would call damaged and the next create would refuse. Files that
// were there before (a re-create with --force) stay.
class NewFiles {
 public:
  NewFiles(const KindInfo& kind, const std::string& name) {
    for (const char* suffix : kind.suffixes) {
      if (file_exists(name + suffix) == 0) made_.push_back(name + suffix);
    }
  }
  void keep() { made_.clear(); }
  ~NewFiles() {
    for (const std::string& path : made_) {
      if (file_exists(path) != 0) file_remove(path);
    }
  }

 private:
  std::vector<std::string> made_;
};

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
  const KindInfo& kind = kind_info(invocation.kind.value_or(AreaKind::MSG));
  if (!kind.suffixes.empty() && ends_in_a_directory(name)) {
    report_error(std::string("a ") + area_kind_name(kind.kind) +
                 " area is named by the path of its files without the "
                 "extension, and " + name + " ends in a directory");
    return EXIT_USAGE;
  }
  if (int status = check_limit_options(invocation, kind); status != EXIT_OK) {
    return status;
  }
  if (int status = check_nothing_there(invocation, kind, name);
      status != EXIT_OK) {
    return status;
  }
  // The store would only say "not found"; the user needs to know which.
  // A directory that cannot be looked at (no search permission on the way)
  // is not one that is missing.
  set_file_error(0);
  if (const std::string parent = parent_directory(name);
      !directory_exists(parent)) {
    const int error = file_error();
    if (error != 0 && error != ENOENT && error != ENOTDIR) {
      report_error("cannot look at the directory " + parent +
                   " for the new area: " + std::strerror(error));
    } else {
      report_error("no directory " + parent + " for the new area");
    }
    return EXIT_FAILED;
  }
  OpenOptions options;
  options.kind = kind.kind;
  options.echo = invocation.echo;
  options.create = true;
  options.recreate = true;
  NewFiles new_files(kind, name);
  Result<Area> area = open_area(name, options);
  if (!area.ok()) {
    report_error("cannot create the area " + name + ": " +
                 reason(area.error()));
    return EXIT_FAILED;
  }
  if (invocation.limit_given) {
    Status set =
        area->set_limits(MessageLimits{invocation.limit, invocation.skip});
    if (!set.ok()) {
      report_error("cannot set the message limit of the new area " + name +
                   ": " + reason(set.error()));
      return EXIT_FAILED;
    }
  }
  if (Status closed = area->close(); !closed.ok()) {
    report_error("cannot close the new area " + name + ": " +
                 reason(closed.error()));
    return EXIT_FAILED;
  }
  new_files.keep();
  return EXIT_OK;
}

}  // namespace quillet
