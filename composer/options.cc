// The command line: options after '-' or '/', applied left to right, each at
// once, so that a later option overrides an earlier option or file.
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
  composition.origin_line = ORIGIN_PREFIX;
  composition.origin_line += text.substr(0, ORIGIN_TEXT_LIMIT);
}

namespace {

char fold_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool takes_next_element(char letter) {
  return letter == 'F' || letter == 'J' || letter == 'O' || letter == 'T';
}

// Applies an option that takes the following element as its value.
void apply_next_element(Composition& composition, char letter,
                        const std::string& value) {
  MessageHeader& header = composition.header;
  switch (letter) {
    case 'F':
      copy_header_field(header.from, sizeof header.from, value.c_str());
      break;
    case 'J':
      copy_header_field(header.subject, sizeof header.subject, value.c_str());
      break;
    case 'O':
      set_origin_text(composition, value);
      break;
    case 'T':
      copy_header_field(header.to, sizeof header.to, value.c_str());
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

bool parse_command_line(Composition& composition, int argc,
                        const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view element = argv[i];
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
