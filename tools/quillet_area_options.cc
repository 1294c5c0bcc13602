// The command line after the command word, and finding the area it names.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "msgbase/file_services.h"
#include "msgbase/wildcard.h"
#include "tools/quillet_area.h"

namespace quillet {

namespace {

// An option that takes no value. The pointer to member lets one loop in parse_invocation set the
// right bool for each row. A row with a nonzero bit also needs that bit in the takes mask of a
// command in COMMANDS, or untaken_option refuses the option there.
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

// Naming the same type twice passes, so "--jam --jam" is accepted, while "--jam --squish" fails at
// the second word. On failure the type given first stays in place.
bool set_kind(Invocation& invocation, AreaKind kind, const std::string& word) {
  if (invocation.kind && *invocation.kind != kind) {
    report_error(word + " contradicts the area type given before it");
    return false;
  }
  invocation.kind = kind;
  return true;
}

bool parse_zone(const std::string& text, Invocation& invocation) {
  uint32_t zone = 0;
  // Five characters at most keep the value to 99999, so strtoul cannot overflow and the range test
  // below decides: "65536" is all digits and is still refused. Leading zeros count towards the
  // length, so "000001" is refused too.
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
    // The next argument is taken whatever it looks like: in "--zone --json" the value is "--json",
    // which parse_zone then refuses. i is the loop index of parse_invocation, so advancing it here
    // keeps the value from being read again as an operand or option.
    value = argv[++i];
    return 1;
  }
  // The "=" must follow the name directly, so "--limits=5" is not taken for --limit. "--limit="
  // counts as found with an empty value, which the number parsers refuse.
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
  // Ten digits make at most 9999999999, which 64 bits hold, so 4294967296 is seen as too large
  // instead of wrapping to 0. count is written only on success.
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

// Notes an option of some commands only (bit 0: one of every command).
void take_option(Invocation& invocation, unsigned bit, const char* name) {
  if (bit == 0) return;
  invocation.given |= bit;
  // The name is kept beside the bit because --limit and --skip share OPTION_LIMIT: the bit alone
  // could not tell untaken_option which of them to name.
  invocation.given_options.emplace_back(bit, name);
}

bool suffix_matches(const std::string& name, const std::string& suffix) {
  // Something must be left before the suffix, so a name that is nothing but the suffix never
  // shrinks to an empty one.
  if (name.size() <= suffix.size()) return false;
  const std::string tail = name.substr(name.size() - suffix.size());
  return names_equal_nocase(tail.c_str(), suffix.c_str());
}

// See parse_invocation: rules.sqd and RULES.SQI name the Squish area rules.
void take_file_suffix(Invocation& invocation) {
  if (invocation.operands.empty()) return;
  std::string& name = invocation.operands[0];
  for (const KindInfo& info : KINDS) {
    // A type given by option limits the search to that type's own suffixes; a name ending in
    // another type's suffix is left whole.
    if (invocation.kind && *invocation.kind != info.kind) continue;
    for (const char* suffix_text : info.suffixes) {
      const std::string suffix = suffix_text;
      // A suffix right after a path separator is the whole last part of the path; cutting it would
      // leave only the directory.
      if (!suffix_matches(name, suffix) ||
          name[name.size() - suffix.size() - 1] == PATH_SEPARATOR) {
        continue;
      }
      // A directory that really has this name is meant as it stands, so neither the name nor the
      // type is changed.
      if (directory_exists(name)) return;
      // name refers to the first operand itself, so every later reader of the operands sees the
      // shortened name.
      name.resize(name.size() - suffix.size());
      invocation.kind = info.kind;
      return;
    }
  }
}

}  // namespace

// Leading zeros are accepted ("007" is 7), signs and spaces are not. number is left alone on
// failure.
bool parse_number(const std::string& text, uint32_t& number) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // The top values are the interface's special numbers, never messages.
  if (value == 0 || value > HIGHEST_NUMBER) return false;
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
  // Operand 0 is the area. Numbers are added in the order typed, duplicates included, and those
  // before a bad one stay in the vector, so it is complete only with EXIT_OK.
  for (size_t i = 1; i < invocation.operands.size(); ++i) {
    uint32_t n = 0;
    if (!parse_number(invocation.operands[i], n)) {
      report_error("\"" + invocation.operands[i] +
                   "\" is not a message number (1 to " +
                   std::to_string(HIGHEST_NUMBER) + ")");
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
    // A lone "-" and an empty argument are operands, as is everything after "--", which is how an
    // area whose name begins with a dash can be given.
    if (options_end || word.empty() || word[0] != '-' || word == "-") {
      invocation.operands.push_back(word);
      continue;
    }
    if (word == "--") {
      options_end = true;
      continue;
    }
    const KindInfo* named = nullptr;
    for (const KindInfo& info : KINDS) {
      if (word == info.option) named = &info;
    }
    if (named != nullptr) {
      if (!set_kind(invocation, named->kind, word)) return false;
      continue;
    }
    std::string value;
    // Both 1 and -1 enter this branch; -1 has already been reported, and the test of taken stops
    // before the missing value is parsed.
    if (int taken = option_value(word, "--zone", argc, argv, i, value)) {
      if (taken < 0 || !parse_zone(value, invocation)) return false;
      take_option(invocation, OPTION_ZONE, "--zone");
      continue;
    }
    if (int taken = option_value(word, "--limit", argc, argv, i, value)) {
      if (taken < 0 || !parse_count(value, "--limit", invocation.limit)) {
        return false;
      }
      invocation.limit_given = true;
      take_option(invocation, OPTION_LIMIT, "--limit");
      continue;
    }
    if (int taken = option_value(word, "--skip", argc, argv, i, value)) {
      if (taken < 0 || !parse_count(value, "--skip", invocation.skip)) {
        return false;
      }
      invocation.skip_given = true;
      take_option(invocation, OPTION_LIMIT, "--skip");
      continue;
    }
    bool known = false;
    for (const Flag& flag : FLAGS) {
      if (word == flag.name) {
        invocation.*flag.field = true;
        take_option(invocation, flag.bit, flag.name);
        known = true;
      }
    }
    if (!known) {
      report_error("unknown option \"" + word + "\"");
      return false;
    }
  }
  // Checked after the loop so that the order of options does not matter: "--echo --jam" fails just
  // as "--jam --echo" does, and --echo alone settles the type as MSG.
  if (invocation.echo && !set_kind(invocation, AreaKind::MSG, "--echo")) {
    return false;
  }
  // This comes last because it needs the final type: in "rules.sqd --jam" the option follows the
  // name it affects.
  take_file_suffix(invocation);
  return true;
}

// Returns the first option, in command-line order, whose bit the command lacks. For list, which
// takes OPTION_JSON and OPTION_ZONE, "--json --force" gives "--force".
std::string untaken_option(const Invocation& invocation, unsigned takes) {
  for (const auto& [bit, name] : invocation.given_options) {
    if ((bit & ~takes) != 0) return name;
  }
  return "";
}

std::optional<AreaKind> resolve_area_kind(const Invocation& invocation,
                                          const std::string& name) {
  // A type from an option or a file suffix wins without a search, so the area need not be
  // recognisable by find_area_kind.
  if (invocation.kind) return invocation.kind;
  return find_area_kind(name);
}

// Settles the type without opening the area; kind is set only when EXIT_OK is returned.
int single_area(const Invocation& invocation, const char* command,
                AreaKind& kind) {
  if (invocation.operands.size() != 1) {
    report_error(std::string(command) + " takes exactly one AREA");
    return EXIT_USAGE;
  }
  const std::string& name = invocation.operands[0];
  const std::optional<AreaKind> found = resolve_area_kind(invocation, name);
  if (!found) {
    report_error(no_area_text(name));
    return EXIT_NO_AREA;
  }
  kind = *found;
  return EXIT_OK;
}

std::string reason(const Error& error) {
  const ErrorKind kind = error.kind();
  // A store's own reason comes first: a system error left over from the
  // journal's examination would say less.
  if (kind == ErrorKind::BAD_FILE && error.detail() != nullptr) {
    return std::string(error.detail()) + " (see \"quillet-area repair\")";
  }
  // errno text is used only for these three kinds; for any other kind a system error is passed
  // over in favour of the kind's own text.
  if (error.system_error() != 0 &&
      (kind == ErrorKind::BAD_FILE || kind == ErrorKind::NO_SPACE ||
       kind == ErrorKind::NOT_FOUND)) {
    return std::strerror(error.system_error());
  }
  // A file error without a failed call: a record that does not hold what
  // the format allows. "file read, write or seek error" would send the
  // user to the disk instead of to check.
  if (kind == ErrorKind::BAD_FILE) return "the area's files are damaged";
  if (kind == ErrorKind::NONE) return "the store gave no reason";
  return error_kind_text(kind);
}

int OpenArea::open(const Invocation& invocation) {
  if (invocation.operands.empty()) {
    report_error("no AREA given");
    return EXIT_USAGE;
  }
  name = invocation.operands[0];
  const std::optional<AreaKind> found = resolve_area_kind(invocation, name);
  if (!found) {
    report_error(no_area_text(name));
    return EXIT_NO_AREA;
  }
  kind = *found;
  OpenOptions options;
  options.kind = kind;
  options.echo = invocation.echo;
  // A negative zone means that none was given, and default_zone keeps the value OpenOptions starts
  // with.
  if (invocation.zone >= 0) {
    options.default_zone = static_cast<uint16_t>(invocation.zone);
  }
  Result<Area> opened = open_area(name, options);
  if (!opened.ok()) {
    report_error("cannot open the " + std::string(area_kind_name(kind)) +
                 " area " + name + ": " + reason(opened.error()));
    return EXIT_NO_AREA;
  }
  area.emplace(std::move(*opened));
  return EXIT_OK;
}

bool OpenArea::close(const std::string& failing) {
  // With no area open, as after a failed open or an earlier close, there is nothing to do and that
  // counts as success.
  if (!area) return true;
  Status closed = area->close();
  // A failed close leaves nothing to close again: only open messages keep
  // an area open, and the tool keeps none open here.
  area.reset();
  if (!closed.ok()) {
    report_error(failing + " " + name + ": " + reason(closed.error()));
    return false;
  }
  return true;
}

}  // namespace quillet
