// Opening, creating and closing Squish areas, and the base-header merge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"
#include "msgbase/stores.h"
#include "squish/squish_area.h"
#include "squish/squish_format.h"
#include "squish/squish_test_support.h"

namespace quillet::squish_test {
namespace {

// The image a new area's data file must hold: the new-area values, the name.
std::vector<uint8_t> new_area_image(const std::string& name) {
  SquishBaseHeader header;
  std::strncpy(header.area_name, name.c_str(), AREA_NAME_SIZE - 1);
  std::vector<uint8_t> image(BASE_HEADER_SIZE);
  encode_base_header(header, image.data());
  return image;
}

TEST(SquishAreaOpen, NewAreaIsOneBaseHeaderAndAnEmptyIndex) {
  for (uint16_t mode : {AREA_CREATE, AREA_OPEN_OR_CREATE}) {
    TempDir dir;
    const std::string name = dir.file("new");
    AreaHandle* area = area_open(name.c_str(), mode, AREA_SQUISH | AREA_ECHO);
    ASSERT_NE(area, nullptr) << "mode " << mode;
    EXPECT_EQ(area->type, AREA_SQUISH);
    EXPECT_EQ(area->echo, 1);
    EXPECT_EQ(area->header_size, 238);
    EXPECT_EQ(area->message_count, 0u);
    EXPECT_EQ(squish_core(area)->next_uid(), 1u);
    EXPECT_EQ(read_bytes(name + ".sqd"), new_area_image(name));
    EXPECT_TRUE(read_bytes(name + ".sqi").empty());
    EXPECT_EQ(area->operations->close_area(area), 0);
    EXPECT_EQ(read_bytes(name + ".sqd"), new_area_image(name));
    EXPECT_EQ(squish_area_exists(name.c_str()), 1);
  }
}

TEST(SquishAreaOpen, ModesOnExistingAndMissingFiles) {
  const std::vector<uint8_t> old_data(1000, 0x5A);
  const std::vector<uint8_t> short_data(100, 0);
  struct Case {
    const char* what;
    const std::vector<uint8_t>* data;  // none: no data file
    bool index;                        // an index file of 24 bytes
    uint16_t mode;
    uint16_t error;      // 0: opens
    size_t data_after;   // data file length afterwards
    size_t index_after;  // index length afterwards (when it exists)
  };
  const Case cases[] = {
      {"nothing, mode 0", nullptr, false, 0, ERR_NOT_FOUND, 0, 0},
      {"no index, mode 0", &old_data, false, 0, ERR_NOT_FOUND, 1000, 0},
      {"no index, mode 2", &old_data, false, 2, 0, 1000, 0},
      {"both, mode 1", &old_data, true, 1, 0, 256, 0},
      {"short data file, mode 0", &short_data, true, 0, ERR_BAD_FILE, 100, 24},
      {"short data file, mode 2", &short_data, true, 2, ERR_BAD_FILE, 100, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string name = dir.file("a");
    if (c.data != nullptr) write_bytes(name + ".sqd", *c.data);
    if (c.index) write_bytes(name + ".sqi", std::vector<uint8_t>(24, 1));
    api_error = ERR_NONE;
    AreaHandle* area = area_open(name.c_str(), c.mode, AREA_SQUISH);
    if (c.error != 0) {
      EXPECT_EQ(area, nullptr);
      EXPECT_EQ(api_error, c.error);
    } else {
      ASSERT_NE(area, nullptr);
      EXPECT_EQ(api_error, ERR_NONE);
      EXPECT_EQ(area->operations->close_area(area), 0);
      // A fresh header lies over the start of whatever data file was there.
      const std::vector<uint8_t> data = read_bytes(name + ".sqd");
      ASSERT_GE(data.size(), BASE_HEADER_SIZE);
      EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 256),
                new_area_image(name));
    }
    EXPECT_EQ(read_bytes(name + ".sqd").size(), c.data_after);
    if (c.data == &old_data && c.error != 0) {
      EXPECT_EQ(read_bytes(name + ".sqd"), old_data);
    }
    if (c.error == 0 || c.index) {
      EXPECT_EQ(read_bytes(name + ".sqi").size(), c.index_after);
    }
  }
}

TEST(SquishAreaOpen, AreaPathOfAnyLengthKeepsSeventyNineCharactersInTheHeader) {
  TempDir dir;
  std::string folder = dir.path();
  while (folder.size() < 300) {
    folder += "/a-rather-long-directory-name";
    ASSERT_EQ(make_directory(folder), 0);
  }
  const std::string name = folder + "/area";
  AreaHandle* area = area_open(name.c_str(), AREA_CREATE, AREA_SQUISH);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(squish_core(area)->path(), name);
  EXPECT_EQ(area->operations->close_area(area), 0);
  area = area_open(name.c_str(), AREA_OPEN_EXISTING, AREA_SQUISH);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->operations->close_area(area), 0);
  const SquishBaseHeader header = base_of(read_bytes(name + ".sqd"));
  EXPECT_EQ(std::string(header.area_name), name.substr(0, 79));
}

TEST(SquishAreaOpen, BadHandlesAndMissingNames) {
  EXPECT_EQ(squish_area_open(nullptr, 0, AREA_SQUISH), nullptr);
  EXPECT_EQ(api_error, ERR_BAD_ARGUMENT);
  EXPECT_EQ(squish_operations.close_area(nullptr), -1);
  EXPECT_EQ(api_error, ERR_BAD_HANDLE);
  TempDir dir;
  EXPECT_EQ(squish_area_exists(dir.file("none").c_str()), 0);
}

class SquishAreaTest : public AreaTest {};

TEST_F(SquishAreaTest, FilesNamedInUpperCaseAreTheArea) {
  ASSERT_EQ(post("one"), 0);
  ASSERT_EQ(ops().close_area(area_), 0);
  area_ = nullptr;
  // Another program wrote the pair as AREA.SQD and AREA.SQI.
  ASSERT_EQ(std::rename(data_path().c_str(), (name_ + ".SQD").c_str()), 0);
  ASSERT_EQ(std::rename(index_path().c_str(), (name_ + ".SQI").c_str()), 0);
  EXPECT_EQ(squish_area_exists(name_.c_str()), 1);

  area_ = area_open(name_.c_str(), AREA_OPEN_EXISTING, AREA_SQUISH);
  ASSERT_NE(area_, nullptr) << "api_error " << api_error;
  EXPECT_EQ(area_->message_count, 1u);
  ASSERT_EQ(post("two"), 0);  // the refresh reopens the same two files
  EXPECT_EQ(ops().close_area(area_), 0);
  area_ = nullptr;
  // No second pair was made under the lower-case names.
  EXPECT_TRUE(read_bytes(data_path()).empty());
  EXPECT_EQ(base_of(read_bytes(name_ + ".SQD")).message_count, 2u);
  EXPECT_EQ(index_of(read_bytes(name_ + ".SQI")).size(), 2u);
}

// Another program put a copy of the area in place under the same names
// (a restore, a packer's rename) between this handle's open and its post:
// the post goes into the files now under the names, never into the ones
// that lost them, whichever of the two was replaced.
TEST_F(SquishAreaTest, PostGoesIntoFilesRenamedOverTheNames) {
  const struct {
    bool data, index;
  } cases[] = {{true, true}, {true, false}, {false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.data ? "data" : "") + (c.index ? " index" : ""));
    reopen();
    ASSERT_EQ(post("one"), 0);
    const uint32_t before = base().message_count;
    for (const std::string& file : {data_path(), index_path()}) {
      const bool replaced = file == data_path() ? c.data : c.index;
      if (!replaced) continue;
      // The old file keeps a name of its own, so that what it holds after
      // the post can be looked at.
      std::remove((file + ".old").c_str());
      ASSERT_EQ(link(file.c_str(), (file + ".old").c_str()), 0);
      write_bytes(file + ".new", read_bytes(file));
      ASSERT_EQ(std::rename((file + ".new").c_str(), file.c_str()), 0);
    }
    ASSERT_EQ(post("two"), 0);
    EXPECT_EQ(base().message_count, before + 1);
    EXPECT_EQ(index().size(), before + 1);
    if (c.data) {
      EXPECT_EQ(base_of(read_bytes(data_path() + ".old")).message_count, before);
    }
    if (c.index) {
      EXPECT_EQ(index_of(read_bytes(index_path() + ".old")).size(), before);
    }
    EXPECT_EQ(subject_at(before + 1), "two");
  }
}

TEST_F(SquishAreaTest, CloseWithAMessageOpenIsRefusedUntilItIsClosed) {
  MessageHandle* m = ops().open_message(area_, OPEN_CREATE, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(ops().close_area(area_), -1);
  EXPECT_EQ(api_error, ERR_MESSAGES_OPEN);
  EXPECT_EQ(ops().close_message(m), 0);
  EXPECT_EQ(post("still usable"), 0);
}

TEST_F(SquishAreaTest, InvalidLimitPairLoadsAsNoLimitAndIsWrittenBack) {
  const struct {
    uint32_t limit, skip, limit_after, skip_after;
  } cases[] = {{3, 2, 0, 0}, {5, 4, 0, 0}, {5, 3, 5, 3}, {1, 0, 0, 0}};
  for (const auto& c : cases) {
    patch_base([&](SquishBaseHeader& h) {
      h.message_limit = c.limit;
      h.purge_skip = c.skip;
    });
    EXPECT_EQ(squish_core(area_)->message_limit(), c.limit_after);
    EXPECT_EQ(squish_core(area_)->purge_skip(), c.skip_after);
    close_area();
    EXPECT_EQ(base().message_limit, c.limit_after);
    EXPECT_EQ(base().purge_skip, c.skip_after);
    reopen();
  }
}

TEST_F(SquishAreaTest, StoredNameStandsUnlessItDiffersOtherThanInCase) {
  std::string upper = name_;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const struct {
    std::string stored;
    std::string after_close;
  } cases[] = {{upper, upper}, {"/somewhere/else", name_.substr(0, 79)}};
  for (const auto& c : cases) {
    patch_base([&](SquishBaseHeader& h) {
      std::memset(h.area_name, 0, sizeof h.area_name);
      std::strncpy(h.area_name, c.stored.c_str(), 79);
    });
    close_area();
    EXPECT_EQ(std::string(base().area_name), c.after_close);
    reopen();
  }
}

// Two handles on one area stand for two programs.
TEST_F(SquishAreaTest, TwoWritersOfTenMessagesLeaveTwelveWhicheverClosesFirst) {
  for (int i = 0; i < 10; ++i) ASSERT_EQ(post("m" + std::to_string(i)), 0);
  for (bool first_closes_first : {true, false}) {
    AreaHandle* a = area_open(name_.c_str(), 0, AREA_SQUISH);
    AreaHandle* b = area_open(name_.c_str(), 0, AREA_SQUISH);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const uint32_t before = base().message_count;
    for (AreaHandle* area : {a, b}) {
      MessageHandle* m = area->operations->open_message(area, OPEN_CREATE, 0);
      ASSERT_NE(m, nullptr);
      const MessageHeader header = header_to("x", "two writers");
      ASSERT_EQ(area->operations->write_message(m, 0, &header, "t", 1, 1, 0,
                                                nullptr),
                0);
      area->operations->close_message(m);
    }
    AreaHandle* first = first_closes_first ? a : b;
    AreaHandle* second = first_closes_first ? b : a;
    EXPECT_EQ(first->operations->close_area(first), 0);
    EXPECT_EQ(second->operations->close_area(second), 0);
    EXPECT_EQ(base().message_count, before + 2);
    EXPECT_EQ(area_faults(name_), "");
  }
  EXPECT_EQ(base().message_count, 14u);
}

// The counters merge as differences even when the other writer's change
// came after this one last read the header.
TEST_F(SquishAreaTest, MergeAppliesCountersAsDifferences) {
  for (int i = 0; i < 10; ++i) ASSERT_EQ(post("m" + std::to_string(i)), 0);
  AreaHandle* other = area_open(name_.c_str(), 0, AREA_SQUISH);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(post("mine"), 0);  // the disk now says 11
  // The other program counted one message of its own without seeing ours.
  squish_core(other)->fields().message_count += 1;
  squish_core(other)->fields().highest_message += 1;
  squish_core(other)->fields().high_water_mark = 7;
  other->high_water_mark = 7;
  ASSERT_TRUE(squish_core(other)->merge_base_header(false).ok());
  EXPECT_EQ(squish_core(other)->fields().message_count, 12u);
  EXPECT_EQ(base().message_count, 12u);
  EXPECT_EQ(base().highest_number, 12u);
  EXPECT_EQ(base().high_water_uid, 7u);
  // Nothing changed since: a merge writes nothing and finds the same.
  ASSERT_TRUE(squish_core(other)->merge_base_header(true).ok());
  EXPECT_EQ(base().message_count, 12u);
  EXPECT_EQ(other->operations->close_area(other), 0);
  EXPECT_EQ(base().message_count, 12u);
}

}  // namespace
}  // namespace quillet::squish_test
