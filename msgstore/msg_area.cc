// Opening and closing a *.MSG area, and the directory scan that lists its
// message numbers.
#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>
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

// What the name of a directory entry says, read without a copy of it: it is
// a message's name when it ends in ".msg" in any case (the old system's
// search for "*.msg") and begins with digits of a nonzero value, reduced to
// 16 bits (0012.msg is message 12). `own` is set for our own name of the
// number ("12.msg"), `variant` for our own name in another case ("12.MSG").
bool read_message_name(const char* name, uint16_t& number, bool& own,
                       bool& variant) {
  size_t length = std::strlen(name);
  if (length < 4 || !names_equal_nocase(name + length - 4, ".msg")) {
    return false;
  }
  uint32_t value = 0;
  size_t digits = 0;
  for (; name[digits] >= '0' && name[digits] <= '9'; ++digits) {
    value = value * 10 + static_cast<uint32_t>(name[digits] - '0');
    if (digits >= 5) value &= 0xFFFFu;  // keeps the low 16 bits in reach
  }
  number = static_cast<uint16_t>(value & 0xFFFFu);
  if (number == 0) return false;
  // Our own name is the number in decimal, without leading zeros.
  bool ours = digits <= 5 && digits + 4 == length && name[0] != '0' &&
              value == number;
  own = ours && std::strcmp(name + digits, ".msg") == 0;
  variant = ours && !own;
  return true;
}

// What one pass over the directory learns.
struct Listing {
  std::vector<uint16_t> numbers;   // counted: the messages, unsorted
  std::vector<uint16_t> variants;  // numbers with a file in another case
  // Uncounted: every name that may be a message whatever its size. Most are
  // our own names ("12.msg"), kept as one bit a number; the rest (0012.msg,
  // 12.MSG, 12abc.msg) with their numbers.
  std::bitset<MSG_HIGHEST_NUMBER + 1> own_names;
  std::vector<std::pair<uint16_t, std::string>> other_names;
  uint32_t highest = 0;
  // A name that may be a message could not be stat-ed: the scan cannot tell
  // whether it is one, and fails rather than miss it.
  bool unknown = false;
};

// Stats a listed name that may be a message: 0, or -1 when it is gone or
// (noted in the listing) cannot be asked.
int status_of(const ListedName& entry, Listing& listing, EntryKind& kind,
              uint64_t& size) {
  if (listed_status(entry, kind, size) == 0) return 0;
  if (file_error() != ENOENT) listing.unknown = true;
  return -1;
}

// One entry of the directory. In a counted area every name that may be a
// message is stat-ed for its size, so that the count is exact; in an
// uncounted one only what the entry's type leaves open.
void take_entry(const MsgAreaData& data, const ListedName& entry,
                Listing& listing) {
  const char* name = entry.name;
  // One pass serves both the message files and the hidden temporary files
  // of new messages, so that those of dead writers go away without a second
  // listing. Hidden names are never messages.
  if (name[0] == '.') {
    if (entry.kind != EntryKind::DIRECTORY && is_temporary_name(name)) {
      heal_temporary(data, name);
    }
    return;
  }
  uint16_t number = 0;
  bool own = false;
  bool variant = false;
  if (!read_message_name(name, number, own, variant)) return;  // left alone
  EntryKind kind = entry.kind;
  uint64_t size = 0;
  bool sized = data.counted || (variant && kind == EntryKind::UNKNOWN);
  if (sized && status_of(entry, listing, kind, size) != 0) return;
  // Directories and devices are never messages, nor their names variants.
  if (kind != EntryKind::FILE && kind != EntryKind::UNKNOWN) return;
  if (variant) listing.variants.push_back(number);
  if (!data.counted) {
    if (own) {
      listing.own_names.set(number);
    } else {
      listing.other_names.emplace_back(number, name);
    }
    return;
  }
  // Shorter files cannot hold a header: they are not messages, and are left
  // alone. A new message never takes their number (it is published by a
  // link, which does not replace a name).
  if (size < MSG_HEADER_SIZE) return;
  listing.numbers.push_back(number);
  if (number > listing.highest) listing.highest = number;
}

// Whether the named file of the area can hold a header.
bool holds_header(const MsgAreaData& data, const std::string& name,
                  Listing& listing) {
  EntryKind kind;
  uint64_t size = 0;
  if (entry_status(data.base_path + name, kind, size) != 0) {
    if (file_error() != ENOENT) listing.unknown = true;
    return false;
  }
  return kind == EntryKind::FILE && size >= MSG_HEADER_SIZE;
}

// The highest message among the names of an uncounted scan: sizes are
// learned from the highest name down until a file that can hold a header.
void find_highest(const MsgAreaData& data, Listing& listing) {
  std::sort(listing.other_names.begin(), listing.other_names.end());
  auto other = listing.other_names.rbegin();
  for (uint32_t n = MSG_HIGHEST_NUMBER; n > listing.highest; --n) {
    if (listing.own_names.test(n) &&
        holds_header(data, std::to_string(n) + ".msg", listing)) {
      listing.highest = n;
      return;
    }
    for (; other != listing.other_names.rend() && other->first >= n;
         ++other) {
      if (other->first == n && holds_header(data, other->second, listing)) {
        listing.highest = n;
        return;
      }
    }
  }
}

void set_count(AreaHandle* area) {
  const MsgAreaData* data = area_data(area);
  area->message_count = data->counted
                            ? static_cast<uint32_t>(data->numbers.size())
                            : FAILED_32;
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
    Listing listing;
    listing.highest = area->highest_message;  // never lowered by a scan
    if (data->counted) listing.numbers.reserve(NUMBERS_STEP);
    // A directory that cannot be read is not an empty area.
    int listed = list_names(data->base_path, [&](const ListedName& entry) {
      take_entry(*data, entry, listing);
    });
    if (listed == 0 && !data->counted) find_highest(*data, listing);
    if (listed != 0 || listing.unknown) {
      api_error = ERR_BAD_FILE;
      return 0;
    }
    std::sort(listing.numbers.begin(), listing.numbers.end());
    std::sort(listing.variants.begin(), listing.variants.end());
    data->numbers.swap(listing.numbers);
    data->case_variants.swap(listing.variants);
    ++data->scans;
    area->highest_message = listing.highest;
    set_count(area);
    return 1;
  } catch (const std::bad_alloc&) {
    api_error = ERR_NO_MEMORY;
    return 0;
  }
}

int count_area(AreaHandle* area) {
  MsgAreaData* data = area_data(area);
  if (data->counted) return 0;
  data->counted = true;
  if (scan_area(area)) return 0;
  data->counted = false;
  return -1;
}

int reserve_number(AreaHandle* area) {
  std::vector<uint16_t>& numbers = area_data(area)->numbers;
  if (numbers.size() < numbers.capacity()) return 0;
  try {
    numbers.reserve(numbers.size() + NUMBERS_STEP);
  } catch (const std::bad_alloc&) {
    api_error = ERR_NO_MEMORY;
    return -1;
  }
  return 0;
}

bool is_listed(const AreaHandle* area, uint32_t number) {
  if (number == 0 || number > MSG_HIGHEST_NUMBER) return false;
  const std::vector<uint16_t>& numbers =
      static_cast<const MsgAreaData*>(area->store_data)->numbers;
  return std::binary_search(numbers.begin(), numbers.end(),
                            static_cast<uint16_t>(number));
}

void remove_number(AreaHandle* area, uint16_t number) {
  std::vector<uint16_t>& numbers = area_data(area)->numbers;
  auto found = std::lower_bound(numbers.begin(), numbers.end(), number);
  if (found != numbers.end() && *found == number) numbers.erase(found);
  set_count(area);
  if (area->highest_message == number) {
    area->highest_message = numbers.empty() ? 0 : numbers.back();
  }
}

void insert_number(AreaHandle* area, uint16_t number) {
  std::vector<uint16_t>& numbers = area_data(area)->numbers;
  auto place = std::lower_bound(numbers.begin(), numbers.end(), number);
  if (place != numbers.end() && *place == number) return;
  numbers.insert(place, number);
  set_count(area);
}

void list_new_number(AreaHandle* area, uint16_t number) {
  std::vector<uint16_t>& numbers = area_data(area)->numbers;
  numbers.insert(std::upper_bound(numbers.begin(), numbers.end(), number),
                 number);
  set_count(area);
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
  data->counted = (type & AREA_UNCOUNTED) == 0;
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
