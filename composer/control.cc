// The header's date fields and the message's control information: INTL for
// mail between zones, MSGID, REPLY for an answer, TZUTC, and CHRS when the
// text names its charset.
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

#include "composer/composer.h"
#include "msgbase/calendar_time.h"
#include "msgbase/dates.h"
#include "msgbase/format_time.h"

namespace quillet {

void set_date_stamps(Composition& composition) {
  MessageHeader& header = composition.header;
  composition.post_time = composition.clock();
  const CalendarTime now = local_calendar_time(composition.post_time);
  calendar_to_stamp(now, header.date_written);
  calendar_to_stamp(now, header.date_arrived);
  // 19 characters and the NUL fill the 20-byte field exactly.
  char text[sizeof header.date_text] = {};
  format_time(text, sizeof header.date_text - 1, "%d %b %y  %H:%M:%S", now);
  for (size_t i = 0; i < sizeof header.date_text; ++i) {
    header.date_text[i] = text[i];
  }
}

std::string tzutc_entry(int32_t offset_seconds) {
  const int32_t minutes = offset_seconds / 60;
  const int32_t magnitude = minutes < 0 ? -minutes : minutes;
  char text[32];
  std::snprintf(text, sizeof text, "TZUTC: %s%02d%02d", minutes < 0 ? "-" : "",
                static_cast<int>(magnitude / 60),
                static_cast<int>(magnitude % 60));
  return text;
}

bool build_control_info(Composition& composition) {
  set_date_stamps(composition);
  // Eight hexadecimal digits that no other post from this machine shares:
  // the clock, moved on past the last serial handed out.
  const MsgidSerial taken =
      composition.serial_source(composition.serial_file, composition.clock());
  if (!taken.from_file) {
    composition.output += "WARNING: no MSGID serial file (" + taken.problem +
                          "); the serial is the clock\n";
  }
  const uint32_t serial = taken.serial;
  const NodeAddress& from = composition.header.origin;
  const NodeAddress& to = composition.header.destination;

  char msgid[80];
  std::snprintf(
      msgid, sizeof msgid, "\x01MSGID: %u:%u/%u.%u %08lx",
      static_cast<unsigned>(from.zone), static_cast<unsigned>(from.net),
      static_cast<unsigned>(from.node), static_cast<unsigned>(from.point),
      static_cast<unsigned long>(serial));
  char intl[80] = "";
  if (to.zone != 0 && from.zone != 0 && to.zone != from.zone) {
    // Destination first, points left out: the form the *.MSG store writes
    // and the control-information reader takes back.
    std::snprintf(
        intl, sizeof intl, "\x01INTL %u:%u/%u %u:%u/%u",
        static_cast<unsigned>(to.zone), static_cast<unsigned>(to.net),
        static_cast<unsigned>(to.node), static_cast<unsigned>(from.zone),
        static_cast<unsigned>(from.net), static_cast<unsigned>(from.node));
  }
  try {
    std::string control = intl;
    control += msgid;
    if (!composition.reply.empty()) control += "\x01REPLY: " + composition.reply;
    // The offset of the date fields' local time, so that readers can tell
    // when the message was written.
    control += "\x01" + tzutc_entry(utc_offset_seconds(composition.post_time));
    if (!composition.chrs.empty()) control += "\x01" + composition.chrs;
    composition.control_info = std::move(control);
  } catch (const std::bad_alloc&) {
    composition.output +=
        "\a\aERROR: unable to allocate memory for control information\n";
    return false;
  }
  return true;
}

}  // namespace quillet
