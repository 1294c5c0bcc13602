// The run of the program: defaults, options, checks, the message body, and
// the road through the message-base library.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "composer/composer.h"
#include "msgbase/area.h"
#include "msgbase/file_services.h"
#include "msgbase/message_header.h"
#include "msgbase/msgbase.h"

namespace quillet {

std::string banner_text() {
  std::string text = "\n";
  text += VERSION_TEXT;
  text += "\n";
  text += "Written by the Quillet developers; free to use, copy and share.";
  text += "\n";
  return text;
}

std::string usage_text() {
  std::string text;
  text += "Syntax:\nQUILLET <args>\n";
  text += "Args:";
  text += "\t!          = Crash message flag\n";
  text += "\t$          = Squish base (default=*.MSG)\n";
  text += "\tC<path>    = Contents file\n";
  text += "\tD<path>    = Directory (default=current)\n";
  text += "\tF\"string\"  = From (default=";
  text += VERSION_TEXT;
  text += ")\n";
  text += "\tH          = Help\n";
  text += "\tK          = Kill message flag\n";
  text += "\tJ\"string\"  = subJect\n";
  text += "\tO\"string\"  = Origin line (default=Unknown)\n ";
  text += "\tP          = Private message flag\n";
  text += "\tR<address> = Receiving node (zone:net/node.point)\n";
  text += "\tS<address> = Sending node (zone:net/node.point)\n";
  text += "\tT\"string\"  = TO (default=All)\n";
  text += "\tX<path>    = configuration file\n\n";
  text += "Retain quotes (\") on arguments that have them.\n";
  text += "EXAMPLE:\n";
  // The name stands apart from -F: a shell hands -F"Ann Smith" over as one
  // element, and F takes the element after it.
  text +=
      "  QUILLET -$ -F \"Ann Smith\" -S2:250/10.0 -Cc:\\mail\\notice.txt "
      "-Dc:\\mail\\local\n";
  return text;
}

void set_defaults(Composition& composition) {
  composition.header = MessageHeader{};
  composition.missing_information = 0;
  composition.area_type = DEFAULT_AREA_TYPE;
  composition.header.attributes |= ATTR_LOCAL;
  set_name_field(composition, NameField::FROM, VERSION_TEXT);
  set_name_field(composition, NameField::TO, "ALL");
  // Two blanks between BY and the version: the subject was always built by
  // joining "MESSAGE CREATED BY " and the version with "%s %s".
  const std::string subject =
      std::string("MESSAGE CREATED BY ") + " " + VERSION_TEXT;
  set_name_field(composition, NameField::SUBJECT, subject);
  composition.area_name = DEFAULT_AREA_NAME;
  composition.origin_line = std::string(ORIGIN_PREFIX) + DEFAULT_ORIGIN_TEXT;
  composition.origin_address_text.clear();
  composition.sender_given = false;
  composition.quiet = false;
  composition.charset = nullptr;
  composition.transliterate = false;
  composition.single_byte_text = false;
  composition.chrs.clear();
  composition.reply.clear();
  composition.serial_file.clear();
  composition.stop_status = 1;
  composition.config_path = DEFAULT_CONFIG_PATH;
}

namespace {

void upper_case_ascii(std::string& text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

// Why a step of the post failed, for the end of its error line: the
// system's own text when a system call failed (no space, permission), else
// the interface's reason.
std::string failure_cause(const Error& error) {
  const ErrorKind kind = error.kind();
  // The store's own reason, when it gave one (a Squish journal that the
  // area no longer matches).
  if (kind == ErrorKind::BAD_FILE && error.detail() != nullptr) {
    return error.detail();
  }
  // A failed call whose store gave the failure no kind of its own (a read
  // of the Squish base header under the lock) still has the call's reason.
  const bool from_a_call = kind == ErrorKind::BAD_FILE ||
                           kind == ErrorKind::NO_SPACE ||
                           kind == ErrorKind::NOT_FOUND ||
                           kind == ErrorKind::NONE;
  if (error.system_error() != 0 && from_a_call) {
    return std::strerror(error.system_error());
  }
  // A file error without a failed call: a record that does not hold what
  // the format allows.
  if (kind == ErrorKind::BAD_FILE) return "the area's files are damaged";
  // No space without a failed call: the area's own numbers are used up.
  if (kind == ErrorKind::NO_SPACE) return "no room left in the area";
  if (kind == ErrorKind::NONE) return "the store gave no reason";
  return error_kind_text(kind);
}

// The last failure of the sixteen-slot interface as an Error: its code,
// the errno the file services kept, the store's reason.
Error interface_failure() {
  Error error = file_error() != 0 ? Error::system(file_error(), nullptr, "")
                                  : Error();
  error.set_kind(static_cast<ErrorKind>(api_error));
  if (api_failure_detail != nullptr) error.set_detail(api_failure_detail);
  return error;
}

// How far a post came: the message was not made (`made` false), or made
// and then not written whole, or stored as `number`.
struct PostOutcome {
  bool made = false;
  Status status;
  uint32_t number = 0;
};

// The lines a post ends with, and its exit status.
int report_post(Composition& composition, const PostOutcome& outcome) {
  if (!outcome.made) {
    composition.output +=
        "\a\a\nERROR: cannot write to output message in area " +
        composition.area_name + " - " + failure_cause(outcome.status.error()) +
        "\n";
    return 1;
  }
  if (!outcome.status.ok()) {
    composition.output += "\a\a\nERROR: in writing message. - " +
                          failure_cause(outcome.status.error()) + "\n";
    return 1;
  }
  upper_case_ascii(composition.area_name);
  if (composition.quiet) return 0;
  composition.output += composition.area_name + " => " +
                        std::to_string(outcome.number) + "\n";
  return 0;
}

// The control information's entries, without their SOH bytes.
std::vector<std::string_view> control_lines(const Composition& composition) {
  std::vector<std::string_view> lines;
  if (!composition.control_info) return lines;
  const std::string_view all = *composition.control_info;
  size_t start = 0;
  while (start < all.size()) {
    const size_t from = all[start] == '\x01' ? start + 1 : start;
    size_t end = all.find('\x01', from);
    if (end == std::string_view::npos) end = all.size();
    lines.push_back(all.substr(from, end - from));
    start = end;
  }
  return lines;
}

// The interface's type bits (of -$ and the configuration file, shown in
// the error line) as the options of the area to open. A new kind of area
// adds one row.
struct TypeKind {
  uint16_t bit;
  AreaKind kind;
};
constexpr TypeKind TYPE_KINDS[] = {
    {AREA_SQUISH, AreaKind::SQUISH},
    {AREA_JAM, AreaKind::JAM},
};

OpenOptions open_options(const Composition& composition) {
  OpenOptions options;
  options.kind = AreaKind::MSG;
  for (const TypeKind& type : TYPE_KINDS) {
    if ((composition.area_type & type.bit) != 0) options.kind = type.kind;
  }
  options.echo = (composition.area_type & AREA_ECHO) != 0;
  // A *.MSG message keeps no zones of its own: the sender's is the one
  // whose addresses need no INTL line.
  options.default_zone = composition.header.origin.zone;
  return options;
}

}  // namespace

int store_message(Composition& composition, Area& area) {
  PostOutcome outcome;
  Result<NewMessage> message = area.create_message();
  if (!message.ok()) {
    outcome.status = message.error();
    return report_post(composition, outcome);
  }
  outcome.made = true;
  const std::string_view text =
      composition.message_text ? std::string_view(*composition.message_text)
                               : std::string_view();
  Status written = message->write(composition.header, text,
                                  control_lines(composition));
  // The store makes the message durable only when it closes it, so the
  // success line waits for finish() as well; it closes the message after a
  // failed write too. The number is the one the message went to: the *.MSG
  // store fixes it when it publishes the whole message (another program
  // may have taken the number it had in view), the Squish store when it
  // wrote the frame.
  Result<Posted> posted = message->finish();
  if (!written.ok()) {
    outcome.status = written;
  } else if (!posted.ok()) {
    outcome.status = posted.error();
  } else {
    outcome.number = posted->number;
  }
  return report_post(composition, outcome);
}

int store_message(Composition& composition, AreaHandle* area) {
  AreaOperations* operations = area->operations;
  PostOutcome outcome;
  set_file_error(0);
  MessageHandle* message = operations->open_message(area, OPEN_CREATE, 0);
  if (message == nullptr) {
    outcome.status = interface_failure();
    return report_post(composition, outcome);
  }
  outcome.made = true;
  const char* text = nullptr;
  uint32_t text_length = 0;
  if (composition.message_text) {
    text = composition.message_text->c_str();
    text_length = static_cast<uint32_t>(composition.message_text->size());
  }
  const char* control = nullptr;
  uint32_t control_length = 0;
  if (composition.control_info) {
    control = composition.control_info->c_str();
    control_length = static_cast<uint32_t>(composition.control_info->size());
  }
  const int16_t written = operations->write_message(
      message, 0, &composition.header, text, text_length, text_length,
      control_length, control);
  if (written != 0) outcome.status = interface_failure();
  set_file_error(0);
  const int16_t closed = operations->close_message(message);
  if (written == 0 && closed != 0) outcome.status = interface_failure();
  // See the other road: the number is in place once the message is closed.
  outcome.number = area->highest_message;
  return report_post(composition, outcome);
}

namespace {

int run_steps(Composition& composition, int argc, const char* const* argv) {
  if (argc < 2) {
    composition.output += usage_text();
    return 1;
  }

  set_defaults(composition);
  if (!parse_command_line(composition, argc, argv)) {
    return composition.stop_status;
  }
  if (!check_required_fields(composition)) return 1;
  if (!composition.sender_given) {
    // The run goes on: the message is valid, but its MSGID cannot tell the
    // network where it came from.
    composition.output +=
        "WARNING: no sending address (-S); the MSGID names 0:0/0.0\n";
  }
  if (!encode_message(composition)) return 1;
  append_tear_and_origin(composition);
  if (!build_control_info(composition)) return 1;

  Result<Area> area = open_area(composition.area_name,
                                 open_options(composition));
  if (!area.ok()) {
    composition.output += "\a\a\nERROR: cannot open area - " +
                          composition.area_name + " (type " +
                          std::to_string(composition.area_type) + ") - " +
                          failure_cause(area.error()) + "\n";
    return 1;
  }

  const size_t before_success = composition.output.size();
  int status = store_message(composition, *area);
  // The area is closed on every road, so that a store which keeps shared
  // state in its files (the Squish base header, the *.MSG high-water mark)
  // leaves them whole even when the message could not be created. A close
  // that fails after a stored message fails the run: what the store had
  // still to write (the Squish base header) is not on the disk, and the
  // success line would say otherwise.
  Status closed = area->close();
  if (!closed.ok() && status == 0) {
    composition.output.resize(before_success);
    composition.output += "\a\a\nERROR: in writing message. - " +
                          failure_cause(closed.error()) + "\n";
    status = 1;
  }
  return status;
}

}  // namespace

int run_composer(Composition& composition, int argc, const char* const* argv) {
  const int status = run_steps(composition, argc, argv);
  // The banner comes first, on standard error. --quiet leaves it out, so
  // that a cron job that mails any output mails only warnings and errors.
  if (!composition.quiet) composition.error_output.insert(0, banner_text());
  return status;
}

}  // namespace quillet
