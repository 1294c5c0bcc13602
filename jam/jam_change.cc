// How the store's changes reach the disk, and what a writer does when it
// takes the area's lock.
//
// Tossers and readers open these files while we write them, and a crash at
// any system call must leave the area as it was or as it is after the
// change. Two roads lead there.
//
// The plain append, a new message. Nothing a reader follows points at the
// new bytes until the index record is there, so the order alone makes it
// safe (two fsyncs before the record, two after):
//
//   1. the text at the end of .jdt, the header record at the end of .jhr;
//   2. fsync of both: they are durable before anything refers to them;
//   3. the index record at the end of .jdx: from now on the message is
//      there, for us and for every other program;
//   4. ActiveMsgs and ModCounter in the area header;
//   5. fsync of .jdx and .jhr.
//
// A crash before step 3 leaves bytes past the ends that nothing refers to
// (a later append goes after them; a pack drops them). Among them may be a
// whole header record of the number the next message gets, which a scan
// of .jhr would take for a second copy of that message: the next append
// marks it deleted with TxtLen 0 first (retire_unindexed_tail), as a stale
// copy is marked, so that it stays out of every reader's way. A crash between 3
// and 4 leaves the message there with ActiveMsgs one short and ModCounter
// not moved: readers walk .jdx, not the count, and `quillet-area check`
// reports the count, `repair` recounts it. A record cut short by a crash
// (a torn write) is cut off by the next writer (settle) before it appends.
// A failure on the way is undone: the ends are cut back, the counters put
// back, and when even that fails the area writes no more (unusable).
//
// Everything else rewrites bytes in place that readers follow: a kill sets
// MSG_DELETED and lowers ActiveMsgs, a rewrite puts a header in place or
// relocates it (the new copy at the end of .jhr, the index record pointed
// at it, the old copy marked deleted with TxtLen 0), the high-water mark
// rewrites a .jlr record. Such a change is put together in memory
// (begin_change): while it is under way every write of the store goes into
// a ChangeSet and every read sees those pending bytes. commit_change hands
// it whole to the rollback journal (platform/rollback_journal.h), which
// makes it durable whole or not at all: the journal AREA.jhj first, then
// the files in the order .jdt, .jhr, .jdx, .jlr (each referred-to file
// before the files that refer into it), then the journal removed.
//
// The lock. Writers exclude each other with the lock on byte 0 of .jhr,
// an open-file-description lock (platform/file.h), so that closing another
// descriptor of the file in this process does not drop it. A writer that
// takes it first rolls back a journal a crashed writer left, then reads the
// area header and the length of .jdx again (nothing read before the lock is
// trusted unless ModCounter and the length are what they were then), and
// cuts a torn index record off.
// A journal the files no longer match (another program wrote after the
// crash) is left alone, and the area is refused for writing until a human
// or `quillet-area repair` has looked at it.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "jam/jam_area.h"
#include "msgbase/coding.h"
#include "msgbase/crc32.h"

namespace quillet {

// ---- the files, through the change under way --------------------------------
//
// A file that is not there (a read-only area without .jlr) reads as empty.

Result<size_t> JamArea::area_read(size_t which, void* buffer, size_t count,
                                  uint64_t offset) {
  size_t got = 0;
  if (files_[which].is_open()) {
    Result<size_t> read = files_[which].read_at(offset, buffer, count);
    if (!read.ok()) return read;
    got = *read;
  }
  if (change_ == nullptr) return got;
  return change_->overlay(which, offset, static_cast<uint8_t*>(buffer), count,
                          got);
}

Status JamArea::area_write(size_t which, const void* bytes, size_t count,
                           uint64_t offset) {
  drop_read_ahead();
  if (change_ != nullptr) {
    if (change_->write(which, offset, bytes, count)) return Status();
    return Error(ErrorKind::NO_MEMORY);
  }
  if (unusable_) return Error(ErrorKind::BAD_FILE);
  Status written = files_[which].write_at(offset, bytes, count);
  if (!written.ok()) written.error().set_kind(kind_of_cause(written));
  return written;
}

Result<uint64_t> JamArea::area_size(size_t which) {
  uint64_t size = 0;
  if (files_[which].is_open()) {
    Result<uint64_t> length = files_[which].size();
    if (!length.ok()) return length;
    size = *length;
  }
  if (change_ != nullptr) {
    const uint64_t end = change_->end_of(which);
    if (end > size) size = end;
  }
  return size;
}

// In the order of JAM_TEXTS ... JAM_LASTREADS.
std::vector<ChangedFile> JamArea::changed_files() {
  std::vector<ChangedFile> files;
  for (size_t which = 0; which < JAM_FILE_COUNT; ++which) {
    files.push_back({name_in_journal(names_[which]), &files_[which]});
  }
  return files;
}

// ---- the lock ---------------------------------------------------------------

Status JamArea::recover() {
  RecoveryOutcome found =
      recover_journal(platform(), journal_path_, changed_files());
  // A journal found means another writer died with its change half made:
  // nothing read before is trusted, whatever ModCounter says.
  if (found.result != Recovery::NO_JOURNAL) drop_read_ahead();
  switch (found.result) {
    case Recovery::NO_JOURNAL:
    case Recovery::DISCARDED:
    case Recovery::ROLLED_BACK:
      return Status();
    case Recovery::MISMATCH:
      return Error(ErrorKind::BAD_FILE)
          .set_detail(JOURNAL_MISMATCH)
          .set_file(journal_path_);
    case Recovery::FAILED:
      break;
  }
  return with_kind_of_cause(found.cause).set_kind(ErrorKind::BAD_FILE);
}

// A part of an index record that a cut-short append left at the end of
// .jdx: the next record would go behind it, where no reader looks. Cut
// off, and made durable before anything is built on it. Called right after
// the reload on taking the lock, whose length of .jdx it uses.
Status JamArea::settle() {
  if (jdx_length_ == jdx_size_) return Status();
  drop_read_ahead();
  Status cut = files_[JAM_INDEX].set_length(jdx_size_);
  if (cut.ok()) cut = files_[JAM_INDEX].sync();
  if (!cut.ok()) return cut.error().set_kind(ErrorKind::BAD_FILE);
  return Status();
}

// Takes (or, when this process holds it already, counts) the lock for a
// write. On taking it: a journal left by a crash is rolled back, the area
// header and the index length read again, a torn index record cut off. On
// failure the lock is not held.
Status JamArea::enter_writer() {
  if (read_only_) {
    return Error::system(read_only_errno_, "write", names_[JAM_HEADERS])
        .set_kind(ErrorKind::BAD_FILE);
  }
  if (unusable_) return Error(ErrorKind::BAD_FILE);
  if (lock_count_ > 0) {
    ++lock_count_;
    return Status();
  }
  if (Status locked = files_[JAM_HEADERS].lock(options_.lock_wait_ms);
      !locked.ok()) {
    return locked.error().set_kind(ErrorKind::BAD_FILE);
  }
  // A pack may have put new files under the names while this area waited
  // (jam_pack.cc); on failure the lock is let go.
  if (Status current = follow_pack(); !current.ok()) return current;
  index_block_valid_ = false;
  Status ready = recover();
  if (ready.ok()) ready = refresh();  // lock_count_ is still 0: it reads
  if (ready.ok()) ready = settle();
  if (!ready.ok()) {
    drop_read_ahead();
    files_[JAM_HEADERS].unlock();
    return ready;
  }
  lock_count_ = 1;
  take_read_ahead_back();
  set_fields();
  return Status();
}

void JamArea::leave_writer() {
  if (lock_count_ == 0) return;
  if (--lock_count_ == 0) {
    files_[JAM_HEADERS].unlock();
    set_read_ahead_aside();
  }
  set_fields();
}

Status JamArea::lock() {
  if (Status entered = enter_writer(); !entered.ok()) return entered;
  fields_.locked = true;
  return Status();
}

Status JamArea::unlock() {
  leave_writer();
  return Status();
}

// ---- the journaled change ---------------------------------------------------

void JamArea::begin_change() {
  change_ = std::make_unique<ChangeSet>(JAM_FILE_COUNT);
  change_saved_ = header_;
  index_block_valid_ = false;
  drop_read_ahead();
}

void JamArea::abandon_change() {
  if (change_ == nullptr) return;
  header_ = change_saved_;
  change_.reset();
  index_block_valid_ = false;
  drop_read_ahead();
  set_fields();
}

Status JamArea::commit_change() {
  CommitOutcome outcome =
      commit_changes(platform(), journal_path_, changed_files(), *change_);
  drop_read_ahead();
  if (outcome.result == CommitResult::COMMITTED) {
    change_.reset();
    index_block_valid_ = false;
    set_fields();
    return Status();
  }
  // When even undoing failed, the files may hold either state: this area
  // writes no more, and the next writer's recovery decides.
  if (outcome.result == CommitResult::UNCERTAIN) unusable_ = true;
  abandon_change();
  return with_kind_of_cause(outcome.cause);
}

// ModCounter and ActiveMsgs, the two fields every change moves; the rest of
// the area header (the reserved bytes above all) stays as it is on disk.
Status JamArea::write_counters(uint32_t active, uint32_t mod_counter) {
  uint8_t image[8];
  put_u32(image, mod_counter);
  put_u32(image + 4, active);
  Status written = area_write(JAM_HEADERS, image, sizeof image,
                              JAM_AREA_MOD_COUNTER);
  if (!written.ok()) return written;
  header_.mod_counter = mod_counter;
  header_.active_msgs = active;
  return Status();
}

// ---- the plain append -------------------------------------------------------

// Marks the header records that an append cut short before its index
// record left at the end of .jhr: deleted, with TxtLen 0, the way a stale
// copy is left, so that a sequential scan of .jhr (another program's
// repair, a check) does not take one for a message beside the message that
// gets its number next. Called under the lock, before anything is added,
// with the length of .jhr.
//
// Every record of .jhr that lies past the end of the header the last index
// record leads to was added since that message: the copies a rewrite moved
// there, which their index records lead to, stale copies already marked,
// and records no index record leads to, which are the leftovers. Each
// append starts at the end of .jhr after it, so the records looked at are
// the few added since the last append, not the area's. Where anything is
// not as a writer of this store leaves it (a record that does not decode,
// no header near the end of the index to start from), nothing is touched:
// the leftovers can wait, a wrong guess could not.
Status JamArea::retire_unindexed_tail(uint64_t jhr_size) {
  const uint64_t records = index_records();
  // A header record at `at` inside .jhr, or none.
  auto header_at = [&](uint64_t at) -> Result<std::optional<JamFixedHeader>> {
    uint8_t image[JAM_FIXED_HEADER_SIZE];
    if (at < JAM_AREA_HEADER_SIZE || at + sizeof image > jhr_size) {
      return std::optional<JamFixedHeader>();
    }
    Result<size_t> got = area_read(JAM_HEADERS, image, sizeof image, at);
    if (!got.ok()) return got.error().set_kind(ErrorKind::BAD_FILE);
    if (*got != sizeof image) return std::optional<JamFixedHeader>();
    JamFixedHeader h;
    decode_jam_fixed_header(image, h);
    if (h.signature != JAM_SIGNATURE || h.revision != JAM_REVISION ||
        at + JAM_FIXED_HEADER_SIZE + h.subfield_len > jhr_size) {
      return std::optional<JamFixedHeader>();
    }
    return std::optional<JamFixedHeader>(h);
  };

  // Where the records added since the last message begin.
  uint64_t from = JAM_AREA_HEADER_SIZE;
  if (records > 0) {
    // The last record that holds a message, within a block of the end.
    std::optional<uint32_t> last;
    for (uint64_t k = records; k-- > 0 && records - k <= JAM_INDEX_BLOCK && !last;) {
      Result<JamIndexRecord> record = index_record(k);
      if (!record.ok()) return record.error();
      if (!record->empty_slot()) last = record->hdr_offset;
    }
    if (!last) return Status();
    Result<std::optional<JamFixedHeader>> h = header_at(*last);
    if (!h.ok()) return h.error();
    if (!*h) return Status();
    from = *last + JAM_FIXED_HEADER_SIZE + (*h)->subfield_len;
  }
  for (uint64_t at = from; at < jhr_size;) {
    Result<std::optional<JamFixedHeader>> found = header_at(at);
    if (!found.ok()) return found.error();
    if (!*found) return Status();
    const JamFixedHeader& h = **found;
    const uint64_t next_at = at + JAM_FIXED_HEADER_SIZE + h.subfield_len;
    const bool stale = (h.attribute & JAM_MSG_DELETED) != 0 && h.txt_len == 0;
    bool indexed = false;
    if (!stale) {
      if (std::optional<uint64_t> position = jam_index_position(
              header_.base_msg_num, h.message_number, jdx_size_)) {
        Result<JamIndexRecord> record = index_record(*position);
        if (!record.ok()) return record.error();
        indexed = record->hdr_offset == at;
      }
    }
    if (!stale && !indexed) {
      // Attribute, Attribute2, TxtOffset and TxtLen, in one write.
      uint8_t image[16];
      put_u32(image, h.attribute | JAM_MSG_DELETED);
      put_u32(image + 4, h.attribute2);
      put_u32(image + 8, h.txt_offset);
      put_u32(image + 12, 0);
      if (Status w = area_write(JAM_HEADERS, image, sizeof image,
                                at + JAM_HDR_ATTRIBUTE);
          !w.ok()) {
        return w;
      }
    }
    at = next_at;
  }
  return Status();
}

// Called under the lock; `message` gets its number and text position.
Status JamArea::append(JamMessage& message, uint32_t& number) {
  const uint64_t records = index_records();
  const uint64_t next = jam_next_number(header_.base_msg_num, jdx_size_);
  // The interface's special numbers (NUMBER_NEXT and above) name no
  // message: the area has no number left for one once it gets there.
  if (next >= NUMBER_NEXT) return Error(ErrorKind::NO_SPACE);
  Result<uint64_t> jdt = area_size(JAM_TEXTS);
  if (!jdt.ok()) return jdt.error().set_kind(ErrorKind::BAD_FILE);
  Result<uint64_t> jhr = area_size(JAM_HEADERS);
  if (!jhr.ok()) return jhr.error().set_kind(ErrorKind::BAD_FILE);
  // Made durable with the new header record, before the index refers to it.
  if (Status retired = retire_unindexed_tail(*jhr); !retired.ok()) {
    return with_kind_of_cause(retired);
  }
  JamFixedHeader& h = message.header;
  h.message_number = static_cast<uint32_t>(next);
  h.txt_offset = static_cast<uint32_t>(*jdt);
  h.txt_len = static_cast<uint32_t>(message.text.size());
  std::optional<std::string> record =
      encode_jam_header_record(h, message.subfields);
  // The format's offsets are 32-bit: .jdt and .jhr end below 4 GiB.
  if (!record || *jdt + message.text.size() > JAM_NONE ||
      *jhr + record->size() >= JAM_NONE || message.text.size() > JAM_NONE) {
    return Error(ErrorKind::NO_SPACE);
  }
  const bool has_text = !message.text.empty();
  Status step;
  if (has_text) {
    step = area_write(JAM_TEXTS, message.text.data(), message.text.size(), *jdt);
  }
  if (step.ok()) step = area_write(JAM_HEADERS, record->data(), record->size(), *jhr);
  if (step.ok() && has_text) step = files_[JAM_TEXTS].sync();
  if (step.ok()) step = files_[JAM_HEADERS].sync();
  if (!step.ok()) {
    undo_append(*jdt, *jhr, jdx_size_, false);
    return with_kind_of_cause(step);
  }
  uint8_t index[JAM_INDEX_RECORD_SIZE];
  encode_jam_index_record({message.to_crc, static_cast<uint32_t>(*jhr)}, index);
  const uint32_t active = header_.active_msgs;
  const uint32_t mod = header_.mod_counter;
  const bool live = (h.attribute & JAM_MSG_DELETED) == 0;
  bool counters = false;
  step = area_write(JAM_INDEX, index, sizeof index, records * JAM_INDEX_RECORD_SIZE);
  if (step.ok()) {
    counters = true;
    step = write_counters(live ? active + 1 : active, mod + 1);
  }
  if (step.ok()) step = files_[JAM_INDEX].sync();
  if (step.ok()) step = files_[JAM_HEADERS].sync();
  if (!step.ok()) {
    header_.active_msgs = active;
    header_.mod_counter = mod;
    undo_append(*jdt, *jhr, jdx_size_, counters);
    return with_kind_of_cause(step);
  }
  jdx_size_ += JAM_INDEX_RECORD_SIZE;
  index_block_valid_ = false;
  set_fields();
  number = h.message_number;
  return Status();
}

// Puts the ends and the counters back after a failed append. The text and
// header bytes refer to nothing, so failing to cut them is harmless; the
// index record and the counters are what readers see, and when they
// cannot be put back the area writes no more.
void JamArea::undo_append(uint64_t jdt_size, uint64_t jhr_size,
                          uint64_t jdx_size, bool counters_written) {
  drop_read_ahead();
  files_[JAM_TEXTS].set_length(jdt_size);
  files_[JAM_HEADERS].set_length(jhr_size);
  if (!counters_written) {
    Result<uint64_t> size = area_size(JAM_INDEX);
    if (size.ok() && *size == jdx_size) return;
  }
  Status undone = files_[JAM_INDEX].set_length(jdx_size);
  if (undone.ok()) undone = files_[JAM_INDEX].sync();
  if (undone.ok() && counters_written) {
    uint8_t image[8];
    put_u32(image, header_.mod_counter);
    put_u32(image + 4, header_.active_msgs);
    undone = files_[JAM_HEADERS].write_at(JAM_AREA_MOD_COUNTER, image,
                                          sizeof image);
    if (undone.ok()) undone = files_[JAM_HEADERS].sync();
  }
  if (!undone.ok()) unusable_ = true;
}

// ---- the journaled rewrite --------------------------------------------------

// Replaces the message `old` (read under this lock) with `message`: in
// place when the header record keeps its size, else relocated to the end
// of .jhr. The text stays where it is when it is the same bytes, else it
// goes to the end of .jdt.
Status JamArea::rewrite(const JamLoaded& old, JamMessage& message) {
  begin_change();
  Status result = [&]() -> Status {
    JamFixedHeader& h = message.header;
    h.message_number = old.number;
    if (message.text.size() == old.record.header.txt_len &&
        message.text == old.stored_text) {
      h.txt_offset = old.record.header.txt_offset;
    } else {
      Result<uint64_t> jdt = area_size(JAM_TEXTS);
      if (!jdt.ok()) return jdt.error().set_kind(ErrorKind::BAD_FILE);
      if (*jdt + message.text.size() > JAM_NONE) return Error(ErrorKind::NO_SPACE);
      h.txt_offset = static_cast<uint32_t>(*jdt);
      if (!message.text.empty()) {
        if (Status w = area_write(JAM_TEXTS, message.text.data(),
                                  message.text.size(), *jdt);
            !w.ok()) {
          return w;
        }
      }
    }
    h.txt_len = static_cast<uint32_t>(message.text.size());
    std::optional<std::string> record =
        encode_jam_header_record(h, message.subfields);
    if (!record) return Error(ErrorKind::NO_SPACE);
    uint32_t at = old.hdr_offset;
    if (record->size() != old.record_size) {
      Result<uint64_t> jhr = area_size(JAM_HEADERS);
      if (!jhr.ok()) return jhr.error().set_kind(ErrorKind::BAD_FILE);
      // The moved copy goes behind what a cut-short append left: that is
      // marked first, as an append would (retire_unindexed_tail), or it
      // would lie before the last message's header where no append looks.
      if (Status retired = retire_unindexed_tail(*jhr); !retired.ok()) return retired;
      if (*jhr + record->size() >= JAM_NONE) return Error(ErrorKind::NO_SPACE);
      at = static_cast<uint32_t>(*jhr);
      // The old copy stays behind, deleted and without text, so that a
      // sequential scan and a pack pass it by.
      JamFixedHeader stale = old.record.header;
      stale.attribute |= JAM_MSG_DELETED;
      stale.txt_len = 0;
      uint8_t image[JAM_FIXED_HEADER_SIZE];
      encode_jam_fixed_header(stale, image);
      if (Status w = area_write(JAM_HEADERS, image, sizeof image, old.hdr_offset);
          !w.ok()) {
        return w;
      }
    }
    if (Status w = area_write(JAM_HEADERS, record->data(), record->size(), at);
        !w.ok()) {
      return w;
    }
    if (at != old.hdr_offset || message.to_crc != old.index.to_crc) {
      uint8_t index[JAM_INDEX_RECORD_SIZE];
      encode_jam_index_record({message.to_crc, at}, index);
      const uint64_t position = uint64_t{old.number} - header_.base_msg_num;
      if (Status w = area_write(JAM_INDEX, index, sizeof index,
                                position * JAM_INDEX_RECORD_SIZE);
          !w.ok()) {
        return w;
      }
    }
    const bool was_live = (old.record.header.attribute & JAM_MSG_DELETED) == 0;
    const bool live = (h.attribute & JAM_MSG_DELETED) == 0;
    uint32_t active = header_.active_msgs;
    if (was_live && !live && active > 0) --active;
    if (!was_live && live) ++active;
    if (Status w = write_counters(active, header_.mod_counter + 1); !w.ok()) {
      return w;
    }
    return commit_change();
  }();
  if (!result.ok()) abandon_change();
  return result;
}

Status JamArea::kill(uint32_t number) {
  if (Status entered = enter_writer(); !entered.ok()) return entered;
  Status result = [&]() -> Status {
    Result<JamLoaded> found = load(number, false);
    if (!found.ok()) return found.error();
    const uint32_t attribute = found->record.header.attribute;
    if ((attribute & JAM_MSG_DELETED) != 0) return Error(ErrorKind::NOT_FOUND);
    begin_change();
    uint8_t image[4];
    put_u32(image, attribute | JAM_MSG_DELETED);
    Status step = area_write(JAM_HEADERS, image, sizeof image,
                             uint64_t{found->hdr_offset} + JAM_HDR_ATTRIBUTE);
    if (step.ok()) {
      step = write_counters(
          header_.active_msgs > 0 ? header_.active_msgs - 1 : 0,
          header_.mod_counter + 1);
    }
    if (step.ok()) return commit_change();
    abandon_change();
    return step;
  }();
  leave_writer();
  return result;
}

// The mark's record rewritten in place, or a freed record reused, or one
// added; ModCounter moves with it, as with every change of the area.
Status JamArea::store_hwm() {
  if (Status entered = enter_writer(); !entered.ok()) return entered;
  Status result = [&]() -> Status {
    Result<uint64_t> size = area_size(JAM_LASTREADS);
    if (!size.ok()) return size.error().set_kind(ErrorKind::BAD_FILE);
    const uint64_t whole = *size / JAM_LASTREAD_SIZE * JAM_LASTREAD_SIZE;
    std::vector<uint8_t> bytes(whole);
    Result<size_t> got = area_read(JAM_LASTREADS, bytes.data(), bytes.size(), 0);
    if (!got.ok()) return got.error().set_kind(ErrorKind::BAD_FILE);
    const uint32_t crc = jam_crc32(JAM_HWM_USER, std::strlen(JAM_HWM_USER));
    uint64_t slot = whole;
    for (uint64_t at = 0; at + JAM_LASTREAD_SIZE <= *got; at += JAM_LASTREAD_SIZE) {
      JamLastread record;
      decode_jam_lastread(bytes.data() + at, record);
      if (record.user_crc == crc && record.user_id == JAM_HWM_USER_ID) {
        slot = at;
        break;
      }
      if (record.freed() && slot == whole) slot = at;
    }
    const uint32_t mark = fields_.high_water_mark;
    JamLastread record{crc, JAM_HWM_USER_ID, mark, mark};
    uint8_t image[JAM_LASTREAD_SIZE];
    encode_jam_lastread(record, image);
    begin_change();
    Status step = area_write(JAM_LASTREADS, image, sizeof image, slot);
    if (step.ok()) step = write_counters(header_.active_msgs, header_.mod_counter + 1);
    if (step.ok()) step = commit_change();
    else abandon_change();
    if (step.ok()) stored_hwm_ = mark;
    return step;
  }();
  leave_writer();
  return result;
}

}  // namespace quillet
