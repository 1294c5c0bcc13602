// The platform object: everything the library asks of the operating system
// (files, directories, names, the clock, the process id) goes through one
// Platform, in the manner of LevelDB's Env and SQLite's VFS. There is one
// implementation, for POSIX (platform.cc, file.cc), and every system call
// it makes goes through its table of system calls (system_calls.h), which a
// test replaces to fail or stop the Nth call. Nothing above this layer
// includes a system header for files or calls open, read, fcntl or opendir.
//
//   Platform& platform = Platform::standard();
//   Result<File> file = platform.open("/var/spool/ftn/echo/local.sqd",
//                                     FILE_READ_WRITE);
//   if (!file) return file.error();
//   Status locked = file->lock(30000);
//
// A Platform holds no state of its own beyond its table and what it has
// learned about the system (whether open-file-description locks work); it
// may be used from any number of threads at once. Areas use
// Platform::standard() unless their options name another.
#ifndef QUILLET_PLATFORM_PLATFORM_H_
#define QUILLET_PLATFORM_PLATFORM_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "msgbase/calendar_time.h"
#include "platform/file.h"
#include "platform/status.h"
#include "platform/system_calls.h"

namespace quillet {

constexpr char PATH_SEPARATOR = '/';

// One entry of a listing, valid during its visit only.
struct DirectoryEntry {
  const char* name;  // without its directory
  EntryKind kind;
  int directory;     // the listing's own descriptor, for Platform::status
};

class Platform {
 public:
  explicit Platform(const SystemCalls& calls = default_system_calls())
      : calls_(calls) {}
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // The process's own platform, the one areas use by default.
  static Platform& standard();

  // The table this platform calls through; replacing entries is for tests.
  SystemCalls& calls() { return calls_; }

  // ---- files ----------------------------------------------------------------

  // Opens a file with the FILE_* flags.
  Result<File> open(const std::string& path, unsigned flags);
  // Opens an existing file for reading only when it is a regular file: a
  // directory, a FIFO or a device (which would never end, or block the open)
  // is refused with NOT_REGULAR's detail, without waiting.
  Result<File> open_regular(const std::string& path);
  // The process's standard input as a File, never closed by it.
  File standard_input();
  // A File over a descriptor opened elsewhere, never closed by it.
  File borrow(int descriptor, std::string path = "");

  // ---- names and directories --------------------------------------------------

  // Calls visit for every name of the directory but "." and "..", hidden
  // ones included, in the directory's own order; the names alone, nothing
  // stat-ed.
  Status list(const std::string& directory,
              const std::function<void(const DirectoryEntry&)>& visit);
  // Stats a listed entry during its visit (relative to its directory,
  // cheaper than a walk of the whole path), following a symbolic link.
  Result<EntryStatus> status(const DirectoryEntry& entry);
  // The same for a path.
  Result<EntryStatus> status(const std::string& path);
  // Whether the directory holds an entry of exactly this name, whatever it
  // is (a dangling symbolic link too): the name cannot be linked to.
  bool entry_exists(const std::string& path);
  // Whether the path names a directory ("/" included); an error says why
  // not, or why that cannot be told.
  Status directory_exists(const std::string& path);
  // When the path does not exist, the one entry of its directory whose name
  // matches its last component without regard to case (the smallest, where
  // several do); otherwise, or when none matches, the path.
  std::string resolve_name_nocase(const std::string& path);

  // Deletes a name without syncing its directory, for a caller that syncs
  // the directory once for several changes.
  Status unlink(const std::string& path);
  // Deletes a name and syncs its directory.
  Status remove(const std::string& path);
  // Makes one directory level (mode 0777 before the umask) and syncs the
  // directory that holds it.
  Status make_directory(const std::string& path);
  // Gives the existing file a second name, which must not exist yet: an
  // atomic exclusive create of a file already written (EEXIST when the name
  // is taken, by any kind of entry). Durable once the directory is synced.
  Status link(const std::string& existing, const std::string& new_path);
  // Gives `from` the name `to`, replacing what stood there in one step: a
  // reader sees the old file or the new one, never neither. Durable once
  // the directory is synced.
  Status rename(const std::string& from, const std::string& to);
  // Makes the names created and removed in a directory durable.
  Status sync_directory(const std::string& path);

  // ---- the clock and the process -------------------------------------------------

  // Seconds since 1 January 1970.
  int64_t now();
  // The local calendar time of a clock value.
  CalendarTime local_time(int64_t seconds);
  uint32_t process_id();

 private:
  friend class File;
  Result<int> open_descriptor(const std::string& path, int flags);
  bool ofd_refused() const { return ofd_refused_.load(); }
  void refuse_ofd() { ofd_refused_.store(true); }

  SystemCalls calls_;
  // Set once the kernel has refused an open-file-description lock (see
  // file.cc); from then on classic record locks are used.
  std::atomic<bool> ofd_refused_{false};
};

// The detail of open_regular's refusal of a directory, FIFO or device.
inline constexpr char NOT_REGULAR[] = "not a regular file";

// The directory part of a path: "." for a bare name, "/" for a name in the
// root.
std::string directory_of(const std::string& path);
// The last component of a path.
std::string name_of(const std::string& path);

// A copy of `bytes` beside `path`, under the first free name of path.orig,
// path.orig2, ...: written under a temporary name, made durable, then given
// its name, so that a crash never leaves half a copy under a copy's name.
// `made` gets the name.
Status keep_copy(Platform& platform, const std::string& path,
                 const std::vector<uint8_t>& bytes, std::string* made);

}  // namespace quillet

#endif  // QUILLET_PLATFORM_PLATFORM_H_
