// The configuration file: keyword lines that act like the options, read at
// the place where the option X stands.
#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "composer/composer.h"
#include "composer/text_file.h"
#include "msgbase/file_services.h"
#include "msgbase/message_header.h"

namespace quillet {

namespace {

// How much of the text after the keyword becomes its value: NONE drops it, REST keeps blanks
// inside it, WORD ends at the first blank, and ADDRESS_WORD ends at a blank or an '@'.
enum class ValueForm { NONE, REST, WORD, ADDRESS_WORD };

enum class Keyword {
  SYSTEM,
  FROM,
  TO,
  SUBJECT,
  EDITOR,
  MAX,
  ORIGIN,
  KILL,
  PRIVATE,
  CRASH,
  MSGTYPE,
  DIR,
  CONTENTS,
  RECEIVE,
  CHARSET,
  QUIET,
  SERIALFILE,
};

struct KeywordEntry {
  const char* name;
  Keyword keyword;
  ValueForm form;
  // False for the keywords that take no value, and also for EDITOR and MAX, so that a bare EDITOR
  // line passes without a warning.
  bool needs_value;
};

// Looked up in this order, whole and without regard to case.
constexpr KeywordEntry KEYWORDS[] = {
    {"SYSTEM", Keyword::SYSTEM, ValueForm::ADDRESS_WORD, true},
    {"FROM", Keyword::FROM, ValueForm::REST, true},
    {"TO", Keyword::TO, ValueForm::REST, true},
    {"SUBJECT", Keyword::SUBJECT, ValueForm::REST, true},
    {"EDITOR", Keyword::EDITOR, ValueForm::WORD, false},
    {"MAX", Keyword::MAX, ValueForm::WORD, false},
    {"ORIGIN", Keyword::ORIGIN, ValueForm::REST, true},
    {"KILL", Keyword::KILL, ValueForm::NONE, false},
    {"PRIVATE", Keyword::PRIVATE, ValueForm::NONE, false},
    {"CRASH", Keyword::CRASH, ValueForm::NONE, false},
    {"MSGTYPE", Keyword::MSGTYPE, ValueForm::WORD, true},
    {"DIR", Keyword::DIR, ValueForm::WORD, true},
    {"CONTENTS", Keyword::CONTENTS, ValueForm::WORD, true},
    {"RECEIVE", Keyword::RECEIVE, ValueForm::ADDRESS_WORD, true},
    {"CHARSET", Keyword::CHARSET, ValueForm::WORD, true},
    {"QUIET", Keyword::QUIET, ValueForm::NONE, false},
    {"SERIALFILE", Keyword::SERIALFILE, ValueForm::WORD, true},
};

// The cast matters where char is signed: without it, bytes from 0x80 up would be negative, count
// as blanks, and letters outside ASCII would be cut from the ends of names.
bool is_trimmed(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Strips blanks and control characters, tabs and carriage returns among them, from both ends. The
// result is a view into the caller's text, so it must not outlive that text.
std::string_view trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && is_trimmed(text[begin])) ++begin;
  size_t end = text.size();
  while (end > begin && is_trimmed(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Folds only a to z, whatever the locale, so bytes above ASCII compare exactly.
char fold_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold_upper(a[i]) != fold_upper(b[i])) return false;
  }
  return true;
}

// The first run of characters outside the delimiters.
std::string_view first_word(std::string_view text,
                            std::string_view delimiters) {
  const size_t begin = text.find_first_not_of(delimiters);
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_first_of(delimiters, begin);
  // When no delimiter follows, npos is passed on as the count, and substr then takes everything up
  // to the end of the text.
  return text.substr(begin, end == std::string_view::npos ? end : end - begin);
}

std::string_view take_value(ValueForm form, std::string_view after_keyword) {
  switch (form) {
    case ValueForm::REST:
      return trim(after_keyword);
    case ValueForm::WORD:
      return first_word(after_keyword, " ");
    case ValueForm::ADDRESS_WORD:
      // A domain after the address (2:250/10.1@othernet) is left out.
      return first_word(after_keyword, " @");
    case ValueForm::NONE:
      break;
  }
  return {};
}

// Carries out one keyword whose value has already been cut out and checked. False means the
// reading must stop; only CONTENTS and CHARSET can return it, each passing on the result of its
// own helper.
bool apply_keyword(Composition& composition, Keyword keyword,
                   std::string_view value) {
  MessageHeader& header = composition.header;
  const std::string text(value);
  switch (keyword) {
    case Keyword::SYSTEM:
      // run_steps in the driver reads this flag and warns about a missing sending address when it
      // is still false.
      composition.sender_given = true;
      parse_node_address(composition, header.origin, value);
      // Must follow the parsing, because the text is made from the address just stored in the
      // header.
      format_origin_address(composition, header.origin);
      break;
    case Keyword::FROM:
      set_name_field(composition, NameField::FROM, value);
      break;
    case Keyword::TO:
      set_name_field(composition, NameField::TO, value);
      break;
    case Keyword::SUBJECT:
      set_name_field(composition, NameField::SUBJECT, value);
      break;
    case Keyword::EDITOR:
    // Both are accepted without effect, so a file that holds them draws no warning.
    case Keyword::MAX:
      break;
    case Keyword::ORIGIN:
      set_origin_text(composition, value);
      break;
    case Keyword::KILL:
      // The flags are added to those already set, such as ATTR_LOCAL from the defaults; no keyword
      // takes one away.
      header.attributes |= ATTR_KILL;
      break;
    case Keyword::PRIVATE:
      header.attributes |= ATTR_PRIVATE;
      break;
    case Keyword::CRASH:
      header.attributes |= ATTR_CRASH;
      break;
    case Keyword::MSGTYPE:
      // Replaces the whole type instead of adding bits, so the last MSGTYPE wins. Any word other
      // than SQUISH or JAM, such as "msg" or "squishy", brings back the default type.
      composition.area_type = equal_ignoring_case(value, "SQUISH") ? AREA_SQUISH
                              : equal_ignoring_case(value, "JAM")
                                  ? static_cast<uint16_t>(AREA_JAM | AREA_ECHO)
                                  : DEFAULT_AREA_TYPE;
      break;
    case Keyword::DIR:
      composition.area_name = text;
      break;
    case Keyword::CONTENTS:
      return load_contents_file(composition, text);
    case Keyword::RECEIVE:
      parse_node_address(composition, header.destination, value);
      break;
    case Keyword::CHARSET:
      return set_charset(composition, value);
    case Keyword::QUIET:
      composition.quiet = true;
      break;
    case Keyword::SERIALFILE:
      composition.serial_file = text;
      break;
  }
  return true;
}

// No exception may pass through the reader, which would leave the file open.
bool append_piece(void* context, const char* bytes, size_t count) {
  try {
    static_cast<std::string*>(context)->append(bytes, count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// True when something, file or directory or anything else, stands under
// the name, or when that cannot be told.
bool name_exists(const std::string& path) {
  return entry_kind(path) != ENTRY_NONE;
}

}  // namespace

// Applies one line. A warning still returns true, so a mistyped keyword does not end the reading.
// Example: "from ; no name" is cut to "from ", the keyword is "from", the value is empty, and the
// line draws a warning.
bool apply_config_line(Composition& composition, std::string_view line) {
  line = trim(line);
  if (line.empty() || line[0] == ';') return true;
  // Without a ';' find returns npos and the whole line stays. There is no quoting, so a value
  // cannot contain a semicolon.
  line = line.substr(0, line.find(';'));

  // Only a space ends the keyword. With a tab, as in "FROM\tAnn", the whole text is looked up as
  // one keyword and is not found.
  const size_t blank = line.find(' ');
  const std::string_view keyword_text = line.substr(0, blank);
  const std::string_view after_keyword = blank == std::string_view::npos
                                             ? std::string_view()
                                             : line.substr(blank + 1);

  for (const KeywordEntry& entry : KEYWORDS) {
    if (!equal_ignoring_case(keyword_text, entry.name)) continue;
    const std::string_view value = take_value(entry.form, after_keyword);
    // A missing value is reported with the same warning as an unknown keyword, and nothing in the
    // composition but its output changes.
    if (entry.needs_value && value.empty()) {
      warn_unknown_command(composition, keyword_text);
      return true;
    }
    return apply_keyword(composition, entry.keyword, value);
  }
  warn_unknown_command(composition, keyword_text);
  return true;
}

// Reads and splits the whole file before applying the first line, so a read that fails halfway
// changes no settings. When a line fails, the lines before it stay in effect and those after it
// are not applied.
bool read_config_file(Composition& composition) {
  const std::string& path = composition.config_path;
  std::string bytes;
  std::vector<std::string> lines;
  FileRead result = FileRead::NO_MEMORY;
  try {
    result = read_file_pieces(path, append_piece, &bytes);
    if (result == FileRead::OK) lines = split_lines(bytes);
  } catch (const std::bad_alloc&) {
    result = FileRead::NO_MEMORY;
  }
  if (result != FileRead::OK) {
    // STOPPED counts as lack of memory because append_piece refuses a piece only when its
    // allocation fails.
    const std::string cause =
        result == FileRead::NO_MEMORY || result == FileRead::STOPPED
            ? std::string("out of memory")
            : read_failure_cause(result);
    // Only the default name, and only when nothing stands under it, means
    // "no configuration": a QUILLET.CFG that exists but cannot be read is
    // as much an error as any other name.
    if (path == DEFAULT_CONFIG_PATH && !name_exists(path)) return true;
    composition.output += "\a\aERROR: cannot open config file - " + path +
                          " - for reading - " + cause + "\n";
    return false;
  }
  // The lines are strings of their own, so the raw text is no longer needed while they are
  // applied.
  bytes.clear();
  for (const std::string& line : lines) {
    if (!apply_config_line(composition, line)) return false;
  }
  return true;
}

}  // namespace quillet
