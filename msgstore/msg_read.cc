// Reading *.MSG messages: the header back into a MessageHeader, the control
// lines at the head of the body into a control buffer, and the text.
#include <cstring>
#include <new>
#include <vector>

#include "msgbase/calendar_time.h"
#include "msgbase/control_info.h"
#include "msgbase/dates.h"
#include "msgstore/msg_area.h"

namespace quillet {

namespace {

// A caller's buffer smaller than this only learns the control information on
// a first read and receives nothing; the same read repeated then gives text.
constexpr uint32_t LEARNING_BUFFER = 512;

// A kludge line is recognised by at most its first five characters ("AREA:"),
// so the control lines are known to be complete only when that much of the
// following line has been read, or the body has ended.
constexpr size_t KLUDGE_LOOKAHEAD = 5;

Error read_error(const Error& cause) {
  Error error = cause;
  return error.set_kind(ErrorKind::BAD_FILE);
}

// A stamp dated after next year, or with an hour or minute no clock shows,
// is damage, not a date: the date text is read instead.
DateStamp take_file_stamp(const DateStamp& file_stamp, char* date_text) {
  const StampFields f = unpack_stamp(file_stamp);
  const CalendarTime now = local_calendar_time(current_seconds());
  const int latest_year = now.year + 1900 - 1980 + 1;
  if (f.day != 0 && f.year <= latest_year && f.hour <= 23 && f.minute <= 59) {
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
  std::memcpy(header.date_text, file_header.date_text, sizeof header.date_text);
  header.reply_to = file_header.reply_to;
  header.replies[0] = file_header.next_reply;
  header.attributes = file_header.attributes;
  if (file_header.times_read != 0 &&
      file_header.cost == static_cast<uint16_t>(~file_header.times_read)) {
    header.origin.point = file_header.times_read;
  }
}

}  // namespace

// Reads the control lines at the head of the body, however long they are,
// into control_text_ and leading_kludge_bytes_. The first read starts at the
// file's first byte and keeps the header it finds for the next header read.
Result<MsgMessage::Learned> MsgMessage::learn_control() {
  try {
    std::vector<char> bytes(MSG_HEADER_SIZE + LEARNING_BUFFER + 1);
    // Where the file's length is known already, the read asks for no more
    // than it holds, so that it ends without a second read to find the end.
    size_t first = LEARNING_BUFFER;
    const int64_t body_size = file_length_ - static_cast<int64_t>(MSG_HEADER_SIZE);
    if (file_length_ >= 0 && body_size < static_cast<int64_t>(first)) {
      first = body_size > 0 ? static_cast<size_t>(body_size) : 0;
    }
    Result<size_t> got = file_.read_at(0, bytes.data(), MSG_HEADER_SIZE + first);
    if (!got.ok()) return read_error(got.error());
    size_t have = 0;  // bytes of the body read so far
    if (*got >= MSG_HEADER_SIZE) {
      std::memcpy(kept_header_, bytes.data(), MSG_HEADER_SIZE);
      header_kept_ = true;
      have = *got - MSG_HEADER_SIZE;
    }
    for (size_t want = LEARNING_BUFFER;; want *= 2) {
      char* body = bytes.data() + MSG_HEADER_SIZE;
      body[have] = 0;
      const bool at_end = have < want;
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
        control_length_ = static_cast<int32_t>(std::strlen(control.get()) + 1);
        control_text_ = std::move(control);
        leading_kludge_bytes_ = static_cast<uint32_t>(used);
        return Learned::YES;
      }
      // Each longer try reads on from where the last one stopped.
      bytes.resize(MSG_HEADER_SIZE + want * 2 + 1);
      got = file_.read_at(MSG_HEADER_SIZE + have,
                          bytes.data() + MSG_HEADER_SIZE + have, want * 2 - have);
      if (!got.ok()) return read_error(got.error());
      have += *got;
    }
  } catch (const std::bad_alloc&) {
    return Learned::NO_MEMORY;
  }
}

// The file's header: the one the learning read kept, once, or read afresh.
Status MsgMessage::read_header(uint8_t image[MSG_HEADER_SIZE]) {
  if (header_kept_) {
    std::memcpy(image, kept_header_, MSG_HEADER_SIZE);
    header_kept_ = false;
    return Status();
  }
  Result<size_t> got = file_.read_at(0, image, MSG_HEADER_SIZE);
  if (!got.ok()) return read_error(got.error());
  if (*got != MSG_HEADER_SIZE) return Error(ErrorKind::BAD_FILE);
  return Status();
}

Result<uint32_t> MsgMessage::read(const ReadRequest& given) {
  ReadRequest request = given;
  if (request.text == nullptr || request.text_size == 0) {
    request.text = nullptr;
    request.text_size = 0;
  }
  if (request.control == nullptr || request.control_size == 0) {
    request.control = nullptr;
    request.control_size = 0;
  }
  const bool to_learn = !control_text_;
  // A first read with a small buffer (or none) only learns the control
  // information; the caller's buffer receives nothing.
  const bool learning_only = to_learn && request.text_size < LEARNING_BUFFER;
  // Learning comes first: its read brings the header along.
  if (to_learn && request.offset == 0) {
    Result<Learned> learned = learn_control();
    if (!learned.ok()) return learned.error();
    if (*learned == Learned::NO_MEMORY && learning_only) {
      return Error(ErrorKind::NO_MEMORY);
    }
  }
  if (request.header != nullptr) {
    uint8_t image[MSG_HEADER_SIZE];
    if (Status read = read_header(image); !read.ok()) return read.error();
    MsgFileHeader file_header;
    decode_msg_header(image, file_header);
    MessageHeader& header = *request.header;
    from_file_header(file_header, header, area_->options().default_zone);
    blank_controls(header.from);
    blank_controls(header.to);
    blank_controls(header.subject);
  }
  uint32_t n = 0;
  if (request.text != nullptr || to_learn) text_offset_ = request.offset;
  if (request.text != nullptr && !learning_only) {
    const uint64_t position =
        uint64_t{MSG_HEADER_SIZE} + leading_kludge_bytes_ + request.offset;
    Result<size_t> got = file_.read_at(position, request.text, request.text_size);
    if (!got.ok()) return read_error(got.error());
    n = static_cast<uint32_t>(*got);
    text_offset_ = request.offset + n;
  }
  if (request.header != nullptr && control_text_) {
    take_addresses_from_control(control_text_.get(), request.header->origin,
                                request.header->destination);
  }
  if (request.control != nullptr && control_text_) {
    const size_t length = std::strlen(control_text_.get()) + 1;
    std::memcpy(request.control, control_text_.get(),
                length < request.control_size ? length : request.control_size);
  }
  return n;
}

Status MsgMessage::load_control_info() {
  Result<uint32_t> read = this->read(ReadRequest{});
  return read.ok() ? Status() : Status(read.error());
}

Result<uint32_t> MsgMessage::text_length() {
  if (body_length_ == -1) {
    // A length that cannot be had is an error, not an empty text: a
    // listing would otherwise show the message with size 0 and succeed.
    Result<uint64_t> size = file_.size();
    if (!size.ok()) return read_error(size.error());
    file_length_ = static_cast<int64_t>(*size);
    body_length_ = *size < MSG_HEADER_SIZE
                       ? 0
                       : static_cast<int64_t>(*size - MSG_HEADER_SIZE);
  }
  if (control_length_ == -1) {
    if (Status loaded = load_control_info(); !loaded.ok()) {
      return loaded.error();
    }
  }
  const int64_t length = body_length_ - leading_kludge_bytes_;
  if (length < 0) return 0u;
  return length > 0xFFFFFFFEll ? 0xFFFFFFFEu : static_cast<uint32_t>(length);
}

Result<uint32_t> MsgMessage::control_length() {
  if (control_length_ == -1) {
    if (Status loaded = load_control_info(); !loaded.ok()) {
      return loaded.error();
    }
  }
  return static_cast<uint32_t>(control_length_);
}

}  // namespace quillet
