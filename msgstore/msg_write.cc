// Creating and opening *.MSG messages, and writing header, address lines,
// control information and text into their files.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "msgbase/control_info.h"
#include "msgbase/file_services.h"
#include "msgstore/msg_format.h"
#include "msgstore/msg_store.h"

namespace quillet {

namespace {

// The modes other than OPEN_CREATE, which writes under a temporary name.
unsigned open_flags(uint16_t mode) {
  switch (mode) {
    case OPEN_READ:
      return FILE_READ;
    case OPEN_WRITE:
      return FILE_WRITE;
    default:
      return FILE_READ_WRITE;
  }
}

// Resolves the special numbers and checks a given one. false (with
// api_error set) when no message answers; OPEN_CREATE with 0 stays 0 and
// means new.
bool resolve_number(AreaHandle* area, uint16_t mode, uint32_t& number) {
  if (number == NUMBER_CURRENT) {
    number = area->current_message;
    return true;
  }
  if (mode == OPEN_CREATE && number == 0) return true;
  // Everything else looks at the list of numbers, or adds to it.
  if (count_area(area) != 0) return false;
  const std::vector<uint16_t>& numbers = area_data(area)->numbers;
  if (number == NUMBER_PREVIOUS) {
    auto below = std::lower_bound(numbers.begin(), numbers.end(),
                                  area->current_message);
    if (below != numbers.begin()) {
      area->current_message = number = *(below - 1);
      return true;
    }
    api_error = ERR_NOT_FOUND;
    return false;
  }
  if (number == NUMBER_NEXT) {
    auto above = std::upper_bound(numbers.begin(), numbers.end(),
                                  area->current_message);
    if (above != numbers.end()) {
      area->current_message = number = *above;
      return true;
    }
    api_error = ERR_NOT_FOUND;
    return false;
  }
  if (mode != OPEN_CREATE && !is_listed(area, number)) {
    // A file that the last scan did not see is not a message of this area.
    api_error = ERR_NOT_FOUND;
    return false;
  }
  return true;
}

// Whether a new message may not take the number: another program's file
// holds it, under our name or in another case, whatever its size.
bool number_taken(const MsgAreaData& data, uint32_t number) {
  return std::binary_search(data.case_variants.begin(),
                            data.case_variants.end(), number) ||
         entry_exists(message_file_name(data.base_path, number));
}

// The number a new message takes, known from its open on: the one after the
// highest. When another program has added files since the directory was
// last read, it is read again (once), and names that still hold the next
// number (files too short to be messages, or made since) are stepped over.
// Another program can still take the number before the message is
// published; close_message then moves it on. false with api_error set.
bool choose_new_number(AreaHandle* area, uint32_t& number) {
  bool rescanned = false;
  for (;;) {
    // Past 65535 a number would wrap onto "0.msg" or a low-numbered file.
    if (area->highest_message >= MSG_HIGHEST_NUMBER) {
      api_error = ERR_NO_SPACE;
      return false;
    }
    number = next_new_number(area);
    if (!number_taken(*area_data(area), number)) return true;
    if (!rescanned) {
      if (!scan_area(area)) return false;
      rescanned = true;
      continue;
    }
    area->highest_message = number;
  }
}

// Opens an existing message's file. Another program may have written it as
// 12.MSG; the directory is searched for that only when our own name is not
// there.
FileHandle open_existing(const std::string& name, uint16_t mode,
                         std::string& path) {
  path = name;
  FileHandle file = file_open(path, open_flags(mode));
  if (file != NO_FILE || file_error() != ENOENT) return file;
  path = resolve_name_nocase(name);
  return file_open(path, open_flags(mode));
}

MessageHandle* open_message(AreaHandle* area, uint16_t mode,
                            uint32_t number) {
  MsgAreaData* data = area_data(area);
  if (!resolve_number(area, mode, number)) return nullptr;
  bool create = mode == OPEN_CREATE;
  if (create && number > MSG_HIGHEST_NUMBER) {
    // The name would wrap onto a low-numbered message's file.
    api_error = ERR_BAD_ARGUMENT;
    return nullptr;
  }
  const bool is_new = create && number == 0;
  // The number of a new message is chosen at once (it may read the
  // directory again), so that current_message names it from now on.
  if (is_new && !choose_new_number(area, number)) return nullptr;
  // Everything that can run out of memory comes before the file is made,
  // so a failure leaves nothing on disk.
  std::unique_ptr<MessageHandle> message(new (std::nothrow) MessageHandle);
  std::unique_ptr<MsgMessageData> record(new (std::nothrow) MsgMessageData);
  if (!message || !record ||
      (create && data->counted && reserve_number(area) != 0)) {
    api_error = ERR_NO_MEMORY;
    return nullptr;
  }
  FileHandle file = NO_FILE;
  std::string path;
  const uint32_t highest_before = area->highest_message;
  if (create) {
    // A created message is written under a temporary name. A new one is
    // published under its number by close_message (which moves it on when
    // another program has taken the number by then); one created under a
    // given number replaces that file at close, so that the old message
    // stays whole until the new one is.
    file = create_temporary(*data, path);
    if (file == NO_FILE) return nullptr;
  } else {
    file = open_existing(message_file_name(data->base_path, number), mode,
                         path);
    if (file == NO_FILE) {
      // Only a missing file is a message not found; anything else (no
      // permission, say) is the file's fault.
      int error = file_error();
      api_error = error == ENOENT || error == ENOTDIR ? ERR_NOT_FOUND
                                                      : ERR_BAD_FILE;
      return nullptr;
    }
  }
  const bool was_listed = create && !is_new && is_listed(area, number);
  if (is_new) area->highest_message = number;
  area->current_message = number;
  if (create && data->counted) {
    if (is_new) {
      list_new_number(area, static_cast<uint16_t>(number));
    } else {
      insert_number(area, static_cast<uint16_t>(number));
    }
  }
  record->file = file;
  record->number = number;
  record->is_new = is_new;
  record->replaces = create && !is_new;
  record->was_listed = was_listed;
  record->listed_at_scan = data->scans;
  record->highest_before = highest_before;
  if (create) record->path = std::move(path);
  record->body_length = create ? 0 : -1;
  message->area = area;
  message->magic[0] = MESSAGE_MAGIC_0;
  message->magic[1] = MESSAGE_MAGIC_1;
  message->store_data = record.release();
  ++data->open_messages;
  api_error = ERR_NONE;
  return message.release();
}

struct LineWriter {
  FileHandle file;
  bool failed;
};

void emit_line(const char* line, size_t length, void* context) {
  LineWriter* writer = static_cast<LineWriter*>(context);
  if (far_write(writer->file, line, length) != static_cast<int64_t>(length)) {
    writer->failed = true;
  }
}

bool write_all(FileHandle file, const char* bytes, size_t length) {
  return far_write(file, bytes, length) == static_cast<int64_t>(length);
}

int16_t fail(uint16_t error) {
  api_error = error;
  return FAILED;
}

int16_t write_parts(MessageHandle* message, uint16_t append,
                    const MessageHeader* header, const char* text,
                    uint32_t text_length, const char* control) {
  MsgMessageData* record = message_data(message);
  FileHandle file = record->file;
  // Whether the file stands where the address lines end, so that the
  // control information and text need no seek of their own.
  bool at_body = false;
  if (header != nullptr) {
    if (file_seek(file, 0) < 0) return fail(ERR_BAD_FILE);
    MsgFileHeader file_header;
    to_file_header(*header, file_header);
    uint8_t image[MSG_HEADER_SIZE];
    encode_msg_header(file_header, image);
    if (!write_all(file, reinterpret_cast<const char*>(image),
                   MSG_HEADER_SIZE)) {
      return fail(ERR_NO_SPACE);
    }
    // The address lines are written once per handle, right after the header.
    if (append == 0 && record->control_length <= 0 &&
        record->kludge_bytes_written == 0) {
      LineWriter writer{file, false};
      record->kludge_bytes_written =
          write_address_kludges(*header, emit_line, &writer);
      if (writer.failed) return fail(ERR_NO_SPACE);
      at_body = true;
    } else {
      at_body = record->kludge_bytes_written == 0;
    }
  }
  if (!(append != 0 && control == nullptr) && !at_body) {
    if (file_seek(file, MSG_HEADER_SIZE + record->kludge_bytes_written) < 0) {
      return fail(ERR_BAD_FILE);
    }
  }
  if (control != nullptr) {
    // Without memory for the conversion the control information is left
    // out: the message itself is still worth storing.
    ControlBuffer lines = control_to_text(control);
    if (lines && !write_all(file, lines.get(), std::strlen(lines.get()))) {
      return fail(ERR_NO_SPACE);
    }
  }
  if (append != 0 && file_seek_end(file) < 0) return fail(ERR_BAD_FILE);
  // A text of length 0 cuts the file here.
  if (text != nullptr && !write_all(file, text, text_length)) {
    return fail(ERR_NO_SPACE);
  }
  api_error = ERR_NONE;
  return 0;
}

}  // namespace

uint32_t write_address_kludges(const MessageHeader& header, LineSink emit,
                               void* context) {
  const NodeAddress& from = header.origin;
  const NodeAddress& to = header.destination;
  uint16_t zone = api_settings.default_zone;
  char line[96];
  uint32_t total = 0;
  auto put = [&](int length) {
    if (length <= 0) return;
    emit(line, static_cast<size_t>(length), context);
    total += static_cast<uint32_t>(length);
  };
  if (to.zone != zone || from.zone != zone) {
    put(std::snprintf(line, sizeof line, "\x01INTL %u:%u/%u %u:%u/%u\r",
                      unsigned{to.zone}, unsigned{to.net}, unsigned{to.node},
                      unsigned{from.zone}, unsigned{from.net},
                      unsigned{from.node}));
  }
  if (from.point != 0) {
    put(std::snprintf(line, sizeof line, "\x01" "FMPT %u\r",
                      unsigned{from.point}));
  }
  if (to.point != 0) {
    put(std::snprintf(line, sizeof line, "\x01TOPT %u\r", unsigned{to.point}));
  }
  return total;
}

MessageHandle* msg_open_message(AreaHandle* area, uint16_t mode,
                                uint32_t number) {
  if (check_area_handle(area)) return nullptr;
  try {
    return open_message(area, mode, number);
  } catch (const std::bad_alloc&) {
    api_error = ERR_NO_MEMORY;
    return nullptr;
  }
}

int16_t msg_write_message(MessageHandle* message, uint16_t append,
                          const MessageHeader* header, const char* text,
                          uint32_t text_length, uint32_t total_length,
                          uint32_t control_length, const char* control) {
  (void)total_length;  // the file grows as written; nothing is reserved
  if (control_length == 0) control = nullptr;
  if (check_message_handle(message)) return FAILED;
  MsgMessageData* record = message_data(message);
  if (record->removed) return fail(ERR_BAD_FILE);
  // A later read sees what is written.
  record->header_kept = false;
  record->file_length = -1;
  int16_t result = write_parts(message, append, header, text, text_length,
                               control);
  // A new message that could not be written whole is taken out of the area
  // at once: nothing of it may ever be published.
  if (result != 0) {
    discard_new_message(message);
  } else {
    record->written = true;
  }
  return result;
}

int16_t msg_close_message(MessageHandle* message) {
  if (check_message_handle(message)) return FAILED;
  MsgMessageData* record = message_data(message);
  --area_data(message->area)->open_messages;
  int16_t result = 0;
  uint16_t error = ERR_NONE;
  if (is_staged(*record) && !record->removed) {
    // A new message or a replacement appears under its number now, whole
    // and on the device; one that was never written leaves nothing (and a
    // replaced message stays as it was).
    if (record->written) {
      try {
        result = static_cast<int16_t>(record->is_new
                                          ? publish_new_message(message)
                                          : publish_replacement(message));
        error = api_error;
      } catch (const std::bad_alloc&) {
        discard_new_message(message);
        result = FAILED;
        error = ERR_NO_MEMORY;
      }
    } else {
      discard_new_message(message);
    }
  }
  // Closing commits a file written through OPEN_WRITE or OPEN_READ_WRITE:
  // the change is on the device when this returns 0. (A created message is
  // durable before that: its file was committed before its name was made,
  // and the directory after.)
  const int cause = file_error();
  if (file_close(record->file) != 0 && result == 0 && !is_staged(*record)) {
    result = FAILED;
    error = ERR_BAD_FILE;
  } else if (result != 0) {
    set_file_error(cause);
  }
  delete record;
  message->magic[0] = 0;
  message->magic[1] = 0;
  message->store_data = nullptr;
  delete message;
  api_error = error;
  return result;
}

}  // namespace quillet
