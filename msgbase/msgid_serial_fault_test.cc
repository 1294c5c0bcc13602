// The serial file under a crash, a power loss or a failure at each of its
// system calls: whatever the take left behind, the next take hands out a
// serial above every one handed out before, and never falls back on the
// damaged-file floor.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <tuple>

#include "msgbase/calendar_time.h"
#include "msgbase/msgid_serial.h"
#include "testing/fault_injection.h"
#include "testing/test_support.h"

namespace quillet {
namespace {

using testing::FaultRun;
using testing::Figures;
using testing::Scenario;
using testing::TempDir;

// A clock far below the serials in the file and far below the file's
// modification time: every serial must come from the records, and one
// taken from the damaged-file floor would stand out.
constexpr int64_t NOW = 1000;
constexpr uint32_t LAST = 5001;  // the last serial handed out before
constexpr int FROM_CLOCK = 255;  // the child's result when the file failed

// The kind of fault, and whether the file is there already (two takes
// before it: the records hold 5000 and 5001) or the take makes it and its
// directory.
class SerialFaults
    : public ::testing::TestWithParam<std::tuple<const char*, bool>> {};

TEST_P(SerialFaults, TheNextSerialIsAboveEveryOneBefore) {
  const std::string kind = std::get<0>(GetParam());
  const bool existing = std::get<1>(GetParam());
  TempDir tmp;
  const std::string directory = tmp.file("state");
  const std::string path = directory + "/quillet/msgid-serial";
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  if (existing) {
    ASSERT_EQ(take_msgid_serial(path, LAST - 1).serial, LAST - 1);
    ASSERT_EQ(take_msgid_serial(path, NOW).serial, LAST);
  }
  // The serial a new file starts from: the clock.
  const uint32_t last = existing ? LAST : NOW - 1;
  const testing::DirectoryImage before = testing::capture_directory(directory);

  Scenario scenario;
  scenario.name = "take_msgid_serial";
  scenario.prepare = [&] { testing::restore_directory(directory, before); };
  scenario.operation = [&] {
    const MsgidSerial taken = take_msgid_serial(path, NOW);
    if (!taken.from_file) return taken.serial == NOW ? FROM_CLOCK : 254;
    // The serial, as its distance above the last one (1 when all is well).
    return static_cast<int>(taken.serial - last);
  };
  scenario.verify = [&](const FaultRun& run) -> std::string {
    // The serial the run handed out, if it returned one from the file.
    uint32_t handed_out = last;
    std::string outcome = "crashed";
    if (run.returned) {
      EXPECT_NE(run.result, 254) << "a failed file must leave the clock";
      if (run.result == FROM_CLOCK) {
        outcome = "the clock";
      } else {
        EXPECT_EQ(run.result, 1);
        handed_out = last + static_cast<uint32_t>(run.result);
        outcome = "from the file";
      }
    }
    const int64_t before_next = current_seconds();
    const MsgidSerial next = take_msgid_serial(path, NOW);
    EXPECT_TRUE(next.from_file) << next.problem;
    EXPECT_GT(next.serial, handed_out);
    // Only the torn first record of a new file leaves nothing whole: that
    // file is damaged, and the next serial starts above its time.
    if (!existing && run.crashed && run.plan.torn_write &&
        next.serial > last + 2) {
      EXPECT_GE(next.serial, static_cast<uint32_t>(before_next));
      EXPECT_LE(next.serial, static_cast<uint32_t>(current_seconds() + 1));
      return "torn first record: the file's time";
    }
    EXPECT_LE(next.serial, last + 2) << "the file was taken for damaged";
    return outcome;
  };

  Figures figures;
  if (kind == "crash") figures = testing::enumerate_crashes(scenario);
  if (kind == "torn") {
    testing::CrashOptions torn;
    torn.torn_write = true;
    figures = testing::enumerate_crashes(scenario, torn);
  }
  if (kind == "power_loss") {
    testing::CrashOptions power;
    power.power_loss = true;
    power.torn_write = true;
    figures = testing::enumerate_crashes(scenario, power);
  }
  if (kind == "eio") figures = testing::enumerate_failures(scenario, EIO);
  if (kind == "enospc") {
    figures = testing::enumerate_failures(scenario, ENOSPC, true);
  }
  std::printf("%s\n", figures.text().c_str());
  RecordProperty("figures", figures.text());
  EXPECT_GT(figures.points, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SerialFaults,
    ::testing::Combine(::testing::Values("crash", "torn", "power_loss", "eio",
                                         "enospc"),
                       ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param)) +
             (std::get<1>(info.param) ? "_existing" : "_new");
    });

}  // namespace
}  // namespace quillet
