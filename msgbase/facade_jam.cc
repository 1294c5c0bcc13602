// The JAM store's entries in the sixteen-slot interface: open and the test
// for an area. Its row of sixteen operations is the Squish store's
// (facade_squish.cc): both are thin functions over a core, with the same
// failure values, and neither store sets ERR_NONE after a success.
#include "jam/jam_area.h"
#include "msgbase/facade.h"
#include "msgbase/stores.h"

namespace quillet {

AreaHandle* jam_area_open(const char* name, uint16_t mode, uint16_t type) {
  if (name == nullptr) {
    api_error = ERR_BAD_ARGUMENT;
    return nullptr;
  }
  return facade::guarded<AreaHandle*>(nullptr, [&]() -> AreaHandle* {
    AreaOptions options;
    options.echo = (type & AREA_ECHO) != 0;
    options.default_zone = api_settings.default_zone;
    Result<std::unique_ptr<AreaCore>> core =
        open_jam_area(name, static_cast<OpenMode>(mode), options);
    if (!core.ok()) return facade::fail<AreaHandle*>(core.error(), nullptr);
    return facade::new_area(std::move(*core), squish_operations, AREA_JAM,
                            options.echo);
  });
}

int jam_area_exists(const char* name) {
  if (name == nullptr) return 0;
  return jam_area_found(Platform::standard(), name) ? 1 : 0;
}

}  // namespace quillet
