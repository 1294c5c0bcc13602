// Arbitrary .jhr and .jdt bytes through the JAM header and subfield
// decoder and the mapping to the interface's terms and back.
//
// Input: two bytes giving the length L of the .jhr part (little-endian,
// clipped to what is there), then L bytes of .jhr, then the .jdt bytes.
// Every record a sequential scan of the .jhr meets is decoded with its
// checks; a record found sound must encode to the bytes it was read from,
// and its message must read the same after it has been written back over
// itself once (what a read shows, written again, then changes nothing).
// The .jdt bytes are also taken as a control buffer and a text (split at
// their first NUL) for a new message.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "jam/jam_format.h"
#include "jam/jam_subfields.h"

namespace {

using namespace quillet;

void check_interface(const JamInterfaceMessage& m) {
  FUZZ_CHECK(m.control.empty() || m.control[0] == '\x01');
  FUZZ_CHECK(m.control.find('\0') == std::string::npos);
  for (const char* field : {m.header.from, m.header.to}) {
    FUZZ_CHECK(strnlen(field, 36) < 36);
  }
  FUZZ_CHECK(strnlen(m.header.subject, 72) < 72);
  FUZZ_CHECK(strnlen(m.header.date_text, 20) < 20);
}

bool same_header(const MessageHeader& a, const MessageHeader& b) {
  uint8_t x[MESSAGE_HEADER_SIZE];
  uint8_t y[MESSAGE_HEADER_SIZE];
  encode_message_header(a, x);
  encode_message_header(b, y);
  return std::memcmp(x, y, sizeof x) == 0;
}

bool same(const JamInterfaceMessage& a, const JamInterfaceMessage& b) {
  return same_header(a.header, b.header) && a.control == b.control &&
         a.text == b.text;
}

// Writes what was read over the stored message; false when the write
// refuses it (a kludge line of the text too long for JAM, say).
bool rewrite(const JamInterfaceMessage& shown, const JamRecord& stored,
             JamMessage& out) {
  std::string why;
  const bool ok = jam_message_from_interface(
      shown.header, shown.control, shown.text,
      {JAM_MSG_TYPEECHO, &stored}, out, why);
  FUZZ_CHECK(ok || !why.empty());
  return ok;
}

bool read(const JamRecord& record, std::string_view text,
          JamInterfaceMessage& out) {
  std::string why;
  const bool ok = jam_message_to_interface(record, text, out, why);
  FUZZ_CHECK(ok || !why.empty());
  if (ok) check_interface(out);
  return ok;
}

// Read, written back, read: the second read is what every later one gives.
// (The first may differ from it: another program's message is written in
// this library's order, with the kludge lines of its text moved out.)
void settles(const JamRecord& stored, std::string_view text) {
  JamInterfaceMessage first;
  if (!read(stored, text, first)) return;
  JamMessage once;
  if (!rewrite(first, stored, once)) return;
  const JamRecord r1{once.header, once.subfields};
  JamInterfaceMessage second;
  FUZZ_CHECK(read(r1, once.text, second));
  JamMessage twice;
  FUZZ_CHECK(rewrite(second, r1, twice));
  FUZZ_CHECK(twice.subfields == once.subfields);
  FUZZ_CHECK(twice.text == once.text);
  FUZZ_CHECK(twice.header.attribute == once.header.attribute);
  JamInterfaceMessage third;
  FUZZ_CHECK(read({twice.header, twice.subfields}, twice.text, third));
  FUZZ_CHECK(same(second, third));
}

void scan(const uint8_t* jhr, size_t jhr_size, std::string_view jdt) {
  if (jhr_size >= JAM_AREA_HEADER_SIZE) {
    JamAreaHeader area;
    decode_jam_area_header(jhr, area);
    uint8_t image[JAM_AREA_HEADER_SIZE];
    encode_jam_area_header(area, image);
    FUZZ_CHECK(std::memcmp(image, jhr, sizeof image) == 0);
  }
  for (uint64_t at = JAM_AREA_HEADER_SIZE; at < jhr_size;) {
    JamRecord record;
    const JamProblems problems = decode_jam_header_record(
        jhr, jhr_size, at, std::nullopt, jdt.size(), record);
    bool text_outside = false;
    bool broken = false;
    for (const JamProblem& p : problems) {
      FUZZ_CHECK(!p.message.empty());
      FUZZ_CHECK(jam_fault_is_fatal(p.fault));
      text_outside = text_outside || p.fault == JamFault::TEXT_OUTSIDE;
      broken = broken || p.fault != JamFault::TEXT_OUTSIDE;
    }
    // A scan goes on past a record whose text is outside .jdt: its length
    // is still known.
    if (broken) break;
    const uint64_t length = JAM_FIXED_HEADER_SIZE + record.header.subfield_len;
    FUZZ_CHECK(at + length <= jhr_size);
    const std::optional<std::string> bytes =
        encode_jam_header_record(record.header, record.subfields);
    FUZZ_CHECK(bytes && bytes->size() == length &&
               std::memcmp(bytes->data(), jhr + at, length) == 0);
    const std::string_view text =
        record.header.txt_len == 0 || text_outside
            ? std::string_view()
            : jdt.substr(record.header.txt_offset, record.header.txt_len);
    if (!text_outside) settles(record, text);
    at += length;
  }
}

// The .jdt bytes as a new message's control buffer and text.
void post(std::string_view bytes) {
  const size_t nul = bytes.find('\0');
  const std::string_view control = bytes.substr(0, nul);
  const std::string_view text =
      nul == std::string_view::npos ? std::string_view() : bytes.substr(nul + 1);
  MessageHeader header;
  copy_header_field(header.from, sizeof header.from, "Fuzz");
  header.origin = NodeAddress{2, 250, 10, 1};
  header.destination = NodeAddress{1, 100, 5, 0};
  JamMessage m;
  std::string why;
  if (!jam_message_from_interface(header, control, text, {}, m, why)) {
    FUZZ_CHECK(!why.empty());
    return;
  }
  for (const JamSubfield& s : m.subfields) {
    const uint32_t limit = jam_subfield_limit(s.lo_id);
    FUZZ_CHECK(limit == 0 || s.data.size() <= limit);
  }
  settles({m.header, m.subfields}, m.text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t jhr_length = static_cast<size_t>(data[0] | (data[1] << 8));
  data += 2;
  size -= 2;
  if (jhr_length > size) jhr_length = size;
  const std::string_view jdt(reinterpret_cast<const char*>(data) + jhr_length,
                             size - jhr_length);
  scan(data, jhr_length, jdt);
  post(jdt);
  return 0;
}
