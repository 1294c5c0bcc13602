// The run of the program: defaults, options, checks, the message body, and
// the road through the message-base interface.
#include <cstring>
#include <string>

#include "composer/composer.h"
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

// Why the last step through the interface failed, for the end of its error
// line: the system's own text when a system call failed (no space,
// permission), else the interface's reason. Each step clears the file
// services' error first, so an errno left here belongs to that step.
std::string failure_cause() {
  // The store's own reason, when it gave one (a Squish journal that the
  // area no longer matches).
  if (api_error == ERR_BAD_FILE && api_failure_detail != nullptr) {
    return api_failure_detail;
  }
  const int error = file_error();
  const bool from_a_call = api_error == ERR_BAD_FILE ||
                           api_error == ERR_NO_SPACE ||
                           api_error == ERR_NOT_FOUND;
  if (error != 0 && from_a_call) return std::strerror(error);
  // A file error without a failed call: a record that does not hold what
  // the format allows.
  if (api_error == ERR_BAD_FILE) return "the area's files are damaged";
  // No space without a failed call: the area's own numbers are used up.
  if (api_error == ERR_NO_SPACE) return "no room left in the area";
  if (api_error == ERR_NONE) return "the store gave no reason";
  return api_error_text(api_error);
}

}  // namespace

int store_message(Composition& composition, AreaHandle* area) {
  AreaOperations* operations = area->operations;
  set_file_error(0);
  MessageHandle* message = operations->open_message(area, OPEN_CREATE, 0);
  if (message == nullptr) {
    composition.output +=
        "\a\a\nERROR: cannot write to output message in area " +
        composition.area_name + " - " + failure_cause() + "\n";
    return 1;
  }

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
  std::string cause;
  if (written != 0) {
    cause = failure_cause();
  } else {
    set_file_error(0);
  }

  // The store makes the message durable only when it closes it, so the
  // success line waits for close_message as well.
  const int16_t closed = operations->close_message(message);
  if (written == 0 && closed != 0) cause = failure_cause();
  if (written != 0 || closed != 0) {
    composition.output +=
        "\a\a\nERROR: in writing message. - " + cause + "\n";
    return 1;
  }
  // The number the message went to: the *.MSG store fixes it when it
  // publishes the whole message at close (another program may have taken
  // the number it had in view), the Squish store when it wrote the frame;
  // either way it is in place once close_message has returned.
  const uint32_t number = area->highest_message;

  upper_case_ascii(composition.area_name);
  if (composition.quiet) return 0;
  composition.output +=
      composition.area_name + " => " + std::to_string(number) + "\n";
  return 0;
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

  ApiSettings settings;
  settings.reserved = 0;
  settings.default_zone = composition.header.origin.zone;
  if (api_open(settings) != 0) {
    composition.output +=
        "\a\a\nERROR: there is a MSGBASE initialization problem.\n";
    return 1;
  }

  set_file_error(0);
  // The run only posts: a *.MSG area need not learn the size of every file
  // for a count that nothing here reads.
  AreaHandle* area =
      area_open(composition.area_name.c_str(), AREA_OPEN_EXISTING,
                composition.area_type | AREA_UNCOUNTED);
  if (area == nullptr) {
    composition.output += "\a\a\nERROR: cannot open area - " +
                          composition.area_name + " (type " +
                          std::to_string(composition.area_type) + ") - " +
                          failure_cause() + "\n";
    api_close();
    return 1;
  }

  const size_t before_success = composition.output.size();
  int status = store_message(composition, area);
  // The area is closed on every road, so that a store which keeps shared
  // state in its files (the Squish base header, the *.MSG high-water mark)
  // leaves them whole even when the message could not be created. A close
  // that fails after a stored message fails the run: what the store had
  // still to write (the Squish base header) is not on the disk, and the
  // success line would say otherwise.
  set_file_error(0);
  if (area->operations->close_area(area) != 0 && status == 0) {
    composition.output.resize(before_success);
    composition.output +=
        "\a\a\nERROR: in writing message. - " + failure_cause() + "\n";
    status = 1;
  }
  api_close();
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
