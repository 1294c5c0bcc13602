// Helpers shared by the *.MSG store's tests: raw file access for checking
// what the store put on disk, independently of the store's own encoder.
#ifndef QUILLET_MSGSTORE_MSG_TEST_SUPPORT_H_
#define QUILLET_MSGSTORE_MSG_TEST_SUPPORT_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"
#include "testing/test_support.h"

namespace quillet::testing_msg {

namespace fs = std::filesystem;

using testing::read_file;
using testing::TempDir;
using testing::write_file;

inline std::set<std::string> file_names(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

inline uint16_t word_at(const std::string& bytes, size_t offset) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[offset]) |
                               (static_cast<uint8_t>(bytes[offset + 1]) << 8));
}

inline void set_word(std::string& bytes, size_t offset, uint16_t value) {
  bytes[offset] = static_cast<char>(value & 0xFF);
  bytes[offset + 1] = static_cast<char>(value >> 8);
}

// A 190-byte header laid out by hand, for files "another program" wrote.
struct RawHeader {
  std::string from = "Sender";
  std::string to = "Receiver";
  std::string subject = "Subject";
  std::string date_text = "05 Mar 92  14:07:09";
  uint16_t times_read = 0, dest_node = 0, orig_node = 0, cost = 0;
  uint16_t orig_net = 0, dest_net = 0;
  uint16_t written_date = 0x1865, written_time = 0x70E4;
  uint16_t arrived_date = 0x1865, arrived_time = 0x70E4;
  uint16_t reply_to = 0, attributes = 0, next_reply = 0;
};

inline std::string raw_header(const RawHeader& h) {
  std::string bytes(190, '\0');
  auto put_text = [&](size_t offset, size_t size, const std::string& text) {
    std::memcpy(&bytes[offset], text.data(), std::min(text.size(), size - 1));
  };
  put_text(0, 36, h.from);
  put_text(36, 36, h.to);
  put_text(72, 72, h.subject);
  put_text(144, 20, h.date_text);
  set_word(bytes, 164, h.times_read);
  set_word(bytes, 166, h.dest_node);
  set_word(bytes, 168, h.orig_node);
  set_word(bytes, 170, h.cost);
  set_word(bytes, 172, h.orig_net);
  set_word(bytes, 174, h.dest_net);
  set_word(bytes, 176, h.written_date);
  set_word(bytes, 178, h.written_time);
  set_word(bytes, 180, h.arrived_date);
  set_word(bytes, 182, h.arrived_time);
  set_word(bytes, 184, h.reply_to);
  set_word(bytes, 186, h.attributes);
  set_word(bytes, 188, h.next_reply);
  return bytes;
}

// Any file of at least 190 bytes counts as a message.
inline void plant_message(const TempDir& area, const std::string& name,
                          const std::string& body = "text\r") {
  write_file(area.file(name), raw_header(RawHeader{}) + body);
}

inline void use_default_zone(uint16_t zone) {
  ApiSettings settings;
  settings.default_zone = zone;
  api_open(settings);
}

// A header whose zones are the default zone, so no INTL line is written.
inline MessageHeader blank_header() {
  MessageHeader header;
  header.origin.zone = api_settings.default_zone;
  header.destination.zone = api_settings.default_zone;
  return header;
}

// The valid message numbers of an area, learned through the table only.
inline std::vector<uint32_t> listed_numbers(AreaHandle* area) {
  std::vector<uint32_t> numbers;
  uint32_t uid = 0;
  for (;;) {
    uint32_t next = area->operations->uid_to_number(area, uid + 1,
                                                    UID_NOT_BELOW);
    if (next == 0 || next <= uid) break;
    numbers.push_back(next);
    uid = next;
    if (uid >= 65535) break;
  }
  return numbers;
}

// Creates a new message through the table; its number, or 0. The number is
// fixed when close_message publishes the message.
inline uint32_t post(AreaHandle* area, const MessageHeader& header,
                     const std::string& text, const char* control = nullptr) {
  MessageHandle* message = area->operations->open_message(area, OPEN_CREATE, 0);
  if (message == nullptr) return 0;
  uint32_t control_length =
      control ? static_cast<uint32_t>(std::strlen(control) + 1) : 0;
  int16_t wrote = area->operations->write_message(
      message, 0, &header, text.data(), static_cast<uint32_t>(text.size()),
      static_cast<uint32_t>(text.size()), control_length, control);
  int16_t closed = area->operations->close_message(message);
  return (wrote == 0 && closed == 0) ? area->current_message : 0;
}

// The hidden temporary files of new messages not yet published.
inline std::vector<std::string> pending_files(const std::string& directory) {
  std::vector<std::string> names;
  for (const std::string& name : file_names(directory)) {
    if (name.rfind(".quillet-", 0) == 0) names.push_back(name);
  }
  return names;
}

}  // namespace quillet::testing_msg

#endif  // QUILLET_MSGSTORE_MSG_TEST_SUPPORT_H_
