// A frame whose lengths claim gigabytes the data file does not hold, read
// on a machine that cannot give that much memory. The base header's
// data_end lets a frame's capacity run past the end of the file (a last
// frame's unused capacity may never have been written), so the claims pass
// the frame checks, and the bytes past the end read as zeros. Room for
// what is read is made only for what the file holds: listing the area and
// reading the message answer as they always did, without asking for the
// gigabytes.
//
// This program's operator new refuses any single request above
// LARGEST_GRANT, as the allocator of a small machine would. Before room
// was bounded, a listing of such an area asked for the claimed length
// whole (and zeroed it: 3.9 GB resident), and so did a reading of the
// message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "fuzz/robust_test_support.h"
#include "msgbase/area.h"
#include "msgbase/coding.h"
#include "squish/squish_format.h"

namespace {

constexpr std::size_t LARGEST_GRANT = 64u << 20;

void* grant(std::size_t size) {
  if (size > LARGEST_GRANT) throw std::bad_alloc();
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return grant(size); }
void* operator new[](std::size_t size) { return grant(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace quillet::robust {
namespace {

constexpr uint32_t CLAIMED = 0xF0000000u;

struct Claim {
  const char* name;
  bool control_claims;  // the claimed length is control information, else text
};

class SquishDamagedLengths : public ::testing::TestWithParam<Claim> {
 protected:
  // Three messages, the first of which claims CLAIMED bytes of capacity and
  // use, behind a data_end near 4 GB.
  void SetUp() override {
    path_ = tmp_.file("area");
    OpenOptions create;
    create.kind = AreaKind::SQUISH;
    create.create = true;
    Result<Area> area = open_area(path_, create);
    ASSERT_TRUE(area.ok());
    for (const char* subject : {"one", "two", "three"}) {
      MessageHeader header;
      copy_header_field(header.from, sizeof header.from, "Writer");
      copy_header_field(header.to, sizeof header.to, "All");
      copy_header_field(header.subject, sizeof header.subject, subject);
      ASSERT_TRUE(area->post(header, "Some text\r", {"MSGID: 2:250/10 1"}).ok());
    }
    ASSERT_TRUE(area->close().ok());

    std::string data = read_file(path_ + ".sqd");
    auto* bytes = reinterpret_cast<uint8_t*>(data.data());
    const uint32_t first = get_u32(bytes + BASE_MESSAGE_CHAIN_HEAD);
    put_u32(bytes + BASE_DATA_END, 0xFFFFFF00u);
    uint8_t* frame = bytes + first;
    const uint32_t control = get_u32(frame + FRAME_CONTROL_SIZE);
    put_u32(frame + FRAME_CAPACITY, CLAIMED);
    put_u32(frame + FRAME_USED_LENGTH, CLAIMED - 16);
    if (GetParam().control_claims) {
      put_u32(frame + FRAME_CONTROL_SIZE, CLAIMED - 16 - MESSAGE_HEADER_SIZE);
    } else {
      ASSERT_EQ(get_u32(frame + FRAME_CONTROL_SIZE), control);
    }
    write_file(path_ + ".sqd", data);
  }

  TempDir tmp_;
  std::string path_;
};

TEST_P(SquishDamagedLengths, ReadsAsBeforeWithoutRoomForTheClaim) {
  Result<Area> area = open_area(path_);
  ASSERT_TRUE(area.ok());

  // The header: its MSGID line is there, as the file holds it, and the
  // text length is what the frame claims.
  Message header;
  ASSERT_TRUE(area->read_header(1, header).ok());
  EXPECT_EQ(header.subject(), "one");
  ASSERT_FALSE(header.control().empty());
  EXPECT_EQ(header.control()[0].substr(0, 5), "MSGID");
  if (!GetParam().control_claims) {
    EXPECT_GT(header.text_length(), 1u << 30);
  }

  // The listing's walk sees all three, the first as read_header gives it.
  HeaderSummary summary;
  std::vector<uint32_t> seen;
  ASSERT_TRUE(area->read_summaries(0, summary, [&](uint32_t n, const Status& s) {
                    EXPECT_TRUE(s.ok()) << n;
                    seen.push_back(n);
                    return true;
                  }).ok());
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3}));

  // The whole message: a text that claims gigabytes comes back as far as
  // the file goes, and the message whole is damage; control information
  // that claims them ends where the file does.
  Result<OpenMessage> opened = area->open_message(1);
  ASSERT_TRUE(opened.ok());
  Result<Message> read = opened->read(Parts::ALL);
  ASSERT_TRUE(read.ok()) << static_cast<int>(read.error().kind());
  EXPECT_EQ(read->subject(), "one");
  ASSERT_FALSE(read->control().empty());
  EXPECT_EQ(read->control()[0], header.control()[0]);
  EXPECT_EQ(read->text_length(), header.text_length());
  EXPECT_LT(read->text().size(), 4096u);
  if (!GetParam().control_claims) {
    EXPECT_EQ(read->text().substr(0, 9), "Some text");
    EXPECT_EQ(area->read(1).error().kind(), ErrorKind::BAD_FILE);
  }
  Result<Message> two = area->read(2);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->text(), "Some text\r");
}

INSTANTIATE_TEST_SUITE_P(Claims, SquishDamagedLengths,
                         ::testing::Values(Claim{"control", true},
                                           Claim{"text", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillet::robust
