// The composer's examples, run through the built program into a real *.MSG
// area and read back from the stored message file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "composer/program_support.h"
#include "composer/test_support.h"

namespace quillet {
namespace {

using testing::ProgramRun;
using testing::read_file;
using testing::run_quillet;
using testing::TempDir;

// The parts of a stored *.MSG file that the composer decides.
struct Stored {
  std::string from, to, subject;
  std::string kludges;  // the lines at the head of the body that begin with SOH
  std::string text;     // the rest of the body
};

// Returns the field up to its first NUL, or whole when it has none, since find then yields npos.
// The offset must lie within the file, or substr throws; parse_stored checks the size first.
std::string c_field(const std::string& file, size_t offset, size_t size) {
  const std::string field = file.substr(offset, size);
  return field.substr(0, field.find('\0'));
}

// The three names fill bytes 0 to 143 and the body starts at byte 190. A shorter file gives an
// empty Stored.
Stored parse_stored(const std::string& file) {
  Stored stored;
  if (file.size() < 190) return stored;
  stored.from = c_field(file, 0, 36);
  stored.to = c_field(file, 36, 36);
  stored.subject = c_field(file, 72, 72);
  size_t at = 190;
  // Takes whole lines, with their CR, while they begin with SOH. The first other line, or one
  // without a CR, starts the text.
  while (at < file.size() && file[at] == '\x01') {
    const size_t end = file.find('\r', at);
    if (end == std::string::npos) break;
    stored.kludges += file.substr(at, end + 1 - at);
    at = end + 1;
  }
  stored.text = file.substr(at);
  return stored;
}

// The MSGID serial is the clock of the run; it is shown as XXXXXXXX. The
// program runs with TZ=UTC, so TZUTC is always 0000.
std::string mask_serial(std::string kludges) {
  const std::string head = "\x01MSGID: ";
  const size_t msgid = kludges.find(head);
  if (msgid == std::string::npos) return kludges;
  // The search starts behind the head because the head itself ends in a blank; the next blank is
  // the one between address and serial.
  const size_t blank = kludges.find(' ', msgid + head.size());
  // blank + 9 is the position just after an eight-digit serial. A shorter rest is returned
  // unmasked, so the comparison shows it as it is.
  if (blank == std::string::npos || blank + 9 > kludges.size()) return kludges;
  return kludges.replace(blank + 1, 8, "XXXXXXXX");
}

struct Example {
  const char* name;
  std::vector<std::string> args;  // after -Cabc.txt -Darea
  const char* config;             // written as post.cfg when not null
  std::string output;             // standard output, the whole of it
  // An empty function marks an example that must fail: the test then expects status 1 and no
  // stored file.
  std::function<void(const Stored&)> check;  // when a message is stored
};

// The contents file is written with CR LF line ends and stored with CR alone; an empty line and
// the program's own line follow it.
const std::string ABC_TEXT_HEAD = "a\rb\rc\r\r--- Quillet v2.3\r";

// The running alphabet makes a cut at the wrong place visible: 55 letters end in C, 53 in A.
std::string letters(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += static_cast<char>('A' + i % 26);
  return text;
}

// Gives the line after the fixed text head, without its final CR. On a mismatch it returns a note
// in parentheses, which then appears in the failed comparison.
std::string origin_of(const Stored& stored) {
  if (stored.text.compare(0, ABC_TEXT_HEAD.size(), ABC_TEXT_HEAD) != 0) {
    return "(text does not start as expected)";
  }
  std::string line = stored.text.substr(ABC_TEXT_HEAD.size());
  if (line.empty() || line.back() != '\r') return "(no final CR)";
  line.pop_back();
  return line;
}

// The number belongs to the stored message, which the test reads back from 2.msg.
const char STORED[] = "AREA => 2\n";
// Printed once the required fields are there, when no -S or SYSTEM was given.
const std::string NO_SENDER =
    "WARNING: no sending address (-S); the MSGID names 0:0/0.0\n";

std::vector<Example> examples() {
  return {
      {"from_takes_next_element",
       {"-fJohn", "Doe"},
       nullptr,
       NO_SENDER + STORED,
       [](const Stored& s) { EXPECT_EQ(s.from, "Doe"); }},
      {"unknown_elements_warn",
       {"-Z", "hello"},
       nullptr,
       std::string("WARNING: unknown command - Z\n"
                   "WARNING: unknown command - hello\n") +
           NO_SENDER + STORED,
       [](const Stored& s) { EXPECT_EQ(s.from, "Quillet v2.3"); }},
      {"origin_text_cut_to_55",
       {"-O", letters(60)},
       nullptr,
       NO_SENDER + STORED,
       [](const Stored& s) {
         // Without a sending address the line ends in the blank that would stand before it.
         EXPECT_EQ(origin_of(s), " * Origin: " + letters(55) + " ");
       }},
      {"origin_line_31",
       {"-S2:250/10"},
       nullptr,
       STORED,
       [](const Stored& s) {
         EXPECT_EQ(s.text, ABC_TEXT_HEAD + " * Origin: Unknown (2:250/10.0)\r");
         // 11 for the prefix, 7 for Unknown, 1 blank and 12 for the address make 31.
         EXPECT_EQ(origin_of(s).size(), 31u);
       }},
      {"origin_line_76",
       {"-S2:250/10", "-O", letters(55)},
       nullptr,
       STORED,
       [](const Stored& s) {
         // With all 55 letters the line would be 11 + 55 + 1 + 12 = 79 long. It is shortened by
         // two letters and the blank before the address, which leaves 11 + 53 + 12 = 76.
         EXPECT_EQ(origin_of(s), " * Origin: " + letters(53) + "(2:250/10.0)");
         EXPECT_EQ(origin_of(s).size(), 76u);
       }},
      {"origin_line_77",
       {"-S2:250/10", "-O", letters(53)},
       nullptr,
       STORED,
       [](const Stored& s) {
         // The same 53 letters given directly make 11 + 53 + 1 + 12 = 77, which fits, so the blank
         // stays.
         EXPECT_EQ(origin_of(s), " * Origin: " + letters(53) + " (2:250/10.0)");
         EXPECT_EQ(origin_of(s).size(), 77u);
       }},
      {"from_of_40",
       {"-F", letters(40)},
       nullptr,
       NO_SENDER + STORED,
       [](const Stored& s) {
         // The header takes all 36 bytes; the file keeps 35 and a NUL.
         EXPECT_EQ(s.from, letters(35));
         EXPECT_EQ(s.to, "ALL");
       }},
      {"config_before_to",
       {"-Xpost.cfg", "-T", "Command Line"},
       "TO Config Person\n",
       NO_SENDER + STORED,
       [](const Stored& s) { EXPECT_EQ(s.to, "Command Line"); }},
      {"config_after_to",
       {"-T", "Command Line", "-Xpost.cfg"},
       "TO Config Person\n",
       NO_SENDER + STORED,
       [](const Stored& s) { EXPECT_EQ(s.to, "Config Person"); }},
      {"config_names",
       {"-Xpost.cfg"},
       "FROM   Ann Smith  \r\nto All\r\n  ; SUBJECT not this\r\n"
       "SUBJECT Notes ; not this either\r\n",
       NO_SENDER + STORED,
       [](const Stored& s) {
         // Keywords match in either case, blanks around a value and the CR are removed, and a
         // semicolon ends the value or, at the start of a line, voids it.
         EXPECT_EQ(s.from, "Ann Smith");
         EXPECT_EQ(s.to, "All");
         EXPECT_EQ(s.subject, "Notes");
       }},
      {"config_comment_after_value",
       {"-Xpost.cfg"},
       "FROM Ann ; the sender\n",
       NO_SENDER + STORED,
       [](const Stored& s) { EXPECT_EQ(s.from, "Ann"); }},
      {"config_system_with_domain",
       {"-Xpost.cfg"},
       "SYSTEM 2:250/10.1@othernet\nRECEIVE 2:250/20@othernet\n",
       STORED,
       [](const Stored& s) {
         // The domain is accepted but appears in none of these lines. Point 1 brings the FMPT
         // line. The expected string is split after \x01 because F is a hexadecimal digit and
         // would be read as part of the escape.
         EXPECT_EQ(mask_serial(s.kludges),
                   "\x01"
                   "FMPT 1\r\x01MSGID: 2:250/10.1 XXXXXXXX\r\x01TZUTC: 0000\r");
         EXPECT_EQ(origin_of(s), " * Origin: Unknown (2:250/10.1)");
       }},
      {"config_keyword_with_tab",
       {"-Xpost.cfg"},
       "FROM\tAnn\n",
       std::string("WARNING: unknown command - FROM\tAnn\n") + NO_SENDER +
           STORED,
       [](const Stored& s) { EXPECT_EQ(s.from, "Quillet v2.3"); }},
      {"config_squish_type",
       {"-Xpost.cfg"},
       "MSGTYPE squish\n",
       NO_SENDER + "\a\a\nERROR: cannot open area - area (type 2) - No such file or "
       "directory\n",
       nullptr},
      {"config_dir_is_one_word",
       {"-Xpost.cfg"},
       "DIR c:\\mail\\area one\n",
       NO_SENDER + "\a\a\nERROR: cannot open area - c:\\mail\\area (type 129) - No "
       "such file or directory\n",
       nullptr},
      {"address_with_dots",
       {"-S2.250.10.3"},
       nullptr,
       STORED,
       [](const Stored& s) {
         EXPECT_EQ(origin_of(s), " * Origin: Unknown (2:250/10.3)");
         EXPECT_NE(s.kludges.find("\x01MSGID: 2:250/10.3 "), std::string::npos);
       }},
      {"address_mixed_separators",
       {"-S2/250:10/3.9"},
       nullptr,
       STORED,
       [](const Stored& s) {
         // Colon, slash and dot are interchangeable as separators. The first four numbers are used
         // and the fifth, 9, is dropped.
         EXPECT_EQ(origin_of(s), " * Origin: Unknown (2:250/10.3)");
       }},
      {"address_separator_runs",
       {"-S2::250//10"},
       nullptr,
       STORED,
       [](const Stored& s) {
         // A run of separators counts as one, and the point left out becomes 0.
         EXPECT_EQ(origin_of(s), " * Origin: Unknown (2:250/10.0)");
       }},
      {"address_negative_zone",
       {"-S-1:250/10"},
       nullptr,
       STORED,
       [](const Stored& s) {
         // The origin line shows the zone signed, while the MSGID shows it as an unsigned 16-bit
         // number, where -1 becomes 65535.
         EXPECT_EQ(origin_of(s), " * Origin: Unknown (-1:250/10.0)");
         EXPECT_NE(s.kludges.find("\x01MSGID: 65535:250/10.0 "),
                   std::string::npos);
       }},
      {"address_too_short",
       {"-S250/10"},
       nullptr,
       "\n\a\a\nERROR: more information needed. Message cannot be created.\n",
       nullptr},
      {"intl_between_zones",
       {"-S2:250/10", "-R1:100/5"},
       nullptr,
       STORED,
       [](const Stored& s) {
         // The store's own address line comes first; the composer's control
         // information follows with INTL before MSGID.
         EXPECT_EQ(mask_serial(s.kludges),
                   "\x01INTL 1:100/5 2:250/10\r"
                   "\x01INTL 1:100/5 2:250/10\r"
                   "\x01MSGID: 2:250/10.0 XXXXXXXX\r\x01TZUTC: 0000\r");
       }},
      {"msgid_alone_within_a_zone",
       {"-S2:250/10", "-R2:250/20"},
       nullptr,
       STORED,
       [](const Stored& s) {
         // Both addresses lie in zone 2, so there is no INTL line, and with no point there is no
         // FMPT line either.
         EXPECT_EQ(mask_serial(s.kludges),
                   "\x01MSGID: 2:250/10.0 XXXXXXXX\r\x01TZUTC: 0000\r");
       }},
  };
}

class ProgramExample : public ::testing::TestWithParam<Example> {};

// Builds a new directory with an area and a contents file, runs the program there and checks
// output, status and stored file. The file names are relative, so they depend on the program
// starting in that directory.
TEST_P(ProgramExample, StoredAsExpected) {
  const Example& example = GetParam();
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("area").c_str(), 0700), 0);
  dir.write("abc.txt", "a\r\nb\r\nc\r\n");
  if (example.config != nullptr) dir.write("post.cfg", example.config);
  std::vector<std::string> args = {"-Cabc.txt", "-Darea"};
  // The example's own elements come after the two common ones, and the program reads them in
  // order.
  args.insert(args.end(), example.args.begin(), example.args.end());
  testing::ProgramOptions options;
  options.environment = {"TZ=UTC"};
  const ProgramRun run = run_quillet(dir.path(), args, options);
  EXPECT_EQ(run.out, example.output);
  EXPECT_EQ(run.status, example.check ? 0 : 1);
  const std::string file = read_file(dir.file("area/2.msg"));
  if (example.check) {
    // Stops here when there is no body, since parse_stored would return empty fields and the check
    // would report misleading differences.
    ASSERT_GT(file.size(), 190u);
    example.check(parse_stored(file));
  } else {
    // A failed run must leave no message behind; this relies on read_file giving an empty string
    // for an absent file.
    EXPECT_TRUE(file.empty());
  }
}

// Turns the entries into separate tests, so one failing example does not keep the others from
// running.
INSTANTIATE_TEST_SUITE_P(Composer, ProgramExample,
                         ::testing::ValuesIn(examples()),
                         testing::CaseName());

}  // namespace
}  // namespace quillet
