// The store table.
#include "msgbase/stores.h"

#include "jam/jam_area.h"
#include "msgstore/msg_area.h"
#include "squish/squish_area.h"

namespace quillet {

namespace {

// Squish and JAM first: a directory that happens to stand beside AREA.sqd
// and AREA.sqi, or beside AREA.jhr, does not make those files a *.MSG area.
const StoreEntry STORES[] = {
    {AreaKind::SQUISH, "Squish", squish_area_found, open_squish_area},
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
