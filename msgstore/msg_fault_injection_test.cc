// A post into a *.MSG area that runs out of room (a file-size limit on the
// posting process, so that its writes fail with EFBIG as on a full disk)
// must fail with its error and status 1, leave the area's earlier messages
// as they were, and leave no half-written message file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "fuzz/robust_test_support.h"

namespace quillet::robust {
namespace {


struct FaultCase {
  const char* name;
  rlim_t limit;  // bytes a file of the posting process may reach
};

// Where the limit cuts the new message file: inside its 190-byte header,
// inside the address and control lines, inside the text.
const FaultCase CASES[] = {
    {"in_header", 100},
    {"in_control_lines", 200},
    {"in_text", 4096},
};

class MsgFaultInjection : public ::testing::TestWithParam<FaultCase> {};

TEST_P(MsgFaultInjection, FailedPostLeavesNothingBehind) {
  TempDir tmp;
  const std::string area = tmp.file("area");
  ASSERT_EQ(mkdir(area.c_str(), 0777), 0);
  const std::string small = tmp.file("small.txt");
  write_file(small, "A short message.\n");
  const std::string big = tmp.file("big.txt");
  write_file(big, numbered_lines(400, "a long message text"));  // about 14 KB

  for (int i = 1; i <= 2; ++i) {
    RunResult r = run_program(
        post_command(area, false, small, "earlier " + std::to_string(i)));
    ASSERT_EQ(r.status, 0) << r.output;
  }
  const Snapshot before = snapshot(area);
  ASSERT_EQ(before.size(), 2u);

  RunOptions limited;
  limited.file_size_limit = GetParam().limit;
  RunResult r = run_program(post_command(area, false, big, "too big"), limited);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find(WRITE_ERROR), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("=>"), std::string::npos) << r.output;

  // Not one byte of the area changed: no new file, the old ones as they were.
  EXPECT_EQ(changed_files(before, snapshot(area)), "");
  EXPECT_EQ(check_area(area, false), "");

  // The area takes the next post as if nothing had happened.
  r = run_program(post_command(area, false, small, "after"));
  EXPECT_EQ(r.status, 0) << r.output;
  std::string problem;
  auto messages = read_area(area, false, &problem);
  ASSERT_TRUE(messages) << problem;
  ASSERT_EQ(messages->size(), 3u);
  EXPECT_EQ(field((*messages)[2].header.subject, 72), "after");
  EXPECT_EQ(check_area(area, false), "");
}

INSTANTIATE_TEST_SUITE_P(
    Limits, MsgFaultInjection, ::testing::ValuesIn(CASES),
    testing::CaseName());

}  // namespace
}  // namespace quillet::robust
