// Field-by-field coding and checking of the JAM records; layouts in
// jam_format.h.
#include "jam/jam_format.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "msgbase/coding.h"

namespace quillet {

// Looks at the LoID alone. An id that is not listed gives 0, which no listed id returns, so a
// caller can tell the two cases apart.
uint32_t jam_subfield_limit(uint16_t lo_id) {
  switch (lo_id) {
    case JAM_OADDRESS:
    case JAM_DADDRESS:
    case JAM_SENDERNAME:
    case JAM_RECEIVERNAME:
    case JAM_MSGID:
    case JAM_REPLYID:
    case JAM_SUBJECT:
      return 100;
    case JAM_PID:
      return 40;
    case JAM_FTSKLUDGE:
      return 255;
    default:
      return 0;
  }
}

// ---- names -----------------------------------------------------------------

const char* jam_suffix(JamFile file) {
  // There is no default case, so a compiler that warns of unhandled enumerators points here when
  // one is added. The return after the switch serves only a value outside the four.
  switch (file) {
    case JamFile::HEADERS: return ".jhr";
    case JamFile::TEXTS: return ".jdt";
    case JamFile::INDEX: return ".jdx";
    case JamFile::LASTREAD: return ".jlr";
  }
  return ".jhr";
}

// Appends without looking at what base ends in, so base must come without a suffix: "area.jhr"
// would become "area.jhr.jhr". For a full .jhr path there is jam_companion_name.
std::string jam_file_name(std::string_view base, JamFile file) {
  std::string name(base);
  name += jam_suffix(file);
  return name;
}

namespace {

char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// Swaps the suffix letter by letter and keeps the case of each, which matters where file names are
// case-sensitive: "AREA.JHR" gives "AREA.JDT" for the texts, "Area.Jhr" gives "Area.Jdt". A path
// that does not end in .jhr in some case gets the wanted suffix appended in lower case.
std::string jam_companion_name(std::string_view jhr_path, JamFile file) {
  // Length of the suffix with its dot. The four suffixes are equally long, which lets the loops
  // below replace characters in place.
  constexpr size_t SUFFIX = 4;
  const char* wanted = jam_suffix(file);
  const char* jhr = jam_suffix(JamFile::HEADERS);
  // A path shorter than the suffix skips the loop, where size() - SUFFIX would wrap around.
  bool is_jhr = jhr_path.size() >= SUFFIX;
  for (size_t k = 0; is_jhr && k < SUFFIX; ++k) {
    is_jhr = lower_ascii(jhr_path[jhr_path.size() - SUFFIX + k]) == jhr[k];
  }
  if (!is_jhr) return std::string(jhr_path) + wanted;
  std::string name(jhr_path);
  // Starts at 1 because the dot is the same in both suffixes.
  for (size_t k = 1; k < SUFFIX; ++k) {
    char& c = name[name.size() - SUFFIX + k];
    const bool upper = c >= 'A' && c <= 'Z';
    // The shift to upper case relies on jam_suffix giving lower-case letters after the dot.
    c = upper ? static_cast<char>(wanted[k] - 'a' + 'A') : wanted[k];
  }
  return name;
}

// ---- records ---------------------------------------------------------------

void encode_jam_area_header(const JamAreaHeader& h,
                            uint8_t image[JAM_AREA_HEADER_SIZE]) {
  // Each field goes to its own offset instead of the struct being copied whole, so padding and
  // member order in memory do not reach the file. A field added here needs its counterpart in the
  // decoder.
  put_u32(image + JAM_AREA_SIGNATURE, h.signature);
  put_u32(image + JAM_AREA_DATE_CREATED, h.date_created);
  put_u32(image + JAM_AREA_MOD_COUNTER, h.mod_counter);
  put_u32(image + JAM_AREA_ACTIVE_MSGS, h.active_msgs);
  put_u32(image + JAM_AREA_PASSWORD_CRC, h.password_crc);
  put_u32(image + JAM_AREA_BASE_MSG_NUM, h.base_msg_num);
  // The reserved bytes are carried along, so an area header that is decoded and encoded again
  // keeps what it held there.
  std::memcpy(image + JAM_AREA_RESERVED, h.reserved.data(),
              JAM_AREA_RESERVED_SIZE);
}

// Takes the bytes as they come and cannot fail; whether they are an area header is for
// check_jam_area_header to say. The image must hold the full JAM_AREA_HEADER_SIZE bytes, since the
// array bound in the parameter is not enforced by the language.
void decode_jam_area_header(const uint8_t image[JAM_AREA_HEADER_SIZE],
                            JamAreaHeader& h) {
  h.signature = get_u32(image + JAM_AREA_SIGNATURE);
  h.date_created = get_u32(image + JAM_AREA_DATE_CREATED);
  h.mod_counter = get_u32(image + JAM_AREA_MOD_COUNTER);
  h.active_msgs = get_u32(image + JAM_AREA_ACTIVE_MSGS);
  h.password_crc = get_u32(image + JAM_AREA_PASSWORD_CRC);
  h.base_msg_num = get_u32(image + JAM_AREA_BASE_MSG_NUM);
  std::memcpy(h.reserved.data(), image + JAM_AREA_RESERVED,
              JAM_AREA_RESERVED_SIZE);
}

// Writes the fields as given, subfield_len included. To get a length that agrees with the
// subfields, go through encode_jam_header_record, which sets it first.
void encode_jam_fixed_header(const JamFixedHeader& h,
                             uint8_t image[JAM_FIXED_HEADER_SIZE]) {
  put_u32(image + JAM_HDR_SIGNATURE, h.signature);
  put_u16(image + JAM_HDR_REVISION, h.revision);
  put_u16(image + JAM_HDR_RESERVED_WORD, h.reserved_word);
  put_u32(image + JAM_HDR_SUBFIELD_LEN, h.subfield_len);
  put_u32(image + JAM_HDR_TIMES_READ, h.times_read);
  put_u32(image + JAM_HDR_MSGID_CRC, h.msgid_crc);
  put_u32(image + JAM_HDR_REPLY_CRC, h.reply_crc);
  put_u32(image + JAM_HDR_REPLY_TO, h.reply_to);
  put_u32(image + JAM_HDR_REPLY_1ST, h.reply_1st);
  put_u32(image + JAM_HDR_REPLY_NEXT, h.reply_next);
  put_u32(image + JAM_HDR_DATE_WRITTEN, h.date_written);
  put_u32(image + JAM_HDR_DATE_RECEIVED, h.date_received);
  put_u32(image + JAM_HDR_DATE_PROCESSED, h.date_processed);
  put_u32(image + JAM_HDR_MESSAGE_NUMBER, h.message_number);
  put_u32(image + JAM_HDR_ATTRIBUTE, h.attribute);
  put_u32(image + JAM_HDR_ATTRIBUTE2, h.attribute2);
  put_u32(image + JAM_HDR_TXT_OFFSET, h.txt_offset);
  put_u32(image + JAM_HDR_TXT_LEN, h.txt_len);
  put_u32(image + JAM_HDR_PASSWORD_CRC, h.password_crc);
  put_u32(image + JAM_HDR_COST, h.cost);
}

// Checks nothing: foreign bytes simply become odd numbers. Lengths and offsets from here may be
// used only after check_jam_fixed_header has compared them with the file sizes.
void decode_jam_fixed_header(const uint8_t image[JAM_FIXED_HEADER_SIZE],
                             JamFixedHeader& h) {
  h.signature = get_u32(image + JAM_HDR_SIGNATURE);
  h.revision = get_u16(image + JAM_HDR_REVISION);
  h.reserved_word = get_u16(image + JAM_HDR_RESERVED_WORD);
  h.subfield_len = get_u32(image + JAM_HDR_SUBFIELD_LEN);
  h.times_read = get_u32(image + JAM_HDR_TIMES_READ);
  h.msgid_crc = get_u32(image + JAM_HDR_MSGID_CRC);
  h.reply_crc = get_u32(image + JAM_HDR_REPLY_CRC);
  h.reply_to = get_u32(image + JAM_HDR_REPLY_TO);
  h.reply_1st = get_u32(image + JAM_HDR_REPLY_1ST);
  h.reply_next = get_u32(image + JAM_HDR_REPLY_NEXT);
  h.date_written = get_u32(image + JAM_HDR_DATE_WRITTEN);
  h.date_received = get_u32(image + JAM_HDR_DATE_RECEIVED);
  h.date_processed = get_u32(image + JAM_HDR_DATE_PROCESSED);
  h.message_number = get_u32(image + JAM_HDR_MESSAGE_NUMBER);
  h.attribute = get_u32(image + JAM_HDR_ATTRIBUTE);
  h.attribute2 = get_u32(image + JAM_HDR_ATTRIBUTE2);
  h.txt_offset = get_u32(image + JAM_HDR_TXT_OFFSET);
  h.txt_len = get_u32(image + JAM_HDR_TXT_LEN);
  h.password_crc = get_u32(image + JAM_HDR_PASSWORD_CRC);
  h.cost = get_u32(image + JAM_HDR_COST);
}

void encode_jam_index_record(const JamIndexRecord& r,
                             uint8_t image[JAM_INDEX_RECORD_SIZE]) {
  put_u32(image + JAM_INDEX_TO_CRC, r.to_crc);
  put_u32(image + JAM_INDEX_HDR_OFFSET, r.hdr_offset);
}

// The offset comes back unchecked; check_jam_header_offset tells whether a header can lie there.
void decode_jam_index_record(const uint8_t image[JAM_INDEX_RECORD_SIZE],
                             JamIndexRecord& r) {
  r.to_crc = get_u32(image + JAM_INDEX_TO_CRC);
  r.hdr_offset = get_u32(image + JAM_INDEX_HDR_OFFSET);
}

void encode_jam_lastread(const JamLastread& r,
                         uint8_t image[JAM_LASTREAD_SIZE]) {
  put_u32(image + JAM_LASTREAD_USER_CRC, r.user_crc);
  put_u32(image + JAM_LASTREAD_USER_ID, r.user_id);
  put_u32(image + JAM_LASTREAD_LAST_READ, r.last_read_msg);
  put_u32(image + JAM_LASTREAD_HIGH_READ, r.high_read_msg);
}

// Reads the fields from the same offsets as encode_jam_lastread writes them; the two must change
// together.
void decode_jam_lastread(const uint8_t image[JAM_LASTREAD_SIZE],
                         JamLastread& r) {
  r.user_crc = get_u32(image + JAM_LASTREAD_USER_CRC);
  r.user_id = get_u32(image + JAM_LASTREAD_USER_ID);
  r.last_read_msg = get_u32(image + JAM_LASTREAD_LAST_READ);
  r.high_read_msg = get_u32(image + JAM_LASTREAD_HIGH_READ);
}

// Adds up heads and data in 64 bits, so that a total too large for the 32-bit length field shows
// as such in encode_jam_header_record instead of wrapping to a small one. Subfields of 10 and 0
// data bytes take 8 + 10 + 8 = 26.
uint64_t jam_subfields_size(const std::vector<JamSubfield>& subfields) {
  uint64_t total = 0;
  for (const JamSubfield& s : subfields) {
    total += JAM_SUBFIELD_HEAD_SIZE + s.data.size();
  }
  return total;
}

// Puts the subfields one after the other in the order given, with no padding or terminator; only
// the length in each head tells where the next begins. Data longer than 32 bits can count would
// get a cut length here, so the total has to be checked before, as encode_jam_header_record does.
std::string encode_jam_subfields(const std::vector<JamSubfield>& subfields) {
  std::string bytes;
  bytes.reserve(jam_subfields_size(subfields));
  for (const JamSubfield& s : subfields) {
    uint8_t head[JAM_SUBFIELD_HEAD_SIZE];
    put_u16(head + JAM_SUBFIELD_LO_ID, s.lo_id);
    put_u16(head + JAM_SUBFIELD_HI_ID, s.hi_id);
    put_u32(head + JAM_SUBFIELD_DAT_LEN, static_cast<uint32_t>(s.data.size()));
    bytes.append(reinterpret_cast<const char*>(head), sizeof head);
    bytes += s.data;
  }
  return bytes;
}

// Builds fixed header and subfields as one run of bytes. The caller's subfield_len is ignored and
// replaced by the real length; a record too long for 32-bit offsets gives nullopt.
std::optional<std::string> encode_jam_header_record(
    const JamFixedHeader& header, const std::vector<JamSubfield>& subfields) {
  const uint64_t length = jam_subfields_size(subfields);
  // The record's own end must be an offset too.
  if (length > std::numeric_limits<uint32_t>::max() - JAM_FIXED_HEADER_SIZE) {
    return std::nullopt;
  }
  // Works on a copy, so the caller's header keeps its own subfield_len.
  JamFixedHeader fixed = header;
  fixed.subfield_len = static_cast<uint32_t>(length);
  uint8_t image[JAM_FIXED_HEADER_SIZE];
  encode_jam_fixed_header(fixed, image);
  std::string record(reinterpret_cast<const char*>(image), sizeof image);
  record += encode_jam_subfields(subfields);
  return record;
}

// ---- numbers ---------------------------------------------------------------

std::optional<uint64_t> jam_index_position(uint32_t base_msg_num,
                                           uint32_t number,
                                           uint64_t jdx_size) {
  // Must come before the subtraction, which would otherwise wrap to a huge position.
  if (number < base_msg_num) return std::nullopt;
  const uint64_t position = uint64_t{number} - base_msg_num;
  // With a base of 1 and five index records, number 5 gives position 4, and number 6 gives
  // nullopt.
  if (position >= jam_index_records(jdx_size)) return std::nullopt;
  return position;
}

// ---- checks ----------------------------------------------------------------

bool jam_problems_fatal(const JamProblems& problems) {
  // One fatal fault decides, wherever it stands in the list; an empty list is not fatal.
  for (const JamProblem& p : problems) {
    if (jam_fault_is_fatal(p.fault)) return true;
  }
  return false;
}

namespace {

// The text takes at most 11 bytes with its terminator: "0x", eight digits and the null.
std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

// Opens the messages about one message header, so that a report names the place in the .jhr file.
std::string at(uint64_t hdr_offset) {
  return "header at offset " + std::to_string(hdr_offset) + ": ";
}

}  // namespace

// The checks run from the outside in: size, signature, then contents. The first two return at
// once, because the fields after them mean nothing when they fail.
JamProblems check_jam_area_header(const JamAreaHeader& header,
                                  uint64_t jhr_size) {
  JamProblems problems;
  // The header argument is not looked at in this case, since a short file cannot have filled it.
  if (jhr_size < JAM_AREA_HEADER_SIZE) {
    problems.push_back(
        {JamFault::AREA_HEADER_SHORT,
         "the .jhr file holds " + std::to_string(jhr_size) +
             " bytes, less than the 1024 of a JAM area header"});
    return problems;
  }
  if (header.signature != JAM_SIGNATURE) {
    problems.push_back({JamFault::AREA_SIGNATURE,
                        "the .jhr file does not start with the JAM signature "
                        "(found " + hex(header.signature) + ")"});
    return problems;
  }
  if (header.base_msg_num == 0) {
    problems.push_back({JamFault::BASE_MSG_NUM,
                        "the area header's BaseMsgNum is 0; message numbers "
                        "start at 1"});
  }
  return problems;
}

// Covers the fixed part only; how far the subfields reach is known after decoding, and
// check_jam_fixed_header checks that. The lowest offset accepted is 1024, and it needs a file of
// at least 1100 bytes.
std::optional<JamProblem> check_jam_header_offset(uint64_t hdr_offset,
                                                  uint64_t jhr_size) {
  if (hdr_offset < JAM_AREA_HEADER_SIZE) {
    return JamProblem{JamFault::HEADER_OFFSET,
                      at(hdr_offset) + "lies inside the 1024-byte area header"};
  }
  // A header that ends exactly at the end of the file is accepted.
  if (hdr_offset + JAM_FIXED_HEADER_SIZE > jhr_size) {
    return JamProblem{JamFault::HEADER_OFFSET,
                      at(hdr_offset) + "its 76 bytes reach past the end of "
                      ".jhr (" + std::to_string(jhr_size) + " bytes)"};
  }
  return std::nullopt;
}

// A wrong signature or revision ends the checks with that one problem. The later checks do not
// depend on each other and add up, so one header can bring as many as three.
JamProblems check_jam_fixed_header(const JamFixedHeader& h,
                                   uint64_t hdr_offset,
                                   std::optional<uint32_t> number,
                                   const JamFileSizes& sizes) {
  JamProblems problems;
  if (h.signature != JAM_SIGNATURE) {
    problems.push_back({JamFault::HEADER_SIGNATURE,
                        at(hdr_offset) + "no JAM signature (found " +
                            hex(h.signature) + ")"});
    return problems;
  }
  // Under another revision the offsets used for decoding need not hold, so the remaining fields
  // are not judged.
  if (h.revision != JAM_REVISION) {
    problems.push_back({JamFault::REVISION,
                        at(hdr_offset) + "revision " +
                            std::to_string(h.revision) +
                            ", a layout other than revision 1"});
    return problems;
  }
  // Without a number from the caller there is nothing to compare, and the check is left out.
  if (number && h.message_number != *number) {
    problems.push_back({JamFault::MESSAGE_NUMBER,
                        at(hdr_offset) + "MessageNumber " +
                            std::to_string(h.message_number) +
                            " where the index gives " +
                            std::to_string(*number)});
  }
  // Summed in 64 bits, so a SubfieldLen near the 32-bit limit cannot wrap back into the file. At
  // offset 1024 with SubfieldLen 100 the record ends at 1200: a file of 1200 bytes passes, one of
  // 1199 does not.
  const uint64_t record_end =
      hdr_offset + JAM_FIXED_HEADER_SIZE + uint64_t{h.subfield_len};
  if (record_end > sizes.jhr) {
    problems.push_back({JamFault::SUBFIELDS_OUTSIDE,
                        at(hdr_offset) + "SubfieldLen " +
                            std::to_string(h.subfield_len) +
                            " reaches past the end of .jhr (" +
                            std::to_string(sizes.jhr) + " bytes)"});
  }
  // An empty text reads no bytes, so its offset is not checked and may point anywhere. Both
  // operands are widened before the sum, for the same reason as above.
  if (h.txt_len != 0 &&
      uint64_t{h.txt_offset} + uint64_t{h.txt_len} > sizes.jdt) {
    problems.push_back({JamFault::TEXT_OUTSIDE,
                        at(hdr_offset) + "text of " +
                            std::to_string(h.txt_len) + " bytes at " +
                            std::to_string(h.txt_offset) +
                            " reaches past the end of .jdt (" +
                            std::to_string(sizes.jdt) + " bytes)"});
  }
  return problems;
}

namespace {

// Walks the subfields as decode_jam_subfields says, handing each one's
// head and data to `found` (null: only the walk's checks).
template <typename Found>
std::optional<JamProblem> walk_jam_subfields(const uint8_t* bytes,
                                             size_t subfield_len,
                                             Found&& found) {
  size_t pos = 0;
  // A length of 0 is a valid empty list: found is not called and no problem is returned.
  while (pos < subfield_len) {
    const size_t left = subfield_len - pos;
    // Between 1 and 7 bytes are left, too few for a head; this must be settled before the length
    // is read from it.
    if (left < JAM_SUBFIELD_HEAD_SIZE) {
      return JamProblem{JamFault::SUBFIELD_LEN,
                        "SubfieldLen " + std::to_string(subfield_len) +
                            " ends inside the head of the subfield at " +
                            std::to_string(pos)};
    }
    const uint8_t* head = bytes + pos;
    const uint32_t dat_len = get_u32(head + JAM_SUBFIELD_DAT_LEN);
    // Compares with the space left instead of adding to pos, so a huge length cannot overflow the
    // sum. With SubfieldLen 20 the first subfield may hold 12 bytes; 13 is a problem.
    if (dat_len > left - JAM_SUBFIELD_HEAD_SIZE) {
      return JamProblem{JamFault::SUBFIELD_LEN,
                        "the subfield at " + std::to_string(pos) + " holds " +
                            std::to_string(dat_len) +
                            " bytes, more than the " +
                            std::to_string(left - JAM_SUBFIELD_HEAD_SIZE) +
                            " that SubfieldLen " +
                            std::to_string(subfield_len) + " leaves"};
    }
    // The view points into the caller's bytes, so found has to copy what it wants to keep. The
    // subfields ahead of a bad one have been handed over by the time the problem is returned.
    found(get_u16(head + JAM_SUBFIELD_LO_ID), get_u16(head + JAM_SUBFIELD_HI_ID),
          std::string_view(reinterpret_cast<const char*>(head + JAM_SUBFIELD_HEAD_SIZE),
                           dat_len));
    // Moves on by at least the head's size, so the loop ends even over subfields without data, and
    // the check above keeps pos from passing subfield_len.
    pos += JAM_SUBFIELD_HEAD_SIZE + dat_len;
  }
  return std::nullopt;
}

}  // namespace

// Appends to what out already holds; a caller that reuses the vector must clear it first or use
// decode_jam_subfields_over. After a problem, out keeps the subfields read before it. bytes must
// hold subfield_len readable bytes.
std::optional<JamProblem> decode_jam_subfields(const uint8_t* bytes,
                                               size_t subfield_len,
                                               std::vector<JamSubfield>& out) {
  // A message has some six subfields: room for them at once.
  out.reserve(out.size() + 8);
  return walk_jam_subfields(
      bytes, subfield_len,
      [&](uint16_t lo_id, uint16_t hi_id, std::string_view data) {
        out.push_back(JamSubfield{lo_id, hi_id, std::string(data)});
      });
}

// Overwrites the entries in out instead of adding to them, so their strings can reuse the room
// they have when many messages are decoded into one vector.
std::optional<JamProblem> decode_jam_subfields_over(
    const uint8_t* bytes, size_t subfield_len, std::vector<JamSubfield>& out) {
  size_t count = 0;
  std::optional<JamProblem> problem = walk_jam_subfields(
      bytes, subfield_len,
      [&](uint16_t lo_id, uint16_t hi_id, std::string_view data) {
        if (count == out.size()) out.emplace_back();
        // Taken after the vector has grown, since growing can move the elements and leave an
        // earlier reference dangling.
        JamSubfield& s = out[count++];
        s.lo_id = lo_id;
        s.hi_id = hi_id;
        s.data.assign(data);
      });
  // Cuts off entries from an earlier, longer message: six before and four now leave four. It runs
  // after a problem too, so only the subfields ahead of the fault remain.
  out.resize(count);
  return problem;
}

// record points at the header's own first byte, not at the start of the file, while the sizes and
// hdr_offset describe the file and serve the checks and messages. The fixed header must be
// readable there, and so must the subfields whenever SubfieldLen keeps them inside jhr_size.
// header is filled in even when problems are returned.
JamProblems check_jam_header_record(const uint8_t* record, uint64_t jhr_size,
                                    uint64_t hdr_offset,
                                    std::optional<uint32_t> number,
                                    uint64_t jdt_size, JamFixedHeader& header,
                                    std::vector<JamSubfield>* subfields) {
  decode_jam_fixed_header(record, header);
  JamProblems problems = check_jam_fixed_header(
      header, hdr_offset, number, JamFileSizes{jhr_size, jdt_size});
  // A wrong message number or a text outside .jdt does not stop here, as neither affects where the
  // subfields lie.
  for (const JamProblem& p : problems) {
    // The subfields are walked only where they lie inside the file and
    // the layout is the one known.
    if (p.fault == JamFault::SUBFIELDS_OUTSIDE ||
        p.fault == JamFault::REVISION ||
        p.fault == JamFault::HEADER_SIGNATURE) {
      return problems;
    }
  }
  const uint8_t* first = record + JAM_FIXED_HEADER_SIZE;
  // A null subfields runs the same walk with a callback that does nothing, so the faults found are
  // the same but no data is copied.
  if (auto walk =
          subfields != nullptr
              ? decode_jam_subfields(first, header.subfield_len, *subfields)
              : walk_jam_subfields(first, header.subfield_len,
                                   [](uint16_t, uint16_t, std::string_view) {})) {
    // The walk counts positions from the first subfield and knows no file offset, so the header's
    // place is put in front of its message.
    walk->message = at(hdr_offset) + walk->message;
    problems.push_back(std::move(*walk));
  }
  return problems;
}

// Takes the .jhr image from its start and finds the record in it by hdr_offset.
JamProblems decode_jam_header_record(const uint8_t* jhr, uint64_t jhr_size,
                                     uint64_t hdr_offset,
                                     std::optional<uint32_t> number,
                                     uint64_t jdt_size, JamRecord& record) {
  // Emptied first because the subfields are appended: a reused record would otherwise keep those
  // of the message before.
  record = JamRecord();
  // Has to pass before jhr + hdr_offset is formed and read; when it fails, the record stays empty
  // and this is the only problem returned.
  if (auto place = check_jam_header_offset(hdr_offset, jhr_size)) {
    return {*place};
  }
  return check_jam_header_record(jhr + hdr_offset, jhr_size, hdr_offset, number,
                                 jdt_size, record.header, &record.subfields);
}

}  // namespace quillet
