// What today's FidoNet expects of a message, through the built program:
// MSGID serials from the serial file, TZUTC, REPLY, CHRS and --charset,
// text from standard input, and the conventional long options.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "composer/composer.h"
#include "composer/program_support.h"
#include "composer/test_support.h"

namespace quillet {
namespace {

using testing::ProgramOptions;
using testing::ProgramRun;
using testing::read_file;
using testing::run_captured;
using testing::run_quillet;
using testing::ScopedTimeZone;
using testing::TempDir;

// A *.MSG file's parts: header names, the kludge lines at the head of the
// body (each with its CR), the rest of the body.
struct Stored {
  std::string from, to, subject;
  std::string kludges;
  std::string text;
};

Stored parse_stored(const std::string& file) {
  Stored stored;
  if (file.size() < 190) return stored;
  auto field = [&file](size_t offset, size_t size) {
    const std::string bytes = file.substr(offset, size);
    return bytes.substr(0, bytes.find('\0'));
  };
  stored.from = field(0, 36);
  stored.to = field(36, 36);
  stored.subject = field(72, 72);
  size_t at = 190;
  while (at < file.size() && file[at] == '\x01') {
    const size_t end = file.find('\r', at);
    if (end == std::string::npos) break;
    stored.kludges += file.substr(at, end + 1 - at);
    at = end + 1;
  }
  stored.text = file.substr(at);
  return stored;
}

// The serial of the first MSGID line, or -1.
long long serial_of(const std::string& kludges) {
  const size_t msgid = kludges.find("\x01MSGID: ");
  if (msgid == std::string::npos) return -1;
  const size_t blank = kludges.find(' ', msgid + 8);
  if (blank == std::string::npos) return -1;
  return std::stoll(kludges.substr(blank + 1, 8), nullptr, 16);
}

// The serial shown as XXXXXXXX, so that two messages can be compared.
std::string masked(std::string kludges) {
  const size_t msgid = kludges.find("\x01MSGID: ");
  if (msgid == std::string::npos) return kludges;
  const size_t blank = kludges.find(' ', msgid + 8);
  if (blank == std::string::npos) return kludges;
  return kludges.replace(blank + 1, 8, "XXXXXXXX");
}

class Standards : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(dir.file("area").c_str(), 0700), 0);
  }

  // Posts with TZ=UTC and the test's own serial file, unless `environment`
  // says otherwise. The receiver is in the sender's zone, so that the *.MSG
  // store writes no INTL line of its own.
  ProgramRun post(std::vector<std::string> args,
                  std::vector<std::string> environment = {}) {
    args.insert(args.begin(), {"-Darea", "-R2:250/20"});
    ProgramOptions options;
    options.environment = {"TZ=UTC"};
    options.environment.insert(options.environment.end(), environment.begin(),
                               environment.end());
    return run_quillet(dir.path(), args, options);
  }

  // Message n of the area.
  Stored stored(int n) {
    return parse_stored(read_file(dir.file("area/" + std::to_string(n) + ".msg")));
  }

  std::vector<std::string> area_files() {
    std::vector<std::string> names;
    for (const auto& entry :
         std::filesystem::directory_iterator(dir.file("area"))) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  TempDir dir;
};

const char PRIVET[] = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
const char PRIVET_CP866[] = "\x8F\xE0\xA8\xA2\xA5\xE2";

TEST_F(Standards, ControlLinesInTheirOrder) {
  dir.write("note.txt", std::string(PRIVET) + "\n");
  const ProgramRun run =
      post({"-Cnote.txt", "-S2:250/10", "-R1:100/5", "--reply",
            "1:100/5 0badcafe"});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, "AREA => 2\n");
  const Stored s = stored(2);
  // The store's own INTL line first, then the composer's entries.
  EXPECT_EQ(masked(s.kludges),
            "\x01INTL 1:100/5 2:250/10\r"
            "\x01INTL 1:100/5 2:250/10\r"
            "\x01MSGID: 2:250/10.0 XXXXXXXX\r"
            "\x01REPLY: 1:100/5 0badcafe\r"
            "\x01TZUTC: 0000\r"
            "\x01" "CHRS: UTF-8 4\r");
  EXPECT_EQ(s.text, std::string(PRIVET) +
                        "\r\r--- Quillet v2.3\r * Origin: Unknown "
                        "(2:250/10.0)\r");
}

TEST_F(Standards, SerialsNeverRepeatAndStartAtTheClock) {
  dir.write("note.txt", "hi\n");
  long long last = -1;
  for (int n = 2; n < 7; ++n) {
    const long long before = std::time(nullptr);
    const ProgramRun run = post({"-Cnote.txt", "-S2:250/10"});
    ASSERT_EQ(run.status, 0) << run.out;
    const long long serial = serial_of(stored(n).kludges);
    // A post alone in its second carries the clock; the posts here follow
    // each other within a second, so each moves on past the one before.
    if (last < 0) {
      EXPECT_GE(serial, before);
      EXPECT_LE(serial, static_cast<long long>(std::time(nullptr)));
    } else {
      EXPECT_GE(serial, std::max(last + 1, before));
    }
    last = serial;
  }
}

TEST_F(Standards, SerialFileLocations) {
  dir.write("note.txt", "hi\n");
  dir.write("plain", "a file where a directory should be");
  dir.write("serial.cfg", "SERIALFILE " + dir.file("configured/serial") +
                              "\n");
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> environment;
    std::string file;  // where the serial file must be afterwards
  } cases[] = {
      {"variable", {}, {"QUILLET_SERIAL_FILE=" + dir.file("v/w/serial")},
       dir.file("v/w/serial")},
      {"keyword_first",
       {"-Xserial.cfg"},
       {"QUILLET_SERIAL_FILE=" + dir.file("unused")},
       dir.file("configured/serial")},
      {"state_home",
       {},
       {"QUILLET_SERIAL_FILE", "XDG_STATE_HOME=" + dir.file("state")},
       dir.file("state/quillet/msgid-serial")},
      {"home",
       {},
       {"QUILLET_SERIAL_FILE", "XDG_STATE_HOME", "HOME=" + dir.file("home")},
       dir.file("home/.local/state/quillet/msgid-serial")},
  };
  int number = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-Cnote.txt", "-S2:250/10"});
    const ProgramRun run = post(args, c.environment);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "AREA => " + std::to_string(number) + "\n");
    EXPECT_EQ(read_file(c.file).size(), SERIAL_RECORD_SIZE) << c.file;
    ++number;
  }
  EXPECT_TRUE(read_file(dir.file("unused")).empty());

  // No serial file can be used: a warning, and the post goes on.
  const ProgramRun run =
      post({"-Cnote.txt", "-S2:250/10"},
           {"QUILLET_SERIAL_FILE=" + dir.file("plain/serial")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "WARNING: no MSGID serial file (cannot open " +
                dir.file("plain/serial") +
                ": Not a directory); the serial is the clock\n"
                "AREA => " +
                std::to_string(number) + "\n");
}

TEST_F(Standards, TzutcAgreesWithTz) {
  dir.write("note.txt", "hi\n");
  int number = 2;
  for (const char* zone :
       {"UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata"}) {
    SCOPED_TRACE(zone);
    const time_t before = std::time(nullptr);
    const ProgramRun run =
        post({"-Cnote.txt", "-S2:250/10"}, {std::string("TZ=") + zone});
    ASSERT_EQ(run.status, 0) << run.out;
    const time_t after = std::time(nullptr);
    ScopedTimeZone local(zone);
    // The offset of the post's own time (the same at both ends of the run
    // unless a change of daylight saving fell between them).
    const int32_t offset = utc_offset_seconds(before);
    if (offset == utc_offset_seconds(after)) {
      const std::string kludges = stored(number).kludges;
      EXPECT_NE(kludges.find("\x01" + tzutc_entry(offset) + "\r"),
                std::string::npos)
          << kludges;
    }
    ++number;
  }
}

TEST_F(Standards, StandardInputIsAContentsFile) {
  dir.write("ab.txt", "a\nb\n");
  ASSERT_EQ(post({"-Cab.txt", "-S2:250/10"}).status, 0);
  // printf 'a\nb\n' | quillet ... -C-
  ProgramOptions options;
  options.directory = dir.path();
  options.environment = {"TZ=UTC"};
  const ProgramRun piped = run_captured(
      "/bin/sh",
      {"-c", std::string("printf 'a\\nb\\n' | ") + QUILLET_PROGRAM +
                 " -Darea -R2:250/20 -S2:250/10 -C-"},
      dir.path(), options);
  ASSERT_EQ(piped.status, 0) << piped.out;
  EXPECT_EQ(piped.out, "AREA => 3\n");
  const Stored from_file = stored(2);
  const Stored from_pipe = stored(3);
  EXPECT_EQ(from_pipe.text, "a\rb\r\r--- Quillet v2.3\r * Origin: Unknown "
                            "(2:250/10.0)\r");
  EXPECT_EQ(from_pipe.text, from_file.text);
  EXPECT_EQ(masked(from_pipe.kludges), masked(from_file.kludges));
  EXPECT_EQ(from_pipe.from, from_file.from);

  // CONTENTS - in a configuration file; CR LF and long lines as in a file.
  dir.write("stdin.cfg", "CONTENTS -\n");
  const std::string long_line(100000, 'x');
  dir.write("input.txt", "one\r\n" + long_line + "\ntwo");
  options.input_file = dir.file("input.txt");
  const ProgramRun configured =
      run_quillet(dir.path(), {"-Darea", "-S2:250/10", "-Xstdin.cfg"}, options);
  ASSERT_EQ(configured.status, 0) << configured.out;
  EXPECT_EQ(stored(4).text.substr(0, 4 + long_line.size() + 5),
            "one\r" + long_line + "\rtwo\r");

  // Nothing on standard input: nothing to post.
  options.input_file = "/dev/null";
  const ProgramRun empty =
      run_quillet(dir.path(), {"-Darea", "-S2:250/10", "-C-"}, options);
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out,
            "\n\a\a\nERROR: more information needed. Message cannot be "
            "created.\n");
}

TEST_F(Standards, CharsetOfTheMessage) {
  dir.write("ru.txt", std::string(PRIVET) + "\n");
  std::string long_name;
  for (int i = 0; i < 20; ++i) long_name += "\xD0\x96";  // 40 bytes
  // UTF-8: tagged, the From name cut to the 17 whole letters that fit the
  // 35 bytes a reader gets back.
  ProgramRun run = post({"-Cru.txt", "-S2:250/10", "-F", long_name});
  ASSERT_EQ(run.status, 0) << run.out;
  Stored s = stored(2);
  EXPECT_NE(s.kludges.find("\x01" "CHRS: UTF-8 4\r"), std::string::npos);
  EXPECT_EQ(s.from, long_name.substr(0, 34));
  EXPECT_EQ(s.text.substr(0, 13), std::string(PRIVET) + "\r");

  // CP866: the bytes iconv gives, everywhere, and their tag.
  run = post({"-Cru.txt", "-S2:250/10", "-F", long_name, "-J", PRIVET,
              "--charset", "CP866"});
  ASSERT_EQ(run.status, 0) << run.out;
  s = stored(3);
  EXPECT_EQ(masked(s.kludges),
            "\x01MSGID: 2:250/10.0 XXXXXXXX\r\x01TZUTC: 0000\r"
            "\x01" "CHRS: CP866 2\r");
  EXPECT_EQ(s.from, std::string(20, '\x86'));
  EXPECT_EQ(s.subject, PRIVET_CP866);
  EXPECT_EQ(s.text.substr(0, 7), std::string(PRIVET_CP866) + "\r");

  // Plain ASCII needs no tag; bytes of some unnamed set get none.
  dir.write("ascii.txt", "plain\n");
  ASSERT_EQ(post({"-Cascii.txt", "-S2:250/10"}).status, 0);
  EXPECT_EQ(masked(stored(4).kludges),
            "\x01MSGID: 2:250/10.0 XXXXXXXX\r\x01TZUTC: 0000\r");
  dir.write("latin1.txt", "caf\xE9\n");
  ASSERT_EQ(post({"-Clatin1.txt", "-S2:250/10"}).status, 0);
  Stored legacy = stored(5);
  EXPECT_EQ(masked(legacy.kludges),
            "\x01MSGID: 2:250/10.0 XXXXXXXX\r\x01TZUTC: 0000\r");
  EXPECT_EQ(legacy.text.substr(0, 5), "caf\xE9\r");
}

// A run that stops before the message is written leaves the area and the
// serial file as they were.
TEST_F(Standards, RefusedRunsWriteNothing) {
  dir.write("euro.txt", "price\n5 \xE2\x82\xAC\n");
  const std::string serial_file = testing::scratch_serial_file(dir.path());
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {"unconvertible",
       {"-Ceuro.txt", "-S2:250/10", "--charset", "CP866"},
       "\a\a\nERROR: line 2 of the contents cannot be written in CP866\n"},
      {"unknown_option",
       {"-Ceuro.txt", "-S2:250/10", "--charst", "CP866"},
       "\a\a\nERROR: unknown option --charst\n"},
      {"unknown_charset",
       {"-Ceuro.txt", "-S2:250/10", "--charset=CP867"},
       "\a\a\nERROR: unknown charset - CP867\n"},
      {"bad_reply",
       {"-Ceuro.txt", "-S2:250/10", "--reply", "2:250/10"},
       "\a\a\nERROR: the reply must be \"ADDRESS SERIAL\" (zone:net/node.point "
       "and 8 hexadecimal digits) - 2:250/10\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = post(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.output);
    EXPECT_TRUE(area_files().empty());
    EXPECT_TRUE(read_file(serial_file).empty());
  }
  // With transliteration the same text goes through.
  const ProgramRun run =
      post({"-Ceuro.txt", "-S2:250/10", "--charset", "CP866//TRANSLIT"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(stored(2).text.substr(0, 12), "price\r5 EUR\r");
}

TEST_F(Standards, HelpVersionAndQuiet) {
  const ProgramRun help = post({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, long_help_text());
  EXPECT_NE(help.out.find("\t--version"), std::string::npos);

  const ProgramRun version = post({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out,
            std::string("quillet 2.3\nquillet-msgbase ") + QUILLET_VERSION +
                "\n");

  // --quiet: a stored message and not a word, on either stream.
  dir.write("note.txt", "hi\n");
  const ProgramRun quiet = post({"--quiet", "-Cnote.txt", "-S2:250/10"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  EXPECT_GT(read_file(dir.file("area/2.msg")).size(), 190u);
  // ...but warnings and errors still come.
  dir.write("quiet.cfg", "QUIET\n");
  const ProgramRun warned = post({"-Xquiet.cfg", "-Cnote.txt", "-Dnowhere"});
  EXPECT_EQ(warned.status, 1);
  EXPECT_EQ(warned.err, "");
  EXPECT_EQ(warned.out,
            "WARNING: no sending address (-S); the MSGID names 0:0/0.0\n"
            "\a\a\nERROR: cannot open area - nowhere (type 129) - No such "
            "file or directory\n");
}

}  // namespace
}  // namespace quillet
