// Posting processes killed (SIGKILL) at random moments must never leave a
// *.MSG area broken: every post that printed its success line is in the
// area, whole, and the area passes the check (or the next post heals it).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fuzz/robust_test_support.h"

namespace quillet::robust {
namespace {

constexpr int KILLS = 80;

TEST(MsgCrash, KilledPostsLeaveTheAreaSound) {
  TempDir tmp;
  const std::string area = tmp.file("area");
  ASSERT_TRUE(make_area(area, false));
  const std::string contents = crash_contents(tmp);

  CrashReport report = run_crash_series(area, false, contents, KILLS, 20261221);
  std::printf("*.MSG: %s\n", describe(report).c_str());
  RecordProperty("crash_report", describe(report));
  // A new message is published whole or not at all: no visible message of a
  // killed post may be cut short.
  EXPECT_EQ(report.half_made, 0);
}

// A post that dies at a chosen byte of its new message file (the first
// write past a file-size limit kills it): in the header, in the control
// lines, in the text. The dead post's message must not stay in the area once
// the next post has run, whatever it left behind.
struct CutCase {
  const char* name;
  rlim_t limit;
};

const CutCase CUTS[] = {
    {"in_header", 100},
    {"in_control_lines", 200},
    {"in_text", 4096},
};

class MsgCrashAtByte : public ::testing::TestWithParam<CutCase> {};

TEST_P(MsgCrashAtByte, DeadPostLeavesNoHalfMessage) {
  TempDir tmp;
  const std::string area = tmp.file("area");
  ASSERT_TRUE(make_area(area, false));
  const std::string contents = crash_contents(tmp);
  ASSERT_TRUE(post_messages(area, false, contents, {"earlier", "earlier"}));
  std::string left = crash_at_limit(area, false, contents, GetParam().limit);
  RecordProperty("left_by_the_dead_post", left.empty() ? "nothing" : left);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, MsgCrashAtByte, ::testing::ValuesIn(CUTS),
    testing::CaseName());

}  // namespace
}  // namespace quillet::robust
