// Two threads, each with an area of its own, posting at the same moment:
// the cores share nothing mutable between areas, so each area ends up
// holding exactly what its thread posted, in order, and the MSGID serials
// drawn from one serial file by both threads never repeat. Run under
// ThreadSanitizer (scripts/test-all), which reports any unguarded sharing.
// The sixteen-slot interface keeps api_error per thread, so that one
// thread's failures never show in another's.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "msgbase/area.h"
#include "msgbase/msgbase.h"
#include "testing/test_support.h"

namespace quillet {
namespace {

constexpr int POSTS = 24;

MessageHeader header_for(const std::string& subject) {
  MessageHeader header;
  header.attributes = ATTR_LOCAL;
  copy_header_field(header.from, sizeof header.from, "Ann Smith");
  copy_header_field(header.to, sizeof header.to, "All");
  copy_header_field(header.subject, sizeof header.subject, subject.c_str());
  header.origin = {2, 250, 10, 0};
  header.destination = {2, 250, 0, 0};
  return header;
}

// What one thread did and found; checked by the test's own thread.
struct Outcome {
  std::vector<std::string> failures;
  std::vector<Posted> posted;
  std::vector<uint32_t> serials;
  std::vector<std::string> walked;  // subjects, in the order of the walk
};

// Posts POSTS messages (every other one under the area's lock), kills the
// first, and walks what is left.
void post_and_walk(const std::string& path, AreaKind kind,
                   const std::string& serial_file, const std::string& tag,
                   std::barrier<>& start, Outcome& out) {
  OpenOptions options;
  options.kind = kind;
  options.create = true;
  Result<Area> area = open_area(path, options);
  start.arrive_and_wait();
  if (!area.ok()) {
    out.failures.push_back("open: " + area.error().message());
    return;
  }
  for (int i = 0; i < POSTS; ++i) {
    const MsgidSerial serial = next_serial(serial_file);
    if (!serial.from_file) out.failures.push_back("serial: " + serial.problem);
    out.serials.push_back(serial.serial);
    char msgid[40];
    std::snprintf(msgid, sizeof msgid, "MSGID: 2:250/10 %08x", serial.serial);
    const std::string subject = tag + " " + std::to_string(i);
    std::optional<AreaLock> lock;
    if (i % 2 == 1) {
      Result<AreaLock> locked = area->lock();
      if (!locked.ok()) {
        out.failures.push_back("lock: " + locked.error().message());
        continue;
      }
      lock.emplace(std::move(*locked));
    }
    Result<Posted> posted =
        area->post(header_for(subject), "Text of " + subject + ".\r", {msgid});
    if (!posted.ok()) {
      out.failures.push_back("post: " + posted.error().message());
      continue;
    }
    out.posted.push_back(*posted);
  }
  if (!out.posted.empty()) {
    if (Status killed = area->kill(out.posted.front().number); !killed.ok()) {
      out.failures.push_back("kill: " + killed.error().message());
    }
  }
  MessageRange range = area->messages();
  for (const Message& m : range) out.walked.emplace_back(m.subject());
  if (!range.error().ok()) {
    out.failures.push_back("walk: " + range.error().error().message());
  }
  if (Status closed = area->close(); !closed.ok()) {
    out.failures.push_back("close: " + closed.error().message());
  }
}

struct Pair {
  const char* name;
  AreaKind first;
  AreaKind second;
};

class AreaThreadsTest : public ::testing::TestWithParam<Pair> {};

TEST_P(AreaThreadsTest, TwoThreadsPostIntoTwoAreasAtOnce) {
  testing::TempDir tmp;
  const std::string serial_file = tmp.file("serial");
  const AreaKind kinds[2] = {GetParam().first, GetParam().second};
  const std::string tags[2] = {"left", "right"};
  Outcome outcomes[2];
  std::barrier<> start(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back(post_and_walk, tmp.file(tags[t]), kinds[t],
                         std::cref(serial_file), std::cref(tags[t]),
                         std::ref(start), std::ref(outcomes[t]));
  }
  for (std::thread& thread : threads) thread.join();

  std::set<uint32_t> serials;
  for (int t = 0; t < 2; ++t) {
    const Outcome& out = outcomes[t];
    EXPECT_EQ(out.failures, std::vector<std::string>{}) << tags[t];
    ASSERT_EQ(out.posted.size(), static_cast<size_t>(POSTS)) << tags[t];
    for (size_t i = 1; i < out.posted.size(); ++i) {
      EXPECT_EQ(out.posted[i].number, out.posted[i - 1].number + 1) << tags[t];
      EXPECT_LT(out.posted[i - 1].uid, out.posted[i].uid) << tags[t];
    }
    std::vector<std::string> expected;
    for (int i = 1; i < POSTS; ++i) {
      expected.push_back(tags[t] + " " + std::to_string(i));
    }
    EXPECT_EQ(out.walked, expected) << tags[t];
    serials.insert(out.serials.begin(), out.serials.end());
  }
  EXPECT_EQ(serials.size(), static_cast<size_t>(2 * POSTS))
      << "a serial was given twice";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, AreaThreadsTest,
    ::testing::Values(Pair{"msg_and_squish", AreaKind::MSG, AreaKind::SQUISH},
                      Pair{"squish_and_squish", AreaKind::SQUISH,
                           AreaKind::SQUISH},
                      Pair{"msg_and_msg", AreaKind::MSG, AreaKind::MSG}),
    [](const ::testing::TestParamInfo<Pair>& info) {
      return std::string(info.param.name);
    });

// One thread fails to open a missing area over and over (api_error
// ERR_NOT_FOUND) while another posts into a Squish area through the
// interface, whose Squish operations leave api_error as it was when they
// succeed: the poster's api_error stays at the ERR_NONE it set.
TEST(FacadeThreads, EachThreadKeepsItsOwnApiError) {
  testing::TempDir tmp;
  const std::string name = tmp.file("area");
  AreaHandle* made = area_open(name.c_str(), AREA_CREATE, AREA_SQUISH);
  ASSERT_NE(made, nullptr);
  ASSERT_EQ(made->operations->close_area(made), 0);
  std::barrier<> start(2);
  std::vector<std::string> failures[2];

  std::thread failing([&] {
    const std::string missing = tmp.file("missing");
    start.arrive_and_wait();
    for (int i = 0; i < 200; ++i) {
      api_error = ERR_NONE;
      if (area_open(missing.c_str(), AREA_OPEN_EXISTING, AREA_MSG) != nullptr ||
          api_error != ERR_NOT_FOUND) {
        failures[0].push_back("open " + std::to_string(i) + ": api_error " +
                              std::to_string(api_error));
      }
    }
  });
  std::thread posting([&] {
    AreaHandle* area = area_open(name.c_str(), AREA_OPEN_EXISTING, AREA_SQUISH);
    start.arrive_and_wait();
    if (area == nullptr) {
      failures[1].push_back("open: api_error " + std::to_string(api_error));
      return;
    }
    const AreaOperations& ops = *area->operations;
    api_error = ERR_NONE;
    for (int i = 0; i < POSTS; ++i) {
      const MessageHeader header = header_for("post " + std::to_string(i));
      MessageHandle* m = ops.open_message(area, OPEN_CREATE, 0);
      const bool posted =
          m != nullptr &&
          ops.write_message(m, 0, &header, "Text.\r", 6, 6, 0, nullptr) == 0 &&
          ops.close_message(m) == 0;
      if (!posted || api_error != ERR_NONE) {
        failures[1].push_back("post " + std::to_string(i) + ": api_error " +
                              std::to_string(api_error));
      }
    }
    if (ops.close_area(area) != 0) failures[1].push_back("close");
  });
  failing.join();
  posting.join();
  EXPECT_EQ(failures[0], std::vector<std::string>{});
  EXPECT_EQ(failures[1], std::vector<std::string>{});
}

}  // namespace
}  // namespace quillet
