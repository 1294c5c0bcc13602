// A post into a Squish area that runs out of room (a file-size limit on the
// posting process, so that its writes fail with EFBIG as on a full disk)
// must fail with its error and status 1 and leave the area as sound as it
// was: the earlier messages and their frames untouched, no message counted
// that was not written whole, and the next post working normally.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>

#include "fuzz/robust_test_support.h"
#include "msgbase/msgbase.h"
#include "platform/system_calls.h"
#include "squish/squish_test_support.h"
#include "testing/fault_injection.h"

namespace quillet::robust {
namespace {

constexpr size_t BASE_HEADER = 256;
constexpr size_t FRAME_HEADER = 28;

struct FaultCase {
  const char* name;
  rlim_t room;  // bytes the data file may grow by in the failing post
};

// Where the limit cuts the new frame: in its frame header, in the message
// header, in the text.
const FaultCase CASES[] = {
    {"in_frame_header", 10},
    {"in_message_header", FRAME_HEADER + 100},
    {"in_text", FRAME_HEADER + 238 + 100 + 2000},
};

class SquishFaultInjection : public ::testing::TestWithParam<FaultCase> {};

void expect_same_messages(const std::vector<StoredMessage>& a,
                          const std::vector<StoredMessage>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(field(a[i].header.subject, 72), field(b[i].header.subject, 72));
    EXPECT_EQ(a[i].text, b[i].text) << "message " << i + 1;
    EXPECT_EQ(a[i].control, b[i].control) << "message " << i + 1;
  }
}

TEST_P(SquishFaultInjection, FailedPostLeavesNothingBehind) {
  TempDir tmp;
  const std::string area = tmp.file("area");
  ASSERT_TRUE(make_area(area, true));

  const std::string small = tmp.write("small.txt", "A short message.\n");
  const std::string big =  // about 14 KB
      tmp.write("big.txt", numbered_lines(400, "a long message text"));

  ASSERT_TRUE(post_messages(area, true, small, {"earlier 1", "earlier 2"}));
  std::string problem;
  auto before = read_area(area, true, &problem);
  ASSERT_TRUE(before) << problem;
  ASSERT_EQ(before->size(), 2u);
  const std::string data_before = read_file(area + ".sqd");
  const std::string index_before = read_file(area + ".sqi");
  ASSERT_GT(data_before.size(), BASE_HEADER);

  RunOptions limited;
  limited.file_size_limit = data_before.size() + GetParam().room;
  RunResult r = run_program(post_command(area, true, big, "too big"), limited);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find(WRITE_ERROR), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("=>"), std::string::npos) << r.output;

  // The earlier messages read as before and nothing else counts.
  auto after = read_area(area, true, &problem);
  ASSERT_TRUE(after) << problem;
  expect_same_messages(*before, *after);
  EXPECT_EQ(check_area(area, true), "");
  // Their frames and index records are byte for byte what they were (a
  // link set to the new frame on the way has been set back).
  const std::string data_after = read_file(area + ".sqd");
  ASSERT_GE(data_after.size(), data_before.size());
  EXPECT_EQ(data_after.substr(BASE_HEADER, data_before.size() - BASE_HEADER),
            data_before.substr(BASE_HEADER))
      << "an earlier frame changed";
  const std::string index_after = read_file(area + ".sqi");
  ASSERT_GE(index_after.size(), index_before.size());
  EXPECT_EQ(index_after.substr(0, index_before.size()), index_before);
  // Past the two records there is nothing but free space.
  EXPECT_EQ(index_after.substr(index_before.size()),
            std::string(index_after.size() - index_before.size(), '\0'));

  // The next post works and finds a sound area.
  r = run_program(post_command(area, true, small, "after"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("=> 3"), std::string::npos) << r.output;
  auto last = read_area(area, true, &problem);
  ASSERT_TRUE(last) << problem;
  ASSERT_EQ(last->size(), 3u);
  EXPECT_EQ(field((*last)[2].header.subject, 72), "after");
  EXPECT_EQ((*last)[2].text.substr(0, 17), "A short message.\r");
  EXPECT_EQ(check_area(area, true), "");
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SquishFaultInjection, ::testing::ValuesIn(CASES),
    testing::CaseName());

}  // namespace
}  // namespace quillet::robust

// Failures inside the library's own calls: a post whose every fsync fails,
// an index record that arrives only in part, an unlock whose index write
// fails. Each must fail, say so, and leave the area sound without the lost
// message counted.
namespace quillet::squish_test {
namespace {

class SquishFailures : public AreaTest {
 protected:
  void SetUp() override {
    AreaTest::SetUp();
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(post("m" + std::to_string(i)), 0);
    close_area();
    before_ = raw_state(name_);
  }

  // Runs `operation` (returning 0 when every call said success) in a child
  // with `plan`, then checks the area as the failure left it.
  void expect_failure_leaves_before(const testing::Plan& plan,
                                    const std::function<int()>& operation) {
    const testing::FaultRun run = testing::run_with_plan(plan, operation);
    ASSERT_EQ(run.abnormal, "");
    ASSERT_TRUE(run.reached);
    EXPECT_NE(run.result, 0) << "the failure was reported as success";
    EXPECT_EQ(area_faults(name_), "");
    EXPECT_EQ(index_file().size() % INDEX_RECORD_SIZE, 0u);
    EXPECT_EQ(raw_state(name_), before_);
    // The next post finds a sound area.
    reopen();
    ASSERT_EQ(post("next"), 0);
    close_area();
    EXPECT_EQ(area_faults(name_), "");
    EXPECT_EQ(raw_state(name_).messages.size(), 4u);
  }

  int post_in_child(bool locked) {
    AreaHandle* area = area_open(name_.c_str(), AREA_OPEN_EXISTING, AREA_SQUISH);
    if (area == nullptr) return 1;
    area_ = area;
    int result = 0;
    if (locked && ops().lock_area(area_) != 0) result = 2;
    if (result == 0 && post("lost") != 0) result = 3;
    if (locked && ops().unlock_area(area_) != 0 && result == 0) result = 4;
    if (ops().close_area(area_) != 0 && result == 0) result = 5;
    area_ = nullptr;
    return result;
  }

  RawState before_;
};

TEST_F(SquishFailures, PostWithEveryFsyncFailingFails) {
  testing::Plan plan;
  plan.fault = testing::Fault::FAIL;
  plan.calls = testing::CALLS_SYNC;
  plan.at = 1;
  plan.sticky = true;
  expect_failure_leaves_before(plan, [this] { return post_in_child(false); });
}

TEST_F(SquishFailures, UnlockWhoseIndexWriteFailsFails) {
  // The index records of the posts under the lock are written at unlock,
  // and made durable before the header that counts them: that commit fails.
  testing::Plan plan;
  plan.fault = testing::Fault::FAIL;
  plan.calls = testing::CALLS_SYNC;
  plan.at = 1;  // the index's commit at unlock, the first sync of the batch
  expect_failure_leaves_before(plan, [this] { return post_in_child(true); });
}

// A record that reaches the index only in part (the device fills after its
// first four bytes) is cut off again: no part of a record stays behind.
TEST_F(SquishFailures, IndexRecordThatArrivesInPartIsCutOff) {
  static ino_t index_inode = 0;
  static bool cut = false;
  struct stat st;
  ASSERT_EQ(stat(index_path().c_str(), &st), 0);
  index_inode = st.st_ino;
  const testing::ChildExit end = testing::run_in_child([this] {
    system_calls().pwrite = [](int fd, const void* bytes, size_t count,
                               off_t offset) -> ssize_t {
      struct stat file;
      const bool index = fstat(fd, &file) == 0 && file.st_ino == index_inode;
      if (index && count == INDEX_RECORD_SIZE && !cut) {
        cut = true;
        return default_system_calls().pwrite(fd, bytes, 4, offset);
      }
      if (index && cut) {
        errno = ENOSPC;
        return -1;
      }
      return default_system_calls().pwrite(fd, bytes, count, offset);
    };
    AreaHandle* area = area_open(name_.c_str(), AREA_OPEN_EXISTING, AREA_SQUISH);
    if (area == nullptr) return 1;
    area_ = area;
    const int posted = post("lost");
    const int cause = file_error();
    ops().close_area(area_);
    area_ = nullptr;
    return posted != 0 && cause == ENOSPC ? 0 : 2;
  });
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(area_faults(name_), "");
  EXPECT_EQ(index_file().size(), 3 * INDEX_RECORD_SIZE);
  EXPECT_EQ(raw_state(name_), before_);
}

}  // namespace
}  // namespace quillet::squish_test
