// An open file of the platform: it owns its descriptor, knows whether it
// was written since it was last made durable and whether this open created
// it, and holds the record lock on byte 0 when it was asked to. The
// destructor closes it; close() and sync() do the same and say whether it
// worked.
//
// What each operation guarantees, whatever POSIX does underneath:
//  - reads and writes move every byte asked for, retrying interrupted and
//    short transfers; a read is short only at the end of the file, a write
//    never (it fails instead, with the system's reason);
//  - a sequential write of no bytes sets the file's length to the current
//    position, cutting or extending it there (the area formats rely on it);
//  - close() makes a file that was written since its last sync durable
//    before closing it, and the directory entry of a file this open created
//    (except a temporary name, which its caller publishes and syncs);
//  - the lock on byte 0 belongs to this open file alone: closing another
//    descriptor of the same file does not drop it (see file.cc).
#ifndef QUILLET_PLATFORM_FILE_H_
#define QUILLET_PLATFORM_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/status.h"

struct stat;

namespace quillet {

// What a directory entry is, as far as the directory itself records it.
enum class EntryKind : uint8_t {
  FILE,       // a regular file
  DIRECTORY,
  OTHER,      // a device, pipe or socket
  UNKNOWN,    // not recorded, or a symbolic link: a stat of it tells
};

// What a stat says of an entry (symbolic links followed).
struct EntryStatus {
  EntryKind kind = EntryKind::UNKNOWN;  // FILE, DIRECTORY or OTHER
  uint64_t size = 0;
  // Which file this is: a name renamed over by another program names a
  // different file from the descriptor opened before, and only the pair
  // tells the two apart.
  uint64_t device = 0;
  uint64_t inode = 0;
};

// The status a stat filled in.
EntryStatus entry_status(const struct ::stat& st);

// Whether two statuses describe the same file.
inline bool same_file(const EntryStatus& a, const EntryStatus& b) {
  return a.device == b.device && a.inode == b.inode;
}

class Platform;

// Flags of Platform::open; combine one access with any of the creation
// flags.
constexpr unsigned FILE_READ = 0x01;
constexpr unsigned FILE_WRITE = 0x02;
constexpr unsigned FILE_READ_WRITE = FILE_READ | FILE_WRITE;
constexpr unsigned FILE_CREATE = 0x04;     // create when missing (mode 0666)
constexpr unsigned FILE_TRUNCATE = 0x08;   // cut to length 0
constexpr unsigned FILE_EXCLUSIVE = 0x10;  // with FILE_CREATE: fail if it exists
// With FILE_CREATE: the name is a temporary one, which the caller publishes
// under another name (link) or removes itself, syncing file and directory
// then; closing the file syncs what was written to it since its last sync,
// but not the temporary name's directory entry.
constexpr unsigned FILE_TEMPORARY = 0x20;

// How the lock on byte 0 is held.
enum class LockKind {
  EXCLUSIVE,  // a write lock: keeps every other holder out
  SHARED,     // a read lock: a file opened only for reading can take it;
              // keeps writers out and lets other shared holders in
};

class File {
 public:
  File() = default;  // no file
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes the file as close() does; a failure then goes unreported, so
  // whoever must know that a file reached the disk calls close() first.
  ~File();

  bool is_open() const { return descriptor_ >= 0; }
  // The name the file was opened under.
  const std::string& path() const { return path_; }
  // The descriptor, for the platform's own layers.
  int descriptor() const { return descriptor_; }

  // Reads up to `count` bytes at `offset` without using or moving the file
  // position: the count read, short only at the end of the file.
  Result<size_t> read_at(uint64_t offset, void* buffer, size_t count);
  // Writes all `count` bytes at `offset` without using or moving the
  // position.
  Status write_at(uint64_t offset, const void* bytes, size_t count);
  // Lets the device begin writing bytes written at `offset` before the
  // sync that will wait for them, so that the writing of a long run of
  // data overlaps the work of putting the next part together instead of
  // all of it waiting for that sync. Only a hint: it makes nothing durable
  // and its failure changes nothing (a write that failed on the device is
  // reported by the sync).
  void start_writeback(uint64_t offset, size_t count);
  // The same at the file position, which they move on. A write of no bytes
  // sets the file's length to the position.
  Result<size_t> read(void* buffer, size_t count);
  Status write(const void* bytes, size_t count);
  // Positions the file: the offset reached.
  Result<uint64_t> seek(uint64_t offset);
  Result<uint64_t> seek_end();
  Result<uint64_t> tell();

  Result<uint64_t> size();
  // Cuts the file, or extends it with zeros; the position stays.
  Status set_length(uint64_t length);
  // When the file's data last changed, in seconds since 1970.
  Result<int64_t> modified_seconds();
  // How many names the file has: 0 once its last name was removed (by
  // another process, say).
  Result<uint64_t> link_count();
  // What a stat of the open file says (its size and identity among them).
  Result<EntryStatus> status();

  // Makes the file's data and length durable.
  Status sync();
  // Whether the file was written since it was opened or last synced.
  bool written() const { return written_; }
  // Syncs the file when it was written since its last sync, closes it, and
  // syncs the directory of a file this open created. The file is closed
  // even when a step fails; the first failure is returned.
  Status close();

  // Locks byte 0 (length 1), waiting up to wait_ms milliseconds for another
  // holder. A refusal after the wait is an error whose system error is
  // EAGAIN or EACCES (another holder); any other errno means the system
  // could not lock at all.
  Status lock(int wait_ms, LockKind kind = LockKind::EXCLUSIVE);
  // Gives the lock up; nothing when it is not held.
  void unlock();
  bool locked() const { return locked_; }

 private:
  friend class Platform;
  File(Platform* platform, int descriptor, std::string path, bool owned);

  Error failure(int error, const char* action) const;
  Status set_lock(short type);
  void reset();

  Platform* platform_ = nullptr;
  int descriptor_ = -1;
  std::string path_;
  bool owned_ = true;    // closed by this object (not a borrowed descriptor)
  bool written_ = false;
  bool created_ = false;  // its directory is synced at close
  bool locked_ = false;
};

}  // namespace quillet

#endif  // QUILLET_PLATFORM_FILE_H_
