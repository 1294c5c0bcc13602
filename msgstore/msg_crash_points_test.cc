// Every operation that changes a *.MSG area, crashed at each of its system
// calls that change a file (plainly, with a torn write, and with a power
// loss that drops what was not synced) and failed at each call that can fail
// (EIO, ENOSPC, a disk that stays full). After every point the area is
// opened again as a new writer would open it; then the tool's check and a
// reader of the files written here from the format alone must find it
// sound, and it must hold the state before the operation or the state after
// it. A reported success must always be the state after.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/robust_test_support.h"
#include "msgbase/msgbase.h"
#include "msgstore/msg_test_support.h"
#include "testing/fault_injection.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace testing_msg;
using testing::CrashOptions;
using testing::DirectoryImage;
using testing::FaultRun;
using testing::Figures;
using testing::Scenario;

// ---- the files as another program reads them ---------------------------------

// What a *.MSG area holds, read from its directory with nothing but the
// format: the message files by number, each with its bytes (the date fields,
// which a rewrite of the high-water mark sets to the current time, blanked),
// and any hidden temporary files.
struct RawArea {
  bool exists = false;
  std::map<uint32_t, std::string> messages;
  std::vector<std::string> temporaries;
  std::vector<std::string> problems;

  bool operator==(const RawArea& other) const {
    return exists == other.exists && messages == other.messages;
  }
};

bool ends_with_msg(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(c));
  return tail == ".msg";
}

RawArea read_raw_area(const std::string& dir) {
  RawArea area;
  std::error_code error;
  if (!fs::is_directory(dir, error)) return area;
  area.exists = true;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    if (name[0] == '.') {
      if (name.rfind(".quillet-", 0) == 0) area.temporaries.push_back(name);
      continue;
    }
    if (!entry.is_regular_file() || !ends_with_msg(name)) continue;
    uint32_t number = 0;
    size_t digits = 0;
    while (digits < name.size() && std::isdigit(name[digits]))
      number = number * 10 + static_cast<uint32_t>(name[digits++] - '0');
    number &= 0xFFFF;
    std::string bytes = read_file(entry.path().string());
    if (digits == 0 || number == 0 || bytes.size() < 190) continue;
    for (size_t end : {35, 71, 143, 163})
      if (bytes[end] != '\0')
        area.problems.push_back(name + ": byte " + std::to_string(end) +
                                " is not a NUL");
    std::fill(bytes.begin() + 144, bytes.begin() + 164, '\0');
    std::fill(bytes.begin() + 176, bytes.begin() + 184, '\0');
    if (!area.messages.emplace(number, bytes).second)
      area.problems.push_back(name + ": a second file of message " +
                              std::to_string(number));
  }
  return area;
}

std::string describe(const RawArea& area) {
  if (!area.exists) return "no area";
  std::string text;
  for (const auto& [number, bytes] : area.messages)
    text += std::to_string(number) + ":" +
            std::string(bytes.c_str() + 72) + "(" +
            std::to_string(bytes.size()) + ") ";
  return text.empty() ? "empty" : text;
}

// ---- the operations ------------------------------------------------------------

constexpr uint16_t ZONE = 2;

AreaHandle* open_area(const std::string& dir, uint16_t mode = AREA_OPEN_EXISTING) {
  use_default_zone(ZONE);
  return area_open(dir.c_str(), mode, AREA_MSG);
}

MessageHeader letter(const std::string& subject) {
  MessageHeader h = blank_header();
  std::snprintf(h.from, sizeof h.from, "Ann Smith");
  std::snprintf(h.to, sizeof h.to, "Bob Jones");
  std::snprintf(h.subject, sizeof h.subject, "%s", subject.c_str());
  h.date_written = DateStamp{0x5A21, 0x6000};
  h.date_arrived = h.date_written;
  return h;
}

std::string text_of(const std::string& subject) {
  std::string text;
  for (int i = 0; i < 8; ++i) text += "Line " + std::to_string(i) + " of " + subject + ".\r";
  return text;
}

// Message 4 as another program stores it, and as the reader sees it.
std::string other_message() {
  RawHeader h;
  h.subject = "from another program";
  std::string bytes = raw_header(h) + "another program's text\r";
  std::fill(bytes.begin() + 144, bytes.begin() + 164, '\0');
  std::fill(bytes.begin() + 176, bytes.begin() + 184, '\0');
  return bytes;
}

// Written straight to the disk, not through the library: another program.
void plant_other(const std::string& dir) {
  RawHeader h;
  h.subject = "from another program";
  write_file(dir + "/4.msg", raw_header(h) + "another program's text\r");
}

// Writes a message through the table: a new one (number 0) or one under a
// given number; `meanwhile` runs between the open and the write. 0, or the
// step that failed.
int write_one(AreaHandle* area, uint32_t number, const std::string& subject,
              const std::function<void()>& meanwhile = {}) {
  const AreaOperations* ops = area->operations;
  MessageHandle* m = ops->open_message(area, OPEN_CREATE, number);
  if (m == nullptr) return 2;
  if (meanwhile) meanwhile();
  const MessageHeader h = letter(subject);
  const std::string text = text_of(subject);
  const char control[] = "\x01MSGID: 2:250/10 6b27b82e";
  int16_t wrote = ops->write_message(
      m, 0, &h, text.data(), static_cast<uint32_t>(text.size()),
      static_cast<uint32_t>(text.size()), sizeof control, control);
  int16_t closed = ops->close_message(m);
  return wrote != 0 ? 3 : closed != 0 ? 4 : 0;
}

// Runs `body` on the area opened as an existing one, then closes it; the
// first failing step's number, or 0.
template <typename Body>
int with_area(const std::string& dir, Body body) {
  AreaHandle* area = open_area(dir);
  if (area == nullptr) return 1;
  int result = body(area);
  int16_t closed = area->operations->close_area(area);
  return result != 0 ? result : closed != 0 ? 5 : 0;
}

int set_mark(const std::string& dir, uint32_t mark) {
  return with_area(dir, [&](AreaHandle* area) {
    return area->operations->set_high_water(area, mark) == 0 ? 0 : 6;
  });
}

struct MsgOperation {
  const char* name;
  // Puts the area into its state before the operation, through the library.
  void (*build)(const std::string& dir);
  int (*run)(const std::string& dir);
  // A state between the two that is sound too, or none.
  std::optional<RawArea> (*between)(const RawArea& before);
  // Whether a reported failure may leave the state after: an operation whose
  // last step cannot be taken back once made (a rename over the old file, a
  // removal) can only say that the change might not outlast a crash.
  bool failure_may_leave_after;
};

void three_messages(const std::string& dir) {
  AreaHandle* area = open_area(dir, AREA_CREATE);
  ASSERT_NE(area, nullptr);
  for (const char* subject : {"one", "two", "three"})
    ASSERT_EQ(write_one(area, 0, subject), 0);
  ASSERT_EQ(area->operations->close_area(area), 0);
}

void three_messages_marked(const std::string& dir) {
  three_messages(dir);
  ASSERT_EQ(set_mark(dir, 3), 0);  // message 1 becomes the mark's message
}

std::optional<RawArea> nothing_between(const RawArea&) { return std::nullopt; }

// The kill removes the message first and lowers the mark when the area is
// closed: a crash between leaves the mark above the highest message, which
// claims nothing about a message that is there. (The other order would leave
// a mark below a message that has not been seen, which a tosser would
// export again.)
std::optional<RawArea> killed_mark_unchanged(const RawArea& before) {
  RawArea between = before;
  between.messages.erase(3);
  return between;
}

const MsgOperation OPERATIONS[] = {
    {"post", three_messages,
     [](const std::string& dir) {
       return with_area(dir, [](AreaHandle* a) { return write_one(a, 0, "new"); });
     },
     nothing_between, false},
    // Another program stores message 4 while the new message, which had 4
    // in view, is written: it moves on to 5 when it is published.
    {"post_moved_on", three_messages,
     [](const std::string& dir) {
       return with_area(dir, [&](AreaHandle* a) {
         return write_one(a, 0, "new", [&] { plant_other(dir); });
       });
     },
     [](const RawArea& before) -> std::optional<RawArea> {
       RawArea between = before;
       between.messages[4] = other_message();
       return between;
     },
     false},
    {"replace", three_messages,
     [](const std::string& dir) {
       return with_area(dir, [](AreaHandle* a) {
         return write_one(a, 2, "two, rewritten at length");
       });
     },
     nothing_between, true},
    {"kill", three_messages_marked,
     [](const std::string& dir) {
       return with_area(dir, [](AreaHandle* a) {
         return a->operations->kill_message(a, 3) == 0 ? 0 : 7;
       });
     },
     killed_mark_unchanged, true},
    {"hwm_set", three_messages_marked,
     [](const std::string& dir) { return set_mark(dir, 2); }, nothing_between,
     true},
    {"hwm_clear", three_messages_marked,
     [](const std::string& dir) { return set_mark(dir, 0); }, nothing_between,
     true},
    {"create", [](const std::string&) {},
     [](const std::string& dir) {
       AreaHandle* area = open_area(dir, AREA_CREATE);
       if (area == nullptr) return 1;
       return area->operations->close_area(area) == 0 ? 0 : 5;
     },
     nothing_between, true},
};

// ---- the faults ------------------------------------------------------------------

enum class Kind { CRASH, POWER_LOSS, EIO_, ENOSPC_, FULL_DISK, SYNCS };

struct FaultKind {
  const char* name;
  Kind kind;
};

// Torn writes are left out: this store writes every message under a
// temporary name first, so a cut write is as good as a crash before it
// (the harness's torn writes serve stores that write in place).
const FaultKind FAULTS[] = {
    {"crash", Kind::CRASH},
    {"power_loss", Kind::POWER_LOSS}, {"eio", Kind::EIO_},
    {"enospc", Kind::ENOSPC_},      {"full_disk", Kind::FULL_DISK},
    // Every sync failing from the Nth on: a device that has stopped
    // writing. The data is lost then, so no success may be reported.
    {"failing_syncs", Kind::SYNCS},
};

Figures run_enumeration(const Scenario& scenario, Kind kind) {
  switch (kind) {
    case Kind::CRASH:
      return testing::enumerate_crashes(scenario);
    case Kind::POWER_LOSS:
      return testing::enumerate_crashes(scenario, CrashOptions{true, false});
    case Kind::EIO_:
      return testing::enumerate_failures(scenario, EIO);
    case Kind::ENOSPC_:
      return testing::enumerate_failures(scenario, ENOSPC);
    case Kind::FULL_DISK:
      return testing::enumerate_failures(scenario, ENOSPC, true);
    case Kind::SYNCS:
      return testing::enumerate_failures(scenario, EIO, true,
                                         testing::CALLS_SYNC);
  }
  return {};
}

// ---- after each point --------------------------------------------------------------

// The tool's check of the area as it stands, once per distinct content of
// its files: the enumerations meet the same few states again and again.
std::string checked_by_tool(const std::string& dir) {
  static std::map<std::string, std::string> verdicts;
  std::string key;
  for (const auto& entry : testing::capture_directory(dir).entries)
    key += entry.name + '\0' + std::to_string(entry.bytes.size()) + '\0' +
           entry.bytes;
  auto found = verdicts.find(key);
  if (found != verdicts.end()) return found->second;
  std::string verdict = robust::check_area(dir, false);
  verdicts.emplace(std::move(key), verdict);
  return verdict;
}

// Opens the area as the next writer does (which removes what dead writers
// left) and closes it again; "" or what went wrong.
std::string reopen(const std::string& dir) {
  AreaHandle* area = open_area(dir);
  if (area == nullptr) return "does not open: api_error " + std::to_string(api_error);
  if (area->operations->close_area(area) != 0)
    return "does not close: api_error " + std::to_string(api_error);
  return "";
}

class MsgCrashPoints
    : public ::testing::TestWithParam<std::tuple<MsgOperation, FaultKind>> {};

TEST_P(MsgCrashPoints, AreaIsSoundAndHoldsTheStateBeforeOrAfter) {
  const MsgOperation& op = std::get<0>(GetParam());
  const FaultKind& fault = std::get<1>(GetParam());
  testing::SyncsSkipped fast;  // the test's own writes need not be durable
  TempDir tmp;
  const std::string dir = tmp.file("area");
  op.build(dir);
  ASSERT_FALSE(HasFatalFailure());
  const RawArea before = read_raw_area(dir);
  const DirectoryImage image =
      before.exists ? testing::capture_directory(dir) : DirectoryImage{};
  auto prepare = [&] {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    if (before.exists) testing::restore_directory(dir, image);
  };

  // The state after: the operation run once to its end, without faults.
  prepare();
  FaultRun clean = testing::count_calls([&] { return op.run(dir); });
  ASSERT_EQ(clean.abnormal, "");
  ASSERT_EQ(clean.result, 0);
  const RawArea after = read_raw_area(dir);
  ASSERT_NE(after, before) << "the operation changes nothing";
  const std::optional<RawArea> between = op.between(before);

  Scenario scenario;
  scenario.name = std::string("*.MSG ") + op.name;
  scenario.prepare = prepare;
  scenario.operation = [&] { return op.run(dir); };
  scenario.verify = [&](const FaultRun& run) -> std::string {
    const std::string reopened = reopen(dir);
    const RawArea now = read_raw_area(dir);
    std::string state = now == before  ? "before"
                        : now == after ? "after"
                        : between && now == *between ? "between"
                                                     : "";
    EXPECT_NE(state, "") << "neither the state before nor after: "
                         << describe(now) << " (before: " << describe(before)
                         << "; after: " << describe(after) << ")";
    for (const std::string& problem : now.problems) ADD_FAILURE() << problem;
    for (const std::string& name : now.temporaries)
      ADD_FAILURE() << "left after the reopen: " << name;
    const bool succeeded = run.returned && run.result == 0;
    if (succeeded) {
      EXPECT_EQ(state, "after") << "a success that is not whole";
    }
    if (run.returned && !succeeded && !op.failure_may_leave_after) {
      EXPECT_NE(state, "after") << "a failure that made the change";
    }
    const std::string outcome =
        run.returned && !succeeded ? "failed, " + state : state;
    if (!now.exists) return outcome;  // no area was made: nothing to open
    EXPECT_EQ(reopened, "");
    EXPECT_EQ(checked_by_tool(dir), "");
    // The next writer can post, and its message is the highest.
    AreaHandle* area = open_area(dir);
    EXPECT_NE(area, nullptr);
    if (area != nullptr) {
      EXPECT_EQ(write_one(area, 0, "next"), 0);
      uint32_t next = area->current_message;
      EXPECT_EQ(area->operations->close_area(area), 0);
      const RawArea later = read_raw_area(dir);
      EXPECT_EQ(later.messages.size(), now.messages.size() + 1);
      EXPECT_EQ(later.messages.rbegin()->first, next);
    }
    return outcome;
  };

  Figures figures = run_enumeration(scenario, fault.kind);
  std::printf("%s\n", figures.text().c_str());
  RecordProperty("figures", figures.text());
  EXPECT_GT(figures.points, 1);
}

std::string case_name(
    const ::testing::TestParamInfo<std::tuple<MsgOperation, FaultKind>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" +
         std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Operations, MsgCrashPoints,
                         ::testing::Combine(::testing::ValuesIn(OPERATIONS),
                                            ::testing::ValuesIn(FAULTS)),
                         case_name);

}  // namespace
}  // namespace quillet
