// The rollback journal (platform/rollback_journal.h) for callers that hold
// the legacy layer's integer handles (msgbase/file_services.h): the same
// protocol, with the old way of reporting the cause (journal_error()).
#ifndef QUILLET_MSGBASE_ROLLBACK_JOURNAL_H_
#define QUILLET_MSGBASE_ROLLBACK_JOURNAL_H_

#include <string>
#include <vector>

#include "msgbase/file_services.h"
#include "platform/rollback_journal.h"

namespace quillet {

// One file a change may touch, by the name the journal records and a handle
// of file_open, open for reading and writing.
struct JournalFile {
  std::string name;
  FileHandle handle = NO_FILE;
};

CommitResult commit_changes(const std::string& journal_path,
                            const std::vector<JournalFile>& files,
                            const ChangeSet& changes);
Recovery recover_journal(const std::string& journal_path,
                         const std::vector<JournalFile>& files);
JournalState inspect_journal(const std::string& journal_path,
                             const std::vector<JournalFile>& files);

// The errno that made the last commit_changes, recover_journal or
// inspect_journal of this thread fail; 0 after a success.
int journal_error();

}  // namespace quillet

#endif  // QUILLET_MSGBASE_ROLLBACK_JOURNAL_H_
