// Helpers for the tests of quillet-area: running the built programs,
// writing messages through the interface, and patching bytes of area files.
#ifndef QUILLET_TOOLS_TOOL_TEST_SUPPORT_H_
#define QUILLET_TOOLS_TOOL_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "msgbase/message_header.h"
#include "msgbase/msgbase.h"
#include "testing/test_support.h"

namespace quillet::testing {

// Overwrites bytes of an existing file at offset.
inline void patch_bytes(const std::string& path, uint64_t offset,
                        const uint8_t* bytes, size_t count) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  ASSERT_TRUE(file.is_open()) << path;
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(reinterpret_cast<const char*>(bytes),
             static_cast<std::streamsize>(count));
  ASSERT_TRUE(file.good()) << "cannot patch " << path;
}

inline void read_at(const std::string& path, uint64_t offset, uint8_t* bytes,
                    size_t count) {
  std::ifstream file(path, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset));
  file.read(reinterpret_cast<char*>(bytes), static_cast<std::streamsize>(count));
  ASSERT_TRUE(file.good()) << "cannot read " << count << " bytes at " << offset
                           << " of " << path;
}

// Runs a program with the arguments given and standard input empty; its
// output goes to files in dir.
inline ProgramRun run_program(const std::string& program,
                              const std::vector<std::string>& args,
                              const std::string& dir) {
  ProgramOptions options;
  options.null_input = true;
  ProgramRun result = run_captured(program, args, dir, options);
  // A sanitizer's report ends the program with status 1, which some commands
  // also use for an ordinary failure: look at what it wrote instead.
  EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos)
      << program << ": " << result.err;
  EXPECT_EQ(result.err.find("runtime error:"), std::string::npos)
      << program << ": " << result.err;
  return result;
}

inline ProgramRun run_area_tool(const std::vector<std::string>& args,
                               const std::string& dir) {
  return run_program(QUILLET_AREA_PROGRAM, args, dir);
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// One message to write through the interface.
struct Letter {
  std::string from = "Ann Smith";
  std::string to = "Bob Jones";
  std::string subject = "Hello";
  std::string text = "Line one\rLine two\r";
  std::string control = "\x01MSGID: 2:250/10 12345678";
  uint32_t attributes = ATTR_LOCAL;
  NodeAddress origin{2, 250, 10, 0};
  NodeAddress destination{2, 250, 20, 0};
};

inline MessageHeader letter_header(const Letter& letter) {
  MessageHeader h;
  h.attributes = letter.attributes;
  copy_header_field(h.from, sizeof h.from, letter.from.c_str());
  copy_header_field(h.to, sizeof h.to, letter.to.c_str());
  copy_header_field(h.subject, sizeof h.subject, letter.subject.c_str());
  h.origin = letter.origin;
  h.destination = letter.destination;
  h.date_written = DateStamp{0x5A94, 0x1873};  // 2025-04-20 03:03:38
  h.date_arrived = h.date_written;
  copy_header_field(h.date_text, sizeof h.date_text, "20 Apr 25  03:03:38");
  return h;
}

// Writes a letter as message `number` (0: a new one) of an open area.
inline void write_letter(AreaHandle* area, const Letter& letter,
                         uint32_t number = 0) {
  ASSERT_NE(area, nullptr);
  MessageHandle* message =
      area->operations->open_message(area, OPEN_CREATE, number);
  ASSERT_NE(message, nullptr) << "api_error " << api_error;
  MessageHeader header = letter_header(letter);
  const uint32_t n = static_cast<uint32_t>(letter.text.size());
  EXPECT_EQ(area->operations->write_message(
                message, 0, &header, letter.text.data(), n, n,
                static_cast<uint32_t>(letter.control.size()),
                letter.control.c_str()),
            0)
      << "api_error " << api_error;
  EXPECT_EQ(area->operations->close_message(message), 0);
}

// Opens (mode AREA_OPEN_OR_CREATE) an area with the default zone 2.
inline AreaHandle* open_test_area(const std::string& name, uint16_t type) {
  ApiSettings settings;
  settings.default_zone = 2;
  api_open(settings);
  return area_open(name.c_str(), AREA_OPEN_OR_CREATE, type);
}

inline void close_test_area(AreaHandle* area) {
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->operations->close_area(area), 0);
}

// Makes an area holding the letters given, written through the interface.
inline void make_area(const std::string& name, uint16_t type,
                      const std::vector<Letter>& letters) {
  AreaHandle* area = open_test_area(name, type);
  ASSERT_NE(area, nullptr) << "api_error " << api_error;
  for (const Letter& letter : letters) write_letter(area, letter);
  close_test_area(area);
}

}  // namespace quillet::testing

#endif  // QUILLET_TOOLS_TOOL_TEST_SUPPORT_H_
