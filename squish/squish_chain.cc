// The record lock, and deleting messages: the kill relinks the message
// chain around the frame, puts the frame on the free chain and shifts the
// index down over its record.
#include <cstring>

#include "squish/squish_area.h"

namespace quillet {

namespace {

Error damage(const std::string& file) {
  return Error(ErrorKind::BAD_FILE).set_file(file);
}

}  // namespace

// ---- the record lock ----------------------------------------------------------

// The record lock is taken whatever sharing_present says: byte-range locks
// always work on this platform, and a write must never go ahead unguarded.
// Counted: a holder that already has it only adds to lock_count_.
Status SquishArea::take_lock() {
  if (lock_count_ > 0) {
    ++lock_count_;
    return Status();
  }
  if (Status locked = data_file_.lock(options_.lock_wait_ms); !locked.ok()) {
    return locked.error().set_kind(ErrorKind::BAD_FILE);
  }
  forget_known_frames();
  drop_read_ahead();
  drop_write_behind();
  forget_index_size();
  header_held_ = false;
  lock_count_ = 1;
  return Status();
}

// Gives up one hold without merging.
void SquishArea::release_lock() {
  if (lock_count_ == 0) return;
  if (--lock_count_ == 0) {
    forget_known_frames();
    drop_read_ahead();
    drop_write_behind();
    forget_index_size();
    header_held_ = false;
    data_file_.unlock();
  }
}

// Before the last hold goes, the base header is merged onto the disk: the
// next writer to take the lock must build on this process's chain ends,
// data_end, counters and next_uid, not on the values before them. When it
// changed nothing since its last header write, there is nothing to merge.
// A failed merge gives the lock up all the same.
Status SquishArea::drop_lock() {
  if (lock_count_ == 0) return Status();
  Status result;
  if (lock_count_ == 1 && !base_header_unchanged()) {
    result = merge_base_header(true);
    if (!result.ok()) {
      // The header on disk may be half changed: it goes back to the last
      // one written whole, and memory with it.
      if (result.error().kind() == ErrorKind::NONE) {
        result.error().set_kind(ErrorKind::BAD_FILE);
      }
      restore_disk_header();
      // What the posts of the hold left past the restored data_end (the
      // old tail's link, their index records) goes as the next writer's
      // settle would take it, so that readers meanwhile find the area sound.
      settle();
    }
  }
  release_lock();
  return result;
}

// The lock comes first: the header and the index copied into memory must be
// the ones no other writer can change until unlock.
Status SquishArea::lock() {
  if (fields_.locked) return Status();
  if (Status entered = enter_writer(); !entered.ok()) return entered;
  if (Status loaded = load_index(); !loaded.ok()) {
    release_lock();
    return loaded;
  }
  fields_.locked = true;
  return Status();
}

// The messages posted under the lock reach the disk as a plain append does:
// their index records first, made durable, then the base header that counts
// them. When the records cannot be written, the header must not count them:
// memory goes back to the header on disk, and the frames written under the
// lock stay past data_end, where they mean nothing.
Status SquishArea::unlock() {
  if (!fields_.locked) return Error(ErrorKind::NONE);
  fields_.locked = false;
  // The frames still in the write-behind go first, so that the files get
  // the posts' parts in the order a plain append writes them: frames, index
  // records, base header.
  Status behind = flush_write_behind();
  if (!behind.ok()) {
    drop_write_behind();
    cache_.reset();
  }
  if (cache_ || !behind.ok()) {
    Status flushed = behind.ok() ? flush_index() : behind;
    if (!flushed.ok()) {
      reload_base_image();
      // The first frame posted under the lock is linked from the tail on
      // disk: that link goes, as the next writer's settle would take it.
      settle();
      release_lock();
      return flushed;
    }
  }
  // drop_lock merges the header held in memory onto the disk before the
  // last hold of the lock goes.
  return drop_lock();
}

// ---- the kill ------------------------------------------------------------------------

// A kill relinks neighbours, the free chain and the index in place, so it
// is a journaled change, made under the record lock on a header re-read
// under it; inside a purge it is part of the post's change.
Status SquishArea::kill(uint32_t number) {
  if (Status entered = enter_writer(); !entered.ok()) return entered;
  bool owner = false;
  Status result = begin_change(owner);
  if (result.ok()) result = kill_in_change(number);
  if (owner) {
    if (result.ok()) {
      result = commit_change();
    } else {
      abandon_change();
    }
  }
  Status left = leave_writer();
  return result.ok() ? left : result;
}

// The kill itself, inside the change and the lock its caller holds.
// Everything it relinks is read and checked before anything is written: a
// frame already free would tie the free chain into a loop, a neighbour that
// does not link back would be relinked into nonsense, and a record that is
// not the message's own means the index and the chain disagree.
Status SquishArea::kill_in_change(uint32_t number) {
  if (number == 0 || number > fields_.message_count) return damage(index_name_);
  uint32_t frame = header_.message_chain_head;
  // A read whose call fails is that failure; only what the reads find
  // wrong is damage.
  if (number != 1) {
    IndexRecord record;
    Status read = read_index_record(number - 1, record);
    if (failed_call(read)) return read;
    if (!read.ok()) return damage(index_name_);
    frame = record.frame_offset;
  }
  if (frame == 0) return damage(data_name_);
  FrameHeader h;
  Status read = read_frame_header(frame, h);
  if (failed_call(read)) return read;
  if (!read.ok()) return damage(data_name_);
  Result<bool> linked = message_frame_linked(frame, h);
  if (!linked.ok()) return linked.error();
  Result<bool> tail = free_tail_usable();
  if (!tail.ok()) return tail.error();
  if (!*linked || !*tail) return damage(data_name_);
  if (!cache_) {
    if (Status loaded = load_index(); !loaded.ok()) return loaded;
  }
  const uint64_t byte = static_cast<uint64_t>(number - 1) * INDEX_RECORD_SIZE;
  if (byte + INDEX_RECORD_SIZE > cache_->used) return damage(index_name_);
  IndexRecord cached;
  decode_index_record(cache_->bytes.data() + byte, cached);
  if (cached.frame_offset != frame) return damage(index_name_);
  if (Status linked = set_next_link(h.prev_offset, h.next_offset); !linked.ok()) {
    return linked;
  }
  if (Status linked = set_prev_link(h.next_offset, h.prev_offset); !linked.ok()) {
    return linked;
  }
  unlink_killed(frame, h);
  if (Status freed = put_on_free_chain(frame, h); !freed.ok()) return freed;
  shift_index(byte);
  fields_.message_count -= 1;
  fields_.highest_message -= 1;
  move_position_after_kill(number);
  return Status();
}

// The chain ends and the position no longer name the killed frame.
void SquishArea::unlink_killed(uint32_t frame, const FrameHeader& h) {
  if (header_.message_chain_head == frame) {
    header_.message_chain_head = h.next_offset;
  }
  if (cursor_next_ == frame) cursor_next_ = h.next_offset;
  if (cursor_frame_ == frame) cursor_frame_ = h.next_offset;
  if (header_.message_chain_tail == frame) {
    header_.message_chain_tail = h.prev_offset;
  }
  if (cursor_prev_ == frame) cursor_prev_ = h.prev_offset;
}

// The records after the killed one move down one; the vacated last record
// becomes zeros, so the file keeps its length. Only the records from the
// killed one on change, and only they are written back.
void SquishArea::shift_index(uint64_t byte) {
  uint8_t* bytes = cache_->bytes.data();
  const uint32_t old_used = cache_->used;
  std::memmove(bytes + byte, bytes + byte + INDEX_RECORD_SIZE,
               old_used - byte - INDEX_RECORD_SIZE);
  cache_->used = old_used - static_cast<uint32_t>(INDEX_RECORD_SIZE);
  std::memset(bytes + cache_->used, 0, INDEX_RECORD_SIZE);
  if (cache_->dirty_start > byte) cache_->dirty_start = static_cast<uint32_t>(byte);
  if (cache_->dirty_end < old_used) cache_->dirty_end = old_used;
  // The journal can then keep a checksum a block of the moved records in
  // place of both images of them (a purge moves the whole index).
  if (change_ != nullptr) change_->note_shift(SQUISH_INDEX, byte, INDEX_RECORD_SIZE);
}

// A killed current message leaves the one before it current; the numbers
// after it move down one.
void SquishArea::move_position_after_kill(uint32_t number) {
  if (fields_.current_message == number) {
    fields_.current_message = number - 1;
    uint32_t offset = 0;
    FrameHeader frame;
    if (!find_message(number - 1, true, offset, nullptr, frame).ok()) {
      cursor_frame_ = 0;
      cursor_prev_ = 0;
      cursor_next_ = header_.message_chain_head;
    }
  } else if (fields_.current_message > number) {
    fields_.current_message -= 1;
  }
}

}  // namespace quillet
