// Posting processes killed (SIGKILL) at random moments must never leave a
// Squish area broken for good: every post that printed its success line is
// in the area, whole; the area passes the check, or the next post heals it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fuzz/robust_test_support.h"
#include "msgbase/msgbase.h"

namespace quillet::robust {
namespace {

constexpr int KILLS = 80;

TEST(SquishCrash, KilledPostsLeaveTheAreaSound) {
  TempDir tmp;
  const std::string area = tmp.file("area");
  ASSERT_TRUE(make_area(area, true));
  const std::string contents = crash_contents(tmp);

  CrashReport report = run_crash_series(area, true, contents, KILLS, 20261220);
  std::printf("Squish: %s\n", describe(report).c_str());
  RecordProperty("crash_report", describe(report));
  // A killed post may leave only what the next post overwrites: no visible
  // message of a killed post may be cut short.
  EXPECT_EQ(report.half_made, 0);
}

// A post that dies at a chosen byte past the old end of the data file (the
// first write past a file-size limit kills it): in the new frame's header,
// in the message header, in the text. The area must stay sound, and the
// dead post's message must not be in it.
struct CutCase {
  const char* name;
  rlim_t room;  // bytes the data file may grow by before the post dies
};

const CutCase CUTS[] = {
    {"in_frame_header", 10},
    {"in_message_header", 28 + 100},
    {"in_text", 28 + 238 + 100 + 2000},
};

class SquishCrashAtByte : public ::testing::TestWithParam<CutCase> {};

TEST_P(SquishCrashAtByte, DeadPostLeavesNoHalfMessage) {
  TempDir tmp;
  const std::string area = tmp.file("area");
  ASSERT_TRUE(make_area(area, true));
  const std::string contents = crash_contents(tmp);
  ASSERT_TRUE(post_messages(area, true, contents, {"earlier", "earlier"}));
  const rlim_t size = read_file(area + ".sqd").size();
  std::string left = crash_at_limit(area, true, contents, size + GetParam().room);
  RecordProperty("left_by_the_dead_post", left.empty() ? "nothing" : left);
  EXPECT_EQ(left, "") << "the dead post's message was visible";
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, SquishCrashAtByte, ::testing::ValuesIn(CUTS),
    testing::CaseName());

}  // namespace
}  // namespace quillet::robust
