// The entry points of the two stores, for area_open and area_validate only.
// Everything else a store does is reached through its operation table.
#ifndef QUILLET_MSGBASE_STORES_H_
#define QUILLET_MSGBASE_STORES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"

namespace quillet {

// *.MSG store (msgstore/): path is the area's directory.
AreaHandle* msg_area_open(const char* path, uint16_t mode, uint16_t type);
// 1 when path is an existing directory (and sets ERR_NONE), else 0.
int msg_area_exists(const char* path);

// Squish store (squish/): name is the path of the two files without extension.
AreaHandle* squish_area_open(const char* name, uint16_t mode, uint16_t type);
// 1 when both name.sqd and name.sqi exist, else 0.
int squish_area_exists(const char* name);

// What a repair found and did.
struct RepairReport {
  bool changed = false;          // the area was rewritten
  uint32_t kept_messages = 0;
  std::vector<std::string> dropped;     // what was given up, and why
  std::vector<std::string> renumbered;  // messages given a new UID
  std::vector<std::string> notes;       // what became of a journal
  std::vector<std::string> copies;      // the copies of the original files
};

// Rebuilds a damaged Squish area from the frames that can be read (see
// squish/squish_repair.cc), keeping copies of the original files beside
// them; a sound area is left alone. 0, or -1 with api_error set and *error
// telling why.
int squish_repair_area(const char* name, RepairReport* report,
                       std::string* error);

}  // namespace quillet

#endif  // QUILLET_MSGBASE_STORES_H_
