// Killing messages, the number and UID lookups, and the high-water mark of a
// *.MSG area.
#include <algorithm>
#include <cerrno>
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
  // The mark may have to come down with the message; a mark that cannot be
  // read fails the kill before anything has changed, rather than leave a
  // mark above a message that is gone unnoticed.
  uint32_t mark = msg_get_high_water(area);
  if (area->high_water_mark == FAILED_32 && api_error != ERR_NOT_FOUND) {
    return FAILED;
  }
  bool committed = true;
  try {
    // Another program may have written the file as 12.MSG.
    std::string path =
        resolve_name_nocase(message_file_name(data->base_path, number));
    if (remove_name(path) != 0) {
      // Only a file that is gone already is a message not found; one that
      // may not be removed (a read-only directory) is a file error.
      int error = file_error();
      api_error = error == ENOENT ? ERR_NOT_FOUND : ERR_BAD_FILE;
      return FAILED;
    }
    // The message is gone from the directory; the commit makes that
    // durable. When it fails the kill is reported as failed (it might not
    // outlast a crash), but the area no longer lists the message.
    committed = commit_directory(data->base_path) == 0;
  } catch (const std::bad_alloc&) {
    api_error = ERR_NO_MEMORY;
    return FAILED;
  }
  remove_number(area, static_cast<uint16_t>(number));
  if (mark != FAILED_32 && mark != 0 && mark >= number) {
    msg_set_high_water(area, number - 1);
  }
  if (!committed) {
    api_error = ERR_BAD_FILE;
    return FAILED;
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
    uint16_t error = api_error;
    area->operations->close_message(message);
    if (read == FAILED_32) {
      // A file that cannot be read says nothing about the mark: it stays
      // unknown and is tried again next time.
      api_error = error;
      return 0;
    }
    area->high_water_mark =
        std::strcmp(header.from, HWM_FROM) != 0 ? 0 : header.reply_to;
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
