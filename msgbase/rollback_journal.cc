// The rollback journal's protocol; its layout is in journal_format.h, its
// ordering and fsync points are explained in rollback_journal.h.
#include "msgbase/rollback_journal.h"

#include <cerrno>
#include <new>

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
    std::vector<uint8_t> merged(static_cast<size_t>(end - start));
    for (auto it = first; it != last; ++it) {
      std::copy(it->second.begin(), it->second.end(),
                merged.begin() + static_cast<ptrdiff_t>(it->first - start));
    }
    const auto* from = static_cast<const uint8_t*>(bytes);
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

bool ChangeSet::empty() const {
  for (const auto& extents : extents_) {
    if (!extents.empty()) return false;
  }
  return true;
}

// ---- file helpers ------------------------------------------------------------

namespace {

// The errno of the failure that decided the last result; see journal_error.
int last_cause = 0;

// Notes the file services' last error as the cause, unless one is noted.
void note_cause(int cause) {
  if (last_cause == 0) last_cause = cause != 0 ? cause : EIO;
}

bool read_at(FileHandle file, uint64_t offset, uint8_t* buffer, size_t count) {
  return far_read_at(file, buffer, count, offset) ==
         static_cast<int64_t>(count);
}

bool write_at(FileHandle file, uint64_t offset, const uint8_t* bytes,
              size_t count) {
  return far_write_at(file, bytes, count, offset) ==
         static_cast<int64_t>(count);
}

// The journal as commit_changes writes it: every pending extent that lies
// below its file's old length becomes a region with the bytes there now.
bool build_image(const std::vector<JournalFile>& files,
                 const ChangeSet& changes, JournalImage& image) {
  try {
    for (size_t i = 0; i < files.size(); ++i) {
      const int64_t size = file_size(files[i].handle);
      if (size < 0) return false;
      JournalFileRecord record;
      record.name = files[i].name;
      record.old_length = static_cast<uint64_t>(size);
      const uint64_t end = changes.end_of(i);
      record.new_length = end > record.old_length ? end : record.old_length;
      image.files.push_back(record);
      for (const auto& [offset, bytes] : changes.extents(i)) {
        if (offset >= record.old_length) break;
        const uint64_t below = record.old_length - offset;
        const size_t length =
            bytes.size() < below ? bytes.size() : static_cast<size_t>(below);
        JournalRegion region;
        region.file = static_cast<uint16_t>(i);
        region.offset = offset;
        region.old_bytes.resize(length);
        if (!read_at(files[i].handle, offset, region.old_bytes.data(),
                     length)) {
          return false;
        }
        region.new_bytes.assign(bytes.begin(),
                                bytes.begin() + static_cast<ptrdiff_t>(length));
        image.regions.push_back(std::move(region));
      }
    }
  } catch (const std::bad_alloc&) {
    note_cause(ENOMEM);
    return false;
  }
  return true;
}

// Step 1: the journal under its own, new name, its contents and its name
// durable. file_close of a file this open created fsyncs its directory.
bool write_journal(const std::string& path, const std::vector<uint8_t>& bytes) {
  FileHandle journal =
      file_open(path, FILE_READ_WRITE | FILE_CREATE | FILE_EXCLUSIVE);
  if (journal == NO_FILE) return false;
  bool ok = far_write(journal, bytes.data(), bytes.size()) ==
                static_cast<int64_t>(bytes.size()) &&
            file_commit(journal) == 0;
  if (file_close(journal) != 0) ok = false;
  return ok;
}

// Step 2: file after file in the order given, every pending extent of the
// file written and the file fsynced before the next file is touched.
bool apply(const std::vector<JournalFile>& files, const ChangeSet& changes) {
  for (size_t i = 0; i < files.size(); ++i) {
    if (changes.extents(i).empty()) continue;
    for (const auto& [offset, bytes] : changes.extents(i)) {
      if (!write_at(files[i].handle, offset, bytes.data(), bytes.size())) {
        return false;
      }
    }
    if (file_commit(files[i].handle) != 0) return false;
  }
  return true;
}

// File after file in the reverse order: the old bytes back in every region,
// the file cut to its old length, the file fsynced.
bool undo(const std::vector<JournalFile>& files, const JournalImage& image) {
  for (size_t i = files.size(); i-- > 0;) {
    for (const JournalRegion& r : image.regions) {
      if (r.file == i &&
          !write_at(files[i].handle, r.offset, r.old_bytes.data(),
                    r.old_bytes.size())) {
        return false;
      }
    }
    const int64_t size = file_size(files[i].handle);
    if (size < 0) return false;
    if (static_cast<uint64_t>(size) != image.files[i].old_length &&
        file_set_length(files[i].handle, image.files[i].old_length) != 0) {
      return false;
    }
    if (file_commit(files[i].handle) != 0) return false;
  }
  return true;
}

bool journal_present(const std::string& path) {
  FileHandle journal = file_open(path, FILE_READ);
  if (journal == NO_FILE) return file_error() != ENOENT;
  file_close(journal);
  return true;
}

// After a failure with the journal durable: back to the old state, and the
// journal gone, or UNCERTAIN.
CommitResult roll_back_now(const std::string& path,
                           const std::vector<JournalFile>& files,
                           const JournalImage& image) {
  // The cause noted is why the change failed, not why undoing it did.
  note_cause(file_error());
  if (undo(files, image) && file_remove(path) == 0) {
    return CommitResult::NOT_DONE;
  }
  return CommitResult::UNCERTAIN;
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
// change has written.
bool files_match(const std::vector<JournalFile>& files,
                 const JournalImage& image, bool* read_failed) {
  *read_failed = false;
  if (image.files.size() != files.size()) return false;
  for (size_t i = 0; i < files.size(); ++i) {
    if (image.files[i].name != files[i].name) return false;
    const int64_t size = file_size(files[i].handle);
    if (size < 0) {
      *read_failed = true;
      return false;
    }
    const uint64_t length = static_cast<uint64_t>(size);
    const JournalFileRecord& f = image.files[i];
    const uint64_t low = f.old_length < f.new_length ? f.old_length
                                                     : f.new_length;
    const uint64_t high = f.old_length < f.new_length ? f.new_length
                                                      : f.old_length;
    if (length < low || length > high) return false;
  }
  std::vector<uint8_t> now;
  for (const JournalRegion& r : image.regions) {
    now.resize(r.old_bytes.size());
    const int64_t got =
        far_read_at(files[r.file].handle, now.data(), now.size(), r.offset);
    if (got < 0) {
      *read_failed = true;
      return false;
    }
    if (static_cast<size_t>(got) != now.size()) return false;
    if (!byte_wise_old_or_new(now, r)) return false;
  }
  return true;
}

}  // namespace

CommitResult commit_changes(const std::string& journal_path,
                            const std::vector<JournalFile>& files,
                            const ChangeSet& changes) {
  last_cause = 0;
  JournalImage image;
  std::vector<uint8_t> bytes;
  if (!build_image(files, changes, image)) {
    note_cause(file_error());
    return CommitResult::NOT_DONE;
  }
  try {
    bytes = encode_journal(image);
  } catch (const std::bad_alloc&) {
    note_cause(ENOMEM);
    return CommitResult::NOT_DONE;
  }

  // Step 1. Nothing of the files has changed yet; a journal left behind by
  // a failure here is one the next writer finds incomplete, or complete
  // with every region still old, and removes or rolls back to no effect.
  if (!write_journal(journal_path, bytes)) {
    note_cause(file_error());
    if (last_cause == EEXIST) return CommitResult::NOT_DONE;  // not ours
    const bool left = file_remove(journal_path) != 0 &&
                      journal_present(journal_path);
    return left ? CommitResult::UNCERTAIN : CommitResult::NOT_DONE;
  }

  // Step 2.
  if (!apply(files, changes)) {
    return roll_back_now(journal_path, files, image);
  }

  // Step 3, the commit point.
  if (file_remove(journal_path) == 0) return CommitResult::COMMITTED;
  note_cause(file_error());
  if (journal_present(journal_path)) {
    // The name could not be removed. A journal cut to nothing is one the
    // next writer takes for incomplete and removes, keeping the change.
    FileHandle journal = file_open(journal_path, FILE_READ_WRITE);
    bool emptied = journal != NO_FILE && file_set_length(journal, 0) == 0 &&
                   file_commit(journal) == 0;
    if (journal != NO_FILE && file_close(journal) != 0) emptied = false;
    if (emptied) {
      last_cause = 0;
      return CommitResult::COMMITTED;
    }
    return roll_back_now(journal_path, files, image);
  }
  // Unlinked, but the directory would not say so durably: after a power
  // loss the journal may be back and roll the change back.
  return CommitResult::UNCERTAIN;
}

namespace {

// Reads and judges the journal at path without changing anything; the
// decoded journal in *image when it is INTERRUPTED.
JournalState examine(const std::string& path,
                     const std::vector<JournalFile>& files,
                     JournalImage* image) {
  FileHandle journal = file_open(path, FILE_READ);
  if (journal == NO_FILE) {
    return file_error() == ENOENT ? JournalState::NONE
                                  : JournalState::UNREADABLE;
  }
  // A journal holds at most both copies of every byte of the files and the
  // bookkeeping around them; anything much larger is no journal of theirs,
  // and is not read into memory.
  uint64_t bound = 65536;
  int64_t size = 0;
  for (const JournalFile& f : files) {
    size = file_size(f.handle);
    if (size < 0) break;
    bound += 34 * static_cast<uint64_t>(size);
  }
  if (size >= 0) size = file_size(journal);
  if (size < 0) {
    file_close(journal);
    return JournalState::UNREADABLE;
  }
  if (static_cast<uint64_t>(size) > bound) {
    file_close(journal);
    return JournalState::MISMATCH;
  }
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    file_close(journal);
    note_cause(ENOMEM);
    return JournalState::UNREADABLE;
  }
  const bool read = far_read_at(journal, bytes.data(), bytes.size(), 0) == size;
  file_close(journal);  // only read: nothing to lose in closing it
  if (!read) return JournalState::UNREADABLE;

  try {
    switch (decode_journal(bytes.data(), bytes.size(), *image)) {
      case JournalDecode::INCOMPLETE:
        // Its writer died before the journal was whole, so before it
        // changed a byte of the files.
        return JournalState::INCOMPLETE;
      case JournalDecode::MALFORMED:
        return JournalState::MISMATCH;
      case JournalDecode::COMPLETE:
        break;
    }
    bool read_failed = false;
    if (!files_match(files, *image, &read_failed)) {
      return read_failed ? JournalState::UNREADABLE : JournalState::MISMATCH;
    }
  } catch (const std::bad_alloc&) {
    note_cause(ENOMEM);
    return JournalState::UNREADABLE;
  }
  return JournalState::INTERRUPTED;
}

}  // namespace

JournalState inspect_journal(const std::string& journal_path,
                             const std::vector<JournalFile>& files) {
  last_cause = 0;
  JournalImage image;
  const int earlier_error = file_error();
  const JournalState state = examine(journal_path, files, &image);
  if (state == JournalState::NONE) set_file_error(earlier_error);
  if (state == JournalState::UNREADABLE) note_cause(file_error());
  return state;
}

Recovery recover_journal(const std::string& journal_path,
                         const std::vector<JournalFile>& files) {
  last_cause = 0;
  JournalImage image;
  Recovery outcome = Recovery::FAILED;
  // Finding no journal is the usual answer: the open that found none must
  // not leave its ENOENT behind as the cause of a later failure.
  const int earlier_error = file_error();
  switch (examine(journal_path, files, &image)) {
    case JournalState::NONE:
      set_file_error(earlier_error);
      return Recovery::NO_JOURNAL;
    case JournalState::MISMATCH:
      return Recovery::MISMATCH;
    case JournalState::UNREADABLE:
      break;
    case JournalState::INCOMPLETE:
      if (file_remove(journal_path) == 0) outcome = Recovery::DISCARDED;
      break;
    case JournalState::INTERRUPTED:
      // Removed only once the old bytes are durable: a crash in between
      // finds every region old, and rolls back again to the same effect.
      if (undo(files, image) && file_remove(journal_path) == 0) {
        outcome = Recovery::ROLLED_BACK;
      }
      break;
  }
  if (outcome == Recovery::FAILED) note_cause(file_error());
  return outcome;
}

int journal_error() { return last_cause; }

std::string name_in_journal(const std::string& path) {
  const size_t slash = path.find_last_of(PATH_SEPARATOR);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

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

}  // namespace quillet
