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
// rollback journal (msgbase/rollback_journal.h), which makes it durable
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
// their frames and links go to the data file at once, their index records
// and the base header wait in memory until unlock_area writes them, index
// first. A journaled change under the lock (a kill, say) takes them along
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
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "msgbase/file_services.h"
#include "msgbase/msgbase.h"
#include "msgbase/rollback_journal.h"
#include "squish/squish_area.h"
#include "squish/squish_format.h"

namespace quillet {

namespace {

FileHandle handle_of(const SquishAreaData* data, size_t file) {
  return file == SQUISH_DATA ? data->data_file : data->index_file;
}

// In the order of SQUISH_INDEX and SQUISH_DATA.
std::vector<JournalFile> journal_files(const SquishAreaData* data) {
  return {{name_in_journal(data->index_name), data->index_file},
          {name_in_journal(data->data_name), data->data_file}};
}

uint16_t code_of_errno(int error) {
  if (error == ENOSPC || error == EFBIG) return ERR_NO_SPACE;
  if (error == ENOMEM) return ERR_NO_MEMORY;
  return ERR_BAD_FILE;
}

// A journal left by a crashed writer: rolled back, or removed when it was
// incomplete.
int recover_area(AreaHandle* area) {
  SquishAreaData* data = squish_data(area);
  std::vector<JournalFile> files;
  try {
    files = journal_files(data);
  } catch (const std::bad_alloc&) {
    api_error = ERR_NO_MEMORY;
    return -1;
  }
  switch (recover_journal(data->journal_path, files)) {
    case Recovery::NO_JOURNAL:
    case Recovery::DISCARDED:
      return 0;
    case Recovery::ROLLED_BACK:
      forget_known_frames(data);
      return 0;
    case Recovery::MISMATCH:
      api_error = ERR_BAD_FILE;
      api_failure_detail = JOURNAL_MISMATCH;
      return -1;
    case Recovery::FAILED:
      break;
  }
  api_error = ERR_BAD_FILE;
  return -1;
}

}  // namespace

// Clears what an interrupted plain append left (see the top of this file):
// a tail whose next_offset points at or past data_end, index records past
// the count that name frames at or past data_end, and a part of a record
// at the index's end. Neither means
// anything, but the first would lead another program's reader past the
// tail, and kill_message of the tail would copy it into its predecessor.
// Leftovers that point below data_end are not ours: they are damage, and
// the checks before each write refuse to build on them. Each clearing is
// one write that leaves either state readable, so no journal is needed.
int settle_area(AreaHandle* area) {
  SquishAreaData* data = squish_data(area);
  const uint32_t tail = data->message_chain_tail;
  FrameHeader frame;
  // A tail that cannot be read is left to the writes that link to it: they
  // read it again and refuse. A merge of the header alone needs no tail.
  if (tail != 0 && read_frame_header(area, tail, &frame) == 0 &&
      frame.next_offset != 0 && frame.next_offset >= data->data_end) {
    frame.next_offset = 0;
    if (write_frame_header(area, tail, &frame) != 0) return -1;
  }
  const int64_t length = area_size(area, SQUISH_INDEX);
  if (length < 0) {
    api_error = ERR_BAD_FILE;
    return -1;
  }
  // A record whose append was cut short (a write killed between two pages,
  // or a power loss that kept some of its sectors) leaves the index a few
  // bytes longer than a whole number of records. Those bytes lie past the
  // count and mean nothing, but the next record would be written behind
  // them where no reader looks: cut them off.
  const uint64_t counted = uint64_t{area->message_count} * INDEX_RECORD_SIZE;
  const uint64_t whole =
      static_cast<uint64_t>(length) / INDEX_RECORD_SIZE * INDEX_RECORD_SIZE;
  if (whole != static_cast<uint64_t>(length) && whole >= counted &&
      data->change == nullptr && data->index_cache == nullptr) {
    data->unsynced[SQUISH_INDEX] = true;
    if (file_set_length(data->index_file, whole) != 0) {
      api_error = code_of_errno(file_error());
      return -1;
    }
  }
  static const uint8_t zeros[INDEX_RECORD_SIZE] = {};
  for (uint64_t byte = counted;
       byte + INDEX_RECORD_SIZE <= static_cast<uint64_t>(length);
       byte += INDEX_RECORD_SIZE) {
    uint8_t image[INDEX_RECORD_SIZE];
    if (area_read(area, SQUISH_INDEX, image, sizeof image, byte) !=
        static_cast<int64_t>(sizeof image)) {
      api_error = ERR_BAD_FILE;
      return -1;
    }
    IndexRecord record;
    decode_index_record(image, record);
    if (record.frame_offset == 0 || record.frame_offset < data->data_end) break;
    if (!area_write(area, SQUISH_INDEX, zeros, sizeof zeros, byte)) return -1;
  }
  return 0;
}

// ---- the files, through the change under way ----------------------------

int64_t area_read(AreaHandle* area, size_t file, void* buffer, size_t count,
                  uint64_t offset) {
  SquishAreaData* data = squish_data(area);
  int64_t got = far_read_at(handle_of(data, file), buffer, count, offset);
  if (got < 0) return -1;
  if (data->change != nullptr) {
    got = static_cast<int64_t>(
        data->change->overlay(file, offset, static_cast<uint8_t*>(buffer),
                              count, static_cast<size_t>(got)));
  }
  return got;
}

bool area_write(AreaHandle* area, size_t file, const void* bytes, size_t count,
                uint64_t offset) {
  SquishAreaData* data = squish_data(area);
  if (data->change != nullptr) {
    if (data->change->write(file, offset, bytes, count)) return true;
    api_error = ERR_NO_MEMORY;
    return false;
  }
  // After a change that could neither be made nor undone, the files hold a
  // state memory does not know: nothing more is written through this handle.
  if (data->unusable) {
    api_error = ERR_BAD_FILE;
    return false;
  }
  data->unsynced[file] = true;
  if (far_write_at(handle_of(data, file), bytes, count, offset) ==
      static_cast<int64_t>(count)) {
    return true;
  }
  api_error = code_of_errno(file_error());
  return false;
}

int64_t area_size(AreaHandle* area, size_t file) {
  SquishAreaData* data = squish_data(area);
  int64_t size = file_size(handle_of(data, file));
  if (size < 0 || data->change == nullptr) return size;
  const uint64_t end = data->change->end_of(file);
  return end > static_cast<uint64_t>(size) ? static_cast<int64_t>(end) : size;
}

int area_commit(AreaHandle* area, size_t file) {
  SquishAreaData* data = squish_data(area);
  if (data->change != nullptr) return 0;
  if (file_commit(handle_of(data, file)) == 0) {
    data->unsynced[file] = false;
    return 0;
  }
  api_error = ERR_BAD_FILE;
  return -1;
}

// ---- the lock -------------------------------------------------------------

int enter_writer(AreaHandle* area) {
  SquishAreaData* data = squish_data(area);
  api_failure_detail = nullptr;
  if (data->read_only) {
    set_file_error(data->read_only_error);  // the reason, for the message
    api_error = ERR_BAD_FILE;
    return -1;
  }
  if (data->unusable) {
    api_error = ERR_BAD_FILE;
    return -1;
  }
  const bool taking = data->lock_count == 0;
  if (take_area_lock(area) != 1) return -1;
  if (!taking) return 0;
  if (recover_area(area) != 0 || merge_base_header(area, 1) != 0 ||
      settle_area(area) != 0) {
    const uint16_t code = api_error;
    release_area_lock(area);
    api_error = code;
    return -1;
  }
  return 0;
}

int leave_writer(AreaHandle* area) { return drop_area_lock(area); }

// ---- the journaled change ---------------------------------------------------

AreaState save_area_state(const AreaHandle* area, uint32_t cache_from) {
  const SquishAreaData* data = squish_data(area);
  AreaState s;
  s.message_chain_head = data->message_chain_head;
  s.message_chain_tail = data->message_chain_tail;
  s.free_chain_head = data->free_chain_head;
  s.free_chain_tail = data->free_chain_tail;
  s.data_end = data->data_end;
  s.next_uid = data->next_uid;
  s.message_limit = data->message_limit;
  s.purge_skip = data->purge_skip;
  s.retain_days = data->retain_days;
  s.frame_header_size = data->frame_header_size;
  s.header_length = data->header_length;
  std::memcpy(s.stored_name, data->stored_name, AREA_NAME_SIZE);
  s.message_count = area->message_count;
  s.highest_message = area->highest_message;
  s.high_water_mark = area->high_water_mark;
  s.current_message = area->current_message;
  s.cursor_next = data->cursor_next;
  s.cursor_prev = data->cursor_prev;
  s.cursor_frame = data->cursor_frame;
  std::memcpy(s.base_image, data->base_image, BASE_HEADER_SIZE);
  s.had_cache = data->index_cache != nullptr;
  if (s.had_cache) {
    s.cache_from = cache_from < data->index_used ? cache_from
                                                 : data->index_used;
    s.cache.assign(data->index_cache + s.cache_from,
                   data->index_cache + data->index_used);
    s.index_capacity = data->index_capacity;
    s.index_used = data->index_used;
    s.index_dirty_start = data->index_dirty_start;
    s.index_dirty_end = data->index_dirty_end;
  }
  return s;
}

void restore_area_state(AreaHandle* area, const AreaState& s) {
  SquishAreaData* data = squish_data(area);
  data->message_chain_head = s.message_chain_head;
  data->message_chain_tail = s.message_chain_tail;
  data->free_chain_head = s.free_chain_head;
  data->free_chain_tail = s.free_chain_tail;
  data->data_end = s.data_end;
  data->next_uid = s.next_uid;
  data->message_limit = s.message_limit;
  data->purge_skip = s.purge_skip;
  data->retain_days = s.retain_days;
  data->frame_header_size = s.frame_header_size;
  data->header_length = s.header_length;
  std::memcpy(data->stored_name, s.stored_name, AREA_NAME_SIZE);
  area->message_count = s.message_count;
  area->highest_message = s.highest_message;
  area->high_water_mark = s.high_water_mark;
  area->current_message = s.current_message;
  data->cursor_next = s.cursor_next;
  data->cursor_prev = s.cursor_prev;
  data->cursor_frame = s.cursor_frame;
  std::memcpy(data->base_image, s.base_image, BASE_HEADER_SIZE);
  forget_known_frames(data);
  if (!s.had_cache) {
    std::free(data->index_cache);
    data->index_cache = nullptr;
    data->index_capacity = data->index_used = 0;
    data->index_dirty_start = data->index_dirty_end = 0;
    return;
  }
  // The cache only grows while a change is put together, so the bytes
  // saved fit where they came from.
  if (data->index_cache != nullptr && data->index_capacity >= s.index_used) {
    if (!s.cache.empty()) {
      std::memcpy(data->index_cache + s.cache_from, s.cache.data(),
                  s.cache.size());
    }
    data->index_used = s.index_used;
    data->index_dirty_start = s.index_dirty_start;
    data->index_dirty_end = s.index_dirty_end;
  }
}

int begin_change(AreaHandle* area, bool* owner) {
  SquishAreaData* data = squish_data(area);
  *owner = data->change == nullptr;
  if (!*owner) return 0;
  try {
    auto change = std::make_unique<ChangeSet>(2);
    auto saved = std::make_unique<AreaState>(save_area_state(area, 0));
    data->change = change.release();
    data->change_saved = saved.release();
  } catch (const std::bad_alloc&) {
    api_error = ERR_NO_MEMORY;
    return -1;
  }
  return 0;
}

namespace {

void end_change(SquishAreaData* data) {
  delete data->change;
  delete data->change_saved;
  data->change = nullptr;
  data->change_saved = nullptr;
}

}  // namespace

void abandon_change(AreaHandle* area) {
  SquishAreaData* data = squish_data(area);
  if (data->change == nullptr) return;
  restore_area_state(area, *data->change_saved);
  end_change(data);
}

int commit_change(AreaHandle* area) {
  SquishAreaData* data = squish_data(area);
  // The cached index holds the index as the change leaves it; its changed
  // part becomes part of the change. Under lock_area it stays cached, clean.
  if (data->index_cache != nullptr &&
      data->index_dirty_start < data->index_dirty_end &&
      !area_write(area, SQUISH_INDEX,
                  data->index_cache + data->index_dirty_start,
                  data->index_dirty_end - data->index_dirty_start,
                  data->index_dirty_start)) {
    const uint16_t code = api_error;
    abandon_change(area);
    api_error = code;
    return -1;
  }
  if (merge_base_header(area, 1) != 0) {
    abandon_change(area);
    api_error = ERR_BAD_FILE;
    return -1;
  }
  // What was written outside the change (posts under lock_area, what
  // settle_area cleared) is made durable before the journal records it.
  for (size_t file : {SQUISH_INDEX, SQUISH_DATA}) {
    if (data->unsynced[file] && file_commit(handle_of(data, file)) != 0) {
      abandon_change(area);
      api_error = ERR_BAD_FILE;
      return -1;
    }
    data->unsynced[file] = false;
  }
  std::vector<JournalFile> files;
  CommitResult result = CommitResult::NOT_DONE;
  int cause = ENOMEM;
  try {
    files = journal_files(data);
    result = commit_changes(data->journal_path, files, *data->change);
    cause = journal_error();
  } catch (const std::bad_alloc&) {
  }
  if (result == CommitResult::COMMITTED) {
    end_change(data);
    if (data->index_cache != nullptr) {
      if (area->locked) {
        data->index_dirty_start = data->index_dirty_end = data->index_used;
      } else {
        std::free(data->index_cache);
        data->index_cache = nullptr;
        data->index_capacity = data->index_used = 0;
        data->index_dirty_start = data->index_dirty_end = 0;
      }
    }
    return 0;
  }
  // Memory goes back to what the files held before the change. When even
  // undoing failed, the files may hold either state: this handle writes no
  // more, and the next writer's recovery decides.
  if (result == CommitResult::UNCERTAIN) data->unusable = true;
  abandon_change(area);
  api_error = code_of_errno(cause);
  return -1;
}

}  // namespace quillet
