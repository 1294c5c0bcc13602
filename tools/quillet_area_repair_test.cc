// quillet-area and the rollback journal of a Squish area: check says what a
// journal left by a crash means, a write refused for a journal that does
// not match says so, repair sets it aside and rebuilds, and check beside
// posting processes never reports damage that is not there.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "msgbase/coding.h"
#include "msgbase/journal_format.h"
#include "squish/squish_format.h"
#include "testing/fault_injection.h"
#include "tools/tool_test_support.h"

namespace quillet::testing {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class JournalTool : public ::testing::Test {
 protected:
  void SetUp() override {
    area_ = dir_.file("area");
    std::vector<Letter> letters(4);
    for (size_t i = 0; i < letters.size(); ++i) {
      letters[i].subject = "letter " + std::to_string(i + 1);
    }
    make_area(area_, AREA_SQUISH, letters);
  }

  // A kill crashed after its journal was written and part of its change
  // made: the first crash point that leaves a whole journal beside the area.
  void crash_a_kill() {
    const DirectoryImage before = capture_directory(dir_.path());
    for (uint64_t n = 1; n < 100; ++n) {
      restore_directory(dir_.path(), before);
      Plan plan;
      plan.fault = Fault::CRASH;
      plan.at = n;
      const FaultRun run = run_with_plan(plan, [this] {
        AreaHandle* area = open_test_area(area_, AREA_SQUISH);
        if (area == nullptr) return 1;
        const int killed = area->operations->kill_message(area, 2);
        area->operations->close_area(area);
        return killed == 0 ? 0 : 2;
      });
      ASSERT_TRUE(run.reached) << "the kill ended before its journal did";
      const std::string journal = read_file(area_ + ".sqj");
      JournalImage image;
      if (decode_journal(reinterpret_cast<const uint8_t*>(journal.data()),
                         journal.size(),
                         image) == JournalDecode::COMPLETE &&
          run.call == "pwrite") {
        return;
      }
    }
    FAIL() << "no crash point left a whole journal";
  }

  // Another program's write after the crash: the base header's next_uid.
  void write_as_another_program() {
    uint8_t image[4];
    put_u32(image, 1000);
    patch_bytes(area_ + ".sqd", BASE_NEXT_UID, image, sizeof image);
  }

  TempDir dir_;
  std::string area_;
};

TEST_F(JournalTool, CheckSaysWhatAnInterruptedChangeLeft) {
  crash_a_kill();
  ProgramRun checked = run_area_tool({"check", area_}, dir_.path());
  EXPECT_EQ(checked.status, 1) << checked.out;
  EXPECT_TRUE(contains(checked.out, "a change to the area was cut short; the "
                                    "next writer rolls it back"))
      << checked.out;
  // The next writer rolls it back: the kill never happened.
  ProgramRun listed = run_area_tool({"kill", area_, "4"}, dir_.path());
  EXPECT_EQ(listed.status, 0) << listed.err;
  checked = run_area_tool({"check", area_}, dir_.path());
  EXPECT_EQ(checked.out, "ok\n");
  listed = run_area_tool({"list", area_}, dir_.path());
  EXPECT_EQ(split_lines(listed.out).size(), 3u) << listed.out;
  EXPECT_TRUE(contains(listed.out, "letter 2")) << listed.out;
}

TEST_F(JournalTool, JournalThatDoesNotMatchIsRefusedUntilRepair) {
  crash_a_kill();
  write_as_another_program();
  ProgramRun checked = run_area_tool({"check", area_}, dir_.path());
  EXPECT_EQ(checked.status, 1);
  EXPECT_TRUE(contains(checked.out, "the journal does not match the area"))
      << checked.out;

  ProgramRun killed = run_area_tool({"kill", area_, "1"}, dir_.path());
  EXPECT_EQ(killed.status, 1);
  EXPECT_TRUE(contains(killed.err, "the journal does not match the area"))
      << killed.err;
#ifdef QUILLET_PROGRAM
  const std::string contents = dir_.write("letter.txt", "Hello\n");
  ProgramRun posted = run_program(
      QUILLET_PROGRAM,
      {"-D" + area_, "-C" + contents, "-F", "Ann", "-T", "All", "-J", "x",
       "-S2:250/10", "-O", "o", "-$"},
      dir_.path());
  EXPECT_EQ(posted.status, 1);
  EXPECT_TRUE(contains(posted.out, "ERROR: in writing message. - the journal "
                                   "does not match the area"))
      << posted.out;
#endif

  ProgramRun repaired = run_area_tool({"repair", area_}, dir_.path());
  EXPECT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_TRUE(contains(repaired.out, "the journal was removed")) << repaired.out;
  EXPECT_TRUE(contains(repaired.out, "kept ")) << repaired.out;
  EXPECT_TRUE(contains(repaired.out, "the original is kept as " + area_ +
                                         ".sqj.orig"))
      << repaired.out;
  EXPECT_EQ(run_area_tool({"check", area_}, dir_.path()).out, "ok\n");
  killed = run_area_tool({"kill", area_, "1"}, dir_.path());
  EXPECT_EQ(killed.status, 0) << killed.err;
}

TEST_F(JournalTool, RepairOfASoundAreaChangesNothing) {
  const std::string data = read_file(area_ + ".sqd");
  ProgramRun repaired = run_area_tool({"repair", area_}, dir_.path());
  EXPECT_EQ(repaired.status, 0);
  EXPECT_EQ(repaired.out, "the area is sound; nothing changed\n");
  EXPECT_EQ(read_file(area_ + ".sqd"), data);
  const std::string msg = dir_.file("msg");
  make_area(msg, AREA_MSG, {Letter()});
  EXPECT_EQ(run_area_tool({"repair", msg}, dir_.path()).status, 3);
}

// A base header that claims far more messages than the files hold is
// refused when the area opens, before anything is sized or looped by it;
// check names the fault and repair rebuilds the area.
TEST_F(JournalTool, CountTheFilesCannotHoldIsRefused) {
  uint8_t image[4];
  put_u32(image, 0x7FFFFFFF);
  patch_bytes(area_ + ".sqd", BASE_MESSAGE_COUNT, image, sizeof image);
  ProgramRun listed = run_area_tool({"list", area_}, dir_.path());
  EXPECT_EQ(listed.status, 2);
  EXPECT_EQ(listed.out, "");
  EXPECT_LT(listed.err.size(), 200u) << listed.err;
  EXPECT_EQ(run_area_tool({"check", area_}, dir_.path()).status, 1);
  EXPECT_EQ(run_area_tool({"repair", area_}, dir_.path()).status, 0);
  listed = run_area_tool({"list", area_}, dir_.path());
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(split_lines(listed.out).size(), 4u) << listed.out;
}

// Check reads the area under its lock: beside processes that post all the
// while, it never sees a post half made. QUILLET_CHECK_RUNS raises the
// number of checks (and QUILLET_CHECK_WRITERS the posting processes) for a
// longer run than the suite's.
TEST(CheckBesideWriters, NoFalseReports) {
  const char* runs_text = std::getenv("QUILLET_CHECK_RUNS");
  const char* writers_text = std::getenv("QUILLET_CHECK_WRITERS");
  const int runs = runs_text != nullptr ? std::atoi(runs_text) : 40;
  const int writers = writers_text != nullptr ? std::atoi(writers_text) : 8;
  TempDir dir;
  const std::string area = dir.file("busy");
  make_area(area, AREA_SQUISH, {Letter()});
  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Posts until the test is done with it (at most a minute).
      for (int post = 0; post < 100000; ++post) {
        AreaHandle* handle = open_test_area(area, AREA_SQUISH);
        if (handle == nullptr) _exit(2);
        Letter letter;
        letter.subject = "writer " + std::to_string(w);
        letter.text = std::string(50 + (w * 37 + post * 11) % 900, 'w') + "\r";
        MessageHandle* m =
            handle->operations->open_message(handle, OPEN_CREATE, 0);
        MessageHeader header = letter_header(letter);
        const auto n = static_cast<uint32_t>(letter.text.size());
        if (m == nullptr ||
            handle->operations->write_message(m, 0, &header,
                                              letter.text.data(), n, n, 0,
                                              nullptr) != 0) {
          _exit(3);
        }
        handle->operations->close_message(m);
        handle->operations->close_area(handle);
        // A moment between posts, as posting jobs have: the lock is free
        // now and then for check to take.
        usleep(2000);
      }
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  int false_reports = 0;
  for (int run = 0; run < runs; ++run) {
    ProgramRun checked = run_area_tool({"check", area}, dir.path());
    if (checked.out != "ok\n") {
      ++false_reports;
      ADD_FAILURE() << "check " << run << ": " << checked.out << checked.err;
    }
  }
  for (pid_t pid : children) kill(pid, SIGKILL);
  for (pid_t pid : children) {
    const ChildExit end = wait_for_child(pid);
    EXPECT_EQ(end.status, -1) << "a writer stopped by itself: " << end.status;
  }
  RecordProperty("checks", runs);
  RecordProperty("writers", writers);
  RecordProperty("false_reports", false_reports);
}

}  // namespace
}  // namespace quillet::testing
