// What a listing shows of a Squish message, taken from the frame where the
// read-ahead holds it.
//
// A listing reads every message of an area under the lock, and most of what
// read_header does for each (the whole message header decoded and copied,
// every control line split out, the names blanked over their whole fields)
// is work a listing throws away. Here the names and subject are handed out
// as views of the frame's bytes, and only a name that must be cut or blanked
// is copied, so that a message costs little more than its index record,
// its frame header and the bytes of the line it makes. Everything else (no
// lock, a frame the read-ahead does not hold, control information longer
// than the piece read with it) answers false, and the caller reads the
// header as before: this file never decides a case read_header decides
// differently.
#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

#include "msgbase/area.h"
#include "msgbase/charset.h"
#include "msgbase/coding.h"
#include "squish/squish_area.h"

namespace quillet {

namespace {

// The high bit of each byte of a word that is below `limit` (at most
// 0x80), exactly: forcing each byte's high bit first keeps the subtraction
// from borrowing across bytes.
constexpr uint64_t LOW_BITS = 0x0101010101010101ull;
constexpr uint64_t HIGH_BITS = 0x8080808080808080ull;
constexpr uint64_t bytes_below(uint64_t word, uint64_t limit) {
  return ~((word | HIGH_BITS) - limit * LOW_BITS) & ~word & HIGH_BITS;
}

// A header field as Message::from() shows it after read_header: cut one
// short of its field so that it ends in a NUL, ended at its first NUL, and
// with every control code blanked. The bytes are handed out where they lie
// unless a control code must be blanked; then they are copied into room.
// Names are short and seldom hold a control code, so the field is looked
// at a word at a time up to the word that holds its end.
template <size_t SIZE>
std::string_view shown_field(const uint8_t* field, char* room) {
  const char* text = reinterpret_cast<const char*>(field);
  // Whole words of the field are read where they lie; the last, partial
  // one from a copy padded with NULs, so that every field has an end.
  constexpr size_t WHOLE = (SIZE - 1) / 8 * 8;
  uint8_t tail[8] = {};
  std::memcpy(tail, field + WHOLE, SIZE - 1 - WHOLE);
  for (size_t at = 0; at <= WHOLE; at += 8) {
    const uint64_t word = get_u64(at < WHOLE ? field + at : tail);
    const uint64_t control = bytes_below(word, 0x20);
    if (control == 0) continue;
    const uint64_t nul = bytes_below(word, 0x01);
    // The first byte below 0x20 is the NUL that ends the field, or a
    // control code inside it.
    if ((control & -control) == (nul & -nul)) {
      return std::string_view(text, at + std::countr_zero(nul) / 8);
    }
    break;
  }
  const size_t length = strnlen(text, SIZE - 1);
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    room[i] = c < 0x20 ? ' ' : text[i];
  }
  return std::string_view(room, length);
}

}  // namespace

// header_in_ahead in fewer steps, for what a walk under the lock meets at
// nearly every message: the record in the cached index, the frame header,
// message header and control room inside the read-ahead's window as it
// stands, and nothing waiting in the write-behind. It finds there what
// header_in_ahead finds and leaves the read-ahead and the kept frames as
// that would; null for everything else (a frame header to refuse among
// it), which header_in_ahead then takes from the start as if this had not
// looked: nothing here is changed before the answer is known.
const uint8_t* SquishArea::header_in_window(uint32_t number,
                                            IndexRecord& record,
                                            FrameHeader& frame) {
  const uint64_t byte = uint64_t{number - 1} * INDEX_RECORD_SIZE;
  if (number == 0 || !cache_ || byte + INDEX_RECORD_SIZE > cache_->used ||
      !ahead_serves() || !behind_.empty() || ahead_filled_ == 0) {
    return nullptr;
  }
  IndexRecord found;
  decode_index_record(cache_->bytes.data() + byte, found);
  const uint32_t offset = found.frame_offset;
  const uint32_t skip = header_.frame_header_size;
  const uint64_t count = uint64_t{skip} + MESSAGE_HEADER_SIZE + HEADER_CONTROL_ROOM;
  if (offset == 0 || offset < ahead_start_ ||
      offset - ahead_start_ + count > ahead_filled_) {
    return nullptr;
  }
  const FrameHeader* known = kept_frame(offset);
  if (!frame_placed(offset, known)) return nullptr;
  const uint8_t* bytes = ahead_.data() + (offset - ahead_start_);
  FrameHeader header;
  if (known != nullptr) {
    header = *known;
  } else {
    decode_frame_header(bytes, header);
    if (!frame_sound(offset, header)) return nullptr;
  }
  // Only the used part is the message: the header and all of the control
  // information must lie inside it and inside what the window holds.
  const uint32_t body = std::min<uint32_t>(MESSAGE_HEADER_SIZE + HEADER_CONTROL_ROOM,
                                           header.used_length);
  if (uint64_t{MESSAGE_HEADER_SIZE} + header.control_size > body) return nullptr;
  if (known == nullptr) remember_frame(offset, header);
  last_read_start_ = offset;
  last_read_end_ = offset + count;
  record = found;
  frame = header;
  return bytes + skip;
}

// The summary from a message header found at body, with its record and
// frame header; false for a frame whose control information a message
// frame alone may hold.
bool SquishArea::fill_summary(const uint8_t* body, const IndexRecord& record,
                              const FrameHeader& frame, HeaderSummary& out) {
  const uint32_t control = frame.control_size;
  if (control != 0 && frame.frame_kind != KIND_MESSAGE_FRAME) return false;
  out.from = shown_field<sizeof MessageHeader::from>(body + HEADER_FROM,
                                                     summary_room_.from);
  out.to = shown_field<sizeof MessageHeader::to>(body + HEADER_TO,
                                                 summary_room_.to);
  out.subject = shown_field<sizeof MessageHeader::subject>(
      body + HEADER_SUBJECT, summary_room_.subject);
  out.date_written.date = get_u16(body + HEADER_DATE_WRITTEN);
  out.date_written.time = get_u16(body + HEADER_DATE_WRITTEN + 2);
  const char* entries = reinterpret_cast<const char*>(body + MESSAGE_HEADER_SIZE);
  out.charset_line = charset_entry(std::string_view(entries, strnlen(entries, control)));
  out.uid = record.message_uid;
  // read_frame_header has made sure that the control information lies
  // inside the used part.
  out.text_length = frame.used_length - MESSAGE_HEADER_SIZE - control;
  return true;
}

Result<bool> SquishArea::read_summary(uint32_t number, HeaderSummary& out) {
  if (number > HIGHEST_NUMBER) return false;
  IndexRecord record;
  FrameHeader frame;
  const uint8_t* body = header_in_window(number, record, frame);
  if (body == nullptr) {
    Result<const uint8_t*> held = header_in_ahead(number, record, frame);
    if (!held.ok()) return held.error();
    if (*held == nullptr) return false;
    body = *held;
  }
  if (!fill_summary(body, record, frame, out)) {
    return Error(ErrorKind::BAD_FILE).set_file(data_name_);
  }
  return true;
}

// The messages one after another as next_number steps (to message_count,
// asked again after every visit), each as read_summary takes it where the
// read-ahead's window holds it; the first one elsewhere is left to the
// caller, and with it the read that moves the window on.
AreaCore::SummaryRun SquishArea::read_summaries(uint32_t number,
                                                HeaderSummary& out,
                                                const SummaryVisit& visit) {
  const Status read;
  for (; number != 0 && number <= fields_.message_count; ++number) {
    IndexRecord record;
    FrameHeader frame;
    const uint8_t* body = header_in_window(number, record, frame);
    if (body == nullptr || !fill_summary(body, record, frame, out)) {
      return {number, false};
    }
    out.number = number;
    if (!visit(number, read)) return {number, true};
  }
  return {0, false};
}

}  // namespace quillet
