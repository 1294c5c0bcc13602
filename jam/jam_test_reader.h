// A JAM area reader for tests, written from the format description alone and
// sharing no code with the store: it is the oracle that the store's areas are
// judged by, so a fault in the store's decoding cannot hide itself here.
//
// read_jam_test_area(base) reads the four files of an area (base path without
// extension; names matched without regard to case) into plain structs: the
// area header, one entry per .jdx record (index record, fixed header,
// subfields in stored order, text bytes), the header records found by a
// sequential scan of .jhr, and the lastread records. On the way it walks the
// reading checklist of the format (header size and signature, index position,
// header offset and signature, revision 1, MessageNumber, subfields inside
// SubfieldLen, text inside .jdt) and the rules a writer must keep; every
// breach is a line in `problems`. CRC disagreements are only `notes`: other
// software writes CRCs that match neither variant, so a CRC is a hint and
// never damage. The reader never reads outside what it has read from disk.
//
// Layouts (little-endian, no padding):
//   .jhr  0: area header, 1024 bytes
//           0 Signature "JAM\0"   4 DateCreated   8 ModCounter  12 ActiveMsgs
//          16 PasswordCRC        20 BaseMsgNum   24 Reserved[1000]
//         1024: header records, each 76 fixed bytes then SubfieldLen bytes
//           0 Signature   4 Revision(u16)  6 ReservedWord(u16)  8 SubfieldLen
//          12 TimesRead  16 MsgIdCRC  20 ReplyCRC  24 ReplyTo  28 Reply1st
//          32 ReplyNext  36 DateWritten  40 DateReceived  44 DateProcessed
//          48 MessageNumber  52 Attribute  56 Attribute2  60 TxtOffset
//          64 TxtLen  68 PasswordCRC  72 Cost
//         subfield: 0 LoID(u16)  2 HiID(u16)  4 DatLen  8 data[DatLen]
//   .jdt  texts, concatenated
//   .jdx  8-byte records: 0 ToCRC  4 HdrOffset; record i is BaseMsgNum + i
//   .jlr  16-byte records: 0 UserCRC  4 UserID  8 LastReadMsg  12 HighReadMsg
#ifndef QUILLET_JAM_JAM_TEST_READER_H_
#define QUILLET_JAM_JAM_TEST_READER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quillet::testing {

namespace jam_test {

constexpr uint32_t SIGNATURE = 0x004D414A;  // bytes 4A 41 4D 00
constexpr uint32_t AREA_HEADER_SIZE = 1024;
constexpr uint32_t FIXED_HEADER_SIZE = 76;
constexpr uint32_t SUBFIELD_HEAD_SIZE = 8;
constexpr uint32_t INDEX_RECORD_SIZE = 8;
constexpr uint32_t LASTREAD_RECORD_SIZE = 16;
constexpr uint16_t CURRENT_REVISION = 1;
constexpr uint32_t NONE = 0xFFFFFFFF;  // empty .jdx slot, deleted .jlr record

// Subfield LoIDs.
constexpr uint16_t OADDRESS = 0;
constexpr uint16_t DADDRESS = 1;
constexpr uint16_t SENDERNAME = 2;
constexpr uint16_t RECEIVERNAME = 3;
constexpr uint16_t MSGID = 4;
constexpr uint16_t REPLYID = 5;
constexpr uint16_t SUBJECT = 6;
constexpr uint16_t PID = 7;
constexpr uint16_t TRACE = 8;
constexpr uint16_t ENCLOSEDFILE = 9;
constexpr uint16_t ENCLOSEDFILEWALIAS = 10;
constexpr uint16_t ENCLOSEDFREQ = 11;
constexpr uint16_t ENCLOSEDFILEWCARD = 12;
constexpr uint16_t ENCLOSEDINDIRECTFILE = 13;
constexpr uint16_t EMBINDAT = 1000;
constexpr uint16_t FTSKLUDGE = 2000;
constexpr uint16_t SEENBY2D = 2001;
constexpr uint16_t PATH2D = 2002;
constexpr uint16_t FLAGS = 2003;
constexpr uint16_t TZUTCINFO = 2004;

// Attribute bits.
constexpr uint32_t MSG_LOCAL = 0x00000001;
constexpr uint32_t MSG_INTRANSIT = 0x00000002;
constexpr uint32_t MSG_PRIVATE = 0x00000004;
constexpr uint32_t MSG_READ = 0x00000008;
constexpr uint32_t MSG_SENT = 0x00000010;
constexpr uint32_t MSG_KILLSENT = 0x00000020;
constexpr uint32_t MSG_ARCHIVESENT = 0x00000040;
constexpr uint32_t MSG_HOLD = 0x00000080;
constexpr uint32_t MSG_CRASH = 0x00000100;
constexpr uint32_t MSG_IMMEDIATE = 0x00000200;
constexpr uint32_t MSG_DIRECT = 0x00000400;
constexpr uint32_t MSG_GATE = 0x00000800;
constexpr uint32_t MSG_FILEREQUEST = 0x00001000;
constexpr uint32_t MSG_FILEATTACH = 0x00002000;
constexpr uint32_t MSG_TRUNCFILE = 0x00004000;
constexpr uint32_t MSG_KILLFILE = 0x00008000;
constexpr uint32_t MSG_RECEIPTREQ = 0x00010000;
constexpr uint32_t MSG_CONFIRMREQ = 0x00020000;
constexpr uint32_t MSG_ORPHAN = 0x00040000;
constexpr uint32_t MSG_ENCRYPT = 0x00080000;
constexpr uint32_t MSG_COMPRESS = 0x00100000;
constexpr uint32_t MSG_ESCAPED = 0x00200000;
constexpr uint32_t MSG_FPU = 0x00400000;
constexpr uint32_t MSG_TYPELOCAL = 0x00800000;
constexpr uint32_t MSG_TYPEECHO = 0x01000000;
constexpr uint32_t MSG_TYPENET = 0x02000000;
constexpr uint32_t MSG_UNDEFINED_BITS = 0x1C000000;
constexpr uint32_t MSG_NODISP = 0x20000000;
constexpr uint32_t MSG_LOCKED = 0x40000000;
constexpr uint32_t MSG_DELETED = 0x80000000;

inline const char* subfield_name(uint16_t lo_id) {
  switch (lo_id) {
    case OADDRESS: return "OADDRESS";
    case DADDRESS: return "DADDRESS";
    case SENDERNAME: return "SENDERNAME";
    case RECEIVERNAME: return "RECEIVERNAME";
    case MSGID: return "MSGID";
    case REPLYID: return "REPLYID";
    case SUBJECT: return "SUBJECT";
    case PID: return "PID";
    case TRACE: return "TRACE";
    case ENCLOSEDFILE: return "ENCLOSEDFILE";
    case ENCLOSEDFILEWALIAS: return "ENCLOSEDFILEWALIAS";
    case ENCLOSEDFREQ: return "ENCLOSEDFREQ";
    case ENCLOSEDFILEWCARD: return "ENCLOSEDFILEWCARD";
    case ENCLOSEDINDIRECTFILE: return "ENCLOSEDINDIRECTFILE";
    case EMBINDAT: return "EMBINDAT";
    case FTSKLUDGE: return "FTSKLUDGE";
    case SEENBY2D: return "SEENBY2D";
    case PATH2D: return "PATH2D";
    case FLAGS: return "FLAGS";
    case TZUTCINFO: return "TZUTCINFO";
    default: return nullptr;
  }
}

// The longest DatLen the format allows a writer, 0 for no limit.
inline uint32_t subfield_limit(uint16_t lo_id) {
  switch (lo_id) {
    case OADDRESS: case DADDRESS: case SENDERNAME: case RECEIVERNAME:
    case MSGID: case REPLYID: case SUBJECT:
      return 100;
    case PID: return 40;
    case FTSKLUDGE: return 255;
    default: return 0;
  }
}

}  // namespace jam_test

// CRC-32/JAMCRC of a string field: reflected polynomial 0xEDB88320, register
// seeded with all ones, no final complement, A-Z taken as a-z and every other
// byte as it is. Bit by bit on purpose: nothing here is shared with the store.
inline uint32_t jam_test_crc32(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    crc ^= c;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

struct JamTestAreaHeader {
  uint32_t signature = 0;
  uint32_t date_created = 0;
  uint32_t mod_counter = 0;
  uint32_t active_msgs = 0;
  uint32_t password_crc = 0;
  uint32_t base_msg_num = 0;
  std::string reserved;  // the 1000 reserved bytes as stored
};

struct JamTestIndexRecord {
  uint32_t to_crc = 0;
  uint32_t hdr_offset = 0;
};

// The 76-byte fixed part of a message header.
struct JamTestHeader {
  uint32_t signature = 0;
  uint16_t revision = 0;
  uint16_t reserved_word = 0;
  uint32_t subfield_len = 0;
  uint32_t times_read = 0;
  uint32_t msgid_crc = 0;
  uint32_t reply_crc = 0;
  uint32_t reply_to = 0;
  uint32_t reply_1st = 0;
  uint32_t reply_next = 0;
  uint32_t date_written = 0;
  uint32_t date_received = 0;
  uint32_t date_processed = 0;
  uint32_t message_number = 0;
  uint32_t attribute = 0;
  uint32_t attribute2 = 0;
  uint32_t txt_offset = 0;
  uint32_t txt_len = 0;
  uint32_t password_crc = 0;
  uint32_t cost = 0;
};

struct JamTestSubfield {
  uint16_t lo_id = 0;
  uint16_t hi_id = 0;
  std::string data;
};

// A header record of .jhr: where it starts, its fixed part, its subfields.
struct JamTestRecord {
  uint32_t offset = 0;
  JamTestHeader header;
  std::vector<JamTestSubfield> subfields;
};

// One .jdx record: the message number it stands for and what it leads to.
struct JamTestMessage {
  uint32_t number = 0;
  JamTestIndexRecord index;
  bool empty_slot = false;    // HdrOffset 0xFFFFFFFF: the number holds nothing
  bool header_read = false;   // a fixed part of revision 1 was read
  bool record_sound = false;  // header, subfields and text all inside the files
  JamTestHeader header;
  std::vector<JamTestSubfield> subfields;
  std::string text;  // the TxtLen bytes at TxtOffset, as stored

  bool deleted() const {
    return empty_slot ||
           (header_read && (header.attribute & jam_test::MSG_DELETED) != 0);
  }
  bool live() const { return header_read && !deleted(); }

  // Every subfield of that LoID, in stored order.
  std::vector<std::string> values(uint16_t lo_id) const {
    std::vector<std::string> found;
    for (const JamTestSubfield& s : subfields)
      if (s.lo_id == lo_id) found.push_back(s.data);
    return found;
  }
  // The first subfield of that LoID; readers use the first of repeated ones.
  std::optional<std::string> value(uint16_t lo_id) const {
    for (const JamTestSubfield& s : subfields)
      if (s.lo_id == lo_id) return s.data;
    return std::nullopt;
  }
  std::string value_or_empty(uint16_t lo_id) const {
    return value(lo_id).value_or(std::string());
  }
  std::optional<std::string> msgid() const { return value(jam_test::MSGID); }
  std::optional<std::string> reply() const { return value(jam_test::REPLYID); }
  std::optional<std::string> pid() const { return value(jam_test::PID); }
  std::optional<std::string> tzutc() const {
    return value(jam_test::TZUTCINFO);
  }
  std::vector<std::string> ftskludges() const {
    return values(jam_test::FTSKLUDGE);
  }
  // The value of the FTSKLUDGE line with that keyword ("CHRS" gives
  // "CP437 2" for "CHRS: CP437 2"), matched without regard to case.
  std::optional<std::string> kludge(std::string_view keyword) const;

  // The message's control information as kludge lines without the ^A, in
  // subfield order: "MSGID: ...", "REPLY: ...", "PID: ...", "TZUTC: ...",
  // "FLAGS ..." and every FTSKLUDGE line as stored.
  std::vector<std::string> control_lines() const;

  // The text with every line end (CR, CR LF or a lone LF) made one CR.
  std::string text_with_cr() const;
  // The text's lines without their line ends.
  std::vector<std::string> lines() const;
};

struct JamTestLastread {
  uint32_t user_crc = 0;
  uint32_t user_id = 0;
  uint32_t last_read_msg = 0;
  uint32_t high_read_msg = 0;
  bool deleted() const {
    return user_crc == jam_test::NONE && user_id == jam_test::NONE;
  }
};

struct JamTestArea {
  // The files found ("" for a file that is not there, read as empty).
  std::string jhr_path, jdt_path, jdx_path, jlr_path;
  uint64_t jhr_size = 0, jdt_size = 0, jdx_size = 0, jlr_size = 0;
  bool is_jam = false;  // a .jhr with an area header of the right signature
  JamTestAreaHeader header;
  std::vector<JamTestMessage> messages;  // one per whole .jdx record, in order
  std::vector<JamTestRecord> records;    // the .jhr records, in file order
  std::vector<JamTestLastread> lastread;
  std::vector<std::string> problems;  // violations of the format or our rules
  std::vector<std::string> notes;     // CRC mismatches and other hints

  // The entry of message `number`, or nullptr outside the index.
  const JamTestMessage* message(uint32_t number) const {
    if (number < header.base_msg_num) return nullptr;
    const uint64_t i = uint64_t{number} - header.base_msg_num;
    return i < messages.size() ? &messages[i] : nullptr;
  }
  // The messages that are there (neither empty slots nor deleted), by number.
  std::vector<const JamTestMessage*> live() const {
    std::vector<const JamTestMessage*> found;
    for (const JamTestMessage& m : messages)
      if (m.live()) found.push_back(&m);
    return found;
  }
  std::vector<uint32_t> live_numbers() const {
    std::vector<uint32_t> numbers;
    for (const JamTestMessage* m : live()) numbers.push_back(m->number);
    return numbers;
  }
  // The number the next message added will get.
  uint64_t next_number() const {
    return uint64_t{header.base_msg_num} + messages.size();
  }
  // The header records of that number that .jdx does not lead to: stale
  // copies left by a relocation, and deleted messages whose slot was blanked.
  std::vector<const JamTestRecord*> unindexed_records(uint32_t number) const;

  bool sound() const { return is_jam && problems.empty(); }
  // The problems and notes, one a line, for a test's failure message.
  std::string report() const {
    std::string text;
    for (const std::string& p : problems) text += "problem: " + p + "\n";
    for (const std::string& n : notes) text += "note: " + n + "\n";
    return text;
  }
};

inline JamTestArea read_jam_test_area(const std::string& base_path);

// ---- implementation ---------------------------------------------------------

namespace jam_test_detail {

inline uint16_t u16_at(const std::string& b, uint64_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}

inline uint32_t u32_at(const std::string& b, uint64_t at) {
  uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<uint8_t>(b[at + k]);
  return v;
}

inline std::string hex(uint32_t v) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", v);
  return buffer;
}

inline std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

inline bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

inline std::string keyword_of(std::string_view line) {
  const size_t end = line.find_first_of(": \t");
  return lower_ascii(std::string(line.substr(0, end)));
}

// The file of that extension beside `base`, matched without regard to case;
// an exact match of the name as given comes first.
struct FoundFile {
  std::string path;
  std::vector<std::string> candidates;
};

inline FoundFile find_area_file(const std::filesystem::path& base,
                                const std::string& extension,
                                std::vector<std::string>& problems) {
  namespace fs = std::filesystem;
  FoundFile found;
  const fs::path dir = base.has_parent_path() ? base.parent_path() : ".";
  const std::string wanted = base.filename().string() + "." + extension;
  std::error_code error;
  fs::directory_iterator it(dir, error);
  if (error) {
    problems.push_back("cannot list " + dir.string() + ": " + error.message());
    return found;
  }
  for (; it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (lower_ascii(name) == lower_ascii(wanted))
      found.candidates.push_back(name);
  }
  if (found.candidates.empty()) return found;
  std::sort(found.candidates.begin(), found.candidates.end());
  std::string upper = extension;
  for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
  std::string choice = found.candidates.front();
  for (const std::string& exact : {wanted, base.filename().string() + "." +
                                               upper}) {
    if (std::find(found.candidates.begin(), found.candidates.end(), exact) !=
        found.candidates.end()) {
      choice = exact;
      break;
    }
  }
  found.path = (dir / choice).string();
  return found;
}

inline bool read_whole(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in),
               std::istreambuf_iterator<char>());
  return !in.bad();
}

inline JamTestHeader decode_fixed(const std::string& jhr, uint64_t at) {
  JamTestHeader h;
  h.signature = u32_at(jhr, at + 0);
  h.revision = u16_at(jhr, at + 4);
  h.reserved_word = u16_at(jhr, at + 6);
  h.subfield_len = u32_at(jhr, at + 8);
  h.times_read = u32_at(jhr, at + 12);
  h.msgid_crc = u32_at(jhr, at + 16);
  h.reply_crc = u32_at(jhr, at + 20);
  h.reply_to = u32_at(jhr, at + 24);
  h.reply_1st = u32_at(jhr, at + 28);
  h.reply_next = u32_at(jhr, at + 32);
  h.date_written = u32_at(jhr, at + 36);
  h.date_received = u32_at(jhr, at + 40);
  h.date_processed = u32_at(jhr, at + 44);
  h.message_number = u32_at(jhr, at + 48);
  h.attribute = u32_at(jhr, at + 52);
  h.attribute2 = u32_at(jhr, at + 56);
  h.txt_offset = u32_at(jhr, at + 60);
  h.txt_len = u32_at(jhr, at + 64);
  h.password_crc = u32_at(jhr, at + 68);
  h.cost = u32_at(jhr, at + 72);
  return h;
}

// Decodes the record at `at`: "" when its fixed part and subfields lie
// inside .jhr and the subfields fill SubfieldLen exactly, else what is wrong.
inline std::string decode_record(const std::string& jhr, uint64_t at,
                                 JamTestRecord& record) {
  using namespace jam_test;
  record.offset = static_cast<uint32_t>(at);
  if (at < AREA_HEADER_SIZE)
    return "header offset " + std::to_string(at) + " is below " +
           std::to_string(AREA_HEADER_SIZE);
  if (at + FIXED_HEADER_SIZE > jhr.size())
    return "header at " + std::to_string(at) +
           ": the fixed part ends past the end of .jhr (" +
           std::to_string(jhr.size()) + " bytes)";
  record.header = decode_fixed(jhr, at);
  const JamTestHeader& h = record.header;
  if (h.signature != SIGNATURE)
    return "header at " + std::to_string(at) + " has signature " +
           hex(h.signature) + ", not JAM\\0";
  if (h.revision != CURRENT_REVISION)
    return "header at " + std::to_string(at) + " has revision " +
           std::to_string(h.revision) + "; only revision 1 has a known layout";
  const uint64_t start = at + FIXED_HEADER_SIZE;
  if (start + h.subfield_len > jhr.size())
    return "header at " + std::to_string(at) + ": SubfieldLen " +
           std::to_string(h.subfield_len) + " runs past the end of .jhr";
  uint64_t pos = 0;
  while (pos < h.subfield_len) {
    const size_t k = record.subfields.size();
    if (pos + SUBFIELD_HEAD_SIZE > h.subfield_len)
      return "header at " + std::to_string(at) + ": subfield " +
             std::to_string(k) + "'s head does not fit in SubfieldLen " +
             std::to_string(h.subfield_len);
    JamTestSubfield s;
    s.lo_id = u16_at(jhr, start + pos);
    s.hi_id = u16_at(jhr, start + pos + 2);
    const uint32_t length = u32_at(jhr, start + pos + 4);
    pos += SUBFIELD_HEAD_SIZE;
    if (pos + length > h.subfield_len)
      return "header at " + std::to_string(at) + ": subfield " +
             std::to_string(k) + " DatLen " + std::to_string(length) +
             " runs past SubfieldLen " + std::to_string(h.subfield_len);
    s.data = jhr.substr(start + pos, length);
    pos += length;
    record.subfields.push_back(std::move(s));
  }
  return "";
}

// Is `s` an address as the format writes it: zone:net/node, then .point
// unless the point is 0, then @domain when known?
inline bool is_jam_address(std::string_view s) {
  const size_t at = s.find('@');
  if (at != std::string_view::npos) {
    if (at + 1 == s.size()) return false;
    s = s.substr(0, at);
  }
  const size_t colon = s.find(':');
  const size_t slash = s.find('/');
  if (colon == std::string_view::npos || slash == std::string_view::npos ||
      slash < colon)
    return false;
  std::string_view node = s.substr(slash + 1);
  const size_t dot = node.find('.');
  if (dot != std::string_view::npos) {
    const std::string_view point = node.substr(dot + 1);
    if (!is_digits(point) || point.find_first_not_of('0') == point.npos)
      return false;
    node = node.substr(0, dot);
  }
  return is_digits(s.substr(0, colon)) &&
         is_digits(s.substr(colon + 1, slash - colon - 1)) && is_digits(node);
}

inline bool is_tzutc(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s.size() == 4 && is_digits(s);
}

// YYYYMMDDHHMMSS, each part in its range, then the system's address.
inline bool is_trace(std::string_view s) {
  if (s.size() <= 14 || !is_digits(s.substr(0, 14))) return false;
  auto part = [&](size_t at, size_t n) {
    return std::stoi(std::string(s.substr(at, n)));
  };
  const int year = part(0, 4), month = part(4, 2), day = part(6, 2);
  return year >= 1992 && month >= 1 && month <= 12 && day >= 1 && day <= 31 &&
         part(8, 2) <= 23 && part(10, 2) <= 59 && part(12, 2) <= 59;
}

// The rules for the subfields of one indexed message.
inline void check_subfields(const JamTestMessage& m,
                            std::vector<std::string>& problems,
                            std::vector<std::string>& notes) {
  using namespace jam_test;
  const std::string who = "message " + std::to_string(m.number) + ": ";
  std::map<uint16_t, int> count;
  for (size_t k = 0; k < m.subfields.size(); ++k) {
    const JamTestSubfield& s = m.subfields[k];
    const char* name = subfield_name(s.lo_id);
    const std::string what = "subfield " + std::to_string(k) + " (" +
                             (name ? name : std::to_string(s.lo_id)) + ") ";
    ++count[s.lo_id];
    if (s.hi_id != 0)
      notes.push_back(who + what + "has HiID " + std::to_string(s.hi_id));
    if (name == nullptr) notes.push_back(who + what + "has an undefined LoID");
    const uint32_t limit = subfield_limit(s.lo_id);
    if (limit != 0 && s.data.size() > limit)
      problems.push_back(who + what + "is " + std::to_string(s.data.size()) +
                         " bytes, over the limit of " + std::to_string(limit));
    switch (s.lo_id) {
      case OADDRESS:
      case DADDRESS:
        if (!is_jam_address(s.data))
          problems.push_back(who + what + "\"" + s.data +
                             "\" is not an address of the form "
                             "zone:net/node[.point][@domain]");
        break;
      case TZUTCINFO:
        if (!is_tzutc(s.data))
          problems.push_back(who + what + "\"" + s.data +
                             "\" is not an optional sign and 4 digits");
        break;
      case TRACE:
        if (!is_trace(s.data))
          problems.push_back(who + what + "\"" + s.data +
                             "\" is not YYYYMMDDHHMMSS and an address");
        break;
      default:
        break;
    }
    const bool trimmed_kind =
        s.lo_id == MSGID || s.lo_id == REPLYID || s.lo_id == PID ||
        (s.lo_id >= FTSKLUDGE && s.lo_id <= TZUTCINFO);
    if (trimmed_kind && !s.data.empty() &&
        (is_blank(s.data.front()) || is_blank(s.data.back()) ||
         s.data.front() == '\x01'))
      problems.push_back(who + what +
                         "keeps a ^A or white space at its ends");
    if (s.lo_id == FTSKLUDGE) {
      const std::string key = keyword_of(s.data);
      if (key == "intl" || key == "topt" || key == "fmpt")
        problems.push_back(who + what + "stores " + key +
                           ", which goes into OADDRESS/DADDRESS only");
      for (const char* own : {"msgid", "reply", "pid", "flags", "path",
                              "seen-by", "tzutc"})
        if (key == own)
          problems.push_back(who + what + "stores " + key +
                             ", which has a subfield of its own");
    }
  }
  for (uint16_t one : {SENDERNAME, RECEIVERNAME, SUBJECT})
    if (count[one] != 1)
      problems.push_back(who + "has " + std::to_string(count[one]) + " " +
                         subfield_name(one) + " subfields, not exactly one");
  const uint32_t attribute = m.header.attribute;
  const bool attaches = count[ENCLOSEDFILE] + count[ENCLOSEDFILEWCARD] +
                            count[ENCLOSEDFILEWALIAS] +
                            count[ENCLOSEDINDIRECTFILE] > 0;
  if (attaches && (attribute & MSG_FILEATTACH) == 0)
    problems.push_back(who + "names enclosed files without MSG_FILEATTACH");
  if (count[ENCLOSEDFREQ] > 0 && (attribute & MSG_FILEREQUEST) == 0)
    problems.push_back(who + "requests files without MSG_FILEREQUEST");
  if ((attribute & (MSG_TYPEECHO | MSG_TYPENET)) != 0 && count[OADDRESS] == 0)
    problems.push_back(who + "is networked mail without an OADDRESS");
  if ((attribute & MSG_TYPENET) != 0 && count[DADDRESS] == 0)
    problems.push_back(who + "is netmail without a DADDRESS");
}

inline void check_fixed_and_text(const JamTestMessage& m,
                                 std::vector<std::string>& problems,
                                 std::vector<std::string>& notes) {
  using namespace jam_test;
  const std::string who = "message " + std::to_string(m.number) + ": ";
  const JamTestHeader& h = m.header;
  if (h.reserved_word != 0)
    notes.push_back(who + "ReservedWord is " +
                    std::to_string(h.reserved_word));
  if ((h.attribute & MSG_UNDEFINED_BITS) != 0)
    notes.push_back(who + "Attribute has undefined bits " +
                    hex(h.attribute & MSG_UNDEFINED_BITS));
  if ((h.attribute & (MSG_ENCRYPT | MSG_COMPRESS | MSG_ESCAPED)) != 0)
    problems.push_back(who + "text is marked encrypted, compressed or "
                             "escaped, which is never written");
  const std::string& t = m.text;
  for (size_t at = 0; at < t.size();) {
    if (t.compare(at, 1, "\x01") == 0 || t.compare(at, 8, "SEEN-BY:") == 0)
      problems.push_back(who + "text holds a control line at byte " +
                         std::to_string(at) + " (it belongs in a subfield)");
    const size_t end = t.find_first_of("\r\n", at);
    if (end == std::string::npos) break;
    at = end + 1;
    if (t[end] == '\r' && at < t.size() && t[at] == '\n') ++at;
  }
  if (t.find('\n') != std::string::npos)
    notes.push_back(who + "text holds LF bytes (lines end in CR alone)");
}

inline void check_crcs(const JamTestMessage& m,
                       std::vector<std::string>& notes) {
  using namespace jam_test;
  const std::string who = "message " + std::to_string(m.number) + ": ";
  const auto expect = [&](const char* field, uint32_t stored,
                          const std::optional<std::string>& text,
                          const char* of) {
    const uint32_t crc = jam_test_crc32(text.value_or(std::string()));
    if (stored != crc)
      notes.push_back(who + field + " " + hex(stored) + " is not the CRC of " +
                      of + " (" + hex(crc) + ")");
  };
  expect("ToCRC", m.index.to_crc, m.value(RECEIVERNAME), "RECEIVERNAME");
  expect("MsgIdCRC", m.header.msgid_crc, m.msgid(), "MSGID");
  expect("ReplyCRC", m.header.reply_crc, m.reply(), "REPLYID");
}

inline void read_index(const std::string& jdx, JamTestArea& area) {
  using namespace jam_test;
  if (jdx.size() % INDEX_RECORD_SIZE != 0)
    area.problems.push_back(".jdx is " + std::to_string(jdx.size()) +
                            " bytes, not a multiple of 8: torn last record");
  const uint64_t count = jdx.size() / INDEX_RECORD_SIZE;
  if (area.header.base_msg_num == 0)
    area.problems.push_back("BaseMsgNum is 0; message numbers start at 1");
  if (count > 0 && area.header.base_msg_num + (count - 1) > 0xFFFFFFFFu)
    area.problems.push_back("message numbers run past 0xFFFFFFFF");
  for (uint64_t i = 0; i < count; ++i) {
    JamTestMessage m;
    m.number = static_cast<uint32_t>(area.header.base_msg_num + i);
    m.index.to_crc = u32_at(jdx, i * INDEX_RECORD_SIZE);
    m.index.hdr_offset = u32_at(jdx, i * INDEX_RECORD_SIZE + 4);
    m.empty_slot = m.index.hdr_offset == NONE;
    if (m.empty_slot && m.index.to_crc != NONE)
      area.notes.push_back("message " + std::to_string(m.number) +
                           ": empty slot with ToCRC " + hex(m.index.to_crc));
    area.messages.push_back(std::move(m));
  }
}

inline void read_message(const std::string& jhr, const std::string& jdt,
                         JamTestMessage& m, JamTestArea& area) {
  using namespace jam_test;
  const std::string who = "message " + std::to_string(m.number) + ": ";
  JamTestRecord record;
  const std::string fault = decode_record(jhr, m.index.hdr_offset, record);
  m.header = record.header;
  m.header_read = record.header.signature == SIGNATURE &&
                  record.header.revision == CURRENT_REVISION &&
                  m.index.hdr_offset >= AREA_HEADER_SIZE &&
                  uint64_t{m.index.hdr_offset} + FIXED_HEADER_SIZE <= jhr.size();
  if (!fault.empty()) {
    area.problems.push_back(who + fault);
    return;
  }
  m.subfields = std::move(record.subfields);
  // The index position numbers the message; a header that says otherwise
  // belongs to another slot or is damaged.
  if (m.header.message_number != m.number)
    area.problems.push_back(who + "the header at " +
                            std::to_string(m.index.hdr_offset) +
                            " has MessageNumber " +
                            std::to_string(m.header.message_number) +
                            ", not its index position's number");
  if (m.header.txt_len != 0) {
    if (uint64_t{m.header.txt_offset} + m.header.txt_len > jdt.size()) {
      area.problems.push_back(
          who + "text at TxtOffset " + std::to_string(m.header.txt_offset) +
          ", TxtLen " + std::to_string(m.header.txt_len) +
          " ends past the end of .jdt (" + std::to_string(jdt.size()) +
          " bytes)");
      return;
    }
    m.text = jdt.substr(m.header.txt_offset, m.header.txt_len);
  }
  m.record_sound = true;
  check_fixed_and_text(m, area.problems, area.notes);
  check_subfields(m, area.problems, area.notes);
  check_crcs(m, area.notes);
}

// The sequential scan of .jhr: every record follows the one before with no
// gap, so each indexed header must be one of them, and every copy the index
// does not lead to must be a stale one (deleted, TxtLen 0) or a deleted
// message whose slot was blanked.
inline void scan_records(const std::string& jhr, JamTestArea& area) {
  using namespace jam_test;
  uint64_t at = AREA_HEADER_SIZE;
  std::string fault;
  while (at < jhr.size()) {
    JamTestRecord record;
    fault = decode_record(jhr, at, record);
    if (!fault.empty()) break;
    at += FIXED_HEADER_SIZE + record.header.subfield_len;
    area.records.push_back(std::move(record));
  }
  std::set<uint32_t> starts;
  for (const JamTestRecord& r : area.records) starts.insert(r.offset);
  uint64_t highest_indexed = 0;
  std::map<uint32_t, uint32_t> indexed;  // header offset -> number
  for (const JamTestMessage& m : area.messages) {
    if (m.empty_slot) continue;
    indexed[m.index.hdr_offset] = m.number;
    highest_indexed = std::max<uint64_t>(highest_indexed, m.index.hdr_offset);
    if (m.record_sound && starts.count(m.index.hdr_offset) == 0)
      area.problems.push_back("message " + std::to_string(m.number) +
                              ": its header at " +
                              std::to_string(m.index.hdr_offset) +
                              " is not on the sequence of .jhr records");
  }
  if (at < jhr.size()) {
    const std::string where = "the .jhr records break off at offset " +
                              std::to_string(at) + " (" + fault + ")";
    if (highest_indexed >= at)
      area.problems.push_back(where + " before indexed headers");
    else
      area.notes.push_back(where + ": " + std::to_string(jhr.size() - at) +
                           " bytes nothing refers to");
  }
  for (const JamTestRecord& r : area.records) {
    if (indexed.count(r.offset) != 0) continue;
    const uint32_t number = r.header.message_number;
    const std::string what = "header at " + std::to_string(r.offset) +
                             " (message " + std::to_string(number) + ") ";
    const JamTestMessage* current = area.message(number);
    const bool deleted = (r.header.attribute & MSG_DELETED) != 0;
    if (current != nullptr && !current->empty_slot &&
        current->index.hdr_offset > r.offset) {
      if (!deleted || r.header.txt_len != 0)
        area.problems.push_back(what + "is a stale copy not marked deleted "
                                       "with TxtLen 0");
    } else if (!deleted) {
      area.notes.push_back(what + "is neither indexed nor deleted");
    }
  }
}

inline void check_texts_apart(JamTestArea& area) {
  std::vector<std::pair<uint64_t, const JamTestMessage*>> texts;
  for (const JamTestMessage& m : area.messages)
    if (m.record_sound && m.header.txt_len != 0)
      texts.emplace_back(m.header.txt_offset, &m);
  std::sort(texts.begin(), texts.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t k = 1; k < texts.size(); ++k) {
    const JamTestMessage& before = *texts[k - 1].second;
    if (before.header.txt_offset + uint64_t{before.header.txt_len} >
        texts[k].first)
      area.problems.push_back(
          "message " + std::to_string(texts[k].second->number) +
          ": its text overlaps the text of message " +
          std::to_string(before.number));
  }
}

inline void read_lastread(const std::string& jlr, JamTestArea& area) {
  using namespace jam_test;
  if (jlr.size() % LASTREAD_RECORD_SIZE != 0)
    area.problems.push_back(".jlr is " + std::to_string(jlr.size()) +
                            " bytes, not a multiple of 16: torn last record");
  for (uint64_t at = 0; at + LASTREAD_RECORD_SIZE <= jlr.size();
       at += LASTREAD_RECORD_SIZE) {
    JamTestLastread r;
    r.user_crc = u32_at(jlr, at);
    r.user_id = u32_at(jlr, at + 4);
    r.last_read_msg = u32_at(jlr, at + 8);
    r.high_read_msg = u32_at(jlr, at + 12);
    area.lastread.push_back(r);
  }
}

}  // namespace jam_test_detail

inline std::optional<std::string> JamTestMessage::kludge(
    std::string_view keyword) const {
  const std::string key = jam_test_detail::lower_ascii(std::string(keyword));
  for (const std::string& line : ftskludges()) {
    if (jam_test_detail::keyword_of(line) != key) continue;
    size_t at = keyword.size();
    if (at < line.size() && line[at] == ':') ++at;
    while (at < line.size() && jam_test_detail::is_blank(line[at])) ++at;
    return line.substr(at);
  }
  return std::nullopt;
}

inline std::vector<std::string> JamTestMessage::control_lines() const {
  std::vector<std::string> lines;
  for (const JamTestSubfield& s : subfields) {
    switch (s.lo_id) {
      case jam_test::MSGID: lines.push_back("MSGID: " + s.data); break;
      case jam_test::REPLYID: lines.push_back("REPLY: " + s.data); break;
      case jam_test::PID: lines.push_back("PID: " + s.data); break;
      case jam_test::TZUTCINFO: lines.push_back("TZUTC: " + s.data); break;
      case jam_test::FLAGS: lines.push_back("FLAGS " + s.data); break;
      case jam_test::FTSKLUDGE: lines.push_back(s.data); break;
      default: break;
    }
  }
  return lines;
}

inline std::string JamTestMessage::text_with_cr() const {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    out.push_back(text[i] == '\n' ? '\r' : text[i]);
  }
  return out;
}

inline std::vector<std::string> JamTestMessage::lines() const {
  std::vector<std::string> out;
  const std::string t = text_with_cr();
  size_t start = 0;
  for (size_t end; (end = t.find('\r', start)) != std::string::npos;
       start = end + 1)
    out.push_back(t.substr(start, end - start));
  if (start < t.size()) out.push_back(t.substr(start));
  return out;
}

inline std::vector<const JamTestRecord*> JamTestArea::unindexed_records(
    uint32_t number) const {
  std::vector<const JamTestRecord*> found;
  const JamTestMessage* m = message(number);
  for (const JamTestRecord& r : records)
    if (r.header.message_number == number &&
        (m == nullptr || m->empty_slot || m->index.hdr_offset != r.offset))
      found.push_back(&r);
  return found;
}

inline JamTestArea read_jam_test_area(const std::string& base_path) {
  using namespace jam_test;
  using namespace jam_test_detail;
  JamTestArea area;
  std::string jhr, jdt, jdx, jlr;
  struct Part {
    const char* extension;
    std::string* path;
    std::string* bytes;
    uint64_t* size;
  } parts[] = {{"jhr", &area.jhr_path, &jhr, &area.jhr_size},
               {"jdt", &area.jdt_path, &jdt, &area.jdt_size},
               {"jdx", &area.jdx_path, &jdx, &area.jdx_size},
               {"jlr", &area.jlr_path, &jlr, &area.jlr_size}};
  for (const Part& part : parts) {
    const FoundFile found =
        find_area_file(base_path, part.extension, area.problems);
    const std::string name = base_path + "." + part.extension;
    if (found.candidates.size() > 1) {
      std::string all;
      for (const std::string& c : found.candidates) all += " " + c;
      area.notes.push_back("several files match " + name + ":" + all);
    }
    if (found.path.empty()) {
      if (std::string_view(part.extension) == "jhr")
        area.problems.push_back("no .jhr file for " + base_path);
      else
        area.notes.push_back("no ." + std::string(part.extension) +
                             " file (read as empty)");
      continue;
    }
    *part.path = found.path;
    if (!read_whole(found.path, *part.bytes))
      area.problems.push_back("cannot read " + found.path);
    *part.size = part.bytes->size();
  }
  if (area.jhr_path.empty()) return area;
  if (jhr.size() < AREA_HEADER_SIZE) {
    area.problems.push_back(".jhr is " + std::to_string(jhr.size()) +
                            " bytes, shorter than the 1024-byte area header");
    return area;
  }
  JamTestAreaHeader& h = area.header;
  h.signature = u32_at(jhr, 0);
  h.date_created = u32_at(jhr, 4);
  h.mod_counter = u32_at(jhr, 8);
  h.active_msgs = u32_at(jhr, 12);
  h.password_crc = u32_at(jhr, 16);
  h.base_msg_num = u32_at(jhr, 20);
  h.reserved = jhr.substr(24, AREA_HEADER_SIZE - 24);
  if (h.signature != SIGNATURE) {
    area.problems.push_back("area header signature is " + hex(h.signature) +
                            ", not JAM\\0: not a JAM area");
    return area;
  }
  area.is_jam = true;
  read_index(jdx, area);
  for (JamTestMessage& m : area.messages)
    if (!m.empty_slot) read_message(jhr, jdt, m, area);
  scan_records(jhr, area);
  check_texts_apart(area);
  const size_t live = area.live().size();
  if (h.active_msgs != live)
    area.problems.push_back("ActiveMsgs is " + std::to_string(h.active_msgs) +
                            " but " + std::to_string(live) +
                            " messages are live");
  read_lastread(jlr, area);
  return area;
}

}  // namespace quillet::testing

#endif  // QUILLET_JAM_JAM_TEST_READER_H_
