// Frame chains, the index and its cache, deletion, and the record lock.
//
// Every offset read from a file is checked before it is followed: a frame
// must lie inside the data file (or below data_end) and carry the frame id,
// and its lengths must fit inside it. Damage gives ERR_BAD_FILE, never a read
// or write outside the frame.
#include <cstdlib>
#include <cstring>
#include <new>

#include "msgbase/file_services.h"
#include "msgbase/msgbase.h"
#include "squish/squish_area.h"
#include "squish/squish_format.h"

namespace quillet {

uint32_t index_cache_limit = INDEX_CACHE_LIMIT;
int area_lock_wait_ms = AREA_LOCK_WAIT_MS;

namespace {

int bad_file() {
  api_error = ERR_BAD_FILE;
  return -1;
}

void drop_index_copy(SquishAreaData* data) {
  std::free(data->index_cache);
  data->index_cache = nullptr;
  data->index_capacity = data->index_used = 0;
  data->index_dirty_start = data->index_dirty_end = 0;
}

// The next capacity of a cached index that must grow: by half of what it
// holds (at least INDEX_GROWTH), so that a long run of new messages under
// lock_area costs a bounded number of copies; 0 when it would reach the
// limit even with the smallest step.
uint64_t grown_capacity(uint64_t capacity) {
  uint64_t step = capacity / 2 / INDEX_GROWTH * INDEX_GROWTH;
  if (step < INDEX_GROWTH) step = INDEX_GROWTH;
  if (capacity + step >= index_cache_limit) step = INDEX_GROWTH;
  if (capacity + step >= index_cache_limit) return 0;
  return capacity + step;
}

const FrameHeader* kept_frame(const SquishAreaData* data, uint32_t offset) {
  if (data->lock_count == 0 || offset == 0) return nullptr;
  for (int i = 0; i < 2; ++i) {
    if (data->known_frame_offset[i] == offset) return &data->known_frame[i];
  }
  return nullptr;
}

// The end a frame may reach: data_end settles nearly every frame without
// asking the file for its size.
bool frame_fits(AreaHandle* area, uint64_t end) {
  return end <= squish_data(area)->data_end || end <= data_file_bound(area);
}

}  // namespace

void remember_frame(SquishAreaData* data, uint32_t offset,
                    const FrameHeader& frame) {
  if (data->lock_count == 0) return;
  for (int i = 0; i < 2; ++i) {
    if (data->known_frame_offset[i] == offset) {
      data->known_frame[i] = frame;
      return;
    }
  }
  const int i = data->known_frame_next;
  data->known_frame_offset[i] = offset;
  data->known_frame[i] = frame;
  data->known_frame_next = static_cast<uint8_t>(1 - i);
}

void forget_frame(SquishAreaData* data, uint32_t offset) {
  for (int i = 0; i < 2; ++i) {
    if (data->known_frame_offset[i] == offset) data->known_frame_offset[i] = 0;
  }
}

void forget_known_frames(SquishAreaData* data) {
  data->known_frame_offset[0] = data->known_frame_offset[1] = 0;
}

int read_frame_with_body(AreaHandle* area, uint32_t offset,
                         FrameHeader* header, uint8_t* buffer,
                         uint32_t buffer_length, uint32_t* body_got) {
  if (body_got != nullptr) *body_got = 0;
  if (offset == 0) return 0;
  SquishAreaData* data = squish_data(area);
  const FrameHeader* known = kept_frame(data, offset);
  if (known == nullptr &&
      (offset < BASE_HEADER_SIZE ||
       !frame_fits(area, static_cast<uint64_t>(offset) + FRAME_HEADER_SIZE))) {
    return bad_file();
  }
  // Without room for the body only the header is read (or nothing, when
  // the lock keeps it).
  uint8_t image[FRAME_HEADER_SIZE];
  const bool with_body =
      buffer != nullptr && buffer_length > data->frame_header_size;
  if (!with_body && known != nullptr) {
    *header = *known;
    return 0;
  }
  uint8_t* into = with_body ? buffer : image;
  const size_t wanted = with_body ? buffer_length : FRAME_HEADER_SIZE;
  // A positioned read leaves the file position alone: nothing in the store
  // relies on where a read leaves it, and the writers position the file
  // for every write that does not follow their own last one.
  const int64_t got = area_read(area, SQUISH_DATA, into, wanted, offset);
  FrameHeader frame;
  if (known != nullptr) {
    // The lock keeps other writers out, so the body read beside the kept
    // header is the one that goes with it.
    frame = *known;
  } else {
    if (got < static_cast<int64_t>(FRAME_HEADER_SIZE)) return bad_file();
    decode_frame_header(into, frame);
    if (frame.frame_id != SQUISH_FRAME_ID) return bad_file();
    if (frame.used_length > frame.frame_capacity ||
        static_cast<uint64_t>(frame.control_size) + MESSAGE_HEADER_SIZE >
            frame.used_length) {
      return bad_file();
    }
    if (!frame_fits(area, static_cast<uint64_t>(offset) +
                              data->frame_header_size + frame.frame_capacity)) {
      return bad_file();
    }
    remember_frame(data, offset, frame);
  }
  if (with_body && body_got != nullptr &&
      got > static_cast<int64_t>(data->frame_header_size)) {
    // Only the used part of the frame is the message; whatever follows it
    // (unused capacity, the next frame) is never handed out.
    const uint64_t body = static_cast<uint64_t>(got) - data->frame_header_size;
    *body_got = body < frame.used_length ? static_cast<uint32_t>(body)
                                         : frame.used_length;
  }
  *header = frame;
  return 0;
}

int read_frame_header(AreaHandle* area, uint32_t offset, FrameHeader* header) {
  return read_frame_with_body(area, offset, header, nullptr, 0, nullptr);
}

int write_frame_header(AreaHandle* area, uint32_t offset, FrameHeader* header) {
  if (offset == 0) return 0;
  if (offset < BASE_HEADER_SIZE) return bad_file();
  SquishAreaData* data = squish_data(area);
  header->frame_id = SQUISH_FRAME_ID;
  uint8_t image[FRAME_HEADER_SIZE];
  encode_frame_header(*header, image);
  if (!area_write(area, SQUISH_DATA, image, FRAME_HEADER_SIZE, offset)) {
    forget_frame(data, offset);
    return bad_file();
  }
  remember_frame(data, offset, *header);
  return 0;
}

int set_next_link(AreaHandle* area, uint32_t offset, FrameHeader* scratch,
                  uint32_t value) {
  if (offset == 0) return 0;
  if (read_frame_header(area, offset, scratch) != 0) return -1;
  scratch->next_offset = value;
  return write_frame_header(area, offset, scratch);
}

int set_prev_link(AreaHandle* area, uint32_t offset, FrameHeader* scratch,
                  uint32_t value) {
  if (offset == 0) return 0;
  if (read_frame_header(area, offset, scratch) != 0) return -1;
  scratch->prev_offset = value;
  return write_frame_header(area, offset, scratch);
}

int put_on_free_chain(AreaHandle* area, uint32_t offset, FrameHeader* header) {
  SquishAreaData* data = squish_data(area);
  if (data->free_chain_head == 0 || data->free_chain_tail == 0) {
    data->free_chain_head = data->free_chain_tail = offset;
    header->next_offset = 0;
    header->prev_offset = 0;
  } else {
    header->next_offset = 0;
    header->prev_offset = data->free_chain_tail;
    FrameHeader scratch;
    if (set_next_link(area, data->free_chain_tail, &scratch, offset) != 0) {
      return -1;
    }
    data->free_chain_tail = offset;
  }
  // capacity, used_length and control_size stay those of the last message.
  header->frame_kind = KIND_FREE_FRAME;
  return write_frame_header(area, offset, header);
}

int load_index(AreaHandle* area) {
  SquishAreaData* data = squish_data(area);
  if (data->index_cache != nullptr) drop_index_copy(data);
  const int64_t length = area_size(area, SQUISH_INDEX);
  if (length < 0) return bad_file();
  const uint64_t capacity = static_cast<uint64_t>(length) + INDEX_GROWTH;
  if (capacity >= index_cache_limit) {
    api_error = ERR_NO_MEMORY;
    return -1;
  }
  auto* copy = static_cast<uint8_t*>(std::malloc(capacity));
  if (copy == nullptr) {
    api_error = ERR_NO_MEMORY;
    return -1;
  }
  if (length != 0 &&
      area_read(area, SQUISH_INDEX, copy, static_cast<size_t>(length), 0) !=
          length) {
    std::free(copy);
    return bad_file();
  }
  data->index_cache = copy;
  data->index_capacity = static_cast<uint32_t>(capacity);
  data->index_used = data->index_dirty_start = data->index_dirty_end =
      static_cast<uint32_t>(length);
  return 0;
}

int flush_index(AreaHandle* area) {
  SquishAreaData* data = squish_data(area);
  if (data->index_cache == nullptr) return -1;
  int result = 0;
  if (data->index_dirty_start < data->index_dirty_end) {
    const size_t count = data->index_dirty_end - data->index_dirty_start;
    const int64_t before = area_size(area, SQUISH_INDEX);
    if (before < 0) {
      result = bad_file();
    } else if (!area_write(area, SQUISH_INDEX,
                           data->index_cache + data->index_dirty_start, count,
                           data->index_dirty_start) ||
               area_commit(area, SQUISH_INDEX) != 0) {
      // Records that grew the file and did not all arrive are cut off
      // again, so that no part of a record is left behind.
      if (data->index_dirty_end > static_cast<uint64_t>(before)) {
        file_set_length(data->index_file, static_cast<uint64_t>(before));
        data->unsynced[SQUISH_INDEX] = true;
      }
      result = bad_file();
    }
  }
  // An unchanged copy is dropped without a commit: there is nothing to make
  // durable, and uid_to_number drops its copy after every call.
  drop_index_copy(data);
  return result;
}

int read_index_record(AreaHandle* area, uint32_t position,
                      IndexRecord* record) {
  SquishAreaData* data = squish_data(area);
  const uint64_t byte = static_cast<uint64_t>(position) * INDEX_RECORD_SIZE;
  uint8_t image[INDEX_RECORD_SIZE];
  if (data->index_cache != nullptr) {
    if (byte + INDEX_RECORD_SIZE > data->index_used) {
      api_error = ERR_NOT_FOUND;
      return -1;
    }
    std::memcpy(image, data->index_cache + byte, INDEX_RECORD_SIZE);
  } else {
    if (area_read(area, SQUISH_INDEX, image, INDEX_RECORD_SIZE, byte) !=
        static_cast<int64_t>(INDEX_RECORD_SIZE)) {
      return bad_file();
    }
  }
  IndexRecord found;
  decode_index_record(image, found);
  if (found.frame_offset == 0) return -1;  // no message at that position
  *record = found;
  return 0;
}

namespace {

int write_record_to_file(AreaHandle* area, const uint8_t* image,
                         uint64_t byte) {
  if (!area_write(area, SQUISH_INDEX, image, INDEX_RECORD_SIZE, byte)) {
    return bad_file();
  }
  return 0;
}

}  // namespace

int write_index_record(AreaHandle* area, const IndexRecord& record,
                       uint32_t position) {
  SquishAreaData* data = squish_data(area);
  const uint64_t byte = static_cast<uint64_t>(position) * INDEX_RECORD_SIZE;
  uint8_t image[INDEX_RECORD_SIZE];
  encode_index_record(record, image);
  if (data->index_cache == nullptr) {
    return write_record_to_file(area, image, byte);
  }
  // The copy takes only records that replace one of its own or follow
  // right after the last.
  if (byte > data->index_used) return -1;
  if (byte + INDEX_RECORD_SIZE > data->index_capacity) {
    const uint64_t capacity = grown_capacity(data->index_capacity);
    void* grown = capacity != 0 ? std::realloc(data->index_cache, capacity)
                                : nullptr;
    if (grown == nullptr && in_change(area)) {
      api_error = ERR_NO_MEMORY;  // the change is given up whole
      return -1;
    }
    if (grown == nullptr) {
      // The copy cannot grow: write it back, leave the lock (the index on
      // disk is current again), and go on with direct writes.
      const int flushed = flush_index(area);
      if (area->locked && squish_unlock_area(area) != 0) return bad_file();
      // Behind records that did not reach the file, this one would leave
      // a gap in the index.
      if (flushed != 0) return bad_file();
      return write_record_to_file(area, image, byte);
    }
    data->index_cache = static_cast<uint8_t*>(grown);
    data->index_capacity = static_cast<uint32_t>(capacity);
  }
  std::memcpy(data->index_cache + byte, image, INDEX_RECORD_SIZE);
  const auto end = static_cast<uint32_t>(byte + INDEX_RECORD_SIZE);
  if (data->index_used < end) data->index_used = end;
  if (data->index_dirty_end < end) data->index_dirty_end = end;
  if (data->index_dirty_start > byte) {
    data->index_dirty_start = static_cast<uint32_t>(byte);
  }
  return 0;
}

// The record lock is taken whatever sharing_present says: byte-range locks
// always work on this platform, and a write must never go ahead unguarded.
int take_area_lock(AreaHandle* area) {
  SquishAreaData* data = squish_data(area);
  if (data->lock_count > 0) {
    ++data->lock_count;
    return 1;
  }
  if (lock_byte_zero(data->data_file, area_lock_wait_ms) != 1) {
    api_error = ERR_BAD_FILE;
    return 0;
  }
  forget_known_frames(data);
  data->lock_count = 1;
  return 1;
}

void release_area_lock(AreaHandle* area) {
  SquishAreaData* data = squish_data(area);
  if (data->lock_count == 0) return;
  if (--data->lock_count == 0) {
    forget_known_frames(data);
    unlock_byte_zero(data->data_file);
  }
}

// Before the last hold goes, the base header is merged onto the disk: the
// next writer to take the lock must build on this process's chain ends,
// data_end, counters and next_uid, not on the values before them. When it
// changed nothing since its last header write, there is nothing to merge.
int drop_area_lock(AreaHandle* area) {
  SquishAreaData* data = squish_data(area);
  if (data->lock_count == 0) return 0;
  int result = 0;
  if (data->lock_count == 1 && !base_header_unchanged(area) &&
      merge_base_header(area, 1) != 0) {
    // The header on disk may be half changed: it goes back to the last one
    // written whole, and memory with it.
    const uint16_t code = api_error != ERR_NONE ? api_error : ERR_BAD_FILE;
    restore_disk_header(area);
    api_error = code;
    result = -1;
  }
  release_area_lock(area);
  return result;
}

FrameHeader* find_message(AreaHandle* area, uint32_t number, int set_position,
                          uint32_t* offset, IndexRecord* record) {
  return find_message_with_body(area, number, set_position, offset, record,
                                nullptr, 0, nullptr);
}

FrameHeader* find_message_with_body(AreaHandle* area, uint32_t number,
                                    int set_position, uint32_t* offset,
                                    IndexRecord* record, uint8_t* buffer,
                                    uint32_t buffer_length,
                                    uint32_t* body_got) {
  if (body_got != nullptr) *body_got = 0;
  if (number == 0) {
    api_error = ERR_NOT_FOUND;
    return nullptr;
  }
  IndexRecord found;
  if (read_index_record(area, number - 1, &found) != 0) return nullptr;
  auto* copy = new (std::nothrow) FrameHeader();
  if (copy == nullptr) {
    api_error = ERR_NO_MEMORY;
    return nullptr;
  }
  if (read_frame_with_body(area, found.frame_offset, copy, buffer,
                           buffer_length, body_got) != 0) {
    delete copy;
    return nullptr;
  }
  if (set_position) {
    SquishAreaData* data = squish_data(area);
    area->current_message = number;
    data->cursor_frame = found.frame_offset;
    data->cursor_next = copy->next_offset;
    data->cursor_prev = copy->prev_offset;
  }
  if (offset != nullptr) *offset = found.frame_offset;
  if (record != nullptr) *record = found;
  return copy;
}

bool message_frame_linked(AreaHandle* area, uint32_t offset,
                          const FrameHeader& frame) {
  const SquishAreaData* data = squish_data(area);
  if (frame.frame_kind != KIND_MESSAGE_FRAME) return false;
  FrameHeader n;
  if (frame.prev_offset == 0) {
    if (data->message_chain_head != offset) return false;
  } else if (read_frame_header(area, frame.prev_offset, &n) != 0 ||
             n.frame_kind != KIND_MESSAGE_FRAME || n.next_offset != offset) {
    return false;
  }
  if (frame.next_offset == 0) return data->message_chain_tail == offset;
  return read_frame_header(area, frame.next_offset, &n) == 0 &&
         n.frame_kind == KIND_MESSAGE_FRAME && n.prev_offset == offset;
}

namespace {

// The free chain's tail, which a released frame is linked behind: a free
// frame that ends the chain, or no tail at all in an empty chain.
bool free_tail_usable(AreaHandle* area) {
  const SquishAreaData* data = squish_data(area);
  if ((data->free_chain_head == 0) != (data->free_chain_tail == 0)) {
    return false;
  }
  if (data->free_chain_tail == 0) return true;
  FrameHeader tail;
  return read_frame_header(area, data->free_chain_tail, &tail) == 0 &&
         tail.frame_kind == KIND_FREE_FRAME && tail.next_offset == 0;
}

// The kill itself, inside the change and the lock its caller holds.
int kill_in_change(AreaHandle* area, uint32_t number) {
  SquishAreaData* data = squish_data(area);
  if (number == 0 || number > area->message_count) return bad_file();
  uint32_t frame = data->message_chain_head;
  if (number != 1) {
    IndexRecord record;
    if (read_index_record(area, number - 1, &record) != 0) return bad_file();
    frame = record.frame_offset;
  }
  // Everything this kill relinks is read and checked before anything is
  // written: a frame already free would tie the free chain into a loop, a
  // neighbour that does not link back would be relinked into nonsense.
  FrameHeader h;
  if (frame == 0 || read_frame_header(area, frame, &h) != 0 ||
      !message_frame_linked(area, frame, h) || !free_tail_usable(area)) {
    return bad_file();
  }
  if (data->index_cache == nullptr && load_index(area) != 0) return -1;
  // The record removed below must be the message's own; a different frame
  // there means the index and the chain disagree.
  const uint64_t byte = static_cast<uint64_t>(number - 1) * INDEX_RECORD_SIZE;
  if (byte + INDEX_RECORD_SIZE > data->index_used) return bad_file();
  IndexRecord cached;
  decode_index_record(data->index_cache + byte, cached);
  if (cached.frame_offset != frame) return bad_file();

  FrameHeader scratch;
  if (set_next_link(area, h.prev_offset, &scratch, h.next_offset) != 0 ||
      set_prev_link(area, h.next_offset, &scratch, h.prev_offset) != 0) {
    return -1;
  }
  if (data->message_chain_head == frame) data->message_chain_head = h.next_offset;
  if (data->cursor_next == frame) data->cursor_next = h.next_offset;
  if (data->cursor_frame == frame) data->cursor_frame = h.next_offset;
  if (data->message_chain_tail == frame) data->message_chain_tail = h.prev_offset;
  if (data->cursor_prev == frame) data->cursor_prev = h.prev_offset;
  if (put_on_free_chain(area, frame, &h) != 0) return -1;

  // The records after it move down one; the vacated last record becomes
  // zeros, so the file keeps its length. Only the records from the killed
  // one on change, and only they are written back.
  const uint32_t old_used = data->index_used;
  std::memmove(data->index_cache + byte,
               data->index_cache + byte + INDEX_RECORD_SIZE,
               old_used - byte - INDEX_RECORD_SIZE);
  data->index_used = old_used - static_cast<uint32_t>(INDEX_RECORD_SIZE);
  std::memset(data->index_cache + data->index_used, 0, INDEX_RECORD_SIZE);
  if (data->index_dirty_start > byte) {
    data->index_dirty_start = static_cast<uint32_t>(byte);
  }
  if (data->index_dirty_end < old_used) data->index_dirty_end = old_used;

  area->message_count -= 1;
  area->highest_message -= 1;

  if (area->current_message == number) {
    area->current_message = number - 1;
    FrameHeader* copy = find_message(area, number - 1, 1, nullptr, nullptr);
    if (copy != nullptr) {
      delete copy;
    } else {
      data->cursor_frame = 0;
      data->cursor_prev = 0;
      data->cursor_next = data->message_chain_head;
    }
  } else if (area->current_message > number) {
    area->current_message -= 1;
  }
  return 0;
}

}  // namespace

int16_t squish_kill_message(AreaHandle* area, uint32_t number) {
  if (check_area_handle(area) != 0) return FAILED;
  const uint16_t saved_error = api_error;
  // A kill relinks neighbours, the free chain and the index in place, so it
  // is a journaled change, made under the record lock on a header re-read
  // under it; inside a purge it is part of the post's change.
  if (enter_writer(area) != 0) return FAILED;
  bool owner = false;
  int result = begin_change(area, &owner);
  if (result == 0) result = kill_in_change(area, number);
  if (owner) {
    if (result == 0) {
      result = commit_change(area);
    } else {
      const uint16_t code = api_error;
      abandon_change(area);
      api_error = code;
    }
  }
  const uint16_t code = api_error;
  if (leave_writer(area) != 0 && result == 0) return FAILED;
  if (result != 0) {
    api_error = code;
    return FAILED;
  }
  api_error = saved_error;
  return 0;
}

int16_t squish_lock_area(AreaHandle* area) {
  if (check_area_handle(area) != 0) return FAILED;
  if (area->locked) return 0;
  // The lock comes first: the header and the index copied into memory must
  // be the ones no other writer can change until unlock_area.
  if (enter_writer(area) != 0) return FAILED;
  if (load_index(area) != 0) {
    const uint16_t code = api_error;
    release_area_lock(area);
    api_error = code;
    return FAILED;
  }
  area->locked = 1;
  return 0;
}

int16_t squish_unlock_area(AreaHandle* area) {
  if (check_area_handle(area) != 0) return FAILED;
  if (!area->locked) return FAILED;
  area->locked = 0;
  SquishAreaData* data = squish_data(area);
  // The messages posted under the lock reach the disk as a plain append
  // does: their index records first, made durable, then the base header
  // that counts them. When the records cannot be written, the header must
  // not count them: memory goes back to the header on disk, and the frames
  // written under the lock stay past data_end, where they mean nothing.
  if (data->index_cache != nullptr && flush_index(area) != 0) {
    const uint16_t code = api_error;
    reload_base_image(area);
    // The first frame posted under the lock is linked from the tail on
    // disk: that link goes, as the next writer's settle_area would take it.
    settle_area(area);
    release_area_lock(area);
    api_error = code;
    return FAILED;
  }
  // drop_area_lock merges the header held in memory onto the disk before the
  // last hold of the lock goes.
  return drop_area_lock(area) == 0 ? 0 : FAILED;
}

}  // namespace quillet
