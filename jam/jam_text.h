// Message text between the interface and .jdt.
//
// The interface's text is what a *.MSG echomail message holds after its
// header: lines ended by CR, kludge lines possibly at its head, and at its
// foot the SEEN-BY lines, then the ^APATH lines, then (in netmail) the
// ^AVia lines. JAM keeps only what a person reads in .jdt, CR-ended, and
// every control line in a subfield. So a write takes
//   - CR LF and a lone LF as one CR each (JAM text has CR line ends),
//   - the kludge lines at the head of the text into the control information
//     (they join the control buffer's entries, after them),
//   - the foot lines into SEENBY2D, PATH2D, and TRACE or FTSKLUDGE (for a
//     Via line) subfields,
// and a read puts each back where it was: head kludges of .jdt (which other
// programs leave in the text) join the control information, and the foot
// lines are rebuilt from the subfields, after the text. A foot line is
// taken only when the read rebuilds it byte for byte ("SEEN-BY: " and data
// with no white space at its ends, and so on) and only in the order
// SEEN-BY, PATH, Via; anything else stays in the text as it stands, so that
// no text changes on its way through.
#ifndef QUILLET_JAM_JAM_TEXT_H_
#define QUILLET_JAM_JAM_TEXT_H_

#include <string>
#include <string_view>
#include <vector>

#include "jam/jam_format.h"

namespace quillet {

// The text with CR LF and each lone LF made one CR.
std::string jam_text_with_cr(std::string_view text);

// Text stored with MSG_ESCAPED: "\xx" (two hex digits, either case) is that
// byte and "\\" a backslash; a backslash followed by neither is kept.
std::string jam_unescape_text(std::string_view text);

// The kludge lines at the head of a text that starts with SOH, moved into
// `control` (appended as entries); the text keeps what follows them. A text
// that does not start with SOH is left whole, a blank first line included.
void jam_take_head_kludges(std::string& text, std::string& control);

// The foot lines of the text as subfields, in their order, and the text
// without them.
std::vector<JamSubfield> jam_take_foot_lines(std::string& text);

// The subfields that stand for foot lines: SEENBY2D and PATH2D, TRACE with
// a timestamp and address, FTSKLUDGE of a Via line; with HiID 0 and data
// that fits on one line.
bool jam_is_foot_subfield(const JamSubfield& subfield);
bool jam_is_foot_subfield(uint16_t lo_id, uint16_t hi_id,
                          std::string_view data);
// The foot lines of those subfields, SEEN-BY first, then PATH, then Via,
// each in subfield order and ended by CR.
std::string jam_foot_lines(const std::vector<JamSubfield>& subfields);
// Their length, without putting them together; and the length of the one
// line a subfield stands for (0: it is no foot line).
size_t jam_foot_lines_size(const std::vector<JamSubfield>& subfields);
size_t jam_foot_line_size(uint16_t lo_id, uint16_t hi_id,
                          std::string_view data);

// A Via line's text after "Via " as a TRACE subfield's data, when it is
// exactly "<address> @YYYYMMDD.HHMMSS" (in range, year 1992 or later);
// else "".
std::string jam_trace_of_via(std::string_view via);
// The other way: a TRACE's "YYYYMMDDHHMMSS<address>" (a blank before the
// address accepted) as "<address> @YYYYMMDD.HHMMSS"; "" when it is not one.
std::string jam_via_of_trace(std::string_view trace);

}  // namespace quillet

#endif  // QUILLET_JAM_JAM_TEXT_H_
