// The composer: one run of `quillet` turns options, a configuration file and
// a contents file into one message and stores it in one area.
//
// Every step works on one Composition record. A step that ends the program
// returns false after it has put its message into `output`; only main()
// prints and exits, so each step can be run and checked inside a test.
#ifndef QUILLET_COMPOSER_COMPOSER_H_
#define QUILLET_COMPOSER_COMPOSER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "msgbase/area.h"
#include "msgbase/calendar_time.h"
#include "msgbase/charset.h"
#include "msgbase/message_header.h"
#include "msgbase/msgbase.h"
#include "msgbase/msgid_serial.h"
#include "msgbase/version.h"

namespace quillet {

// The one version text: banner, usage screen, default From name and subject,
// and the tear line all show it.
inline constexpr char VERSION_TEXT[] = "Quillet v" QUILLET_RELEASE;

inline constexpr char DEFAULT_CONFIG_PATH[] = "QUILLET.CFG";
inline constexpr char DEFAULT_AREA_NAME[] = ".";
inline constexpr uint16_t DEFAULT_AREA_TYPE = AREA_MSG | AREA_ECHO;
inline constexpr char ORIGIN_PREFIX[] = " * Origin: ";
inline constexpr char DEFAULT_ORIGIN_TEXT[] = "Unknown";
// Origin texts longer than this are cut, so that the finished origin line
// with its address stays within ORIGIN_LINE_LIMIT + 1 characters.
inline constexpr size_t ORIGIN_TEXT_LIMIT = 55;
inline constexpr size_t ORIGIN_LINE_LIMIT = 76;

// Where the composer reads the clock; tests put a fixed clock here.
using Clock = int64_t (*)();

// Where the MSGID serial comes from (the serial file named by SERIALFILE, or
// the default one); tests put a source here that needs no file.
using SerialSource = MsgidSerial (*)(const std::string& configured,
                                     int64_t now);

struct Composition {
  MessageHeader header;
  uint16_t missing_information = 0;  // 1: a field is missing or malformed
  uint16_t area_type = DEFAULT_AREA_TYPE;
  std::string area_name = DEFAULT_AREA_NAME;
  std::optional<std::string> message_text;  // none until a contents file
  std::optional<std::string> control_info;  // none until built
  std::string origin_line;
  std::string origin_address_text;
  std::string config_path = DEFAULT_CONFIG_PATH;

  // From, To and subject whole, as given: the header holds them cut to the
  // field sizes, and a conversion into another charset starts from these.
  std::string from_text;
  std::string to_text;
  std::string subject_text;
  bool sender_given = false;  // an S option or SYSTEM keyword was met
  bool quiet = false;         // --quiet or QUIET: no banner, no success line
  const Charset* charset = nullptr;  // --charset or CHARSET, none if not given
  bool transliterate = false;        // NAME//TRANSLIT
  bool single_byte_text = false;     // the text is in an 8-bit set now
  std::string chrs;                  // the CHRS entry text, "" for none
  std::string reply;          // --reply: "ADDRESS SERIAL" of the message answered
  std::string serial_file;    // SERIALFILE; "" for the default place
  int64_t post_time = 0;      // the clock value of the date fields
  int stop_status = 1;        // the exit status when the command line stops

  Clock clock = current_seconds;
  SerialSource serial_source = next_msgid_serial;
  std::string output;        // for standard output, in the order written
  std::string error_output;  // for standard error (the banner)
};

// ---- driver (driver.cc) -----------------------------------------------------

// The banner and the usage screen, exactly as printed.
std::string banner_text();
std::string usage_text();

// Clears the header and puts every default of the record in place.
void set_defaults(Composition& composition);

// The whole run; returns the exit status. The area must exist already.
int run_composer(Composition& composition, int argc, const char* const* argv);

// Creates, writes and closes one new message in an open area and reports
// the result in `output`; returns the exit status. The area stays open.
int store_message(Composition& composition, Area& area);
// The same through the sixteen-slot interface, for a program that has the
// area open there; the same lines and statuses.
int store_message(Composition& composition, AreaHandle* area);

// ---- command line (options.cc) ----------------------------------------------

// Applies the options from the second element on, left to right. When it
// stops the run, `stop_status` is the exit status (0 after --help and
// --version).
bool parse_command_line(Composition& composition, int argc,
                        const char* const* argv);

// "WARNING: unknown command - %s\n"; never stops the run.
void warn_unknown_command(Composition& composition, std::string_view text);

// Sets `origin_line` from an origin text, cut to ORIGIN_TEXT_LIMIT
// characters.
void set_origin_text(Composition& composition, std::string_view text);

// The usage screen followed by one line per long option (--help).
std::string long_help_text();

// Sets the charset from "NAME" or "NAME//TRANSLIT" (--charset, CHARSET);
// stops the run when the name is not a charset Quillet knows.
bool set_charset(Composition& composition, std::string_view value);

// Sets the REPLY value from "ADDRESS SERIAL" (--reply); stops the run when it
// does not have that shape.
bool set_reply(Composition& composition, std::string_view value);

// ---- configuration file (config.cc) -----------------------------------------

// Reads the file named by `config_path` and applies its lines in order.
bool read_config_file(Composition& composition);

// Applies one line of a configuration file (without its line end).
bool apply_config_line(Composition& composition, std::string_view line);

// ---- addresses and the origin line (addresses.cc) ---------------------------

// Parses zone:net/node[.point] into address; sets `missing_information`
// and leaves the address alone when fewer than three numbers are found.
void parse_node_address(Composition& composition, NodeAddress& address,
                        std::string_view text);

// Writes "(zone:net/node.point)" into `origin_address_text`.
void format_origin_address(Composition& composition,
                           const NodeAddress& address);

// Appends the sender's address text to `origin_line`, keeping the line at
// most 77 characters.
void finish_origin_line(Composition& composition);

// True for "zone:net/node[.point][@domain] serial", the value of a MSGID
// and so of a REPLY, with eight hexadecimal digits as the serial.
bool is_msgid_value(std::string_view text);

// ---- charsets and header names (encoding.cc) --------------------------------

enum class NameField { FROM, TO, SUBJECT };

// Keeps the text whole and copies it into its header field, cut to the
// field's size on a whole character (UTF-8 text) or byte (any other).
void set_name_field(Composition& composition, NameField field,
                    std::string_view text);

// After the required-field check, before the tear and origin lines: with a
// charset, converts the contents, the origin line and the names into it
// (stopping the run at the first character it cannot hold) and tags the
// message with its CHRS entry; without one, tags UTF-8 text that is not pure
// ASCII as "CHRS: UTF-8 4" and leaves anything else untagged.
bool encode_message(Composition& composition);

// ---- message text (body.cc) -------------------------------------------------

// Loads the named file as the new `message_text`, its lines ended by CR;
// "-" reads standard input to its end, with the same line rules.
// CR LF and LF both end a line; every line, the last one too, gets exactly
// one CR; lines of any length stay whole. A directory is not found (the
// search sees regular files only), a file that cannot be opened or read is
// "cannot open", an empty file gives the empty text (which the required-field
// check refuses), and a file holding a NUL byte is refused, because the
// interface takes NUL-terminated text and would store the message cut short.
bool load_contents_file(Composition& composition, const std::string& path);

// Stops the run when a required field is blank or an address was malformed.
bool check_required_fields(Composition& composition);

// Finishes the origin line and appends the tear and origin lines.
void append_tear_and_origin(Composition& composition);

// ---- dates and control information (control.cc) -----------------------------

// Fills both date stamps and the date text from the current local time.
void set_date_stamps(Composition& composition);

// Sets the date fields, then builds `control_info`: INTL between zones,
// then MSGID, REPLY when given, TZUTC, and CHRS when the text has one.
bool build_control_info(Composition& composition);

// "TZUTC: 0100", "TZUTC: -0500": a UTC offset in seconds as FTS-4008 writes
// it, with a minus sign west of UTC and none east of it.
std::string tzutc_entry(int32_t offset_seconds);

}  // namespace quillet

#endif  // QUILLET_COMPOSER_COMPOSER_H_
