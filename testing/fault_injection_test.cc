// The fault-injection harness itself: that it counts the calls an operation
// makes, fails the one it was told to, stops the process where it was told
// to, and that a power loss takes back exactly what was not synced.
#include "testing/fault_injection.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "msgbase/file_services.h"
#include "testing/test_support.h"

namespace quillet::testing {
namespace {

// Creates `name` with `text` through the file services: open (create),
// write, and a close that syncs the file and its directory. 0, or 10 + the
// step that failed.
int write_new_file(const std::string& path, const std::string& text) {
  FileHandle file = file_open(path, FILE_WRITE | FILE_CREATE | FILE_EXCLUSIVE);
  if (file == NO_FILE) return 11;
  if (far_write(file, text.data(), text.size()) !=
      static_cast<int64_t>(text.size())) {
    file_close(file);
    return 12;
  }
  return file_close(file) == 0 ? 0 : 13;
}

// Rewrites an existing file's first bytes in place, without a sync.
int overwrite_unsynced(const std::string& path, const std::string& text) {
  FileHandle file = file_open(path, FILE_READ_WRITE);
  if (file == NO_FILE) return 11;
  int64_t n = far_write_at(file, text.data(), text.size(), 0);
  // The descriptor is left open: the child ends without closing it, so no
  // sync happens.
  return n == static_cast<int64_t>(text.size()) ? 0 : 12;
}

class FaultInjectionTest : public ::testing::Test {
 protected:
  TempDir tmp_;
};

TEST_F(FaultInjectionTest, CountsTheCallsOfAnOperation) {
  const std::string path = tmp_.file("a");
  FaultRun run = count_calls([&] { return write_new_file(path, "hello"); });
  EXPECT_EQ(run.abnormal, "");
  EXPECT_TRUE(run.returned);
  EXPECT_EQ(run.result, 0);
  EXPECT_FALSE(run.reached);
  // open with O_CREAT, write, fdatasync; the directory's fsync at close.
  EXPECT_EQ(run.counted, 4u);
  EXPECT_GT(run.all, run.counted);  // close, the directory's open...
  EXPECT_EQ(read_file(path), "hello");  // the child's work is on the disk
}

TEST_F(FaultInjectionTest, FailsTheNthCallAndLetsTheOperationGoOn) {
  struct Case {
    uint64_t at;
    int error;
    int result;  // what write_new_file returns
    const char* call;
  };
  const Case cases[] = {
      {1, EIO, 11, "open"},
      {2, ENOSPC, 12, "write"},
      {3, EIO, 13, "fdatasync"},
      {4, EIO, 13, "fsync"},  // the directory's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const std::string path = tmp_.file("f" + std::to_string(c.at));
    Plan plan;
    plan.fault = Fault::FAIL;
    plan.at = c.at;
    plan.error = c.error;
    FaultRun run =
        run_with_plan(plan, [&] { return write_new_file(path, "x"); });
    EXPECT_EQ(run.abnormal, "");
    EXPECT_TRUE(run.reached);
    EXPECT_FALSE(run.crashed);
    EXPECT_TRUE(run.returned);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.call, c.call);
  }
}

TEST_F(FaultInjectionTest, AFailedCallSetsItsErrno) {
  const std::string path = tmp_.file("e");
  Plan plan;
  plan.fault = Fault::FAIL;
  plan.at = 1;
  plan.error = ENOSPC;
  plan.calls = CALLS_ALLOCATING;
  FaultRun run = run_with_plan(plan, [&] {
    return file_open(path, FILE_WRITE | FILE_CREATE) == NO_FILE
               ? file_error()
               : 0;
  });
  EXPECT_EQ(run.result, ENOSPC);
}

TEST_F(FaultInjectionTest, StickyFailuresGoOnFailing) {
  const std::string path = tmp_.write("s", "");
  Plan plan;
  plan.fault = Fault::FAIL;
  plan.at = 2;
  plan.error = ENOSPC;
  plan.calls = CALLS_ALLOCATING;
  plan.sticky = true;
  FaultRun run = run_with_plan(plan, [&] {
    FileHandle file = file_open(path, FILE_WRITE);
    int failures = 0;
    for (int i = 0; i < 5; ++i)
      failures += far_write(file, "ab", 2) != 2;
    return failures;
  });
  EXPECT_EQ(run.result, 4);  // the first write passes, the rest fail
  EXPECT_EQ(read_file(path), "ab");
}

TEST_F(FaultInjectionTest, ACrashStopsBeforeTheNthChangeAndDropsTheLocks) {
  const std::string path = tmp_.write("c", "0123456789");
  Plan plan;
  plan.fault = Fault::CRASH;
  plan.at = 2;
  FaultRun run = run_with_plan(plan, [&] {
    FileHandle file = file_open(path, FILE_READ_WRITE);
    if (file == NO_FILE || !lock_byte_zero(file, 0)) return 1;
    far_write_at(file, "AB", 2, 0);  // change 1
    far_write_at(file, "CD", 2, 4);  // change 2: the crash
    return 0;
  });
  EXPECT_EQ(run.abnormal, "");
  EXPECT_TRUE(run.reached);
  EXPECT_TRUE(run.crashed);
  EXPECT_FALSE(run.returned);
  EXPECT_EQ(run.call, "pwrite");
  EXPECT_EQ(read_file(path), "AB23456789");
  // The dead process's lock is gone with it.
  FileHandle file = file_open(path, FILE_READ_WRITE);
  ASSERT_NE(file, NO_FILE);
  EXPECT_EQ(lock_byte_zero(file, 0), 1);
  unlock_byte_zero(file);
  file_close(file);
}

TEST_F(FaultInjectionTest, ATornWriteLeavesHalfOfItsBytes) {
  const std::string path = tmp_.write("t", "..........");
  Plan plan;
  plan.fault = Fault::CRASH;
  plan.at = 1;
  plan.torn_write = true;
  run_with_plan(plan, [&] { return overwrite_unsynced(path, "ABCDEFGH"); });
  EXPECT_EQ(read_file(path), "ABCD......");
}

TEST_F(FaultInjectionTest, APowerLossTakesBackWhatWasNotSynced) {
  const std::string kept = tmp_.write("kept", "old kept");
  const std::string lost = tmp_.write("lost", "old lost");
  const std::string cut = tmp_.write("cut", "long old text");
  const std::string made = tmp_.file("made");
  const std::string unnamed = tmp_.file("unnamed");
  Plan plan;
  plan.fault = Fault::CRASH;
  plan.power_loss = true;
  // The crash comes at the operation's last change, counted first.
  auto operation = [&] {
    if (write_new_file(made, "synced") != 0) return 1;  // file and directory
    FileHandle file = file_open(kept, FILE_READ_WRITE);
    far_write_at(file, "new kept and longer", 19, 0);
    file_commit(file);
    file = file_open(lost, FILE_READ_WRITE);
    far_write_at(file, "new lost and longer", 19, 0);
    file = file_open(cut, FILE_READ_WRITE);
    file_set_length(file, 4);
    // A new name whose directory is never synced, with synced data.
    file = file_open(unnamed, FILE_WRITE | FILE_CREATE | FILE_TEMPORARY);
    far_write(file, "data", 4);
    file_commit(file);
    far_write_at(file, "x", 1, 0);  // the crash comes here
    return 0;
  };
  FaultRun counted = count_calls(operation);
  ASSERT_EQ(counted.result, 0);
  for (const std::string& name : {made, unnamed}) std::remove(name.c_str());
  write_file(kept, "old kept");
  write_file(lost, "old lost");
  write_file(cut, "long old text");
  plan.at = counted.counted;
  FaultRun run = run_with_plan(plan, operation);
  EXPECT_EQ(run.abnormal, "");
  EXPECT_TRUE(run.crashed);
  EXPECT_EQ(read_file(made), "synced");
  EXPECT_EQ(read_file(kept), "new kept and longer");
  EXPECT_EQ(read_file(lost), "old lost");
  EXPECT_EQ(read_file(cut), "long old text");
  EXPECT_FALSE(std::filesystem::exists(unnamed));
}

TEST_F(FaultInjectionTest, EnumerationTriesEveryPointOnceAndEndsAfterTheLast) {
  const std::string dir = tmp_.file("area");
  std::filesystem::create_directory(dir);
  tmp_.write("area/one", "1");
  const DirectoryImage before = capture_directory(dir);
  Scenario scenario;
  scenario.name = "two files";
  scenario.prepare = [&] { restore_directory(dir, before); };
  scenario.operation = [&] {
    int a = write_new_file(dir + "/two", "2");
    int b = write_new_file(dir + "/three", "3");
    return a == 0 && b == 0 ? 0 : 1;
  };
  std::vector<uint64_t> seen;
  scenario.verify = [&](const FaultRun& run) -> std::string {
    seen.push_back(run.plan.at);
    EXPECT_EQ(read_file(dir + "/one"), "1");  // prepare restored it
    if (run.returned && run.result == 0) return "after";
    return run.crashed ? "crashed" : "failed";
  };
  Figures crashes = enumerate_crashes(scenario);
  // Four changes per file, then the run that reaches no fifth.
  EXPECT_EQ(crashes.points, 9);
  EXPECT_EQ(crashes.outcomes["crashed"], 8);
  EXPECT_EQ(crashes.outcomes["after"], 1);
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(crashes.text(), "two files, crash: 9 points (1 after, 8 crashed)");

  Figures failures = enumerate_failures(scenario, ENOSPC);
  EXPECT_EQ(failures.points, 9);  // the same calls can meet a full disk
  EXPECT_EQ(failures.outcomes["failed"], 8);
}

TEST_F(FaultInjectionTest, DirectoryImagesComeBackWhole) {
  const std::string dir = tmp_.file("d");
  std::filesystem::create_directories(dir + "/sub");
  tmp_.write("d/a", std::string("\0\1two", 5));
  tmp_.write("d/sub/b", "bee");
  const DirectoryImage image = capture_directory(dir);
  tmp_.write("d/a", "changed");
  tmp_.write("d/new", "new");
  std::filesystem::remove_all(dir + "/sub");
  restore_directory(dir, image);
  EXPECT_EQ(read_file(dir + "/a"), std::string("\0\1two", 5));
  EXPECT_EQ(read_file(dir + "/sub/b"), "bee");
  EXPECT_FALSE(std::filesystem::exists(dir + "/new"));
}

TEST_F(FaultInjectionTest, AChildThatDiesOtherwiseIsReported) {
  FaultRun run = count_calls([] {
    raise(SIGTERM);
    return 0;
  });
  EXPECT_NE(run.abnormal, "");
  EXPECT_FALSE(run.returned);
}

}  // namespace
}  // namespace quillet::testing
