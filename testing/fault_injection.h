// Fault injection for the tests: run an operation of the library with its
// Nth system call failed (EIO, ENOSPC) or with the process stopped dead at
// its Nth call that changes a file, and hand the test what the disk holds
// afterwards. The enumeration drivers at the end do this for N = 1, 2, ...
// until the operation runs to its end without meeting N, so that every
// crash point and every failing call of an operation is tried once.
//
//   Scenario post;
//   post.prepare = [&] { restore_directory(area, before); };
//   post.operation = [&] { return post_one_message(area) ? 0 : 1; };
//   post.verify = [&](const FaultRun& run) -> std::string {
//     ...; return "after";
//   };
//   Figures crashes = enumerate_crashes(post);
//   Figures failures = enumerate_failures(post, ENOSPC);
//
// The operation always runs in a forked child process. A crash is the child
// calling _exit() in place of the call: no destructor runs, nothing is
// flushed or closed by the library, and the kernel drops the child's locks,
// exactly what a SIGKILL at that moment would leave. A failed call returns
// -1 with the chosen errno without doing anything (a failed close() closes
// the descriptor all the same, as Linux does) and the operation goes on.
// GoogleTest assertions do not reach the test from the child: the operation
// reports through its return value (0 to 255), checks belong in `verify`,
// which runs in the test's own process.
//
// How calls are caught stays inside this header (today: by replacing the
// entries of the library's system-call table in the child), so tests written
// against it need not change when the platform layer changes shape.
#ifndef QUILLET_TESTING_FAULT_INJECTION_H_
#define QUILLET_TESTING_FAULT_INJECTION_H_

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/system_calls.h"
#include "testing/test_support.h"

namespace quillet::testing {

// ---- which calls count ------------------------------------------------------

// Classes of system calls, to say which calls a plan's N counts. A call
// belongs to every class whose description fits it.
constexpr unsigned CALLS_ALL = 0x01;       // every call of the table
constexpr unsigned CALLS_CHANGING = 0x02;  // changes a file, a name or what
                                           // is durable: write, pwrite,
                                           // ftruncate, fsync, fdatasync,
                                           // rename, link, unlink, mkdir,
                                           // open with O_CREAT or O_TRUNC
constexpr unsigned CALLS_ALLOCATING = 0x04;  // may need room on the device,
                                             // so may fail with ENOSPC: the
                                             // changing calls but unlink
constexpr unsigned CALLS_SYNC = 0x08;        // fsync and fdatasync

// The calls that a given errno can come from in life: ENOSPC and EFBIG only
// from calls that need room, anything else from any call.
inline unsigned calls_that_can_fail_with(int error) {
  return error == ENOSPC || error == EFBIG ? CALLS_ALLOCATING : CALLS_ALL;
}

// ---- one run ----------------------------------------------------------------

enum class Fault { NONE, FAIL, CRASH };

struct Plan {
  Fault fault = Fault::NONE;
  uint64_t at = 0;              // the Nth call of `calls`, from 1
  unsigned calls = CALLS_CHANGING;
  int error = EIO;              // FAIL: the errno of the failed call
  bool sticky = false;          // FAIL: every later call of `calls` fails too
                                // (a full disk stays full)
  // CRASH: a write or pwrite at the crash point moves the first half of its
  // bytes before the process stops (a torn write).
  bool torn_write = false;
  // CRASH: every change to a file's bytes or length made since that file's
  // last fsync or fdatasync is undone at the crash, and every name created
  // (open with O_CREAT, link, mkdir) since its directory's last fsync is
  // removed: what a power loss may leave.
  //
  // The model covers file contents and lengths, and new names. It does not
  // cover removed or renamed names (unlink and rename are taken as durable
  // at once: after a power loss a renamed file shows under its new name, a
  // removed one stays removed), nor metadata such as times and modes, nor
  // the reordering of writes within one file between two syncs (all of them
  // are kept or all dropped).
  bool power_loss = false;
  unsigned watchdog_seconds = 60;  // a child that hangs longer fails
};

struct FaultRun {
  Plan plan;
  bool reached = false;    // the Nth counted call was made (and failed, or
                           // the process crashed there)
  bool crashed = false;    // the process stopped at the Nth call
  bool returned = false;   // the operation returned; `result` holds its value
  int result = -1;
  std::string call;        // the Nth call's name, when reached
  uint64_t counted = 0;    // calls of plan.calls made, a crash's call included
  uint64_t all = 0;        // calls of the table made
  std::string abnormal;    // how the child ended when not as planned, else ""

  // "crash at changing call 3 (fdatasync)", "EIO at call 7 (read)", "no fault".
  std::string describe() const {
    if (plan.fault == Fault::NONE) return "no fault";
    std::string text =
        plan.fault == Fault::CRASH
            ? std::string(plan.power_loss ? "power loss" : "crash")
            : (plan.error == ENOSPC ? std::string("ENOSPC")
               : plan.error == EIO  ? std::string("EIO")
                                    : "errno " + std::to_string(plan.error));
    text += plan.sticky ? " from " : " at ";
    text += plan.calls == CALLS_ALL        ? "call "
            : plan.calls == CALLS_CHANGING ? "changing call "
            : plan.calls == CALLS_SYNC     ? "sync "
                                           : "allocating call ";
    text += std::to_string(plan.at);
    if (plan.torn_write) text += " (torn)";
    if (reached) text += " (" + call + ")";
    else text += " (not reached)";
    return text;
  }
};

namespace fault_detail {

constexpr size_t CALL_NAME = 16;

// What the child tells the test process through a pipe. Both ends are the
// same program, so the record goes as its bytes.
struct Report {
  uint8_t reached = 0;
  uint8_t crashed = 0;
  uint8_t returned = 0;
  int32_t result = -1;
  uint64_t counted = 0;
  uint64_t all = 0;
  char call[CALL_NAME] = {};
};

// What a power loss takes back: the old bytes and length of each region a
// write or truncation changed, per file, since the file's last sync; and
// the names created since their directory's last sync.
struct Undo {
  dev_t device;
  ino_t inode;
  int fd;  // a read-write descriptor of the file, kept open for the undo
  off_t offset;
  std::string old_bytes;  // what stood at offset, as far as the file reached
  off_t old_length;
};

struct NewName {
  dev_t device;  // of the directory holding the name
  ino_t inode;
  std::string path;
  bool directory;
};

struct ChildState {
  Plan plan;
  int report_fd = -1;
  uint64_t counted = 0;
  uint64_t all = 0;
  Report report;
  std::vector<Undo> undo;
  std::vector<NewName> names;
  std::map<std::pair<dev_t, ino_t>, int> undo_fds;
};

inline ChildState* child = nullptr;

inline const SystemCalls& real() { return default_system_calls(); }

inline void send_report() {
  const char* bytes = reinterpret_cast<const char*>(&child->report);
  size_t left = sizeof child->report;
  while (left > 0) {
    ssize_t n = ::write(child->report_fd, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes += n;
    left -= static_cast<size_t>(n);
  }
}

inline std::string parent_directory(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The power loss: every region back to its bytes before the first unsynced
// change (undone newest first), every unsynced new name removed.
inline void lose_power() {
  for (auto it = child->undo.rbegin(); it != child->undo.rend(); ++it) {
    if (!it->old_bytes.empty())
      real().pwrite(it->fd, it->old_bytes.data(), it->old_bytes.size(),
                    it->offset);
    struct stat st;
    if (real().fstat(it->fd, &st) == 0 && st.st_size != it->old_length)
      real().ftruncate(it->fd, it->old_length);
  }
  for (auto it = child->names.rbegin(); it != child->names.rend(); ++it) {
    if (it->directory) {
      ::rmdir(it->path.c_str());
    } else {
      real().unlink(it->path.c_str());
    }
  }
}

[[noreturn]] inline void crash() {
  child->report.crashed = 1;
  if (child->plan.power_loss) lose_power();
  child->report.counted = child->counted;
  child->report.all = child->all;
  send_report();
  _exit(0);
}

enum class Verdict { PROCEED, FAIL, CRASH };

// Counts the call and decides its fate. FAIL leaves errno set.
inline Verdict decide(const char* name, unsigned classes) {
  ++child->all;
  const Plan& plan = child->plan;
  if ((classes & plan.calls) == 0) return Verdict::PROCEED;
  const uint64_t n = ++child->counted;
  if (plan.fault == Fault::NONE || plan.at == 0) return Verdict::PROCEED;
  const bool hit = n == plan.at;
  if (!hit && !(plan.fault == Fault::FAIL && plan.sticky && n > plan.at))
    return Verdict::PROCEED;
  if (hit) {
    child->report.reached = 1;
    std::snprintf(child->report.call, CALL_NAME, "%s", name);
  }
  if (plan.fault == Fault::CRASH) return Verdict::CRASH;
  errno = plan.error;
  return Verdict::FAIL;
}

// ---- the power-loss log ----

// A read-write descriptor of the open file `fd` for undoing changes, opened
// anew through /proc so that a write-only descriptor's file can be read back;
// -1 when there is none (then the change cannot be taken back).
inline int undo_fd(int fd, const struct stat& st) {
  auto key = std::make_pair(st.st_dev, st.st_ino);
  auto found = child->undo_fds.find(key);
  if (found != child->undo_fds.end()) return found->second;
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  int copy = real().open(proc.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (copy < 0) copy = ::dup(fd);
  child->undo_fds[key] = copy;
  return copy;
}

// Logs the bytes [offset, offset + count) of the file before they change,
// and its length.
inline void log_change(int fd, off_t offset, size_t count) {
  if (!child->plan.power_loss) return;
  struct stat st;
  if (real().fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  int copy = undo_fd(fd, st);
  if (copy < 0) return;
  Undo undo{st.st_dev, st.st_ino, copy, offset, {}, st.st_size};
  if (offset < st.st_size) {
    size_t present = static_cast<size_t>(
        std::min<off_t>(st.st_size - offset, static_cast<off_t>(count)));
    undo.old_bytes.resize(present);
    ssize_t got = real().pread(copy, undo.old_bytes.data(), present, offset);
    undo.old_bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  child->undo.push_back(std::move(undo));
}

inline void log_new_name(const std::string& path, bool directory) {
  if (!child->plan.power_loss) return;
  struct stat st;
  if (real().stat(parent_directory(path).c_str(), &st) != 0) return;
  child->names.push_back({st.st_dev, st.st_ino, path, directory});
}

// A sync makes a file's changes, or a directory's new names, lasting.
inline void log_sync(int fd) {
  if (!child->plan.power_loss) return;
  struct stat st;
  if (real().fstat(fd, &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    std::erase_if(child->names, [&](const NewName& name) {
      return name.device == st.st_dev && name.inode == st.st_ino;
    });
  } else {
    std::erase_if(child->undo, [&](const Undo& undo) {
      return undo.device == st.st_dev && undo.inode == st.st_ino;
    });
  }
}

inline bool exists(const char* path) {
  struct stat st;
  return real().lstat(path, &st) == 0;
}

// ---- the replacement entries ------------------------------------------------

inline int fault_open(const char* path, int flags, mode_t mode) {
  unsigned classes = CALLS_ALL;
  if (flags & (O_CREAT | O_TRUNC)) classes |= CALLS_CHANGING;
  if (flags & O_CREAT) classes |= CALLS_ALLOCATING;
  Verdict verdict = decide("open", classes);
  if (verdict == Verdict::FAIL) return -1;
  if (verdict == Verdict::CRASH) crash();
  const bool was_there = exists(path);
  std::string old_bytes;
  struct stat old_st {};
  if (child->plan.power_loss && (flags & O_TRUNC) && was_there &&
      real().stat(path, &old_st) == 0 && S_ISREG(old_st.st_mode) &&
      old_st.st_size > 0) {
    int in = real().open(path, O_RDONLY | O_CLOEXEC, 0);
    if (in >= 0) {
      old_bytes.resize(static_cast<size_t>(old_st.st_size));
      ssize_t got = real().pread(in, old_bytes.data(), old_bytes.size(), 0);
      old_bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
      real().close(in);
    }
  }
  int fd = real().open(path, flags, mode);
  if (fd < 0 || !child->plan.power_loss) return fd;
  if ((flags & O_CREAT) && !was_there) log_new_name(path, false);
  if ((flags & O_TRUNC) && !old_bytes.empty()) {
    struct stat st;
    if (real().fstat(fd, &st) == 0) {
      int copy = undo_fd(fd, st);
      if (copy >= 0)
        child->undo.push_back({st.st_dev, st.st_ino, copy, 0,
                               std::move(old_bytes), old_st.st_size});
    }
  }
  return fd;
}

inline int fault_close(int fd) {
  if (decide("close", CALLS_ALL) == Verdict::FAIL) {
    int error = errno;
    real().close(fd);  // Linux releases the descriptor even when close fails
    errno = error;
    return -1;
  }
  return real().close(fd);
}

inline ssize_t fault_read(int fd, void* buffer, size_t count) {
  if (decide("read", CALLS_ALL) == Verdict::FAIL) return -1;
  return real().read(fd, buffer, count);
}

inline ssize_t fault_pread(int fd, void* buffer, size_t count, off_t offset) {
  if (decide("pread", CALLS_ALL) == Verdict::FAIL) return -1;
  return real().pread(fd, buffer, count, offset);
}

constexpr unsigned WRITING =
    CALLS_ALL | CALLS_CHANGING | CALLS_ALLOCATING;

inline ssize_t fault_write(int fd, const void* buffer, size_t count) {
  Verdict verdict = decide("write", WRITING);
  if (verdict == Verdict::FAIL) return -1;
  off_t at = real().lseek(fd, 0, SEEK_CUR);
  if (verdict == Verdict::CRASH) {
    if (child->plan.torn_write && count > 1) {
      log_change(fd, at, count / 2);
      real().write(fd, buffer, count / 2);
    }
    crash();
  }
  if (at >= 0) log_change(fd, at, count);
  return real().write(fd, buffer, count);
}

inline ssize_t fault_pwrite(int fd, const void* buffer, size_t count,
                            off_t offset) {
  Verdict verdict = decide("pwrite", WRITING);
  if (verdict == Verdict::FAIL) return -1;
  if (verdict == Verdict::CRASH) {
    if (child->plan.torn_write && count > 1) {
      log_change(fd, offset, count / 2);
      real().pwrite(fd, buffer, count / 2, offset);
    }
    crash();
  }
  log_change(fd, offset, count);
  return real().pwrite(fd, buffer, count, offset);
}

inline off_t fault_lseek(int fd, off_t offset, int whence) {
  if (decide("lseek", CALLS_ALL) == Verdict::FAIL) return -1;
  return real().lseek(fd, offset, whence);
}

inline int fault_ftruncate(int fd, off_t length) {
  Verdict verdict = decide("ftruncate", WRITING);
  if (verdict == Verdict::FAIL) return -1;
  if (verdict == Verdict::CRASH) crash();
  struct stat st;
  if (child->plan.power_loss && real().fstat(fd, &st) == 0) {
    // A cut loses the bytes past the new end; an extension only the length.
    if (length < st.st_size) {
      log_change(fd, length, static_cast<size_t>(st.st_size - length));
    } else {
      log_change(fd, st.st_size, 0);
    }
  }
  return real().ftruncate(fd, length);
}

// A sync succeeds without reaching the device: nobody pulls the plug on the
// test machine, and what a real power loss would keep is decided by the
// power-loss log. That keeps the enumerations fast.
inline int fault_sync(const char* name, int fd) {
  Verdict verdict = decide(name, WRITING | CALLS_SYNC);
  if (verdict == Verdict::FAIL) return -1;
  if (verdict == Verdict::CRASH) crash();
  struct stat st;
  if (real().fstat(fd, &st) != 0) return -1;  // EBADF, as the real call
  log_sync(fd);
  return 0;
}

inline int fault_fsync(int fd) { return fault_sync("fsync", fd); }
inline int fault_fdatasync(int fd) { return fault_sync("fdatasync", fd); }

inline int fault_fstat(int fd, struct stat* st) {
  if (decide("fstat", CALLS_ALL) == Verdict::FAIL) return -1;
  return real().fstat(fd, st);
}

inline int fault_stat(const char* path, struct stat* st) {
  if (decide("stat", CALLS_ALL) == Verdict::FAIL) return -1;
  return real().stat(path, st);
}

inline int fault_lstat(const char* path, struct stat* st) {
  if (decide("lstat", CALLS_ALL) == Verdict::FAIL) return -1;
  return real().lstat(path, st);
}

inline int fault_fstatat(int dirfd, const char* path, struct stat* st,
                         int flags) {
  if (decide("fstatat", CALLS_ALL) == Verdict::FAIL) return -1;
  return real().fstatat(dirfd, path, st, flags);
}

inline int fault_rename(const char* from, const char* to) {
  Verdict verdict = decide("rename", WRITING);
  if (verdict == Verdict::FAIL) return -1;
  if (verdict == Verdict::CRASH) crash();
  return real().rename(from, to);
}

inline int fault_link(const char* existing, const char* new_path) {
  Verdict verdict = decide("link", WRITING);
  if (verdict == Verdict::FAIL) return -1;
  if (verdict == Verdict::CRASH) crash();
  int rc = real().link(existing, new_path);
  if (rc == 0) log_new_name(new_path, false);
  return rc;
}

inline int fault_unlink(const char* path) {
  Verdict verdict = decide("unlink", CALLS_ALL | CALLS_CHANGING);
  if (verdict == Verdict::FAIL) return -1;
  if (verdict == Verdict::CRASH) crash();
  return real().unlink(path);
}

inline int fault_mkdir(const char* path, mode_t mode) {
  Verdict verdict = decide("mkdir", WRITING);
  if (verdict == Verdict::FAIL) return -1;
  if (verdict == Verdict::CRASH) crash();
  int rc = real().mkdir(path, mode);
  if (rc == 0) log_new_name(path, true);
  return rc;
}

inline int fault_lock(int fd, int command, struct flock* lock) {
  if (decide("fcntl", CALLS_ALL) == Verdict::FAIL) return -1;
  return real().lock(fd, command, lock);
}

inline DIR* fault_opendir(const char* path) {
  if (decide("opendir", CALLS_ALL) == Verdict::FAIL) return nullptr;
  return real().opendir(path);
}

inline struct dirent* fault_readdir(DIR* dir) {
  if (decide("readdir", CALLS_ALL) == Verdict::FAIL) return nullptr;
  return real().readdir(dir);
}

inline int fault_closedir(DIR* dir) {
  if (decide("closedir", CALLS_ALL) == Verdict::FAIL) {
    int error = errno;
    real().closedir(dir);
    errno = error;
    return -1;
  }
  return real().closedir(dir);
}

// Counted among all calls only: it changes no file and nothing durable.
inline int fault_start_writeback(int fd, off_t offset, off_t count) {
  if (decide("start_writeback", CALLS_ALL) == Verdict::FAIL) return -1;
  return real().start_writeback(fd, offset, count);
}

inline void install() {
  SystemCalls& table = system_calls();
  table.open = fault_open;
  table.close = fault_close;
  table.read = fault_read;
  table.pread = fault_pread;
  table.write = fault_write;
  table.pwrite = fault_pwrite;
  table.lseek = fault_lseek;
  table.ftruncate = fault_ftruncate;
  table.fsync = fault_fsync;
  table.fdatasync = fault_fdatasync;
  table.fstat = fault_fstat;
  table.stat = fault_stat;
  table.lstat = fault_lstat;
  table.fstatat = fault_fstatat;
  table.rename = fault_rename;
  table.link = fault_link;
  table.unlink = fault_unlink;
  table.mkdir = fault_mkdir;
  table.lock = fault_lock;
  table.opendir = fault_opendir;
  table.readdir = fault_readdir;
  table.closedir = fault_closedir;
  table.start_writeback = fault_start_writeback;
}

inline bool read_report(int fd, Report& report) {
  char* bytes = reinterpret_cast<char*>(&report);
  size_t got = 0;
  while (got < sizeof report) {
    ssize_t n = ::read(fd, bytes + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace fault_detail

// Runs `operation` once in a child process under the plan; what happened.
inline FaultRun run_with_plan(const Plan& plan,
                         const std::function<int()>& operation) {
  using namespace fault_detail;
  FaultRun run;
  run.plan = plan;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    run.abnormal = "cannot make a pipe";
    return run;
  }
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(ends[0]);
    if (plan.watchdog_seconds != 0) alarm(plan.watchdog_seconds);
    static ChildState state;  // lives in the child only
    state.plan = plan;
    state.report_fd = ends[1];
    child = &state;
    install();
    int result = operation();
    system_calls() = default_system_calls();
    state.report.returned = 1;
    state.report.result = result;
    state.report.counted = state.counted;
    state.report.all = state.all;
    send_report();
    _exit(0);
  }
  ::close(ends[1]);
  if (pid < 0) {
    ::close(ends[0]);
    run.abnormal = "cannot fork";
    return run;
  }
  Report report;
  const bool reported = read_report(ends[0], report);
  ::close(ends[0]);
  const ChildExit end = wait_for_child(pid);
  if (!reported || end.status != 0) {
    run.abnormal = end.signal != 0
                       ? "the child died of signal " +
                             std::to_string(end.signal)
                       : "the child exited with status " +
                             std::to_string(end.status) +
                             (reported ? "" : " without a report");
  }
  if (!reported) return run;
  run.reached = report.reached != 0;
  run.crashed = report.crashed != 0;
  run.returned = report.returned != 0;
  run.result = report.result;
  run.call.assign(report.call, strnlen(report.call, CALL_NAME));
  run.counted = report.counted;
  run.all = report.all;
  return run;
}

// Runs the operation in a child without any fault: how many calls it makes
// (run.all, and run.counted of `calls`) and what it returns.
inline FaultRun count_calls(const std::function<int()>& operation,
                       unsigned calls = CALLS_CHANGING) {
  Plan plan;
  plan.calls = calls;
  return run_with_plan(plan, operation);
}

// While it lives, fsync and fdatasync of the library in this process
// succeed without reaching the device: for the test's own work around an
// enumeration (building areas, opening and checking them after each point),
// whose writes need not outlast a crash, so that the enumerations stay fast.
class SyncsSkipped {
 public:
  SyncsSkipped() : saved_(system_calls()) {
    system_calls().fsync = [](int fd) { return skip(fd); };
    system_calls().fdatasync = [](int fd) { return skip(fd); };
  }
  ~SyncsSkipped() { system_calls() = saved_; }
  SyncsSkipped(const SyncsSkipped&) = delete;
  SyncsSkipped& operator=(const SyncsSkipped&) = delete;

 private:
  static int skip(int fd) {
    struct stat st;
    return default_system_calls().fstat(fd, &st);  // EBADF as the real call
  }
  SystemCalls saved_;
};

// ---- the enumerations -------------------------------------------------------

struct Scenario {
  std::string name;                   // for messages and figures
  std::function<void()> prepare;      // the state before the operation; runs
                                      // in the test process before each point
  std::function<int()> operation;     // runs in the child; 0 to 255
  // Checks what one run left (in the test process, with GoogleTest's
  // assertions) and names the outcome for the figures: "before", "after"...
  std::function<std::string(const FaultRun&)> verify;
};

// How an enumeration went: the points tried and the outcomes seen.
struct Figures {
  std::string name;
  std::string kind;  // "crash", "power loss", "EIO", ...
  int points = 0;
  std::map<std::string, int> outcomes;

  // "post, crash: 9 points (4 before, 5 after)"
  std::string text() const {
    std::string out = name + ", " + kind + ": " + std::to_string(points) +
                      " points (";
    bool first = true;
    for (const auto& [outcome, count] : outcomes) {
      if (!first) out += ", ";
      out += std::to_string(count) + " " + outcome;
      first = false;
    }
    return out + ")";
  }
};

// No operation of the library makes this many calls in a test; an
// enumeration that gets there is not coming to an end.
constexpr uint64_t MAX_POINTS = 5000;

// Tries the plan's fault at N = 1, 2, ... until a run no longer reaches N
// (that last run, without a fault, is a point as well). Every point is
// prepared, run and verified; a child that did not end as planned fails the
// test.
inline Figures enumerate(const Scenario& scenario, Plan plan,
                         const std::string& kind) {
  Figures figures;
  figures.name = scenario.name;
  figures.kind = kind;
  for (uint64_t n = 1; n <= MAX_POINTS; ++n) {
    plan.at = n;
    scenario.prepare();
    FaultRun run = run_with_plan(plan, scenario.operation);
    ++figures.points;
    if (!run.abnormal.empty()) {
      ADD_FAILURE() << scenario.name << ", " << run.describe() << ": "
                    << run.abnormal;
      if (!run.reached) break;
      continue;
    }
    SCOPED_TRACE(scenario.name + ", " + run.describe());
    ++figures.outcomes[scenario.verify(run)];
    if (!run.reached) return figures;
  }
  if (figures.points >= static_cast<int>(MAX_POINTS))
    ADD_FAILURE() << scenario.name << ": no end after " << MAX_POINTS
                  << " points";
  return figures;
}

struct CrashOptions {
  bool power_loss = false;
  bool torn_write = false;
};

// A crash at every call that changes a file, and once after the last one.
inline Figures enumerate_crashes(const Scenario& scenario,
                                 const CrashOptions& options = {}) {
  Plan plan;
  plan.fault = Fault::CRASH;
  plan.calls = CALLS_CHANGING;
  plan.power_loss = options.power_loss;
  plan.torn_write = options.torn_write;
  std::string kind = options.power_loss ? "power loss" : "crash";
  if (options.torn_write) kind += " with torn writes";
  return enumerate(scenario, plan, kind);
}

// The errno at every call that can give it (calls_that_can_fail_with), or
// at every call of the classes given, one call per run; with `sticky`, that
// call and every later one of its class.
inline Figures enumerate_failures(const Scenario& scenario, int error,
                                  bool sticky = false, unsigned calls = 0) {
  Plan plan;
  plan.fault = Fault::FAIL;
  plan.error = error;
  plan.calls = calls != 0 ? calls : calls_that_can_fail_with(error);
  plan.sticky = sticky;
  std::string kind = error == ENOSPC ? "ENOSPC"
                     : error == EIO  ? "EIO"
                                     : "errno " + std::to_string(error);
  if (plan.calls == CALLS_SYNC) kind += " at syncs";
  if (sticky) kind += " from then on";
  return enumerate(scenario, plan, kind);
}

// ---- saving and restoring an area's directory -------------------------------

// The files and subdirectories under a directory, with their bytes and
// modes, so that each point of an enumeration can start from the same disk
// without building the area again.
struct DirectoryImage {
  struct Entry {
    std::string name;  // relative to the directory
    bool directory = false;
    std::string bytes;
    std::filesystem::perms mode{};
  };
  std::vector<Entry> entries;  // parents before their contents
};

inline DirectoryImage capture_directory(const std::string& path) {
  namespace fs = std::filesystem;
  DirectoryImage image;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(path, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    DirectoryImage::Entry entry;
    entry.name = fs::relative(it->path(), path).string();
    entry.directory = it->is_directory(error);
    entry.mode = it->status(error).permissions();
    if (!entry.directory) entry.bytes = read_file(it->path().string());
    image.entries.push_back(std::move(entry));
  }
  EXPECT_FALSE(error) << "cannot read " << path << ": " << error.message();
  return image;
}

// Makes the directory hold exactly what the image holds.
inline void restore_directory(const std::string& path,
                              const DirectoryImage& image) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::create_directories(path, error);
  for (const auto& entry : fs::directory_iterator(path, error))
    fs::remove_all(entry.path(), error);
  for (const DirectoryImage::Entry& entry : image.entries) {
    const std::string full = path + "/" + entry.name;
    if (entry.directory) {
      fs::create_directory(full, error);
    } else {
      write_file(full, entry.bytes);
    }
  }
  // Modes last, so that a read-only directory is filled before it closes.
  for (auto it = image.entries.rbegin(); it != image.entries.rend(); ++it)
    fs::permissions(path + "/" + it->name, it->mode, error);
  EXPECT_FALSE(error) << "cannot restore " << path << ": " << error.message();
}

}  // namespace quillet::testing

#endif  // QUILLET_TESTING_FAULT_INJECTION_H_
