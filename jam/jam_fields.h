// The fixed header's attribute bits and dates in the interface's terms.
//
// Attributes. The interface's word holds the FidoNet stored-message bits in
// its low 16 bits; they map to JAM bits one for one, except three that JAM
// has no bit for (0x0400 unused, 0x2000 IsReturnReceipt, 0x8000
// FileUpdateReq), which a JAM area cannot keep, like the high 16 bits:
//   0x0001 Private  MSG_PRIVATE      0x0080 KillSent      MSG_KILLSENT
//   0x0002 Crash    MSG_CRASH        0x0100 Local         MSG_LOCAL
//   0x0004 Recd     MSG_READ         0x0200 HoldForPickup MSG_HOLD
//   0x0008 Sent     MSG_SENT         0x0800 FileRequest   MSG_FILEREQUEST
//   0x0010 File     MSG_FILEATTACH   0x1000 ReturnRcptReq MSG_RECEIPTREQ
//   0x0020 Transit  MSG_INTRANSIT    0x4000 AuditRequest  MSG_CONFIRMREQ
//   0x0040 Orphan   MSG_ORPHAN
// The JAM bits that have a FLAGS option and no stored-message bit (IMM,
// DIR, KFS, TFS, LOK, FPU, A/S) travel in the control information's FLAGS
// line (jam_subfields.h). The rest (the message type, GATE, NODISP,
// DELETED, the undefined ones) are the store's: a rewrite keeps them.
//
// Dates. A DateStamp is local time in two-second steps from 1980 to 2107; a
// JAM date is local time counted in seconds since 1970 as if it were UTC,
// unsigned, so until 2106. Both are local, so the conversion is calendar
// arithmetic and no time zone enters it. A stamp that names no valid date
// or time (the zero stamp among them) is JAM's 0, "not set", and a JAM date
// before 1980 or 0 is the zero stamp.
#ifndef QUILLET_JAM_JAM_FIELDS_H_
#define QUILLET_JAM_JAM_FIELDS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "msgbase/calendar_time.h"
#include "msgbase/message_header.h"

namespace quillet {

uint32_t jam_attribute_from_interface(uint32_t attributes);
uint32_t jam_attribute_to_interface(uint32_t attribute);
// The JAM bits that some interface bit or FLAGS option stands for: what a
// write decides, as opposed to what it keeps from the stored header.
uint32_t jam_attribute_bits_mapped();

// One FLAGS option that names a JAM bit ("IMM" gives MSG_IMMEDIATE), 0 for
// the others; without regard to case.
uint32_t jam_flag_bit(std::string_view option);
// The options of the bits that only FLAGS can carry, in a fixed order
// ("IMM DIR"), "" when there are none.
std::string jam_flags_of_bits(uint32_t attribute);

uint32_t jam_date_from_stamp(const DateStamp& stamp);
DateStamp jam_date_to_stamp(uint32_t date);
// The JAM date of a local calendar time (the area's DateCreated), 0 when
// it is before 1970 or after 2106.
uint32_t jam_date_from_calendar(const CalendarTime& time);
// The date as the message header's date text shows it, in the composer's
// form "01 Mar 24  12:00:00" (19 characters); "" for a date that has no
// stamp. text must hold 20 bytes.
void jam_date_text(uint32_t date, char text[20]);

}  // namespace quillet

#endif  // QUILLET_JAM_JAM_FIELDS_H_
