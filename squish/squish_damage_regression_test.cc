// Damaged Squish areas found by fuzzing the store, kept as regression tests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "fuzz/robust_test_support.h"
#include "msgbase/coding.h"
#include "msgbase/message_header.h"
#include "msgbase/msgbase.h"
#include "squish/squish_format.h"

namespace quillet::robust {
namespace {

int64_t file_length(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

int16_t post(AreaHandle* area, const char* subject,
             const std::string& text = "Hello\r") {
  MessageHandle* m = area->operations->open_message(area, OPEN_CREATE, 0);
  if (m == nullptr) return -1;
  MessageHeader header;
  copy_header_field(header.from, sizeof header.from, "Fuzz");
  copy_header_field(header.to, sizeof header.to, "All");
  copy_header_field(header.subject, sizeof header.subject, subject);
  const uint32_t length = static_cast<uint32_t>(text.size());
  int16_t result = area->operations->write_message(
      m, 0, &header, text.data(), length, length, 0, nullptr);
  area->operations->close_message(m);
  return result;
}

// A base header that counts far more messages than the index file holds.
// The index record of a new message goes at 12 x message_count: trusting
// the count wrote it about 4 GB into the index file (a sparse file), and the
// next kill_message or lock_area then asked for 4 GB of memory to cache that
// index. The index of a sound area always holds at least message_count
// records, so the area is refused as damage when it opens, before anything
// is written, allocated or looped over by that count.
TEST(SquishDamageRegression, CountBeyondTheIndexIsRefused) {
  TempDir tmp;
  const std::string name = tmp.file("area");
  AreaHandle* area = create_squish_area(name);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(post(area, "one"), 0);
  area->operations->close_area(area);
  ASSERT_EQ(file_length(name + ".sqi"), 12);

  std::string data = read_file(name + ".sqd");
  ASSERT_GE(data.size(), 256u);
  auto* bytes = reinterpret_cast<uint8_t*>(data.data());
  put_u32(bytes + BASE_MESSAGE_COUNT, 335544323u);
  put_u32(bytes + BASE_HIGHEST_NUMBER, 335544323u);
  write_file(name + ".sqd", data);

  EXPECT_EQ(area_open(name.c_str(), AREA_OPEN_EXISTING, AREA_SQUISH), nullptr);
  EXPECT_EQ(api_error, ERR_BAD_FILE);
  EXPECT_EQ(file_length(name + ".sqi"), 12) << "the index file grew";
}

// A cyclic free chain in an area whose base header puts data_end far past
// the end of the data file. The walk of the free chain was bounded by
// data_end instead of the file's size: about a hundred million frame-header
// reads before the cycle was noticed, a hang in practice. No chain in a
// file holds more frames than fit in the file itself.
//
// The posts run in a child process under a watchdog of five seconds: a
// store that bounds the walk by the file answers each in a few
// milliseconds, one that bounds it by data_end walks for a second (13 s
// under the sanitizers) per post. The watchdog only tells a hang from an
// answer; nothing here measures speed.
TEST(SquishDamageRegression, CyclicFreeChainBehindAFarDataEndIsRefused) {
  TempDir tmp;
  const std::string name = tmp.file("area");
  AreaHandle* area = create_squish_area(name);
  ASSERT_NE(area, nullptr);
  for (const char* subject : {"one", "two", "three"})
    ASSERT_EQ(post(area, subject), 0);
  // Messages 1 and 3 become the free chain: old 1, then old 3.
  ASSERT_EQ(area->operations->kill_message(area, 1), 0);
  ASSERT_EQ(area->operations->kill_message(area, 2), 0);
  area->operations->close_area(area);

  std::string data = read_file(name + ".sqd");
  ASSERT_GE(data.size(), BASE_HEADER_SIZE);
  auto* bytes = reinterpret_cast<uint8_t*>(data.data());
  const uint32_t head = get_u32(bytes + BASE_FREE_CHAIN_HEAD);
  const uint32_t tail = get_u32(bytes + BASE_FREE_CHAIN_TAIL);
  ASSERT_NE(head, 0u);
  ASSERT_NE(head, tail);
  ASSERT_LT(tail + FRAME_HEADER_SIZE, data.size());
  put_u32(bytes + tail + FRAME_NEXT_OFFSET, head);  // the cycle
  put_u32(bytes + BASE_DATA_END, 0xF0000000u);
  write_file(name + ".sqd", data);

  testing::ChildOptions watched;
  watched.watchdog_seconds = 5;
  const testing::ChildExit end = testing::run_in_child(
      [&] {
        AreaHandle* a =
            area_open(name.c_str(), AREA_OPEN_EXISTING, AREA_SQUISH);
        if (a == nullptr) return 3;
        // Larger than any free frame, so that the whole chain is searched;
        // ten times, so that even an optimized build that walks the whole
        // bound (about a second a post) runs into the watchdog.
        bool refused = true;
        for (int i = 0; i < 10 && refused; ++i) {
          refused = post(a, "four", std::string(4000, 'x')) == -1 &&
                    api_error == ERR_BAD_FILE;
        }
        a->operations->close_area(a);
        return refused ? 0 : 1;
      },
      watched);
  ASSERT_NE(end.signal, SIGALRM)
      << "the posts were still going round the cycle after five seconds";
  ASSERT_NE(end.status, -1) << "the post died of signal " << end.signal;
  EXPECT_EQ(end.status, 0)
      << "a post did not fail with ERR_BAD_FILE (3: the area did not open)";
}

}  // namespace
}  // namespace quillet::robust
