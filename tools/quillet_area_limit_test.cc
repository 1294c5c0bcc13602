// quillet-area's message limit (create --limit, the limit command), the
// directory of a new area, areas named with a Squish file's suffix, and
// check of a Squish area whose files another program named in upper case.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "squish/squish_format.h"
#include "tools/tool_test_support.h"

namespace quillet::testing {
namespace {

// Without --limit or --skip the command only prints the pair, so asking does not alter the area.
// The result keeps its newline, and expected strings must end in one.
std::string limit_shown(const std::string& area, const std::string& dir) {
  ProgramRun r = run_area_tool({"limit", area}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

std::vector<std::string> listed_subjects(const std::string& area,
                                         const std::string& dir) {
  ProgramRun r = run_area_tool({"list", area}, dir);
  // A failed run is recorded but does not stop the helper: ASSERT macros need a function that
  // returns void.
  EXPECT_EQ(r.status, 0) << r.err;
  // number, UID, date, from, to, subject, size: tab-separated.
  std::vector<std::string> subjects;
  for (const std::string& line : split_lines(r.out)) {
    size_t field = 0;
    size_t start = 0;
    // Each round moves start just past the next tab, so after five rounds it stands on the sixth
    // field, the subject. A line with too few tabs leaves start at npos.
    for (; field < 5 && start != std::string::npos; ++field) {
      start = line.find('\t', start);
      if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos) {
      // A line that is too short goes in whole, so the comparison in the test fails and shows it.
      subjects.push_back(line);
    } else {
      // If no tab follows the subject, find gives npos and the length is huge; substr then takes
      // the rest of the line.
      subjects.push_back(line.substr(start, line.find('\t', start) - start));
    }
  }
  return subjects;
}

// Both the status and the exact output must match, so a check that exits 0 but prints anything
// more still fails.
void expect_check_ok(const std::string& area, const std::string& dir) {
  ProgramRun r = run_area_tool({"check", area}, dir);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

// Only the subject differs from a default Letter, as the tests tell messages apart by subject
// alone.
Letter letter_about(const std::string& subject) {
  Letter letter;
  letter.subject = subject;
  return letter;
}

#ifdef QUILLET_PROGRAM
// Posts one message with quillet, as a batch job would.
void post(const TempDir& dir, const std::string& area,
          const std::string& subject) {
  // The same file is written again for each post, so posts in one directory must run one after
  // another, as they do here.
  const std::string contents = dir.write("contents.txt", "Hello.\n");
  ProgramRun r = run_program(QUILLET_PROGRAM,
                             {"-$", "-F", "Ann", "-T", "All", "-J", subject,
                              "-S2:250/10", "-C" + contents, "-D" + area},
                             dir.path());
  // A fatal failure here leaves only post(); the calling test carries on and fails again at its
  // listing.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

TEST(Limit, CreatedLimitIsShownAndPostsPurgeByIt) {
  TempDir dir;
  const std::string area = dir.file("x");
  ProgramRun r = run_area_tool(
      {"create", "--squish", "--limit", "500", "--skip", "2", area},
      dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(limit_shown(area, dir.path()), "limit 500 skip 2\n");

  // A small limit shows the purge: the first two stay, the oldest after
  // them goes.
  r = run_area_tool({"limit", area, "--limit=5"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(limit_shown(area, dir.path()), "limit 5 skip 2\n");
  // With limit 5 and skip 2, m1 to m5 fit. Posting m6 deletes m3, the first message after the two
  // kept ones, and posting m7 deletes m4.
  for (const char* s : {"m1", "m2", "m3", "m4", "m5", "m6", "m7"}) {
    post(dir, area, s);
  }
  EXPECT_EQ(listed_subjects(area, dir.path()),
            (std::vector<std::string>{"m1", "m2", "m5", "m6", "m7"}));

  // Changing only the skip keeps the limit; removing the limit removes the
  // skip, and posts no longer purge.
  ASSERT_EQ(run_area_tool({"limit", area, "--skip", "0"}, dir.path()).status,
            0);
  EXPECT_EQ(limit_shown(area, dir.path()), "limit 5 skip 0\n");
  // With skip 0 nothing at the front is protected any more, so m8 pushes out m1, which had
  // survived so far.
  post(dir, area, "m8");
  EXPECT_EQ(listed_subjects(area, dir.path()),
            (std::vector<std::string>{"m2", "m5", "m6", "m7", "m8"}));
  ASSERT_EQ(run_area_tool({"limit", area, "--limit", "0"}, dir.path()).status,
            0);
  EXPECT_EQ(limit_shown(area, dir.path()), "limit 0 skip 0\n");
  post(dir, area, "m9");
  // The five messages left after m8 plus m9 make six, one more than the old limit allowed.
  EXPECT_EQ(listed_subjects(area, dir.path()).size(), 6u);
  expect_check_ok(area, dir.path());
}
#endif  // QUILLET_PROGRAM

TEST(Limit, ChangeKeepsEveryMessageAndTheOtherFields) {
  TempDir dir;
  const std::string area = dir.file("kept");
  make_area(area, AREA_SQUISH,
            {letter_about("a"), letter_about("b"), letter_about("c")});
  // Taken after the messages are in, so any difference found later comes from the limit command
  // alone.
  const std::string before = read_file(area + ".sqd");
  ASSERT_EQ(run_area_tool({"limit", area, "--limit", "10", "--skip", "1"},
                          dir.path())
                .status,
            0);
  const std::string after = read_file(area + ".sqd");
  // Equal sizes must be certain before the loop, which indexes both strings by the length of the
  // first.
  ASSERT_EQ(after.size(), before.size());
  // Only the two fields changed: purge_skip at 12, message_limit at 124.
  for (size_t i = 0; i < before.size(); ++i) {
    // Each field is four bytes wide, so bytes 12 to 15 and 124 to 127 may differ and all others
    // must not.
    if ((i >= BASE_PURGE_SKIP && i < BASE_PURGE_SKIP + 4) ||
        (i >= BASE_MESSAGE_LIMIT && i < BASE_MESSAGE_LIMIT + 4)) {
      continue;
    }
    ASSERT_EQ(after[i], before[i]) << "byte " << i;
  }
  EXPECT_EQ(limit_shown(area, dir.path()), "limit 10 skip 1\n");
  EXPECT_EQ(listed_subjects(area, dir.path()),
            (std::vector<std::string>{"a", "b", "c"}));
  expect_check_ok(area, dir.path());
}

// Every wrong use of the limit and of create gives a clear error, its own
// status, and leaves the area as it was.
struct Refusal {
  const char* name;
  // "AREA" stands for a Squish area with limit 10 and skip 3, "MSGAREA"
  // for a *.MSG area, "NEW" for a name with nothing there, "DEEP" for one
  // in a missing directory.
  std::vector<std::string> args;
  // In the table below, 3 is a wrong use of the command line, 1 a command that could not be
  // carried out and 2 an area that was not found.
  int status;
  const char* error;  // part of standard error
};

// A limit must be at least the skip plus 2. Skip 2 needs 4, so 3 is refused; a limit of 4 given
// alone meets the kept skip of 3, which needs 5; even skip 0 needs 2. The count 4294967296 is 2 to
// the power 32, one more than 32 bits hold.
const std::vector<Refusal> REFUSALS = {
    {"skip_not_below_limit_less_one",
     {"limit", "AREA", "--limit", "3", "--skip", "2"}, 3, "would never purge"},
    {"limit_below_the_kept_skip", {"limit", "AREA", "--limit", "4"}, 3,
     "a limit of 4 with a skip of 3"},
    {"limit_of_one", {"limit", "AREA", "--limit", "1", "--skip", "0"}, 3,
     "would never purge"},
    {"skip_without_limit", {"limit", "AREA", "--limit", "0", "--skip", "2"},
     3, "needs a message limit"},
    {"not_a_count", {"limit", "AREA", "--limit", "ten"}, 3,
     "--limit needs a number"},
    {"count_too_large", {"limit", "AREA", "--skip=4294967296"}, 3,
     "--skip needs a number"},
    {"no_value", {"limit", "AREA", "--limit"}, 3, "--limit needs a value"},
    {"two_areas", {"limit", "AREA", "AREA"}, 3, "exactly one AREA"},
    {"msg_area", {"limit", "MSGAREA", "--limit", "5"}, 1,
     "only Squish areas have a message limit"},
    {"missing_area", {"limit", "NEW"}, 2, "no area at"},
    {"not_taken_by_list", {"list", "AREA", "--limit", "5"}, 3,
     "not one that list takes"},
    {"create_limit_for_msg", {"create", "NEW", "--limit", "5"}, 3,
     "for Squish areas"},
    {"create_skip_alone", {"create", "--squish", "NEW", "--skip", "1"}, 3,
     "needs a message limit"},
    {"create_squish_in_missing_directory", {"create", "--squish", "DEEP"}, 1,
     "no directory "},
    {"create_msg_in_missing_directory", {"create", "DEEP/"}, 1,
     "no directory "},
};

// The fixture has no state of its own; it gives TEST_P its name and its parameter type.
class RefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusalTest, ReportsAndChangesNothing) {
  TempDir dir;
  const std::string area = dir.file("area");
  const std::string msg_area = dir.file("msgarea");
  make_area(area, AREA_SQUISH, {Letter{}});
  make_area(msg_area, AREA_MSG, {Letter{}});
  // The pair 10 and 3 is what the rows rely on: the row that gives only --limit 4 fails because of
  // this skip.
  ASSERT_EQ(run_area_tool({"limit", area, "--limit", "10", "--skip", "3"},
                          dir.path())
                .status,
            0);
  // Read after the limit is set, so the comparison at the end covers only the refused command.
  const std::string before = read_file(area + ".sqd");
  const std::map<std::string, std::string> names = {
      {"AREA", area},
      {"MSGAREA", msg_area},
      {"NEW", dir.file("new")},
      {"DEEP", dir.file("missing/new")},
      {"DEEP/", dir.file("missing/new/")}};
  std::vector<std::string> args;
  for (const std::string& a : GetParam().args) {
    // Only a whole argument is replaced, so options and numbers pass through unchanged, and
    // "DEEP/" needs an entry of its own beside "DEEP".
    auto it = names.find(a);
    args.push_back(it != names.end() ? it->second : a);
  }
  ProgramRun r = run_area_tool(args, dir.path());
  EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;
  EXPECT_NE(r.err.find(GetParam().error), std::string::npos) << r.err;
  EXPECT_EQ(read_file(area + ".sqd"), before);
  // A new area would show up as a directory or as a .sqd file, so both forms are looked for, and
  // then the parent directory that create must not make.
  EXPECT_FALSE(std::filesystem::exists(dir.file("new")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("new.sqd")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

// Each row becomes a test with its own temporary directory, so a new refusal needs only a new row.
INSTANTIATE_TEST_SUITE_P(Commands, RefusalTest, ::testing::ValuesIn(REFUSALS),
                         CaseName());

TEST(MissingDirectory, NamesTheDirectory) {
  TempDir dir;
  ProgramRun r = run_area_tool(
      {"create", "--squish", dir.file("no/such/place/area")}, dir.path());
  EXPECT_EQ(r.status, 1);
  // The message names the directory that would hold the area, not "no", the first one missing on
  // the way. The whole of standard error is compared, so a second message would fail too.
  EXPECT_EQ(r.err, "quillet-area: no directory " + dir.file("no/such/place") +
                       " for the new area\n");
}

TEST(SquishSuffix, AnAreaNamedWithItsSuffixIsTheAreaWithoutIt) {
  TempDir dir;
  const std::string area = dir.file("rules");
  // create with a suffix makes the pair, also without --squish.
  ASSERT_EQ(run_area_tool({"create", area + ".sqd"}, dir.path()).status, 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(area + ".sqd"));
  EXPECT_TRUE(std::filesystem::is_regular_file(area + ".sqi"));
  // This file would appear if create added .sqd to the name without first taking the given suffix
  // off.
  EXPECT_FALSE(std::filesystem::exists(area + ".sqd.sqd"));
  make_area(area, AREA_SQUISH, {letter_about("first")});
  // The last two spellings differ in case from the files on disk, so on a case-sensitive file
  // system they are found only if the lookup ignores case, in the base name as well as in the
  // suffix.
  for (const std::string& given :
       {area + ".sqd", area + ".sqi", area + ".SQD", dir.file("RULES.SQI")}) {
    EXPECT_EQ(listed_subjects(given, dir.path()),
              std::vector<std::string>{"first"})
        << given;
    expect_check_ok(given, dir.path());
  }
  // The limit is set through the suffixed name and read back through the plain one, which shows
  // that both reach the same area.
  ProgramRun r = run_area_tool({"limit", area + ".sqd", "--limit", "9"},
                               dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(limit_shown(area, dir.path()), "limit 9 skip 0\n");

  // A *.MSG directory whose name ends like that keeps its name.
  const std::string odd = dir.file("odd.sqd");
  make_area(odd, AREA_MSG, {letter_about("in a directory")});
  EXPECT_EQ(listed_subjects(odd, dir.path()),
            std::vector<std::string>{"in a directory"});
  // An explicit --msg outweighs the suffix: the same kind of name without it made a Squish pair
  // above.
  ASSERT_EQ(run_area_tool({"create", "--msg", dir.file("new.sqd")}, dir.path())
                .status,
            0);
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("new.sqd")));
}

TEST(CheckCase, SquishFilesNamedInUpperCasePassCheck) {
  TempDir dir;
  const std::string area = dir.file("area");
  make_area(area, AREA_SQUISH, {letter_about("one"), letter_about("two")});
  // Both files are renamed while the area is still asked for in lower case, so check and list each
  // have to find them under the other spelling.
  std::filesystem::rename(area + ".sqd", dir.file("AREA.SQD"));
  std::filesystem::rename(area + ".sqi", dir.file("AREA.SQI"));
  expect_check_ok(area, dir.path());
  EXPECT_EQ(listed_subjects(area, dir.path()),
            (std::vector<std::string>{"one", "two"}));
  // The check reads those files: damage in them is found.
  std::filesystem::resize_file(dir.file("AREA.SQI"), 12);
  ProgramRun r = run_area_tool({"check", area}, dir.path());
  // Status 1 rather than 2 means the area was still found and the check itself failed.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out, "ok\n");
}

}  // namespace
}  // namespace quillet::testing
