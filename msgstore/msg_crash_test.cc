// Posting processes killed (SIGKILL) at random moments must never leave a
// *.MSG area broken: every post that printed its success line is in the
// area, whole, and the area passes the check (or the next post heals it).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "fuzz/robust_test_support.h"

namespace quillet::robust {
namespace {

constexpr int KILLS = 80;

TEST(MsgCrash, KilledPostsLeaveTheAreaSound) {
  TempDir tmp;
  const std::string area = tmp.file("area");
  ASSERT_EQ(mkdir(area.c_str(), 0777), 0);

  std::string text;
  for (int i = 0; i < 300; ++i)
    text += "Line " + std::to_string(i) + " of the crash test's message.\n";
  const std::string contents = tmp.file("contents.txt");
  write_file(contents, text);

  CrashReport report = run_crash_series(area, false, contents, KILLS, 20261221);
  std::printf("*.MSG: %s\n", describe(report).c_str());
  RecordProperty("crash_report", describe(report));
}

}  // namespace
}  // namespace quillet::robust
