// The message's character set. Options, the configuration file and the
// contents arrive as the user's bytes: UTF-8 on any current system, or some
// legacy set nobody names. Readers learn the set from the CHRS entry, so
// UTF-8 text is tagged as such, and --charset converts everything the
// message shows (text, names, subject, origin) into a legacy set that older
// readers display.
#include <algorithm>
#include <clocale>
#include <string>
#include <string_view>

#include "composer/composer.h"
#include "msgbase/charset.h"
#include "msgbase/message_header.h"

namespace quillet {

namespace {

struct NameSlot {
  char* field;
  size_t size;
  std::string* text;
  const char* what;  // for the error of a name that cannot be converted
};

NameSlot slot_of(Composition& composition, NameField which) {
  MessageHeader& header = composition.header;
  switch (which) {
    case NameField::FROM:
      return {header.from, sizeof header.from, &composition.from_text,
              "the From name"};
    case NameField::TO:
      return {header.to, sizeof header.to, &composition.to_text,
              "the To name"};
    case NameField::SUBJECT:
      break;
  }
  return {header.subject, sizeof header.subject, &composition.subject_text,
          "the subject"};
}

// Fills a header field from a text, cut to the field's size. A cut inside a
// UTF-8 character would leave a byte sequence no reader can show, so UTF-8
// text is cut before the character that does not fit; and since every store
// gives a field back with its last byte made NUL, such text keeps to the
// bytes before it. Text of one byte per character (ASCII, an 8-bit set) may
// fill the field, as it always could.
void fill_field(const NameSlot& slot, std::string_view text, bool utf8) {
  const size_t keep = utf8 && !is_ascii(text)
                          ? utf8_cut_bytes(text, slot.size - 1)
                          : std::min(text.size(), slot.size);
  const std::string cut(text.substr(0, keep));
  copy_header_field(slot.field, slot.size, cut.c_str());
}

// Converts a text into the composition's charset; false, with the error
// naming `what`, when it cannot. An empty `what` is the contents, whose
// error names the line of the first character that cannot be written.
bool convert(Composition& composition, std::string_view text,
             const std::string& what, std::string* out) {
  size_t failed_at = 0;
  const Conversion result =
      encode_from_utf8(text, *composition.charset, composition.transliterate,
                       out, &failed_at);
  if (result == Conversion::OK) return true;
  if (result == Conversion::UNAVAILABLE) {
    composition.output +=
        std::string("\a\a\nERROR: this system cannot convert text into ") +
        composition.charset->identifier + "\n";
    return false;
  }
  std::string where = what;
  if (where.empty()) {
    const size_t line =
        1 + static_cast<size_t>(std::count(text.begin(),
                                           text.begin() + failed_at, '\r'));
    where = "line " + std::to_string(line) + " of the contents";
  }
  composition.output += "\a\a\nERROR: " + where + " cannot be written in " +
                        composition.charset->identifier + "\n";
  return false;
}

bool convert_into_charset(Composition& composition) {
  const Charset& charset = *composition.charset;
  if (composition.transliterate) {
    // iconv transliterates by the tables of the locale's character classes;
    // those of the "C" locale a program starts in know few characters, the
    // user's give an e for an e with acute. Only this run needs them, so
    // only it pays for loading them.
    std::setlocale(LC_CTYPE, "");
  }
  if (composition.message_text) {
    std::string text;
    text.reserve(composition.message_text->size());
    if (!convert(composition, *composition.message_text, "", &text)) {
      return false;
    }
    composition.message_text = std::move(text);
  }
  for (NameField which : {NameField::FROM, NameField::TO, NameField::SUBJECT}) {
    const NameSlot slot = slot_of(composition, which);
    std::string converted;
    if (!convert(composition, *slot.text, slot.what, &converted)) return false;
    fill_field(slot, converted, charset.level == 4);
  }
  std::string origin;
  if (!convert(composition, composition.origin_line, "the origin line",
               &origin)) {
    return false;
  }
  composition.origin_line = std::move(origin);
  composition.single_byte_text = charset.level != 4;
  composition.chrs = chrs_entry(charset);
  return true;
}

}  // namespace

void set_name_field(Composition& composition, NameField which,
                    std::string_view text) {
  // The header field never held more than the text up to a NUL.
  text = text.substr(0, text.find('\0'));
  const NameSlot slot = slot_of(composition, which);
  *slot.text = text;
  fill_field(slot, text, is_valid_utf8(text));
}

bool encode_message(Composition& composition) {
  if (composition.charset != nullptr) {
    return convert_into_charset(composition);
  }
  const std::string_view texts[] = {
      composition.message_text ? std::string_view(*composition.message_text)
                               : std::string_view(),
      composition.origin_line, composition.from_text, composition.to_text,
      composition.subject_text};
  bool ascii = true;
  bool utf8 = true;
  for (std::string_view text : texts) {
    ascii = ascii && is_ascii(text);
    utf8 = utf8 && is_valid_utf8(text);
  }
  // Pure ASCII reads the same in every set and needs no tag; bytes that are
  // not UTF-8 belong to some set nobody named, and a wrong tag would be
  // worse than none.
  composition.chrs = !ascii && utf8 ? chrs_entry(utf8_charset()) : "";
  return true;
}

}  // namespace quillet
