// The sixteen-slot interface's shared behaviours, the same cases for every
// store: a message written in parts and read back whole, the walk by
// NUMBER_NEXT and NUMBER_PREVIOUS past a killed message, UIDs both ways,
// the high-water mark past close, the lock, a close refused while a
// message is open, and bad handles.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"
#include "testing/test_support.h"

namespace quillet {
namespace {

// The third number of each address is the node: the read-back test expects 20 for the destination.
MessageHeader header_for(const char* subject) {
  MessageHeader header;
  header.attributes = ATTR_LOCAL | ATTR_PRIVATE;
  copy_header_field(header.from, sizeof header.from, "Ann Smith");
  copy_header_field(header.to, sizeof header.to, "Bob Jones");
  copy_header_field(header.subject, sizeof header.subject, subject);
  header.origin = {1, 250, 10, 0};
  header.destination = {1, 250, 20, 0};
  return header;
}

// Two control lines, each opened by the byte 1, of 25 and 12 characters; sizeof gives 38, as it
// counts the closing null. The escape \x01 ends where it does because M and T are not hex digits:
// a line starting with A to F would need the literal split after the escape.
constexpr char CONTROL[] = "\x01MSGID: 1:250/10 6b27b82e\x01TZUTC: 0100";

// The parameter is the store's type. Every test gets a new fixture, hence an area of its own.
class FacadeTest : public ::testing::TestWithParam<uint16_t> {
 protected:
  void SetUp() override {
    ApiSettings settings;
    settings.default_zone = 1;
    api_open(settings);
    name_ = tmp_.file("area");
    area_ = area_open(name_.c_str(), AREA_CREATE, GetParam());
    // A fatal failure here skips the test body but not TearDown, which therefore tests area_ for
    // null.
    ASSERT_NE(area_, nullptr) << "error " << api_error;
    // Points into the table the area itself holds, so it dies with the area and must be fetched
    // again after a reopen.
    ops_ = area_->operations;
  }
  void TearDown() override {
    if (area_ != nullptr) {
      EXPECT_EQ(ops_->close_area(area_), 0);
    }
    api_close();
  }

  // Header and the first part of the text, then the rest appended.
  uint32_t post(const char* subject, const std::string& text) {
    MessageHandle* m = ops_->open_message(area_, OPEN_CREATE, 0);
    // Not an ASSERT, which cannot be used in a function that returns a value. The caller gets 0
    // instead.
    EXPECT_NE(m, nullptr) << "error " << api_error;
    if (m == nullptr) return 0;
    const MessageHeader header = header_for(subject);
    const uint32_t half = static_cast<uint32_t>(text.size() / 2);
    const uint32_t total = static_cast<uint32_t>(text.size());
    // The first write announces the full length and carries the header and control data; the
    // second brings only text. For a text of 42 bytes that is 21 and 21 of a total of 42; total -
    // half also covers an odd length.
    EXPECT_EQ(ops_->write_message(m, 0, &header, text.data(), half, total,
                                  sizeof CONTROL, CONTROL),
              0);
    EXPECT_EQ(ops_->write_message(m, 1, nullptr, text.data() + half,
                                  total - half, total, 0, nullptr),
              0);
    EXPECT_EQ(ops_->close_message(m), 0);
    // Each operation refreshes the handle's fields as it ends, so after the close this is the
    // number of the message just added.
    return area_->highest_message;
  }

  // From the first message (forward) or the highest (backward), then
  // NUMBER_NEXT or NUMBER_PREVIOUS until there is none.
  std::vector<uint32_t> walk(uint32_t direction) {
    std::vector<uint32_t> seen;
    // Going forward, the start is the first message whose UID is 1 or above, so the walk does not
    // assume that message 1 still exists.
    uint32_t number = direction == NUMBER_NEXT
                          ? ops_->uid_to_number(area_, 1, UID_NOT_BELOW)
                          : area_->highest_message;
    // The areas here hold three messages at most; the bound keeps a walk that never ends from
    // hanging the test.
    for (int guard = 0; guard < 10; ++guard) {
      MessageHandle* m = ops_->open_message(area_, OPEN_READ, number);
      if (m == nullptr) break;
      seen.push_back(area_->current_message);
      EXPECT_EQ(ops_->close_message(m), 0);
      // From the second round on the number is relative: the open starts from current_message,
      // which the handle keeps after the message is closed.
      number = direction;
    }
    return seen;
  }

  testing::TempDir tmp_;
  std::string name_;
  AreaHandle* area_ = nullptr;
  AreaOperations* ops_ = nullptr;
};

TEST_P(FacadeTest, MessageWrittenInPartsReadsBackWhole) {
  const std::string text = "First line.\rSecond line, a little longer.\r";
  const uint32_t number = post("Parts", text);
  ASSERT_NE(number, 0u);
  EXPECT_EQ(area_->message_count, 1u);
  MessageHandle* m = ops_->open_message(area_, OPEN_READ, number);
  ASSERT_NE(m, nullptr) << "error " << api_error;
  const uint32_t text_length = ops_->get_text_length(m);
  const uint32_t control_length = ops_->get_control_length(m);
  EXPECT_EQ(text_length, text.size());
  ASSERT_GT(control_length, 0u);
  MessageHeader header;
  std::string got(text_length, '\0');
  std::string control(control_length, '\0');
  EXPECT_EQ(ops_->read_message(m, &header, 0, text_length, got.data(),
                               control_length, control.data()),
            text_length);
  EXPECT_EQ(got, text);
  EXPECT_STREQ(header.from, "Ann Smith");
  EXPECT_STREQ(header.to, "Bob Jones");
  EXPECT_STREQ(header.subject, "Parts");
  EXPECT_EQ(header.destination.node, 20);
  EXPECT_NE(header.attributes & ATTR_PRIVATE, 0u);
  EXPECT_NE(control.find("\x01MSGID: 1:250/10 6b27b82e"), std::string::npos)
      << control;
  EXPECT_NE(control.find("\x01TZUTC: 0100"), std::string::npos) << control;
  // A read from an offset moves the position.
  char tail[8] = {};
  // In "First line." offset 6 is the l, so four bytes give "line" and the position ends at 6 + 4 =
  // 10. The null header and control buffer ask for text alone.
  EXPECT_EQ(ops_->read_message(m, nullptr, 6, 4, tail, 0, nullptr), 4u);
  EXPECT_STREQ(tail, "line");
  EXPECT_EQ(ops_->get_position(m), 10u);
  EXPECT_EQ(ops_->close_message(m), 0);

  const uint32_t uid = ops_->number_to_uid(area_, number);
  // Only the way there and back is checked, not the UID's value, since just the *.MSG store uses
  // the number itself.
  EXPECT_NE(uid, 0u);
  EXPECT_EQ(ops_->uid_to_number(area_, uid, UID_EXACT), number);
}

TEST_P(FacadeTest, WalkBothWaysPastAKilledMessage) {
  for (const char* s : {"one", "two", "three"}) post(s, std::string(s) + "\r");
  EXPECT_EQ(walk(NUMBER_NEXT), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(walk(NUMBER_PREVIOUS), (std::vector<uint32_t>{3, 2, 1}));
  ASSERT_EQ(ops_->kill_message(area_, 2), 0) << "error " << api_error;
  EXPECT_EQ(area_->message_count, 2u);
  const std::vector<uint32_t> forward = walk(NUMBER_NEXT);
  // Only the count is compared, and the last message is reached through forward[1], so the test
  // does not depend on whether a store renumbers what follows a killed message. The subject then
  // shows that "three" survived.
  ASSERT_EQ(forward.size(), 2u);
  EXPECT_EQ(walk(NUMBER_PREVIOUS).size(), 2u);
  MessageHandle* m = ops_->open_message(area_, OPEN_READ, forward[1]);
  ASSERT_NE(m, nullptr);
  MessageHeader header;
  // With no text or control buffer the read fetches the header alone.
  ops_->read_message(m, &header, 0, 0, nullptr, 0, nullptr);
  EXPECT_STREQ(header.subject, "three");
  EXPECT_EQ(ops_->close_message(m), 0);
  EXPECT_EQ(ops_->kill_message(area_, 9999), FAILED);
  EXPECT_EQ(ops_->open_message(area_, OPEN_READ, 9999), nullptr);
}

TEST_P(FacadeTest, HighWaterMarkAndLockLastPastClose) {
  ASSERT_EQ(ops_->lock_area(area_), 0) << "error " << api_error;
  post("one", "1\r");
  const uint32_t second = post("two", "2\r");
  ASSERT_EQ(ops_->unlock_area(area_), 0);
  ASSERT_EQ(ops_->set_high_water(area_, second), 0);
  EXPECT_EQ(ops_->get_high_water(area_), second);
  ASSERT_EQ(ops_->close_area(area_), 0);
  // The new handle knows nothing of the old one, so the count and the mark checked below must come
  // from what the store kept.
  area_ = area_open(name_.c_str(), AREA_OPEN_EXISTING, GetParam());
  ASSERT_NE(area_, nullptr);
  ops_ = area_->operations;  // each area has its own copy of the table
  EXPECT_EQ(area_->message_count, 2u);
  EXPECT_EQ(ops_->get_high_water(area_), second);
}

TEST_P(FacadeTest, CloseWaitsForOpenMessagesAndBadHandlesAreRefused) {
  const uint32_t number = post("one", "1\r");
  MessageHandle* m = ops_->open_message(area_, OPEN_READ, number);
  ASSERT_NE(m, nullptr);
  // The refused close must leave the area usable: the message is closed through it next, and
  // TearDown closes the area for good.
  EXPECT_EQ(ops_->close_area(area_), FAILED);
  EXPECT_EQ(api_error, ERR_MESSAGES_OPEN);
  EXPECT_EQ(ops_->close_message(m), 0);

  // Copies only the public part of the handle. Spoiling the copy's magic word leaves the real area
  // intact for TearDown.
  AreaHandle copy = *area_;
  copy.magic[0] = 0;
  // Cleared so that the ERR_BAD_HANDLE below can only come from the refused kill.
  api_error = ERR_NONE;
  EXPECT_EQ(ops_->kill_message(&copy, number), FAILED);
  EXPECT_EQ(api_error, ERR_BAD_HANDLE);
  EXPECT_EQ(ops_->open_message(&copy, OPEN_READ, number), nullptr);
  // uid_to_number is not tried here, because the stores differ on a bad handle: FAILED_32 from
  // *.MSG, 0 from Squish and JAM.
  EXPECT_EQ(ops_->number_to_uid(&copy, number), FAILED_32);
}

// Runs the four cases once per store, twelve tests in all. A type not named below would be called
// "jam" as well, and test names must be unique, so a further store needs its own branch.
INSTANTIATE_TEST_SUITE_P(Stores, FacadeTest,
                         ::testing::Values(AREA_MSG, AREA_SQUISH, AREA_JAM),
                         [](const ::testing::TestParamInfo<uint16_t>& info) {
                           return std::string(info.param == AREA_MSG ? "msg"
                                              : info.param == AREA_SQUISH
                                                  ? "squish"
                                                  : "jam");
                         });

}  // namespace
}  // namespace quillet
