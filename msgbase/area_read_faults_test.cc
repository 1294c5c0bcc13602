// Reading an area while one system call fails (EIO at the Nth call of the
// open, the summaries and the reads): every read either gives the message
// as it is or fails with the call's errno. A read that gives something else
// (a text size of 0 for a length that could not be had) would let a listing
// succeed with wrong figures; a failure without the errno would be reported
// as damage or as a missing message. A post and a kill under the same
// faults are done or fail with the errno too.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/area.h"
#include "testing/fault_injection.h"
#include "testing/test_support.h"

namespace quillet {
namespace {

using testing::FaultRun;

constexpr int MESSAGES = 3;

std::string subject_of(int n) { return "message " + std::to_string(n); }
std::string text_of(int n) {
  return "Text of message " + std::to_string(n) + ".\r";
}

// What the operation in the child tells the test.
enum ReadOutcome : int {
  ALL_READ = 0,
  FAILED_WITH_THE_ERRNO = 1,
  WRONG_MESSAGE = 2,
  FAILED_WITHOUT_THE_ERRNO = 3,
};

int outcome_of(const Error& error) {
  return error.system_error() == EIO ? FAILED_WITH_THE_ERRNO
                                     : FAILED_WITHOUT_THE_ERRNO;
}

int read_everything(const std::string& path, AreaKind kind) {
  OpenOptions options;
  options.kind = kind;
  Result<Area> area = open_area(path, options);
  if (!area.ok()) return outcome_of(area.error());
  for (int n = 1; n <= MESSAGES; ++n) {
    const uint32_t number = static_cast<uint32_t>(n);
    HeaderSummary summary;
    Status summed = area->read_summary(number, summary);
    if (!summed.ok()) return outcome_of(summed.error());
    if (summary.subject != subject_of(n) ||
        summary.text_length != text_of(n).size()) {
      return WRONG_MESSAGE;
    }
    Result<Message> message = area->read(number);
    if (!message.ok()) return outcome_of(message.error());
    if (message->subject() != subject_of(n) || message->text() != text_of(n) ||
        message->text_length() != text_of(n).size() ||
        message->uid() != number) {
      return WRONG_MESSAGE;
    }
  }
  return ALL_READ;
}

MessageHeader header_of(int n) {
  MessageHeader header;
  copy_header_field(header.from, sizeof header.from, "Ann Smith");
  copy_header_field(header.to, sizeof header.to, "All");
  copy_header_field(header.subject, sizeof header.subject,
                    subject_of(n).c_str());
  header.origin = {2, 250, 10, 0};
  header.destination = {2, 250, 0, 0};
  return header;
}

// A post and a kill: each done, or failed with the errno of the call that
// failed; never a failing disk reported as damage or without a reason.
int change(const std::string& path, AreaKind kind) {
  OpenOptions options;
  options.kind = kind;
  Result<Area> area = open_area(path, options);
  if (!area.ok()) return outcome_of(area.error());
  Result<Posted> posted = area->post(header_of(MESSAGES + 1),
                                     text_of(MESSAGES + 1),
                                     {"MSGID: 2:250/10 6b27b82f"});
  if (!posted.ok()) return outcome_of(posted.error());
  // The road quillet takes: made, written, finished.
  Result<NewMessage> made = area->create_message();
  if (!made.ok()) return outcome_of(made.error());
  const std::vector<std::string_view> lines = {"MSGID: 2:250/10 6b27b830"};
  Status written = made->write(header_of(MESSAGES + 2), text_of(MESSAGES + 2),
                               lines);
  Result<Posted> finished = made->finish();
  if (!written.ok()) return outcome_of(written.error());
  if (!finished.ok()) return outcome_of(finished.error());
  if (Status killed = area->kill(2); !killed.ok()) {
    return outcome_of(killed.error());
  }
  if (Status closed = area->close(); !closed.ok()) {
    return outcome_of(closed.error());
  }
  return ALL_READ;
}

class ReadFaults : public ::testing::TestWithParam<AreaKind> {};

TEST_P(ReadFaults, EveryReadIsRightOrFailsWithTheErrno) {
  testing::TempDir tmp;
  const std::string path = tmp.file("area");
  {
    OpenOptions options;
    options.kind = GetParam();
    options.create = true;
    Result<Area> area = open_area(path, options);
    ASSERT_TRUE(area.ok()) << area.error().message();
    for (int n = 1; n <= MESSAGES; ++n) {
      Result<Posted> posted =
          area->post(header_of(n), text_of(n), {"MSGID: 2:250/10 6b27b82e"});
      ASSERT_TRUE(posted.ok()) << posted.error().message();
      ASSERT_EQ(posted->number, static_cast<uint32_t>(n));
    }
    ASSERT_TRUE(area->close().ok());
  }
  testing::Scenario scenario;
  scenario.name = "read";
  scenario.prepare = [] {};
  scenario.operation = [&] { return read_everything(path, GetParam()); };
  scenario.verify = [](const FaultRun& run) -> std::string {
    EXPECT_TRUE(run.returned) << run.describe();
    EXPECT_NE(run.result, WRONG_MESSAGE)
        << run.describe() << ": a read succeeded with what the area lacks";
    EXPECT_NE(run.result, FAILED_WITHOUT_THE_ERRNO)
        << run.describe() << ": the failure lost the call's errno";
    return run.result == ALL_READ ? "read" : "failed";
  };
  const testing::Figures figures =
      testing::enumerate_failures(scenario, EIO, false, testing::CALLS_ALL);
  EXPECT_GT(figures.points, MESSAGES);

  // The same for a change, from the same area each time.
  const std::string folder = tmp.path();
  const testing::DirectoryImage before = testing::capture_directory(folder);
  scenario.name = "change";
  scenario.prepare = [&] { testing::restore_directory(folder, before); };
  scenario.operation = [&] { return change(path, GetParam()); };
  scenario.verify = [](const FaultRun& run) -> std::string {
    EXPECT_TRUE(run.returned) << run.describe();
    EXPECT_NE(run.result, FAILED_WITHOUT_THE_ERRNO)
        << run.describe() << ": the failure lost the call's errno";
    return run.result == ALL_READ ? "done" : "failed";
  };
  testing::enumerate_failures(scenario, EIO, false, testing::CALLS_ALL);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReadFaults,
                         ::testing::Values(AreaKind::MSG, AreaKind::SQUISH, AreaKind::JAM),
                         [](const ::testing::TestParamInfo<AreaKind>& info) {
                           return std::string(
                               info.param == AreaKind::MSG      ? "msg"
                               : info.param == AreaKind::SQUISH ? "squish"
                                                                : "jam");
                         });

}  // namespace
}  // namespace quillet
