#include "platform/rollback_journal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msgbase/coding.h"
#include "msgbase/crc32.h"
#include "msgbase/journal_format.h"
#include "testing/fault_injection.h"
#include "testing/test_support.h"

namespace quillet {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The journal's calls through the standard platform (which the fault
// harness reaches), reporting what the cases compare.
CommitResult commit_changes(const std::string& journal_path,
                            const std::vector<ChangedFile>& files,
                            const ChangeSet& changes) {
  return commit_changes(Platform::standard(), journal_path, files, changes)
      .result;
}
Recovery recover_journal(const std::string& journal_path,
                         const std::vector<ChangedFile>& files) {
  return recover_journal(Platform::standard(), journal_path, files).result;
}
JournalState inspect_journal(const std::string& journal_path,
                             const std::vector<ChangedFile>& files) {
  return inspect_journal(Platform::standard(), journal_path, files).state;
}
bool file_exists(const std::string& path) {
  return Platform::standard().entry_exists(path);
}

// The two files of a change, open for reading and writing as a store holds
// them.
struct AreaFiles {
  File data;
  File index;
  bool open(const std::string& data_path, const std::string& index_path) {
    Result<File> d = Platform::standard().open(data_path, FILE_READ_WRITE);
    Result<File> i = Platform::standard().open(index_path, FILE_READ_WRITE);
    if (!d.ok() || !i.ok()) return false;
    data = std::move(*d);
    index = std::move(*i);
    return true;
  }
  std::vector<ChangedFile> changed() {
    return {{"area.dat", &data}, {"area.idx", &index}};
  }
};

std::vector<uint8_t> bytes_of(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

JournalImage sample_image() {
  JournalImage image;
  image.files = {{"a.dat", 100, 120}, {"b.idx", 24, 24}};
  image.regions.push_back({0, 0, bytes_of("old0"), bytes_of("new0")});
  image.regions.push_back({0, 50, bytes_of("xyz"), bytes_of("XYZ")});
  image.regions.push_back({1, 12, bytes_of("twelve bytes"),
                           bytes_of("TWELVE BYTES")});
  return image;
}

TEST(JournalFormat, RoundTrip) {
  const std::vector<uint8_t> bytes = encode_journal(sample_image());
  ASSERT_EQ(bytes.size(), 20u + 18 + 5 + 18 + 5 + (16 + 8) + (16 + 6) +
                              (16 + 24) + 4);
  EXPECT_EQ(std::memcmp(bytes.data(), "QLTJRNL1", 8), 0);
  JournalImage back;
  ASSERT_EQ(decode_journal(bytes.data(), bytes.size(), back),
            JournalDecode::COMPLETE);
  ASSERT_EQ(back.files.size(), 2u);
  EXPECT_EQ(back.files[0].name, "a.dat");
  EXPECT_EQ(back.files[0].new_length, 120u);
  ASSERT_EQ(back.regions.size(), 3u);
  EXPECT_EQ(back.regions[2].file, 1u);
  EXPECT_EQ(back.regions[2].offset, 12u);
  EXPECT_EQ(back.regions[2].new_bytes, bytes_of("TWELVE BYTES"));
}

// A journal whose writer died: any prefix of it, or any byte changed.
TEST(JournalFormat, CutOrChangedIsIncomplete) {
  const std::vector<uint8_t> bytes = encode_journal(sample_image());
  JournalImage back;
  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_EQ(decode_journal(bytes.data(), n, back), JournalDecode::INCOMPLETE)
        << n << " bytes";
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::vector<uint8_t> changed = bytes;
    changed[i] ^= 0x20;
    EXPECT_EQ(decode_journal(changed.data(), changed.size(), back),
              JournalDecode::INCOMPLETE)
        << "byte " << i;
  }
}

// Checksummed, but not a journal this library writes.
// A change that breaks one of the format's rules, named for the report.
struct MalformedCase {
  const char* name;
  void (*change)(JournalImage&);
};

// Each case's change of `sample`, encoded with checksums made right, is
// refused as MALFORMED.
template <size_t N>
void expect_each_malformed(const JournalImage& sample,
                           const MalformedCase (&cases)[N]) {
  for (const MalformedCase& c : cases) {
    JournalImage image = sample;
    c.change(image);
    const std::vector<uint8_t> bytes = encode_journal(image);
    JournalImage back;
    EXPECT_EQ(decode_journal(bytes.data(), bytes.size(), back),
              JournalDecode::MALFORMED)
        << c.name;
  }
}

TEST(JournalFormat, BrokenRulesAreMalformed) {
  const MalformedCase cases[] = {
      {"region past the old length",
       [](JournalImage& j) { j.regions[1].offset = 98; }},
      {"regions out of order",
       [](JournalImage& j) { std::swap(j.regions[0], j.regions[1]); }},
      {"overlapping regions",
       [](JournalImage& j) { j.regions[1].offset = 2; }},
      {"no such file", [](JournalImage& j) { j.regions[2].file = 2; }},
      {"no files", [](JournalImage& j) {
         j.files.clear();
         j.regions.clear();
       }},
  };
  expect_each_malformed(sample_image(), cases);
  // A region count far beyond the bytes there, checksum made right.
  std::vector<uint8_t> bytes = encode_journal(sample_image());
  put_u32(bytes.data() + 16, 0x7FFFFFFF);
  put_u32(bytes.data() + bytes.size() - 4, crc32(bytes.data(), bytes.size() - 4));
  JournalImage back;
  EXPECT_EQ(decode_journal(bytes.data(), bytes.size(), back),
            JournalDecode::MALFORMED);
}

// A journal with a shift: 1,100 bytes of b.idx from offset 100 moved down
// by 12, in parts [100, 512), [512, 1024) and [1024, 1200).
JournalImage shift_image() {
  JournalImage image = sample_image();
  image.files[1].old_length = image.files[1].new_length = 1300;
  JournalShift shift;
  shift.file = 1;
  shift.offset = 100;
  shift.length = 1100;
  shift.distance = 12;
  shift.old_crcs = {0x11111111, 0x22222222, 0x33333333};
  for (int i = 0; i < 36; ++i) shift.old_heads.push_back(static_cast<uint8_t>(i));
  image.shifts.push_back(shift);
  return image;
}

TEST(JournalFormat, ShiftsRoundTripInTheSecondVersion) {
  const std::vector<uint8_t> bytes = encode_journal(shift_image());
  EXPECT_EQ(std::memcmp(bytes.data(), "QLTJRNL2", 8), 0);
  const size_t first = encode_journal(sample_image()).size();
  ASSERT_EQ(bytes.size(), first + 4 + 24 + 3 * (4 + 12));
  JournalImage back;
  ASSERT_EQ(decode_journal(bytes.data(), bytes.size(), back),
            JournalDecode::COMPLETE);
  ASSERT_EQ(back.shifts.size(), 1u);
  EXPECT_EQ(back.regions.size(), 3u);
  EXPECT_EQ(back.shifts[0].offset, 100u);
  EXPECT_EQ(back.shifts[0].length, 1100u);
  EXPECT_EQ(back.shifts[0].distance, 12u);
  EXPECT_EQ(back.shifts[0].old_crcs, shift_image().shifts[0].old_crcs);
  EXPECT_EQ(back.shifts[0].old_heads, shift_image().shifts[0].old_heads);
  for (size_t n = 0; n < bytes.size(); ++n) {
    ASSERT_EQ(decode_journal(bytes.data(), n, back), JournalDecode::INCOMPLETE)
        << n << " bytes";
  }
}

TEST(JournalFormat, BrokenShiftsAreMalformed) {
  const MalformedCase cases[] = {
      {"source past the old length",
       [](JournalImage& j) { j.shifts[0].length = 1190; }},
      {"no distance", [](JournalImage& j) {
         j.shifts[0].distance = 0;
         j.shifts[0].old_heads.clear();
       }},
      {"a distance of a block", [](JournalImage& j) {
         j.shifts[0].length = 700;
         j.shifts[0].distance = 512;  // heads: the whole parts
         j.shifts[0].old_crcs.pop_back();
         j.shifts[0].old_heads.assign(700, 0);
       }},
      {"meets a region", [](JournalImage& j) { j.shifts[0].offset = 20; }},
      {"no such file", [](JournalImage& j) { j.shifts[0].file = 2; }},
      {"shifts out of order", [](JournalImage& j) {
         JournalShift before = j.shifts[0];
         before.offset = 0;
         before.length = 50;
         before.old_crcs = {1};
         before.old_heads.assign(12, 0);
         j.regions.pop_back();
         j.shifts.push_back(before);
       }},
  };
  expect_each_malformed(shift_image(), cases);
  // The last part's entry missing, and a shift far longer than the bytes
  // there could describe, with length and checksum made right.
  std::vector<uint8_t> cut = encode_journal(shift_image());
  cut.erase(cut.end() - 4 - 16, cut.end() - 4);
  put_u32(cut.data() + 8, static_cast<uint32_t>(cut.size()));
  put_u32(cut.data() + cut.size() - 4, crc32(cut.data(), cut.size() - 4));
  JournalImage cut_back;
  EXPECT_EQ(decode_journal(cut.data(), cut.size(), cut_back),
            JournalDecode::MALFORMED);
  std::vector<uint8_t> bytes = encode_journal(shift_image());
  const size_t length_at = bytes.size() - 4 - 3 * 16 - 24 + 12;
  put_u64(bytes.data() + length_at, uint64_t{1} << 40);
  put_u32(bytes.data() + bytes.size() - 4, crc32(bytes.data(), bytes.size() - 4));
  JournalImage back;
  EXPECT_EQ(decode_journal(bytes.data(), bytes.size(), back),
            JournalDecode::MALFORMED);
}

TEST(ChangeSet, LaterWritesWinAndNeighboursMerge) {
  ChangeSet changes(1);
  ASSERT_TRUE(changes.write(0, 10, "abcd", 4));
  ASSERT_TRUE(changes.write(0, 14, "ef", 2));    // touches: merged
  ASSERT_TRUE(changes.write(0, 12, "XY", 2));    // inside: overwrites
  ASSERT_TRUE(changes.write(0, 30, "far", 3));   // apart
  ASSERT_EQ(changes.extents(0).size(), 2u);
  const std::vector<uint8_t>& first = changes.extents(0).at(10);
  EXPECT_EQ(std::string(first.begin(), first.end()), "abXYef");
  ASSERT_TRUE(changes.write(0, 8, "0123456789012345678901234", 25));
  EXPECT_EQ(changes.extents(0).size(), 1u);  // swallows both
  EXPECT_EQ(changes.end_of(0), 33u);
}

TEST(ChangeSet, OverlayShowsPendingBytesAndLengthensShortReads) {
  ChangeSet changes(1);
  ASSERT_TRUE(changes.write(0, 4, "XY", 2));
  ASSERT_TRUE(changes.write(0, 12, "end", 3));
  char buffer[16];
  std::memcpy(buffer, "abcdefgh", 8);  // the file holds 8 bytes
  const size_t valid = changes.overlay(0, 0, reinterpret_cast<uint8_t*>(buffer),
                                       sizeof buffer, 8);
  EXPECT_EQ(valid, 15u);
  EXPECT_EQ(std::string(buffer, valid),
            std::string("abcdXYgh\0\0\0\0end", 15));
  // A read that starts inside a pending extent.
  char part[3];
  EXPECT_EQ(changes.overlay(0, 5, reinterpret_cast<uint8_t*>(part), 3, 0), 1u);
  EXPECT_EQ(part[0], 'Y');
}

TEST(JournalName, ReplacesTheExtensionsLastLetter) {
  EXPECT_EQ(journal_name_beside("/x/area.sqd"), "/x/area.sqj");
  EXPECT_EQ(journal_name_beside("/x/AREA.SQD"), "/x/AREA.SQJ");
  EXPECT_EQ(journal_name_beside("/x.y/area"), "/x.y/area.j");
}

// Two files opened for a change, as a store holds them.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.write("area.dat", "0123456789abcdefghij");
    index_ = dir_.write("area.idx", "IIIIIIIIIIII");
    journal_ = dir_.file("area.jnl");
    ASSERT_TRUE(open_.open(data_, index_));
    files_ = open_.changed();
  }

  // A change that overwrites in both files and appends to the first.
  ChangeSet change() const {
    ChangeSet changes(2);
    changes.write(0, 2, "AB", 2);
    changes.write(0, 18, "XYZW", 4);  // over the end: 2 in place, 2 appended
    changes.write(1, 0, "JJ", 2);
    return changes;
  }

  // The journal commit_changes would write, and the change made halfway:
  // a crash between the writes of step 2.
  void crash_halfway() {
    JournalImage image;
    image.files = {{"area.dat", 20, 22}, {"area.idx", 12, 12}};
    image.regions.push_back({0, 2, bytes_of("23"), bytes_of("AB")});
    image.regions.push_back({0, 18, bytes_of("ij"), bytes_of("XY")});
    image.regions.push_back({1, 0, bytes_of("II"), bytes_of("JJ")});
    const std::vector<uint8_t> bytes = encode_journal(image);
    write_file(journal_, std::string(bytes.begin(), bytes.end()));
    write_file(data_, "01AB456789abcdefghXYZW");  // second file not yet
  }

  TempDir dir_;
  std::string data_, index_, journal_;
  AreaFiles open_;
  std::vector<ChangedFile> files_;
};

TEST_F(JournalTest, CommitMakesTheChangeAndRemovesTheJournal) {
  ASSERT_EQ(commit_changes(journal_, files_, change()),
            CommitResult::COMMITTED);
  EXPECT_EQ(read_file(data_), "01AB456789abcdefghXYZW");
  EXPECT_EQ(read_file(index_), "JJIIIIIIIIII");
  EXPECT_FALSE(file_exists(journal_));
  EXPECT_EQ(recover_journal(journal_, files_), Recovery::NO_JOURNAL);
}

TEST_F(JournalTest, CommitRefusesWhenAJournalIsThere) {
  write_file(journal_, "someone's");
  EXPECT_EQ(commit_changes(journal_, files_, change()),
            CommitResult::NOT_DONE);
  EXPECT_EQ(read_file(data_), "0123456789abcdefghij");
  EXPECT_EQ(read_file(journal_), "someone's");
}

TEST_F(JournalTest, InterruptedChangeIsRolledBack) {
  crash_halfway();
  EXPECT_EQ(inspect_journal(journal_, files_), JournalState::INTERRUPTED);
  EXPECT_EQ(recover_journal(journal_, files_), Recovery::ROLLED_BACK);
  EXPECT_EQ(read_file(data_), "0123456789abcdefghij");
  EXPECT_EQ(read_file(index_), "IIIIIIIIIIII");
  EXPECT_FALSE(file_exists(journal_));
}

TEST_F(JournalTest, IncompleteJournalIsRemovedAndNothingUndone) {
  const std::vector<uint8_t> bytes = encode_journal(sample_image());
  write_file(journal_, std::string(bytes.begin(), bytes.begin() + 30));
  EXPECT_EQ(inspect_journal(journal_, files_), JournalState::INCOMPLETE);
  EXPECT_EQ(recover_journal(journal_, files_), Recovery::DISCARDED);
  EXPECT_FALSE(file_exists(journal_));
  EXPECT_EQ(read_file(data_), "0123456789abcdefghij");
}

// Another program wrote after the crash: a region holding neither version,
// a file grown past the change's length, or a journal for other files.
TEST_F(JournalTest, FilesWrittenSinceAreNotTouched) {
  struct Case {
    const char* name;
    std::string data;
    std::string index;
  };
  const Case cases[] = {
      {"region changed", "01Q3456789abcdefghXYZW", "IIIIIIIIIIII"},
      {"file grown", "01AB456789abcdefghXYZWmore", "IIIIIIIIIIII"},
      {"file cut", "01AB456789", "IIIIIIIIIIII"},
  };
  for (const Case& c : cases) {
    crash_halfway();
    write_file(data_, c.data);
    write_file(index_, c.index);
    EXPECT_EQ(inspect_journal(journal_, files_), JournalState::MISMATCH)
        << c.name;
    EXPECT_EQ(recover_journal(journal_, files_), Recovery::MISMATCH) << c.name;
    EXPECT_EQ(read_file(data_), c.data) << c.name;
    EXPECT_TRUE(file_exists(journal_)) << c.name;
  }
  crash_halfway();
  std::vector<ChangedFile> swapped = {files_[1], files_[0]};
  EXPECT_EQ(recover_journal(journal_, swapped), Recovery::MISMATCH);
}

// A crash (or a power loss) at every call of a commit that changes a file,
// then a writer's recovery: the files hold the state before the change or
// the one after it, never anything else, and a commit that said so is
// there; a failed call anywhere leaves the state before (or after, when the
// change was committed).
class JournalFaultTest : public ::testing::Test {
 protected:
  static constexpr const char* BEFORE_DATA = "0123456789abcdefghij";
  static constexpr const char* AFTER_DATA = "01AB456789abcdefghXYZW";
  static constexpr const char* BEFORE_INDEX = "IIIIIIIIIIII";
  static constexpr const char* AFTER_INDEX = "JJIIIIIIIIII";

  void SetUp() override {
    dir_ = tmp_.file("area");
    ASSERT_EQ(mkdir(dir_.c_str(), 0777), 0);
    write_file(dir_ + "/area.dat", BEFORE_DATA);
    write_file(dir_ + "/area.idx", BEFORE_INDEX);
    image_ = testing::capture_directory(dir_);
  }

  // 0 committed, 1 not done, 2 uncertain, 3 the files did not open.
  int commit() const {
    AreaFiles open;
    if (!open_files(open)) return 3;
    const std::vector<ChangedFile> files = open.changed();
    ChangeSet changes(2);
    changes.write(0, 2, "AB", 2);
    changes.write(0, 18, "XYZW", 4);
    changes.write(1, 0, "JJ", 2);
    const CommitResult result =
        commit_changes(dir_ + "/area.jnl", files, changes);
    return result == CommitResult::COMMITTED ? 0
           : result == CommitResult::NOT_DONE ? 1
                                              : 2;
  }

  bool open_files(AreaFiles& files) const {
    return files.open(dir_ + "/area.dat", dir_ + "/area.idx");
  }

  // The next writer's recovery, then which state the files hold.
  std::string verify(const testing::FaultRun& run) const {
    Recovery recovery;
    {
      AreaFiles open;
      const bool opened = open_files(open);
      EXPECT_TRUE(opened);
      if (!opened) return "unopened";
      recovery = recover_journal(dir_ + "/area.jnl", open.changed());
    }
    EXPECT_NE(recovery, Recovery::MISMATCH);
    EXPECT_NE(recovery, Recovery::FAILED);
    EXPECT_FALSE(file_exists(dir_ + "/area.jnl"));
    const std::string data = read_file(dir_ + "/area.dat");
    const std::string index = read_file(dir_ + "/area.idx");
    std::string state = "other";
    if (data == BEFORE_DATA && index == BEFORE_INDEX) state = "before";
    if (data == AFTER_DATA && index == AFTER_INDEX) state = "after";
    EXPECT_NE(state, "other") << data << " / " << index;
    if (run.returned && run.result == 0) {
      EXPECT_EQ(state, "after");
    }
    if (run.returned && run.result == 1) {
      EXPECT_EQ(state, "before");
    }
    return state;
  }

  testing::Scenario scenario() {
    testing::Scenario s;
    s.name = "journal commit";
    s.prepare = [this] { testing::restore_directory(dir_, image_); };
    s.operation = [this] { return commit(); };
    s.verify = [this](const testing::FaultRun& run) { return verify(run); };
    return s;
  }

  TempDir tmp_;
  std::string dir_;
  testing::DirectoryImage image_;
};

TEST_F(JournalFaultTest, CrashAnywhereLeavesBeforeOrAfter) {
  for (bool power_loss : {false, true}) {
    testing::CrashOptions options;
    options.power_loss = power_loss;
    const testing::Figures figures =
        testing::enumerate_crashes(scenario(), options);
    RecordProperty(power_loss ? "power_loss" : "crash", figures.text());
    EXPECT_GT(figures.outcomes.count("before"), 0u);
    EXPECT_GT(figures.outcomes.count("after"), 0u);
  }
}

TEST_F(JournalFaultTest, FailedCallLeavesBeforeOrAfterAndSaysSo) {
  for (int error : {EIO, ENOSPC}) {
    const testing::Figures figures =
        testing::enumerate_failures(scenario(), error);
    RecordProperty(error == EIO ? "eio" : "enospc", figures.text());
    EXPECT_GT(figures.outcomes.count("before"), 0u);
  }
}

// A change that deletes a 12-byte record at byte AT of a 2,000-byte index
// and appends one at its end, as a purge does: the journal keeps the moved
// bytes as a shift (whose first part is 212 bytes from 300, 6 from 506). After a crash part way through writing them, every
// state a write cut short at a page or sector, or at any byte, can leave is
// rolled back to the old bytes; a block that someone else wrote is refused.
class JournalShiftTest : public ::testing::TestWithParam<size_t> {
 protected:
  static constexpr size_t SIZE = 2000;
  const size_t AT = GetParam();

  void SetUp() override {
    for (size_t i = 0; i < SIZE; ++i) {
      old_.push_back(static_cast<char>('A' + (i * 7 + i / 13) % 53));
    }
    new_ = old_.substr(0, AT) + old_.substr(AT + 12) + "NEW RECORD!!";
    data_ = dir_.write("area.dat", "0123456789abcdefghij");
    index_ = dir_.write("area.idx", old_);
    journal_ = dir_.file("area.jnl");
  }

  // The commit, crashed at its first write of a file: the journal is
  // whole and durable, both files as they were.
  void crash_before_the_writes() {
    for (uint64_t n = 1; n < 20; ++n) {
      std::remove(journal_.c_str());
      testing::Plan plan;
      plan.fault = testing::Fault::CRASH;
      plan.at = n;
      const testing::FaultRun run = testing::run_with_plan(plan, [this] {
        AreaFiles open;
        if (!open.open(data_, index_)) return 3;
        ChangeSet changes(2);
        changes.write(0, 2, "AB", 2);
        changes.write(1, AT, new_.data() + AT, SIZE - AT);
        changes.note_shift(1, AT, 12);
        return commit_changes(journal_, open.changed(), changes) ==
                       CommitResult::COMMITTED
                   ? 0
                   : 1;
      });
      if (run.call == "pwrite") break;
      ASSERT_TRUE(run.reached) << "no write of a file";
    }
    ASSERT_EQ(read_file(index_), old_);
    journal_bytes_ = read_file(journal_);
  }

  Recovery recover() {
    AreaFiles open;
    EXPECT_TRUE(open.open(data_, index_));
    return recover_journal(journal_, open.changed());
  }

  TempDir dir_;
  std::string old_, new_, data_, index_, journal_, journal_bytes_;
};

TEST_P(JournalShiftTest, TheMovedBytesCostAFewBytesABlock) {
  crash_before_the_writes();
  ASSERT_GE(journal_bytes_.size(), 8u);
  EXPECT_EQ(journal_bytes_.substr(0, 8), "QLTJRNL2");
  // Both images of the 1,700 bytes would take 3,400.
  EXPECT_LT(journal_bytes_.size(), 1200u);
  AreaFiles open;
  ASSERT_TRUE(open.open(data_, index_));
  ChangeSet changes(2);
  changes.write(1, AT, new_.data() + AT, SIZE - AT);
  changes.note_shift(1, AT, 12);
  std::remove(journal_.c_str());
  ASSERT_EQ(commit_changes(journal_, open.changed(), changes),
            CommitResult::COMMITTED);
  EXPECT_EQ(read_file(index_), new_);
}

TEST_P(JournalShiftTest, EveryCutShortWriteIsRolledBack) {
  crash_before_the_writes();
  std::vector<std::pair<std::string, std::string>> cases;
  // Cut at page and block boundaries and between them, in the moved
  // bytes, in the first part and in the record appended.
  for (size_t cut : {AT, AT + 5, AT + 13, size_t{512}, size_t{700}, size_t{1024},
                     size_t{1030}, size_t{1535}, size_t{1990}, SIZE}) {
    cases.push_back({"new up to " + std::to_string(cut),
                     new_.substr(0, cut) + old_.substr(cut)});
  }
  // A power loss that kept some sectors and not others.
  std::string mixed = old_;
  for (size_t block = 0; block * 512 < SIZE; block += 2) {
    const size_t end = std::min(SIZE, block * 512 + 512);
    mixed.replace(block * 512, end - block * 512,
                  new_.substr(block * 512, end - block * 512));
  }
  cases.push_back({"every other block new", mixed});
  for (const auto& [name, bytes] : cases) {
    write_file(index_, bytes);
    write_file(data_, "01AB456789abcdefghij");
    write_file(journal_, journal_bytes_);
    EXPECT_EQ(recover(), Recovery::ROLLED_BACK) << name;
    EXPECT_EQ(read_file(index_), old_) << name;
    EXPECT_EQ(read_file(data_), "0123456789abcdefghij") << name;
    EXPECT_FALSE(file_exists(journal_)) << name;
  }
}

TEST_P(JournalShiftTest, ABlockWrittenBySomeoneElseIsRefused) {
  crash_before_the_writes();
  for (size_t at : {AT + 10, size_t{800}, size_t{1500}}) {
    std::string bytes = new_;
    bytes[at] ^= 0x01;
    write_file(index_, bytes);
    write_file(journal_, journal_bytes_);
    EXPECT_EQ(recover(), Recovery::MISMATCH) << at;
    EXPECT_EQ(read_file(index_), bytes) << at;
    EXPECT_TRUE(file_exists(journal_)) << at;
  }
}

INSTANTIATE_TEST_SUITE_P(RecordAt, JournalShiftTest,
                         ::testing::Values(size_t{300}, size_t{506}));

}  // namespace
}  // namespace quillet
