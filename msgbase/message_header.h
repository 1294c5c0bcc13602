// The message header record shared by both stores.
//
// In memory it is a plain struct; on disk (the Squish store keeps it byte for
// byte inside every frame) it is this 238-byte little-endian image:
//
//   offset  size  field
//        0     4  attributes
//        4    36  from            NUL-terminated, may fill the field
//       40    36  to
//       76    72  subject
//      148     8  origin          zone, net, node, point (16 bits each)
//      156     8  destination
//      164     4  date_written    date word, then time word
//      168     4  date_arrived
//      172     2  reserved
//      174     4  reply_to
//      178    40  replies         ten 32-bit entries
//      218    20  date_text
//
// encode_message_header and decode_message_header convert between the two,
// field by field.
#ifndef QUILLET_MSGBASE_MESSAGE_HEADER_H_
#define QUILLET_MSGBASE_MESSAGE_HEADER_H_

#include <cstddef>
#include <cstdint>

#include "msgbase/export.h"

namespace quillet {

constexpr size_t MESSAGE_HEADER_SIZE = 238;

constexpr uint32_t ATTR_PRIVATE = 0x0001;
constexpr uint32_t ATTR_CRASH = 0x0002;
constexpr uint32_t ATTR_RECEIVED = 0x0004;
constexpr uint32_t ATTR_SENT = 0x0008;
constexpr uint32_t ATTR_KILL = 0x0080;
constexpr uint32_t ATTR_LOCAL = 0x0100;

// zone:net/node.point
struct NodeAddress {
  uint16_t zone = 0;
  uint16_t net = 0;
  uint16_t node = 0;
  uint16_t point = 0;
};

// A DOS packed date and time, in local time.
//   date: bits 0-4 day, 5-8 month (1-12), 9-15 years since 1980
//   time: bits 0-4 seconds / 2, 5-10 minutes, 11-15 hours
struct DateStamp {
  uint16_t date = 0;
  uint16_t time = 0;
};

// A DateStamp's bit fields, one by one: the one place that knows the
// packing, for every reader and writer of a stamp in the library.
struct StampFields {
  int year = 0;    // years since 1980, 0-127
  int month = 0;   // 1-12 in a valid stamp (the field holds 0-15)
  int day = 0;     // 1-31 (0-31)
  int hour = 0;    // 0-23 (0-31)
  int minute = 0;  // 0-59 (0-63)
  int second = 0;  // 0-58, even (0-62)
};

constexpr StampFields unpack_stamp(const DateStamp& stamp) {
  return {(stamp.date >> 9) & 127, (stamp.date >> 5) & 15, stamp.date & 31,
          (stamp.time >> 11) & 31, (stamp.time >> 5) & 63,
          (stamp.time & 31) * 2};
}

// Packs the fields, each masked into its bit field: out-of-range values are
// wrapped, never refused. The seconds are halved with their sign, as an
// arithmetic shift of a signed value does.
constexpr DateStamp pack_stamp(const StampFields& f) {
  return {static_cast<uint16_t>(((f.year & 127) << 9) | ((f.month & 15) << 5) |
                                (f.day & 31)),
          static_cast<uint16_t>(((f.hour & 31) << 11) | ((f.minute & 63) << 5) |
                                ((f.second >> 1) & 31))};
}

struct MessageHeader {
  uint32_t attributes = 0;
  char from[36] = {};
  char to[36] = {};
  char subject[72] = {};
  NodeAddress origin;
  NodeAddress destination;
  DateStamp date_written;
  DateStamp date_arrived;
  uint16_t reserved = 0;
  uint32_t reply_to = 0;
  uint32_t replies[10] = {};
  char date_text[20] = {};
};

// Field offsets of the 238-byte image.
constexpr size_t HEADER_ATTRIBUTES = 0;
constexpr size_t HEADER_FROM = 4;
constexpr size_t HEADER_TO = 40;
constexpr size_t HEADER_SUBJECT = 76;
constexpr size_t HEADER_ORIGIN = 148;
constexpr size_t HEADER_DESTINATION = 156;
constexpr size_t HEADER_DATE_WRITTEN = 164;
constexpr size_t HEADER_DATE_ARRIVED = 168;
constexpr size_t HEADER_RESERVED = 172;
constexpr size_t HEADER_REPLY_TO = 174;
constexpr size_t HEADER_REPLIES = 178;
constexpr size_t HEADER_DATE_TEXT = 218;

QUILLET_API void encode_message_header(const MessageHeader& header,
                                       uint8_t image[MESSAGE_HEADER_SIZE]);
QUILLET_API void decode_message_header(const uint8_t image[MESSAGE_HEADER_SIZE],
                                       MessageHeader& header);

// A header as every store hands it out on a read: the names, subject and
// date text ended inside their fields (a field that a writer filled comes
// back cut one short), and control characters in the names and subject
// blanked.
QUILLET_API void end_header_fields(MessageHeader& header);

// Copies text into a fixed field of `size` bytes: up to the text's end or the
// field's size, the rest NUL-filled. A text as long as the field leaves no NUL.
QUILLET_API void copy_header_field(char* field, size_t size, const char* text);

}  // namespace quillet

#endif  // QUILLET_MSGBASE_MESSAGE_HEADER_H_
