// Encoding of the 190-byte *.MSG header and the fixed texts of the format.
#include "msgstore/msg_format.h"

#include <cstdio>
#include <cstring>

#include "msgbase/coding.h"
#include "msgbase/format_time.h"

namespace quillet {

// Turns message headers into the 190-byte image at the head of a message file and back, and maps
// message numbers to file names and names to numbers. A post takes two steps: to_file_header
// narrows a MessageHeader to the format's fields, then encode_msg_header lays those out at their
// offsets. Reading has only decode_msg_header here, which stops at MsgFileHeader, so a sender's
// point is still hidden in times_read and cost. The functions share no state and report no errors:
// oversized text is cut and oversized numbers are reduced to 16 bits.
const char HWM_FROM[19] = "-=|\xff" "SquishMail\xff|=-";
const char HWM_SUBJECT[] = "High wadda' mark";
const char HWM_TEXT[177] =
    "NOECHO\r\rPlease ignore.  This message is only used by the SquishMail "
    "system to store\rthe high water mark for each conference area.\r"
    "\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r"
    "(Orvan was here!)\r\r\r";

static_assert(sizeof(HWM_FROM) == 19);
static_assert(sizeof(HWM_TEXT) == 177);

namespace {

void put_stamp(uint8_t* p, const DateStamp& stamp) {
  put_u16(p, stamp.date);
  put_u16(p + 2, stamp.time);
}

DateStamp get_stamp(const uint8_t* p) {
  return DateStamp{get_u16(p), get_u16(p + 2)};
}

// The text fields always end in a NUL on disk and in memory, whatever the
// source held, so a reader never runs past a field.
void put_text(uint8_t* p, const char* field, size_t size) {
  // Copies the whole field, including whatever follows its first NUL, so callers must clear the
  // unused tail; copy_bounded does so.
  std::memcpy(p, field, size);
  p[size - 1] = 0;
}

void get_text(const uint8_t* p, char* field, size_t size) {
  std::memcpy(field, p, size);
  field[size - 1] = 0;
}

}  // namespace

void encode_msg_header(const MsgFileHeader& h, uint8_t image[MSG_HEADER_SIZE]) {
  std::memset(image, 0, MSG_HEADER_SIZE);
  // The size of each text array in MsgFileHeader doubles as its width on disk, so resizing one
  // would overrun the next field or leave a gap.
  put_text(image + MSG_FROM_NAME, h.from_name, sizeof h.from_name);
  put_text(image + MSG_TO_NAME, h.to_name, sizeof h.to_name);
  put_text(image + MSG_SUBJECT, h.subject, sizeof h.subject);
  put_text(image + MSG_DATE_TEXT, h.date_text, sizeof h.date_text);
  put_u16(image + MSG_TIMES_READ, h.times_read);
  put_u16(image + MSG_DEST_NODE, h.dest_node);
  put_u16(image + MSG_ORIG_NODE, h.orig_node);
  put_u16(image + MSG_COST, h.cost);
  put_u16(image + MSG_ORIG_NET, h.orig_net);
  put_u16(image + MSG_DEST_NET, h.dest_net);
  put_stamp(image + MSG_DATE_WRITTEN, h.date_written);
  put_stamp(image + MSG_DATE_ARRIVED, h.date_arrived);
  put_u16(image + MSG_REPLY_TO, h.reply_to);
  put_u16(image + MSG_ATTRIBUTES, h.attributes);
  put_u16(image + MSG_NEXT_REPLY, h.next_reply);
}

// Reads all 190 bytes without checking a length, so the caller must hold a complete header. Any
// byte values are accepted.
void decode_msg_header(const uint8_t image[MSG_HEADER_SIZE], MsgFileHeader& h) {
  get_text(image + MSG_FROM_NAME, h.from_name, sizeof h.from_name);
  get_text(image + MSG_TO_NAME, h.to_name, sizeof h.to_name);
  get_text(image + MSG_SUBJECT, h.subject, sizeof h.subject);
  get_text(image + MSG_DATE_TEXT, h.date_text, sizeof h.date_text);
  h.times_read = get_u16(image + MSG_TIMES_READ);
  h.dest_node = get_u16(image + MSG_DEST_NODE);
  h.orig_node = get_u16(image + MSG_ORIG_NODE);
  h.cost = get_u16(image + MSG_COST);
  h.orig_net = get_u16(image + MSG_ORIG_NET);
  h.dest_net = get_u16(image + MSG_DEST_NET);
  h.date_written = get_stamp(image + MSG_DATE_WRITTEN);
  h.date_arrived = get_stamp(image + MSG_DATE_ARRIVED);
  h.reply_to = get_u16(image + MSG_REPLY_TO);
  h.attributes = get_u16(image + MSG_ATTRIBUTES);
  h.next_reply = get_u16(image + MSG_NEXT_REPLY);
}

namespace {

// Copies at most size bytes of a MessageHeader text, which may fill its field
// without a NUL, and ends the copy with a NUL in the field's last byte.
void copy_bounded(char* field, size_t size, const char* text,
                  size_t text_size) {
  std::memset(field, 0, size);
  // The source may be shorter or longer than the field, so the scan stops at the smaller size. A
  // 36-character name in a 36-byte field is copied whole, then loses its last character to the
  // NUL.
  size_t n = strnlen(text, text_size < size ? text_size : size);
  std::memcpy(field, text, n);
  field[size - 1] = 0;
}

// '04 Jul 95  13:05:08', always 19 characters: every field is masked to its
// bits, so none can widen the text. A month field outside 1-12 reads as Jan.
void format_date_text(const DateStamp& stamp, char* text) {
  const StampFields f = unpack_stamp(stamp);
  const int day = f.day == 0 ? 1 : f.day;
  const char* month_name =
      MONTH_ABBREVIATIONS[(f.month >= 1 && f.month <= 12) ? f.month - 1 : 0];
  // The stamp counts years from 1980: 15 gives 95, and 20 gives 00 for 2000.
  const int year = (f.year + 80) % 100;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%02d %.3s %02d  %02d:%02d:%02d", day,
                month_name, year, f.hour, f.minute, f.second);
  // The destination needs 20 bytes, 19 for the text and one for the NUL.
  std::memcpy(text, buffer, 19);
  text[19] = 0;
}

}  // namespace

void to_file_header(const MessageHeader& header, MsgFileHeader& file_header) {
  // Clears what a reused header held; times_read and cost must stay 0 when there is no point.
  file_header = MsgFileHeader{};
  copy_bounded(file_header.from_name, sizeof file_header.from_name,
               header.from, sizeof header.from);
  copy_bounded(file_header.to_name, sizeof file_header.to_name, header.to,
               sizeof header.to);
  copy_bounded(file_header.subject, sizeof file_header.subject,
               header.subject, sizeof header.subject);
  file_header.orig_net = header.origin.net;
  file_header.orig_node = header.origin.node;
  file_header.dest_net = header.destination.net;
  file_header.dest_node = header.destination.node;
  if (header.date_text[0] != 0) {
    copy_bounded(file_header.date_text, sizeof file_header.date_text,
                 header.date_text, sizeof header.date_text);
  } else {
    format_date_text(header.date_written, file_header.date_text);
  }
  file_header.date_written = header.date_written;
  file_header.date_arrived = header.date_arrived;
  file_header.reply_to = static_cast<uint16_t>(header.reply_to);
  // The format has room for one reply link, so the other replies are dropped.
  file_header.next_reply = static_cast<uint16_t>(header.replies[0]);
  file_header.attributes = static_cast<uint16_t>(header.attributes);
  // Point 5 is stored as 0x0005 and 0xFFFA. Without a point both words are 0, which are not
  // complements, so the two cases stay distinct.
  if (header.origin.point != 0) {
    file_header.times_read = header.origin.point;
    file_header.cost = static_cast<uint16_t>(~header.origin.point);
  }
}

// No separator is added, so a directory in base_path must end with its slash. Number 65537 would
// name 1.msg.
std::string message_file_name(const std::string& base_path, uint32_t number) {
  std::string name = base_path;
  name += std::to_string(number & 0xFFFFu);
  name += MSG_SUFFIX;
  return name;
}

// The extension is not checked, and names are not unique: 7.msg and 007.msg both give 7, so a file
// cannot always be found again from its number.
uint16_t number_from_name(const std::string& name) {
  uint32_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') break;
    // Masking at each digit prevents overflow and gives the same result as masking once at the
    // end: 65537 becomes 1, and 65536 becomes 0, like a name without digits.
    value = (value * 10 + static_cast<uint32_t>(c - '0')) & 0xFFFFu;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace quillet
