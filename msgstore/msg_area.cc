// Opening and closing a *.MSG area: a directory holding one file per message.
#include "msgbase/stores.h"

namespace quillet {

AreaHandle* msg_area_open(const char* path, uint16_t mode, uint16_t type) {
  (void)path;
  (void)mode;
  (void)type;
  api_error = ERR_NOT_FOUND;
  return nullptr;
}

int msg_area_exists(const char* path) {
  (void)path;
  return 0;
}

}  // namespace quillet
