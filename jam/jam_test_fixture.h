// JAM areas built byte by byte for tests, from the format's tables alone:
// every field is appended or patched at its offset, little-endian, so an
// area made here is what another JAM program would have left on disk, not
// what our store thinks it should be. The builder does each change the way
// the format describes it (append text, header, index record; delete in
// place; relocate a grown header and leave the stale copy deleted with
// TxtLen 0) and bumps ModCounter for each, as a writer must.
//
// jam_sample_area() is one ready-made area holding every case a reader has
// to get right; its contents are listed beside it.
#ifndef QUILLET_JAM_JAM_TEST_FIXTURE_H_
#define QUILLET_JAM_JAM_TEST_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jam/jam_test_reader.h"
#include "testing/test_support.h"

namespace quillet::testing {

struct JamFixtureSubfield {
  uint16_t lo_id = 0;
  std::string data;
  uint16_t hi_id = 0;
};

// What a message is made of; everything not given takes the value a plain
// local echomail message would have.
struct JamFixtureMessage {
  std::vector<JamFixtureSubfield> subfields;
  std::string text;
  uint32_t attribute = jam_test::MSG_LOCAL | jam_test::MSG_TYPEECHO;
  uint32_t attribute2 = 0;
  uint32_t date_written = 1709294400;  // 2024-03-01 12:00:00 local
  uint32_t date_received = 0;
  uint32_t date_processed = 0;
  uint32_t times_read = 0;
  uint32_t reply_to = 0;
  uint32_t reply_1st = 0;
  uint32_t reply_next = 0;
  uint32_t password_crc = jam_test::NONE;
  uint32_t cost = 0;
  // The CRCs to store; unset, the CRC of MSGID, REPLYID and RECEIVERNAME
  // (of the empty string when the subfield is absent).
  std::optional<uint32_t> msgid_crc, reply_crc, to_crc;
};

class JamFixture {
 public:
  static constexpr uint32_t DATE_CREATED = 1709290800;  // 2024-03-01 11:00

  // A new area: the 1024-byte header, BaseMsgNum 1, three empty files.
  JamFixture() {
    append_u32(jhr_, jam_test::SIGNATURE);
    append_u32(jhr_, DATE_CREATED);
    append_u32(jhr_, 0);               // ModCounter
    append_u32(jhr_, 0);               // ActiveMsgs
    append_u32(jhr_, jam_test::NONE);  // PasswordCRC: no password
    append_u32(jhr_, 1);               // BaseMsgNum
    jhr_.append(jam_test::AREA_HEADER_SIZE - 24, '\0');
  }

  // As a pack leaves an area whose first messages were dropped; only
  // before the first message, since the number of a record is its position.
  void set_base_msg_num(uint32_t base) {
    if (!slots_.empty()) ADD_FAILURE() << "BaseMsgNum set after messages";
    put_u32(jhr_, 20, base);
  }

  uint32_t base_msg_num() const { return u32(jhr_, 20); }
  uint32_t next_number() const {
    return base_msg_num() + static_cast<uint32_t>(slots_.size());
  }

  // Appends the text to .jdt, the header to .jhr, then the index record.
  uint32_t add(const JamFixtureMessage& m) {
    const uint32_t number = next_number();
    const uint32_t txt_offset = static_cast<uint32_t>(jdt_.size());
    jdt_ += m.text;
    const uint32_t at = static_cast<uint32_t>(jhr_.size());
    jhr_ += header_record(number, m, txt_offset);
    append_u32(jdx_, m.to_crc.value_or(crc_of(m, jam_test::RECEIVERNAME)));
    append_u32(jdx_, at);
    slots_.push_back(at);
    if ((m.attribute & jam_test::MSG_DELETED) == 0)
      set_active(active() + 1);
    bump();
    return number;
  }

  // A number that holds no message: both index fields 0xFFFFFFFF.
  uint32_t add_empty_slot() {
    const uint32_t number = next_number();
    append_u32(jdx_, jam_test::NONE);
    append_u32(jdx_, jam_test::NONE);
    slots_.push_back(0);
    bump();
    return number;
  }

  // Deletes in place: MSG_DELETED in the header, one less ActiveMsgs.
  void remove(uint32_t number) {
    const uint32_t at = header_offset(number);
    const uint32_t attribute = u32(jhr_, at + 52);
    if ((attribute & jam_test::MSG_DELETED) != 0) return;
    put_u32(jhr_, at + 52, attribute | jam_test::MSG_DELETED);
    set_active(active() - 1);
    bump();
  }

  // The other form of deletion: the index record of a deleted message is
  // blanked to 0xFFFFFFFF, its header stays where it was.
  void blank_index(uint32_t number) {
    if ((u32(jhr_, header_offset(number) + 52) & jam_test::MSG_DELETED) == 0)
      ADD_FAILURE() << "message " << number << " blanked but not deleted";
    put_u32(jdx_, index_offset(number), jam_test::NONE);
    put_u32(jdx_, index_offset(number) + 4, jam_test::NONE);
    bump();
  }

  // Grows a header by `extra` subfields the way a writer must: the new copy
  // goes to the end of .jhr and the index to it; the old copy stays, marked
  // deleted and with TxtLen 0 so that a pack keeps the text.
  void relocate(uint32_t number,
                const std::vector<JamFixtureSubfield>& extra) {
    const uint32_t old_at = header_offset(number);
    const uint32_t old_len = u32(jhr_, old_at + 8);
    std::string copy = jhr_.substr(old_at, jam_test::FIXED_HEADER_SIZE + old_len);
    for (const JamFixtureSubfield& s : extra) append_subfield(copy, s);
    put_u32(copy, 8, static_cast<uint32_t>(copy.size()) -
                         jam_test::FIXED_HEADER_SIZE);
    const uint32_t new_at = static_cast<uint32_t>(jhr_.size());
    jhr_ += copy;
    put_u32(jdx_, index_offset(number) + 4, new_at);
    slots_[number - base_msg_num()] = new_at;
    put_u32(jhr_, old_at + 52, u32(jhr_, old_at + 52) | jam_test::MSG_DELETED);
    put_u32(jhr_, old_at + 64, 0);
    bump();
  }

  // Threads `reply` under `parent`: its ReplyTo, then the parent's Reply1st
  // or the ReplyNext of the parent's last reply so far.
  void link_reply(uint32_t parent, uint32_t reply) {
    put_u32(jhr_, header_offset(reply) + 24, parent);
    uint32_t field = header_offset(parent) + 28;  // Reply1st
    for (size_t steps = 0; u32(jhr_, field) != 0; ++steps) {
      if (steps > slots_.size()) {
        ADD_FAILURE() << "reply chain of " << parent << " does not end";
        return;
      }
      field = header_offset(u32(jhr_, field)) + 32;  // that reply's ReplyNext
    }
    put_u32(jhr_, field, reply);
    bump();
  }

  void add_lastread(std::string_view user, uint32_t user_id,
                    uint32_t last_read, uint32_t high_read) {
    append_u32(jlr_, jam_test_crc32(user));
    append_u32(jlr_, user_id);
    append_u32(jlr_, last_read);
    append_u32(jlr_, high_read);
    bump();
  }

  // A lastread record freed for reuse: UserCRC and UserID 0xFFFFFFFF.
  void add_deleted_lastread() {
    for (int field = 0; field < 4; ++field) append_u32(jlr_, jam_test::NONE);
    bump();
  }

  // Where the current header of `number` starts in .jhr.
  uint32_t header_offset(uint32_t number) const {
    const uint64_t i = uint64_t{number} - base_msg_num();
    if (number < base_msg_num() || i >= slots_.size() || slots_[i] == 0) {
      ADD_FAILURE() << "no header for message " << number;
      return jam_test::AREA_HEADER_SIZE;
    }
    return slots_[i];
  }
  uint32_t index_offset(uint32_t number) const {
    return (number - base_msg_num()) * jam_test::INDEX_RECORD_SIZE;
  }

  // The four files, for tests that damage them or check their bytes.
  std::string& jhr() { return jhr_; }
  std::string& jdt() { return jdt_; }
  std::string& jdx() { return jdx_; }
  std::string& jlr() { return jlr_; }

  // Writes base.jhr, base.jdt, base.jdx and base.jlr.
  void write(const std::string& base) const {
    write_file(base + ".jhr", jhr_);
    write_file(base + ".jdt", jdt_);
    write_file(base + ".jdx", jdx_);
    write_file(base + ".jlr", jlr_);
  }

  static void put_u16(std::string& file, uint64_t at, uint16_t v) {
    file[at] = static_cast<char>(v & 0xFF);
    file[at + 1] = static_cast<char>(v >> 8);
  }
  static void put_u32(std::string& file, uint64_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k)
      file[at + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
  }
  static uint32_t u32(const std::string& file, uint64_t at) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k)
      v = (v << 8) | static_cast<uint8_t>(file[at + k]);
    return v;
  }

 private:
  static void append_u16(std::string& file, uint16_t v) {
    file.push_back(static_cast<char>(v & 0xFF));
    file.push_back(static_cast<char>(v >> 8));
  }
  static void append_u32(std::string& file, uint32_t v) {
    for (int k = 0; k < 4; ++k)
      file.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  }
  static void append_subfield(std::string& record, const JamFixtureSubfield& s) {
    append_u16(record, s.lo_id);
    append_u16(record, s.hi_id);
    append_u32(record, static_cast<uint32_t>(s.data.size()));
    record += s.data;
  }

  static uint32_t crc_of(const JamFixtureMessage& m, uint16_t lo_id) {
    for (const JamFixtureSubfield& s : m.subfields)
      if (s.lo_id == lo_id) return jam_test_crc32(s.data);
    return jam_test_crc32("");
  }

  // The 76 fixed bytes in their order, then the subfields.
  static std::string header_record(uint32_t number, const JamFixtureMessage& m,
                                   uint32_t txt_offset) {
    std::string subfields;
    for (const JamFixtureSubfield& s : m.subfields) append_subfield(subfields, s);
    std::string r;
    append_u32(r, jam_test::SIGNATURE);
    append_u16(r, jam_test::CURRENT_REVISION);
    append_u16(r, 0);  // ReservedWord
    append_u32(r, static_cast<uint32_t>(subfields.size()));
    append_u32(r, m.times_read);
    append_u32(r, m.msgid_crc.value_or(crc_of(m, jam_test::MSGID)));
    append_u32(r, m.reply_crc.value_or(crc_of(m, jam_test::REPLYID)));
    append_u32(r, m.reply_to);
    append_u32(r, m.reply_1st);
    append_u32(r, m.reply_next);
    append_u32(r, m.date_written);
    append_u32(r, m.date_received);
    append_u32(r, m.date_processed);
    append_u32(r, number);
    append_u32(r, m.attribute);
    append_u32(r, m.attribute2);
    append_u32(r, m.text.empty() ? 0 : txt_offset);
    append_u32(r, static_cast<uint32_t>(m.text.size()));
    append_u32(r, m.password_crc);
    append_u32(r, m.cost);
    return r + subfields;
  }

  uint32_t active() const { return u32(jhr_, 12); }
  void set_active(uint32_t n) { put_u32(jhr_, 12, n); }
  void bump() { put_u32(jhr_, 8, u32(jhr_, 8) + 1); }  // wraps, as it must

  std::string jhr_, jdt_, jdx_, jlr_;
  std::vector<uint32_t> slots_;  // header offset per index record, 0: none
};

// The numbers of jam_sample_area() by what they hold.
namespace jam_sample {
constexpr uint32_t BASE = 500;
constexpr uint32_t FIRST = 500;            // echomail, every kind of kludge
constexpr uint32_t DELETED_KEPT = 501;     // deleted, index record kept
constexpr uint32_t EMPTY_SLOT = 502;       // index record 0xFFFFFFFF, no header
constexpr uint32_t RELOCATED = 503;        // reply to 500, header relocated
constexpr uint32_t DELETED_BLANKED = 504;  // deleted, index record blanked
constexpr uint32_t NETMAIL = 505;          // OADDRESS/DADDRESS to a point
constexpr uint32_t NO_TEXT = 506;          // read echomail with TxtLen 0
constexpr uint32_t NEXT = 507;             // what the next message gets
constexpr uint32_t ACTIVE = 4;             // 500, 503, 505, 506
constexpr uint32_t MOD_COUNTER = 15;       // one per change made below
}  // namespace jam_sample

// BaseMsgNum 500 and seven index records:
//   500 Alice Sender -> All "Fixture greetings", OADDRESS 2:250/10; MSGID
//       "2:250/10 6b27b82e", PID "Quillet 2.3.0", FTSKLUDGE "CHRS: CP437 2"
//       and "TID: hand-built 1", TZUTCINFO "0100"; four lines of text, tear
//       and origin; its Reply1st is 503.
//   501 deleted in place (MSG_DELETED, index and TxtLen kept).
//   502 an empty slot.
//   503 Bob Replier -> Alice Sender "Re: Fixture greetings" from 2:250/20,
//       REPLYID of 500's MSGID and ReplyTo 500, CHRS LATIN-1 and 8-bit text,
//       TZUTCINFO "-0500"; relocated to the end of .jhr when a TRACE was
//       added, its stale copy left deleted with TxtLen 0.
//   504 deleted netmail whose index record was then blanked.
//   505 netmail 2:250/10@fidonet -> 1:123/456.7 "Carol POINT", private.
//   506 echomail from 1:123/456 with no text, read twice (MSG_READ).
// .jlr: Alice Sender (user 1, last 503, high 505), a deleted record, Bob
// Replier (user 2, last 500, high 506).
inline JamFixture jam_sample_area() {
  using namespace jam_test;
  JamFixture f;
  f.set_base_msg_num(jam_sample::BASE);

  JamFixtureMessage first;
  first.subfields = {{OADDRESS, "2:250/10"},
                     {SENDERNAME, "Alice Sender"},
                     {RECEIVERNAME, "All"},
                     {SUBJECT, "Fixture greetings"},
                     {MSGID, "2:250/10 6b27b82e"},
                     {PID, "Quillet 2.3.0"},
                     {FTSKLUDGE, "CHRS: CP437 2"},
                     {FTSKLUDGE, "TID: hand-built 1"},
                     {TZUTCINFO, "0100"}};
  first.text =
      "Hello, JAM.\rThis area was built byte by byte.\r\r--- Quillet\r"
      " * Origin: Fixture (2:250/10)\r";
  f.add(first);

  JamFixtureMessage withdrawn;
  withdrawn.subfields = {{OADDRESS, "2:250/10"},
                         {SENDERNAME, "Alice Sender"},
                         {RECEIVERNAME, "All"},
                         {SUBJECT, "Withdrawn"},
                         {MSGID, "2:250/10 6b27b82f"}};
  withdrawn.text = "This message was deleted.\r";
  f.add(withdrawn);

  f.add_empty_slot();

  JamFixtureMessage reply;
  reply.subfields = {{OADDRESS, "2:250/20"},
                     {SENDERNAME, "Bob Replier"},
                     {RECEIVERNAME, "Alice Sender"},
                     {SUBJECT, "Re: Fixture greetings"},
                     {MSGID, "2:250/20 1a2b3c4d"},
                     {REPLYID, "2:250/10 6b27b82e"},
                     {FTSKLUDGE, "CHRS: LATIN-1 2"},
                     {TZUTCINFO, "-0500"}};
  reply.text = "Gr\xFC\xDF dich, Alice.\r";
  reply.date_written = 1709298000;  // 13:00
  f.add(reply);

  JamFixtureMessage gone;
  gone.subfields = {{OADDRESS, "2:250/10"},
                    {DADDRESS, "2:250/20"},
                    {SENDERNAME, "Alice Sender"},
                    {RECEIVERNAME, "Bob Replier"},
                    {SUBJECT, "Gone"},
                    {MSGID, "2:250/10 6b27b830"}};
  gone.attribute = MSG_LOCAL | MSG_PRIVATE | MSG_TYPENET;
  gone.text = "Deleted, and its index record blanked.\r";
  f.add(gone);

  JamFixtureMessage netmail;
  netmail.subfields = {{OADDRESS, "2:250/10@fidonet"},
                       {DADDRESS, "1:123/456.7"},
                       {SENDERNAME, "Alice Sender"},
                       {RECEIVERNAME, "Carol POINT"},
                       {SUBJECT, "Netmail to a point"},
                       {MSGID, "2:250/10@fidonet 6b27b831"},
                       {FTSKLUDGE, "CHRS: CP437 2"},
                       {TZUTCINFO, "0100"}};
  netmail.attribute = MSG_LOCAL | MSG_PRIVATE | MSG_TYPENET;
  netmail.text = "Hello Carol.\rA second line.\r";
  f.add(netmail);

  JamFixtureMessage empty;
  empty.subfields = {{OADDRESS, "1:123/456"},
                     {SENDERNAME, "Carol Point"},
                     {RECEIVERNAME, "All"},
                     {SUBJECT, "No text"},
                     {MSGID, "1:123/456 00000001"}};
  empty.attribute = MSG_TYPEECHO | MSG_READ;
  empty.times_read = 2;
  empty.date_received = 1709380800;   // 2024-03-02 12:00
  empty.date_processed = 1709298600;  // 13:10
  f.add(empty);

  f.remove(jam_sample::DELETED_KEPT);
  f.remove(jam_sample::DELETED_BLANKED);
  f.blank_index(jam_sample::DELETED_BLANKED);
  f.link_reply(jam_sample::FIRST, jam_sample::RELOCATED);
  f.relocate(jam_sample::RELOCATED, {{TRACE, "20240301123000 2:250/1"}});

  f.add_lastread("Alice Sender", 1, 503, 505);
  f.add_deleted_lastread();
  f.add_lastread("Bob Replier", 2, 500, 506);
  return f;
}

}  // namespace quillet::testing

#endif  // QUILLET_JAM_JAM_TEST_FIXTURE_H_
