// quillet-area: lists, shows, kills, checks and creates message areas with
// the message-base library. Every command but `check` and `repair` works
// only through the library's interface (msgbase/area.h), so what it shows is
// what any other program using the library would see; `check` reads the
// stores' records directly, through the stores' own format code, because it
// has to look at exactly what the operations would hide or refuse, and
// `repair` is the Squish store's own.
#ifndef QUILLET_TOOLS_QUILLET_AREA_H_
#define QUILLET_TOOLS_QUILLET_AREA_H_

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/area.h"

namespace quillet {

// Exit statuses shared by every command.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;      // the command failed, or check found problems
constexpr int EXIT_NO_AREA = 2;     // the area cannot be opened
constexpr int EXIT_USAGE = 3;       // the command line is wrong

// Options that only some commands take, as bits of CommandInfo::takes and
// Invocation::given. The type options and --help belong to every command.
constexpr unsigned OPTION_JSON = 0x01;
constexpr unsigned OPTION_RAW = 0x02;
constexpr unsigned OPTION_ZONE = 0x04;
constexpr unsigned OPTION_FORCE = 0x08;
constexpr unsigned OPTION_LIMIT = 0x10;  // --limit N and --skip K

// What the tool knows of each kind of area, in the order in which a kind is
// looked for on disk (that of the library's own search). A new kind adds
// one row.
struct KindInfo {
  AreaKind kind;
  const char* option;  // "--squish": the option that names the kind
  // The suffixes of the area's files, beside one another under the area's
  // name; none: the area is a directory.
  std::vector<const char*> suffixes;
  // check's look at the files (quillet_area_check.h).
  int (*check)(const std::string& name, bool echo,
               std::vector<std::string>& problems, std::string& error);
  // repair's rebuild; nullptr when the kind has nothing to rebuild.
  int (*repair)(const std::string& name);
  bool keeps_limit;        // a message limit (--limit, --skip)
  bool mark_in_message_1;  // the high-water mark takes message 1's place
};

extern const std::vector<KindInfo> KINDS;

// The row of a kind.
const KindInfo& kind_info(AreaKind kind);

// The command line after the command word. Options may stand anywhere.
struct Invocation {
  std::string program = "quillet-area";
  std::string command;
  std::vector<std::string> operands;  // AREA first, then the command's own
  std::optional<AreaKind> kind;       // none: found on disk
  bool echo = false;
  bool json = false;
  bool raw = false;
  bool help = false;
  bool force = false;
  // The zone of *.MSG addresses that no INTL line gives; -1: the zone of
  // each message's MSGID line, else 0.
  int32_t zone = -1;
  // A Squish area's message limit and purge skip (--limit, --skip).
  bool limit_given = false;
  bool skip_given = false;
  uint32_t limit = 0;
  uint32_t skip = 0;
  unsigned given = 0;  // OPTION_* bits of the options on the command line
  // Those options by name, in the order given, so that one the command
  // does not take can be named.
  std::vector<std::pair<unsigned, std::string>> given_options;
};

struct CommandInfo {
  const char* name;
  int (*run)(const Invocation& invocation);
  const char* synopsis;  // operands after the command word
  const char* summary;
  const char* options;   // one line per option the command reads
  unsigned takes;        // OPTION_* bits of those options
};

// Every command, in the order of the usage screen; ends with a null name.
extern const CommandInfo COMMANDS[];

int run_list(const Invocation& invocation);
int run_show(const Invocation& invocation);
int run_kill(const Invocation& invocation);
int run_hwm(const Invocation& invocation);
int run_create(const Invocation& invocation);
int run_check(const Invocation& invocation);
int run_limit(const Invocation& invocation);
int run_repair(const Invocation& invocation);
int run_pack(const Invocation& invocation);

// Splits the arguments after the command word. On a mistake, writes the
// error and returns false. An AREA given with the suffix of one of a kind's
// files (rules.sqd, RULES.SQI) names the area without it, unless another
// kind was asked for or a directory of that name exists.
bool parse_invocation(int argc, char** argv, Invocation& invocation);

// The name of the first option given that a command taking `takes` (its
// OPTION_* bits) does not take; "" when it takes them all.
std::string untaken_option(const Invocation& invocation, unsigned takes);

// Prints the command's help to standard output.
void print_command_help(const CommandInfo& command);
void print_usage(FILE* stream);

// "quillet-area: <text>" on standard error.
void report_error(const std::string& text);

// repair's rebuild of a Squish area, with its report on standard output.
int repair_squish(const std::string& name);
int repair_jam(const std::string& name);

// "--limit N must ...": why the pair is not one a Squish area keeps, or ""
// when it is one.
std::string limit_pair_fault(uint32_t limit, uint32_t skip);

// Parses a message number (1 to HIGHEST_NUMBER); false for anything else.
bool parse_number(const std::string& text, uint32_t& number);

// The message numbers after the AREA operand of a command that takes at
// least one; EXIT_OK, or EXIT_USAGE with the fault reported.
int parse_message_numbers(const Invocation& invocation, const char* command,
                          std::vector<uint32_t>& numbers);

// The area's kind from the options, or found on disk; none when nothing is
// there.
std::optional<AreaKind> resolve_area_kind(const Invocation& invocation,
                                          const std::string& name);

// "no area at NAME: neither NAME.sqd with NAME.sqi nor a directory NAME".
std::string no_area_text(const std::string& name);

// The single AREA a command such as check takes, and its kind: EXIT_OK, or
// the status of the error already reported.
int single_area(const Invocation& invocation, const char* command,
                AreaKind& kind);

// An open area that is closed when it goes out of scope.
class OpenArea {
 public:
  // Opens the invocation's area (operands[0]), which must exist. Reports
  // the error itself and returns EXIT_NO_AREA when it cannot.
  int open(const Invocation& invocation);
  // Closes the area now; false (with the error reported, after `failing`
  // and the area's name) when that fails. The area is not closed twice.
  bool close(const std::string& failing = "cannot close the area");

  std::optional<Area> area;
  AreaKind kind = AreaKind::MSG;
  std::string name;
};

enum class ReadResult {
  OK,
  // The area listed the message when it was opened, but it is gone now:
  // another program deleted it while we read.
  VANISHED,
  FAILED,  // no such message, or it cannot be read
};

// Reads message `number`: its header, control lines and, when want_text is
// set, all of its text. VANISHED or FAILED with a readable reason in
// `error` otherwise.
ReadResult read_stored_message(Area& area, uint32_t number, bool want_text,
                               Message& message, std::string& error);
// What became of a listing's read of message `number`, a number the area
// has just given (next_number), as read_summary or read_summaries reported
// it.
ReadResult listed_summary_result(uint32_t number, const Status& read,
                                 std::string& error);

// Why an operation failed, as text: a store's own reason, the system's
// reason when a system call failed (permission, no space), else the reason
// its kind gives.
std::string reason(const Error& error);

// ---- text forms of header fields -------------------------------------------

// zone:net/node.point
std::string address_text(const NodeAddress& address);
// YYYY-MM-DD HH:MM:SS from a DateStamp; "none" when its date word is 0.
std::string stamp_text(const DateStamp& stamp);
// The same, appended to out, or put at the start of text (its length
// returned, no NUL after it).
void append_stamp_text(std::string& out, const DateStamp& stamp);
size_t put_stamp_text(char (&text)[64], const DateStamp& stamp);
// The attribute bits as words (Pvt Crash Recd Sent ... Local ...); bits
// without a name as one hexadecimal number.
std::vector<std::string> attribute_words(uint32_t attributes);
// A fixed header text field up to its NUL or its end.
std::string field_text(const char* field, size_t size);
// A message's control lines, without their SOH bytes.
std::vector<std::string> control_entries(const Message& message);

// The SOH-separated form of a message's control lines.
std::string control_text(const Message& message);

// The names, subject and text of a message as UTF-8, for showing: decoded
// from the charset its CHRS entry names, or as stored when it names none.
struct ShownTexts {
  std::string from;
  std::string to;
  std::string subject;
  std::string text;  // empty unless the text was read
};
ShownTexts shown_texts(const Message& message);
// The names and subject of a listed message, the same way (text empty).
ShownTexts shown_texts(const HeaderSummary& summary);

}  // namespace quillet

#endif  // QUILLET_TOOLS_QUILLET_AREA_H_
