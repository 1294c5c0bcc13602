// The modern API's steps and questions for programs that report more than
// success: reading and posting in steps, whether a message is there, which
// kind of area stands at a path, which limits an area takes, and which
// message holds a *.MSG area's mark.
#include "msgbase/area.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace quillet {
namespace {

MessageHeader header_for(const std::string& subject) {
  MessageHeader header;
  header.attributes = ATTR_LOCAL;
  copy_header_field(header.from, sizeof header.from, "Ann Smith");
  copy_header_field(header.to, sizeof header.to, "All");
  copy_header_field(header.subject, sizeof header.subject, subject.c_str());
  // Zone 2 agrees with the 2:250/10 of the MSGID lines, so a *.MSG area adds no INTL line of its
  // own and the control lines can be compared exactly.
  header.origin = {2, 250, 10, 0};
  header.destination = {2, 250, 0, 0};
  return header;
}

// gtest takes only letters, digits and underscores in these names, so the "*.MSG" of
// area_kind_name would not do. Each kind but MSG becomes "squish": a third kind in the list below
// needs its own name here, as gtest refuses duplicates.
std::string kind_name(const ::testing::TestParamInfo<AreaKind>& info) {
  return info.param == AreaKind::MSG ? "msg" : "squish";
}

// Each test starts with a new, empty area of the kind under test, already open in area_. A test
// that wants to see what was stored closes it and puts a second handle in its place.
class AreaStepsTest : public ::testing::TestWithParam<AreaKind> {
 protected:
  void SetUp() override {
    path_ = tmp_.file("area");
    area_.emplace(open(true));
  }

  Area open(bool create) {
    OpenOptions options;
    options.kind = GetParam();
    options.create = create;
    Result<Area> area = open_area(path_, options);
    EXPECT_TRUE(area.ok()) << area.error().message();
    return std::move(*area);
  }

  // The function returns a value, so it cannot use ASSERT: a failed post is recorded and gives a
  // default Posted, and the test goes on.
  Posted post(const std::string& subject) {
    Result<Posted> posted =
        area_->post(header_for(subject), "Text of " + subject + ".\r",
                    {"MSGID: 2:250/10 6b27b82e"});
    EXPECT_TRUE(posted.ok()) << posted.error().message();
    return posted.ok() ? *posted : Posted{};
  }

  // Members are destroyed in reverse order, so area_ goes before the directory that holds its
  // files.
  testing::TempDir tmp_;
  std::string path_;
  std::optional<Area> area_;
};

// Takes the three steps create_message, write and finish, then reads the message back through a
// new handle and expects it unchanged.
TEST_P(AreaStepsTest, PostInStepsIsAPost) {
  post("before");
  Result<NewMessage> message = area_->create_message();
  ASSERT_TRUE(message.ok()) << message.error().message();
  ASSERT_TRUE(message->write(header_for("steps"), "In steps.\r",
                             {"MSGID: 2:250/10 00000001", "TZUTC: 0100"})
                  .ok());
  Result<Posted> posted = message->finish();
  ASSERT_TRUE(posted.ok()) << posted.error().message();
  EXPECT_EQ(posted->number, area_->highest());
  // A finished message cannot be finished or written twice.
  EXPECT_FALSE(message->finish().ok());
  EXPECT_FALSE(message->write(header_for("again"), "x\r").ok());

  // The close has to come first: open(false) runs before emplace destroys the old Area, so without
  // it two handles would be open on the same path.
  ASSERT_TRUE(area_->close().ok());
  area_.emplace(open(false));
  Result<Message> read = area_->read(posted->number);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->uid(), posted->uid);
  EXPECT_EQ(read->subject(), "steps");
  EXPECT_EQ(read->text(), "In steps.\r");
  EXPECT_EQ(read->control(), (std::vector<std::string_view>{
                                 "MSGID: 2:250/10 00000001", "TZUTC: 0100"}));
}

TEST_P(AreaStepsTest, MessageGivenUpUnfinishedIsNotStored) {
  const Posted kept = post("kept");
  {
    // The handle leaves its scope without write or finish, and its destructor has to give the
    // message up.
    Result<NewMessage> message = area_->create_message();
    ASSERT_TRUE(message.ok()) << message.error().message();
  }
  // The abandoned message must not use up a number: if kept is 1, next is 2, not 3.
  const Posted next = post("next");
  EXPECT_EQ(next.number, kept.number + 1);
  std::vector<std::string> seen;
  for (const Message& m : area_->messages()) seen.emplace_back(m.subject());
  EXPECT_EQ(seen, (std::vector<std::string>{"kept", "next"}));
}

// A read of the headers alone must agree with a whole read in all but the text. For "two" the text
// is "Text of two.\r", so text() is empty while text_length() still gives 13.
TEST_P(AreaStepsTest, ReadInStepsIsARead) {
  post("one");
  const Posted two = post("two");
  Result<OpenMessage> opened = area_->open_message(two.number);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->number(), two.number);
  Result<Message> headers = opened->read(Parts::HEADERS);
  ASSERT_TRUE(headers.ok()) << headers.error().message();
  Result<Message> whole = area_->read(two.number);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(headers->uid(), whole->uid());
  EXPECT_EQ(headers->subject(), whole->subject());
  EXPECT_EQ(headers->control(), whole->control());
  EXPECT_EQ(headers->text(), "");
  EXPECT_EQ(headers->text_length(), whole->text().size());
}

TEST_P(AreaStepsTest, ContainsOnlyTheMessagesThere) {
  const Posted one = post("one");
  const Posted two = post("two");
  const Posted three = post("three");
  ASSERT_TRUE(area_->kill(two.number).ok());
  // A Squish area closes the gap; a *.MSG area keeps it.
  std::vector<uint32_t> there;
  // The expected numbers come from a walk, as they differ by kind: with posts 1, 2 and 3 and 2
  // killed, a Squish area lists 1 and 2, a *.MSG area 1 and 3.
  for (const Message& m : area_->messages()) there.push_back(m.number());
  ASSERT_EQ(there.size(), 2u);
  // Besides the posted numbers, the candidates are 0, the number just past the last post and the
  // highest a message may have.
  for (uint32_t number : {0u, one.number, two.number, three.number,
                          three.number + 1, HIGHEST_NUMBER}) {
    SCOPED_TRACE(number);
    const bool listed =
        std::find(there.begin(), there.end(), number) != there.end();
    Result<bool> contains = area_->contains(number);
    // A number without a message is an answer of false, not an error; open_message fails for the
    // same number.
    ASSERT_TRUE(contains.ok()) << contains.error().message();
    EXPECT_EQ(*contains, listed);
    Result<OpenMessage> opened = area_->open_message(number);
    EXPECT_EQ(opened.ok(), listed);
  }
}

TEST_P(AreaStepsTest, KindIsFoundWhereTheAreaStands) {
  // Asked while area_ is still open; a path where nothing stands gives nullopt rather than an
  // error.
  EXPECT_EQ(find_area_kind(path_), GetParam());
  EXPECT_EQ(find_area_kind(tmp_.file("elsewhere")), std::nullopt);
  // The name open_area's errors and the tools use for the kind.
  EXPECT_EQ(std::string(area_kind_name(GetParam())),
            GetParam() == AreaKind::MSG ? "*.MSG" : "Squish");
}

INSTANTIATE_TEST_SUITE_P(Kinds, AreaStepsTest,
                         ::testing::Values(AreaKind::MSG, AreaKind::SQUISH),
                         kind_name);

// limits_settable says beforehand what set_limits takes.
TEST(AreaLimits, SettableIsWhatAnAreaTakes) {
  testing::TempDir tmp;
  OpenOptions options;
  options.kind = AreaKind::SQUISH;
  options.create = true;
  Result<Area> area = open_area(tmp.file("s"), options);
  ASSERT_TRUE(area.ok()) << area.error().message();
  // The pairs lie on both sides of the rule: 10 less 2 is 8, so {10, 8} is the last skip that fits
  // and {10, 9} is one too many, as with {3, 1} and {3, 2}. For {1, 0} an unsigned limit less 2
  // would wrap round, and the last pair has its skip at exactly the limit less 2 at the top of 32
  // bits.
  const MessageLimits pairs[] = {{0, 0},  {0, 1},   {1, 0},  {2, 0},
                                 {3, 1},  {3, 2},   {10, 8}, {10, 9},
                                 {10, 0}, {5, 100}, {0xFFFFFFFFu, 0xFFFFFFFDu}};
  for (const MessageLimits& pair : pairs) {
    SCOPED_TRACE(std::to_string(pair.limit) + " " + std::to_string(pair.skip));
    // This shows only that the two functions agree; the fixed answers after the loop catch both
    // being wrong in the same way.
    EXPECT_EQ(limits_settable(pair), area->set_limits(pair).ok());
  }
  // The rule's two ends: no limit, and a skip of the limit less 2.
  EXPECT_TRUE(limits_settable({0, 0}));
  EXPECT_TRUE(limits_settable({10, 8}));
  EXPECT_FALSE(limits_settable({10, 9}));
}

// Setting the mark in a *.MSG echo area writes message 1; only that message
// is the mark's.
TEST(AreaMark, MessageOneOfAnEchoAreaHoldsTheMark) {
  testing::TempDir tmp;
  OpenOptions options;
  options.kind = AreaKind::MSG;
  // In an echo area the first post gets number 2, which leaves message 1 free for the mark.
  options.echo = true;
  options.create = true;
  const std::string path = tmp.file("echo");
  Result<Area> area = open_area(path, options);
  ASSERT_TRUE(area.ok()) << area.error().message();
  Result<Posted> posted = area->post(header_for("ordinary"), "x\r");
  ASSERT_TRUE(posted.ok()) << posted.error().message();
  // Message 1 does not exist until this call stores the mark in it.
  ASSERT_TRUE(area->set_high_water(posted->number).ok());
  ASSERT_TRUE(area->close().ok());

  // Opened again without create, so message 1 is read from what the first handle left on disk.
  options.create = false;
  Result<Area> again = open_area(path, options);
  ASSERT_TRUE(again.ok()) << again.error().message();
  Result<Message> mark = again->read(1, Parts::HEADERS);
  ASSERT_TRUE(mark.ok()) << mark.error().message();
  EXPECT_TRUE(holds_high_water_mark(*mark));
  // The mark's value is this message's number, yet the message itself must not be taken for the
  // mark.
  Result<Message> ordinary = again->read(posted->number, Parts::HEADERS);
  ASSERT_TRUE(ordinary.ok()) << ordinary.error().message();
  EXPECT_FALSE(holds_high_water_mark(*ordinary));
}

}  // namespace
}  // namespace quillet
