// The header's date fields and the message's control information: a MSGID
// entry and, for mail between zones, an INTL entry before it.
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
  const CalendarTime now = local_calendar_time(composition.clock());
  calendar_to_stamp(now, header.date_written);
  calendar_to_stamp(now, header.date_arrived);
  // 19 characters and the NUL fill the 20-byte field exactly.
  char text[sizeof header.date_text] = {};
  format_time(text, sizeof header.date_text - 1, "%d %b %y  %H:%M:%S", now);
  for (size_t i = 0; i < sizeof header.date_text; ++i) {
    header.date_text[i] = text[i];
  }
}

bool build_control_info(Composition& composition) {
  set_date_stamps(composition);
  // The MSGID serial is a 32-bit number; the clock's low 32 bits keep it
  // eight hex digits wide.
  const uint32_t serial = static_cast<uint32_t>(composition.clock());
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
    composition.control_info = std::move(control);
  } catch (const std::bad_alloc&) {
    composition.output +=
        "\a\aERROR: unable to allocate memory for control information\n";
    return false;
  }
  return true;
}

}  // namespace quillet
