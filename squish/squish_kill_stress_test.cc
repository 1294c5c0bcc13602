// Random SIGKILLs of the programs that change a Squish area: posts of three
// sizes into an area with a message limit (so that posts purge, and reuse
// the frames purges and kills free) and `quillet-area kill` of a random
// message, each killed at a random moment within its usual running time.
// After every kill the area is opened as the next writer opens it; then it
// must be sound, every message in it whole, and every post that reported
// success present (or gone for a reason: purged by a later post, deleted by
// a kill).
//
// QUILLET_KILLS sets the number of killed programs (the suite runs a few
// dozen; the closing figures come from runs of 1,000).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/robust_test_support.h"
#include "msgbase/msgbase.h"
#include "squish/squish_format.h"
#include "squish/squish_test_support.h"

namespace quillet::robust {
namespace {

constexpr uint32_t LIMIT = 12;

struct Figures {
  int runs = 0;
  int posts_reported = 0, posts_killed = 0;
  int kills_reported = 0, kills_killed = 0;
  int killed_posts_found_whole = 0;
  int journals_left = 0;  // a journal for the next writer to roll back
  int unsound = 0;
  int lost = 0;
  std::string text() const {
    return std::to_string(runs) + " programs killed at random: " +
           std::to_string(posts_reported) + " posts reported, " +
           std::to_string(posts_killed) + " posts killed (" +
           std::to_string(killed_posts_found_whole) + " of them stored whole), " +
           std::to_string(kills_reported) + " kills reported, " +
           std::to_string(kills_killed) + " kills killed; " +
           std::to_string(journals_left) + " journals left to roll back; " +
           "areas unsound after " +
           "the next writer: " + std::to_string(unsound) +
           "; reported posts lost: " + std::to_string(lost);
  }
};

TEST(SquishKillStress, EveryKilledProgramLeavesASoundAreaAndNothingReportedLost) {
  const std::optional<std::string> tool = area_tool();
  ASSERT_TRUE(tool.has_value()) << "the area tool is not built";
  TempDir tmp;
  const std::string area = tmp.file("area");
  ASSERT_TRUE(make_squish_area(area));
  {
    std::vector<uint8_t> data = squish_test::read_bytes(area + ".sqd");
    SquishBaseHeader base = squish_test::base_of(data);
    base.message_limit = LIMIT;
    encode_base_header(base, data.data());
    squish_test::write_bytes(area + ".sqd", data);
  }
  // Three sizes of contents, and the text each is stored as, learnt from a
  // post into a scratch area.
  const std::vector<std::string> contents = three_sizes_of_contents(tmp);
  const std::vector<std::string> stored_text =
      stored_texts(tmp.file("scratch"), Store::SQUISH, contents);
  ASSERT_EQ(stored_text.size(), contents.size());

  // The usual running time of a post, to spread the kills over it.
  KillWindow window(
      usual_running_time(post_command(area, true, contents[2], "timing")));

  std::mt19937 random(20261220);
  std::map<std::string, size_t> size_of;     // subject -> contents used
  std::set<std::string> reported;            // posts that reported success
  std::set<std::string> may_be_gone;         // killed by a kill, or maybe
  Figures figures;
  const int runs = kills_to_run(40);
  for (int run = 0; run < runs; ++run) {
    std::string problem;
    auto before = read_area(area, true, &problem);
    ASSERT_TRUE(before) << problem;
    const bool killing = !before->empty() && random() % 4 == 0;
    std::vector<std::string> args;
    std::string target;
    std::string subject;
    if (killing) {
      const size_t n = random() % before->size();
      target = field((*before)[n].header.subject, 72);
      args = {*tool, "kill", area, std::to_string(n + 1)};
    } else {
      subject = "post " + std::to_string(run);
      size_of[subject] = random() % contents.size();
      args = post_command(area, true, contents[size_of[subject]], subject);
    }
    const std::optional<RunResult> killed = run_and_kill(args, window.pick(random));
    ASSERT_TRUE(killed) << "cannot start " << args[0];
    const RunResult& r = *killed;
    const bool done = r.status == 0;
    window.ran(done);
    ++figures.runs;
    if (killing) {
      ++(done ? figures.kills_reported : figures.kills_killed);
      may_be_gone.insert(target);
    } else {
      ++(done ? figures.posts_reported : figures.posts_killed);
      if (done) {
        EXPECT_NE(r.output.find(" => "), std::string::npos) << r.output;
        reported.insert(subject);
      }
    }

    if (file_exists(area + ".sqj")) ++figures.journals_left;
    const std::string writer = squish_test::open_as_writer(area);
    EXPECT_EQ(writer, "") << "run " << run;
    std::string unsound = squish_test::area_faults(area);
    if (unsound.empty() && run % 8 == 0) unsound = check_area(area, true);
    if (!writer.empty() || !unsound.empty()) {
      ++figures.unsound;
      ADD_FAILURE() << "run " << run << ": " << unsound;
      break;
    }

    auto now = read_area(area, true, &problem);
    ASSERT_TRUE(now) << problem;
    // Every message whole, in the order posted; what purges removed are the
    // oldest, so every reported post older than the oldest one left may be
    // gone, and none newer.
    std::set<std::string> present;
    for (const StoredMessage& m : *now) {
      const std::string s = field(m.header.subject, 72);
      present.insert(s);
      auto size = size_of.find(s);
      if (size != size_of.end()) {
        EXPECT_EQ(m.text, stored_text[size->second])
            << s << " is stored cut (" << m.text.size() << " bytes)";
      }
    }
    if (!killing && !done && present.count(subject) != 0) {
      ++figures.killed_posts_found_whole;
    }
    int oldest = -1;
    for (const StoredMessage& m : *now) {
      const std::string s = field(m.header.subject, 72);
      if (s.rfind("post ", 0) == 0) {
        oldest = std::atoi(s.c_str() + 5);
        break;
      }
    }
    for (auto it = reported.begin(); it != reported.end();) {
      const std::string& s = *it;
      const int number = std::atoi(s.c_str() + 5);
      if (present.count(s) != 0) {
        ++it;
      } else if (may_be_gone.count(s) != 0 || (oldest >= 0 && number < oldest)) {
        it = reported.erase(it);  // deleted by a kill, or purged
      } else {
        ++figures.lost;
        ADD_FAILURE() << "run " << run << ": " << s
                      << " reported success and is gone";
        it = reported.erase(it);
      }
    }
  }
  std::printf("%s\n", figures.text().c_str());
  RecordProperty("figures", figures.text());
  EXPECT_EQ(figures.unsound, 0);
  EXPECT_EQ(figures.lost, 0);
}

}  // namespace
}  // namespace quillet::robust
