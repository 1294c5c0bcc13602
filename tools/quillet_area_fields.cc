// Text forms of header fields, shared by list and show.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/calendar_time.h"
#include "msgbase/charset.h"
#include "msgbase/dates.h"
#include "tools/quillet_area.h"

namespace quillet {

namespace {

// The FTS-0001 attribute word, bit by bit, in the short forms mail readers
// have long shown.
constexpr const char* ATTRIBUTE_NAMES[16] = {
    "Pvt",   "Crash", "Recd", "Sent", "File", "Transit", "Orphan", "Kill",
    "Local", "Hold",  "Xx2",  "FReq", "RRq",  "Cpt",     "ARq",    "URq",
};

}  // namespace

// The point is written even when it is zero: zone 2, net 250, node 10 and point 0 give
// "2:250/10.0". snprintf never writes past the 32 bytes; a longer result would be cut.
std::string address_text(const NodeAddress& a) {
  char text[32];
  std::snprintf(text, sizeof text, "%u:%u/%u.%u", a.zone, a.net, a.node,
                a.point);
  return text;
}

std::string stamp_text(const DateStamp& stamp) {
  std::string text;
  append_stamp_text(text, stamp);
  return text;
}

// A listing writes a stamp per message: the fields are put down digit by
// digit, which is what the format below gives for every value a stamp's
// bit fields can hold.
size_t put_stamp_text(char (&text)[64], const DateStamp& stamp) {
  // A zero date alone means no stamp, whatever the time holds. No NUL is written on this path, so
  // callers must go by the returned length.
  if (stamp.date == 0) {
    std::memcpy(text, "none", 4);
    return 4;
  }
  CalendarTime t;
  stamp_to_calendar(stamp, t);
  // The calendar counts years from 1900 and months from 0: year 95 and month 0 become 1995 and 01.
  const int fields[6] = {1900 + t.year, t.month + 1, t.day,
                         t.hour,        t.minute,    t.second};
  // The digit path has room for a four-digit year and two digits elsewhere. A field of 100 would
  // put '0' + 10, a colon, in the tens place.
  const bool plain = fields[0] >= 1000 && fields[0] <= 9999 &&
                     std::all_of(fields + 1, fields + 6,
                                 [](int v) { return v >= 0 && v <= 99; });
  if (!plain) {
    const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d",
                                fields[0], fields[1], fields[2], fields[3],
                                fields[4], fields[5]);
    // snprintf returns the length it wanted, not what fitted, so the result is held to the 63
    // characters in the buffer. A failure counts as empty text.
    return n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof text - 1);
  }
  // The template supplies the separators; only the zeros are overwritten below.
  std::memcpy(text, "0000-00-00 00:00:00", 19);
  const int year = fields[0];
  text[0] = static_cast<char>('0' + year / 1000);
  text[1] = static_cast<char>('0' + year / 100 % 10);
  text[2] = static_cast<char>('0' + year / 10 % 10);
  text[3] = static_cast<char>('0' + year % 10);
  for (int i = 1; i < 6; ++i) {
    // Field i starts at 2 + 3 * i: the month (1) fills places 5 and 6, the seconds (5) places 17
    // and 18.
    text[2 + 3 * i] = static_cast<char>('0' + fields[i] / 10);
    text[3 + 3 * i] = static_cast<char>('0' + fields[i] % 10);
  }
  return 19;
}

void append_stamp_text(std::string& out, const DateStamp& stamp) {
  char text[64];
  // The buffer is filled while the arguments are evaluated, before append reads it.
  out.append(text, put_stamp_text(text, stamp));
}

// Words come in bit order, lowest first: 0x00010101 gives "Pvt", "Local" and "0x00010000".
std::vector<std::string> attribute_words(uint32_t attributes) {
  std::vector<std::string> words;
  for (unsigned bit = 0; bit < 16; ++bit) {
    if (attributes & (1u << bit)) words.emplace_back(ATTRIBUTE_NAMES[bit]);
  }
  // Bits above the 16 named ones are kept in place and shown as one hexadecimal word, so none is
  // lost.
  uint32_t rest = attributes & 0xFFFF0000u;
  if (rest != 0) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", rest);
    words.emplace_back(text);
  }
  return words;
}

// A field filled to its last byte has no NUL, so the search stops at size and the whole field is
// taken.
std::string field_text(const char* field, size_t size) {
  const void* end = std::memchr(field, '\0', size);
  size_t length = end != nullptr
                      ? static_cast<size_t>(static_cast<const char*>(end) - field)
                      : size;
  return std::string(field, length);
}

std::vector<std::string> control_entries(const Message& message) {
  // The two ends come from separate calls, so control() must give the same sequence both times.
  return std::vector<std::string>(message.control().begin(),
                                  message.control().end());
}

// The \x01 goes before each line, with nothing after the last: lines A and B give \x01A\x01B.
std::string control_text(const Message& message) {
  std::string text;
  for (std::string_view line : message.control()) {
    text += '\x01';
    text += line;
  }
  return text;
}

ShownTexts shown_texts(const Message& m) {
  ShownTexts shown{std::string(m.from()), std::string(m.to()),
                   std::string(m.subject()), std::string(m.text())};
  // UTF-8 is shown as it is stored; JSON output replaces what is not
  // well-formed in it.
  const Charset* charset = charset_of_control(control_text(m));
  // This compares addresses, so it relies on UTF-8 being one shared object. A null charset also
  // leaves the bytes as stored.
  if (charset == nullptr || charset == &utf8_charset()) {
    return shown;
  }
  for (std::string* text :
       {&shown.from, &shown.to, &shown.subject, &shown.text}) {
    *text = decode_to_utf8(*text, *charset);
  }
  return shown;
}

// A summary carries no body, so text stays empty and is left out of the decoding; the charset
// comes from the one line the summary kept.
ShownTexts shown_texts(const HeaderSummary& summary) {
  ShownTexts shown{std::string(summary.from), std::string(summary.to),
                   std::string(summary.subject), std::string()};
  const Charset* charset = charset_of_control(summary.charset_line);
  if (charset == nullptr || charset == &utf8_charset()) return shown;
  for (std::string* text : {&shown.from, &shown.to, &shown.subject}) {
    *text = decode_to_utf8(*text, *charset);
  }
  return shown;
}

}  // namespace quillet
