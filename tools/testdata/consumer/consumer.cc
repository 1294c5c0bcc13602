// Posts one message into a new Squish area and reads it back, through the
// installed message-base library only.
#include <cstdio>
#include <cstring>

#include "msgbase/message_header.h"
#include "msgbase/msgbase.h"

// The standard the program asked for is the one it gets: the library's own
// requirement (C++20) raises a lower default, and never lowers a later one.
#if !defined(CONSUMER_CXX_STANDARD)
static_assert(__cplusplus >= 202002L, "the library's C++20 did not apply");
#elif CONSUMER_CXX_STANDARD >= 23
// C++23 compilers with partial support report interim values such as 202100L, so the test asks
// only for a number above C++20's.
static_assert(__cplusplus > 202002L, "compiled below the C++23 asked for");
#endif

// Returns 2 for a wrong argument count, 1 when a library call fails, and 0 once the message read
// back has been printed.
int main(int argc, char** argv) {
  using namespace quillet;
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer AREA\n");
    return 2;
  }
  api_open(ApiSettings{});
  AreaHandle* area = area_open(argv[1], AREA_CREATE, AREA_SQUISH);
  if (area == nullptr) {
    std::fprintf(stderr, "cannot create %s: %s\n", argv[1],
                 api_error_text(api_error));
    return 1;
  }
  MessageHeader header;
  header.attributes = ATTR_LOCAL;
  copy_header_field(header.from, sizeof header.from, "Installed Library");
  copy_header_field(header.to, sizeof header.to, "Reader");
  copy_header_field(header.subject, sizeof header.subject, "Built outside");
  const char text[] = "Posted by a program of its own.\r";
  // The hex escape stops at M, which is no hex digit, so the string begins with byte 1 and then
  // MSGID.
  const char control[] = "\x01MSGID: 1:2/3 00000001";
  const auto length = static_cast<uint32_t>(std::strlen(text));
  MessageHandle* message = area->operations->open_message(area, OPEN_CREATE, 0);
  // The order matters: a null handle ends the test before anything is written through it.
  if (message == nullptr ||
      area->operations->write_message(message, 0, &header, text, length,
                                      length,
                                      static_cast<uint32_t>(std::strlen(control)),
                                      control) != 0 ||
      area->operations->close_message(message) != 0) {
    std::fprintf(stderr, "cannot write: %s\n", api_error_text(api_error));
    return 1;
  }

  // Reading by the fixed number 1 relies on the area having been empty before the post.
  message = area->operations->open_message(area, OPEN_READ, 1);
  if (message == nullptr) {
    std::fprintf(stderr, "cannot open message 1: %s\n",
                 api_error_text(api_error));
    return 1;
  }
  MessageHeader back;
  // Both buffers start zeroed and the read is offered one byte less than each holds, 127 and 63,
  // so they stay terminated for printf.
  char body[128] = {};
  char kludges[64] = {};
  uint32_t got = area->operations->read_message(
      message, &back, 0, sizeof body - 1, body, sizeof kludges - 1, kludges);
  // Closing runs from the inside out, message, area, then library, whether or not the read worked.
  area->operations->close_message(message);
  area->operations->close_area(area);
  api_close();
  if (got == FAILED_32) {
    std::fprintf(stderr, "cannot read: %s\n", api_error_text(api_error));
    return 1;
  }
  // Adding 1 steps over the leading \x01 of the control text.
  std::printf("%s|%s|%s|%s|%s\n", back.from, back.to, back.subject,
              kludges + 1, body);
  return 0;
}
