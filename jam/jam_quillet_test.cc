// The programs on a JAM area: quillet-area creates it, quillet posts into it
// (--jam, and MSGTYPE jam in a configuration file), and the test-side
// reader and quillet-area check both find what the post stored.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "jam/jam_test_fixture.h"
#include "jam/jam_test_reader.h"
#include "testing/test_support.h"

namespace quillet {
namespace {

using testing::ProgramRun;

ProgramRun run(const char* program, const testing::TempDir& dir,
               const std::vector<std::string>& args) {
  testing::ProgramOptions options;
  options.directory = dir.path();
  options.environment = {"TZ=UTC"};
  return testing::run_captured(program, args, dir.path(), options);
}

TEST(JamQuillet, CreatePostListCheck) {
  testing::TempDir dir;
  const std::string name = dir.file("echo");
  ProgramRun created = run(QUILLET_AREA_PROGRAM, dir, {"create", name, "--jam"});
  ASSERT_EQ(created.status, 0) << created.err;
  dir.write("note.txt", "line 1\r\nline 2\n");
  dir.write("post.cfg", "MSGTYPE jam\nCHARSET LATIN-1\n");

  const ProgramRun first = run(
      QUILLET_PROGRAM, dir,
      {"--jam", "-D" + name, "-Cnote.txt", "-F", "Ann Sender", "-T", "Bob Receiver",
       "-J", "First", "-S2:250/10", "-R2:250/20.1", "-O", "Test origin"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const ProgramRun second =
      run(QUILLET_PROGRAM, dir,
          {"-Xpost.cfg", "-D" + name, "-Cnote.txt", "-J", "Second", "-S2:250/10"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;

  const testing::JamTestArea oracle = testing::read_jam_test_area(name);
  ASSERT_TRUE(oracle.sound()) << oracle.report();
  ASSERT_EQ(oracle.live_numbers(), (std::vector<uint32_t>{1, 2}));
  const testing::JamTestMessage& m = *oracle.message(1);
  EXPECT_EQ(m.value_or_empty(testing::jam_test::SENDERNAME), "Ann Sender");
  EXPECT_EQ(m.value_or_empty(testing::jam_test::RECEIVERNAME), "Bob Receiver");
  EXPECT_EQ(m.value_or_empty(testing::jam_test::SUBJECT), "First");
  EXPECT_EQ(m.value_or_empty(testing::jam_test::OADDRESS), "2:250/10");
  ASSERT_TRUE(m.msgid().has_value());
  EXPECT_EQ(m.msgid()->rfind("2:250/10", 0), 0u) << *m.msgid();
  EXPECT_TRUE(m.tzutc().has_value());
  EXPECT_NE(m.header.attribute & testing::jam_test::MSG_TYPEECHO, 0u);
  EXPECT_EQ(m.text,
            "line 1\rline 2\r\r--- Quillet v2.3\r * Origin: Test origin (2:250/10.0)\r");
  EXPECT_NE(*oracle.message(2)->msgid(), *m.msgid());  // each its own serial
  EXPECT_EQ(oracle.message(2)->kludge("CHRS"), "LATIN-1 2");

  const ProgramRun checked = run(QUILLET_AREA_PROGRAM, dir, {"check", name});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out, "ok\n");
  const ProgramRun listed = run(QUILLET_AREA_PROGRAM, dir, {"list", name});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("\tFirst\t"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\tSecond\t"), std::string::npos) << listed.out;
  const ProgramRun killed = run(QUILLET_AREA_PROGRAM, dir, {"kill", name, "1"});
  EXPECT_EQ(killed.status, 0) << killed.err;
  EXPECT_EQ(testing::read_jam_test_area(name).live_numbers(),
            (std::vector<uint32_t>{2}));
  // pack drops message 1 and keeps 2's number; the next post takes 3.
  const ProgramRun packed = run(QUILLET_AREA_PROGRAM, dir, {"pack", name});
  EXPECT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(packed.out.rfind("kept 1 message, removed 1 deleted message\n"
                             "the lowest number is now 2 (was 1)\n",
                             0),
            0u)
      << packed.out;
  EXPECT_EQ(run(QUILLET_AREA_PROGRAM, dir, {"check", name}).out, "ok\n");
  ASSERT_EQ(run(QUILLET_PROGRAM, dir,
                {"--jam", "-D" + name, "-Cnote.txt", "-J", "Third", "-S2:250/10"})
                .status,
            0);
  const testing::JamTestArea repacked = testing::read_jam_test_area(name);
  EXPECT_TRUE(repacked.sound()) << repacked.report();
  EXPECT_EQ(repacked.live_numbers(), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(repacked.message(2)->value_or_empty(testing::jam_test::SUBJECT), "Second");
}

// check reports what the format's rules find, one line each, and fails.
TEST(JamQuillet, CheckReportsDamage) {
  testing::TempDir dir;
  const std::string name = dir.file("echo");
  ASSERT_EQ(run(QUILLET_AREA_PROGRAM, dir, {"create", name, "--jam"}).status, 0);
  dir.write("note.txt", "text\r");
  for (const char* subject : {"one", "two"}) {
    ASSERT_EQ(run(QUILLET_PROGRAM, dir,
                  {"--jam", "-D" + name, "-Cnote.txt", "-J", subject, "-S2:250/10"})
                  .status,
              0);
  }
  std::string jhr = testing::read_file(name + ".jhr");
  jhr[12] = 5;  // ActiveMsgs
  std::string jdx = testing::read_file(name + ".jdx");
  jdx[12] = 0x10;  // message 2's header offset, now inside the area header
  jdx[13] = jdx[14] = jdx[15] = 0;
  testing::write_file(name + ".jhr", jhr);
  testing::write_file(name + ".jdx", jdx + "abc");
  const ProgramRun checked = run(QUILLET_AREA_PROGRAM, dir, {"check", name});
  EXPECT_EQ(checked.status, 1);
  EXPECT_NE(checked.out.find("torn"), std::string::npos) << checked.out;
  EXPECT_NE(checked.out.find("message 2: "), std::string::npos) << checked.out;
  EXPECT_NE(checked.out.find("ActiveMsgs is 5 but 1 messages are live"),
            std::string::npos)
      << checked.out;

  // repair blanks the record it cannot follow, recounts, keeps the numbers.
  const ProgramRun repaired = run(QUILLET_AREA_PROGRAM, dir, {"repair", name});
  EXPECT_EQ(repaired.status, 0) << repaired.out << repaired.err;
  EXPECT_NE(repaired.out.find("dropped: message 2"), std::string::npos) << repaired.out;
  EXPECT_NE(repaired.out.find("kept 1 message"), std::string::npos) << repaired.out;
  EXPECT_EQ(testing::read_file(name + ".jdx.orig"), jdx);
  EXPECT_EQ(run(QUILLET_AREA_PROGRAM, dir, {"check", name}).out, "ok\n");
  const testing::JamTestArea oracle = testing::read_jam_test_area(name);
  EXPECT_TRUE(oracle.sound()) << oracle.report();
  EXPECT_EQ(oracle.live_numbers(), (std::vector<uint32_t>{1}));
  EXPECT_TRUE(oracle.message(2)->empty_slot);
  const ProgramRun again = run(QUILLET_AREA_PROGRAM, dir, {"repair", name});
  EXPECT_EQ(again.out, "the area is sound; nothing changed\n");
}

// An area of `count` plain messages, numbered from 1; message `large` (if
// any) with a header larger than anything check reads at once.
testing::JamFixture many_messages(uint32_t count, uint32_t large = 0) {
  testing::JamFixture f;
  for (uint32_t i = 0; i < count; ++i) {
    testing::JamFixtureMessage m;
    m.subfields = {{testing::jam_test::OADDRESS, "2:250/10"},
                   {testing::jam_test::SENDERNAME, "Sender " + std::to_string(i)},
                   {testing::jam_test::RECEIVERNAME, "All"},
                   {testing::jam_test::SUBJECT, "Subject " + std::to_string(i)},
                   {testing::jam_test::MSGID, "2:250/10 " + std::to_string(i)}};
    if (i + 1 == large) {
      m.subfields.push_back({testing::jam_test::SEENBY2D, std::string(300000, '1')});
    }
    m.text = "text " + std::to_string(i) + "\r";
    f.add(m);
  }
  return f;
}

// check of an area several times larger than what it reads at once, two
// of its headers larger than such a piece and many moved out of the
// index's order, with one kind of damage in every thirteenth message (the last
// alone for a SubfieldLen past the end of .jhr): each damaged message is
// reported once with its fault and in the index's order, no other message
// is, and ActiveMsgs is
// weighed against the messages whose header could be read and are not
// deleted.
TEST(JamQuillet, CheckFindsEachFaultInALargeArea) {
  using testing::JamFixture;
  constexpr uint32_t COUNT = 4000;
  struct Case {
    const char* what;
    bool last_only;
    void (*spoil)(JamFixture&, uint32_t number);
    const char* problem;  // in the line of each damaged message; "": none
    bool still_live;      // whether a damaged message still counts as live
  };
  const Case cases[] = {
      {"signature", false,
       [](JamFixture& f, uint32_t n) { f.jhr()[f.header_offset(n) + 1] = 'X'; },
       "no JAM signature (found 0x004D584A)", false},
      {"revision", false,
       [](JamFixture& f, uint32_t n) { JamFixture::put_u16(f.jhr(), f.header_offset(n) + 4, 2); },
       "revision 2, a layout other than revision 1", false},
      {"message number", false,
       [](JamFixture& f, uint32_t n) {
         JamFixture::put_u32(f.jhr(), f.header_offset(n) + 48, n + 1);
       },
       "where the index gives", true},
      {"SubfieldLen short", false,
       [](JamFixture& f, uint32_t n) {
         const uint64_t at = f.header_offset(n) + 8;
         JamFixture::put_u32(f.jhr(), at, JamFixture::u32(f.jhr(), at) - 3);
       },
       "that SubfieldLen", true},
      {"SubfieldLen long", false,
       [](JamFixture& f, uint32_t n) {
         const uint64_t at = f.header_offset(n) + 8;
         JamFixture::put_u32(f.jhr(), at, JamFixture::u32(f.jhr(), at) + 5);
       },
       "ends inside the head of the subfield", true},
      {"SubfieldLen past .jhr", true,
       [](JamFixture& f, uint32_t n) {
         JamFixture::put_u32(f.jhr(), f.header_offset(n) + 8, 0x7FFFFF00);
       },
       "reaches past the end of .jhr", true},
      {"text past .jdt", false,
       [](JamFixture& f, uint32_t n) {
         JamFixture::put_u32(f.jhr(), f.header_offset(n) + 64, 0x00FFFFFF);
       },
       "reaches past the end of .jdt", true},
      {"header offset in the area header", false,
       [](JamFixture& f, uint32_t n) { JamFixture::put_u32(f.jdx(), f.index_offset(n) + 4, 16); },
       "header at offset 16: lies inside the 1024-byte area header", false},
      {"deleted, ActiveMsgs not lowered", false,
       [](JamFixture& f, uint32_t n) {
         const uint64_t at = f.header_offset(n) + 52;
         JamFixture::put_u32(f.jhr(), at,
                             JamFixture::u32(f.jhr(), at) | testing::jam_test::MSG_DELETED);
       },
       "", false},
  };
  JamFixture sound = many_messages(COUNT, 2002);  // one of those damaged
  // Headers that grew and moved to the end of .jhr, in an order that leads
  // the walk there, back, and through them backwards: message 1951 (one of
  // those damaged), grown larger than a piece read at once, then every 29th
  // from the last down to message 5.
  sound.relocate(1951, {{testing::jam_test::SEENBY2D, std::string(300000, '1')}});
  for (int n = 3920; n >= 5; n -= 29) {
    sound.relocate(static_cast<uint32_t>(n),
                   {{testing::jam_test::FTSKLUDGE, "Moved: " + std::to_string(n)}});
  }
  ASSERT_GT(sound.jhr().size(), 512u * 1024);
  testing::TempDir dir;
  const std::string name = dir.file("large");
  sound.write(name);
  const ProgramRun clean = run(QUILLET_AREA_PROGRAM, dir, {"check", name});
  ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
  ASSERT_EQ(clean.out, "ok\n");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JamFixture damaged = sound;
    std::set<uint32_t> spoiled;
    for (uint32_t n = c.last_only ? COUNT : 1; n <= COUNT; n += 13) spoiled.insert(n);
    for (uint32_t n : spoiled) c.spoil(damaged, n);
    damaged.write(name);
    const ProgramRun checked = run(QUILLET_AREA_PROGRAM, dir, {"check", name});
    EXPECT_EQ(checked.status, 1) << checked.err;
    const uint32_t live = c.still_live ? COUNT : COUNT - static_cast<uint32_t>(spoiled.size());
    std::vector<uint32_t> reported;
    size_t lines = 0;
    std::istringstream out(checked.out);
    for (std::string line; std::getline(out, line);) {
      ++lines;
      if (line.rfind("ActiveMsgs", 0) == 0) {
        EXPECT_EQ(line, "ActiveMsgs is " + std::to_string(COUNT) + " but " +
                            std::to_string(live) + " messages are live");
        continue;
      }
      ASSERT_EQ(line.rfind("message ", 0), 0u) << line;
      const uint32_t number = static_cast<uint32_t>(std::stoul(line.substr(8)));
      reported.push_back(number);
      EXPECT_NE(line.find(c.problem), std::string::npos) << line;
    }
    // Once each, in the index's order.
    EXPECT_EQ(reported, *c.problem == '\0' ? std::vector<uint32_t>{}
                                           : std::vector<uint32_t>(spoiled.begin(), spoiled.end()));
    EXPECT_EQ(lines, reported.size() + (live == COUNT ? 0 : 1)) << checked.out;
  }
}

// Every header of an area moved to the end of .jhr in the reverse of the
// index's order, more of them than check leaves for later at once: the
// faults in them are reported in the index's order, each once.
TEST(JamQuillet, CheckReportsMovedHeadersInTheIndexOrder) {
  constexpr uint32_t COUNT = 20000;
  testing::JamFixture f = many_messages(COUNT);
  for (uint32_t n = COUNT; n >= 1; --n) {
    f.relocate(n, {{testing::jam_test::FTSKLUDGE, "Moved: " + std::to_string(n)}});
  }
  std::set<uint32_t> spoiled{1, 2, 9999, 16383, 16384, 16385, 16386, 19999, COUNT};
  for (uint32_t n = 1000; n < COUNT; n += 1000) spoiled.insert(n);
  std::string expected;
  for (uint32_t n : spoiled) {
    testing::JamFixture::put_u32(f.jhr(), f.header_offset(n) + 48, n + 1);
    expected += "message " + std::to_string(n) + ": header at offset " +
                std::to_string(f.header_offset(n)) + ": MessageNumber " +
                std::to_string(n + 1) + " where the index gives " +
                std::to_string(n) + "\n";
  }
  testing::TempDir dir;
  const std::string name = dir.file("moved");
  f.write(name);
  const ProgramRun checked = run(QUILLET_AREA_PROGRAM, dir, {"check", name});
  EXPECT_EQ(checked.status, 1) << checked.err;
  EXPECT_EQ(checked.out, expected);
}

}  // namespace
}  // namespace quillet
