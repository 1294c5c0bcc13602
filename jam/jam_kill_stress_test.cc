// Random SIGKILLs of the programs that change a JAM area: posts of three
// sizes (some answering an earlier message's MSGID), `quillet-area kill` of
// a random live message, `quillet-area hwm` and now and then `quillet-area
// pack`, each killed at a random moment within its usual running time.
// After every kill the area is opened as the next writer opens it (which
// rolls back a journal and finishes or clears a pack); then `quillet-area
// check` and the test-side reader must find it sound, every message must
// read whole, every post that reported success must be there at the number
// it was given (unless a kill deleted it), every kill that reported success
// must have deleted its message, and no number ever changes, a pack's
// included. A killed pack leaves the old files or the packed ones.
//
// One defect is allowed, and counted apart: a post killed after its index
// record and before the area header leaves its message there with
// ActiveMsgs one short (readers walk the index; `check` reports the count).
// `repair` recounts it then, so that such drifts do not pile up.
//
// QUILLET_KILLS sets the number of killed programs (the suite runs a few
// dozen; the closing figures come from runs of 1,000).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fuzz/robust_test_support.h"
#include "jam/jam_test_reader.h"
#include "msgbase/msgbase.h"

namespace quillet::robust {
namespace {

using testing::JamTestArea;
using testing::read_jam_test_area;

enum Program { POST, KILL, HWM, PACK, PROGRAMS };
const char* const PROGRAM_NAMES[PROGRAMS] = {"post", "kill", "hwm", "pack"};

struct Figures {
  int runs = 0;
  int reported[PROGRAMS] = {};
  int killed[PROGRAMS] = {};
  int replies_reported = 0;
  int killed_posts_found = 0;   // killed posts whose message is there, whole
  int killed_kills_done = 0;    // killed kills whose message is deleted
  int packs_left_old = 0;       // killed packs that left the old files
  int packs_left_packed = 0;    // killed packs that left the packed ones
  int journals_left = 0;        // a journal for the next writer to roll back
  int markers_left = 0;         // a pack's marker for the next writer
  int drifts = 0;               // ActiveMsgs one short, recounted by repair
  int unsound = 0;
  int lost = 0;                 // reported posts gone, reported kills undone
  std::string text() const {
    std::string t = std::to_string(runs) + " programs killed at random:";
    for (int p = 0; p < PROGRAMS; ++p) {
      t += std::string(p == 0 ? " " : ", ") + PROGRAM_NAMES[p] + " " +
           std::to_string(reported[p]) + " reported / " +
           std::to_string(killed[p]) + " killed";
    }
    return t + "; " + std::to_string(replies_reported) + " reported replies; " +
           std::to_string(killed_posts_found) + " killed posts stored whole, " +
           std::to_string(killed_kills_done) + " killed kills done, killed packs " +
           "left " + std::to_string(packs_left_old) + " old and " +
           std::to_string(packs_left_packed) + " packed; " +
           std::to_string(journals_left) + " journals and " +
           std::to_string(markers_left) + " pack markers left for the next " +
           "writer; ActiveMsgs drifts " + std::to_string(drifts) +
           "; areas unsound " + std::to_string(unsound) +
           "; reported changes lost " + std::to_string(lost);
  }
};

// The area's files other than .jlr, whose bytes a pack replaces.
std::string packed_files(const std::string& area) {
  return testing::read_file(area + ".jhr") + '\0' +
         testing::read_file(area + ".jdt") + '\0' +
         testing::read_file(area + ".jdx");
}

// Whether the area has the form a pack leaves: no deleted message and no
// header record other than those the index leads to, and no empty slot at
// the start.
bool in_packed_form(const JamTestArea& area) {
  for (const testing::JamTestMessage& m : area.messages) {
    if (!m.empty_slot && !m.live()) return false;
  }
  return area.records.size() == area.live().size() &&
         (area.messages.empty() || !area.messages.front().empty_slot);
}

// The MSGID of a message as --reply takes it ("ADDRESS SERIAL"), from its
// control information; "" when it has none.
std::string msgid_of(const StoredMessage& m) {
  const std::string key = "\x01MSGID: ";
  const size_t at = m.control.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return m.control.substr(from, m.control.find('\x01', from) - from);
}

// `check`'s output and the test-side reader's problems when the only fault
// of each is ActiveMsgs one short of the live messages.
bool only_one_short(const std::string& check_output, const JamTestArea& oracle) {
  const size_t live = oracle.live().size();
  const std::string line = "ActiveMsgs is " +
                           std::to_string(oracle.header.active_msgs) + " but " +
                           std::to_string(live) + " messages are live\n";
  return oracle.header.active_msgs + 1 == live && check_output == line &&
         oracle.problems.size() == 1 &&
         oracle.problems[0] + "\n" == line;
}

TEST(JamKillStress, EveryKilledProgramLeavesASoundAreaAndNothingReportedLost) {
  const std::optional<std::string> found_tool = area_tool();
  ASSERT_TRUE(found_tool.has_value()) << "the area tool is not built";
  const std::string tool = *found_tool;
  TempDir tmp;
  const std::string area = tmp.file("echo");
  ASSERT_TRUE(make_area(area, Store::JAM));
  // Three sizes of contents, and the text each is stored as, learnt from a
  // post into a scratch area.
  const std::vector<std::string> contents = three_sizes_of_contents(tmp);
  const std::vector<std::string> stored_text =
      stored_texts(tmp.file("scratch"), Store::JAM, contents);
  ASSERT_EQ(stored_text.size(), contents.size());

  // The usual running time of each program, to spread its kills over it;
  // the area gets a few messages from it, one of them deleted.
  std::vector<KillWindow> windows;
  windows.emplace_back(
      usual_running_time(post_command(area, Store::JAM, contents[2], "timing")));
  windows.emplace_back(usual_running_time({tool, "kill", area, "1"}, 1));
  windows.emplace_back(usual_running_time({tool, "hwm", area, "2"}));
  windows.emplace_back(usual_running_time({tool, "pack", area}));
  ASSERT_FALSE(::testing::Test::HasFailure());

  std::mt19937 random(20261221);
  std::map<std::string, size_t> size_of = {{"timing", 2}};  // subject -> contents
  std::map<std::string, std::string> reply_of;  // subject -> MSGID answered
  std::map<std::string, uint32_t> number_of;   // subject -> its number
  std::set<std::string> reported;              // posts that reported success
  std::set<uint32_t> deleted;  // by kills that reported success or were seen done
  std::set<uint32_t> marks = {2};              // what the mark may be
  Figures figures;
  const int runs = kills_to_run(40);
  for (int run = 0; run < runs; ++run) {
    std::string problem;
    auto before = read_area(area, Store::JAM, &problem);
    ASSERT_TRUE(before) << problem;
    const uint32_t choice = random() % 32;
    Program program = POST;
    if (choice < 2) program = PACK;
    else if (choice < 6) program = HWM;
    else if (choice < 13 && !before->empty()) program = KILL;
    std::vector<std::string> args;
    std::string subject, answered, files_before;
    uint32_t target = 0;
    if (program == POST) {
      subject = "post " + std::to_string(run);
      size_of[subject] = random() % contents.size();
      args = post_command(area, Store::JAM, contents[size_of[subject]], subject);
      if (!before->empty() && random() % 3 == 0) {
        answered = msgid_of((*before)[random() % before->size()]);
        EXPECT_NE(answered, "") << "a message without a MSGID";
        reply_of[subject] = answered;
        args.push_back("--reply");
        args.push_back(answered);
      }
    } else if (program == KILL) {
      target = (*before)[random() % before->size()].number;
      args = {tool, "kill", area, std::to_string(target)};
    } else if (program == HWM) {
      const uint32_t highest = before->empty() ? 0 : before->back().number;
      target = static_cast<uint32_t>(random() % (highest + 1));
      args = {tool, "hwm", area, std::to_string(target)};
    } else {
      files_before = packed_files(area);
      args = {tool, "pack", area};
    }
    const std::optional<RunResult> ended =
        run_and_kill(args, windows[program].pick(random));
    ASSERT_TRUE(ended) << "cannot start " << args[0];
    const RunResult& r = *ended;
    // A post or pack killed after it printed what it did has done it.
    const bool done =
        r.status == 0 ||
        (program == POST && r.output.find(" => ") != std::string::npos) ||
        (program == PACK && r.output.rfind("kept ", 0) == 0);
    windows[program].ran(done);
    ++figures.runs;
    ++(done ? figures.reported[program] : figures.killed[program]);
    if (r.status != 0 && r.signal != SIGKILL) {
      ADD_FAILURE() << "run " << run << ": " << PROGRAM_NAMES[program]
                    << " failed without being killed: status " << r.status
                    << ", output: " << r.output;
    }
    if (program == POST && done) {
      const size_t arrow = r.output.find(" => ");
      EXPECT_NE(arrow, std::string::npos) << r.output;
      if (arrow != std::string::npos) {
        number_of[subject] =
            static_cast<uint32_t>(std::stoul(r.output.substr(arrow + 4)));
      }
      reported.insert(subject);
      if (!answered.empty()) ++figures.replies_reported;
    }
    if (program == KILL && done) deleted.insert(target);
    if (program == HWM) {
      if (done) marks.clear();
      marks.insert(target);
    }

    // The next writer.
    if (fs::exists(area + ".jhj")) ++figures.journals_left;
    if (fs::exists(area + ".jhr.packed")) ++figures.markers_left;
    const std::string writer = open_as_writer(area, Store::JAM);
    EXPECT_EQ(writer, "") << "run " << run;
    EXPECT_FALSE(fs::exists(area + ".jhj")) << "run " << run;
    EXPECT_FALSE(fs::exists(area + ".jhr.packed")) << "run " << run;

    // Sound, by check and by the test-side reader, but for the one defect
    // allowed after a killed post.
    RunResult checked = run_program({tool, "check", area});
    JamTestArea oracle = read_jam_test_area(area);
    if (checked.status != 0 && program == POST && !done &&
        only_one_short(checked.output, oracle)) {
      ++figures.drifts;
      RunResult repaired = run_program({tool, "repair", area});
      EXPECT_EQ(repaired.status, 0) << repaired.output;
      checked = run_program({tool, "check", area});
      oracle = read_jam_test_area(area);
    }
    if (!writer.empty() || checked.status != 0 || checked.output != "ok\n" ||
        !oracle.sound()) {
      ++figures.unsound;
      ADD_FAILURE() << "run " << run << " (" << PROGRAM_NAMES[program]
                    << (done ? ", reported" : ", killed") << "): check says "
                    << checked.output << "the test-side reader says\n"
                    << oracle.report();
      break;
    }

    // Every message whole, at the number it has had since it was first seen.
    auto now = read_area(area, Store::JAM, &problem);
    ASSERT_TRUE(now) << problem;
    std::map<uint32_t, std::string> live;  // number -> subject
    for (const StoredMessage& m : *now) {
      const std::string s = field(m.header.subject, 72);
      live[m.number] = s;
      auto size = size_of.find(s);
      if (size != size_of.end()) {
        EXPECT_EQ(m.text, stored_text[size->second])
            << "run " << run << ": " << s << " is stored cut (" << m.text.size()
            << " bytes)";
      }
      if (auto answer = reply_of.find(s); answer != reply_of.end()) {
        EXPECT_NE(m.control.find("\x01REPLY: " + answer->second), std::string::npos)
            << "run " << run << ": " << s << " lost its REPLY";
      }
      if (s.rfind("post ", 0) != 0) continue;
      auto [known, first_seen] = number_of.emplace(s, m.number);
      EXPECT_EQ(known->second, m.number)
          << "run " << run << ": " << s << " changed its number";
      if (first_seen && s == subject && !done) ++figures.killed_posts_found;
    }
    // A killed kill did its work or none of it; from now on that is known.
    if (program == KILL && !done && live.count(target) == 0) {
      ++figures.killed_kills_done;
      deleted.insert(target);
    }
    for (auto it = reported.begin(); it != reported.end();) {
      const uint32_t n = number_of[*it];
      if (live.count(n) != 0 && live[n] == *it) {
        ++it;
      } else if (deleted.count(n) != 0) {
        it = reported.erase(it);  // deleted by a kill
      } else {
        ++figures.lost;
        ADD_FAILURE() << "run " << run << ": " << *it
                      << " reported success and is gone";
        it = reported.erase(it);
      }
    }
    for (auto it = deleted.begin(); it != deleted.end();) {
      if (live.count(*it) == 0) {
        ++it;
        continue;
      }
      ++figures.lost;
      ADD_FAILURE() << "run " << run << ": message " << *it
                    << " was deleted and is there again";
      it = deleted.erase(it);
    }
    if (program == PACK) {
      std::map<uint32_t, std::string> live_before;
      for (const StoredMessage& m : *before) {
        live_before[m.number] = field(m.header.subject, 72);
      }
      EXPECT_EQ(live, live_before) << "run " << run << ": the pack changed the messages";
      const bool old = packed_files(area) == files_before;
      const bool packed = in_packed_form(oracle);
      EXPECT_TRUE(old || packed)
          << "run " << run << ": a pack left neither the old files nor packed ones";
      if (done) {
        EXPECT_TRUE(packed) << "run " << run << ": a reported pack left a deleted "
                            << "message or a stale header";
      } else if (old) {
        ++figures.packs_left_old;
      } else if (packed) {
        ++figures.packs_left_packed;
      }
    }
    uint32_t mark = 0;
    {
      ApiSettings settings;
      settings.default_zone = 2;
      api_open(settings);
      AreaHandle* handle = area_open(area.c_str(), AREA_OPEN_EXISTING, AREA_JAM);
      ASSERT_NE(handle, nullptr) << "api_error " << api_error;
      mark = handle->operations->get_high_water(handle);
      handle->operations->close_area(handle);
    }
    EXPECT_EQ(marks.count(mark), 1u) << "run " << run << ": the mark is " << mark;
    // A mark that a killed program may have set or not is now known.
    marks = {mark};
  }
  std::printf("%s\n", figures.text().c_str());
  RecordProperty("figures", figures.text());
  EXPECT_EQ(figures.unsound, 0);
  EXPECT_EQ(figures.lost, 0);
  // The kills must land everywhere: some programs of every kind end, and
  // some are killed.
  if (runs >= 40) {
    EXPECT_GT(figures.reported[POST], 0);
    EXPECT_GT(figures.killed[POST], 0);
  }
}

}  // namespace
}  // namespace quillet::robust
