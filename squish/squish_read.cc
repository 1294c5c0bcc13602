// Reading Squish areas: open_message for existing messages, read_message,
// text positions, number and UID conversion and the high-water mark.
//
// The area keeps a position: the current message's number and three frame
// offsets (cursor_frame, cursor_next, cursor_prev) taken from the current
// frame's header. Requests for the current, next or previous message (and
// explicit numbers next to the current one) follow those offsets, so that
// walking an area in either direction reads one frame header per message
// and never the index. Other numbers are looked up through the index.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "msgbase/coding.h"
#include "squish/squish_area.h"

namespace quillet {

// One stretch of the data file that read places in a buffer.
struct ReadPart {
  uint64_t at;
  uint8_t* into;
  uint32_t length;
  uint32_t got;  // bytes that arrived
};

namespace {

// Header, control information and text lie one after another in the frame,
// so a read of a whole message that the bytes read at open do not cover is
// one read into a scratch buffer, split up afterwards, instead of three.
// Parts far apart (a piece from deep inside a long text together with the
// header) are read one by one. A short read at the end of the file is not a
// failure.
constexpr uint64_t GATHER_GAP_LIMIT = 4096;
constexpr uint64_t GATHER_SPAN_LIMIT = 1u << 20;

Status read_one(File& file, ReadPart& part) {
  Result<size_t> got = file.read_at(part.at, part.into, part.length);
  if (!got.ok()) return got.error();
  part.got = static_cast<uint32_t>(*got);
  return Status();
}

// The parts come in file order and do not overlap.
Status read_parts(File& file, ReadPart* parts, size_t count) {
  if (count == 0) return Status();
  if (count == 1) return read_one(file, parts[0]);
  const uint64_t start = parts[0].at;
  const uint64_t end = parts[count - 1].at + parts[count - 1].length;
  uint64_t used = 0;
  for (size_t i = 0; i < count; ++i) used += parts[i].length;
  std::vector<uint8_t> span;
  if (end - start - used <= GATHER_GAP_LIMIT &&
      end - start <= GATHER_SPAN_LIMIT) {
    try {
      span.resize(end - start);
    } catch (const std::bad_alloc&) {
      span.clear();  // read the parts one by one instead
    }
  }
  if (span.empty()) {
    for (size_t i = 0; i < count; ++i) {
      if (Status read = read_one(file, parts[i]); !read.ok()) return read;
    }
    return Status();
  }
  Result<size_t> got = file.read_at(start, span.data(), span.size());
  if (!got.ok()) return got.error();
  const uint64_t arrived = start + *got;
  for (size_t i = 0; i < count; ++i) {
    ReadPart& part = parts[i];
    const uint64_t part_end =
        arrived < part.at + part.length ? arrived : part.at + part.length;
    part.got =
        part_end > part.at ? static_cast<uint32_t>(part_end - part.at) : 0;
    if (part.got != 0) {
      std::memcpy(part.into, span.data() + (part.at - start), part.got);
    }
  }
  return Status();
}

// The body bytes to read with the next frame header: what the frame just
// opened used, with room for a somewhat longer one, in whole 256-byte
// steps.
uint32_t next_span_hint(uint32_t used_length) {
  uint64_t hint = static_cast<uint64_t>(used_length) + used_length / 8;
  hint = (hint + 255) / 256 * 256;
  if (hint < SPAN_SMALLEST) hint = SPAN_SMALLEST;
  if (hint > SPAN_LARGEST) hint = SPAN_LARGEST;
  return static_cast<uint32_t>(hint);
}

Error not_found() { return Error(ErrorKind::NOT_FOUND); }

}  // namespace

// A walk forward can stand at no higher number than the frames the data
// file holds (frames_fit): every frame carries at least a message header. A
// walk that claims to go further has gone round a cyclic chain. The bound
// is the file's own size, not data_end: a damaged base header can put
// data_end anywhere.
bool SquishArea::more_frames_fit_in_file(uint32_t number) {
  Result<uint64_t> size = data_file_.size();
  if (!size.ok() || *size < BASE_HEADER_SIZE) return false;
  return number <= frames_fit(*size, MESSAGE_HEADER_SIZE);
}

// The area keeps a position: the current message's number and three frame
// offsets (cursor_frame_, cursor_next_, cursor_prev_) taken from the
// current frame's header. Requests for the current, next or previous
// message (and explicit numbers next to the current one) follow those
// offsets, so that walking an area in either direction reads one frame
// header per message and never the index. Other numbers are looked up
// through the index. The position moves only once the message is known to
// be readable, so a damaged frame leaves the caller where it was.
// The route to a number and the frame it starts from (0 for the index).
SquishArea::Route SquishArea::route_to(uint32_t number, uint32_t& frame) const {
  frame = 0;
  if (number == NUMBER_CURRENT || number == fields_.current_message) {
    frame = cursor_frame_;
    return Route::CURRENT;
  }
  if (number == NUMBER_NEXT || number == fields_.current_message + 1) {
    frame = cursor_next_;
    return Route::NEXT;
  }
  if (number == NUMBER_PREVIOUS || number == fields_.current_message - 1) {
    frame = cursor_prev_;
    return Route::PREVIOUS;
  }
  return Route::INDEX;
}

// The bytes to read for the frame header and, in the same read, the start
// of the message; 0 when the frame header size leaves a gap not worth
// reading.
uint32_t SquishArea::span_length() const {
  if (header_.frame_header_size > FRAME_HEADER_SIZE + SPAN_HEADER_GAP) return 0;
  const uint32_t body = std::min(span_hint_ != 0 ? span_hint_ : SPAN_FIRST,
                                 SPAN_LARGEST);
  return header_.frame_header_size + body;
}

ReadRoom SquishArea::span_buffer() const {
  ReadRoom span;
  span.resize(span_length());
  return span;
}

// Reads the frame a step along the chain leads to. Nothing moves when it
// fails, except that stepping back from the first message leaves the
// position before it.
Status SquishArea::read_along_chain(Route route, uint32_t frame,
                                    uint32_t current_frame, FrameHeader& copy,
                                    SpanRead& span) {
  if (frame == 0) {
    if (route == Route::PREVIOUS) {
      // Stepping back from the first message leaves the area before it,
      // so that the next request for the following message opens message
      // 1.
      cursor_next_ = header_.message_chain_head;
      cursor_prev_ = 0;
      cursor_frame_ = 0;
      fields_.current_message = 0;
      note_position(0);
    }
    return not_found();
  }
  // The chain leads from the current frame back to itself.
  if (frame == current_frame && route != Route::CURRENT) {
    return Error(ErrorKind::BAD_ARGUMENT);
  }
  // A chain that goes on past the first message or past what the file
  // can hold is cyclic; stepping along it would never end.
  if ((route == Route::PREVIOUS && fields_.current_message <= 1) ||
      (route == Route::NEXT && !more_frames_fit(fields_.current_message + 1))) {
    return Error(ErrorKind::BAD_FILE).set_file(data_name_);
  }
  // Under lock_area a walk's frames lie in the read-ahead already: they
  // are looked at there, not copied out.
  bool served = false;
  Status read = read_frame_in_ahead(frame, copy, span_length(), span, served);
  if (served) return read;
  span.room = span_buffer();
  return read_frame_with_body(frame, copy, span.room.data(),
                              static_cast<uint32_t>(span.room.size()),
                              &span.body);
}

// A step of a walk under lock_area to the next message whose frame's start
// (as many bytes as read_along_chain would read) lies in the read-ahead
// already, as it does for nearly every step: the frame is checked and
// served as read_along_chain checks and serves it there, without the steps
// it takes for everything else. False, with nothing changed, where any of
// that is not so; read_along_chain then takes the step, from the same
// state, and finds what is wrong, if anything.
bool SquishArea::next_in_ahead(uint32_t frame, uint32_t current_frame,
                               FrameHeader& copy, SpanRead& span) {
  const uint8_t* bytes = nullptr;
  if (!next_held(frame, current_frame, copy, bytes, span.body)) return false;
  span.in_ahead = span.body != 0 ? bytes : nullptr;
  return true;
}

// next_in_ahead, with the frame's first byte in the read-ahead in bytes and
// the body bytes that follow its header there in body.
bool SquishArea::next_held(uint32_t frame, uint32_t current_frame,
                           FrameHeader& copy, const uint8_t*& bytes,
                           uint32_t& body) {
  const uint32_t length = span_length();
  if (frame == 0 || frame == current_frame || !ahead_serves() ||
      !behind_.empty() || length < FRAME_HEADER_SIZE ||
      length <= header_.frame_header_size || ahead_filled_ == 0 ||
      frame < ahead_start_ || frame - ahead_start_ + length > ahead_filled_ ||
      frame < BASE_HEADER_SIZE ||
      uint64_t{frame} + FRAME_HEADER_SIZE > header_.data_end ||
      kept_frame(frame) != nullptr || !position_current() ||
      !more_frames_fit(fields_.current_message + 1)) {
    return false;
  }
  bytes = ahead_.data() + (frame - ahead_start_);
  decode_frame_header(bytes, copy);
  if (!frame_sound(frame, copy)) return false;
  remember_frame(frame, copy);
  last_read_start_ = frame;
  last_read_end_ = uint64_t{frame} + length;
  // Only the used part of the frame is the message's.
  body = std::min(length - header_.frame_header_size, copy.used_length);
  return true;
}

Result<std::unique_ptr<MessageCore>> SquishArea::open_existing(uint16_t mode,
                                                               uint32_t number) {
  if (number == 0) return not_found();
  const uint32_t current_frame = cursor_frame_;
  if (number == NUMBER_CURRENT && current_frame == 0) return not_found();
  uint32_t frame = 0;
  Route route = route_to(number, frame);
  // A number asked for by its value names that message now, wherever the
  // position has gone meanwhile.
  const bool relative = number == NUMBER_CURRENT || number == NUMBER_NEXT ||
                        number == NUMBER_PREVIOUS;
  if (route != Route::INDEX && !relative && !position_current()) {
    route = Route::INDEX;
  }
  SpanRead span;
  FrameHeader copy;
  uint32_t uid = 0;  // the message's, where the index was read
  if (route == Route::NEXT && relative &&
      next_in_ahead(frame, current_frame, copy, span)) {
    // The frame is in the read-ahead: nothing more to read.
    auto message = std::make_unique<SquishMessage>(this, mode);
    enter_next(*message, frame, copy, span.in_ahead, span.body);
    return std::unique_ptr<MessageCore>(std::move(message));
  }
  if (route == Route::INDEX) {
    IndexRecord record;
    span.room = span_buffer();
    if (Status found = find_message(number, false, frame, &record, copy,
                                    span.room.data(),
                                    static_cast<uint32_t>(span.room.size()),
                                    &span.body);
        !found.ok()) {
      return found.error();
    }
    uid = record.message_uid;
  } else if (!position_current()) {
    if (Status stepped = step_through_index(route, frame, copy, span);
        !stepped.ok()) {
      return stepped.error();
    }
    uid = position_uid_;
  } else if (Status read = read_along_chain(route, frame, current_frame, copy,
                                            span);
             !read.ok()) {
    return read.error();
  }
  return std::unique_ptr<MessageCore>(
      opened(mode, number, route, frame, copy, span, uid));
}

void SquishArea::note_position(uint32_t uid) {
  position_stamp_ = position_stamp();
  position_uid_ = uid;
}

// A step from a position whose frame offsets may be stale (see
// position_stamp_): the current message is found again by its UID where
// that is known (by its number else), and the message the step leads to is
// reached through the index. A current message that is gone leaves the
// position between its neighbours: the next step leads to the message
// after it, a step back to the one before it.
Status SquishArea::step_through_index(Route route, uint32_t& frame,
                                      FrameHeader& copy, SpanRead& span) {
  uint32_t current = fields_.current_message;
  bool there = current != 0;
  if (position_uid_ != 0 && current != 0) {
    Result<uint32_t> found = uid_to_number(position_uid_, UID_NOT_ABOVE);
    if (!found.ok()) return found.error();
    current = *found;
    IndexRecord record;
    there = current != 0 && read_index_record(current - 1, record).ok() &&
            record.message_uid == position_uid_;
  }
  uint32_t wanted = current;
  if (route == Route::NEXT) {
    wanted = current + 1;
  } else if (route == Route::PREVIOUS) {
    wanted = there ? current - 1 : current;
  } else if (!there) {
    wanted = 0;
  }
  if (wanted == 0 || wanted > fields_.message_count) {
    // As along the chain: no frame to go to.
    return read_along_chain(route, 0, 0, copy, span);
  }
  IndexRecord record;
  span.room = span_buffer();
  if (Status found = find_message(wanted, false, frame, &record, copy,
                                  span.room.data(),
                                  static_cast<uint32_t>(span.room.size()),
                                  &span.body);
      !found.ok()) {
    return found;
  }
  // What opened() does for the route lands on wanted.
  fields_.current_message = route == Route::NEXT       ? wanted - 1
                            : route == Route::PREVIOUS ? wanted + 1
                                                       : wanted;
  position_uid_ = record.message_uid;
  return Status();
}

// The message open_existing read, and the position moved onto it.
std::unique_ptr<SquishMessage> SquishArea::opened(
    uint16_t mode, uint32_t number, Route route, uint32_t frame,
    const FrameHeader& copy, SpanRead& span, uint32_t uid) {
  auto message = std::make_unique<SquishMessage>(this, mode);
  switch (route) {
    case Route::CURRENT:
      message->message_number_ = NUMBER_CURRENT;
      break;
    case Route::NEXT:
      fields_.current_message += 1;
      message->message_number_ = NUMBER_NEXT;
      break;
    case Route::PREVIOUS:
      fields_.current_message -= 1;
      message->message_number_ = NUMBER_PREVIOUS;
      break;
    case Route::INDEX:
      fields_.current_message = number;
      message->message_number_ = number;
      break;
  }
  cursor_frame_ = frame;
  cursor_next_ = copy.next_offset;
  cursor_prev_ = copy.prev_offset;
  // Under the lock the index is in memory, and the UID costs nothing.
  const uint32_t current = fields_.current_message;
  if (uid == 0 && cache_ && current != 0 &&
      uint64_t{current} * INDEX_RECORD_SIZE <= cache_->used) {
    uid = cached_uid(current - 1);
  }
  note_position(uid);
  give_frame(*message, frame, copy);
  if (span.body != 0) message->take_span(span);
  return message;
}

// The frame the position moved onto becomes the message's.
void SquishArea::give_frame(SquishMessage& m, uint32_t frame,
                            const FrameHeader& copy) {
  m.frame_copy_ = copy;
  m.frame_offset_ = frame;
  m.control_bytes_ = copy.control_size;
  // read_frame_header has made sure that the control information lies
  // inside the used part, so the text length cannot wrap round.
  m.text_size_ = copy.used_length - MESSAGE_HEADER_SIZE - copy.control_size;
  m.number_ = fields_.current_message;
  read_opens_ += 1;
  span_hint_ = next_span_hint(copy.used_length);
}

// What opened() does for a step to the next message whose frame next_in_ahead
// found in the read-ahead, at `bytes` there (body bytes of it after the
// frame header). next_in_ahead found the position current
// (position_current), and a step along the chain changes none of the fields
// its stamp holds, so the stamp stays as it is and only the UID is noted.
void SquishArea::enter_next(SquishMessage& m, uint32_t frame,
                            const FrameHeader& copy, const uint8_t* bytes,
                            uint32_t body) {
  fields_.current_message += 1;
  m.message_number_ = NUMBER_NEXT;
  cursor_frame_ = frame;
  cursor_next_ = copy.next_offset;
  cursor_prev_ = copy.prev_offset;
  const uint32_t current = fields_.current_message;
  position_uid_ = cache_ && current != 0 &&
                          uint64_t{current} * INDEX_RECORD_SIZE <= cache_->used
                      ? cached_uid(current - 1)
                      : 0;
  give_frame(m, frame, copy);
  if (body != 0) m.borrow_ahead(bytes, body);
}

// open_existing's step along the chain to the next message, through
// next_in_ahead and enter_next, into a message kept for reuse instead of a
// new one.
bool SquishArea::open_next_held(uint16_t mode, SquishMessage& m) {
  // NUMBER_NEXT names the current message where that is its number.
  if (mode == OPEN_CREATE || fields_.current_message == NUMBER_NEXT) {
    return false;
  }
  const uint32_t frame = cursor_next_;
  FrameHeader copy;
  const uint8_t* bytes = nullptr;
  uint32_t body = 0;
  if (!next_held(frame, cursor_frame_, copy, bytes, body)) return false;
  m.reopen(this, mode);
  enter_next(m, frame, copy, bytes, body);
  return true;
}

// The bytes read at open become the message's, where they lie: in its own
// room, or in the read-ahead, lent. The message opened before can be
// served by its own no more (read_opens has moved), so it keeps none.
void SquishMessage::take_span(SpanRead& span) {
  if (span.in_ahead != nullptr) {
    borrow_ahead(span.in_ahead, span.body);
    return;
  }
  SquishArea& a = *area_;
  if (a.ahead_borrower_ != nullptr) {
    a.ahead_borrower_->span_bytes_ = nullptr;
    a.ahead_borrower_ = nullptr;
  }
  span_ = std::move(span.room);
  take_bytes(span_.data(), span.body);
}

void SquishMessage::borrow_ahead(const uint8_t* bytes, uint32_t body) {
  SquishArea& a = *area_;
  if (a.ahead_borrower_ != nullptr) a.ahead_borrower_->span_bytes_ = nullptr;
  a.ahead_borrower_ = this;
  take_bytes(bytes, body);
}

void SquishMessage::take_bytes(const uint8_t* bytes, uint32_t body) {
  const SquishArea& a = *area_;
  span_bytes_ = bytes;
  span_body_ = body;
  span_skip_ = a.header_.frame_header_size;
  // With another message open, a write through it could change this
  // frame without anything the mark shows.
  span_usable_ = a.open_messages_ == 1;
  span_mark_ = a.mark();
}

// Before the read-ahead changes: the borrower's bytes move into room of
// its own while they may still serve it (no other message was opened since:
// read_opens only grows), and are given up otherwise. Short of memory for
// the copy, the message takes the whole read-ahead, and the area fills a
// new one the next time it reads ahead.
void SquishArea::keep_borrowed_span() {
  SquishMessage& m = *ahead_borrower_;
  ahead_borrower_ = nullptr;
  if (m.span_mark_.read_opens != read_opens_) {
    m.span_bytes_ = nullptr;
    return;
  }
  const size_t length = size_t{m.span_skip_} + m.span_body_;
  try {
    m.span_.assign(m.span_bytes_, m.span_bytes_ + length);
    m.span_bytes_ = m.span_.data();
  } catch (const std::bad_alloc&) {
    m.span_ = std::move(ahead_);
    ahead_ = ReadRoom();
  }
}

// Serves the start of a part from the bytes read at open: copies what they
// cover and leaves the part describing the rest. The count served.
uint32_t SquishMessage::serve_from_span(uint64_t body, ReadPart& part) const {
  if (part.at < body) return 0;
  const uint64_t from = part.at - body;
  if (from >= span_body_) return 0;
  const uint64_t held = span_body_ - from;
  const uint32_t n =
      part.length < held ? part.length : static_cast<uint32_t>(held);
  std::memcpy(part.into, span_bytes_ + span_skip_ + from, n);
  part.at += n;
  part.into += n;
  part.length -= n;
  return n;
}

// The header is filled in also when the frame turns out to be no message
// frame. Its three names and the date text may fill their fields; they come
// back cut one short, so that they always end in a NUL, and the names
// without control codes.
namespace {

// The header as the caller gets it: the strings ended within their fields
// and control characters in the names and subject blanked.
void read_header_image(const uint8_t* image, MessageHeader& header) {
  decode_message_header(image, header);
  end_header_fields(header);
}

}  // namespace

// Fills the parts: what the bytes read at open cover is taken from them
// (when from_span: span_serves, asked once for the whole read),
// the rest from the file, in one read where the rest lies together.
Status SquishMessage::fetch_parts(uint64_t body, ReadPart* parts,
                                  size_t count, bool from_span) {
  uint32_t served[3] = {0, 0, 0};
  ReadPart pending[3];
  size_t pending_count = 0;
  size_t pending_of[3] = {3, 3, 3};
  for (size_t i = 0; i < count; ++i) {
    if (from_span) served[i] = serve_from_span(body, parts[i]);
    if (parts[i].length != 0) {
      pending_of[i] = pending_count;
      pending[pending_count++] = parts[i];
    }
  }
  const Status read = read_parts(area_->data_file_, pending, pending_count);
  for (size_t i = 0; i < count; ++i) {
    parts[i].got =
        served[i] + (pending_of[i] != 3 ? pending[pending_of[i]].got : 0);
  }
  return read;
}

// A read of a message frame that the bytes read at open hold whole (the
// caller has asked span_serves): every part is copied from where they lie,
// in the order read puts them down. None, with nothing done, when they do
// not hold it all.
inline std::optional<uint32_t> SquishMessage::read_from_span(
    const ReadRequest& r, uint32_t count, bool wants_body) {
  const uint8_t* body = span_bytes_ + span_skip_;
  const uint32_t control =
      r.control == nullptr ? 0 : std::min(control_bytes_, r.control_size);
  const bool text = wants_body && r.text != nullptr && count != 0;
  uint64_t needed = r.header != nullptr ? MESSAGE_HEADER_SIZE : 0;
  if (wants_body) needed = uint64_t{MESSAGE_HEADER_SIZE} + control;
  if (text) {
    needed = uint64_t{MESSAGE_HEADER_SIZE} + control_bytes_ + r.offset + count;
  }
  if (needed > span_body_) return std::nullopt;
  if (r.header != nullptr) read_header_image(body, *r.header);
  if (!wants_body) return 0u;
  text_position_ = r.offset;
  if (control != 0) std::memcpy(r.control, body + MESSAGE_HEADER_SIZE, control);
  if (!text) return 0u;
  std::memcpy(r.text, body + MESSAGE_HEADER_SIZE + control_bytes_ + r.offset,
              count);
  text_position_ += count;
  return count;
}

Result<uint32_t> SquishMessage::read(const ReadRequest& r) {
  // A message being created has no frame on disk to read from yet.
  if (open_mode_ == OPEN_CREATE || !frame_copy_) {
    return Error(ErrorKind::BAD_ARGUMENT);
  }
  const FrameHeader& frame = *frame_copy_;
  const uint32_t text_length =
      frame.used_length - MESSAGE_HEADER_SIZE - control_bytes_;
  const uint32_t available = r.offset < text_length ? text_length - r.offset : 0;
  const uint32_t count = r.text_size > available ? available : r.text_size;
  // A call that asks for neither text nor control information reads only
  // the header, whatever kind of frame it is.
  const bool wants_body = !((r.text == nullptr || count == 0) &&
                            r.control_size == 0);
  const bool is_message = frame.frame_kind == KIND_MESSAGE_FRAME;
  // A header that the bytes read at open hold is decoded where it lies.
  const bool from_span = span_serves();
  if (from_span && is_message) {
    if (std::optional<uint32_t> got = read_from_span(r, count, wants_body)) {
      return *got;
    }
  }
  return read_in_parts(r, count, wants_body, from_span);
}

// What read does where the bytes read at open do not hold the whole read:
// it takes what they hold and reads the rest from the file.
Result<uint32_t> SquishMessage::read_in_parts(const ReadRequest& r,
                                              uint32_t count, bool wants_body,
                                              bool from_span) {
  const FrameHeader& frame = *frame_copy_;
  const uint64_t body =
      static_cast<uint64_t>(frame_offset_) + area_->header_.frame_header_size;
  const bool is_message = frame.frame_kind == KIND_MESSAGE_FRAME;
  const uint8_t* header_at = nullptr;
  if (r.header != nullptr && span_body_ >= MESSAGE_HEADER_SIZE && from_span) {
    header_at = span_bytes_ + span_skip_;
  }
  // Else it is read into an image that holds zeros where nothing arrives.
  uint8_t image[MESSAGE_HEADER_SIZE];
  ReadPart parts[3];
  size_t part_count = 0;
  if (r.header != nullptr && header_at == nullptr) {
    std::memset(image, 0, sizeof image);
    parts[part_count++] = {body, image, MESSAGE_HEADER_SIZE, 0};
    header_at = image;
  }
  size_t text_part = 3;
  if (wants_body && is_message) {
    text_position_ = r.offset;
    if (r.control != nullptr && r.control_size != 0) {
      const uint32_t wanted =
          control_bytes_ < r.control_size ? control_bytes_ : r.control_size;
      parts[part_count++] = {body + MESSAGE_HEADER_SIZE,
                             reinterpret_cast<uint8_t*>(r.control), wanted, 0};
    }
    if (r.text != nullptr && count != 0) {
      text_part = part_count;
      parts[part_count++] = {
          body + MESSAGE_HEADER_SIZE + control_bytes_ + text_position_,
          reinterpret_cast<uint8_t*>(r.text), count, 0};
    }
  }
  const Status read = fetch_parts(body, parts, part_count, from_span);
  if (r.header != nullptr) read_header_image(header_at, *r.header);
  if (!read.ok()) return Error(read.error()).set_kind(ErrorKind::BAD_FILE);
  if (wants_body && !is_message) {
    return Error(ErrorKind::BAD_FILE).set_file(area_->data_name_);
  }
  if (text_part == 3) return 0u;
  const uint32_t got = parts[text_part].got;
  text_position_ += got;
  return got;
}

// ---- numbers, UIDs and the high-water mark ------------------------------------

Result<uint32_t> SquishArea::number_to_uid(uint32_t number) {
  if (number == 0) return Error(ErrorKind::NONE);
  IndexRecord record;
  if (Status read = read_index_record(number - 1, record); !read.ok()) {
    return read.error();
  }
  return record.message_uid;
}

// The index is in ascending UID order (new messages get ever larger UIDs, a
// replaced one keeps its own), so the lookup searches for the first record
// whose UID is not below uid; each match rule is answered from there. A
// locked area holds its index in memory; otherwise the search reads the
// index file itself for this call, so that it shows what other programs
// have stored, without loading it (see search_uid).
Result<uint32_t> SquishArea::uid_to_number(uint32_t uid, uint16_t match) {
  if (uid == 0) return 0u;
  // The count bounds the records looked at; the file's length is asked
  // for only when a read finds the file shorter than the count.
  bool sized = cache_.has_value();
  uint32_t records = fields_.message_count;
  if (cache_ && cache_->used / INDEX_RECORD_SIZE < records) {
    records = cache_->used / INDEX_RECORD_SIZE;
  }
  for (;;) {
    Result<uint32_t> found = search_uid(uid, match, records);
    if (found.ok() || sized || found.error().kind() != ErrorKind::NOT_FOUND) {
      return found;
    }
    Result<uint64_t> size = area_size(SQUISH_INDEX);
    if (!size.ok()) return size.error().set_kind(ErrorKind::BAD_FILE);
    if (*size / INDEX_RECORD_SIZE < records) {
      records = static_cast<uint32_t>(*size / INDEX_RECORD_SIZE);
    }
    sized = true;
  }
}

namespace {

// Where among the records [low, high) the search looks next for uid, when
// the record before low holds low_uid and the one at high holds high_uid:
// by guessing (guess), else in the middle. UIDs run nearly one by one, the
// gaps that kills and purges leave lying mostly among the oldest messages,
// so the guess counts back from high as if no UID were missing there; when
// more UIDs are missing than there are records, it interpolates.
uint32_t next_probe(uint32_t uid, uint32_t low, uint32_t high,
                    uint64_t low_uid, uint64_t high_uid, bool guess) {
  if (!guess || high_uid < uid || uid <= low_uid) {
    return low + (high - low) / 2;
  }
  uint64_t probe;
  if (high_uid - uid <= high - low) {
    probe = high - (high_uid - uid);
  } else {
    probe = low + (uid - low_uid) * (high - low) / (high_uid - low_uid);
  }
  if (probe >= high) probe = high - 1;
  return static_cast<uint32_t>(probe);
}

}  // namespace

// The search of uid_to_number over the first `records` records. From the
// cached index it bisects. From the file it reads a block of
// UID_SEARCH_BLOCK records around the record where uid would be if the UIDs
// ran without gaps, and goes on in memory: in an area whose UIDs are
// nearly dense that block holds the answer, one read in all. Probes outside
// the block read the block around them; after a few such reads the search
// bisects, so that an area with large gaps costs no more reads than a
// bisection. Reads never ask for bytes past the records counted, so none
// comes back empty at the end of the file. A read that finds fewer bytes
// than asked for is NOT_FOUND (the caller learns the file's length then,
// and searches again).
Result<uint32_t> SquishArea::search_uid(uint32_t uid, uint16_t match,
                                        uint32_t records) {
  uint8_t block[UID_SEARCH_BLOCK * INDEX_RECORD_SIZE];
  uint32_t block_first = 0, block_count = 0;
  uint32_t block_reads = 0, guesses = 0;
  Status failed;
  auto uid_at = [&](uint32_t position) -> uint32_t {
    if (cache_) return cached_uid(position);
    if (position - block_first >= block_count) {
      const uint32_t count =
          records < UID_SEARCH_BLOCK ? records : UID_SEARCH_BLOCK;
      uint32_t first = position > count / 2 ? position - count / 2 : 0;
      if (first > records - count) first = records - count;
      const size_t wanted = size_t{count} * INDEX_RECORD_SIZE;
      block_count = 0;
      ++block_reads;
      Result<size_t> got = area_read(SQUISH_INDEX, block, wanted,
                                     uint64_t{first} * INDEX_RECORD_SIZE);
      if (!got.ok()) {
        failed = got.error().set_kind(ErrorKind::BAD_FILE);
      } else if (*got != wanted) {
        failed = Error(ErrorKind::NOT_FOUND).set_file(index_name_);
      } else {
        block_first = first;
        block_count = count;
      }
      if (!failed.ok()) return 0;
    }
    return get_u32(block + (position - block_first) * INDEX_RECORD_SIZE +
                   INDEX_MESSAGE_UID);
  };
  // Every record below low holds a UID below uid, every one from high on
  // one not below it; low_uid and high_uid are the UIDs next to the range
  // (as far as known: no record holds UID 0, and next_uid is above all).
  uint32_t low = 0, high = records;
  uint64_t low_uid = 0;
  uint64_t high_uid = header_.next_uid > uid ? header_.next_uid : uint64_t{uid} + 1;
  while (low < high) {
    // Within the block in memory, bisection takes a few steps at most.
    const bool guess = !cache_ && block_reads < 3 && guesses < 8 &&
                       !(low >= block_first && high - block_first <= block_count);
    guesses += guess ? 1 : 0;
    const uint32_t probe = next_probe(uid, low, high, low_uid, high_uid, guess);
    const uint32_t at = uid_at(probe);
    if (!failed.ok()) return failed.error();
    if (at < uid) {
      low = probe + 1;
      low_uid = at;
    } else {
      high = probe;
      high_uid = at;
    }
  }
  const uint32_t first_not_below = low;
  uint32_t found = 0;
  const uint32_t at = first_not_below < records ? uid_at(first_not_below) : 0;
  if (!failed.ok()) return failed.error();
  if (first_not_below < records && at == uid) {
    found = first_not_below + 1;  // the exact UID, for every match
  } else if (match == UID_NOT_BELOW) {
    if (first_not_below < records) found = first_not_below + 1;
  } else if (match == UID_NOT_ABOVE) {
    // The record before holds the last UID below uid; a record that holds
    // no UID (0) is no message.
    if (first_not_below > 0) {
      const uint32_t before = uid_at(first_not_below - 1);
      if (!failed.ok()) return failed.error();
      if (before != 0) found = first_not_below;
    }
  }
  return found;
}

Result<uint32_t> SquishArea::high_water() {
  return uid_to_number(fields_.high_water_mark, UID_NOT_ABOVE);
}

// The mark is held as a UID, so it stays on the same message when earlier
// messages are deleted and the numbers shift. It reaches the file with the
// next merge of the base header. A number without a message clears the
// mark; a message whose index record cannot be read fails, rather than
// clearing the mark unasked.
Status SquishArea::set_high_water(uint32_t number) {
  if (number == 0 || number > fields_.message_count) {
    fields_.high_water_mark = 0;
    return Status();
  }
  IndexRecord record;
  Status read = read_index_record(number - 1, record);
  if (!read.ok() && read.error().kind() != ErrorKind::NONE) return read;
  fields_.high_water_mark = read.ok() ? record.message_uid : 0;
  return Status();
}

// Squish numbers run from 1 to the message count without gaps.
Result<uint32_t> SquishArea::next_number(uint32_t number) {
  return number < fields_.message_count ? number + 1 : 0u;
}

Result<uint32_t> SquishArea::previous_number(uint32_t number) {
  if (number == 0 || number > fields_.message_count) {
    return fields_.message_count;
  }
  return number - 1;
}

// ---- headers alone ---------------------------------------------------------

// The frame through the index, as open_message finds a message by number,
// and of it only the message header and the control information. Under the
// lock they are decoded where the read-ahead holds them; else (or for
// control information longer than the read-ahead's piece brought along)
// one read brings a frame whose control information is short. The
// position stays where it is.
Result<bool> SquishArea::read_header(uint32_t number, HeaderRead& out) {
  if (number > HIGHEST_NUMBER) return false;
  IndexRecord record;
  FrameHeader frame;
  Result<const uint8_t*> held = header_in_ahead(number, record, frame);
  if (!held.ok()) return held.error();
  const uint8_t* body = *held;
  uint32_t control_held = frame.control_size;
  if (body == nullptr) {
    Result<const uint8_t*> read =
        read_header_bytes(number, record, frame, control_held);
    if (!read.ok()) return read.error();
    body = *read;
  }
  read_header_image(body, *out.header);
  const uint32_t control = frame.control_size;
  if (control != 0 && frame.frame_kind != KIND_MESSAGE_FRAME) {
    return Error(ErrorKind::BAD_FILE).set_file(data_name_);
  }
  const char* entries = reinterpret_cast<const char*>(body + MESSAGE_HEADER_SIZE);
  out.control->assign(entries, strnlen(entries, control_held));
  out.uid = record.message_uid;
  // read_frame_header has made sure that the control information lies
  // inside the used part.
  out.text_length = frame.used_length - MESSAGE_HEADER_SIZE - control;
  return true;
}

// Message `number`'s header and control information where the read-ahead
// holds them (under the lock), through its index record: the message
// header's first byte, with the record and the frame header; null where
// the read-ahead does not hold them whole.
Result<const uint8_t*> SquishArea::header_in_ahead(uint32_t number,
                                                   IndexRecord& record,
                                                   FrameHeader& frame) {
  if (number == 0 || !ahead_serves()) return nullptr;
  if (Status read = read_index_record(number - 1, record); !read.ok()) {
    return read.error();
  }
  const uint32_t skip = header_.frame_header_size;
  SpanRead span;
  bool served = false;
  const Status read = read_frame_in_ahead(
      record.frame_offset, frame, skip + MESSAGE_HEADER_SIZE + HEADER_CONTROL_ROOM,
      span, served);
  if (served && !read.ok()) return read.error();
  if (!served || span.in_ahead == nullptr ||
      span.body < MESSAGE_HEADER_SIZE + frame.control_size) {
    return nullptr;
  }
  return span.in_ahead + skip;
}

// The message header and control information of message `number`, read
// into header_room_ through find_message: one read for a frame whose
// control information is short, a second for the rest. control_held is
// how much of the control information the room holds, a zero after it.
Result<const uint8_t*> SquishArea::read_header_bytes(uint32_t number,
                                                      IndexRecord& record,
                                                      FrameHeader& frame,
                                                      uint32_t& control_held) {
  const uint32_t skip = header_.frame_header_size;
  const bool together = skip <= FRAME_HEADER_SIZE + SPAN_HEADER_GAP;
  header_room_.resize(together ? skip + MESSAGE_HEADER_SIZE + HEADER_CONTROL_ROOM
                               : 0);
  uint32_t offset = 0, got = 0;
  if (Status found = find_message(number, false, offset, &record, frame,
                                  header_room_.data(),
                                  static_cast<uint32_t>(header_room_.size()), &got);
      !found.ok()) {
    return found.error();
  }
  control_held = frame.control_size;
  const uint32_t needed = MESSAGE_HEADER_SIZE + frame.control_size;
  if (got < needed) {
    const uint64_t body = uint64_t{offset} + skip;
    const uint32_t held = bytes_held_from(body, needed, got);
    control_held = held - MESSAGE_HEADER_SIZE;
    header_room_.resize(uint64_t{skip} + held + 1);
    Result<size_t> more = area_read(SQUISH_DATA, header_room_.data() + skip + got,
                                    held - got, body + got);
    if (!more.ok()) return Error(more.error()).set_kind(ErrorKind::BAD_FILE);
    // A file cut short meanwhile reads as zeros, as a read of the message
    // would.
    std::memset(header_room_.data() + skip + got + *more, 0,
                held + 1 - got - *more);
  }
  return header_room_.data() + skip;
}

// Of `needed` bytes at `at`, of which `got` are read already, the count worth
// room: all of them, or where they run past the end of the data file only
// those it holds (never fewer than a message header). A frame's lengths may
// claim gigabytes the file does not have, by damage or because its unused
// capacity was never written; past the end the control information ends,
// as it does at the zeros a read there gives, so nothing is lost by not
// making room for them.
uint32_t SquishArea::bytes_held_from(uint64_t at, uint32_t needed,
                                     uint32_t got) {
  Result<uint64_t> end = area_size(SQUISH_DATA);
  if (!end.ok() || at + needed <= *end) return needed;
  const uint64_t in_file = *end > at ? *end - at : 0;
  const uint64_t least = got > MESSAGE_HEADER_SIZE ? got : MESSAGE_HEADER_SIZE;
  return static_cast<uint32_t>(in_file > least ? in_file : least);
}

}  // namespace quillet
