// quillet-area when the area changes under it or refuses it: messages
// deleted while list runs, an index entry with UID 0, and directories the
// user may not read or write. Every error says why, and only a failure of
// the command itself makes its status nonzero.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "msgbase/area.h"
#include "msgbase/coding.h"
#include "msgbase/msgbase.h"
#include "squish/squish_format.h"
#include "testing/test_support.h"
#include "tools/tool_test_support.h"

namespace quillet::testing {
namespace {

namespace fs = std::filesystem;

// A *.MSG message file as another program writes it, with its number as
// subject.
void plant(const std::string& area, uint32_t number) {
  std::string bytes(190, '\0');
  const std::string subject = "message " + std::to_string(number);
  bytes.replace(0, 6, "Sender");
  bytes.replace(36, 8, "Receiver");
  bytes.replace(72, subject.size(), subject);
  write_file(area + "/" + std::to_string(number) + ".msg", bytes + "text\r");
}

// list writes into a pipe that nobody reads until it is full, so that the
// tool stands still in the middle of the area; then the rest of the area is
// deleted under it. It must say so for each message and still succeed.
TEST(ListBesideAKill, SkipsTheMessagesThatVanishAndSucceeds) {
  TempDir dir;
  const std::string area = dir.file("area");
  ASSERT_EQ(mkdir(area.c_str(), 0755), 0);
  constexpr uint32_t COUNT = 3000;  // about 200 KB of list lines
  for (uint32_t n = 1; n <= COUNT; ++n) plant(area, n);

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const std::string err_path = dir.file("err");
  const pid_t pid = fork();
  if (pid == 0) {
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out[1], 1);
    dup2(err, 2);
    close(out[0]);
    execl(QUILLET_AREA_PROGRAM, QUILLET_AREA_PROGRAM, "list", area.c_str(),
          "--msg", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  close(out[1]);
  // Wait until the pipe is full: the tool is blocked in a write then, long
  // before the last message.
  int queued = 0;
  for (int i = 0; i < 2000 && queued < 60000; ++i) {
    ioctl(out[0], FIONREAD, &queued);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(queued, 60000) << "the tool did not fill the pipe";
  constexpr uint32_t FIRST_DELETED = 2901;
  for (uint32_t n = FIRST_DELETED; n <= COUNT; ++n)
    fs::remove(area + "/" + std::to_string(n) + ".msg");

  std::string listed;
  char buffer[65536];
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;)
    listed.append(buffer, static_cast<size_t>(got));
  close(out[0]);
  const ChildExit end = wait_for_child(pid);
  const std::string errors = read_file(err_path);

  EXPECT_EQ(end.status, 0) << errors.substr(0, 500);
  const std::vector<std::string> lines = split_lines(listed);
  EXPECT_EQ(lines.size(), FIRST_DELETED - 1);
  EXPECT_EQ(lines.back().rfind(std::to_string(FIRST_DELETED - 1) + "\t", 0),
            0u);
  const std::vector<std::string> notes = split_lines(errors);
  ASSERT_EQ(notes.size(), COUNT - FIRST_DELETED + 1);
  EXPECT_EQ(notes.front(), "quillet-area: message " +
                               std::to_string(FIRST_DELETED) +
                               " was deleted while it was read; skipped");
}

// list of an area while another process posts new messages and kills
// every fifth of the old ones, between and during the batches list reads
// under the lock: no message is shown twice (the UIDs only rise), none is
// torn (an old message's line carries its own subject), and every old
// message that was not to be killed is shown.
class ListBesideAWriter : public ::testing::TestWithParam<AreaKind> {};

TEST_P(ListBesideAWriter, ShowsEveryMessageOnceAndWhole) {
  TempDir dir;
  const std::string name = dir.file("area");
  constexpr uint32_t COUNT = 8000;
  {
    OpenOptions options;
    options.kind = GetParam();
    options.create = true;
    Result<Area> area = open_area(name, options);
    ASSERT_TRUE(area.ok());
    Result<AreaLock> lock = area->lock();
    ASSERT_TRUE(lock.ok());
    for (uint32_t uid = 1; uid <= COUNT; ++uid) {
      MessageHeader header;
      copy_header_field(header.subject, sizeof header.subject,
                        ("m" + std::to_string(uid)).c_str());
      ASSERT_TRUE(area->post(header, "text\r").ok());
    }
    ASSERT_TRUE(lock->unlock().ok());
    ASSERT_TRUE(area->close().ok());
  }
  const std::string stop = dir.file("stop");
  // A JAM kill is a journaled change, many times as long as a Squish one:
  // a writer that took the lock again at once would hold off the list (a
  // waiter tries again every few milliseconds) until it stopped, and the
  // list would run alone. This one lets the lock go for a moment between
  // its changes, as a tosser does between messages.
  const bool pause = GetParam() == AreaKind::JAM;
  const pid_t writer = fork();
  if (writer == 0) {
    Result<Area> area = open_area(name);
    if (!area.ok()) _exit(3);
    MessageHeader header;
    copy_header_field(header.subject, sizeof header.subject, "new");
    for (uint32_t uid = 5; uid <= COUNT && !fs::exists(stop); uid += 5) {
      Result<uint32_t> number = area->number_after_uid(uid - 1);
      if (!number.ok() || !area->kill(*number).ok()) _exit(4);
      if (!area->post(header, "new\r").ok()) _exit(5);
      if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    _exit(area->close().ok() ? 0 : 6);
  }
  ASSERT_GT(writer, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ProgramRun r = run_area_tool({"list", name}, dir.path());
  write_file(stop, "");
  EXPECT_EQ(wait_for_child(writer).status, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  const ProgramRun checked = run_area_tool({"check", name}, dir.path());
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  uint64_t last_uid = 0;
  std::vector<bool> shown(COUNT + 1, false);
  for (const std::string& line : split_lines(r.out)) {
    std::vector<std::string> fields;
    for (size_t start = 0, tab;; start = tab + 1) {
      tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
    }
    ASSERT_EQ(fields.size(), 7u) << line;
    const uint64_t uid = std::stoull(fields[1]);
    ASSERT_GT(uid, last_uid) << line;
    last_uid = uid;
    if (uid <= COUNT) {
      EXPECT_EQ(fields[5], "m" + std::to_string(uid)) << line;
      shown[uid] = true;
    } else {
      EXPECT_EQ(fields[5], "new") << line;
    }
  }
  for (uint32_t uid = 1; uid <= COUNT; ++uid) {
    if (uid % 5 != 0) {
      ASSERT_TRUE(shown[uid]) << "message of UID " << uid;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ListBesideAWriter,
                         ::testing::Values(AreaKind::SQUISH, AreaKind::JAM),
                         [](const ::testing::TestParamInfo<AreaKind>& info) {
                           return std::string(info.param == AreaKind::SQUISH
                                                  ? "squish"
                                                  : "jam");
                         });

// UID 0 is no message's: list reports the damaged index entry instead of
// printing it, and fails.
TEST(ListOfADamagedIndex, NeverPrintsAMessageWithUidZero) {
  TempDir dir;
  const std::string area = dir.file("area");
  make_area(area, AREA_SQUISH, std::vector<Letter>(3));
  const uint8_t zero[4] = {0, 0, 0, 0};
  patch_bytes(area + ".sqi", INDEX_RECORD_SIZE + 4, zero, sizeof zero);
  ProgramRun r = run_area_tool({"list", area}, dir.path());
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0].rfind("1\t1\t", 0), 0u);
  EXPECT_EQ(lines[1].rfind("3\t3\t", 0), 0u);
  EXPECT_NE(r.err.find("message 2 has UID 0"), std::string::npos) << r.err;
}

// Permissions, with the tool run as the user nobody (file permissions do
// not stop root).
class Permissions : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(dir_.path().c_str(), 0755);
    area_ = dir_.file("area");
    make_area(area_, AREA_MSG, std::vector<Letter>(2));
    chmod(area_.c_str(), 0755);
    for (const char* name : {"1.msg", "2.msg"})
      chmod((area_ + "/" + name).c_str(), 0644);
  }

  // Runs the tool as nobody; skips the test when that cannot be done.
  ProgramRun run(const std::vector<std::string>& args) {
    ProgramOptions options;
    options.unprivileged = true;
    options.null_input = true;
    ProgramRun r = run_captured(QUILLET_AREA_PROGRAM, args, dir_.path(), options);
    if (r.status == CANNOT_BECOME_NOBODY) skipped_ = true;
    return r;
  }

  TempDir dir_;
  std::string area_;
  bool skipped_ = false;
};

TEST_F(Permissions, ACommandThatCannotWriteFailsAndSaysWhy) {
  chmod(area_.c_str(), 0555);
  const std::string before = read_file(area_ + "/2.msg");
  ProgramRun r = run({"hwm", area_, "--msg", "--force", "2"});
  if (skipped_) GTEST_SKIP() << "cannot run as the user nobody";
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("cannot store the high-water mark in " + area_ +
                       ": Permission denied"),
            std::string::npos)
      << r.err;
  r = run({"kill", area_, "--msg", "2"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("cannot delete message 2: Permission denied"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(area_ + "/2.msg"), before);
  chmod(area_.c_str(), 0755);
  r = run({"hwm", area_, "--msg"});
  EXPECT_EQ(r.out, "0\n");  // nothing was stored
}

TEST_F(Permissions, AnUnreadableAreaIsNeverNotFoundNorEmpty) {
  chmod(area_.c_str(), 0311);  // may be entered, not listed
  ProgramRun list = run({"list", area_, "--msg"});
  if (skipped_) GTEST_SKIP() << "cannot run as the user nobody";
  EXPECT_EQ(list.status, 2) << list.out;
  EXPECT_NE(list.err.find("Permission denied"), std::string::npos) << list.err;
  EXPECT_EQ(list.err.find("not found"), std::string::npos) << list.err;
  ProgramRun check = run({"check", area_, "--msg"});
  EXPECT_EQ(check.status, 2) << check.out;
  EXPECT_NE(check.err.find("Permission denied"), std::string::npos)
      << check.err;
  // A message file that may not be read.
  chmod(area_.c_str(), 0755);
  chmod((area_ + "/2.msg").c_str(), 0);
  ProgramRun show = run({"show", area_, "--msg", "2"});
  EXPECT_EQ(show.status, 1);
  EXPECT_NE(show.err.find("cannot open message 2: Permission denied"),
            std::string::npos)
      << show.err;
}

// A directory on the way that the user may not search: the area or its
// parent is there, and the error says why it cannot be reached rather
// than that it is missing.
TEST_F(Permissions, ADirectoryThatCannotBeReachedIsNotMissing) {
  const std::string locked = dir_.file("locked");
  ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
  const std::string inside = locked + "/sub";
  ASSERT_EQ(mkdir(inside.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((inside + "/area").c_str(), 0755), 0);
  const std::vector<std::vector<std::string>> commands = {
      {"create", inside + "/new", "--squish"},
      {"create", inside + "/new"},
      {"check", inside + "/area", "--msg"},
      {"list", inside + "/area"},  // the kind found on disk
  };
  for (const std::vector<std::string>& command : commands) {
    ProgramRun r = run(command);
    if (skipped_) GTEST_SKIP() << "cannot run as the user nobody";
    EXPECT_NE(r.status, 0) << command[0];
    EXPECT_NE(r.err.find("cannot look at "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": Permission denied"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no directory"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no area"), std::string::npos) << r.err;
  }
}

// A Squish or JAM area whose files the user may read but not write: a
// command that would change it fails with the reason, and changes nothing.
struct ReadOnlyCase {
  const char* name;
  uint16_t type;
  const char* flag;
  std::vector<std::string> change;  // after AREA and the flag
  std::vector<std::string> files;   // the area's files, by suffix
  std::vector<std::string> shown;   // a command that shows what it changes
};

class ReadOnlyFiles : public ::testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnlyFiles, AChangeFailsWithTheReason) {
  const ReadOnlyCase& c = GetParam();
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  const std::string area = dir.file("area");
  make_area(area, c.type, std::vector<Letter>(3));
  for (const std::string& suffix : c.files) {
    chmod((area + suffix).c_str(), 0444);
  }
  ProgramOptions nobody;
  nobody.unprivileged = true;
  nobody.null_input = true;
  auto run = [&](const std::vector<std::string>& words) {
    std::vector<std::string> args = {words[0], area, c.flag};
    args.insert(args.end(), words.begin() + 1, words.end());
    return run_captured(QUILLET_AREA_PROGRAM, args, dir.path(), nobody);
  };
  const ProgramRun before = run(c.shown);
  if (before.status == CANNOT_BECOME_NOBODY) {
    GTEST_SKIP() << "cannot run as the user nobody";
  }
  ASSERT_EQ(before.status, 0) << before.err;
  const ProgramRun changed = run(c.change);
  EXPECT_EQ(changed.status, 1) << changed.out;
  EXPECT_NE(changed.err.find(": Permission denied"), std::string::npos)
      << changed.err;
  const ProgramRun after = run(c.shown);
  EXPECT_EQ(after.out, before.out);
}

const ReadOnlyCase READ_ONLY_CASES[] = {
    {"jam_mark", AREA_JAM, "--jam", {"hwm", "2"},
     {".jhr", ".jdt", ".jdx", ".jlr"}, {"hwm"}},
    {"squish_mark", AREA_SQUISH, "--squish", {"hwm", "2"},
     {".sqd", ".sqi"}, {"hwm"}},
    {"squish_limit", AREA_SQUISH, "--squish", {"limit", "--limit", "2"},
     {".sqd", ".sqi"}, {"limit"}},
};

INSTANTIATE_TEST_SUITE_P(Areas, ReadOnlyFiles,
                         ::testing::ValuesIn(READ_ONLY_CASES),
                         [](const ::testing::TestParamInfo<ReadOnlyCase>& i) {
                           return std::string(i.param.name);
                         });

// A create that runs out of room (a file-size limit, whose writes past it
// fail as on a full disk) fails with the reason and takes away the files it
// made, so that the same create succeeds once there is room.
class CreateWithoutRoom : public ::testing::TestWithParam<const char*> {};

TEST_P(CreateWithoutRoom, FailsSaysWhyAndLeavesNoFiles) {
  TempDir dir;
  const std::string area = dir.file("area");
  ProgramOptions limited;
  limited.null_input = true;
  limited.file_size_limit = 200;  // below any area header, above the error
  ProgramRun r = run_captured(QUILLET_AREA_PROGRAM,
                              {"create", area, GetParam()}, dir.path(),
                              limited);
  EXPECT_EQ(r.signal, 0) << "killed by a signal";
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("cannot create the area " + area + ": File too large"),
            std::string::npos)
      << r.err;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    ADD_FAILURE() << "left behind: " << entry.path();
  }
  r = run_area_tool({"create", area, GetParam()}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  r = run_area_tool({"check", area}, dir.path());
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

INSTANTIATE_TEST_SUITE_P(Kinds, CreateWithoutRoom,
                         ::testing::Values("--squish", "--jam"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param + 2);
                         });

}  // namespace
}  // namespace quillet::testing
