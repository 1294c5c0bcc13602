// The store table.
#include "msgbase/stores.h"

#include "jam/jam_area.h"
#include "msgbase/file_services.h"
#include "msgstore/msg_area.h"

namespace quillet {

// TRANSITIONAL (legacy_core.cc): the stores' old handles behind the core
// interface, until each store's own core takes its row.
Result<std::unique_ptr<AreaCore>> open_legacy_squish(
    const std::string& path, OpenMode mode, const AreaOptions& options);

namespace {

bool legacy_squish_exists(Platform&, const std::string& path) {
  return squish_area_exists(path.c_str()) != 0;
}

// Squish and JAM first: a directory that happens to stand beside AREA.sqd
// and AREA.sqi, or beside AREA.jhr, does not make those files a *.MSG area.
const StoreEntry STORES[] = {
    {AreaKind::SQUISH, "Squish", legacy_squish_exists, open_legacy_squish},
    {AreaKind::JAM, "JAM", jam_area_found, open_jam_area},
    {AreaKind::MSG, "*.MSG", msg_area_found, open_msg_area},
};

}  // namespace

std::span<const StoreEntry> store_table() { return STORES; }

const StoreEntry& store_of(AreaKind kind) {
  for (const StoreEntry& entry : STORES) {
    if (entry.kind == kind) return entry;
  }
  return STORES[0];
}

}  // namespace quillet
