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
  ApiSettings settings;
  settings.default_zone = 2;
  api_open(settings);
  AreaHandle* made = area_open(area.c_str(), AREA_CREATE, AREA_SQUISH);
  ASSERT_NE(made, nullptr) << "api_error " << api_error;
  made->operations->close_area(made);

  std::string text;
  for (int i = 0; i < 300; ++i)
    text += "Line " + std::to_string(i) + " of the crash test's message.\n";
  const std::string contents = tmp.file("contents.txt");
  write_file(contents, text);

  CrashReport report = run_crash_series(area, true, contents, KILLS, 20261220);
  std::printf("Squish: %s\n", describe(report).c_str());
  RecordProperty("crash_report", describe(report));
  // A killed post may leave only what the next post overwrites: no visible
  // message of a killed post may be cut short.
  EXPECT_EQ(report.half_made, 0);
}

}  // namespace
}  // namespace quillet::robust
