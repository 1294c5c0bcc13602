// The stores the library knows. The store table says, for each kind of
// area, how to tell that one stands under a name and how to open its core
// (msgbase/area_core.h); the modern API and area_open go through it and
// never name a store. A new store adds one row.
//
// Below the table: the sixteen-slot interface's entry points of the stores
// (the façade's, for area_open and area_validate only) and the Squish
// repair.
#ifndef QUILLET_MSGBASE_STORES_H_
#define QUILLET_MSGBASE_STORES_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "msgbase/area_core.h"
#include "msgbase/msgbase.h"
#include "squish/squish_area.h"  // RepairReport

namespace quillet {

struct StoreEntry {
  AreaKind kind;
  const char* name;  // "*.MSG", "Squish": for messages
  // Whether an area of this kind stands under the name (*.MSG: a
  // directory; Squish: both files).
  bool (*exists)(Platform& platform, const std::string& path);
  Result<std::unique_ptr<AreaCore>> (*open)(const std::string& path,
                                            OpenMode mode,
                                            const AreaOptions& options);
};

// Every store, in the order in which a type is looked for on disk.
std::span<const StoreEntry> store_table();
// The row of a kind.
const StoreEntry& store_of(AreaKind kind);

// ---- the sixteen-slot interface's entries ----------------------------------

// *.MSG store: path is the area's directory.
AreaHandle* msg_area_open(const char* path, uint16_t mode, uint16_t type);
// 1 when path is an existing directory (and sets ERR_NONE), else 0.
int msg_area_exists(const char* path);

// Squish store: name is the path of the two files without extension.
AreaHandle* squish_area_open(const char* name, uint16_t mode, uint16_t type);
// 1 when both name.sqd and name.sqi exist, else 0.
int squish_area_exists(const char* name);
// The Squish store's sixteen operations (a copy is every area's own).
extern const AreaOperations squish_operations;
// The cores behind a Squish area's and message's handles, for the tests.
inline SquishArea* squish_core(const AreaHandle* area) {
  return static_cast<SquishArea*>(area->store_data);
}
inline SquishMessage* squish_message_core(const MessageHandle* message) {
  return static_cast<SquishMessage*>(message->store_data);
}

// JAM store: name is the path of the four files without extension; its
// handles carry the Squish store's row of operations (facade_jam.cc).
AreaHandle* jam_area_open(const char* name, uint16_t mode, uint16_t type);
// 1 when name.jhr exists, else 0.
int jam_area_exists(const char* name);

// Rebuilds a damaged Squish area from the frames that can be read (see
// squish/squish_repair.cc), keeping copies of the original files beside
// them; a sound area is left alone. 0, or -1 with api_error set and *error
// telling why.
int squish_repair_area(const char* name, RepairReport* report,
                       std::string* error);

}  // namespace quillet

#endif  // QUILLET_MSGBASE_STORES_H_
