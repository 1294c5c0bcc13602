#include "msgbase/charset.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quillet {

namespace {

// The sets Quillet writes and reads. The identifiers and levels are
// FTS-5003's; the iconv names are those glibc's converters answer to (they
// ship with libc6, so every Debian system has them).
constexpr Charset CHARSETS[] = {
    {"CP437", 2, "CP437"},       {"CP850", 2, "CP850"},
    {"CP852", 2, "CP852"},       {"CP865", 2, "CP865"},
    {"CP866", 2, "CP866"},       {"CP1250", 2, "CP1250"},
    {"CP1251", 2, "CP1251"},     {"CP1252", 2, "CP1252"},
    {"LATIN-1", 2, "ISO-8859-1"}, {"LATIN-2", 2, "ISO-8859-2"},
    {"LATIN-5", 2, "ISO-8859-9"}, {"LATIN-9", 2, "ISO-8859-15"},
    {"KOI8-R", 2, "KOI8-R"},     {"KOI8-U", 2, "KOI8-U"},
    {"UTF-8", 4, "UTF-8"},
};
constexpr const Charset& UTF8 = CHARSETS[14];

// Other names users and old programs give the same sets.
struct Alias {
  const char* name;
  const char* identifier;
};
constexpr Alias ALIASES[] = {
    // FTS-5003 calls IBMPC obsolete: it only ever meant "a PC code page",
    // which in practice was 437.
    {"IBMPC", "CP437"},   {"IBM437", "CP437"}, {"IBM850", "CP850"},
    {"IBM852", "CP852"},  {"IBM865", "CP865"}, {"IBM866", "CP866"},
    {"LATIN1", "LATIN-1"}, {"LATIN2", "LATIN-2"}, {"LATIN5", "LATIN-5"},
    {"LATIN9", "LATIN-9"}, {"UTF8", "UTF-8"},
};

char fold(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool is_separator(char c) { return c == '-' || c == '_'; }

// Names compare in upper case with hyphens and underscores left out, so that
// "latin-1", "LATIN1" and "ISO_8859-1" meet their entries.
bool same_name(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  for (;;) {
    while (i < a.size() && is_separator(a[i])) ++i;
    while (j < b.size() && is_separator(b[j])) ++j;
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    if (fold(a[i]) != fold(b[j])) return false;
    ++i;
    ++j;
  }
}

const Charset* by_identifier(std::string_view identifier) {
  for (const Charset& charset : CHARSETS) {
    if (same_name(identifier, charset.identifier)) return &charset;
  }
  return nullptr;
}

// The length of the UTF-8 sequence starting at text[i], or 0 when none is
// well-formed there.
size_t sequence_length(std::string_view text, size_t i) {
  const auto byte = [&text](size_t k) {
    return static_cast<unsigned char>(text[k]);
  };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length;
  uint32_t low = 0x80;  // the bounds of the second byte exclude overlong
  uint32_t high = 0xBF; // forms, surrogates and code points past U+10FFFF
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

const Charset* find_charset(std::string_view name) {
  if (const Charset* charset = by_identifier(name)) return charset;
  for (const Charset& charset : CHARSETS) {
    if (same_name(name, charset.iconv_name)) return &charset;
  }
  for (const Alias& alias : ALIASES) {
    if (same_name(name, alias.name)) return by_identifier(alias.identifier);
  }
  return nullptr;
}

const Charset& utf8_charset() { return UTF8; }

std::string chrs_entry(const Charset& charset) {
  return std::string("CHRS: ") + charset.identifier + " " +
         std::to_string(charset.level);
}

bool names_charset(std::string_view entry) {
  return entry.starts_with("CHRS:") || entry.starts_with("CHARSET:");
}

// A listing asks this of every message it shows: the entries are found by
// their separators (the empty one before a leading separator without a
// search), and only one that begins with a 'C' is compared with the two
// names.
std::string_view charset_entry(std::string_view control) {
  const char* const end = control.data() + control.size();
  for (const char* entry = control.data(); entry < end;) {
    const char* stop =
        *entry == '\x01' ? entry
                         : static_cast<const char*>(std::memchr(
                               entry, '\x01', static_cast<size_t>(end - entry)));
    if (stop == nullptr) stop = end;
    if (*entry == 'C') {
      const std::string_view found(entry, static_cast<size_t>(stop - entry));
      if (names_charset(found)) return found;
    }
    entry = stop + 1;
  }
  return {};
}

const Charset* charset_of_control(std::string_view control) {
  const std::string_view entry = charset_entry(control);
  if (entry.empty()) return nullptr;
  std::string_view value = entry.substr(entry.find(':') + 1);
  const size_t first = value.find_first_not_of(' ');
  if (first == std::string_view::npos) return nullptr;
  value = value.substr(first);
  return find_charset(value.substr(0, value.find(' ')));
}

// ---- UTF-8 ------------------------------------------------------------------

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

size_t utf8_length(std::string_view text) {
  size_t characters = 0;
  for (char c : text) {
    // Every character has exactly one byte that is not a continuation byte.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  }
  return characters;
}

size_t character_count(std::string_view text) {
  return is_valid_utf8(text) ? utf8_length(text) : text.size();
}

size_t utf8_cut_bytes(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  size_t cut = max_bytes;
  // Step back over continuation bytes to the start of the character that
  // the limit falls into.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return cut;
}

size_t utf8_prefix_bytes(std::string_view text, size_t max_characters) {
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (characters == max_characters) return i;
    ++characters;
  }
  return text.size();
}

// ---- conversion -------------------------------------------------------------

namespace {

// One iconv descriptor, closed when it goes out of scope.
class Converter {
 public:
  Converter(const char* to, const char* from)
      : descriptor_(::iconv_open(to, from)) {}
  ~Converter() {
    if (available()) ::iconv_close(descriptor_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool available() const {
    return descriptor_ != reinterpret_cast<iconv_t>(-1);
  }

  // Converts all of `text`, appending to *out. A sequence the conversion
  // cannot take either stops it (false, *stop at its offset) or, with
  // `replace`, becomes U+FFFD in the output and the rest goes on.
  bool convert(std::string_view text, bool replace, std::string* out,
               size_t* stop) {
    // iconv's interface takes a non-const input pointer but never writes
    // through it.
    char* in = const_cast<char*>(text.data());
    size_t in_left = text.size();
    char buffer[1024];
    for (;;) {
      char* at = buffer;
      size_t room = sizeof buffer;
      // With the input used up, one more call writes out whatever a
      // stateful set still holds back.
      const size_t result =
          in_left > 0 ? ::iconv(descriptor_, &in, &in_left, &at, &room)
                      : ::iconv(descriptor_, nullptr, nullptr, &at, &room);
      const int error = errno;
      out->append(buffer, static_cast<size_t>(at - buffer));
      if (result != static_cast<size_t>(-1)) {
        if (in_left == 0 && at == buffer) return true;
        continue;
      }
      if (error == E2BIG) continue;
      // EILSEQ: a character the target cannot hold, or an ill-formed input
      // sequence; EINVAL: a sequence cut off at the end of the input.
      if (!replace || in_left == 0) {
        if (stop != nullptr) *stop = static_cast<size_t>(in - text.data());
        return false;
      }
      *out += REPLACEMENT;
      ++in;
      --in_left;
    }
  }

 private:
  iconv_t descriptor_;
};

}  // namespace

Conversion encode_from_utf8(std::string_view text, const Charset& charset,
                            bool transliterate, std::string* out,
                            size_t* failed_at) {
  std::string target = charset.iconv_name;
  if (transliterate) target += "//TRANSLIT";
  Converter converter(target.c_str(), UTF8.iconv_name);
  if (!converter.available()) return Conversion::UNAVAILABLE;
  return converter.convert(text, false, out, failed_at)
             ? Conversion::OK
             : Conversion::UNCONVERTIBLE;
}

std::string decode_to_utf8(std::string_view text, const Charset& charset) {
  if (is_ascii(text)) return std::string(text);
  Converter converter(UTF8.iconv_name, charset.iconv_name);
  std::string out;
  // Reading, a byte the set leaves undefined is shown as such and the rest
  // of the text still comes through.
  if (!converter.available() || !converter.convert(text, true, &out, nullptr)) {
    return std::string(text);
  }
  return out;
}

}  // namespace quillet
