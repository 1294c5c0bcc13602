// quillet-area check on damaged areas: each fixture is a sound area written
// by the store, then damaged in one place through the format's own record
// code, and check must name that fault.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "msgbase/coding.h"
#include "msgstore/msg_format.h"
#include "squish/squish_format.h"
#include "tools/tool_test_support.h"

namespace quillet::testing {
namespace {

// A Squish area of four messages of which the second was deleted: three
// message frames and one free frame, and an index with a zero record past
// the count.
struct SquishFixture {
  // The path of the area without an extension, as check takes it; data and index add the suffixes
  // of its two files.
  std::string name;
  std::string data;
  std::string index;
  // base, messages and free_frame are read once, while the area is sound. Damage goes to the files
  // alone, so these keep the sound values, and a case can still find its frame by them after an
  // edit.
  SquishBaseHeader base;
  std::vector<uint32_t> messages;  // frame offsets in chain order
  uint32_t free_frame = 0;

  explicit SquishFixture(const std::string& area) : name(area) {
    data = area + ".sqd";
    index = area + ".sqi";
    // The texts come to 51, 61, 71 and 81 bytes. After the kill, UIDs 1, 3 and 4 are left and
    // next_uid is 5, numbers that several expected problems quote.
    std::vector<Letter> letters(4);
    for (size_t i = 0; i < letters.size(); ++i) {
      letters[i].to = "Reader " + std::to_string(i);
      letters[i].text = std::string(50 + 10 * i, 't') + "\r";
    }
    make_area(area, AREA_SQUISH, letters);
    AreaHandle* handle = open_test_area(area, AREA_SQUISH);
    EXPECT_EQ(handle->operations->kill_message(handle, 2), 0);
    // load() reads the files directly and not through the handle, so the area is closed first.
    close_test_area(handle);
    load();
  }

  // The ASSERT macros return from the function they stand in, which a constructor does not allow,
  // so these checks sit in a void method. A failed one ends load() only.
  void load() {
    base = read_base();
    messages.clear();
    // Offset 0 ends a chain; the base header lies there, so no frame can. Nothing here stops a
    // cycle, so the walk is only for an area that has not been damaged.
    for (uint32_t at = base.message_chain_head; at != 0;
         at = read_frame(at).next_offset) {
      messages.push_back(at);
    }
    free_frame = base.free_chain_head;
    ASSERT_EQ(messages.size(), 3u);
    ASSERT_NE(free_frame, 0u);
    // The free frame has no successor, so it is the only one on its chain.
    ASSERT_EQ(read_frame(free_frame).next_offset, 0u);
  }

  SquishBaseHeader read_base() const {
    uint8_t image[BASE_HEADER_SIZE];
    read_at(data, 0, image, sizeof image);
    SquishBaseHeader header;
    decode_base_header(image, header);
    return header;
  }
  // A field changed here reaches the disk with the rest of the header as it was, since the header
  // passed in comes from read_base().
  void write_base(const SquishBaseHeader& header) const {
    uint8_t image[BASE_HEADER_SIZE];
    read_at(data, 0, image, sizeof image);  // keeps the reserved bytes
    encode_base_header(header, image);
    patch_bytes(data, 0, image, sizeof image);
  }
  FrameHeader read_frame(uint32_t at) const {
    uint8_t image[FRAME_HEADER_SIZE];
    read_at(data, at, image, sizeof image);
    FrameHeader frame;
    decode_frame_header(image, frame);
    return frame;
  }
  // The image starts out uninitialised and, unlike in write_base, is not filled from the file, so
  // encode_frame_header must set each of its bytes.
  void write_frame(uint32_t at, const FrameHeader& frame) const {
    uint8_t image[FRAME_HEADER_SIZE];
    encode_frame_header(frame, image);
    patch_bytes(data, at, image, sizeof image);
  }
  // i counts from 0, while check numbers records from 1: read_record(1) reads the 12 bytes at
  // offset 12, which check calls record 2. The widening to 64 bits comes before the
  // multiplication, so the offset cannot wrap.
  IndexRecord read_record(uint32_t i) const {
    uint8_t image[INDEX_RECORD_SIZE];
    read_at(index, uint64_t{i} * INDEX_RECORD_SIZE, image, sizeof image);
    IndexRecord record;
    decode_index_record(image, record);
    return record;
  }
  void write_record(uint32_t i, const IndexRecord& record) const {
    uint8_t image[INDEX_RECORD_SIZE];
    encode_index_record(record, image);
    patch_bytes(index, uint64_t{i} * INDEX_RECORD_SIZE, image, sizeof image);
  }

  // Changes a base-header field, a frame or an index record in place.
  void base_edit(const std::function<void(SquishBaseHeader&)>& edit) const {
    // The header is read from the file again and not taken from the base field, so edits made one
    // after another add up.
    SquishBaseHeader header = read_base();
    edit(header);
    write_base(header);
  }
  void frame_edit(uint32_t at,
                  const std::function<void(FrameHeader&)>& edit) const {
    // Only this one frame header is rewritten. Its neighbours keep their links, which is how a
    // link or a length can be made to disagree with them.
    FrameHeader frame = read_frame(at);
    edit(frame);
    write_frame(at, frame);
  }
  void record_edit(uint32_t i,
                   const std::function<void(IndexRecord&)>& edit) const {
    IndexRecord record = read_record(i);
    edit(record);
    write_record(i, record);
  }
};

struct SquishDamage {
  const char* name;
  // The fixture is const here: a damage function changes the files and never the offsets
  // remembered from the sound area.
  std::function<void(const SquishFixture&)> damage;
  // Matched as a substring, so a row can leave out offsets that depend on how the store laid out
  // the frames.
  const char* problem;  // part of the line check must print
};

const std::vector<SquishDamage> SQUISH_DAMAGE = {
    {"header_length",
     [](const SquishFixture& f) {
       f.base_edit([](SquishBaseHeader& b) { b.header_length = 300; });
     },
     "header_length is 300, not 256"},
    {"frame_header_size",
     [](const SquishFixture& f) {
       f.base_edit([](SquishBaseHeader& b) { b.frame_header_size = 30; });
     },
     "frame_header_size is 30, not 28"},
    {"counters_differ",
     [](const SquishFixture& f) {
       f.base_edit([](SquishBaseHeader& b) { b.highest_number = 7; });
     },
     "message_count 3 differs from highest_number 7"},
    {"count_against_chain",
     [](const SquishFixture& f) {
       f.base_edit([](SquishBaseHeader& b) {
         // Both counters go to 2 together. Lowering one alone would be the counters_differ fault;
         // this way they agree and only the chain of 3 frames contradicts them.
         b.message_count = 2;
         b.highest_number = 2;
       });
     },
     "3 frames, but message_count is 2"},
    {"data_end_past_file",
     [](const SquishFixture& f) {
       f.base_edit([](SquishBaseHeader& b) { b.data_end += 5000; });
     },
     "lies past the end of the data file"},
    {"data_end_inside_header",
     [](const SquishFixture& f) {
       f.base_edit([](SquishBaseHeader& b) { b.data_end = 100; });
     },
     "data_end 100 lies inside the base header"},
    {"limit_pair",
     [](const SquishFixture& f) {
       f.base_edit([](SquishBaseHeader& b) {
         b.message_limit = 5;
         b.purge_skip = 4;
       });
     },
     "message_limit 5 with purge_skip 4 is not a valid pair"},
    {"high_water_uid",
     [](const SquishFixture& f) {
       // Four messages were posted, so next_uid is 5, and the kill did not lower it. Equality is
       // the smallest step over the rule that the mark stays below it.
       f.base_edit([](SquishBaseHeader& b) { b.high_water_uid = b.next_uid; });
     },
     "high_water_uid 5 is not below next_uid 5"},
    {"chain_ends_disagree",
     [](const SquishFixture& f) {
       // The head still names the free frame, so one end says that the chain is empty and the
       // other that it is not.
       f.base_edit([](SquishBaseHeader& b) { b.free_chain_tail = 0; });
     },
     "free chain head"},
    {"area_name_without_nul",
     [](const SquishFixture& f) {
       // The letters fill the whole field, which leaves no byte for the terminating NUL. They are
       // patched in as raw bytes, past the header encoder.
       const std::string name(AREA_NAME_SIZE, 'n');
       patch_bytes(f.data, BASE_AREA_NAME,
                   reinterpret_cast<const uint8_t*>(name.data()), name.size());
     },
     "area_name does not end in a NUL"},
    {"truncated_base_header",
     [](const SquishFixture& f) { std::filesystem::resize_file(f.data, 200); },
     "the data file holds 200 bytes, less than the 256-byte base header"},
    {"frame_id",
     [](const SquishFixture& f) {
       f.frame_edit(f.messages[1], [](FrameHeader& h) { h.frame_id = 0x12345678; });
     },
     "has no frame id (0x12345678)"},
    {"message_frame_kind",
     [](const SquishFixture& f) {
       f.frame_edit(f.messages[2], [](FrameHeader& h) { h.frame_kind = KIND_FREE_FRAME; });
     },
     "has kind 1, not 0 (message frame)"},
    {"free_frame_kind",
     [](const SquishFixture& f) {
       f.frame_edit(f.free_frame, [](FrameHeader& h) { h.frame_kind = KIND_MESSAGE_FRAME; });
     },
     "free chain: the frame at"},
    {"back_link",
     [](const SquishFixture& f) {
       // 256 is the lowest offset a frame can have, so the link is within range and wrong only
       // because the frame before this one is messages[1].
       f.frame_edit(f.messages[2], [](FrameHeader& h) { h.prev_offset = 256; });
     },
     "links back to 256, not to"},
    {"cycle",
     [](const SquishFixture& f) {
       // The last frame now leads back to the first and no frame has next_offset 0, so a walk that
       // waits for 0 would never end.
       uint32_t first = f.messages[0];
       f.frame_edit(f.messages[2], [first](FrameHeader& h) { h.next_offset = first; });
     },
     "message chain: cycle: the frame at"},
    {"on_both_chains",
     [](const SquishFixture& f) {
       uint32_t last = f.messages[2];
       // Head and tail are set together so that the two ends of the free chain agree; the fault
       // left to name is the shared frame.
       f.base_edit([last](SquishBaseHeader& b) {
         b.free_chain_head = last;
         b.free_chain_tail = last;
       });
     },
     "is on both chains"},
    {"offset_past_data_end",
     [](const SquishFixture& f) {
       uint32_t beyond = f.read_base().data_end + 28;
       f.frame_edit(f.messages[0], [beyond](FrameHeader& h) { h.next_offset = beyond; });
     },
     "lies outside the frames (256 to data_end"},
    {"capacity_past_data_end",
     [](const SquishFixture& f) {
       // 100000 bytes are far more than four short messages take up, so the frame passes the end
       // of the file and not just the start of the next frame, as in the overlap case.
       f.frame_edit(f.messages[2], [](FrameHeader& h) { h.frame_capacity += 100000; });
     },
     "runs past the end of the data file"},
    {"used_above_capacity",
     [](const SquishFixture& f) {
       // One byte over the capacity, the smallest length that breaks the limit.
       f.frame_edit(f.messages[0], [](FrameHeader& h) { h.used_length = h.frame_capacity + 1; });
     },
     "bytes of a capacity of"},
    {"used_below_header",
     [](const SquishFixture& f) {
       f.frame_edit(f.messages[0], [](FrameHeader& h) { h.used_length = 100; });
     },
     "less than the header and"},
    {"tail",
     [](const SquishFixture& f) {
       // The links stay whole and the walk still ends at messages[2]; only the tail kept in the
       // base header is wrong.
       uint32_t first = f.messages[0];
       f.base_edit([first](SquishBaseHeader& b) { b.message_chain_tail = first; });
     },
     "but its tail in the base header is"},
    {"overlap",
     [](const SquishFixture& f) {
       // 40 bytes reach into the frame that follows in the file but not past the file's end, which
       // would be a different problem.
       f.frame_edit(f.messages[0], [](FrameHeader& h) { h.frame_capacity += 40; });
     },
     "overlaps the frame at"},
    {"index_order",
     [](const SquishFixture& f) {
       uint32_t second = f.messages[1];
       f.record_edit(0, [second](IndexRecord& r) { r.frame_offset = second; });
     },
     "index: record 1 points to"},
    {"uids_ascending",
     [](const SquishFixture& f) {
       // Record 1 has UID 1, and record 2 gets the same one: UIDs must rise strictly, so a repeat
       // is already a fault.
       uint32_t first_uid = f.read_record(0).message_uid;
       f.record_edit(1, [first_uid](IndexRecord& r) { r.message_uid = first_uid; });
     },
     "index: record 2 has UID 1, not above the UID 1 before it"},
    {"uid_below_next",
     [](const SquishFixture& f) {
       // 9 is still above the UID before it, so the ascending order holds and only the bound of
       // next_uid 5 is broken.
       f.record_edit(2, [](IndexRecord& r) { r.message_uid = 9; });
     },
     "index: record 3 has UID 9, not below next_uid 5"},
    {"uid_zero",
     [](const SquishFixture& f) {
       f.record_edit(0, [](IndexRecord& r) { r.message_uid = 0; });
     },
     "index: record 1 has UID 0"},
    {"to_hash",
     [](const SquishFixture& f) {
       // Flipping a bit makes the stored hash differ from the computed one whatever its value was.
       f.record_edit(1, [](IndexRecord& r) { r.to_hash ^= 0x10; });
     },
     "index: record 2 has to_hash"},
    {"received_bit",
     [](const SquishFixture& f) {
       f.record_edit(2, [](IndexRecord& r) { r.to_hash |= TO_HASH_RECEIVED; });
     },
     "index: record 3 has to_hash"},
    {"record_past_count",
     [](const SquishFixture& f) {
       // Index 3 is the fourth record, the zero one that the kill left behind the three counted
       // records. One field that is not zero is enough.
       f.record_edit(3, [](IndexRecord& r) { r.message_uid = 4; });
     },
     "index: record 4 lies past the message count and is not zero"},
    {"message_header_past_file",
     [](const SquishFixture& f) {
       // The cut falls behind the frame header, so the last frame can still be read, but inside
       // the message header, of which only 100 bytes remain.
       std::filesystem::resize_file(f.data, f.messages[2] + FRAME_HEADER_SIZE + 100);
     },
     "index: record 3: the message header at"},
    {"index_short",
     [](const SquishFixture& f) { std::filesystem::resize_file(f.index, 24); },
     "index: 2 records for 3 messages"},
    {"index_ragged",
     [](const SquishFixture& f) { std::filesystem::resize_file(f.index, 53); },
     "not a whole number of 12-byte records"},
};

class SquishDamageTest : public ::testing::TestWithParam<SquishDamage> {};

// The area must pass check before it is damaged; otherwise the problem found later could come from
// the fixture and not from the damage.
TEST_P(SquishDamageTest, CheckNamesTheFault) {
  TempDir dir;
  SquishFixture fixture(dir.file("area"));
  ProgramRun sound = run_area_tool({"check", fixture.name}, dir.path());
  ASSERT_EQ(sound.status, 0) << sound.out;
  ASSERT_EQ(sound.out, "ok\n");

  GetParam().damage(fixture);
  ProgramRun r = run_area_tool({"check", fixture.name}, dir.path());
  // Status 1 means that check ran and found faults; status 2 is for an area that cannot be opened.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // One damaged place can lead to more than one line of output, so the expected problem only has
  // to be among them.
  EXPECT_NE(r.out.find(GetParam().problem), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ok\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Faults, SquishDamageTest,
                         ::testing::ValuesIn(SQUISH_DAMAGE),
                         testing::CaseName());

// An area several times larger than what check reads at once, whose
// message chain runs to the end of the data file and then back to its
// start (the last messages went into frames freed by kills there): faults
// found in frames far from the one before are still found, and only those.
TEST(SquishCheckLargeArea, FaultsBeyondTheFirstReadAreFound) {
  TempDir dir;
  const std::string name = dir.file("large");
  AreaHandle* area = open_test_area(name, AREA_SQUISH);
  ASSERT_NE(area, nullptr) << "api_error " << api_error;
  ASSERT_EQ(area->operations->lock_area(area), 0);
  Letter letter;
  letter.text = std::string(3000, 'l') + "\r";
  for (int i = 0; i < 300; ++i) write_letter(area, letter);
  for (int i = 0; i < 30; ++i) {
    // Numbers close up after each kill, so message 1 is the oldest one left every time, and thirty
    // kills free the first thirty frames of the file.
    ASSERT_EQ(area->operations->kill_message(area, 1), 0);
  }
  // The letters are all of one length, so these fit the freed frames. The area has 300 messages
  // again: 270 old ones, then 30 new ones at the start of the file.
  for (int i = 0; i < 30; ++i) write_letter(area, letter);
  ASSERT_EQ(area->operations->unlock_area(area), 0);
  close_test_area(area);
  const std::string index = name + ".sqi";
  const std::string data = name + ".sqd";
  // 300 texts of 3001 bytes come to 900300 bytes, above the 786432 required here.
  ASSERT_GT(std::filesystem::file_size(data), 3u * 256 * 1024);
  ProgramRun sound = run_area_tool({"check", name}, dir.path());
  ASSERT_EQ(sound.status, 0) << sound.out << sound.err;
  ASSERT_EQ(sound.out, "ok\n");

  // Record 150 names a frame past the first read; record 300 one at the
  // start of the file, reached last.
  uint32_t first_frame = 0;
  // Record 150 is the 180th message written, since 30 before it were killed. At least 179 texts of
  // 3001 bytes lie ahead of its frame, over 537000 bytes and so well past 256 KiB.
  for (uint32_t record : {150u, 300u}) {
    uint8_t image[INDEX_RECORD_SIZE];
    // The records are counted from 1 here, as in check's output, so record 150 is read at 149 * 12
    // = 1788.
    read_at(index, uint64_t{record - 1} * INDEX_RECORD_SIZE, image, sizeof image);
    IndexRecord r;
    decode_index_record(image, r);
    if (record == 300) first_frame = r.frame_offset;
    r.to_hash ^= 0x10;
    encode_index_record(r, image);
    patch_bytes(index, uint64_t{record - 1} * INDEX_RECORD_SIZE, image,
                sizeof image);
  }
  // Proves the layout the test relies on: the frame reached last does lie near the start of the
  // file, so check has to go back for it.
  EXPECT_LT(first_frame, 256u * 1024);
  ProgramRun r = run_area_tool({"check", name}, dir.path());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("index: record 150 has to_hash"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("index: record 300 has to_hash"), std::string::npos) << r.out;
  // The neighbours of the damaged records must not be blamed, as they would be if a hash were
  // compared with the wrong frame. The space after the number keeps a longer number from matching.
  EXPECT_EQ(r.out.find("record 299 "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("record 151 "), std::string::npos) << r.out;
}

// A *.MSG area of messages 1 to 3 (an echo area: the mark in message 1 and
// messages 2 and 3), written by the store.
struct MsgFixture {
  std::string directory;

  explicit MsgFixture(const std::string& path) : directory(path) {
    AreaHandle* area = open_test_area(path, AREA_MSG | AREA_ECHO);
    // ASSERT cannot be used in a constructor, so the failure is recorded and the fixture is left
    // without messages; the early return keeps the null handle from being used.
    if (area == nullptr) {
      ADD_FAILURE() << "cannot create " << path << ": api_error " << api_error;
      return;
    }
    // In an echo area message 1 is kept for the high-water mark, so the first letter becomes
    // message 2 and the second message 3.
    write_letter(area, Letter{});
    write_letter(area, Letter{});
    EXPECT_EQ(area->operations->set_high_water(area, 2), 0);
    close_test_area(area);
  }
  std::string file(const std::string& name) const {
    return directory + "/" + name;
  }
  // Changes the 190-byte header of a message file in place.
  void header_edit(const std::string& name,
                   const std::function<void(MsgFileHeader&)>& edit) const {
    // Only the header is read and written back; the text behind it keeps its bytes and the file
    // its length.
    uint8_t image[MSG_HEADER_SIZE];
    read_at(file(name), 0, image, sizeof image);
    MsgFileHeader header;
    decode_msg_header(image, header);
    edit(header);
    encode_msg_header(header, image);
    patch_bytes(file(name), 0, image, sizeof image);
  }
  // For damage at one exact byte, such as the last byte of a name field or a byte of the text,
  // which header_edit does not reach.
  void byte_edit(const std::string& name, uint64_t offset, uint8_t value) const {
    patch_bytes(file(name), offset, &value, 1);
  }
};

struct MsgDamage {
  const char* name;
  std::function<void(const MsgFixture&)> damage;
  const char* problem;
};

// The packed dates below hold the year since 1980 in 7 bits, the month in 4 and the day in 5:
// 0x5BB4 gives 45, 13 and 20, or 2025-13-20. The times hold the hour in 5 bits, the minute in 6
// and half the seconds in 5: 0xC873 gives 25, 3 and 19, or 25:03:38.
const std::vector<MsgDamage> MSG_DAMAGE = {
    {"short_file",
     [](const MsgFixture& f) { write_file(f.file("5.msg"), std::string(100, 'x')); },
     "5.msg: 100 bytes, shorter than the 190-byte header"},
    {"from_without_nul",
     [](const MsgFixture& f) { f.byte_edit("2.msg", MSG_FROM_NAME + 35, 'x'); },
     "2.msg: from_name does not end in a NUL"},
    {"date_text_without_nul",
     [](const MsgFixture& f) { f.byte_edit("3.msg", MSG_DATE_TEXT + 19, '9'); },
     "3.msg: date_text does not end in a NUL"},
    {"date_written",
     [](const MsgFixture& f) {
       // Month 13 of 2025.
       f.header_edit("2.msg", [](MsgFileHeader& h) { h.date_written.date = 0x5BB4; });
     },
     "2.msg: date_written 2025-13-20 03:03:38 is not a valid date and time"},
    {"date_arrived",
     [](const MsgFixture& f) {
       // 25 o'clock.
       f.header_edit("3.msg", [](MsgFileHeader& h) { h.date_arrived.time = 0xC873; });
     },
     "3.msg: date_arrived"},
    {"two_files_one_number",
     [](const MsgFixture& f) {
       // Leading zeros do not count, so 002.msg is message 2 as well. The copy is a sound message;
       // only its name is at fault.
       std::filesystem::copy_file(f.file("2.msg"), f.file("002.msg"));
     },
     "002.msg and 2.msg are both message 2"},
    {"number_zero",
     [](const MsgFixture& f) {
       std::filesystem::copy_file(f.file("2.msg"), f.file("0.msg"));
     },
     "0.msg: 0 is never a message number"},
    {"number_too_big",
     [](const MsgFixture& f) {
       // The store keeps the low 16 bits of the number: 70000 - 65536 = 4464.
       std::filesystem::copy_file(f.file("2.msg"), f.file("70000.msg"));
     },
     "70000.msg: the number is above 65535; the store takes it as message 4464"},
    {"ordinary_message_one",
     [](const MsgFixture& f) {
       // 1.msg already holds the mark, and copy_file throws on an existing target unless told to
       // overwrite it.
       std::filesystem::copy_file(f.file("2.msg"), f.file("1.msg"),
                                  std::filesystem::copy_options::overwrite_existing);
     },
     "1.msg: message 1 of an echo area is not the high-water-mark message"},
    {"mark_attributes",
     [](const MsgFixture& f) {
       f.header_edit("1.msg", [](MsgFileHeader& h) { h.attributes = 0x0100; });
     },
     "has attributes 0x00000100, not 0x0000010D"},
    {"mark_subject",
     [](const MsgFixture& f) {
       f.header_edit("1.msg", [](MsgFileHeader& h) { h.subject[0] = 'h'; });
     },
     "1.msg: the high-water-mark message has the subject"},
    {"mark_addressee",
     [](const MsgFixture& f) {
       f.header_edit("1.msg", [](MsgFileHeader& h) { h.to_name[0] = 'x'; });
     },
     "is not addressed to its own name"},
    {"mark_text",
     [](const MsgFixture& f) { f.byte_edit("1.msg", MSG_HEADER_SIZE + 3, 'X'); },
     "does not hold the mark's fixed text"},
    {"mark_length",
     [](const MsgFixture& f) {
       // 190 + 100 = 290 bytes; the mark is complete at 367, that is, with 177 bytes of text
       // behind the header.
       std::filesystem::resize_file(f.file("1.msg"), MSG_HEADER_SIZE + 100);
     },
     "holds 290 bytes, not 367"},
};

class MsgDamageTest : public ::testing::TestWithParam<MsgDamage> {};

// Works as the Squish test does, with --echo on both runs so that check holds message 1 to the
// rules for the mark.
TEST_P(MsgDamageTest, CheckNamesTheFault) {
  TempDir dir;
  MsgFixture fixture(dir.file("echo"));
  ProgramRun sound = run_area_tool({"check", "--echo", fixture.directory},
                                  dir.path());
  ASSERT_EQ(sound.status, 0) << sound.out;
  ASSERT_EQ(sound.out, "ok\n");

  GetParam().damage(fixture);
  ProgramRun r = run_area_tool({"check", "--echo", fixture.directory},
                              dir.path());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(GetParam().problem), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Faults, MsgDamageTest, ::testing::ValuesIn(MSG_DAMAGE),
                         testing::CaseName());

TEST(MsgCheck, FilesThatAreNoMessagesAreLeftAlone) {
  TempDir dir;
  MsgFixture fixture(dir.file("echo"));
  // At 13 bytes this would be reported as shorter than a header if check took it for a message, as
  // 5.msg is in the short_file case; its name is no number, so it is passed over.
  write_file(fixture.file("readme.msg"), "not a message");
  write_file(fixture.file("notes.txt"), "x");
  // The name is that of a message, but a directory is not a message file.
  std::filesystem::create_directory(fixture.file("9.msg"));
  ProgramRun r = run_area_tool({"check", fixture.directory}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "ok\n");
}

// Status 2 keeps an area that could not be checked apart from one that was checked and found
// damaged, which gives 1. The reason goes to the error output and not among the problems.
TEST(Check, AnAreaThatCannotBeOpenedGivesStatusTwo) {
  TempDir dir;
  SquishFixture fixture(dir.file("area"));
  std::filesystem::remove(fixture.index);
  // The kind is given, so check goes straight for the Squish files and names the one it lacks.
  ProgramRun r = run_area_tool({"check", "--squish", fixture.name}, dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot open " + fixture.index), std::string::npos)
      << r.err;
  r = run_area_tool({"check", "--msg", dir.file("nothing")}, dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("no directory"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace quillet::testing
