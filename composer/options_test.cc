/*
 * Checks how command-line elements change a Composition, without starting the program. After a
 * first look at the starting values, the tests pass elements to apply_options in order and compare
 * the fields, the collected output text and the return value: true lets the run go on, false stops
 * it. Warnings and errors gather in composition.output, so an empty string there means nothing was
 * reported. Elements accumulate on the composition they are applied to, which is why independent
 * cases start from a new one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "composer/composer.h"
#include "composer/test_support.h"

namespace quillet {
namespace {

using testing::apply_options;
using testing::field_text;
using testing::fresh_composition;
using testing::TempDir;

// The later tests measure against these values. ATTR_LOCAL is set from the start, for example, so
// the flag tests expect it combined with the bit they add.
TEST(Defaults, RecordBeforeTheCommandLine) {
  Composition composition = fresh_composition();
  const MessageHeader& header = composition.header;
  EXPECT_EQ(header.attributes, ATTR_LOCAL);
  EXPECT_EQ(field_text(header.from), "Quillet v2.3");
  EXPECT_EQ(field_text(header.to), "ALL");
  EXPECT_EQ(field_text(header.subject), "MESSAGE CREATED BY  Quillet v2.3");
  // 0x81 is 129, the type number that the program prints when it cannot open an area of the
  // default type.
  EXPECT_EQ(composition.area_type, 0x81);
  EXPECT_EQ(composition.area_name, ".");
  EXPECT_EQ(composition.origin_line, " * Origin: Unknown");
  EXPECT_EQ(composition.origin_address_text, "");
  EXPECT_EQ(composition.config_path, "QUILLET.CFG");
  EXPECT_FALSE(composition.message_text.has_value());
  EXPECT_EQ(composition.missing_information, 0);
}

// F ignores text attached to its letter: John is dropped without a warning and Doe becomes the
// name.
TEST(Options, FromTakesTheNextElementOnly) {
  Composition composition = fresh_composition();
  EXPECT_TRUE(apply_options(composition, {"-fJohn", "Doe"}));
  EXPECT_EQ(field_text(composition.header.from), "Doe");
  // Had Doe not been consumed as the value, it would be reported here as an unknown command.
  EXPECT_EQ(composition.output, "");
}

// T, J and O take the next element as their value, while D takes the text attached to its own
// letter. Prefix and letter case are mixed on purpose.
TEST(Options, ValueOptionsSetTheirFields) {
  Composition composition = fresh_composition();
  EXPECT_TRUE(apply_options(composition, {"/T", "Bob Jones", "-j", "Hello all",
                                          "-O", "My BBS", "-Dc:\\fido\\net"}));
  EXPECT_EQ(field_text(composition.header.to), "Bob Jones");
  EXPECT_EQ(field_text(composition.header.subject), "Hello all");
  // The stored line already carries its 11-character prefix; the option supplies only the text
  // after it.
  EXPECT_EQ(composition.origin_line, " * Origin: My BBS");
  EXPECT_EQ(composition.area_name, "c:\\fido\\net");
  EXPECT_EQ(composition.output, "");
}

// The element after T is consumed unseen, so -K becomes the recipient and sets no ATTR_KILL.
// Reading resumes at /p, which does set its bit.
TEST(Options, ValueElementIsNotReadAsAnOption) {
  Composition composition = fresh_composition();
  EXPECT_TRUE(apply_options(composition, {"-T", "-K", "/p"}));
  EXPECT_EQ(field_text(composition.header.to), "-K");
  EXPECT_EQ(composition.header.attributes, ATTR_LOCAL | ATTR_PRIVATE);
}

// Either prefix and either letter case select the same flag, and characters after the letter are
// ignored, as in -Kxyz.
TEST(Options, FlagSpellings) {
  struct FlagCase {
    const char* element;
    uint32_t attribute;
  };
  const FlagCase cases[] = {
      {"/k", ATTR_KILL},    {"-k", ATTR_KILL},    {"-K", ATTR_KILL},
      {"-Kxyz", ATTR_KILL}, {"-p", ATTR_PRIVATE}, {"/P", ATTR_PRIVATE},
      {"-!", ATTR_CRASH},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.element);
    // A composition shared between cases would keep the bits of earlier ones and break the exact
    // comparison below.
    Composition composition = fresh_composition();
    EXPECT_TRUE(apply_options(composition, {c.element}));
    EXPECT_EQ(composition.header.attributes, ATTR_LOCAL | c.attribute);
    EXPECT_EQ(composition.output, "");
  }
}

TEST(Options, AcceptedWithoutEffect) {
  Composition composition = fresh_composition();
  EXPECT_TRUE(apply_options(composition, {"-Evi", "-i", "-L"}));
  EXPECT_EQ(composition.output, "");
  EXPECT_EQ(composition.header.attributes, ATTR_LOCAL);
}

// The option replaces the default area type of 0x81.
TEST(Options, SquishType) {
  Composition composition = fresh_composition();
  EXPECT_TRUE(apply_options(composition, {"-$"}));
  EXPECT_EQ(composition.area_type, AREA_SQUISH);
}

// The warning drops a leading - or / and shows the rest: /zap gives zap, a lone - gives an empty
// name, and a bare word appears whole. The final -K proves that reading continues.
TEST(Options, UnknownElementsWarnAndGoOn) {
  Composition composition = fresh_composition();
  EXPECT_TRUE(apply_options(composition, {"-Z", "hello", "-", "/zap", "-K"}));
  EXPECT_EQ(composition.output,
            "WARNING: unknown command - Z\n"
            "WARNING: unknown command - hello\n"
            "WARNING: unknown command - \n"
            "WARNING: unknown command - zap\n");
  EXPECT_EQ(composition.header.attributes, ATTR_LOCAL | ATTR_KILL);
  EXPECT_EQ(composition.missing_information, 0);
}

// The limit applies to the text, not to the prefix. Of 60 characters the first 55 stay, so the
// line is 11 + 55 = 66 long.
TEST(Options, LongOriginIsCutTo55) {
  Composition composition = fresh_composition();
  std::string origin;
  for (int i = 0; i < 60; ++i) origin += static_cast<char>('A' + i % 26);
  EXPECT_TRUE(apply_options(composition, {"-O", origin}));
  EXPECT_EQ(composition.origin_line, " * Origin: " + origin.substr(0, 55));
}

TEST(Options, LongFromFillsTheWholeField) {
  Composition composition = fresh_composition();
  std::string from;
  for (int i = 0; i < 40; ++i) from += static_cast<char>('a' + i % 26);
  EXPECT_TRUE(apply_options(composition, {"-F", from}));
  // The length is given explicitly because a name of 40 leaves no terminator in the 36-byte field;
  // reading it as a C string would run past its end.
  EXPECT_EQ(std::string(composition.header.from, 36), from.substr(0, 36));
  // The field holds no NUL at all, and the next field is untouched.
  EXPECT_EQ(std::memchr(composition.header.from, 0, 36), nullptr);
  EXPECT_EQ(field_text(composition.header.to), "ALL");
}

// The option comes last, so there is no next element to take. The message puts a - before the
// letter as typed: /J is reported as -J, and -f keeps its lower case.
TEST(Options, MissingValueStopsTheRun) {
  const char* letters[] = {"-F", "-f", "/J", "-O", "-t"};
  for (const char* option : letters) {
    SCOPED_TRACE(option);
    Composition composition = fresh_composition();
    EXPECT_FALSE(apply_options(composition, {"-K", option}));
    EXPECT_EQ(composition.output,
              std::string("\a\a\nERROR: missing value for option -") +
                  option[1] + "\n");
  }
}

TEST(Options, Addresses) {
  Composition composition = fresh_composition();
  EXPECT_TRUE(apply_options(composition, {"-S2:250/10.1", "-r1:100/5"}));
  const MessageHeader& header = composition.header;
  EXPECT_EQ(header.origin.zone, 2);
  EXPECT_EQ(header.origin.net, 250);
  EXPECT_EQ(header.origin.node, 10);
  EXPECT_EQ(header.origin.point, 1);
  // The address is also kept as text in parentheses, ready to end the origin line.
  EXPECT_EQ(composition.origin_address_text, "(2:250/10.1)");
  EXPECT_EQ(header.destination.zone, 1);
  EXPECT_EQ(header.destination.net, 100);
  EXPECT_EQ(header.destination.node, 5);
  EXPECT_EQ(composition.missing_information, 0);

  // Two numbers are too few for an address. That is only counted here, with no output and no stop;
  // the program reports it later as missing information.
  Composition malformed = fresh_composition();
  EXPECT_TRUE(apply_options(malformed, {"-S250/10"}));
  EXPECT_EQ(malformed.missing_information, 1);
  EXPECT_EQ(malformed.output, "");
}

// Elements act strictly in order: -K before the help option has taken effect, -P after it has not.
TEST(Options, HelpShowsUsageAndStops) {
  Composition composition = fresh_composition();
  EXPECT_FALSE(apply_options(composition, {"-K", "-h", "-P"}));
  EXPECT_EQ(composition.output, usage_text());
  EXPECT_EQ(composition.header.attributes, ATTR_LOCAL | ATTR_KILL);
}

// The contents file is looked for as soon as its element is reached, so the run stops before -H
// and no usage text is added.
TEST(Options, ContentsErrorComesBeforeHelp) {
  TempDir dir;
  const std::string missing = dir.file("missing.txt");
  Composition composition = fresh_composition();
  EXPECT_FALSE(apply_options(composition, {"-C" + missing, "-H"}));
  EXPECT_EQ(composition.output,
            "\a\aERROR: cannot find contents file - " + missing + "\n");
}

// The configuration is read at the point where -X stands, so whichever of -X and -T comes later
// decides the recipient.
TEST(Options, ConfigFileAndToInOrder) {
  TempDir dir;
  const std::string config = dir.write("other.cfg", "TO Config Person\n");

  Composition before = fresh_composition();
  EXPECT_TRUE(apply_options(before, {"-X" + config, "-T", "Command Line"}));
  EXPECT_EQ(field_text(before.header.to), "Command Line");

  Composition after = fresh_composition();
  EXPECT_TRUE(apply_options(after, {"-T", "Command Line", "-X" + config}));
  EXPECT_EQ(field_text(after.header.to), "Config Person");
  EXPECT_EQ(after.config_path, config);
}

TEST(Options, ConfigFileThatCannotBeOpened) {
  TempDir dir;
  const std::string config = dir.file("other.cfg");
  Composition composition = fresh_composition();
  EXPECT_FALSE(apply_options(composition, {"-X" + config, "-K"}));
  EXPECT_EQ(composition.output,
            "\a\aERROR: cannot open config file - " + config +
                " - for reading - No such file or directory\n");
  // The failure stopped the run before -K was reached.
  EXPECT_EQ(composition.header.attributes, ATTR_LOCAL);

  // X takes its name from its own element only. With nothing attached, the empty name is tried as
  // it is, without falling back to the default path or reporting a missing value.
  Composition empty_name = fresh_composition();
  EXPECT_FALSE(apply_options(empty_name, {"-X"}));
  EXPECT_EQ(empty_name.output,
            "\a\aERROR: cannot open config file -  - for reading - No such "
            "file or directory\n");
}

// Unlike the origin and sender texts, the area name has no cut at these lengths: all 301
// characters stay.
TEST(Options, LongAreaNameKeptWhole) {
  const std::string name = "/" + std::string(300, 'd');
  Composition composition = fresh_composition();
  EXPECT_TRUE(apply_options(composition, {"-D" + name}));
  EXPECT_EQ(composition.area_name, name);
}

// A long option takes its value from the next element or after an equals sign. --quiet takes none,
// so the -K behind it still counts as a flag.
TEST(LongOptions, ValuesAfterTheNameOrAnEqualsSign) {
  Composition composition = fresh_composition();
  EXPECT_TRUE(apply_options(composition,
                            {"--charset", "cp866", "--quiet", "-K",
                             "--reply=2:250/10 6b27b9c3"}));
  // Ends the test on a null pointer, which the next check would dereference.
  ASSERT_NE(composition.charset, nullptr);
  EXPECT_STREQ(composition.charset->identifier, "CP866");
  EXPECT_FALSE(composition.transliterate);
  EXPECT_TRUE(composition.quiet);
  EXPECT_EQ(composition.reply, "2:250/10 6b27b9c3");
  EXPECT_EQ(composition.header.attributes, ATTR_LOCAL | ATTR_KILL);
  EXPECT_EQ(composition.output, "");

  // The same composition is used again, so this charset replaces CP866. The //TRANSLIT suffix sets
  // the flag and is not part of the identifier, which comes back in capitals.
  EXPECT_TRUE(apply_options(composition, {"--charset=Latin-1//TRANSLIT"}));
  EXPECT_STREQ(composition.charset->identifier, "LATIN-1");
  EXPECT_TRUE(composition.transliterate);
  // The value of F is never read as an option, long or short.
  EXPECT_TRUE(apply_options(composition, {"-F", "--help"}));
  EXPECT_EQ(field_text(composition.header.from), "--help");
}

// Unlike an unknown short option, an unknown long one is an error. Names must match exactly:
// --Help fails on its capital and --charset-x on its extra ending.
TEST(LongOptions, UnknownOnesStopTheRun) {
  for (const char* element : {"--Help", "--", "---", "--charset-x", "--kill"}) {
    SCOPED_TRACE(element);
    Composition composition = fresh_composition();
    EXPECT_FALSE(apply_options(composition, {"-K", element, "-P"}));
    EXPECT_EQ(composition.output,
              std::string("\a\a\nERROR: unknown option ") + element + "\n");
    EXPECT_EQ(composition.stop_status, 1);
    // -K came before the failing element and counts; -P came after it and does not.
    EXPECT_EQ(composition.header.attributes, ATTR_LOCAL | ATTR_KILL);
  }
}

// The address needs zone, net and node, with an optional point and domain, and the serial exactly
// eight hexadecimal digits. Numbers stop at 65535, so a zone of 65536 is refused. Extra blanks are
// reduced to the single one between the parts.
TEST(LongOptions, ReplyMustBeAnAddressAndASerial) {
  const struct {
    const char* value;
    const char* reply;  // nullptr: refused
  } cases[] = {
      {"2:250/10 6b27b9c3", "2:250/10 6b27b9c3"},
      {"2:250/10.5 6B27B9C3", "2:250/10.5 6B27B9C3"},  // copied as it stands
      {"2:250/10@fidonet 0000abcd", "2:250/10@fidonet 0000abcd"},
      {"  2:250/10   6b27b9c3 ", "2:250/10 6b27b9c3"},
      {"65535:65535/65535.65535 ffffffff", "65535:65535/65535.65535 ffffffff"},
      {"2:250/10", nullptr},
      {"6b27b9c3", nullptr},
      {"2:250 6b27b9c3", nullptr},
      {"2/250/10 6b27b9c3", nullptr},
      {"2:250/10 6b27b9c", nullptr},
      {"2:250/10 6b27b9c3a", nullptr},
      {"2:250/10 6b27b9cg", nullptr},
      {"2:250/10 6b27b9c3 extra", nullptr},
      {"x:250/10 6b27b9c3", nullptr},
      {"65536:1/1 00000000", nullptr},
      {"2:250/10.1.2 6b27b9c3", nullptr},
      {"2:250/10@ 6b27b9c3", nullptr},
      {"2:250/10. 6b27b9c3", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Composition composition = fresh_composition();
    EXPECT_EQ(apply_options(composition, {"--reply", c.value}),
              c.reply != nullptr);
    if (c.reply != nullptr) {
      EXPECT_EQ(composition.reply, c.reply);
      EXPECT_EQ(composition.output, "");
    } else {
      // A refused value leaves the field as it was instead of storing part of it.
      EXPECT_EQ(composition.reply, "");
      EXPECT_EQ(composition.output,
                std::string("\a\a\nERROR: the reply must be \"ADDRESS "
                            "SERIAL\" (zone:net/node.point and 8 hexadecimal "
                            "digits) - ") +
                    c.value + "\n");
    }
  }
}

// The flag records that -S was used, not what it held: 0:0/0 counts as given, while a receiving
// address alone does not.
TEST(LongOptions, SenderGivenBySOnly) {
  Composition none = fresh_composition();
  EXPECT_TRUE(apply_options(none, {"-R2:250/10"}));
  EXPECT_FALSE(none.sender_given);
  Composition given = fresh_composition();
  EXPECT_TRUE(apply_options(given, {"-S0:0/0"}));
  EXPECT_TRUE(given.sender_given);
}

}  // namespace
}  // namespace quillet
