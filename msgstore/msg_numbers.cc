// Killing messages, the number and UID lookups, and the high-water mark of a
// *.MSG area.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "msgbase/file_services.h"
#include "msgstore/msg_format.h"
#include "msgstore/msg_store.h"

namespace quillet {

int16_t msg_kill_message(AreaHandle* area, uint32_t number) {
  if (check_area_handle(area)) return FAILED;
  MsgAreaData* data = area_data(area);
  if (count_area(area) != 0) return FAILED;
  if (!is_listed(area, number)) {
    api_error = ERR_NOT_FOUND;
    return FAILED;
  }
  try {
    // Another program may have written the file as 12.MSG.
    std::string path =
        resolve_name_nocase(message_file_name(data->base_path, number));
    if (file_remove(path) != 0) {
      api_error = ERR_NOT_FOUND;
      return FAILED;
    }
  } catch (const std::bad_alloc&) {
    api_error = ERR_NO_MEMORY;
    return FAILED;
  }
  remove_number(area, static_cast<uint16_t>(number));
  uint32_t mark = msg_get_high_water(area);
  if (mark != FAILED_32 && mark != 0 && mark >= number) {
    msg_set_high_water(area, number - 1);
  }
  api_error = ERR_NONE;
  return 0;
}

// Other programs are kept from this area's numbers by the way each new
// message is published (a link, which never replaces an existing name), not
// by a lock; these only keep the table whole.
int16_t msg_lock_area(AreaHandle* area) {
  if (check_area_handle(area)) return FAILED;
  api_error = ERR_NONE;
  return 0;
}

int16_t msg_unlock_area(AreaHandle* area) {
  if (check_area_handle(area)) return FAILED;
  api_error = ERR_NONE;
  return 0;
}

// In this store a message's UID is its number.
uint32_t msg_number_to_uid(AreaHandle* area, uint32_t number) {
  if (check_area_handle(area)) return FAILED_32;
  api_error = ERR_NONE;
  return number;
}

uint32_t msg_uid_to_number(AreaHandle* area, uint32_t uid, uint16_t match) {
  if (check_area_handle(area)) return FAILED_32;
  if (count_area(area) != 0) return 0;
  api_error = ERR_NONE;
  const std::vector<uint16_t>& numbers = area_data(area)->numbers;
  uint16_t wanted = static_cast<uint16_t>(uid);
  // The list is in ascending order: the first entry not below the wanted
  // number answers an exact match and UID_NOT_BELOW, the last one not above
  // it UID_NOT_ABOVE.
  auto not_below = std::lower_bound(numbers.begin(), numbers.end(), wanted);
  if (not_below != numbers.end() &&
      (*not_below == wanted || match == UID_NOT_BELOW)) {
    return *not_below;
  }
  if (match == UID_NOT_ABOVE && not_below != numbers.begin()) {
    return *(not_below - 1);
  }
  api_error = ERR_NOT_FOUND;
  return 0;
}

uint32_t msg_get_high_water(AreaHandle* area) {
  if (check_area_handle(area)) return FAILED_32;
  if (area->high_water_mark == FAILED_32) {
    // Reading the mark is a query: it must not move the area's current
    // message to 1 on the way.
    uint32_t current = area->current_message;
    MessageHandle* message =
        area->operations->open_message(area, OPEN_READ, 1);
    area->current_message = current;
    if (message == nullptr) return 0;  // tried again next time
    MessageHeader header;
    uint32_t read = area->operations->read_message(message, &header, 0, 0,
                                                   nullptr, 0, nullptr);
    if (read == FAILED_32 || std::strcmp(header.from, HWM_FROM) != 0) {
      area->high_water_mark = 0;
    } else {
      area->high_water_mark = header.reply_to;
    }
    area->operations->close_message(message);
  }
  return area->high_water_mark;
}

int16_t msg_set_high_water(AreaHandle* area, uint32_t mark) {
  if (check_area_handle(area)) return FAILED;
  if (mark != area->high_water_mark) area_data(area)->hwm_changed = true;
  area->high_water_mark = mark;
  return 0;
}

}  // namespace quillet
