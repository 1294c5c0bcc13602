// Damaged area files must be reported with ERR_BAD_FILE: never a hang, a
// crash, or a read or write outside a frame (the sanitizer build checks the
// last two).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "msgbase/coding.h"
#include "msgbase/msgbase.h"
#include "squish/squish_area.h"
#include "squish/squish_format.h"
#include "squish/squish_test_support.h"

namespace quillet::squish_test {
namespace {

// Raw views of the closed area's files that a damage can edit.
struct Files {
  std::vector<uint8_t> data;
  std::vector<uint8_t> index;
  std::vector<uint32_t> frames;  // message frames 1..n, from the index

  void set_frame_u32(uint32_t frame, size_t field, uint32_t value) {
    put_u32(data.data() + frame + field, value);
  }
  void set_base_u32(size_t field, uint32_t value) {
    put_u32(data.data() + field, value);
  }
  void set_record_offset(size_t position, uint32_t value) {
    put_u32(index.data() + INDEX_RECORD_SIZE * position, value);
  }
};

// What is done to the damaged area, and whether it must fail so.
enum class Op { open, post, kill_2, kill_3, read_2, walk_forward };

struct Damage {
  const char* what;
  int freed;  // messages of the five killed (from 1) before the damage
  std::function<void(Files&)> apply;
  Op op;
};

class SquishCorruptionTest : public AreaTest {
 protected:
  // Runs op; true when it failed with ERR_BAD_FILE.
  bool fails_with_bad_file(Op op) {
    api_error = ERR_NONE;
    switch (op) {
      case Op::open:
        area_ = area_open(name_.c_str(), 0, AREA_SQUISH);
        return area_ == nullptr && api_error == ERR_BAD_FILE;
      case Op::post:
        return post("after damage", 2000) == -1 && api_error == ERR_BAD_FILE;
      case Op::kill_2:
        return ops().kill_message(area_, 2) == -1 && api_error == ERR_BAD_FILE;
      case Op::kill_3:
        return ops().kill_message(area_, 3) == -1 && api_error == ERR_BAD_FILE;
      case Op::read_2: {
        MessageHandle* m = ops().open_message(area_, OPEN_READ, 2);
        if (m == nullptr) return api_error == ERR_BAD_FILE;
        char text[64];
        const uint32_t got =
            ops().read_message(m, nullptr, 0, sizeof text, text, 0, nullptr);
        ops().close_message(m);
        return got == FAILED_32 && api_error == ERR_BAD_FILE;
      }
      case Op::walk_forward: {
        // Stepping along a looping chain must come to an end.
        for (int step = 0; step < 100; ++step) {
          MessageHandle* m = ops().open_message(area_, OPEN_READ, NUMBER_NEXT);
          if (m == nullptr) return api_error == ERR_BAD_FILE ||
                                   api_error == ERR_NOT_FOUND;
          ops().close_message(m);
        }
        return false;
      }
    }
    return false;
  }

  // A new area of `count` messages (of which the first `freed` are killed
  // again), closed, and its files as they are then.
  void make_area(int freed, Files& files, int count = 5) {
    if (area_ != nullptr) close_area();
    area_ = area_open(name_.c_str(), AREA_CREATE, AREA_SQUISH);
    ASSERT_NE(area_, nullptr);
    for (int i = 1; i <= count; ++i) {
      ASSERT_EQ(post("m" + std::to_string(i), 30), 0);
    }
    for (int i = 0; i < freed; ++i) ASSERT_EQ(ops().kill_message(area_, 1), 0);
    close_area();
    ASSERT_EQ(area_faults(name_), "");
    files = Files{data_file(), index_file(), {}};
    for (const IndexRecord& r : index_of(files.index)) {
      if (r.frame_offset != 0) files.frames.push_back(r.frame_offset);
    }
  }

  // Each step of a walk with NUMBER_NEXT from the start of the area, inside
  // lock_area or outside it, as text: the subject, the text length read and
  // the number the area stands at, and at the end the failure that ended
  // it and where the area stood then (or that it did not end).
  std::vector<std::string> walk(bool locked) {
    std::vector<std::string> steps;
    area_ = area_open(name_.c_str(), 0, AREA_SQUISH);
    if (area_ == nullptr) return {"cannot open"};
    if (locked && ops().lock_area(area_) != 0) return {"cannot lock"};
    for (int step = 0; step < 40; ++step) {
      api_error = ERR_NONE;
      MessageHandle* m = ops().open_message(area_, OPEN_READ, NUMBER_NEXT);
      if (m == nullptr) {
        steps.push_back("error " + std::to_string(api_error) + " at " +
                        std::to_string(area_->current_message));
        break;
      }
      MessageHeader header;
      char text[64];
      const uint32_t got =
          ops().read_message(m, &header, 0, sizeof text, text, 0, nullptr);
      steps.push_back(std::string(header.subject) + " " + std::to_string(got) +
                      " as " + std::to_string(area_->current_message));
      ops().close_message(m);
    }
    if (locked) ops().unlock_area(area_);
    close_area();
    return steps;
  }
};

TEST_F(SquishCorruptionTest, DamageIsReportedAsBadFile) {
  const Damage damages[] = {
      {"truncated base header", 0,
       [](Files& f) { f.data.resize(200); }, Op::open},
      {"frame header size below 28", 0,
       [](Files& f) { put_u16(f.data.data() + BASE_FRAME_HEADER_SIZE, 4); },
       Op::open},
      {"frame without its id", 0,
       [](Files& f) { f.set_frame_u32(f.frames[1], FRAME_ID, 0x12345678); },
       Op::kill_2},
      {"frame without its id, read", 0,
       [](Files& f) { f.set_frame_u32(f.frames[1], FRAME_ID, 0); }, Op::read_2},
      {"chain tail without its id", 0,
       [](Files& f) { f.set_frame_u32(f.frames.back(), FRAME_ID, 0); },
       Op::post},
      {"chain tail marked free", 0,
       [](Files& f) {
         put_u16(f.data.data() + f.frames.back() + FRAME_KIND, KIND_FREE_FRAME);
       },
       Op::post},
      {"index record outside the file", 0,
       [](Files& f) { f.set_record_offset(1, 0x7FFFFFF0); }, Op::kill_2},
      {"index record outside the file, read", 0,
       [](Files& f) { f.set_record_offset(1, 0x7FFFFFF0); }, Op::read_2},
      {"index record inside the base header", 0,
       [](Files& f) { f.set_record_offset(2, 100); }, Op::kill_3},
      // A count the index cannot hold is refused when the area opens.
      {"index shorter than the area", 0,
       [](Files& f) { f.index.resize(24); }, Op::open},
      {"frame capacity past the end", 0,
       [](Files& f) {
         f.set_frame_u32(f.frames[1], FRAME_CAPACITY, 0x10000000);
       },
       Op::kill_2},
      {"frame capacity past the end, read", 0,
       [](Files& f) {
         f.set_frame_u32(f.frames[1], FRAME_CAPACITY, 0xFFFFFFF0);
       },
       Op::read_2},
      {"control size beyond the used length", 0,
       [](Files& f) {
         f.set_frame_u32(f.frames[1], FRAME_CONTROL_SIZE, 0xFFFFFF00);
       },
       Op::read_2},
      {"cyclic free chain", 2,
       [](Files& f) {
         const uint32_t second_free = get_u32(f.data.data() +
                                              BASE_FREE_CHAIN_TAIL);
         f.set_frame_u32(second_free, FRAME_NEXT_OFFSET, 256);
       },
       Op::post},
      {"free frame that points at itself", 1,
       [](Files& f) { f.set_frame_u32(256, FRAME_NEXT_OFFSET, 256); },
       Op::post},
      {"free chain head past data_end", 0,
       [](Files& f) {
         f.set_base_u32(BASE_FREE_CHAIN_HEAD,
                        get_u32(f.data.data() + BASE_DATA_END) + 8);
       },
       Op::post},
      {"data_end inside the base header", 0,
       [](Files& f) { f.set_base_u32(BASE_DATA_END, 100); }, Op::post},
      {"free chain holding a message frame", 0,
       [](Files& f) { f.set_base_u32(BASE_FREE_CHAIN_HEAD, f.frames[0]); },
       Op::post},
      {"cyclic message chain", 0,
       [](Files& f) {
         f.set_frame_u32(f.frames.back(), FRAME_NEXT_OFFSET, f.frames[0]);
       },
       Op::walk_forward},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    Files files;
    make_area(d.freed, files);
    d.apply(files);
    write_bytes(data_path(), files.data);
    write_bytes(index_path(), files.index);

    if (d.op != Op::open) {
      area_ = area_open(name_.c_str(), 0, AREA_SQUISH);
      ASSERT_NE(area_, nullptr);
    }
    EXPECT_TRUE(fails_with_bad_file(d.op)) << "api_error " << api_error;
    // A refused post changes neither the base header nor the index.
    if (d.op == Op::post) {
      const std::vector<uint8_t> now = data_file();
      ASSERT_GE(now.size(), BASE_HEADER_SIZE);
      EXPECT_EQ(std::vector<uint8_t>(now.begin(), now.begin() + 256),
                std::vector<uint8_t>(files.data.begin(),
                                     files.data.begin() + 256));
      EXPECT_EQ(index_file(), files.index);
    }
  }
}

// Under lock_area a walk takes its frames from the read-ahead; damage met
// there ends the walk where and as it ends outside the lock, which reads
// every frame from the file. The damage lies early in an area of twelve
// messages, so that the read-ahead holds the frames after it too.
TEST_F(SquishCorruptionTest, WalkUnderTheLockMeetsDamageAsOutsideIt) {
  struct Case {
    const char* what;
    std::function<void(Files&)> apply;
    int read;          // messages read before the damage ends the walk
    uint16_t failure;  // what ends it
  } cases[] = {
      {"frame without its id",
       [](Files& f) { f.set_frame_u32(f.frames[2], FRAME_ID, 0); }, 2,
       ERR_BAD_FILE},
      {"used length beyond the capacity",
       [](Files& f) {
         f.set_frame_u32(f.frames[2], FRAME_USED_LENGTH,
                         get_u32(f.data.data() + f.frames[2] + FRAME_CAPACITY) + 1);
       },
       2, ERR_BAD_FILE},
      {"control size beyond the used length",
       [](Files& f) { f.set_frame_u32(f.frames[2], FRAME_CONTROL_SIZE, 0xFFFF); },
       2, ERR_BAD_FILE},
      {"capacity past the end of the file",
       [](Files& f) {
         f.set_frame_u32(f.frames[2], FRAME_CAPACITY, 0x100000);
         f.set_frame_u32(f.frames[2], FRAME_USED_LENGTH, 0x100000);
       },
       2, ERR_BAD_FILE},
      {"frame that leads to itself",
       [](Files& f) {
         f.set_frame_u32(f.frames[1], FRAME_NEXT_OFFSET, f.frames[1]);
       },
       2, ERR_BAD_ARGUMENT},
      {"frame header inside the base header",
       [](Files& f) { f.set_frame_u32(f.frames[1], FRAME_NEXT_OFFSET, 100); },
       2, ERR_BAD_FILE},
      {"frame past data_end and the file",
       [](Files& f) {
         f.set_frame_u32(f.frames[1], FRAME_NEXT_OFFSET,
                         static_cast<uint32_t>(f.data.size()) - 10);
       },
       2, ERR_BAD_FILE},
      // Round and round until the frames the file can hold are used up.
      {"cyclic message chain",
       [](Files& f) {
         f.set_frame_u32(f.frames.back(), FRAME_NEXT_OFFSET, f.frames[0]);
       },
       -1, ERR_BAD_FILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Files files;
    make_area(0, files, 12);
    c.apply(files);
    write_bytes(data_path(), files.data);
    write_bytes(index_path(), files.index);
    const std::vector<std::string> outside = walk(false);
    const std::vector<std::string> inside = walk(true);
    EXPECT_EQ(inside, outside);
    ASSERT_FALSE(inside.empty());
    const std::string ended = "error " + std::to_string(c.failure) + " at ";
    EXPECT_EQ(inside.back().substr(0, ended.size()), ended) << inside.back();
    if (c.read >= 0) {
      EXPECT_EQ(inside.size(), static_cast<size_t>(c.read) + 1);
      EXPECT_EQ(inside.back(), ended + std::to_string(c.read));
    } else {
      EXPECT_GT(inside.size(), 12u);
    }
  }
}

}  // namespace
}  // namespace quillet::squish_test
