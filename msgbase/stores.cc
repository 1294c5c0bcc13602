// The store table.
#include "msgbase/stores.h"

#include "msgstore/msg_area.h"
#include "squish/squish_area.h"

namespace quillet {

namespace {

// Squish first: a directory that happens to stand beside AREA.sqd and
// AREA.sqi does not make the pair a *.MSG area.
const StoreEntry STORES[] = {
    {AreaKind::SQUISH, "Squish", squish_area_found, open_squish_area},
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
