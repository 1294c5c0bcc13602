// What a listing shows of a JAM message, read straight from the header
// record's bytes where the walk left them.
//
// read_header decodes every subfield into strings, puts the whole control
// information together and fills a whole interface header, and a listing
// uses a fraction of that: three names, the first charset line, the date
// and the text's length. For the common message the summary is one pass
// over the subfields in the bytes already read, the names handed out as
// views of those bytes (copied only where the interface's header would cut
// or blank them), and a look at the text where the read-ahead holds it.
// Whatever that pass does not model answers false, and the caller's
// read_header runs: escaped, compressed or encrypted texts, a text that
// starts with a kludge line or holds a LF (its head kludges join the
// control information, its line ends change), a text over 64 KiB, a record
// longer than JAM_RECORD_SPAN or than what is left of .jhr, and every kind
// of damage, whose error that read gives.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "jam/jam_area.h"
#include "jam/jam_fields.h"
#include "jam/jam_strings.h"
#include "jam/jam_text.h"
#include "msgbase/area.h"
#include "msgbase/charset.h"
#include "msgbase/coding.h"

namespace quillet {

using namespace jam_strings;

namespace {

// The text lengths the summary reads without asking for the size of .jdt
// (as read_header does: a short read shows that it does not fit).
constexpr uint32_t SUMMARY_TEXT_MOST = 65536;

// Whether a byte below 0x20 (a control code or NUL) is among the n at p,
// looked for eight at a time: every listed message has three names. The 8
// bytes before p must be readable, as a subfield's head is before its data:
// a field shorter than 8 is read as the word that ends with it.
inline bool has_control_code(const char* p, size_t n) {
  constexpr uint64_t ONES = 0x0101010101010101u;
  constexpr uint64_t HIGHS = 0x8080808080808080u;
  constexpr uint64_t BLANKS = 0x20 * ONES;
  // A byte's high bit survives where it was below 0x20 (the first such
  // byte always shows; a borrow can mark others only after one).
  auto any_below_blank = [](uint64_t w) { return ((w - BLANKS) & ~w & HIGHS) != 0; };
  auto word_at = [](const char* at) {
    return get_u64(reinterpret_cast<const uint8_t*>(at));
  };
  if (n == 0) return false;
  if (n < 8) {
    // The low 8 - n bytes are the ones before the field: blanks for the test.
    const uint64_t before = (uint64_t{1} << (8 * (8 - n))) - 1;
    return any_below_blank((word_at(p + n - 8) & ~before) | (BLANKS & before));
  }
  for (size_t i = 0; i + 8 <= n; i += 8) {
    if (any_below_blank(word_at(p + i))) return true;
  }
  return any_below_blank(word_at(p + n - 8));
}

// The copy that shown_field makes when a field must be cut at a NUL or
// have control codes blanked.
std::string_view blanked_field(std::string_view data, size_t n, char* room) {
  const void* nul = std::memchr(data.data(), '\0', n);
  const size_t end =
      nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - data.data())
                     : n;
  for (size_t i = 0; i < end; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    room[i] = c < 0x20 ? ' ' : data[i];
  }
  return {room, end};
}

// What the interface's header makes of a name or subject field of `size`
// bytes: up to a NUL, at most size - 1 bytes, control characters as
// blanks. A view of the stored bytes where that changes nothing, else a
// copy in `room` (size bytes). The data is a subfield's, its head before it.
inline std::string_view shown_field(std::string_view data, size_t size, char* room) {
  const size_t n = std::min(data.size(), size - 1);
  if (!has_control_code(data.data(), n)) return {data.data(), n};
  return blanked_field(data, n, room);
}

}  // namespace

// The stored text of a summary's message, all TxtLen bytes of it: a view of
// the read-ahead's window while the lock is held, else read into
// header_text_. False where it cannot be read whole (.jdt ends first).
bool JamArea::summary_text(const JamFixedHeader& h, std::string_view& text) {
  if (h.txt_len == 0) {
    text = {};
    return true;
  }
  if (const uint8_t* held = window_holding(JAM_TEXTS, h.txt_len, h.txt_offset)) {
    text = {reinterpret_cast<const char*>(held), h.txt_len};
    return true;
  }
  header_text_.resize(h.txt_len);
  Result<std::string_view> read =
      read_ahead_view(JAM_TEXTS, h.txt_len, h.txt_offset,
                      reinterpret_cast<uint8_t*>(header_text_.data()));
  if (!read.ok() || read->size() != h.txt_len) return false;
  text = *read;
  return true;
}

// read_header's answer for what a listing shows; see the head of the file.
// The record is found as read_header's load() finds it, so that the
// ModCounter rule and the looks again outside the lock are the same.
Result<bool> JamArea::read_summary(uint32_t number, HeaderSummary& out) {
  if (number > HIGHEST_NUMBER) return false;
  JamFixedHeader h;
  Status found = load_fixed(number, h);
  auto longer_than_span = [&] {
    return JAM_FIXED_HEADER_SIZE + uint64_t{h.subfield_len} > span_got_;
  };
  if (found.ok() && longer_than_span() && span_got_ == span_asked_ &&
      JAM_FIXED_HEADER_SIZE + uint64_t{h.subfield_len} <= JAM_RECORD_SPAN) {
    // A record longer than the one before it, which the span's length
    // followed: read again, now for as many bytes as this one has.
    span_valid_ = false;
    found = load_fixed(number, h);
  }
  if (!found.ok()) return found.error();
  if ((h.attribute & JAM_MSG_DELETED) != 0) {
    return Error(ErrorKind::NOT_FOUND);
  }
  return summary_of_record(number, h, out);
}

// The summary of the live message `number` from its fixed header h and the
// record's bytes, which load_fixed left at span_at_; false for what the
// summary does not model (see the head of the file).
bool JamArea::summary_of_record(uint32_t number, const JamFixedHeader& h,
                                HeaderSummary& out) {
  if ((h.attribute & (JAM_MSG_ESCAPED | JAM_MSG_COMPRESS | JAM_MSG_ENCRYPT)) != 0 ||
      h.txt_len > SUMMARY_TEXT_MOST ||
      JAM_FIXED_HEADER_SIZE + uint64_t{h.subfield_len} > span_got_) {
    return false;
  }

  // The subfields as read_header walks them: each head inside SubfieldLen,
  // each one's data inside what is left of it.
  const char* at = reinterpret_cast<const char*>(span_at_) + JAM_FIXED_HEADER_SIZE;
  const char* const end = at + h.subfield_len;
  std::string_view from, to, subject, charset;
  bool have_from = false, have_to = false, have_subject = false;
  size_t foot = 0;
  char* room = summary_room_.data();
  while (at != end) {
    if (static_cast<size_t>(end - at) < JAM_SUBFIELD_HEAD_SIZE) return false;
    const uint8_t* head = reinterpret_cast<const uint8_t*>(at);
    // LoID and HiID in one: a HiID other than 0 is no subfield listed.
    const uint32_t ids = get_u32(head + JAM_SUBFIELD_LO_ID);
    const uint32_t dat_len = get_u32(head + JAM_SUBFIELD_DAT_LEN);
    at += JAM_SUBFIELD_HEAD_SIZE;
    if (dat_len > static_cast<size_t>(end - at)) return false;
    const std::string_view data(at, dat_len);
    at += dat_len;
    const uint16_t lo_id = static_cast<uint16_t>(ids);  // the cases' HiID is 0
    switch (ids) {
      case JAM_SENDERNAME:
        if (!have_from) from = shown_field(data, 36, room);
        have_from = true;
        break;
      case JAM_RECEIVERNAME:
        if (!have_to) to = shown_field(data, 36, room + 36);
        have_to = true;
        break;
      case JAM_SUBJECT:
        if (!have_subject) subject = shown_field(data, 72, room + 72);
        have_subject = true;
        break;
      case JAM_SEENBY2D:
      case JAM_PATH2D:
      case JAM_TRACE:
        foot += jam_foot_line_size(lo_id, 0, data);
        break;
      case JAM_FTSKLUDGE:
        // Only a Via line stands for a foot line; of the control lines only
        // an FTSKLUDGE's can name a charset, the others begin with their
        // own keywords.
        if (data.starts_with("Via ")) {
          foot += jam_foot_line_size(lo_id, 0, data);
        } else if (charset.empty() && names_charset(trim(data)) &&
                   fits_one_line(data)) {
          charset = trim(data);
        }
        break;
      default:
        break;
    }
  }

  // The text is shown as stored unless a kludge line heads it or a LF
  // needs converting; either way read_header's path takes it.
  std::string_view text;
  if (!summary_text(h, text)) return false;
  if (!text.empty() &&
      (text[0] == SOH || std::memchr(text.data(), '\n', text.size()) != nullptr)) {
    return false;
  }
  const bool cr = foot != 0 && !text.empty() && text.back() != '\r';

  out.uid = number;
  out.date_written = jam_date_to_stamp(h.date_written);
  out.from = from;
  out.to = to;
  out.subject = subject;
  out.charset_line = charset;
  out.text_length = static_cast<uint32_t>(text.size() + (cr ? 1 : 0) + foot);
  return true;
}

// The summaries from `number` on, each found as the walk finds it under
// the lock, without a call through the interface per message. The message
// after each is found before it is visited, as long as the index block
// and the windows hold what that takes: finding it later could read and
// move the windows the visited summary's views point into. Where it takes
// a read, or the summary is not the lean kind, the message is left to the
// caller. A visit that changed the area (a kill, a post) makes the walk
// look again from the visited message, as next_number would.
AreaCore::SummaryRun JamArea::read_summaries(uint32_t number, HeaderSummary& out,
                                             const SummaryVisit& visit) {
  const Status read;
  while (number != 0) {
    // The record as read_summary finds it under the lock, where the walk
    // has just looked; anything else is the caller's.
    JamIndexRecord index;
    JamFixedHeader h;
    uint32_t next = 0;
    if (number > HIGHEST_NUMBER || !walked_holds(number) || lock_count_ == 0 ||
        !read_fixed(number, index, h).ok() || (h.attribute & JAM_MSG_DELETED) != 0 ||
        !summary_of_record(number, h, out) || next_in_hand(number, next) != 1) {
      return {number, false};
    }
    out.number = number;
    const uint32_t mod = header_.mod_counter;
    const uint64_t jdx = jdx_size_;
    const uint32_t locks = lock_count_;
    if (!visit(number, read)) return {number, true};
    if (header_.mod_counter != mod || jdx_size_ != jdx || lock_count_ != locks ||
        change_ != nullptr) {
      Result<uint32_t> after = walk(number, true);
      // Where that fails, the caller goes on from the message found before
      // the visit, and meets the failure again there.
      if (!after.ok()) return {next, false};
      next = *after;
    }
    number = next;
  }
  return {0, false};
}

}  // namespace quillet
