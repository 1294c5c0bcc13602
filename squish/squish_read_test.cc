// Reading Squish areas written by the store itself: opening by number and by
// position, reading header, control information and text, text positions,
// UIDs and the high-water mark, and frames damaged on disk.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "msgbase/coding.h"
#include "msgbase/file_services.h"
#include "msgbase/message_header.h"
#include "msgbase/msgbase.h"
#include "msgbase/stores.h"
#include "squish/squish_area.h"
#include "squish/squish_format.h"
#include "squish/squish_test_support.h"

namespace quillet {
namespace {

struct Post {
  std::string subject;
  std::string control;  // stored with exactly this length
  std::string text;
};

// The store's own area fixture, with posts of a chosen control and text.
class SquishReadTest : public squish_test::AreaTest {
 protected:
  SquishArea* data() const { return squish_core(area_); }

  static MessageHeader header_for(const std::string& subject) {
    MessageHeader header;
    header.attributes = ATTR_LOCAL;
    copy_header_field(header.from, sizeof header.from, "Ann Sender");
    copy_header_field(header.to, sizeof header.to, "Bob Receiver");
    copy_header_field(header.subject, sizeof header.subject, subject.c_str());
    header.origin = {2, 250, 1, 0};
    header.destination = {2, 250, 2, 0};
    copy_header_field(header.date_text, sizeof header.date_text,
                      "05 Mar 92  14:07:09");
    return header;
  }

  // Writes one message through the operation table, as the composer does.
  void post(const Post& p) {
    MessageHandle* m = ops().open_message(area_, OPEN_CREATE, 0);
    ASSERT_NE(m, nullptr);
    const MessageHeader header = header_for(p.subject);
    const auto text_length = static_cast<uint32_t>(p.text.size());
    ASSERT_EQ(
        ops().write_message(
            m, 0, &header, p.text.empty() ? nullptr : p.text.data(),
            text_length, text_length, static_cast<uint32_t>(p.control.size()),
            p.control.empty() ? nullptr : p.control.c_str()),
        0);
    ASSERT_EQ(ops().close_message(m), 0);
  }

  void post_subjects(int count) {
    for (int i = 1; i <= count; ++i) {
      post({"m" + std::to_string(i), "\x01MSGID: 2:250/1 " + std::to_string(i),
            "text of " + std::to_string(i) + "\r"});
    }
  }

  uint32_t frame_of(uint32_t number) {
    const std::vector<IndexRecord> records = index();
    EXPECT_LE(number, records.size());
    return number <= records.size() ? records[number - 1].frame_offset : 0;
  }

  // The subject of an open message, as read_message gives it.
  std::string subject_of(MessageHandle* m) {
    MessageHeader header;
    EXPECT_EQ(ops().read_message(m, &header, 0, 0, nullptr, 0, nullptr), 0u);
    return header.subject;
  }

  // Rewrites one frame header in the data file, as damage or another
  // program would, behind the open area's back.
  void patch_frame(uint32_t offset, void (*change)(FrameHeader&)) {
    FileHandle file = file_open(name_ + ".sqd", FILE_READ_WRITE);
    ASSERT_NE(file, NO_FILE);
    uint8_t image[FRAME_HEADER_SIZE];
    ASSERT_EQ(file_seek(file, offset), offset);
    ASSERT_EQ(far_read(file, image, sizeof image), 28);
    FrameHeader frame;
    decode_frame_header(image, frame);
    change(frame);
    encode_frame_header(frame, image);
    ASSERT_EQ(file_seek(file, offset), offset);
    ASSERT_EQ(far_write(file, image, sizeof image), 28);
    file_close(file);
  }

};

TEST_F(SquishReadTest, FirstMessageAfterOpeningComesThroughCursorNext) {
  post_subjects(3);
  const uint32_t first = frame_of(1);
  const uint32_t second = frame_of(2);
  reopen();
  EXPECT_EQ(data()->cursor_next(), first);
  // Without an index only the chain can lead to the message.
  empty_index_file();
  MessageHandle* m = ops().open_message(area_, OPEN_READ, 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(subject_of(m), "m1");
  EXPECT_EQ(area_->current_message, 1u);
  EXPECT_EQ(data()->cursor_frame(), first);
  EXPECT_EQ(data()->cursor_next(), second);
  EXPECT_EQ(data()->cursor_prev(), 0u);
  EXPECT_EQ(squish_message_core(m)->message_number(), NUMBER_NEXT);
  EXPECT_EQ(ops().close_message(m), 0);
}

// One request after another on an area of three messages just opened.
TEST_F(SquishReadTest, PositionMovesAsRequested) {
  struct Step {
    uint32_t number;
    const char* subject;  // nullptr: the open fails
    uint16_t error;       // api_error after a failure
    uint32_t current;     // current_message afterwards
  };
  const Step steps[] = {
      {NUMBER_CURRENT, nullptr, ERR_NOT_FOUND, 0},
      {0, nullptr, ERR_NOT_FOUND, 0},
      {NUMBER_PREVIOUS, nullptr, ERR_NOT_FOUND, 0},
      {NUMBER_NEXT, "m1", 0, 1},
      {NUMBER_PREVIOUS, nullptr, ERR_NOT_FOUND, 0},  // before message 1
      {NUMBER_NEXT, "m1", 0, 1},
      {NUMBER_NEXT, "m2", 0, 2},
      {NUMBER_CURRENT, "m2", 0, 2},
      {3, "m3", 0, 3},
      {NUMBER_NEXT, nullptr, ERR_NOT_FOUND, 3},  // after the last one
      {NUMBER_CURRENT, "m3", 0, 3},
      {1, "m1", 0, 1},  // through the index
      {3, "m3", 0, 3},
      {NUMBER_PREVIOUS, "m2", 0, 2},
      {1, "m1", 0, 1},  // one below the current: through cursor_prev
      {4, nullptr, ERR_BAD_FILE, 1},  // past the index: the position stays
      {2, "m2", 0, 2},
  };
  post_subjects(3);
  reopen();
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message()
                 << "number " << static_cast<int32_t>(step.number)
                 << " from current " << area_->current_message);
    api_error = 0xFFFF;
    MessageHandle* m = ops().open_message(area_, OPEN_READ, step.number);
    if (step.subject == nullptr) {
      EXPECT_EQ(m, nullptr);
      EXPECT_EQ(api_error, step.error);
    } else {
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(api_error, 0xFFFF);  // success leaves api_error alone
      EXPECT_EQ(subject_of(m), step.subject);
      EXPECT_EQ(ops().close_message(m), 0);
    }
    EXPECT_EQ(area_->current_message, step.current);
    if (step.current == 0) {
      EXPECT_EQ(data()->cursor_frame(), 0u);
      EXPECT_EQ(data()->cursor_prev(), 0u);
      EXPECT_EQ(data()->cursor_next(), data()->message_chain_head());
    } else {
      EXPECT_EQ(data()->cursor_frame(), frame_of(step.current));
      EXPECT_EQ(data()->cursor_prev(),
                step.current > 1 ? frame_of(step.current - 1) : 0u);
      EXPECT_EQ(data()->cursor_next(),
                step.current < 3 ? frame_of(step.current + 1) : 0u);
    }
  }
}

TEST_F(SquishReadTest, HandleOwnsItsFrameCopy) {
  post_subjects(2);
  MessageHandle* b = ops().open_message(area_, OPEN_READ, 2);
  MessageHandle* a = ops().open_message(area_, OPEN_READ, 1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(squish_message_core(a)->frame().has_value());
  EXPECT_NE(&squish_message_core(a)->frame(), &squish_message_core(b)->frame());
  EXPECT_EQ(squish_message_core(a)->frame_offset(), frame_of(1));
  EXPECT_EQ(squish_message_core(b)->frame_offset(), frame_of(2));
  EXPECT_EQ(squish_message_core(b)->message_number(), 2u);
  EXPECT_EQ(data()->open_messages(), 2u);
  EXPECT_EQ(ops().close_message(a), 0);
  EXPECT_EQ(subject_of(b), "m2");
  EXPECT_EQ(ops().close_message(b), 0);
}

// A handle keeps its frame while the area changes: after its message is
// deleted and the frame taken by a new message of the same size, reads
// through it give what is then in the frame.
TEST_F(SquishReadTest, HandleReadsWhatIsInItsFrame) {
  post({"old", "", "old text\r"});
  post({"keep", "", "kept\r"});
  MessageHandle* m = ops().open_message(area_, OPEN_READ, 1);
  ASSERT_NE(m, nullptr);
  const uint32_t frame = squish_message_core(m)->frame_offset();
  ASSERT_EQ(ops().kill_message(area_, 1), 0);
  post({"new", "", "new text\r"});
  ASSERT_EQ(frame_of(2), frame);  // the freed frame fitted exactly

  MessageHeader header;
  char text[16];
  EXPECT_EQ(ops().read_message(m, &header, 0, sizeof text, text, 0, nullptr),
            9u);
  EXPECT_STREQ(header.subject, "new");
  EXPECT_EQ(std::string(text, 9), "new text\r");
  EXPECT_EQ(ops().close_message(m), 0);
}

TEST_F(SquishReadTest, ChainLeadingBackToTheCurrentFrameIsRefused) {
  post_subjects(2);
  const uint32_t first = frame_of(1);
  reopen();
  patch_frame(first, [](FrameHeader& f) { f.next_offset = 256; });
  MessageHandle* m = ops().open_message(area_, OPEN_READ, NUMBER_NEXT);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(ops().close_message(m), 0);
  ASSERT_EQ(first, 256u);
  EXPECT_EQ(ops().open_message(area_, OPEN_READ, NUMBER_NEXT), nullptr);
  EXPECT_EQ(api_error, ERR_BAD_ARGUMENT);
  EXPECT_EQ(area_->current_message, 1u);
}

// Two frames linked into a ring, consistently in both directions: a walk
// must end with an error instead of going round for ever, also when the
// base header's data_end or message_count is damaged as well (a count the
// files cannot hold is refused when the area opens).
TEST_F(SquishReadTest, CyclicChainEndsTheWalk) {
  struct Header {
    const char* what;
    size_t field;
    uint32_t value;  // 0: left as it is
    bool refused = false;
  };
  const Header headers[] = {
      {"sound header", BASE_DATA_END, 0},
      {"data_end far past the file", BASE_DATA_END, 0xF0000000u},
      {"message_count far too high", BASE_MESSAGE_COUNT, 335544323u, true},
  };
  post_subjects(2);
  static uint32_t ring[2];
  ring[0] = frame_of(1);
  ring[1] = frame_of(2);
  ASSERT_EQ(ops().close_area(area_), 0);
  area_ = nullptr;
  patch_frame(ring[0], [](FrameHeader& f) { f.prev_offset = ring[1]; });
  patch_frame(ring[1], [](FrameHeader& f) { f.next_offset = ring[0]; });
  const auto size = std::filesystem::file_size(name_ + ".sqd");
  const uint64_t most = (size - 256) / 238 + 1;
  std::vector<uint8_t> sound(256);
  {
    FileHandle file = file_open(name_ + ".sqd", FILE_READ);
    ASSERT_NE(file, NO_FILE);
    ASSERT_EQ(far_read(file, sound.data(), sound.size()), 256);
    file_close(file);
  }

  for (const Header& h : headers) {
    SCOPED_TRACE(h.what);
    // One damaged field at a time, on the sound header.
    std::vector<uint8_t> header(sound.begin(), sound.end());
    if (h.value != 0) put_u32(header.data() + h.field, h.value);
    FileHandle file = file_open(name_ + ".sqd", FILE_READ_WRITE);
    ASSERT_NE(file, NO_FILE);
    ASSERT_EQ(far_write(file, header.data(), header.size()), 256);
    file_close(file);
    area_ = area_open(name_.c_str(), AREA_OPEN_EXISTING, AREA_SQUISH);
    if (h.refused) {
      EXPECT_EQ(area_, nullptr);
      EXPECT_EQ(api_error, ERR_BAD_FILE);
      continue;
    }
    ASSERT_NE(area_, nullptr);
    uint64_t opened = 0;
    while (opened <= most + 1) {
      MessageHandle* m = ops().open_message(area_, OPEN_READ, NUMBER_NEXT);
      if (m == nullptr) break;
      ++opened;
      ops().close_message(m);
    }
    EXPECT_LE(opened, most);
    EXPECT_EQ(api_error, ERR_BAD_FILE);

    MessageHandle* m = ops().open_message(area_, OPEN_READ, 1);
    ASSERT_NE(m, nullptr);
    ops().close_message(m);
    EXPECT_EQ(ops().open_message(area_, OPEN_READ, NUMBER_PREVIOUS), nullptr);
    EXPECT_EQ(api_error, ERR_BAD_FILE);
    EXPECT_EQ(area_->current_message, 1u);
    ASSERT_EQ(ops().close_area(area_), 0);
    area_ = nullptr;
  }
}

// Damage in the second of two frames, reached through the index and
// through the position cache; neither moves the position.
TEST_F(SquishReadTest, DamagedFrameHeadersAreBadFiles) {
  struct Damage {
    const char* what;
    void (*change)(FrameHeader&);
  };
  const Damage cases[] = {
      {"no frame id", [](FrameHeader& f) { f.frame_id = 0x12345678; }},
      {"control beyond the used part",
       [](FrameHeader& f) { f.control_size = f.used_length - 237; }},
      {"used part shorter than a header",
       [](FrameHeader& f) {
         f.used_length = 100;
         f.control_size = 0;
       }},
      {"used part beyond the capacity",
       [](FrameHeader& f) { f.used_length = f.frame_capacity + 1; }},
      {"capacity past the file",
       [](FrameHeader& f) {
         f.frame_capacity += 100000;
         f.used_length += 100000;
       }},
      {"capacity wrapping round",
       [](FrameHeader& f) { f.frame_capacity = 0xFFFFFFF0u; }},
  };
  post_subjects(2);
  const uint32_t second = frame_of(2);
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    reopen();  // no current message: number 2 goes through the index
    FileHandle file = file_open(name_ + ".sqd", FILE_READ);
    ASSERT_NE(file, NO_FILE);
    std::vector<uint8_t> saved(28);
    file_seek(file, second);
    ASSERT_EQ(far_read(file, saved.data(), 28), 28);
    file_close(file);

    patch_frame(second, d.change);
    api_error = ERR_NONE;
    EXPECT_EQ(ops().open_message(area_, OPEN_READ, 2), nullptr);
    EXPECT_EQ(api_error, ERR_BAD_FILE);

    MessageHandle* m = ops().open_message(area_, OPEN_READ, 1);
    ASSERT_NE(m, nullptr);
    ops().close_message(m);
    api_error = ERR_NONE;
    EXPECT_EQ(ops().open_message(area_, OPEN_READ, NUMBER_NEXT), nullptr);
    EXPECT_EQ(api_error, ERR_BAD_FILE);
    EXPECT_EQ(area_->current_message, 1u);
    EXPECT_EQ(data()->cursor_frame(), frame_of(1));
    EXPECT_EQ(data()->cursor_next(), second);

    file = file_open(name_ + ".sqd", FILE_READ_WRITE);
    file_seek(file, second);
    ASSERT_EQ(far_write(file, saved.data(), 28), 28);
    file_close(file);
  }
}

// Links that lead into the base header, past the file or into the middle
// of a frame: stepping along them fails and leaves the position alone.
TEST_F(SquishReadTest, BrokenLinksAreBadFiles) {
  post_subjects(2);
  static uint32_t target;
  const uint32_t first = frame_of(1);
  const uint32_t second = frame_of(2);
  for (const uint32_t bad : {100u, 0xFFFFFF00u, second + 5}) {
    SCOPED_TRACE(bad);
    target = bad;
    reopen();
    patch_frame(first, [](FrameHeader& f) { f.next_offset = target; });
    patch_frame(second, [](FrameHeader& f) { f.prev_offset = target; });

    MessageHandle* m = ops().open_message(area_, OPEN_READ, 1);
    ASSERT_NE(m, nullptr);
    ops().close_message(m);
    api_error = ERR_NONE;
    EXPECT_EQ(ops().open_message(area_, OPEN_READ, NUMBER_NEXT), nullptr);
    EXPECT_EQ(api_error, ERR_BAD_FILE);
    EXPECT_EQ(area_->current_message, 1u);
    EXPECT_EQ(data()->cursor_frame(), first);

    reopen();
    m = ops().open_message(area_, OPEN_READ, 2);  // through the index
    ASSERT_NE(m, nullptr);
    ops().close_message(m);
    api_error = ERR_NONE;
    EXPECT_EQ(ops().open_message(area_, OPEN_READ, NUMBER_PREVIOUS), nullptr);
    EXPECT_EQ(api_error, ERR_BAD_FILE);
    EXPECT_EQ(area_->current_message, 2u);

    patch_frame(first, [](FrameHeader& f) { f.next_offset = 0; });
    patch_frame(second, [](FrameHeader& f) { f.prev_offset = 0; });
  }
}

TEST_F(SquishReadTest, FreeFrameReadsHeaderButNoText) {
  post_subjects(1);
  patch_frame(frame_of(1),
              [](FrameHeader& f) { f.frame_kind = KIND_FREE_FRAME; });
  MessageHandle* m = ops().open_message(area_, OPEN_READ, 1);
  ASSERT_NE(m, nullptr);
  MessageHeader header;
  char text[64];
  api_error = ERR_NONE;
  EXPECT_EQ(ops().read_message(m, &header, 0, sizeof text, text, 0, nullptr),
            FAILED_32);
  EXPECT_EQ(api_error, ERR_BAD_FILE);
  EXPECT_STREQ(header.subject, "m1");
  EXPECT_EQ(ops().close_message(m), 0);
}

// used_length 300 with control_size 20: 42 bytes of text.
TEST_F(SquishReadTest, TextLengthAndReadsFromOffsets) {
  const std::string control =
      "\x01"
      "ABCDEFGHIJKLMNOPQRS";  // 20 bytes
  std::string text;
  for (int i = 0; i < 42; ++i) text += static_cast<char>('a' + i % 26);
  ASSERT_EQ(control.size(), 20u);
  post({"x", control, text});
  MessageHandle* m = ops().open_message(area_, OPEN_READ, 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(squish_message_core(m)->frame()->used_length, 300u);
  EXPECT_EQ(squish_message_core(m)->frame()->control_size, 20u);
  EXPECT_EQ(ops().get_text_length(m), 42u);
  EXPECT_EQ(ops().get_control_length(m), 20u);

  struct Read {
    uint32_t offset, count, expected;
  };
  const Read reads[] = {{30, 100, 12},         {42, 100, 0}, {43, 100, 0},
                        {0xFFFFFFFFu, 100, 0}, {0, 100, 42}, {5, 3, 3}};
  for (const Read& r : reads) {
    SCOPED_TRACE(r.offset);
    std::vector<char> buffer(r.count + 1, '#');
    EXPECT_EQ(ops().read_message(m, nullptr, r.offset, r.count, buffer.data(),
                                 0, nullptr),
              r.expected);
    if (r.expected != 0) {
      EXPECT_EQ(std::string(buffer.data(), r.expected),
                text.substr(r.offset, r.expected));
    }
    EXPECT_EQ(buffer[r.expected], '#');
  }
  EXPECT_EQ(ops().close_message(m), 0);
}

TEST_F(SquishReadTest, PartOfTheControlAndTextFromAnOffset) {
  const std::string control = "\x01MSGID: 2:250/1 1234";  // 20 bytes
  const std::string text = "0123456789the rest of it\r";
  ASSERT_EQ(control.size(), 20u);
  post({"x", control, text});
  MessageHandle* m = ops().open_message(area_, OPEN_READ, 1);
  ASSERT_NE(m, nullptr);
  char control_buffer[32];
  char text_buffer[64];
  std::memset(control_buffer, '#', sizeof control_buffer);
  const uint32_t got = ops().read_message(m, nullptr, 10, sizeof text_buffer,
                                          text_buffer, 8, control_buffer);
  EXPECT_EQ(got, text.size() - 10);
  EXPECT_EQ(std::string(control_buffer, 8), control.substr(0, 8));
  EXPECT_EQ(control_buffer[8], '#');  // no NUL is added
  EXPECT_EQ(std::string(text_buffer, got), text.substr(10));
  EXPECT_EQ(ops().get_position(m), text.size());
  EXPECT_EQ(ops().close_message(m), 0);
}

TEST_F(SquishReadTest, ZeroBytesFillsOnlyTheHeader) {
  post_subjects(1);
  MessageHandle* m = ops().open_message(area_, OPEN_READ, 1);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(ops().set_position(m, 5), 0);
  MessageHeader header;
  char text[16] = "untouched";
  EXPECT_EQ(ops().read_message(m, &header, 0, 0, text, 0, nullptr), 0u);
  EXPECT_STREQ(header.subject, "m1");
  EXPECT_STREQ(text, "untouched");
  EXPECT_EQ(ops().get_position(m), 5u);
  EXPECT_EQ(ops().close_message(m), 0);
}

// Fields filled to their last byte come back one shorter, and controls in
// the three names come back as blanks; every other field as it was stored.
TEST_F(SquishReadTest, HeaderComesBackTrimmedAndBlanked) {
  MessageHandle* w = ops().open_message(area_, OPEN_CREATE, 0);
  ASSERT_NE(w, nullptr);
  MessageHeader stored;
  stored.attributes = 0x00010105;
  std::memset(stored.from, 'F', sizeof stored.from);
  std::memset(stored.to, 'T', sizeof stored.to);
  stored.to[2] = '\x01';
  stored.to[5] = '\t';
  std::memset(stored.subject, 'S', sizeof stored.subject);
  stored.subject[3] = '\x1F';
  stored.origin = {1, 2, 3, 4};
  stored.destination = {5, 6, 7, 8};
  stored.date_written = {0x1865, 0x70E4};
  stored.date_arrived = {0x1866, 0x70E5};
  stored.reply_to = 77;
  for (uint32_t i = 0; i < 10; ++i) stored.replies[i] = 1000 + i;
  std::memset(stored.date_text, 'D', sizeof stored.date_text);
  ASSERT_EQ(ops().write_message(w, 0, &stored, "t", 1, 1, 0, nullptr), 0);
  ASSERT_EQ(ops().close_message(w), 0);

  MessageHandle* m = ops().open_message(area_, OPEN_READ, 1);
  ASSERT_NE(m, nullptr);
  MessageHeader header;
  EXPECT_EQ(ops().read_message(m, &header, 0, 0, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(header.attributes, 0x00010105u);
  EXPECT_EQ(std::string(header.from), std::string(35, 'F'));
  std::string to(35, 'T');
  to[2] = ' ';
  to[5] = ' ';
  EXPECT_EQ(std::string(header.to), to);
  std::string subject(71, 'S');
  subject[3] = ' ';
  EXPECT_EQ(std::string(header.subject), subject);
  EXPECT_EQ(std::string(header.date_text), std::string(19, 'D'));
  EXPECT_EQ(header.origin.point, 4);
  EXPECT_EQ(header.destination.zone, 5);
  EXPECT_EQ(header.destination.point, 8);
  EXPECT_EQ(header.date_written.date, 0x1865);
  EXPECT_EQ(header.date_written.time, 0x70E4);
  EXPECT_EQ(header.date_arrived.time, 0x70E5);
  EXPECT_EQ(header.reply_to, 77u);
  EXPECT_EQ(header.replies[9], 1009u);
  EXPECT_EQ(ops().close_message(m), 0);
}

// Messages of every size come back whole, in one call and in pieces.
TEST_F(SquishReadTest, MessagesReadBackWhole) {
  auto pattern = [](size_t n, char seed) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
    return s;
  };
  const std::vector<Post> posts = {
      {"empty", "", ""},
      {"one byte", "", "x"},
      {"short", "\x01MSGID: 2:250/1 abc\x01INTL 1:2/3 2:250/1", "Hi.\r"},
      {"large",
       "\x01"
       "A",
       pattern(70000, 'A')},  // more than 64 KiB at once
      {"large control", pattern(300, 'a'), pattern(200000, '0')},
  };
  for (const Post& p : posts) post(p);
  reopen();
  for (const Post& p : posts) {
    SCOPED_TRACE(p.subject);
    MessageHandle* m = ops().open_message(area_, OPEN_READ, NUMBER_NEXT);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(ops().get_text_length(m), p.text.size());
    ASSERT_EQ(ops().get_control_length(m), p.control.size());

    MessageHeader header;
    std::vector<char> control(p.control.size() + 1, '#');
    std::vector<char> text(p.text.size() + 1, '#');
    const uint32_t got = ops().read_message(
        m, &header, 0, static_cast<uint32_t>(text.size()), text.data(),
        static_cast<uint32_t>(control.size()), control.data());
    EXPECT_EQ(got, p.text.size());
    EXPECT_STREQ(header.subject, p.subject.c_str());
    EXPECT_STREQ(header.from, "Ann Sender");
    EXPECT_TRUE(std::string(control.data(), p.control.size()) == p.control);
    EXPECT_TRUE(std::string(text.data(), got) == p.text);

    // The header together with the end of the text, near to it or far
    // from it in the file.
    if (p.text.size() >= 10) {
      MessageHeader again;
      char tail[16];
      const auto from = static_cast<uint32_t>(p.text.size() - 10);
      EXPECT_EQ(
          ops().read_message(m, &again, from, sizeof tail, tail, 0, nullptr),
          10u);
      EXPECT_EQ(std::string(tail, 10), p.text.substr(from));
      EXPECT_STREQ(again.subject, p.subject.c_str());
    }

    // In pieces: each read starts where the last one ended.
    ASSERT_EQ(ops().set_position(m, 0), 0);
    std::string pieces;
    char piece[777];
    for (;;) {
      const uint32_t n = ops().read_message(m, nullptr, ops().get_position(m),
                                            sizeof piece, piece, 0, nullptr);
      ASSERT_NE(n, FAILED_32);
      if (n == 0) break;
      pieces.append(piece, n);
      ASSERT_LE(pieces.size(), p.text.size());
    }
    EXPECT_EQ(pieces.size(), p.text.size());
    EXPECT_TRUE(pieces == p.text);
    EXPECT_EQ(ops().close_message(m), 0);
  }
}

TEST_F(SquishReadTest, MessageBeingCreatedCannotBeRead) {
  post_subjects(1);
  MessageHandle* m = ops().open_message(area_, OPEN_CREATE, 0);
  ASSERT_NE(m, nullptr);
  MessageHeader header;
  header.attributes = 0x5A5A;
  char text[8] = "same";
  char control[8] = "same";
  EXPECT_EQ(ops().read_message(m, &header, 0, sizeof text, text, sizeof control,
                               control),
            FAILED_32);
  EXPECT_EQ(api_error, ERR_BAD_ARGUMENT);
  const MessageHeader written = header_for("new");
  ASSERT_EQ(ops().write_message(m, 0, &written, "abc", 3, 3, 0, nullptr), 0);
  EXPECT_EQ(ops().read_message(m, &header, 0, sizeof text, text, sizeof control,
                               control),
            FAILED_32);
  EXPECT_EQ(api_error, ERR_BAD_ARGUMENT);
  EXPECT_EQ(header.attributes, 0x5A5Au);
  EXPECT_STREQ(text, "same");
  EXPECT_STREQ(control, "same");
  EXPECT_EQ(ops().close_message(m), 0);
}

TEST_F(SquishReadTest, TextPositionIsTheHandles) {
  post({"x", "", "abcdefghij"});
  MessageHandle* m = ops().open_message(area_, OPEN_READ, 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(ops().get_position(m), 0u);
  ASSERT_EQ(ops().set_position(m, 7), 0);
  EXPECT_EQ(ops().get_position(m), 7u);
  char buffer[4];
  EXPECT_EQ(ops().read_message(m, nullptr, 2, 3, buffer, 0, nullptr), 3u);
  EXPECT_EQ(std::string(buffer, 3), "cde");
  EXPECT_EQ(ops().get_position(m), 5u);
  EXPECT_EQ(ops().close_message(m), 0);
}

// Messages 1 to 3 with UIDs 3, 5 and 9, made by writing nine and deleting
// the others; the answers are the same from the file and from the cached
// index of a locked area.
TEST_F(SquishReadTest, UidToNumberMatchRules) {
  post_subjects(9);
  for (uint32_t number : {8u, 7u, 6u, 4u, 2u, 1u}) {
    ASSERT_EQ(ops().kill_message(area_, number), 0);
  }
  ASSERT_EQ(area_->message_count, 3u);
  ASSERT_EQ(ops().number_to_uid(area_, 1), 3u);
  ASSERT_EQ(ops().number_to_uid(area_, 2), 5u);
  ASSERT_EQ(ops().number_to_uid(area_, 3), 9u);

  struct Case {
    uint32_t uid;
    uint16_t match;
    uint32_t number;
  };
  const Case cases[] = {
      {5, UID_EXACT, 2},      {4, UID_EXACT, 0},     {3, UID_EXACT, 1},
      {9, UID_EXACT, 3},      {10, UID_EXACT, 0},    {4, UID_NOT_BELOW, 2},
      {10, UID_NOT_BELOW, 0}, {1, UID_NOT_BELOW, 1}, {9, UID_NOT_BELOW, 3},
      {4, UID_NOT_ABOVE, 1},  {2, UID_NOT_ABOVE, 0}, {100, UID_NOT_ABOVE, 3},
      {8, UID_NOT_ABOVE, 2},  {5, UID_NOT_ABOVE, 2}, {0, UID_NOT_ABOVE, 0},
      {0, UID_EXACT, 0},
  };
  for (int locked = 0; locked < 2; ++locked) {
    if (locked) {
      ASSERT_EQ(ops().lock_area(area_), 0);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "locked " << locked << " uid "
                                        << c.uid << " match " << c.match);
      EXPECT_EQ(ops().uid_to_number(area_, c.uid, c.match), c.number);
      EXPECT_EQ(data()->index_cached(), locked == 1);
    }
    if (locked) {
      ASSERT_EQ(ops().unlock_area(area_), 0);
    }
  }
}

// The three match rules as a walk over the records in order, against the
// store's answers for every UID around those of an area with gaps.
uint32_t walk_for_uid(const std::vector<uint32_t>& uids, uint32_t uid,
                      uint16_t match) {
  if (uid == 0) return 0;
  for (size_t i = 0; i < uids.size(); ++i) {
    const bool last = i + 1 == uids.size();
    if (uids[i] == uid || (match == UID_NOT_BELOW && uids[i] > uid) ||
        (match == UID_NOT_ABOVE && uids[i] <= uid && uids[i] != 0 &&
         (last || uids[i + 1] > uid))) {
      return static_cast<uint32_t>(i + 1);
    }
  }
  return 0;
}

TEST_F(SquishReadTest, UidToNumberAgreesWithAWalkOfTheIndex) {
  post_subjects(40);
  for (uint32_t number = 40; number >= 1; --number) {
    if (number % 3 == 0 || number % 7 == 0) {
      ASSERT_EQ(ops().kill_message(area_, number), 0);
    }
  }
  std::vector<uint32_t> uids;
  for (uint32_t n = 1; n <= area_->message_count; ++n) {
    uids.push_back(ops().number_to_uid(area_, n));
  }
  ASSERT_EQ(uids.size(), area_->message_count);
  for (uint16_t match : {UID_EXACT, UID_NOT_BELOW, UID_NOT_ABOVE}) {
    for (uint32_t uid = 0; uid <= 45; ++uid) {
      EXPECT_EQ(ops().uid_to_number(area_, uid, match),
                walk_for_uid(uids, uid, match))
          << "uid " << uid << " match " << match;
    }
  }
}

// Outside the lock the lookup reads the index file step by step: in an
// index of many records (more than one read of the last steps takes in),
// with gaps, and in one another program cut shorter than the count, where
// only the records the file holds are looked at.
TEST_F(SquishReadTest, UidToNumberAgreesWithAWalkOfALargeIndexFile) {
  ASSERT_EQ(ops().lock_area(area_), 0);
  post_subjects(700);
  for (uint32_t number = 690; number >= 1; number -= 23) {
    ASSERT_EQ(ops().kill_message(area_, number), 0);
  }
  ASSERT_EQ(ops().unlock_area(area_), 0);
  std::vector<uint32_t> uids;
  for (uint32_t n = 1; n <= area_->message_count; ++n) {
    uids.push_back(ops().number_to_uid(area_, n));
  }
  ASSERT_EQ(uids.size(), 670u);
  for (size_t records : {uids.size(), size_t{400}}) {
    if (records < uids.size()) {
      std::filesystem::resize_file(name_ + ".sqi", records * INDEX_RECORD_SIZE);
    }
    const std::vector<uint32_t> held(uids.begin(), uids.begin() + records);
    for (uint16_t match : {UID_EXACT, UID_NOT_BELOW, UID_NOT_ABOVE}) {
      for (uint32_t uid = 0; uid <= 705; ++uid) {
        ASSERT_EQ(ops().uid_to_number(area_, uid, match),
                  walk_for_uid(held, uid, match))
            << "records " << records << " uid " << uid << " match " << match;
      }
    }
    EXPECT_FALSE(data()->index_cached());
  }
}

// The lookup outside the lock guesses where a UID lies as if UIDs ran
// without gaps; UIDs that run far from that (a dense top over a sparse
// bottom, gaps growing with the position, one huge gap, UIDs far above the
// next_uid held in memory) must give the answers of a walk all the same.
// The UIDs are written straight into the index file, in ascending order.
TEST_F(SquishReadTest, UidToNumberAgreesWithAWalkWhereUidsRunUnevenly) {
  constexpr uint32_t COUNT = 1000;
  ASSERT_EQ(ops().lock_area(area_), 0);
  post_subjects(COUNT);
  ASSERT_EQ(ops().unlock_area(area_), 0);
  struct Shape {
    const char* name;
    uint32_t (*uid)(uint32_t position);
  };
  const Shape shapes[] = {
      {"sparse bottom", [](uint32_t i) { return i < 500 ? 1 + i * 1000 : 500000 + i; }},
      {"growing gaps", [](uint32_t i) { return 1 + i + i * i * i / 300; }},
      {"huge gap", [](uint32_t i) { return i < 700 ? i + 1 : 4000000000u + i; }},
      {"all high", [](uint32_t i) { return 70000 + 3 * i; }},
  };
  for (const Shape& shape : shapes) {
    std::vector<uint8_t> file = index_file();
    ASSERT_EQ(file.size(), size_t{COUNT} * INDEX_RECORD_SIZE);
    std::vector<uint32_t> uids;
    for (uint32_t i = 0; i < COUNT; ++i) {
      uids.push_back(shape.uid(i));
      put_u32(file.data() + i * INDEX_RECORD_SIZE + INDEX_MESSAGE_UID, uids.back());
    }
    squish_test::write_bytes(index_path(), file);
    std::vector<uint32_t> asked = {1, 2, 0xFFFFFFFFu};
    for (uint32_t uid : uids) asked.insert(asked.end(), {uid - 1, uid, uid + 1});
    for (uint16_t match : {UID_EXACT, UID_NOT_BELOW, UID_NOT_ABOVE}) {
      for (uint32_t uid : asked) {
        ASSERT_EQ(ops().uid_to_number(area_, uid, match),
                  walk_for_uid(uids, uid, match))
            << shape.name << " uid " << uid << " match " << match;
      }
    }
  }
}

// Under lock_area new index records live only in the cached index until
// unlock_area; lookups must answer from it.
TEST_F(SquishReadTest, LockedLookupsUseTheCachedIndex) {
  post_subjects(2);
  ASSERT_EQ(ops().lock_area(area_), 0);
  post_subjects(2);
  EXPECT_EQ(ops().uid_to_number(area_, 4, UID_EXACT), 4u);
  EXPECT_EQ(ops().number_to_uid(area_, 3), 3u);
  ASSERT_EQ(ops().set_high_water(area_, 4), 0);
  EXPECT_EQ(area_->high_water_mark, 4u);
  EXPECT_EQ(ops().get_high_water(area_), 4u);
  ASSERT_EQ(ops().unlock_area(area_), 0);
  EXPECT_EQ(ops().uid_to_number(area_, 4, UID_EXACT), 4u);
}

// Every lock hold reads the index anew, into the room the last one left:
// another program's posts (a longer index), kills (a shorter one) and a
// record changed in place without a word in the base header are all seen
// at the next hold.
TEST_F(SquishReadTest, EachLockHoldReadsTheIndexAnew) {
  post_subjects(3);
  AreaHandle* other = area_open(name_.c_str(), AREA_OPEN_EXISTING, AREA_SQUISH);
  ASSERT_NE(other, nullptr);
  const AreaOperations& theirs = *other->operations;
  auto expect_index_under_lock = [&](const char* after) {
    SCOPED_TRACE(after);
    ASSERT_EQ(ops().lock_area(area_), 0);
    EXPECT_TRUE(data()->index_cached());
    const std::vector<IndexRecord> records = index();
    // A kill leaves a record of zeros behind the count: the file keeps
    // its length.
    ASSERT_LE(area_->message_count, records.size());
    for (uint32_t n = 1; n <= area_->message_count; ++n) {
      EXPECT_EQ(ops().number_to_uid(area_, n), records[n - 1].message_uid) << n;
    }
    EXPECT_EQ(ops().number_to_uid(area_, area_->message_count + 1), 0u);
    ASSERT_EQ(ops().unlock_area(area_), 0);
  };
  expect_index_under_lock("the first hold");
  for (int i = 0; i < 40; ++i) {
    MessageHandle* m = theirs.open_message(other, OPEN_CREATE, 0);
    ASSERT_NE(m, nullptr);
    const MessageHeader header = header_for("by the other");
    ASSERT_EQ(theirs.write_message(m, 0, &header, "t", 1, 1, 0, nullptr), 0);
    ASSERT_EQ(theirs.close_message(m), 0);
  }
  expect_index_under_lock("forty posts by another program");
  for (int i = 0; i < 40; ++i) ASSERT_EQ(theirs.kill_message(other, 2), 0);
  expect_index_under_lock("forty kills by another program");
  ASSERT_EQ(theirs.close_area(other), 0);
  std::vector<uint8_t> file = index_file();
  ASSERT_EQ(area_->message_count, 3u);
  ASSERT_EQ(get_u32(file.data() + INDEX_RECORD_SIZE + INDEX_MESSAGE_UID), 42u);
  put_u32(file.data() + INDEX_RECORD_SIZE + INDEX_MESSAGE_UID, 2);
  squish_test::write_bytes(index_path(), file);
  expect_index_under_lock("a record changed in place");
  EXPECT_EQ(ops().number_to_uid(area_, 2), 2u);
}

TEST_F(SquishReadTest, UidLookupSeesAnotherWritersMessages) {
  post_subjects(1);
  AreaHandle* other = area_open(name_.c_str(), AREA_OPEN_EXISTING, AREA_SQUISH);
  ASSERT_NE(other, nullptr);
  MessageHandle* m = other->operations->open_message(other, OPEN_CREATE, 0);
  ASSERT_NE(m, nullptr);
  const MessageHeader header = header_for("by the other");
  ASSERT_EQ(
      other->operations->write_message(m, 0, &header, "t", 1, 1, 0, nullptr),
      0);
  ASSERT_EQ(other->operations->close_message(m), 0);
  ASSERT_EQ(other->operations->close_area(other), 0);
  EXPECT_EQ(ops().number_to_uid(area_, 2), 2u);
}

TEST_F(SquishReadTest, NumberToUidWithoutAMessage) {
  post_subjects(2);
  EXPECT_EQ(ops().number_to_uid(area_, 0), 0u);
  EXPECT_EQ(ops().number_to_uid(area_, 3), 0u);
  EXPECT_EQ(ops().number_to_uid(area_, 0xFFFFFFFFu), 0u);
  ASSERT_EQ(ops().lock_area(area_), 0);
  EXPECT_EQ(ops().number_to_uid(area_, 3), 0u);
  EXPECT_EQ(ops().number_to_uid(area_, 2), 2u);
  ASSERT_EQ(ops().unlock_area(area_), 0);
}

TEST_F(SquishReadTest, HighWaterMarkIsAUid) {
  post_subjects(9);
  for (uint32_t number : {8u, 7u, 6u, 4u, 2u, 1u}) {
    ASSERT_EQ(ops().kill_message(area_, number), 0);
  }
  ASSERT_EQ(ops().set_high_water(area_, 2), 0);
  EXPECT_EQ(area_->high_water_mark, 5u);
  EXPECT_EQ(ops().get_high_water(area_), 2u);

  area_->high_water_mark = 6;
  EXPECT_EQ(ops().get_high_water(area_), 2u);
  area_->high_water_mark = 0;
  EXPECT_EQ(ops().get_high_water(area_), 0u);
  area_->high_water_mark = 2;
  EXPECT_EQ(ops().get_high_water(area_), 0u);
  area_->high_water_mark = 1000;
  EXPECT_EQ(ops().get_high_water(area_), 3u);

  ASSERT_EQ(ops().set_high_water(area_, 7), 0);  // no such message
  EXPECT_EQ(area_->high_water_mark, 0u);
  ASSERT_EQ(ops().set_high_water(area_, 2), 0);
  ASSERT_EQ(ops().set_high_water(area_, 0), 0);
  EXPECT_EQ(area_->high_water_mark, 0u);

  // The mark follows its message when an earlier one is deleted, and
  // reaches the base header when the area is closed.
  ASSERT_EQ(ops().set_high_water(area_, 2), 0);
  ASSERT_EQ(ops().kill_message(area_, 1), 0);
  EXPECT_EQ(ops().get_high_water(area_), 1u);
  reopen();
  EXPECT_EQ(area_->high_water_mark, 5u);
  EXPECT_EQ(ops().get_high_water(area_), 1u);
  FileHandle file = file_open(name_ + ".sqd", FILE_READ);
  ASSERT_NE(file, NO_FILE);
  uint8_t base[BASE_HEADER_SIZE];
  ASSERT_EQ(far_read(file, base, sizeof base), 256);
  file_close(file);
  EXPECT_EQ(get_u32(base + BASE_HIGH_WATER_UID), 5u);
}

TEST_F(SquishReadTest, BadHandlesFailEveryReadOperation) {
  post_subjects(1);
  MessageHandle* m = ops().open_message(area_, OPEN_READ, 1);
  ASSERT_NE(m, nullptr);
  AreaHandle dead_area = *area_;
  dead_area.magic[0] = 0;
  MessageHandle dead_message = *m;
  dead_message.magic[1] = 0;
  MessageHandle orphan = *m;
  orphan.area = &dead_area;
  char buffer[8];
  for (MessageHandle* bad :
       {static_cast<MessageHandle*>(nullptr), &dead_message, &orphan}) {
    api_error = ERR_NONE;
    EXPECT_EQ(ops().read_message(bad, nullptr, 0, 8, buffer, 0, nullptr),
              FAILED_32);
    EXPECT_EQ(api_error, ERR_BAD_HANDLE);
    api_error = ERR_NONE;
    EXPECT_EQ(ops().set_position(bad, 1), FAILED);
    EXPECT_EQ(api_error, ERR_BAD_HANDLE);
    api_error = ERR_NONE;
    EXPECT_EQ(ops().get_position(bad), FAILED_32);
    EXPECT_EQ(api_error, ERR_BAD_HANDLE);
  }
  for (AreaHandle* bad : {static_cast<AreaHandle*>(nullptr), &dead_area}) {
    api_error = ERR_NONE;
    EXPECT_EQ(ops().open_message(bad, OPEN_READ, 1), nullptr);
    EXPECT_EQ(api_error, ERR_BAD_HANDLE);
    api_error = ERR_NONE;
    EXPECT_EQ(ops().number_to_uid(bad, 1), FAILED_32);
    EXPECT_EQ(api_error, ERR_BAD_HANDLE);
    api_error = ERR_NONE;
    EXPECT_EQ(ops().uid_to_number(bad, 1, UID_EXACT), 0u);
    EXPECT_EQ(api_error, ERR_BAD_HANDLE);
    api_error = ERR_NONE;
    EXPECT_EQ(ops().get_high_water(bad), 0u);
    EXPECT_EQ(api_error, ERR_BAD_HANDLE);
    api_error = ERR_NONE;
    EXPECT_EQ(ops().set_high_water(bad, 1), FAILED);
    EXPECT_EQ(api_error, ERR_BAD_HANDLE);
  }
  // The two lengths answer from the handle without testing it.
  api_error = ERR_NONE;
  EXPECT_EQ(ops().get_text_length(&dead_message), 10u);
  EXPECT_EQ(api_error, ERR_NONE);
  EXPECT_EQ(ops().close_message(m), 0);
}

// open_message reads the start of the message with its frame header;
// read_message takes what those bytes cover from them and the rest from the
// file. The text is overwritten on disk behind the area's back after the
// open, so every read shows which bytes came from where: the first ones
// from the open, the others from the file as it is now.
TEST_F(SquishReadTest, ReadsAcrossTheEdgeOfTheBytesReadAtOpen) {
  const std::string control = "\x01" "ABCDEFGHIJKLMNOPQRS";  // 20 bytes
  std::string text;
  for (int i = 0; i < 3000; ++i) text += static_cast<char>('a' + i % 26);
  post({"long", control, text});
  const uint32_t frame = frame_of(1);
  reopen();
  data()->set_span_hint(400);  // header, control and 142 bytes of text
  MessageHandle* m = ops().open_message(area_, OPEN_READ, 1);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(squish_message_core(m)->span_body(), 400u);
  ASSERT_TRUE(squish_message_core(m)->span_usable());
  constexpr uint32_t EDGE = 400 - 238 - 20;

  // Another program rewrites the whole text while the message is open.
  const std::string changed(text.size(), 'X');
  {
    FileHandle file = file_open(name_ + ".sqd", FILE_READ_WRITE);
    ASSERT_NE(file, NO_FILE);
    const uint64_t text_at = frame + 28 + 238 + 20;
    ASSERT_EQ(file_seek(file, text_at), static_cast<int64_t>(text_at));
    ASSERT_EQ(far_write(file, changed.data(), changed.size()),
              static_cast<int64_t>(changed.size()));
    file_close(file);
  }
  std::string seen = text.substr(0, EDGE) + changed.substr(EDGE);

  struct Read {
    uint32_t offset, count;
    bool with_header_and_control;
  };
  const Read reads[] = {
      {0, 3000, true},          {0, 3000, false},  {0, EDGE, false},
      {0, EDGE + 1, true},      {10, 50, true},    {100, 100, false},
      {EDGE - 1, 2, false},     {EDGE, 50, true},  {EDGE + 1, 10, false},
      {2000, 100, true},        {2990, 100, false}, {3000, 100, true},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(::testing::Message() << r.offset << "+" << r.count);
    const uint32_t expected =
        r.offset < 3000 ? std::min<uint32_t>(r.count, 3000 - r.offset) : 0;
    std::vector<char> buffer(r.count + 1, '#');
    MessageHeader header;
    char got_control[32] = {};
    EXPECT_EQ(ops().read_message(
                  m, r.with_header_and_control ? &header : nullptr, r.offset,
                  r.count, buffer.data(), r.with_header_and_control ? 32 : 0,
                  r.with_header_and_control ? got_control : nullptr),
              expected);
    EXPECT_TRUE(std::string(buffer.data(), expected) ==
                seen.substr(r.offset < 3000 ? r.offset : 0, expected));
    EXPECT_EQ(buffer[expected], '#');
    if (r.with_header_and_control) {
      EXPECT_STREQ(header.subject, "long");
      EXPECT_EQ(std::string(got_control, 20), control);
    }
  }

  // In pieces that step over the edge.
  for (const uint32_t piece : {1u, 37u, EDGE, 1000u}) {
    SCOPED_TRACE(piece);
    ASSERT_EQ(ops().set_position(m, 0), 0);
    std::string pieces;
    std::vector<char> buffer(piece);
    for (;;) {
      const uint32_t n = ops().read_message(m, nullptr, ops().get_position(m),
                                            piece, buffer.data(), 0, nullptr);
      ASSERT_NE(n, FAILED_32);
      if (n == 0) break;
      pieces.append(buffer.data(), n);
      ASSERT_LE(pieces.size(), seen.size());
    }
    EXPECT_TRUE(pieces == seen);
  }
  EXPECT_EQ(ops().close_message(m), 0);
}

// The last frame of the data file: the read at open asks for more than the
// file holds and gets only what is there, which is never more than the
// frame's used part.
TEST_F(SquishReadTest, BytesReadAtOpenStopAtTheEndOfTheFile) {
  post_subjects(1);
  const std::string control = "\x01MSGID: 2:250/1 last";
  std::string text;
  for (int i = 0; i < 50; ++i) text += static_cast<char>('A' + i % 26);
  post({"last", control, text});
  const uint32_t used = 238 + static_cast<uint32_t>(control.size()) + 50;
  const std::string data_name = name_ + ".sqd";
  ASSERT_EQ(std::filesystem::file_size(data_name), frame_of(2) + 28 + used);

  struct Case {
    const char* what;
    uint32_t cut;  // bytes cut off the end of the file
  };
  const Case cases[] = {{"whole file", 0}, {"last frame cut short", 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.cut != 0) {
      std::filesystem::resize_file(data_name, frame_of(2) + 28 + used - c.cut);
    }
    reopen();
    data()->set_span_hint(4096);
    MessageHandle* first = ops().open_message(area_, OPEN_READ, 1);
    ASSERT_NE(first, nullptr);
    // A frame with another behind it: the bytes held stop at its used part.
    EXPECT_EQ(squish_message_core(first)->span_body(),
              squish_message_core(first)->frame()->used_length);
    ops().close_message(first);
    data()->set_span_hint(4096);
    MessageHandle* m = ops().open_message(area_, OPEN_READ, 2);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(squish_message_core(m)->span_body(), used - c.cut);
    EXPECT_EQ(ops().get_text_length(m), 50u);

    const uint32_t arrived = 50 - c.cut;
    MessageHeader header;
    std::vector<char> got_control(control.size() + 1, '#');
    std::vector<char> buffer(200, '#');
    EXPECT_EQ(ops().read_message(m, &header, 0, 200, buffer.data(),
                                 static_cast<uint32_t>(got_control.size()),
                                 got_control.data()),
              arrived);
    EXPECT_STREQ(header.subject, "last");
    EXPECT_EQ(std::string(got_control.data(), control.size()), control);
    EXPECT_EQ(got_control[control.size()], '#');
    EXPECT_EQ(std::string(buffer.data(), arrived), text.substr(0, arrived));
    EXPECT_EQ(buffer[arrived], '#');
    EXPECT_EQ(ops().read_message(m, nullptr, 30, 200, buffer.data(), 0,
                                 nullptr),
              arrived - 30);
    EXPECT_EQ(ops().read_message(m, nullptr, 50, 200, buffer.data(), 0,
                                 nullptr),
              0u);
    EXPECT_EQ(ops().close_message(m), 0);
  }
}

// Bytes read at open are not served once this process may have written the
// frame: a rewrite through the handle itself or through another handle on
// the same message reads back as written.
TEST_F(SquishReadTest, RewrittenFrameReadsBackAsWritten) {
  enum class Writer { same_handle, other_handle };
  for (const Writer writer : {Writer::same_handle, Writer::other_handle}) {
    SCOPED_TRACE(writer == Writer::same_handle ? "same" : "other");
    post({"before", "", "0123456789"});
    const uint32_t number = area_->message_count;
    reopen();
    MessageHandle* m = ops().open_message(area_, OPEN_READ_WRITE, number);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(squish_message_core(m)->span_body(), 0u);
    MessageHandle* w = m;
    if (writer == Writer::other_handle) {
      w = ops().open_message(area_, OPEN_READ_WRITE, number);
      ASSERT_NE(w, nullptr);
    }
    const MessageHeader header = header_for("after");
    ASSERT_EQ(ops().write_message(w, 0, &header, "abcde", 5, 5, 0, nullptr),
              0);
    if (w != m) {
      EXPECT_EQ(ops().close_message(w), 0);
    }
    MessageHeader read_back;
    char text[16];
    EXPECT_EQ(ops().read_message(m, &read_back, 0, sizeof text, text, 0,
                                 nullptr),
              10u);
    EXPECT_STREQ(read_back.subject, "after");
    EXPECT_EQ(std::string(text, 10), "abcde56789");
    EXPECT_EQ(ops().close_message(m), 0);
  }
}

}  // namespace
}  // namespace quillet
