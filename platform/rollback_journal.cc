// The rollback journal's protocol; its layout is in journal_format.h, its
// ordering and fsync points are explained in rollback_journal.h.
#include "platform/rollback_journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "msgbase/crc32.h"
#include "msgbase/journal_format.h"

namespace quillet {

// ---- the change held in memory ---------------------------------------------

bool ChangeSet::write(size_t file, uint64_t offset, const void* bytes,
                      size_t count) {
  if (count == 0) return true;
  auto& extents = extents_[file];
  try {
    uint64_t start = offset;
    uint64_t end = offset + count;
    // Every extent that overlaps or touches the new one is merged into it,
    // so that the extents stay apart and reads find one place to look.
    auto first = extents.upper_bound(offset);
    if (first != extents.begin()) {
      auto before = std::prev(first);
      if (before->first + before->second.size() >= offset) first = before;
    }
    auto last = first;
    while (last != extents.end() && last->first <= end) {
      if (last->first < start) start = last->first;
      const uint64_t last_end = last->first + last->second.size();
      if (last_end > end) end = last_end;
      ++last;
    }
    const auto* from = static_cast<const uint8_t*>(bytes);
    if (first == last) {
      // Nothing to merge (a change's usual write): no zeroed buffer first.
      extents.emplace(offset, std::vector<uint8_t>(from, from + count));
      return true;
    }
    std::vector<uint8_t> merged(static_cast<size_t>(end - start));
    for (auto it = first; it != last; ++it) {
      std::copy(it->second.begin(), it->second.end(),
                merged.begin() + static_cast<ptrdiff_t>(it->first - start));
    }
    std::copy(from, from + count,
              merged.begin() + static_cast<ptrdiff_t>(offset - start));
    extents.erase(first, last);
    extents.emplace(start, std::move(merged));
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

bool ChangeSet::write(size_t file, uint64_t offset, std::vector<uint8_t>&& bytes) {
  if (bytes.empty()) return true;
  auto& extents = extents_[file];
  const uint64_t end = offset + bytes.size();
  auto after = extents.upper_bound(offset);
  const bool apart =
      (after == extents.end() || after->first > end) &&
      (after == extents.begin() ||
       std::prev(after)->first + std::prev(after)->second.size() < offset);
  if (!apart) return write(file, offset, bytes.data(), bytes.size());
  try {
    extents.emplace(offset, std::move(bytes));
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

size_t ChangeSet::overlay(size_t file, uint64_t offset, uint8_t* buffer,
                          size_t count, size_t got) const {
  const auto& extents = extents_[file];
  if (extents.empty() || count == 0) return got;
  const uint64_t end = offset + count;
  auto it = extents.upper_bound(offset);
  if (it != extents.begin()) --it;
  size_t valid = got;
  for (; it != extents.end() && it->first < end; ++it) {
    const uint64_t e_start = it->first;
    const uint64_t e_end = e_start + it->second.size();
    if (e_end <= offset) continue;
    const uint64_t from = e_start > offset ? e_start : offset;
    const uint64_t to = e_end < end ? e_end : end;
    const auto at = static_cast<size_t>(from - offset);
    if (at > valid) {
      // Past what the file held: the bytes in between are a hole.
      std::fill(buffer + valid, buffer + at, uint8_t{0});
    }
    std::copy(it->second.begin() + static_cast<ptrdiff_t>(from - e_start),
              it->second.begin() + static_cast<ptrdiff_t>(to - e_start),
              buffer + at);
    const auto reached = static_cast<size_t>(to - offset);
    if (reached > valid) valid = reached;
  }
  return valid;
}

uint64_t ChangeSet::end_of(size_t file) const {
  const auto& extents = extents_[file];
  if (extents.empty()) return 0;
  const auto& last = *extents.rbegin();
  return last.first + last.second.size();
}

void ChangeSet::note_shift(size_t file, uint64_t offset, uint64_t distance) {
  ShiftNote& note = notes_[file];
  if (!note.noted) {
    note.noted = true;
    note.offset = offset;
    note.distance = distance;
  } else if (note.offset == offset) {
    note.distance += distance;
  } else {
    note.mixed = true;
  }
}

bool ChangeSet::empty() const {
  for (const auto& extents : extents_) {
    if (!extents.empty()) return false;
  }
  return true;
}

// ---- file helpers ------------------------------------------------------------

namespace {

Error out_of_memory() { return Error::system(ENOMEM, "allocate memory for", ""); }

// Reads exactly count bytes at offset; a short read is damage to the caller.
Status read_exactly(File& file, uint64_t offset, uint8_t* buffer,
                    size_t count) {
  Result<size_t> got = file.read_at(offset, buffer, count);
  if (!got.ok()) return got.error();
  if (*got != count) {
    return Error(ErrorKind::BAD_FILE).set_file(file.path());
  }
  return Status();
}

// The region of the extent at `offset` (new bytes `new_bytes`) from byte
// `from` to byte `to` of it, with the old bytes read from the file.
Status add_region(size_t file_index, File& file, uint64_t offset,
                  const uint8_t* new_bytes, size_t from, size_t to,
                  JournalImage& image) {
  JournalRegion region;
  region.file = static_cast<uint16_t>(file_index);
  region.offset = offset + from;
  region.old_bytes.resize(to - from);
  Status read = read_exactly(file, region.offset, region.old_bytes.data(),
                             region.old_bytes.size());
  if (!read.ok()) return read;
  region.new_bytes.assign(new_bytes + from, new_bytes + to);
  image.regions.push_back(std::move(region));
  return Status();
}

// The shift a note describes in an extent of `length` bytes at `offset`
// (those below the file's old length): from the noted offset, part by
// part, while the new bytes of a whole part are the old ones `distance`
// further on. The old bytes are read a window at a time, so that a shift of
// megabytes costs no copy of them in memory. The shift ends at `*to` (of
// the extent); none (shift.length 0) when no note applies or fewer than two
// blocks would go into it, where both images cost as little.
Status scan_shift(size_t file_index, File& file, const ChangeSet::ShiftNote& note,
                  uint64_t offset, const uint8_t* new_bytes, size_t length,
                  JournalShift& shift, size_t* to) {
  shift = JournalShift();
  if (!note.noted || note.mixed || note.distance == 0 ||
      note.distance >= JOURNAL_BLOCK_SIZE || note.offset < offset ||
      note.offset - offset >= length ||
      length - (note.offset - offset) <= note.distance) {
    return Status();
  }
  const auto d = static_cast<size_t>(note.distance);
  // The bytes a new byte may come from end with the extent.
  const uint64_t limit = offset + length - d;
  constexpr size_t WINDOW = 64 * 1024;
  std::vector<uint8_t> window;
  uint64_t window_at = 0;
  shift.file = static_cast<uint16_t>(file_index);
  shift.offset = note.offset;
  shift.distance = static_cast<uint32_t>(d);
  const uint64_t parts = (limit - note.offset) / JOURNAL_BLOCK_SIZE + 2;
  shift.old_crcs.reserve(static_cast<size_t>(parts));
  shift.old_heads.reserve(static_cast<size_t>(parts * d));
  uint64_t start = note.offset;
  while (true) {
    const uint64_t stop = (start / JOURNAL_BLOCK_SIZE + 1) * JOURNAL_BLOCK_SIZE;
    if (stop > limit) break;
    // The old bytes [start, stop + d) in the window.
    if (window.empty() || stop + d > window_at + window.size()) {
      window_at = start;
      window.resize(static_cast<size_t>(
          std::min<uint64_t>(WINDOW + d, offset + length - start)));
      Status read = read_exactly(file, window_at, window.data(), window.size());
      if (!read.ok()) return read;
      if (stop + d > window_at + window.size()) break;
    }
    const uint8_t* old = window.data() + (start - window_at);
    const auto size = static_cast<size_t>(stop - start);
    if (std::memcmp(new_bytes + (start - offset), old + d, size) != 0) break;
    shift.old_crcs.push_back(crc32(old, size));
    shift.old_heads.insert(shift.old_heads.end(), old, old + std::min(size, d));
    start = stop;
  }
  if (start < note.offset + 2 * JOURNAL_BLOCK_SIZE) {
    shift = JournalShift();
    return Status();
  }
  shift.length = start - note.offset;
  *to = static_cast<size_t>(start - offset);
  return Status();
}

// The journal as commit_changes writes it: every pending extent that lies
// below its file's old length becomes a region with the bytes there now,
// but for the part of it that a noted shift describes.
Status build_image(const std::vector<ChangedFile>& files,
                   const ChangeSet& changes, JournalImage& image) {
  try {
    for (size_t i = 0; i < files.size(); ++i) {
      File& file = *files[i].file;
      Result<uint64_t> size = file.size();
      if (!size.ok()) return size.error();
      JournalFileRecord record;
      record.name = files[i].name;
      record.old_length = *size;
      const uint64_t end = changes.end_of(i);
      record.new_length = end > record.old_length ? end : record.old_length;
      image.files.push_back(record);
      for (const auto& [offset, bytes] : changes.extents(i)) {
        if (offset >= record.old_length) break;
        const uint64_t below = record.old_length - offset;
        const size_t length =
            bytes.size() < below ? bytes.size() : static_cast<size_t>(below);
        JournalShift shift;
        size_t to = 0;
        Status scanned = scan_shift(i, file, changes.shift_note(i), offset,
                                    bytes.data(), length, shift, &to);
        if (!scanned.ok()) return scanned;
        if (shift.length == 0) {
          Status added = add_region(i, file, offset, bytes.data(), 0, length, image);
          if (!added.ok()) return added;
          continue;
        }
        const auto from = static_cast<size_t>(shift.offset - offset);
        if (from > 0) {
          Status added = add_region(i, file, offset, bytes.data(), 0, from, image);
          if (!added.ok()) return added;
        }
        image.shifts.push_back(std::move(shift));
        if (to < length) {
          Status added = add_region(i, file, offset, bytes.data(), to, length, image);
          if (!added.ok()) return added;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
  return Status();
}

// The old bytes of one part of a shift, [start, stop), rebuilt from what it
// holds now (`now`) and its entry (`crc`, `head`); false when they cannot
// be. The part holds its old bytes; or its new ones, the old bytes
// `distance` further on, after its head; or (its write stopped part way)
// new ones up to some point and old ones after it. A point is taken only
// when it is the one rebuilding that gives the checksum.
bool rebuild_part(const uint8_t* now, size_t size, uint32_t crc,
                  const uint8_t* head, size_t distance, uint8_t* old_bytes) {
  if (crc32(now, size) == crc) {
    std::copy(now, now + size, old_bytes);
    return true;
  }
  if (size <= distance) {
    std::copy(head, head + size, old_bytes);
    return crc32(old_bytes, size) == crc;
  }
  // New up to `point`: old byte i is the head's below distance, the byte
  // distance before it below point, and its own from point on.
  auto candidate = [&](size_t point, uint8_t* out) {
    std::copy(head, head + distance, out);
    std::copy(now, now + (point - distance), out + distance);
    std::copy(now + point, now + size, out + point);
  };
  candidate(size, old_bytes);
  if (crc32(old_bytes, size) == crc) return true;
  std::vector<uint8_t> tried(size);
  bool found = false;
  for (size_t point = distance + 1; point < size; ++point) {
    candidate(point, tried.data());
    if (crc32(tried.data(), size) != crc) continue;
    // Two different rebuilds with the right checksum: neither is trusted.
    if (found && !std::equal(tried.begin(), tried.end(), old_bytes)) {
      return false;
    }
    if (!found) std::copy(tried.begin(), tried.end(), old_bytes);
    found = true;
  }
  return found;
}

// The old bytes of a shift, rebuilt part by part from what its file holds
// now; false when a part cannot be rebuilt (someone else wrote there).
Result<bool> rebuild_shift(File& file, const JournalShift& shift,
                           std::vector<uint8_t>& old_bytes) {
  const auto length = static_cast<size_t>(shift.length);
  std::vector<uint8_t> now(length);
  Result<size_t> got = file.read_at(shift.offset, now.data(), length);
  if (!got.ok()) return got.error();
  if (*got != length) return false;
  old_bytes.resize(length);
  size_t part = 0;
  size_t head_at = 0;
  bool rebuilt = true;
  for_each_journal_part(
      shift.offset, shift.length, [&](uint64_t start, uint64_t stop) {
        const auto at = static_cast<size_t>(start - shift.offset);
        const auto size = static_cast<size_t>(stop - start);
        const size_t head = std::min<size_t>(size, shift.distance);
        if (rebuilt) {
          rebuilt = rebuild_part(now.data() + at, size, shift.old_crcs[part],
                                 shift.old_heads.data() + head_at,
                                 shift.distance, old_bytes.data() + at);
        }
        ++part;
        head_at += head;
      });
  return rebuilt;
}

// Step 1: the journal under its own, new name, its contents and its name
// durable. Closing a file this open created syncs its directory.
Status write_journal(Platform& platform, const std::string& path,
                     const std::vector<uint8_t>& bytes) {
  Result<File> journal =
      platform.open(path, FILE_READ_WRITE | FILE_CREATE | FILE_EXCLUSIVE);
  if (!journal.ok()) return journal.error();
  Status written = journal->write(bytes.data(), bytes.size());
  if (written.ok()) written = journal->sync();
  Status closed = journal->close();
  return written.ok() ? closed : written;
}

// Step 2: file after file in the order given, every pending extent of the
// file written and the file synced before the next file is touched.
Status apply(const std::vector<ChangedFile>& files, const ChangeSet& changes) {
  for (size_t i = 0; i < files.size(); ++i) {
    if (changes.extents(i).empty()) continue;
    for (const auto& [offset, bytes] : changes.extents(i)) {
      Status written = files[i].file->write_at(offset, bytes.data(), bytes.size());
      if (!written.ok()) return written;
    }
    Status synced = files[i].file->sync();
    if (!synced.ok()) return synced;
  }
  return Status();
}

// File after file in the reverse order: the old bytes back in every region,
// the file cut to its old length, the file synced.
Status undo(const std::vector<ChangedFile>& files, const JournalImage& image) {
  for (size_t i = files.size(); i-- > 0;) {
    File& file = *files[i].file;
    for (const JournalRegion& r : image.regions) {
      if (r.file != i) continue;
      Status written = file.write_at(r.offset, r.old_bytes.data(), r.old_bytes.size());
      if (!written.ok()) return written;
    }
    std::vector<uint8_t> old_bytes;
    for (const JournalShift& shift : image.shifts) {
      if (shift.file != i) continue;
      Result<bool> rebuilt = rebuild_shift(file, shift, old_bytes);
      if (!rebuilt.ok()) return rebuilt.error();
      if (!*rebuilt) return Error(ErrorKind::BAD_FILE).set_file(file.path());
      Status written = file.write_at(shift.offset, old_bytes.data(), old_bytes.size());
      if (!written.ok()) return written;
    }
    Result<uint64_t> size = file.size();
    if (!size.ok()) return size.error();
    if (*size != image.files[i].old_length) {
      Status cut = file.set_length(image.files[i].old_length);
      if (!cut.ok()) return cut;
    }
    Status synced = file.sync();
    if (!synced.ok()) return synced;
  }
  return Status();
}

// Whether a journal stands at path (or whether that cannot be told).
bool journal_present(Platform& platform, const std::string& path) {
  Result<File> journal = platform.open(path, FILE_READ);
  if (!journal.ok()) return journal.error().system_error() != ENOENT;
  return true;  // only read: closed without a sync
}

// After a failure with the journal durable: back to the old state, and the
// journal gone, or UNCERTAIN. The cause stays why the change failed.
CommitOutcome roll_back_now(Platform& platform, const std::string& path,
                            const std::vector<ChangedFile>& files,
                            const JournalImage& image, Status cause) {
  CommitOutcome outcome;
  outcome.cause = std::move(cause);
  const bool undone = undo(files, image).ok() && platform.remove(path).ok();
  outcome.result = undone ? CommitResult::NOT_DONE : CommitResult::UNCERTAIN;
  return outcome;
}

// Whether each byte of the region holds its old value or its new one.
// Bytes are judged one by one, not the region whole, because the
// interrupted write of a region may have reached only its first pages.
bool byte_wise_old_or_new(const std::vector<uint8_t>& now,
                          const JournalRegion& r) {
  for (size_t i = 0; i < now.size(); ++i) {
    if (now[i] != r.old_bytes[i] && now[i] != r.new_bytes[i]) return false;
  }
  return true;
}

// Every region holds its old or its new bytes, byte by byte, and every
// file's length lies between its two lengths: nothing but the interrupted
// change has written. A failure to read is an error; a mismatch is false.
Result<bool> files_match(const std::vector<ChangedFile>& files,
                         const JournalImage& image) {
  if (image.files.size() != files.size()) return false;
  for (size_t i = 0; i < files.size(); ++i) {
    if (image.files[i].name != files[i].name) return false;
    Result<uint64_t> size = files[i].file->size();
    if (!size.ok()) return size.error();
    const JournalFileRecord& f = image.files[i];
    const uint64_t low = std::min(f.old_length, f.new_length);
    const uint64_t high = std::max(f.old_length, f.new_length);
    if (*size < low || *size > high) return false;
  }
  std::vector<uint8_t> now;
  for (const JournalRegion& r : image.regions) {
    now.resize(r.old_bytes.size());
    Result<size_t> got = files[r.file].file->read_at(r.offset, now.data(), now.size());
    if (!got.ok()) return got.error();
    if (*got != now.size()) return false;
    if (!byte_wise_old_or_new(now, r)) return false;
  }
  for (const JournalShift& shift : image.shifts) {
    Result<bool> rebuilt = rebuild_shift(*files[shift.file].file, shift, now);
    if (!rebuilt.ok() || !*rebuilt) return rebuilt;
  }
  return true;
}

}  // namespace

CommitOutcome commit_changes(Platform& platform, const std::string& journal_path,
                             const std::vector<ChangedFile>& files,
                             const ChangeSet& changes) {
  CommitOutcome outcome;
  JournalImage image;
  std::vector<uint8_t> bytes;
  outcome.cause = build_image(files, changes, image);
  if (!outcome.cause.ok()) return outcome;
  try {
    bytes = encode_journal(image);
  } catch (const std::bad_alloc&) {
    outcome.cause = out_of_memory();
    return outcome;
  }

  // Step 1. Nothing of the files has changed yet; a journal left behind by
  // a failure here is one the next writer finds incomplete, or complete
  // with every region still old, and removes or rolls back to no effect.
  outcome.cause = write_journal(platform, journal_path, bytes);
  if (!outcome.cause.ok()) {
    // A journal that was there already is not ours to remove.
    if (outcome.cause.error().system_error() == EEXIST) return outcome;
    const bool left = !platform.remove(journal_path).ok() &&
                      journal_present(platform, journal_path);
    outcome.result = left ? CommitResult::UNCERTAIN : CommitResult::NOT_DONE;
    return outcome;
  }

  // Step 2.
  Status applied = apply(files, changes);
  if (!applied.ok()) {
    return roll_back_now(platform, journal_path, files, image, applied);
  }

  // Step 3, the commit point.
  Status removed = platform.remove(journal_path);
  if (removed.ok()) {
    outcome.result = CommitResult::COMMITTED;
    return outcome;
  }
  if (journal_present(platform, journal_path)) {
    // The name could not be removed. A journal cut to nothing is one the
    // next writer takes for incomplete and removes, keeping the change.
    Result<File> journal = platform.open(journal_path, FILE_READ_WRITE);
    bool emptied = journal.ok() && journal->set_length(0).ok() &&
                   journal->sync().ok();
    if (journal.ok() && !journal->close().ok()) emptied = false;
    if (emptied) {
      outcome.result = CommitResult::COMMITTED;
      return outcome;
    }
    return roll_back_now(platform, journal_path, files, image, removed);
  }
  // Unlinked, but the directory would not say so durably: after a power
  // loss the journal may be back and roll the change back.
  outcome.cause = removed;
  outcome.result = CommitResult::UNCERTAIN;
  return outcome;
}

namespace {

// Reads and judges the journal at path without changing anything; the
// decoded journal in *image when it is INTERRUPTED.
JournalInspection examine(Platform& platform, const std::string& path,
                          const std::vector<ChangedFile>& files,
                          JournalImage* image) {
  JournalInspection found;
  Result<File> journal = platform.open(path, FILE_READ);
  if (!journal.ok()) {
    if (journal.error().system_error() != ENOENT) {
      found.state = JournalState::UNREADABLE;
      found.cause = journal.error();
    }
    return found;
  }
  auto unreadable = [&found](Status cause) {
    found.state = JournalState::UNREADABLE;
    found.cause = std::move(cause);
    return found;
  };
  // A journal holds at most both copies of every byte of the files and the
  // bookkeeping around them; anything much larger is no journal of theirs,
  // and is not read into memory.
  uint64_t bound = 65536;
  for (const ChangedFile& f : files) {
    Result<uint64_t> size = f.file->size();
    if (!size.ok()) return unreadable(size.error());
    bound += 34 * *size;
  }
  Result<uint64_t> size = journal->size();
  if (!size.ok()) return unreadable(size.error());
  if (*size > bound) {
    found.state = JournalState::MISMATCH;
    return found;
  }
  try {
    std::vector<uint8_t> bytes(static_cast<size_t>(*size));
    Status read = read_exactly(*journal, 0, bytes.data(), bytes.size());
    if (!read.ok()) return unreadable(read);
    switch (decode_journal(bytes.data(), bytes.size(), *image)) {
      case JournalDecode::INCOMPLETE:
        // Its writer died before the journal was whole, so before it
        // changed a byte of the files.
        found.state = JournalState::INCOMPLETE;
        return found;
      case JournalDecode::MALFORMED:
        found.state = JournalState::MISMATCH;
        return found;
      case JournalDecode::COMPLETE:
        break;
    }
    Result<bool> match = files_match(files, *image);
    if (!match.ok()) return unreadable(match.error());
    found.state = *match ? JournalState::INTERRUPTED : JournalState::MISMATCH;
  } catch (const std::bad_alloc&) {
    return unreadable(out_of_memory());
  }
  return found;
}

}  // namespace

JournalInspection inspect_journal(Platform& platform,
                                  const std::string& journal_path,
                                  const std::vector<ChangedFile>& files) {
  JournalImage image;
  return examine(platform, journal_path, files, &image);
}

RecoveryOutcome recover_journal(Platform& platform,
                                const std::string& journal_path,
                                const std::vector<ChangedFile>& files) {
  RecoveryOutcome outcome;
  JournalImage image;
  JournalInspection found = examine(platform, journal_path, files, &image);
  switch (found.state) {
    case JournalState::NONE:
      outcome.result = Recovery::NO_JOURNAL;
      return outcome;
    case JournalState::MISMATCH:
      outcome.result = Recovery::MISMATCH;
      return outcome;
    case JournalState::UNREADABLE:
      outcome.cause = found.cause;
      return outcome;
    case JournalState::INCOMPLETE:
      outcome.cause = platform.remove(journal_path);
      if (outcome.cause.ok()) outcome.result = Recovery::DISCARDED;
      return outcome;
    case JournalState::INTERRUPTED:
      // Removed only once the old bytes are durable: a crash in between
      // finds every region old, and rolls back again to the same effect.
      outcome.cause = undo(files, image);
      if (outcome.cause.ok()) outcome.cause = platform.remove(journal_path);
      if (outcome.cause.ok()) outcome.result = Recovery::ROLLED_BACK;
      return outcome;
  }
  return outcome;
}

std::string name_in_journal(const std::string& path) { return name_of(path); }

std::string journal_name_beside(const std::string& path) {
  const size_t slash = path.find_last_of(PATH_SEPARATOR);
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot + 1 == path.size()) {
    return path + ".j";
  }
  std::string name = path;
  const char last = name.back();
  name.back() = last >= 'A' && last <= 'Z' ? 'J' : 'j';
  return name;
}

ErrorKind kind_of_cause(const Status& cause) {
  if (cause.ok()) return ErrorKind::NO_MEMORY;
  const int error = cause.error().system_error();
  if (error == ENOSPC || error == EFBIG) return ErrorKind::NO_SPACE;
  if (error == ENOMEM) return ErrorKind::NO_MEMORY;
  return ErrorKind::BAD_FILE;
}

Error with_kind_of_cause(const Status& cause) {
  Error error = cause.ok() ? Error(ErrorKind::NO_MEMORY) : cause.error();
  return error.set_kind(kind_of_cause(cause));
}

}  // namespace quillet
