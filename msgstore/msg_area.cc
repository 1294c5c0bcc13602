// Opening and closing a *.MSG area, and the directory scan that lists its
// message numbers.
#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "msgbase/dates.h"
#include "msgbase/file_services.h"
#include "msgbase/stores.h"
#include "msgbase/wildcard.h"
#include "msgstore/msg_format.h"
#include "msgstore/msg_store.h"

namespace quillet {

namespace {

const AreaOperations MSG_OPERATIONS = {
    msg_close_area,      msg_open_message,   msg_close_message,
    msg_read_message,    msg_write_message,  msg_kill_message,
    msg_lock_area,       msg_unlock_area,    msg_set_position,
    msg_get_position,    msg_number_to_uid,  msg_uid_to_number,
    msg_get_high_water,  msg_set_high_water, msg_get_text_length,
    msg_get_control_length,
};

// Closes a directory search however the scan is left.
struct SearchGuard {
  FindRecord* record;
  ~SearchGuard() { find_close(record); }
};

// True for a name that is our own name for that number in another case.
bool is_case_variant(const std::string& name, uint16_t number) {
  std::string own = std::to_string(number) + ".msg";
  return name != own && names_equal_nocase(name.c_str(), own.c_str());
}

void release_area(AreaHandle* area, MsgAreaData* data,
                  AreaOperations* operations) {
  delete operations;
  delete data;
  if (area != nullptr) {
    area->magic[0] = 0;
    area->magic[1] = 0;
    delete area;
  }
}

// Message 1 is rewritten for SquishMail-era tools, which read the area's
// high-water mark from its reply_to field. It is created under its number
// like any replacement: written under a temporary name and renamed over
// 1.msg once whole, so that a crash leaves the old mark or the new one.
// 0, or -1 with api_error set.
int write_high_water_message(AreaHandle* area) {
  MessageHandle* message =
      area->operations->open_message(area, OPEN_CREATE, 1);
  if (message == nullptr) return -1;
  MessageHeader header;
  current_stamp(header.date_written);
  current_stamp(header.date_arrived);
  copy_header_field(header.from, sizeof header.from, HWM_FROM);
  copy_header_field(header.to, sizeof header.to, HWM_FROM);
  copy_header_field(header.subject, sizeof header.subject, HWM_SUBJECT);
  header.origin.zone = api_settings.default_zone;
  header.destination.zone = api_settings.default_zone;
  header.reply_to = area->high_water_mark;
  header.attributes = HWM_ATTRIBUTES;
  uint32_t length = sizeof HWM_TEXT;  // the NUL is stored too
  int16_t written = area->operations->write_message(
      message, 0, &header, HWM_TEXT, length, length, 0, nullptr);
  uint16_t error = api_error;
  int16_t closed = area->operations->close_message(message);
  if (written != 0) {
    api_error = error;
    return -1;
  }
  return closed == 0 ? 0 : -1;
}

}  // namespace

int scan_area(AreaHandle* area) {
  MsgAreaData* data = area_data(area);
  try {
    std::vector<uint16_t> numbers(NUMBERS_STEP);
    std::vector<uint16_t> variants;
    uint32_t count = 0;
    uint32_t highest = area->highest_message;
    // One pass over the directory serves both the message files and the
    // hidden temporary files of new messages, so that those of dead writers
    // go away without a second listing. Hidden names are never messages;
    // directories are not returned at all.
    // A directory that cannot be read is not an empty area: the search is
    // told from one that finds nothing by the error it leaves.
    set_file_error(0);
    SearchGuard search{find_first(data->base_path + "*", ATTR_HIDDEN)};
    if (search.record != nullptr) {
      do {
        const FindRecord& entry = *search.record;
        if (entry.attribute & ATTR_HIDDEN) {
          if (is_temporary_name(entry.name)) heal_temporary(*data, entry.name);
          set_file_error(0);  // a temporary gone meanwhile is no error
          continue;
        }
        if (!wildcard_match("*.msg", entry.name.c_str())) continue;
        uint16_t number = number_from_name(entry.name);
        if (number != 0 && is_case_variant(entry.name, number)) {
          variants.push_back(number);
        }
        // Shorter files cannot hold a header: they are not messages, and
        // are left alone. A new message never takes their number (it is
        // published by a link, which does not replace a name).
        if (entry.size < MSG_HEADER_SIZE || number == 0) continue;
        if (count == numbers.size()) {
          numbers.resize(numbers.size() + NUMBERS_STEP);
        }
        numbers[count++] = number;
        if (number > highest) highest = number;
      } while (find_next(search.record) == 0);
    }
    if (file_error() != 0) {
      api_error = ERR_BAD_FILE;
      return 0;
    }
    std::sort(numbers.begin(), numbers.begin() + count);
    data->numbers.swap(numbers);
    data->case_variants.swap(variants);
    ++data->scans;
    area->message_count = count;
    area->highest_message = highest;
    return 1;
  } catch (const std::bad_alloc&) {
    api_error = ERR_NO_MEMORY;
    return 0;
  }
}

int reserve_number(AreaHandle* area) {
  MsgAreaData* data = area_data(area);
  if (area->message_count + 1 < data->numbers.size()) return 0;
  try {
    data->numbers.resize(data->numbers.size() + NUMBERS_STEP);
  } catch (const std::bad_alloc&) {
    api_error = ERR_NO_MEMORY;
    return -1;
  }
  return 0;
}

bool is_listed(const AreaHandle* area, uint32_t number) {
  if (number == 0 || number > MSG_HIGHEST_NUMBER) return false;
  const MsgAreaData* data =
      static_cast<const MsgAreaData*>(area->store_data);
  auto begin = data->numbers.begin();
  auto end = begin + area->message_count;
  return std::find(begin, end, static_cast<uint16_t>(number)) != end;
}

void remove_number(AreaHandle* area, uint16_t number) {
  MsgAreaData* data = area_data(area);
  auto begin = data->numbers.begin();
  auto end = begin + area->message_count;
  auto found = std::find(begin, end, number);
  if (found != end) {
    std::copy(found + 1, end, found);
    --area->message_count;
  }
  if (area->highest_message == number) {
    area->highest_message =
        area->message_count == 0 ? 0
                                 : data->numbers[area->message_count - 1];
  }
}

void insert_number(AreaHandle* area, uint16_t number) {
  MsgAreaData* data = area_data(area);
  auto begin = data->numbers.begin();
  auto end = begin + area->message_count;
  auto place = std::lower_bound(begin, end, number);
  if (place != end && *place == number) return;
  std::copy_backward(place, end, end + 1);
  *place = number;
  ++area->message_count;
}

AreaHandle* msg_area_open(const char* path, uint16_t mode, uint16_t type) {
  // An empty path names no directory, and none can be made under it.
  if (path == nullptr || path[0] == 0) {
    api_error = ERR_NOT_FOUND;
    return nullptr;
  }
  AreaHandle* area = new (std::nothrow) AreaHandle;
  MsgAreaData* data = new (std::nothrow) MsgAreaData;
  AreaOperations* operations = new (std::nothrow) AreaOperations;
  if (area == nullptr || data == nullptr || operations == nullptr) {
    release_area(area, data, operations);
    api_error = ERR_NO_MEMORY;
    return nullptr;
  }
  area->magic[0] = AREA_MAGIC_0;
  area->magic[1] = AREA_MAGIC_1;
  area->echo = (type & AREA_ECHO) ? 1 : 0;
  area->length = AREA_HANDLE_LENGTH;
  area->message_count = 0;
  area->current_message = 0;
  area->highest_message = 0;
  area->high_water_mark = FAILED_32;
  area->store_data = data;
  std::string given;
  try {
    given = path;
    data->base_path = given;
    add_trailing(data->base_path, PATH_SEPARATOR);
  } catch (const std::bad_alloc&) {
    release_area(area, data, operations);
    api_error = ERR_NO_MEMORY;
    return nullptr;
  }
  if (!directory_exists(given)) {
    if (mode == AREA_OPEN_EXISTING || make_directory(given) != 0) {
      // Only a directory that is not there is an area not found; one that
      // cannot be looked at or made (no permission, say) is a file error.
      int error = file_error();
      release_area(area, data, operations);
      api_error = error == ENOENT || error == ENOTDIR ? ERR_NOT_FOUND
                                                      : ERR_BAD_FILE;
      return nullptr;
    }
  }
  if (!scan_area(area)) {
    release_area(area, data, operations);
    return nullptr;
  }
  area->type = AREA_MSG;
  *operations = MSG_OPERATIONS;
  area->operations = operations;
  area->header_size = static_cast<uint16_t>(MESSAGE_HEADER_SIZE);
  api_error = ERR_NONE;
  return area;
}

int msg_area_exists(const char* path) {
  api_error = ERR_NONE;
  if (path == nullptr) return 0;
  try {
    return directory_exists(std::string(path)) ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// A mark that cannot be stored fails the close: the caller changed it and
// must hear that the change is lost. The area is released all the same
// (only open messages keep it open), so that no caller closes it twice.
int16_t msg_close_area(AreaHandle* area) {
  if (check_area_handle(area)) return FAILED;
  MsgAreaData* data = area_data(area);
  int mark_stored = 0;
  uint16_t mark_error = ERR_NONE;
  if (data->hwm_changed) {
    mark_stored = write_high_water_message(area);
    mark_error = api_error;
  }
  if (data->open_messages != 0) {
    api_error = ERR_MESSAGES_OPEN;
    return FAILED;
  }
  release_area(area, data, area->operations);
  api_error = mark_stored == 0 ? ERR_NONE : mark_error;
  return mark_stored == 0 ? 0 : FAILED;
}

}  // namespace quillet
