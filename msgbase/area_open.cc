// Choosing the store of an area.
#include "msgbase/msgbase.h"
#include "msgbase/stores.h"

namespace quillet {

// The AREA_SQUISH bit decides first, then AREA_JAM: every other type,
// whatever its other bits, is a *.MSG area, so a caller that passes
// AREA_MSG | AREA_SQUISH gets a Squish area and AREA_MSG | AREA_JAM a JAM
// area.
AreaHandle* area_open(const char* name, uint16_t mode, uint16_t type) {
  if (name == nullptr) {
    api_error = ERR_NOT_FOUND;
    return nullptr;
  }
  if (type & AREA_SQUISH) return squish_area_open(name, mode, type);
  if (type & AREA_JAM) return jam_area_open(name, mode, type);
  return msg_area_open(name, mode, type);
}

int area_validate(uint16_t type, const char* name) {
  if (name == nullptr) return 0;
  if (type & AREA_SQUISH) return squish_area_exists(name);
  if (type & AREA_JAM) return jam_area_exists(name);
  // The *.MSG branch reports success whatever the answer.
  int exists = msg_area_exists(name);
  api_error = ERR_NONE;
  return exists;
}

}  // namespace quillet
