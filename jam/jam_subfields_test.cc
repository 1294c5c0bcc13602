/*
 * Checks that a message converted to JAM's header, subfields and text comes back through the
 * interface the same, or changed only in the ways a test spells out. The round-trip tests follow
 * one path: header_of makes a MessageHeader, written converts it, record_of and read_back convert
 * it back in memory, and a second write takes the first result as its previous message to show
 * that nothing moves any more. Some results also go to disk through judged, where a separate
 * reader decodes them, so that a mistake made alike in writing and reading still shows. Other
 * tests start from hand-built records or a sample area.
 */
#include "jam/jam_subfields.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "jam/jam_fields.h"
#include "jam/jam_format_test_support.h"
#include "jam/jam_test_fixture.h"
#include "jam/jam_test_reader.h"
#include "jam/jam_text.h"
#include "msgbase/crc32.h"
#include "testing/test_support.h"

namespace quillet {
namespace {

using testing::JamTestArea;
using testing::JamTestMessage;
using testing::TempDir;

// Both dates are the same stamp, 1 March 2024 12:00:00 (0x5861 is year 44 after 1980, month 3, day
// 1; 0x6000 is hour 12), and the text names the same second. A test that needs a separate arrival
// date or an odd second has to overwrite them.
MessageHeader header_of(const char* from, const char* to, NodeAddress origin,
                        NodeAddress destination) {
  MessageHeader h;
  copy_header_field(h.from, sizeof h.from, from);
  copy_header_field(h.to, sizeof h.to, to);
  copy_header_field(h.subject, sizeof h.subject, "Hello");
  h.origin = origin;
  h.destination = destination;
  h.attributes = ATTR_LOCAL;
  h.date_written = h.date_arrived = DateStamp{0x5861, 0x6000};
  copy_header_field(h.date_text, sizeof h.date_text, "01 Mar 24  12:00:00");
  return h;
}

const NodeAddress HERE{2, 250, 10, 0};
// In an echo area this destination makes a write leave DADDRESS out, so the subfield after
// OADDRESS is SENDERNAME. The tests that index into subfields count on that.
const NodeAddress NOWHERE{0, 0, 0, 0};

// A refusal fails the test through EXPECT_TRUE but still returns m, because ASSERT_TRUE cannot be
// used in a function that returns a value. Checks that follow a refusal therefore look at an
// incomplete message. Cases that expect a refusal call jam_message_from_interface directly.
JamMessage written(const MessageHeader& h, std::string_view control,
                   std::string_view text = "Hi\r",
                   uint32_t type = JAM_MSG_TYPEECHO,
                   const JamRecord* previous = nullptr) {
  JamMessage m;
  std::string why;
  EXPECT_TRUE(
      jam_message_from_interface(h, control, text, {type, previous}, m, why))
      << why;
  return m;
}

// Keeps only what a header record holds. The text and to_crc are left behind, so a read has to be
// given the text separately, as read_back does.
JamRecord record_of(const JamMessage& m) {
  return JamRecord{m.header, m.subfields};
}

// Hands m.text over as the stored text without going through a file, so it tests the conversion
// alone; judged covers the bytes on disk.
JamInterfaceMessage read_back(const JamMessage& m) {
  JamInterfaceMessage out;
  std::string why;
  EXPECT_TRUE(jam_message_to_interface(record_of(m), m.text, out, why)) << why;
  return out;
}

// The message as the independent reader sees it, once written to disk.
JamTestArea judged(const std::vector<JamMessage>& messages) {
  // The area is returned by value, so callers go on checking it after dir has gone out of scope.
  TempDir dir;
  const std::string base = dir.file("area");
  testing::write_jam_area(base, messages);
  return testing::read_jam_test_area(base);
}

// Shows SOH as '|' in failure messages. Both sides of a comparison go through it, so a real '|' in
// the data could not be told from an SOH; test data should not contain one.
std::string readable(std::string s) {
  for (char& c : s) {
    if (c == '\x01') c = '|';
  }
  return s;
}

// ---- control information round trips -----------------------------------------

struct ControlCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters and digits,
  // as GoogleTest requires.
  const char* name;
  // The addresses in the header that is written, before INTL, FMPT and TOPT in the control buffer
  // are applied.
  NodeAddress origin, destination;
  uint32_t type;
  const char* control;
  const char* read;  // what a read gives back; nullptr: the same
  // The addresses a read must show. They differ from the written ones where control lines supply a
  // zone or a point: FMPT 3 turns 2:250/10 into 2:250/10.3.
  NodeAddress read_origin, read_destination;
  // The control lines the independent reader makes of the subfields;
  // nullptr: the read's, without the INTL that JAM does not store.
  const char* judged = nullptr;
};

// Literals are split after \x01 where the next letter is a hex digit: "\x01CHRS" would take the C
// into the escape and give the single byte 0x1C. In FlagsBitsAndTheRest, IMM and DIR become
// attribute bits and only XMA stays in the subfield, so a read gives "FLAGS IMM DIR XMA" while the
// independent reader sees "FLAGS XMA"; that is why the case has its own judged value. In
// IntlGivesTheZones the header's zones are 0 and INTL fills in 2 and 1, after which the line is
// rebuilt with single blanks.
const ControlCase CONTROL_CASES[] = {
    {"ComposerEchomail", HERE, NOWHERE, JAM_MSG_TYPEECHO,
     "\x01MSGID: 2:250/10.0 2a0b1c3d\x01TZUTC: 0100\x01" "CHRS: CP437 2",
     nullptr, HERE, NOWHERE},
    {"ComposerNetmailBetweenZones", HERE, {1, 100, 5, 0}, JAM_MSG_TYPENET,
     "\x01INTL 1:100/5 2:250/10\x01MSGID: 2:250/10.0 2a0b1c3d"
     "\x01REPLY: 1:100/5 0badcafe\x01TZUTC: -0500\x01" "CHRS: UTF-8 4",
     nullptr, HERE, {1, 100, 5, 0}},
    {"KludgesWithLeadingBlanks", HERE, NOWHERE, JAM_MSG_TYPEECHO,
     "\x01  MSGID:   2:250/10 1  \x01 CHRS: CP437 2\t\x01\x01   ",
     "\x01MSGID: 2:250/10 1\x01" "CHRS: CP437 2", HERE, NOWHERE},
    {"IntlWithoutFmptKeepsTheHeadersPoint", {2, 250, 10, 3}, {1, 100, 5, 0},
     JAM_MSG_TYPENET, "\x01INTL 1:100/5 2:250/10", nullptr, {2, 250, 10, 3},
     {1, 100, 5, 0}},
    {"IntlGivesTheZones", {0, 250, 10, 0}, {0, 100, 5, 0}, JAM_MSG_TYPENET,
     "\x01INTL  1:100/5   2:250/10", "\x01INTL 1:100/5 2:250/10", HERE,
     {1, 100, 5, 0}},
    {"IntlOfOtherNodesIsDropped", HERE, {2, 250, 20, 0}, JAM_MSG_TYPENET,
     "\x01INTL 1:1/1 3:3/3\x01MSGID: a 1", "\x01MSGID: a 1", HERE,
     {2, 250, 20, 0}},
    {"FmptAndToptBecomePoints", HERE, {2, 250, 20, 0}, JAM_MSG_TYPENET,
     "\x01" "FMPT 3\x01TOPT 4\x01MSGID: 2:250/10.3 1", "\x01MSGID: 2:250/10.3 1",
     {2, 250, 10, 3}, {2, 250, 20, 4}},
    {"TzutcOfFourAndFiveBytes", HERE, NOWHERE, JAM_MSG_TYPEECHO,
     "\x01TZUTC: 0100\x01TZUTC: +0100\x01TZUTC: -0330", nullptr, HERE,
     NOWHERE},
    {"UnknownKludgesAsTheyStand", HERE, NOWHERE, JAM_MSG_TYPEECHO,
     "\x01X-FOO: bar  baz\x01TID: Quillet 1\x01" "AREA:TEST\x01REPLYTO 2:1/2 X",
     nullptr, HERE, NOWHERE},
    {"MsgidReplyPidComeFirst", HERE, NOWHERE, JAM_MSG_TYPEECHO,
     "\x01" "CHRS: CP866 2\x01PID: Q 1\x01REPLY: b 2\x01MSGID: a 1",
     "\x01MSGID: a 1\x01REPLY: b 2\x01PID: Q 1\x01" "CHRS: CP866 2", HERE,
     NOWHERE},
    {"TwoMsgids", HERE, NOWHERE, JAM_MSG_TYPEECHO,
     "\x01MSGID: a 1\x01MSGID: b 2", nullptr, HERE, NOWHERE},
    {"KeywordsInAnyCase", HERE, NOWHERE, JAM_MSG_TYPEECHO,
     "\x01msgid: a 1\x01Pid: Q", "\x01MSGID: a 1\x01PID: Q", HERE, NOWHERE},
    {"EmptyValuesLeftOut", HERE, NOWHERE, JAM_MSG_TYPEECHO,
     "\x01MSGID:\x01REPLY:  \x01" "FLAGS\x01PID: X", "\x01PID: X", HERE,
     NOWHERE},
    {"FlagsBitsAndTheRest", HERE, NOWHERE, JAM_MSG_TYPENET,
     "\x01MSGID: a 1\x01" "FLAGS XMA IMM  dir", "\x01MSGID: a 1\x01" "FLAGS IMM DIR XMA",
     HERE, NOWHERE, "\x01MSGID: a 1\x01" "FLAGS XMA"},
    {"NotAnEntryBeforeTheFirstSoh", HERE, NOWHERE, JAM_MSG_TYPEECHO,
     "MSGID: a 1", "", HERE, NOWHERE},
};

class JamControlTest : public ::testing::TestWithParam<ControlCase> {};

// Takes each case through a write, a read, a second write over the first and a judgement from
// disk. The later steps use the results of the earlier ones, so the first failure reported is the
// one to look at.
TEST_P(JamControlTest, ReadGivesItBack) {
  const ControlCase& c = GetParam();
  const MessageHeader h = header_of("Ann", "Bob", c.origin, c.destination);
  // The text holds no kludge or foot line, so whatever control information comes back was carried
  // by the header and the subfields.
  const JamMessage m = written(h, c.control, "Hi\r", c.type);
  const JamInterfaceMessage back = read_back(m);
  const std::string expected = c.read != nullptr ? c.read : c.control;
  EXPECT_EQ(readable(back.control), readable(expected));
  EXPECT_EQ(back.text, "Hi\r");
  // Compares field by field, so that a failure names the zone, net, node or point that is wrong.
  for (const NodeAddress* a : {&back.header.origin, &back.header.destination}) {
    const NodeAddress& want =
        a == &back.header.origin ? c.read_origin : c.read_destination;
    EXPECT_EQ(a->zone, want.zone);
    EXPECT_EQ(a->net, want.net);
    EXPECT_EQ(a->node, want.node);
    EXPECT_EQ(a->point, want.point);
  }

  // What the read gave, written again over the stored message, is the
  // same message byte for byte.
  const JamRecord stored = record_of(m);
  // The attribute is compared as well as the subfields, since FLAGS options that became bits are
  // held only there. The read shows them as a FLAGS line, and this write has to turn them into the
  // same bits again.
  const JamMessage again =
      written(back.header, back.control, back.text, c.type, &stored);
  EXPECT_EQ(again.subfields, m.subfields);
  EXPECT_EQ(again.header.attribute, m.header.attribute);

  // And the independent reader finds it sound, with the same control lines
  // (the INTL, which JAM does not store, aside).
  const JamTestArea area = judged({m});
  // Must be ASSERT: messages[0] is used next, and an area that could not be read may hold no
  // message.
  ASSERT_TRUE(area.sound()) << area.report();
  std::string lines;
  for (const std::string& line : area.messages[0].control_lines()) {
    lines += "\x01" + line;
  }
  std::string judged = expected;
  if (c.judged != nullptr) {
    judged = c.judged;
  } else if (judged.rfind("\x01INTL", 0) == 0) {
    // The search starts at 1 to pass the INTL line's own SOH and stop at the next entry. When INTL
    // is the only line, as in IntlWithoutFmptKeepsTheHeadersPoint, there is no next SOH, the whole
    // string is erased, and the reader must find no control lines.
    const size_t next = judged.find('\x01', 1);
    judged.erase(0, next == std::string::npos ? judged.size() : next);
  }
  EXPECT_EQ(readable(lines), readable(judged));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JamControlTest, ::testing::ValuesIn(CONTROL_CASES),
    [](const ::testing::TestParamInfo<ControlCase>& info) {
      return std::string(info.param.name);
    });

// Compares the entire subfield list, so an extra, missing or misplaced subfield fails. There is no
// DADDRESS because this is an echo message to 0:0/0.0, and TZUTC is a subfield of its own after
// PID.
TEST(JamControl, SubfieldsAndCrcsOfAComposedPost) {
  const MessageHeader h = header_of("Ann Sender", "All", HERE, NOWHERE);
  const JamMessage m =
      written(h, "\x01MSGID: 2:250/10 6b27b82e\x01PID: Q\x01TZUTC: 0100",
              "Hi\r");
  const std::vector<JamSubfield> expected = {
      {JAM_OADDRESS, 0, "2:250/10"},    {JAM_SENDERNAME, 0, "Ann Sender"},
      {JAM_RECEIVERNAME, 0, "All"},     {JAM_SUBJECT, 0, "Hello"},
      {JAM_MSGID, 0, "2:250/10 6b27b82e"}, {JAM_PID, 0, "Q"},
      {JAM_TZUTCINFO, 0, "0100"}};
  EXPECT_EQ(m.subfields, expected);
  // The CRC covers the value alone, without "MSGID: ": 8 bytes of address, a blank and 8 hex
  // digits make 17.
  EXPECT_EQ(m.header.msgid_crc, jam_crc32("2:250/10 6b27b82e", 17));
  // Without a REPLY line the CRC field holds JAM_NONE and not 0.
  EXPECT_EQ(m.header.reply_crc, JAM_NONE);
  // The receiver's CRC is taken over the lower-case name, so "All" and "ALL" give the same value
  // to a search.
  EXPECT_EQ(m.to_crc, jam_crc32("all", 3));
  EXPECT_EQ(m.header.attribute, JAM_MSG_LOCAL | JAM_MSG_TYPEECHO);
  EXPECT_EQ(m.header.password_crc, JAM_NONE);
  EXPECT_EQ(m.text, "Hi\r");
  EXPECT_EQ(m.header.txt_len, 3u);
}

// An echo message whose first DADDRESS reads as no address, another program's
// "0:0/0" or bytes that do not parse, followed by one that does: a read
// shows no destination, and a rewrite must not drop the first and so bring
// the second forward, or the next read would show an INTL the first did
// not. Read, written back, read: from then on nothing changes.
TEST(JamRewrite, ADestinationThatReadsAsNoneStaysNone) {
  // The point is tested too: an address that kept only its point would still be shown as a
  // destination.
  auto no_address = [](const NodeAddress& a) {
    return a.zone == 0 && a.net == 0 && a.node == 0 && a.point == 0;
  };
  // The second value needs its length, 4 bytes and the 5 of "0/5.7", because a string built from
  // the bare literal would end at the first NUL. The split after \xf1 keeps the following 0 out of
  // the escape.
  for (const std::string& first :
       {std::string("0:0/0"), std::string("\0\0\x07\xf1" "0/5.7", 9)}) {
    SCOPED_TRACE(readable(first));
    JamRecord stored;
    stored.header.attribute = JAM_MSG_TYPEECHO;
    stored.subfields = {{JAM_OADDRESS, 0, "2:250/10"},
                        {JAM_DADDRESS, 0, first},
                        {JAM_DADDRESS, 0, "1:100/6"},
                        {JAM_SENDERNAME, 0, "Ann"},
                        {JAM_RECEIVERNAME, 0, "All"},
                        {JAM_SUBJECT, 0, "Hi"}};
    JamInterfaceMessage shown;
    std::string why;
    ASSERT_TRUE(jam_message_to_interface(stored, "Text\r", shown, why)) << why;
    EXPECT_TRUE(no_address(shown.header.destination));
    EXPECT_EQ(readable(shown.control), "");

    // The header now says "no destination", which in an echo message would normally mean no
    // DADDRESS. Only the stored record tells the write that a first DADDRESS exists and still
    // reads as what the interface shows, so it must stay first.
    const JamMessage once = written(shown.header, shown.control, shown.text,
                                    JAM_MSG_TYPEECHO, &stored);
    // In the order of a write: the shown DADDRESS in its place, the other
    // one among what the interface does not show.
    const std::vector<JamSubfield>& sf = stored.subfields;
    EXPECT_EQ(once.subfields, (std::vector<JamSubfield>{sf[0], sf[1], sf[3],
                                                        sf[4], sf[5], sf[2]}));
    const JamInterfaceMessage again = read_back(once);
    EXPECT_TRUE(no_address(again.header.destination));
    EXPECT_EQ(again.control, shown.control);
    // The previous message is now the rewritten one, not the original, so equal subfields show
    // that a rewrite of a rewrite changes nothing, including the place of the kept DADDRESS.
    const JamRecord r1 = record_of(once);
    EXPECT_EQ(written(again.header, again.control, again.text,
                      JAM_MSG_TYPEECHO, &r1)
                  .subfields,
              once.subfields);
  }
}

// A text whose last line, without its CR, reads as a foot line, and a Via
// line in the control buffer: the read shows the Via line after that line
// and a CR. The first write already stores what every later write of the
// read stores.
TEST(JamRewrite, ALastLineThatTheFootCompletesSettlesAtOnce) {
  const MessageHeader h = header_of("Ann", "Bob", HERE, NOWHERE);
  // The first two become foot lines once a CR ends them, the third never does. The second write
  // sees that CR because the read adds it before the Via line, so the first write must already act
  // as if it were there: it stores PATH or SEEN-BY as subfields, and for "Plain words" it stores
  // the closing CR. Otherwise the two comparisons at the end would differ.
  for (const char* last : {"\x01PATH: 1/1", "SEEN-BY: 1/1", "Plain words"}) {
    SCOPED_TRACE(readable(last));
    const JamMessage once =
        written(h, "\x01Via 2:250/2 Q", std::string("Body\r") + last);
    const JamInterfaceMessage shown = read_back(once);
    EXPECT_EQ(readable(shown.text),
              readable(std::string("Body\r") + last + "\r\x01Via 2:250/2 Q\r"));
    const JamRecord r1 = record_of(once);
    const JamMessage twice = written(shown.header, shown.control, shown.text,
                                     JAM_MSG_TYPEECHO, &r1);
    EXPECT_EQ(twice.subfields, once.subfields);
    EXPECT_EQ(twice.text, once.text);
  }
}

// Index 1 is whatever follows OADDRESS. Netmail always states a destination, even as "0:0/0"; an
// echo message goes straight on to the sender's name.
TEST(JamControl, NetmailGetsADestinationEvenWhenZero) {
  const MessageHeader h = header_of("Ann", "Bob", HERE, NOWHERE);
  EXPECT_EQ(written(h, "", "", JAM_MSG_TYPENET).subfields[1],
            (JamSubfield{JAM_DADDRESS, 0, "0:0/0"}));
  EXPECT_EQ(written(h, "", "", JAM_MSG_TYPEECHO).subfields[1].lo_id,
            JAM_SENDERNAME);
}

// The limits count different things: for MSGID and PID only the value, for an unknown line the
// whole line, so "X-LONG: " with 250 x's is 8 + 250 = 258 bytes. These are new messages; a rewrite
// may keep an unusual TZUTC that is already stored, as KeepsWhatTheInterfaceDoesNotShow checks.
TEST(JamControl, ValuesTooLongOrWrongAreRefusedWithTheReason) {
  const MessageHeader h = header_of("Ann", "Bob", HERE, NOWHERE);
  const struct {
    std::string control;
    const char* reason;
  } cases[] = {
      {"\x01MSGID: " + std::string(101, 'a'), "holds 101 bytes where JAM allows 100"},
      {"\x01PID: " + std::string(41, 'p'), "holds 41 bytes where JAM allows 40"},
      {"\x01X-LONG: " + std::string(250, 'x'), "holds 258 bytes where JAM allows 255"},
      {"\x01TZUTC: 1 hour", "gives no offset of the form [+|-]HHMM"},
      {"\x01TZUTC: 01000", "gives no offset"},
  };
  for (const auto& c : cases) {
    JamMessage m;
    std::string why;
    EXPECT_FALSE(jam_message_from_interface(h, c.control, "", {}, m, why));
    // Looks for a part of the reason only, so the wording around it may change without breaking
    // the test.
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
  JamMessage m;
  std::string why;
  // The limit itself is allowed: 100 bytes pass where 101 are refused.
  EXPECT_TRUE(jam_message_from_interface(
      h, "\x01MSGID: " + std::string(100, 'a'), "", {}, m, why));
}

// ---- the header ----------------------------------------------------------------

TEST(JamHeader, NamesSubjectAndTheirLimits) {
  MessageHeader h = header_of("", "", HERE, NOWHERE);
  // Fills the whole field, so a writer that relied on a NUL would run on into the next field. All
  // 36 bytes are stored, but a read returns 35 because the interface's field then needs its last
  // byte for the NUL.
  std::memset(h.from, 'F', sizeof h.from);  // 36 bytes, no NUL
  copy_header_field(h.to, sizeof h.to, "To\x07" "Bell");
  std::memset(h.subject, 'S', sizeof h.subject);
  const JamMessage m = written(h, "");
  EXPECT_EQ(m.subfields[1], (JamSubfield{JAM_SENDERNAME, 0, std::string(36, 'F')}));
  EXPECT_EQ(m.subfields[3], (JamSubfield{JAM_SUBJECT, 0, std::string(72, 'S')}));
  const JamInterfaceMessage back = read_back(m);
  // As every store gives them back: 35 and 71 bytes, controls as blanks.
  EXPECT_EQ(std::string(back.header.from), std::string(35, 'F'));
  EXPECT_EQ(std::string(back.header.to), "To Bell");
  EXPECT_EQ(std::string(back.header.subject), std::string(71, 'S'));
  // An empty name is still one subfield: readers look for RECEIVERNAME.
  const JamMessage empty = written(header_of("", "", HERE, NOWHERE), "");
  EXPECT_EQ(empty.subfields[2], (JamSubfield{JAM_RECEIVERNAME, 0, ""}));
  // An empty receiver has no CRC: the value is JAM_NONE, as for a missing MSGID or REPLY.
  EXPECT_EQ(empty.to_crc, JAM_NONE);
}

TEST(JamHeader, AttributeBitsBothWays) {
  const struct {
    uint32_t interface_bits;
    uint32_t jam_bits;
  } pairs[] = {
      {0x0001, JAM_MSG_PRIVATE},    {0x0002, JAM_MSG_CRASH},
      {0x0004, JAM_MSG_READ},       {0x0008, JAM_MSG_SENT},
      {0x0010, JAM_MSG_FILEATTACH}, {0x0020, JAM_MSG_INTRANSIT},
      {0x0040, JAM_MSG_ORPHAN},     {0x0080, JAM_MSG_KILLSENT},
      {0x0100, JAM_MSG_LOCAL},      {0x0200, JAM_MSG_HOLD},
      {0x0800, JAM_MSG_FILEREQUEST}, {0x1000, JAM_MSG_RECEIPTREQ},
      {0x4000, JAM_MSG_CONFIRMREQ},
  };
  // Each pair is tested in both directions, so two bits that were swapped in only one of the
  // conversions would be caught.
  for (const auto& p : pairs) {
    EXPECT_EQ(jam_attribute_from_interface(p.interface_bits), p.jam_bits);
    EXPECT_EQ(jam_attribute_to_interface(p.jam_bits), p.interface_bits);
  }
  // No JAM bit for these; the high-water-mark message's 0x10D goes through.
  EXPECT_EQ(jam_attribute_from_interface(0x2400 | 0x8000 | 0x10000), 0u);
  // 0x10D is 0x100 + 0x8 + 0x4 + 0x1, that is local, sent, read and private. Each has a pair in
  // the table above, so nothing is lost on the way.
  EXPECT_EQ(jam_attribute_to_interface(jam_attribute_from_interface(0x10D)),
            0x10Du);
  // These JAM bits have no counterpart among the interface's attributes. The immediate bit is
  // shown as a FLAGS option instead; the type and deleted bits are not shown in the attributes at
  // all.
  EXPECT_EQ(jam_attribute_to_interface(JAM_MSG_IMMEDIATE | JAM_MSG_TYPEECHO |
                                       JAM_MSG_DELETED),
            0u);
}

// Follows FLAGS options through the three places they can live: interface attributes, JAM bits and
// the FLAGS subfield. An option must come back from exactly one of them, or it would be doubled or
// lost on the next write.
TEST(JamHeader, FlagsOptionsWithBits) {
  const MessageHeader h = header_of("Ann", "Bob", HERE, {2, 250, 20, 0});
  const JamMessage m = written(
      h, "\x01" "FLAGS PVT IMM KFS TFS LOK FPU A/S DIR CFM XMA HUB", "",
      JAM_MSG_TYPENET);
  // LOCAL comes from the header and TYPENET from the context; the other nine bits come from the
  // options. XMA and HUB have no bit and are all that remains for the subfield.
  EXPECT_EQ(m.header.attribute,
            JAM_MSG_LOCAL | JAM_MSG_TYPENET | JAM_MSG_PRIVATE |
                JAM_MSG_IMMEDIATE | JAM_MSG_KILLFILE | JAM_MSG_TRUNCFILE |
                JAM_MSG_LOCKED | JAM_MSG_FPU | JAM_MSG_ARCHIVESENT |
                JAM_MSG_DIRECT | JAM_MSG_CONFIRMREQ);
  EXPECT_EQ(m.subfields.back(), (JamSubfield{JAM_FLAGS, 0, "XMA HUB"}));
  const JamInterfaceMessage back = read_back(m);
  // PVT and CFM have interface attributes (CFM is 0x4000), so they are shown there and left out of
  // the FLAGS line. The other bits are listed in a fixed order, not the order written: DIR came
  // after A/S and now follows IMM. The stored rest comes last.
  EXPECT_EQ(back.header.attributes, ATTR_LOCAL | ATTR_PRIVATE | 0x4000u);
  EXPECT_EQ(readable(back.control), "|FLAGS IMM DIR KFS TFS LOK FPU A/S XMA HUB");

  // Another program's FLAGS with an option it also could have set as a bit,
  // and a bit set with no FLAGS subfield at all.
  JamRecord foreign{m.header, {{JAM_FLAGS, 0, "RRQ ZON"}}};
  // Replaces all the bits, so RRQ is known only from the subfield. The read moves it to the
  // attribute 0x1000 and takes it out of the line, while DIR, known only as a bit, is put in front
  // of ZON.
  foreign.header.attribute = JAM_MSG_DIRECT;
  JamInterfaceMessage out;
  std::string why;
  ASSERT_TRUE(jam_message_to_interface(foreign, "", out, why));
  EXPECT_EQ(out.header.attributes, 0x1000u);
  EXPECT_EQ(readable(out.control), "|FLAGS DIR ZON");
  foreign.subfields.clear();
  ASSERT_TRUE(jam_message_to_interface(foreign, "", out, why));
  EXPECT_EQ(readable(out.control), "|FLAGS DIR");
}

TEST(JamHeader, DatesAndReplyLinks) {
  MessageHeader h = header_of("Ann", "Bob", HERE, NOWHERE);
  // 5 March 1992 14:07:09: the stamp holds 14:07:08, the text the second.
  h.date_written = DateStamp{0x1865, 0x70E4};
  copy_header_field(h.date_text, sizeof h.date_text, "05 Mar 92  14:07:09");
  h.date_arrived = DateStamp{0x1866, 0x0000};  // the next day
  h.reply_to = 41;
  // JAM's header holds only the first reply. The second one, 44, is not stored anywhere in this
  // message, so a read gives 0 for it.
  h.replies[0] = 43;
  h.replies[1] = 44;
  const JamMessage m = written(h, "");
  // Ends in the odd second 9, which the two-second stamp cannot hold; the write takes it from the
  // date text because that names the same time otherwise. On the read the stamp is 0x70E4 again
  // (14:07:08) and the text still says 09.
  EXPECT_EQ(m.header.date_written, 699804429u);  // 1992-03-05 14:07:09
  EXPECT_EQ(m.header.date_processed, 699840000u);
  EXPECT_EQ(m.header.date_received, 0u);
  EXPECT_EQ(m.header.reply_to, 41u);
  EXPECT_EQ(m.header.reply_1st, 43u);
  EXPECT_EQ(m.header.reply_next, 0u);

  const JamInterfaceMessage back = read_back(m);
  EXPECT_EQ(back.header.date_written.date, 0x1865);
  EXPECT_EQ(back.header.date_written.time, 0x70E4);
  EXPECT_EQ(back.header.date_arrived.date, 0x1866);
  EXPECT_EQ(std::string(back.header.date_text), "05 Mar 92  14:07:09");
  EXPECT_EQ(back.header.reply_to, 41u);
  EXPECT_EQ(back.header.replies[0], 43u);
  EXPECT_EQ(back.header.replies[1], 0u);

  // A post arrives when it is written: DateProcessed stays 0 for a tosser.
  h.date_arrived = h.date_written;
  const JamMessage post = written(h, "");
  // The equality of the two interface dates is what is recorded, as 0. A read turns 0 back into
  // the written date, so the interface sees no difference.
  EXPECT_EQ(post.header.date_processed, 0u);
  EXPECT_EQ(read_back(post).header.date_arrived.time, 0x70E4);
}

// An impossible or unrepresentable date becomes 0 on the way to JAM, and a JAM date before 1980
// becomes an empty stamp and an empty text. No date is moved to the nearest valid one, so 30
// February does not turn into 1 March.
TEST(JamHeader, DateConversions) {
  EXPECT_EQ(jam_date_from_stamp(DateStamp{0x0021, 0}), 315532800u);  // 1980
  EXPECT_EQ(jam_date_from_stamp(DateStamp{0, 0}), 0u);
  EXPECT_EQ(jam_date_from_stamp(DateStamp{0x0040, 0}), 0u);  // day 0
  EXPECT_EQ(jam_date_from_stamp(DateStamp{0x005E, 0}), 0u);  // 30 February
  EXPECT_EQ(jam_date_from_stamp(DateStamp{0x0021, 0xC000}), 0u);  // 24:00
  EXPECT_EQ(jam_date_from_stamp(DateStamp{0x0021, 0x001E}), 0u);  // 60 s
  // After 2106 no JAM date holds it.
  EXPECT_EQ(jam_date_from_stamp(DateStamp{0xFE21, 0}), 0u);
  const DateStamp leap = jam_date_to_stamp(951782400);  // 2000-02-29
  // The year field counts from 1980, so 2000 is 20. The year 2000 is a leap year although it
  // divides by 100, which a shortened leap rule would get wrong.
  EXPECT_EQ(leap.date, (20 << 9) | (2 << 5) | 29);
  // The largest JAM date falls in 2106, within the stamp's range, which reaches 2107. The lower
  // end is tighter: 315532799 is one second before 1980 and gives 0.
  EXPECT_EQ(jam_date_to_stamp(0xFFFFFFFFu).date >> 9, 2106 - 1980);
  EXPECT_EQ(jam_date_to_stamp(315532799).date, 0);  // 1979
  EXPECT_EQ(jam_date_to_stamp(0).date, 0);
  char text[20];
  jam_date_text(0xFFFFFFFFu, text);
  EXPECT_STREQ(text, "07 Feb 06  06:28:15");
  jam_date_text(100, text);
  EXPECT_STREQ(text, "");
  // The composer's form, as the C library writes it (a JAM date counts
  // local time as if it were UTC), across the dates JAM can hold from 1980
  // on.
  for (uint64_t date = 315532800; date <= 0xFFFFFFFFu; date += 86400 * 41 + 3671) {
    // The step of 41 days and 3671 seconds moves the day, month, hour, minute and second each
    // time, so the samples do not repeat one time of day. The counter has 64 bits because a 32-bit
    // one would wrap past 0xFFFFFFFF and the loop would not end.
    const std::time_t seconds = static_cast<std::time_t>(date);
    std::tm utc{};
    ASSERT_NE(gmtime_r(&seconds, &utc), nullptr);
    char expected[20];
    // The form is 19 characters with two blanks between date and time, which with the NUL fills
    // the 20-byte buffer exactly.
    ASSERT_EQ(std::strftime(expected, sizeof expected, "%d %b %y  %H:%M:%S", &utc),
              19u);
    jam_date_text(static_cast<uint32_t>(date), text);
    ASSERT_STREQ(text, expected) << date;
  }
  // CalendarTime counts years from 1900 and months from 0, so this is 1 March 2024, 11:00. That is
  // one hour before 1709294400, the noon used in other tests here.
  CalendarTime t;
  t.year = 124;
  t.month = 2;
  t.day = 1;
  t.hour = 11;
  EXPECT_EQ(jam_date_from_calendar(t), 1709290800u);
  // Every valid stamp comes back as it was.
  for (uint16_t date : {0x0021, 0x1865, 0x5861, 0xFC27}) {
    // 0xBF7D is 23:59:58, the last time a stamp can hold. With 0xFC27, 7 January 2106, it still
    // lies below the largest JAM date, so all twelve pairs can come back unchanged.
    for (uint16_t time : {0x0000, 0x70E4, 0xBF7D}) {
      const DateStamp back = jam_date_to_stamp(jam_date_from_stamp({date, time}));
      EXPECT_EQ(back.date, date);
      EXPECT_EQ(back.time, time);
    }
  }
}

// ---- text ------------------------------------------------------------------

TEST(JamText, EveryLineEndBecomesOneCr) {
  // Only CR LF in that order counts as one line end. In "a\r\r\nb" the first CR stands alone and
  // the pair follows, which gives two; LF CR is also two, so an empty line appears.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},           {"plain", "plain"},   {"a\rb\r", "a\rb\r"},
      {"a\r\nb\r\n", "a\rb\r"}, {"a\nb\n", "a\rb\r"}, {"\n\n", "\r\r"},
      {"a\r\r\nb", "a\r\rb"},   {"\r\n", "\r"},         {"a\n\rb", "a\r\rb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jam_text_with_cr(c.in), c.out) << c.in;
  }
}

TEST(JamText, LineEndsKludgesAtTheHeadAndFootLines) {
  const MessageHeader h = header_of("Ann", "Bob", HERE, NOWHERE);
  const std::string text =
      "\x01" "CHRS: CP437 2\r\x01TID: x\rHello\r\nthere\nyou\r"
      "--- Q\r * Origin: Q (2:250/10)\r"
      "SEEN-BY: 250/10 20\rSEEN-BY: 251/1\r\x01PATH: 250/10\r";
  const JamMessage m = written(h, "\x01MSGID: a 1", text);
  // The kludge lines at the head and the foot lines have left the text for subfields. Only what a
  // person reads stays, with the tear line and origin line counted as text.
  EXPECT_EQ(m.text, "Hello\rthere\ryou\r--- Q\r * Origin: Q (2:250/10)\r");
  // Skips OADDRESS and the two names and subject, which other tests cover. The last six show the
  // order: MSGID from the control buffer, then the lines from the head of the text, then the foot
  // lines.
  const std::vector<JamSubfield> tail(m.subfields.end() - 6, m.subfields.end());
  EXPECT_EQ(tail, (std::vector<JamSubfield>{
                      {JAM_MSGID, 0, "a 1"},
                      {JAM_FTSKLUDGE, 0, "CHRS: CP437 2"},
                      {JAM_FTSKLUDGE, 0, "TID: x"},
                      {JAM_SEENBY2D, 0, "250/10 20"},
                      {JAM_SEENBY2D, 0, "251/1"},
                      {JAM_PATH2D, 0, "250/10"}}));
  const JamInterfaceMessage back = read_back(m);
  // The lines that stood at the head of the text come back as control information and not as text,
  // so this message changes shape once. The foot lines do return to the text.
  EXPECT_EQ(readable(back.control), "|MSGID: a 1|CHRS: CP437 2|TID: x");
  EXPECT_EQ(back.text,
            "Hello\rthere\ryou\r--- Q\r * Origin: Q (2:250/10)\r"
            "SEEN-BY: 250/10 20\rSEEN-BY: 251/1\r\x01PATH: 250/10\r");
  const JamTestArea area = judged({m});
  EXPECT_TRUE(area.sound()) << area.report();
}

// Lines are taken from the end of the text, and only while rebuilding them gives the same bytes.
// They are rebuilt as SEEN-BY, PATH, Via, each with one blank after the keyword and a CR at the
// end, so any other form must stay in the text.
TEST(JamText, FootLinesTakenOnlyWhereTheReadRebuildsThem) {
  const struct {
    const char* text;
    size_t taken;
  } cases[] = {
      {"Body\rSEEN-BY: 1/1\r\x01PATH: 1/1\r\x01Via 2:250/1 @20240301.123000\r"
       "\x01Via 2:250/2 @20240301.123100 Q 1.0\r", 4},
      {"Body\r\x01PATH: 1/1\rSEEN-BY: 1/1\r", 1},  // SEEN-BY after PATH
      {"Body\rSEEN-BY:  1/1\r", 0},                  // two blanks
      {"Body\rSEEN-BY: 1/1", 0},                     // no CR at its end
      {"Body\rSEEN-BY:\r", 0},
      {"SEEN-BY: 1/1\r", 1},
      {"Body\r\x01Via x\r", 1},
  };
  for (const auto& c : cases) {
    // A copy, because jam_take_foot_lines shortens the string it is given. The remaining text
    // followed by the rebuilt lines must equal the input, whatever number was taken. For PATH
    // before SEEN-BY only the last line is taken; taking both would bring them back in the other
    // order.
    std::string text = c.text;
    const std::vector<JamSubfield> foot = jam_take_foot_lines(text);
    EXPECT_EQ(foot.size(), c.taken) << readable(c.text);
    EXPECT_EQ(text + jam_foot_lines(foot), c.text) << readable(c.text);
  }
  std::string text = "B\r\x01Via 2:250/1 @20240301.123000\r";
  const std::vector<JamSubfield> foot = jam_take_foot_lines(text);
  ASSERT_EQ(foot.size(), 1u);
  // The write puts the 14 digits of date and time directly before the address, while the read also
  // accepts a blank between them and a domain after the address.
  EXPECT_EQ(foot[0], (JamSubfield{JAM_TRACE, 0, "202403011230002:250/1"}));
  EXPECT_EQ(jam_via_of_trace("20240301123000 2:250/1@fidonet"),
            "2:250/1@fidonet @20240301.123000");
  // An empty result means that no conversion was made. It is given here for the year 1991, for
  // month 13 and, in the other direction, for minute 60.
  EXPECT_EQ(jam_via_of_trace("19910301123000 2:250/1"), "");
  EXPECT_EQ(jam_via_of_trace("20241301123000 2:250/1"), "");
  EXPECT_EQ(jam_trace_of_via("2:250/1 @20240301.126000"), "");
}

TEST(JamText, AForeignTextWithKludgesOrEscapes) {
  JamRecord r;
  r.subfields = {{JAM_SENDERNAME, 0, "X"}, {JAM_MSGID, 0, "a 1"}};
  JamInterfaceMessage out;
  std::string why;
  ASSERT_TRUE(jam_message_to_interface(
      r, "\x01" "CHRS: LATIN-1 2\r\n\x01INTL 1:1/1 2:2/2\r\nBody\r\nend", out,
      why));
  // The INTL found in the text is passed on as it stands, after the lines that come from
  // subfields. The blank-free text that remains has its CR LF turned into CR.
  EXPECT_EQ(readable(out.control), "|MSGID: a 1|CHRS: LATIN-1 2|INTL 1:1/1 2:2/2");
  EXPECT_EQ(out.text, "Body\rend");

  // A text that does not start with a kludge line keeps its blank line.
  ASSERT_TRUE(jam_message_to_interface(r, "\rBody\r\x01X: y\r", out, why));
  EXPECT_EQ(out.text, "\rBody\r\x01X: y\r");

  // As bytes the text is Gr\FC\df\\\x and a CR. Backslash and two hex digits, in either case, give
  // one byte; a doubled backslash gives one; and \x, followed by no hex digits, stays as it is.
  // The two backslashes in the result come from those last two rules.
  r.header.attribute = JAM_MSG_ESCAPED;
  ASSERT_TRUE(jam_message_to_interface(r, "Gr\\FC\\df\\\\\\x\r", out, why));
  EXPECT_EQ(out.text, "Gr\xFC\xDF\\\\x\r");
  r.header.attribute = JAM_MSG_COMPRESS;
  EXPECT_FALSE(jam_message_to_interface(r, "x", out, why));
  EXPECT_NE(why.find("compressed"), std::string::npos);
}

// A read of the header alone gives what a whole read gives, but the text:
// its length is the length the whole read's text has. One header, control
// buffer and why are used for every case, as a walk uses them.
TEST(JamText, AHeaderReadGivesAWholeReadLessTheText) {
  struct Case {
    const char* what;
    uint32_t attribute;
    std::vector<JamSubfield> extra;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"plain", 0, {}, "Body\rend\r"},
      {"LF line ends", 0, {}, "Body\r\nend\n"},
      {"kludges at the head", 0, {}, "\x01" "CHRS: LATIN-1 2\r\x01INTL 1:1/1 2:2/2\rBody"},
      {"escaped", JAM_MSG_ESCAPED, {}, "Gr\\FC\\df\r"},
      {"foot lines after a text without a last CR", 0,
       {{JAM_SEENBY2D, 0, "250/10 20"}, {JAM_PATH2D, 0, "250/10"}}, "Body"},
      {"foot lines alone", 0, {{JAM_PATH2D, 0, "250/10"}}, ""},
      {"a Via line of each kind", 0,
       {{JAM_TRACE, 0, "20240301123000 2:250/1"},
        {JAM_FTSKLUDGE, 0, "Via 2:250/10 @20240301.120000 Quillet"}},
       "x\r"},
      {"a bit only FLAGS carries", JAM_MSG_IMMEDIATE, {{JAM_FLAGS, 0, "XMA"}}, "x\r"},
      {"no control at all", 0, {}, ""},
  };
  MessageHeader header;
  // A header read that appended to the buffer, or left it alone when there is nothing to show,
  // would leave some of these bytes behind.
  std::string control = std::string(600, 'z');  // left from a longer message
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JamRecord r;
    r.header.attribute = c.attribute;
    r.header.date_written = 1709294400;
    r.subfields = {{JAM_OADDRESS, 0, "2:250/10"}, {JAM_DADDRESS, 0, "1:1/2"},
                   {JAM_SENDERNAME, 0, "Ann"}, {JAM_SUBJECT, 0, "Hi"}};
    if (std::string_view(c.what) != "no control at all") {
      r.subfields.push_back({JAM_MSGID, 0, "2:250/10 1"});
    } else {
      // With both addresses in zone 2 and no MSGID added, the control information is empty. As the
      // last case it also shows that the lines of the case before are cleared away.
      r.subfields[1].data = "2:1/2";  // one zone: no INTL is made
    }
    r.subfields.insert(r.subfields.end(), c.extra.begin(), c.extra.end());
    JamInterfaceMessage whole;
    std::string why;
    ASSERT_TRUE(jam_message_to_interface(r, c.stored, whole, why)) << why;
    uint32_t length = 0;
    ASSERT_TRUE(jam_header_read_to_interface(r, c.stored, header, control,
                                             length, why))
        << why;
    EXPECT_EQ(readable(control), readable(whole.control));
    // The length has to allow for each conversion: "Body\r\nend\n" is 10 bytes stored and 9 as CR
    // text, and an escaped \FC counts as one byte instead of three.
    EXPECT_EQ(length, whole.text.size());
    // The cases with foot subfields do make foot lines.
    if (!c.extra.empty() && c.extra[0].lo_id != JAM_FLAGS) {
      EXPECT_GT(whole.text.size(), c.stored.size());
    }
    // Compares the encoded form, so padding between fields plays no part. Because header is
    // reused, a field that the header read failed to set would keep the last case's value and
    // could differ here.
    uint8_t a[MESSAGE_HEADER_SIZE], b[MESSAGE_HEADER_SIZE];
    encode_message_header(header, a);
    encode_message_header(whole.header, b);
    EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
  }
  JamRecord compressed;
  compressed.header.attribute = JAM_MSG_COMPRESS;
  uint32_t length = 0;
  std::string why;
  EXPECT_FALSE(jam_header_read_to_interface(compressed, "x", header, control,
                                            length, why));
  EXPECT_NE(why.find("compressed"), std::string::npos);
}

// ---- rewrites keep what the interface does not show ------------------------------

TEST(JamRewrite, KeepsWhatTheInterfaceDoesNotShow) {
  JamRecord stored;
  JamFixedHeader& h = stored.header;
  h.times_read = 3;
  h.reply_next = 77;
  h.date_written = 1709294401;  // an odd second
  h.date_received = 1709380800;
  h.date_processed = 1709298600;
  h.attribute2 = 9;
  h.password_crc = 0x12345678;
  h.cost = 5;
  h.msgid_crc = 0xDEADBEEF;  // another program's CRC of the same MSGID
  // 0x04000000 stands for a bit that is neither named here nor known to the interface, so it must
  // survive the rewrite. JAM_MSG_ESCAPED is the exception: it describes the stored text, which is
  // replaced.
  h.attribute = JAM_MSG_TYPEECHO | JAM_MSG_GATE | JAM_MSG_NODISP |
                JAM_MSG_ESCAPED | 0x04000000u | JAM_MSG_READ;
  const std::string long_name(60, 'N');
  stored.subfields = {
      {JAM_OADDRESS, 0, "2:250/10@fidonet"},
      {JAM_SENDERNAME, 0, long_name},
      {JAM_RECEIVERNAME, 0, "All"},
      {JAM_SUBJECT, 0, "Subject"},
      {JAM_MSGID, 0, "2:250/10 1"},
      {JAM_TZUTCINFO, 0, "1"},  // no offset, written by another program
      {JAM_FTSKLUDGE, 1, "HiID one"},
      {4711, 0, "unknown"},
      {JAM_ENCLOSEDFILE, 0, "/tmp/x"},
      {JAM_EMBINDAT, 0, std::string("\0\1\2", 3)},
      {JAM_DADDRESS, 0, "1:1/1"},
      {JAM_DADDRESS, 0, "1:1/2"},
      {JAM_FTSKLUDGE, 0, "LINE\rBREAK"},
      {JAM_TRACE, 0, "20240301123000 2:250/1"},
  };
  JamInterfaceMessage shown;
  std::string why;
  ASSERT_TRUE(jam_message_to_interface(stored, "Text\r", shown, why));
  EXPECT_EQ(std::string(shown.header.from), std::string(35, 'N'));
  // The first DADDRESS is in another zone: the INTL that the interface's
  // other stores would show.
  EXPECT_EQ(readable(shown.control),
            "|INTL 1:1/1 2:250/10|MSGID: 2:250/10 1|TZUTC: 1");
  // The Via line is made from the TRACE subfield, so the text written back below is longer than
  // the stored one and has to be taken apart again.
  EXPECT_EQ(shown.text, "Text\r\x01Via 2:250/1 @20240301.123000\r");

  // Marked private through the interface, everything else as read.
  shown.header.attributes |= ATTR_PRIVATE;
  JamMessage m;
  // The context says netmail although the stored message is echomail. The type of the stored
  // message wins, as the attribute check below shows.
  ASSERT_TRUE(jam_message_from_interface(shown.header, shown.control,
                                         shown.text, {JAM_MSG_TYPENET, &stored},
                                         m, why))
      << why;
  EXPECT_EQ(m.header.times_read, 3u);
  EXPECT_EQ(m.header.reply_next, 77u);
  EXPECT_EQ(m.header.date_written, 1709294401u);
  EXPECT_EQ(m.header.date_received, 1709380800u);
  EXPECT_EQ(m.header.date_processed, 1709298600u);
  EXPECT_EQ(m.header.attribute2, 9u);
  EXPECT_EQ(m.header.password_crc, 0x12345678u);
  EXPECT_EQ(m.header.cost, 5u);
  // The MSGID is unchanged, so its stored CRC stays even though it does not match the value;
  // computing it again would alter a field nobody touched.
  EXPECT_EQ(m.header.msgid_crc, 0xDEADBEEFu);
  // The type and the bits the interface does not know stay; the text is
  // written plain, so not escaped.
  EXPECT_EQ(m.header.attribute, JAM_MSG_TYPEECHO | JAM_MSG_GATE |
                                    JAM_MSG_NODISP | 0x04000000u |
                                    JAM_MSG_READ | JAM_MSG_PRIVATE);
  std::vector<JamSubfield> expected = stored.subfields;
  // The order of a write, the stored bytes of each shown one kept.
  expected = {stored.subfields[0],  stored.subfields[10], stored.subfields[1],
              stored.subfields[2],  stored.subfields[3],  stored.subfields[4],
              stored.subfields[5],  stored.subfields[13], stored.subfields[6],
              stored.subfields[7],  stored.subfields[8],  stored.subfields[9],
              stored.subfields[11], stored.subfields[12]};
  // The first DADDRESS (10) moves up behind OADDRESS, and TRACE (13) goes before the kept
  // subfields, which follow in their stored order: 6 to 9, 11 and 12. The 60-byte name and the
  // address with @fidonet keep their full bytes, because reading them gives just what the
  // interface handed back.
  EXPECT_EQ(m.subfields, expected);
  EXPECT_EQ(m.text, "Text\r");

  // A name changed through the interface replaces the stored one.
  copy_header_field(shown.header.from, sizeof shown.header.from, "Other");
  ASSERT_TRUE(jam_message_from_interface(shown.header, shown.control,
                                         shown.text, {0, &stored}, m, why));
  // Keeping stored bytes depends on the value being unchanged: the 60-byte name is now gone
  // entirely, not merged with the new one. Index 2 is the sender because OADDRESS and DADDRESS
  // come first.
  EXPECT_EQ(m.subfields[2], (JamSubfield{JAM_SENDERNAME, 0, "Other"}));
}

// ---- against the independent builder -----------------------------------------------

TEST(JamOracle, ReadsTheSampleArea) {
  testing::JamFixture f = testing::jam_sample_area();
  std::string& jhr = f.jhr();
  // Finds a message as a store would: the index record lies at (number - BASE) records into .jdx,
  // its hdr_offset leads to the header in .jhr, and TxtOffset and TxtLen cut the text out of .jdt.
  // The header decoder returns the reason for a failure, so an empty string means success. The
  // lambda refers to f and jhr, which must outlive it.
  auto read = [&](uint32_t number) {
    const uint8_t* jdx = reinterpret_cast<const uint8_t*>(f.jdx().data());
    JamIndexRecord index;
    decode_jam_index_record(
        jdx + (number - testing::jam_sample::BASE) * JAM_INDEX_RECORD_SIZE,
        index);
    JamRecord record;
    EXPECT_TRUE(decode_jam_header_record(
                    reinterpret_cast<const uint8_t*>(jhr.data()), jhr.size(),
                    index.hdr_offset, number, f.jdt().size(), record)
                    .empty());
    JamInterfaceMessage out;
    std::string why;
    EXPECT_TRUE(jam_message_to_interface(
        record,
        std::string_view(f.jdt()).substr(record.header.txt_offset,
                                         record.header.txt_len),
        out, why));
    return out;
  };

  const JamInterfaceMessage first = read(testing::jam_sample::FIRST);
  EXPECT_STREQ(first.header.from, "Alice Sender");
  EXPECT_STREQ(first.header.to, "All");
  EXPECT_STREQ(first.header.subject, "Fixture greetings");
  EXPECT_EQ(first.header.origin.net, 250);
  EXPECT_EQ(first.header.attributes, ATTR_LOCAL);
  // The links must agree from both ends: this message names the other as its first reply, and the
  // check on reply_to below finds the way back.
  EXPECT_EQ(first.header.replies[0], testing::jam_sample::RELOCATED);
  EXPECT_STREQ(first.header.date_text, "01 Mar 24  12:00:00");
  EXPECT_EQ(first.header.date_written.date, 0x5861);
  EXPECT_EQ(first.header.date_written.time, 0x6000);
  EXPECT_EQ(readable(first.control),
            "|MSGID: 2:250/10 6b27b82e|PID: Quillet 2.3.0|CHRS: CP437 2"
            "|TID: hand-built 1|TZUTC: 0100");
  EXPECT_EQ(first.text.substr(0, 12), "Hello, JAM.\r");

  const JamInterfaceMessage reply = read(testing::jam_sample::RELOCATED);
  EXPECT_EQ(reply.header.reply_to, testing::jam_sample::FIRST);
  EXPECT_EQ(readable(reply.control),
            "|MSGID: 2:250/20 1a2b3c4d|REPLY: 2:250/10 6b27b82e"
            "|CHRS: LATIN-1 2|TZUTC: -0500");
  EXPECT_EQ(reply.text,
            "Gr\xFC\xDF dich, Alice.\r\x01Via 2:250/1 @20240301.123000\r");

  const JamInterfaceMessage netmail = read(testing::jam_sample::NETMAIL);
  EXPECT_EQ(netmail.header.attributes, ATTR_LOCAL | ATTR_PRIVATE);
  EXPECT_EQ(netmail.header.destination.zone, 1);
  EXPECT_EQ(netmail.header.destination.point, 7);
  // The rebuilt INTL leaves out the destination's point 7, which is found only in the header's
  // address. The MSGID keeps its @fidonet, since it is passed on as text and not read as an
  // address.
  EXPECT_EQ(readable(netmail.control),
            "|INTL 1:123/456 2:250/10|MSGID: 2:250/10@fidonet 6b27b831"
            "|CHRS: CP437 2|TZUTC: 0100");

  const JamInterfaceMessage no_text = read(testing::jam_sample::NO_TEXT);
  EXPECT_EQ(no_text.header.attributes, ATTR_RECEIVED);
  EXPECT_EQ(no_text.text, "");
  // Tossed at 13:10, after it was written at 12:00.
  EXPECT_EQ(no_text.header.date_arrived.time, 13 << 11 | 10 << 5);
}

// A message composed the way the composer does it, written and judged.
TEST(JamOracle, AComposedPostPassesTheReader) {
  // The sender has a point and the zones differ, so the INTL line in the control buffer and the
  // header's addresses both describe the message. The header's point must survive, as INTL names
  // only 2:250/10.
  MessageHeader h = header_of("Quillet v2.3", "ALL", {2, 250, 10, 1},
                              {1, 100, 5, 0});
  h.attributes = ATTR_LOCAL | ATTR_PRIVATE;
  const JamMessage m = written(
      h,
      "\x01INTL 1:100/5 2:250/10\x01MSGID: 2:250/10.1 2a0b1c3d"
      "\x01TZUTC: 0100\x01" "CHRS: UTF-8 4",
      "just one line\r\r--- Quillet v2.3\r * Origin: Unknown (2:250/10.1)\r",
      JAM_MSG_TYPENET);
  const JamTestArea area = judged({m});
  ASSERT_TRUE(area.sound()) << area.report();
  // Asks for more than sound(): the reader must have nothing to remark on either, so even a
  // tolerated oddity in a composed post fails.
  EXPECT_TRUE(area.notes.empty()) << area.report();
  const JamTestMessage& r = area.messages[0];
  // The subfield numbers come from the reader's own namespace and not from the JAM_ constants used
  // in writing, so a wrong number on the writing side would not cancel itself out.
  EXPECT_EQ(r.value(testing::jam_test::OADDRESS), "2:250/10.1");
  EXPECT_EQ(r.value(testing::jam_test::DADDRESS), "1:100/5");
  EXPECT_EQ(r.value(testing::jam_test::SENDERNAME), "Quillet v2.3");
  EXPECT_EQ(r.msgid(), "2:250/10.1 2a0b1c3d");
  EXPECT_EQ(r.tzutc(), "0100");
  EXPECT_EQ(r.kludge("CHRS"), "UTF-8 4");
  EXPECT_EQ(r.header.attribute,
            testing::jam_test::MSG_LOCAL | testing::jam_test::MSG_PRIVATE |
                testing::jam_test::MSG_TYPENET);
  // The empty line before the tear line is kept as two CRs in a row; line ends are converted,
  // never merged.
  EXPECT_EQ(r.text, "just one line\r\r--- Quillet v2.3\r"
                    " * Origin: Unknown (2:250/10.1)\r");
}

}  // namespace
}  // namespace quillet
