/*
 * Checks the JAM record encoders, decoders and validators at three levels. The first tests compare
 * encoded images with byte strings written out by hand, so a mistake made alike in an encoder and
 * its decoder cannot cancel out. The damage tests build a sound two-message area in memory, spoil
 * a few bytes of it and compare the faults reported. The last two cross over to separate test
 * code: an area from the fixture builder is decoded here, and an area made from this module's
 * records is read back by the test reader.
 */
#include "jam/jam_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "jam/jam_format_test_support.h"
#include "jam/jam_test_fixture.h"
#include "jam/jam_test_reader.h"
#include "msgbase/crc32.h"
#include "testing/test_support.h"

namespace quillet {
namespace {

using testing::JamFixture;
using testing::JamFixtureMessage;
using testing::JamTestArea;
using testing::TempDir;

// The length is explicit so that NUL bytes inside an image count in the comparison.
std::string bytes_of(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// The pointer refers into s itself, so it holds only while that string lives and is not resized.
const uint8_t* u8(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

TEST(JamAreaHeader, IsTheSixFieldsThenTheReservedBytesKept) {
  JamAreaHeader h;
  h.date_created = 0x11223344;
  h.mod_counter = 5;
  h.active_msgs = 3;
  h.base_msg_num = 500;
  h.reserved[0] = 0xAB;
  h.reserved[999] = 0xCD;
  uint8_t image[JAM_AREA_HEADER_SIZE];
  // No expected byte is 0x55, so a byte the encoder failed to write would show up in the
  // comparisons below.
  std::memset(image, 0x55, sizeof image);
  encode_jam_area_header(h, image);
  // The length 24 is passed because the literal holds NULs, the first of which would otherwise end
  // the string. 500 is 0x1F4, stored low byte first as F4 01, and the password CRC left unset
  // comes out as the four FF bytes of JAM_NONE.
  EXPECT_EQ(bytes_of(image, 24),
            std::string("JAM\0" "\x44\x33\x22\x11" "\x05\0\0\0" "\x03\0\0\0"
                        "\xFF\xFF\xFF\xFF" "\xF4\x01\0\0",
                        24));
  EXPECT_EQ(image[24], 0xAB);
  EXPECT_EQ(image[1023], 0xCD);
  EXPECT_EQ(bytes_of(image + 25, 998), std::string(998, '\0'));

  JamAreaHeader back;
  decode_jam_area_header(image, back);
  EXPECT_EQ(back.date_created, h.date_created);
  EXPECT_EQ(back.mod_counter, 5u);
  EXPECT_EQ(back.active_msgs, 3u);
  EXPECT_EQ(back.password_crc, JAM_NONE);
  EXPECT_EQ(back.base_msg_num, 500u);
  EXPECT_EQ(back.reserved, h.reserved);

  // A new area's header as the independent builder makes it.
  JamFixture fixture;
  JamAreaHeader fresh;
  fresh.date_created = JamFixture::DATE_CREATED;
  encode_jam_area_header(fresh, image);
  EXPECT_EQ(bytes_of(image, sizeof image), fixture.jhr());
}

TEST(JamFixedHeader, EveryFieldAtItsOffset) {
  JamFixedHeader h;
  // 0x0201 is no revision a reader may accept. The encoder and decoder copy it unjudged, since
  // refusing it is the task of check_jam_fixed_header.
  h.revision = 0x0201;
  h.reserved_word = 0x0403;
  // The order must be that of the offsets 8 to 72, because the expected image is built by walking
  // this array. These 17 fields of 4 bytes and the 8 bytes before them make up the 76.
  uint32_t* fields[] = {&h.subfield_len,   &h.times_read,    &h.msgid_crc,
                        &h.reply_crc,      &h.reply_to,      &h.reply_1st,
                        &h.reply_next,     &h.date_written,  &h.date_received,
                        &h.date_processed, &h.message_number, &h.attribute,
                        &h.attribute2,     &h.txt_offset,    &h.txt_len,
                        &h.password_crc,   &h.cost};
  // Field i gets 0x1C0B0A09 plus i times 0x10000000: the low three bytes show the byte order, and
  // the top byte tells neighbouring fields apart (times_read is 0x2C0B0A09). From i = 15 on the
  // 32-bit sum wraps, which gives password_crc 0x0C0B0A09.
  for (size_t i = 0; i < std::size(fields); ++i) {
    *fields[i] = 0x10000000u * static_cast<uint32_t>(i + 1) + 0x0C0B0A09u;
  }
  uint8_t image[JAM_FIXED_HEADER_SIZE];
  encode_jam_fixed_header(h, image);
  // Signature, revision, reserved word, then the 32-bit fields in order
  // from offset 8, each little-endian.
  std::string expected("JAM\0\x01\x02\x03\x04", 8);
  for (size_t i = 0; i < std::size(fields); ++i) {
    expected += std::string("\x09\x0A\x0B", 3);
    // The cast keeps the low 8 bits, so this byte wraps just where the field did: for i = 15, 0x0C
    // + 0x100 becomes 0x0C.
    expected += static_cast<char>(0x0C + 0x10 * (i + 1));
  }
  EXPECT_EQ(bytes_of(image, sizeof image), expected);

  JamFixedHeader back;
  decode_jam_fixed_header(image, back);
  // JamFixedHeader has no comparison operator, so the decoded fields are encoded again and the two
  // images compared.
  uint8_t again[JAM_FIXED_HEADER_SIZE];
  encode_jam_fixed_header(back, again);
  EXPECT_EQ(bytes_of(again, sizeof again), expected);
  EXPECT_EQ(back.revision, 0x0201);
  EXPECT_EQ(back.cost, h.cost);
}

TEST(JamSubfields, HeadThenDataWithHiIdKept) {
  // The second subfield covers two edges at once: a hi_id other than 0, and no data at all, which
  // still takes an 8-byte head. The sizes are 8 + 2 and 8 + 0, 18 bytes together.
  const std::vector<JamSubfield> subfields = {{JAM_SENDERNAME, 0, "Al"},
                                              {JAM_FTSKLUDGE, 7, ""}};
  const std::string bytes = encode_jam_subfields(subfields);
  EXPECT_EQ(bytes, std::string("\x02\0\0\0\x02\0\0\0" "Al"
                               "\xD0\x07\x07\0\0\0\0\0",
                               18));
  EXPECT_EQ(jam_subfields_size(subfields), 18u);
  std::vector<JamSubfield> back;
  // The decoder returns the problem it found, so an empty optional is success.
  EXPECT_FALSE(decode_jam_subfields(u8(bytes), bytes.size(), back));
  EXPECT_EQ(back, subfields);

  JamFixedHeader h;
  std::optional<std::string> record = encode_jam_header_record(h, subfields);
  ASSERT_TRUE(record);
  ASSERT_EQ(record->size(), JAM_FIXED_HEADER_SIZE + 18);
  // h.subfield_len is still 0; the 0x12 (18) in the record shows that the encoder worked it out
  // from the subfields.
  EXPECT_EQ(record->substr(JAM_HDR_SUBFIELD_LEN, 4),
            std::string("\x12\0\0\0", 4));
  EXPECT_EQ(record->substr(JAM_FIXED_HEADER_SIZE), bytes);
}

TEST(JamIndexAndLastread, RecordBytes) {
  uint8_t index[JAM_INDEX_RECORD_SIZE];
  encode_jam_index_record({0x04030201, 0x400}, index);
  EXPECT_EQ(bytes_of(index, sizeof index),
            std::string("\x01\x02\x03\x04\x00\x04\x00\x00", 8));
  JamIndexRecord r;
  decode_jam_index_record(index, r);
  EXPECT_EQ(r.to_crc, 0x04030201u);
  EXPECT_FALSE(r.empty_slot());
  // Only HdrOffset marks an empty slot: JAM_NONE is also the CRC of "".
  EXPECT_TRUE((JamIndexRecord{0, JAM_NONE}).empty_slot());
  EXPECT_FALSE((JamIndexRecord{JAM_NONE, 1024}).empty_slot());

  uint8_t lastread[JAM_LASTREAD_SIZE];
  encode_jam_lastread({0xA1A2A3A4, 7, 503, 505}, lastread);
  // Low byte first, 503 (0x1F7) is F7 01 and 505 (0x1F9) is F9 01.
  EXPECT_EQ(bytes_of(lastread, sizeof lastread),
            std::string("\xA4\xA3\xA2\xA1\x07\0\0\0\xF7\x01\0\0\xF9\x01\0\0",
                        16));
  JamLastread l;
  decode_jam_lastread(lastread, l);
  EXPECT_EQ(l.high_read_msg, 505u);
  EXPECT_FALSE(l.freed());
  EXPECT_TRUE(JamLastread().freed());
}

TEST(JamNumbers, PositionIsNumberLessBaseMsgNum) {
  const uint64_t torn = 7 * JAM_INDEX_RECORD_SIZE + 3;
  EXPECT_EQ(jam_index_records(torn), 7u);
  // Numbers below the base need a test of their own: as an unsigned difference, 499 - 500 would
  // wrap to a huge value.
  EXPECT_FALSE(jam_index_position(500, 499, torn));
  // Position 0 is a real answer, different from the empty optional that means no record.
  EXPECT_EQ(jam_index_position(500, 500, torn), 0u);
  EXPECT_EQ(jam_index_position(500, 506, torn), 6u);
  EXPECT_FALSE(jam_index_position(500, 507, torn));  // the torn record
  EXPECT_EQ(jam_next_number(500, torn), 507u);
  EXPECT_EQ(jam_number_at(500, 3), 503u);
  EXPECT_FALSE(jam_index_position(1, 0, torn));
  EXPECT_FALSE(jam_index_position(1, 1, 0));
  // The last number taken leaves none for the next message.
  EXPECT_EQ(jam_next_number(0xFFFFFFFFu, 8), JAM_NUMBER_LIMIT + 1);
  // The highest number is still usable: with the base one below it, it is the second of the two
  // records in 16 bytes.
  EXPECT_EQ(jam_index_position(0xFFFFFFFEu, 0xFFFFFFFFu, 16), 1u);
}

TEST(JamNames, SuffixesAndTheCaseOfTheHeaderFile) {
  EXPECT_EQ(jam_file_name("/spool/fido.test", JamFile::HEADERS),
            "/spool/fido.test.jhr");
  EXPECT_EQ(jam_file_name("a", JamFile::LASTREAD), "a.jlr");
  EXPECT_EQ(jam_companion_name("/x/AREA.JHR", JamFile::INDEX), "/x/AREA.JDX");
  EXPECT_EQ(jam_companion_name("/x/area.Jhr", JamFile::TEXTS), "/x/area.Jdt");
  EXPECT_EQ(jam_companion_name("/x/Area.jHR", JamFile::LASTREAD),
            "/x/Area.jLR");
  EXPECT_EQ(jam_companion_name("/x/area.jhr", JamFile::HEADERS),
            "/x/area.jhr");
  EXPECT_EQ(jam_companion_name("/x/area", JamFile::TEXTS), "/x/area.jdt");
  // A path shorter than the four letters of a suffix, so its length has to be checked before its
  // end is compared.
  EXPECT_EQ(jam_companion_name("hr", JamFile::TEXTS), "hr.jdt");
}

// ---- damage ----------------------------------------------------------------

// Two messages; the tests damage the first, whose record the second follows.
JamFixture two_messages() {
  // The first record's subfields take (8 + 3) + (8 + 3) + (8 + 2) = 32 bytes, so it spans 76 + 32
  // = 108 bytes from offset 1024. The damage cases are reckoned from these sizes; changing a name,
  // the subject or a text here changes what they hit.
  JamFixture f;
  JamFixtureMessage m;
  m.subfields = {{testing::jam_test::SENDERNAME, "Ann"},
                 {testing::jam_test::RECEIVERNAME, "All"},
                 {testing::jam_test::SUBJECT, "Hi"}};
  m.text = "Hello\r";
  f.add(m);
  m.text = "Again\r";
  f.add(m);
  return f;
}

// One way to spoil the first record and what must come of it. The faults are the whole list in
// order, so an extra one fails the case too. subfields_read says whether the first subfield is
// still delivered, which can be so even when the fault is fatal.
struct Damage {
  const char* name;
  void (*damage)(JamFixture&);
  std::vector<JamFault> faults;
  bool subfields_read;
};

// Overwrites four bytes in place, low byte first, and leaves the file's size as it was.
void put(std::string& file, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) file[at + k] = static_cast<char>(v >> (8 * k));
}

constexpr size_t FIRST = JAM_AREA_HEADER_SIZE;

// Each entry damages one thing, so at most one fault is expected. In DatLenPastSubfieldLen the
// first subfield claims 25 bytes after its 8-byte head, 33 in a SubfieldLen of 32; it fails before
// any subfield is complete, so none is delivered. In TextPastTheFile the 6 bytes of text would
// start at 10 and end at 16, beyond the two texts' 12 bytes.
const Damage DAMAGES[] = {
    {"Sound", [](JamFixture&) {}, {}, true},
    {"Signature", [](JamFixture& f) { f.jhr()[FIRST] = 'X'; },
     {JamFault::HEADER_SIGNATURE}, false},
    {"RevisionTwo", [](JamFixture& f) { f.jhr()[FIRST + 4] = 2; },
     {JamFault::REVISION}, false},
    {"MessageNumber",
     [](JamFixture& f) { put(f.jhr(), FIRST + JAM_HDR_MESSAGE_NUMBER, 9); },
     {JamFault::MESSAGE_NUMBER}, true},
    {"SubfieldLenPastTheFile",
     [](JamFixture& f) {
       // The end must be reckoned in 64 bits: in 32 bits, 76 + 0xFFFFFFF0 would wrap to 60 and
       // seem to fit.
       put(f.jhr(), FIRST + JAM_HDR_SUBFIELD_LEN, 0xFFFFFFF0u);
     },
     {JamFault::SUBFIELDS_OUTSIDE}, false},
    {"SubfieldLenCutsData",
     [](JamFixture& f) {
       // 31 instead of 32: the subject's head fits, but its dat_len of 2 finds only 1 byte left.
       // The two names before it are kept.
       put(f.jhr(), FIRST + JAM_HDR_SUBFIELD_LEN, 8 + 3 + 8 + 3 + 8 + 1);
     },
     {JamFault::SUBFIELD_LEN}, true},
    {"SubfieldLenIntoTheNextRecord",
     [](JamFixture& f) {
       // 36 instead of 32: after the three whole subfields 4 bytes remain, too few for another
       // 8-byte head.
       put(f.jhr(), FIRST + JAM_HDR_SUBFIELD_LEN, 8 + 3 + 8 + 3 + 8 + 2 + 4);
     },
     {JamFault::SUBFIELD_LEN}, true},
    {"DatLenPastSubfieldLen",
     [](JamFixture& f) { put(f.jhr(), FIRST + JAM_FIXED_HEADER_SIZE + 4, 25); },
     {JamFault::SUBFIELD_LEN}, false},
    {"TextPastTheFile",
     [](JamFixture& f) { put(f.jhr(), FIRST + JAM_HDR_TXT_OFFSET, 10); },
     {JamFault::TEXT_OUTSIDE}, true},
    {"TextEndWrapsAround",
     [](JamFixture& f) {
       put(f.jhr(), FIRST + JAM_HDR_TXT_OFFSET, 0xFFFFFFF0u);
       put(f.jhr(), FIRST + JAM_HDR_TXT_LEN, 0x20);
     },
     {JamFault::TEXT_OUTSIDE}, true},
    {"NoTextAnyOffset",
     [](JamFixture& f) {
       // The offset is far outside .jdt, yet with a TxtLen of 0 it has no meaning and must not be
       // reported.
       put(f.jhr(), FIRST + JAM_HDR_TXT_OFFSET, 0xFFFFFFF0u);
       put(f.jhr(), FIRST + JAM_HDR_TXT_LEN, 0);
     },
     {}, true},
};

class JamDamageTest : public ::testing::TestWithParam<Damage> {};

TEST_P(JamDamageTest, IsFoundAndSaysWhat) {
  const Damage& d = GetParam();
  JamFixture f = two_messages();
  d.damage(f);
  JamRecord record;
  const JamProblems problems =
      decode_jam_header_record(u8(f.jhr()), f.jhr().size(), FIRST, 1,
                               f.jdt().size(), record);
  std::vector<JamFault> faults;
  for (const JamProblem& p : problems) {
    faults.push_back(p.fault);
    // Every message has to open with the record's offset, so that a report on a whole area tells
    // where to look.
    EXPECT_EQ(p.message.rfind("header at offset 1024: ", 0), 0u) << p.message;
  }
  EXPECT_EQ(faults, d.faults);
  // The first fault decides because no case expects more than one. MESSAGE_NUMBER alone is not
  // fatal, as the index position still gives the number.
  EXPECT_EQ(jam_problems_fatal(problems),
            !d.faults.empty() && d.faults[0] != JamFault::MESSAGE_NUMBER);
  if (d.subfields_read) {
    ASSERT_GE(record.subfields.size(), 1u);
    EXPECT_EQ(record.subfields[0].data, "Ann");
  } else {
    EXPECT_TRUE(record.subfields.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JamDamageTest, ::testing::ValuesIn(DAMAGES),
    [](const ::testing::TestParamInfo<Damage>& info) {
      // GoogleTest makes this part of the test's name, so the names in the table must be unique
      // and free of spaces and punctuation.
      return std::string(info.param.name);
    });

TEST(JamDamage, HeaderOffsetsOutsideTheFile) {
  JamFixture f = two_messages();
  const uint64_t size = f.jhr().size();
  // 0 and 1023 lie inside the area header, and size - 75 leaves one byte too few for the fixed
  // part. The offset has to be refused before anything is read there, and no other check may
  // follow, hence exactly one problem.
  for (uint64_t offset : {uint64_t{0}, uint64_t{1023}, size - 75, size,
                          uint64_t{JAM_NONE}}) {
    JamRecord record;
    const JamProblems p = decode_jam_header_record(
        u8(f.jhr()), size, offset, std::nullopt, f.jdt().size(), record);
    ASSERT_EQ(p.size(), 1u) << offset;
    EXPECT_EQ(p[0].fault, JamFault::HEADER_OFFSET) << p[0].message;
  }
  // The last offset with room for 76 bytes passes. This check looks at the room only, not at
  // whether a record starts there.
  EXPECT_FALSE(check_jam_header_offset(size - 76, size));
}

TEST(JamDamage, AreaHeader) {
  JamFixture f;
  JamAreaHeader h;
  decode_jam_area_header(u8(f.jhr()), h);
  EXPECT_TRUE(check_jam_area_header(h, f.jhr().size()).empty());

  // The header itself is sound; only the size given is one byte short.
  JamProblems p = check_jam_area_header(h, 1023);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].fault, JamFault::AREA_HEADER_SHORT);
  EXPECT_NE(p[0].message.find("1023 bytes"), std::string::npos);

  JamAreaHeader other = h;
  // Differs from JAM_SIGNATURE in the lowest byte alone, which is the first on disk: 51 in place
  // of 4A.
  other.signature = 0x004D4151;
  p = check_jam_area_header(other, 1024);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].fault, JamFault::AREA_SIGNATURE);
  EXPECT_NE(p[0].message.find("0x004D4151"), std::string::npos);

  other = h;
  other.base_msg_num = 0;
  p = check_jam_area_header(other, 1024);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].fault, JamFault::BASE_MSG_NUM);
}

// ---- against the independent reader and builder ------------------------------

// Every index record of the sample area, decoded here, is what the reader
// found, field for field, and the stale copy a scan finds is deleted.
TEST(JamOracle, DecodesTheSampleArea) {
  JamFixture f = testing::jam_sample_area();
  TempDir dir;
  const std::string base = dir.file("sample");
  f.write(base);
  const JamTestArea area = testing::read_jam_test_area(base);
  ASSERT_TRUE(area.sound()) << area.report();

  JamAreaHeader h;
  decode_jam_area_header(u8(f.jhr()), h);
  EXPECT_TRUE(check_jam_area_header(h, f.jhr().size()).empty());
  EXPECT_EQ(h.base_msg_num, area.header.base_msg_num);
  EXPECT_EQ(h.active_msgs, area.header.active_msgs);
  EXPECT_EQ(h.mod_counter, area.header.mod_counter);
  ASSERT_EQ(jam_index_records(f.jdx().size()), area.messages.size());

  for (uint64_t i = 0; i < area.messages.size(); ++i) {
    const testing::JamTestMessage& m = area.messages[i];
    SCOPED_TRACE(m.number);
    JamIndexRecord index;
    decode_jam_index_record(u8(f.jdx()) + i * JAM_INDEX_RECORD_SIZE, index);
    EXPECT_EQ(jam_number_at(h.base_msg_num, i), m.number);
    EXPECT_EQ(index.empty_slot(), m.empty_slot);
    // An empty slot still uses up its number, so it is skipped only after its number has been
    // compared.
    if (index.empty_slot()) continue;
    JamRecord record;
    const JamProblems problems = decode_jam_header_record(
        u8(f.jhr()), f.jhr().size(), index.hdr_offset, m.number,
        f.jdt().size(), record);
    EXPECT_TRUE(problems.empty()) << problems[0].message;
    EXPECT_EQ(record.header.attribute, m.header.attribute);
    EXPECT_EQ(record.header.txt_offset, m.header.txt_offset);
    EXPECT_EQ(record.header.txt_len, m.header.txt_len);
    EXPECT_EQ(record.header.date_written, m.header.date_written);
    EXPECT_EQ(record.header.reply_to, m.header.reply_to);
    EXPECT_EQ(record.header.reply_1st, m.header.reply_1st);
    EXPECT_EQ(record.header.times_read, m.header.times_read);
    EXPECT_EQ(record.header.msgid_crc, m.header.msgid_crc);
    ASSERT_EQ(record.subfields.size(), m.subfields.size());
    for (size_t k = 0; k < m.subfields.size(); ++k) {
      EXPECT_EQ(record.subfields[k].lo_id, m.subfields[k].lo_id);
      EXPECT_EQ(record.subfields[k].data, m.subfields[k].data);
    }
    // The CRCs the builder computed on its own.
    const std::string to = m.value_or_empty(testing::jam_test::RECEIVERNAME);
    EXPECT_EQ(index.to_crc, jam_crc32(to.data(), to.size()));
    // Without a MSGID this is the CRC of the empty string, JAM_NONE, which is also what the header
    // must then hold.
    const std::string msgid = m.msgid().value_or("");
    EXPECT_EQ(record.header.msgid_crc, jam_crc32(msgid.data(), msgid.size()));
  }

  // A sequential scan from 1024 meets the records the reader met.
  std::vector<uint32_t> offsets;
  // Only SubfieldLen leads from one record to the next, so a record must pass its checks before
  // the step is taken. No number is given, because records do not lie in number order and old
  // copies remain among them.
  for (uint64_t at = JAM_AREA_HEADER_SIZE; at < f.jhr().size();) {
    JamRecord record;
    ASSERT_TRUE(decode_jam_header_record(u8(f.jhr()), f.jhr().size(), at,
                                         std::nullopt, f.jdt().size(), record)
                    .empty());
    offsets.push_back(static_cast<uint32_t>(at));
    at += JAM_FIXED_HEADER_SIZE + record.header.subfield_len;
  }
  ASSERT_EQ(offsets.size(), area.records.size());
  for (size_t k = 0; k < offsets.size(); ++k) {
    EXPECT_EQ(offsets[k], area.records[k].offset);
  }
}

// An area made with these encoders passes the reader's checks with the
// values put in.
TEST(JamOracle, EncodedAreaPassesTheReader) {
  TempDir dir;
  const std::string base = dir.file("made");
  JamAreaHeader area;
  // With this base the two messages become 500 and 501, which is why b can name 500 as the message
  // it answers. active_msgs stays 0 here, so the 2 expected below has to come from write_jam_area.
  area.base_msg_num = 500;
  area.date_created = 1709290800;
  JamMessage a;
  a.header.attribute = JAM_MSG_LOCAL | JAM_MSG_TYPEECHO;
  a.header.date_written = 1709294400;
  a.subfields = {{JAM_OADDRESS, 0, "2:250/10"}, {JAM_SENDERNAME, 0, "Ann"},
                 {JAM_RECEIVERNAME, 0, "All"},  {JAM_SUBJECT, 0, "Hi"},
                 {JAM_MSGID, 0, "2:250/10 1"},  {JAM_TZUTCINFO, 0, "-0500"}};
  a.header.msgid_crc = jam_crc32("2:250/10 1", 10);
  a.to_crc = jam_crc32("All", 3);
  a.text = "Hello\r";
  JamMessage b = a;
  b.header.reply_to = 500;
  // Index 4 is the MSGID in the list above, so the order there matters. The CRC is set anew with
  // it, since b began as a copy of a.
  b.subfields[4].data = "2:250/10 2";
  b.header.msgid_crc = jam_crc32("2:250/10 2", 10);
  // A message without text still gets a number and counts as active.
  b.text = "";
  testing::write_jam_area(base, {a, b}, area);

  const JamTestArea read = testing::read_jam_test_area(base);
  ASSERT_TRUE(read.sound()) << read.report();
  EXPECT_TRUE(read.notes.empty()) << read.report();
  EXPECT_EQ(read.header.base_msg_num, 500u);
  EXPECT_EQ(read.header.date_created, 1709290800u);
  EXPECT_EQ(read.header.active_msgs, 2u);
  EXPECT_EQ(read.live_numbers(), (std::vector<uint32_t>{500, 501}));
  EXPECT_EQ(read.message(500)->text, "Hello\r");
  EXPECT_EQ(read.message(500)->tzutc(), "-0500");
  EXPECT_EQ(read.message(501)->header.reply_to, 500u);
  EXPECT_EQ(read.message(501)->msgid(), "2:250/10 2");
  EXPECT_EQ(read.next_number(), 502u);
}

}  // namespace
}  // namespace quillet
