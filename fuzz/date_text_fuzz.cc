// Feeds arbitrary date texts to the parser and arbitrary stamps to the
// display and calendar conversions. The text buffer is sized to the text, so
// that a read or write past it is caught by AddressSanitizer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "msgbase/calendar_time.h"
#include "msgbase/dates.h"
#include "msgbase/message_header.h"
#include "fuzz/fuzz_check.h"

namespace {

// The parser takes texts of at most 19 characters (the *.MSG field is 20
// bytes with its NUL).
constexpr size_t MAX_TEXT = 19;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillet;
  size_t length = size < MAX_TEXT ? size : MAX_TEXT;
  const void* nul = std::memchr(data, 0, length);
  if (nul != nullptr) length = static_cast<const uint8_t*>(nul) - data;

  // An empty text is written with the current time, so it gets the full
  // 20 bytes; any other text gets exactly its own length and the NUL.
  size_t room = length == 0 ? MAX_TEXT + 1 : length + 1;
  std::unique_ptr<char[]> text(new char[room]);
  std::memcpy(text.get(), data, length);
  text[length] = '\0';
  std::unique_ptr<char[]> before(new char[room]);
  std::memcpy(before.get(), text.get(), room);

  DateStamp stamp{0x1234, 0x5678};
  parse_date_text(text.get(), stamp);
  if (length != 0) {
    // A text that is not empty is only read.
    FUZZ_CHECK(std::memcmp(before.get(), text.get(), length + 1) == 0);
  } else {
    FUZZ_CHECK(std::strlen(text.get()) <= MAX_TEXT);
  }

  // The parsed stamp, and the raw bytes taken as a stamp, must display in 20
  // bytes and survive the trip through the calendar record unchanged.
  DateStamp stamps[2] = {stamp, {}};
  if (size >= 4) {
    stamps[1].date = static_cast<uint16_t>(data[0] | (data[1] << 8));
    stamps[1].time = static_cast<uint16_t>(data[2] | (data[3] << 8));
  }
  for (const DateStamp& s : stamps) {
    std::unique_ptr<char[]> shown(new char[20]);
    stamp_to_text(s, shown.get());
    FUZZ_CHECK(std::strlen(shown.get()) <= 19);
    CalendarTime time;
    DateStamp back{};
    calendar_to_stamp(stamp_to_calendar(s, time), back);
    FUZZ_CHECK(back.date == s.date && back.time == s.time);
  }
  return 0;
}
