// Deleting messages, lock_area and unlock_area, the cached index and its
// fallback, and the record lock against another process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "msgbase/msgbase.h"
#include "msgbase/stores.h"
#include "squish/squish_area.h"
#include "squish/squish_format.h"
#include "squish/squish_test_support.h"

namespace quillet::squish_test {
namespace {

// Posting m1, m2 and m3 into the empty area gives them the numbers 1 to 3, so the record before[n
// - 1] in these tests belongs to message n.
class SquishChainTest : public AreaTest {
 protected:
  // ASSERT_EQ returns from the function it stands in, so a failed post ends this helper and not
  // the test that called it.
  void post_three() {
    for (const char* s : {"m1", "m2", "m3"}) ASSERT_EQ(post(s), 0);
  }
  // Looked up at each call and not kept, because DeletionMovesThePosition closes area_ and opens
  // it again.
  SquishArea* data() const { return squish_core(area_); }
};

TEST_F(SquishChainTest, DeletingMessageOneOfThree) {
  post_three();
  // Taken before the kill: the records shift down afterwards, and the index no longer tells where
  // the killed frame lies.
  const std::vector<IndexRecord> before = index();
  ASSERT_EQ(ops().kill_message(area_, 1), 0);
  const SquishBaseHeader h = base();
  EXPECT_EQ(h.message_chain_head, before[1].frame_offset);
  EXPECT_EQ(h.free_chain_tail, before[0].frame_offset);
  EXPECT_EQ(frame_at(data_file(), before[0].frame_offset).frame_kind,
            KIND_FREE_FRAME);
  EXPECT_EQ(frame_at(data_file(), before[1].frame_offset).prev_offset, 0u);
  // A kill does not shorten the index: the two records left move down one place and the third is
  // zeroed, so 3 * 12 = 36 bytes stay.
  EXPECT_EQ(index_file().size(), 36u);
  const std::vector<IndexRecord> after = index();
  EXPECT_EQ(after[0].frame_offset, before[1].frame_offset);
  EXPECT_EQ(after[0].message_uid, before[1].message_uid);
  EXPECT_EQ(after[1].frame_offset, before[2].frame_offset);
  EXPECT_EQ(after[2].frame_offset, 0u);
  EXPECT_EQ(after[2].message_uid, 0u);
  EXPECT_EQ(after[2].to_hash, 0u);
  EXPECT_EQ(h.message_count, 2u);
  EXPECT_EQ(h.highest_number, 2u);
  EXPECT_EQ(area_->message_count, 2u);
  EXPECT_EQ(area_->highest_message, 2u);
  EXPECT_EQ(area_faults(name_), "");
}

TEST_F(SquishChainTest, DeletingTheLastAndTheOnlyMessage) {
  post_three();
  const std::vector<IndexRecord> before = index();
  ASSERT_EQ(ops().kill_message(area_, 3), 0);
  EXPECT_EQ(base().message_chain_tail, before[1].frame_offset);
  EXPECT_EQ(frame_at(data_file(), before[1].frame_offset).next_offset, 0u);
  ASSERT_EQ(ops().kill_message(area_, 1), 0);
  // Number 1 again, but another message: the kill before it made m2 the first. The frames are thus
  // freed in the order m3, m1, m2, which puts m3 at the head of the free chain and m2 at its tail.
  ASSERT_EQ(ops().kill_message(area_, 1), 0);
  const SquishBaseHeader h = base();
  EXPECT_EQ(h.message_chain_head, 0u);
  EXPECT_EQ(h.message_chain_tail, 0u);
  EXPECT_EQ(h.free_chain_head, before[2].frame_offset);
  EXPECT_EQ(h.free_chain_tail, before[1].frame_offset);
  EXPECT_EQ(index_file(), std::vector<uint8_t>(36, 0));
  EXPECT_EQ(area_faults(name_), "");
}

TEST_F(SquishChainTest, DeletingOutsideTheAreaChangesNothing) {
  post_three();
  const std::vector<uint8_t> data = data_file();
  const std::vector<uint8_t> idx = index_file();
  // Zero lies below the first number, 4 is one past the count of 3, and the last is the largest
  // value a uint32_t holds.
  for (uint32_t number : {0u, 4u, 0xFFFFFFFFu}) {
    EXPECT_EQ(ops().kill_message(area_, number), -1);
    EXPECT_EQ(api_error, ERR_BAD_FILE);
  }
  EXPECT_EQ(ops().kill_message(nullptr, 1), -1);
  EXPECT_EQ(api_error, ERR_BAD_HANDLE);
  EXPECT_EQ(data_file(), data);
  EXPECT_EQ(index_file(), idx);
}

// The position after a deletion, from a given current message.
TEST_F(SquishChainTest, DeletionMovesThePosition) {
  // A kill at or before the current message lowers the current number by one; a kill after it
  // leaves the number alone. In {3, 1, 2} the current message is still m3, now under number 2, and
  // as the last one it has no next frame (nullptr).
  const struct {
    uint32_t current, killed, current_after;
    const char* cursor_next_subject;  // message at cursor_next afterwards
  } cases[] = {
      {2, 2, 1, "m3"},  // the previous message becomes current
      {1, 1, 0, "m2"},  // no current message; next is the new head
      {3, 1, 2, nullptr},
      {1, 3, 1, "m2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.current << " killing " << c.killed);
    close_area();
    // The numbers in the table count from an empty area, so each case creates it anew; messages
    // left by the case before would shift them.
    area_ = area_open(name_.c_str(), AREA_CREATE, AREA_SQUISH);
    ASSERT_NE(area_, nullptr);
    post_three();
    // Opening a message by its number makes it the current one, which sets the starting position
    // of the case.
    MessageHandle* m = ops().open_message(area_, OPEN_READ, c.current);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(ops().close_message(m), 0);
    ASSERT_EQ(ops().kill_message(area_, c.killed), 0);
    EXPECT_EQ(area_->current_message, c.current_after);
    if (c.cursor_next_subject == nullptr) {
      EXPECT_EQ(data()->cursor_next(), 0u);
    } else {
      ASSERT_NE(data()->cursor_next(), 0u);
      MessageHeader header;
      const std::vector<uint8_t> file = data_file();
      // cursor_next is the offset of a frame, and the message header starts 28 bytes into it.
      decode_message_header(file.data() + data()->cursor_next() + 28, header);
      EXPECT_STREQ(header.subject, c.cursor_next_subject);
    }
    if (c.current_after == 0) {
      EXPECT_EQ(data()->cursor_frame(), 0u);
    }
  }
}

TEST_F(SquishChainTest, LockTwiceUnlockOnce) {
  EXPECT_EQ(ops().lock_area(area_), 0);
  // A second lock_area succeeds but does not nest: the one unlock_area below brings the lock count
  // to 0, and the next has nothing to release.
  EXPECT_EQ(ops().lock_area(area_), 0);
  EXPECT_EQ(area_->locked, 1);
  EXPECT_EQ(ops().unlock_area(area_), 0);
  EXPECT_EQ(area_->locked, 0);
  EXPECT_EQ(data()->lock_count(), 0u);
  EXPECT_FALSE(data()->index_cached());
  EXPECT_EQ(ops().unlock_area(area_), -1);
}

// Posts under the lock go to the cached index and reach the file at
// unlock_area; a kill is a journaled change that reaches the files at once,
// the posts before it with it.
TEST_F(SquishChainTest, LockedAreaWritesTheIndexOnceAtUnlock) {
  post_three();
  ASSERT_EQ(ops().lock_area(area_), 0);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(post("locked " + std::to_string(i)), 0);
  EXPECT_EQ(index_file().size(), 36u);  // untouched while locked
  EXPECT_EQ(base().message_count, 3u);
  ASSERT_EQ(ops().kill_message(area_, 2), 0);
  // The commit of the kill takes the 50 waiting posts along: 3 + 50 records, of which 52 count and
  // the last is the zeroed one.
  EXPECT_EQ(index_file().size(), 53u * 12);
  EXPECT_EQ(base().message_count, 52u);
  EXPECT_EQ(area_faults(name_), "");
  for (int i = 50; i < 100; ++i) {
    ASSERT_EQ(post("locked " + std::to_string(i)), 0);
  }
  EXPECT_EQ(index_file().size(), 53u * 12);
  // The handle counts the waiting posts at once, 52 + 50, while the files still hold the state the
  // kill committed.
  EXPECT_EQ(area_->message_count, 102u);
  ASSERT_EQ(ops().unlock_area(area_), 0);
  EXPECT_EQ(index_file().size(), 102u * 12);  // the posts took the zero record
  EXPECT_EQ(base().message_count, 102u);
  EXPECT_EQ(subject_at(1), "m1");
  EXPECT_EQ(subject_at(2), "m3");
  EXPECT_EQ(subject_at(102), "locked 99");
  EXPECT_EQ(area_faults(name_), "");
}

class SmallIndexCap : public SquishChainTest {
 protected:
  void TearDown() override {
    // Put back before the base class's TearDown, while data() can still reach the area.
    data()->options().index_cache_limit = INDEX_CACHE_LIMIT;
    SquishChainTest::TearDown();
  }
};

TEST_F(SmallIndexCap, IndexTooLargeToCacheRefusesLockAndKill) {
  post_three();
  data()->options().index_cache_limit = 36 + INDEX_GROWTH;  // a copy must stay below it
  EXPECT_EQ(ops().lock_area(area_), -1);
  EXPECT_EQ(api_error, ERR_NO_MEMORY);
  // A refused lock_area must leave nothing held, neither the flag in the handle nor the count
  // behind it.
  EXPECT_EQ(area_->locked, 0);
  EXPECT_EQ(data()->lock_count(), 0u);
  // A kill shifts index records in the cached copy, so it meets the same limit even without
  // lock_area.
  EXPECT_EQ(ops().kill_message(area_, 1), -1);
  EXPECT_EQ(api_error, ERR_NO_MEMORY);
  EXPECT_EQ(base().message_count, 3u);
  EXPECT_EQ(area_faults(name_), "");
  // One byte more is enough, which shows that the limit itself is excluded.
  data()->options().index_cache_limit = 36 + INDEX_GROWTH + 1;
  EXPECT_EQ(ops().lock_area(area_), 0);
  EXPECT_EQ(ops().unlock_area(area_), 0);
}

TEST_F(SmallIndexCap, CachedIndexThatCannotGrowFallsBackToDirectWrites) {
  post_three();
  data()->options().index_cache_limit = 36 + INDEX_GROWTH + 1;  // room for 16 more records
  ASSERT_EQ(ops().lock_area(area_), 0);
  int posted = 0;
  for (; posted < 16; ++posted) {
    ASSERT_EQ(post("p" + std::to_string(posted)), 0);
  }
  EXPECT_EQ(area_->locked, 1);
  EXPECT_EQ(index_file().size(), 36u);
  ASSERT_EQ(post("p16"), 0);  // the seventeenth does not fit
  // The post succeeds at the price of the lock: the cached index goes to the file, 3 + 17 = 20
  // records, and the copy and the lock are given up.
  EXPECT_EQ(area_->locked, 0);
  EXPECT_FALSE(data()->index_cached());
  EXPECT_EQ(data()->lock_count(), 0u);
  EXPECT_EQ(index_file().size(), 20u * 12);
  for (int i = 17; i < 20; ++i) ASSERT_EQ(post("p" + std::to_string(i)), 0);
  EXPECT_EQ(base().message_count, 23u);
  EXPECT_EQ(subject_at(20), "p16");
  EXPECT_EQ(subject_at(23), "p19");
  EXPECT_EQ(area_faults(name_), "");
  // The fallback has already ended the lock, so there is nothing left to unlock.
  EXPECT_EQ(ops().unlock_area(area_), -1);
}

// Another process holds the record lock: a write waits, gives up with
// ERR_BAD_FILE and changes nothing; once the lock is free, it goes ahead.
TEST_F(SquishChainTest, WriteGivesUpOnALockHeldElsewhere) {
  post_three();
  int to_child[2];
  int to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  // A record lock belongs to a process, so a second handle in this one would not be kept out. The
  // child opens the area itself, since fork does not pass such locks on.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    AreaHandle* area = area_open(name_.c_str(), 0, AREA_SQUISH);
    const int locked = area != nullptr && area->operations->lock_area(area) == 0;
    char c = locked ? 'L' : 'F';
    // _exit skips the exit handlers and the test framework's cleanup, which belong to the parent;
    // the codes 2 and 3 tell which pipe failed.
    if (write(to_parent[1], &c, 1) != 1) _exit(2);
    // Blocks with the lock held until the parent has made its attempts and writes a byte.
    if (read(to_child[0], &c, 1) != 1) _exit(3);
    area->operations->unlock_area(area);
    area->operations->close_area(area);
    _exit(0);
  }
  char c = 0;
  // The parent goes on only once the child reports the lock taken; otherwise its post could get in
  // first.
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  const std::vector<uint8_t> data = data_file();
  const std::vector<uint8_t> idx = index_file();
  // A short wait, so that each refused call below gives up soon.
  squish_core(area_)->options().lock_wait_ms = 300;
  EXPECT_EQ(post("blocked"), -1);
  EXPECT_EQ(api_error, ERR_BAD_FILE);
  EXPECT_EQ(ops().lock_area(area_), -1);
  EXPECT_EQ(api_error, ERR_BAD_FILE);
  EXPECT_EQ(ops().kill_message(area_, 1), -1);
  // A header change of this process's own waits for the lock as well.
  EXPECT_EQ(ops().set_high_water(area_, 2), 0);
  // set_high_water succeeded without the lock because it changed memory alone; writing the merged
  // header needs the lock and fails. The value is not lost: the post after the child's exit
  // carries it to the file.
  const Status merged = squish_core(area_)->merge_base_header(true);
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.error().kind(), ErrorKind::BAD_FILE);
  EXPECT_EQ(data_file(), data);
  EXPECT_EQ(index_file(), idx);
  EXPECT_EQ(area_->message_count, 3u);
  squish_core(area_)->options().lock_wait_ms = AREA_LOCK_WAIT_MS;
  ASSERT_EQ(write(to_child[1], "go", 1), 1);
  int status = 0;
  // Once the child has exited its lock is gone, so the next post cannot meet it.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(post("after"), 0);
  EXPECT_EQ(subjects(), (std::vector<std::string>{"m1", "m2", "m3", "after"}));
  EXPECT_EQ(base().high_water_uid, 2u);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) {
    close(fd);
  }
}

}  // namespace
}  // namespace quillet::squish_test
