// The programs on a JAM area: quillet-area creates it, quillet posts into it
// (--jam, and MSGTYPE jam in a configuration file), and the test-side
// reader and quillet-area check both find what the post stored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace quillet
