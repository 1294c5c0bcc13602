// Creating and writing messages: open_message in create mode,
// write_message, the choice of a frame, close_message.
//
// A first write fills its frame before anything points to it: header,
// control information and text go into a frame that is still free (or lies
// past data_end), then the index record is written, and only then is the
// frame taken off the free chain and linked into the message chain. A write
// that fails on the way (disk full, an unwritable index) therefore leaves
// the chains, the index and the counters as they were.
#include <cstring>
#include <new>

#include "msgbase/file_services.h"
#include "msgbase/message_header.h"
#include "msgbase/msgbase.h"
#include "squish/squish_area.h"
#include "squish/squish_format.h"

namespace quillet {

namespace {

int bad_file() {
  api_error = ERR_BAD_FILE;
  return -1;
}

// Writes consecutive parts of a frame, moving the file only when it is not
// already where the next part goes.
struct PartWriter {
  FileHandle file;
  int64_t position = -1;

  bool put(uint64_t at, const void* bytes, size_t count) {
    if (position != static_cast<int64_t>(at)) {
      if (file_seek(file, at) != static_cast<int64_t>(at)) return false;
    }
    const int64_t written = far_write(file, bytes, count);
    position = written < 0 ? -1 : static_cast<int64_t>(at) + written;
    return written == static_cast<int64_t>(count);
  }
};

// Parts put together for one write stay below this size; larger messages
// go in one write per part, which costs little next to their bytes.
constexpr size_t ONE_WRITE_LIMIT = 1u << 20;

// Header (when given), control information (first write only) and text of
// a message into its frame. Sets control_bytes on a first write and adds
// the text to text_written; the text stops at `limit` bytes. With
// frame_first (a new frame past data_end, which nothing points to yet) the
// frame header goes in front, in the same write when the parts are small.
int write_parts(AreaHandle* area, SquishMessageData* m, bool first,
                const MessageHeader* header, const char* text,
                uint32_t text_length, uint32_t control_length,
                const char* control, uint32_t limit,
                const FrameHeader* frame_first = nullptr) {
  SquishAreaData* data = squish_data(area);
  PartWriter writer{data->data_file};
  const uint64_t frame_at = m->frame_offset;
  uint64_t pos = frame_at + data->frame_header_size;
  if (!first || control == nullptr) control_length = 0;
  uint32_t count = 0;
  if (text != nullptr) {
    const uint32_t written = first ? 0 : m->text_written;
    const uint32_t room = limit > written ? limit - written : 0;
    count = text_length < room ? text_length : room;
  }

  uint8_t frame_image[FRAME_HEADER_SIZE];
  if (frame_first != nullptr) {
    FrameHeader frame = *frame_first;
    frame.frame_id = SQUISH_FRAME_ID;
    encode_frame_header(frame, frame_image);
    const size_t total = FRAME_HEADER_SIZE + MESSAGE_HEADER_SIZE +
                         static_cast<size_t>(control_length) + count;
    bool together = header != nullptr &&
                    data->frame_header_size == FRAME_HEADER_SIZE &&
                    total <= ONE_WRITE_LIMIT;
    if (together) {
      try {
        data->write_buffer.resize(total);
      } catch (const std::bad_alloc&) {
        together = false;
      }
    }
    if (together) {
      uint8_t* out = data->write_buffer.data();
      std::memcpy(out, frame_image, FRAME_HEADER_SIZE);
      encode_message_header(*header, out + FRAME_HEADER_SIZE);
      out += FRAME_HEADER_SIZE + MESSAGE_HEADER_SIZE;
      if (control_length != 0) std::memcpy(out, control, control_length);
      if (count != 0) std::memcpy(out + control_length, text, count);
      if (!writer.put(frame_at, data->write_buffer.data(), total)) {
        api_error = ERR_NO_SPACE;
        return -1;
      }
      m->control_bytes = control_length;
      m->text_written = count;
      remember_frame(data, m->frame_offset, frame);
      return 0;
    }
    if (!writer.put(frame_at, frame_image, FRAME_HEADER_SIZE)) {
      api_error = ERR_NO_SPACE;
      return -1;
    }
    remember_frame(data, m->frame_offset, frame);
  }

  if (header != nullptr) {
    uint8_t image[MESSAGE_HEADER_SIZE];
    encode_message_header(*header, image);
    if (!writer.put(pos, image, MESSAGE_HEADER_SIZE)) {
      api_error = ERR_NO_SPACE;
      return -1;
    }
  }
  pos += MESSAGE_HEADER_SIZE;
  if (first) {
    if (control_length != 0 && !writer.put(pos, control, control_length)) {
      api_error = ERR_NO_SPACE;
      return -1;
    }
    m->control_bytes = control_length;
    m->text_written = 0;
  }
  pos += m->control_bytes + m->text_written;
  if (count != 0) {
    if (!writer.put(pos, text, count)) {
      api_error = ERR_NO_SPACE;
      return -1;
    }
    m->text_written += count;
  }
  return 0;
}

uint32_t hash_of(const MessageHeader* header) {
  if (header == nullptr) return 0;
  return to_hash_of(header->to, sizeof header->to, header->attributes);
}

// The first write of a message, under the record lock.
int first_write(AreaHandle* area, MessageHandle* message,
                const MessageHeader* header, const char* text,
                uint32_t text_length, uint32_t total_length,
                uint32_t control_length, const char* control) {
  SquishAreaData* data = squish_data(area);
  SquishMessageData* m = squish_message(message);
  const uint16_t saved_error = api_error;
  m->declared_length = total_length;

  FrameChoice choice;
  if (allocate_frame(area, message, total_length, control_length, &choice) !=
      0) {
    return -1;
  }
  // allocate_frame may have killed the handle (its files could not be
  // reopened); nothing is left to write to.
  if (area->magic[0] != AREA_MAGIC_0) return -1;

  const uint32_t need = total_length + control_length +
                        static_cast<uint32_t>(MESSAGE_HEADER_SIZE);
  if (m->message_number == 0) m->message_number = area->message_count + 1;
  uint32_t old_offset = 0;
  IndexRecord old_record;
  FrameHeader* old = nullptr;
  if (m->message_number != area->message_count + 1) {
    old = find_message(area, m->message_number, 0, &old_offset, &old_record);
    if (old == nullptr) {
      // Gone since the message was opened: it becomes a new one.
      m->message_number = area->message_count + 1;
      api_error = saved_error;
    }
  }

  // A sound index holds a record for every message counted; a new record
  // goes right after them. A count beyond the index is damage, and trusting
  // it would write the record far past the index's end.
  if (old == nullptr) {
    const uint64_t byte =
        static_cast<uint64_t>(area->message_count) * INDEX_RECORD_SIZE;
    const int64_t held = data->index_cache != nullptr
                             ? static_cast<int64_t>(data->index_used)
                             : file_size(data->index_file);
    if (held < 0 || byte > static_cast<uint64_t>(held)) return bad_file();
  }

  // Every frame whose links this write will rewrite is read first, so that
  // a damaged neighbour stops the write before anything is changed.
  FrameHeader scratch;
  const struct {
    uint32_t offset;
    uint16_t kind;
  } neighbours[] = {
      {old != nullptr ? old->prev_offset : data->message_chain_tail,
       KIND_MESSAGE_FRAME},
      {old != nullptr ? old->next_offset : 0u, KIND_MESSAGE_FRAME},
      {choice.from_free_chain ? choice.header.prev_offset : 0u,
       KIND_FREE_FRAME},
      {choice.from_free_chain ? choice.header.next_offset : 0u,
       KIND_FREE_FRAME}};
  for (const auto& n : neighbours) {
    if (n.offset == 0) continue;
    if (read_frame_header(area, n.offset, &scratch) != 0 ||
        scratch.frame_kind != n.kind) {
      delete old;
      return bad_file();
    }
  }

  const uint32_t offset = choice.offset;
  // The new frame's header, complete before anything is written.
  FrameHeader frame;
  frame.frame_capacity =
      choice.from_free_chain ? choice.header.frame_capacity : need;
  frame.used_length = need;
  frame.control_size = control != nullptr ? control_length : 0;
  frame.frame_kind = KIND_MESSAGE_FRAME;
  frame.next_offset = old != nullptr ? old->next_offset : 0;
  frame.prev_offset =
      old != nullptr ? old->prev_offset : data->message_chain_tail;

  if (choice.joined) {
    // The body below runs over the headers of the frames the run took in;
    // the join is written first, so that the free chain stays sound should
    // the write fail half way.
    FrameHeader run = choice.header;
    run.frame_kind = KIND_FREE_FRAME;
    if (write_frame_header(area, offset, &run) != 0 ||
        set_prev_link(area, run.next_offset, &scratch, offset) != 0) {
      delete old;
      return bad_file();
    }
    if (choice.absorbed_tail) data->free_chain_tail = offset;
    choice.absorbed_tail = false;
    choice.joined = false;
    forget_known_frames(data);  // the absorbed headers are overwritten
  }
  m->frame_offset = offset;
  // A frame past data_end gets its header with its parts: nothing points
  // to it until it is linked below. A free frame keeps its free header until
  // it has left the free chain.
  const bool appended = !choice.from_free_chain;
  if (write_parts(area, m, true, header, text, text_length, control_length,
                  control, m->declared_length,
                  appended ? &frame : nullptr) != 0) {
    m->frame_offset = 0;
    delete old;
    return -1;
  }

  // The index record first: until the frame is linked below, a failure here
  // leaves nothing to undo.
  IndexRecord record;
  uint32_t position;
  if (old != nullptr) {
    record = old_record;  // a replaced message keeps its UID
    record.frame_offset = offset;
    if (header != nullptr) record.to_hash = hash_of(header);
    position = m->message_number - 1;
  } else {
    record.frame_offset = offset;
    record.message_uid = data->next_uid;
    record.to_hash = hash_of(header);
    position = area->message_count;
  }
  if (write_index_record(area, record, position) != 0) {
    m->frame_offset = 0;
    delete old;
    return bad_file();
  }

  // Take the frame: off the free chain, or past data_end.
  if (choice.from_free_chain) {
    const uint32_t prev = choice.header.prev_offset;
    const uint32_t next = choice.header.next_offset;
    if (data->free_chain_head == offset) data->free_chain_head = next;
    if (data->free_chain_tail == offset || choice.absorbed_tail) {
      data->free_chain_tail = prev;
    }
    set_next_link(area, prev, &scratch, next);
    set_prev_link(area, next, &scratch, prev);
  } else {
    data->data_end = offset + data->frame_header_size + need;
  }

  if (old != nullptr) {
    int failed = appended ? 0 : write_frame_header(area, offset, &frame);
    if (failed == 0) {
      failed = set_next_link(area, old->prev_offset, &scratch, offset);
    }
    if (failed == 0) {
      failed = set_prev_link(area, old->next_offset, &scratch, offset);
    }
    if (failed == 0) {
      for (uint32_t* field :
           {&data->message_chain_head, &data->message_chain_tail,
            &data->cursor_frame, &data->cursor_next, &data->cursor_prev}) {
        if (*field == old_offset) *field = offset;
      }
      failed = put_on_free_chain(area, old_offset, old);
    }
    delete old;
    if (failed != 0) {
      // Frame headers that cannot be read or written: the index at least
      // goes back to the frame it named.
      write_index_record(area, old_record, position);
      return bad_file();
    }
  } else {
    const uint32_t tail = data->message_chain_tail;
    if ((!appended && write_frame_header(area, offset, &frame) != 0) ||
        set_next_link(area, tail, &scratch, offset) != 0) {
      // The frame was taken but cannot join the message chain: it goes
      // back to the free chain so that chains, index and counters agree.
      if (tail != 0) set_next_link(area, tail, &scratch, 0);
      put_on_free_chain(area, offset, &frame);
      write_index_record(area, IndexRecord(), position);
      m->frame_offset = 0;
      return bad_file();
    }
    data->message_chain_tail = offset;
    if (data->message_chain_head == 0) data->message_chain_head = offset;
    // A reader standing after the last message sees the new one as next.
    if (data->cursor_next == 0) data->cursor_next = offset;
    area->message_count += 1;
    area->highest_message += 1;
  }
  // A replacement, too, uses up a UID.
  data->next_uid += 1;
  // The index record must be on the device before the base header that
  // counts it: after a power loss a header may count fewer records than the
  // index holds (the extra record lies past the count and means nothing),
  // never more. The data file's commit in the merge covers the frame. Under
  // lock_area the record is in the cached index, which unlock_area commits
  // before its own merge. Like the merge's own commit, a failure here is
  // not the write's: the message is linked and counted already.
  if (data->index_cache == nullptr) commit_file(data->index_file);
  merge_base_header(area, 0);
  api_error = saved_error;
  return 0;
}

}  // namespace

MessageHandle* new_squish_message(AreaHandle* area, uint16_t mode) {
  auto* message = new (std::nothrow) MessageHandle();
  auto* m = new (std::nothrow) SquishMessageData();
  if (message == nullptr || m == nullptr) {
    delete message;
    delete m;
    api_error = ERR_NO_MEMORY;
    return nullptr;
  }
  m->open_mode = mode;
  message->area = area;
  message->magic[0] = MESSAGE_MAGIC_0;
  message->magic[1] = MESSAGE_MAGIC_1;
  message->store_data = m;
  squish_data(area)->open_messages += 1;
  return message;
}

MessageHandle* squish_open_message(AreaHandle* area, uint16_t mode,
                                   uint32_t number) {
  if (check_area_handle(area) != 0) return nullptr;
  if (mode != OPEN_CREATE) {
    return squish_open_existing_message(area, mode, number);
  }
  if (static_cast<int32_t>(number) < 0 || number > area->message_count) {
    api_error = ERR_NOT_FOUND;
    return nullptr;
  }
  MessageHandle* message = new_squish_message(area, OPEN_CREATE);
  if (message == nullptr) return nullptr;
  squish_message(message)->message_number = number;
  return message;
}

int allocate_frame(AreaHandle* area, MessageHandle* message,
                   uint32_t total_length, uint32_t control_length,
                   FrameChoice* choice) {
  SquishAreaData* data = squish_data(area);
  const uint64_t need = static_cast<uint64_t>(total_length) + control_length +
                        MESSAGE_HEADER_SIZE;

  if (!area->locked) {
    // Refresh: both files are closed and opened again, and the header is
    // re-read, so that chain ends, data_end, the free chain and the
    // counters are what other writers left.
    //
    // The record lock is an open-file-description lock on byte 0 of the
    // data file. It belongs to the description, not to the process:
    // closing the old data file drops it, and while the old description
    // still held it, the new one could not take it (the process would wait
    // on itself). So the old file is closed first, the files are reopened,
    // and the lock is taken again on the new data file before a single
    // byte is read from it. Another writer may slip in between; that is
    // harmless, because everything this write builds on is read after the
    // lock is back, and the lock is then held until the index record and
    // the base header are written.
    const uint32_t holds = data->lock_count;
    file_close(data->data_file);
    file_close(data->index_file);
    data->data_file = data->index_file = NO_FILE;
    data->lock_count = 0;
    uint16_t mode = AREA_OPEN_EXISTING;
    if (open_area_files(area, &mode) != 0) {
      // Without its files the handle is dead: every later call fails the
      // handle check.
      area->magic[0] = area->magic[1] = 0;
      return -1;
    }
    if (holds > 0) {
      if (lock_byte_zero(data->data_file, area_lock_wait_ms) != 1) {
        return bad_file();
      }
      data->lock_count = holds;
    }
    if (merge_base_header(area, 0) != 0) return bad_file();
  }

  // Purge: a new message (never a replacement) first makes room under the
  // message limit, keeping the first purge_skip messages.
  const bool is_new = message == nullptr ||
                      squish_message(message)->message_number == 0;
  if (data->message_limit != 0 && is_new) {
    bool locked_here = false;
    while (static_cast<uint64_t>(area->message_count) + 1 >
           data->message_limit) {
      if (!area->locked && !locked_here) {
        const uint16_t saved = api_error;
        locked_here = squish_lock_area(area) == 0;
        api_error = saved;
      }
      if (squish_kill_message(area, data->purge_skip + 1) != 0) {
        if (locked_here) {
          const uint16_t code = api_error;
          squish_unlock_area(area);
          api_error = code;
        }
        return -1;
      }
    }
    if (locked_here) squish_unlock_area(area);
  }

  // A data_end inside the base header would put the next frame on top of
  // it.
  if (data->data_end < BASE_HEADER_SIZE) return bad_file();

  // First fit on the free chain, joining free neighbours that lie right
  // behind one another. No chain in a sound file has more frames than fit
  // in it; a walk that takes more steps has gone round a loop. The bound is
  // the file's own length, not data_end: every frame on the chain has its
  // header read from the file, and a damaged data_end must not stretch the
  // walk round a loop into millions of steps.
  const uint32_t fhs = data->frame_header_size;
  uint64_t steps_left = 0;
  if (data->free_chain_head != 0) {
    const int64_t length = file_size(data->data_file);
    steps_left =
        length > 0 ? static_cast<uint64_t>(length) / FRAME_HEADER_SIZE + 1 : 1;
  }
  auto usable_free_frame = [&](uint32_t at, FrameHeader* h) {
    if (steps_left == 0) return false;
    --steps_left;
    if (at < BASE_HEADER_SIZE || at >= data->data_end) return false;
    if (read_frame_header(area, at, h) != 0) return false;
    if (h->frame_kind != KIND_FREE_FRAME) return false;
    return static_cast<uint64_t>(at) + fhs + h->frame_capacity <=
           data->data_end;
  };
  uint32_t f = data->free_chain_head;
  while (f != 0) {
    FrameHeader h;
    if (!usable_free_frame(f, &h)) return bad_file();
    uint64_t capacity = h.frame_capacity;
    uint32_t last_absorbed = 0;
    while (capacity < need &&
           static_cast<uint64_t>(f) + fhs + capacity == h.next_offset) {
      FrameHeader n;
      if (!usable_free_frame(h.next_offset, &n)) return bad_file();
      last_absorbed = h.next_offset;
      capacity += fhs + n.frame_capacity;
      h.next_offset = n.next_offset;
    }
    if (capacity >= need) {
      h.frame_capacity = static_cast<uint32_t>(capacity);
      choice->offset = f;
      choice->header = h;
      choice->from_free_chain = true;
      choice->joined = last_absorbed != 0;
      choice->absorbed_tail =
          last_absorbed != 0 && last_absorbed == data->free_chain_tail;
      return 0;
    }
    // A joined run that does not fit stays as separate free frames.
    f = h.next_offset;
  }

  if (static_cast<uint64_t>(data->data_end) + fhs + need > UINT32_MAX) {
    api_error = ERR_NO_SPACE;  // the format's 32-bit offsets are used up
    return -1;
  }
  choice->offset = data->data_end;
  choice->header = FrameHeader();
  choice->from_free_chain = false;
  choice->joined = false;
  choice->absorbed_tail = false;
  return 0;
}

int16_t squish_write_message(MessageHandle* message, uint16_t append,
                             const MessageHeader* header, const char* text,
                             uint32_t text_length, uint32_t total_length,
                             uint32_t control_length, const char* control) {
  if (check_message_handle(message) != 0) return FAILED;
  AreaHandle* area = message->area;
  if (check_area_handle(area) != 0) return FAILED;
  SquishMessageData* m = squish_message(message);

  if (control == nullptr) control_length = 0;
  if (text == nullptr) text_length = 0;
  if (text_length == 0) text = nullptr;
  if (control_length == 0) control = nullptr;

  // A message opened for reading can have only its header and text
  // rewritten, from the start of the text and within the text it has.
  uint32_t limit = m->declared_length;
  if (m->open_mode != OPEN_CREATE) {
    m->text_written = 0;
    m->written_through = true;  // the bytes read at open are stale now
    append = 1;
    limit = m->text_size;
  }
  if (control_length != 0) {
    // A control text shorter than its length is stored with its NUL.
    const size_t measured = strnlen(control, control_length);
    if (measured < control_length) {
      control_length = static_cast<uint32_t>(measured) + 1;
    }
  }

  if (append != 0) {
    // Without a first write there is no frame: the text would land in the
    // base header.
    if (m->frame_offset == 0) {
      api_error = ERR_BAD_ARGUMENT;
      return FAILED;
    }
    return write_parts(area, m, false, header, text, text_length, 0, nullptr,
                       limit) == 0
               ? 0
               : FAILED;
  }

  if (static_cast<uint64_t>(total_length) + control_length +
          MESSAGE_HEADER_SIZE > UINT32_MAX) {
    api_error = ERR_BAD_ARGUMENT;  // more than a frame can describe
    return FAILED;
  }
  // Every first write holds the record lock, also inside lock_area (then it
  // only counts): if the cached index has to be given up on the way, the
  // lock_area hold ends but this write's hold keeps the area guarded.
  if (take_area_lock(area) != 1) return FAILED;
  const int result = first_write(area, message, header, text, text_length,
                                 total_length, control_length, control);
  if (area->magic[0] == AREA_MAGIC_0) {
    const uint16_t code = api_error;
    drop_area_lock(area);
    api_error = code;
  }
  return result == 0 ? 0 : FAILED;
}

int16_t squish_close_message(MessageHandle* message) {
  if (check_message_handle(message) != 0) return FAILED;
  AreaHandle* area = message->area;
  SquishMessageData* m = squish_message(message);
  SquishAreaData* data = squish_data(area);
  if (m->open_mode == OPEN_CREATE && m->frame_offset != 0 &&
      m->text_written < m->declared_length &&
      area->magic[0] == AREA_MAGIC_0) {
    // The last byte of the declared text, so that the data file covers the
    // whole message even when less text was written.
    const uint64_t last = static_cast<uint64_t>(m->frame_offset) +
                          data->frame_header_size + MESSAGE_HEADER_SIZE +
                          m->control_bytes + m->declared_length - 1;
    const uint8_t zero = 0;
    if (file_seek(data->data_file, last) == static_cast<int64_t>(last)) {
      far_write(data->data_file, &zero, 1);
    }
  }
  data->open_messages -= 1;
  delete m->frame_copy;
  message->magic[0] = message->magic[1] = 0;
  delete m;
  delete message;
  return 0;
}

}  // namespace quillet
