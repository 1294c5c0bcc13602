// Character sets of message text and header names.
//
// A FidoNet message says which character set its text, names and subject are
// written in with the control entry "CHRS: <identifier> <level>" (FTS-5003):
// "CHRS: CP866 2" for the Cyrillic DOS code page, "CHRS: UTF-8 4" for UTF-8.
// This module holds the identifiers Quillet knows, the C library's iconv
// names for them, the UTF-8 checks and cuts that keep a name from ending in
// half a character, and the conversions both ways.
#ifndef QUILLET_MSGBASE_CHARSET_H_
#define QUILLET_MSGBASE_CHARSET_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace quillet {

struct Charset {
  const char* identifier;  // FTS-5003 identifier, e.g. "CP866", "LATIN-1"
  int level;               // 2: an 8-bit single-byte set; 4: UTF-8
  const char* iconv_name;  // the C library's name, e.g. "ISO-8859-1"
};

// The charset a name stands for: its FTS-5003 identifier or its iconv name
// ("LATIN-1" and "ISO-8859-1" alike), without regard to case, hyphens or
// underscores. The obsolete identifier "IBMPC" is read as CP437. None when
// the name is not one of them.
const Charset* find_charset(std::string_view name);

// The UTF-8 entry of the table.
const Charset& utf8_charset();

// "CHRS: CP866 2": the control entry text that tags a message.
std::string chrs_entry(const Charset& charset);

// The charset named by the first CHRS entry of a control buffer (or, in
// messages of older programs, a "CHARSET:" entry); none when there is no
// such entry or it names a set this module does not know.
const Charset* charset_of_control(std::string_view control);

// ---- UTF-8 ------------------------------------------------------------------

// True when every byte is below 0x80.
bool is_ascii(std::string_view text);
// True when the text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);
// The number of characters of valid UTF-8 text.
size_t utf8_length(std::string_view text);
// The characters of a text as a reader counts them: those of UTF-8 when it
// is valid UTF-8, else its bytes (every other set has one byte a character).
size_t character_count(std::string_view text);
// The length in bytes of the longest start of valid UTF-8 text that holds at
// most max_bytes bytes and ends on a whole character.
size_t utf8_cut_bytes(std::string_view text, size_t max_bytes);
// The length in bytes of the first max_characters characters of valid UTF-8
// text (all of it when it holds fewer).
size_t utf8_prefix_bytes(std::string_view text, size_t max_characters);

// ---- conversion -------------------------------------------------------------

enum class Conversion {
  OK,
  UNCONVERTIBLE,  // a character the target set cannot hold, or bad input
  UNAVAILABLE,    // the C library has no converter for the set
};

// Converts text between UTF-8 and one charset with the C library's iconv.
// One converter serves many texts (the lines of a message, say).
class CharsetConverter {
 public:
  enum class Direction { FROM_UTF8, TO_UTF8 };

  // transliterate (FROM_UTF8 only): a character the set lacks becomes its
  // nearest form there ("EUR" for the euro sign, "?" at worst) instead of
  // making the conversion fail.
  CharsetConverter(const Charset& charset, Direction direction,
                   bool transliterate = false);
  ~CharsetConverter();
  CharsetConverter(const CharsetConverter&) = delete;
  CharsetConverter& operator=(const CharsetConverter&) = delete;

  bool available() const;

  // Appends the converted text to `out`. FROM_UTF8 fails on the first
  // character the set cannot hold (then `out` holds what came before it);
  // TO_UTF8 never fails once available: a byte the set leaves undefined
  // becomes U+FFFD.
  Conversion convert(std::string_view text, std::string& out);

 private:
  void* descriptor_;  // iconv_t
  Direction direction_;
};

// Text in `charset` as UTF-8 (for UTF-8 itself: ill-formed bytes become
// U+FFFD); the text as it stands when the C library cannot convert it.
std::string decode_to_utf8(std::string_view text, const Charset& charset);

}  // namespace quillet

#endif  // QUILLET_MSGBASE_CHARSET_H_
