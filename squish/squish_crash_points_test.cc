// Every operation that changes a Squish area, crashed at each of its system
// calls that changes a file (also with the writes since the last fsync
// lost, as in a power loss, and with the write at the crash cut short), and
// failed with EIO and with ENOSPC at each of its calls. After a crash the area is opened as the next writer opens it
// (which rolls back a journal and clears an unfinished append); then the
// tool's check and the test's own reader of the files must both find it
// sound, holding the state before the operation or the state after it.
// After a failed call the area must be sound as the failure left it, and
// the operation's result must say what happened: success only with the
// state after.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "msgbase/coding.h"
#include "msgbase/msgbase.h"
#include "msgbase/stores.h"
#include "squish/squish_area.h"
#include "squish/squish_format.h"
#include "squish/squish_limits.h"
#include "platform/rollback_journal.h"
#include "squish/squish_test_support.h"
#include "testing/fault_injection.h"
#include "testing/test_support.h"

namespace quillet::squish_test {
namespace {

using testing::FaultRun;
using testing::Figures;
using testing::Scenario;

// ---- operations, run in the child: 0 when every call said success -------

AreaHandle* open_area(const std::string& name) {
  ApiSettings settings;
  settings.default_zone = 2;
  api_open(settings);
  return area_open(name.c_str(), AREA_OPEN_EXISTING, AREA_SQUISH);
}

std::string text_for(const std::string& subject, size_t length) {
  std::string text = subject + ":";
  while (text.size() < length) text += static_cast<char>('a' + text.size() % 26);
  text.resize(length);
  return text;
}

// One message written as the composer writes it, into number (0: new).
int write_one(AreaHandle* area, uint32_t number, const std::string& subject,
              size_t length) {
  const AreaOperations& ops = *area->operations;
  MessageHandle* m = ops.open_message(area, OPEN_CREATE, number);
  if (m == nullptr) return 1;
  const MessageHeader header = header_to("Bob Receiver", subject.c_str());
  const std::string text = text_for(subject, length);
  const std::string control = "\x01MSGID: 2:250/10 " + subject;
  const int written = ops.write_message(
      m, 0, &header, text.data(), static_cast<uint32_t>(text.size()),
      static_cast<uint32_t>(text.size()),
      static_cast<uint32_t>(control.size()), control.c_str());
  const int closed = ops.close_message(m);
  return written == 0 && closed == 0 ? 0 : 2;
}

// Opens the area, runs `body` on it, closes it: 0 when all of it succeeded.
int with_area(const std::string& name,
              const std::function<int(AreaHandle*)>& body) {
  AreaHandle* area = open_area(name);
  if (area == nullptr) return 10;
  const int result = body(area);
  const int closed = area->operations->close_area(area);
  return result != 0 ? result : closed == 0 ? 0 : 11;
}

// ---- what the area holds ---------------------------------------------------

std::string tool_check(const std::string& name) {
  const std::string tool = std::string(QUILLET_BINARY_DIR) + "/tools/quillet-area";
  if (access(tool.c_str(), X_OK) != 0) return "";
  const testing::ProgramRun run = testing::run_captured(
      tool, {"check", name, "--squish"}, testing::TempDir().path());
  if (run.status == 0 && run.out == "ok\n") return "";
  return "quillet-area check: status " + std::to_string(run.status) + ": " +
         run.out + run.err;
}

class SquishCrashPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.file("area");
    ASSERT_EQ(mkdir(dir_.c_str(), 0777), 0);
    name_ = dir_ + "/a";
  }

  // A new area with `count` messages of alternating lengths, and `setup`
  // run on it afterwards; its files become the state before every point.
  void make_area(int count, uint32_t limit,
                 const std::function<void(AreaHandle*)>& setup = nullptr) {
    ApiSettings settings;
    settings.default_zone = 2;
    api_open(settings);
    AreaHandle* area = area_open(name_.c_str(), AREA_CREATE, AREA_SQUISH);
    ASSERT_NE(area, nullptr);
    for (int i = 1; i <= count; ++i) {
      ASSERT_EQ(write_one(area, 0, "m" + std::to_string(i), i % 2 ? 100 : 300),
                0);
    }
    if (setup) setup(area);
    ASSERT_EQ(area->operations->close_area(area), 0);
    if (limit != 0) {
      std::vector<uint8_t> data = read_bytes(name_ + ".sqd");
      SquishBaseHeader base = base_of(data);
      base.message_limit = limit;
      encode_base_header(base, data.data());
      write_bytes(name_ + ".sqd", data);
    }
    ASSERT_EQ(area_faults(name_), "");
    image_ = testing::capture_directory(dir_);
    before_ = raw_state(name_);
  }

  // The state the operation leaves when nothing goes wrong.
  RawState reference(const std::function<int()>& operation) {
    testing::restore_directory(dir_, image_);
    const FaultRun run = testing::count_calls(operation);
    EXPECT_TRUE(run.returned && run.result == 0)
        << "the operation fails without a fault: " << run.result;
    EXPECT_EQ(area_faults(name_), "");
    return raw_state(name_);
  }

  // Which of the states the area holds; "other" fails the test.
  std::string which(const std::map<std::string, RawState>& states) const {
    const RawState now = raw_state(name_);
    for (const auto& [label, state] : states) {
      if (now == state) return label;
    }
    ADD_FAILURE() << "the area holds " << now.describe() << "; before: "
                  << before_.describe();
    return "other";
  }

  std::string sound() const {
    std::string faults = area_faults(name_);
    if (!faults.empty()) return "the test's reader: " + faults;
    return tool_check(name_);
  }

  // Runs every enumeration on the operation; `states` are the states a
  // crash may leave besides before and after (a batch's commit points), and
  // `failed_states` those a failed call may leave besides those.
  void enumerate(const std::string& what, const std::function<int()>& operation,
                 std::map<std::string, RawState> states = {},
                 std::map<std::string, RawState> failed_states = {}) {
    states["after"] = reference(operation);
    states["before"] = before_;
    ASSERT_NE(states["after"], before_) << "the operation changes nothing";
    failed_states.insert(states.begin(), states.end());
    Scenario crash;
    crash.name = what;
    crash.prepare = [&] { testing::restore_directory(dir_, image_); };
    crash.operation = operation;
    crash.verify = [&](const FaultRun& run) -> std::string {
      const std::string writer = open_as_writer(name_);
      EXPECT_EQ(writer, "") << "the next writer";
      EXPECT_EQ(sound(), "");
      EXPECT_FALSE(Platform::standard().entry_exists(name_ + ".sqj"))
          << "the journal is left";
      const std::string state = which(states);
      if (run.returned && run.result == 0) {
        EXPECT_EQ(state, "after") << "a success that did not stay";
      }
      return state;
    };
    Scenario failure = crash;
    failure.verify = [&](const FaultRun& run) -> std::string {
      // As the failure left it, before any other writer came.
      EXPECT_EQ(sound(), "");
      const std::string state = which(failed_states);
      const bool succeeded = run.returned && run.result == 0;
      if (succeeded) {
        EXPECT_EQ(state, "after") << "success reported for " << state;
      }
      EXPECT_EQ(open_as_writer(name_), "") << "the next writer";
      return (succeeded ? "succeeded, " : "failed, ") + state;
    };
    // A full disk stays full: every later call that needs room fails too,
    // so undoing may fail as well; the next writer (given room) must find
    // the area sound all the same.
    Scenario full = crash;
    full.verify = [&](const FaultRun& run) -> std::string {
      const std::string state = crash.verify(run);
      const bool succeeded = run.returned && run.result == 0;
      return (succeeded ? "succeeded, " : "failed, ") + state;
    };
    std::vector<Figures> all;
    all.push_back(testing::enumerate_crashes(crash));
    testing::CrashOptions power;
    power.power_loss = true;
    all.push_back(testing::enumerate_crashes(crash, power));
    // A write killed part way, as Linux leaves one that gets SIGKILL
    // between two pages: the journal must still undo it.
    testing::CrashOptions torn;
    torn.torn_write = true;
    all.push_back(testing::enumerate_crashes(crash, torn));
    all.push_back(testing::enumerate_failures(failure, EIO));
    all.push_back(testing::enumerate_failures(failure, ENOSPC));
    all.push_back(testing::enumerate_failures(full, ENOSPC, true));
    for (const Figures& f : all) {
      std::printf("%s\n", f.text().c_str());
      RecordProperty(f.kind, f.text());
    }
  }

  TempDir tmp_;
  std::string dir_;
  std::string name_;
  testing::DirectoryImage image_;
  RawState before_;
};

TEST_F(SquishCrashPoints, Post) {
  make_area(3, 0);
  enumerate("post", [this] {
    return with_area(name_, [](AreaHandle* a) { return write_one(a, 0, "new", 200); });
  });
}

TEST_F(SquishCrashPoints, PostIntoAFreeFrame) {
  make_area(4, 0, [](AreaHandle* a) { a->operations->kill_message(a, 2); });
  enumerate("post into a free frame", [this] {
    return with_area(name_, [](AreaHandle* a) { return write_one(a, 0, "new", 200); });
  });
}

TEST_F(SquishCrashPoints, PostIntoJoinedFreeFrames) {
  make_area(4, 0, [](AreaHandle* a) {
    a->operations->kill_message(a, 2);
    a->operations->kill_message(a, 2);  // the frame right behind it
  });
  enumerate("post into joined free frames", [this] {
    return with_area(name_, [](AreaHandle* a) { return write_one(a, 0, "new", 390); });
  });
}

TEST_F(SquishCrashPoints, PostWithPurge) {
  make_area(3, 3);
  enumerate("post with purge", [this] {
    return with_area(name_, [](AreaHandle* a) { return write_one(a, 0, "new", 100); });
  });
}

// An index of several 512-byte blocks, whose shift the journal keeps as a
// checksum and a few bytes a block: a purge moves the whole of it, a kill
// in the middle the part from a record inside a block on.
TEST_F(SquishCrashPoints, PurgeAndKillInALargeIndex) {
  struct Case {
    const char* what;
    uint32_t limit;
    int (*operation)(AreaHandle*);
  };
  const Case cases[] = {
      {"post with purge, 200 messages", 200,
       [](AreaHandle* a) { return write_one(a, 0, "new", 100); }},
      {"kill of message 30 of 200", 0,
       [](AreaHandle* a) { return a->operations->kill_message(a, 30) == 0 ? 0 : 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_area(200, c.limit);
    enumerate(c.what, [this, &c] { return with_area(name_, c.operation); });
  }
}

TEST_F(SquishCrashPoints, Replace) {
  make_area(4, 0);
  enumerate("replace", [this] {
    return with_area(name_, [](AreaHandle* a) { return write_one(a, 2, "new", 500); });
  });
}

TEST_F(SquishCrashPoints, Kill) {
  make_area(4, 0, [](AreaHandle* a) { a->operations->kill_message(a, 4); });
  enumerate("kill", [this] {
    return with_area(name_, [](AreaHandle* a) {
      return a->operations->kill_message(a, 2) == 0 ? 0 : 1;
    });
  });
}

// The limit command's change: one base-header write under the record lock,
// so a crash leaves the old pair or the new one and every message intact.
TEST_F(SquishCrashPoints, MessageLimit) {
  make_area(3, 0, [](AreaHandle* a) { squish_set_limits(a, 10, 3); });
  enumerate("message limit", [this] {
    return with_area(name_, [](AreaHandle* a) {
      return squish_set_limits(a, 5, 1) == 0 ? 0 : 1;
    });
  });
}

TEST_F(SquishCrashPoints, HighWaterMark) {
  make_area(3, 0);
  enumerate("hwm", [this] {
    return with_area(name_, [](AreaHandle* a) {
      return a->operations->set_high_water(a, 2) == 0 ? 0 : 1;
    });
  });
}

// A batch is not one change: each kill is committed when it is made, with
// the posts before it, so a crash may also leave the state at that point.
// A batch stops at its first failed step and unlocks, which writes the
// posts before it: a failure may leave any of the steps' states.
TEST_F(SquishCrashPoints, LockedBatch) {
  make_area(3, 0);
  auto batch = [this](int steps) {
    return with_area(name_, [steps](AreaHandle* a) {
      const AreaOperations& ops = *a->operations;
      if (ops.lock_area(a) != 0) return 1;
      int failed = 0;
      for (int step = 1; step <= steps && failed == 0; ++step) {
        switch (step) {
          case 1: failed = write_one(a, 0, "b1", 100); break;
          case 2: failed = write_one(a, 0, "b2", 300); break;
          case 3: failed = ops.kill_message(a, 1) == 0 ? 0 : 4; break;
          case 4: failed = write_one(a, 0, "b3", 100); break;
        }
      }
      if (ops.unlock_area(a) != 0 && failed == 0) failed = 8;
      return failed;
    });
  };
  std::map<std::string, RawState> states;
  states["at the kill"] = reference([&] { return batch(3); });
  std::map<std::string, RawState> failed_states;
  failed_states["after b1"] = reference([&] { return batch(1); });
  failed_states["after b2"] = reference([&] { return batch(2); });
  enumerate("lock/unlock batch", [&] { return batch(4); }, states,
            failed_states);
}

// A batch that outgrows the cached index: at the post that no longer fits,
// the copy is written back and the lock given up, and that post and the
// ones after it are written as plain appends. A crash or a failure may also
// leave the state of the write-back, which holds the posts before it.
TEST_F(SquishCrashPoints, LockedBatchPastTheCachedIndex) {
  make_area(3, 0);
  constexpr int ROOM = INDEX_GROWTH / INDEX_RECORD_SIZE;  // records that fit
  auto batch = [this](int posts) {
    return with_area(name_, [posts](AreaHandle* a) {
      squish_core(a)->options().index_cache_limit =
          3 * INDEX_RECORD_SIZE + INDEX_GROWTH + 1;
      const AreaOperations& ops = *a->operations;
      if (ops.lock_area(a) != 0) return 1;
      int failed = 0;
      for (int i = 0; i < posts && failed == 0; ++i) {
        failed = write_one(a, 0, "p" + std::to_string(i), 40);
      }
      // The post that does not fit leaves the area unlocked.
      if (a->locked && ops.unlock_area(a) != 0 && failed == 0) failed = 8;
      return failed;
    });
  };
  std::map<std::string, RawState> states;
  states["at the write-back"] = reference([&] { return batch(ROOM); });
  states["after the first append"] = reference([&] { return batch(ROOM + 1); });
  std::map<std::string, RawState> failed_states;
  for (int posts = 1; posts < ROOM; ++posts) {
    failed_states["after " + std::to_string(posts)] =
        reference([&] { return batch(posts); });
  }
  enumerate("batch past the cached index", [&] { return batch(ROOM + 2); },
            states, failed_states);
}

// A batch whose frames outgrow a small write-behind: it writes them out
// when the next frame does not fit (two frames at a time, the second linked
// inside it, the first from the tail on disk), and the rest at unlock. A
// write-out that fails fails the post that needed the room; the batch then
// stops and unlocks, which tries it again: a failure may leave the state
// after any number of posts.
TEST_F(SquishCrashPoints, LockedBatchThroughTheWriteBehind) {
  make_area(3, 0);
  constexpr int POSTS = 5;
  auto batch = [this](int posts) {
    return with_area(name_, [posts](AreaHandle* a) {
      const AreaOperations& ops = *a->operations;
      if (ops.lock_area(a) != 0) return 1;
      squish_core(a)->set_write_behind_size(1000);
      int failed = 0;
      for (int i = 0; i < posts && failed == 0; ++i) {
        failed = write_one(a, 0, "w" + std::to_string(i), 100);
      }
      if (ops.unlock_area(a) != 0 && failed == 0) failed = 8;
      return failed;
    });
  };
  std::map<std::string, RawState> failed_states;
  for (int posts = 1; posts < POSTS; ++posts) {
    failed_states["after " + std::to_string(posts)] =
        reference([&] { return batch(posts); });
  }
  enumerate("batch through the write-behind", [&] { return batch(POSTS); }, {},
            failed_states);
}

// Repair rewrites a damaged area through the journal after copying its
// files: a crash leaves the damaged files as they were (a journal beside
// them, which the next writer rolls back) or the repaired area.
TEST_F(SquishCrashPoints, Repair) {
  make_area(4, 0, [](AreaHandle* a) { a->operations->kill_message(a, 2); });
  std::vector<uint8_t> data = read_bytes(name_ + ".sqd");
  const SquishBaseHeader base = base_of(data);
  put_u32(data.data() + BASE_MESSAGE_COUNT, 0);
  put_u32(data.data() + base.message_chain_tail, 0x58585858);  // no frame id
  write_bytes(name_ + ".sqd", data);
  image_ = testing::capture_directory(dir_);
  const std::vector<uint8_t> damaged_data = read_bytes(name_ + ".sqd");
  const std::vector<uint8_t> damaged_index = read_bytes(name_ + ".sqi");
  auto operation = [this] {
    RepairReport report;
    std::string error;
    return squish_repair_area(name_.c_str(), &report, &error) == 0 ? 0 : 1;
  };
  const RawState after = reference(operation);
  ASSERT_EQ(after.messages.size(), 2u);

  // The next writer's recovery, then which state the files hold.
  auto verify = [&](const FaultRun& run) -> std::string {
    Recovery recovery = Recovery::FAILED;
    {
      Platform& platform = Platform::standard();
      Result<File> index = platform.open(name_ + ".sqi", FILE_READ_WRITE);
      Result<File> data = platform.open(name_ + ".sqd", FILE_READ_WRITE);
      if (index.ok() && data.ok()) {
        const std::vector<ChangedFile> files = {{"a.sqi", &*index},
                                                {"a.sqd", &*data}};
        recovery = recover_journal(platform, name_ + ".sqj", files).result;
      }
    }
    EXPECT_NE(recovery, Recovery::MISMATCH);
    EXPECT_NE(recovery, Recovery::FAILED);
    std::string state = "other";
    if (read_bytes(name_ + ".sqd") == damaged_data &&
        read_bytes(name_ + ".sqi") == damaged_index) {
      state = "before";
    } else if (area_faults(name_).empty() && tool_check(name_).empty() &&
               raw_state(name_) == after) {
      state = "after";
    }
    EXPECT_NE(state, "other") << area_faults(name_);
    const bool succeeded = run.returned && run.result == 0;
    if (succeeded) {
      EXPECT_EQ(state, "after");
    }
    if (run.plan.fault == testing::Fault::FAIL) {
      return (succeeded ? "succeeded, " : "failed, ") + state;
    }
    return state;
  };
  Scenario repair;
  repair.name = "repair";
  repair.prepare = [&] { testing::restore_directory(dir_, image_); };
  repair.operation = operation;
  repair.verify = verify;
  testing::CrashOptions power;
  power.power_loss = true;
  for (const Figures& f :
       {testing::enumerate_crashes(repair),
        testing::enumerate_crashes(repair, power),
        testing::enumerate_failures(repair, EIO),
        testing::enumerate_failures(repair, ENOSPC),
        testing::enumerate_failures(repair, ENOSPC, true)}) {
    std::printf("%s\n", f.text().c_str());
    RecordProperty(f.kind, f.text());
  }
}

}  // namespace
}  // namespace quillet::squish_test
