// Creating and opening *.MSG messages, and writing header, address lines,
// control information and text into their files.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "msgbase/control_info.h"
#include "msgbase/file_services.h"
#include "msgstore/msg_format.h"
#include "msgstore/msg_store.h"

namespace quillet {

namespace {

unsigned open_flags(uint16_t mode) {
  switch (mode) {
    case OPEN_CREATE:
      return FILE_READ_WRITE | FILE_CREATE;  // cut by replace_file
    case OPEN_READ:
      return FILE_READ;
    case OPEN_WRITE:
      return FILE_WRITE;
    default:
      return FILE_READ_WRITE;
  }
}

bool is_listed(const AreaHandle* area, uint32_t number) {
  if (number == 0 || number > MSG_HIGHEST_NUMBER) return false;
  const MsgAreaData* data =
      static_cast<const MsgAreaData*>(area->store_data);
  auto begin = data->numbers.begin();
  auto end = begin + area->message_count;
  return std::find(begin, end, static_cast<uint16_t>(number)) != end;
}

bool is_case_variant_of(const MsgAreaData* data, uint32_t number) {
  return std::find(data->case_variants.begin(), data->case_variants.end(),
                   static_cast<uint16_t>(number)) != data->case_variants.end();
}

// Resolves the special numbers and checks a given one. 0 (with api_error
// set) when no message answers; OPEN_CREATE with 0 stays 0 and means new.
bool resolve_number(AreaHandle* area, uint16_t mode, uint32_t& number) {
  const MsgAreaData* data = area_data(area);
  const uint16_t* numbers = data->numbers.data();
  if (number == NUMBER_CURRENT) {
    number = area->current_message;
    return true;
  }
  if (number == NUMBER_PREVIOUS) {
    for (uint32_t i = area->message_count; i-- > 0;) {
      if (numbers[i] < area->current_message) {
        area->current_message = number = numbers[i];
        return true;
      }
    }
    api_error = ERR_NOT_FOUND;
    return false;
  }
  if (number == NUMBER_NEXT) {
    for (uint32_t i = 0; i < area->message_count; ++i) {
      if (numbers[i] > area->current_message) {
        area->current_message = number = numbers[i];
        return true;
      }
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

// A post killed between creating its file and writing the header leaves a
// file too short to be a message. Such a leftover must not stay in the area,
// yet an equally short file may belong to a writer that is alive and about to
// fill it. The two are told apart by a lock: every writer holds the lock on
// byte 0 of its new file from the moment it has created it until it closes
// it, so a short file whose lock is free has no writer any more.
//
// One gap is left: the instant between a writer's exclusive create and its
// lock. A healer that takes the lock in that instant appends a byte before it
// removes the file, and the writer, once it holds the lock, finds its file no
// longer empty and gives the number up.

// Whether a lock refusal means another holder (and not a file system
// without locks, where nothing can be told and every file is kept).
bool refused_by_holder() {
  int error = file_error();
  return error == EAGAIN || error == EACCES;
}

// Takes the lock of a file just created. False when a healer has taken the
// file over: it removes it, and the number is not ours.
bool hold_new_file(FileHandle file) {
  if (!lock_byte_zero(file, 0)) return !refused_by_holder();
  return file_size(file) == 0;
}

// Removes the file of a post that died before its header was written.
void heal_leftover(const std::string& path) {
  FileHandle file = file_open(path, FILE_READ_WRITE);
  if (file == NO_FILE) return;
  if (lock_byte_zero(file, 0)) {
    int64_t size = file_size(file);
    if (size >= 0 && size < static_cast<int64_t>(MSG_HEADER_SIZE)) {
      const char mark = 0;
      file_seek_end(file);
      far_write(file, &mark, 1);
      file_remove(path);
    }
    unlock_byte_zero(file);
  }
  file_close(file);
}

bool replace_file(FileHandle file) {
  lock_byte_zero(file, 0);  // a new message under this number is replaced
  const char nothing = 0;
  return file_seek(file, 0) == 0 && far_write(file, &nothing, 0) == 0;
}

// Takes a number for a new message and creates its file, exclusively: the
// number after the highest one listed, unless another program already has a
// file of that number (perhaps one it is still writing). Then the directory
// is read again and the next number is tried, so no new message ever
// truncates a file that someone else made. A leftover of a dead post found
// on the way is removed, and its number skipped all the same.
FileHandle create_new_file(AreaHandle* area, uint32_t& number,
                           std::string& path) {
  MsgAreaData* data = area_data(area);
  for (;;) {
    // Past 65535 a number would wrap onto "0.msg" or a low-numbered file.
    if (area->highest_message >= MSG_HIGHEST_NUMBER) {
      api_error = ERR_NO_SPACE;
      return NO_FILE;
    }
    uint32_t candidate = area->highest_message + 1;
    // An echo area keeps message 1 for the high-water mark.
    if (area->echo && candidate == 1) candidate = 2;
    path = message_file_name(data->base_path, candidate);
    if (is_case_variant_of(data, candidate)) {
      heal_leftover(resolve_name_nocase(path));
    } else {
      FileHandle file =
          file_open(path, FILE_READ_WRITE | FILE_CREATE | FILE_EXCLUSIVE);
      if (file != NO_FILE) {
        if (hold_new_file(file)) {
          area->highest_message = candidate;
          number = candidate;
          return file;
        }
        file_close(file);  // taken over by a healer, who removes it
      } else if (file_error() == EEXIST || file_exists(path)) {
        heal_leftover(path);
      } else {
        // Later new messages skip this number, as with any failed create.
        area->highest_message = candidate;
        api_error = ERR_BAD_FILE;
        return NO_FILE;
      }
    }
    if (!scan_area(area)) {
      api_error = ERR_NO_MEMORY;
      return NO_FILE;
    }
    // A file too short to be a message is not listed by the scan, yet its
    // number is taken all the same.
    if (area->highest_message < candidate) area->highest_message = candidate;
  }
}

// Lists a message created under a given number, in order, once.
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
  // Everything that can run out of memory comes before the file is made,
  // so a failure leaves nothing on disk.
  std::unique_ptr<MessageHandle> message(new (std::nothrow) MessageHandle);
  std::unique_ptr<MsgMessageData> record(new (std::nothrow) MsgMessageData);
  if (!message || !record || (create && reserve_number(area) != 0)) {
    api_error = ERR_NO_MEMORY;
    return nullptr;
  }
  FileHandle file = NO_FILE;
  std::string path;
  bool created = false;
  if (create && number == 0) {
    file = create_new_file(area, number, path);
    if (file == NO_FILE) return nullptr;
    created = true;
    // A rescan on the way may have filled the list to its last entry.
    if (reserve_number(area) != 0) {
      file_close(file);
      file_remove(path);
      return nullptr;
    }
  } else {
    // Another program may have written the file as 12.MSG.
    path = resolve_name_nocase(message_file_name(data->base_path, number));
    file = file_open(path, open_flags(mode));
    if (file == NO_FILE) {
      api_error = create ? ERR_BAD_FILE : ERR_NOT_FOUND;
      return nullptr;
    }
    // A message replaced under its number is cut only once its lock is
    // held, so that no new message, finding it short, takes it for a dead
    // post's leftover while it is being written again.
    if (create && !replace_file(file)) {
      file_close(file);
      api_error = ERR_BAD_FILE;
      return nullptr;
    }
  }
  area->current_message = number;
  if (create) {
    if (created) {
      data->numbers[area->message_count++] = static_cast<uint16_t>(number);
    } else {
      insert_number(area, static_cast<uint16_t>(number));
    }
  }
  record->file = file;
  record->number = number;
  record->created = created;
  record->path = std::move(path);
  record->body_length = create ? 0 : -1;
  message->area = area;
  message->magic[0] = MESSAGE_MAGIC_0;
  message->magic[1] = MESSAGE_MAGIC_1;
  message->store_data = record.release();
  ++data->open_messages;
  api_error = ERR_NONE;
  return message.release();
}

// Takes a new message that could not be written whole out of the area: its
// number was this handle's alone, so nobody else's message is lost.
void discard_new_message(MessageHandle* message) {
  MsgMessageData* record = message_data(message);
  if (!record->created || record->removed) return;
  if (file_remove(record->path) != 0) return;
  record->removed = true;
  AreaHandle* area = message->area;
  remove_number(area, static_cast<uint16_t>(record->number));
  if (area->highest_message == record->number) {
    area->highest_message =
        area->message_count == 0
            ? 0
            : area_data(area)->numbers[area->message_count - 1];
  }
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
  if (file_seek(file, 0) < 0) return fail(ERR_BAD_FILE);
  if (header != nullptr) {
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
    }
  }
  if (!(append != 0 && control == nullptr)) {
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
  int16_t result = write_parts(message, append, header, text, text_length,
                               control);
  if (result != 0) discard_new_message(message);
  return result;
}

int16_t msg_close_message(MessageHandle* message) {
  if (check_message_handle(message)) return FAILED;
  MsgMessageData* record = message_data(message);
  --area_data(message->area)->open_messages;
  // Closing commits the file and, for a new one, its directory entry: the
  // message is on the device when this returns 0.
  int closed = file_close(record->file);
  if (closed != 0) discard_new_message(message);
  delete record;
  message->magic[0] = 0;
  message->magic[1] = 0;
  message->store_data = nullptr;
  delete message;
  if (closed != 0) return fail(ERR_BAD_FILE);
  api_error = ERR_NONE;
  return 0;
}

}  // namespace quillet
