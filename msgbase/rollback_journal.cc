// The legacy handles' way into the rollback journal.
#include "msgbase/rollback_journal.h"

#include <cerrno>

namespace quillet {

File* file_of_handle(FileHandle handle);  // file_services.cc

namespace {

thread_local int last_cause = 0;

std::vector<ChangedFile> changed_files(const std::vector<JournalFile>& files) {
  std::vector<ChangedFile> changed;
  for (const JournalFile& f : files) {
    changed.push_back({f.name, file_of_handle(f.handle)});
  }
  return changed;
}

// The errno of a cause, EIO for one that names none; 0 for success.
void note(const Status& cause) {
  if (cause.ok()) {
    last_cause = 0;
    return;
  }
  const int error = cause.error().system_error();
  last_cause = error != 0 ? error : EIO;
  set_file_error(last_cause);
}

bool all_open(const std::vector<ChangedFile>& files) {
  for (const ChangedFile& f : files) {
    if (f.file == nullptr) return false;
  }
  return true;
}

}  // namespace

CommitResult commit_changes(const std::string& journal_path,
                            const std::vector<JournalFile>& files,
                            const ChangeSet& changes) {
  const std::vector<ChangedFile> changed = changed_files(files);
  if (!all_open(changed)) {
    note(Error::system(EBADF, "use", journal_path));
    return CommitResult::NOT_DONE;
  }
  CommitOutcome outcome =
      commit_changes(Platform::standard(), journal_path, changed, changes);
  note(outcome.result == CommitResult::COMMITTED ? Status() : outcome.cause);
  return outcome.result;
}

Recovery recover_journal(const std::string& journal_path,
                         const std::vector<JournalFile>& files) {
  const std::vector<ChangedFile> changed = changed_files(files);
  if (!all_open(changed)) {
    note(Error::system(EBADF, "use", journal_path));
    return Recovery::FAILED;
  }
  RecoveryOutcome outcome =
      recover_journal(Platform::standard(), journal_path, changed);
  note(outcome.cause);
  return outcome.result;
}

JournalState inspect_journal(const std::string& journal_path,
                             const std::vector<JournalFile>& files) {
  const std::vector<ChangedFile> changed = changed_files(files);
  if (!all_open(changed)) {
    note(Error::system(EBADF, "use", journal_path));
    return JournalState::UNREADABLE;
  }
  JournalInspection found =
      inspect_journal(Platform::standard(), journal_path, changed);
  note(found.cause);
  return found.state;
}

int journal_error() { return last_cause; }

}  // namespace quillet
