// Many posts at once from one address, as batch jobs make them: 32 processes
// post 50 messages each into one Squish area and 50 each into one *.MSG
// area, all at the same time and with one serial file. Every one of the
// 3,200 messages must carry a MSGID of its own, or the network would drop
// all but the first of each pair.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "composer/program_support.h"
#include "msgbase/msgbase.h"

namespace quillet {
namespace {

using testing::ProgramOptions;
using testing::ProgramRun;
using testing::read_file;
using testing::TempDir;

constexpr int PROCESSES = 32;
constexpr int POSTS_EACH = 50;  // into each of the two areas

// The MSGID entry of a control buffer or of a *.MSG file's kludge lines.
std::string msgid_of(const std::string& text) {
  const size_t start = text.find("\x01MSGID: ");
  if (start == std::string::npos) return "";
  const size_t end = text.find_first_of("\x01\r", start + 1);
  return text.substr(start + 1, end == std::string::npos ? std::string::npos
                                                          : end - start - 1);
}

std::vector<std::string> squish_msgids(const std::string& name) {
  std::vector<std::string> msgids;
  AreaHandle* area = area_open(name.c_str(), AREA_OPEN_EXISTING, AREA_SQUISH);
  EXPECT_NE(area, nullptr);
  if (area == nullptr) return msgids;
  const AreaOperations& ops = *area->operations;
  for (uint32_t n = 1; n <= area->message_count; ++n) {
    MessageHandle* message = ops.open_message(area, OPEN_READ, n);
    EXPECT_NE(message, nullptr) << n;
    if (message == nullptr) continue;
    std::vector<char> control(ops.get_control_length(message) + 1, '\0');
    ops.read_message(message, nullptr, 0, 0, nullptr,
                     static_cast<uint32_t>(control.size()), control.data());
    msgids.push_back(msgid_of(control.data()));
    ops.close_message(message);
  }
  ops.close_area(area);
  return msgids;
}

std::vector<std::string> msg_msgids(const std::string& directory) {
  std::vector<std::string> msgids;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    msgids.push_back(msgid_of(read_file(entry.path().string())));
  }
  return msgids;
}

TEST(MsgidConcurrency, EveryPostOfABatchHasItsOwnMsgid) {
  TempDir dir;
  const std::string squish = dir.file("echo");
  AreaHandle* made = area_open(squish.c_str(), AREA_CREATE, AREA_SQUISH);
  ASSERT_NE(made, nullptr);
  ASSERT_EQ(made->operations->close_area(made), 0);
  ASSERT_EQ(mkdir(dir.file("netmail").c_str(), 0700), 0);
  dir.write("note.txt", "One of many.\n");
  const std::string serial_file = dir.file("msgid-serial");

  std::vector<pid_t> workers;
  for (int w = 0; w < PROCESSES; ++w) {
    const pid_t worker = fork();
    if (worker == 0) {
      // Each worker keeps its captured output apart from the others'.
      const std::string scratch = dir.file("w" + std::to_string(w));
      mkdir(scratch.c_str(), 0700);
      ProgramOptions options;
      options.directory = dir.path();
      options.environment = {"QUILLET_SERIAL_FILE=" + serial_file};
      for (int i = 0; i < POSTS_EACH; ++i) {
        for (const std::vector<std::string>& area :
             {std::vector<std::string>{"-$", "-D" + squish},
              std::vector<std::string>{"-D" + dir.file("netmail")}}) {
          std::vector<std::string> args = {"--quiet", "-S2:250/10",
                                           "-Cnote.txt"};
          args.insert(args.end(), area.begin(), area.end());
          const ProgramRun run = testing::run_captured(QUILLET_PROGRAM, args,
                                                       scratch, options);
          if (run.status != 0 || !run.out.empty()) {
            fprintf(stderr, "worker %d post %d: status %d: %s\n", w, i,
                    run.status, run.out.c_str());
            _exit(1);
          }
        }
      }
      _exit(0);
    }
    ASSERT_GT(worker, 0);
    workers.push_back(worker);
  }
  for (pid_t worker : workers) {
    EXPECT_EQ(testing::wait_for_child(worker).status, 0);
  }

  std::vector<std::string> all = squish_msgids(squish);
  EXPECT_EQ(all.size(), size_t{PROCESSES * POSTS_EACH});
  const std::vector<std::string> msg = msg_msgids(dir.file("netmail"));
  EXPECT_EQ(msg.size(), size_t{PROCESSES * POSTS_EACH});
  all.insert(all.end(), msg.begin(), msg.end());
  std::set<std::string> distinct;
  for (const std::string& msgid : all) {
    EXPECT_EQ(msgid.rfind("MSGID: 2:250/10.0 ", 0), 0u) << msgid;
    EXPECT_EQ(msgid.size(), 26u) << msgid;
    distinct.insert(msgid);
  }
  EXPECT_EQ(distinct.size(), size_t{2 * PROCESSES * POSTS_EACH});
}

}  // namespace
}  // namespace quillet
