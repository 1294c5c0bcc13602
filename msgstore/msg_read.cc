// Reading *.MSG messages: the header back into a MessageHeader, the control
// lines at the head of the body into a control buffer, and the text.
#include <cstring>
#include <new>
#include <vector>

#include "msgbase/calendar_time.h"
#include "msgbase/coding.h"
#include "msgbase/control_info.h"
#include "msgbase/dates.h"
#include "msgbase/file_services.h"
#include "msgstore/msg_format.h"
#include "msgstore/msg_store.h"

namespace quillet {

namespace {

// A caller's buffer smaller than this only learns the control information on
// a first read and receives nothing; the same read repeated then gives text.
constexpr uint32_t LEARNING_BUFFER = 512;

// A kludge line is recognised by at most its first five characters ("AREA:"),
// so the control lines are known to be complete only when that much of the
// following line has been read, or the body has ended.
constexpr size_t KLUDGE_LOOKAHEAD = 5;

enum class Learned { YES, NO, NO_MEMORY, READ_ERROR };

// Reads the control lines at the head of the body, however long they are,
// into the handle's control_text and leading_kludge_bytes. The first read
// starts at the file's first byte and keeps the header it finds for the
// handle's next header read.
Learned learn_control(MsgMessageData* record) {
  try {
    std::vector<char> file(MSG_HEADER_SIZE + LEARNING_BUFFER + 1);
    // Where the file's length is known already, the read asks for no more
    // than it holds, so that it ends without a second read to find the end.
    size_t first = LEARNING_BUFFER;
    int64_t body_size =
        record->file_length - static_cast<int64_t>(MSG_HEADER_SIZE);
    if (record->file_length >= 0 && body_size < static_cast<int64_t>(first)) {
      first = body_size > 0 ? static_cast<size_t>(body_size) : 0;
    }
    int64_t got = far_read_at(record->file, file.data(),
                              MSG_HEADER_SIZE + first, 0);
    if (got < 0) return Learned::READ_ERROR;
    size_t have = 0;  // bytes of the body read so far
    if (got >= static_cast<int64_t>(MSG_HEADER_SIZE)) {
      std::memcpy(record->kept_header, file.data(), MSG_HEADER_SIZE);
      record->header_kept = true;
      have = static_cast<size_t>(got) - MSG_HEADER_SIZE;
    }
    size_t want = LEARNING_BUFFER;
    for (;;) {
      char* body = file.data() + MSG_HEADER_SIZE;
      body[have] = 0;
      bool at_end = have < want;
      if (have == 0) return Learned::NO;  // an empty body teaches nothing
      const char* end = nullptr;
      uint32_t length = static_cast<uint32_t>(have);
      ControlBuffer control = extract_control(body, &end, &length);
      if (!control) return Learned::NO_MEMORY;
      size_t used = have;
      if (end != nullptr && end >= body && end <= body + have) {
        used = static_cast<size_t>(end - body);
      }
      if (at_end || have - used >= KLUDGE_LOOKAHEAD) {
        record->control_length =
            static_cast<int32_t>(std::strlen(control.get()) + 1);
        record->control_text = std::move(control);
        record->leading_kludge_bytes = static_cast<uint32_t>(used);
        return Learned::YES;
      }
      // Each longer try reads on from where the last one stopped.
      want *= 2;
      file.resize(MSG_HEADER_SIZE + want + 1);
      got = far_read_at(record->file, file.data() + MSG_HEADER_SIZE + have,
                        want - have, MSG_HEADER_SIZE + have);
      if (got < 0) return Learned::READ_ERROR;
      have += static_cast<size_t>(got);
    }
  } catch (const std::bad_alloc&) {
    return Learned::NO_MEMORY;
  }
}

// The file's header: the one the learning read kept, once, or read afresh.
bool read_header(MsgMessageData* record, uint8_t image[MSG_HEADER_SIZE]) {
  if (record->header_kept) {
    std::memcpy(image, record->kept_header, MSG_HEADER_SIZE);
    record->header_kept = false;
    return true;
  }
  return far_read_at(record->file, image, MSG_HEADER_SIZE, 0) ==
         static_cast<int64_t>(MSG_HEADER_SIZE);
}

uint32_t fail(uint16_t error) {
  api_error = error;
  return FAILED_32;
}

}  // namespace

DateStamp take_file_stamp(const DateStamp& file_stamp, char* date_text) {
  unsigned day = file_stamp.date & 31;
  int year = (file_stamp.date >> 9) & 127;
  unsigned hour = (file_stamp.time >> 11) & 31;
  unsigned minute = (file_stamp.time >> 5) & 63;
  // A stamp dated after next year is damage, not a date.
  CalendarTime now = local_calendar_time(current_seconds());
  int latest_year = now.year + 1900 - 1980 + 1;
  if (day != 0 && year <= latest_year && hour <= 23 && minute <= 59) {
    return file_stamp;
  }
  DateStamp stamp;
  parse_date_text(date_text, stamp);
  return stamp;
}

void from_file_header(MsgFileHeader& file_header, MessageHeader& header,
                      uint16_t default_zone) {
  header = MessageHeader{};
  file_header.from_name[sizeof file_header.from_name - 1] = 0;
  file_header.to_name[sizeof file_header.to_name - 1] = 0;
  file_header.subject[sizeof file_header.subject - 1] = 0;
  file_header.date_text[sizeof file_header.date_text - 1] = 0;
  std::memcpy(header.from, file_header.from_name, sizeof header.from);
  std::memcpy(header.to, file_header.to_name, sizeof header.to);
  std::memcpy(header.subject, file_header.subject, sizeof header.subject);
  header.origin.zone = default_zone;
  header.destination.zone = default_zone;
  header.origin.net = file_header.orig_net;
  header.origin.node = file_header.orig_node;
  header.destination.net = file_header.dest_net;
  header.destination.node = file_header.dest_node;
  // The first call may fill an empty date text with the current time, which
  // the second then reads.
  header.date_written =
      take_file_stamp(file_header.date_written, file_header.date_text);
  header.date_arrived =
      take_file_stamp(file_header.date_arrived, file_header.date_text);
  std::memcpy(header.date_text, file_header.date_text,
              sizeof header.date_text);
  header.reply_to = file_header.reply_to;
  header.replies[0] = file_header.next_reply;
  header.attributes = file_header.attributes;
  if (file_header.times_read != 0 &&
      file_header.cost == static_cast<uint16_t>(~file_header.times_read)) {
    header.origin.point = file_header.times_read;
  }
}

uint32_t msg_read_message(MessageHandle* message, MessageHeader* header,
                          uint32_t offset, uint32_t count, char* text,
                          uint32_t control_size, char* control) {
  if (check_message_handle(message)) return FAILED_32;
  MsgMessageData* record = message_data(message);
  if (text == nullptr || count == 0) {
    text = nullptr;
    count = 0;
  }
  if (control == nullptr || control_size == 0) {
    control = nullptr;
    control_size = 0;
  }
  bool to_learn = !record->control_text;
  // A first read with a small buffer (or none) only learns the control
  // information; the caller's buffer receives nothing.
  bool learning_only = to_learn && count < LEARNING_BUFFER;
  // Learning comes first: its read brings the header along.
  if (to_learn && offset == 0) {
    Learned learned = learn_control(record);
    if (learned == Learned::READ_ERROR) return fail(ERR_BAD_FILE);
    if (learned == Learned::NO_MEMORY && learning_only) {
      return fail(ERR_NO_MEMORY);
    }
  }
  if (header != nullptr) {
    uint8_t image[MSG_HEADER_SIZE];
    if (!read_header(record, image)) return fail(ERR_BAD_FILE);
    MsgFileHeader file_header;
    decode_msg_header(image, file_header);
    from_file_header(file_header, *header, api_settings.default_zone);
    blank_controls(header->from);
    blank_controls(header->to);
    blank_controls(header->subject);
  }
  uint32_t n = 0;
  if (text != nullptr || to_learn) record->text_offset = offset;
  if (text != nullptr && !learning_only) {
    uint64_t position =
        uint64_t{MSG_HEADER_SIZE} + record->leading_kludge_bytes + offset;
    int64_t got = far_read_at(record->file, text, count, position);
    if (got < 0) return fail(ERR_BAD_FILE);
    n = static_cast<uint32_t>(got);
    record->text_offset = offset + n;
  }
  if (header != nullptr && record->control_text) {
    take_addresses_from_control(record->control_text.get(), header->origin,
                                header->destination);
  }
  if (control != nullptr && record->control_text) {
    size_t length = std::strlen(record->control_text.get()) + 1;
    std::memcpy(control, record->control_text.get(),
                length < control_size ? length : control_size);
  }
  api_error = ERR_NONE;
  return n;
}

int load_control_info(MessageHandle* message) {
  return msg_read_message(message, nullptr, 0, 0, nullptr, 0, nullptr) ==
                 FAILED_32
             ? -1
             : 0;
}

int16_t msg_set_position(MessageHandle* message, uint32_t position) {
  if (check_message_handle(message)) return FAILED;
  message_data(message)->text_offset = position;
  api_error = ERR_NONE;
  return 0;
}

uint32_t msg_get_position(MessageHandle* message) {
  if (check_message_handle(message)) return FAILED_32;
  api_error = ERR_NONE;
  return message_data(message)->text_offset;
}

uint32_t msg_get_text_length(MessageHandle* message) {
  // A handle that is not one would be read through; 0 says nothing is known.
  if (check_message_handle(message)) return 0;
  MsgMessageData* record = message_data(message);
  if (record->body_length == -1) {
    int64_t size = file_size(record->file);
    record->file_length = size;
    record->body_length = size < static_cast<int64_t>(MSG_HEADER_SIZE)
                              ? 0
                              : size - static_cast<int64_t>(MSG_HEADER_SIZE);
  }
  if (record->control_length == -1 && load_control_info(message) == -1) {
    return 0;
  }
  int64_t length = record->body_length - record->leading_kludge_bytes;
  if (length < 0) return 0;
  return length > 0xFFFFFFFEll ? 0xFFFFFFFEu : static_cast<uint32_t>(length);
}

uint32_t msg_get_control_length(MessageHandle* message) {
  if (check_message_handle(message)) return 0;
  MsgMessageData* record = message_data(message);
  if (record->control_length == -1 && load_control_info(message) == -1) {
    return 0;
  }
  return static_cast<uint32_t>(record->control_length);
}

}  // namespace quillet
