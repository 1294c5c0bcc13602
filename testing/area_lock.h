// The lock of an area taken or not as a case asks: a test (or fuzz target)
// that reads an area both ways runs its body once without the lock and
// once under it. And the area as the next writer finds it after a crash.
#ifndef QUILLET_TESTING_AREA_LOCK_H_
#define QUILLET_TESTING_AREA_LOCK_H_

#include <optional>
#include <string>
#include <utility>

#include "msgbase/area.h"
#include "msgbase/msgbase.h"

namespace quillet::testing {

// The area's lock when `locked`, held until the result goes; empty when
// not locked, and when the lock could not be had (which the caller tells
// apart by `locked`).
inline std::optional<AreaLock> lock_if(Area& area, bool locked) {
  std::optional<AreaLock> lock;
  if (!locked) return lock;
  Result<AreaLock> taken = area.lock();
  if (taken.ok()) lock.emplace(std::move(*taken));
  return lock;
}

// The area as the next writer finds it: opened through the interface with
// the store's type bits (AREA_SQUISH, AREA_JAM ...), locked (which rolls
// back a journal a crashed writer left and settles what an unfinished
// change left), unlocked and closed. "" when all of it succeeds, else what
// failed.
inline std::string open_as_writer(const std::string& name, uint16_t type) {
  ApiSettings settings;
  settings.default_zone = 2;
  api_open(settings);
  AreaHandle* area = area_open(name.c_str(), AREA_OPEN_EXISTING, type);
  if (area == nullptr) {
    return "does not open: api_error " + std::to_string(api_error);
  }
  std::string problem;
  if (area->operations->lock_area(area) != 0) {
    problem = "lock_area fails: api_error " + std::to_string(api_error);
  } else if (area->operations->unlock_area(area) != 0) {
    problem = "unlock_area fails: api_error " + std::to_string(api_error);
  }
  if (area->operations->close_area(area) != 0 && problem.empty()) {
    problem = "close_area fails: api_error " + std::to_string(api_error);
  }
  return problem;
}

}  // namespace quillet::testing

#endif  // QUILLET_TESTING_AREA_LOCK_H_
