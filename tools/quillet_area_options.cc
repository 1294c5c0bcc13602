// The command line after the command word, and finding the area it names.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "msgbase/file_services.h"
#include "msgbase/wildcard.h"
#include "tools/quillet_area.h"

namespace quillet {

namespace {

struct Flag {
  const char* name;
  bool Invocation::*field;
  unsigned bit;  // OPTION_* bit, 0 for the options of every command
};

constexpr Flag FLAGS[] = {
    {"--echo", &Invocation::echo, 0},
    {"--json", &Invocation::json, OPTION_JSON},
    {"--raw", &Invocation::raw, OPTION_RAW},
    {"--help", &Invocation::help, 0},
    {"-h", &Invocation::help, 0},
    {"--force", &Invocation::force, OPTION_FORCE},
};

bool set_type(Invocation& invocation, uint16_t type, const std::string& word) {
  if (invocation.type != 0 && invocation.type != type) {
    report_error(word + " contradicts the area type given before it");
    return false;
  }
  invocation.type = type;
  return true;
}

bool parse_zone(const std::string& text, Invocation& invocation) {
  uint32_t zone = 0;
  bool digits = !text.empty() && text.size() <= 5;
  for (char c : text) {
    if (c < '0' || c > '9') digits = false;
  }
  if (digits) zone = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
  if (!digits || zone > 0xFFFF) {
    report_error("--zone needs a number from 0 to 65535, not \"" + text + "\"");
    return false;
  }
  invocation.zone = static_cast<uint16_t>(zone);
  return true;
}

// An option with a value, as "--name VALUE" or "--name=VALUE": 0 when word
// is not that option, 1 with the value (the next argument consumed when it
// was taken from there), -1 after reporting a missing value.
int option_value(const std::string& word, const char* name, int argc,
                 char** argv, int& i, std::string& value) {
  const std::string option(name);
  if (word == option) {
    if (i + 1 >= argc) {
      report_error(option + " needs a value");
      return -1;
    }
    value = argv[++i];
    return 1;
  }
  if (word.size() > option.size() &&
      word.compare(0, option.size(), option) == 0 &&
      word[option.size()] == '=') {
    value = word.substr(option.size() + 1);
    return 1;
  }
  return 0;
}

// A count of messages: decimal digits, 0 to 4294967295.
bool parse_count(const std::string& text, const char* option, uint32_t& count) {
  uint64_t value = 0;
  bool digits = !text.empty() && text.size() <= 10;
  for (char c : text) {
    if (c < '0' || c > '9') digits = false;
    if (digits) value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!digits || value > 0xFFFFFFFFu) {
    report_error(std::string(option) +
                 " needs a number from 0 to 4294967295, not \"" + text + "\"");
    return false;
  }
  count = static_cast<uint32_t>(value);
  return true;
}

// See parse_invocation: rules.sqd and RULES.SQI name the Squish area rules.
void take_squish_suffix(Invocation& invocation) {
  if (invocation.operands.empty() || invocation.type == AREA_MSG) return;
  std::string& name = invocation.operands[0];
  constexpr size_t SUFFIX = 4;
  if (name.size() <= SUFFIX ||
      name[name.size() - SUFFIX - 1] == PATH_SEPARATOR) {
    return;
  }
  const std::string suffix = name.substr(name.size() - SUFFIX);
  if (!names_equal_nocase(suffix.c_str(), ".sqd") &&
      !names_equal_nocase(suffix.c_str(), ".sqi")) {
    return;
  }
  if (directory_exists(name)) return;
  name.resize(name.size() - SUFFIX);
  invocation.type = AREA_SQUISH;
}

}  // namespace

bool parse_number(const std::string& text, uint32_t& number) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // The top values are the interface's special numbers, never messages.
  if (value == 0 || value >= NUMBER_NEXT) return false;
  number = static_cast<uint32_t>(value);
  return true;
}

int parse_message_numbers(const Invocation& invocation, const char* command,
                          std::vector<uint32_t>& numbers) {
  if (invocation.operands.size() < 2) {
    report_error(std::string(command) +
                 " needs AREA and at least one message number");
    return EXIT_USAGE;
  }
  for (size_t i = 1; i < invocation.operands.size(); ++i) {
    uint32_t n = 0;
    if (!parse_number(invocation.operands[i], n)) {
      report_error("\"" + invocation.operands[i] + "\" is not a message number");
      return EXIT_USAGE;
    }
    numbers.push_back(n);
  }
  return EXIT_OK;
}

bool parse_invocation(int argc, char** argv, Invocation& invocation) {
  bool options_end = false;
  for (int i = 0; i < argc; ++i) {
    std::string word = argv[i];
    if (options_end || word.empty() || word[0] != '-' || word == "-") {
      invocation.operands.push_back(word);
      continue;
    }
    if (word == "--") {
      options_end = true;
      continue;
    }
    if (word == "--squish") {
      if (!set_type(invocation, AREA_SQUISH, word)) return false;
      continue;
    }
    if (word == "--msg") {
      if (!set_type(invocation, AREA_MSG, word)) return false;
      continue;
    }
    std::string value;
    if (int taken = option_value(word, "--zone", argc, argv, i, value)) {
      if (taken < 0 || !parse_zone(value, invocation)) return false;
      invocation.given |= OPTION_ZONE;
      continue;
    }
    if (int taken = option_value(word, "--limit", argc, argv, i, value)) {
      if (taken < 0 || !parse_count(value, "--limit", invocation.limit)) {
        return false;
      }
      invocation.limit_given = true;
      invocation.given |= OPTION_LIMIT;
      continue;
    }
    if (int taken = option_value(word, "--skip", argc, argv, i, value)) {
      if (taken < 0 || !parse_count(value, "--skip", invocation.skip)) {
        return false;
      }
      invocation.skip_given = true;
      invocation.given |= OPTION_LIMIT;
      continue;
    }
    bool known = false;
    for (const Flag& flag : FLAGS) {
      if (word == flag.name) {
        invocation.*flag.field = true;
        invocation.given |= flag.bit;
        known = true;
      }
    }
    if (!known) {
      report_error("unknown option \"" + word + "\"");
      return false;
    }
  }
  if (invocation.echo && !set_type(invocation, AREA_MSG, "--echo")) {
    return false;
  }
  take_squish_suffix(invocation);
  return true;
}

uint16_t resolve_area_type(const Invocation& invocation,
                           const std::string& name) {
  if (invocation.type != 0) return invocation.type;
  if (area_validate(AREA_SQUISH, name.c_str())) return AREA_SQUISH;
  if (area_validate(AREA_MSG, name.c_str())) return AREA_MSG;
  return 0;
}

std::string api_reason() {
  const int error = file_error();
  if (error != 0 && (api_error == ERR_BAD_FILE || api_error == ERR_NO_SPACE ||
                     api_error == ERR_NOT_FOUND)) {
    return std::strerror(error);
  }
  const char* text = api_error_text(api_error);
  return text != nullptr ? std::string(text) : std::string("unknown error");
}

OpenArea::~OpenArea() {
  if (area != nullptr) area->operations->close_area(area);
}

int OpenArea::open(const Invocation& invocation) {
  if (invocation.operands.empty()) {
    report_error("no AREA given");
    return EXIT_USAGE;
  }
  name = invocation.operands[0];
  type = resolve_area_type(invocation, name);
  if (type == 0) {
    report_error("no area at " + name + ": neither " + name + ".sqd with " +
                 name + ".sqi nor a directory " + name);
    return EXIT_NO_AREA;
  }
  ApiSettings settings;
  settings.default_zone =
      invocation.zone >= 0 ? static_cast<uint16_t>(invocation.zone) : 0;
  api_open(settings);
  uint16_t full_type = type;
  if (invocation.echo) full_type |= AREA_ECHO;
  set_file_error(0);
  area = area_open(name.c_str(), AREA_OPEN_EXISTING, full_type);
  if (area == nullptr) {
    report_error("cannot open the " +
                 std::string(type == AREA_SQUISH ? "Squish" : "*.MSG") +
                 " area " + name + ": " + api_reason());
    return EXIT_NO_AREA;
  }
  return EXIT_OK;
}

bool OpenArea::close(const std::string& failing) {
  if (area == nullptr) return true;
  set_file_error(0);
  int16_t result = area->operations->close_area(area);
  // Whether a failed close leaves the handle open differs between the
  // stores and their failures (only open messages keep a *.MSG area open,
  // and the tool keeps none open here); a second close of a released
  // handle would read freed memory, so the handle is never used again.
  area = nullptr;
  if (result != 0) {
    report_error(failing + " " + name + ": " + api_reason());
    return false;
  }
  return true;
}

}  // namespace quillet
