// Setting and reading a Squish area's message limit and purge skip.
#include "squish/squish_limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msgbase/msgbase.h"
#include "squish/squish_format.h"
#include "squish/squish_test_support.h"

namespace quillet::squish_test {
namespace {

class SquishLimits : public AreaTest {
 protected:
  // A second handle on the same area, as another program would hold it.
  AreaHandle* open_again() {
    AreaHandle* other =
        area_open(name_.c_str(), AREA_OPEN_EXISTING, AREA_SQUISH);
    EXPECT_NE(other, nullptr) << "api_error " << api_error;
    return other;
  }
};

TEST_F(SquishLimits, SetPairReachesTheDiskAtOnceAndPostsPurgeByIt) {
  for (const char* s : {"one", "two", "three"}) ASSERT_EQ(post(s), 0);
  ASSERT_EQ(squish_set_limits(area_, 3, 1), 0) << "api_error " << api_error;
  // On disk before close, with every other field as it was.
  EXPECT_EQ(base().message_limit, 3u);
  EXPECT_EQ(base().purge_skip, 1u);
  EXPECT_EQ(base().message_count, 3u);
  uint32_t limit = 0;
  uint32_t skip = 0;
  ASSERT_EQ(squish_get_limits(area_, &limit, &skip), 0);
  EXPECT_EQ(limit, 3u);
  EXPECT_EQ(skip, 1u);

  // The next post deletes the oldest message after the skipped one.
  ASSERT_EQ(post("four"), 0);
  EXPECT_EQ(subjects(), (std::vector<std::string>{"one", "three", "four"}));
  close_area();
  EXPECT_EQ(area_faults(name_), "");
  EXPECT_EQ(base().message_limit, 3u);
  EXPECT_EQ(base().purge_skip, 1u);
}

TEST_F(SquishLimits, PairsTheFormatWouldDropAreRefusedAndChangeNothing) {
  ASSERT_EQ(squish_set_limits(area_, 10, 2), 0);
  const std::vector<uint8_t> before = data_file();
  struct Pair {
    uint32_t limit, skip;
  };
  // A skip without a limit, a limit of 1, and skips that leave the purge
  // nothing to delete.
  for (const Pair& p : {Pair{0, 3}, Pair{1, 0}, Pair{2, 1}, Pair{5, 4},
                        Pair{5, 5}, Pair{5, 900}}) {
    api_error = ERR_NONE;
    EXPECT_EQ(squish_set_limits(area_, p.limit, p.skip), FAILED)
        << p.limit << "/" << p.skip;
    EXPECT_EQ(api_error, ERR_BAD_ARGUMENT);
    EXPECT_FALSE(squish_limits_settable(p.limit, p.skip));
  }
  close_area();
  EXPECT_EQ(data_file(), before);
  for (const Pair& p : {Pair{0, 0}, Pair{2, 0}, Pair{5, 3}, Pair{500, 2},
                        Pair{0xFFFFFFFFu, 0xFFFFFFFDu}}) {
    EXPECT_TRUE(squish_limits_settable(p.limit, p.skip))
        << p.limit << "/" << p.skip;
  }
}

TEST_F(SquishLimits, AnotherHandleSeesTheNewPairAndKeepsItsMessages) {
  ASSERT_EQ(post("first"), 0);
  AreaHandle* other = open_again();
  ASSERT_NE(other, nullptr);
  // The other handle posts after this one last read the header: the limit
  // write must not take its message back out of the count.
  MessageHandle* m = other->operations->open_message(other, OPEN_CREATE, 0);
  ASSERT_NE(m, nullptr);
  const MessageHeader header = header_to("Bob", "second");
  ASSERT_EQ(
      other->operations->write_message(m, 0, &header, "x", 1, 1, 0, nullptr),
      0);
  ASSERT_EQ(other->operations->close_message(m), 0);

  ASSERT_EQ(squish_set_limits(area_, 50, 5), 0);
  EXPECT_EQ(base().message_count, 2u);
  uint32_t limit = 0;
  uint32_t skip = 0;
  ASSERT_EQ(squish_get_limits(other, &limit, &skip), 0);
  EXPECT_EQ(limit, 50u);
  EXPECT_EQ(skip, 5u);
  // Closing the other handle, which never changed the pair, leaves it.
  ASSERT_EQ(other->operations->close_area(other), 0);
  close_area();
  EXPECT_EQ(base().message_limit, 50u);
  EXPECT_EQ(base().purge_skip, 5u);
  EXPECT_EQ(base().message_count, 2u);
  EXPECT_EQ(area_faults(name_), "");
}

TEST_F(SquishLimits, UnderLockAreaThePairIsWrittenAtUnlock) {
  ASSERT_EQ(ops().lock_area(area_), 0);
  ASSERT_EQ(squish_set_limits(area_, 8, 0), 0);
  EXPECT_EQ(base().message_limit, 0u);
  uint32_t limit = 0;
  uint32_t skip = 1;
  ASSERT_EQ(squish_get_limits(area_, &limit, &skip), 0);
  EXPECT_EQ(limit, 8u);
  EXPECT_EQ(skip, 0u);
  ASSERT_EQ(ops().unlock_area(area_), 0);
  EXPECT_EQ(base().message_limit, 8u);
}

TEST_F(SquishLimits, ReadingTakesAnInvalidPairOnDiskAsNoLimit) {
  // Another program stored a pair the format does not keep.
  std::vector<uint8_t> data = data_file();
  SquishBaseHeader header = base_of(data);
  header.message_limit = 5;
  header.purge_skip = 4;
  encode_base_header(header, data.data());
  write_bytes(data_path(), data);
  uint32_t limit = 1;
  uint32_t skip = 1;
  ASSERT_EQ(squish_get_limits(area_, &limit, &skip), 0);
  EXPECT_EQ(limit, 0u);
  EXPECT_EQ(skip, 0u);
}

TEST_F(SquishLimits, OnlyOpenSquishAreasAreServed) {
  uint32_t limit = 0;
  uint32_t skip = 0;
  EXPECT_EQ(squish_get_limits(area_, nullptr, &skip), FAILED);
  EXPECT_EQ(api_error, ERR_BAD_ARGUMENT);
  EXPECT_EQ(squish_get_limits(nullptr, &limit, &skip), FAILED);
  EXPECT_EQ(api_error, ERR_BAD_HANDLE);
  EXPECT_EQ(squish_set_limits(nullptr, 5, 0), FAILED);
  EXPECT_EQ(api_error, ERR_BAD_HANDLE);

  AreaHandle* msg = area_open(dir_.file("msg").c_str(), AREA_CREATE, AREA_MSG);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(squish_get_limits(msg, &limit, &skip), FAILED);
  EXPECT_EQ(api_error, ERR_BAD_ARGUMENT);
  EXPECT_EQ(squish_set_limits(msg, 5, 0), FAILED);
  EXPECT_EQ(api_error, ERR_BAD_ARGUMENT);
  EXPECT_EQ(msg->operations->close_area(msg), 0);
}

}  // namespace
}  // namespace quillet::squish_test
