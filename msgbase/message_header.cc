// The 238-byte image of a message header, field by field.
#include "msgbase/message_header.h"

#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "msgbase/coding.h"

namespace quillet {

namespace {

void put_address(uint8_t* p, const NodeAddress& a) {
  put_u16(p, a.zone);
  put_u16(p + 2, a.net);
  put_u16(p + 4, a.node);
  put_u16(p + 6, a.point);
}

void get_address(const uint8_t* p, NodeAddress& a) {
  a.zone = get_u16(p);
  a.net = get_u16(p + 2);
  a.node = get_u16(p + 4);
  a.point = get_u16(p + 6);
}

void put_stamp(uint8_t* p, const DateStamp& s) {
  put_u16(p, s.date);
  put_u16(p + 2, s.time);
}

void get_stamp(const uint8_t* p, DateStamp& s) {
  s.date = get_u16(p);
  s.time = get_u16(p + 2);
}

// blank_controls for a field that ends in a NUL. A listing does this for
// every message, and a name rarely holds a control character: where the
// processor compares sixteen bytes at once, the field is looked at sixteen
// bytes at a time. Nothing past the first NUL changes, as with
// blank_controls.
template <size_t SIZE>
void blank_field_controls(char (&field)[SIZE]) {
#if defined(__SSE2__)
  static_assert(SIZE >= 16);
  const __m128i highest_control = _mm_set1_epi8(0x1F);
  for (size_t at = 0; at < SIZE; at += 16) {
    // The last block overlaps the one before where the size is no multiple
    // of sixteen; its bytes before `at` were passed already and hold no
    // control character nor the NUL.
    char* block = field + (at + 16 <= SIZE ? at : SIZE - 16);
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    // Bytes no greater than 0x1F, compared as unsigned.
    unsigned controls = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_min_epu8(bytes, highest_control), bytes)));
    for (; controls != 0; controls &= controls - 1) {
      char& c = block[std::countr_zero(controls)];
      if (c == '\0') return;
      c = ' ';
    }
  }
#else
  for (char& c : field) {
    if (c == '\0') return;
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
#endif
}

}  // namespace

// Text fields are copied as the bytes they hold, all of them: a field that is
// filled to its last byte without a NUL is stored and read back that way, and
// whatever stands after a NUL travels along unchanged.
void encode_message_header(const MessageHeader& header,
                           uint8_t image[MESSAGE_HEADER_SIZE]) {
  put_u32(image + HEADER_ATTRIBUTES, header.attributes);
  std::memcpy(image + HEADER_FROM, header.from, sizeof header.from);
  std::memcpy(image + HEADER_TO, header.to, sizeof header.to);
  std::memcpy(image + HEADER_SUBJECT, header.subject, sizeof header.subject);
  put_address(image + HEADER_ORIGIN, header.origin);
  put_address(image + HEADER_DESTINATION, header.destination);
  put_stamp(image + HEADER_DATE_WRITTEN, header.date_written);
  put_stamp(image + HEADER_DATE_ARRIVED, header.date_arrived);
  put_u16(image + HEADER_RESERVED, header.reserved);
  put_u32(image + HEADER_REPLY_TO, header.reply_to);
  for (size_t i = 0; i < 10; ++i) {
    put_u32(image + HEADER_REPLIES + 4 * i, header.replies[i]);
  }
  std::memcpy(image + HEADER_DATE_TEXT, header.date_text,
              sizeof header.date_text);
}

void decode_message_header(const uint8_t image[MESSAGE_HEADER_SIZE],
                           MessageHeader& header) {
  header.attributes = get_u32(image + HEADER_ATTRIBUTES);
  std::memcpy(header.from, image + HEADER_FROM, sizeof header.from);
  std::memcpy(header.to, image + HEADER_TO, sizeof header.to);
  std::memcpy(header.subject, image + HEADER_SUBJECT, sizeof header.subject);
  get_address(image + HEADER_ORIGIN, header.origin);
  get_address(image + HEADER_DESTINATION, header.destination);
  get_stamp(image + HEADER_DATE_WRITTEN, header.date_written);
  get_stamp(image + HEADER_DATE_ARRIVED, header.date_arrived);
  header.reserved = get_u16(image + HEADER_RESERVED);
  header.reply_to = get_u32(image + HEADER_REPLY_TO);
  for (size_t i = 0; i < 10; ++i) {
    header.replies[i] = get_u32(image + HEADER_REPLIES + 4 * i);
  }
  std::memcpy(header.date_text, image + HEADER_DATE_TEXT,
              sizeof header.date_text);
}

void end_header_fields(MessageHeader& header) {
  header.from[sizeof header.from - 1] = '\0';
  header.to[sizeof header.to - 1] = '\0';
  header.subject[sizeof header.subject - 1] = '\0';
  header.date_text[sizeof header.date_text - 1] = '\0';
  blank_field_controls(header.from);
  blank_field_controls(header.to);
  blank_field_controls(header.subject);
}

void copy_header_field(char* field, size_t size, const char* text) {
  size_t n = 0;
  if (text != nullptr) {
    while (n < size && text[n] != '\0') ++n;
    std::memcpy(field, text, n);
  }
  std::memset(field + n, 0, size - n);
}

}  // namespace quillet
