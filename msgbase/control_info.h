// Control information ("kludge lines") and its conversions.
//
// A control buffer is one NUL-terminated string of entries, each an SOH byte
// (0x01) followed by the entry text without any line end:
//   "\x01MSGID: 1:2/3 12345678\x01PID: X"
// In message text the same information stands as lines at the head of the
// text, each beginning with SOH (or with "AREA:") and ending with a CR.
#ifndef QUILLET_MSGBASE_CONTROL_INFO_H_
#define QUILLET_MSGBASE_CONTROL_INFO_H_

#include <cstdint>
#include <memory>

#include "msgbase/export.h"
#include "msgbase/message_header.h"

namespace quillet {

// Buffers returned by these conversions belong to the caller; none (a null
// pointer) when memory runs out.
using ControlBuffer = std::unique_ptr<char[]>;

// Takes the kludge lines at the head of text into a new control buffer. The
// scan stops at the text's first NUL or, when length is given, after *length
// bytes. When given, *end_position receives the first character after the
// kludge lines and *length is reduced by the bytes taken.
QUILLET_API ControlBuffer extract_control(const char* text,
                                          const char** end_position = nullptr,
                                          uint32_t* length = nullptr);

// Turns a control buffer into kludge lines of text, each ended by a CR; an
// entry that begins with "AREA:" is written without its SOH.
QUILLET_API ControlBuffer control_to_text(const char* control);

// A copy of the text of the entry that begins with name, or none.
QUILLET_API ControlBuffer find_control_entry(const char* control,
                                             const char* name);

// Removes, in place, every entry that begins with name.
QUILLET_API void remove_control_entries(char* control, const char* name);

// The number of SOH characters in the buffer.
QUILLET_API uint32_t count_control_entries(const char* control);

// Moves INTL, FMPT and TOPT information into the two addresses and removes
// the entries it used from the buffer.
QUILLET_API void take_addresses_from_control(char* control, NodeAddress& origin,
                                             NodeAddress& destination);

// Reads zone:net/node.point; only the parts present are written.
QUILLET_API void parse_control_address(const char* text, uint16_t& zone,
                                       uint16_t& net, uint16_t& node,
                                       uint16_t& point);

// The first character of the n-th token (from 1), or none.
QUILLET_API const char* nth_token(const char* text, const char* delimiters,
                                  int n);

}  // namespace quillet

#endif  // QUILLET_MSGBASE_CONTROL_INFO_H_
