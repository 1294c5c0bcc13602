// quillet-area run as a user runs it, on real areas written by quillet and
// by the stores.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "msgbase/version.h"
#include "squish/squish_format.h"
#include "tools/tool_test_support.h"

namespace quillet::testing {
namespace {

using nlohmann::json;

// One kind of store to run a test on: the name becomes part of the test's name, the type goes to
// the library calls, and the option is what the command line takes for the same kind.
struct AreaKind {
  const char* name;
  uint16_t type;
  const char* option;
};

constexpr AreaKind SQUISH{"squish", AREA_SQUISH, "--squish"};
constexpr AreaKind MSG{"msg", AREA_MSG, "--msg"};

// For Squish this is a path without suffix, to which .sqd and .sqi are added; for *.MSG it is the
// directory that holds the messages.
std::string area_path(const TempDir& dir, const AreaKind& kind) {
  return dir.file(kind.type == AREA_SQUISH ? "area" : "msgarea");
}

std::vector<json> parse_json_lines(const std::string& out) {
  std::vector<json> objects;
  for (const std::string& line : split_lines(out)) {
    objects.push_back(json::parse(line));  // throws, failing the test, if not JSON
  }
  return objects;
}

// Reads the subjects back through list --json, in the order list gives them. The status is checked
// with EXPECT because ASSERT cannot be used in a function that returns a value; after a failed
// list the caller gets whatever lines there were.
std::vector<std::string> subjects(const std::string& area,
                                  const std::string& dir) {
  ProgramRun r = run_area_tool({"list", area, "--json"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> result;
  for (const json& object : parse_json_lines(r.out)) {
    result.push_back(object.at("subject").get<std::string>());
  }
  return result;
}

// Requires both status 0 and exactly "ok" as output, so a check that prints a remark yet succeeds
// still fails the test. The extra arguments go after the area, as --echo does for an echo area.
void expect_check_ok(const std::string& area, const std::string& dir,
                     const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"check", area};
  args.insert(args.end(), extra.begin(), extra.end());
  ProgramRun r = run_area_tool(args, dir);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

#ifdef QUILLET_PROGRAM

// One message as quillet composes it, and what show must give back.
struct Composition {
  // Becomes the second half of the test's name, so it may hold only letters, digits and
  // underscores.
  const char* name;
  std::vector<std::string> options;  // besides -C, -D and -$
  std::string contents;              // the contents file, LF line ends
  // Given to show as --zone for the human form; the JSON form is run without it.
  uint16_t zone;                     // the sender's zone
  const char* from;
  const char* to;
  const char* subject;
  const char* origin;
  const char* destination;
  // The words show must print, in this order.
  std::vector<std::string> attributes;
  std::string text;  // the stored text: contents, tear and origin lines
};

// Must stand before COMPOSITIONS, which copies it while it is being built: objects in one source
// file are initialized in the order they are defined. At 600 characters in a single line it shows
// that a long line is stored without being broken.
const std::string LONG_LINE(600, 'x');

// The expected text follows from the contents: each LF becomes a CR, then come an empty line, the
// tear line and the origin line, so "end\n" turns into "end\r\r--- Quillet v2.3\r" and the origin.
// An address given without a point is expected with ".0", and a missing destination as 0:0/0.0.
// Local is expected even where no attribute option is given.
const std::vector<Composition> COMPOSITIONS = {
    {"zones_and_points",
     {"-F", "Ann Smith", "-T", "Bob Jones", "-J", "Zones and points",
      "-S2:250/10.1", "-R1:100/5.3", "-P", "-!", "-K", "-O", "Quiet Corner"},
     "first line\nsecond line\n",
     2, "Ann Smith", "Bob Jones", "Zones and points", "2:250/10.1",
     "1:100/5.3", {"Pvt", "Crash", "Kill", "Local"},
     "first line\rsecond line\r\r--- Quillet v2.3\r"
     " * Origin: Quiet Corner (2:250/10.1)\r"},
    {"one_zone_long_line",
     {"-F", "Carl", "-T", "Dora", "-J", "Same zone", "-S3:33/3", "-R3:44/4"},
     "short\n" + LONG_LINE + "\n\nend\n",
     3, "Carl", "Dora", "Same zone", "3:33/3.0", "3:44/4.0", {"Local"},
     "short\r" + LONG_LINE + "\r\rend\r\r--- Quillet v2.3\r"
     " * Origin: Unknown (3:33/3.0)\r"},
    {"defaults",
     {"-S2:250/10"},
     "just one line\n",
     2, "Quillet v2.3", "ALL", "MESSAGE CREATED BY  Quillet v2.3",
     "2:250/10.0", "0:0/0.0", {"Local"},
     "just one line\r\r--- Quillet v2.3\r * Origin: Unknown (2:250/10.0)\r"},
};

// Runs each composition on both stores: two kinds times three compositions make six tests.
class ComposedTest : public ::testing::TestWithParam<
                         std::tuple<AreaKind, Composition>> {};

// Posts with the quillet program itself and reads back with show and list, so the two programs are
// held to the same idea of what is stored. The JSON form is compared field by field, the human
// form by its address lines, its MSGID line and its closing text.
TEST_P(ComposedTest, ShowGivesBackWhatQuilletComposed) {
  const AreaKind& kind = std::get<0>(GetParam());
  const Composition& c = std::get<1>(GetParam());
  TempDir dir;
  const std::string area = area_path(dir, kind);
  ASSERT_EQ(run_area_tool({"create", area, kind.option}, dir.path()).status, 0);
  write_file(dir.file("letter.txt"), c.contents);

  // Two posts, so that the second message's number is not the first one.
  std::vector<std::string> args = c.options;
  args.push_back("-C" + dir.file("letter.txt"));
  args.push_back("-D" + area);
  if (kind.type == AREA_SQUISH) args.push_back("-$");
  uint32_t number = 0;
  for (int post = 0; post < 2; ++post) {
    ProgramRun posted = run_program(QUILLET_PROGRAM, args, dir.path());
    ASSERT_EQ(posted.status, 0) << posted.out << posted.err;
    // The number is taken from the last " => " in the program's output: the 4 skips the arrow with
    // its spaces, and stoul stops at the first character that is no digit. After the loop number
    // belongs to the second post.
    size_t arrow = posted.out.rfind(" => ");
    ASSERT_NE(arrow, std::string::npos) << posted.out;
    number = static_cast<uint32_t>(std::stoul(posted.out.substr(arrow + 4)));
  }

  const std::string zone = std::to_string(c.zone);
  // Without --zone a *.MSG message takes the zone of its MSGID line where
  // no INTL line gives one; the human form below names the zone instead.
  ProgramRun shown =
      run_area_tool({"show", "--json", area, std::to_string(number)},
                    dir.path());
  ASSERT_EQ(shown.status, 0) << shown.err;
  std::vector<json> objects = parse_json_lines(shown.out);
  ASSERT_EQ(objects.size(), 1u);
  const json& m = objects[0];
  EXPECT_EQ(m.at("number"), number);
  EXPECT_EQ(m.at("from"), c.from);
  EXPECT_EQ(m.at("to"), c.to);
  EXPECT_EQ(m.at("subject"), c.subject);
  EXPECT_EQ(m.at("origin"), c.origin);
  EXPECT_EQ(m.at("destination"), c.destination);
  EXPECT_EQ(m.at("attributes").get<std::vector<std::string>>(), c.attributes);
  EXPECT_EQ(m.at("text").get<std::string>(), c.text);
  // The stored size and the decoded text can be compared here because the compositions are plain
  // ASCII, where decoding changes no lengths.
  EXPECT_EQ(m.at("text_size"), c.text.size());
  EXPECT_NE(m.at("date_written"), "none");
  EXPECT_EQ(m.at("date_written"), m.at("date_arrived"));
  // A date such as "20 Apr 25  03:03:38", with two spaces in the middle, has 9 + 2 + 8 = 19
  // characters. The time of posting is not known to the test, so only the length is compared.
  EXPECT_EQ(m.at("date_text").get<std::string>().size(), 19u);
  std::vector<std::string> control =
      m.at("control").get<std::vector<std::string>>();
  // Between zones the INTL line is among the control lines in either store
  // (a *.MSG read takes the zones from it, but show lists it as stored).
  if (std::string(c.destination).substr(0, 2) == "1:") {
    // The destination stands first and the sender second, both without their points: 1:100/5.3 and
    // 2:250/10.1 appear as 1:100/5 and 2:250/10.
    EXPECT_NE(std::find(control.begin(), control.end(),
                        "INTL 1:100/5 2:250/10"),
              control.end())
        << shown.out;
  }
  // The sender's address is expected with its point written out, even a point of 0.
  const std::string msgid = std::string("MSGID: ") + c.origin + " ";
  // After the address and a space exactly 8 more characters must follow. Their value is not known
  // beforehand, so the test looks at the prefix and the length only; rfind with position 0 asks
  // whether the entry starts with the prefix.
  EXPECT_TRUE(std::any_of(control.begin(), control.end(),
                          [&](const std::string& e) {
                            return e.rfind(msgid, 0) == 0 &&
                                   e.size() == msgid.size() + 8;
                          }))
      << shown.out;

  // The same message for a reader: header lines, ^A lines, CRs as line ends.
  ProgramRun human = run_area_tool(
      {"show", area, std::to_string(number), "--zone", zone}, dir.path());
  ASSERT_EQ(human.status, 0) << human.err;
  // "From:" is followed by seven spaces, which fills the 12 columns of a label.
  EXPECT_NE(human.out.find(std::string("From:       ") + c.from + " (" +
                           c.origin + ")\n"),
            std::string::npos)
      << human.out;
  EXPECT_NE(human.out.find(std::string("To:         ") + c.to + " (" +
                           c.destination + ")\n"),
            std::string::npos)
      << human.out;
  // The line end in front makes sure that the entry starts a line, and is not merely found inside
  // the text.
  EXPECT_NE(human.out.find("\n^A" + msgid), std::string::npos) << human.out;
  std::string lines = c.text;
  std::replace(lines.begin(), lines.end(), '\r', '\n');
  // Without this guard a shorter output would make the unsigned subtraction below wrap round, and
  // substr would throw where a plain failure is wanted.
  ASSERT_GE(human.out.size(), lines.size());
  // The text must be the very end of the output. The composed texts all end in a CR, so show has
  // no line end of its own to add.
  EXPECT_EQ(human.out.substr(human.out.size() - lines.size()), lines);

  ProgramRun listed = run_area_tool({"list", area, "--json"}, dir.path());
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::vector<json> rows = parse_json_lines(listed.out);
  // The area was created empty and got two posts, so the second row is the message whose number
  // was read from quillet's output.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].at("number"), number);
  EXPECT_EQ(rows[1].at("subject"), c.subject);
  EXPECT_EQ(rows[1].at("text_size"), c.text.size());

  expect_check_ok(area, dir.path());
}

// Combine gives each pair of store and composition, and the function names it, for example
// squish_defaults or msg_defaults. The names must differ from one another, or the test library
// refuses them.
INSTANTIATE_TEST_SUITE_P(
    AllAreas, ComposedTest,
    ::testing::Combine(::testing::Values(SQUISH, MSG),
                       ::testing::ValuesIn(COMPOSITIONS)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" +
             std::get<1>(info.param).name;
    });

#endif  // QUILLET_PROGRAM

// The tests of this class run once for each store. Where the stores differ, a test looks at
// GetParam().type; everything else must hold for both.
class AreaTest : public ::testing::TestWithParam<AreaKind> {};

// The columns are number, UID, date written, sender, addressee, subject and stored text size. The
// first letter's size of 18 is two lines of eight characters with a CR each, the second's of 2 is
// "x" and its CR.
TEST_P(AreaTest, ListGivesOneTabSeparatedLinePerMessage) {
  TempDir dir;
  const std::string area = area_path(dir, GetParam());
  Letter first;
  Letter second;
  second.subject = "Second";
  second.from = "Eve";
  second.text = "x\r";
  make_area(area, GetParam().type, {first, second});
  ProgramRun r = run_area_tool({"list", area}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "1\t1\t2025-04-20 03:03:38\tAnn Smith\tBob Jones\tHello\t18\n"
            "2\t2\t2025-04-20 03:03:38\tEve\tBob Jones\tSecond\t2\n");
}

// The byte 0xFF never occurs in UTF-8, and here it stands alone twice. Each one must come out as
// U+FFFD, whose UTF-8 form is EF BF BD, with the ASCII around it unchanged.
TEST_P(AreaTest, JsonStaysValidForNamesThatAreNotUtf8) {
  TempDir dir;
  const std::string area = area_path(dir, GetParam());
  Letter letter;
  letter.from = "-=|\xff" "Odd\xff|=-";
  letter.text = "caf\xe9\rmore\r";
  make_area(area, GetParam().type, {letter});
  for (const char* command : {"list", "show"}) {
    // show needs to be told the message, while list takes the area alone.
    std::vector<std::string> args{command, area, "--json"};
    if (std::string(command) == "show") args.push_back("1");
    ProgramRun r = run_area_tool(args, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The JSON parser rejects ill-formed UTF-8, so a stored byte that got through unchanged would
    // already fail here, in the names or in the text.
    std::vector<json> objects = parse_json_lines(r.out);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].at("from"), "-=|\xEF\xBF\xBDOdd\xEF\xBF\xBD|=-");
  }
}

// Names, subject and text are shown in UTF-8, decoded from the charset the
// message's CHRS entry names.
TEST_P(AreaTest, ShowAndListDecodeByTheChrsEntry) {
  TempDir dir;
  const std::string area = area_path(dir, GetParam());
  // The same six letters twice: 12 bytes in UTF-8 and 6 in CP866.
  const std::string privet = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
  const std::string privet_cp866 = "\x8F\xE0\xA8\xA2\xA5\xE2";
  Letter cp866;
  cp866.from = privet_cp866;
  cp866.subject = privet_cp866 + "!";
  cp866.text = privet_cp866 + "\rsecond\r";
  // The literal is split before "CHRS" because C is a hexadecimal digit: written in one piece,
  // \x01C would be read as a single escape. "\x01MSGID" needs no split, since M is no such digit.
  cp866.control = "\x01MSGID: 2:250/10 12345678\x01" "CHRS: CP866 2";
  Letter latin1;  // an older program's kludge, and another set
  latin1.from = "Ren\xE9";
  latin1.control = "\x01MSGID: 2:250/10 12345679\x01" "CHARSET: LATIN-1";
  Letter untagged;  // no entry: shown as stored
  untagged.from = "Ren\xE9";
  make_area(area, GetParam().type, {cp866, latin1, untagged});

  // One command asks for all three messages, and the objects come back one to a line in the order
  // of the numbers asked for.
  ProgramRun r = run_area_tool({"show", "--json", area, "1", "2", "3"},
                               dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<json> objects = parse_json_lines(r.out);
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects[0].at("from"), privet);
  EXPECT_EQ(objects[0].at("subject"), privet + "!");
  EXPECT_EQ(objects[0].at("text"), privet + "\rsecond\r");
  // CP866 stores 6 + 1 + 7 = 14 bytes here, while the decoded text has 12 + 1 + 7 = 20. The size
  // must stay 14.
  EXPECT_EQ(objects[0].at("text_size"), cp866.text.size());  // stored bytes
  // Latin-1's E9 becomes the two bytes C3 A9. The untagged letter below holds the same E9, but
  // with no charset to decode it by it turns into the replacement character.
  EXPECT_EQ(objects[1].at("from"), "Ren\xC3\xA9");
  EXPECT_EQ(objects[2].at("from"), "Ren\xEF\xBF\xBD");

  r = run_area_tool({"show", area, "1"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("From:       " + privet + " (2:250/10.0)\n"),
            std::string::npos)
      << r.out;
  // The human form has line ends where the stored text has CRs, and the decoded text starts on a
  // line of its own.
  EXPECT_NE(r.out.find("\n" + privet + "\nsecond\n"), std::string::npos)
      << r.out;

  r = run_area_tool({"list", area, "--json"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  objects = parse_json_lines(r.out);
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects[0].at("from"), privet);
  EXPECT_EQ(objects[0].at("subject"), privet + "!");
  r = run_area_tool({"list", area}, dir.path());
  EXPECT_NE(r.out.find("\t" + privet + "\tBob Jones\t" + privet + "!\t"),
            std::string::npos)
      << r.out;

  // --raw stays the stored bytes.
  r = run_area_tool({"show", "--raw", area, "1"}, dir.path());
  EXPECT_EQ(r.out, cp866.text);
}

// Decoded, names and subject at the length of their fields take twice as
// many bytes as stored: the line holds them whole, and the length after
// them.
TEST_P(AreaTest, ListShowsDecodedNamesLongerThanTheirFields) {
  TempDir dir;
  const std::string area = area_path(dir, GetParam());
  Letter letter;
  letter.from = std::string(35, '\xA0');  // CP866 for U+0430, two bytes in UTF-8
  letter.subject = std::string(71, '\xA0');
  letter.text = "Text.\r";
  letter.control = "\x01MSGID: 2:250/10 12345678\x01" "CHRS: CP866 2";
  make_area(area, GetParam().type, {letter});
  // The expected letters: 71 of them at two bytes each make 142 bytes. The sender has 35 letters,
  // so its expected value is the first 70 bytes of the same string.
  std::string a;
  for (int i = 0; i < 71; ++i) a += "\xD0\xB0";
  const ProgramRun r = run_area_tool({"list", area}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // The tabs on both sides show that neither value was cut, and the size at the end is the 6
  // stored bytes of "Text." and its CR.
  EXPECT_NE(r.out.find("\t" + a.substr(0, 70) + "\tBob Jones\t" + a + "\t6\n"),
            std::string::npos)
      << r.out;
}

TEST_P(AreaTest, RawWritesTheStoredTextUnchanged) {
  TempDir dir;
  const std::string area = area_path(dir, GetParam());
  Letter letter;
  // The NUL is added as a string of one character, since a NUL within the literal would end it
  // when the std::string is made from it. What follows the NUL proves that output does not stop
  // there, and the missing last CR that --raw adds no line end.
  letter.text = std::string("tab\there\r\x80\xfe high bytes\r") +
                std::string(1, '\0') + "after a NUL, no line end";
  make_area(area, GetParam().type, {letter});
  ProgramRun r = run_area_tool({"show", "--raw", area, "1"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, letter.text);
}

TEST_P(AreaTest, ShowPrintsHeaderControlLinesAndText) {
  TempDir dir;
  const std::string area = area_path(dir, GetParam());
  Letter letter;
  // The first four constants are expected as Pvt, Recd, Sent and Local; the bare bit 0x0200 is
  // expected as Hold.
  letter.attributes = ATTR_PRIVATE | ATTR_RECEIVED | ATTR_SENT | ATTR_LOCAL |
                      0x0200;
  letter.control = "\x01MSGID: 2:250/10 12345678\x01PID: Test 1";
  letter.origin = NodeAddress{2, 250, 10, 4};
  letter.destination = NodeAddress{2, 250, 20, 0};
  make_area(area, GetParam().type, {letter});
  ProgramRun r =
      run_area_tool({"show", area, "1", "--zone", "2"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // A *.MSG message keeps the sender's point in an FMPT line of its own,
  // which is shown as stored.
  const std::string address_lines =
      GetParam().type == AREA_MSG ? "^AFMPT 4\n" : "";
  // The whole output is compared, so the order of the fields, their padding and the two blank
  // lines around the control lines all matter. The letter is no reply and has none, so there are
  // no lines for either.
  EXPECT_EQ(r.out,
            "Message:    1 (UID 1)\n"
            "From:       Ann Smith (2:250/10.4)\n"
            "To:         Bob Jones (2:250/20.0)\n"
            "Subject:    Hello\n"
            "Attributes: Pvt Recd Sent Local Hold\n"
            "Written:    2025-04-20 03:03:38\n"
            "Arrived:    2025-04-20 03:03:38\n"
            "Date text:  20 Apr 25  03:03:38\n"
            "Text size:  18\n"
            "\n" +
                address_lines +
                "^AMSGID: 2:250/10 12345678\n"
                "^APID: Test 1\n"
            "\n"
            "Line one\n"
            "Line two\n");
}

// Where numbers move down after a kill, the order decides which messages go. Of A to E, killing 4
// and then 2 leaves A, C, E; killing 2 first would make E the fourth message and take it in place
// of D.
TEST_P(AreaTest, KillTakesNumbersFromHighestToLowest) {
  TempDir dir;
  const std::string area = area_path(dir, GetParam());
  std::vector<Letter> letters(5);
  for (size_t i = 0; i < letters.size(); ++i) {
    letters[i].subject = std::string(1, static_cast<char>('A' + i));
  }
  make_area(area, GetParam().type, letters);
  // The 2 is given twice and must count once: a second kill of number 2 could take C, which has
  // moved into its place.
  ProgramRun r = run_area_tool({"kill", area, "2", "4", "2"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(subjects(area, dir.path()),
            (std::vector<std::string>{"A", "C", "E"}));
  expect_check_ok(area, dir.path());

  // A number that names no message stops the command before anything goes.
  r = run_area_tool({"kill", area, "1", "9"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no message 9"), std::string::npos) << r.err;
  // Message 1 exists and stands first in the command, yet it must survive, because the 9 beside it
  // is wrong.
  EXPECT_EQ(subjects(area, dir.path()).size(), 3u);
}

TEST_P(AreaTest, HwmShowsAndSetsTheMark) {
  TempDir dir;
  const std::string area = area_path(dir, GetParam());
  make_area(area, GetParam().type, std::vector<Letter>(3));
  std::vector<std::string> force;
  if (GetParam().type == AREA_MSG) {
    // Message 1 is an ordinary message; the mark would replace it.
    ProgramRun refused = run_area_tool({"hwm", area, "2"}, dir.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
    force.push_back("--force");
  }
  // With --force where the store needs it, the same command sets the mark to 2 in both stores, and
  // the commands that follow need not tell the stores apart.
  std::vector<std::string> set{"hwm", area, "2"};
  set.insert(set.end(), force.begin(), force.end());
  ProgramRun r = run_area_tool(set, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_area_tool({"hwm", area}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "2\n");
  expect_check_ok(area, dir.path());

  // The area has three messages, so 7 is beyond its end and cannot be marked.
  r = run_area_tool({"hwm", area, "7"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no message 7"), std::string::npos) << r.err;
}

// Takes an area through the changes that move its storage about: kills that leave gaps, a text
// that grows, one that shrinks and a new message. Check must find nothing wrong at the end, and
// the replaced text must come back whole.
TEST_P(AreaTest, CheckIsOkAfterKillsAndReplacements) {
  TempDir dir;
  const std::string area = area_path(dir, GetParam());
  std::vector<Letter> letters(8);
  for (size_t i = 0; i < letters.size(); ++i) {
    letters[i].to = "Reader " + std::to_string(i);
    // The texts grow from 41 to 321 bytes, so the messages take up different amounts of space.
    letters[i].text = std::string(40 * (i + 1), 'a') + "\r";
  }
  make_area(area, GetParam().type, letters);
  // Kills 3 and 5 lie above messages 1 and 2, which therefore keep their numbers for the
  // replacements below. The command has ended before the test opens the area itself.
  ASSERT_EQ(run_area_tool({"kill", area, "3", "5"}, dir.path()).status, 0);
  AreaHandle* handle = open_test_area(area, GetParam().type);
  Letter longer;
  // Message 2 held 81 bytes and now gets 2001, far more than its old place was made for. Message 1
  // goes the other way, from 41 bytes to 2.
  longer.text = std::string(2000, 'r') + "\r";
  longer.attributes |= ATTR_RECEIVED;  // changes the index hash
  write_letter(handle, longer, 2);
  Letter shorter;
  shorter.text = "s\r";
  write_letter(handle, shorter, 1);
  // With no number given, the letter is added as a new message.
  write_letter(handle, Letter{});
  close_test_area(handle);
  expect_check_ok(area, dir.path());
  ProgramRun r = run_area_tool({"show", "--raw", area, "2"}, dir.path());
  EXPECT_EQ(r.out, longer.text);
}

// A new area must pass check and list as empty at once, before anything has been posted to it.
TEST_P(AreaTest, CreateMakesAnEmptySoundArea) {
  TempDir dir;
  const std::string first = area_path(dir, GetParam()) + "1";
  const std::string second = area_path(dir, GetParam()) + "2";
  // The type option may stand before or after the area.
  ASSERT_EQ(run_area_tool({"create", GetParam().option, first}, dir.path())
                .status,
            0);
  ASSERT_EQ(run_area_tool({"create", second, GetParam().option}, dir.path())
                .status,
            0);
  for (const std::string& area : {first, second}) {
    if (GetParam().type == AREA_SQUISH) {
      // An empty Squish area is its 256-byte base header and an index with no entries.
      EXPECT_EQ(std::filesystem::file_size(area + ".sqd"), 256u);
      EXPECT_EQ(std::filesystem::file_size(area + ".sqi"), 0u);
    } else {
      EXPECT_TRUE(std::filesystem::is_directory(area));
    }
    expect_check_ok(area, dir.path());
    ProgramRun listed = run_area_tool({"list", area}, dir.path());
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "");
  }
  // An existing area is never created over.
  make_area(first, GetParam().type, {Letter{}});
  ProgramRun again = run_area_tool({"create", first, GetParam().option},
                                  dir.path());
  EXPECT_EQ(again.status, 1);
  // The letter written just before is still there, so the refused create has changed nothing that
  // list can see.
  EXPECT_EQ(subjects(first, dir.path()).size(), 1u);
  if (GetParam().type == AREA_SQUISH) {
    // Asked to, it empties the Squish area.
    ProgramRun forced = run_area_tool(
        {"create", first, GetParam().option, "--force"}, dir.path());
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_TRUE(subjects(first, dir.path()).empty());
    expect_check_ok(first, dir.path());
  }
}

INSTANTIATE_TEST_SUITE_P(BothStores, AreaTest, ::testing::Values(SQUISH, MSG),
                         testing::CaseName());

// A Squish or JAM area is named by its files' path without the suffix: a
// name that ends in a directory would make hidden files (dir/.sqd, ..sqd)
// that nothing finds under a name anyone gives, so it is refused and
// nothing is made.
TEST(Create, RefusesAFileAreaNamedByADirectory) {
  // Two kinds times six endings make twelve refusals. None may leave a file behind, so the
  // directory is listed before the first and after the last.
  TempDir dir;
  // The last two endings name places within an existing directory, so the refusal cannot be due to
  // a missing one.
  std::filesystem::create_directory(dir.file("sub"));
  // The walk goes into sub as well, where a name ending in "/sub/." would put its files. The names
  // are sorted because a directory is read in no fixed order.
  const auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(dir.path())) {
      names.push_back(entry.path().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = entries();
  for (const char* kind : {"--squish", "--jam"}) {
    for (const char* tail : {"/", "//", "/.", "/..", "/sub/.", "/sub/.."}) {
      const std::string name = dir.path() + tail;
      ProgramRun r = run_area_tool({"create", kind, name}, dir.path());
      // Status 3 is that of a wrong command line, and the message repeats the name as it was
      // given.
      EXPECT_EQ(r.status, 3) << kind << " " << name << ": " << r.err;
      EXPECT_NE(r.err.find(name + " ends in a directory"), std::string::npos)
          << r.err;
    }
  }
  EXPECT_EQ(entries(), before);
  // A *.MSG area is a directory, and its name may end in a separator.
  ProgramRun r =
      run_area_tool({"create", "--msg", dir.file("new") + "/"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("new")));
}

// One load for the concurrent test: the limits to put into the base header, how many processes
// post, and how many messages each of them writes.
struct Writers {
  const char* name;
  uint32_t message_limit;  // 0: none
  uint32_t purge_skip;
  int writers;
  int each;
  size_t expected;  // messages left at the end
};

class ConcurrentTest : public ::testing::TestWithParam<Writers> {};

// Several processes post to one Squish area at the same time. Afterwards check must find it sound,
// the number of messages must be exact, and the UIDs must rise.
TEST_P(ConcurrentTest, CheckIsOkAfterConcurrentWritersAndPurges) {
  const Writers& w = GetParam();
  TempDir dir;
  const std::string area = dir.file("busy");
  make_area(area, AREA_SQUISH, std::vector<Letter>(4));
  if (w.message_limit != 0) {
    // A message limit makes every further post purge the oldest messages.
    uint8_t image[BASE_HEADER_SIZE];
    // The whole header is read, two of its fields are changed, and it is written back. This
    // happens before any child is started, so each writer opens the area with the limit already in
    // place.
    read_at(area + ".sqd", 0, image, sizeof image);
    SquishBaseHeader base;
    decode_base_header(image, base);
    base.message_limit = w.message_limit;
    base.purge_skip = w.purge_skip;
    encode_base_header(base, image);
    patch_bytes(area + ".sqd", 0, image, sizeof image);
  }
  std::vector<pid_t> children;
  for (int k = 0; k < w.writers; ++k) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child opens the area for itself after the fork, so the writers share no handle and
      // meet only in the files.
      AreaHandle* handle = open_test_area(area, AREA_SQUISH);
      bool good = handle != nullptr;
      // The first failure ends the loop, and good carries it to the exit status, the only thing
      // the parent learns from the child.
      for (int i = 0; good && i < w.each; ++i) {
        MessageHandle* m =
            handle->operations->open_message(handle, OPEN_CREATE, 0);
        Letter letter;
        letter.to = "Writer " + std::to_string(k);
        // The lengths differ from post to post, from 11 bytes at the first upwards by 37, so the
        // frames are not all of one size and cannot simply take each other's place.
        letter.text = std::string(static_cast<size_t>(10 + 37 * i), 'w') + "\r";
        MessageHeader h = letter_header(letter);
        const auto n = static_cast<uint32_t>(letter.text.size());
        good = m != nullptr &&
               handle->operations->write_message(m, 0, &h, letter.text.data(),
                                                 n, n, 0, nullptr) == 0 &&
               handle->operations->close_message(m) == 0;
      }
      good = good && handle->operations->close_area(handle) == 0;
      // The child has to end here. If it went on, it would take part in the fork loop, start
      // children of its own and run the parent's checks. _exit also leaves out the exit handlers
      // and buffered output inherited from the parent.
      _exit(good ? 0 : 1);
    }
    children.push_back(pid);
  }
  // All writers must have ended before the check, which looks at the final state and not at one in
  // between. A writer killed by a signal fails here too, as WIFEXITED is then false.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  expect_check_ok(area, dir.path());
  ProgramRun r = run_area_tool({"list", area, "--json"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<json> rows = parse_json_lines(r.out);
  EXPECT_EQ(rows.size(), w.expected);
  // However the processes took turns, a later message must have a higher UID, with no two alike.
  // This holds as well where purges have removed the oldest messages.
  for (size_t i = 1; i < rows.size(); ++i) {
    EXPECT_LT(rows[i - 1].at("uid"), rows[i].at("uid"));
  }
}

// Without a limit nothing is lost: the 4 first messages and 8 times 30 posts make 244. With a
// limit of 6, the 4 and 4 times 15 posts make 64 written messages, of which 6 remain.
INSTANTIATE_TEST_SUITE_P(
    Squish, ConcurrentTest,
    ::testing::Values(Writers{"no_limit", 0, 0, 8, 30, 4 + 8 * 30},
                      Writers{"limit", 6, 1, 4, 15, 6}),
    testing::CaseName());

// Bytes damaged anywhere never make the tool crash or hang: every command
// ends with one of its own statuses.
TEST(DamagedArea, RandomDamageNeverCrashesTheTool) {
  // Both files are read into memory once, and each round damages fresh copies of them, so damage
  // does not add up from round to round.
  TempDir dir;
  const std::string sound = dir.file("sound");
  std::vector<Letter> letters(6);
  for (size_t i = 0; i < letters.size(); ++i) {
    letters[i].to = "Reader " + std::to_string(i);
    letters[i].text = std::string(30 + 20 * i, 'd') + "\r";
  }
  make_area(sound, AREA_SQUISH, letters);
  AreaHandle* handle = open_test_area(sound, AREA_SQUISH);
  // The kill leaves a freed frame in the data file, so the damage can fall on that as well as on
  // live messages.
  EXPECT_EQ(handle->operations->kill_message(handle, 3), 0);
  close_test_area(handle);
  const std::string data = read_file(sound + ".sqd");
  const std::string index = read_file(sound + ".sqi");

  const std::string area = dir.file("damaged");
  // The fixed seed gives the same damage in each run, so a failing round can be repeated by its
  // number.
  uint32_t seed = 12345;
  auto next = [&seed]() {
    // Unsigned arithmetic wraps at 32 bits, which serves as the generator's modulus. The low bits
    // of such a generator repeat after few steps, so the lowest eight are dropped.
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  int found = 0;
  for (int round = 0; round < 60; ++round) {
    std::string d = data;
    std::string x = index;
    for (int k = 0; k < 4; ++k) {
      // One pick in four goes to the index, the others to the data file. Two picks may hit the
      // same byte, and a new value may equal the old one, so a round changes at most four bytes.
      std::string& file = next() % 4 == 0 ? x : d;
      if (file.empty()) continue;
      file[next() % file.size()] = static_cast<char>(next());
    }
    write_file(area + ".sqd", d);
    write_file(area + ".sqi", x);
    ProgramRun checked = run_area_tool({"check", area}, dir.path());
    // Check has to give its verdict, 0 or 1, even for an area that the other commands cannot open;
    // those may also answer 2.
    ASSERT_TRUE(checked.status == 0 || checked.status == 1)
        << "round " << round << ": status " << checked.status << checked.err;
    if (checked.status == 1) ++found;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list", area},
          std::vector<std::string>{"show", area, "1", "5"}}) {
      ProgramRun r = run_area_tool(args, dir.path());
      ASSERT_TRUE(r.status >= 0 && r.status <= 2)
          << "round " << round << ": " << args[0] << " status " << r.status
          << r.err;
    }
  }
  // Most damage lands where check looks: in the headers, links and index.
  EXPECT_GT(found, 0);
  // The test requires only that some round was reported, since a changed byte of text need not be
  // an error. The count is recorded for whoever wants to compare runs.
  RecordProperty("rounds_with_problems", found);
}

// Posts into an echo area start at 2.msg, so message 1 is free and the mark can be set without
// --force. Setting it creates message 1, which is why list then shows four messages for three
// posts.
TEST(MsgArea, CheckOfAnEchoAreaWantsTheMarkInMessageOne) {
  TempDir dir;
  const std::string area = dir.file("echo");
  make_area(area, AREA_MSG | AREA_ECHO, std::vector<Letter>(3));
  EXPECT_TRUE(std::filesystem::exists(area + "/2.msg"));
  // The 3 names a message: the three posts are messages 2, 3 and 4.
  ASSERT_EQ(run_area_tool({"hwm", area, "--echo", "3"}, dir.path()).status, 0);
  expect_check_ok(area, dir.path(), {"--echo"});
  ProgramRun r = run_area_tool({"hwm", area}, dir.path());
  EXPECT_EQ(r.out, "3\n");
  r = run_area_tool({"list", area}, dir.path());
  EXPECT_EQ(split_lines(r.out).size(), 4u);  // the mark's message is listed
}

// A *.MSG area has no message 1 until a mark is first set (a post into an
// echo area starts at 2.msg): until then the mark is 0, as for an area of
// any other kind without one.
TEST(MsgArea, HwmWithoutMessageOneIsZero) {
  for (const std::vector<std::string>& type :
       {std::vector<std::string>{}, {"--echo"}, {"--msg"}}) {
    // A new area for each way of giving the type, so that one command's effect cannot hide
    // another's.
    TempDir dir;
    const std::string area = dir.file("echo");
    make_area(area, AREA_MSG | AREA_ECHO, std::vector<Letter>(2));
    ASSERT_FALSE(std::filesystem::exists(area + "/1.msg"));
    std::vector<std::string> args = {"hwm", area};
    args.insert(args.end(), type.begin(), type.end());
    ProgramRun r = run_area_tool(args, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\n");
    EXPECT_EQ(r.err, "");
    // Reading the mark makes no message 1.
    EXPECT_FALSE(std::filesystem::exists(area + "/1.msg"));
  }
}

// Every command gives a clear error and its own status.
struct Failure {
  // One wrong command with what it must answer. In the table, status 1 is a request the area
  // cannot meet, 2 an area that is missing or cannot be opened, and 3 a wrong command line.
  const char* name;
  std::vector<std::string> args;  // "AREA" stands for a sound Squish area
  int status;
  const char* error;              // part of standard error
};

// Some cases depend on what is looked at first. repair and pack with --msg refuse the kind with
// status 3 although the area is missing, which would otherwise give 2. The number 4294967293 is
// just one above the highest allowed, and only hwm accepts 0, as a mark that is not set.
const std::vector<Failure> FAILURES = {
    {"missing_area", {"list", "MISSING"}, 2, "no area at"},
    {"missing_typed_area", {"show", "MISSING", "--squish", "1"}, 2,
     "cannot open the Squish area"},
    {"missing_check", {"check", "MISSING"}, 2, "no area at"},
    {"missing_repair", {"repair", "MISSING"}, 2, "no area at"},
    {"check_two_areas", {"check", "AREA", "AREA"}, 3,
     "check takes exactly one AREA"},
    {"repair_no_area", {"repair"}, 3, "repair takes exactly one AREA"},
    {"repair_msg_area", {"repair", "MISSING", "--msg"}, 3,
     "repair mends Squish and JAM areas; "},
    {"missing_pack", {"pack", "MISSING"}, 2, "no area at"},
    {"pack_two_areas", {"pack", "AREA", "AREA"}, 3, "pack takes exactly one AREA"},
    {"pack_squish_area", {"pack", "AREA"}, 3, "pack is for JAM areas; "},
    {"pack_msg_area", {"pack", "MISSING", "--msg"}, 3, "pack is for JAM areas; "},
    {"no_such_message", {"show", "AREA", "9"}, 1, "no message 9"},
    {"not_a_number", {"show", "AREA", "x1"}, 3, "not a message number"},
    {"zero", {"kill", "AREA", "0"}, 3, "not a message number"},
    {"no_numbers", {"show", "AREA"}, 3, "at least one message number"},
    {"unknown_command", {"frobnicate", "AREA"}, 3, "unknown command"},
    {"unknown_option", {"list", "AREA", "--bogus"}, 3, "unknown option"},
    {"raw_and_json", {"show", "AREA", "1", "--raw", "--json"}, 3, "exclude"},
    {"two_types", {"list", "AREA", "--squish", "--msg"}, 3, "contradicts"},
    {"bad_zone", {"show", "AREA", "1", "--zone", "70000"}, 3, "--zone"},
    {"option_not_taken", {"kill", "AREA", "1", "--json"}, 3,
     "not one that kill takes"},
    // The option the command does not take is named, among ones it takes.
    {"option_not_taken_named", {"show", "AREA", "1", "--raw", "--force"}, 3,
     "the option --force is not one that show takes"},
    {"option_with_value_not_taken_named", {"check", "AREA", "--zone=2"}, 3,
     "the option --zone is not one that check takes"},
    {"skip_not_taken_named", {"list", "AREA", "--json", "--skip", "1"}, 3,
     "the option --skip is not one that list takes"},
    {"number_out_of_range", {"show", "AREA", "4294967293"}, 3,
     "\"4294967293\" is not a message number (1 to 4294967292)"},
    {"mark_not_a_number", {"hwm", "AREA", "1x"}, 3,
     "\"1x\" is not a message number (0 to 4294967292)"},
};

class FailureTest : public ::testing::TestWithParam<Failure> {};

TEST_P(FailureTest, ReportsAndFails) {
  TempDir dir;
  make_area(dir.file("area"), AREA_SQUISH, {Letter{}});
  std::vector<std::string> args;
  for (const std::string& a : GetParam().args) {
    // The words AREA and MISSING are replaced by real paths, since the table is built before any
    // temporary directory exists. Nothing is ever made at the second path.
    args.push_back(a == "AREA"      ? dir.file("area")
                   : a == "MISSING" ? dir.file("missing")
                                    : a);
  }
  ProgramRun r = run_area_tool(args, dir.path());
  EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;
  // A part of the message is enough, so the paths in it need not be known to the table.
  EXPECT_NE(r.err.find(GetParam().error), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Commands, FailureTest, ::testing::ValuesIn(FAILURES),
                         testing::CaseName());

TEST(DamagedArea, ReadingCommandsFailClearly) {
  TempDir dir;
  const std::string area = dir.file("area");
  make_area(area, AREA_SQUISH, std::vector<Letter>(2));
  // Message 2's frame loses its id.
  uint8_t image[BASE_HEADER_SIZE];
  // The offset of the last message's frame comes from the base header. With two messages, the tail
  // of the chain is message 2, and zeros over the frame's first four bytes destroy its id.
  read_at(area + ".sqd", 0, image, sizeof image);
  SquishBaseHeader base;
  decode_base_header(image, base);
  const uint8_t zeros[4] = {0, 0, 0, 0};
  patch_bytes(area + ".sqd", base.message_chain_tail, zeros, sizeof zeros);
  ProgramRun r = run_area_tool({"show", area, "2"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("message 2"), std::string::npos) << r.err;
  // Damage, not a failing disk.
  EXPECT_NE(r.err.find("the area's files are damaged"), std::string::npos)
      << r.err;
  // The area still opens, so list answers 1, as show did; it is 2 further down, where the area
  // cannot be opened.
  r = run_area_tool({"list", area}, dir.path());
  EXPECT_EQ(r.status, 1);

  // A data file too short for its base header cannot be opened at all.
  std::filesystem::resize_file(area + ".sqd", 100);
  // 100 bytes are less than the 256 of a base header.
  r = run_area_tool({"list", area}, dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot open the Squish area"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("the area's files are damaged"), std::string::npos)
      << r.err;
}

// Output that cannot all be written fails the command and says so, whether
// it is a line or two or a listing larger than the stream's buffer (which
// goes past the buffer straight to the file).
TEST(FullOutput, EveryCommandThatWritesFailsAndSaysWhy) {
  // Each write to /dev/full fails as on a full disk. Systems without that device skip the test.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  const std::string area = dir.file("area");
  // A line of list takes at least 53 bytes here, so 400 messages make more than 21,000 bytes. The
  // one-line commands below cover the other case, where the output fails only when the buffer is
  // written out.
  make_area(area, AREA_SQUISH, std::vector<Letter>(400));
  const std::vector<std::vector<std::string>> commands = {
      {"list", area},         {"list", area, "--json"}, {"show", area, "1"},
      {"hwm", area},          {"check", area},          {"list", "--help"},
      {"--help"},             {"--version"}};
  testing::ProgramOptions full;
  full.null_input = true;
  full.standard_output = "/dev/full";
  for (const std::vector<std::string>& args : commands) {
    const ProgramRun r =
        run_captured(QUILLET_AREA_PROGRAM, args, dir.path(), full);
    // Even --help and --version must fail: their output is all they do, so losing it cannot count
    // as success.
    EXPECT_EQ(r.status, 1) << args[0] << " " << args[1];
    EXPECT_NE(r.err.find("quillet-area: cannot write the output"),
              std::string::npos)
        << args[0] << ": " << r.err;
  }
}

// The commands are run without an area, which shows that --help is answered before the arguments
// are checked.
TEST(Help, EveryCommandDescribesItself) {
  TempDir dir;
  for (const char* command : {"list", "show", "kill", "hwm", "create",
                              "check", "limit", "pack"}) {
    ProgramRun r = run_area_tool({command, "--help"}, dir.path());
    EXPECT_EQ(r.status, 0) << command;
    // rfind with position 0 compares at the start only, so the usage line must be the first thing
    // printed.
    EXPECT_EQ(r.out.rfind(std::string("usage: quillet-area ") + command, 0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("--squish"), std::string::npos) << r.out;
  }
  // With no command at all the list of commands goes to standard error with the status of a wrong
  // command line, and not to standard output as help that was asked for.
  ProgramRun r = run_area_tool({}, dir.path());
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("commands:"), std::string::npos);

  r = run_area_tool({"--version"}, dir.path());
  EXPECT_EQ(r.status, 0);
  // The tool's own version is written out here and has to be changed together with the tool's; the
  // second line follows the library's constant by itself.
  EXPECT_EQ(r.out, std::string("quillet-area 2.3\nquillet-msgbase ") +
                       QUILLET_VERSION + "\n");
}

}  // namespace
}  // namespace quillet::testing
