#include "msgbase/msgid_serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "msgbase/calendar_time.h"
#include "testing/test_support.h"

namespace quillet {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string record_of(uint64_t value) {
  char text[SERIAL_RECORD_SIZE + 1];
  std::snprintf(text, sizeof text, "%016llx %016llx\n",
                static_cast<unsigned long long>(value),
                static_cast<unsigned long long>(~value));
  return text;
}

// The two records as the file holds them ("" where it ends before one).
std::vector<std::string> records(const std::string& path) {
  const std::string bytes = read_file(path);
  std::vector<std::string> result;
  for (size_t offset : {size_t{0}, size_t{SERIAL_SECOND_RECORD_OFFSET}}) {
    result.push_back(offset < bytes.size()
                         ? bytes.substr(offset, SERIAL_RECORD_SIZE)
                         : std::string());
  }
  return result;
}

// A file holding the two records given ("" leaves one out).
void write_records(const std::string& path, const std::string& first,
                   const std::string& second) {
  std::string bytes = first;
  if (!second.empty()) {
    bytes.resize(SERIAL_SECOND_RECORD_OFFSET, '\0');
    bytes += second;
  }
  write_file(path, bytes);
}

uint32_t take(const std::string& path, int64_t now) {
  const MsgidSerial taken = take_msgid_serial(path, now);
  EXPECT_TRUE(taken.from_file) << taken.problem;
  return taken.serial;
}

TEST(MsgidSerial, TheClockUnlessCollisionsMoveItOn) {
  TempDir dir;
  // Directories are made as needed.
  const std::string path = dir.file("state/quillet/msgid-serial");
  EXPECT_EQ(take(path, 1000), 1000u);  // alone in its second: the clock
  EXPECT_EQ(take(path, 1000), 1001u);  // the same second: moved on
  EXPECT_EQ(take(path, 1000), 1002u);
  EXPECT_EQ(take(path, 990), 1003u);   // a clock set back never repeats one
  EXPECT_EQ(take(path, 5000), 5000u);  // a later second: the clock again
  EXPECT_EQ(take(path, 5001), 5001u);
  // Each update replaced the record with the smaller value.
  EXPECT_EQ(records(path),
            (std::vector<std::string>{record_of(5000), record_of(5001)}));
}

TEST(MsgidSerial, TheMsgidShowsTheLow32Bits) {
  TempDir dir;
  const std::string path = dir.file("serial");
  EXPECT_EQ(take(path, 0x1'0000'0005), 5u);
  EXPECT_EQ(take(path, 0x1'0000'0005), 6u);
  EXPECT_EQ(records(path)[1], record_of(0x1'0000'0006));
}

TEST(MsgidSerial, ADamagedRecordLeavesTheOther) {
  TempDir dir;
  const std::string path = dir.file("serial");
  // The record being written when the power went is damaged; the other
  // still holds the last serial handed out.
  for (const std::string& damaged :
       {std::string("00000000000003e9 fffffffffffffc17\n"),  // wrong check
        std::string("0000000000000"),                        // cut short
        std::string(SERIAL_RECORD_SIZE, '\0'),
        record_of(uint64_t{1} << 50)}) {  // no serial is that large
    SCOPED_TRACE(damaged);
    write_records(path, damaged, record_of(2000));
    EXPECT_EQ(take(path, 1000), 2001u);
    EXPECT_EQ(records(path)[0], record_of(2001));
    write_records(path, record_of(2000), damaged);
    EXPECT_EQ(take(path, 1000), 2001u);
    EXPECT_EQ(records(path)[1], record_of(2001));
  }
}

TEST(MsgidSerial, ADamagedFileNeverGoesBack) {
  TempDir dir;
  const std::string path = dir.file("serial");
  const int64_t now = current_seconds();
  // Nothing whole in it: the serial starts above the time the file last
  // changed when that is later than the clock...
  write_file(path, "garbage that is no record at all, not even close");
  struct timeval times[2] = {{now + 100, 0}, {now + 100, 0}};
  ASSERT_EQ(utimes(path.c_str(), times), 0);
  const uint32_t serial = take(path, now);
  EXPECT_EQ(serial, static_cast<uint32_t>(now + 101));
  // ...and the file is whole again, both records.
  EXPECT_EQ(records(path), (std::vector<std::string>{
                               record_of(static_cast<uint64_t>(now + 101)),
                               record_of(static_cast<uint64_t>(now + 101))}));
  EXPECT_EQ(take(path, now), static_cast<uint32_t>(now + 102));

  // ...or the clock when that is later.
  write_file(path, std::string(SERIAL_RECORD_SIZE, 'x'));
  times[0].tv_sec = times[1].tv_sec = now - 100;
  ASSERT_EQ(utimes(path.c_str(), times), 0);
  EXPECT_EQ(take(path, now), static_cast<uint32_t>(now));
}

TEST(MsgidSerial, AnEmptyFileHasHandedOutNothing) {
  TempDir dir;
  const std::string path = dir.file("serial");
  write_file(path, "");
  EXPECT_EQ(take(path, 1000), 1000u);
  EXPECT_EQ(records(path)[0], record_of(1000));
}

TEST(MsgidSerial, AFileThatCannotBeUsedLeavesTheClock) {
  TempDir dir;
  write_file(dir.file("plain"), "a file, not a directory");
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
  const struct {
    std::string path;
    std::string problem;
  } cases[] = {
      {dir.file("plain/serial"), "cannot open " + dir.file("plain/serial") +
                                     ": Not a directory"},
      // /proc takes no new directories.
      {"/proc/quillet-test/serial",
       "cannot make the directory /proc/quillet-test: No such file or "
       "directory"},
      {dir.file("folder"), "cannot open " + dir.file("folder") +
                               ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const MsgidSerial taken = take_msgid_serial(c.path, 0x12345678);
    EXPECT_FALSE(taken.from_file);
    EXPECT_EQ(taken.serial, 0x12345678u);
    EXPECT_EQ(taken.problem, c.problem);
  }
}

// Sets or removes environment variables for the life of the object.
class ScopedEnvironment {
 public:
  void set(const char* name, const char* value) {
    const char* old = getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old)
                                : std::nullopt});
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(MsgidSerialPath, ConfiguredThenVariableThenStateDirectory) {
  const struct {
    const char* configured;
    const char* variable;
    const char* state_home;
    const char* home;
    const char* path;  // "" when there is none
  } cases[] = {
      {"/etc/serial", "/var/v", "/x/state", "/home/ann", "/etc/serial"},
      {"", "/var/v", "/x/state", "/home/ann", "/var/v"},
      {"", nullptr, "/x/state", "/home/ann", "/x/state/quillet/msgid-serial"},
      {"", "", "/x/state", "/home/ann", "/x/state/quillet/msgid-serial"},
      // The XDG rules ignore a relative XDG_STATE_HOME.
      {"", nullptr, "state", "/home/ann",
       "/home/ann/.local/state/quillet/msgid-serial"},
      {"", nullptr, nullptr, "/home/ann",
       "/home/ann/.local/state/quillet/msgid-serial"},
      {"", nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedEnvironment environment;
    environment.set(SERIAL_FILE_VARIABLE, c.variable);
    environment.set("XDG_STATE_HOME", c.state_home);
    environment.set("HOME", c.home);
    std::string problem;
    EXPECT_EQ(msgid_serial_path(c.configured, &problem), c.path);
    EXPECT_EQ(problem, *c.path == '\0'
                           ? "neither QUILLET_SERIAL_FILE, XDG_STATE_HOME nor "
                             "HOME is set"
                           : "");
    if (*c.path == '\0') {
      const MsgidSerial taken = next_msgid_serial(c.configured, 77);
      EXPECT_FALSE(taken.from_file);
      EXPECT_EQ(taken.serial, 77u);
      EXPECT_EQ(taken.problem, problem);
    }
  }
}

// Reads 32-bit serials from a pipe until every writer has closed it.
std::vector<uint32_t> drain(int fd) {
  std::vector<uint32_t> serials;
  uint32_t serial;
  for (;;) {
    const ssize_t n = read(fd, &serial, sizeof serial);
    if (n == sizeof serial) {
      serials.push_back(serial);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return serials;
}

// Takes serials for ever (or `count` of them), each written to the pipe once
// take_msgid_serial has returned it, as a post would then write it.
[[noreturn]] void take_serials(const std::string& path, int64_t now,
                               int count, int fd) {
  for (int i = 0; count < 0 || i < count; ++i) {
    const MsgidSerial taken = take_msgid_serial(path, now);
    if (!taken.from_file) _exit(2);
    if (write(fd, &taken.serial, sizeof taken.serial) !=
        static_cast<ssize_t>(sizeof taken.serial)) {
      _exit(3);
    }
  }
  _exit(0);
}

TEST(MsgidSerial, ProcessesAtOnceNeverShareASerial) {
  TempDir dir;
  const std::string path = dir.file("serial");
  constexpr int PROCESSES = 32;
  constexpr int EACH = 50;
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  // The clock of one second for all of them: every serial but the first
  // must come from the file.
  const int64_t now = current_seconds();
  std::vector<pid_t> children;
  for (int i = 0; i < PROCESSES; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      close(pipe_ends[0]);
      take_serials(path, now, EACH, pipe_ends[1]);
    }
    ASSERT_GT(child, 0);
    children.push_back(child);
  }
  close(pipe_ends[1]);
  const std::vector<uint32_t> serials = drain(pipe_ends[0]);
  close(pipe_ends[0]);
  for (pid_t child : children) {
    const testing::ChildExit end = testing::wait_for_child(child);
    EXPECT_EQ(end.status, 0);
  }
  ASSERT_EQ(serials.size(), size_t{PROCESSES * EACH});
  const std::set<uint32_t> distinct(serials.begin(), serials.end());
  EXPECT_EQ(distinct.size(), serials.size());
  EXPECT_EQ(*distinct.begin(), static_cast<uint32_t>(now));
  EXPECT_EQ(*distinct.rbegin(),
            static_cast<uint32_t>(now + PROCESSES * EACH - 1));
}

// A process killed at any moment of an update leaves a file that gives the
// next process a higher serial than any handed out before.
TEST(MsgidSerial, KilledMidUpdateNeverRepeatsOrGoesBack) {
  TempDir dir;
  const std::string path = dir.file("serial");
  // A fixed clock far below the file's time: a serial only ever comes from
  // the file, and one taken from the damaged-file floor would stand out.
  constexpr int64_t NOW = 1000;
  std::mt19937 rng(12345);
  std::vector<uint32_t> all;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
  int rounds = 0;
  while (std::chrono::steady_clock::now() < deadline || rounds < 20) {
    ++rounds;
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(pipe_ends[0]);
      take_serials(path, NOW, -1, pipe_ends[1]);
    }
    ASSERT_GT(child, 0);
    close(pipe_ends[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    kill(child, SIGKILL);
    const testing::ChildExit end = testing::wait_for_child(child);
    EXPECT_EQ(end.signal, SIGKILL) << "status " << end.status;
    const std::vector<uint32_t> serials = drain(pipe_ends[0]);
    close(pipe_ends[0]);
    all.insert(all.end(), serials.begin(), serials.end());
  }
  ASSERT_GT(all.size(), 50u) << "too few serials taken to tell anything";
  for (size_t i = 1; i < all.size(); ++i) {
    ASSERT_GT(all[i], all[i - 1]) << "serial " << i << " of " << all.size();
  }
  EXPECT_GE(all.front(), static_cast<uint32_t>(NOW));
  EXPECT_LT(all.back(), static_cast<uint32_t>(NOW + 10'000'000))
      << "a serial came from the damaged-file floor";
  // The next one follows on, from a whole file.
  EXPECT_GT(take(path, NOW), all.back());
}

}  // namespace
}  // namespace quillet
