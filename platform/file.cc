// The POSIX side of File. Everything here exists so that the stores can be
// written as if the operating system were the simple, patient machine the
// area formats were designed for: reads and writes that move every byte
// asked for, a close that leaves the file on the disk, and a record lock
// that stays put. Each piece below says which habit of POSIX it hides and
// why.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "platform/platform.h"

namespace quillet {

File::File(Platform* platform, int descriptor, std::string path, bool owned)
    : platform_(platform),
      descriptor_(descriptor),
      path_(std::move(path)),
      owned_(owned) {}

File::File(File&& other) noexcept
    : platform_(other.platform_),
      descriptor_(other.descriptor_),
      path_(std::move(other.path_)),
      owned_(other.owned_),
      written_(other.written_),
      created_(other.created_),
      locked_(other.locked_) {
  other.reset();
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (is_open()) close();
    platform_ = other.platform_;
    descriptor_ = other.descriptor_;
    path_ = std::move(other.path_);
    owned_ = other.owned_;
    written_ = other.written_;
    created_ = other.created_;
    locked_ = other.locked_;
    other.reset();
  }
  return *this;
}

File::~File() {
  if (is_open()) close();
}

void File::reset() {
  descriptor_ = -1;
  written_ = created_ = locked_ = false;
  owned_ = true;
}

Error File::failure(int error, const char* action) const {
  return Error::system(error, action, path_);
}

// ---- reading and writing ------------------------------------------------------
//
// read() and write() may move fewer bytes than asked although nothing is
// wrong: a signal arrives in the middle (EINTR, or a short count when some
// bytes were already moved), a pipe or a network file system hands over what
// it has, or the kernel caps a single transfer (Linux moves at most about
// 2 GiB per call). The loops below go on until every byte has moved, the
// file ends, or the system reports a real error.

namespace {

// The loop both reads share: transfer(at, count, done) moves bytes into `at`
// from `done` bytes into the request. The count read, or the errno.
template <typename Transfer>
int64_t read_fully(void* buffer, size_t count, Transfer transfer) {
  char* at = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    const ssize_t n = transfer(at + done, count - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;  // end of file
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

// The loop both writes share: the count written, which is short only when
// the system reported an error (errno then says which). A write that moves
// nothing and reports nothing would loop forever: it is taken for a full
// device.
template <typename Transfer>
size_t write_fully(const void* bytes, size_t count, Transfer transfer) {
  const char* at = static_cast<const char*>(bytes);
  size_t done = 0;
  while (done < count) {
    const ssize_t n = transfer(at + done, count - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      errno = ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

constexpr uint64_t LARGEST_OFFSET =
    static_cast<uint64_t>(std::numeric_limits<off_t>::max());

}  // namespace

Result<size_t> File::read_at(uint64_t offset, void* buffer, size_t count) {
  if (offset > LARGEST_OFFSET) return failure(EINVAL, "read");
  SystemCalls& sys = platform_->calls();
  const int64_t got = read_fully(buffer, count,
                                 [&](char* at, size_t n, size_t done) {
                                   return sys.pread(descriptor_, at, n,
                                                    static_cast<off_t>(offset + done));
                                 });
  if (got < 0) return failure(errno, "read");
  return static_cast<size_t>(got);
}

Status File::write_at(uint64_t offset, const void* bytes, size_t count) {
  if (offset > LARGEST_OFFSET || count > LARGEST_OFFSET - offset) {
    return failure(EINVAL, "write");
  }
  SystemCalls& sys = platform_->calls();
  const size_t done =
      write_fully(bytes, count, [&](const char* at, size_t n, size_t moved) {
        return sys.pwrite(descriptor_, at, n, static_cast<off_t>(offset + moved));
      });
  if (done > 0) written_ = true;
  if (done < count) return failure(errno, "write");
  return Status();
}

void File::start_writeback(uint64_t offset, size_t count) {
  if (offset > LARGEST_OFFSET || count > LARGEST_OFFSET - offset) return;
  platform_->calls().start_writeback(descriptor_, static_cast<off_t>(offset),
                                     static_cast<off_t>(count));
}

Result<size_t> File::read(void* buffer, size_t count) {
  SystemCalls& sys = platform_->calls();
  const int64_t got =
      read_fully(buffer, count, [&](char* at, size_t n, size_t) {
        return sys.read(descriptor_, at, n);
      });
  if (got < 0) return failure(errno, "read");
  return static_cast<size_t>(got);
}

Status File::write(const void* bytes, size_t count) {
  SystemCalls& sys = platform_->calls();
  if (count == 0) {
    // The area formats rely on a write of no bytes cutting the file at the
    // current position (the old system call behaved so); POSIX write() of
    // zero bytes does nothing, so the cut is made with ftruncate(), which
    // also extends the file with zeros when the position lies beyond its end.
    const off_t at = sys.lseek(descriptor_, 0, SEEK_CUR);
    if (at < 0) return failure(errno, "seek in");
    return set_length(static_cast<uint64_t>(at));
  }
  const size_t done =
      write_fully(bytes, count, [&](const char* at, size_t n, size_t) {
        return sys.write(descriptor_, at, n);
      });
  if (done > 0) written_ = true;
  if (done < count) return failure(errno, "write");
  return Status();
}

Result<uint64_t> File::seek(uint64_t offset) {
  if (offset > LARGEST_OFFSET) return failure(EINVAL, "seek in");
  const off_t at =
      platform_->calls().lseek(descriptor_, static_cast<off_t>(offset), SEEK_SET);
  if (at < 0) return failure(errno, "seek in");
  return static_cast<uint64_t>(at);
}

Result<uint64_t> File::seek_end() {
  const off_t at = platform_->calls().lseek(descriptor_, 0, SEEK_END);
  if (at < 0) return failure(errno, "seek in");
  return static_cast<uint64_t>(at);
}

Result<uint64_t> File::tell() {
  const off_t at = platform_->calls().lseek(descriptor_, 0, SEEK_CUR);
  if (at < 0) return failure(errno, "seek in");
  return static_cast<uint64_t>(at);
}

Result<uint64_t> File::size() {
  struct stat st;
  if (platform_->calls().fstat(descriptor_, &st) != 0) {
    return failure(errno, "stat");
  }
  return static_cast<uint64_t>(st.st_size);
}

Status File::set_length(uint64_t length) {
  if (length > LARGEST_OFFSET) return failure(EINVAL, "set the length of");
  int rc;
  do {
    rc = platform_->calls().ftruncate(descriptor_, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return failure(errno, "set the length of");
  written_ = true;  // a cut changes the file as much as a write does
  return Status();
}

Result<int64_t> File::modified_seconds() {
  struct stat st;
  if (platform_->calls().fstat(descriptor_, &st) != 0) {
    return failure(errno, "stat");
  }
  return static_cast<int64_t>(st.st_mtime);
}

Result<EntryStatus> File::status() {
  struct stat st;
  if (platform_->calls().fstat(descriptor_, &st) != 0) {
    return failure(errno, "stat");
  }
  return entry_status(st);
}

Result<uint64_t> File::link_count() {
  struct stat st;
  if (platform_->calls().fstat(descriptor_, &st) != 0) {
    return failure(errno, "stat");
  }
  return static_cast<uint64_t>(st.st_nlink);
}

// ---- durability ---------------------------------------------------------------
//
// POSIX close() only drops the descriptor: data still in the page cache and
// a directory entry made moments ago can both be lost when the power goes.
// The area formats were written for a system whose close wrote the buffers
// and the directory entry to disk, and the stores rely on that: a message
// whose write and close succeeded must still be there after a crash. So a
// File knows whether it was written since its last sync (then close must
// sync it) and whether this open created it (then close must also sync the
// directory that holds the new name: fsync of the file alone does not make
// its directory entry durable). A file only read is closed without any
// syncing, so readers pay nothing.
//
// After a failed sync, the data written before it may be lost although the
// system reported it written (the kernel drops the pages it could not write
// and reports the error once), so a failed sync is never retried and called
// a success: written stays set, and the caller hears of the failure.

Status File::sync() {
  // fdatasync() writes the data and whatever metadata is needed to read it
  // back (the length among them) and skips the rest (times), which is all a
  // sync promises; systems without it get fsync().
#if defined(__linux__)
  const int rc = platform_->calls().fdatasync(descriptor_);
#else
  const int rc = platform_->calls().fsync(descriptor_);
#endif
  if (rc != 0) return failure(errno, "sync");
  written_ = false;
  return Status();
}

Status File::close() {
  if (!is_open()) return Status();
  Status result;
  if (!owned_) {
    reset();
    return result;
  }
  // A failed sync is reported, but the descriptor is closed all the same:
  // the caller cannot do anything useful with a descriptor whose data the
  // system could not write, and keeping it would leak it.
  if (written_) result = sync();
  // close() is not retried on EINTR: Linux releases the descriptor even
  // when close is interrupted, and a second close could hit a descriptor
  // that another open has meanwhile been given. The lock goes with the
  // description.
  if (platform_->calls().close(descriptor_) != 0 && errno != EINTR &&
      result.ok()) {
    result = failure(errno, "close");
  }
  const bool created = created_;
  const std::string path = std::move(path_);
  Platform* platform = platform_;
  reset();
  if (created) {
    Status directory = platform->sync_directory(directory_of(path));
    if (!directory.ok() && result.ok()) result = directory;
  }
  return result;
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

Status File::set_lock(short type) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  lock.l_pid = 0;  // must be 0 for an OFD lock
  SystemCalls& sys = platform_->calls();
#if defined(F_OFD_SETLK)
  if (!platform_->ofd_refused()) {
    if (sys.lock(descriptor_, F_OFD_SETLK, &lock) == 0) return Status();
    if (errno != EINVAL) return failure(errno, "lock");
    platform_->refuse_ofd();
  }
#endif
  if (sys.lock(descriptor_, F_SETLK, &lock) == 0) return Status();
  return failure(errno, "lock");
}

namespace {
// The longest sleep between two tries of a lock held by another.
constexpr int LOCK_RETRY_MAX_MS = 4;
}  // namespace

Status File::lock(int wait_ms, LockKind kind) {
  // The waiting variants (F_OFD_SETLKW) would wait without limit; the stores
  // want to give up after a while, so the lock is tried again after a short
  // sleep, until the time allowed has passed. The sleep stays short: a
  // waiter that slept long would lose every release to writers that have
  // just come (or come back for their next post) and try at once, and under
  // a steady stream of posts could wait out its whole time while others
  // take the lock hundreds of times.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(wait_ms > 0 ? wait_ms : 0);
  int pause_ms = 1;
  for (;;) {
    Status taken = set_lock(kind == LockKind::SHARED ? F_RDLCK : F_WRLCK);
    if (taken.ok()) {
      locked_ = true;
      return taken;
    }
    const int error = taken.error().system_error();
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EACCES) return taken;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return taken;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    std::this_thread::sleep_for(std::chrono::milliseconds(
        std::min<long long>(pause_ms, left.count() + 1)));
    if (pause_ms < LOCK_RETRY_MAX_MS) pause_ms *= 2;
  }
}

void File::unlock() {
  if (!is_open()) return;
  for (;;) {
    Status released = set_lock(F_UNLCK);
    if (released.ok() || released.error().system_error() != EINTR) break;
  }
  locked_ = false;
}

}  // namespace quillet
