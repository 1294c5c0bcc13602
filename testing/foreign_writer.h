// Another program writing an area while the library has it open: a small
// writer of each format, written from the format documents alone (the JAM
// description for JAM, the records of squish/squish_format.h for Squish) and
// sharing no code with the stores, so that a test can put its changes
// between the library's steps and see whether what the library keeps from
// one step to the next still holds.
//
// It takes the area's lock as a C program would: a classic POSIX record
// lock (F_SETLK, no waiting) on byte 0 of the .jhr or .sqd. The library
// locks with open-file-description locks, and the two kinds exclude each
// other even inside one process, so a change the foreign writer tries while
// the library holds the lock is refused, as it would be in another process.
// (A classic lock belongs to the process and vanishes when any descriptor
// of the file is closed; the writer holds it only inside one change, during
// which the library runs nothing.)
//
// Every change takes the lock, makes the change in the order its format
// prescribes and lets the lock go: it answers LOCKED_OUT, having written
// nothing, when another holder has the lock.
#ifndef QUILLET_TESTING_FOREIGN_WRITER_H_
#define QUILLET_TESTING_FOREIGN_WRITER_H_

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::testing {

enum class Foreign { DONE, LOCKED_OUT, FAILED };

// What the foreign writer posts.
struct ForeignMessage {
  std::string from, to, subject, text;
};

namespace foreign_detail {

inline void put16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 |
         uint32_t{at[3]} << 24;
}

// One file of the area, opened for reading and writing for the writer's
// life.
class RawFile {
 public:
  explicit RawFile(const std::string& path) : fd_(::open(path.c_str(), O_RDWR)) {}
  ~RawFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;
  bool ok() const { return fd_ >= 0; }

  bool read(uint64_t at, void* into, size_t count) const {
    return ::pread(fd_, into, count, static_cast<off_t>(at)) ==
           static_cast<ssize_t>(count);
  }
  bool write(uint64_t at, const void* bytes, size_t count) const {
    return ::pwrite(fd_, bytes, count, static_cast<off_t>(at)) ==
           static_cast<ssize_t>(count);
  }
  bool read32(uint64_t at, uint32_t& v) const {
    uint8_t b[4];
    if (!read(at, b, 4)) return false;
    v = get32(b);
    return true;
  }
  bool write32(uint64_t at, uint32_t v) const {
    uint8_t b[4];
    put32(b, v);
    return write(at, b, 4);
  }
  uint64_t size() const {
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    return end < 0 ? 0 : static_cast<uint64_t>(end);
  }
  // The classic record lock on byte 0, without waiting: false when another
  // holder has it.
  bool lock() const { return set_lock(F_WRLCK); }
  void unlock() const { set_lock(F_UNLCK); }

 private:
  bool set_lock(short type) const {
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    for (;;) {
      if (::fcntl(fd_, F_SETLK, &lock) == 0) return true;
      if (errno != EINTR) return false;
    }
  }
  int fd_;
};

// Runs a change under the lock of `file`.
template <typename Change>
Foreign locked(const RawFile& file, Change&& change) {
  if (!file.lock()) return Foreign::LOCKED_OUT;
  const bool done = change();
  file.unlock();
  return done ? Foreign::DONE : Foreign::FAILED;
}

}  // namespace foreign_detail

// ---- JAM ---------------------------------------------------------------------
//
// .jhr: the 1024-byte area header (ModCounter at 8, ActiveMsgs at 12,
// BaseMsgNum at 20), then header records of 76 fixed bytes and their
// subfields; .jdt: the texts; .jdx: 8-byte records {ToCRC, HdrOffset}, the
// record at i being message BaseMsgNum + i.
class ForeignJam {
 public:
  static constexpr uint32_t MSG_LOCAL = 0x00000001u;
  static constexpr uint32_t MSG_READ = 0x00000008u;
  static constexpr uint32_t MSG_DELETED = 0x80000000u;

  explicit ForeignJam(const std::string& base)
      : jhr_(base + ".jhr"), jdt_(base + ".jdt"), jdx_(base + ".jdx") {}
  bool ok() const { return jhr_.ok() && jdt_.ok() && jdx_.ok(); }

  // A new message after the highest: its text at the end of .jdt, its
  // header at the end of .jhr, its index record, then ActiveMsgs and
  // ModCounter. `number` is the number it got.
  Foreign post(const ForeignMessage& m, uint32_t& number) {
    return foreign_detail::locked(jhr_, [&] {
      uint32_t mod = 0, active = 0, base = 0;
      if (!counters(mod, active, base)) return false;
      const uint64_t records = jdx_.size() / 8;
      number = static_cast<uint32_t>(base + records);
      const uint64_t text_at = jdt_.size();
      const uint64_t header_at = jhr_.size();
      std::vector<std::pair<uint16_t, std::string>> fields = {
          {2, m.from}, {3, m.to}, {6, m.subject}};
      const std::string record =
          header_record(number, MSG_LOCAL,
                        static_cast<uint32_t>(text_at),
                        static_cast<uint32_t>(m.text.size()), fields);
      uint8_t index[8];
      foreign_detail::put32(index, crc(m.to));
      foreign_detail::put32(index + 4, static_cast<uint32_t>(header_at));
      return jdt_.write(text_at, m.text.data(), m.text.size()) &&
             jhr_.write(header_at, record.data(), record.size()) &&
             jdx_.write(records * 8, index, sizeof index) &&
             set_counters(mod + 1, active + 1);
    });
  }

  // What a post that died before its index record leaves: the text at the
  // end of .jdt and the header (of the number the message would have got)
  // at the end of .jhr, and neither the index record nor the counters.
  Foreign abandoned_post(const ForeignMessage& m) {
    return foreign_detail::locked(jhr_, [&] {
      uint32_t mod = 0, active = 0, base = 0;
      if (!counters(mod, active, base)) return false;
      const uint64_t text_at = jdt_.size();
      const std::string record = header_record(
          static_cast<uint32_t>(base + jdx_.size() / 8), MSG_LOCAL,
          static_cast<uint32_t>(text_at), static_cast<uint32_t>(m.text.size()),
          {{2, m.from}, {3, m.to}, {6, m.subject}});
      return jdt_.write(text_at, m.text.data(), m.text.size()) &&
             jhr_.write(jhr_.size(), record.data(), record.size());
    });
  }

  // The message deleted as the format deletes: MSG_DELETED in its header,
  // ActiveMsgs one less, ModCounter moved.
  Foreign kill(uint32_t number) {
    return foreign_detail::locked(jhr_, [&] {
      uint32_t mod = 0, active = 0, base = 0, at = 0, attribute = 0;
      if (!counters(mod, active, base) || !header_of(number, base, at) ||
          !jhr_.read32(at + 52, attribute)) {
        return false;
      }
      return jhr_.write32(at + 52, attribute | MSG_DELETED) &&
             set_counters(mod + 1, active - 1);
    });
  }

  // Attribute bits added to the header in place (MSG_READ: the addressee
  // has read it), ModCounter moved.
  Foreign add_attribute(uint32_t number, uint32_t bits) {
    return foreign_detail::locked(jhr_, [&] {
      uint32_t mod = 0, active = 0, base = 0, at = 0, attribute = 0;
      if (!counters(mod, active, base) || !header_of(number, base, at) ||
          !jhr_.read32(at + 52, attribute)) {
        return false;
      }
      return jhr_.write32(at + 52, attribute | bits) &&
             jhr_.write32(at + 40, 1700000000u) && set_counters(mod + 1, active);
    });
  }

  // A new subject of another length: the header no longer fits its place,
  // so the new copy goes to the end of .jhr, the index record points at
  // it, and the old copy is marked deleted with TxtLen 0; ActiveMsgs stays.
  Foreign resubject(uint32_t number, const std::string& subject) {
    return foreign_detail::locked(jhr_, [&] {
      uint32_t mod = 0, active = 0, base = 0, at = 0;
      if (!counters(mod, active, base) || !header_of(number, base, at)) return false;
      uint8_t fixed[76];
      if (!jhr_.read(at, fixed, sizeof fixed)) return false;
      const uint32_t subfield_len = foreign_detail::get32(fixed + 8);
      std::string subfields(subfield_len, '\0');
      if (!jhr_.read(at + 76, subfields.data(), subfields.size())) return false;
      std::vector<std::pair<uint16_t, std::string>> fields;
      for (size_t p = 0; p + 8 <= subfields.size();) {
        const auto* head = reinterpret_cast<const uint8_t*>(subfields.data() + p);
        const uint16_t id = static_cast<uint16_t>(head[0] | head[1] << 8);
        const uint32_t length = foreign_detail::get32(head + 4);
        std::string data = subfields.substr(p + 8, length);
        fields.emplace_back(id, id == 6 ? subject : data);
        p += 8 + length;
      }
      const uint64_t new_at = jhr_.size();
      std::string record = header_record(
          foreign_detail::get32(fixed + 48), foreign_detail::get32(fixed + 52),
          foreign_detail::get32(fixed + 60), foreign_detail::get32(fixed + 64),
          fields);
      // The fixed fields this writer does not set travel with the message.
      std::memcpy(record.data() + 12, fixed + 12, 36);
      uint8_t index[8];
      if (!jdx_.read(uint64_t{number - base} * 8, index, 4)) return false;
      foreign_detail::put32(index + 4, static_cast<uint32_t>(new_at));
      foreign_detail::put32(fixed + 52, foreign_detail::get32(fixed + 52) | MSG_DELETED);
      foreign_detail::put32(fixed + 64, 0);
      return jhr_.write(new_at, record.data(), record.size()) &&
             jdx_.write(uint64_t{number - base} * 8, index, sizeof index) &&
             jhr_.write(at + 52, fixed + 52, 4) && jhr_.write(at + 64, fixed + 64, 4) &&
             set_counters(mod + 1, active);
    });
  }

  // CRC-32 of a lower-cased string: reflected 0xEDB88320, all ones at the
  // start, no final complement.
  static uint32_t crc(std::string_view s) {
    uint32_t r = 0xFFFFFFFFu;
    for (unsigned char c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
      r ^= c;
      for (int k = 0; k < 8; ++k) r = (r >> 1) ^ ((r & 1) != 0 ? 0xEDB88320u : 0);
    }
    return r;
  }

 private:
  bool counters(uint32_t& mod, uint32_t& active, uint32_t& base) const {
    return jhr_.read32(8, mod) && jhr_.read32(12, active) && jhr_.read32(20, base);
  }
  bool set_counters(uint32_t mod, uint32_t active) const {
    uint8_t image[8];
    foreign_detail::put32(image, mod);
    foreign_detail::put32(image + 4, active);
    return jhr_.write(8, image, sizeof image);
  }
  bool header_of(uint32_t number, uint32_t base, uint32_t& at) const {
    return number >= base && uint64_t{number - base} * 8 + 8 <= jdx_.size() &&
           jdx_.read32(uint64_t{number - base} * 8 + 4, at) && at >= 1024;
  }
  static std::string header_record(
      uint32_t number, uint32_t attribute, uint32_t text_at, uint32_t text_length,
      const std::vector<std::pair<uint16_t, std::string>>& fields) {
    std::string subfields;
    for (const auto& [id, data] : fields) {
      uint8_t head[8] = {};
      foreign_detail::put16(head, id);
      foreign_detail::put32(head + 4, static_cast<uint32_t>(data.size()));
      subfields.append(reinterpret_cast<const char*>(head), sizeof head);
      subfields += data;
    }
    uint8_t fixed[76] = {};
    foreign_detail::put32(fixed, 0x004D414Au);  // "JAM\0"
    foreign_detail::put16(fixed + 4, 1);        // Revision
    foreign_detail::put32(fixed + 8, static_cast<uint32_t>(subfields.size()));
    foreign_detail::put32(fixed + 16, 0xFFFFFFFFu);  // no MSGID
    foreign_detail::put32(fixed + 20, 0xFFFFFFFFu);  // no REPLY
    foreign_detail::put32(fixed + 36, 1600000000u + number);  // DateWritten
    foreign_detail::put32(fixed + 48, number);
    foreign_detail::put32(fixed + 52, attribute);
    foreign_detail::put32(fixed + 60, text_at);
    foreign_detail::put32(fixed + 64, text_length);
    foreign_detail::put32(fixed + 68, 0xFFFFFFFFu);  // no password
    return std::string(reinterpret_cast<const char*>(fixed), sizeof fixed) + subfields;
  }

  foreign_detail::RawFile jhr_, jdt_, jdx_;
};

// ---- Squish ------------------------------------------------------------------
//
// .sqd: the 256-byte base header, then frames: a 28-byte frame header, the
// 238-byte message header at frame_header_size, the control information,
// the text. .sqi: 12-byte records {frame_offset, message_uid, to_hash},
// record i being message i + 1.
class ForeignSquish {
 public:
  static constexpr uint32_t ATTR_RECEIVED = 0x0004u;

  explicit ForeignSquish(const std::string& base)
      : sqd_(base + ".sqd"), sqi_(base + ".sqi") {}
  bool ok() const { return sqd_.ok() && sqi_.ok(); }

  // A new message after the last: the first free frame that holds it (taken
  // off the free chain), else a new frame at data_end; the frame written,
  // linked behind the chain's tail, its index record, then the base header.
  Foreign post(const ForeignMessage& m, uint32_t& uid) {
    return foreign_detail::locked(sqd_, [&] {
      Base b;
      if (!read_base(b)) return false;
      const uint32_t need = 238 + static_cast<uint32_t>(m.text.size());
      uint32_t frame = 0, capacity = need;
      for (uint32_t at = b.get(FREE_HEAD), steps = 0; at != 0 && steps < 10000;
           ++steps) {
        Frame f;
        if (!read_frame(at, f)) return false;
        if (f.capacity >= need) {
          if (!unlink(b, at, f, FREE_HEAD, FREE_TAIL)) return false;
          frame = at;
          capacity = f.capacity;
          break;
        }
        at = f.next;
      }
      if (frame == 0) {
        frame = b.get(DATA_END);
        b.set(DATA_END, frame + b.frame_header_size() + capacity);
      }
      uid = b.get(NEXT_UID);
      Frame f{b.get(MESSAGE_TAIL), 0, capacity, need, 0, 0};
      std::string body(238, '\0');
      uint8_t* h = reinterpret_cast<uint8_t*>(body.data());
      foreign_detail::put32(h, 0x0100);  // local
      std::memcpy(h + 4, m.from.data(), std::min<size_t>(m.from.size(), 36));
      std::memcpy(h + 40, m.to.data(), std::min<size_t>(m.to.size(), 36));
      std::memcpy(h + 76, m.subject.data(), std::min<size_t>(m.subject.size(), 72));
      foreign_detail::put32(h + 164, 0x5A215A21u);  // a date and a time
      body += m.text;
      const uint32_t count = b.get(MESSAGE_COUNT);
      uint8_t record[12];
      foreign_detail::put32(record, frame);
      foreign_detail::put32(record + 4, uid);
      foreign_detail::put32(record + 8, hash_name(m.to));
      if (!write_frame(frame, f) ||
          !sqd_.write(uint64_t{frame} + b.frame_header_size(), body.data(),
                      body.size())) {
        return false;
      }
      if (b.get(MESSAGE_TAIL) != 0) {
        if (!sqd_.write32(uint64_t{b.get(MESSAGE_TAIL)} + 4, frame)) return false;
      } else {
        b.set(MESSAGE_HEAD, frame);
      }
      b.set(MESSAGE_TAIL, frame);
      b.set(MESSAGE_COUNT, count + 1);
      b.set(HIGHEST, count + 1);
      b.set(NEXT_UID, uid + 1);
      return sqi_.write(uint64_t{count} * 12, record, sizeof record) && write_base(b);
    });
  }

  // Message `number` deleted: unlinked from the message chain, put at the
  // tail of the free chain, the index records after it moved down one with
  // a record of zeros left at the old end, the counts lowered.
  Foreign kill(uint32_t number) {
    return foreign_detail::locked(sqd_, [&] {
      Base b;
      if (!read_base(b)) return false;
      const uint32_t count = b.get(MESSAGE_COUNT);
      if (number == 0 || number > count) return false;
      std::vector<uint8_t> index(uint64_t{count} * 12);
      if (!sqi_.read(0, index.data(), index.size())) return false;
      const uint32_t frame = foreign_detail::get32(index.data() + (number - 1) * 12);
      Frame f;
      if (!read_frame(frame, f) || !unlink(b, frame, f, MESSAGE_HEAD, MESSAGE_TAIL)) {
        return false;
      }
      const uint32_t free_tail = b.get(FREE_TAIL);
      f.prev = free_tail;
      f.next = 0;
      f.kind = 1;
      if (!write_frame(frame, f)) return false;
      if (free_tail != 0) {
        if (!sqd_.write32(uint64_t{free_tail} + 4, frame)) return false;
      } else {
        b.set(FREE_HEAD, frame);
      }
      b.set(FREE_TAIL, frame);
      index.erase(index.begin() + (number - 1) * 12, index.begin() + number * 12);
      index.insert(index.end(), 12, 0);
      b.set(MESSAGE_COUNT, count - 1);
      b.set(HIGHEST, count - 1);
      return sqi_.write(uint64_t{number - 1} * 12, index.data() + (number - 1) * 12,
                        index.size() - (number - 1) * 12) &&
             write_base(b);
    });
  }

  // ATTR_RECEIVED set in the message header in place, and bit 31 of its
  // index record's to_hash with it.
  Foreign mark_received(uint32_t number) {
    return foreign_detail::locked(sqd_, [&] {
      Base b;
      uint32_t frame = 0, hash = 0, attributes = 0;
      if (!read_base(b) || number == 0 || number > b.get(MESSAGE_COUNT) ||
          !sqi_.read32(uint64_t{number - 1} * 12, frame) ||
          !sqi_.read32(uint64_t{number - 1} * 12 + 8, hash)) {
        return false;
      }
      const uint64_t at = uint64_t{frame} + b.frame_header_size();
      return sqd_.read32(at, attributes) &&
             sqd_.write32(at, attributes | ATTR_RECEIVED) &&
             sqi_.write32(uint64_t{number - 1} * 12 + 8, hash | 0x80000000u);
    });
  }

  // The 31-bit hash of a name kept in to_hash.
  static uint32_t hash_name(std::string_view name) {
    uint32_t h = 0;
    for (unsigned char c : name.substr(0, std::min<size_t>(name.size(), 36))) {
      if (c == 0) break;
      const uint32_t v = c == 0xFF                 ? 0xFFFFFFFFu
                         : (c >= 'A' && c <= 'Z') ? uint32_t{c} + 32u
                                                  : uint32_t{c};
      h = (h << 4) + v;
      const uint32_t g = h & 0xF0000000u;
      if (g != 0) h |= g >> 24;
    }
    return h & 0x7FFFFFFFu;
  }

 private:
  // Base header field offsets.
  static constexpr size_t MESSAGE_COUNT = 4, HIGHEST = 8, NEXT_UID = 20,
                          MESSAGE_HEAD = 104, MESSAGE_TAIL = 108, FREE_HEAD = 112,
                          FREE_TAIL = 116, DATA_END = 120;
  struct Base {
    uint8_t bytes[256];
    uint32_t get(size_t at) const { return foreign_detail::get32(bytes + at); }
    void set(size_t at, uint32_t v) { foreign_detail::put32(bytes + at, v); }
    uint32_t frame_header_size() const { return uint32_t{bytes[130]} | bytes[131] << 8; }
  };
  struct Frame {
    uint32_t prev = 0, next = 0, capacity = 0, used = 0, control = 0;
    uint16_t kind = 0;
  };
  bool read_base(Base& b) const { return sqd_.read(0, b.bytes, sizeof b.bytes); }
  bool write_base(const Base& b) const { return sqd_.write(0, b.bytes, sizeof b.bytes); }
  bool read_frame(uint32_t at, Frame& f) const {
    uint8_t h[28];
    if (at < 256 || !sqd_.read(at, h, sizeof h) ||
        foreign_detail::get32(h) != 0xAFAE4453u) {
      return false;
    }
    f.next = foreign_detail::get32(h + 4);
    f.prev = foreign_detail::get32(h + 8);
    f.capacity = foreign_detail::get32(h + 12);
    f.used = foreign_detail::get32(h + 16);
    f.control = foreign_detail::get32(h + 20);
    f.kind = static_cast<uint16_t>(h[24] | h[25] << 8);
    return true;
  }
  bool write_frame(uint32_t at, const Frame& f) const {
    uint8_t h[28] = {};
    foreign_detail::put32(h, 0xAFAE4453u);
    foreign_detail::put32(h + 4, f.next);
    foreign_detail::put32(h + 8, f.prev);
    foreign_detail::put32(h + 12, f.capacity);
    foreign_detail::put32(h + 16, f.used);
    foreign_detail::put32(h + 20, f.control);
    foreign_detail::put16(h + 24, f.kind);
    return sqd_.write(at, h, sizeof h);
  }
  // The frame at `at` (header f) taken off the chain whose ends the base
  // header holds at `head` and `tail`.
  bool unlink(Base& b, uint32_t at, const Frame& f, size_t head, size_t tail) const {
    if (f.prev != 0) {
      if (!sqd_.write32(uint64_t{f.prev} + 4, f.next)) return false;
    } else if (b.get(head) == at) {
      b.set(head, f.next);
    }
    if (f.next != 0) {
      if (!sqd_.write32(uint64_t{f.next} + 8, f.prev)) return false;
    } else if (b.get(tail) == at) {
      b.set(tail, f.prev);
    }
    return true;
  }

  foreign_detail::RawFile sqd_, sqi_;
};

}  // namespace quillet::testing

#endif  // QUILLET_TESTING_FOREIGN_WRITER_H_
