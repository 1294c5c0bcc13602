// Creating and writing messages: the frame a message gets, the reuse and
// joining of free frames, the message-limit purge, replacement, control
// information, declared lengths, and writes that fail.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "msgbase/message_header.h"
#include "msgbase/msgbase.h"
#include "msgbase/stores.h"
#include "squish/squish_area.h"
#include "squish/squish_format.h"
#include "squish/squish_test_support.h"
#include "testing/fault_injection.h"
#include "testing/test_support.h"

namespace quillet::squish_test {
namespace {

// Posts messages through the operations table and then compares the two area files with what the
// write should have left in them. The helpers read the files back, so the expected values are
// literal offsets: a 256 byte base header, then for each message a 28 byte frame header, a 238
// byte message header, control information and text. The first message of an area thus has its
// frame at 256, its message header at 284 and its control information or text at 522. A test that
// closes area_ itself must reopen it or set it to null before going on.
class SquishWriteTest : public AreaTest {};

// The control information is 17 bytes, so the frame's capacity is 238 + 17 + 40 = 295 and data_end
// is 256 + 28 + 295 = 579. The text begins at 522 + 17 = 539 and ends at 579, which is why it can
// be compared up to the end of the file.
TEST_F(SquishWriteTest, FirstMessageOfANewArea) {
  const std::string control = "\x01MSGID: 2:250/1 1";
  ASSERT_EQ(post("first", 40, control), 0);
  const uint32_t capacity = 238 + static_cast<uint32_t>(control.size()) + 40;
  const SquishBaseHeader h = base();
  EXPECT_EQ(h.message_chain_head, 256u);
  EXPECT_EQ(h.message_chain_tail, 256u);
  EXPECT_EQ(h.data_end, 256 + 28 + capacity);
  // The first UID handed out is 1, and next_uid moves past it once the message is linked.
  EXPECT_EQ(h.next_uid, 2u);
  EXPECT_EQ(h.message_count, 1u);
  EXPECT_EQ(h.highest_number, 1u);
  EXPECT_EQ(area_->message_count, 1u);

  const std::vector<uint8_t> data = data_file();
  ASSERT_EQ(data.size(), h.data_end);
  const FrameHeader f = frame_at(data, 256);
  EXPECT_EQ(f.frame_id, SQUISH_FRAME_ID);
  EXPECT_EQ(f.next_offset, 0u);
  EXPECT_EQ(f.prev_offset, 0u);
  EXPECT_EQ(f.frame_capacity, capacity);
  EXPECT_EQ(f.used_length, capacity);
  EXPECT_EQ(f.control_size, control.size());
  EXPECT_EQ(f.frame_kind, KIND_MESSAGE_FRAME);
  // Message header, control information and text, byte for byte.
  uint8_t header_image[MESSAGE_HEADER_SIZE];
  encode_message_header(header_to("Bob Receiver", "first"), header_image);
  EXPECT_EQ(std::memcmp(data.data() + 284, header_image, 238), 0);
  EXPECT_EQ(std::string(data.begin() + 522, data.begin() + 522 + control.size()),
            control);
  EXPECT_EQ(std::string(data.begin() + 522 + control.size(), data.end()),
            text_of("first", 40));

  const std::vector<IndexRecord> records = index();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].frame_offset, 256u);
  EXPECT_EQ(records[0].message_uid, 1u);
  EXPECT_EQ(records[0].to_hash, hash_name("Bob Receiver"));
}

// Frame a lies at 256 with capacity 300 and b at 584, so data_end is 912. Killing a puts 256 on
// the free chain; c needs the same 300 bytes and takes that frame, so neither data_end nor the
// file may grow.
TEST_F(SquishWriteTest, ExactFitReusesTheFreeFrame) {
  ASSERT_EQ(post_need("a", 300), 0);
  ASSERT_EQ(post_need("b", 300), 0);
  ASSERT_EQ(ops().kill_message(area_, 1), 0);
  const uint32_t end = base().data_end;
  ASSERT_EQ(base().free_chain_head, 256u);
  ASSERT_EQ(post_need("c", 300), 0);
  EXPECT_EQ(base().data_end, end);
  EXPECT_EQ(data_file().size(), end);
  EXPECT_EQ(base().free_chain_head, 0u);
  EXPECT_EQ(base().free_chain_tail, 0u);
  // Message order comes from the index and the chain, not from the place in the file: c is message
  // 2 although its frame lies before that of b.
  EXPECT_EQ(index()[1].frame_offset, 256u);
  EXPECT_EQ(subjects(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(area_faults(name_), "");
}

TEST_F(SquishWriteTest, AdjacentFreeFramesAreJoinedForALargerMessage) {
  // Frames 1 and 2 of capacity 300 lie next to each other; a third keeps
  // them from the end of the file, a fourth frees a frame that is too small
  // and not adjacent, so the free chain holds 1, 2 and then 4.
  ASSERT_EQ(post_need("one", 300), 0);
  ASSERT_EQ(post_need("two", 300), 0);
  ASSERT_EQ(post_need("three", 300), 0);
  ASSERT_EQ(post_need("four", 250), 0);
  ASSERT_EQ(post_need("five", 250), 0);
  // Numbers close up after each kill. Killing message 1 twice removes "one" and "two"; then
  // "three", "four" and "five" are 1, 2 and 3, so killing 2 removes "four".
  ASSERT_EQ(ops().kill_message(area_, 1), 0);
  ASSERT_EQ(ops().kill_message(area_, 1), 0);
  ASSERT_EQ(ops().kill_message(area_, 2), 0);  // "four"
  const uint32_t first = 256;
  const uint32_t second = 256 + 28 + 300;
  const uint32_t fourth = 256 + 3 * (28 + 300);
  ASSERT_EQ(base().free_chain_head, first);
  ASSERT_EQ(base().free_chain_tail, fourth);
  const uint32_t end = base().data_end;

  // Neither free frame holds 600 bytes alone. Joined they offer 300 + 28 + 300 = 628, because the
  // header of the second frame becomes part of the body. The new frame keeps the whole 628 as its
  // capacity and records 600 as used; the 28 bytes left over are not split off.
  ASSERT_EQ(post_need("joined", 600), 0);
  EXPECT_EQ(base().data_end, end);
  const std::vector<uint8_t> data = data_file();
  const FrameHeader joined = frame_at(data, first);
  EXPECT_EQ(joined.frame_capacity, 628u);
  EXPECT_EQ(joined.used_length, 600u);
  EXPECT_EQ(joined.frame_kind, KIND_MESSAGE_FRAME);
  // Both frames left the free chain; the fourth is all that is left.
  EXPECT_EQ(base().free_chain_head, fourth);
  EXPECT_EQ(base().free_chain_tail, fourth);
  // The fourth frame's prev_offset named the second frame, which no longer exists as a frame. It
  // must become 0, since join_run first points it at the joined frame and take_frame then passes
  // on that frame's own empty prev_offset.
  EXPECT_EQ(frame_at(data, fourth).prev_offset, 0u);
  EXPECT_EQ(subjects(), (std::vector<std::string>{"three", "five", "joined"}));
  EXPECT_EQ(area_faults(name_), "");
  (void)second;
}

// Here the absorbed frame at 584 is itself the tail of the free chain. join_run moves the tail to
// 256, the start of the run, before the body overwrites the header at 584; take_frame then takes
// 256 off, which leaves both ends 0. A tail still naming 584 would point into message text.
TEST_F(SquishWriteTest, JoinedRunThatTakesInTheTailMovesTheTail) {
  ASSERT_EQ(post_need("one", 300), 0);
  ASSERT_EQ(post_need("two", 300), 0);
  ASSERT_EQ(post_need("three", 300), 0);
  ASSERT_EQ(ops().kill_message(area_, 1), 0);
  ASSERT_EQ(ops().kill_message(area_, 1), 0);
  ASSERT_EQ(post_need("joined", 500), 0);
  EXPECT_EQ(base().free_chain_head, 0u);
  EXPECT_EQ(base().free_chain_tail, 0u);
  EXPECT_EQ(frame_at(data_file(), 256).frame_capacity, 628u);
  EXPECT_EQ(area_faults(name_), "");
}

// The purge makes room for the message being posted, so the area ends at its limit with the new
// one counted. Limit 3 with three messages loses "1"; limit 5 with skip 2 passes over "1" and "2"
// and loses "3"; limit 2 with four messages loses "1" to "3".
TEST_F(SquishWriteTest, MessageLimitPurgesTheOldestAfterTheSkippedOnes) {
  const struct {
    uint32_t limit, skip;
    int messages;
    std::vector<std::string> after;
  } cases[] = {
      {3, 0, 3, {"2", "3", "new"}},
      {5, 2, 5, {"1", "2", "4", "5", "new"}},
      {2, 0, 4, {"4", "new"}},  // already over the limit: two go
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    close_area();
    area_ = area_open(name_.c_str(), AREA_CREATE, AREA_SQUISH);
    ASSERT_NE(area_, nullptr);
    for (int i = 1; i <= c.messages; ++i) {
      ASSERT_EQ(post(std::to_string(i)), 0);
    }
    // The limits go in only after the posts, as otherwise those posts would purge too and the
    // third case could never start above its limit. The open handle learns of them because a first
    // write reads the base header again when it takes the record lock.
    patch_base([&](SquishBaseHeader& h) {
      h.message_limit = c.limit;
      h.purge_skip = c.skip;
    });
    ASSERT_EQ(post("new"), 0);
    EXPECT_EQ(subjects(), c.after);
    EXPECT_EQ(base().message_count, c.after.size());
    EXPECT_EQ(area_->message_count, c.after.size());
    EXPECT_EQ(area_->locked, 0);
    EXPECT_EQ(area_faults(name_), "");
  }
}

// The replacement goes into a frame past data_end, because the old frame joins the free chain only
// after the new one is linked in its place. Number, UID and place in the chain stay; frame offset
// and hash change.
TEST_F(SquishWriteTest, ReplacingMessageTwoOfThree) {
  for (const char* s : {"m1", "m2", "m3"}) ASSERT_EQ(post(s), 0);
  const std::vector<IndexRecord> before = index();
  const uint32_t old_frame = before[1].frame_offset;
  const uint32_t end = base().data_end;

  MessageHandle* m = ops().open_message(area_, OPEN_CREATE, 2);
  ASSERT_NE(m, nullptr);
  const MessageHeader header = header_to("Someone Else", "m2 again");
  ASSERT_EQ(ops().write_message(m, 0, &header, "new text", 8, 8, 0, nullptr), 0);
  EXPECT_EQ(ops().close_message(m), 0);

  const std::vector<IndexRecord> after = index();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[1].message_uid, before[1].message_uid);
  EXPECT_EQ(after[1].frame_offset, end);  // a new frame
  EXPECT_EQ(after[1].to_hash, hash_name("Someone Else"));
  EXPECT_EQ(base().message_count, 3u);
  // Three posts leave next_uid at 4. The replacement keeps UID 2 in its record but still uses up a
  // number, hence 5.
  EXPECT_EQ(base().next_uid, 5u);
  EXPECT_EQ(base().free_chain_head, old_frame);
  EXPECT_EQ(frame_at(data_file(), old_frame).frame_kind, KIND_FREE_FRAME);
  EXPECT_EQ(subjects(), (std::vector<std::string>{"m1", "m2 again", "m3"}));
  EXPECT_EQ(area_faults(name_), "");
}

// With length 10 the scan finds the NUL after 6 bytes and stores 6 + 1 = 7. With length 6 there is
// no NUL within the length, so exactly 6 bytes are stored without one. The frame is sized from the
// corrected length, so the text follows directly in both cases.
TEST_F(SquishWriteTest, ControlInformationShorterThanItsLengthKeepsItsNul) {
  const struct {
    uint32_t length;
    uint32_t stored;
  } cases[] = {{10, 7}, {6, 6}};
  for (const auto& c : cases) {
    MessageHandle* m = ops().open_message(area_, OPEN_CREATE, 0);
    ASSERT_NE(m, nullptr);
    const MessageHeader header = header_to("x", "control");
    // The literal is split because a hex escape takes in every hex digit that follows, and A to E
    // are hex digits.
    ASSERT_EQ(ops().write_message(m, 0, &header, "text", 4, 4, c.length,
                                  "\x01" "ABCDE"),
              0);
    EXPECT_EQ(ops().get_control_length(m), c.stored);
    EXPECT_EQ(ops().close_message(m), 0);
    const uint32_t at = base().message_chain_tail;
    const std::vector<uint8_t> data = data_file();
    EXPECT_EQ(frame_at(data, at).control_size, c.stored);
    const std::string stored(data.begin() + at + 28 + 238,
                             data.begin() + at + 28 + 238 + c.stored);
    EXPECT_EQ(stored, std::string("\x01" "ABCDE\0", c.stored));
    EXPECT_EQ(std::string(data.begin() + at + 28 + 238 + c.stored,
                          data.begin() + at + 28 + 238 + c.stored + 4),
              "text");
  }
}

// The first write declares 100 bytes and brings 40. The append offers 80, but only 100 - 40 = 60
// fit, so 100 are stored; its own total length of 0 is ignored, as the declared length was fixed
// by the first write.
TEST_F(SquishWriteTest, DeclaredLengthLimitsAppendsAndIsPaddedAtClose) {
  const std::string text(120, 'T');
  const struct {
    bool append;
    uint32_t written;  // text bytes in the frame
  } cases[] = {{true, 100}, {false, 40}};
  for (const auto& c : cases) {
    MessageHandle* m = ops().open_message(area_, OPEN_CREATE, 0);
    ASSERT_NE(m, nullptr);
    const MessageHeader header = header_to("x", "declared");
    ASSERT_EQ(ops().write_message(m, 0, &header, text.data(), 40, 100, 0,
                                  nullptr),
              0);
    if (c.append) {
      ASSERT_EQ(ops().write_message(m, 1, nullptr, text.data(), 80, 0, 0,
                                    nullptr),
                0);
    }
    const uint32_t at = base().message_chain_tail;
    const size_t size_before_close = data_file().size();
    EXPECT_EQ(size_before_close, at + 28 + 238 + c.written);
    EXPECT_EQ(ops().close_message(m), 0);
    const std::vector<uint8_t> data = data_file();
    // Close writes a single zero as the last declared byte when less text was written. With 40
    // bytes written, the file grows over the gap, which reads as zeros, so the next frame, placed
    // at data_end, starts where the file ends.
    EXPECT_EQ(data.size(), at + 28 + 238 + 100u);
    EXPECT_EQ(frame_at(data, at).used_length, 338u);
    const std::string stored(data.begin() + at + 28 + 238, data.end());
    std::string expected = std::string(c.written, 'T');
    expected.resize(100, '\0');
    EXPECT_EQ(stored, expected);
  }
  EXPECT_EQ(area_faults(name_), "");
}

// Without a header write_parts skips its 238 bytes and writes the text behind them. The bytes from
// 284 to 522 were never in the file before, so they read as zeros.
TEST_F(SquishWriteTest, WriteWithoutHeaderLeavesHeaderBytesAndHashZero) {
  MessageHandle* m = ops().open_message(area_, OPEN_CREATE, 0);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(ops().write_message(m, 0, nullptr, "abc", 3, 3, 0, nullptr), 0);
  EXPECT_EQ(ops().close_message(m), 0);
  const std::vector<uint8_t> data = data_file();
  EXPECT_EQ(std::vector<uint8_t>(data.begin() + 284, data.begin() + 522),
            std::vector<uint8_t>(238, 0));
  EXPECT_EQ(index()[0].to_hash, 0u);
}

TEST_F(SquishWriteTest, RefusedCallsWriteNothing) {
  ASSERT_EQ(post("only"), 0);
  const std::vector<uint8_t> data = data_file();
  const std::vector<uint8_t> idx = index_file();

  MessageHandle* m = ops().open_message(area_, OPEN_CREATE, 0);
  ASSERT_NE(m, nullptr);
  // An append needs the frame a first write would have chosen; this handle has none yet, and
  // closing it adds nothing for the same reason.
  EXPECT_EQ(ops().write_message(m, 1, nullptr, "abc", 3, 3, 0, nullptr), -1);
  EXPECT_EQ(api_error, ERR_BAD_ARGUMENT);
  EXPECT_EQ(ops().close_message(m), 0);

  // With one message, 2 is just past the count, and 0x80000000 is negative as a signed 32 bit
  // number. Number 1 would be valid and mean a replacement.
  for (uint32_t number : {2u, 0x80000000u}) {
    EXPECT_EQ(ops().open_message(area_, OPEN_CREATE, number), nullptr);
    EXPECT_EQ(api_error, ERR_NOT_FOUND);
  }
  EXPECT_EQ(ops().write_message(nullptr, 0, nullptr, "a", 1, 1, 0, nullptr),
            -1);
  EXPECT_EQ(api_error, ERR_BAD_HANDLE);
  EXPECT_EQ(data_file(), data);
  EXPECT_EQ(index_file(), idx);
}

// A handle not opened with OPEN_CREATE turns any write into a rewrite from the start of the text,
// limited to the text size found at open. Of the 500 bytes given, 10 are stored at 522 to 531.
// Frame header, message header and the second message must stay as they are, byte for byte.
TEST_F(SquishWriteTest, RewriteOfAMessageOpenedForReadingStaysInItsText) {
  ASSERT_EQ(post("m1", 10), 0);
  ASSERT_EQ(post("m2", 10), 0);
  const std::vector<uint8_t> before = data_file();
  MessageHandle* m = ops().open_message(area_, OPEN_READ_WRITE, 1);
  ASSERT_NE(m, nullptr);
  const std::string long_text(500, 'Z');
  ASSERT_EQ(ops().write_message(m, 0, nullptr, long_text.data(), 500, 500, 0,
                                nullptr),
            0);
  EXPECT_EQ(ops().close_message(m), 0);
  const std::vector<uint8_t> after = data_file();
  ASSERT_EQ(after.size(), before.size());
  const uint32_t text_at = 256 + 28 + 238;
  for (size_t i = 0; i < after.size(); ++i) {
    const bool in_text = i >= text_at && i < text_at + 10;
    ASSERT_EQ(after[i], in_text ? 'Z' : before[i]) << "byte " << i;
  }
}

// The null header keeps this message from being put together in one buffer, so control information
// (70001 bytes) and text go out in separate writes, each at its own position.
TEST_F(SquishWriteTest, LargeControlAndTextAreWrittenWhole) {
  std::string control = "\x01";
  control += std::string(70000, 'C');
  const std::string text(200000, 'x');
  MessageHandle* m = ops().open_message(area_, OPEN_CREATE, 0);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(ops().write_message(m, 0, nullptr, text.data(), 200000, 200000,
                                static_cast<uint32_t>(control.size()),
                                control.c_str()),
            0);
  EXPECT_EQ(ops().close_message(m), 0);
  const std::vector<uint8_t> data = data_file();
  ASSERT_EQ(data.size(), 256 + 28 + 238 + control.size() + text.size());
  EXPECT_EQ(std::string(data.begin() + 522, data.begin() + 522 + control.size()),
            control);
  EXPECT_EQ(std::string(data.end() - 200000, data.end()), text);
}

// The refresh before a post opens the files anew; when that fails, the post
// fails and the handle goes on with the files it had, so that closing it
// releases everything (the sanitizer build would report a leak).
// Posts under lock_area gather in the write-behind. Another program
// reading the files meanwhile finds the messages as they were before the
// lock, and every post, in a sound area, the moment unlock returns.
TEST_F(SquishWriteTest, PostsUnderTheLockReachAnotherProcessAtUnlock) {
  ASSERT_EQ(post("before"), 0);
  reopen();
  const RawState before = raw_state(name_);
  ASSERT_EQ(ops().lock_area(area_), 0);
  squish_core(area_)->set_write_behind_size(2048);
  constexpr int POSTS = 12;
  // Texts grow from 100 to 1167 bytes, 7602 in total, against the write-behind size of 2048 set
  // above.
  auto length = [](int i) { return static_cast<size_t>(100 + 97 * i); };
  size_t most_held = 0;
  for (int i = 0; i < POSTS; ++i) {
    ASSERT_EQ(post("p" + std::to_string(i), length(i)), 0);
    // The maximum is kept because a flush between posts may empty the write-behind, so its level
    // after the last post would prove nothing.
    most_held = std::max(most_held, squish_core(area_)->write_behind_held());
    // (The old tail's link past data_end is there as without the
    // write-behind: the leftover the next writer's settle clears.)
    EXPECT_EQ(raw_state(name_), before) << "after post " << i;
  }
  EXPECT_GT(most_held, 0u) << "the posts did not go through the write-behind";
  ASSERT_EQ(ops().unlock_area(area_), 0);
  // The child opens the area by name instead of using the inherited handle, so it sees only what
  // reached the files. It leaves by _exit, which skips the test's own cleanup; codes 1, 2 and 3
  // mean not opened, wrong contents, and wrong count or failed close.
  const pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    // The other program: every message in order, through its own files.
    AreaHandle* area = area_open(name_.c_str(), AREA_OPEN_EXISTING, AREA_SQUISH);
    if (area == nullptr) _exit(1);
    const AreaOperations& ops = *area->operations;
    int seen = -1;  // the message posted before the lock comes first
    while (MessageHandle* m = ops.open_message(area, OPEN_READ, NUMBER_NEXT)) {
      std::string text(ops.get_text_length(m), '\0');
      MessageHeader header;
      const uint32_t got = ops.read_message(m, &header, 0,
                                            static_cast<uint32_t>(text.size()),
                                            text.data(), 0, nullptr);
      ops.close_message(m);
      if (seen >= 0) {
        const std::string subject = "p" + std::to_string(seen);
        if (got != text.size() || subject != header.subject ||
            text != text_of(subject, length(seen))) {
          _exit(2);
        }
      }
      ++seen;
    }
    _exit(seen == POSTS && ops.close_area(area) == 0 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(area_faults(name_), "");
  EXPECT_EQ(raw_state(name_).messages.size(), POSTS + 1u);
}

// Creating the handle touches no file, so the missing index is first noticed when write opens both
// files again, before any lock or change. On POSIX a removed file stays readable through a
// descriptor already open, which is how message 1 can still be opened afterwards.
TEST_F(SquishWriteTest, RefreshThatCannotReopenTheFilesLeavesTheHandleUsable) {
  ASSERT_EQ(post("m1"), 0);
  ASSERT_EQ(std::remove(index_path().c_str()), 0);
  MessageHandle* m = ops().open_message(area_, OPEN_CREATE, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(ops().write_message(m, 0, nullptr, "abc", 3, 3, 0, nullptr), -1);
  EXPECT_EQ(api_error, ERR_NOT_FOUND);
  EXPECT_EQ(ops().close_message(m), 0);
  EXPECT_EQ(area_->message_count, 1u);
  MessageHandle* first = ops().open_message(area_, OPEN_READ, 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ops().close_message(first), 0);
  EXPECT_EQ(ops().close_area(area_), 0);
  area_ = nullptr;
}

// A post that runs out of room fails with ERR_NO_SPACE and leaves the area
// as it was: a file-size limit in a child process makes its writes fail as
// on a full disk.
// What each kind of post makes durable: a plain append needs no journal
// and commits the index, then the data file; a post that takes a free frame
// is a journaled change (the journal and its directory, both area files,
// and the directory again once the journal is gone).
TEST_F(SquishWriteTest, OnlyPostsThatWriteInPlaceAreJournaled) {
  ASSERT_EQ(post("m1"), 0);
  ASSERT_EQ(post("m2"), 0);
  close_area();
  // Open, post and close are all counted, so the totals of 2 and 5 also show that opening and
  // closing add no sync of their own here.
  auto one_post = [this] {
    AreaHandle* area = area_open(name_.c_str(), AREA_OPEN_EXISTING, AREA_SQUISH);
    if (area == nullptr) return 1;
    area_ = area;
    const int posted = post("new");
    const int closed = ops().close_area(area_);
    area_ = nullptr;
    return posted == 0 && closed == 0 ? 0 : 2;
  };
  testing::FaultRun run = testing::count_calls(one_post, testing::CALLS_SYNC);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.counted, 2u);
  reopen();
  // The kill happens outside the counted run; it only provides the free frame that makes the next
  // post a journaled change.
  ASSERT_EQ(ops().kill_message(area_, 1), 0);
  close_area();
  run = testing::count_calls(one_post, testing::CALLS_SYNC);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.counted, 5u);
  EXPECT_FALSE(file_exists(name_ + ".sqj"));
}

TEST_F(SquishWriteTest, PostThatRunsOutOfRoomChangesNothing) {
  ASSERT_EQ(post("m1"), 0);
  ASSERT_EQ(post("m2"), 0);
  close_area();
  const std::vector<uint8_t> data = data_file();
  const std::vector<uint8_t> idx = index_file();
  testing::ChildOptions limited;
  // The message needs 28 + 238 + 5000 = 5266 bytes past the present end, and only 300 fit. The
  // limit applies to a whole process, so it is set in a child.
  limited.file_size_limit = data.size() + 300;
  const testing::ChildExit end = testing::run_in_child(
      [&] {
        AreaHandle* area = area_open(name_.c_str(), 0, AREA_SQUISH);
        if (area == nullptr) return 10;
        MessageHandle* m =
            area->operations->open_message(area, OPEN_CREATE, 0);
        const std::string text(5000, 't');
        const MessageHeader header = header_to("x", "too big");
        const int result = area->operations->write_message(
            m, 0, &header, text.data(), 5000, 5000, 0, nullptr);
        // The error is saved before the closing calls, which may set api_error themselves.
        const uint16_t error = api_error;
        area->operations->close_message(m);
        area->operations->close_area(area);
        return result == -1 && error == ERR_NO_SPACE ? 0 : 11;
      },
      limited);
  // Writing past a file size limit raises SIGXFSZ, which by default ends the process, so a death
  // by signal is told apart from a wrong result.
  ASSERT_NE(end.status, -1) << "the child died of signal " << end.signal;
  EXPECT_EQ(end.status, 0);
  // The base header and index are as they were; the data file may hold
  // unused bytes past data_end.
  const std::vector<uint8_t> after = data_file();
  EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + data.size()),
            data);
  EXPECT_EQ(index_file(), idx);
  EXPECT_EQ(area_faults(name_), "");
  // The failed post left data_end alone, so the frame of m3 starts there and overwrites whatever
  // was left behind it.
  reopen();
  ASSERT_EQ(post("m3"), 0);
  EXPECT_EQ(subjects(), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(area_faults(name_), "");
}

}  // namespace
}  // namespace quillet::squish_test
