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

#include "msgbase/export.h"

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
QUILLET_API const Charset* find_charset(std::string_view name);

// The UTF-8 entry of the table.
QUILLET_API const Charset& utf8_charset();

// "CHRS: CP866 2": the control entry text that tags a message.
QUILLET_API std::string chrs_entry(const Charset& charset);

// The charset named by the first CHRS entry of a control buffer (or, in
// messages of older programs, a "CHARSET:" entry); none when there is no
// such entry or it names a set this module does not know.
QUILLET_API const Charset* charset_of_control(std::string_view control);
// Whether a control line (without its SOH) names the charset: a CHRS entry,
// or an older program's "CHARSET:" entry.
QUILLET_API bool names_charset(std::string_view entry);
// The first entry of a control buffer that names the charset, without its
// SOH; empty when none does. The entries are what lies between SOH bytes.
QUILLET_API std::string_view charset_entry(std::string_view control);

// ---- UTF-8 ------------------------------------------------------------------

// True when every byte is below 0x80.
QUILLET_API bool is_ascii(std::string_view text);
// True when the text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
QUILLET_API bool is_valid_utf8(std::string_view text);
// The number of characters of valid UTF-8 text.
QUILLET_API size_t utf8_length(std::string_view text);
// The characters of a text as a reader counts them: those of UTF-8 when it
// is valid UTF-8, else its bytes (every other set has one byte a character).
QUILLET_API size_t character_count(std::string_view text);
// The length in bytes of the longest start of valid UTF-8 text that holds at
// most max_bytes bytes and ends on a whole character.
QUILLET_API size_t utf8_cut_bytes(std::string_view text, size_t max_bytes);
// The length in bytes of the first max_characters characters of valid UTF-8
// text (all of it when it holds fewer).
QUILLET_API size_t utf8_prefix_bytes(std::string_view text,
                                     size_t max_characters);

// ---- conversion -------------------------------------------------------------

enum class Conversion {
  OK,
  UNCONVERTIBLE,  // a character the target set cannot hold, or bad input
  UNAVAILABLE,    // the C library has no converter for the set
};

// Converts UTF-8 text into `charset` with the C library's iconv, appending
// the result to *out. UNCONVERTIBLE: the text holds a character the set
// cannot hold, or bytes that are not UTF-8; *failed_at (when given) is then
// the offset of the first of them, and *out holds what came before it.
// With transliterate, a character the set lacks becomes its nearest form
// there ("EUR" for the euro sign, "?" at worst) instead.
QUILLET_API Conversion encode_from_utf8(std::string_view text,
                                        const Charset& charset,
                                        bool transliterate, std::string* out,
                                        size_t* failed_at = nullptr);

// Text in `charset` as UTF-8: a byte the set leaves undefined (or, for
// UTF-8 itself, one that is not well-formed) becomes U+FFFD. The text as it
// stands when the C library cannot convert the set.
QUILLET_API std::string decode_to_utf8(std::string_view text,
                                       const Charset& charset);

}  // namespace quillet

#endif  // QUILLET_MSGBASE_CHARSET_H_
