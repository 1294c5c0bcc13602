/*
 * Runs area_open and area_validate against areas made on disk in a temporary directory. One test
 * creates an area for each combination of type bits, checks and closes its handle, then confirms
 * with area_validate and a second open that it is there. The other asks for areas that were not
 * made. The fixture calls api_open before a test and api_close after it, and the checks share the
 * global api_error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msgbase/msgbase.h"
#include "testing/test_support.h"

namespace quillet {
namespace {

class AreaOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    ApiSettings settings;
    settings.default_zone = 1;
    api_open(settings);
  }
  void TearDown() override { api_close(); }
  testing::TempDir tmp_;
  std::string dir_;
};

// 0x06 carries the bits of both 0x02 and 0x04 and must give Squish, since area_open tests
// AREA_SQUISH first; 0x00 falls through to *.MSG.
TEST_F(AreaOpenTest, TypeBitsChooseTheStore) {
  struct Case {
    uint16_t type;
    uint16_t store;
    uint8_t echo;
  } cases[] = {
      {0x01, AREA_MSG, 0},    {0x81, AREA_MSG, 1},    {0x00, AREA_MSG, 0},
      {0x02, AREA_SQUISH, 0}, {0x82, AREA_SQUISH, 1}, {0x03, AREA_SQUISH, 0},
      {0x04, AREA_JAM, 0},    {0x84, AREA_JAM, 1},    {0x05, AREA_JAM, 0},
      {0x06, AREA_SQUISH, 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A new name for each case, so no case finds the area of an earlier one.
    std::string name = dir_ + "/area" + std::to_string(i++);
    AreaHandle* area = area_open(name.c_str(), AREA_CREATE, c.type);
    ASSERT_NE(area, nullptr) << c.type << " error " << api_error;
    EXPECT_EQ(check_area_handle(area), 0);
    EXPECT_EQ(area->type, c.store) << c.type;
    EXPECT_EQ(area->echo, c.echo) << c.type;
    EXPECT_EQ(area->length, AREA_HANDLE_LENGTH);
    ASSERT_NE(area->operations, nullptr);
    EXPECT_EQ(area->operations->close_area(area), 0);

    EXPECT_EQ(area_validate(c.type, name.c_str()), 1) << c.type;
    // The area exists now, so it opens without being created.
    area = area_open(name.c_str(), AREA_OPEN_EXISTING, c.type);
    ASSERT_NE(area, nullptr) << c.type;
    EXPECT_EQ(area->operations->close_area(area), 0);
  }
}

TEST_F(AreaOpenTest, MissingAreas) {
  std::string name = dir_ + "/none";
  for (uint16_t type : {AREA_MSG, AREA_SQUISH, AREA_JAM}) {
    // Cleared for each type, or the last type's ERR_NOT_FOUND could satisfy the check below.
    api_error = ERR_NONE;
    EXPECT_EQ(area_open(name.c_str(), AREA_OPEN_EXISTING, type), nullptr);
    EXPECT_EQ(api_error, ERR_NOT_FOUND) << type;
    EXPECT_EQ(area_validate(type, name.c_str()), 0) << type;
  }
  // The *.MSG branch of area_validate reports success either way.
  api_error = ERR_BAD_FILE;
  EXPECT_EQ(area_validate(AREA_MSG, dir_.c_str()), 1);
  EXPECT_EQ(api_error, ERR_NONE);
  // Set again because the call above left ERR_NONE, which would hide a branch that stores nothing.
  api_error = ERR_BAD_FILE;
  EXPECT_EQ(area_validate(AREA_MSG, name.c_str()), 0);
  EXPECT_EQ(api_error, ERR_NONE);
  // A directory is not a Squish area, nor a JAM one.
  EXPECT_EQ(area_validate(AREA_SQUISH, dir_.c_str()), 0);
  EXPECT_EQ(area_validate(AREA_JAM, dir_.c_str()), 0);
}

}  // namespace
}  // namespace quillet
