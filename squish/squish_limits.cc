// The message limit and purge skip of an open Squish area.
#include "squish/squish_limits.h"

#include "msgbase/msgbase.h"
#include "squish/squish_area.h"
#include "squish/squish_format.h"

namespace quillet {

namespace {

// The handle of an open Squish area, or false with api_error set.
bool squish_area_given(const AreaHandle* area) {
  if (check_area_handle(area) != 0) return false;
  if (area->type != AREA_SQUISH) {
    api_error = ERR_BAD_ARGUMENT;
    return false;
  }
  return true;
}

}  // namespace

bool squish_limits_settable(uint32_t message_limit, uint32_t purge_skip) {
  if (message_limit == 0) return purge_skip == 0;
  return limit_pair_valid(message_limit, purge_skip);
}

int16_t squish_get_limits(AreaHandle* area, uint32_t* message_limit,
                          uint32_t* purge_skip) {
  if (!squish_area_given(area)) return FAILED;
  if (message_limit == nullptr || purge_skip == nullptr) {
    api_error = ERR_BAD_ARGUMENT;
    return FAILED;
  }
  if (area->locked) {
    // Under lock_area no other writer can change the header, and the copy
    // in memory holds this process's own changes that are still to come.
    const SquishAreaData* data = squish_data(area);
    *message_limit = data->message_limit;
    *purge_skip = data->purge_skip;
    return 0;
  }
  uint8_t image[BASE_HEADER_SIZE];
  if (read_base_header(area, image) != 0) {
    api_error = ERR_BAD_FILE;
    return FAILED;
  }
  SquishBaseHeader header;
  decode_base_header(image, header);
  const bool valid = limit_pair_valid(header.message_limit, header.purge_skip);
  *message_limit = valid ? header.message_limit : 0;
  *purge_skip = valid ? header.purge_skip : 0;
  return 0;
}

int16_t squish_set_limits(AreaHandle* area, uint32_t message_limit,
                          uint32_t purge_skip) {
  if (!squish_area_given(area)) return FAILED;
  if (!squish_limits_settable(message_limit, purge_skip)) {
    api_error = ERR_BAD_ARGUMENT;
    return FAILED;
  }
  SquishAreaData* data = squish_data(area);
  const uint32_t old_limit = data->message_limit;
  const uint32_t old_skip = data->purge_skip;
  data->message_limit = message_limit;
  data->purge_skip = purge_skip;
  if (area->locked) return 0;
  // The merge writes only the fields that differ from the header this
  // process last read or wrote, so another writer's counters and chain
  // ends survive; it takes the record lock for its one write.
  if (merge_base_header(area, 0) != 0) {
    // The old values go back, so that no later merge (close_area) writes
    // a pair the caller was told was not set.
    data->message_limit = old_limit;
    data->purge_skip = old_skip;
    api_error = ERR_BAD_FILE;
    return FAILED;
  }
  return 0;
}

}  // namespace quillet
