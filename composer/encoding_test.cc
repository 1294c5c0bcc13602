// The message's charset: names cut on whole characters, the CHRS entry, and
// the conversion into --charset with its errors.
#include <gtest/gtest.h>

#include <string>

#include "composer/composer.h"
#include "composer/test_support.h"

namespace quillet {
namespace {

using testing::field_text;
using testing::fresh_composition;

// Cyrillic letters: two bytes each in UTF-8, one in CP866.
std::string cyrillic(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += "\xD0\x96";  // Ж
  return text;
}

TEST(NameFields, CutOnAWholeCharacter) {
  Composition composition = fresh_composition();
  // Every store gives a field back without its last byte, so UTF-8 names
  // keep to the 35 bytes before it: 17 two-byte letters.
  set_name_field(composition, NameField::FROM, cyrillic(20));
  EXPECT_EQ(std::string(composition.header.from, 36),
            cyrillic(17) + std::string(2, '\0'));
  // One byte more in front: 35 bytes exactly.
  set_name_field(composition, NameField::FROM, "a" + cyrillic(20));
  EXPECT_EQ(std::string(composition.header.from, 36),
            "a" + cyrillic(17) + '\0');
  EXPECT_EQ(composition.from_text, "a" + cyrillic(20));  // kept whole
  // Three-byte characters in the 72-byte subject and the 36-byte To.
  std::string euros;
  for (int i = 0; i < 30; ++i) euros += "\xE2\x82\xAC";
  set_name_field(composition, NameField::SUBJECT, euros);
  EXPECT_EQ(field_text(composition.header.subject), euros.substr(0, 69));
  set_name_field(composition, NameField::TO, "x" + euros);
  EXPECT_EQ(field_text(composition.header.to), "x" + euros.substr(0, 33));
  // ASCII, and bytes of some legacy set, are one character each and fill
  // the whole field as they always did.
  set_name_field(composition, NameField::TO, std::string(40, 'T'));
  EXPECT_EQ(std::string(composition.header.to, 36), std::string(36, 'T'));
  set_name_field(composition, NameField::TO, std::string(40, '\xE9'));
  EXPECT_EQ(std::string(composition.header.to, 36), std::string(36, '\xE9'));
}

TEST(OriginText, CutTo55Characters) {
  Composition composition = fresh_composition();
  set_origin_text(composition, cyrillic(60));
  EXPECT_EQ(composition.origin_line, " * Origin: " + cyrillic(55));
  // A line of 64 characters takes a blank and a 12-character address: 77
  // characters, however many bytes its letters need.
  composition.origin_address_text = "(2:250/10.0)";
  set_origin_text(composition, cyrillic(53));
  finish_origin_line(composition);
  EXPECT_EQ(composition.origin_line,
            " * Origin: " + cyrillic(53) + " (2:250/10.0)");
  // One more letter: the address replaces the end of the line.
  set_origin_text(composition, cyrillic(54));
  finish_origin_line(composition);
  EXPECT_EQ(composition.origin_line,
            " * Origin: " + cyrillic(53) + "(2:250/10.0)");
}

struct ChrsCase {
  const char* name;
  std::string contents, from, to, subject, origin;
  std::string chrs;
};

TEST(EncodeMessage, ChrsWithoutACharset) {
  const std::string utf8 = "Gr\xC3\xBC\xC3\x9F\r";  // Grüß
  const std::string latin1 = "Gr\xFC\xDF\r";
  const ChrsCase cases[] = {
      {"ascii", "Hello\r", "Ann", "All", "Hi", "Home", ""},
      {"utf8_contents", utf8, "Ann", "All", "Hi", "Home", "CHRS: UTF-8 4"},
      {"utf8_name_only", "Hello\r", cyrillic(3), "All", "Hi", "Home",
       "CHRS: UTF-8 4"},
      {"utf8_origin_only", "Hello\r", "Ann", "All", "Hi", cyrillic(3),
       "CHRS: UTF-8 4"},
      {"legacy_contents", latin1, "Ann", "All", "Hi", "Home", ""},
      {"utf8_contents_legacy_name", utf8, "Ann\xE9", "All", "Hi", "Home", ""},
  };
  for (const ChrsCase& c : cases) {
    SCOPED_TRACE(c.name);
    Composition composition = fresh_composition();
    composition.message_text = c.contents;
    set_name_field(composition, NameField::FROM, c.from);
    set_name_field(composition, NameField::TO, c.to);
    set_name_field(composition, NameField::SUBJECT, c.subject);
    set_origin_text(composition, c.origin);
    ASSERT_TRUE(encode_message(composition));
    EXPECT_EQ(composition.chrs, c.chrs);
    // Nothing is converted: the text stays as it came.
    EXPECT_EQ(*composition.message_text, c.contents);
    EXPECT_FALSE(composition.single_byte_text);
  }
}

Composition cyrillic_composition(const char* charset) {
  Composition composition = fresh_composition();
  composition.message_text =
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\rplain\r";  // Привет
  set_name_field(composition, NameField::FROM, cyrillic(30));
  set_name_field(composition, NameField::TO, "All");
  set_name_field(composition, NameField::SUBJECT, cyrillic(2));
  set_origin_text(composition, cyrillic(1));
  EXPECT_TRUE(set_charset(composition, charset));
  return composition;
}

TEST(EncodeMessage, ConvertsEverythingIntoTheCharset) {
  Composition composition = cyrillic_composition("CP866");
  ASSERT_TRUE(encode_message(composition)) << composition.output;
  EXPECT_EQ(*composition.message_text, "\x8F\xE0\xA8\xA2\xA5\xE2\rplain\r");
  // The From name is converted whole: its 30 letters fit now, where only
  // 18 of them fitted in UTF-8.
  EXPECT_EQ(field_text(composition.header.from), std::string(30, '\x86'));
  EXPECT_EQ(field_text(composition.header.to), "All");
  EXPECT_EQ(field_text(composition.header.subject), "\x86\x86");
  EXPECT_EQ(composition.origin_line, " * Origin: \x86");
  EXPECT_EQ(composition.chrs, "CHRS: CP866 2");
  EXPECT_TRUE(composition.single_byte_text);
  EXPECT_EQ(composition.output, "");

  // A name longer than its field in the charset too is cut there.
  composition = cyrillic_composition("CP1251");
  set_name_field(composition, NameField::FROM, cyrillic(40));
  ASSERT_TRUE(encode_message(composition));
  EXPECT_EQ(std::string(composition.header.from, 36), std::string(36, '\xC6'));
  EXPECT_EQ(composition.chrs, "CHRS: CP1251 2");
}

TEST(EncodeMessage, TheFirstCharacterTheCharsetLacksStopsTheRun) {
  const std::string euro = "\xE2\x82\xAC";
  const struct {
    const char* name;
    void (*spoil)(Composition&, const std::string&);
    const char* error;
  } cases[] = {
      {"contents",
       [](Composition& c, const std::string& bad) {
         c.message_text = "one\rtwo\rthree " + bad + "\rfour\r";
       },
       "\a\a\nERROR: line 3 of the contents cannot be written in CP866\n"},
      {"first_line",
       [](Composition& c, const std::string& bad) { c.message_text = bad; },
       "\a\a\nERROR: line 1 of the contents cannot be written in CP866\n"},
      {"from",
       [](Composition& c, const std::string& bad) {
         set_name_field(c, NameField::FROM, bad);
       },
       "\a\a\nERROR: the From name cannot be written in CP866\n"},
      {"to",
       [](Composition& c, const std::string& bad) {
         set_name_field(c, NameField::TO, bad);
       },
       "\a\a\nERROR: the To name cannot be written in CP866\n"},
      {"subject",
       [](Composition& c, const std::string& bad) {
         set_name_field(c, NameField::SUBJECT, bad);
       },
       "\a\a\nERROR: the subject cannot be written in CP866\n"},
      {"origin",
       [](Composition& c, const std::string& bad) { set_origin_text(c, bad); },
       "\a\a\nERROR: the origin line cannot be written in CP866\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Composition composition = cyrillic_composition("CP866");
    c.spoil(composition, euro);
    EXPECT_FALSE(encode_message(composition));
    EXPECT_EQ(composition.output, c.error);
    // Transliteration finds a form for it instead.
    composition = cyrillic_composition("cp866//translit");
    c.spoil(composition, euro);
    EXPECT_TRUE(encode_message(composition)) << composition.output;
    EXPECT_EQ(composition.chrs, "CHRS: CP866 2");
  }
}

TEST(EncodeMessage, Utf8AsTheCharsetChecksTheText) {
  Composition composition = fresh_composition();
  composition.message_text = "fine\rcaf\xE9\r";
  ASSERT_TRUE(set_charset(composition, "UTF-8"));
  EXPECT_FALSE(encode_message(composition));
  EXPECT_EQ(composition.output,
            "\a\a\nERROR: line 2 of the contents cannot be written in UTF-8\n");

  composition = fresh_composition();
  composition.message_text = "plain\r";
  ASSERT_TRUE(set_charset(composition, "utf-8"));
  ASSERT_TRUE(encode_message(composition));
  EXPECT_EQ(composition.chrs, "CHRS: UTF-8 4");  // asked for: always tagged
  EXPECT_FALSE(composition.single_byte_text);
}

}  // namespace
}  // namespace quillet
