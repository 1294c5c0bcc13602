// squish_repair_area: a sound area is left alone; a damaged one is rebuilt
// from the frames that can be read, so that the store and the test's own
// reader find it sound, every message whose frame survived is still there,
// and copies of the original files are kept; a journal that the files no
// longer match is set aside, after which the area can be written again.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "msgbase/coding.h"
#include "msgbase/file_services.h"
#include "msgbase/journal_format.h"
#include "msgbase/msgbase.h"
#include "msgbase/stores.h"
#include "squish/squish_format.h"
#include "squish/squish_test_support.h"

namespace quillet::squish_test {
namespace {

std::vector<std::string> subjects_of(const RawState& state) {
  std::vector<std::string> out;
  for (const RawMessage& m : state.messages) out.push_back(m.subject);
  return out;
}

class SquishRepairTest : public AreaTest {
 protected:
  // Five messages, the second deleted: m1 m3 m4 m5 and a free frame.
  void SetUp() override {
    AreaTest::SetUp();
    for (int i = 1; i <= 5; ++i) ASSERT_EQ(post("m" + std::to_string(i), 40), 0);
    ASSERT_EQ(ops().kill_message(area_, 2), 0);
    close_area();
    ASSERT_EQ(area_faults(name_), "");
    frames_.clear();
    for (const IndexRecord& r : index()) {
      if (r.frame_offset != 0) frames_.push_back(r.frame_offset);
    }
    ASSERT_EQ(frames_.size(), 4u);
  }

  int repair() {
    report_ = RepairReport();
    error_.clear();
    return squish_repair_area(name_.c_str(), &report_, &error_);
  }

  // The area can be written and read through the store again.
  void expect_usable() {
    reopen();
    ASSERT_EQ(post("after repair", 40), 0);
    close_area();
    EXPECT_EQ(area_faults(name_), "");
    EXPECT_EQ(subjects_of(raw_state(name_)).back(), "after repair");
  }

  std::vector<uint32_t> frames_;  // of m1 m3 m4 m5
  RepairReport report_;
  std::string error_;
};

TEST_F(SquishRepairTest, SoundAreaIsLeftAlone) {
  const std::vector<uint8_t> data = data_file();
  const std::vector<uint8_t> idx = index_file();
  ASSERT_EQ(repair(), 0) << error_;
  EXPECT_FALSE(report_.changed);
  EXPECT_TRUE(report_.copies.empty());
  EXPECT_EQ(data_file(), data);
  EXPECT_EQ(index_file(), idx);
  EXPECT_FALSE(file_exists(data_path() + ".orig"));
}

struct Damage {
  const char* name;
  std::function<void(std::vector<uint8_t>& data, std::vector<uint8_t>& index,
                     const std::vector<uint32_t>& frames)>
      apply;
  std::vector<std::string> kept;  // the subjects that must survive, in order
};

void set_u32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  put_u32(bytes.data() + at, value);
}

TEST_F(SquishRepairTest, DamagedAreasAreRebuiltFromTheFramesLeft) {
  const std::vector<std::string> all = {"m1", "m3", "m4", "m5"};
  const Damage damages[] = {
      {"count 0 with a chain of four",
       [](auto& d, auto&, auto&) {
         set_u32(d, BASE_MESSAGE_COUNT, 0);
         set_u32(d, BASE_HIGHEST_NUMBER, 0);
       },
       all},
      {"a count the files cannot hold",
       [](auto& d, auto&, auto&) { set_u32(d, BASE_MESSAGE_COUNT, 0x7FFFFFFF); },
       all},
      {"the tail's frame id destroyed",
       [](auto& d, auto&, auto& f) { set_u32(d, f[3] + FRAME_ID, 0x58585858); },
       {"m1", "m3", "m4"}},
      {"a capacity running over the next frame",
       [](auto& d, auto&, auto& f) {
         set_u32(d, f[0] + FRAME_CAPACITY, 5000);
       },
       all},
      {"a cyclic message chain",
       [](auto& d, auto&, auto& f) { set_u32(d, f[3] + FRAME_NEXT_OFFSET, f[0]); },
       all},
      {"the free chain holding a message frame",
       [](auto& d, auto&, auto& f) { set_u32(d, BASE_FREE_CHAIN_HEAD, f[1]); },
       all},
      {"data_end far past the file",
       [](auto& d, auto&, auto&) { set_u32(d, BASE_DATA_END, 0xF0000000u); },
       all},
      {"an index record naming another frame",
       [](auto&, auto& x, auto& f) {
         set_u32(x, INDEX_RECORD_SIZE * 1 + INDEX_FRAME_OFFSET, f[2]);
       },
       all},
      {"the index cut short",
       [](auto&, auto& x, auto&) { x.resize(17); },
       all},
      {"a message frame marked free",
       [](auto& d, auto&, auto& f) {
         d[f[2] + FRAME_KIND] = KIND_FREE_FRAME;
       },
       all},
      {"lengths past the frame",
       [](auto& d, auto&, auto& f) {
         set_u32(d, f[1] + FRAME_USED_LENGTH, 100000);
       },
       {"m1", "m4", "m5"}},
      {"a data file cut inside its first frame",
       [](auto& d, auto&, auto&) { d.resize(300); },
       {}},
      {"a data file shorter than its base header",
       [](auto& d, auto&, auto&) { d.resize(100); },
       {}},
  };
  const std::vector<uint8_t> sound_data = data_file();
  const std::vector<uint8_t> sound_index = index_file();
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    std::vector<uint8_t> data = sound_data;
    std::vector<uint8_t> idx = sound_index;
    damage.apply(data, idx, frames_);
    write_bytes(data_path(), data);
    write_bytes(index_path(), idx);
    std::remove((data_path() + ".orig").c_str());
    std::remove((index_path() + ".orig").c_str());

    ASSERT_EQ(repair(), 0) << error_;
    EXPECT_TRUE(report_.changed);
    EXPECT_EQ(area_faults(name_), "");
    EXPECT_EQ(subjects_of(raw_state(name_)), damage.kept);
    EXPECT_EQ(report_.kept_messages, damage.kept.size());
    ASSERT_EQ(report_.copies.size(), 2u);
    EXPECT_EQ(read_bytes(report_.copies[0]), data);
    EXPECT_EQ(read_bytes(report_.copies[1]), idx);
    // A second repair finds nothing to do.
    ASSERT_EQ(repair(), 0) << error_;
    EXPECT_FALSE(report_.changed);
    expect_usable();
  }
}

// A journal left by a crash, whose files another program changed since: the
// store refuses to write, names the cause, and repair sets the journal
// aside.
TEST_F(SquishRepairTest, JournalThatNoLongerMatchesIsSetAside) {
  const std::vector<uint8_t> data = data_file();
  JournalImage journal;
  journal.files = {{"area.sqi", index_file().size(), index_file().size()},
                   {"area.sqd", data.size(), data.size()}};
  JournalRegion region;
  region.file = 1;
  region.offset = 0;
  region.old_bytes.assign(BASE_HEADER_SIZE, 1);
  region.new_bytes.assign(BASE_HEADER_SIZE, 2);
  journal.regions.push_back(region);
  const std::vector<uint8_t> bytes = encode_journal(journal);
  const std::string journal_path = name_ + ".sqj";
  write_bytes(journal_path, bytes);

  reopen();
  EXPECT_EQ(post("refused", 40), -1);
  EXPECT_EQ(ops().kill_message(area_, 1), -1);
  EXPECT_EQ(api_error, ERR_BAD_FILE);
  ASSERT_NE(api_failure_detail, nullptr);
  EXPECT_STREQ(api_failure_detail, JOURNAL_MISMATCH);
  close_area();
  EXPECT_EQ(data_file(), data) << "a refused write changed the area";

  ASSERT_EQ(repair(), 0) << error_;
  EXPECT_TRUE(report_.changed);
  EXPECT_FALSE(file_exists(journal_path));
  ASSERT_EQ(report_.copies.size(), 3u);
  EXPECT_EQ(read_bytes(report_.copies[2]), bytes);
  EXPECT_EQ(data_file(), data) << "the area itself was sound";
  expect_usable();
}

}  // namespace
}  // namespace quillet::squish_test
