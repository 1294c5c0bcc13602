// The table of system calls inside the platform object. Every call the
// library makes into the operating system's files, directories and locks
// goes through one entry of a Platform's table, never straight to the C
// library, so that a test can put its own function in an entry and make the
// Nth write fail with ENOSPC, or stop the process dead at the Nth fsync, and
// then see what the stores leave on the disk. (SQLite's Unix layer keeps its
// aSyscall array for the same reason.)
//
// Only the platform (platform/*.cc) and the test harness in testing/
// include this header. The entries have the C library's signatures, with
// the variadic open() and fcntl() given fixed ones. The defaults are the C
// library's functions; a program never changes them.
#ifndef QUILLET_PLATFORM_SYSTEM_CALLS_H_
#define QUILLET_PLATFORM_SYSTEM_CALLS_H_

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace quillet {

struct SystemCalls {
  // open(path, flags, mode); mode matters only with O_CREAT.
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buffer, size_t count);
  ssize_t (*pread)(int fd, void* buffer, size_t count, off_t offset);
  ssize_t (*write)(int fd, const void* buffer, size_t count);
  ssize_t (*pwrite)(int fd, const void* buffer, size_t count, off_t offset);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*ftruncate)(int fd, off_t length);
  int (*fsync)(int fd);
  int (*fdatasync)(int fd);
  int (*fstat)(int fd, struct stat* st);
  int (*stat)(const char* path, struct stat* st);
  int (*lstat)(const char* path, struct stat* st);
  int (*fstatat)(int dirfd, const char* path, struct stat* st, int flags);
  int (*rename)(const char* from, const char* to);
  int (*link)(const char* existing, const char* new_path);
  int (*unlink)(const char* path);
  int (*mkdir)(const char* path, mode_t mode);
  // fcntl(fd, command, lock) for the record-lock commands (F_SETLK,
  // F_OFD_SETLK and their relatives) only.
  int (*lock)(int fd, int command, struct flock* lock);
  DIR* (*opendir)(const char* path);
  struct dirent* (*readdir)(DIR* dir);
  int (*closedir)(DIR* dir);
  // Starts the device's writing of the bytes [offset, offset + count) of a
  // file without waiting for it (Linux: sync_file_range with
  // SYNC_FILE_RANGE_WRITE; elsewhere it does nothing). It makes nothing
  // durable: only a sync does.
  int (*start_writeback)(int fd, off_t offset, off_t count);
};

// The table of the process's standard platform (Platform::standard()), the
// one every area uses unless its options name another. Replacing entries is
// for tests, and only while no other thread of the process is inside the
// platform.
SystemCalls& system_calls();

// The C library's functions, for restoring the table and for a replacement
// entry that passes a call on.
const SystemCalls& default_system_calls();

}  // namespace quillet

#endif  // QUILLET_PLATFORM_SYSTEM_CALLS_H_
