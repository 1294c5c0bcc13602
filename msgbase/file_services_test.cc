#include "msgbase/file_services.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace quillet {
namespace {

class FileServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  void make_file(const std::string& name, size_t size) {
    FileHandle f = file_open(path(name), FILE_WRITE | FILE_CREATE);
    ASSERT_NE(f, NO_FILE);
    std::string data(size, 'x');
    ASSERT_EQ(far_write(f, data.data(), data.size()),
              static_cast<int64_t>(size));
    ASSERT_EQ(file_close(f), 0);
  }

  std::vector<std::string> search(const std::string& pattern,
                                  uint8_t attributes) {
    std::vector<std::string> names;
    FindRecord* record = find_first(path(pattern), attributes);
    if (record == nullptr) return names;
    do {
      names.push_back(record->name);
    } while (find_next(record) == 0);
    find_close(record);
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir tmp_;
  std::string dir_;
};

TEST_F(FileServicesTest, ReadWriteRoundTripAndEndOfFile) {
  FileHandle f = file_open(path("a"), FILE_READ_WRITE | FILE_CREATE);
  ASSERT_NE(f, NO_FILE);
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  EXPECT_EQ(far_write(f, data.data(), data.size()), 100000);
  EXPECT_EQ(file_size(f), 100000);
  EXPECT_EQ(file_seek(f, 0), 0);
  std::string back(100000, '\0');
  EXPECT_EQ(far_read(f, back.data(), back.size()), 100000);
  EXPECT_EQ(back, data);
  char c;
  EXPECT_EQ(far_read(f, &c, 1), 0);  // end of file
  EXPECT_EQ(file_seek(f, 99990), 99990);
  EXPECT_EQ(far_read(f, back.data(), 50), 10);  // short only at the end
  EXPECT_EQ(file_tell(f), 100000);
  EXPECT_EQ(file_close(f), 0);
  EXPECT_EQ(far_read(f, &c, 1), -1);  // closed descriptor
  EXPECT_EQ(file_error(), EBADF);
}

TEST_F(FileServicesTest, PositionedReadLeavesThePositionAlone) {
  FileHandle f = file_open(path("p"), FILE_READ_WRITE | FILE_CREATE);
  ASSERT_NE(f, NO_FILE);
  ASSERT_EQ(far_write(f, "0123456789", 10), 10);
  ASSERT_EQ(file_seek(f, 2), 2);
  char buffer[8] = {};
  EXPECT_EQ(far_read_at(f, buffer, 4, 6), 4);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_EQ(far_read_at(f, buffer, 8, 8), 2);  // short only at the end
  EXPECT_EQ(far_read_at(f, buffer, 8, 10), 0);
  EXPECT_EQ(file_tell(f), 2);
  EXPECT_EQ(far_read_at(NO_FILE, buffer, 1, 0), -1);
  ASSERT_EQ(file_close(f), 0);
}

TEST_F(FileServicesTest, PositionedWriteAndLengthLeaveThePositionAlone) {
  FileHandle f = file_open(path("w"), FILE_READ_WRITE | FILE_CREATE);
  ASSERT_NE(f, NO_FILE);
  ASSERT_EQ(far_write(f, "0123456789", 10), 10);
  ASSERT_EQ(file_seek(f, 3), 3);
  EXPECT_EQ(far_write_at(f, "AB", 2, 8), 2);
  EXPECT_EQ(far_write_at(f, "CD", 2, 12), 2);  // past the end: a zero gap
  EXPECT_EQ(file_tell(f), 3);
  EXPECT_EQ(file_set_length(f, 6), 0);
  EXPECT_EQ(file_size(f), 6);
  EXPECT_EQ(file_set_length(f, 8), 0);  // extended with zeros
  EXPECT_EQ(file_tell(f), 3);
  ASSERT_EQ(file_close(f), 0);
  EXPECT_EQ(testing::read_file(path("w")), std::string("012345\0\0", 8));
  EXPECT_EQ(far_write_at(NO_FILE, "x", 1, 0), -1);
  EXPECT_EQ(file_set_length(NO_FILE, 0), -1);
}

TEST_F(FileServicesTest, RenameReplacesTheTarget) {
  make_file("new", 3);
  make_file("old", 5);
  ASSERT_EQ(file_rename(path("new"), path("old")), 0);
  EXPECT_EQ(testing::read_file(path("old")), "xxx");
  EXPECT_EQ(file_exists(path("new")), 0);
  EXPECT_EQ(file_rename(path("new"), path("old")), -1);
  EXPECT_EQ(file_error(), ENOENT);
}

TEST_F(FileServicesTest, ReadGoesOnAfterShortTransfers) {
  // A pipe hands over what has been written so far, so a reader asking for
  // everything at once sees many short reads; far_read must still return the
  // whole count, and only end of input (the writer closing) makes it short.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    for (int i = 0; i < 3000; ++i) {
      char c = static_cast<char>(i);
      if (::write(fds[1], &c, 1) != 1) ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::vector<char> data(4000);
  EXPECT_EQ(far_read(fds[0], data.data(), 2000), 2000);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(data[i], static_cast<char>(i));
  EXPECT_EQ(far_read(fds[0], data.data(), 4000), 1000);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(fds[0]);
}

TEST_F(FileServicesTest, ZeroCountWriteSetsLengthAtPosition) {
  make_file("m", 500);
  FileHandle f = file_open(path("m"), FILE_READ_WRITE);
  ASSERT_NE(f, NO_FILE);
  ASSERT_EQ(file_seek(f, 190), 190);
  EXPECT_EQ(far_write(f, "", 0), 0);
  EXPECT_EQ(file_size(f), 190);
  // Beyond the end the file is extended to the position.
  ASSERT_EQ(file_seek(f, 700), 700);
  EXPECT_EQ(far_write(f, nullptr, 0), 0);
  EXPECT_EQ(file_size(f), 700);
  EXPECT_EQ(file_close(f), 0);
  struct stat st;
  ASSERT_EQ(::stat(path("m").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 700);
}

TEST_F(FileServicesTest, WriteToFullDeviceIsShortOrFails) {
  FileHandle f = file_open("/dev/full", FILE_WRITE);
  if (f == NO_FILE) GTEST_SKIP() << "no /dev/full";
  char data[64] = {};
  EXPECT_LT(far_write(f, data, sizeof data), 64);
  EXPECT_EQ(file_error(), ENOSPC);
  file_close(f);
}

TEST_F(FileServicesTest, OpenFlags) {
  EXPECT_EQ(file_open(path("missing"), FILE_READ), NO_FILE);
  EXPECT_EQ(file_error(), ENOENT);
  make_file("e", 10);
  EXPECT_EQ(file_open(path("e"), FILE_WRITE | FILE_CREATE | FILE_EXCLUSIVE),
            NO_FILE);
  EXPECT_EQ(file_error(), EEXIST);
  // Create on an existing file keeps its contents; truncate empties it.
  FileHandle f = file_open(path("e"), FILE_READ_WRITE | FILE_CREATE);
  ASSERT_NE(f, NO_FILE);
  EXPECT_EQ(file_size(f), 10);
  EXPECT_EQ(file_close(f), 0);
  f = file_open(path("e"), FILE_WRITE | FILE_TRUNCATE);
  ASSERT_NE(f, NO_FILE);
  EXPECT_EQ(file_size(f), 0);
  EXPECT_EQ(file_commit(f), 0);
  EXPECT_EQ(file_close(f), 0);
  // Descriptors are not inherited by programs the process starts.
  f = file_open(path("e"), FILE_READ);
  ASSERT_NE(f, NO_FILE);
  EXPECT_NE(::fcntl(f, F_GETFD) & FD_CLOEXEC, 0);
  file_close(f);
  // New files get 0666 before the umask.
  mode_t old = ::umask(0);
  f = file_open(path("perm"), FILE_WRITE | FILE_CREATE);
  ::umask(old);
  ASSERT_NE(f, NO_FILE);
  file_close(f);
  struct stat st;
  ASSERT_EQ(::stat(path("perm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(FileServicesTest, RemoveAndMakeDirectory) {
  make_file("gone", 1);
  EXPECT_EQ(file_remove(path("gone")), 0);
  EXPECT_EQ(file_exists(path("gone")), 0);
  EXPECT_EQ(file_remove(path("gone")), -1);
  EXPECT_EQ(file_error(), ENOENT);
  EXPECT_EQ(make_directory(path("sub")), 0);
  EXPECT_EQ(directory_exists(path("sub")), 1);
  EXPECT_EQ(make_directory(path("sub")), -1);
  EXPECT_EQ(file_error(), EEXIST);
}

// A link publishes a written file under a second name, never over an
// existing one; the file learns when its names are gone.
TEST_F(FileServicesTest, LinkIsAnExclusiveCreateOfAWrittenFile) {
  FileHandle f = file_open(path(".t.tmp"), FILE_READ_WRITE | FILE_CREATE |
                                               FILE_EXCLUSIVE | FILE_TEMPORARY);
  ASSERT_NE(f, NO_FILE);
  ASSERT_EQ(far_write(f, "whole", 5), 5);
  ASSERT_EQ(file_commit(f), 0);
  EXPECT_EQ(file_link_count(f), 1);
  ASSERT_EQ(file_link(path(".t.tmp"), path("1.msg")), 0);
  EXPECT_EQ(file_link_count(f), 2);
  make_file("2.msg", 3);
  EXPECT_EQ(file_link(path(".t.tmp"), path("2.msg")), -1);
  EXPECT_EQ(file_error(), EEXIST);
  EXPECT_EQ(file_link(path("missing"), path("3.msg")), -1);
  EXPECT_EQ(file_error(), ENOENT);
  ASSERT_EQ(file_remove(path(".t.tmp")), 0);
  EXPECT_EQ(file_link_count(f), 1);
  EXPECT_EQ(commit_directory(dir_), 0);
  EXPECT_EQ(commit_directory(dir_ + "/"), 0);
  EXPECT_EQ(commit_directory(path("none")), -1);
  EXPECT_EQ(file_close(f), 0);
  EXPECT_EQ(search("*.msg", SEARCH_NORMAL),
            (std::vector<std::string>{"1.msg", "2.msg"}));
  FileHandle r = file_open(path("1.msg"), FILE_READ);
  char bytes[8] = {};
  EXPECT_EQ(far_read(r, bytes, sizeof bytes), 5);
  EXPECT_EQ(std::string(bytes, 5), "whole");
  ASSERT_EQ(file_remove(path("1.msg")), 0);
  EXPECT_EQ(file_link_count(r), 0);
  EXPECT_EQ(file_close(r), 0);
  EXPECT_EQ(process_id(), static_cast<uint32_t>(::getpid()));
}

TEST_F(FileServicesTest, SearchIgnoresCaseAndSkipsHiddenAndDirectories) {
  for (const char* name : {"12.msg", "12.MSG", "0012.Msg", ".5.msg", "x.txt",
                           "README"}) {
    make_file(name, 3);
  }
  ASSERT_EQ(make_directory(path("7.msg")), 0);
  ASSERT_EQ(make_directory(path(".hid")), 0);

  EXPECT_EQ(search("*.msg", SEARCH_NORMAL),
            (std::vector<std::string>{"0012.Msg", "12.MSG", "12.msg"}));
  EXPECT_EQ(search("*.MSG", SEARCH_DIRECTORIES),
            (std::vector<std::string>{".5.msg", "0012.Msg", "12.MSG", "12.msg",
                                      "7.msg"}));
  // Hidden files without directories: what a store's scan that also heals
  // its hidden leftovers asks for.
  EXPECT_EQ(search("*", ATTR_HIDDEN),
            (std::vector<std::string>{".5.msg", "0012.Msg", "12.MSG", "12.msg",
                                      "README", "x.txt"}));
  EXPECT_EQ(search("?2.m?g", SEARCH_NORMAL),
            (std::vector<std::string>{"12.MSG", "12.msg"}));
  // "*.*" matches names without a dot as well, as on the old system.
  EXPECT_EQ(search("*.*", SEARCH_NORMAL),
            (std::vector<std::string>{"0012.Msg", "12.MSG", "12.msg", "README",
                                      "x.txt"}));
  EXPECT_TRUE(search("*.none", SEARCH_NORMAL).empty());
  EXPECT_EQ(find_first(dir_ + "/nodir/*.msg", SEARCH_NORMAL), nullptr);

  FindRecord* record = find_first(path("7.MSG"), SEARCH_DIRECTORIES);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->attribute & ATTR_DIRECTORY, ATTR_DIRECTORY);
  find_close(record);
  record = find_first(path("0012.MSG"), SEARCH_NORMAL);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->name, "0012.Msg");
  EXPECT_EQ(record->size, 3u);
  EXPECT_EQ(record->attribute, 0);
  EXPECT_NE(record->date, 0);  // a packed date of this century
  EXPECT_GE(record->date >> 9, 2020 - 1980);
  EXPECT_EQ(find_next(record), -1);
  find_close(record);

  EXPECT_EQ(find_next(nullptr), -1);
  find_close(nullptr);
}

TEST_F(FileServicesTest, SearchRecordCarriesLocalModificationTime) {
  // Entries within one minute share a cached conversion; each must still get
  // its own seconds, and the next minute its own minute.
  const time_t base = 1766200000 - 1766200000 % 60;  // a minute's start, 2025
  const time_t offsets[] = {0, 1, 58, 59, 61, 3600};
  for (time_t offset : offsets) {
    std::string name = std::to_string(offset) + ".msg";
    make_file(name, 1);
    struct timespec times[2] = {{base + offset, 0}, {base + offset, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0);
  }
  FindRecord* record = find_first(path("*.msg"), SEARCH_NORMAL);
  ASSERT_NE(record, nullptr);
  int seen = 0;
  do {
    time_t mtime = base + std::stol(record->name);
    struct tm tm;
    ASSERT_NE(::localtime_r(&mtime, &tm), nullptr);
    EXPECT_EQ(record->date, ((tm.tm_year - 80) << 9) |
                                ((tm.tm_mon + 1) << 5) | tm.tm_mday)
        << record->name;
    EXPECT_EQ(record->time,
              (tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2))
        << record->name;
    ++seen;
  } while (find_next(record) == 0);
  find_close(record);
  EXPECT_EQ(seen, 6);
}

TEST_F(FileServicesTest, ExistenceTests) {
  make_file("Data.SQD", 1);
  make_file(".hidden", 1);
  ASSERT_EQ(make_directory(path(".hdir")), 0);
  struct Case {
    std::string path;
    int file;
    int directory;
  } cases[] = {
      {path("Data.SQD"), 1, 0},
      {path("data.sqd"), 1, 0},  // the search ignores case
      {path(".hidden"), 0, 0},
      {path(".hdir"), 0, 1},
      {path(".hdir/"), 0, 1},
      {path("nothing"), 0, 0},
      {dir_, 0, 1},
      {"/", 0, 1},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_exists(c.path), c.file) << c.path;
    EXPECT_EQ(directory_exists(c.path), c.directory) << c.path;
  }
}

// A listing by name sees every entry, hidden ones and directories too, and
// tells what each is; a stat of one listed entry follows a symbolic link.
TEST_F(FileServicesTest, ListingByNameTellsEachEntrysKind) {
  make_file("3.msg", 200);
  make_file(".hidden", 5);
  ASSERT_EQ(make_directory(path("7.msg")), 0);
  ASSERT_EQ(symlink("3.msg", path("link.msg").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
  struct Seen {
    EntryKind listed, stat;
    uint64_t size;
    int status;
  };
  std::map<std::string, Seen> seen;
  ASSERT_EQ(list_names(dir_, [&](const ListedName& entry) {
              Seen s{entry.kind, EntryKind::UNKNOWN, 0, 0};
              s.status = listed_status(entry, s.stat, s.size);
              seen[entry.name] = s;
            }),
            0);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen["3.msg"].stat, EntryKind::FILE);
  EXPECT_EQ(seen["3.msg"].size, 200u);
  EXPECT_EQ(seen[".hidden"].size, 5u);
  EXPECT_EQ(seen["7.msg"].stat, EntryKind::DIRECTORY);
  EXPECT_EQ(seen["link.msg"].listed, EntryKind::UNKNOWN);  // a link
  EXPECT_EQ(seen["link.msg"].stat, EntryKind::FILE);
  EXPECT_EQ(seen["link.msg"].size, 200u);
  EXPECT_EQ(seen["dangling"].status, -1);
  for (const char* name : {"3.msg", ".hidden", "7.msg"}) {
    // Where the file system records the type, it agrees with the stat.
    if (seen[name].listed != EntryKind::UNKNOWN) {
      EXPECT_EQ(seen[name].listed, seen[name].stat) << name;
    }
  }
  EntryKind kind = EntryKind::UNKNOWN;
  uint64_t size = 0;
  EXPECT_EQ(entry_status(path("link.msg"), kind, size), 0);
  EXPECT_EQ(kind, EntryKind::FILE);
  EXPECT_EQ(size, 200u);
  EXPECT_EQ(entry_status(path("none"), kind, size), -1);
  // Any entry holds its name, a dangling link too; another case does not.
  for (const char* name : {"3.msg", "7.msg", "dangling", ".hidden"}) {
    EXPECT_EQ(entry_exists(path(name)), 1) << name;
  }
  EXPECT_EQ(entry_exists(path("3.MSG")), 0);
  EXPECT_EQ(list_names(path("none"), [](const ListedName&) {}), -1);
}

TEST_F(FileServicesTest, ResolveNameWithoutCase) {
  make_file("12.MSG", 1);
  EXPECT_EQ(resolve_name_nocase(path("12.msg")), path("12.MSG"));
  EXPECT_EQ(resolve_name_nocase(path("12.MSG")), path("12.MSG"));
  EXPECT_EQ(resolve_name_nocase(path("13.msg")), path("13.msg"));
  make_file("12.Msg", 1);
  EXPECT_EQ(resolve_name_nocase(path("12.msg")), path("12.MSG"));
  make_file("12.msg", 1);
  EXPECT_EQ(resolve_name_nocase(path("12.msg")), path("12.msg"));
}

TEST(TrailingTest, AddAndStrip) {
  struct Case {
    const char* text;
    const char* added;
    const char* stripped;
  } cases[] = {
      {"", "", ""},
      {"/var/mail", "/var/mail/", "/var/mail"},
      {"/var/mail/", "/var/mail/", "/var/mail"},
      {"/", "/", ""},
  };
  for (const Case& c : cases) {
    std::string a = c.text;
    EXPECT_EQ(add_trailing(a, '/'), c.added);
    std::string s = c.text;
    EXPECT_EQ(strip_trailing(s, '/'), c.stripped);
  }
}

// The child tries byte 0 of the file: 1 when it got the lock, 0 when it was
// refused. classic selects a plain fcntl lock, as another program would take.
int child_locks(const std::string& file, bool classic) {
  const testing::ChildExit end = testing::run_in_child([&] {
    int fd = ::open(file.c_str(), O_RDWR);
    if (fd < 0) return 2;
    if (classic) {
      struct flock lock;
      std::memset(&lock, 0, sizeof lock);
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = 0;
      lock.l_len = 1;
      return ::fcntl(fd, F_SETLK, &lock) == 0 ? 1 : 0;
    }
    return lock_byte_zero(fd, 0);
  });
  return end.status != -1 ? end.status : 3;
}

TEST_F(FileServicesTest, LockExcludesOtherProcessesAndSurvivesOtherClose) {
  make_file("base.sqd", 256);
  std::string file = path("base.sqd");
  FileHandle f = file_open(file, FILE_READ_WRITE);
  ASSERT_NE(f, NO_FILE);
  EXPECT_EQ(child_locks(file, false), 1);  // free before we lock
  ASSERT_EQ(lock_byte_zero(f, 0), 1);
  EXPECT_EQ(child_locks(file, false), 0);
  EXPECT_EQ(child_locks(file, true), 0);

  // Closing another descriptor of the same file must not drop the lock, as
  // it would with a classic process-owned lock.
  FileHandle other = file_open(file, FILE_READ);
  ASSERT_NE(other, NO_FILE);
  EXPECT_EQ(file_close(other), 0);
  EXPECT_EQ(child_locks(file, false), 0);

  // A second description in this same process is excluded as well.
  FileHandle second = file_open(file, FILE_READ_WRITE);
  ASSERT_NE(second, NO_FILE);
  EXPECT_EQ(lock_byte_zero(second, 20), 0);
  file_close(second);

  unlock_byte_zero(f);
  EXPECT_EQ(child_locks(file, false), 1);
  ASSERT_EQ(lock_byte_zero(f, 0), 1);
  EXPECT_EQ(file_close(f), 0);  // closing the holder releases it
  EXPECT_EQ(child_locks(file, true), 1);
}

TEST_F(FileServicesTest, LockWaitsForHolderToLetGo) {
  make_file("w.sqd", 1);
  std::string file = path("w.sqd");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(file.c_str(), O_RDWR);
    int got = lock_byte_zero(fd, 0);
    char c = static_cast<char>(got);
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    ::usleep(100 * 1000);
    ::_exit(0);  // exiting drops the lock
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 1);
  FileHandle f = file_open(file, FILE_READ_WRITE);
  ASSERT_NE(f, NO_FILE);
  // Generous wait: the holder lets go after a tenth of a second.
  EXPECT_EQ(lock_byte_zero(f, 30000), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  file_close(f);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace quillet
