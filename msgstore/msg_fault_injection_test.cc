// A post into a *.MSG area that runs out of room (a file-size limit on the
// posting process, whose writes past it fail with EFBIG as on a full disk:
// the program ignores SIGXFSZ, which would otherwise kill it) must fail
// with its error and status 1, leave the area's earlier messages as they
// were, and leave no half-written message file behind.
#include <gtest/gtest.h>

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
  ASSERT_TRUE(make_area(area, false));
  const std::string small = tmp.write("small.txt", "A short message.\n");
  const std::string big =  // about 14 KB
      tmp.write("big.txt", numbered_lines(400, "a long message text"));

  ASSERT_TRUE(post_messages(area, false, small, {"earlier 1", "earlier 2"}));
  const Snapshot before = snapshot(area);
  ASSERT_EQ(before.size(), 2u);

  RunOptions limited;
  limited.file_size_limit = GetParam().limit;
  RunResult r = run_program(post_command(area, false, big, "too big"), limited);
  EXPECT_EQ(r.signal, 0) << "killed by a signal";
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find(std::string(WRITE_ERROR) + "File too large\n"),
            std::string::npos)
      << r.output;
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
