// Killing messages, the number and UID lookups, the walk and the high-water
// mark of a *.MSG area.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "msgstore/msg_area.h"

namespace quillet {

Status MsgArea::kill(uint32_t number) {
  if (Status counted = count_area(); !counted.ok()) return counted;
  if (!is_listed(number)) return Error(ErrorKind::NOT_FOUND);
  // The mark may have to come down with the message; a mark that cannot be
  // read fails the kill before anything has changed, rather than leave a
  // mark above a message that is gone unnoticed.
  Result<uint32_t> mark = high_water();
  if (!mark.ok() && mark.error().kind() != ErrorKind::NOT_FOUND) {
    return mark.error();
  }
  // Another program may have written the file as 12.MSG.
  const std::string path = platform().resolve_name_nocase(
      message_file_name(base_path_, number));
  if (Status removed = platform().unlink(path); !removed.ok()) {
    // Only a file that is gone already is a message not found; one that
    // may not be removed (a read-only directory) is a file error.
    const int error = removed.error().system_error();
    return removed.error().set_kind(error == ENOENT ? ErrorKind::NOT_FOUND
                                                    : ErrorKind::BAD_FILE);
  }
  // The message is gone from the directory; the sync makes that durable.
  // When it fails the kill is reported as failed (it might not outlast a
  // crash), but the area no longer lists the message.
  Status synced = platform().sync_directory(base_path_);
  remove_number(static_cast<uint16_t>(number));
  if (mark.ok() && *mark != 0 && *mark >= number) set_high_water(number - 1);
  if (!synced.ok()) return synced.error().set_kind(ErrorKind::BAD_FILE);
  return Status();
}

Result<uint32_t> MsgArea::uid_to_number(uint32_t uid, uint16_t match) {
  if (Status counted = count_area(); !counted.ok()) return counted.error();
  const uint16_t wanted = static_cast<uint16_t>(uid);
  // The list is in ascending order: the first entry not below the wanted
  // number answers an exact match and UID_NOT_BELOW, the last one not above
  // it UID_NOT_ABOVE.
  auto not_below = std::lower_bound(numbers_.begin(), numbers_.end(), wanted);
  if (not_below != numbers_.end() &&
      (*not_below == wanted || match == UID_NOT_BELOW)) {
    return static_cast<uint32_t>(*not_below);
  }
  if (match == UID_NOT_ABOVE && not_below != numbers_.begin()) {
    return static_cast<uint32_t>(*(not_below - 1));
  }
  return Error(ErrorKind::NOT_FOUND);
}

Result<uint32_t> MsgArea::next_number(uint32_t number) {
  if (number >= MSG_HIGHEST_NUMBER) return 0u;
  if (Status counted = count_area(); !counted.ok()) return counted.error();
  auto above = std::upper_bound(numbers_.begin(), numbers_.end(), number);
  return above == numbers_.end() ? 0u : static_cast<uint32_t>(*above);
}

Result<uint32_t> MsgArea::previous_number(uint32_t number) {
  if (Status counted = count_area(); !counted.ok()) return counted.error();
  if (number == 0) return numbers_.empty() ? 0u : uint32_t{numbers_.back()};
  auto below = number > MSG_HIGHEST_NUMBER
                   ? numbers_.end()
                   : std::lower_bound(numbers_.begin(), numbers_.end(),
                                      static_cast<uint16_t>(number));
  return below == numbers_.begin() ? 0u : static_cast<uint32_t>(*(below - 1));
}

// The mark is read from message 1 the first time it is asked for: the
// high-water-mark message carries it in reply_to. A message 1 that is not
// there or cannot be read leaves it unknown, to be tried again next time.
Result<uint32_t> MsgArea::high_water() {
  if (fields_.high_water_mark != FAILED_32) return fields_.high_water_mark;
  // Reading the mark is a query: it must not move the area's current
  // message to 1 on the way.
  const uint32_t current = fields_.current_message;
  Result<std::unique_ptr<MessageCore>> message = open_message(OPEN_READ, 1);
  fields_.current_message = current;
  if (!message.ok()) return message.error();
  MessageHeader header;
  ReadRequest request;
  request.header = &header;
  Result<uint32_t> read = (*message)->read(request);
  (*message)->close();
  if (!read.ok()) return read.error();
  fields_.high_water_mark =
      std::strcmp(header.from, HWM_FROM) != 0 ? 0 : header.reply_to;
  return fields_.high_water_mark;
}

Status MsgArea::set_high_water(uint32_t number) {
  if (number != fields_.high_water_mark) hwm_changed_ = true;
  fields_.high_water_mark = number;
  return Status();
}

}  // namespace quillet
