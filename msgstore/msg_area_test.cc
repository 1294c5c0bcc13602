// Opening, scanning and closing *.MSG areas, through the operation table.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "msgbase/msgbase.h"
#include "msgstore/msg_test_support.h"

namespace quillet {
namespace {

using namespace testing_msg;

const std::string kHwmFrom = std::string("-=|\xff") + "SquishMail\xff|=-";
const std::string kHwmText =
    std::string("NOECHO\r\rPlease ignore.  This message is only used by the "
                "SquishMail system to store\rthe high water mark for each "
                "conference area.") +
    std::string(27, '\r') + "(Orvan was here!)\r\r\r";

struct ScanCase {
  const char* name;
  std::vector<std::pair<std::string, size_t>> files;  // name, size
  std::vector<uint32_t> numbers;
  uint32_t message_count;
  uint32_t highest;
};

class ScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTest, ListsTheMessageFiles) {
  const ScanCase& c = GetParam();
  TempDir dir;
  for (const auto& [name, size] : c.files) {
    write_file(dir.file(name), std::string(size, 'x'));
  }
  fs::create_directory(dir.file("60001.msg"));  // a directory is never a message
  write_file(dir.file(".8.msg"), std::string(300, 'x'));  // hidden
  write_file(dir.file("14.txt"), std::string(300, 'x'));  // not a *.msg name
  use_default_zone(1);
  AreaHandle* area = area_open(dir.path().c_str(), AREA_OPEN_EXISTING, AREA_MSG);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(api_error, ERR_NONE);
  EXPECT_EQ(area->type, AREA_MSG);
  EXPECT_EQ(area->length, 36);
  EXPECT_EQ(area->header_size, 238);
  EXPECT_EQ(area->high_water_mark, 0xFFFFFFFFu);
  EXPECT_EQ(area->current_message, 0u);
  EXPECT_EQ(area->message_count, c.message_count);
  EXPECT_EQ(area->highest_message, c.highest);
  EXPECT_EQ(listed_numbers(area), c.numbers);
  EXPECT_EQ(area->operations->close_area(area), 0);
}

// Opened without a count, the same directories give the same highest
// message, and the first lookup counts the same numbers.
TEST_P(ScanTest, UncountedOpenFindsTheSameHighest) {
  const ScanCase& c = GetParam();
  TempDir dir;
  for (const auto& [name, size] : c.files) {
    write_file(dir.file(name), std::string(size, 'x'));
  }
  fs::create_directory(dir.file("60001.msg"));
  write_file(dir.file("60002.msg"), std::string(100, 'x'));  // too short
  use_default_zone(1);
  AreaHandle* area = area_open(dir.path().c_str(), AREA_OPEN_EXISTING,
                               AREA_MSG | AREA_UNCOUNTED);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->type, AREA_MSG);
  EXPECT_EQ(area->message_count, FAILED_32);
  EXPECT_EQ(area->highest_message, c.highest);
  EXPECT_EQ(listed_numbers(area), c.numbers);
  EXPECT_EQ(area->message_count, c.message_count);
  EXPECT_EQ(area->operations->close_area(area), 0);
}

std::vector<ScanCase> scan_cases() {
  std::vector<ScanCase> cases = {
      {"MixedNames",
       {{"3.msg", 500}, {"07.msg", 190}, {"9.msg", 120}, {"readme.msg", 300},
        {"12abc.msg", 300}},
       {3, 7, 12}, 3, 12},
      {"Unordered", {{"1.msg", 190}, {"5.msg", 200}, {"3.msg", 190},
                     {"60000.msg", 190}},
       {1, 3, 5, 60000}, 4, 60000},
      {"SameNumberTwice", {{"7.msg", 190}, {"007.msg", 190}}, {7}, 2, 7},
      {"UpperCase", {{"12.MSG", 190}, {"4.Msg", 190}, {"2.txt", 190}},
       {4, 12}, 2, 12},
      {"Empty", {}, {}, 0, 0},
      {"ZeroAndOverflow", {{"0.msg", 190}, {"65537.msg", 190}}, {1}, 1, 1},
      {"HighestUnderOtherNames",
       {{"3.msg", 190}, {"0012.msg", 190}, {"12.MSG", 100}, {"13.Msg", 100},
        {"14abc.msg", 50}},
       {3, 12}, 2, 12},
  };
  ScanCase many{"ThreeHundred", {}, {}, 300, 300};
  for (uint32_t n = 300; n >= 1; --n) {
    many.files.push_back({std::to_string(n) + ".msg", 190});
  }
  for (uint32_t n = 1; n <= 300; ++n) many.numbers.push_back(n);
  cases.push_back(many);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Directories, ScanTest,
                         ::testing::ValuesIn(scan_cases()),
                         testing::CaseName());

TEST(MsgAreaOpen, ModesAndPaths) {
  TempDir dir;
  use_default_zone(1);
  std::string missing = dir.file("new");
  EXPECT_EQ(area_open(missing.c_str(), AREA_OPEN_EXISTING, AREA_MSG), nullptr);
  EXPECT_EQ(api_error, ERR_NOT_FOUND);
  EXPECT_FALSE(fs::exists(missing));

  for (uint16_t mode : {AREA_OPEN_EXISTING, AREA_CREATE, AREA_OPEN_OR_CREATE}) {
    EXPECT_EQ(area_open("", mode, AREA_MSG), nullptr);
    EXPECT_EQ(api_error, ERR_NOT_FOUND);
  }

  AreaHandle* area = area_open(missing.c_str(), AREA_CREATE, AREA_MSG);
  ASSERT_NE(area, nullptr);
  EXPECT_TRUE(fs::is_directory(missing));
  EXPECT_EQ(area->message_count, 0u);
  EXPECT_EQ(post(area, blank_header(), "one\r"), 1u);
  EXPECT_EQ(area->operations->close_area(area), 0);

  // Reopening with a trailing separator and a creating mode keeps the
  // messages and names the same files.
  std::string slashed = missing + "/";
  area = area_open(slashed.c_str(), AREA_OPEN_OR_CREATE, AREA_MSG);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->message_count, 1u);
  EXPECT_EQ(post(area, blank_header(), "two\r"), 2u);
  EXPECT_EQ(area->operations->close_area(area), 0);
  EXPECT_EQ(file_names(missing), (std::set<std::string>{"1.msg", "2.msg"}));

  EXPECT_EQ(area_validate(AREA_MSG, missing.c_str()), 1);
  EXPECT_EQ(area_validate(AREA_MSG, dir.file("nothing").c_str()), 0);
}

TEST(MsgAreaOpen, LongPathsWork) {
  TempDir dir;
  use_default_zone(1);
  std::string path = dir.path();
  for (int i = 0; i < 4; ++i) path += "/" + std::string(60, static_cast<char>('a' + i));
  fs::create_directories(path);
  AreaHandle* area = area_open(path.c_str(), AREA_OPEN_EXISTING, AREA_MSG);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(post(area, blank_header(), "far away\r"), 1u);
  EXPECT_EQ(area->operations->close_area(area), 0);
  EXPECT_EQ(read_file(path + "/1.msg").substr(190), "far away\r");
}

TEST(MsgAreaOpen, EchoAreaKeepsMessageOneForTheMark) {
  TempDir dir;
  use_default_zone(1);
  AreaHandle* area = area_open(dir.path().c_str(), AREA_OPEN_EXISTING, 0x81);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->type, AREA_MSG);
  EXPECT_EQ(area->echo, 1);
  EXPECT_EQ(post(area, blank_header(), "echo\r"), 2u);
  EXPECT_EQ(area->highest_message, 2u);
  EXPECT_EQ(post(area, blank_header(), "echo\r"), 3u);
  EXPECT_EQ(area->operations->close_area(area), 0);
  EXPECT_EQ(file_names(dir.path()), (std::set<std::string>{"2.msg", "3.msg"}));
}

TEST(MsgAreaClose, RefusedWhileMessagesAreOpen) {
  TempDir dir;
  plant_message(dir, "3.msg");
  use_default_zone(1);
  AreaHandle* area = area_open(dir.path().c_str(), AREA_OPEN_EXISTING, AREA_MSG);
  ASSERT_NE(area, nullptr);
  MessageHandle* message = area->operations->open_message(area, OPEN_READ, 3);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(area->operations->close_area(area), -1);
  EXPECT_EQ(api_error, ERR_MESSAGES_OPEN);
  // The area is still usable.
  EXPECT_EQ(area->operations->get_text_length(message), 5u);
  EXPECT_EQ(area->operations->close_message(message), 0);
  EXPECT_EQ(area->operations->close_area(area), 0);
  EXPECT_EQ(api_error, ERR_NONE);
}

TEST(MsgAreaClose, ChangedMarkWritesMessageOne) {
  TempDir dir;
  plant_message(dir, "1.msg", "an ordinary message that was here first\r");
  plant_message(dir, "5.msg");
  use_default_zone(3);
  AreaHandle* area = area_open(dir.path().c_str(), AREA_OPEN_EXISTING, AREA_MSG);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->operations->get_high_water(area), 0u);  // not a mark message
  EXPECT_EQ(area->operations->set_high_water(area, 70004), 0);
  MessageHandle* message = area->operations->open_message(area, OPEN_READ, 5);
  ASSERT_NE(message, nullptr);
  // Refused, but message 1 is written on the way, and again on the next try.
  EXPECT_EQ(area->operations->close_area(area), -1);
  EXPECT_EQ(area->operations->close_message(message), 0);
  fs::remove(dir.file("1.msg"));
  EXPECT_EQ(area->operations->close_area(area), 0);

  std::string bytes = read_file(dir.file("1.msg"));
  ASSERT_EQ(bytes.size(), 190u + 177u);
  EXPECT_EQ(bytes.substr(0, 19), kHwmFrom + '\0');
  EXPECT_EQ(bytes.substr(36, 19), kHwmFrom + '\0');
  EXPECT_EQ(bytes.substr(72, 17), std::string("High wadda' mark") + '\0');
  EXPECT_EQ(bytes[144 + 19], '\0');
  EXPECT_EQ(bytes.substr(144 + 2, 1), " ");  // '20 Dec 26  03:04:05'
  EXPECT_EQ(word_at(bytes, 164), 0);
  EXPECT_EQ(word_at(bytes, 184), 70004 & 0xFFFF);
  EXPECT_EQ(word_at(bytes, 186), 0x010D);
  EXPECT_EQ(word_at(bytes, 176), word_at(bytes, 180));
  EXPECT_NE(word_at(bytes, 176), 0);
  EXPECT_EQ(bytes.substr(190), kHwmText + '\0');

  // Read back through the table it gives the mark.
  area = area_open(dir.path().c_str(), AREA_OPEN_EXISTING, AREA_MSG);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->operations->get_high_water(area), 70004u & 0xFFFF);
  EXPECT_EQ(area->operations->close_area(area), 0);
}

// An area opened without a count learns a file's size only where it decides
// an answer: from the highest name down, for the highest message; a name
// that holds the next new number is stepped over whatever its size. Its
// posts go where a counted area's go, whatever another program does to the
// directory between two operations; its count is taken when a lookup first
// needs it, from the directory as it is then.
TEST(MsgAreaUncounted, AnswersAsACountedArea) {
  use_default_zone(1);
  auto run = [](uint16_t type, std::vector<uint32_t>& seen) {
    TempDir dir;
    for (int n = 1; n <= 5; ++n) plant_message(dir, std::to_string(n) + ".msg");
    // 100 bytes, named above the highest message: not one.
    write_file(dir.file("9.msg"), std::string(100, 'x'));
    AreaHandle* area =
        area_open(dir.path().c_str(), AREA_OPEN_EXISTING, type);
    ASSERT_NE(area, nullptr);
    seen.push_back(area->highest_message);
    // Another program adds a message between the scan and the first post,
    // and a short file before the second.
    plant_message(dir, "6.msg", "theirs\r");
    seen.push_back(post(area, blank_header(), "after theirs\r"));
    write_file(dir.file("8.msg"), std::string(100, 'y'));
    seen.push_back(post(area, blank_header(), "past 8 and 9\r"));
    seen.push_back(post(area, blank_header(), "next\r"));
    seen.push_back(area->highest_message);
    const bool uncounted = (type & AREA_UNCOUNTED) != 0;
    EXPECT_EQ(area->message_count, uncounted ? FAILED_32 : 9u);
    // 9.msg grows into a message after the open: no open of the area has
    // seen it as one, and the count below, the first of an uncounted area,
    // reads the directory as it is now.
    plant_message(dir, "9.msg", "grown\r");
    for (uint32_t n : listed_numbers(area)) seen.push_back(n);
    seen.push_back(area->message_count);
    EXPECT_EQ(read_file(dir.file("8.msg")), std::string(100, 'y'));
    EXPECT_EQ(area->operations->close_area(area), 0);
  };
  std::vector<uint32_t> counted, uncounted;
  run(AREA_MSG, counted);
  run(AREA_MSG | AREA_UNCOUNTED, uncounted);
  EXPECT_EQ(counted, (std::vector<uint32_t>{5, 7, 10, 11, 11, 1, 2, 3, 4, 5,
                                            6, 7, 10, 11, 9}));
  EXPECT_EQ(uncounted, (std::vector<uint32_t>{5, 7, 10, 11, 11, 1, 2, 3, 4,
                                              5, 6, 7, 9, 10, 11, 10}));
}

TEST(MsgAreaHandles, BadHandlesFail) {
  TempDir dir;
  use_default_zone(1);
  AreaHandle* area = area_open(dir.path().c_str(), AREA_OPEN_EXISTING, AREA_MSG);
  ASSERT_NE(area, nullptr);
  const AreaOperations* ops = area->operations;
  AreaHandle fake = *area;
  fake.magic[0] = 0x1234;
  for (AreaHandle* bad : {&fake, static_cast<AreaHandle*>(nullptr)}) {
    api_error = ERR_NONE;
    EXPECT_EQ(ops->close_area(bad), -1);
    EXPECT_EQ(api_error, ERR_BAD_HANDLE);
    EXPECT_EQ(ops->open_message(bad, OPEN_CREATE, 0), nullptr);
    EXPECT_EQ(ops->kill_message(bad, 1), -1);
    EXPECT_EQ(ops->lock_area(bad), -1);
    EXPECT_EQ(ops->unlock_area(bad), -1);
    EXPECT_EQ(ops->number_to_uid(bad, 4), 0xFFFFFFFFu);
    EXPECT_EQ(ops->uid_to_number(bad, 4, 0), 0xFFFFFFFFu);
    EXPECT_EQ(ops->get_high_water(bad), 0xFFFFFFFFu);
    EXPECT_EQ(ops->set_high_water(bad, 4), -1);
    EXPECT_EQ(api_error, ERR_BAD_HANDLE);
  }
  MessageHandle fake_message;
  EXPECT_EQ(ops->close_message(&fake_message), -1);
  EXPECT_EQ(ops->write_message(&fake_message, 0, nullptr, "x", 1, 1, 0,
                               nullptr), -1);
  EXPECT_EQ(ops->read_message(nullptr, nullptr, 0, 0, nullptr, 0, nullptr),
            0xFFFFFFFFu);
  EXPECT_EQ(ops->set_position(nullptr, 1), -1);
  EXPECT_EQ(ops->get_position(nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(api_error, ERR_BAD_HANDLE);
  EXPECT_EQ(ops->close_area(area), 0);
}

}  // namespace
}  // namespace quillet
