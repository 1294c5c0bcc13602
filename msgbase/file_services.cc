// The POSIX side of the file services. Everything here exists so that the
// stores can be written as if the operating system were the simple, patient
// machine the area formats were designed for: reads and writes that move
// every byte asked for, a close that leaves the file on the disk, a record
// lock that stays put, and a directory search that does not care about case.
// Each wrapper below says which habit of POSIX it hides and why.
#include "msgbase/file_services.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "msgbase/system_calls.h"
#include "msgbase/wildcard.h"

namespace quillet {

namespace {

// Every system call below goes through the replaceable table, so that tests
// can fail or stop any one of them.
inline const SystemCalls& sys() { return system_calls(); }

int last_error = 0;

// Remembers errno for file_error() and hands back the failure value, so that
// every failing path reads "return failed(...)".
template <typename T>
T failed(T value) {
  last_error = errno;
  return value;
}

// ---- per-descriptor bookkeeping ---------------------------------------------
//
// POSIX close() only drops the descriptor: data still in the page cache and a
// directory entry made moments ago can both be lost when the power goes. The
// area formats were written for a system whose close wrote the buffers and
// the directory entry to disk, and the stores rely on that: a message whose
// write and close succeeded must still be there after a crash. So every
// descriptor opened here carries two facts: whether it has been written since
// its last commit (then close must fsync the file), and whether this open
// created the file (then close must also fsync the directory that holds the
// new name; fsync of the file alone does not make its directory entry
// durable). A file only read is closed without any syncing, so readers pay
// nothing.
struct FileState {
  bool open = false;
  bool written = false;
  bool created = false;
  std::string directory;  // the directory holding a file this open created
};

std::mutex states_mutex;
std::vector<FileState>* states = nullptr;

// The state record of a descriptor, growing the table when needed; none when
// memory runs out. The caller holds states_mutex.
FileState* state_of(FileHandle file, bool grow) {
  if (file < 0) return nullptr;
  size_t index = static_cast<size_t>(file);
  try {
    if (states == nullptr) {
      if (!grow) return nullptr;
      states = new std::vector<FileState>();
    }
    if (index >= states->size()) {
      if (!grow) return nullptr;
      states->resize(index + 16);
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return &(*states)[index];
}

void mark_written(FileHandle file) {
  std::lock_guard<std::mutex> guard(states_mutex);
  FileState* state = state_of(file, false);
  if (state != nullptr && state->open) state->written = true;
}

// The directory part of a path: "." for a bare name, "/" for a name in the
// root.
std::string directory_of(const std::string& path) {
  size_t slash = path.find_last_of(PATH_SEPARATOR);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return std::string(1, PATH_SEPARATOR);
  return path.substr(0, slash);
}

// fsync() of a directory is how POSIX makes a name created (or removed) in it
// durable. Some file systems cannot sync a directory and answer EINVAL; there
// the entry is as durable as that file system makes it, and nothing better is
// available, so that answer is not a failure.
int sync_directory(const std::string& directory) {
  int fd;
  do {
    fd = sys().open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failed(-1);
  int result = 0;
  if (sys().fsync(fd) != 0 && errno != EINVAL) result = failed(-1);
  sys().close(fd);
  return result;
}

// fdatasync() writes the data and whatever metadata is needed to read it back
// (the length among them) and skips the rest (times), which is all a commit
// promises; systems without it get fsync().
int sync_file(FileHandle file) {
#if defined(__linux__)
  return sys().fdatasync(file);
#else
  return sys().fsync(file);
#endif
}

int open_retrying(const char* path, int flags) {
  // open() of a slow device or a FIFO may be interrupted by a signal before it
  // completes; nothing has happened yet, so it is simply tried again.
  int fd;
  do {
    fd = sys().open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// ---- opening, closing and committing ----------------------------------------

FileHandle file_open(const std::string& path, unsigned flags) {
  int base = O_CLOEXEC;
  if ((flags & FILE_READ_WRITE) == FILE_READ_WRITE) {
    base |= O_RDWR;
  } else if (flags & FILE_WRITE) {
    base |= O_WRONLY;
  } else {
    base |= O_RDONLY;
  }
  if (flags & FILE_TRUNCATE) base |= O_TRUNC;

  // POSIX does not say whether an open with O_CREAT made the file, and close
  // needs to know (to sync the directory). So a plain "create when missing"
  // is done as an exclusive create first and, when the file is already
  // there, as an open of the existing file; a file removed between the two
  // is simply created on the next round.
  int fd = -1;
  bool created = false;
  if ((flags & FILE_CREATE) && (flags & FILE_EXCLUSIVE)) {
    fd = open_retrying(path.c_str(), base | O_CREAT | O_EXCL);
    created = fd >= 0;
  } else if (flags & FILE_CREATE) {
    for (int round = 0; round < 8 && fd < 0; ++round) {
      fd = open_retrying(path.c_str(), base | O_CREAT | O_EXCL);
      if (fd >= 0) {
        created = true;
        break;
      }
      if (errno != EEXIST) break;
      fd = open_retrying(path.c_str(), base);
      if (fd < 0 && errno != ENOENT) break;
    }
  } else {
    fd = open_retrying(path.c_str(), base);
  }
  if (fd < 0) return failed(NO_FILE);

  std::lock_guard<std::mutex> guard(states_mutex);
  FileState* state = state_of(fd, true);
  if (state == nullptr) {
    // Without its bookkeeping the descriptor could not keep its promise at
    // close, so it is not handed out.
    sys().close(fd);
    errno = ENOMEM;
    return failed(NO_FILE);
  }
  state->open = true;
  // A temporary name is never meant to last: its caller commits the file
  // and the directory once the name it publishes is in place.
  if (flags & FILE_TEMPORARY) created = false;
  // A truncation changes the file's length as much as a write does.
  state->written = (flags & FILE_TRUNCATE) != 0 || created;
  state->created = created;
  state->directory.clear();
  if (created) {
    try {
      state->directory = directory_of(path);
    } catch (const std::bad_alloc&) {
      state->open = false;
      sys().close(fd);
      sys().unlink(path.c_str());
      errno = ENOMEM;
      return failed(NO_FILE);
    }
  }
  return fd;
}

FileHandle open_regular_file(const std::string& path, bool& not_regular) {
  not_regular = false;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and
  // O_NOCTTY keeps a terminal from becoming the process's own; neither
  // changes how a regular file is read.
  int fd = open_retrying(path.c_str(),
                         O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return failed(NO_FILE);
  struct stat st;
  if (sys().fstat(fd, &st) != 0) {
    int error = errno;
    sys().close(fd);
    errno = error;
    return failed(NO_FILE);
  }
  if (!S_ISREG(st.st_mode)) {
    sys().close(fd);
    not_regular = true;
    return NO_FILE;
  }
  std::lock_guard<std::mutex> guard(states_mutex);
  FileState* state = state_of(fd, true);
  if (state == nullptr) {
    sys().close(fd);
    errno = ENOMEM;
    return failed(NO_FILE);
  }
  *state = FileState();
  state->open = true;
  return fd;
}

int file_close(FileHandle file) {
  bool written = false;
  bool created = false;
  std::string directory;
  {
    std::lock_guard<std::mutex> guard(states_mutex);
    FileState* state = state_of(file, false);
    if (state != nullptr && state->open) {
      written = state->written;
      created = state->created;
      directory.swap(state->directory);
      // The record is cleared before close(): once the descriptor is closed
      // its number may be handed to another open at once.
      *state = FileState();
    }
  }
  int result = 0;
  // A failed sync is reported, but the descriptor is closed all the same: the
  // caller cannot do anything useful with a descriptor whose data the system
  // could not write, and keeping it would leak it.
  if (written && sync_file(file) != 0) result = failed(-1);
  // close() is not retried on EINTR: Linux releases the descriptor even
  // when close is interrupted, and a second close could hit a descriptor
  // that another open has meanwhile been given.
  if (sys().close(file) != 0 && errno != EINTR) result = failed(-1);
  if (created && sync_directory(directory) != 0) result = -1;
  return result;
}

int file_commit(FileHandle file) {
  if (sync_file(file) != 0) return failed(-1);
  std::lock_guard<std::mutex> guard(states_mutex);
  FileState* state = state_of(file, false);
  if (state != nullptr && state->open) state->written = false;
  return 0;
}

// ---- positioning --------------------------------------------------------------

int64_t file_seek(FileHandle file, uint64_t offset) {
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    errno = EINVAL;
    return failed<int64_t>(-1);
  }
  off_t at = sys().lseek(file, static_cast<off_t>(offset), SEEK_SET);
  if (at < 0) return failed<int64_t>(-1);
  return at;
}

int64_t file_seek_end(FileHandle file) {
  off_t at = sys().lseek(file, 0, SEEK_END);
  if (at < 0) return failed<int64_t>(-1);
  return at;
}

int64_t file_tell(FileHandle file) {
  off_t at = sys().lseek(file, 0, SEEK_CUR);
  if (at < 0) return failed<int64_t>(-1);
  return at;
}

int64_t file_size(FileHandle file) {
  struct stat st;
  if (sys().fstat(file, &st) != 0) return failed<int64_t>(-1);
  return st.st_size;
}

int64_t file_modified_seconds(FileHandle file) {
  struct stat st;
  if (::fstat(file, &st) != 0) return failed<int64_t>(-1);
  return static_cast<int64_t>(st.st_mtime);
}

// ---- reading and writing -------------------------------------------------------
//
// read() and write() may move fewer bytes than asked although nothing is
// wrong: a signal arrives in the middle (EINTR, or a short count when some
// bytes were already moved), a pipe or a network file system hands over what
// it has, or the kernel caps a single transfer (Linux moves at most about
// 2 GiB per call). The stores treat a short count as end of file or a full
// disk, so these loops go on until every byte has moved, the file ends, or
// the system reports a real error. An error after some bytes have moved
// gives back the count moved, which the caller sees as short.

namespace {

// The loop both reads share: transfer(at, count, done) moves bytes into
// `at` from `done` bytes into the request.
template <typename Transfer>
int64_t read_fully(void* buffer, size_t count, Transfer transfer) {
  char* at = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t n = transfer(at + done, count - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (done == 0) return failed<int64_t>(-1);
      last_error = errno;
      break;
    }
    if (n == 0) break;  // end of file
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

}  // namespace

int64_t far_read(FileHandle file, void* buffer, size_t count) {
  return read_fully(buffer, count, [file](char* at, size_t n, size_t) {
    return sys().read(file, at, n);
  });
}

// Like far_read at an absolute offset, in one system call instead of a
// seek and a read; the file position is not used and not moved.
int64_t far_read_at(FileHandle file, void* buffer, size_t count,
                    uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return failed<int64_t>(-1);
  }
  return read_fully(buffer, count,
                    [file, offset](char* at, size_t n, size_t done) {
                      return sys().pread(file, at, n,
                                     static_cast<off_t>(offset + done));
                    });
}

int64_t far_write(FileHandle file, const void* buffer, size_t count) {
  if (count == 0) {
    // The area formats rely on a write of no bytes cutting the file at the
    // current position (the old system call behaved so); POSIX write() of
    // zero bytes does nothing, so the cut is made with ftruncate(), which
    // also extends the file with zeros when the position lies beyond its end.
    off_t at = sys().lseek(file, 0, SEEK_CUR);
    if (at < 0) return failed<int64_t>(-1);
    int rc;
    do {
      rc = sys().ftruncate(file, at);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return failed<int64_t>(-1);
    mark_written(file);
    return 0;
  }
  const char* at = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t n = sys().write(file, at + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (done == 0) return failed<int64_t>(-1);
      last_error = errno;  // typically ENOSPC or EFBIG after a partial write
      break;
    }
    if (n == 0) {
      // A write that moves nothing and reports nothing would loop forever;
      // it is treated as a full device.
      errno = ENOSPC;
      last_error = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (done > 0) mark_written(file);
  return static_cast<int64_t>(done);
}

int64_t far_write_at(FileHandle file, const void* buffer, size_t count,
                     uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX) ||
      count > static_cast<uint64_t>(INT64_MAX) - offset) {
    errno = EINVAL;
    return failed<int64_t>(-1);
  }
  const char* at = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t n = sys().pwrite(file, at + done, count - done,
                             static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (done == 0) return failed<int64_t>(-1);
      last_error = errno;
      break;
    }
    if (n == 0) {  // as in far_write: a write that moves nothing is a full device
      errno = ENOSPC;
      last_error = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (done > 0) mark_written(file);
  return static_cast<int64_t>(done);
}

int file_set_length(FileHandle file, uint64_t length) {
  if (length > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    errno = EINVAL;
    return failed(-1);
  }
  int rc;
  do {
    rc = sys().ftruncate(file, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return failed(-1);
  mark_written(file);
  return 0;
}

// ---- files and directories -------------------------------------------------------

int file_remove(const std::string& path) {
  if (sys().unlink(path.c_str()) != 0) return failed(-1);
  // Like a new name, a removed name is durable only once its directory is.
  try {
    return sync_directory(directory_of(path));
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return failed(-1);
  }
}

int remove_name(const std::string& path) {
  if (sys().unlink(path.c_str()) != 0) return failed(-1);
  return 0;
}

int make_directory(const std::string& path) {
  if (sys().mkdir(path.c_str(), 0777) != 0) return failed(-1);
  try {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == PATH_SEPARATOR) {
      trimmed.pop_back();
    }
    return sync_directory(directory_of(trimmed));
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return failed(-1);
  }
}

int file_link(const std::string& existing, const std::string& new_path) {
  // link() never replaces an existing name, unlike rename(): two writers
  // publishing under the same name cannot both succeed.
  if (sys().link(existing.c_str(), new_path.c_str()) != 0) return failed(-1);
  return 0;
}

int file_rename(const std::string& from, const std::string& to) {
  if (sys().rename(from.c_str(), to.c_str()) != 0) return failed(-1);
  return 0;
}

int commit_directory(const std::string& path) {
  try {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == PATH_SEPARATOR) {
      trimmed.pop_back();
    }
    if (trimmed.empty()) trimmed = ".";
    return sync_directory(trimmed);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return failed(-1);
  }
}

int64_t file_link_count(FileHandle file) {
  struct stat st;
  if (sys().fstat(file, &st) != 0) return failed<int64_t>(-1);
  return static_cast<int64_t>(st.st_nlink);
}

uint32_t process_id() { return static_cast<uint32_t>(::getpid()); }

int file_error() { return last_error; }

void set_file_error(int error) { last_error = error; }

// ---- directory searches ------------------------------------------------------------
//
// The area formats come from a system whose file names have no case: a
// message stored as 12.MSG by one program is message 12 to every other. POSIX
// names are byte strings, so the search reads the whole directory and
// matches each name against the wildcard itself, ignoring case; it also
// takes over the old system's idea of what a plain search sees: regular files
// only, and no hidden ones (on POSIX, names beginning with a dot).

namespace {

uint16_t pack_dos_date(const struct tm& tm) {
  int year = tm.tm_year - 80;
  if (year < 0) return 0x0021;  // before 1980: the earliest date there is
  if (year > 127) year = 127;
  return static_cast<uint16_t>((year << 9) | ((tm.tm_mon + 1) << 5) |
                               tm.tm_mday);
}

uint16_t pack_dos_time(const struct tm& tm) {
  return static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) |
                               (tm.tm_sec / 2));
}

// Fills the record's packed date and time from a modification time. Offsets
// from UTC change only on whole minutes, so two instants within one UTC
// minute share their local minute and the conversion is done once per minute.
void pack_entry_time(FindRecord& record, time_t mtime) {
  int64_t minute = static_cast<int64_t>(mtime) / 60;
  if (mtime < 0 || minute != record.cached_minute) {
    struct tm tm;
    time_t start = static_cast<time_t>(minute * 60);
    if (mtime < 0 || ::localtime_r(&start, &tm) == nullptr) {
      record.date = 0x0021;
      record.time = 0;
      record.cached_minute = -1;
      return;
    }
    tm.tm_sec = 0;  // the entry's own seconds are added below
    record.cached_minute = minute;
    record.cached_date = pack_dos_date(tm);
    record.cached_time = pack_dos_time(tm);
  }
  record.date = record.cached_date;
  record.time = static_cast<uint16_t>(record.cached_time + (mtime % 60) / 2);
}

// Reads entries until one matches the record's wildcard and attribute set;
// fills the record from it. 0, or -1 at the end of the directory.
int advance(FindRecord& record) {
  DIR* dir = static_cast<DIR*>(record.directory);
  if (dir == nullptr) return -1;
  for (;;) {
    errno = 0;
    struct dirent* entry = sys().readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) last_error = errno;
      return -1;
    }
    const char* name = entry->d_name;
    // "." and ".." are links, not entries anyone stores messages in.
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (!wildcard_match(record.wildcard.c_str(), name)) continue;
    struct stat st;
    // The type comes from stat (following symbolic links) rather than from
    // d_type, which some file systems leave unknown.
    if (sys().fstatat(::dirfd(dir), name, &st, 0) != 0) {
      // An entry removed since readdir listed it is simply gone; any other
      // failure means the search cannot say what the entry is, which its
      // caller must hear of (file_error) rather than miss a message.
      if (errno != ENOENT) last_error = errno;
      continue;
    }
    bool is_directory = S_ISDIR(st.st_mode);
    bool hidden = name[0] == '.';
    if (!is_directory && !S_ISREG(st.st_mode)) continue;
    if ((is_directory || hidden) && record.attributes == SEARCH_NORMAL) {
      continue;
    }
    if (is_directory && !(record.attributes & ATTR_DIRECTORY)) continue;
    if (hidden && !(record.attributes & ATTR_HIDDEN)) continue;
    uint8_t attribute = 0;
    if (is_directory) attribute |= ATTR_DIRECTORY;
    if (hidden) attribute |= ATTR_HIDDEN;
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
      attribute |= ATTR_READ_ONLY;
    }
    pack_entry_time(record, st.st_mtime);
    try {
      record.name = name;
    } catch (const std::bad_alloc&) {
      return -1;
    }
    record.attribute = attribute;
    record.size = static_cast<uint64_t>(st.st_size);
    return 0;
  }
}

}  // namespace

FindRecord* find_first(const std::string& pattern, uint8_t attributes) {
  FindRecord* record = new (std::nothrow) FindRecord();
  if (record == nullptr) return nullptr;
  try {
    size_t slash = pattern.find_last_of(PATH_SEPARATOR);
    if (slash == std::string::npos) {
      record->folder = ".";
      record->wildcard = pattern;
    } else {
      record->folder =
          slash == 0 ? std::string(1, PATH_SEPARATOR) : pattern.substr(0, slash);
      record->wildcard = pattern.substr(slash + 1);
    }
  } catch (const std::bad_alloc&) {
    delete record;
    return nullptr;
  }
  record->attributes = attributes;
  if (record->wildcard.empty()) {
    delete record;
    return nullptr;
  }
  DIR* dir = sys().opendir(record->folder.c_str());
  if (dir == nullptr) {
    last_error = errno;
    delete record;
    return nullptr;
  }
  record->directory = dir;
  if (advance(*record) != 0) {
    find_close(record);
    return nullptr;
  }
  return record;
}

int find_next(FindRecord* record) {
  if (record == nullptr) return -1;
  return advance(*record);
}

void find_close(FindRecord* record) {
  if (record == nullptr) return;
  if (record->directory != nullptr) {
    sys().closedir(static_cast<DIR*>(record->directory));
  }
  delete record;
}

namespace {

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::FILE;
  if (S_ISDIR(mode)) return EntryKind::DIRECTORY;
  return EntryKind::OTHER;
}

// Closes a listing however the visit is left (a visitor may throw).
struct DirectoryGuard {
  DIR* dir;
  ~DirectoryGuard() { sys().closedir(dir); }
};

}  // namespace

int list_names(const std::string& directory,
               const std::function<void(const ListedName&)>& visit) {
  DIR* dir = sys().opendir(directory.c_str());
  if (dir == nullptr) return failed(-1);
  DirectoryGuard guard{dir};
  ListedName listed{nullptr, EntryKind::UNKNOWN, ::dirfd(dir)};
  for (;;) {
    errno = 0;
    struct dirent* entry = sys().readdir(dir);
    if (entry == nullptr) return errno != 0 ? failed(-1) : 0;
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    // d_type spares the stat where the file system records it; a symbolic
    // link is followed by a stat, as the searches follow it.
    switch (entry->d_type) {
      case DT_REG: listed.kind = EntryKind::FILE; break;
      case DT_DIR: listed.kind = EntryKind::DIRECTORY; break;
      case DT_LNK:
      case DT_UNKNOWN: listed.kind = EntryKind::UNKNOWN; break;
      default: listed.kind = EntryKind::OTHER; break;
    }
    listed.name = name;
    visit(listed);
  }
}

int listed_status(const ListedName& entry, EntryKind& kind, uint64_t& size) {
  struct stat st;
  if (sys().fstatat(entry.directory, entry.name, &st, 0) != 0) {
    return failed(-1);
  }
  kind = kind_of_mode(st.st_mode);
  size = static_cast<uint64_t>(st.st_size);
  return 0;
}

int entry_status(const std::string& path, EntryKind& kind, uint64_t& size) {
  struct stat st;
  if (sys().stat(path.c_str(), &st) != 0) return failed(-1);
  kind = kind_of_mode(st.st_mode);
  size = static_cast<uint64_t>(st.st_size);
  return 0;
}

int entry_exists(const std::string& path) {
  struct stat st;
  return sys().lstat(path.c_str(), &st) == 0 ? 1 : 0;
}

int file_exists(const std::string& path) {
  FindRecord* record = find_first(path, SEARCH_NORMAL);
  if (record == nullptr) return 0;
  find_close(record);
  return 1;
}

int entry_kind(const std::string& path) {
  struct stat st;
  if (sys().stat(resolve_name_nocase(path).c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ENTRY_NONE;
    return failed(-1);
  }
  if (S_ISREG(st.st_mode)) return ENTRY_REGULAR;
  return S_ISDIR(st.st_mode) ? ENTRY_DIRECTORY : ENTRY_OTHER;
}

int directory_exists(const std::string& path) {
  // POSIX has no drive letters; its one root is "/". Any other name is asked
  // of the file system directly (hidden directories included), because the
  // caller goes on to open files under exactly the path it gave.
  if (path.empty()) {
    last_error = ENOENT;
    return 0;
  }
  struct stat st;
  if (sys().stat(path.c_str(), &st) != 0) return failed(0);
  if (S_ISDIR(st.st_mode)) return 1;
  last_error = ENOTDIR;
  return 0;
}

std::string resolve_name_nocase(const std::string& path) {
  try {
    struct stat st;
    if (sys().lstat(path.c_str(), &st) == 0) return path;
    size_t slash = path.find_last_of(PATH_SEPARATOR);
    std::string folder;
    std::string wanted;
    if (slash == std::string::npos) {
      folder = ".";
      wanted = path;
    } else {
      folder = slash == 0 ? std::string(1, PATH_SEPARATOR)
                          : path.substr(0, slash);
      wanted = path.substr(slash + 1);
    }
    if (wanted.empty()) return path;
    DIR* dir = sys().opendir(folder.c_str());
    if (dir == nullptr) return path;
    // Where several names differ only in case (possible on POSIX, never on
    // the old system), the smallest one is taken, so that every program
    // using this layer picks the same file.
    std::string best;
    for (;;) {
      struct dirent* entry = sys().readdir(dir);
      if (entry == nullptr) break;
      if (!names_equal_nocase(wanted.c_str(), entry->d_name)) continue;
      if (best.empty() || std::strcmp(entry->d_name, best.c_str()) < 0) {
        best = entry->d_name;
      }
    }
    sys().closedir(dir);
    if (best.empty()) return path;
    if (slash == std::string::npos) return best;
    return path.substr(0, slash + 1) + best;
  } catch (const std::bad_alloc&) {
    return path;
  }
}

std::string& add_trailing(std::string& text, char c) {
  if (!text.empty() && text.back() != c) {
    try {
      text.push_back(c);
    } catch (const std::bad_alloc&) {
      // Left as it was; the caller's open of the longer name fails instead.
    }
  }
  return text;
}

std::string& strip_trailing(std::string& text, char c) {
  if (!text.empty() && text.back() == c) text.pop_back();
  return text;
}

// ---- the record lock on byte 0 ----------------------------------------------
//
// Classic POSIX record locks (F_SETLK) belong to the process and the file,
// not to the descriptor: when the process closes ANY descriptor of the file,
// every lock it holds on that file vanishes, silently. A store that opens the
// data file a second time (to re-read a header, or to reopen its files
// before an update) and closes that second descriptor would lose its lock
// while it still thinks it holds it, and two writers could then allocate
// the same frame. Open-file-description locks (F_OFD_SETLK, Linux 3.15 and
// later, and now in POSIX) belong to the open description instead: closing
// another descriptor leaves them alone, and they still conflict with classic
// locks and lockf() taken by other programs on the same byte, so those stay
// excluded.
//
// The price of OFD locks is that they conflict even between two descriptions
// opened by the same process: a store that reopens a locked file must close
// (and so unlock) the old description before it locks the new one, or it
// will wait for itself.
//
// Where F_OFD_SETLK is not defined, or the kernel refuses it (EINVAL), the
// classic lock is used; on such systems the caller must not close other
// descriptors of the file while it holds the lock.

namespace {

bool ofd_refused = false;

int set_lock(FileHandle file, short type) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  lock.l_pid = 0;  // must be 0 for an OFD lock
#if defined(F_OFD_SETLK)
  if (!ofd_refused) {
    if (sys().lock(file, F_OFD_SETLK, &lock) == 0) return 0;
    if (errno != EINVAL) return -1;
    ofd_refused = true;
  }
#endif
  return sys().lock(file, F_SETLK, &lock) == 0 ? 0 : -1;
}

}  // namespace

int lock_byte_zero(FileHandle file, int wait_ms, bool shared) {
  // The waiting variants (F_OFD_SETLKW) would wait without limit; the stores
  // want to give up after a while, so the lock is tried again after a short
  // sleep that grows up to 50 ms, until the time allowed has passed.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(wait_ms > 0 ? wait_ms : 0);
  int pause_ms = 1;
  for (;;) {
    if (set_lock(file, shared ? F_RDLCK : F_WRLCK) == 0) return 1;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) {
      last_error = errno;
      return 0;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      last_error = errno;
      return 0;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - now);
    std::this_thread::sleep_for(std::chrono::milliseconds(
        std::min<long long>(pause_ms, left.count() + 1)));
    if (pause_ms < 50) pause_ms *= 2;
  }
}

void unlock_byte_zero(FileHandle file) {
  while (set_lock(file, F_UNLCK) != 0 && errno == EINTR) {
  }
}

}  // namespace quillet
