// A message between the interface and JAM's header record and text; the
// rules are in jam_subfields.h.
#include "jam/jam_subfields.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <type_traits>

#include "jam/jam_fields.h"
#include "jam/jam_strings.h"
#include "jam/jam_text.h"
#include "msgbase/control_info.h"
#include "msgbase/crc32.h"
#include "msgbase/msgbase.h"

namespace quillet {

using namespace jam_strings;

namespace {

// ---- what the interface shows of a subfield --------------------------------

bool is_named_once(uint16_t lo_id) {
  return lo_id == JAM_OADDRESS || lo_id == JAM_DADDRESS ||
         lo_id == JAM_SENDERNAME || lo_id == JAM_RECEIVERNAME ||
         lo_id == JAM_SUBJECT;
}

std::vector<std::string_view> split_options(std::string_view s) {
  std::vector<std::string_view> options;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_white(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !is_white(s[i])) ++i;
    if (i > start) options.push_back(s.substr(start, i - start));
  }
  return options;
}

// The bits the options of a FLAGS value name, and the other options.
uint32_t flags_split(std::string_view value, std::string* others) {
  uint32_t bits = 0;
  for (std::string_view option : split_options(value)) {
    const uint32_t bit = jam_flag_bit(option);
    bits |= bit;
    if (bit == 0 && others != nullptr) {
      if (!others->empty()) *others += ' ';
      *others += option;
    }
  }
  return bits;
}

// The attribute bits with those that FLAGS subfields name: a read shows
// "FLAGS PVT" from another program as the private attribute.
uint32_t effective_attribute(const JamRecord& record) {
  uint32_t bits = record.header.attribute;
  for (const JamSubfield& s : record.subfields) {
    if (s.lo_id == JAM_FLAGS && s.hi_id == 0 && fits_one_line(s.data)) {
      bits |= flags_split(s.data, nullptr);
    }
  }
  return bits;
}

// The control entry a head subfield gives (without its SOH), appended to
// `out`; false (and nothing appended) when the subfield is not one that
// shows as a control line. `flag_options` are the options of the bits only
// FLAGS carries, for the first FLAGS. Appended, so that a read of many
// headers builds their entries in room it keeps.
bool append_control_entry(const JamSubfield& s, std::string* flag_options,
                          std::string& out) {
  // The kind first, so that the names and addresses every message has are
  // passed by without a look at what they hold.
  if (s.hi_id != 0 || (s.lo_id != JAM_MSGID && s.lo_id != JAM_REPLYID &&
                       s.lo_id != JAM_PID && s.lo_id != JAM_TZUTCINFO &&
                       s.lo_id != JAM_FTSKLUDGE && s.lo_id != JAM_FLAGS)) {
    return false;
  }
  if (!fits_one_line(s.data)) return false;
  const std::string_view value = trim(s.data);
  const char* keyword = nullptr;
  switch (s.lo_id) {
    case JAM_MSGID: keyword = "MSGID: "; break;
    case JAM_REPLYID: keyword = "REPLY: "; break;
    case JAM_PID: keyword = "PID: "; break;
    case JAM_TZUTCINFO: keyword = "TZUTC: "; break;
    case JAM_FTSKLUDGE:
      if (value.empty() || jam_is_foot_subfield(s)) return false;
      out += value;
      return true;
    case JAM_FLAGS: {
      std::string options = flag_options != nullptr ? *flag_options : "";
      if (flag_options != nullptr) flag_options->clear();
      flags_split(value, &options);
      if (options.empty()) return false;
      out += "FLAGS ";
      out += options;
      return true;
    }
    default:
      return false;
  }
  if (value.empty()) return false;
  out += keyword;
  out += value;
  return true;
}

std::optional<std::string> control_entry_of(const JamSubfield& s,
                                            std::string* flag_options) {
  std::string entry;
  if (!append_control_entry(s, flag_options, entry)) return std::nullopt;
  return entry;
}

// Whether a read shows the subfield in some form (so that a rewrite gets
// it back from the interface and must not keep the stored one too). The
// empty values shown as nothing count as shown: they hold nothing.
bool shown(const JamSubfield& s, bool first_of_kind) {
  if (s.hi_id != 0) return false;
  if (is_named_once(s.lo_id)) return first_of_kind;
  switch (s.lo_id) {
    case JAM_MSGID:
    case JAM_REPLYID:
    case JAM_PID:
    case JAM_TZUTCINFO:
    case JAM_FLAGS:
    case JAM_FTSKLUDGE:
      return fits_one_line(s.data);
    case JAM_SEENBY2D:
    case JAM_PATH2D:
    case JAM_TRACE:
      return jam_is_foot_subfield(s);
    default:
      return false;
  }
}

// The first subfield of that ID with HiID 0.
const JamSubfield* first_of(const std::vector<JamSubfield>& subfields,
                            uint16_t lo_id) {
  for (const JamSubfield& s : subfields) {
    if (s.lo_id == lo_id && s.hi_id == 0) return &s;
  }
  return nullptr;
}

// A name or subject as the interface gives it back: at most size - 1
// bytes, up to a NUL, control characters as blanks.
void copy_field(char* field, size_t size, std::string_view data) {
  const void* nul = std::memchr(data.data(), '\0', data.size());
  const size_t end = nul != nullptr
                         ? static_cast<size_t>(static_cast<const char*>(nul) -
                                               data.data())
                         : data.size();
  const size_t n = std::min(end, size - 1);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    field[i] = c < 0x20 ? ' ' : data[i];
  }
  std::memset(field + n, 0, size - n);
}

std::string field_text(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

// Digits up to the first other character, as parse_control_address reads a
// number (wrapping to 16 bits); false when there are none.
bool digits_of(std::string_view& rest, uint16_t& value) {
  uint32_t number = 0;
  size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
    number = number * 10 + static_cast<uint32_t>(rest[n] - '0');
    ++n;
  }
  rest.remove_prefix(n);
  value = static_cast<uint16_t>(number);
  return n != 0;
}

// The form nearly every address subfield has, zone:net/node or
// zone:net/node.point in digits alone, read straight from the bytes; false
// for any other form, which parse_control_address reads.
bool plain_address(std::string_view rest, NodeAddress& a) {
  auto separator = [&](char c) {
    if (rest.empty() || rest.front() != c) return false;
    rest.remove_prefix(1);
    return true;
  };
  NodeAddress found;
  if (!digits_of(rest, found.zone) || !separator(':') ||
      !digits_of(rest, found.net) || !separator('/') ||
      !digits_of(rest, found.node)) {
    return false;
  }
  if (separator('.') && !digits_of(rest, found.point)) return false;
  if (!rest.empty()) return false;
  a = found;
  return true;
}

NodeAddress address_of(std::string_view data) {
  NodeAddress a;
  if (plain_address(data, a)) return a;
  const std::string text(data.substr(0, std::min(data.find('\0'), data.size())));
  parse_control_address(text.c_str(), a.zone, a.net, a.node, a.point);
  return a;
}

bool same_address(const NodeAddress& a, const NodeAddress& b) {
  return a.zone == b.zone && a.net == b.net && a.node == b.node &&
         a.point == b.point;
}

bool is_zero(const NodeAddress& a) {
  return a.zone == 0 && a.net == 0 && a.node == 0 && a.point == 0;
}

std::string address_text(const NodeAddress& a) {
  char text[32];
  if (a.point != 0) {
    std::snprintf(text, sizeof text, "%u:%u/%u.%u", unsigned{a.zone},
                  unsigned{a.net}, unsigned{a.node}, unsigned{a.point});
  } else {
    std::snprintf(text, sizeof text, "%u:%u/%u", unsigned{a.zone},
                  unsigned{a.net}, unsigned{a.node});
  }
  return text;
}

// ---- write -----------------------------------------------------------------

// The stored subfields of the message a write replaces, each usable once in
// place of a new one that the interface shows the same.
class Previous {
 public:
  explicit Previous(const JamRecord* record) {
    if (record == nullptr) return;
    subfields_ = &record->subfields;
    used_.assign(subfields_->size(), false);
  }

  // The first unused stored subfield for which `same` holds.
  template <typename Same>
  const JamSubfield* take(Same same) {
    if (subfields_ == nullptr) return nullptr;
    for (size_t i = 0; i < subfields_->size(); ++i) {
      if (!used_[i] && same((*subfields_)[i])) {
        used_[i] = true;
        return &(*subfields_)[i];
      }
    }
    return nullptr;
  }

  // Whether the stored message holds a subfield of this kind.
  bool holds(uint16_t lo_id) const {
    return subfields_ != nullptr &&
           std::any_of(subfields_->begin(), subfields_->end(),
                       [&](const JamSubfield& s) {
                         return s.hi_id == 0 && s.lo_id == lo_id;
                       });
  }

  // The stored subfields that the interface does not show, in their order.
  std::vector<JamSubfield> unshown() const {
    std::vector<JamSubfield> kept;
    if (subfields_ == nullptr) return kept;
    std::vector<uint16_t> seen;
    for (size_t i = 0; i < subfields_->size(); ++i) {
      const JamSubfield& s = (*subfields_)[i];
      const bool first =
          s.hi_id == 0 &&
          std::find(seen.begin(), seen.end(), s.lo_id) == seen.end();
      if (s.hi_id == 0) seen.push_back(s.lo_id);
      if (!used_[i] && !shown(s, first)) kept.push_back(s);
    }
    return kept;
  }

 private:
  const std::vector<JamSubfield>* subfields_ = nullptr;
  std::vector<bool> used_;
};

struct Converted {
  NodeAddress origin;
  NodeAddress destination;
  std::vector<JamSubfield> ids;      // MSGID, REPLYID, PID
  std::vector<JamSubfield> kludges;  // FTSKLUDGE, TZUTCINFO, FLAGS
  std::vector<JamSubfield> foot;     // TRACE or Via, SEENBY2D, PATH2D
  uint32_t flag_bits = 0;
  std::string why;
};

bool is_tzutc_value(std::string_view v) {
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
  return v.size() == 4 && is_digits(v);
}

// INTL, FMPT and TOPT lines as take_addresses_from_control reads them:
// the keyword, one blank, the values with one blank between them.
std::string address_entry(std::string_view keyword, std::string_view value) {
  std::string entry(1, SOH);
  for (char c : keyword) {
    entry += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  for (std::string_view part : split_options(value)) {
    entry += ' ';
    entry += part;
  }
  return entry;
}

bool within_limit(uint16_t lo_id, std::string_view data, std::string_view line,
                  std::string& why) {
  const uint32_t limit = jam_subfield_limit(lo_id);
  if (limit == 0 || data.size() <= limit) return true;
  why = "the control line \"" + std::string(line.substr(0, 40)) +
        (line.size() > 40 ? "..." : "") + "\" holds " +
        std::to_string(data.size()) + " bytes where JAM allows " +
        std::to_string(limit);
  return false;
}

// One control entry, trimmed and not empty, into `out`.
bool convert_entry(std::string_view line, Previous& previous,
                   std::string& addresses, Converted& out) {
  const std::string_view keyword = keyword_of(line);
  const std::string_view value = value_of(line);
  if (keyword_is(keyword, "INTL") || keyword_is(keyword, "FMPT") ||
      keyword_is(keyword, "TOPT")) {
    addresses += address_entry(keyword, value);
    return true;
  }
  if (keyword_is(keyword, "FLAGS")) {
    std::string others;
    out.flag_bits |= flags_split(value, &others);
    if (!others.empty()) out.kludges.push_back({JAM_FLAGS, 0, others});
    return true;
  }
  // A stored subfield that reads as this very line is kept as it is: a
  // rewrite changes nothing that the interface showed unchanged.
  if (const JamSubfield* kept = previous.take([&](const JamSubfield& s) {
        return s.lo_id != JAM_FLAGS && control_entry_of(s, nullptr) == line;
      })) {
    const bool id = kept->lo_id == JAM_MSGID || kept->lo_id == JAM_REPLYID ||
                    kept->lo_id == JAM_PID;
    (id ? out.ids : out.kludges).push_back(*kept);
    return true;
  }
  struct Own {
    const char* keyword;
    uint16_t lo_id;
  };
  static constexpr Own OWN[] = {{"MSGID", JAM_MSGID},
                                {"REPLY", JAM_REPLYID},
                                {"PID", JAM_PID},
                                {"TZUTC", JAM_TZUTCINFO},
                                {"SEEN-BY", JAM_SEENBY2D},
                                {"PATH", JAM_PATH2D}};
  for (const Own& own : OWN) {
    if (!keyword_is(keyword, own.keyword)) continue;
    if (value.empty()) return true;  // nothing to keep
    if (!within_limit(own.lo_id, value, line, out.why)) return false;
    if (own.lo_id == JAM_TZUTCINFO && !is_tzutc_value(value)) {
      out.why = "the TZUTC line \"" + std::string(line.substr(0, 40)) +
                "\" gives no offset of the form [+|-]HHMM";
      return false;
    }
    JamSubfield s{own.lo_id, 0, std::string(value)};
    if (own.lo_id == JAM_TZUTCINFO) {
      out.kludges.push_back(std::move(s));
    } else if (own.lo_id == JAM_SEENBY2D || own.lo_id == JAM_PATH2D) {
      out.foot.push_back(std::move(s));
    } else {
      out.ids.push_back(std::move(s));
    }
    return true;
  }
  if (keyword_is(keyword, "Via")) {
    const std::string trace = jam_trace_of_via(value);
    if (!trace.empty()) {
      out.foot.push_back({JAM_TRACE, 0, trace});
      return true;
    }
  }
  if (!within_limit(JAM_FTSKLUDGE, line, line, out.why)) return false;
  JamSubfield s{JAM_FTSKLUDGE, 0, std::string(line)};
  (jam_is_foot_subfield(s) ? out.foot : out.kludges).push_back(std::move(s));
  return true;
}

// The entries of a control buffer: each SOH starts one; what stands before
// the first SOH is no entry (the interface's text conversion skips such a
// buffer too).
std::vector<std::string_view> entries_of(std::string_view control) {
  std::vector<std::string_view> entries;
  size_t at = control.find(SOH);
  if (at != 0) return entries;
  while (at != std::string_view::npos) {
    const size_t next = control.find(SOH, at + 1);
    entries.push_back(control.substr(
        at + 1, next == std::string_view::npos ? std::string_view::npos
                                               : next - at - 1));
    at = next;
  }
  return entries;
}

bool convert_control(const MessageHeader& header, std::string_view control,
                     Previous& previous, Converted& out) {
  out.origin = header.origin;
  out.destination = header.destination;
  std::string addresses;
  for (std::string_view entry : entries_of(control)) {
    // A NUL ends the buffer as the interface reads it.
    const std::string_view line =
        trim(entry.substr(0, std::min(entry.find('\0'), entry.size())));
    if (line.empty()) continue;
    if (!convert_entry(line, previous, addresses, out)) return false;
  }
  if (!addresses.empty()) {
    // Only the entries it takes are removed; what stays is an INTL that
    // names other nodes, which JAM cannot keep.
    take_addresses_from_control(addresses.data(), out.origin,
                                out.destination);
  }
  return true;
}

int foot_rank(uint16_t lo_id) {
  return lo_id == JAM_SEENBY2D ? 1 : lo_id == JAM_PATH2D ? 2 : 0;
}

// A new subfield, or the stored one that the interface shows the same.
JamSubfield chosen(JamSubfield fresh, Previous& previous,
                   bool (*same)(const JamSubfield&, const JamSubfield&)) {
  if (const JamSubfield* kept = previous.take([&](const JamSubfield& s) {
        return s.lo_id == fresh.lo_id && s.hi_id == 0 && same(s, fresh);
      })) {
    return *kept;
  }
  return fresh;
}

bool same_name(const JamSubfield& stored, const JamSubfield& fresh) {
  char field[72];
  const size_t size = stored.lo_id == JAM_SUBJECT ? 72 : 36;
  copy_field(field, size, stored.data);
  return fresh.data == field;
}

bool same_address_data(const JamSubfield& stored, const JamSubfield& fresh) {
  return same_address(address_of(stored.data), address_of(fresh.data));
}

bool same_foot_line(const JamSubfield& stored, const JamSubfield& fresh) {
  return jam_is_foot_subfield(stored) &&
         jam_foot_lines({stored}) == jam_foot_lines({fresh});
}

// The stored date, where it gives the same stamp; else the new one.
uint32_t date_kept(uint32_t stored, const DateStamp& stamp, uint32_t fresh) {
  const DateStamp old = jam_date_to_stamp(stored);
  return old.date == stamp.date && old.time == stamp.time ? stored : fresh;
}

bool same_stamp(const DateStamp& a, const DateStamp& b) {
  return a.date == b.date && a.time == b.time;
}

// DateWritten of a new message: the stamp's time, one second later where
// the header's date text names that odd second.
uint32_t written_date(const MessageHeader& header) {
  const uint32_t even = jam_date_from_stamp(header.date_written);
  if (even == 0) return 0;
  char odd_text[20];
  jam_date_text(even + 1, odd_text);
  return field_text(header.date_text, sizeof header.date_text) == odd_text
             ? even + 1
             : even;
}

void fill_fixed_header(const MessageHeader& header,
                       const JamWriteContext& context, const Converted& c,
                       JamMessage& out) {
  const JamRecord* previous = context.previous;
  JamFixedHeader& h = out.header;
  h = previous != nullptr ? previous->header : JamFixedHeader();
  h.signature = JAM_SIGNATURE;
  h.revision = JAM_REVISION;
  h.reply_to = header.reply_to;
  h.reply_1st = header.replies[0];

  // What the stored message's bits say beyond the interface: its type,
  // GATE, NODISP, DELETED, the undefined ones. The text written is plain.
  const uint32_t kept =
      previous != nullptr
          ? previous->header.attribute &
                ~(jam_attribute_bits_mapped() | JAM_MSG_ESCAPED |
                  JAM_MSG_COMPRESS | JAM_MSG_ENCRYPT)
          : context.type_bits;
  h.attribute = jam_attribute_from_interface(header.attributes) |
                c.flag_bits | kept;

  const uint32_t written = written_date(header);
  uint32_t arrived = same_stamp(header.date_arrived, header.date_written)
                         ? 0
                         : jam_date_from_stamp(header.date_arrived);
  if (previous != nullptr) {
    const JamFixedHeader& p = previous->header;
    h.date_written = date_kept(p.date_written, header.date_written, written);
    const uint32_t stored_arrival =
        p.date_processed != 0 ? p.date_processed : p.date_written;
    if (same_stamp(jam_date_to_stamp(stored_arrival), header.date_arrived)) {
      arrived = p.date_processed;
    }
  } else {
    h.date_written = written;
  }
  h.date_processed = arrived;
}

}  // namespace

bool jam_message_from_interface(const MessageHeader& header,
                                std::string_view control,
                                std::string_view text,
                                const JamWriteContext& context,
                                JamMessage& out, std::string& why) {
  out = JamMessage();
  Previous previous(context.previous);

  // The kludge lines at the head of the text join the control buffer's.
  std::string body = jam_text_with_cr(text);
  std::string entries(control.substr(0, std::min(control.find('\0'),
                                                 control.size())));
  if (!entries.empty() && entries[0] != SOH) entries.clear();
  jam_take_head_kludges(body, entries);

  Converted c;
  if (!convert_control(header, entries, previous, c)) {
    why = c.why;
    return false;
  }
  // Foot lines from the control buffer put a line end after the text (see
  // below). A last line that this completes is taken as a foot line now if
  // it reads as one, as the next write of what a read shows would take it.
  if (!c.foot.empty() && !body.empty() && body.back() != '\r') body += '\r';
  std::vector<JamSubfield> foot_lines = jam_take_foot_lines(body);
  for (JamSubfield& s : foot_lines) c.foot.push_back(std::move(s));
  std::stable_sort(c.foot.begin(), c.foot.end(),
                   [](const JamSubfield& a, const JamSubfield& b) {
                     return foot_rank(a.lo_id) < foot_rank(b.lo_id);
                   });

  fill_fixed_header(header, context, c, out);
  std::vector<JamSubfield>& sf = out.subfields;
  sf.push_back(chosen({JAM_OADDRESS, 0, address_text(c.origin)}, previous,
                      same_address_data));
  // A stored DADDRESS is written back even when it reads as no address
  // (another program's "0:0/0", or bytes that do not parse): dropping it
  // would let a second DADDRESS, which no read shows, become the first and
  // change what the next read shows.
  if ((out.header.attribute & JAM_MSG_TYPENET) != 0 ||
      !is_zero(c.destination) || previous.holds(JAM_DADDRESS)) {
    sf.push_back(chosen({JAM_DADDRESS, 0, address_text(c.destination)},
                        previous, same_address_data));
  }
  sf.push_back(chosen(
      {JAM_SENDERNAME, 0, field_text(header.from, sizeof header.from)},
      previous, same_name));
  sf.push_back(
      chosen({JAM_RECEIVERNAME, 0, field_text(header.to, sizeof header.to)},
             previous, same_name));
  sf.push_back(chosen(
      {JAM_SUBJECT, 0, field_text(header.subject, sizeof header.subject)},
      previous, same_name));
  for (uint16_t id : {JAM_MSGID, JAM_REPLYID, JAM_PID}) {
    for (const JamSubfield& s : c.ids) {
      if (s.lo_id == id) sf.push_back(s);
    }
  }
  sf.insert(sf.end(), c.kludges.begin(), c.kludges.end());
  for (JamSubfield& s : c.foot) {
    sf.push_back(chosen(std::move(s), previous, same_foot_line));
  }
  for (JamSubfield& s : previous.unshown()) sf.push_back(std::move(s));

  // The CRCs of the first MSGID and REPLYID; a stored CRC of the same
  // string stays, whichever way the program that wrote it computed it.
  auto crc_of = [&](uint16_t id, uint32_t stored) {
    const JamSubfield* s = first_of(sf, id);
    if (s == nullptr) return JAM_NONE;
    const JamSubfield* old =
        context.previous ? first_of(context.previous->subfields, id) : nullptr;
    if (old != nullptr && old->data == s->data) return stored;
    return jam_crc32(s->data.data(), s->data.size());
  };
  out.header.msgid_crc = crc_of(JAM_MSGID, out.header.msgid_crc);
  out.header.reply_crc = crc_of(JAM_REPLYID, out.header.reply_crc);
  const JamSubfield* receiver = first_of(sf, JAM_RECEIVERNAME);
  out.to_crc = jam_crc32(receiver->data.data(), receiver->data.size());

  // A read puts the foot lines after a line end; the text stored ends in
  // the one it will show there, so that a rewrite finds the same text.
  const bool has_foot =
      std::any_of(sf.begin(), sf.end(), [](const JamSubfield& s) {
        return jam_is_foot_subfield(s);
      });
  if (has_foot && !body.empty() && body.back() != '\r') body += '\r';
  out.text = std::move(body);
  out.header.txt_len = static_cast<uint32_t>(out.text.size());
  return true;
}

// ---- read ------------------------------------------------------------------

void jam_header_to_interface(const JamRecord& record, MessageHeader& header) {
  // Every field's default is zero: cleared in place, not through a
  // temporary copied over it.
  static_assert(std::is_trivially_copyable_v<MessageHeader>);
  std::memset(static_cast<void*>(&header), 0, sizeof header);
  const std::vector<JamSubfield>& sf = record.subfields;
  const JamFixedHeader& h = record.header;
  header.attributes = jam_attribute_to_interface(effective_attribute(record));
  if (const JamSubfield* s = first_of(sf, JAM_SENDERNAME)) {
    copy_field(header.from, sizeof header.from, s->data);
  }
  if (const JamSubfield* s = first_of(sf, JAM_RECEIVERNAME)) {
    copy_field(header.to, sizeof header.to, s->data);
  }
  if (const JamSubfield* s = first_of(sf, JAM_SUBJECT)) {
    copy_field(header.subject, sizeof header.subject, s->data);
  }
  if (const JamSubfield* s = first_of(sf, JAM_OADDRESS)) {
    header.origin = address_of(s->data);
  }
  if (const JamSubfield* s = first_of(sf, JAM_DADDRESS)) {
    header.destination = address_of(s->data);
  }
  header.date_written = jam_date_to_stamp(h.date_written);
  header.date_arrived = h.date_processed != 0 && h.date_processed != h.date_written
                            ? jam_date_to_stamp(h.date_processed)
                            : header.date_written;
  jam_date_text(h.date_written, header.date_text);
  header.reply_to = h.reply_to;
  header.replies[0] = h.reply_1st;
}

namespace {

// False, with the reason, for a text no reader can show.
bool text_readable(uint32_t attribute, std::string& why) {
  if ((attribute & (JAM_MSG_COMPRESS | JAM_MSG_ENCRYPT)) == 0) return true;
  why = (attribute & JAM_MSG_COMPRESS) != 0
            ? "the text is compressed, which JAM does not define"
            : "the text is encrypted, which JAM does not define";
  return false;
}

// The text a read shows before the foot lines, with the kludge lines of
// its head taken into `head`. Nearly every stored text is shown as it
// stands (plain, CR line ends, no kludge at its head): it is then handed
// back as it is, and `room` is left alone.
std::string_view shown_text(uint32_t attribute, std::string_view stored,
                            std::string& room, std::string& head) {
  head.clear();
  const bool escaped = (attribute & JAM_MSG_ESCAPED) != 0;
  if (!escaped && (stored.empty() || stored[0] != SOH) &&
      stored.find('\n') == std::string_view::npos) {
    return stored;
  }
  room = jam_text_with_cr(escaped ? jam_unescape_text(stored)
                                  : std::string(stored));
  jam_take_head_kludges(room, head);
  return room;
}

// The control information a read shows, into `control`: the subfields'
// entries, the FLAGS of bits alone, the kludge lines of the text's head,
// and an INTL made from the addresses where none of them is one.
void control_of(const JamRecord& record, std::string_view head,
                const MessageHeader& header, std::string& control) {
  control.clear();
  bool has_intl = false;
  auto taken = [&](size_t from) {
    if (!has_intl) {
      has_intl = keyword_is(keyword_of(std::string_view(control).substr(from)),
                            "INTL");
    }
  };
  std::string flag_options = jam_flags_of_bits(effective_attribute(record));
  for (const JamSubfield& s : record.subfields) {
    // Names and addresses, most of a record, show as no control line.
    if (s.hi_id != 0 || is_named_once(s.lo_id)) continue;
    control += SOH;
    const size_t from = control.size();
    if (!append_control_entry(s, &flag_options, control)) {
      control.pop_back();
    } else if (s.lo_id == JAM_FTSKLUDGE) {
      taken(from);  // the one kind whose line may be an INTL
    }
  }
  if (!flag_options.empty()) {
    control += SOH;
    control += "FLAGS ";
    control += flag_options;
  }
  if (!head.empty()) {
    for (std::string_view e : entries_of(head)) {
      const std::string_view entry = trim(e);
      if (entry.empty()) continue;
      control += SOH;
      const size_t from = control.size();
      control += entry;
      taken(from);
    }
  }
  const NodeAddress& o = header.origin;
  const NodeAddress& d = header.destination;
  if (!has_intl && o.zone != 0 && d.zone != 0 && o.zone != d.zone) {
    char intl[64];
    std::snprintf(intl, sizeof intl, "%cINTL %u:%u/%u %u:%u/%u", SOH,
                  unsigned{d.zone}, unsigned{d.net}, unsigned{d.node},
                  unsigned{o.zone}, unsigned{o.net}, unsigned{o.node});
    control.insert(0, intl);
  }
}

}  // namespace

bool jam_message_to_interface(const JamRecord& record,
                              std::string_view stored_text,
                              JamInterfaceMessage& out, std::string& why) {
  out = JamInterfaceMessage();
  const uint32_t attribute = record.header.attribute;
  if (!text_readable(attribute, why)) return false;
  jam_header_to_interface(record, out.header);
  // The text first: the kludge lines other programs leave at its head
  // follow the subfields' entries, and an INTL among them is not made twice.
  std::string room, head;
  const std::string_view text = shown_text(attribute, stored_text, room, head);
  control_of(record, head, out.header, out.control);
  const std::string foot = jam_foot_lines(record.subfields);
  out.text.reserve(text.size() + 1 + foot.size());
  out.text.assign(text);
  if (!foot.empty() && !text.empty() && text.back() != '\r') out.text += '\r';
  out.text += foot;
  return true;
}

bool jam_header_read_to_interface(const JamRecord& record,
                                  std::string_view stored_text,
                                  MessageHeader& header, std::string& control,
                                  uint32_t& text_length, std::string& why) {
  const uint32_t attribute = record.header.attribute;
  if (!text_readable(attribute, why)) return false;
  jam_header_to_interface(record, header);
  std::string room, head;
  const std::string_view text = shown_text(attribute, stored_text, room, head);
  control_of(record, head, header, control);
  const size_t foot = jam_foot_lines_size(record.subfields);
  const bool cr = foot != 0 && !text.empty() && text.back() != '\r';
  text_length = static_cast<uint32_t>(text.size() + (cr ? 1 : 0) + foot);
  return true;
}

}  // namespace quillet
