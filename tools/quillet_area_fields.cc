// Text forms of header fields, shared by list and show.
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

std::string address_text(const NodeAddress& a) {
  char text[32];
  std::snprintf(text, sizeof text, "%u:%u/%u.%u", a.zone, a.net, a.node,
                a.point);
  return text;
}

std::string stamp_text(const DateStamp& stamp) {
  if (stamp.date == 0) return "none";
  CalendarTime t;
  stamp_to_calendar(stamp, t);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d",
                1900 + t.year, t.month + 1, t.day, t.hour, t.minute, t.second);
  return text;
}

std::vector<std::string> attribute_words(uint32_t attributes) {
  std::vector<std::string> words;
  for (unsigned bit = 0; bit < 16; ++bit) {
    if (attributes & (1u << bit)) words.emplace_back(ATTRIBUTE_NAMES[bit]);
  }
  uint32_t rest = attributes & 0xFFFF0000u;
  if (rest != 0) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", rest);
    words.emplace_back(text);
  }
  return words;
}

std::string field_text(const char* field, size_t size) {
  const void* end = std::memchr(field, '\0', size);
  size_t length = end != nullptr
                      ? static_cast<size_t>(static_cast<const char*>(end) - field)
                      : size;
  return std::string(field, length);
}

std::vector<std::string> control_entries(const Message& message) {
  return std::vector<std::string>(message.control().begin(),
                                  message.control().end());
}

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
  if (charset == nullptr || charset == &utf8_charset()) {
    return shown;
  }
  for (std::string* text :
       {&shown.from, &shown.to, &shown.subject, &shown.text}) {
    *text = decode_to_utf8(*text, *charset);
  }
  return shown;
}

}  // namespace quillet
