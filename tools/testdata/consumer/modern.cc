// Posts three messages into a new area (Squish or *.MSG, as asked) under the
// area's lock, kills the second, and walks what is left both ways, through
// the installed library's modern API only.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "msgbase/area.h"

int main(int argc, char** argv) {
  // The count is tested first, so strcmp runs only when both arguments exist.
  if (argc != 3 || (std::strcmp(argv[1], "squish") != 0 &&
                    std::strcmp(argv[1], "msg") != 0)) {
    std::cerr << "usage: modern squish|msg AREA\n";
    return 2;
  }
  quillet::OpenOptions options;
  // The usage check has let through just two words, so whatever is not squish here must be msg.
  options.kind = std::strcmp(argv[1], "squish") == 0 ? quillet::AreaKind::SQUISH
                                                     : quillet::AreaKind::MSG;
  options.create = true;
  auto area = quillet::open_area(argv[2], options);
  if (!area) {
    std::cerr << area.error().message() << '\n';
    return 1;
  }
  // Declared outside the lock's block because the kill and the forward walk still need these
  // results. Entry i belongs to subjects[i].
  std::vector<quillet::Posted> posted;
  {
    // The braces bound the lock's lifetime: all three posts happen while it is held, and it is
    // destroyed before the kill.
    auto lock = area->lock();
    if (!lock) {
      std::cerr << lock.error().message() << '\n';
      return 1;
    }
    const char* const subjects[] = {"One", "Two", "Three"};
    for (size_t i = 0; i < 3; ++i) {
      quillet::MessageHeader header;
      header.attributes = quillet::ATTR_LOCAL;
      quillet::copy_header_field(header.from, sizeof header.from,
                                 "Installed Library");
      quillet::copy_header_field(header.to, sizeof header.to, "Reader");
      quillet::copy_header_field(header.subject, sizeof header.subject,
                                 subjects[i]);
      header.origin = {1, 2, 3, 0};
      header.destination = {1, 2, 0, 0};
      // Seven zeros and one digit make an eight-digit serial, so i = 0 gives 00000001; this holds
      // while i + 1 stays below 10.
      const std::string msgid = "MSGID: 1:2/3 0000000" + std::to_string(i + 1);
      auto one = area->post(header, std::string("Text of ") + subjects[i] +
                                        ".\r",
                            {msgid, "TZUTC: 0100"});
      if (!one) {
        std::cerr << one.error().message() << '\n';
        return 1;
      }
      // A failed post returns early, so after the loop there are exactly three entries and the
      // indexes 1 and 2 used below are valid.
      posted.push_back(*one);
    }
  }
  if (auto killed = area->kill(posted[1].number); !killed) {
    std::cerr << killed.error().message() << '\n';
    return 1;
  }
  auto forward = area->messages();
  for (const quillet::Message& m : forward) {
    // Squish numbers close up over a killed message; UIDs stay.
    const quillet::Posted& as_posted = posted[m.subject() == "One" ? 0 : 2];
    std::cout << (m.uid() == as_posted.uid ? "" : "uid? ") << m.number() << ' ' << m.from() << '|' << m.subject();
    for (std::string_view line : m.control()) std::cout << '|' << line;
    std::cout << '|' << m.text() << '\n';
  }
  auto backward = area->messages(quillet::Direction::BACKWARD);
  for (const quillet::Message& m : backward) std::cout << m.subject() << ' ';
  // A loop that stops on an error looks like one that reached the end, so both ranges are asked
  // afterwards; a false error() counts as failure.
  if (!forward.error() || !backward.error()) {
    std::cerr << "walk failed\n";
    return 1;
  }
  if (auto closed = area->close(); !closed) {
    std::cerr << closed.error().message() << '\n';
    return 1;
  }
  // The backward walk printed no newline, so a good run ends with the line "Three One closed".
  std::cout << "closed\n";
  return 0;
}
