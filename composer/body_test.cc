/*
 * Drives the loading, checking and finishing of a message's text on files made for the purpose,
 * and compares the resulting text and the exact error output. A case starts from a fresh
 * Composition, because errors are appended to `output` and the missing-information flag is not
 * reset by the check. The steps under test share that record: loading fills `message_text`, the
 * check reads it with the header, and the last step appends to it. The check has to come before
 * the tear and origin lines, since their characters would make blank contents pass.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "composer/composer.h"
#include "composer/test_support.h"

namespace quillet {
namespace {

using testing::fresh_composition;
using testing::TempDir;

// The wording is spelled out a second time here, bells and line ends included, so a change to the
// message in check_required_fields must be made here too.
const char MORE_INFORMATION[] =
    "\n\a\a\nERROR: more information needed. Message cannot be created.\n";

// `bytes` goes to the file as it stands; `text` is what `message_text` must hold after loading,
// with CR alone as the line end.
struct ContentsCase {
  const char* name;
  std::string bytes;
  std::string text;
};

TEST(LoadContentsFile, LineEnds) {
  const std::string long_line(2000, 'x');
  // A CR LF that straddles the reader's 64 KiB pieces is still one line end.
  const std::string straddling = std::string(65535, 'y') + "\r\nz";
  // In "straddling" the 65535 y's fill offsets 0 to 65534, so the CR is the last byte of the first
  // 65536-byte piece and the LF the first of the next; `pending_cr` must survive between the two
  // calls for one CR to come out. In "empty lines" the LF, the CR LF and the LF give one CR each,
  // three in all. "final cr" leaves the CR pending until finish() writes it.
  const ContentsCase cases[] = {
      {"dos", "a\r\nb\r\nc\r\n", "a\rb\rc\r"},
      {"unix", "a\nb\nc\n", "a\rb\rc\r"},
      {"mixed", "a\r\nb\nc", "a\rb\rc\r"},
      {"no final line end", "a\nlast", "a\rlast\r"},
      {"empty lines", "\n\r\n\n", "\r\r\r"},
      {"lone cr kept", "a\rb\n", "a\rb\r"},
      {"final cr", "x\r", "x\r"},
      {"long line", long_line + "\n" + long_line,
       long_line + "\r" + long_line + "\r"},
      {"straddling", straddling, std::string(65535, 'y') + "\rz\r"},
      {"one whole piece", std::string(65535, 'y') + "\n",
       std::string(65535, 'y') + "\r"},
      {"empty", "", ""},
      {"high bytes", "\xC3\xA9t\xC3\xA9\n", "\xC3\xA9t\xC3\xA9\r"},
  };
  TempDir dir;
  for (const ContentsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("contents.txt", c.bytes);
    Composition composition = fresh_composition();
    EXPECT_TRUE(load_contents_file(composition, path));
    // An assertion that leaves the test, because the next line dereferences the optional. The
    // "empty" case passes it too: an empty file gives an empty text, not an absent one.
    ASSERT_TRUE(composition.message_text.has_value());
    EXPECT_EQ(*composition.message_text, c.text);
    EXPECT_EQ(composition.output, "");
  }
}

// Loading moves a new string into `message_text` rather than appending, so of two -C options the
// last one wins.
TEST(LoadContentsFile, LaterFileReplacesText) {
  TempDir dir;
  const std::string first = dir.write("first.txt", "first\n");
  const std::string second = dir.write("second.txt", "second\n");
  Composition composition = fresh_composition();
  EXPECT_TRUE(
      testing::apply_options(composition, {"-C" + first, "-C" + second}));
  EXPECT_EQ(*composition.message_text, "second\r");
}

// On a file system that tells case apart, opening the name as given fails, and the file is reached
// through the search, which ignores case.
TEST(LoadContentsFile, NameMatchedWithoutCase) {
  TempDir dir;
  dir.write("NOTE.TXT", "hi\n");
  Composition composition = fresh_composition();
  EXPECT_TRUE(load_contents_file(composition, dir.file("note.txt")));
  EXPECT_EQ(*composition.message_text, "hi\r");
}

// Which file a name reads where several differ only in case, and that a
// wildcard is a search, never the name of the file it finds.
TEST(LoadContentsFile, WhichFileANameReads) {
  struct NameCase {
    const char* given;
    std::vector<std::pair<std::string, std::string>> files;
    std::string text;  // "" for the error below
  };
  // The order of writing works against the expected answer: the upper-case file is created first
  // where the lower-case one must win, and last where it must win itself. "NOTE.TXT" is the
  // smaller name because 'O' (0x4F) sorts before 'o' (0x6F).
  const NameCase cases[] = {
      {"note.txt", {{"note.txt", "lower\n"}}, "lower\r"},
      {"note.txt", {{"NOTE.TXT", "upper\n"}, {"note.txt", "lower\n"}},
       "lower\r"},
      // No name as given: the smallest of those equal but for case.
      {"Note.txt", {{"note.txt", "lower\n"}, {"NOTE.TXT", "upper\n"}},
       "upper\r"},
      {"*.txt", {{"note.txt", "lower\n"}}, ""},
      {"note.tx?", {{"note.txt", "lower\n"}}, ""},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.given);
    // A new directory for each case, since a file left from an earlier one could match the next
    // name.
    TempDir dir;
    for (const auto& [name, bytes] : c.files) dir.write(name, bytes);
    const std::string path = dir.file(c.given);
    Composition composition = fresh_composition();
    if (c.text.empty()) {
      EXPECT_FALSE(load_contents_file(composition, path));
      // The error is "cannot open", not "cannot find": the search does match note.txt, so loading
      // goes on to the read, which takes the wildcard name literally and finds no such file.
      EXPECT_EQ(composition.output, "\a\a\nERROR: cannot open contents file - " +
                                        path + " - No such file or directory\n");
      EXPECT_FALSE(composition.message_text.has_value());
    } else {
      EXPECT_TRUE(load_contents_file(composition, path));
      ASSERT_TRUE(composition.message_text.has_value());
      EXPECT_EQ(*composition.message_text, c.text);
      EXPECT_EQ(composition.output, "");
    }
  }
}

// Both names leave the search empty without a file error, and entry_kind then decides. No entry
// and a regular file, here the hidden one, share the same message.
TEST(LoadContentsFile, MissingOrHiddenIsNotFound) {
  TempDir dir;
  const std::string missing = dir.file("absent.txt");
  // The search for normal files sees no hidden entry.
  const std::string hidden = dir.write(".hidden.txt", "text\n");
  for (const std::string& path : {missing, hidden}) {
    SCOPED_TRACE(path);
    Composition composition = fresh_composition();
    EXPECT_FALSE(load_contents_file(composition, path));
    EXPECT_EQ(composition.output,
              "\a\aERROR: cannot find contents file - " + path + "\n");
    EXPECT_FALSE(composition.message_text.has_value());
  }
}

// A directory, a FIFO or a device is refused at once, without waiting for a
// FIFO's writer or reading a device that never ends.
TEST(LoadContentsFile, OnlyARegularFileIsRead) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The search finds none of these, but entry_kind sees something other than a regular file, so
  // loading goes on to the read, whose refusal supplies the cause in the message.
  for (const std::string& path : {dir.path(), fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    Composition composition = fresh_composition();
    EXPECT_FALSE(load_contents_file(composition, path));
    EXPECT_EQ(composition.output, "\a\a\nERROR: cannot open contents file - " +
                                      path + " - not a regular file\n");
    EXPECT_FALSE(composition.message_text.has_value());
  }
}

TEST(LoadContentsFile, UnreadableFile) {
  TempDir dir;
  const std::string path = dir.write("locked.txt", "secret\n");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  // A mode of 0 does not stop a privileged user such as root, so the test first tries the file
  // itself and skips if the bytes come back.
  if (!testing::read_file(path).empty()) {
    GTEST_SKIP() << "running with rights that read any file";
  }
  Composition composition = fresh_composition();
  EXPECT_FALSE(load_contents_file(composition, path));
  EXPECT_EQ(composition.output, "\a\a\nERROR: cannot open contents file - " +
                                    path + " - Permission denied\n");
}

// A regular file that opens but cannot be read, whatever the rights of the
// test: reading a process's own memory file at offset 0 fails.
TEST(LoadContentsFile, FileThatCannotBeRead) {
  const std::string path = "/proc/self/mem";
  if (!std::filesystem::is_regular_file(path)) {
    GTEST_SKIP() << "no " << path << " on this system";
  }
  Composition composition = fresh_composition();
  EXPECT_FALSE(load_contents_file(composition, path));
  // A failed read is reported with the same "cannot open" words as a failed open; only the cause
  // at the end differs.
  EXPECT_EQ(composition.output, "\a\a\nERROR: cannot open contents file - " +
                                    path + " - Input/output error\n");
  EXPECT_FALSE(composition.message_text.has_value());
}

TEST(LoadContentsFile, NulBytesAreRefused) {
  TempDir dir;
  // The length 10 is given because a string built from the literal alone would end at the NUL,
  // after "text".
  const std::string path =
      dir.write("binary.txt", std::string("text\0more\n", 10));
  Composition composition = fresh_composition();
  EXPECT_FALSE(load_contents_file(composition, path));
  EXPECT_EQ(composition.output,
            "\a\a\nERROR: contents file holds NUL bytes - " + path + "\n");
  // The four characters before the NUL were already collected, but in a local string that is
  // handed over only on success.
  EXPECT_FALSE(composition.message_text.has_value());
}

// A composition that passes the check; each case spoils one field.
Composition complete_composition() {
  Composition composition = fresh_composition();
  composition.message_text = "text\r";
  return composition;
}

TEST(CheckRequiredFields, CompleteCompositionPasses) {
  Composition composition = complete_composition();
  EXPECT_TRUE(check_required_fields(composition));
  EXPECT_EQ(composition.output, "");

  // Characters from 0x80 up are not blank.
  Composition high = complete_composition();
  // Where char is signed these two bytes are negative, and without the cast to unsigned char in
  // is_blank they would count as blank.
  copy_header_field(high.header.from, sizeof high.header.from, "\x80\xFF");
  EXPECT_TRUE(check_required_fields(high));
}

TEST(CheckRequiredFields, EachMissingFieldStops) {
  struct Spoil {
    const char* name;
    void (*apply)(Composition&);
  };
  const Spoil cases[] = {
      {"to blanks",
       [](Composition& c) { copy_header_field(c.header.to, 36, "   "); }},
      {"from controls",
       [](Composition& c) { copy_header_field(c.header.from, 36, "\t\x01 "); }},
      {"subject empty",
       [](Composition& c) { copy_header_field(c.header.subject, 72, ""); }},
      {"area blank", [](Composition& c) { c.area_name = " "; }},
      {"no contents", [](Composition& c) { c.message_text.reset(); }},
      {"text blank", [](Composition& c) { c.message_text = "\r\r \r"; }},
      {"origin blank", [](Composition& c) { c.origin_line = "   "; }},
      {"bad address",
       [](Composition& c) {
         // Two numbers without a zone are too few: the address stays unchanged, and only
         // `missing_information` carries the failure to the check.
         parse_node_address(c, c.header.destination, "250/10");
       }},
  };
  for (const Spoil& c : cases) {
    SCOPED_TRACE(c.name);
    Composition composition = complete_composition();
    c.apply(composition);
    EXPECT_FALSE(check_required_fields(composition));
    EXPECT_EQ(composition.output, MORE_INFORMATION);
    EXPECT_EQ(composition.missing_information, 1);
  }
}

// Loading accepts an empty file; it is the check that stops the run, because an empty text counts
// as blank.
TEST(CheckRequiredFields, EmptyContentsFileStops) {
  TempDir dir;
  const std::string path = dir.write("empty.txt", "");
  Composition composition = fresh_composition();
  EXPECT_TRUE(load_contents_file(composition, path));
  EXPECT_FALSE(check_required_fields(composition));
  EXPECT_EQ(composition.output, MORE_INFORMATION);
}

TEST(AppendTearAndOrigin, TextOfThreeLines) {
  TempDir dir;
  const std::string path = dir.write("abc.txt", "a\r\nb\r\nc\r\n");
  Composition composition = fresh_composition();
  EXPECT_TRUE(testing::apply_options(composition, {"-C" + path, "-S2:250/10"}));
  EXPECT_TRUE(check_required_fields(composition));
  append_tear_and_origin(composition);
  // The contents end with a CR and the tear line begins with one, which gives the empty line
  // between them. The point left out of 2:250/10 is written as .0. The release number is fixed in
  // this text, so a new QUILLET_RELEASE means changing it here.
  EXPECT_EQ(*composition.message_text,
            "a\rb\rc\r\r--- Quillet v2.3\r * Origin: Unknown (2:250/10.0)\r");
}

}  // namespace
}  // namespace quillet
