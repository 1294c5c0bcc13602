// One whole run of the composer into a *.MSG area, with a crash at each
// call that changes a file and a failure (EIO, ENOSPC, every sync failing)
// at each call: status 0 must mean the message is stored whole and the
// success line names it; status 1 must come with an error line that says
// why, and leave the area as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "composer/composer.h"
#include "msgbase/msgbase.h"
#include "testing/fault_injection.h"
#include "testing/test_support.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::FaultRun;
using testing::Figures;
using testing::Scenario;
using testing::TempDir;

// The message files of the area by name, with their subjects; temporary
// files of dead writers are left out (the next writer removes them).
std::map<std::string, std::string> messages_of(const std::string& area) {
  std::map<std::string, std::string> messages;
  for (const auto& entry : fs::directory_iterator(area)) {
    const std::string name = entry.path().filename().string();
    if (name[0] == '.') continue;
    const std::string bytes = testing::read_file(entry.path().string());
    messages[name] =
        bytes.size() < 190 ? "(short)" : std::string(bytes.c_str() + 72);
  }
  return messages;
}

// Runs the composer in this process on `args` and writes what main() would
// print to `output`, through the C library and not the table.
int compose_into(const std::vector<std::string>& args,
                 const std::string& output) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  Composition composition;
  const int status =
      run_composer(composition, static_cast<int>(args.size()), argv.data());
  std::ofstream(output) << composition.output;
  return status;
}

class ComposerFaults : public ::testing::TestWithParam<const char*> {};

TEST_P(ComposerFaults, StatusZeroMeansStoredAndReported) {
  const std::string kind = GetParam();
  testing::SyncsSkipped fast;
  TempDir tmp;
  const std::string area = tmp.file("area");
  const std::string contents = tmp.write("note.txt", "A line of text.\n");
  const std::string output = tmp.file("output");
  ASSERT_EQ(mkdir(area.c_str(), 0777), 0);
  tmp.write("area/2.msg", std::string(190, '\0') + "earlier\r");
  const testing::DirectoryImage before = testing::capture_directory(area);
  const auto old_messages = messages_of(area);

  const std::vector<std::string> args = {
      "quillet", "-C" + contents, "-D" + area, "-F", "Ann", "-T", "Bob",
      "-J",      "posted",        "-S2:250/10"};
  Scenario scenario;
  scenario.name = "quillet";
  scenario.prepare = [&] {
    testing::restore_directory(area, before);
    fs::remove(output);
  };
  scenario.operation = [&] { return compose_into(args, output); };
  scenario.verify = [&](const FaultRun& run) -> std::string {
    // The next writer's open removes what a dead one left.
    AreaHandle* reopened =
        area_open(area.c_str(), AREA_OPEN_EXISTING, AREA_MSG);
    EXPECT_NE(reopened, nullptr);
    if (reopened != nullptr) reopened->operations->close_area(reopened);
    const auto now = messages_of(area);
    const std::string printed = testing::read_file(output);
    auto stored = old_messages;
    stored["3.msg"] = "posted";
    if (!run.returned) {
      EXPECT_TRUE(now == old_messages || now == stored) << printed;
      return now == stored ? "crashed, stored" : "crashed, not stored";
    }
    if (run.result == 0) {
      EXPECT_EQ(now, stored);
      std::string shown = area;  // the success line shows it in upper case
      for (char& c : shown) c = static_cast<char>(std::toupper(c));
      // A fault in the MSGID serial file only costs a warning: the serial
      // is the clock then, and the message goes out.
      std::string rest = printed;
      const std::string warning = "WARNING: no MSGID serial file (";
      const std::string warning_end = "); the serial is the clock\n";
      bool warned = false;
      if (rest.compare(0, warning.size(), warning) == 0) {
        const size_t end = rest.find(warning_end);
        if (end != std::string::npos) {
          rest.erase(0, end + warning_end.size());
          warned = true;
        }
      }
      EXPECT_EQ(rest, shown + " => 3\n");
      return warned ? "stored, serial from the clock" : "stored";
    }
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(now, old_messages) << "a failed run changed the area";
    // The program's own error text, then the cause after " - " on the same line.
    EXPECT_NE(printed.find("ERROR: "), std::string::npos) << printed;
    EXPECT_NE(printed.find(" - "), std::string::npos) << printed;
    EXPECT_EQ(printed.find("=>"), std::string::npos) << printed;
    return "failed";
  };

  Figures figures;
  if (kind == "crash") figures = testing::enumerate_crashes(scenario);
  if (kind == "eio") figures = testing::enumerate_failures(scenario, EIO);
  if (kind == "enospc") figures = testing::enumerate_failures(scenario, ENOSPC);
  if (kind == "failing_syncs")
    figures = testing::enumerate_failures(scenario, EIO, true,
                                          testing::CALLS_SYNC);
  std::printf("%s\n", figures.text().c_str());
  RecordProperty("figures", figures.text());
  EXPECT_GT(figures.points, 1);
}

// A post into a Squish area with EIO at each call: a run that fails ends
// its error line with the call's reason, never with a guess (the area's
// files damaged, no reason at all).
TEST(ComposerSquishFaults, AFailedCallIsTheReasonGiven) {
  testing::SyncsSkipped fast;
  TempDir tmp;
  const std::string area = tmp.file("area");
  const std::string contents = tmp.write("note.txt", "A line of text.\n");
  const std::string output = tmp.file("output");
  AreaHandle* made = area_open(area.c_str(), AREA_OPEN_OR_CREATE, AREA_SQUISH);
  ASSERT_NE(made, nullptr);
  made->operations->close_area(made);
  const testing::DirectoryImage before = testing::capture_directory(tmp.path());
  const std::vector<std::string> args = {
      "quillet", "-$", "-C" + contents, "-D" + area, "-J", "posted",
      "-S2:250/10"};
  Scenario scenario;
  scenario.name = "quillet -$";
  scenario.prepare = [&] { testing::restore_directory(tmp.path(), before); };
  scenario.operation = [&] { return compose_into(args, output); };
  scenario.verify = [&](const FaultRun& run) -> std::string {
    const std::string printed = testing::read_file(output);
    EXPECT_TRUE(run.returned) << run.describe();
    if (run.result == 0) return "stored";
    const size_t error = printed.find("ERROR: ");
    EXPECT_NE(error, std::string::npos) << run.describe() << ": " << printed;
    if (error == std::string::npos) return "failed";
    const std::string line = printed.substr(error, printed.find('\n', error) -
                                                       error);
    EXPECT_NE(line.find(" - Input/output error"), std::string::npos)
        << run.describe() << ": " << line;
    return "failed";
  };
  const Figures figures = testing::enumerate_failures(scenario, EIO, false,
                                                      testing::CALLS_ALL);
  EXPECT_GT(figures.points, 1);
}

INSTANTIATE_TEST_SUITE_P(Faults, ComposerFaults,
                         ::testing::Values("crash", "eio", "enospc",
                                           "failing_syncs"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace
}  // namespace quillet
