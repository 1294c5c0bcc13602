// Runs the built `quillet` program the way a user or a batch file does and
// checks what it prints, its exit status and what it stores.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "composer/program_support.h"
#include "composer/test_support.h"
#include "msgbase/msgbase.h"

namespace quillet {
namespace {

using testing::ProgramRun;
using testing::read_file;
using testing::run_quillet;
using testing::TempDir;

// A run that stops for want of information prints this, so tests compare it with the whole of
// standard output. The line feed ahead of the two bells belongs to it; the missing-value and area
// errors start with the bells instead.
const char MORE_INFORMATION[] =
    "\n\a\a\nERROR: more information needed. Message cannot be created.\n";
// Tests that leave out -S and get as far as opening the area expect this line ahead of the result.
// Runs that stop earlier, at the completeness check or while loading the contents file, do not
// print it.
const std::string NO_SENDER =
    "WARNING: no sending address (-S); the MSGID names 0:0/0.0\n";

// The banner goes to standard error and the syntax text to standard output, so the two are checked
// apart. Asking for nothing counts as a failure: the status is 1.
TEST(Program, NoArgumentsShowsTheUsageScreen) {
  TempDir dir;
  const ProgramRun run = run_quillet(dir.path(), {});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(
      run.err,
      "\nQuillet v2.3\n"
      "Written by the Quillet developers; free to use, copy and share.\n");
  EXPECT_EQ(run.out,
            "Syntax:\nQUILLET <args>\n"
            "Args:\t!          = Crash message flag\n"
            "\t$          = Squish base (default=*.MSG)\n"
            "\tC<path>    = Contents file\n"
            "\tD<path>    = Directory (default=current)\n"
            "\tF\"string\"  = From (default=Quillet v2.3)\n"
            "\tH          = Help\n"
            "\tK          = Kill message flag\n"
            "\tJ\"string\"  = subJect\n"
            "\tO\"string\"  = Origin line (default=Unknown)\n"
            " \tP          = Private message flag\n"
            "\tR<address> = Receiving node (zone:net/node.point)\n"
            "\tS<address> = Sending node (zone:net/node.point)\n"
            "\tT\"string\"  = TO (default=All)\n"
            "\tX<path>    = configuration file\n\n"
            "Retain quotes (\") on arguments that have them.\n"
            "EXAMPLE:\n"
            "  QUILLET -$ -F \"Ann Smith\" -S2:250/10.0 -Cc:\\mail\\notice.txt "
            "-Dc:\\mail\\local\n");
}

// The screen is compared with that of a run without arguments, so its text is spelled out in one
// test alone. The option also shows that '/' introduces an option as '-' does, and that a
// lower-case letter is accepted.
TEST(Program, HelpOptionShowsTheSameScreen) {
  TempDir dir;
  const ProgramRun none = run_quillet(dir.path(), {});
  const ProgramRun help = run_quillet(dir.path(), {"/h"});
  EXPECT_EQ(help.status, 1);
  EXPECT_EQ(help.out, none.out);
}

// -j stands last, so no element is left to serve as its value. The error repeats the option as
// typed, in lower case, and is the whole output: the run stops there and does not go on to the
// check for missing information.
TEST(Program, MissingValue) {
  TempDir dir;
  const ProgramRun run = run_quillet(dir.path(), {"-K", "-j"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "\a\a\nERROR: missing value for option -j\n");
}

// Unknown elements only warn, and reading goes on to the next one. An unknown option is named
// without its dash, a bare word in full. The failure comes afterwards, because no contents file
// was given.
TEST(Program, MissingInformationAfterWarnings) {
  TempDir dir;
  const ProgramRun run = run_quillet(dir.path(), {"-Z", "hello", "-K"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, std::string("WARNING: unknown command - Z\n"
                                 "WARNING: unknown command - hello\n") +
                         MORE_INFORMATION);
}

// The address 250/10 has no zone. The contents file exists and is readable, so the sender is the
// only reason left for the run to stop. A malformed address is not treated like an absent one,
// which would give the NO_SENDER warning and carry on.
TEST(Program, MalformedSenderStopsAtTheCheck) {
  TempDir dir;
  dir.write("note.txt", "hi\n");
  const ProgramRun run = run_quillet(dir.path(), {"-Cnote.txt", "-S250/10"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, MORE_INFORMATION);
}

TEST(Program, ConfigurationFileNames) {
  TempDir dir;
  // The default name is skipped silently only when nothing is there; the
  // run then stops for want of a contents file.
  const ProgramRun exact = run_quillet(dir.path(), {"-XQUILLET.CFG"});
  EXPECT_EQ(exact.status, 1);
  EXPECT_EQ(exact.out, MORE_INFORMATION);

  // Nothing by these names exists in the directory either, yet each is an error: the silent skip
  // needs the exact spelling QUILLET.CFG, so another case or a leading "./" loses it.
  for (const char* name : {"other.cfg", "quillet.cfg", "./QUILLET.CFG"}) {
    SCOPED_TRACE(name);
    const ProgramRun run = run_quillet(dir.path(), {std::string("-X") + name});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, std::string("\a\aERROR: cannot open config file - ") +
                           name +
                           " - for reading - No such file or directory\n");
  }

  // When it is there, the default name is read like any other.
  TempDir with_file;
  // The two keywords stand in for -C and -D. The error about the area "nowhere" can appear only if
  // both lines were taken from the file, since a run without contents would have stopped sooner.
  with_file.write("QUILLET.CFG", "CONTENTS note.txt\nDIR nowhere\n");
  with_file.write("note.txt", "hi\n");
  const ProgramRun read = run_quillet(with_file.path(), {"-XQUILLET.CFG"});
  EXPECT_EQ(read.status, 1);
  EXPECT_EQ(read.out,
            NO_SENDER + "\a\a\nERROR: cannot open area - nowhere (type 129) - No such "
            "file or directory\n");

  // A QUILLET.CFG that exists but cannot be read is an error too.
  ASSERT_EQ(mkdir(dir.file("QUILLET.CFG").c_str(), 0700), 0);
  // A directory now has the default name. It is made only at this point because the first runs in
  // dir need that name to be absent.
  const ProgramRun unreadable = run_quillet(dir.path(), {"-XQUILLET.CFG"});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.out,
            "\a\aERROR: cannot open config file - QUILLET.CFG - for reading - "
            "not a regular file\n");
}

TEST(Program, AreaThatCannotBeOpenedShowsItsType) {
  TempDir dir;
  dir.write("note.txt", "hi\n");
  const ProgramRun msg = run_quillet(dir.path(), {"-Cnote.txt", "-Dmissing"});
  EXPECT_EQ(msg.status, 1);
  EXPECT_EQ(msg.out,
            NO_SENDER + "\a\a\nERROR: cannot open area - missing (type 129) - No such "
            "file or directory\n");
  // The same missing area is tried again with -$, so the type in the error line is all that
  // changes. -$ takes no value, and the -D after it is still read as an option.
  const ProgramRun squish =
      run_quillet(dir.path(), {"-Cnote.txt", "-$", "-Dmissing"});
  EXPECT_EQ(squish.status, 1);
  EXPECT_EQ(squish.out,
            NO_SENDER + "\a\a\nERROR: cannot open area - missing (type 2) - No such "
            "file or directory\n");
}

TEST(Program, ContentsErrors) {
  TempDir dir;
  // The explicit length of 4 keeps the NUL in the file; a string built from the pointer alone
  // would end after "a".
  dir.write("zero.txt", std::string("a\0b\n", 4));
  const ProgramRun missing = run_quillet(dir.path(), {"-Cabsent.txt"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "\a\aERROR: cannot find contents file - absent.txt\n");
  const ProgramRun nul = run_quillet(dir.path(), {"-Czero.txt"});
  EXPECT_EQ(nul.status, 1);
  EXPECT_EQ(nul.out, "\a\a\nERROR: contents file holds NUL bytes - zero.txt\n");
}

// ---- posting into real areas ----------------------------------------------

void put16(std::string& bytes, size_t offset, uint16_t value) {
  // Low byte first, whatever the byte order of the machine: 0xFFFE is stored as FE FF. The string
  // must already reach offset + 1, as indexing does not make it grow.
  bytes[offset] = static_cast<char>(value & 0xFF);
  bytes[offset + 1] = static_cast<char>(value >> 8);
}

// Gives the 19 characters of the header's date text, with two spaces before the time, such as "05
// Mar 24  09:07:03". The month names come from a table so that the locale cannot change them.
std::string date_text_of(time_t seconds) {
  struct tm local;
  localtime_r(&seconds, &local);
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr",
                                       "May", "Jun", "Jul", "Aug",
                                       "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  std::snprintf(text, sizeof text, "%02d %s %02d  %02d:%02d:%02d",
                local.tm_mday, months[local.tm_mon], local.tm_year % 100,
                local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

// The packed DOS date and time words of a clock value, in local time.
void stamp_of(time_t seconds, uint16_t& date, uint16_t& time_word) {
  struct tm local;
  localtime_r(&seconds, &local);
  // Day in bits 0 to 4, month in 5 to 8, years since 1980 above. tm_year counts from 1900, hence
  // the 80: 5 March 2024 gives 5 | 3 << 5 | 44 << 9, which is 0x5865.
  date = static_cast<uint16_t>(local.tm_mday | ((local.tm_mon + 1) << 5) |
                               ((local.tm_year - 80) << 9));
  // Seconds are halved to fit five bits, so an odd second is lost: 09:07:03 gives 1 | 7 << 5 | 9
  // << 11, which is 0x48E1.
  time_word = static_cast<uint16_t>((local.tm_sec / 2) | (local.tm_min << 5) |
                                    (local.tm_hour << 11));
}

// The whole stored file is rebuilt and compared. What depends on the clock is first recovered from
// the file itself and checked against the times taken around the run.
TEST(Program, PostsIntoAMsgAreaByteForByte) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("area").c_str(), 0700), 0);
  // One line ends in CR LF and the other in LF, and both must be stored with a single CR.
  dir.write("note.txt", "Hello\r\nWorld\n");
  const time_t before = std::time(nullptr);
  const ProgramRun run = run_quillet(
      dir.path(), {"-F", "Ann Smith", "-T", "Bob Jones", "-J", "Test post",
                   "-S2:250/10.1", "-R2:250/20", "-P", "-Cnote.txt", "-Darea"});
  const time_t after = std::time(nullptr);
  EXPECT_EQ(run.status, 0);
  // The first message of an empty echo area is number 2: 1 is kept for the
  // high-water mark.
  EXPECT_EQ(run.out, "AREA => 2\n");

  const std::string stored = read_file(dir.file("area/2.msg"));
  // The date text is read at offset 144 through a bare pointer, so a shorter file has to end the
  // test here.
  ASSERT_GT(stored.size(), 190u);

  // The date text and the MSGID serial come from the clock of the run.
  const std::string date_text(stored.data() + 144);
  // Zero means that no second matched. Each second from before to after is tried, since the run
  // may have crossed into a new one.
  time_t written = 0;
  for (time_t t = before; t <= after && written == 0; ++t) {
    if (date_text_of(t) == date_text) written = t;
  }
  ASSERT_NE(written, 0) << "date text " << date_text;
  const std::string msgid_head = "\x01MSGID: 2:250/10.1 ";
  const size_t msgid_at = stored.find(msgid_head);
  ASSERT_NE(msgid_at, std::string::npos);
  const std::string serial = stored.substr(msgid_at + msgid_head.size(), 8);
  const unsigned long serial_value = std::stoul(serial, nullptr, 16);
  EXPECT_GE(serial_value, static_cast<unsigned long>(before));
  EXPECT_LE(serial_value, static_cast<unsigned long>(after));
  char serial_text[16];
  // stoul also accepts upper-case or fewer digits, so the value is printed again and compared with
  // the text found.
  std::snprintf(serial_text, sizeof serial_text, "%08lx", serial_value);
  EXPECT_EQ(serial, serial_text);  // eight lower-case digits

  // Starting from NULs makes every header byte not set below an expected zero, including the
  // padding of the text fields. Each replace must swap as many bytes as it inserts, or the later
  // offsets would shift.
  std::string expected(190, '\0');
  expected.replace(0, 9, "Ann Smith");
  expected.replace(36, 9, "Bob Jones");
  expected.replace(72, 9, "Test post");
  expected.replace(144, 19, date_text_of(written));
  put16(expected, 164, 1);       // times_read: the sender's point
  put16(expected, 166, 20);      // dest_node
  put16(expected, 168, 10);      // orig_node
  put16(expected, 170, 0xFFFE);  // cost: the point's complement
  put16(expected, 172, 250);     // orig_net
  put16(expected, 174, 250);     // dest_net
  uint16_t date = 0, time_word = 0;
  stamp_of(written, date, time_word);
  put16(expected, 176, date);
  put16(expected, 178, time_word);
  put16(expected, 180, date);
  put16(expected, 182, time_word);
  put16(expected, 186, 0x0101);  // ATTR_LOCAL | ATTR_PRIVATE
  // The literal is split because a hex escape takes in every hex digit that follows, and the F of
  // FMPT is one.
  expected +=
      "\x01"
      "FMPT 1\r";  // same zone as the sender: no INTL
  expected += msgid_head + serial + "\r";
  // The run's time zone is the test's own.
  struct tm local;
  localtime_r(&written, &local);
  // The offset is taken at the second of writing, so a daylight-saving change between seasons does
  // not matter.
  expected += "\x01" + tzutc_entry(static_cast<int32_t>(local.tm_gmtoff)) +
              "\r";
  expected +=
      "Hello\rWorld\r\r--- Quillet v2.3\r * Origin: Unknown (2:250/10.1)\r";
  EXPECT_EQ(stored, expected);
  EXPECT_NE(stored.back(), '\0');

  // The next message goes to 3.
  const ProgramRun second =
      run_quillet(dir.path(), {"-Cnote.txt", "-Darea", "-S2:250/10"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "AREA => 3\n");
  EXPECT_GT(read_file(dir.file("area/3.msg")).size(), 190u);
}

TEST(Program, SuccessLineShowsTheStoredNumber) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("net").c_str(), 0700), 0);
  // A bare header is enough to make 5 the highest number. The new message goes above it, although
  // 1 to 4 are free.
  dir.write("net/5.msg", std::string(190, '\0'));
  dir.write("note.txt", "text\n");
  const ProgramRun run = run_quillet(dir.path(), {"-Cnote.txt", "-Dnet"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, NO_SENDER + "NET => 6\n");
  EXPECT_GT(read_file(dir.file("net/6.msg")).size(), 190u);
  EXPECT_TRUE(read_file(dir.file("net/7.msg")).empty());
}

TEST(Program, FullMsgAreaCannotTakeAMessage) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("full").c_str(), 0700), 0);
  // Only one message is present, but no number above 65535 is available, and the gaps below are
  // not filled.
  dir.write("full/65535.msg", std::string(190, '\0'));
  dir.write("note.txt", "text\n");
  const ProgramRun run = run_quillet(dir.path(), {"-Cnote.txt", "-Dfull"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            NO_SENDER + "\a\a\nERROR: cannot write to output message in area full - no "
            "room left in the area\n");
}

// Status 0 promises the success line too: when standard output cannot take
// it, the run fails, and standard error gets the reason and the line, so
// that the number of the stored message is not lost.
TEST(Program, SuccessLineThatCannotBeWrittenFailsTheRun) {
  // Writes to this device fail with "No space left on device"; systems without it skip the test.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("net").c_str(), 0700), 0);
  dir.write("note.txt", "text\n");
  testing::ProgramOptions full;
  full.standard_output = "/dev/full";
  const ProgramRun run =
      run_quillet(dir.path(), {"-Cnote.txt", "-Dnet", "-S2:250/10"}, full);
  // Status 1 does not mean that nothing was stored here: the message is in the area, and a caller
  // that simply repeats the run would post it twice.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, banner_text() +
                         "\a\a\nERROR: cannot write to standard output - No "
                         "space left on device\nNET => 2\n");
  EXPECT_GT(read_file(dir.file("net/2.msg")).size(), 190u);  // stored
}

TEST(Program, PostsIntoASquishArea) {
  TempDir dir;
  const std::string base = dir.file("echo");
  // The base is created and closed beforehand, because the program reports a missing area as an
  // error and does not create it.
  AreaHandle* area = area_open(base.c_str(), AREA_CREATE, AREA_SQUISH);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->operations->close_area(area), 0);
  dir.write("note.txt", "squish text\n");
  // A Squish area numbers from 1, with no number kept back as in a *.MSG area. The second,
  // identical run must find the first message and count on to 2.
  for (const char* line : {"ECHO => 1\n", "ECHO => 2\n"}) {
    const ProgramRun run =
        run_quillet(dir.path(), {"-Cnote.txt", "-$", "-Decho", "-S2:250/10"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, line);
  }
}

}  // namespace
}  // namespace quillet
