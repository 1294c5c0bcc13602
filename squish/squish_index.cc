// The index and its cache. The index file holds one 12-byte record per
// message, in number order; while the area is locked (and inside a kill or
// a UID lookup) a copy of it lives in memory, and only its changed part is
// written back.
#include <cstring>
#include <new>

#include "msgbase/coding.h"
#include "squish/squish_area.h"

namespace quillet {

namespace {

Error damage(const std::string& file) {
  return Error(ErrorKind::BAD_FILE).set_file(file);
}

// The next capacity of a cached index that must grow: by half of what it
// holds (at least INDEX_GROWTH), so that a long run of new messages under
// the lock costs a bounded number of copies; 0 when it would reach the
// limit even with the smallest step.
uint64_t grown_capacity(uint64_t capacity, uint64_t limit) {
  uint64_t step = capacity / 2 / INDEX_GROWTH * INDEX_GROWTH;
  if (step < INDEX_GROWTH) step = INDEX_GROWTH;
  if (capacity + step >= limit) step = INDEX_GROWTH;
  if (capacity + step >= limit) return 0;
  return capacity + step;
}

}  // namespace

// Makes the cached index from the index file (a copy held before is
// dropped). Every lock hold reads the whole file again: another program may
// have changed a record (a read bit, say) without touching the base header.
// The room is the last copy's, kept when it was dropped: a walk through a
// large area in batches takes the lock many times, and a fresh copy would
// be zeroed and faulted in page by page before the read fills it.
Status SquishArea::load_index() {
  drop_index_copy();
  Result<uint64_t> length = area_size(SQUISH_INDEX);
  if (!length.ok()) return length.error().set_kind(ErrorKind::BAD_FILE);
  const uint64_t capacity = *length + INDEX_GROWTH;
  if (capacity >= options_.index_cache_limit) {
    return Error(ErrorKind::NO_MEMORY);
  }
  IndexCache cache;
  cache.bytes = std::move(index_room_);
  // Growing past the room would copy the old bytes over first: they are
  // read anew anyway.
  if (cache.bytes.capacity() < *length) cache.bytes = {};
  cache.bytes.resize(static_cast<size_t>(*length));
  if (*length != 0) {
    Result<size_t> got =
        area_read(SQUISH_INDEX, cache.bytes.data(), cache.bytes.size(), 0);
    if (!got.ok()) return got.error().set_kind(ErrorKind::BAD_FILE);
    if (*got != *length) return damage(index_name_);
  }
  cache.used = static_cast<uint32_t>(*length);
  cache.capacity = static_cast<uint32_t>(capacity);
  cache.dirty_start = cache.dirty_end = cache.used;
  cache_ = std::move(cache);
  return Status();
}

// Writes the cached index's changed part back, syncs it and drops the copy.
// Records that grew the file and did not all arrive are cut off again, so
// that no part of a record is left behind. An unchanged copy is dropped
// without a sync: there is nothing to make durable.
Status SquishArea::flush_index() {
  if (!cache_) return Error(ErrorKind::NONE);
  Status result;
  if (cache_->dirty_start < cache_->dirty_end) {
    Result<uint64_t> before = area_size(SQUISH_INDEX);
    if (!before.ok()) {
      result = before.error().set_kind(ErrorKind::BAD_FILE);
    } else {
      result = area_write(SQUISH_INDEX, cache_->bytes.data() + cache_->dirty_start,
                          cache_->dirty_end - cache_->dirty_start,
                          cache_->dirty_start);
      if (result.ok()) result = area_commit(SQUISH_INDEX);
      if (!result.ok()) {
        if (cache_->dirty_end > *before) {
          forget_index_size();
          index_file_.set_length(*before);
          unsynced_[SQUISH_INDEX] = true;
        }
        result.error().set_kind(ErrorKind::BAD_FILE);
      }
    }
  }
  drop_index_copy();
  return result;
}

void SquishArea::drop_index_copy() {
  if (!cache_) return;
  index_room_ = std::move(cache_->bytes);
  cache_.reset();
}

// One record at position (from 0), through the cache when there is one. A
// record that holds no message (frame_offset 0) is a failure of no kind;
// one past the cached records is NOT_FOUND.
Status SquishArea::read_index_record(uint32_t position, IndexRecord& record) {
  const uint64_t byte = static_cast<uint64_t>(position) * INDEX_RECORD_SIZE;
  uint8_t image[INDEX_RECORD_SIZE];
  if (cache_) {
    if (byte + INDEX_RECORD_SIZE > cache_->used) {
      return Error(ErrorKind::NOT_FOUND);
    }
    std::memcpy(image, cache_->bytes.data() + byte, INDEX_RECORD_SIZE);
  } else {
    Result<size_t> got = area_read(SQUISH_INDEX, image, INDEX_RECORD_SIZE, byte);
    if (!got.ok()) return got.error().set_kind(ErrorKind::BAD_FILE);
    if (*got != INDEX_RECORD_SIZE) return damage(index_name_);
  }
  IndexRecord found;
  decode_index_record(image, found);
  if (found.frame_offset == 0) return Error(ErrorKind::NONE);
  record = found;
  return Status();
}

// Whether the cached index could be given room for more records.
bool SquishArea::grow_cache_capacity() {
  const uint64_t capacity =
      grown_capacity(cache_->capacity, options_.index_cache_limit);
  if (capacity == 0) return false;
  try {
    cache_->bytes.reserve(static_cast<size_t>(capacity));
    cache_->capacity = static_cast<uint32_t>(capacity);
    return true;
  } catch (const std::bad_alloc&) {
    return false;  // as a copy that may not grow
  }
}

// Before a plain append under the lock saves what its failure restores: a
// cached index with no room for the record at byte that cannot grow is
// written back and the lock given up here, by unlock, which on a failed
// write-back puts memory back to the disk. Done later, inside the append,
// a failure would restore the counts of the records that did not reach the
// file, and the append's own record could not be undone.
Status SquishArea::make_index_room(uint64_t byte) {
  if (!cache_ || !fields_.locked || in_change() ||
      byte + INDEX_RECORD_SIZE <= cache_->capacity || grow_cache_capacity()) {
    return Status();
  }
  Status unlocked = unlock();
  return unlocked.ok() ? unlocked : unlocked.error().set_kind(ErrorKind::BAD_FILE);
}

Status SquishArea::write_index_record(const IndexRecord& record,
                                      uint32_t position) {
  const uint64_t byte = static_cast<uint64_t>(position) * INDEX_RECORD_SIZE;
  uint8_t image[INDEX_RECORD_SIZE];
  encode_index_record(record, image);
  if (!cache_) {
    Status written = area_write(SQUISH_INDEX, image, INDEX_RECORD_SIZE, byte);
    return written.ok() ? written : written.error().set_kind(ErrorKind::BAD_FILE);
  }
  if (byte > cache_->used) return Error(ErrorKind::NONE);
  // The cached copy takes only records that replace one of its own or
  // follow right after the last. A plain append made its room before it
  // began (make_index_room); a record that does not fit otherwise would
  // have the change under way given up whole.
  if (byte + INDEX_RECORD_SIZE > cache_->capacity && !grow_cache_capacity()) {
    return Error(ErrorKind::NO_MEMORY);
  }
  const auto end = static_cast<uint32_t>(byte + INDEX_RECORD_SIZE);
  if (cache_->bytes.size() < end) cache_->bytes.resize(end);
  std::memcpy(cache_->bytes.data() + byte, image, INDEX_RECORD_SIZE);
  if (cache_->used < end) cache_->used = end;
  if (cache_->dirty_end < end) cache_->dirty_end = end;
  if (cache_->dirty_start > byte) {
    cache_->dirty_start = static_cast<uint32_t>(byte);
  }
  return Status();
}

// Looks a message up through the index: its frame's offset, its index
// record and its frame header (read with the start of its body when a
// buffer is given). With set_position the message becomes the current one.
Status SquishArea::find_message(uint32_t number, bool set_position,
                                uint32_t& offset, IndexRecord* record,
                                FrameHeader& frame, uint8_t* buffer,
                                uint32_t buffer_length, uint32_t* body_got) {
  if (body_got != nullptr) *body_got = 0;
  if (number == 0) return Error(ErrorKind::NOT_FOUND);
  IndexRecord found;
  if (Status read = read_index_record(number - 1, found); !read.ok()) {
    return read;
  }
  if (Status read = read_frame_with_body(found.frame_offset, frame, buffer,
                                         buffer_length, body_got);
      !read.ok()) {
    return read;
  }
  if (set_position) {
    fields_.current_message = number;
    cursor_frame_ = found.frame_offset;
    cursor_next_ = frame.next_offset;
    cursor_prev_ = frame.prev_offset;
    note_position(found.message_uid);
  }
  offset = found.frame_offset;
  if (record != nullptr) *record = found;
  return Status();
}

}  // namespace quillet
