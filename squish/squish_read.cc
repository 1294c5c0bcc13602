// Reading Squish areas: open_message for existing messages, read_message,
// text positions, number and UID conversion and the high-water mark.
//
// The area keeps a position: the current message's number and three frame
// offsets (cursor_frame, cursor_next, cursor_prev) taken from the current
// frame's header. Requests for the current, next or previous message (and
// explicit numbers next to the current one) follow those offsets, so that
// walking an area in either direction reads one frame header per message
// and never the index. Other numbers are looked up through the index.
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "msgbase/coding.h"
#include "msgbase/file_services.h"
#include "msgbase/message_header.h"
#include "msgbase/msgbase.h"
#include "squish/squish_area.h"
#include "squish/squish_format.h"

namespace quillet {

namespace {

// How a request for a message was served.
enum class Route { current, next, previous, index };

// A walk forward can stand at no higher number than the frames the data
// file holds: every frame carries at least a message header, and only the
// last one may run past the file's end (a message still being written). A
// walk that claims to go further has gone round a cyclic chain. The bound
// is the file's own size, not data_end: a damaged base header can put
// data_end anywhere.
bool more_frames_fit(AreaHandle* area, uint32_t number) {
  const SquishAreaData* data = squish_data(area);
  // A sound area holds message_count frames below data_end; that settles
  // nearly every step without asking the file, and one damaged field of the
  // two is not enough to let a loop run on.
  uint64_t cheap =
      data->data_end > BASE_HEADER_SIZE
          ? (data->data_end - BASE_HEADER_SIZE) / MESSAGE_HEADER_SIZE
          : 0;
  if (cheap > area->message_count) cheap = area->message_count;
  if (number <= cheap) return true;
  const int64_t size = file_size(data->data_file);
  if (size < static_cast<int64_t>(BASE_HEADER_SIZE)) return false;
  return number <= (static_cast<uint64_t>(size) - BASE_HEADER_SIZE) /
                           MESSAGE_HEADER_SIZE +
                       1;
}

// One stretch of the data file that read_message places in a buffer.
struct Part {
  uint64_t at;
  uint8_t* into;
  uint32_t length;
  uint32_t got;  // bytes that arrived
};

// Header, control information and text lie one after another in the frame,
// so a read of a whole message that the bytes read at open do not cover is
// one read into a scratch buffer, split up afterwards, instead of three.
// Parts far apart (a piece from deep inside a long text together with the
// header) are read one by one. false on a failed read; a short read at the
// end of the file is not a failure.
constexpr uint64_t GATHER_GAP_LIMIT = 4096;
constexpr uint64_t GATHER_SPAN_LIMIT = 1u << 20;

bool read_one(FileHandle file, Part& part) {
  const int64_t got = far_read_at(file, part.into, part.length, part.at);
  if (got < 0) return false;
  part.got = static_cast<uint32_t>(got);
  return true;
}

bool read_parts(FileHandle file, Part* parts, size_t count) {
  if (count == 0) return true;
  if (count == 1) return read_one(file, parts[0]);
  // The parts come in file order and do not overlap.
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
      if (!read_one(file, parts[i])) return false;
    }
    return true;
  }
  const int64_t got = far_read_at(file, span.data(), span.size(), start);
  if (got < 0) return false;
  const uint64_t arrived = start + static_cast<uint64_t>(got);
  for (size_t i = 0; i < count; ++i) {
    Part& part = parts[i];
    const uint64_t part_end =
        arrived < part.at + part.length ? arrived : part.at + part.length;
    part.got =
        part_end > part.at ? static_cast<uint32_t>(part_end - part.at) : 0;
    if (part.got != 0) {
      std::memcpy(part.into, span.data() + (part.at - start), part.got);
    }
  }
  return true;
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

// Room for a frame header and the body bytes to read behind it; none when
// the frame header size leaves a gap not worth reading or no memory is to
// be had (the message is then read from the file as it is asked for).
std::unique_ptr<uint8_t[]> span_buffer(const SquishAreaData* data,
                                       uint32_t* length) {
  *length = 0;
  if (data->frame_header_size > FRAME_HEADER_SIZE + SPAN_HEADER_GAP) {
    return nullptr;
  }
  uint32_t body = data->span_hint != 0 ? data->span_hint : SPAN_FIRST;
  if (body > SPAN_LARGEST) body = SPAN_LARGEST;
  const uint32_t total = data->frame_header_size + body;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[total]);
  if (buffer != nullptr) *length = total;
  return buffer;
}

// Serves the start of a part from the bytes read at open: copies what they
// cover and leaves the part describing the rest. The count served.
uint32_t serve_from_span(const SquishMessageData* m, uint64_t body,
                         Part& part) {
  if (part.at < body) return 0;
  const uint64_t from = part.at - body;
  if (from >= m->span_body) return 0;
  const uint64_t held = m->span_body - from;
  const uint32_t n =
      part.length < held ? part.length : static_cast<uint32_t>(held);
  std::memcpy(part.into, m->span.get() + m->span_skip + from, n);
  part.at += n;
  part.into += n;
  part.length -= n;
  return n;
}

uint32_t index_uid(const uint8_t* cache, uint32_t position) {
  return get_u32(cache + INDEX_RECORD_SIZE * position + INDEX_MESSAGE_UID);
}

}  // namespace

AreaMark area_mark(const AreaHandle* area) {
  const SquishAreaData* data = squish_data(area);
  AreaMark mark;
  mark.next_uid = data->next_uid;
  mark.message_count = area->message_count;
  mark.free_chain_head = data->free_chain_head;
  mark.free_chain_tail = data->free_chain_tail;
  mark.read_opens = data->read_opens;
  return mark;
}

MessageHandle* squish_open_existing_message(AreaHandle* area, uint16_t mode,
                                            uint32_t number) {
  if (check_area_handle(area)) return nullptr;
  SquishAreaData* data = squish_data(area);
  if (number == 0) {
    api_error = ERR_NOT_FOUND;
    return nullptr;
  }
  const uint32_t current_frame = data->cursor_frame;
  if (number == NUMBER_CURRENT && current_frame == 0) {
    api_error = ERR_NOT_FOUND;
    return nullptr;
  }

  Route route;
  uint32_t frame = 0;
  if (number == NUMBER_CURRENT || number == area->current_message) {
    route = Route::current;
    frame = data->cursor_frame;
  } else if (number == NUMBER_NEXT || number == area->current_message + 1) {
    route = Route::next;
    frame = data->cursor_next;
  } else if (number == NUMBER_PREVIOUS || number == area->current_message - 1) {
    route = Route::previous;
    frame = data->cursor_prev;
  } else {
    route = Route::index;
  }

  // The frame header and, in the same read, the start of the message.
  uint32_t span_length = 0;
  std::unique_ptr<uint8_t[]> span = span_buffer(data, &span_length);
  uint32_t span_body = 0;
  FrameHeader* copy = nullptr;
  if (route == Route::index) {
    IndexRecord record;
    copy = find_message_with_body(area, number, 0, &frame, &record,
                                  span.get(), span_length, &span_body);
    if (copy == nullptr) return nullptr;
  } else {
    if (frame == 0) {
      if (route == Route::previous) {
        // Stepping back from the first message leaves the area before it,
        // so that the next request for the following message opens message 1.
        data->cursor_next = data->message_chain_head;
        data->cursor_prev = 0;
        data->cursor_frame = 0;
        area->current_message = 0;
      }
      api_error = ERR_NOT_FOUND;
      return nullptr;
    }
    if (frame == current_frame && route != Route::current) {
      // The chain leads from the current frame back to itself.
      api_error = ERR_BAD_ARGUMENT;
      return nullptr;
    }
    // A chain that goes on past the first message or past what the file
    // can hold is cyclic; stepping along it would never end.
    if ((route == Route::previous && area->current_message <= 1) ||
        (route == Route::next &&
         !more_frames_fit(area, area->current_message + 1))) {
      api_error = ERR_BAD_FILE;
      return nullptr;
    }
    copy = new (std::nothrow) FrameHeader;
    if (copy == nullptr) {
      api_error = ERR_NO_MEMORY;
      return nullptr;
    }
    if (read_frame_with_body(area, frame, copy, span.get(), span_length,
                             &span_body) != 0) {
      delete copy;
      return nullptr;
    }
  }
  MessageHandle* message = new_squish_message(area, mode);
  if (message == nullptr) {
    delete copy;
    return nullptr;
  }

  // The position moves only once the message is known to be readable, so a
  // damaged frame leaves the caller where it was.
  SquishMessageData* m = squish_message(message);
  switch (route) {
    case Route::current:
      m->message_number = NUMBER_CURRENT;
      break;
    case Route::next:
      area->current_message += 1;
      m->message_number = NUMBER_NEXT;
      break;
    case Route::previous:
      area->current_message -= 1;
      m->message_number = NUMBER_PREVIOUS;
      break;
    case Route::index:
      area->current_message = number;
      m->message_number = number;
      break;
  }
  data->cursor_frame = frame;
  data->cursor_next = copy->next_offset;
  data->cursor_prev = copy->prev_offset;

  m->frame_copy = copy;
  m->frame_offset = frame;
  m->control_bytes = copy->control_size;
  // read_frame_header has made sure that the control information lies
  // inside the used part, so the text length cannot wrap round.
  m->text_size = copy->used_length - MESSAGE_HEADER_SIZE - copy->control_size;
  m->text_position = 0;
  data->read_opens += 1;
  if (span_body != 0) {
    m->span = std::move(span);
    m->span_body = span_body;
    m->span_skip = data->frame_header_size;
    // With another handle open, a write through it could change this
    // frame without anything the mark shows.
    m->span_usable = data->open_messages == 1;
    m->span_mark = area_mark(area);
  }
  data->span_hint = next_span_hint(copy->used_length);
  return message;
}

uint32_t squish_read_message(MessageHandle* message, MessageHeader* header,
                             uint32_t offset, uint32_t count, char* text,
                             uint32_t control_length, char* control) {
  if (check_message_handle(message)) return FAILED_32;
  SquishMessageData* m = squish_message(message);
  // A message being created has no frame on disk to read from yet.
  if (m->open_mode == OPEN_CREATE || m->frame_copy == nullptr) {
    api_error = ERR_BAD_ARGUMENT;
    return FAILED_32;
  }
  SquishAreaData* data = squish_data(message->area);
  const FrameHeader& frame = *m->frame_copy;
  const uint64_t body =
      static_cast<uint64_t>(m->frame_offset) + data->frame_header_size;

  const uint32_t text_length =
      frame.used_length - MESSAGE_HEADER_SIZE - m->control_bytes;
  const uint32_t available = offset < text_length ? text_length - offset : 0;
  if (count > available) count = available;
  // A call that asks for neither text nor control information reads only
  // the header, whatever kind of frame it is.
  const bool wants_body =
      !((text == nullptr || count == 0) && control_length == 0);
  const bool is_message = frame.frame_kind == KIND_MESSAGE_FRAME;

  uint8_t image[MESSAGE_HEADER_SIZE] = {};
  Part parts[3];
  size_t part_count = 0;
  if (header != nullptr) {
    parts[part_count++] = {body, image, MESSAGE_HEADER_SIZE, 0};
  }
  size_t text_part = 3;
  if (wants_body && is_message) {
    m->text_position = offset;
    if (control != nullptr && control_length != 0) {
      const uint32_t wanted =
          m->control_bytes < control_length ? m->control_bytes : control_length;
      parts[part_count++] = {body + MESSAGE_HEADER_SIZE,
                             reinterpret_cast<uint8_t*>(control), wanted, 0};
    }
    if (text != nullptr && count != 0) {
      text_part = part_count;
      parts[part_count++] = {
          body + MESSAGE_HEADER_SIZE + m->control_bytes + m->text_position,
          reinterpret_cast<uint8_t*>(text), count, 0};
    }
  }
  // What the bytes read at open cover is taken from them, the rest from
  // the file.
  uint32_t served[3] = {0, 0, 0};
  Part pending[3];
  size_t pending_count = 0;
  size_t pending_of[3] = {3, 3, 3};
  const bool from_span = m->span_usable && m->span_body != 0 &&
                         !m->written_through &&
                         m->span_skip == data->frame_header_size &&
                         area_mark(message->area) == m->span_mark;
  for (size_t i = 0; i < part_count; ++i) {
    if (from_span) served[i] = serve_from_span(m, body, parts[i]);
    if (parts[i].length != 0) {
      pending_of[i] = pending_count;
      pending[pending_count++] = parts[i];
    }
  }
  const bool read_ok = read_parts(data->data_file, pending, pending_count);
  for (size_t i = 0; i < part_count; ++i) {
    parts[i].got =
        served[i] + (pending_of[i] != 3 ? pending[pending_of[i]].got : 0);
  }

  // The header is filled in also when the frame turns out to be no message
  // frame. Its three names and the date text may fill their fields; they
  // come back cut one short, so that they always end in a NUL, and the
  // names without control codes.
  if (header != nullptr) {
    decode_message_header(image, *header);
    header->from[sizeof header->from - 1] = '\0';
    header->to[sizeof header->to - 1] = '\0';
    header->subject[sizeof header->subject - 1] = '\0';
    header->date_text[sizeof header->date_text - 1] = '\0';
    blank_controls(header->from);
    blank_controls(header->to);
    blank_controls(header->subject);
  }
  if (!read_ok || (wants_body && !is_message)) {
    api_error = ERR_BAD_FILE;
    return FAILED_32;
  }
  if (text_part == 3) return 0;
  const uint32_t got = parts[text_part].got;
  m->text_position += got;
  return got;
}

int16_t squish_set_position(MessageHandle* message, uint32_t position) {
  if (check_message_handle(message)) return FAILED;
  squish_message(message)->text_position = position;
  return 0;
}

uint32_t squish_get_position(MessageHandle* message) {
  if (check_message_handle(message)) return FAILED_32;
  return squish_message(message)->text_position;
}

// These two answer from the handle alone, without the handle test that
// every other operation makes; only a missing handle is guarded against.
uint32_t squish_get_text_length(MessageHandle* message) {
  if (message == nullptr || message->store_data == nullptr) return 0;
  return squish_message(message)->text_size;
}

uint32_t squish_get_control_length(MessageHandle* message) {
  if (message == nullptr || message->store_data == nullptr) return 0;
  return squish_message(message)->control_bytes;
}

uint32_t squish_number_to_uid(AreaHandle* area, uint32_t number) {
  if (check_area_handle(area)) return FAILED_32;
  if (number == 0) return 0;
  IndexRecord record;
  if (read_index_record(area, number - 1, &record) != 0) return 0;
  return record.message_uid;
}

uint32_t squish_uid_to_number(AreaHandle* area, uint32_t uid, uint16_t match) {
  if (check_area_handle(area)) return 0;
  if (uid == 0) return 0;
  SquishAreaData* data = squish_data(area);
  // A locked area holds its index in memory; otherwise the index is read
  // for this call, so that it shows what other programs have stored.
  bool loaded = false;
  if (data->index_cache == nullptr) {
    if (load_index(area) != 0) return 0;
    loaded = true;
  }
  uint32_t records = data->index_used / INDEX_RECORD_SIZE;
  if (records > area->message_count) records = area->message_count;

  // The index is in ascending UID order (new messages get ever larger
  // UIDs, a replaced one keeps its own), so the lookup bisects for the
  // first record whose UID is not below uid; each match rule is answered
  // from there. The records sit 12 bytes apart in a byte image, which no
  // standard search walks without a decoded copy, so the bisection is
  // written out.
  const uint8_t* cache = data->index_cache;
  uint32_t first_not_below = 0;
  for (uint32_t count = records; count > 0;) {
    const uint32_t half = count / 2;
    if (index_uid(cache, first_not_below + half) < uid) {
      first_not_below += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  uint32_t found = 0;
  if (first_not_below < records && index_uid(cache, first_not_below) == uid) {
    found = first_not_below + 1;  // the exact UID, for every match
  } else if (match == UID_NOT_BELOW) {
    if (first_not_below < records) found = first_not_below + 1;
  } else if (match == UID_NOT_ABOVE) {
    // The record before holds the last UID below uid; a record that holds
    // no UID (0) is no message.
    if (first_not_below > 0 && index_uid(cache, first_not_below - 1) != 0) {
      found = first_not_below;
    }
  }
  // The copy was not changed: flush_index writes nothing and drops it.
  if (loaded) flush_index(area);
  return found;
}

uint32_t squish_get_high_water(AreaHandle* area) {
  if (check_area_handle(area)) return 0;
  return squish_uid_to_number(area, area->high_water_mark, UID_NOT_ABOVE);
}

// The mark is held as a UID, so it stays on the same message when earlier
// messages are deleted and the numbers shift. It reaches the file with the
// next merge of the base header.
//
// A number without a message clears the mark; a message whose index record
// cannot be read fails, rather than clearing the mark unasked.
int16_t squish_set_high_water(AreaHandle* area, uint32_t number) {
  if (check_area_handle(area)) return FAILED;
  if (number == 0 || number > area->message_count) {
    area->high_water_mark = 0;
    return 0;
  }
  IndexRecord record;
  const uint16_t saved = api_error;
  api_error = ERR_NONE;
  if (read_index_record(area, number - 1, &record) != 0) {
    if (api_error != ERR_NONE) return FAILED;
    api_error = saved;
    area->high_water_mark = 0;  // a record that holds no message
    return 0;
  }
  api_error = saved;
  area->high_water_mark = record.message_uid;
  return 0;
}

}  // namespace quillet
