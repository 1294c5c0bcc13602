// How the store's changes reach the disk, and what a writer does when it
// takes the area's lock.
//
// The Squish format has no journal of its own, and other programs read and
// write these areas while we do, so every change must leave the files in a
// state those programs can use, at every moment, and a crash at any system
// call must leave the area as it was before the change or as it is after
// it. Two roads lead there.
//
// The plain append: a new message in a new frame at data_end, with nothing
// purged. It changes nothing that a reader follows until its last step, so
// it needs no journal (and costs two fsyncs):
//
//   1. the frame, header and body, past data_end, where nothing points;
//   2. its index record at position message_count, past the records that
//      count (a record there means nothing);
//   3. the old tail frame's next_offset, pointing to the new frame;
//   4. fsync of the index file: the record is durable before the header
//      that counts it;
//   5. the base header (count, tail, data_end, next_uid), then fsync of the
//      data file, which makes the frame, the link and the header durable.
//
// A crash before step 5 has written the header leaves the area as it was,
// with at most a frame past data_end, a record past the count and a tail
// whose next_offset points past data_end. The next writer clears the last
// two when it takes the lock (settle_area), so that the tail ends the chain
// again for every reader, ours or another program's. After step 5 the
// message is there. (A power loss between steps 4 and 5 can keep the record
// and lose the rest of the data file's writes: the same leftovers again.)
//
// Everything else changes bytes in place that readers follow: a kill or a
// purge relinks neighbours, puts a frame on the free chain and shifts the
// index; a post into a free frame takes it off the free chain; a
// replacement moves a message to another frame. Such a change is put
// together in memory first (begin_change): while it is under way every
// write of the store goes into a ChangeSet instead of the files, and every
// read sees those pending bytes. commit_change then adds the cached index's
// changed part and the merged base header, and hands the whole to the
// rollback journal (platform/rollback_journal.h), which makes it durable
// whole or not at all: the journal AREA.sqj first (durable, file and
// directory), then the change, the index file before the data file (each
// durable before the next is touched, so that the base header never counts
// records the index does not hold, not even after a power loss), then the
// journal removed (durable). The journal records the bytes it overwrites
// as those to restore and to compare with, so whatever this process wrote
// outside a change since the files' last fsync (posts under lock_area,
// what settle_area cleared) is made durable before the journal is written.
// An operation that fails before its commit has written nothing to the
// files at all, and memory is put back as it was; when even the rollback of
// a failed commit fails, the handle writes nothing more (unusable) and the
// next writer's recovery settles the files.
//
// Posts under lock_area keep the plain append's order but not its moment:
// their frames gather in the write-behind (squish_frames.cc) and reach the
// data file in large writes, the old tail's link at once; their index
// records and the base header wait in memory until unlock_area writes them,
// after the frames, index first. A journaled change under the lock (a kill, say) takes them along
// into its commit. A crash in between loses the posts not yet committed,
// and leaves what an interrupted plain append leaves.
//
// The lock. Writers exclude each other with the record lock on byte 0 of
// the data file. A writer that takes it (enter_writer) first rolls back a
// journal that a crashed writer left, re-reads and merges the base header,
// and clears what an interrupted plain append left (settle_area); only
// then does it build on what the files hold. A journal that the files no
// longer match (another program wrote after the crash) is left alone, and
// the area is refused for writing with ERR_BAD_FILE until a human or
// `quillet-area repair` has looked at it.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "squish/squish_area.h"

namespace quillet {

// In the order of SQUISH_INDEX and SQUISH_DATA.
std::vector<ChangedFile> SquishArea::changed_files() {
  return {{name_in_journal(index_name_), &index_file_},
          {name_in_journal(data_name_), &data_file_}};
}

// A journal left by a crashed writer: rolled back, or removed when it was
// incomplete.
Status SquishArea::recover() {
  drop_read_ahead();
  forget_index_size();
  RecoveryOutcome found =
      recover_journal(platform(), journal_path_, changed_files());
  switch (found.result) {
    case Recovery::NO_JOURNAL:
    case Recovery::DISCARDED:
      return Status();
    case Recovery::ROLLED_BACK:
      forget_known_frames();
      return Status();
    case Recovery::MISMATCH:
      return Error(ErrorKind::BAD_FILE)
          .set_detail(JOURNAL_MISMATCH)
          .set_file(journal_path_);
    case Recovery::FAILED:
      break;
  }
  Error error = found.cause.ok() ? Error(ErrorKind::BAD_FILE) : found.cause.error();
  return error.set_kind(ErrorKind::BAD_FILE);
}

// Clears what an interrupted plain append left (see the top of this file):
// a tail whose next_offset points at or past data_end, index records past
// the count that name frames at or past data_end, and a part of a record
// at the index's end. Neither means
// anything, but the first would lead another program's reader past the
// tail, and a kill of the tail would copy it into its predecessor.
// Leftovers that point below data_end are not ours: they are damage, and
// the checks before each write refuse to build on them. Each clearing is
// one write that leaves either state readable, so no journal is needed.
Status SquishArea::settle() {
  const uint32_t tail = header_.message_chain_tail;
  FrameHeader frame;
  // A tail that cannot be read is left to the writes that link to it: they
  // read it again and refuse. A merge of the header alone needs no tail.
  if (tail != 0 && read_frame_header(tail, frame).ok() &&
      frame.next_offset != 0 && frame.next_offset >= header_.data_end) {
    frame.next_offset = 0;
    if (Status written = write_frame_header(tail, frame); !written.ok()) {
      return written;
    }
  }
  Result<uint64_t> length = area_size(SQUISH_INDEX);
  if (!length.ok()) return length.error().set_kind(ErrorKind::BAD_FILE);
  // A record whose append was cut short (a write killed between two pages,
  // or a power loss that kept some of its sectors) leaves the index a few
  // bytes longer than a whole number of records. Those bytes lie past the
  // count and mean nothing, but the next record would be written behind
  // them where no reader looks: cut them off.
  const uint64_t counted = uint64_t{fields_.message_count} * INDEX_RECORD_SIZE;
  const uint64_t whole = *length / INDEX_RECORD_SIZE * INDEX_RECORD_SIZE;
  if (whole != *length && whole >= counted && !in_change() &&
      !index_cached()) {
    unsynced_[SQUISH_INDEX] = true;
    drop_read_ahead();
    forget_index_size();
    if (Status cut = index_file_.set_length(whole); !cut.ok()) return cut;
    *length = whole;
  }
  static const uint8_t zeros[INDEX_RECORD_SIZE] = {};
  for (uint64_t byte = uint64_t{fields_.message_count} * INDEX_RECORD_SIZE;
       byte + INDEX_RECORD_SIZE <= *length; byte += INDEX_RECORD_SIZE) {
    uint8_t image[INDEX_RECORD_SIZE];
    Result<size_t> got = area_read(SQUISH_INDEX, image, sizeof image, byte);
    if (!got.ok()) return got.error().set_kind(ErrorKind::BAD_FILE);
    if (*got != sizeof image) return Error(ErrorKind::BAD_FILE);
    IndexRecord record;
    decode_index_record(image, record);
    if (record.frame_offset == 0 || record.frame_offset < header_.data_end) {
      break;
    }
    if (Status cleared = area_write(SQUISH_INDEX, zeros, sizeof zeros, byte);
        !cleared.ok()) {
      return cleared;
    }
  }
  return Status();
}

// ---- the files, through the change under way ----------------------------
//
// Every read and write of the store goes through these, so that a change
// under way sees its own pending bytes. area_read gives the count read
// (short only at the end of the file); area_write fails with NO_SPACE for a
// full device, NO_MEMORY, else BAD_FILE; area_size is the length, pending
// bytes included; area_commit makes a file durable (nothing to do inside a
// change: its commit does that).

Result<size_t> SquishArea::area_read(size_t which, void* buffer, size_t count,
                                     uint64_t offset) {
  if (which == SQUISH_DATA) {
    if (Status flushed = flush_write_behind_over(offset, count); !flushed.ok()) {
      return flushed.error();
    }
  }
  if (which == SQUISH_DATA && ahead_serves()) {
    return read_ahead(buffer, count, offset);
  }
  Result<size_t> got = file(which).read_at(offset, buffer, count);
  if (!got.ok() || change_ == nullptr) return got;
  return change_->overlay(which, offset, static_cast<uint8_t*>(buffer), count,
                          *got);
}

// A read of the data file under lock_area: from the read-ahead when it
// holds the bytes; else, when the read goes on from the last one, the
// read-ahead is filled from its offset; else (a jump, or a read as large as
// half the window) it goes to the file alone. It returns what a read of the
// file would: the read-ahead holds what the file held when it was filled,
// and nothing has written the file since.
Result<size_t> SquishArea::read_ahead(void* buffer, size_t count,
                                      uint64_t offset) {
  size_t held = 0;
  Result<const uint8_t*> at = ahead_view(offset, count, held);
  if (!at.ok()) return at.error();
  if (*at == nullptr) {
    drop_read_ahead();
    Result<size_t> got = data_file_.read_at(offset, buffer, count);
    last_read_start_ = offset;
    last_read_end_ = got.ok() ? offset + *got : offset;
    return got;
  }
  if (held != 0) std::memcpy(buffer, *at, held);
  return held;
}

// Where the bytes of a read of count bytes at offset lie in the read-ahead,
// filling it as read_ahead does, and how many of them it holds (fewer at
// the end of the file); nullptr when the read-ahead does not serve the read
// (a jump, or a read as large as half the window), with nothing read. The
// bytes stay there until the read-ahead is dropped or filled anew.
Result<const uint8_t*> SquishArea::ahead_view(uint64_t offset, size_t count,
                                              size_t& held) {
  held = 0;
  const bool inside = ahead_filled_ != 0 && offset >= ahead_start_ &&
                      offset - ahead_start_ + count <= ahead_filled_;
  if (!inside) {
    // A frame's header is read with as many body bytes as the last frame
    // had, so the read of the next frame may start inside the last read.
    const bool onward = offset > last_read_start_ &&
                        offset <= last_read_end_ + READ_AHEAD_GAP;
    if (!onward || count >= READ_AHEAD_SIZE / 2) return nullptr;
    drop_read_ahead();
    ahead_.resize(READ_AHEAD_SIZE);
    Result<size_t> got = data_file_.read_at(offset, ahead_.data(), ahead_.size());
    if (!got.ok()) return got.error();
    ahead_start_ = offset;
    ahead_filled_ = *got;
  }
  const uint64_t skip = offset - ahead_start_;
  held = skip >= ahead_filled_ ? 0
                               : std::min<size_t>(count, ahead_filled_ - skip);
  last_read_start_ = offset;
  last_read_end_ = offset + held;
  return ahead_.data() + skip;
}

Status SquishArea::area_write(size_t which, const void* bytes, size_t count,
                              uint64_t offset) {
  drop_read_ahead();
  if (change_ != nullptr) {
    if (change_->write(which, offset, bytes, count)) return Status();
    return Error(ErrorKind::NO_MEMORY);
  }
  // After a change that could neither be made nor undone, the files hold a
  // state memory does not know: nothing more is written through this area.
  if (unusable_) return Error(ErrorKind::BAD_FILE);
  unsynced_[which] = true;
  if (which == SQUISH_DATA) {
    bool taken = false;
    Status behind = write_behind(bytes, count, offset, taken);
    if (!behind.ok() || taken) return behind;
  }
  Status written = file(which).write_at(offset, bytes, count);
  if (!written.ok()) written.error().set_kind(kind_of_cause(written));
  if (which == SQUISH_INDEX && index_size_held_) {
    if (!written.ok()) {
      forget_index_size();
    } else if (offset + count > held_index_size_) {
      held_index_size_ = offset + count;
    }
  }
  return written;
}

// The index's length is asked for by several steps of one post (settle, the
// checks, what a failed append cuts back to); under the record lock no other
// writer changes it, so it is taken from the file once per hold and kept
// up to date with this process's own writes. Every cut of the index, a
// journal's writes and a change of the lock forget it.
Result<uint64_t> SquishArea::area_size(size_t which) {
  Result<uint64_t> size = which == SQUISH_INDEX && index_size_held_
                              ? Result<uint64_t>(held_index_size_)
                              : file(which).size();
  if (size.ok() && which == SQUISH_DATA && write_behind_end() > *size &&
      !behind_.empty()) {
    size = write_behind_end();
  }
  if (size.ok() && which == SQUISH_INDEX && lock_count_ > 0) {
    held_index_size_ = *size;
    index_size_held_ = true;
  }
  if (!size.ok() || change_ == nullptr) return size;
  const uint64_t end = change_->end_of(which);
  return end > *size ? end : *size;
}

Status SquishArea::area_commit(size_t which) {
  if (change_ != nullptr) return Status();
  if (which == SQUISH_DATA) {
    if (Status flushed = flush_write_behind(); !flushed.ok()) return flushed;
  }
  if (Status synced = file(which).sync(); !synced.ok()) {
    return synced.error().set_kind(ErrorKind::BAD_FILE);
  }
  unsynced_[which] = false;
  return Status();
}

// ---- the lock -------------------------------------------------------------

// Takes (or, when this process holds it already, counts) the record lock
// for a write. On taking it: a journal left by a crash is rolled back, the
// base header merged, and what an interrupted plain append left cleared.
// On failure the lock is not held.
Status SquishArea::enter_writer() {
  if (read_only_) {
    // The reason the area is read-only is the reason for the refusal.
    return Error::system(read_only_errno_, "write", data_name_)
        .set_kind(ErrorKind::BAD_FILE);
  }
  if (unusable_) return Error(ErrorKind::BAD_FILE);
  const bool taking = lock_count_ == 0;
  if (Status taken = take_lock(); !taken.ok()) return taken;
  if (!taking) return Status();
  Status ready = recover();
  if (ready.ok()) ready = merge_base_header(true);
  if (ready.ok()) ready = settle();
  if (!ready.ok()) release_lock();
  return ready;
}

// ---- the journaled change ---------------------------------------------------

AreaState SquishArea::save_state(uint32_t cache_from) const {
  AreaState s;
  save_state(cache_from, s);
  return s;
}

// Into a state kept for the purpose: every post under lock_area saves one,
// and a new one would be zeroed before it is filled.
void SquishArea::save_state(uint32_t cache_from, AreaState& s) const {
  s.header = header_;
  s.fields = fields_;
  s.cursor_next = cursor_next_;
  s.cursor_prev = cursor_prev_;
  s.cursor_frame = cursor_frame_;
  s.base_image = base_image_;
  s.had_cache = cache_.has_value();
  s.cache_from = s.index_capacity = s.index_used = 0;
  s.dirty_start = s.dirty_end = 0;
  s.cache.clear();
  if (s.had_cache) {
    const uint32_t used = cache_->used;
    s.cache_from = cache_from < used ? cache_from : used;
    s.cache.assign(cache_->bytes.begin() + s.cache_from,
                   cache_->bytes.begin() + used);
    s.index_capacity = cache_->capacity;
    s.index_used = used;
    s.dirty_start = cache_->dirty_start;
    s.dirty_end = cache_->dirty_end;
  }
}

void SquishArea::restore_state(const AreaState& s) {
  // What a change that did not reach the disk left there is read again.
  header_held_ = false;
  const bool locked = fields_.locked;
  header_ = s.header;
  fields_ = s.fields;
  fields_.locked = locked;
  cursor_next_ = s.cursor_next;
  cursor_prev_ = s.cursor_prev;
  cursor_frame_ = s.cursor_frame;
  base_image_ = s.base_image;
  forget_known_frames();
  if (!s.had_cache) {
    cache_.reset();
    return;
  }
  // The cache only grows while a change is put together, so the bytes
  // saved fit where they came from.
  if (cache_ && cache_->capacity >= s.index_used) {
    std::vector<uint8_t>& bytes = cache_->bytes;
    if (bytes.size() < s.index_used) bytes.resize(s.index_used);
    std::copy(s.cache.begin(), s.cache.end(),
              bytes.begin() + static_cast<ptrdiff_t>(s.cache_from));
    cache_->used = s.index_used;
    cache_->dirty_start = s.dirty_start;
    cache_->dirty_end = s.dirty_end;
    if (bytes.size() < s.dirty_end) bytes.resize(s.dirty_end);
  }
}

// Starts a journaled change, or joins the one under way (then owner is
// false, and the owner commits).
Status SquishArea::begin_change(bool& owner) {
  owner = change_ == nullptr;
  if (!owner) return Status();
  auto change = std::make_unique<ChangeSet>(2);
  change_saved_ = std::make_unique<AreaState>(save_state(0));
  change_ = std::move(change);
  return Status();
}

// Drops the change unmade; memory goes back to what it was before it.
void SquishArea::abandon_change() {
  drop_read_ahead();
  if (change_ == nullptr) return;
  restore_state(*change_saved_);
  change_.reset();
  change_saved_.reset();
}

// Writes the cached index's changed part and the merged base header into
// the change and makes it on disk; on failure memory is as it was before.
Status SquishArea::commit_change() {
  // The cached index holds the index as the change leaves it; its changed
  // part becomes part of the change. Under the lock it stays cached, clean.
  if (cache_ && cache_->dirty_start < cache_->dirty_end) {
    Status written;
    if (!fields_.locked && cache_->dirty_start == 0) {
      // Outside the lock the copy goes with the commit: its bytes are
      // handed to the change, not copied (a purge changes the whole index).
      // A failure puts the copy back from what begin_change saved, or
      // drops it.
      std::vector<uint8_t> bytes = std::move(cache_->bytes);
      bytes.resize(cache_->dirty_end);
      cache_.reset();
      drop_read_ahead();
      if (!change_->write(SQUISH_INDEX, 0, std::move(bytes))) {
        written = Error(ErrorKind::NO_MEMORY);
      }
    } else {
      written = area_write(SQUISH_INDEX, cache_->bytes.data() + cache_->dirty_start,
                           cache_->dirty_end - cache_->dirty_start,
                           cache_->dirty_start);
    }
    if (!written.ok()) {
      abandon_change();
      return written;
    }
  }
  if (Status merged = merge_base_header(true); !merged.ok()) {
    abandon_change();
    return merged.error().set_kind(ErrorKind::BAD_FILE);
  }
  // What was written outside the change (posts under the lock, what
  // settle cleared) is made durable before the journal records it.
  if (Status flushed = flush_write_behind(); !flushed.ok()) {
    abandon_change();
    return flushed;
  }
  for (size_t which : {SQUISH_INDEX, SQUISH_DATA}) {
    if (unsynced_[which]) {
      if (Status synced = file(which).sync(); !synced.ok()) {
        abandon_change();
        return synced.error().set_kind(ErrorKind::BAD_FILE);
      }
    }
    unsynced_[which] = false;
  }
  // The journal writes the files itself, past area_write.
  drop_read_ahead();
  forget_index_size();
  CommitOutcome outcome =
      commit_changes(platform(), journal_path_, changed_files(), *change_);
  if (outcome.result == CommitResult::COMMITTED) {
    change_.reset();
    change_saved_.reset();
    if (cache_) {
      if (fields_.locked) {
        cache_->dirty_start = cache_->dirty_end = cache_->used;
      } else {
        cache_.reset();
      }
    }
    return Status();
  }
  // Memory goes back to what the files held before the change. When even
  // undoing failed, the files may hold either state: this area writes no
  // more, and the next writer's recovery decides.
  if (outcome.result == CommitResult::UNCERTAIN) unusable_ = true;
  abandon_change();
  return with_kind_of_cause(outcome.cause);
}

}  // namespace quillet
