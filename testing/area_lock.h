// The lock of an area taken or not as a case asks: a test (or fuzz target)
// that reads an area both ways runs its body once without the lock and
// once under it.
#ifndef QUILLET_TESTING_AREA_LOCK_H_
#define QUILLET_TESTING_AREA_LOCK_H_

#include <optional>
#include <utility>

#include "msgbase/area.h"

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

}  // namespace quillet::testing

#endif  // QUILLET_TESTING_AREA_LOCK_H_
