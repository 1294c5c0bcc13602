// The on-disk layout of a *.MSG area: one file per message, named after its
// number, each a 190-byte header in the FidoNet stored-message layout followed
// by the body.
//
//   offset  size  field
//        0    36  from_name     NUL-terminated; byte 35 is always 0
//       36    36  to_name       byte 71 is always 0
//       72    72  subject       byte 143 is always 0
//      144    20  date_text     '05 Mar 92  14:07:09'; byte 163 is always 0
//      164     2  times_read    the sender's point, when it has one
//      166     2  dest_node
//      168     2  orig_node
//      170     2  cost          complement of times_read when that is a point
//      172     2  orig_net
//      174     2  dest_net
//      176     4  date_written  packed date word, then packed time word
//      180     4  date_arrived
//      184     2  reply_to
//      186     2  attributes    the FTS-0001 attribute word
//      188     2  next_reply
//
// All numbers are little-endian 16-bit words. The header has no room for the
// zones or the receiver's point; those travel in the address lines (INTL,
// FMPT, TOPT) at the head of the body, followed by the control information as
// kludge lines and then the message text, which ends the file.
#ifndef QUILLET_MSGSTORE_MSG_FORMAT_H_
#define QUILLET_MSGSTORE_MSG_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "msgbase/message_header.h"

namespace quillet {

constexpr size_t MSG_HEADER_SIZE = 190;

constexpr size_t MSG_FROM_NAME = 0;
constexpr size_t MSG_TO_NAME = 36;
constexpr size_t MSG_SUBJECT = 72;
constexpr size_t MSG_DATE_TEXT = 144;
constexpr size_t MSG_TIMES_READ = 164;
constexpr size_t MSG_DEST_NODE = 166;
constexpr size_t MSG_ORIG_NODE = 168;
constexpr size_t MSG_COST = 170;
constexpr size_t MSG_ORIG_NET = 172;
constexpr size_t MSG_DEST_NET = 174;
constexpr size_t MSG_DATE_WRITTEN = 176;
constexpr size_t MSG_DATE_ARRIVED = 180;
constexpr size_t MSG_REPLY_TO = 184;
constexpr size_t MSG_ATTRIBUTES = 186;
constexpr size_t MSG_NEXT_REPLY = 188;

// Message numbers are 16-bit in this format; 0 is never a message.
constexpr uint32_t MSG_HIGHEST_NUMBER = 65535;

// A message file's name: its number in decimal and this extension, matched
// without regard to case when reading (12.MSG is message 12 too).
constexpr char MSG_SUFFIX[] = ".msg";
constexpr size_t MSG_SUFFIX_SIZE = sizeof MSG_SUFFIX - 1;

struct MsgFileHeader {
  char from_name[36] = {};
  char to_name[36] = {};
  char subject[72] = {};
  char date_text[20] = {};
  uint16_t times_read = 0;
  uint16_t dest_node = 0;
  uint16_t orig_node = 0;
  uint16_t cost = 0;
  uint16_t orig_net = 0;
  uint16_t dest_net = 0;
  DateStamp date_written;
  DateStamp date_arrived;
  uint16_t reply_to = 0;
  uint16_t attributes = 0;
  uint16_t next_reply = 0;
};

void encode_msg_header(const MsgFileHeader& header,
                       uint8_t image[MSG_HEADER_SIZE]);
void decode_msg_header(const uint8_t image[MSG_HEADER_SIZE],
                       MsgFileHeader& header);

// Fills a file header from a MessageHeader; formats the date text from
// date_written when the MessageHeader carries none.
void to_file_header(const MessageHeader& header, MsgFileHeader& file_header);

// Message 1 of an area can hold the area's high-water mark, in the form that
// SquishMail-era tools write and recognise by the sender's name.
extern const char HWM_FROM[19];    // 18 characters, two of them 0xFF
extern const char HWM_SUBJECT[];   // "High wadda' mark"
extern const char HWM_TEXT[177];   // 176 characters; stored with its NUL
constexpr uint32_t HWM_ATTRIBUTES = 0x010D;

// "<base_path><n>.msg": the number in decimal, the extension in lower case.
std::string message_file_name(const std::string& base_path, uint32_t number);

// The message number a directory entry's name stands for: the value of its
// leading decimal digits, reduced to 16 bits; 0 when it has none.
uint16_t number_from_name(const std::string& name);

}  // namespace quillet

#endif  // QUILLET_MSGSTORE_MSG_FORMAT_H_
