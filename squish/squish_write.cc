// Creating and writing messages: open_message in create mode,
// write_message, the choice of a frame, close_message.
//
// A first write fills its frame before anything points to it: header,
// control information and text go into a frame that is still free (or lies
// past data_end), then the index record is written, and only then is the
// frame taken off the free chain and linked into the message chain. A plain
// append goes to the files in that order (squish_change.cc says why that
// order needs no journal); a write that purges, takes a free frame or
// replaces a message is a journaled change, which reaches the files whole
// or not at all. A write that fails on the way leaves the chains, the index
// and the counters as they were.
#include <cstring>
#include <memory>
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

// Writes consecutive parts of a frame at their offsets.
struct PartWriter {
  AreaHandle* area;

  bool put(uint64_t at, const void* bytes, size_t count) {
    return area_write(area, SQUISH_DATA, bytes, count, at);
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
  PartWriter writer{area};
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
      if (!writer.put(frame_at, data->write_buffer.data(), total)) return -1;
      m->control_bytes = control_length;
      m->text_written = count;
      remember_frame(data, m->frame_offset, frame);
      return 0;
    }
    if (!writer.put(frame_at, frame_image, FRAME_HEADER_SIZE)) return -1;
    remember_frame(data, m->frame_offset, frame);
  }

  if (header != nullptr) {
    uint8_t image[MESSAGE_HEADER_SIZE];
    encode_message_header(*header, image);
    if (!writer.put(pos, image, MESSAGE_HEADER_SIZE)) return -1;
  }
  pos += MESSAGE_HEADER_SIZE;
  if (first) {
    if (control_length != 0 && !writer.put(pos, control, control_length)) {
      return -1;
    }
    m->control_bytes = control_length;
    m->text_written = 0;
  }
  pos += m->control_bytes + m->text_written;
  if (count != 0) {
    if (!writer.put(pos, text, count)) return -1;
    m->text_written += count;
  }
  return 0;
}

uint32_t hash_of(const MessageHeader* header) {
  if (header == nullptr) return 0;
  return to_hash_of(header->to, sizeof header->to, header->attributes);
}

// The checks a write relies on before it builds on the area: counts that
// the index can hold, chain ends that are what they claim, the neighbours
// it relinks and the free frame it takes linked as the chains say.
// ERR_BAD_FILE when any fails; nothing has been written then.
int check_before_write(AreaHandle* area, const FrameChoice& choice,
                       const FrameHeader* old, uint32_t old_offset) {
  SquishAreaData* data = squish_data(area);
  const uint32_t count = area->message_count;
  const bool empty = count == 0;
  // Every first write uses up a UID, which must stay below next_uid: at the
  // largest one the area has none left to give (and 0 is none at all).
  if (data->next_uid == 0) return bad_file();
  if (data->next_uid == UINT32_MAX) {
    api_error = ERR_NO_SPACE;
    return -1;
  }
  if (empty != (data->message_chain_head == 0) ||
      empty != (data->message_chain_tail == 0)) {
    return bad_file();
  }
  if (old != nullptr) {
    if (!message_frame_linked(area, old_offset, *old)) return bad_file();
  } else {
    // A sound index holds a record for every message counted; a new record
    // goes right after them. A count beyond the index is damage, and
    // trusting it would write the record far past the index's end.
    const uint64_t byte = uint64_t{count} * INDEX_RECORD_SIZE;
    const int64_t held = data->index_cache != nullptr
                             ? static_cast<int64_t>(data->index_used)
                             : area_size(area, SQUISH_INDEX);
    if (held < 0 || byte > static_cast<uint64_t>(held)) return bad_file();
    // The tail the new frame goes behind ends the chain, lies below
    // data_end and is the last message the index counts.
    if (!empty) {
      FrameHeader tail;
      IndexRecord last;
      const uint32_t at = data->message_chain_tail;
      if (read_frame_header(area, at, &tail) != 0 ||
          tail.frame_kind != KIND_MESSAGE_FRAME || tail.next_offset != 0 ||
          uint64_t{at} + data->frame_header_size + tail.frame_capacity >
              data->data_end ||
          read_index_record(area, count - 1, &last) != 0 ||
          last.frame_offset != at) {
        return bad_file();
      }
    }
  }
  if (choice.from_free_chain) {
    // The free frame taken (and the run joined to it) is linked where the
    // free chain says: from the frame before it, to the frame after the run.
    const uint32_t at = choice.offset;
    const uint32_t last = choice.joined ? choice.last_absorbed : at;
    FrameHeader n;
    const uint32_t prev = choice.header.prev_offset;
    const uint32_t next = choice.header.next_offset;
    if (prev == 0 ? data->free_chain_head != at
                  : read_frame_header(area, prev, &n) != 0 ||
                        n.frame_kind != KIND_FREE_FRAME ||
                        n.next_offset != at) {
      return bad_file();
    }
    if (next == 0 ? data->free_chain_tail != last
                  : read_frame_header(area, next, &n) != 0 ||
                        n.frame_kind != KIND_FREE_FRAME ||
                        n.prev_offset != last) {
      return bad_file();
    }
  }
  return 0;
}

// Takes back a plain append that failed after its index record or its link
// was written: the tail ends the chain again, the record goes (cut off when
// it grew the file), the header goes back to the one on disk when it may
// have been written, and memory to `saved`. When that fails as well, the
// handle is unusable; the next writer's settle_area clears what is left.
void undo_append(AreaHandle* area, const AreaState& saved, uint32_t tail,
                 uint64_t record_byte, int64_t index_before, bool header) {
  SquishAreaData* data = squish_data(area);
  const uint16_t code = api_error;
  bool undone = true;
  FrameHeader scratch;
  if (tail != 0 && set_next_link(area, tail, &scratch, 0) != 0) undone = false;
  if (data->index_cache == nullptr && index_before >= 0) {
    static const uint8_t zeros[INDEX_RECORD_SIZE] = {};
    const bool cut = record_byte >= static_cast<uint64_t>(index_before);
    data->unsynced[SQUISH_INDEX] = true;
    if (cut ? file_set_length(data->index_file,
                              static_cast<uint64_t>(index_before)) != 0
            : !area_write(area, SQUISH_INDEX, zeros, sizeof zeros,
                          record_byte)) {
      undone = false;
    }
    if (area_commit(area, SQUISH_INDEX) != 0) undone = false;
  }
  if (undone && area_commit(area, SQUISH_DATA) != 0) undone = false;
  if (header) restore_disk_header(area);
  if (!undone) data->unusable = true;
  restore_area_state(area, saved);
  api_error = code;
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

  // A replacement rewrites the chain in place: it is a journaled change
  // from the start. A purge begins one in allocate_frame, a free frame
  // taken one below.
  bool owner = m->message_number != 0;
  if (owner && begin_change(area, &owner) != 0) return -1;
  auto give_up = [&]() {
    const uint16_t code = api_error;
    if (owner) abandon_change(area);
    m->frame_offset = 0;
    api_error = code;
    return -1;
  };

  FrameChoice choice;
  bool began = false;
  const int allocated = allocate_frame(area, message, total_length,
                                       control_length, &choice, &began);
  owner = owner || began;
  if (allocated != 0) return give_up();
  if (choice.from_free_chain && !in_change(area) &&
      begin_change(area, &owner) != 0) {
    return give_up();
  }
  const bool journaled = in_change(area);

  const uint32_t need = total_length + control_length +
                        static_cast<uint32_t>(MESSAGE_HEADER_SIZE);
  if (m->message_number == 0) m->message_number = area->message_count + 1;
  uint32_t old_offset = 0;
  IndexRecord old_record;
  std::unique_ptr<FrameHeader> old;
  if (m->message_number > area->message_count) {
    // Gone since the message was opened (another writer deleted messages):
    // it becomes a new one.
    m->message_number = area->message_count + 1;
  } else {
    // A message that is there but cannot be read is damage, not a reason
    // to store the replacement as a new message.
    old.reset(find_message(area, m->message_number, 0, &old_offset,
                           &old_record));
    if (old == nullptr) {
      if (api_error == ERR_NONE || api_error == ERR_NOT_FOUND) {
        api_error = ERR_BAD_FILE;
      }
      return give_up();
    }
  }
  if (check_before_write(area, choice, old.get(), old_offset) != 0) {
    return give_up();
  }

  // What a plain append must undo when it fails half way.
  const uint32_t position =
      old != nullptr ? m->message_number - 1 : area->message_count;
  const uint64_t record_byte = uint64_t{position} * INDEX_RECORD_SIZE;
  const AreaState saved =
      journaled ? AreaState() : save_area_state(area, static_cast<uint32_t>(
                                                          record_byte));
  const int64_t index_before =
      journaled || data->index_cache != nullptr ? 0
                                                : area_size(area, SQUISH_INDEX);
  if (index_before < 0) return give_up();
  const uint32_t tail = data->message_chain_tail;

  const uint32_t offset = choice.offset;
  FrameHeader scratch;
  // The new frame's header, complete before anything is written.
  FrameHeader frame;
  frame.frame_capacity =
      choice.from_free_chain ? choice.header.frame_capacity : need;
  frame.used_length = need;
  frame.control_size = control != nullptr ? control_length : 0;
  frame.frame_kind = KIND_MESSAGE_FRAME;
  frame.next_offset = old != nullptr ? old->next_offset : 0;
  frame.prev_offset = old != nullptr ? old->prev_offset : tail;

  if (choice.joined) {
    // The body below runs over the headers of the frames the run took in;
    // in the change, the run is one free frame first.
    FrameHeader run = choice.header;
    run.frame_kind = KIND_FREE_FRAME;
    if (write_frame_header(area, offset, &run) != 0 ||
        set_prev_link(area, run.next_offset, &scratch, offset) != 0) {
      return give_up();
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
    if (!journaled) restore_area_state(area, saved);
    return give_up();
  }

  // The index record first: until the frame is linked below, a failure here
  // leaves nothing to undo but the record itself.
  IndexRecord record;
  if (old != nullptr) {
    record = old_record;  // a replaced message keeps its UID
    record.frame_offset = offset;
    if (header != nullptr) record.to_hash = hash_of(header);
  } else {
    record.frame_offset = offset;
    record.message_uid = data->next_uid;
    record.to_hash = hash_of(header);
  }
  if (write_index_record(area, record, position) != 0) {
    if (!journaled) undo_append(area, saved, 0, record_byte, index_before, false);
    return give_up();
  }

  // Take the frame: off the free chain, or past data_end.
  if (choice.from_free_chain) {
    const uint32_t prev = choice.header.prev_offset;
    const uint32_t next = choice.header.next_offset;
    if (data->free_chain_head == offset) data->free_chain_head = next;
    if (data->free_chain_tail == offset || choice.absorbed_tail) {
      data->free_chain_tail = prev;
    }
    if (set_next_link(area, prev, &scratch, next) != 0 ||
        set_prev_link(area, next, &scratch, prev) != 0) {
      return give_up();
    }
  } else {
    data->data_end = offset + data->frame_header_size + need;
  }

  if (old != nullptr) {
    if ((!appended && write_frame_header(area, offset, &frame) != 0) ||
        set_next_link(area, old->prev_offset, &scratch, offset) != 0 ||
        set_prev_link(area, old->next_offset, &scratch, offset) != 0) {
      return give_up();
    }
    for (uint32_t* field :
         {&data->message_chain_head, &data->message_chain_tail,
          &data->cursor_frame, &data->cursor_next, &data->cursor_prev}) {
      if (*field == old_offset) *field = offset;
    }
    if (put_on_free_chain(area, old_offset, old.get()) != 0) return give_up();
  } else {
    if ((!appended && write_frame_header(area, offset, &frame) != 0) ||
        set_next_link(area, tail, &scratch, offset) != 0) {
      if (!journaled) {
        undo_append(area, saved, tail, record_byte, index_before, false);
      }
      return give_up();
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

  if (journaled) {
    if (owner && commit_change(area) != 0) {
      m->frame_offset = 0;
      return -1;
    }
    api_error = saved_error;
    return 0;
  }
  // The index record must be on the device before the base header that
  // counts it: after a power loss a header may count fewer records than the
  // index holds (the extra record lies past the count and means nothing),
  // never more. The data file's commit in the merge covers the frame and
  // the link. Under lock_area the record is in the cached index, and the
  // header in memory: unlock_area writes both, in this order.
  if (data->index_cache == nullptr && area_commit(area, SQUISH_INDEX) != 0) {
    undo_append(area, saved, tail, record_byte, index_before, false);
    return give_up();
  }
  if (merge_base_header(area, 0) != 0) {
    if (api_error == ERR_NONE) api_error = ERR_BAD_FILE;
    undo_append(area, saved, tail, record_byte, index_before, true);
    return give_up();
  }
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
                   FrameChoice* choice, bool* began) {
  SquishAreaData* data = squish_data(area);
  const uint64_t need = static_cast<uint64_t>(total_length) + control_length +
                        MESSAGE_HEADER_SIZE;
  *began = false;

  // Purge: a new message (never a replacement) first makes room under the
  // message limit, keeping the first purge_skip messages. The kills and the
  // post are one journaled change: a crash leaves the area before them all
  // or after the post.
  const bool is_new = message == nullptr ||
                      squish_message(message)->message_number == 0;
  if (data->message_limit != 0 && is_new &&
      static_cast<uint64_t>(area->message_count) + 1 > data->message_limit) {
    bool owner = false;
    if (begin_change(area, &owner) != 0) return -1;
    *began = owner;
    while (static_cast<uint64_t>(area->message_count) + 1 >
           data->message_limit) {
      if (squish_kill_message(area, data->purge_skip + 1) != 0) return -1;
    }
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
    const int64_t length = area_size(area, SQUISH_DATA);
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
      choice->last_absorbed = last_absorbed;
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
  choice->last_absorbed = 0;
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
  // Refresh, when the area is not locked: both files are opened again, so
  // that a pair another program put in place under the same names is the
  // one written. The record lock is an open-file-description lock on byte 0
  // of the data file, which belongs to the description, not the process: no
  // hold of it may be open here (none is outside lock_area), or the new
  // description would wait for the old one's lock.
  if (!area->locked && reopen_area_files(area) != 0) return FAILED;
  // Every first write holds the record lock, also inside lock_area (then it
  // only counts): if the cached index has to be given up on the way, the
  // lock_area hold ends but this write's hold keeps the area guarded. Taking
  // it re-reads and merges the header, so that chain ends, data_end, the
  // free chain and the counters are what other writers left.
  if (enter_writer(area) != 0) return FAILED;
  const int result = first_write(area, message, header, text, text_length,
                                 total_length, control_length, control);
  const uint16_t code = api_error;
  const int left = leave_writer(area);
  if (result != 0) {
    api_error = code;
    return FAILED;
  }
  return left == 0 ? 0 : FAILED;
}

int16_t squish_close_message(MessageHandle* message) {
  if (check_message_handle(message) != 0) return FAILED;
  AreaHandle* area = message->area;
  SquishMessageData* m = squish_message(message);
  SquishAreaData* data = squish_data(area);
  int16_t result = 0;
  if (m->open_mode == OPEN_CREATE && m->frame_offset != 0 &&
      m->text_written < m->declared_length && !data->unusable) {
    // The last byte of the declared text, so that the data file covers the
    // whole message even when less text was written; durable like the rest
    // of the message.
    const uint64_t last = static_cast<uint64_t>(m->frame_offset) +
                          data->frame_header_size + MESSAGE_HEADER_SIZE +
                          m->control_bytes + m->declared_length - 1;
    const uint8_t zero = 0;
    if (!area_write(area, SQUISH_DATA, &zero, 1, last) ||
        area_commit(area, SQUISH_DATA) != 0) {
      result = FAILED;
    }
  }
  data->open_messages -= 1;
  delete m->frame_copy;
  message->magic[0] = message->magic[1] = 0;
  delete m;
  delete message;
  return result;
}

}  // namespace quillet
