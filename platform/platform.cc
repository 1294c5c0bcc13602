// The POSIX platform: opening files, names and directories, the clock.
// File's own operations are in file.cc.
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "msgbase/wildcard.h"

namespace quillet {

Platform& Platform::standard() {
  static Platform platform;
  return platform;
}

SystemCalls& system_calls() { return Platform::standard().calls(); }

std::string directory_of(const std::string& path) {
  const size_t slash = path.find_last_of(PATH_SEPARATOR);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return std::string(1, PATH_SEPARATOR);
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const size_t slash = path.find_last_of(PATH_SEPARATOR);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---- opening ----------------------------------------------------------------------

Result<int> Platform::open_descriptor(const std::string& path, int flags) {
  // open() of a slow device or a FIFO may be interrupted by a signal before
  // it completes; nothing has happened yet, so it is simply tried again.
  int fd;
  do {
    fd = calls_.open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::system(errno, "open", path);
  return fd;
}

Result<File> Platform::open(const std::string& path, unsigned flags) {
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
  Result<int> fd = Error(ErrorKind::NONE);
  bool created = false;
  if ((flags & FILE_CREATE) && (flags & FILE_EXCLUSIVE)) {
    fd = open_descriptor(path, base | O_CREAT | O_EXCL);
    created = fd.ok();
  } else if (flags & FILE_CREATE) {
    for (int round = 0; round < 8 && !fd.ok(); ++round) {
      fd = open_descriptor(path, base | O_CREAT | O_EXCL);
      if (fd.ok()) {
        created = true;
        break;
      }
      if (fd.error().system_error() != EEXIST) break;
      fd = open_descriptor(path, base);
      if (!fd.ok() && fd.error().system_error() != ENOENT) break;
    }
  } else {
    fd = open_descriptor(path, base);
  }
  if (!fd.ok()) return fd.error();
  File file(this, *fd, path, true);
  // A temporary name is never meant to last: its caller syncs the file and
  // the directory once the name it publishes is in place.
  if (flags & FILE_TEMPORARY) created = false;
  // A truncation changes the file's length as much as a write does.
  file.written_ = (flags & FILE_TRUNCATE) != 0 || created;
  file.created_ = created;
  return file;
}

Result<File> Platform::open_regular(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and
  // O_NOCTTY keeps a terminal from becoming the process's own; neither
  // changes how a regular file is read.
  Result<int> fd =
      open_descriptor(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (!fd.ok()) return fd.error();
  File file(this, *fd, path, true);
  struct stat st;
  if (calls_.fstat(*fd, &st) != 0) return Error::system(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) {
    return Error(ErrorKind::BAD_FILE).set_detail(NOT_REGULAR).set_file(path);
  }
  return file;
}

File Platform::standard_input() { return borrow(STDIN_FILENO, "-"); }

File Platform::borrow(int descriptor, std::string path) {
  return File(this, descriptor, std::move(path), false);
}

// ---- names and directories ------------------------------------------------------------

namespace {

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::FILE;
  if (S_ISDIR(mode)) return EntryKind::DIRECTORY;
  return EntryKind::OTHER;
}

}  // namespace

EntryStatus entry_status(const struct ::stat& st) {
  EntryStatus status;
  status.kind = kind_of_mode(st.st_mode);
  status.size = static_cast<uint64_t>(st.st_size);
  status.device = static_cast<uint64_t>(st.st_dev);
  status.inode = static_cast<uint64_t>(st.st_ino);
  return status;
}

namespace {

// Closes a listing however the visit is left (a visitor may throw).
struct DirectoryGuard {
  SystemCalls& calls;
  DIR* dir;
  ~DirectoryGuard() { calls.closedir(dir); }
};

// Removes trailing separators, keeping "/" itself; "." for nothing left.
std::string trimmed(const std::string& path) {
  std::string result = path;
  while (result.size() > 1 && result.back() == PATH_SEPARATOR) {
    result.pop_back();
  }
  if (result.empty()) result = ".";
  return result;
}

}  // namespace

Status Platform::list(const std::string& directory,
                      const std::function<void(const DirectoryEntry&)>& visit) {
  DIR* dir = calls_.opendir(directory.c_str());
  if (dir == nullptr) return Error::system(errno, "read the directory", directory);
  DirectoryGuard guard{calls_, dir};
  DirectoryEntry listed{nullptr, EntryKind::UNKNOWN, ::dirfd(dir)};
  for (;;) {
    errno = 0;
    struct dirent* entry = calls_.readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return Error::system(errno, "read the directory", directory);
      return Status();
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    // d_type spares the stat where the file system records it; a symbolic
    // link is followed by a stat, as every other look at a name follows it.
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

Result<EntryStatus> Platform::status(const DirectoryEntry& entry) {
  struct stat st;
  if (calls_.fstatat(entry.directory, entry.name, &st, 0) != 0) {
    return Error::system(errno, "stat", entry.name);
  }
  return entry_status(st);
}

Result<EntryStatus> Platform::status(const std::string& path) {
  struct stat st;
  if (calls_.stat(path.c_str(), &st) != 0) {
    return Error::system(errno, "stat", path);
  }
  return entry_status(st);
}

bool Platform::entry_exists(const std::string& path) {
  struct stat st;
  return calls_.lstat(path.c_str(), &st) == 0;
}

Status Platform::directory_exists(const std::string& path) {
  // POSIX has no drive letters; its one root is "/". Any other name is asked
  // of the file system directly (hidden directories included), because the
  // caller goes on to open files under exactly the path it gave.
  if (path.empty()) return Error::system(ENOENT, "find the directory", path);
  struct stat st;
  if (calls_.stat(path.c_str(), &st) != 0) {
    return Error::system(errno, "find the directory", path);
  }
  if (!S_ISDIR(st.st_mode)) {
    return Error::system(ENOTDIR, "find the directory", path);
  }
  return Status();
}

std::string Platform::resolve_name_nocase(const std::string& path) {
  struct stat st;
  if (calls_.lstat(path.c_str(), &st) == 0) return path;
  const size_t slash = path.find_last_of(PATH_SEPARATOR);
  const std::string folder = directory_of(path);
  const std::string wanted =
      slash == std::string::npos ? path : path.substr(slash + 1);
  if (wanted.empty()) return path;
  DIR* dir = calls_.opendir(folder.c_str());
  if (dir == nullptr) return path;
  DirectoryGuard guard{calls_, dir};
  // Where several names differ only in case (possible on POSIX, never on
  // the old system), the smallest one is taken, so that every program
  // using this layer picks the same file.
  std::string best;
  for (;;) {
    struct dirent* entry = calls_.readdir(dir);
    if (entry == nullptr) break;
    if (!names_equal_nocase(wanted.c_str(), entry->d_name)) continue;
    if (best.empty() || std::strcmp(entry->d_name, best.c_str()) < 0) {
      best = entry->d_name;
    }
  }
  if (best.empty()) return path;
  if (slash == std::string::npos) return best;
  return path.substr(0, slash + 1) + best;
}

Status Platform::unlink(const std::string& path) {
  if (calls_.unlink(path.c_str()) != 0) {
    return Error::system(errno, "remove", path);
  }
  return Status();
}

Status Platform::remove(const std::string& path) {
  Status removed = unlink(path);
  if (!removed.ok()) return removed;
  // Like a new name, a removed name is durable only once its directory is.
  return sync_directory(directory_of(path));
}

Status Platform::make_directory(const std::string& path) {
  if (calls_.mkdir(path.c_str(), 0777) != 0) {
    return Error::system(errno, "make the directory", path);
  }
  return sync_directory(directory_of(trimmed(path)));
}

Status Platform::link(const std::string& existing, const std::string& new_path) {
  // link() never replaces an existing name, unlike rename(): two writers
  // publishing under the same name cannot both succeed.
  if (calls_.link(existing.c_str(), new_path.c_str()) != 0) {
    return Error::system(errno, "link", new_path);
  }
  return Status();
}

Status Platform::rename(const std::string& from, const std::string& to) {
  if (calls_.rename(from.c_str(), to.c_str()) != 0) {
    return Error::system(errno, "rename", from);
  }
  return Status();
}

// fsync() of a directory is how POSIX makes a name created (or removed) in
// it durable. Some file systems cannot sync a directory and answer EINVAL;
// there the entry is as durable as that file system makes it, and nothing
// better is available, so that answer is not a failure.
Status Platform::sync_directory(const std::string& path) {
  const std::string directory = trimmed(path);
  Result<int> fd = open_descriptor(directory, O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (!fd.ok()) return fd.error().set_file(directory);
  // Closed by the File at the end, its failure of no concern: the sync
  // already said whether the entries are durable.
  File opened(this, *fd, directory, true);
  if (calls_.fsync(*fd) != 0 && errno != EINVAL) {
    return Error::system(errno, "sync the directory", directory);
  }
  return Status();
}

// ---- the clock and the process ----------------------------------------------------------

int64_t Platform::now() { return static_cast<int64_t>(std::time(nullptr)); }

CalendarTime Platform::local_time(int64_t seconds) {
  return local_calendar_time(seconds);
}

uint32_t Platform::process_id() { return static_cast<uint32_t>(::getpid()); }

Status keep_copy(Platform& platform, const std::string& path,
                 const std::vector<uint8_t>& bytes, std::string* made) {
  for (int n = 1; n < 1000; ++n) {
    const std::string name = path + ".orig" + (n == 1 ? "" : std::to_string(n));
    if (platform.entry_exists(name)) continue;
    const std::string temporary = name + ".tmp";
    Result<File> file = platform.open(
        temporary, FILE_READ_WRITE | FILE_CREATE | FILE_TRUNCATE | FILE_TEMPORARY);
    if (!file.ok()) return file.error();
    Status written = file->write(bytes.data(), bytes.size());
    if (written.ok()) written = file->sync();
    Status closed = file->close();
    if (written.ok()) written = closed;
    if (written.ok()) {
      Status linked = platform.link(temporary, name);
      if (!linked.ok()) {
        const bool taken = linked.error().system_error() == EEXIST;
        platform.remove(temporary);
        if (!taken) return linked;
        continue;
      }
    }
    // Removing the temporary name syncs the directory, the new name too.
    if (!written.ok()) return written;
    if (Status removed = platform.remove(temporary); !removed.ok()) {
      return removed;
    }
    *made = name;
    return Status();
  }
  return Error::system(EEXIST, "copy", path);
}

}  // namespace quillet
