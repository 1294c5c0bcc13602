// Changes to a set of files that must land whole or not at all, made safe
// against a crash at any moment by a rollback journal, after the manner of
// SQLite's rollback journal.
//
// A change is put together first, in memory (ChangeSet), while the caller
// holds whatever lock keeps other writers out. commit_changes then makes it
// on disk in this order; each step is durable before the next begins:
//
//   1. The journal: for every region of a file that the change overwrites
//      in place, the bytes there now and the bytes the change puts there
//      (or, for bytes the change moves down a little, as a deleted index
//      record does, a checksum and a few old bytes a block: see
//      journal_format.h), and every file's length before and after; a
//      checksum over all of it.
//      Written under its own name (exclusive create), then fsync of the
//      journal, then fsync of its directory, so that the name survives a
//      power loss together with the contents.
//   2. The change itself, file after file in the order the caller lists
//      them: every region of the file written, its new tail appended, and
//      the file fsynced before the next file is touched.
//   3. The journal removed: unlink, then fsync of the directory. Once the
//      name is gone for good the change is committed; until then a crash
//      leaves the journal, and the next writer rolls the change back.
//
// A crash in step 1 leaves a journal cut short or with a failing checksum
// and the files untouched: the next writer removes it. A crash in step 2
// or 3 leaves a whole journal and files in which each byte of a region
// holds its old value or its new one (a write killed part way leaves the
// first part of a region new and the rest old: Linux stops a write to a
// regular file between two pages when the writer gets SIGKILL, and a power
// loss may keep some of a region's pages and not others): the next writer
// writes the old bytes back, cuts
// the files to their old lengths, fsyncs them and removes the journal. A
// crash during that rollback leaves the same situation again, so rolling
// back is simply repeated. The bytes of a shift are judged and rebuilt by
// 512-byte blocks instead (each old, new, or new up to a point where its
// write stopped): pages and sectors are whole blocks, so a write cut short
// at either leaves every block one of those; a block that is none of them
// is refused as written by someone else, never guessed at. Rolling back goes through the files in the
// reverse order. So when one file refers to another (a header that counts
// the records of an index), the caller lists the referred-to file first:
// then the referring one is never new, nor durable, while the other is
// still old, and never old again while the other is not yet.
//
// The files may be written by programs that know nothing of the journal.
// If one of them wrote after the crash, a byte of a region may hold
// neither of its two versions; writing the old bytes back would then undo that program's
// work and break the files. recover_journal refuses in that case and
// leaves everything as it is, for a human (or a repair tool) to decide.
//
// After a failed fsync, the data written before it may be lost although the
// system reported it written (the kernel drops the pages it could not write
// and reports the error once): a failed fsync is never retried and called a
// success. commit_changes answers it by rolling back, which rewrites every
// region it touched.
//
// The journal knows nothing of any area format: a Squish area journals its
// index and data files, a JAM area would journal its four. Its own layout
// is in msgbase/journal_format.h.
#ifndef QUILLET_PLATFORM_ROLLBACK_JOURNAL_H_
#define QUILLET_PLATFORM_ROLLBACK_JOURNAL_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/platform.h"
#include "platform/status.h"

namespace quillet {

// One file a change may touch: the name the journal records (the file's
// own name, without its directory: name_in_journal) and the caller's open
// file, for reading and writing.
struct ChangedFile {
  std::string name;
  File* file = nullptr;
};

// The bytes a change is to write, by file (an index into the caller's list
// of ChangedFiles) and offset; overlapping writes are merged, the later
// bytes winning. Readers of the files during the change lay the pending
// bytes over what they read (overlay), so that the change sees itself.
class ChangeSet {
 public:
  explicit ChangeSet(size_t file_count = 0)
      : extents_(file_count), notes_(file_count) {}

  // Records that `count` bytes at `offset` of `file` become `bytes`.
  // false when memory runs out (nothing recorded then).
  bool write(size_t file, uint64_t offset, const void* bytes, size_t count);
  // The same, taking the caller's buffer over where it overlaps no pending
  // write (a whole index handed over is not copied).
  bool write(size_t file, uint64_t offset, std::vector<uint8_t>&& bytes);

  // Lays the pending bytes of [offset, offset + count) over `buffer`, whose
  // first `got` bytes were read from the file. Pending bytes past what was
  // read lengthen it (bytes between are zero, as in a file extended past a
  // hole). Returns the count of valid bytes.
  size_t overlay(size_t file, uint64_t offset, uint8_t* buffer, size_t count,
                 size_t got) const;

  // One past the last pending byte of the file; 0 when none is pending.
  uint64_t end_of(size_t file) const;
  bool empty() const;
  size_t file_count() const { return extents_.size(); }

  // The pending writes of a file: offset -> bytes, none overlapping or
  // touching another.
  const std::map<uint64_t, std::vector<uint8_t>>& extents(size_t file) const {
    return extents_[file];
  }

  // Notes that the change moves the file's bytes from `offset` on down by
  // `distance` (records deleted from an index): the journal can then keep
  // a few bytes a block of them instead of both their images. A hint only:
  // the journal checks it against the bytes before relying on it. Notes at
  // one offset add up; notes at two offsets leave none.
  void note_shift(size_t file, uint64_t offset, uint64_t distance);
  struct ShiftNote {
    bool noted = false;
    bool mixed = false;
    uint64_t offset = 0;
    uint64_t distance = 0;
  };
  const ShiftNote& shift_note(size_t file) const { return notes_[file]; }

 private:
  std::vector<std::map<uint64_t, std::vector<uint8_t>>> extents_;
  std::vector<ShiftNote> notes_;
};

enum class CommitResult {
  COMMITTED,  // the change is on disk and the journal gone, both durable
  NOT_DONE,   // it failed; the files hold what they held before, no journal
  UNCERTAIN,  // it failed, and so did undoing it: the files may hold either
              // state, and a journal may remain for the next writer
};

struct CommitOutcome {
  CommitResult result = CommitResult::NOT_DONE;
  Status cause;  // why it failed (the first failure, not that of undoing it)
};

// Makes the change on disk through the journal at journal_path, which must
// not exist. The caller holds the files' lock throughout.
CommitOutcome commit_changes(Platform& platform, const std::string& journal_path,
                             const std::vector<ChangedFile>& files,
                             const ChangeSet& changes);

enum class Recovery {
  NO_JOURNAL,   // nothing to do
  DISCARDED,    // an incomplete journal (nothing had been changed) removed
  ROLLED_BACK,  // an interrupted change undone, journal removed
  MISMATCH,     // the files were written since: nothing touched
  FAILED,       // reading or undoing failed (cause tells why); the journal
                // stays, so the next attempt starts over
};

struct RecoveryOutcome {
  Recovery result = Recovery::FAILED;
  Status cause;
};

// What a writer does with a journal it finds on taking the lock. files are
// the same files, in the same order, as the change that wrote it.
RecoveryOutcome recover_journal(Platform& platform,
                                const std::string& journal_path,
                                const std::vector<ChangedFile>& files);

enum class JournalState {
  NONE,         // no journal
  INCOMPLETE,   // one cut short: its change had not begun
  INTERRUPTED,  // a change cut short, which recover_journal rolls back
  MISMATCH,     // one the files no longer match, or no journal of ours
  UNREADABLE,   // it cannot be read (cause tells why)
};

struct JournalInspection {
  JournalState state = JournalState::NONE;
  Status cause;
};

// What recover_journal would find, without changing anything: for readers
// that report on an area but must not write to it.
JournalInspection inspect_journal(Platform& platform,
                                  const std::string& journal_path,
                                  const std::vector<ChangedFile>& files);

// The journal's name beside a file of the area: the file's name with the
// last character of its extension replaced by 'j' ('J' when that character
// is an upper-case letter), so "AREA.sqd" gives "AREA.sqj" and "AREA.SQD"
// "AREA.SQJ": every process that finds the area's files under the same
// names finds the same journal.
std::string journal_name_beside(const std::string& path);

// The name a journal records for the file at path: its last component.
std::string name_in_journal(const std::string& path);

// What a failed write, commit or rollback of an area means to its caller:
// a full device or file size limit is NO_SPACE, ENOMEM NO_MEMORY, anything
// else BAD_FILE. An ok cause is a change that could not hold its bytes in
// memory: NO_MEMORY. (Unlike kind_of_errno, a vanished file is damage
// here, not "not found": the area was open.)
ErrorKind kind_of_cause(const Status& cause);
// The cause as an error of that kind.
Error with_kind_of_cause(const Status& cause);

}  // namespace quillet

#endif  // QUILLET_PLATFORM_ROLLBACK_JOURNAL_H_
