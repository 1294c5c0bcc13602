// The legacy file services over the standard platform. A handle is the
// descriptor of a File the layer keeps in a table until file_close; a
// descriptor the table does not know (a pipe, one closed already) is worked
// on directly, so that its errors (EBADF) come from the system.
#include "msgbase/file_services.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "msgbase/message_header.h"
#include "msgbase/wildcard.h"

namespace quillet {

namespace {

thread_local int last_error = 0;

Platform& platform() { return Platform::standard(); }

// The Files behind the handles handed out.
std::mutex files_mutex;
std::map<int, File>& open_files() {
  static std::map<int, File> files;
  return files;
}

// Runs use(file) on the handle's File, or on the bare descriptor.
template <typename Use>
auto with_file(FileHandle handle, Use use) {
  {
    std::lock_guard<std::mutex> guard(files_mutex);
    auto found = open_files().find(handle);
    if (found != open_files().end()) return use(found->second);
  }
  File borrowed = platform().borrow(handle);
  return use(borrowed);
}

// The old way of reporting: the errno kept, the failure value returned.
template <typename T>
T failed(const Error& error, T value) {
  last_error = error.system_error() != 0 ? error.system_error() : EIO;
  return value;
}

template <typename T>
int64_t count_or_fail(const Result<T>& result) {
  return result.ok() ? static_cast<int64_t>(*result)
                     : failed<int64_t>(result.error(), -1);
}

int zero_or_fail(const Status& status) {
  return status.ok() ? 0 : failed(status.error(), -1);
}

FileHandle keep(Result<File> file) {
  if (!file.ok()) return failed(file.error(), NO_FILE);
  const int descriptor = file->descriptor();
  std::lock_guard<std::mutex> guard(files_mutex);
  open_files()[descriptor] = std::move(*file);
  return descriptor;
}

}  // namespace

// For the legacy journal (rollback_journal.cc): the File behind a handle,
// nullptr for none. It stays valid until the handle is closed.
File* file_of_handle(FileHandle handle) {
  std::lock_guard<std::mutex> guard(files_mutex);
  auto found = open_files().find(handle);
  return found == open_files().end() ? nullptr : &found->second;
}

FileHandle file_open(const std::string& path, unsigned flags) {
  return keep(platform().open(path, flags));
}

FileHandle open_regular_file(const std::string& path, bool& not_regular) {
  Result<File> file = platform().open_regular(path);
  not_regular = !file.ok() && file.error().detail() == NOT_REGULAR;
  if (not_regular) return NO_FILE;
  return keep(std::move(file));
}

int file_close(FileHandle handle) {
  File file;
  {
    std::lock_guard<std::mutex> guard(files_mutex);
    auto found = open_files().find(handle);
    if (found == open_files().end()) {
      last_error = EBADF;
      return -1;
    }
    file = std::move(found->second);
    open_files().erase(found);
  }
  return zero_or_fail(file.close());
}

int file_commit(FileHandle file) {
  return zero_or_fail(with_file(file, [](File& f) { return f.sync(); }));
}

int64_t file_seek(FileHandle file, uint64_t offset) {
  return count_or_fail(with_file(file, [&](File& f) { return f.seek(offset); }));
}

int64_t file_seek_end(FileHandle file) {
  return count_or_fail(with_file(file, [](File& f) { return f.seek_end(); }));
}

int64_t file_tell(FileHandle file) {
  return count_or_fail(with_file(file, [](File& f) { return f.tell(); }));
}

int64_t file_size(FileHandle file) {
  return count_or_fail(with_file(file, [](File& f) { return f.size(); }));
}

int64_t file_modified_seconds(FileHandle file) {
  return count_or_fail(
      with_file(file, [](File& f) { return f.modified_seconds(); }));
}

int64_t far_read(FileHandle file, void* buffer, size_t count) {
  return count_or_fail(
      with_file(file, [&](File& f) { return f.read(buffer, count); }));
}

int64_t far_read_at(FileHandle file, void* buffer, size_t count,
                    uint64_t offset) {
  return count_or_fail(
      with_file(file, [&](File& f) { return f.read_at(offset, buffer, count); }));
}

int64_t far_write(FileHandle file, const void* buffer, size_t count) {
  const Status written =
      with_file(file, [&](File& f) { return f.write(buffer, count); });
  return written.ok() ? static_cast<int64_t>(count)
                      : failed<int64_t>(written.error(), -1);
}

int64_t far_write_at(FileHandle file, const void* buffer, size_t count,
                     uint64_t offset) {
  const Status written =
      with_file(file, [&](File& f) { return f.write_at(offset, buffer, count); });
  return written.ok() ? static_cast<int64_t>(count)
                      : failed<int64_t>(written.error(), -1);
}

int file_set_length(FileHandle file, uint64_t length) {
  return zero_or_fail(
      with_file(file, [&](File& f) { return f.set_length(length); }));
}

int file_remove(const std::string& path) {
  return zero_or_fail(platform().remove(path));
}

int remove_name(const std::string& path) {
  return zero_or_fail(platform().unlink(path));
}

int make_directory(const std::string& path) {
  return zero_or_fail(platform().make_directory(path));
}

int file_link(const std::string& existing, const std::string& new_path) {
  return zero_or_fail(platform().link(existing, new_path));
}

int file_rename(const std::string& from, const std::string& to) {
  return zero_or_fail(platform().rename(from, to));
}

int commit_directory(const std::string& path) {
  return zero_or_fail(platform().sync_directory(path));
}

int64_t file_link_count(FileHandle file) {
  return count_or_fail(with_file(file, [](File& f) { return f.link_count(); }));
}

uint32_t process_id() { return platform().process_id(); }

int file_error() { return last_error; }

void set_file_error(int error) { last_error = error; }

// ---- the DOS directory search ----------------------------------------------------
//
// The area formats come from a system whose file names have no case: a
// message stored as 12.MSG by one program is message 12 to every other. The
// search reads the whole directory and matches each name against the
// wildcard itself, ignoring case, and takes over the old system's idea of
// what a plain search sees: regular files only, and no hidden ones (on
// POSIX, names beginning with a dot).

namespace {

// A search's own state behind the record it hands out.
struct Search : FindRecord {
  std::vector<FindRecord> found;
  size_t next = 0;
};

// The packed local date and time of a modification time; a date before
// 1980 is the earliest there is.
void pack_entry_time(FindRecord& record, time_t mtime) {
  struct tm tm;
  if (mtime < 0 || ::localtime_r(&mtime, &tm) == nullptr) {
    record.date = 0x0021;
    record.time = 0;
    return;
  }
  const int year = tm.tm_year - 80 > 127 ? 127 : tm.tm_year - 80;
  const DateStamp stamp = pack_stamp(
      {year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec});
  record.date = year < 0 ? 0x0021 : stamp.date;
  record.time = stamp.time;
}

// The entry as a search with these attributes sees it, or false.
bool take_entry(const DirectoryEntry& entry, const std::string& wildcard,
                uint8_t attributes, FindRecord& record) {
  if (!wildcard_match(wildcard.c_str(), entry.name)) return false;
  struct stat st;
  // The type comes from stat (following symbolic links) rather than from
  // d_type, which some file systems leave unknown. An entry removed since
  // the listing is simply gone; any other failure means the search cannot
  // say what the entry is, which its caller must hear of.
  if (platform().calls().fstatat(entry.directory, entry.name, &st, 0) != 0) {
    if (errno != ENOENT) last_error = errno;
    return false;
  }
  const bool is_directory = S_ISDIR(st.st_mode);
  const bool hidden = entry.name[0] == '.';
  if (!is_directory && !S_ISREG(st.st_mode)) return false;
  if ((is_directory || hidden) && attributes == SEARCH_NORMAL) return false;
  if (is_directory && !(attributes & ATTR_DIRECTORY)) return false;
  if (hidden && !(attributes & ATTR_HIDDEN)) return false;
  record.attribute = 0;
  if (is_directory) record.attribute |= ATTR_DIRECTORY;
  if (hidden) record.attribute |= ATTR_HIDDEN;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    record.attribute |= ATTR_READ_ONLY;
  }
  pack_entry_time(record, st.st_mtime);
  record.size = static_cast<uint64_t>(st.st_size);
  record.name = entry.name;
  return true;
}

}  // namespace

FindRecord* find_first(const std::string& pattern, uint8_t attributes) {
  const std::string wildcard = name_of(pattern);
  if (wildcard.empty()) return nullptr;
  auto search = std::make_unique<Search>();
  const Status listed =
      platform().list(directory_of(pattern), [&](const DirectoryEntry& entry) {
        FindRecord record;
        if (take_entry(entry, wildcard, attributes, record)) {
          search->found.push_back(std::move(record));
        }
      });
  if (!listed.ok()) return failed(listed.error(), nullptr);
  if (find_next(search.get()) != 0) return nullptr;
  return search.release();
}

int find_next(FindRecord* record) {
  if (record == nullptr) return -1;
  Search* search = static_cast<Search*>(record);
  if (search->next >= search->found.size()) return -1;
  static_cast<FindRecord&>(*search) = search->found[search->next++];
  return 0;
}

void find_close(FindRecord* record) {
  std::unique_ptr<Search> search(static_cast<Search*>(record));
}

int list_names(const std::string& directory,
               const std::function<void(const ListedName&)>& visit) {
  return zero_or_fail(platform().list(directory, visit));
}

int listed_status(const ListedName& entry, EntryKind& kind, uint64_t& size) {
  Result<EntryStatus> status = platform().status(entry);
  if (!status.ok()) return failed(status.error(), -1);
  kind = status->kind;
  size = status->size;
  return 0;
}

int entry_status(const std::string& path, EntryKind& kind, uint64_t& size) {
  Result<EntryStatus> status = platform().status(path);
  if (!status.ok()) return failed(status.error(), -1);
  kind = status->kind;
  size = status->size;
  return 0;
}

int entry_exists(const std::string& path) {
  return platform().entry_exists(path) ? 1 : 0;
}

int file_exists(const std::string& path) {
  FindRecord* record = find_first(path, SEARCH_NORMAL);
  if (record == nullptr) return 0;
  find_close(record);
  return 1;
}

int entry_kind(const std::string& path) {
  Result<EntryStatus> status = platform().status(resolve_name_nocase(path));
  if (!status.ok()) {
    const int error = status.error().system_error();
    if (error == ENOENT || error == ENOTDIR) return ENTRY_NONE;
    return failed(status.error(), -1);
  }
  switch (status->kind) {
    case EntryKind::FILE: return ENTRY_REGULAR;
    case EntryKind::DIRECTORY: return ENTRY_DIRECTORY;
    default: return ENTRY_OTHER;
  }
}

int directory_exists(const std::string& path) {
  const Status exists = platform().directory_exists(path);
  return exists.ok() ? 1 : failed(exists.error(), 0);
}

std::string resolve_name_nocase(const std::string& path) {
  return platform().resolve_name_nocase(path);
}

std::string& add_trailing(std::string& text, char c) {
  if (!text.empty() && text.back() != c) text.push_back(c);
  return text;
}

std::string& strip_trailing(std::string& text, char c) {
  if (!text.empty() && text.back() == c) text.pop_back();
  return text;
}

int lock_byte_zero(FileHandle file, int wait_ms, bool shared) {
  const Status locked = with_file(file, [&](File& f) {
    return f.lock(wait_ms, shared ? LockKind::SHARED : LockKind::EXCLUSIVE);
  });
  return locked.ok() ? 1 : failed(locked.error(), 0);
}

void unlock_byte_zero(FileHandle file) {
  with_file(file, [](File& f) {
    f.unlock();
    return 0;
  });
}

}  // namespace quillet
