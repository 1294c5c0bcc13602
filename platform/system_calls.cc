// The default entries of the system-call table: the C library's own
// functions, with open() and fcntl() given the fixed signatures of the table.
#include "platform/system_calls.h"

#include <unistd.h>

#include <cstdio>  // rename

namespace quillet {

namespace {

int open_file(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}

int lock_record(int fd, int command, struct flock* lock) {
  return ::fcntl(fd, command, lock);
}

int start_writeback(int fd, off_t offset, off_t count) {
#if defined(__linux__)
  return ::sync_file_range(fd, offset, count, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)offset;
  (void)count;
  return 0;
#endif
}

const SystemCalls DEFAULTS = {
    open_file,   ::close,   ::read,      ::pread,     ::write,  ::pwrite,
    ::lseek,     ::ftruncate, ::fsync,   ::fdatasync, ::fstat,  ::stat,
    ::lstat,     ::fstatat, ::rename,    ::link,      ::unlink, ::mkdir,
    lock_record, ::opendir, ::readdir,   ::closedir, start_writeback,
};

}  // namespace

const SystemCalls& default_system_calls() { return DEFAULTS; }

}  // namespace quillet
