/*
 * Checks the configuration reader on two levels: apply_config_line with single lines, and
 * read_config_file with files written to a temporary directory. Every test starts from
 * fresh_composition, so the values compared are either the defaults or what the lines just applied
 * have set. The composition's output collects warnings and errors, which is why many tests compare
 * it with the empty string: that shows the lines were accepted silently. The return value tells
 * whether reading may go on, and is true even for a line that only drew a warning.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "composer/composer.h"
#include "composer/test_support.h"

namespace quillet {
namespace {

using testing::field_text;
using testing::fresh_composition;
using testing::TempDir;

TEST(ConfigLine, NamesAndComments) {
  Composition composition = fresh_composition();
  EXPECT_TRUE(apply_config_line(composition, "FROM   Ann Smith  "));
  EXPECT_EQ(field_text(composition.header.from), "Ann Smith");
  EXPECT_TRUE(apply_config_line(composition, "to All"));
  EXPECT_EQ(field_text(composition.header.to), "All");
  // A line whose first character after trimming is ';' is skipped whole; the sender checked below
  // is still the one from the first line.
  EXPECT_TRUE(apply_config_line(composition, "   ; FROM Nobody"));
  EXPECT_TRUE(apply_config_line(composition, ";FROM Nobody"));
  EXPECT_EQ(field_text(composition.header.from), "Ann Smith");
  // The cut at the semicolon leaves "FROM Ann ", and the value is trimmed again, so no blank stays
  // after the name.
  EXPECT_TRUE(apply_config_line(composition, "FROM Ann ; the sender"));
  EXPECT_EQ(field_text(composition.header.from), "Ann");
  EXPECT_TRUE(apply_config_line(composition, "Subject Weekly news  "));
  EXPECT_EQ(field_text(composition.header.subject), "Weekly news");
  EXPECT_TRUE(apply_config_line(composition, "ORIGIN  The Board  "));
  // The value loses its outer blanks before the origin prefix is put in front of it.
  EXPECT_EQ(composition.origin_line, " * Origin: The Board");
  EXPECT_EQ(composition.output, "");
}

// The lines share one composition and each replaces the type left by the one before, so a return
// to 0x81 after SQUISH shows that the default is really restored.
TEST(ConfigLine, AreaType) {
  Composition composition = fresh_composition();
  EXPECT_TRUE(apply_config_line(composition, "MSGTYPE squish"));
  EXPECT_EQ(composition.area_type, AREA_SQUISH);
  EXPECT_TRUE(apply_config_line(composition, "MSGTYPE msg"));
  EXPECT_EQ(composition.area_type, 0x81);
  EXPECT_TRUE(apply_config_line(composition, "msgtype SQUISH extra"));
  EXPECT_EQ(composition.area_type, AREA_SQUISH);
  // The word is compared whole, so one that merely begins with "squish" gives the default type.
  EXPECT_TRUE(apply_config_line(composition, "MSGTYPE squishy"));
  EXPECT_EQ(composition.area_type, 0x81);
  EXPECT_TRUE(apply_config_line(composition, "MSGTYPE Jam"));
  EXPECT_EQ(composition.area_type, AREA_JAM | AREA_ECHO);

  // A word other than SQUISH undoes an earlier -$ as well.
  Composition after_option = fresh_composition();
  EXPECT_TRUE(testing::apply_options(after_option, {"-$"}));
  EXPECT_TRUE(apply_config_line(after_option, "MSGTYPE msg"));
  EXPECT_EQ(after_option.area_type, 0x81);
}

TEST(ConfigLine, AddressesLeaveTheDomainOut) {
  Composition composition = fresh_composition();
  // The value ends at the '@', so 2:250/10.1 is parsed: zone 2, net 250, node 10, point 1. The
  // address text for the origin line is made from these numbers, without the domain.
  EXPECT_TRUE(apply_config_line(composition, "SYSTEM 2:250/10.1@othernet"));
  EXPECT_EQ(composition.header.origin.zone, 2);
  EXPECT_EQ(composition.header.origin.net, 250);
  EXPECT_EQ(composition.header.origin.node, 10);
  EXPECT_EQ(composition.header.origin.point, 1);
  EXPECT_EQ(composition.origin_address_text, "(2:250/10.1)");
  // The '@' ends the value here too, which drops both the domain and the word after it.
  EXPECT_TRUE(apply_config_line(composition, "RECEIVE 1:100/5@fidonet now"));
  EXPECT_EQ(composition.header.destination.zone, 1);
  EXPECT_EQ(composition.header.destination.net, 100);
  EXPECT_EQ(composition.header.destination.node, 5);
  EXPECT_EQ(composition.missing_information, 0);
  // An address without a zone is still accepted by the line reader, but it raises the count of
  // missing information from 0 to 1.
  EXPECT_TRUE(apply_config_line(composition, "RECEIVE 100/5"));
  EXPECT_EQ(composition.missing_information, 1);
}

// The value ends at the first space, so a path with a space in it is cut there: "c:\mail\area one"
// becomes "c:\mail\area".
TEST(ConfigLine, DirectoryIsOneWord) {
  Composition composition = fresh_composition();
  EXPECT_TRUE(apply_config_line(composition, "DIR c:\\mail\\area one"));
  EXPECT_EQ(composition.area_name, "c:\\mail\\area");
}

TEST(ConfigLine, Flags) {
  Composition composition = fresh_composition();
  EXPECT_TRUE(apply_config_line(composition, "KILL"));
  // Text after a keyword that takes no value is ignored.
  EXPECT_TRUE(apply_config_line(composition, "private now"));
  EXPECT_TRUE(apply_config_line(composition, "Crash"));
  EXPECT_TRUE(apply_config_line(composition, "EDITOR"));
  EXPECT_TRUE(apply_config_line(composition, "MAX 500"));
  // The exact comparison shows that ATTR_LOCAL from the defaults is kept and that EDITOR and MAX
  // add no bits.
  EXPECT_EQ(composition.header.attributes,
            ATTR_LOCAL | ATTR_KILL | ATTR_PRIVATE | ATTR_CRASH);
  EXPECT_EQ(composition.output, "");
}

// An unknown keyword and a known one without its value give the same warning, which shows the
// keyword as it was typed: "from" stays in lower case. In the first case the tab does not end the
// keyword, so the whole line is shown. In "RECEIVE @" the value consists of delimiters only and
// counts as empty.
TEST(ConfigLine, UnknownAndValuelessKeywordsWarn) {
  struct WarnCase {
    const char* line;
    const char* shown;
  };
  const WarnCase cases[] = {
      {"FROM\tAnn", "FROM\tAnn"},
      {"BOGUS value", "BOGUS"},
      {"FROM", "FROM"},
      {"from ; no name", "from"},
      {"TO   ", "TO"},
      {"SUBJECT", "SUBJECT"},
      {"ORIGIN", "ORIGIN"},
      {"MSGTYPE", "MSGTYPE"},
      {"DIR", "DIR"},
      {"CONTENTS", "CONTENTS"},
      {"SYSTEM", "SYSTEM"},
      {"RECEIVE @", "RECEIVE"},
  };
  for (const WarnCase& c : cases) {
    SCOPED_TRACE(c.line);
    // Each case needs a composition of its own, since the output is appended to and would
    // otherwise hold the earlier warnings too.
    Composition composition = fresh_composition();
    EXPECT_TRUE(apply_config_line(composition, c.line));
    EXPECT_EQ(composition.output,
              std::string("WARNING: unknown command - ") + c.shown + "\n");
    // From here on the defaults are checked, to show that a line that drew a warning changed none
    // of these fields.
    EXPECT_EQ(field_text(composition.header.from), "Quillet v2.3");
    EXPECT_EQ(field_text(composition.header.to), "ALL");
    EXPECT_EQ(composition.area_type, 0x81);
    EXPECT_EQ(composition.area_name, ".");
    EXPECT_EQ(composition.missing_information, 0);
  }
}

TEST(ConfigLine, BlankLinesAreSkippedSilently) {
  Composition composition = fresh_composition();
  EXPECT_TRUE(apply_config_line(composition, ""));
  // A tab counts as a blank when the line is trimmed, although it does not separate a keyword from
  // its value.
  EXPECT_TRUE(apply_config_line(composition, "   \t  "));
  EXPECT_EQ(composition.output, "");
}

// One file mixes both line endings, an empty line, a comment and a last line without an ending. A
// carriage return left on a line would show up in the names compared below.
TEST(ConfigFile, LinesFromDosAndUnix) {
  TempDir dir;
  const std::string long_dir = "/" + std::string(600, 'x');
  const std::string path = dir.write(
      "mixed.cfg", "FROM Ann Smith\r\nTO Bob\n\n; comment\r\nPRIVATE\r\nDIR " +
                       long_dir + "\r\nSUBJECT last line");
  Composition composition = fresh_composition();
  composition.config_path = path;
  EXPECT_TRUE(read_config_file(composition));
  EXPECT_EQ(field_text(composition.header.from), "Ann Smith");
  EXPECT_EQ(field_text(composition.header.to), "Bob");
  EXPECT_EQ(field_text(composition.header.subject), "last line");
  EXPECT_EQ(composition.header.attributes, ATTR_LOCAL | ATTR_PRIVATE);
  // A line longer than any DOS buffer is still one line and one value.
  EXPECT_EQ(composition.area_name, long_dir);
  EXPECT_EQ(composition.output, "");
}

// The second TO replaces the first, while the MSGTYPE between them stays in effect.
TEST(ConfigFile, LaterLinesOverride) {
  TempDir dir;
  const std::string path =
      dir.write("order.cfg", "TO First\nMSGTYPE squish\nTO Second\n");
  Composition composition = fresh_composition();
  composition.config_path = path;
  EXPECT_TRUE(read_config_file(composition));
  EXPECT_EQ(field_text(composition.header.to), "Second");
  EXPECT_EQ(composition.area_type, AREA_SQUISH);
}

// The value is one word, so " extra" is dropped. For the same reason the test needs a temporary
// directory whose path has no space.
TEST(ConfigFile, ContentsKeywordLoadsText) {
  TempDir dir;
  dir.write("body.txt", "line one\n");
  const std::string path =
      dir.write("body.cfg", "CONTENTS " + dir.file("body.txt") + " extra\n");
  Composition composition = fresh_composition();
  composition.config_path = path;
  EXPECT_TRUE(read_config_file(composition));
  ASSERT_TRUE(composition.message_text.has_value());
  // The line feed of the contents file is stored as a carriage return in the message text.
  EXPECT_EQ(*composition.message_text, "line one\r");
}

// KILL stands after the failing line, so attributes equal to ATTR_LOCAL show that reading stopped
// there.
TEST(ConfigFile, ContentsErrorStopsReading) {
  TempDir dir;
  const std::string missing = dir.file("none.txt");
  const std::string path =
      dir.write("bad.cfg", "CONTENTS " + missing + "\nKILL\n");
  Composition composition = fresh_composition();
  composition.config_path = path;
  EXPECT_FALSE(read_config_file(composition));
  EXPECT_EQ(composition.output,
            "\a\aERROR: cannot find contents file - " + missing + "\n");
  EXPECT_EQ(composition.header.attributes, ATTR_LOCAL);
}

// None of these paths is the default name, so even a file that does not exist is an error here and
// not taken as "no configuration".
TEST(ConfigFile, MissingOrUnreadableIsAnError) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    const char* cause;
  } cases[] = {
      {dir.file("other.cfg"), "No such file or directory"},
      // Neither waits: not for a FIFO's writer, not for a device's end.
      {dir.path(), "not a regular file"},
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Composition composition = fresh_composition();
    composition.config_path = c.path;
    EXPECT_FALSE(read_config_file(composition));
    EXPECT_EQ(composition.output, "\a\aERROR: cannot open config file - " +
                                      c.path + " - for reading - " + c.cause +
                                      "\n");
  }
}

TEST(ConfigLine, CharsetQuietAndSerialFile) {
  Composition composition = fresh_composition();
  EXPECT_TRUE(apply_config_line(composition, "CHARSET cp866//TRANSLIT"));
  // The assertion ends the test on a null pointer, which the next line would otherwise
  // dereference.
  ASSERT_NE(composition.charset, nullptr);
  // The name was given in lower case with a suffix; the identifier comes without the suffix, which
  // sets the transliterate flag instead.
  EXPECT_STREQ(composition.charset->identifier, "CP866");
  EXPECT_TRUE(composition.transliterate);
  EXPECT_TRUE(apply_config_line(composition, "quiet"));
  EXPECT_TRUE(composition.quiet);
  EXPECT_TRUE(apply_config_line(composition, "SERIALFILE /var/lib/q/serial x"));
  EXPECT_EQ(composition.serial_file, "/var/lib/q/serial");
  EXPECT_TRUE(apply_config_line(composition, "SYSTEM 2:250/10"));
  EXPECT_TRUE(composition.sender_given);
  EXPECT_EQ(composition.output, "");

  // A charset nobody knows stops the run, as --charset does.
  EXPECT_FALSE(apply_config_line(composition, "CHARSET EBCDIC"));
  EXPECT_EQ(composition.output, "\a\a\nERROR: unknown charset - EBCDIC\n");
}

}  // namespace
}  // namespace quillet
