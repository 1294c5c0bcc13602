// Every operation that changes a JAM area, crashed at each of its system
// calls that changes a file (also with the writes since the last fsync lost,
// as in a power loss, and with the write at the crash cut short), and failed
// with EIO and with ENOSPC at each of its calls. After a crash the area is
// opened as the next writer opens it (which rolls back a journal and cuts
// off a torn index record); then the test-side reader must find it sound,
// holding the messages before the operation or those after it. After a
// failed call the area must be sound as the failure left it, and the
// operation's result must say what happened: success only with the state
// after.
//
// One window is allowed by the format and said so: a post that stops after
// its index record and before the area header has its message there with
// ActiveMsgs one short (readers walk the index, `check` reports the count
// and `repair` recounts it). That state is named on its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "jam/jam_area.h"
#include "jam/jam_test_fixture.h"
#include "jam/jam_test_reader.h"
#include "msgbase/area.h"
#include "squish/squish_area.h"  // RepairReport
#include "testing/fault_injection.h"
#include "testing/test_support.h"

namespace quillet {
namespace {

using testing::FaultRun;
using testing::Figures;
using testing::JamTestArea;
using testing::Scenario;

MessageHeader header_for(const std::string& subject) {
  MessageHeader header;
  header.attributes = ATTR_LOCAL;
  copy_header_field(header.from, sizeof header.from, "Ann Smith");
  copy_header_field(header.to, sizeof header.to, "Bob Receiver");
  copy_header_field(header.subject, sizeof header.subject, subject.c_str());
  header.origin = {2, 250, 10, 0};
  header.destination = {2, 250, 0, 0};
  return header;
}

std::string text_for(const std::string& subject, size_t length) {
  std::string text = subject + ":";
  while (text.size() < length) text += static_cast<char>('a' + text.size() % 26);
  text.resize(length);
  return text;
}

// ---- operations, run in the child: 0 when every call said success -------

int with_area(const std::string& name, const std::function<int(Area&)>& body) {
  OpenOptions options;
  options.kind = AreaKind::JAM;
  options.echo = true;
  Result<Area> area = open_area(name, options);
  if (!area.ok()) return 10;
  const int result = body(*area);
  const bool closed = area->close().ok();
  return result != 0 ? result : closed ? 0 : 11;
}

int post(Area& area, const std::string& subject, size_t length) {
  const std::string msgid = "MSGID: 2:250/10 " + subject;
  Result<Posted> posted =
      area.post(header_for(subject), text_for(subject, length), {msgid});
  return posted.ok() ? 0 : 2;
}

// A rewrite through the core: the header (and the first bytes of the text)
// of an existing message.
int rewrite(const std::string& name, uint32_t number, const std::string& subject,
            const char* text) {
  AreaOptions options;
  options.echo = true;
  Result<std::unique_ptr<AreaCore>> core =
      open_jam_area(name, OpenMode::EXISTING, options);
  if (!core.ok()) return 10;
  int result = 0;
  {
    Result<std::unique_ptr<MessageCore>> m =
        (*core)->open_message(OPEN_READ_WRITE, number);
    if (!m.ok()) return 12;
    const MessageHeader header = header_for(subject);
    WriteRequest request;
    request.header = &header;
    request.text = text;
    request.text_length = text ? static_cast<uint32_t>(std::strlen(text)) : 0;
    if (!(*m)->write(request).ok()) result = 3;
    if (!(*m)->close().ok() && result == 0) result = 4;
  }
  if (!(*core)->close().ok() && result == 0) result = 11;
  return result;
}

// ---- what the area holds ---------------------------------------------------

// The live messages, whole, and the lastread records: what a reader of the
// area can see. The counters are judged apart (sound()).
std::string state_of(const JamTestArea& area) {
  std::string s;
  for (const testing::JamTestMessage* m : area.live()) {
    s += std::to_string(m->number) + " attr " + std::to_string(m->header.attribute) +
         " to " + std::to_string(m->index.to_crc);
    for (const testing::JamTestSubfield& f : m->subfields) {
      s += " [" + std::to_string(f.lo_id) + ":" + f.data + "]";
    }
    s += " text " + m->text + "\n";
  }
  for (const testing::JamTestLastread& r : area.lastread) {
    if (r.deleted()) continue;
    s += "lastread " + std::to_string(r.user_crc) + " " + std::to_string(r.user_id) +
         " " + std::to_string(r.last_read_msg) + "\n";
  }
  return s;
}

// What the next writer does on taking the lock, through the store.
std::string open_as_writer(const std::string& name) {
  OpenOptions options;
  options.kind = AreaKind::JAM;
  Result<Area> area = open_area(name, options);
  if (!area.ok()) return "open: " + area.error().message();
  Result<AreaLock> lock = area->lock();
  if (!lock.ok()) return "lock: " + lock.error().message();
  if (Status unlocked = lock->unlock(); !unlocked.ok()) {
    return "unlock: " + unlocked.error().message();
  }
  Status closed = area->close();
  return closed.ok() ? "" : "close: " + closed.error().message();
}

class JamCrashPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.file("area");
    ASSERT_EQ(mkdir(dir_.c_str(), 0777), 0);
    name_ = dir_ + "/a";
  }

  // A new area with `count` messages of alternating lengths, and `setup`
  // run on it; its files become the state before every point.
  void make_area(int count, const std::function<void(Area&)>& setup = nullptr) {
    OpenOptions options;
    options.kind = AreaKind::JAM;
    options.create = true;
    options.echo = true;
    Result<Area> area = open_area(name_, options);
    ASSERT_TRUE(area.ok());
    for (int i = 1; i <= count; ++i) {
      ASSERT_EQ(post(*area, "m" + std::to_string(i), i % 2 ? 100 : 300), 0);
    }
    if (setup) setup(*area);
    ASSERT_TRUE(area->close().ok());
    const JamTestArea oracle = testing::read_jam_test_area(name_);
    ASSERT_TRUE(oracle.sound()) << oracle.report();
    image_ = testing::capture_directory(dir_);
    before_ = state_of(oracle);
  }

  std::string reference(const std::function<int()>& operation) {
    testing::restore_directory(dir_, image_);
    const FaultRun run = testing::count_calls(operation);
    EXPECT_TRUE(run.returned && run.result == 0)
        << "the operation fails without a fault: " << run.result;
    const JamTestArea oracle = testing::read_jam_test_area(name_);
    EXPECT_TRUE(oracle.sound()) << oracle.report();
    return state_of(oracle);
  }

  // Which of the states the area holds ("other" fails the test), with the
  // one allowed fault of the counters named apart.
  std::string judge(const std::map<std::string, std::string>& states) {
    const JamTestArea oracle = testing::read_jam_test_area(name_);
    const std::string now = state_of(oracle);
    std::string label = "other";
    for (const auto& [name, state] : states) {
      if (now == state) label = name;
    }
    if (label == "other") {
      ADD_FAILURE() << "the area holds\n" << now << "before:\n" << before_;
    }
    std::vector<std::string> problems = oracle.problems;
    const size_t live = oracle.live().size();
    if (problems.size() == 1 && posts_ && label != "before" &&
        oracle.header.active_msgs + 1 == live &&
        problems[0].rfind("ActiveMsgs is", 0) == 0) {
      return label + ", ActiveMsgs one short";
    }
    EXPECT_TRUE(oracle.sound()) << oracle.report();
    return label;
  }

  void enumerate(const std::string& what, const std::function<int()>& operation,
                 std::map<std::string, std::string> states = {},
                 std::map<std::string, std::string> failed_states = {}) {
    states["after"] = reference(operation);
    states["before"] = before_;
    ASSERT_NE(states["after"], before_) << "the operation changes nothing";
    failed_states.insert(states.begin(), states.end());
    Scenario crash;
    crash.name = what;
    crash.prepare = [&] { testing::restore_directory(dir_, image_); };
    crash.operation = operation;
    crash.verify = [&](const FaultRun& run) -> std::string {
      EXPECT_EQ(open_as_writer(name_), "") << "the next writer";
      EXPECT_FALSE(std::filesystem::exists(name_ + ".jhj")) << "the journal is left";
      const std::string state = judge(states);
      if (run.returned && run.result == 0) {
        EXPECT_EQ(state.substr(0, 5), "after") << "a success that did not stay";
      }
      return state;
    };
    Scenario failure = crash;
    failure.verify = [&](const FaultRun& run) -> std::string {
      // As the failure left it, before any other writer came.
      const std::string state = judge(failed_states);
      const bool succeeded = run.returned && run.result == 0;
      if (succeeded) {
        EXPECT_EQ(state.substr(0, 5), "after") << "success reported for " << state;
      }
      EXPECT_EQ(open_as_writer(name_), "") << "the next writer";
      return (succeeded ? "succeeded, " : "failed, ") + state;
    };
    // A full disk stays full: undoing may fail as well; the next writer
    // (given room) must find the area sound all the same.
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

  testing::TempDir tmp_;
  std::string dir_;
  std::string name_;
  testing::DirectoryImage image_;
  std::string before_;
  bool posts_ = false;  // the operation appends a message
};

TEST_F(JamCrashPoints, Post) {
  make_area(3);
  posts_ = true;
  enumerate("post", [this] {
    return with_area(name_, [](Area& a) { return post(a, "new", 200); });
  });
}

// A post killed after its header record and before its index record left
// that record, whole, at the end of .jhr, numbered as the next message
// will be. The next post marks it deleted with TxtLen 0 before it adds its
// own, so that a scan of .jhr never finds two records of that number but
// the stale one; a crash anywhere on the way leaves the area sound.
// A relocated header goes behind such a record: the rewrite marks it in
// its journaled change, since the next post starts looking only behind the
// moved header.
class JamCrashPointsCutShort : public JamCrashPoints {
 protected:
  // Four messages, the last of which lost its index record and its count.
  void SetUp() override {
    JamCrashPoints::SetUp();
    make_area(4);
    const std::string jdx = testing::read_file(name_ + ".jdx");
    std::string jhr = testing::read_file(name_ + ".jhr");
    testing::JamFixture::put_u32(jhr, 12, 3);  // ActiveMsgs without message 4
    testing::write_file(name_ + ".jhr", jhr);
    testing::write_file(name_ + ".jdx", jdx.substr(0, 3 * 8));
    const JamTestArea cut = testing::read_jam_test_area(name_);
    ASSERT_TRUE(cut.sound()) << cut.report();
    ASSERT_EQ(cut.records.size(), 4u);
    image_ = testing::capture_directory(dir_);
    before_ = state_of(cut);
  }

  // After the operation and one more post: the leftover marked as a stale
  // copy of message 4, the new message 4 there, the area sound.
  void expect_leftover_retired(const std::function<int()>& operation,
                               size_t live) {
    testing::restore_directory(dir_, image_);
    ASSERT_EQ(operation(), 0);
    ASSERT_EQ(with_area(name_, [](Area& a) { return post(a, "next", 200); }), 0);
    const JamTestArea after = testing::read_jam_test_area(name_);
    EXPECT_TRUE(after.sound()) << after.report();
    ASSERT_GE(after.records.size(), 5u);
    EXPECT_EQ(after.records[3].header.message_number, 4u);
    EXPECT_NE(after.records[3].header.attribute & testing::jam_test::MSG_DELETED, 0u);
    EXPECT_EQ(after.records[3].header.txt_len, 0u);
    EXPECT_EQ(after.live().size(), live);
  }
};

TEST_F(JamCrashPointsCutShort, Post) {
  posts_ = true;
  auto operation = [this] {
    return with_area(name_, [](Area& a) { return post(a, "new", 200); });
  };
  enumerate("post after a post cut short", operation);
  expect_leftover_retired(operation, 5);
}

TEST_F(JamCrashPointsCutShort, RewriteRelocated) {
  auto operation = [this] {
    return rewrite(name_, 3, "a subject long enough to move the header", nullptr);
  };
  enumerate("relocated rewrite after a post cut short", operation);
  expect_leftover_retired(operation, 4);
}

TEST_F(JamCrashPoints, Kill) {
  make_area(4, [](Area& a) { ASSERT_TRUE(a.kill(4).ok()); });
  enumerate("kill", [this] {
    return with_area(name_, [](Area& a) { return a.kill(2).ok() ? 0 : 1; });
  });
}

TEST_F(JamCrashPoints, RewriteInPlace) {
  make_area(3);
  enumerate("rewrite in place", [this] { return rewrite(name_, 2, "m9", "M2"); });
}

TEST_F(JamCrashPoints, RewriteRelocated) {
  make_area(3);
  enumerate("relocated rewrite", [this] {
    return rewrite(name_, 2, "a subject long enough to move the header", nullptr);
  });
}

TEST_F(JamCrashPoints, HighWaterMark) {
  make_area(3);
  enumerate("hwm", [this] {
    return with_area(name_, [](Area& a) { return a.set_high_water(2).ok() ? 0 : 1; });
  });
}

// Making a new area: a crash or a failure at any call leaves no area (the
// three other files without a .jhr are none) or an empty, sound one that
// the next writer takes; success only with the area there.
TEST_F(JamCrashPoints, Create) {
  image_ = testing::capture_directory(dir_);  // the empty directory
  Scenario crash;
  crash.name = "create";
  crash.prepare = [&] { testing::restore_directory(dir_, image_); };
  crash.operation = [this] {
    OpenOptions options;
    options.kind = AreaKind::JAM;
    options.create = true;
    options.echo = true;
    Result<Area> area = open_area(name_, options);
    if (!area.ok()) return 10;
    return area->close().ok() ? 0 : 11;
  };
  crash.verify = [&](const FaultRun& run) -> std::string {
    const bool succeeded = run.returned && run.result == 0;
    const std::string outcome = succeeded ? "succeeded, " : "failed, ";
    if (!std::filesystem::exists(name_ + ".jhr")) {
      EXPECT_FALSE(succeeded) << "success without the area";
      return outcome + "no area";
    }
    EXPECT_EQ(open_as_writer(name_), "") << "the next writer";
    const JamTestArea oracle = testing::read_jam_test_area(name_);
    EXPECT_TRUE(oracle.sound()) << oracle.report();
    EXPECT_TRUE(oracle.live().empty());
    return outcome + "empty area";
  };
  std::vector<Figures> all;
  all.push_back(testing::enumerate_crashes(crash));
  testing::CrashOptions power;
  power.power_loss = true;
  all.push_back(testing::enumerate_crashes(crash, power));
  testing::CrashOptions torn;
  torn.torn_write = true;
  all.push_back(testing::enumerate_crashes(crash, torn));
  all.push_back(testing::enumerate_failures(crash, EIO));
  all.push_back(testing::enumerate_failures(crash, ENOSPC));
  for (const Figures& f : all) {
    std::printf("%s\n", f.text().c_str());
    RecordProperty(f.kind, f.text());
  }
}

// Each step of a batch under the lock is committed when it is made: a
// crash or a failure may also leave the state after any of its steps.
TEST_F(JamCrashPoints, LockedBatch) {
  make_area(3);
  posts_ = true;
  auto batch = [this](int steps) {
    return with_area(name_, [steps](Area& a) {
      Result<AreaLock> lock = a.lock();
      if (!lock.ok()) return 1;
      int failed = 0;
      for (int step = 1; step <= steps && failed == 0; ++step) {
        switch (step) {
          case 1: failed = post(a, "b1", 100); break;
          case 2: failed = a.kill(1).ok() ? 0 : 4; break;
          case 3: failed = post(a, "b2", 300); break;
        }
      }
      if (!lock->unlock().ok() && failed == 0) failed = 8;
      return failed;
    });
  };
  std::map<std::string, std::string> states;
  states["after b1"] = reference([&] { return batch(1); });
  states["after the kill"] = reference([&] { return batch(2); });
  enumerate("lock/unlock batch", [&] { return batch(3); }, states);
}

// Repair of an area whose message 2 has a text outside .jdt and whose
// ActiveMsgs is wrong: a crash leaves the damaged area as it was (a journal
// beside it, which the next writer rolls back) or the repaired one.
TEST_F(JamCrashPoints, Repair) {
  make_area(3);
  std::string jhr = testing::read_file(name_ + ".jhr");
  const std::string jdx = testing::read_file(name_ + ".jdx");
  const uint32_t at = testing::JamFixture::u32(jdx, 8 + 4);
  testing::JamFixture::put_u32(jhr, at + 64, 0x7FFFFFFF);  // TxtLen
  testing::JamFixture::put_u32(jhr, 12, 7);                // ActiveMsgs
  testing::write_file(name_ + ".jhr", jhr);
  image_ = testing::capture_directory(dir_);
  const std::string damaged = testing::read_file(name_ + ".jhr");
  auto operation = [this] {
    RepairReport report;
    return repair_jam_area(Platform::standard(), name_, 30000, report).ok() ? 0 : 1;
  };
  testing::restore_directory(dir_, image_);
  ASSERT_TRUE(testing::count_calls(operation).returned);
  const JamTestArea repaired = testing::read_jam_test_area(name_);
  ASSERT_TRUE(repaired.sound()) << repaired.report();
  ASSERT_EQ(repaired.live_numbers(), (std::vector<uint32_t>{1, 3}));
  const std::string after = state_of(repaired);
  auto verify = [&](const FaultRun& run) -> std::string {
    if (run.plan.fault == testing::Fault::CRASH) {
      // The next writer rolls back an interrupted change.
      EXPECT_EQ(open_as_writer(name_), "");
    }
    const JamTestArea oracle = testing::read_jam_test_area(name_);
    std::string state = "other";
    if (testing::read_file(name_ + ".jhr").substr(0, 16) == damaged.substr(0, 16) &&
        oracle.header.active_msgs == 7) {
      state = "before";
    } else if (oracle.sound() && state_of(oracle) == after) {
      state = "after";
    }
    EXPECT_NE(state, "other") << oracle.report();
    const bool succeeded = run.returned && run.result == 0;
    if (succeeded) {
      EXPECT_EQ(state, "after");
    }
    return (succeeded ? "succeeded, " : "failed, ") + state;
  };
  Scenario repair;
  repair.name = "repair";
  repair.prepare = [&] { testing::restore_directory(dir_, image_); };
  repair.operation = operation;
  repair.verify = verify;
  testing::CrashOptions power;
  power.power_loss = true;
  for (const Figures& f :
       {testing::enumerate_crashes(repair), testing::enumerate_crashes(repair, power),
        testing::enumerate_failures(repair, EIO),
        testing::enumerate_failures(repair, ENOSPC)}) {
    std::printf("%s\n", f.text().c_str());
    RecordProperty(f.kind, f.text());
  }
}

// A pack of an area with deleted messages at the start, in the middle and
// at the end, and a relocated header: a crash or a failure at any call
// leaves, once the next writer has opened it, the old area or the packed
// one, never the new .jhr beside an old .jdx, and no marker behind.
TEST_F(JamCrashPoints, Pack) {
  make_area(6, [](Area& a) {
    for (uint32_t n : {1u, 4u, 6u}) ASSERT_TRUE(a.kill(n).ok());
  });
  ASSERT_EQ(rewrite(name_, 3, "a subject long enough to move the header", nullptr), 0);
  image_ = testing::capture_directory(dir_);
  // The live messages and the shape of the files: before and after show
  // the same messages, in files of other lengths, with another base.
  auto shape = [this] {
    const JamTestArea oracle = testing::read_jam_test_area(name_);
    return state_of(oracle) + "base " + std::to_string(oracle.header.base_msg_num) +
           " jhr " + std::to_string(oracle.jhr_size) + " jdt " +
           std::to_string(oracle.jdt_size) + " jdx " +
           std::to_string(oracle.jdx_size) + (oracle.sound() ? "" : " unsound");
  };
  const std::string before = shape();
  auto operation = [this] {
    JamPackReport report;
    return pack_jam_area(Platform::standard(), name_, 30000, report).ok() ? 0 : 1;
  };
  testing::restore_directory(dir_, image_);
  ASSERT_TRUE(testing::count_calls(operation).returned);
  const std::string after = shape();
  ASSERT_NE(after, before);
  ASSERT_EQ(after.find("unsound"), std::string::npos) << after;
  Scenario pack;
  pack.name = "pack";
  pack.prepare = [&] { testing::restore_directory(dir_, image_); };
  pack.operation = operation;
  pack.verify = [&](const FaultRun& run) -> std::string {
    EXPECT_EQ(open_as_writer(name_), "") << "the next writer";
    EXPECT_FALSE(std::filesystem::exists(name_ + ".jhr.packed")) << "the marker is left";
    const std::string now = shape();
    const std::string state = now == before ? "before" : now == after ? "after" : "other";
    EXPECT_NE(state, "other") << now;
    const bool succeeded = run.returned && run.result == 0;
    if (succeeded) {
      EXPECT_EQ(state, "after") << "a success that did not stay";
    }
    return (succeeded ? "succeeded, " : "failed, ") + state;
  };
  testing::CrashOptions power;
  power.power_loss = true;
  testing::CrashOptions torn;
  torn.torn_write = true;
  for (const Figures& f :
       {testing::enumerate_crashes(pack), testing::enumerate_crashes(pack, power),
        testing::enumerate_crashes(pack, torn),
        testing::enumerate_failures(pack, EIO),
        testing::enumerate_failures(pack, ENOSPC),
        testing::enumerate_failures(pack, ENOSPC, true)}) {
    std::printf("%s\n", f.text().c_str());
    RecordProperty(f.kind, f.text());
  }
}

}  // namespace
}  // namespace quillet
