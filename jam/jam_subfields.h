// A message between the interface's terms (MessageHeader, the SOH-separated
// control buffer, CR-separated text) and JAM's (fixed header, subfields,
// .jdt text), both ways, so that what is written through the interface is
// read back the same.
//
// Written (jam_message_from_interface), in this subfield order:
//   OADDRESS     the header's origin after INTL/FMPT/TOPT (below); always
//   DADDRESS     the destination, in netmail and wherever it is not 0:0/0.0
//   SENDERNAME, RECEIVERNAME, SUBJECT
//                the from, to and subject fields (to their NUL or their
//                end); always one of each, empty ones too
//   MSGID, REPLYID, PID
//                the values of those lines, trimmed (MsgIdCRC and ReplyCRC
//                over the first of each)
//   FTSKLUDGE, TZUTCINFO, FLAGS
//                every other control line in the order given: TZUTC's
//                value (4 digits, a sign before them allowed), the FLAGS
//                options that no attribute bit carries, any other line
//                trimmed as it stands (CHRS, TID, AREA:, unknown ones)
//   TRACE or FTSKLUDGE, SEENBY2D, PATH2D
//                the Via, SEEN-BY and PATH lines (jam_text.h)
//   kept         on a rewrite, the subfields of the stored message that the
//                interface does not show: HiID other than 0, unknown IDs,
//                EMBINDAT and ENCLOSED*, the second and later OADDRESS,
//                DADDRESS, SENDERNAME, RECEIVERNAME and SUBJECT, a TRACE or
//                line data that no control line can hold
// INTL, FMPT and TOPT are never stored: they are read into the addresses as
// the *.MSG store reads them (take_addresses_from_control: an INTL that
// names other nodes than the header is not taken, and then dropped, since
// the header's addresses are the message's). Empty values (a "MSGID:" with
// nothing after it, "FLAGS" whose options all became bits) are left out. A
// value over its subfield's limit (MSGID 100, PID 40, another line 255) or
// a TZUTC that is not [+|-]HHMM is refused with the reason: JAM programs
// may cut a longer value, and a guessed zone would mislead every reader.
//
// Read (jam_message_to_interface), the control information is rebuilt as
//   INTL <dest> <orig>  when both zones are known and differ, the line the
//                       composer writes, so that a post shows the same
//                       control lines in JAM as in a Squish area; FMPT and
//                       TOPT are not rebuilt (the points are in the
//                       header's addresses, and no Squish reader sees them
//                       either). Left out where a stored line is an INTL.
//   "MSGID: x", "REPLY: x", "PID: x", "TZUTC: x", "FLAGS ...", FTSKLUDGE
//                       lines as stored, in subfield order; the FLAGS line
//                       gets the options of the bits only FLAGS can carry
//                       first ("FLAGS IMM XMA"), and is added at the end
//                       when such bits are set and no FLAGS subfield is
//   the kludge lines at the head of .jdt, which other programs leave there
// so the composer's control information (INTL, MSGID, REPLY, TZUTC, CHRS)
// comes back entry for entry, and any control buffer comes back with
// white space at the ends of its lines and values trimmed, the MSGID,
// REPLY and PID lines first, INTL/FMPT/TOPT as the addresses give them, and
// FLAGS options that are bits written as bits (PVT is the private
// attribute).
//
// The fixed header: attributes and dates as jam_fields.h says; reply_to is
// ReplyTo and the first of `replies` Reply1st (the store walks ReplyNext
// for the rest, as the *.MSG store keeps only the first). date_written is
// DateWritten, to the second where the date text names a second the stamp
// cannot hold; date_arrived is DateProcessed, 0 when it is date_written
// (a post is then not marked as processed by a tosser), and a DateProcessed
// of 0 reads as date_written. The date text is rebuilt from DateWritten in
// the composer's form. A rewrite keeps what the interface does not show:
// TimesRead, ReplyNext, DateReceived, Attribute2, PasswordCRC, Cost, the
// attribute bits no interface bit or FLAGS option stands for, and every
// stored subfield and date whose value the interface gives back unchanged
// (a 60-byte name read as its first 35 bytes, an address with @domain).
#ifndef QUILLET_JAM_JAM_SUBFIELDS_H_
#define QUILLET_JAM_JAM_SUBFIELDS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jam/jam_format.h"
#include "msgbase/message_header.h"

namespace quillet {

// A message as the interface hands it in and out.
struct JamInterfaceMessage {
  MessageHeader header;
  std::string control;  // entries, each SOH and its text; no NUL inside
  std::string text;     // CR line ends
};

// What the store knows that the interface's message does not say.
struct JamWriteContext {
  // The message's type, for a new one: JAM_MSG_TYPEECHO in an echo area,
  // JAM_MSG_TYPENET in a netmail area, JAM_MSG_TYPELOCAL in a local one.
  uint32_t type_bits = JAM_MSG_TYPENET;
  // The stored message that this one replaces, or none for a new one.
  const JamRecord* previous = nullptr;
};

// False, with the reason in `why`, when the message cannot be stored as it
// is (a value too long for its subfield, a TZUTC that is no offset).
bool jam_message_from_interface(const MessageHeader& header,
                                std::string_view control,
                                std::string_view text,
                                const JamWriteContext& context,
                                JamMessage& out, std::string& why);

// The header alone, as a listing needs it: names, subject, addresses,
// attributes, dates, reply links.
void jam_header_to_interface(const JamRecord& record, MessageHeader& header);

// The whole message, with the stored_text (the TxtLen bytes at TxtOffset).
// False, with the reason, when the text is compressed or encrypted.
bool jam_message_to_interface(const JamRecord& record,
                              std::string_view stored_text,
                              JamInterfaceMessage& out, std::string& why);

// What jam_message_to_interface gives but the text: the header, the
// control information and the length the text would have, into room the
// caller keeps from one message to the next.
bool jam_header_read_to_interface(const JamRecord& record,
                                  std::string_view stored_text,
                                  MessageHeader& header, std::string& control,
                                  uint32_t& text_length, std::string& why);

}  // namespace quillet

#endif  // QUILLET_JAM_JAM_SUBFIELDS_H_
