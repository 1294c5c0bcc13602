// A long run of mixed posts, replacements and deletions of many sizes, in
// and out of lock_area, checked after every step against a plain list of
// the subjects the area must hold and against the checker of the files, so
// that frame reuse, joining and the chains are tried in many layouts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"
#include "squish/squish_area.h"
#include "squish/squish_format.h"
#include "squish/squish_test_support.h"

namespace quillet::squish_test {
namespace {

class SquishModelTest : public AreaTest {
 protected:
  int replace(uint32_t number, const std::string& subject, size_t length) {
    MessageHandle* m = ops().open_message(area_, OPEN_CREATE, number);
    if (m == nullptr) return -2;
    const MessageHeader header = header_to("Bob Receiver", subject.c_str());
    const std::string text = text_of(subject, length);
    const int result = ops().write_message(
        m, 0, &header, text.data(), static_cast<uint32_t>(text.size()),
        static_cast<uint32_t>(text.size()), 0, nullptr);
    ops().close_message(m);
    return result;
  }
};

TEST_F(SquishModelTest, MixedOperationsKeepTheAreaSound) {
  std::mt19937 random(20261220);
  std::vector<std::string> model;
  uint64_t written = 0;  // frame bytes, had no frame ever been reused
  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE(step);
    const uint32_t count = static_cast<uint32_t>(model.size());
    const int choice = static_cast<int>(random() % 10);
    const size_t length = random() % 700;
    const std::string subject = "s" + std::to_string(step);
    if (choice < 5 || count == 0) {
      written += FRAME_HEADER_SIZE + MESSAGE_HEADER_SIZE + length;
      ASSERT_EQ(post(subject, length), 0);
      model.push_back(subject);
    } else if (choice < 8) {
      const uint32_t number = 1 + random() % count;
      ASSERT_EQ(ops().kill_message(area_, number), 0);
      model.erase(model.begin() + (number - 1));
    } else if (choice < 9) {
      const uint32_t number = 1 + random() % count;
      written += FRAME_HEADER_SIZE + MESSAGE_HEADER_SIZE + length;
      ASSERT_EQ(replace(number, subject, length), 0);
      model[number - 1] = subject;
    } else if (area_->locked) {
      ASSERT_EQ(ops().unlock_area(area_), 0);
    } else {
      ASSERT_EQ(ops().lock_area(area_), 0);
    }
    ASSERT_EQ(area_->message_count, model.size());
    // While locked, the files lag behind memory by design.
    if (!area_->locked) {
      ASSERT_EQ(area_faults(name_), "");
      ASSERT_EQ(subjects(), model);
    }
  }
  if (area_->locked) {
    ASSERT_EQ(ops().unlock_area(area_), 0);
  }
  EXPECT_EQ(area_faults(name_), "");
  EXPECT_EQ(subjects(), model);
  // Deleted space was used again.
  EXPECT_LT(base().data_end - BASE_HEADER_SIZE, written * 3 / 4);
}

}  // namespace
}  // namespace quillet::squish_test
