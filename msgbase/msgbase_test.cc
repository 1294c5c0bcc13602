/*
 * Checks opening and closing the library, the handle checks, the blanking of control characters
 * and the error texts. The handle checks return 0 or 1 and leave the cause in the shared
 * api_error, so the tests give that variable a known value beforehand to tell a fresh report from
 * a stale one. Handles are built on the stack by filling in their magic words, with no area
 * opened.
 */
#include "msgbase/msgbase.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace quillet {
namespace {

TEST(MsgbaseTest, OpenRecordsSettingsAndSharing) {
  ApiSettings settings;
  settings.reserved = 0;
  settings.default_zone = 2;
  // Passed as 0 but expected nonzero afterwards: api_open must not simply keep the caller's value
  // here.
  settings.sharing_present = 0;
  EXPECT_EQ(api_open(settings), 0);
  EXPECT_EQ(api_settings.default_zone, 2);
  EXPECT_NE(api_settings.sharing_present, 0);
  EXPECT_NE(detect_sharing(), 0);
  EXPECT_EQ(api_close(), 0);
}

TEST(MsgbaseTest, AreaHandleCheck) {
  AreaHandle area;
  area.magic[0] = AREA_MAGIC_0;
  area.magic[1] = AREA_MAGIC_1;
  api_error = ERR_NOT_FOUND;
  EXPECT_EQ(check_area_handle(&area), 0);
  EXPECT_EQ(api_error, ERR_NOT_FOUND);  // success leaves it alone

  struct Case {
    uint16_t first, second;
  } bad[] = {{0, AREA_MAGIC_1}, {AREA_MAGIC_0, 0}, {0x4D41, 0x0102},
             {MESSAGE_MAGIC_0, MESSAGE_MAGIC_1}};
  for (const Case& c : bad) {
    AreaHandle h;
    h.magic[0] = c.first;
    h.magic[1] = c.second;
    api_error = ERR_NONE;
    EXPECT_EQ(check_area_handle(&h), 1);
    EXPECT_EQ(api_error, ERR_BAD_HANDLE);
  }
  api_error = ERR_NONE;
  EXPECT_EQ(check_area_handle(nullptr), 1);
  EXPECT_EQ(api_error, ERR_BAD_HANDLE);
}

TEST(MsgbaseTest, MessageHandleCheckIncludesItsArea) {
  AreaHandle area;
  area.magic[0] = AREA_MAGIC_0;
  area.magic[1] = AREA_MAGIC_1;
  MessageHandle message;
  message.area = &area;
  message.magic[0] = MESSAGE_MAGIC_0;
  message.magic[1] = MESSAGE_MAGIC_1;
  api_error = ERR_NONE;
  EXPECT_EQ(check_message_handle(&message), 0);
  EXPECT_EQ(api_error, ERR_NONE);

  area.magic[1] = 0;  // a closed area invalidates its messages
  EXPECT_EQ(check_message_handle(&message), 1);
  EXPECT_EQ(api_error, ERR_BAD_HANDLE);
  // Made valid again so that the next failure has a single cause.
  area.magic[1] = AREA_MAGIC_1;

  api_error = ERR_NONE;
  message.area = nullptr;
  EXPECT_EQ(check_message_handle(&message), 1);
  EXPECT_EQ(api_error, ERR_BAD_HANDLE);
  message.area = &area;

  api_error = ERR_NONE;
  // An area's magic word must not pass for a message's.
  message.magic[0] = AREA_MAGIC_0;
  EXPECT_EQ(check_message_handle(&message), 1);
  EXPECT_EQ(api_error, ERR_BAD_HANDLE);

  api_error = ERR_NONE;
  EXPECT_EQ(check_message_handle(nullptr), 1);
  EXPECT_EQ(api_error, ERR_BAD_HANDLE);
}

TEST(MsgbaseTest, BlankControls) {
  // The literal is split because \x takes every hex digit that follows: "\x01B" would be one
  // character.
  char text[] = "A\x01" "B\tC";
  EXPECT_EQ(blank_controls(text), text);
  EXPECT_STREQ(text, "A B C");
  // Bytes from 0x7f up must survive, even where char is signed and 0x80 is negative.
  char high[] = "\x1f \x7f\x80\xff~";
  blank_controls(high);
  EXPECT_STREQ(high, "  \x7f\x80\xff~");
  char empty[] = "";
  EXPECT_STREQ(blank_controls(empty), "");
}

TEST(MsgbaseTest, ErrorTexts) {
  for (uint16_t code = ERR_NONE; code <= ERR_MESSAGES_OPEN; ++code) {
    ASSERT_NE(api_error_text(code), nullptr);
    EXPECT_GT(std::strlen(api_error_text(code)), 0u);
    // Code 0 has no predecessor to differ from.
    if (code > 0) {
      EXPECT_STRNE(api_error_text(code), api_error_text(code - 1));
    }
  }
  EXPECT_STREQ(api_error_text(99), "unknown error");
}

}  // namespace
}  // namespace quillet
