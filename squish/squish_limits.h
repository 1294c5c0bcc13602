// The message limit and the purge skip of a Squish area: how many messages
// the area keeps, and how many of its first messages the purge that makes
// room for a new one never deletes. The sixteen operations have no slot for
// them, so the sixteen-slot interface offers them here (the façade's, over
// SquishArea::limits and set_limits; the modern API has Area::limits).
#ifndef QUILLET_SQUISH_SQUISH_LIMITS_H_
#define QUILLET_SQUISH_SQUISH_LIMITS_H_

#include <cstdint>

#include "msgbase/msgbase.h"
#include "squish/squish_format.h"  // squish_limits_settable

namespace quillet {

// The pair in force in an open Squish area. Outside lock_area it is read
// afresh from the base header, where another program may have changed it.
// 0, or -1 with api_error: ERR_BAD_HANDLE, ERR_BAD_ARGUMENT (an area of
// another store, a missing result), ERR_BAD_FILE.
int16_t squish_get_limits(AreaHandle* area, uint32_t* message_limit,
                          uint32_t* purge_skip);

// Sets the pair. Outside lock_area it reaches the disk before the call
// returns, in one write of the base header under the record lock, so a
// crash leaves either the old pair or the new one and every other field as
// it was; inside lock_area it is written with the rest of the header at
// unlock_area. A pair that squish_limits_settable refuses gives -1 with
// ERR_BAD_ARGUMENT and changes nothing; so does a failed write
// (ERR_BAD_FILE).
int16_t squish_set_limits(AreaHandle* area, uint32_t message_limit,
                          uint32_t purge_skip);

}  // namespace quillet

#endif  // QUILLET_SQUISH_SQUISH_LIMITS_H_
