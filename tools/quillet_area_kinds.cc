// The kinds of area the tool knows, and what differs between them.
#include <cstring>
#include <string>
#include <vector>

#include "msgbase/file_services.h"
#include "tools/quillet_area.h"
#include "tools/quillet_area_check.h"

namespace quillet {

namespace {

int check_squish(const std::string& name, bool,
                 std::vector<std::string>& problems, std::string& error) {
  return check_squish_area(name, problems, error);
}

}  // namespace

// Squish and JAM first, as the library looks: a directory that happens to
// stand beside AREA.sqd and AREA.sqi, or AREA.jhr, does not make those
// files a *.MSG area.
const std::vector<KindInfo> KINDS = {
    {AreaKind::SQUISH, "--squish", {".sqd", ".sqi"}, check_squish,
     repair_squish, true, false},
    {AreaKind::JAM, "--jam", {".jhr", ".jdt", ".jdx", ".jlr"}, check_jam_area,
     repair_jam, false, false},
    {AreaKind::MSG, "--msg", {}, check_msg_area, nullptr, false, true},
};

const KindInfo& kind_info(AreaKind kind) {
  for (const KindInfo& info : KINDS) {
    if (info.kind == kind) return info;
  }
  return KINDS.front();
}

std::string no_area_text(const std::string& name) {
  // A name that cannot be looked at (no search permission on the way, a
  // failing disk) may well be an area: the reason is what the user needs.
  for (const std::string& path : {name, name + ".sqd", name + ".jhr"}) {
    set_file_error(0);
    if (entry_kind(path) == -1 && file_error() != 0) {
      return "cannot look at " + path + ": " + std::strerror(file_error());
    }
  }
  std::vector<std::string> shapes;
  for (const KindInfo& info : KINDS) {
    if (info.suffixes.empty()) {
      shapes.push_back("a directory " + name);
      continue;
    }
    std::string files;
    for (size_t i = 0; i < info.suffixes.size(); ++i) {
      if (i != 0) files += i + 1 == info.suffixes.size() ? " with " : ", ";
      files += name + info.suffixes[i];
    }
    shapes.push_back(files);
  }
  std::string text = "no area at " + name + ": neither ";
  for (size_t i = 0; i < shapes.size(); ++i) {
    if (i != 0) text += i + 1 == shapes.size() ? " nor " : ", ";
    text += shapes[i];
  }
  return text;
}

}  // namespace quillet
