// Damaged Squish areas found by fuzzing the store, kept as regression tests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "fuzz/robust_test_support.h"
#include "msgbase/coding.h"
#include "msgbase/message_header.h"
#include "msgbase/msgbase.h"

namespace quillet::robust {
namespace {

constexpr size_t COUNT_FIELD = 4;
constexpr size_t HIGHEST_FIELD = 8;

int64_t file_length(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

int16_t post(AreaHandle* area, const char* subject) {
  MessageHandle* m = area->operations->open_message(area, OPEN_CREATE, 0);
  if (m == nullptr) return -1;
  MessageHeader header;
  copy_header_field(header.from, sizeof header.from, "Fuzz");
  copy_header_field(header.to, sizeof header.to, "All");
  copy_header_field(header.subject, sizeof header.subject, subject);
  static const char text[] = "Hello\r";
  int16_t result = area->operations->write_message(
      m, 0, &header, text, sizeof text - 1, sizeof text - 1, 0, nullptr);
  area->operations->close_message(m);
  return result;
}

// A base header that counts far more messages than the index file holds.
// The index record of a new message goes at 12 x message_count: trusting
// the count wrote it about 4 GB into the index file (a sparse file), and the
// next kill_message or lock_area then asked for 4 GB of memory to cache that
// index. The index of a sound area always holds at least message_count
// records, so the write must be refused as damage, without growing it.
TEST(SquishDamageRegression, CountBeyondTheIndexIsRefused) {
  TempDir tmp;
  const std::string name = tmp.file("area");
  ApiSettings settings;
  settings.default_zone = 2;
  api_open(settings);
  AreaHandle* area = area_open(name.c_str(), AREA_CREATE, AREA_SQUISH);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(post(area, "one"), 0);
  area->operations->close_area(area);
  ASSERT_EQ(file_length(name + ".sqi"), 12);

  std::string data = read_file(name + ".sqd");
  ASSERT_GE(data.size(), 256u);
  auto* bytes = reinterpret_cast<uint8_t*>(data.data());
  put_u32(bytes + COUNT_FIELD, 335544323u);
  put_u32(bytes + HIGHEST_FIELD, 335544323u);
  write_file(name + ".sqd", data);

  area = area_open(name.c_str(), AREA_OPEN_EXISTING, AREA_SQUISH);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(post(area, "two"), -1);
  EXPECT_EQ(api_error, ERR_BAD_FILE);
  area->operations->close_area(area);
  EXPECT_EQ(file_length(name + ".sqi"), 12) << "the index file grew";
}

}  // namespace
}  // namespace quillet::robust
