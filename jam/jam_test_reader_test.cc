// The test-side JAM reader and fixture builder, checked against bytes worked
// out by hand from the format's tables and against each other: the store's
// tests lean on both, so both must be right on their own.
#include "jam/jam_test_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "jam/jam_test_fixture.h"
#include "testing/test_support.h"

namespace quillet::testing {
namespace {

using namespace jam_test;

// "4A 41 4D 00" as bytes.
std::string from_hex(std::string_view hex) {
  // Skips blanks and newlines only between pairs: digits are taken two at a time, so "F4 01" gives
  // bytes F4 and 01. A blank inside a pair would shift the rest, and std::stoi throws on a pair
  // that does not start with a hex digit.
  std::string bytes;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ' || hex[i] == '\n') {
      ++i;
      continue;
    }
    bytes.push_back(static_cast<char>(
        std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

// Goes through real files on purpose, so the fixture's writing and the reader's file handling are
// both exercised. The base name is always "area", so a second call with the same directory writes
// over the first call's files. The directory belongs to the caller and has to exist for the whole
// call.
JamTestArea write_and_read(const JamFixture& f, const TempDir& dir) {
  f.write(dir.file("area"));
  return read_jam_test_area(dir.file("area"));
}

TEST(JamTestCrc, IsJamCrcOfTheLowerCasedString) {
  // The published CRC-32/JAMCRC of "hello-world", and the complement of
  // the common CRC-32 of it.
  EXPECT_EQ(jam_test_crc32("hello-world"), 0x4E2BFDA4u);
  // Complementing 0xB1D4025B bit by bit gives 0x4E2BFDA4: this CRC leaves out the final inversion
  // of the common CRC-32.
  EXPECT_EQ(jam_test_crc32("hello-world"), ~0xB1D4025Bu);
  EXPECT_EQ(jam_test_crc32("HELLO-World"), 0x4E2BFDA4u);
  // With no bytes to feed in, the all-ones starting value comes back unchanged. The same value
  // stands in header fields whose string is absent, such as ReplyCRC in a message that answers
  // nothing.
  EXPECT_EQ(jam_test_crc32(""), 0xFFFFFFFFu);
  // Only A-Z are lower-cased: an 8-bit capital stays what it is.
  EXPECT_EQ(jam_test_crc32("\xC4Z"), jam_test_crc32("\xC4z"));
  // The two bytes are the capital and small form of one letter in Latin-1. Their CRCs must differ,
  // which a locale-aware lower-casing could break.
  EXPECT_NE(jam_test_crc32("\xC4z"), jam_test_crc32("\xE4z"));
}

// Numbers are little-endian, so base number 500 (0x1F4) appears as F4 01 00 00. The 24 field bytes
// and 1000 reserved zeros make up the 1024-byte area header, and message headers start right after
// it.
TEST(JamFixtureBytes, NewAreaIsTheTwentyFourFieldBytesAndZeros) {
  JamFixture f;
  f.set_base_msg_num(500);
  ASSERT_EQ(f.jhr().size(), 1024u);
  EXPECT_EQ(f.jhr().substr(0, 24),
            from_hex("4A 41 4D 00  30 B5 E1 65  00 00 00 00  00 00 00 00"
                     "FF FF FF FF  F4 01 00 00"));
  EXPECT_EQ(f.jhr().substr(24), std::string(1000, '\0'));
  EXPECT_TRUE(f.jdt().empty());
  EXPECT_TRUE(f.jdx().empty());
  EXPECT_TRUE(f.jlr().empty());

  TempDir dir("jam");
  const JamTestArea area = write_and_read(f, dir);
  EXPECT_TRUE(area.sound()) << area.report();
  EXPECT_TRUE(area.notes.empty()) << area.report();
  EXPECT_EQ(area.header.base_msg_num, 500u);
  EXPECT_EQ(area.header.date_created, JamFixture::DATE_CREATED);
  // With no index records, the next number is the base number itself.
  EXPECT_EQ(area.next_number(), 500u);
  EXPECT_TRUE(area.messages.empty());
}

// Pins the message layout: a fixed part of 76 bytes, then subfields, each with an 8-byte head (id,
// then DatLen) before its data. Three subfields of one byte each give SubfieldLen 3 * (8 + 1) =
// 27. Since no base number is set here, the first message gets number 1.
TEST(JamFixtureBytes, OneMessageIsWrittenFieldByField) {
  JamFixture f;
  JamFixtureMessage m;
  m.subfields = {{SENDERNAME, "A"}, {RECEIVERNAME, "B"}, {SUBJECT, "S"}};
  m.text = "x\r";
  m.attribute = MSG_LOCAL;
  EXPECT_EQ(f.add(m), 1u);

  // Adding one message has raised both ModCounter (offset 8) and ActiveMsgs (offset 12) to 1,
  // while the creation date and password CRC keep their values.
  EXPECT_EQ(f.jhr().substr(0, 24),
            from_hex("4A 41 4D 00  30 B5 E1 65  01 00 00 00  01 00 00 00"
                     "FF FF FF FF  01 00 00 00"));
  EXPECT_EQ(f.jhr().substr(1024),
            from_hex("4A 41 4D 00  01 00  00 00  1B 00 00 00"  // SubfieldLen 27
                     "00 00 00 00  FF FF FF FF  FF FF FF FF"   // no MSGID, REPLY
                     "00 00 00 00  00 00 00 00  00 00 00 00"   // reply links
                     "40 C3 E1 65  00 00 00 00  00 00 00 00"   // dates
                     "01 00 00 00  01 00 00 00  00 00 00 00"   // number, attributes
                     "00 00 00 00  02 00 00 00  FF FF FF FF"   // text, password
                     "00 00 00 00"                             // cost
                     "02 00 00 00 01 00 00 00 41"              // SENDERNAME "A"
                     "03 00 00 00 01 00 00 00 42"              // RECEIVERNAME "B"
                     "06 00 00 00 01 00 00 00 53"));           // SUBJECT "S"
  // An index record is 8 bytes: the CRC of the lower-cased receiver name, then the header's offset
  // in .jhr. 00 04 00 00 is 1024, the first byte after the area header.
  EXPECT_EQ(f.jdx(), from_hex("06 10 41 8E  00 04 00 00"));  // CRC of "b"
  EXPECT_EQ(f.jdt(), "x\r");

  TempDir dir("jam");
  const JamTestArea area = write_and_read(f, dir);
  EXPECT_TRUE(area.sound()) << area.report();
  EXPECT_TRUE(area.notes.empty()) << area.report();
  // Has to be an ASSERT: message() gives a null pointer for a number outside the area, and the
  // next lines dereference its result.
  ASSERT_EQ(area.live_numbers(), std::vector<uint32_t>{1});
  EXPECT_EQ(area.message(1)->value(SENDERNAME), "A");
  EXPECT_EQ(area.message(1)->text, "x\r");
}

// The sample holds numbers 500 to 506 and covers each state a slot can be in here: live (500, 503,
// 505, 506), deleted but still indexed (501), empty with no header left (502), empty with its
// header still in .jhr (504). 503 also has a stale earlier header. The damage cases below start
// from this same sample, so its values must hold for them too.
TEST(JamTestReader, ReadsTheSampleAreaFieldForField) {
  TempDir dir("jam");
  const JamTestArea area = write_and_read(jam_sample_area(), dir);
  ASSERT_TRUE(area.sound()) << area.report();
  EXPECT_TRUE(area.notes.empty()) << area.report();

  EXPECT_EQ(area.header.signature, SIGNATURE);
  EXPECT_EQ(area.header.date_created, 1709290800u);
  EXPECT_EQ(area.header.mod_counter, 15u);
  EXPECT_EQ(area.header.active_msgs, 4u);
  EXPECT_EQ(area.header.password_crc, 0xFFFFFFFFu);
  EXPECT_EQ(area.header.base_msg_num, 500u);
  EXPECT_EQ(area.header.reserved, std::string(1000, '\0'));
  ASSERT_EQ(area.messages.size(), 7u);
  EXPECT_EQ(area.live_numbers(), (std::vector<uint32_t>{500, 503, 505, 506}));
  EXPECT_EQ(area.next_number(), 507u);
  // Both numbers lie just outside the index, one below the base and one past the last slot, so
  // both ends of the range check are tried.
  EXPECT_EQ(area.message(499), nullptr);
  EXPECT_EQ(area.message(507), nullptr);

  const JamTestMessage& first = *area.message(500);
  EXPECT_EQ(first.index.to_crc, 0xC4E78E22u);  // "all"
  EXPECT_EQ(first.index.hdr_offset, 1024u);
  EXPECT_EQ(first.header.revision, 1);
  // Nine subfield heads of 8 bytes plus 104 bytes of data, 176 in all. The first record therefore
  // runs from 1024 to 1024 + 76 + 176 = 1276, which several damage cases rely on.
  EXPECT_EQ(first.header.subfield_len, 9 * 8 + 104u);
  EXPECT_EQ(first.header.msgid_crc, 0x95DC42B5u);
  // All ones because this message has no REPLYID to take a CRC of.
  EXPECT_EQ(first.header.reply_crc, 0xFFFFFFFFu);
  EXPECT_EQ(first.header.reply_to, 0u);
  EXPECT_EQ(first.header.reply_1st, 503u);
  EXPECT_EQ(first.header.reply_next, 0u);
  EXPECT_EQ(first.header.date_written, 1709294400u);
  EXPECT_EQ(first.header.message_number, 500u);
  EXPECT_EQ(first.header.attribute, 0x01000001u);  // MSG_LOCAL, MSG_TYPEECHO
  EXPECT_EQ(first.header.txt_offset, 0u);
  EXPECT_EQ(first.header.txt_len, first.text.size());
  // Order matters as well as content: subfields are compared position by position, and the two
  // with id 2000 must stay separate entries.
  const std::vector<std::pair<uint16_t, std::string>> expected = {
      {0, "2:250/10"},          {2, "Alice Sender"},
      {3, "All"},               {6, "Fixture greetings"},
      {4, "2:250/10 6b27b82e"}, {7, "Quillet 2.3.0"},
      {2000, "CHRS: CP437 2"},  {2000, "TID: hand-built 1"},
      {2004, "0100"}};
  ASSERT_EQ(first.subfields.size(), expected.size());
  for (size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(first.subfields[k].lo_id, expected[k].first) << k;
    EXPECT_EQ(first.subfields[k].hi_id, 0) << k;
    EXPECT_EQ(first.subfields[k].data, expected[k].second) << k;
  }
  // The lookup ignores case and returns the value without its tag. A tag that is not there gives
  // nullopt rather than an empty string.
  EXPECT_EQ(first.kludge("chrs"), "CP437 2");
  EXPECT_EQ(first.kludge("REPLYADDR"), std::nullopt);
  // Subfields with an id of their own get their tag back ("MSGID: ", "PID: ", "TZUTC: "), while
  // those with id 2000 already hold the whole line. Addresses, names and subject yield no line
  // here.
  EXPECT_EQ(first.control_lines(),
            (std::vector<std::string>{"MSGID: 2:250/10 6b27b82e",
                                      "PID: Quillet 2.3.0", "CHRS: CP437 2",
                                      "TID: hand-built 1", "TZUTC: 0100"}));
  EXPECT_EQ(first.lines(),
            (std::vector<std::string>{"Hello, JAM.",
                                      "This area was built byte by byte.", "",
                                      "--- Quillet",
                                      " * Origin: Fixture (2:250/10)"}));

  // Deletion here is only an attribute bit: the index record still points to the header, and the
  // text can still be read.
  const JamTestMessage& withdrawn = *area.message(501);
  EXPECT_TRUE(withdrawn.deleted());
  EXPECT_FALSE(withdrawn.empty_slot);
  EXPECT_EQ(withdrawn.header.attribute, MSG_DELETED | MSG_LOCAL | MSG_TYPEECHO);
  EXPECT_EQ(withdrawn.text, "This message was deleted.\r");

  // Both index fields are all ones, and no header in .jhr carries number 502 either. The slot
  // still takes up a number, so later messages keep theirs.
  const JamTestMessage& slot = *area.message(502);
  EXPECT_TRUE(slot.empty_slot);
  EXPECT_EQ(slot.index.to_crc, 0xFFFFFFFFu);
  EXPECT_EQ(slot.index.hdr_offset, 0xFFFFFFFFu);
  EXPECT_TRUE(area.unindexed_records(502).empty());

  // 503's header was rewritten at the end of .jhr, and the index names that copy. The old one
  // stays where it was, because removing it would shift the records behind it.
  const JamTestMessage& reply = *area.message(503);
  EXPECT_TRUE(reply.live());
  EXPECT_EQ(reply.index.to_crc, 0x9C7BF3FCu);  // "alice sender"
  EXPECT_EQ(reply.header.reply_to, 500u);
  EXPECT_EQ(reply.header.msgid_crc, 0xF5E5490Du);
  EXPECT_EQ(reply.header.reply_crc, first.header.msgid_crc);
  // The link is held three ways that must agree: by number in reply_to, by CRC in reply_crc, and
  // by the id string itself.
  EXPECT_EQ(reply.reply(), first.msgid());
  EXPECT_EQ(reply.tzutc(), "-0500");
  EXPECT_EQ(reply.subfields.back().lo_id, TRACE);
  EXPECT_EQ(reply.text, "Gr\xFC\xDF dich, Alice.\r");
  EXPECT_EQ(reply.index.hdr_offset, area.records.back().offset);
  const std::vector<const JamTestRecord*> stale = area.unindexed_records(503);
  // Guards the stale[0] accesses that follow.
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_LT(stale[0]->offset, reply.index.hdr_offset);
  EXPECT_EQ(stale[0]->header.attribute & MSG_DELETED, MSG_DELETED);
  EXPECT_EQ(stale[0]->header.txt_len, 0u);
  // Both copies point at the same text, so the stale one must have TxtLen 0 to leave the text with
  // one owner. It also has one subfield fewer than the current copy.
  EXPECT_EQ(stale[0]->header.txt_offset, reply.header.txt_offset);
  EXPECT_EQ(stale[0]->subfields.size() + 1, reply.subfields.size());

  // Unlike 503, no index record leads to any header for 504. The one left behind is marked deleted
  // but keeps its TxtLen, and the area still counts as sound: the TxtLen 0 rule is for stale
  // copies of a message that is indexed elsewhere.
  const JamTestMessage& blanked = *area.message(504);
  EXPECT_TRUE(blanked.empty_slot);
  const std::vector<const JamTestRecord*> kept = area.unindexed_records(504);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]->header.attribute & MSG_DELETED, MSG_DELETED);
  EXPECT_NE(kept[0]->header.txt_len, 0u);

  const JamTestMessage& netmail = *area.message(505);
  EXPECT_EQ(netmail.index.to_crc, 0x8EC8AFBEu);  // "carol point"
  EXPECT_EQ(netmail.values(OADDRESS),
            std::vector<std::string>{"2:250/10@fidonet"});
  EXPECT_EQ(netmail.values(DADDRESS), std::vector<std::string>{"1:123/456.7"});
  EXPECT_EQ(netmail.header.attribute, MSG_LOCAL | MSG_PRIVATE | MSG_TYPENET);
  EXPECT_EQ(netmail.lines(),
            (std::vector<std::string>{"Hello Carol.", "A second line."}));

  // A message without text is still live; only the attribute bit or an empty index slot takes a
  // message out of the live list.
  const JamTestMessage& empty = *area.message(506);
  EXPECT_EQ(empty.header.txt_len, 0u);
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(empty.header.times_read, 2u);
  EXPECT_EQ(empty.header.attribute, MSG_TYPEECHO | MSG_READ);
  EXPECT_EQ(empty.header.date_received, 1709380800u);
  EXPECT_EQ(empty.header.date_processed, 1709298600u);

  // 500, 501, the stale 503, 504, 505, 506, then 503 again.
  ASSERT_EQ(area.records.size(), 7u);
  // The last record must end exactly at the end of the file, so the walk has accounted for every
  // byte of .jhr.
  EXPECT_EQ(area.jhr_size, area.records.back().offset + 76u +
                               area.records.back().header.subfield_len);

  // Deleted lastread records stay in the list at their position, so the third user is still found
  // at index 2.
  ASSERT_EQ(area.lastread.size(), 3u);
  EXPECT_EQ(area.lastread[0].user_crc, 0x9C7BF3FCu);
  EXPECT_EQ(area.lastread[0].user_id, 1u);
  EXPECT_EQ(area.lastread[0].last_read_msg, 503u);
  EXPECT_EQ(area.lastread[0].high_read_msg, 505u);
  EXPECT_TRUE(area.lastread[1].deleted());
  EXPECT_EQ(area.lastread[2].user_crc, 0x7DA47DA1u);  // "bob replier"
  EXPECT_EQ(area.lastread[2].high_read_msg, 506u);
}

// Each file is matched to the base name on its own, even when the three differ in case. The paths
// reported are the names found on disk, not the ones asked for.
TEST(JamTestReader, FindsTheFilesWithoutRegardToCase) {
  TempDir dir("jam");
  JamFixture f = jam_sample_area();
  write_file(dir.file("ECHO.JHR"), f.jhr());
  write_file(dir.file("Echo.Jdt"), f.jdt());
  write_file(dir.file("echo.jdx"), f.jdx());
  const JamTestArea area = read_jam_test_area(dir.file("echo"));
  EXPECT_TRUE(area.sound()) << area.report();
  EXPECT_EQ(area.jhr_path, dir.file("ECHO.JHR"));
  EXPECT_EQ(area.jdt_path, dir.file("Echo.Jdt"));
  EXPECT_EQ(area.live().size(), 4u);
  // A missing .jlr reads as empty: worth a note, not damage.
  EXPECT_EQ(area.notes, std::vector<std::string>{"no .jlr file (read as empty)"});

  // Without a .jhr there is nothing to check the other files against, so exactly one problem is
  // expected rather than one for each absent file.
  const JamTestArea none = read_jam_test_area(dir.file("other"));
  EXPECT_FALSE(none.is_jam);
  ASSERT_EQ(none.problems.size(), 1u);
  EXPECT_NE(none.problems[0].find("no .jhr file"), std::string::npos);
}

// CR LF has to count as one line end, or an empty line would appear between "one" and "two". The
// last line counts even without a terminator.
TEST(JamTestReader, NormalisesLineEndsToCr) {
  JamTestMessage m;
  m.text = "one\r\ntwo\nthree\rfour";
  EXPECT_EQ(m.text_with_cr(), "one\rtwo\rthree\rfour");
  EXPECT_EQ(m.lines(),
            (std::vector<std::string>{"one", "two", "three", "four"}));
}

// ---- damage ----------------------------------------------------------------

struct Damage {
  // Shown by PrintTo when a case fails.
  const char* name;
  // Changes the sample's bytes; `pristine` is the sample as read undamaged.
  std::function<void(JamFixture&, const JamTestArea& pristine)> apply;
  // Matched as a substring, so a case can leave out offsets or wording it does not depend on.
  const char* expected;  // a piece of the problem (or note) it must cause
  bool note = false;     // a hint only: no problem at all may be reported
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Damage. Without it a failing case would print the struct as raw bytes.
void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

// Offset of the header the index names for `number`. For a relocated message that is the current
// copy; stale ones have to be looked up through the pristine area's unindexed_records().
uint32_t at_of(const JamFixture& f, uint32_t number) {
  return f.header_offset(number);
}

// Overwrites every occurrence of `from` in .jhr (stale copies included)
// with `to`, of the same length.
void replace_in_jhr(JamFixture& f, const std::string& from,
                    const std::string& to) {
  // A different length would shift every later record and make DatLen wrong, so the case would
  // report other damage than it means to. A failed ASSERT leaves only this helper, but the test is
  // already marked as failed.
  ASSERT_EQ(from.size(), to.size());
  size_t at = f.jhr().find(from);
  ASSERT_NE(at, std::string::npos) << from;
  // The search resumes at the replaced position, so `to` must differ from `from`, or the loop
  // would find the same place forever.
  for (; at != std::string::npos; at = f.jhr().find(from, at))
    f.jhr().replace(at, to.size(), to);
}

class JamTestReaderDamage : public ::testing::TestWithParam<Damage> {};

// Reads the sample intact, lets the case change the bytes in memory, writes them over the same
// files and reads again. Other problems may turn up beside the expected one, since one damaged
// field can break several rules.
TEST_P(JamTestReaderDamage, IsReported) {
  TempDir dir("jam");
  JamFixture f = jam_sample_area();
  const JamTestArea pristine = write_and_read(f, dir);
  // Without this check, a fault already in the sample could pass for the damage a case is meant to
  // cause.
  ASSERT_TRUE(pristine.sound()) << pristine.report();
  GetParam().apply(f, pristine);
  const JamTestArea area = write_and_read(f, dir);
  const auto& found = GetParam().note ? area.notes : area.problems;
  bool seen = false;
  for (const std::string& line : found)
    seen = seen || line.find(GetParam().expected) != std::string::npos;
  EXPECT_TRUE(seen) << "wanted \"" << GetParam().expected << "\"\n"
                    << area.report();
  // Hints must stay hints: a case marked as a note fails if the reader calls the area damaged. For
  // the other cases the notes are not looked at.
  if (GetParam().note) {
    EXPECT_TRUE(area.problems.empty()) << area.report();
  }
}

using jam_sample::FIRST;
using jam_sample::NETMAIL;
using jam_sample::RELOCATED;

// Each case patches fields at fixed offsets from a header or index record, and the expected text
// often carries the resulting number. Seven index records of 8 bytes plus 3 stray ones make 59
// bytes of .jdx; three lastread records of 16 plus 1 make 49 bytes of .jlr.
INSTANTIATE_TEST_SUITE_P(
    Cases, JamTestReaderDamage,
    ::testing::Values(
        Damage{"AreaSignature",
               [](JamFixture& f, const JamTestArea&) {
                 f.jhr()[2] = 'X';
               },
               "not a JAM area"},
        Damage{"AreaHeaderCut",
               [](JamFixture& f, const JamTestArea&) { f.jhr().resize(1000); },
               "shorter than the 1024-byte area header"},
        Damage{"TornIndexRecord",
               [](JamFixture& f, const JamTestArea&) { f.jdx() += "\1\2\3"; },
               ".jdx is 59 bytes, not a multiple of 8: torn last record"},
        Damage{"TornLastreadRecord",
               [](JamFixture& f, const JamTestArea&) { f.jlr() += "\1"; },
               ".jlr is 49 bytes, not a multiple of 16"},
        Damage{"BaseMsgNumZero",
               [](JamFixture& f, const JamTestArea&) {
                 JamFixture::put_u32(f.jhr(), 20, 0);
               },
               "BaseMsgNum is 0"},
        Damage{"NumbersPastTheTop",
               [](JamFixture& f, const JamTestArea&) {
                 // Seven slots starting at 0xFFFFFFFE use up the 32-bit range after two, so the
                 // third would already wrap to 0.
                 JamFixture::put_u32(f.jhr(), 20, 0xFFFFFFFE);
               },
               "message numbers run past 0xFFFFFFFF"},
        Damage{"ActiveMsgsWrong",
               [](JamFixture& f, const JamTestArea&) {
                 JamFixture::put_u32(f.jhr(), 12, 5);
               },
               "ActiveMsgs is 5 but 4 messages are live"},
        Damage{"HeaderOffsetInAreaHeader",
               [](JamFixture& f, const JamTestArea&) {
                 // An index record has its CRC at 0 and the header offset at 4. Offset 100 would
                 // lie inside the area header.
                 JamFixture::put_u32(f.jdx(), f.index_offset(FIRST) + 4, 100);
               },
               "message 500: header offset 100 is below 1024"},
        Damage{"HeaderOffsetPastEnd",
               [](JamFixture& f, const JamTestArea&) {
                 // The offset itself is inside the file, but only 10 of the 76 fixed bytes follow
                 // it.
                 JamFixture::put_u32(
                     f.jdx(), f.index_offset(FIRST) + 4,
                     static_cast<uint32_t>(f.jhr().size() - 10));
               },
               "the fixed part ends past the end of .jhr"},
        Damage{"HeaderSignature",
               [](JamFixture& f, const JamTestArea&) {
                 f.jhr()[at_of(f, NETMAIL) + 1] = 'X';
               },
               "message 505: header at"},
        Damage{"HeaderRevision",
               [](JamFixture& f, const JamTestArea&) {
                 JamFixture::put_u16(f.jhr(), at_of(f, NETMAIL) + 4, 2);
               },
               "has revision 2; only revision 1 has a known layout"},
        Damage{"MessageNumberMismatch",
               [](JamFixture& f, const JamTestArea&) {
                 JamFixture::put_u32(f.jhr(), at_of(f, FIRST) + 48, 777);
               },
               "has MessageNumber 777, not its index position's number"},
        Damage{"TwoSlotsOneHeader",
               [](JamFixture& f, const JamTestArea&) {
                 // 505's slot now leads to a well-formed header, so only the number stored in it
                 // shows that the slot is wrong.
                 JamFixture::put_u32(f.jdx(), f.index_offset(NETMAIL) + 4,
                                     at_of(f, FIRST));
               },
               "message 505: the header at 1024 has MessageNumber 500"},
        Damage{"SubfieldsPastTheFile",
               [](JamFixture& f, const JamTestArea&) {
                 // Offset 8 is SubfieldLen. The relocated header is the last record, so any
                 // increase reaches past the end of the file instead of into another record.
                 const uint32_t at = at_of(f, RELOCATED) + 8;
                 JamFixture::put_u32(f.jhr(), at,
                                     JamFixture::u32(f.jhr(), at) + 100);
               },
               "runs past the end of .jhr"},
        Damage{"SubfieldLenShort",
               [](JamFixture& f, const JamTestArea&) {
                 // 176 - 3 = 173. Subfields 0 to 7 fill 164 bytes and the last head ends at 172,
                 // so its 4 data bytes would need 176.
                 const uint32_t at = at_of(f, FIRST) + 8;
                 JamFixture::put_u32(f.jhr(), at,
                                     JamFixture::u32(f.jhr(), at) - 3);
               },
               "subfield 8 DatLen 4 runs past SubfieldLen 173"},
        Damage{"SubfieldHeadCut",
               [](JamFixture& f, const JamTestArea&) {
                 const uint32_t at = at_of(f, RELOCATED) + 8;
                 JamFixture::put_u32(f.jhr(), at,
                                     JamFixture::u32(f.jhr(), at) + 4);
                 // The file grows by the same 4 bytes, so the record still fits in .jhr. What
                 // remains is a 4-byte rest, too short for an 8-byte subfield head; without this
                 // line the case would report a record past the end of the file.
                 f.jhr().append(4, '\0');
               },
               "'s head does not fit in SubfieldLen"},
        Damage{"DatLenTooLong",
               [](JamFixture& f, const JamTestArea&) {
                 // 76 skips the fixed part and 4 skips the subfield's two 16-bit ids, which leads
                 // to the first DatLen.
                 JamFixture::put_u32(f.jhr(), at_of(f, FIRST) + 76 + 4, 1000);
               },
               "subfield 0 DatLen 1000 runs past SubfieldLen"},
        Damage{"TextPastTheFile",
               [](JamFixture& f, const JamTestArea&) {
                 JamFixture::put_u32(f.jhr(), at_of(f, NETMAIL) + 64, 1000);
               },
               "TxtLen 1000 ends past the end of .jdt"},
        Damage{"TextsOverlap",
               [](JamFixture& f, const JamTestArea&) {
                 // Offset 60 is TxtOffset. 500's text starts at byte 0, so a text starting at 3
                 // falls inside it.
                 JamFixture::put_u32(f.jhr(), at_of(f, NETMAIL) + 60, 3);
               },
               "message 505: its text overlaps the text of message 500"},
        Damage{"StaleCopyNotDeleted",
               [](JamFixture& f, const JamTestArea& pristine) {
                 const uint32_t at =
                     pristine.unindexed_records(RELOCATED)[0]->offset;
                 // Replaces the whole attribute, dropping MSG_DELETED while TxtLen stays 0. The
                 // next case breaks the other half of the same rule.
                 JamFixture::put_u32(f.jhr(), at + 52, MSG_TYPEECHO);
               },
               "is a stale copy not marked deleted with TxtLen 0"},
        Damage{"StaleCopyKeepsText",
               [](JamFixture& f, const JamTestArea& pristine) {
                 const uint32_t at =
                     pristine.unindexed_records(RELOCATED)[0]->offset;
                 JamFixture::put_u32(f.jhr(), at + 64, 5);
               },
               "is a stale copy not marked deleted with TxtLen 0"},
        Damage{"HeaderShrunkInPlace",
               [](JamFixture& f, const JamTestArea&) {
                 // TZUTCINFO "0100" is 500's last subfield: 12 bytes.
                 const uint32_t at = at_of(f, FIRST) + 8;
                 // The remaining eight subfields still parse, so 500 itself looks whole. The
                 // record now ends at 1024 + 76 + 164 = 1264, where the walk meets the cut-off
                 // subfield instead of a header signature.
                 JamFixture::put_u32(f.jhr(), at,
                                     JamFixture::u32(f.jhr(), at) - 12);
               },
               "the .jhr records break off at offset 1264"},
        Damage{"IndexIntoARecord",
               [](JamFixture& f, const JamTestArea&) {
                 // A copy of 505's header written over 500's subfields.
                 const uint32_t from = at_of(f, NETMAIL);
                 const std::string fixed = f.jhr().substr(from, 76);
                 // The copy keeps number 505 and a valid signature, so it passes as 505's header
                 // by itself. Its SubfieldLen is then set to 0 so that nothing after it has to
                 // parse. Only the walk, which steps from 1024 straight to 1276, shows that no
                 // record starts at 1100.
                 f.jhr().replace(1024 + 76, 76, fixed);
                 JamFixture::put_u32(f.jhr(), 1024 + 76 + 8, 0);
                 JamFixture::put_u32(f.jdx(), f.index_offset(NETMAIL) + 4,
                                     1024 + 76);
               },
               "message 505: its header at 1100 is not on the sequence"},
        Damage{"IntlAsKludge",
               [](JamFixture& f, const JamTestArea&) {
                 // Both strings are 17 bytes. The tag is recognised here without a colon after it.
                 replace_in_jhr(f, "TID: hand-built 1", "INTL 1:2/3 2:25/1");
               },
               "stores intl, which goes into OADDRESS/DADDRESS only"},
        Damage{"MsgidAsKludge",
               [](JamFixture& f, const JamTestArea&) {
                 replace_in_jhr(f, "CHRS: CP437 2", "MSGID: 1:2/34");
               },
               "stores msgid, which has a subfield of its own"},
        Damage{"KludgeUntrimmed",
               [](JamFixture& f, const JamTestArea&) {
                 // The trailing space keeps the length at 13 while leaving white space at the end
                 // of the value.
                 replace_in_jhr(f, "Quillet 2.3.0", "Quillet 2.30 ");
               },
               "subfield 5 (PID) keeps a ^A or white space at its ends"},
        Damage{"KludgeInText",
               [](JamFixture& f, const JamTestArea&) { f.jdt()[0] = '\1'; },
               "message 500: text holds a control line at byte 0"},
        Damage{"SeenByInText",
               [](JamFixture& f, const JamTestArea&) {
                 // "Hello, JAM." and its CR take bytes 0 to 11, so byte 12 starts the second line.
                 // No ^A is needed for this tag to count as a control line.
                 f.jdt().replace(12, 8, "SEEN-BY:");
               },
               "text holds a control line at byte 12"},
        Damage{"AddressMalformed",
               [](JamFixture& f, const JamTestArea&) {
                 // Point 0 must be left out of an address, not written as ".0".
                 replace_in_jhr(f, "1:123/456.7", "1:123/456.0");
               },
               "is not an address of the form"},
        Damage{"TzutcMalformed",
               [](JamFixture& f, const JamTestArea&) {
                 replace_in_jhr(f, "-0500", "-05:0");
               },
               "is not an optional sign and 4 digits"},
        Damage{"TraceMalformed",
               [](JamFixture& f, const JamTestArea&) {
                 // Still 14 digits, but month 13: the date's ranges are checked, not only its
                 // shape.
                 replace_in_jhr(f, "20240301123000", "20241301123000");
               },
               "is not YYYYMMDDHHMMSS and an address"},
        Damage{"SubjectMissing",
               [](JamFixture& f, const JamTestArea&) {
                 // 505's SUBJECT becomes a second RECEIVERNAME.
                 const size_t at = f.jhr().find("Netmail to a point");
                 // find() gives the start of the data, and the subfield's head begins 8 bytes
                 // before it with the id.
                 JamFixture::put_u16(f.jhr(), at - 8, RECEIVERNAME);
               },
               "has 0 SUBJECT subfields, not exactly one"},
        Damage{"NetmailWithoutDestination",
               [](JamFixture& f, const JamTestArea&) {
                 // The message keeps MSG_TYPENET, which is what makes a destination address
                 // compulsory.
                 JamFixture::put_u16(f.jhr(), f.jhr().find("1:123/456.7") - 8,
                                     OADDRESS);
               },
               "is netmail without a DADDRESS"},
        Damage{"AttachWithoutBit",
               [](JamFixture& f, const JamTestArea&) {
                 // 500's TID line becomes an enclosed file name.
                 JamFixture::put_u16(f.jhr(),
                                     f.jhr().find("TID: hand-built 1") - 8,
                                     ENCLOSEDFILE);
               },
               "names enclosed files without MSG_FILEATTACH"},
        Damage{"EscapedText",
               [](JamFixture& f, const JamTestArea&) {
                 // Writes the whole attribute, so the two bits the message already had are
                 // repeated beside the new one.
                 JamFixture::put_u32(f.jhr(), at_of(f, FIRST) + 52,
                                     MSG_LOCAL | MSG_TYPEECHO | MSG_ESCAPED);
               },
               "text is marked encrypted, compressed or escaped"},
        Damage{"ToCrcWrong",
               [](JamFixture& f, const JamTestArea&) {
                 JamFixture::put_u32(f.jdx(), f.index_offset(NETMAIL),
                                     0x12345678);
               },
               "message 505: ToCRC 0x12345678 is not the CRC of RECEIVERNAME "
               "(0x8EC8AFBE)",
               true},
        Damage{"MsgIdCrcComplemented",
               [](JamFixture& f, const JamTestArea&) {
                 // The complement is what a writer using the common CRC-32 would store:
                 // ~0x95DC42B5 is 0x6A23BD4A. The MSGID string is still intact, so this is only
                 // worth a note.
                 JamFixture::put_u32(f.jhr(), at_of(f, FIRST) + 16,
                                     ~0x95DC42B5u);
               },
               "message 500: MsgIdCRC 0x6A23BD4A is not the CRC of MSGID",
               true},
        Damage{"ReplyCrcWrong",
               [](JamFixture& f, const JamTestArea&) {
                 JamFixture::put_u32(f.jhr(), at_of(f, RELOCATED) + 20, 0);
               },
               "message 503: ReplyCRC 0x00000000 is not the CRC of REPLYID",
               true},
        Damage{"EmptySlotWithToCrc",
               [](JamFixture& f, const JamTestArea&) {
                 // Only the CRC changes. The header offset stays all ones, and that is enough for
                 // the slot to count as empty.
                 JamFixture::put_u32(f.jdx(),
                                     f.index_offset(jam_sample::EMPTY_SLOT), 7);
               },
               "message 502: empty slot with ToCRC 0x00000007", true},
        Damage{"AddInterruptedAfterHeader",
               [](JamFixture& f, const JamTestArea&) {
                 // A header appended for 507 that no index record names yet.
                 const uint32_t from = at_of(f, NETMAIL);
                 const std::string copy = f.jhr().substr(
                     from, 76 + JamFixture::u32(f.jhr(), from + 8));
                 // Taken before the append, so it is the offset of the new record.
                 const size_t at = f.jhr().size();
                 f.jhr() += copy;
                 // 507 is the next free number, as in an add that stopped between writing the
                 // header and writing its index record.
                 JamFixture::put_u32(f.jhr(), at + 48, 507);
               },
               "(message 507) is neither indexed nor deleted", true},
        Damage{"AddInterruptedInHeader",
               [](JamFixture& f, const JamTestArea&) {
                 // 50 bytes are fewer than the 76 of a fixed part, so the tail cannot be a record.
                 // It is noted as unused bytes, since no index record points there.
                 f.jhr() += f.jhr().substr(at_of(f, NETMAIL), 50);
               },
               "bytes nothing refers to", true}),
    CaseName());

}  // namespace
}  // namespace quillet::testing
