// The bash completion of quillet-area, run by bash as a shell runs it on a
// press of the tab key: the words so far in, the offers out.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/tool_test_support.h"

namespace quillet::testing {
namespace {

const std::string SCRIPT =
    std::string(QUILLET_SOURCE_DIR) + "/tools/quillet-area.bash";

// The offers for the last of `words` (after the program), sorted, with the
// shell working in dir.
std::vector<std::string> offers(const TempDir& dir,
                                const std::vector<std::string>& words) {
  std::string line = "COMP_WORDS=('" + std::string(QUILLET_AREA_PROGRAM) + "'";
  for (const std::string& w : words) line += " '" + w + "'";
  line += "); COMP_CWORD=" + std::to_string(words.size()) + "; ";
  ProgramRun r = run_program(
      "/bin/bash",
      {"-c", "source '" + SCRIPT + "' && cd '" + dir.path() + "' && " + line +
                 "_quillet_area && printf '%s\\n' \"${COMPREPLY[@]}\""},
      dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> result;
  for (const std::string& offer : split_lines(r.out)) {
    if (!offer.empty()) result.push_back(offer);
  }
  std::sort(result.begin(), result.end());
  return result;
}

using Offers = std::vector<std::string>;

TEST(Completion, CommandsComeFromTheProgramsHelp) {
  TempDir dir;
  EXPECT_EQ(offers(dir, {"li"}), (Offers{"limit", "list"}));
  EXPECT_EQ(offers(dir, {"ch"}), (Offers{"check"}));
  // What stands instead of a command.
  EXPECT_EQ(offers(dir, {"--"}), (Offers{"--help", "--version"}));
  const Offers all = offers(dir, {""});
  for (const char* command :
       {"list", "show", "kill", "hwm", "create", "check", "limit"}) {
    EXPECT_NE(std::find(all.begin(), all.end(), command), all.end()) << command;
  }
}

TEST(Completion, OptionsAreThoseOfTheCommand) {
  TempDir dir;
  EXPECT_EQ(offers(dir, {"create", "x", "--l"}), (Offers{"--limit"}));
  EXPECT_EQ(offers(dir, {"limit", "--s"}), (Offers{"--skip", "--squish"}));
  EXPECT_EQ(offers(dir, {"show", "x", "--r"}), (Offers{"--raw"}));
  EXPECT_EQ(offers(dir, {"list", "--l"}), Offers{});
  // After an option that takes a value, no area is offered.
  std::filesystem::create_directory(dir.file("zone"));
  EXPECT_EQ(offers(dir, {"show", "--zone", ""}), Offers{});
}

TEST(Completion, AreasAreDirectoriesAndSquishNamesWithoutTheSuffix) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("netmail"));
  for (const char* file :
       {"echo.sqd", "echo.sqi", "OTHER.SQD", "OTHER.SQI", "notes.txt"}) {
    dir.write(file, "");
  }
  EXPECT_EQ(offers(dir, {"list", ""}), (Offers{"OTHER", "echo", "netmail"}));
  EXPECT_EQ(offers(dir, {"check", "--squish", "e"}), (Offers{"echo"}));
  EXPECT_EQ(offers(dir, {"show", "n"}), (Offers{"netmail"}));
  // Past the area's name, the file itself.
  EXPECT_EQ(offers(dir, {"list", "echo.s"}), (Offers{"echo.sqd"}));
  // Only the first operand is an area; message numbers follow it.
  EXPECT_EQ(offers(dir, {"show", "echo", ""}), Offers{});
  EXPECT_EQ(offers(dir, {"limit", "--limit", "5", "e"}), (Offers{"echo"}));
}

TEST(Completion, JamAreasByTheNameOfTheirHeaderFile) {
  TempDir dir;
  for (const char* file : {"fido.jhr", "fido.jdt", "fido.jdx", "BIG.JHR", "BIG.JDT"}) {
    dir.write(file, "");
  }
  EXPECT_EQ(offers(dir, {"list", ""}), (Offers{"BIG", "fido"}));
  EXPECT_EQ(offers(dir, {"check", "--jam", "f"}), (Offers{"fido"}));
  EXPECT_EQ(offers(dir, {"list", "fido.j"}), (Offers{"fido.jhr"}));
}

}  // namespace
}  // namespace quillet::testing
