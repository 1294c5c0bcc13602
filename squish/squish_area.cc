// Opening and closing Squish areas.
#include "msgbase/msgbase.h"
#include "msgbase/stores.h"

namespace quillet {

AreaHandle* squish_area_open(const char* name, uint16_t mode, uint16_t type) {
  (void)name;
  (void)mode;
  (void)type;
  api_error = ERR_NOT_FOUND;
  return nullptr;
}

int squish_area_exists(const char* name) {
  (void)name;
  return 0;
}

}  // namespace quillet
