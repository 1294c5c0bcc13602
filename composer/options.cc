// The command line: options after '-' or '/', applied left to right, each at
// once, so that a later option overrides an earlier option or file.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "composer/composer.h"
#include "msgbase/message_header.h"

namespace quillet {

void warn_unknown_command(Composition& composition, std::string_view text) {
  composition.output += "WARNING: unknown command - ";
  composition.output += text;
  composition.output += "\n";
}

void set_origin_text(Composition& composition, std::string_view text) {
  // The limit counts characters: a UTF-8 text is cut on a whole one, any
  // other text (some legacy set, one byte per character) by bytes.
  const size_t keep = is_valid_utf8(text)
                          ? utf8_prefix_bytes(text, ORIGIN_TEXT_LIMIT)
                          : std::min(text.size(), ORIGIN_TEXT_LIMIT);
  composition.origin_line = ORIGIN_PREFIX;
  composition.origin_line += text.substr(0, keep);
}

namespace {

struct LongOption {
  const char* name;
  const char* value;  // what follows it, "" for none
  const char* help;
};

// The long options, in the order --help lists them.
constexpr LongOption LONG_OPTIONS[] = {
    {"charset", " NAME", "write in NAME: CP437 CP866 CP1251 LATIN-1 ... "
                         "[//TRANSLIT]"},
    {"help", "", "this screen"},
    {"jam", "", "JAM base: D names its files without extension"},
    {"quiet", "", "no banner, no success line: warnings and errors only"},
    {"reply", " \"ADDRESS SERIAL\"", "answer the message of that MSGID"},
    {"version", "", "the versions of quillet and of its library"},
};

constexpr char TRANSLIT_SUFFIX[] = "//TRANSLIT";

char fold_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool ends_with_nocase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  text = text.substr(text.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (fold_upper(text[i]) != suffix[i]) return false;
  }
  return true;
}

// Applies the long option argv[*i]; its value is the text after "=" or the
// next element, which is then consumed. False when the run stops here.
bool apply_long_option(Composition& composition, int argc,
                       const char* const* argv, int* i) {
  const std::string_view element = argv[*i];
  std::string_view name = element.substr(2);
  std::optional<std::string_view> value;
  if (const size_t equals = name.find('='); equals != std::string_view::npos) {
    value = name.substr(equals + 1);
    name = name.substr(0, equals);
  }
  const LongOption* option = nullptr;
  for (const LongOption& candidate : LONG_OPTIONS) {
    if (name == candidate.name) option = &candidate;
  }
  const bool takes_value = option != nullptr && option->value[0] != '\0';
  if (option == nullptr || (value && !takes_value)) {
    // A mistyped option must never post: it may have been meant to change
    // the charset or the message answered.
    composition.output += "\a\a\nERROR: unknown option ";
    composition.output += element;
    composition.output += "\n";
    return false;
  }
  if (takes_value && !value) {
    if (*i + 1 >= argc) {
      composition.output += "\a\a\nERROR: missing value for option --";
      composition.output += name;
      composition.output += "\n";
      return false;
    }
    value = argv[++*i];
  }
  if (name == "help") {
    composition.output += long_help_text();
    composition.stop_status = 0;
    return false;
  }
  if (name == "version") {
    composition.output += "quillet " QUILLET_RELEASE "\nquillet-msgbase ";
    composition.output += library_version();
    composition.output += "\n";
    composition.stop_status = 0;
    return false;
  }
  if (name == "quiet") {
    composition.quiet = true;
    return true;
  }
  if (name == "jam") {
    // An echo area, as the default *.MSG one: the message is typed echomail.
    composition.area_type = AREA_JAM | AREA_ECHO;
    return true;
  }
  if (name == "charset") return set_charset(composition, *value);
  return set_reply(composition, *value);
}

bool takes_next_element(char letter) {
  return letter == 'F' || letter == 'J' || letter == 'O' || letter == 'T';
}

// Applies an option that takes the following element as its value.
void apply_next_element(Composition& composition, char letter,
                        const std::string& value) {
  switch (letter) {
    case 'F':
      set_name_field(composition, NameField::FROM, value);
      break;
    case 'J':
      set_name_field(composition, NameField::SUBJECT, value);
      break;
    case 'O':
      set_origin_text(composition, value);
      break;
    case 'T':
      set_name_field(composition, NameField::TO, value);
      break;
    default:
      break;
  }
}

// Applies an option without a value or with the rest of its element.
// Returns false when the run ends here; sets *known to false for a letter
// that is not an option.
bool apply_option(Composition& composition, char letter, std::string_view rest,
                  bool* known) {
  MessageHeader& header = composition.header;
  *known = true;
  switch (letter) {
    case '!':
      header.attributes |= ATTR_CRASH;
      return true;
    case '$':
      composition.area_type = AREA_SQUISH;
      return true;
    case 'C':
      return load_contents_file(composition, std::string(rest));
    case 'D':
      composition.area_name = rest;
      return true;
    case 'E':
    case 'I':
    case 'L':
      return true;
    case 'H':
      composition.output += usage_text();
      return false;
    case 'K':
      header.attributes |= ATTR_KILL;
      return true;
    case 'P':
      header.attributes |= ATTR_PRIVATE;
      return true;
    case 'R':
      parse_node_address(composition, header.destination, rest);
      return true;
    case 'S':
      composition.sender_given = true;
      parse_node_address(composition, header.origin, rest);
      format_origin_address(composition, header.origin);
      return true;
    case 'X':
      composition.config_path = rest;
      return read_config_file(composition);
    default:
      *known = false;
      return true;
  }
}

}  // namespace

std::string long_help_text() {
  std::string text = usage_text();
  for (const LongOption& option : LONG_OPTIONS) {
    std::string head = std::string("--") + option.name + option.value;
    head.resize(std::max<size_t>(head.size(), 16), ' ');
    text += "\t" + head + " = " + option.help + "\n";
  }
  return text;
}

bool set_charset(Composition& composition, std::string_view value) {
  std::string_view name = value;
  const bool transliterate = ends_with_nocase(name, TRANSLIT_SUFFIX);
  if (transliterate) name.remove_suffix(sizeof TRANSLIT_SUFFIX - 1);
  const Charset* charset = find_charset(name);
  if (charset == nullptr) {
    composition.output += "\a\a\nERROR: unknown charset - ";
    composition.output += value;
    composition.output += "\n";
    return false;
  }
  composition.charset = charset;
  composition.transliterate = transliterate;
  return true;
}

bool set_reply(Composition& composition, std::string_view value) {
  // One blank between address and serial, whatever stood around them.
  std::string words;
  size_t at = 0;
  while ((at = value.find_first_not_of(' ', at)) != std::string_view::npos) {
    const size_t end = std::min(value.find(' ', at), value.size());
    if (!words.empty()) words += ' ';
    words += value.substr(at, end - at);
    at = end;
  }
  if (!is_msgid_value(words)) {
    composition.output +=
        "\a\a\nERROR: the reply must be \"ADDRESS SERIAL\" "
        "(zone:net/node.point and 8 hexadecimal digits) - ";
    composition.output += value;
    composition.output += "\n";
    return false;
  }
  composition.reply = words;
  return true;
}

bool parse_command_line(Composition& composition, int argc,
                        const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view element = argv[i];
    if (element.substr(0, 2) == "--") {
      if (!apply_long_option(composition, argc, argv, &i)) return false;
      continue;
    }
    if (element.empty() || (element[0] != '-' && element[0] != '/')) {
      warn_unknown_command(composition, element);
      continue;
    }
    const std::string_view after_switch = element.substr(1);
    if (after_switch.empty()) {
      warn_unknown_command(composition, after_switch);
      continue;
    }
    const char given = after_switch[0];
    const char letter = fold_upper(given);

    if (takes_next_element(letter)) {
      if (i + 1 >= argc) {
        composition.output += "\a\a\nERROR: missing value for option -";
        composition.output += given;
        composition.output += "\n";
        return false;
      }
      ++i;
      apply_next_element(composition, letter, argv[i]);
      continue;
    }

    bool known = true;
    if (!apply_option(composition, letter, after_switch.substr(1), &known)) {
      return false;
    }
    if (!known) warn_unknown_command(composition, after_switch);
  }
  return true;
}

}  // namespace quillet
