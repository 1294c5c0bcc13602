/*
 * Runs fixed inputs with known results through the charset lookup, the reading and writing of
 * charset entries, the UTF-8 checks and cuts, and the conversion both ways. The conversion tests
 * reach their target set through find_charset and dereference the result at once, so they may use
 * only names the lookup knows. They also run the C library's own iconv, so their results depend on
 * the converters it offers.
 */
#include "msgbase/charset.h"

#include <gtest/gtest.h>

#include <string>

namespace quillet {
namespace {

// The near misses guard against prefix matching in either direction: "CP86" is one character short
// of "CP866", "CP8666" is one too long, and "LATIN" lacks its number.
TEST(FindCharset, IdentifiersIconvNamesAndAliases) {
  const struct {
    const char* name;
    const char* identifier;  // nullptr: not a charset
  } cases[] = {
      {"CP866", "CP866"},       {"cp866", "CP866"},
      {"IBM866", "CP866"},      {"CP437", "CP437"},
      {"IBMPC", "CP437"},       {"CP850", "CP850"},
      {"CP852", "CP852"},       {"CP1250", "CP1250"},
      {"CP1251", "CP1251"},     {"CP1252", "CP1252"},
      {"LATIN-1", "LATIN-1"},   {"latin1", "LATIN-1"},
      {"ISO-8859-1", "LATIN-1"}, {"iso_8859-1", "LATIN-1"},
      {"LATIN-2", "LATIN-2"},   {"ISO-8859-2", "LATIN-2"},
      {"LATIN-5", "LATIN-5"},   {"ISO-8859-9", "LATIN-5"},
      {"LATIN-9", "LATIN-9"},   {"ISO-8859-15", "LATIN-9"},
      {"KOI8-R", "KOI8-R"},     {"UTF-8", "UTF-8"},
      {"utf8", "UTF-8"},        {"KOI7", nullptr},
      {"", nullptr},            {"CP86", nullptr},
      {"CP8666", nullptr},      {"LATIN", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Charset* charset = find_charset(c.name);
    if (c.identifier == nullptr) {
      EXPECT_EQ(charset, nullptr);
    } else {
      // ASSERT leaves the test function on failure, so the next line never reads through a null
      // pointer; the cases after it are then not run.
      ASSERT_NE(charset, nullptr);
      EXPECT_STREQ(charset->identifier, c.identifier);
    }
  }
}

TEST(ChrsEntry, IdentifierAndLevel) {
  EXPECT_EQ(chrs_entry(*find_charset("CP866")), "CHRS: CP866 2");
  // chrs_entry sees only the Charset, not the name it was found by, so a set looked up by its
  // iconv name is still written under its identifier.
  EXPECT_EQ(chrs_entry(*find_charset("ISO-8859-1")), "CHRS: LATIN-1 2");
  EXPECT_EQ(chrs_entry(utf8_charset()), "CHRS: UTF-8 4");
}

// An entry that only resembles the wanted one, such as "CHRONO: 1" or "CHRS LATIN-1 2" without its
// colon, is passed over and the search goes on. The literals are split between "\x01" and a C
// because a hex escape takes in the hex digits after it: "\x01CHRS" would begin with the byte
// 0x1C.
TEST(CharsetOfControl, FirstChrsOrCharsetEntry) {
  const struct {
    const char* control;
    const char* identifier;
  } cases[] = {
      {"\x01MSGID: 2:250/10 1\x01" "CHRS: CP866 2", "CP866"},
      {"\x01" "CHRS: LATIN-1 2\x01" "CHRS: CP866 2", "LATIN-1"},
      {"\x01" "CHARSET: LATIN-1", "LATIN-1"},
      {"\x01" "CHRS:  IBMPC 2", "CP437"},
      {"\x01" "CHRS: UTF-8 4", "UTF-8"},
      {"\x01" "CHRS: MARTIAN 2", nullptr},
      {"\x01" "CHRS:", nullptr},
      {"\x01MSGID: 2:250/10 1\x01TZUTC: 0100", nullptr},
      {"", nullptr},
      {"\x01PID: CHRS: CP866 2", nullptr},  // only at the start of an entry
      {"CHRS: CP866 2\x01MSGID: 1:2/3 4", "CP866"},  // no separator first
      {"\x01\x01" "CHRONO: 1\x01" "CHARSET: LATIN-1", "LATIN-1"},
      {"\x01" "CHRS LATIN-1 2\x01" "CHRS: CP866 2\x01", "CP866"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    const Charset* charset = charset_of_control(c.control);
    if (c.identifier == nullptr) {
      EXPECT_EQ(charset, nullptr);
    } else {
      ASSERT_NE(charset, nullptr);
      EXPECT_STREQ(charset->identifier, c.identifier);
    }
  }
}

// Two rows sit on either side of the upper limit: F4 8F BF BF is U+10FFFF and F4 90 80 80 would be
// U+110000. C0 AF and E0 80 AF both spell "/" (0x2F) in more bytes than it needs, and ED A0 80
// would be U+D800, the first surrogate.
TEST(Utf8, Validity) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xD0\x9F\xD1\x80\xD0\xB8", true},        // При
      {"\xE2\x82\xAC", true},                    // euro sign
      {"\xF0\x9F\x98\x80", true},                // an emoji
      {"\xF4\x8F\xBF\xBF", true},                // U+10FFFF
      {"\xD0", false},                           // cut short
      {"caf\xE9", false},                        // Latin-1
      {"\xC0\xAF", false},                       // overlong
      {"\xE0\x80\xAF", false},                   // overlong
      {"\xED\xA0\x80", false},                   // a surrogate
      {"\xF4\x90\x80\x80", false},               // past U+10FFFF
      {"\x80", false},                           // a lone continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
  }
  EXPECT_TRUE(is_ascii("plain text\r"));
  EXPECT_FALSE(is_ascii("\xD0\x9F"));
}

TEST(Utf8, CutsEndOnWholeCharacters) {
  const std::string text = "ab\xD0\x9F\xE2\x82\xAC";  // a b П €: 7 bytes
  EXPECT_EQ(utf8_length(text), 4u);
  // A cut may fall at bytes 0, 1, 2, 4 and 7. A limit of 3 lies inside П and gives 2, limits of 5
  // and 6 lie inside € and give 4, and 8 is past the end and gives 7.
  const size_t cuts[] = {0, 1, 2, 2, 4, 4, 4, 7, 7};
  for (size_t limit = 0; limit < 9; ++limit) {
    EXPECT_EQ(utf8_cut_bytes(text, limit), cuts[limit]) << limit;
  }
  // Indexed by characters, not bytes: three take 1 + 1 + 2 = 4 bytes, four take 7, and asking for
  // five still gives 7.
  const size_t prefixes[] = {0, 1, 2, 4, 7, 7};
  for (size_t characters = 0; characters < 6; ++characters) {
    EXPECT_EQ(utf8_prefix_bytes(text, characters), prefixes[characters])
        << characters;
  }
}

// Encodes into a fresh string, so the value returned holds this text's bytes alone although
// encode_from_utf8 appends. A missing converter is reported here under the set's name.
std::string from_utf8(const char* identifier, const std::string& text,
                      Conversion* result, bool transliterate = false) {
  std::string out;
  *result = encode_from_utf8(text, *find_charset(identifier), transliterate,
                             &out);
  EXPECT_NE(*result, Conversion::UNAVAILABLE) << identifier;
  return out;
}

// The bytes are those of the code page tables (IBM, ISO and Windows).
TEST(EncodeFromUtf8, WritesTheBytesOfEachSet) {
  const struct {
    const char* identifier;
    std::string text;
    std::string bytes;
  } cases[] = {
      {"CP866", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",  // Привет
       "\x8F\xE0\xA8\xA2\xA5\xE2"},
      {"CP1251", "\xD0\x9F\xD1\x80\xD0\xB8", "\xCF\xF0\xE8"},
      {"KOI8-R", "\xD0\x9F\xD1\x80\xD0\xB8", "\xF0\xD2\xC9"},
      {"CP437", "\xC3\xBC\xC3\xA9", "\x81\x82"},          // üé
      {"CP850", "\xC3\x98", "\x9D"},                      // Ø
      {"CP852", "\xC5\x82", "\x88"},                      // ł
      {"CP1250", "\xC5\x82", "\xB3"},                     // ł
      {"CP1252", "\xE2\x82\xAC", "\x80"},                 // €
      {"LATIN-1", "caf\xC3\xA9", "caf\xE9"},
      {"LATIN-2", "\xC5\x82", "\xB3"},                    // ł
      {"LATIN-5", "\xC4\x9F", "\xF0"},                    // ğ
      {"LATIN-9", "\xE2\x82\xAC", "\xA4"},                // €
      {"UTF-8", "\xD0\x9F", "\xD0\x9F"},
  };
  // The decoder is fed the table's bytes, not the encoder's output, so matching errors in both
  // directions cannot cancel out. The rows also tell similar sets apart: € is 0x80 in CP1252 but
  // 0xA4 in LATIN-9.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    Conversion result;
    EXPECT_EQ(from_utf8(c.identifier, c.text, &result), c.bytes);
    EXPECT_EQ(result, Conversion::OK);
    // And back.
    EXPECT_EQ(decode_to_utf8(c.bytes, *find_charset(c.identifier)), c.text);
  }
}

TEST(EncodeFromUtf8, RefusesWhatTheSetCannotHold) {
  Conversion result;
  from_utf8("CP866", "euro \xE2\x82\xAC", &result);  // CP866 has no euro sign
  EXPECT_EQ(result, Conversion::UNCONVERTIBLE);
  from_utf8("LATIN-1", "\xD0\x9F", &result);
  EXPECT_EQ(result, Conversion::UNCONVERTIBLE);
  // Bytes that are not UTF-8 cannot be read, let alone converted.
  from_utf8("CP866", "caf\xE9", &result);
  EXPECT_EQ(result, Conversion::UNCONVERTIBLE);
  // Encoding into UTF-8 itself must still check its input: 0xE9 opens a three-byte sequence, and
  // the text ends there.
  from_utf8("UTF-8", "caf\xE9", &result);
  EXPECT_EQ(result, Conversion::UNCONVERTIBLE);
}

TEST(EncodeFromUtf8, TransliteratesWhenAsked) {
  Conversion result;
  EXPECT_EQ(from_utf8("CP866", "5 \xE2\x82\xAC", &result, true), "5 EUR");
  EXPECT_EQ(result, Conversion::OK);
  // What has no nearer form becomes a question mark, never nothing.
  const std::string han = from_utf8("CP866", "\xE4\xB8\xAD", &result, true);
  // A character replaced by "?" still counts as OK, so the result alone does not tell a caller
  // that something was lost.
  EXPECT_EQ(result, Conversion::OK);
  EXPECT_EQ(han, "?");
}

TEST(EncodeFromUtf8, SaysWhereItStopped) {
  // A long text crosses the converter's buffer many times.
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "\xD0\x9F";
  const size_t euro_at = text.size();
  text += "\xE2\x82\xAC and more";
  std::string out;
  size_t failed_at = 0;
  EXPECT_EQ(encode_from_utf8(text, *find_charset("CP866"), false, &out,
                             &failed_at),
            Conversion::UNCONVERTIBLE);
  // The offset counts bytes of the input: 3000 two-byte letters put the euro sign at 6000, while
  // the output holds only 3000 bytes.
  EXPECT_EQ(failed_at, euro_at);
  EXPECT_EQ(out, std::string(3000, '\x8F'));  // what came before it
  // Bytes that are not UTF-8 stop it where they begin.
  out.clear();
  EXPECT_EQ(encode_from_utf8("ab\xD0", *find_charset("CP866"), false, &out,
                             &failed_at),
            Conversion::UNCONVERTIBLE);
  EXPECT_EQ(failed_at, 2u);
  // The output is appended to.
  out = "head ";
  EXPECT_EQ(encode_from_utf8("\xD0\x9F", *find_charset("CP866"), false, &out),
            Conversion::OK);
  EXPECT_EQ(out, "head \x8F");
}

TEST(DecodeToUtf8, UndefinedBytesBecomeReplacementCharacters) {
  // 0x81 is undefined in CP1252; the rest still comes through.
  EXPECT_EQ(decode_to_utf8("a\x81" "b\x80", *find_charset("CP1252")),
            "a\xEF\xBF\xBD" "b\xE2\x82\xAC");
  // 0xFF never occurs in UTF-8, so decoding from UTF-8 has to replace it too instead of copying
  // the text through.
  EXPECT_EQ(decode_to_utf8("ok\xFF", utf8_charset()), "ok\xEF\xBF\xBD");
  EXPECT_EQ(decode_to_utf8("ascii", *find_charset("CP866")), "ascii");
}

}  // namespace
}  // namespace quillet
