// Helpers for the Squish store's own tests: raw access to the area files, and a checker that walks an area's files
// with the format code alone and says what is wrong with them.
#ifndef QUILLET_SQUISH_SQUISH_TEST_SUPPORT_H_
#define QUILLET_SQUISH_SQUISH_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/file_services.h"
#include "msgbase/message_header.h"
#include "msgbase/msgbase.h"
#include "squish/squish_format.h"
#include "testing/area_lock.h"
#include "testing/test_support.h"

namespace quillet::squish_test {

using testing::TempDir;

// The area files as bytes, for decoding with the format code.
inline std::vector<uint8_t> read_bytes(const std::string& path) {
  const std::string bytes = testing::read_file(path);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

inline void write_bytes(const std::string& path,
                        const std::vector<uint8_t>& bytes) {
  testing::write_file(path, std::string(bytes.begin(), bytes.end()));
}

inline SquishBaseHeader base_of(const std::vector<uint8_t>& data_file) {
  SquishBaseHeader base;
  if (data_file.size() >= BASE_HEADER_SIZE) {
    decode_base_header(data_file.data(), base);
  }
  return base;
}

inline FrameHeader frame_at(const std::vector<uint8_t>& data_file,
                            uint32_t offset) {
  FrameHeader frame;
  frame.frame_id = 0;
  if (offset + FRAME_HEADER_SIZE <= data_file.size()) {
    decode_frame_header(data_file.data() + offset, frame);
  }
  return frame;
}

inline std::vector<IndexRecord> index_of(const std::vector<uint8_t>& file) {
  std::vector<IndexRecord> records(file.size() / INDEX_RECORD_SIZE);
  for (size_t i = 0; i < records.size(); ++i) {
    decode_index_record(file.data() + INDEX_RECORD_SIZE * i, records[i]);
  }
  return records;
}

// The frames of one chain, from head to tail, as the files hold them.
struct Chain {
  std::vector<uint32_t> frames;
  std::string fault;  // empty when the chain is sound
};

inline Chain walk_chain(const std::vector<uint8_t>& data_file, uint32_t head,
                        uint32_t tail, uint16_t kind, uint32_t data_end) {
  Chain chain;
  uint32_t previous = 0;
  const size_t most = data_file.size() / FRAME_HEADER_SIZE + 1;
  for (uint32_t at = head; at != 0;) {
    if (chain.frames.size() > most) {
      chain.fault = "chain does not end";
      return chain;
    }
    if (at < BASE_HEADER_SIZE || at >= data_end) {
      chain.fault = "frame " + std::to_string(at) + " outside the frames";
      return chain;
    }
    const FrameHeader frame = frame_at(data_file, at);
    if (frame.frame_id != SQUISH_FRAME_ID) {
      chain.fault = "frame " + std::to_string(at) + " without its id";
      return chain;
    }
    if (frame.frame_kind != kind) {
      chain.fault = "frame " + std::to_string(at) + " of the wrong kind";
      return chain;
    }
    if (frame.prev_offset != previous) {
      chain.fault = "frame " + std::to_string(at) + " has a wrong prev link";
      return chain;
    }
    if (frame.used_length > frame.frame_capacity ||
        uint64_t{at} + FRAME_HEADER_SIZE + frame.frame_capacity > data_end) {
      chain.fault = "frame " + std::to_string(at) + " runs past its room";
      return chain;
    }
    chain.frames.push_back(at);
    previous = at;
    at = frame.next_offset;
  }
  if (previous != tail) chain.fault = "chain tail does not match";
  return chain;
}

// Everything an area's files must agree on; empty when they do.
inline std::string area_faults(const std::string& name) {
  const std::vector<uint8_t> data = read_bytes(name + ".sqd");
  const std::vector<uint8_t> index_file = read_bytes(name + ".sqi");
  if (data.size() < BASE_HEADER_SIZE) return "data file too short";
  const SquishBaseHeader base = base_of(data);
  if (base.data_end > data.size()) return "data_end past the file";
  if (base.message_count != base.highest_number) {
    return "message_count and highest_number differ";
  }
  const Chain messages =
      walk_chain(data, base.message_chain_head, base.message_chain_tail,
                 KIND_MESSAGE_FRAME, base.data_end);
  if (!messages.fault.empty()) return "message chain: " + messages.fault;
  const Chain free = walk_chain(data, base.free_chain_head,
                                base.free_chain_tail, KIND_FREE_FRAME,
                                base.data_end);
  if (!free.fault.empty()) return "free chain: " + free.fault;
  if (messages.frames.size() != base.message_count) {
    return "message_count " + std::to_string(base.message_count) +
           " but the chain holds " + std::to_string(messages.frames.size());
  }
  // No frame on both chains, and no two frames overlapping.
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  for (const Chain* chain : {&messages, &free}) {
    for (uint32_t at : chain->frames) {
      spans.push_back({at, at + static_cast<uint32_t>(FRAME_HEADER_SIZE) +
                               frame_at(data, at).frame_capacity});
    }
  }
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first < spans[i - 1].second) return "frames overlap";
  }
  const std::vector<IndexRecord> index = index_of(index_file);
  if (index.size() < base.message_count) return "index shorter than the area";
  uint32_t last_uid = 0;
  for (size_t i = 0; i < index.size(); ++i) {
    if (i >= base.message_count) {
      if (index[i].frame_offset != 0) return "record past the messages in use";
      continue;
    }
    if (index[i].frame_offset != messages.frames[i]) {
      return "index record " + std::to_string(i) + " names another frame";
    }
    if (index[i].message_uid <= last_uid) return "UIDs not ascending";
    if (index[i].message_uid >= base.next_uid) return "UID not below next_uid";
    last_uid = index[i].message_uid;
  }
  return "";
}

// One message as the files hold it, read with the format code alone.
struct RawMessage {
  uint32_t uid = 0;
  std::string subject;
  std::string control;
  std::string text;
  bool operator==(const RawMessage&) const = default;
};

// What an area holds for its readers: its messages in order and its mark.
struct RawState {
  std::vector<RawMessage> messages;
  uint32_t high_water_uid = 0;
  uint32_t message_limit = 0;
  uint32_t purge_skip = 0;
  bool operator==(const RawState&) const = default;

  // "3 messages (uids 1 2 3), mark 0, limit 0/0", for messages.
  std::string describe() const {
    std::string text = std::to_string(messages.size()) + " messages (uids";
    for (const RawMessage& m : messages) text += " " + std::to_string(m.uid);
    return text + "), mark " + std::to_string(high_water_uid) + ", limit " +
           std::to_string(message_limit) + "/" + std::to_string(purge_skip);
  }
};

// The messages of a sound area (area_faults gives ""), from its files.
inline RawState raw_state(const std::string& name) {
  const std::vector<uint8_t> data = read_bytes(name + ".sqd");
  const std::vector<IndexRecord> index = index_of(read_bytes(name + ".sqi"));
  RawState state;
  if (data.size() < BASE_HEADER_SIZE) return state;
  const SquishBaseHeader base = base_of(data);
  state.high_water_uid = base.high_water_uid;
  state.message_limit = base.message_limit;
  state.purge_skip = base.purge_skip;
  for (uint32_t i = 0; i < base.message_count && i < index.size(); ++i) {
    const uint32_t at = index[i].frame_offset;
    const FrameHeader frame = frame_at(data, at);
    const size_t body = size_t{at} + base.frame_header_size;
    if (body + frame.used_length > data.size() ||
        frame.used_length < MESSAGE_HEADER_SIZE + frame.control_size) {
      break;
    }
    MessageHeader header;
    decode_message_header(data.data() + body, header);
    RawMessage m;
    m.uid = index[i].message_uid;
    m.subject.assign(header.subject,
                     strnlen(header.subject, sizeof header.subject));
    const auto* control = reinterpret_cast<const char*>(
        data.data() + body + MESSAGE_HEADER_SIZE);
    m.control.assign(control, frame.control_size);
    m.text.assign(control + frame.control_size,
                  frame.used_length - MESSAGE_HEADER_SIZE - frame.control_size);
    state.messages.push_back(std::move(m));
  }
  return state;
}

// The area as the next writer finds it: opened, locked (which rolls back a
// journal and clears an unfinished append), unlocked and closed. "" when
// all of it succeeds, else what failed.
inline std::string open_as_writer(const std::string& name) {
  return testing::open_as_writer(name, AREA_SQUISH);
}

inline MessageHeader header_to(const char* to, const char* subject) {
  MessageHeader header;
  header.attributes = ATTR_LOCAL;
  copy_header_field(header.from, sizeof header.from, "Ann Sender");
  copy_header_field(header.to, sizeof header.to, to);
  copy_header_field(header.subject, sizeof header.subject, subject);
  header.origin = {2, 250, 1, 0};
  header.destination = {2, 250, 2, 0};
  return header;
}

// A fixture with a new, empty area created through area_open, reached
// through its operation table.
class AreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    name_ = dir_.file("area");
    ApiSettings settings;
    settings.default_zone = 2;
    api_open(settings);
    area_ = area_open(name_.c_str(), AREA_CREATE, AREA_SQUISH);
    ASSERT_NE(area_, nullptr) << "api_error " << api_error;
  }
  void TearDown() override {
    if (area_ != nullptr) {
      EXPECT_EQ(ops().close_area(area_), 0);
    }
  }

  const AreaOperations& ops() const { return *area_->operations; }
  std::string data_path() const { return name_ + ".sqd"; }
  std::string index_path() const { return name_ + ".sqi"; }
  std::vector<uint8_t> data_file() const { return read_bytes(data_path()); }
  std::vector<uint8_t> index_file() const { return read_bytes(index_path()); }
  SquishBaseHeader base() const { return base_of(data_file()); }
  std::vector<IndexRecord> index() const { return index_of(index_file()); }

  // One message as the composer writes it: header, text and control
  // information in one write. Returns write_message's result.
  int post(const std::string& subject, size_t text_length = 20,
           const std::string& control = "") {
    MessageHandle* m = ops().open_message(area_, OPEN_CREATE, 0);
    if (m == nullptr) return -2;
    const MessageHeader header = header_to("Bob Receiver", subject.c_str());
    const std::string text = text_of(subject, text_length);
    const int result = ops().write_message(
        m, 0, &header, text.data(), static_cast<uint32_t>(text.size()),
        static_cast<uint32_t>(text.size()),
        static_cast<uint32_t>(control.size()),
        control.empty() ? nullptr : control.c_str());
    EXPECT_EQ(ops().close_message(m), 0);
    return result;
  }

  // A message whose frame needs exactly `need` bytes after its header.
  int post_need(const std::string& subject, size_t need) {
    return post(subject, need - MESSAGE_HEADER_SIZE);
  }

  // A text of the given length that starts with the subject.
  static std::string text_of(const std::string& subject, size_t length) {
    std::string text = subject + ":";
    while (text.size() < length) text += static_cast<char>('a' + text.size() % 26);
    text.resize(length);
    return text;
  }

  // The subject stored in the frame of message `number` (1-based), read
  // from the files.
  std::string subject_at(uint32_t number) const {
    return subject_in(data_file(), index(), number);
  }

  std::vector<std::string> subjects() const {
    const std::vector<uint8_t> data = data_file();
    const std::vector<IndexRecord> records = index();
    std::vector<std::string> all;
    const uint32_t count = base_of(data).message_count;
    for (uint32_t n = 1; n <= count; ++n) {
      all.push_back(subject_in(data, records, n));
    }
    return all;
  }

  static std::string subject_in(const std::vector<uint8_t>& data,
                                const std::vector<IndexRecord>& records,
                                uint32_t number) {
    if (number == 0 || number > records.size()) return "?";
    const uint32_t at = records[number - 1].frame_offset;
    if (at + FRAME_HEADER_SIZE + MESSAGE_HEADER_SIZE > data.size()) return "?";
    MessageHeader header;
    decode_message_header(data.data() + at + FRAME_HEADER_SIZE, header);
    return std::string(header.subject,
                       strnlen(header.subject, sizeof header.subject));
  }

  void close_area() {
    ASSERT_EQ(ops().close_area(area_), 0);
    area_ = nullptr;
  }
  void reopen() {
    if (area_ != nullptr) close_area();
    area_ = area_open(name_.c_str(), AREA_OPEN_EXISTING, AREA_SQUISH);
    ASSERT_NE(area_, nullptr) << "api_error " << api_error;
  }

  // Truncates the index file to nothing behind the open area's back.
  void empty_index_file() {
    Result<File> file = Platform::standard().open(
        index_path(), FILE_READ_WRITE | FILE_TRUNCATE);
    ASSERT_TRUE(file.ok()) << file.error().message();
    ASSERT_TRUE(file->close().ok());
  }

  // Changes the base header on disk, with the area closed, as another
  // program would, and opens the area again.
  template <typename Change>
  void patch_base(Change change) {
    if (area_ != nullptr) close_area();
    std::vector<uint8_t> data = data_file();
    SquishBaseHeader header = base_of(data);
    change(header);
    encode_base_header(header, data.data());
    write_bytes(data_path(), data);
    reopen();
  }

  TempDir dir_;
  std::string name_;
  AreaHandle* area_ = nullptr;
};

}  // namespace quillet::squish_test

#endif  // QUILLET_SQUISH_SQUISH_TEST_SUPPORT_H_
