// The entry points of the two stores, for area_open and area_validate only.
// Everything else a store does is reached through its operation table.
#ifndef QUILLET_MSGBASE_STORES_H_
#define QUILLET_MSGBASE_STORES_H_

#include <cstdint>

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

}  // namespace quillet

#endif  // QUILLET_MSGBASE_STORES_H_
