// The JAM half of check: the area header, every index record's header
// record (signature, revision, MessageNumber, subfields inside SubfieldLen,
// text inside .jdt), the index's length, ActiveMsgs against the live
// messages, and a journal left by a crashed writer. It reads the files
// through the format's own decoders and checks (jam/jam_format.h), not
// through the store, so that it sees what reads would refuse or pass by.
#include <algorithm>
#include <compare>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jam/jam_area.h"
#include "jam/jam_format.h"
#include "msgbase/coding.h"
#include "platform/platform.h"
#include "platform/rollback_journal.h"
#include "tools/quillet_area.h"
#include "tools/quillet_area_check.h"

namespace quillet {

namespace {

// The piece of a file read at once. A check reads .jdx front to back and
// the header records it points at, which a store appends in the same order:
// a window moving forward reads each file once, in memory bounded by the
// window whatever the area's size. It is kept small enough that the
// windows stay in a core's own cache after the kernel has copied a piece
// in, so the walk over them reads from there: with windows of a megabyte
// each piece had to come back from the shared cache or memory, and the
// walk of a large area took a fifth again as long.
constexpr size_t CHECK_WINDOW = size_t{1} << 17;

// A header that grew was moved to the end of .jhr, and the index leads
// there and back again. The walk leaves a header its window does not reach
// (behind it, or more than a window ahead) for later, to keep the window
// where it is, and checks those it left in the order they lie in the file,
// a batch at a time (256 KB of them: memory stays bounded). They are read
// in few pieces then, where a piece read for each one in the index's order
// made an area with one header in ten moved take many times as long to
// check as to read. A piece read for a header far from the one before is
// small, since such headers may lie far apart; the window moves on by a
// whole window for one less than a window past it.
constexpr size_t CHECK_LATER_BATCH = 16384;
constexpr size_t CHECK_LATER_PIECE = size_t{1} << 14;

// A file the check reads; a file that is not there is empty (only .jhr
// must be).
class CheckedFile {
 public:
  bool open(Platform& platform, const std::string& name, bool required,
            std::string& error) {
    Result<File> file = platform.open(name, FILE_READ);
    if (!file.ok()) {
      if (!required && file.error().kind() == ErrorKind::NOT_FOUND) return true;
      error = file.error().message();
      return false;
    }
    Result<uint64_t> size = file->size();
    if (!size.ok()) {
      error = size.error().message();
      return false;
    }
    file_ = std::move(*file);
    size_ = *size;
    return true;
  }

  uint64_t size() const { return size_; }
  File& file() { return file_; }

 private:
  File file_;
  uint64_t size_ = 0;
};

// The bytes of a file from `from` on, read a piece at a time.
class Window {
 public:
  explicit Window(CheckedFile& file) : file_(file) {}

  // The `count` bytes at `offset`, which must lie inside the file; null
  // (with the reason in `error`) when they cannot be read. Most calls find
  // their bytes in the window already, and cost a comparison. Otherwise
  // the window moves to `offset` and reads a whole window when it goes on
  // to `offset` (goes_on_to), else a piece of `piece` bytes (`count` if
  // more).
  const uint8_t* at(uint64_t offset, size_t count, size_t piece,
                    std::string& error) {
    if (offset >= from_ && offset + count <= from_ + length_) [[likely]] {
      return bytes_.get() + (offset - from_);
    }
    return refill(offset, count, goes_on_to(offset) ? CHECK_WINDOW : piece, error);
  }

  // Whether `offset` lies in the window or less than a window past its
  // end: a walk going on through the file, over the stale copies of moved
  // headers that lie between the ones it reads.
  bool goes_on_to(uint64_t offset) const {
    return offset >= from_ && offset < from_ + length_ + CHECK_WINDOW;
  }
  // How many bytes of the file from `offset` on the window holds, `offset`
  // being one it holds.
  uint64_t held_from(uint64_t offset) const { return from_ + length_ - offset; }

 private:
  // Out of line, since it runs once a piece.
  [[gnu::noinline]] const uint8_t* refill(uint64_t offset, size_t count,
                                          size_t piece, std::string& error) {
    // No more than the file's rest: a small area takes little room. A
    // record larger than the piece widens it for that record alone.
    const size_t wanted = static_cast<size_t>(std::max<uint64_t>(
        count, std::min<uint64_t>(piece, file_.size() - offset)));
    if (wanted > room_) {
      bytes_ = std::make_unique_for_overwrite<uint8_t[]>(wanted);
      room_ = wanted;
    }
    Result<size_t> got = file_.file().read_at(offset, bytes_.get(), wanted);
    if (!got.ok()) {
      error = got.error().message();
      length_ = 0;
      return nullptr;
    }
    from_ = offset;
    length_ = *got;
    if (length_ < count) {
      error = file_.file().path() + " became shorter while it was read";
      return nullptr;
    }
    return bytes_.get();
  }

  CheckedFile& file_;
  std::unique_ptr<uint8_t[]> bytes_;  // room_ bytes, not cleared first
  size_t room_ = 0;
  uint64_t from_ = 0;
  size_t length_ = 0;
};

// Whether the header record at `record`, of which the window holds `held`
// bytes (76 at least), passes every check check_jam_header_record makes as
// message `number`: signature, revision, MessageNumber, the subfields
// filling SubfieldLen inside what is held (so inside .jhr), the text inside
// .jdt. Nearly every record of an area is sound, and this decides it with
// a few comparisons and no text made. A record it does not pass, or one
// that runs past the window, goes to check_fully, which says what is
// wrong if anything is.
bool record_is_sound(const uint8_t* record, uint64_t held, uint32_t number,
                     uint64_t jdt_size) {
  const uint32_t subfield_len = get_u32(record + JAM_HDR_SUBFIELD_LEN);
  const uint32_t txt_len = get_u32(record + JAM_HDR_TXT_LEN);
  if (get_u32(record + JAM_HDR_SIGNATURE) != JAM_SIGNATURE ||
      get_u16(record + JAM_HDR_REVISION) != JAM_REVISION ||
      get_u32(record + JAM_HDR_MESSAGE_NUMBER) != number ||
      JAM_FIXED_HEADER_SIZE + uint64_t{subfield_len} > held ||
      (txt_len != 0 &&
       uint64_t{get_u32(record + JAM_HDR_TXT_OFFSET)} + txt_len > jdt_size)) {
    return false;
  }
  const uint8_t* subfield = record + JAM_FIXED_HEADER_SIZE;
  for (uint64_t left = subfield_len; left != 0;) {
    if (left < JAM_SUBFIELD_HEAD_SIZE) return false;
    const uint64_t whole =
        JAM_SUBFIELD_HEAD_SIZE + uint64_t{get_u32(subfield + JAM_SUBFIELD_DAT_LEN)};
    if (whole > left) return false;
    subfield += whole;
    left -= whole;
  }
  return true;
}

// The header records the index leads to, each checked through a window
// as message base_msg_num + its index position. What is found wrong goes
// to `lines` under the position, so that headers checked out of the
// index's order are still reported in it.
struct HeaderCheck {
  HeaderCheck(CheckedFile& file, uint64_t jdt_bytes, uint32_t base)
      : jhr(file), jdt_size(jdt_bytes), base_msg_num(base) {}

  CheckedFile& jhr;
  uint64_t jdt_size;
  uint32_t base_msg_num;
  uint32_t live = 0;  // the messages whose fixed part reads, not deleted
  std::vector<std::pair<uint64_t, std::string>> lines;

  // False, with the reason in `error`, when .jhr cannot be read.
  bool check(Window& window, size_t piece, uint64_t position,
             uint64_t hdr_offset, std::string& error) {
    const uint32_t number =
        static_cast<uint32_t>(jam_number_at(base_msg_num, position));
    if (hdr_offset >= JAM_AREA_HEADER_SIZE &&
        hdr_offset + JAM_FIXED_HEADER_SIZE <= jhr.size()) {
      const uint8_t* head = window.at(hdr_offset, JAM_FIXED_HEADER_SIZE, piece, error);
      if (head == nullptr) return false;
      if (record_is_sound(head, window.held_from(hdr_offset), number, jdt_size)) {
        if ((get_u32(head + JAM_HDR_ATTRIBUTE) & JAM_MSG_DELETED) == 0) ++live;
        return true;
      }
    }
    return check_fully(window, piece, position, number, hdr_offset, error);
  }

  // Every check of the record, with what is wrong said in full: for the
  // few records record_is_sound does not pass.
  bool check_fully(Window& window, size_t piece, uint64_t position,
                   uint32_t number, uint64_t hdr_offset, std::string& error) {
    // The fixed part, then the whole record where it lies inside .jhr (a
    // SubfieldLen past the end is reported, not read).
    JamFixedHeader fixed;
    JamProblems found;
    if (auto place = check_jam_header_offset(hdr_offset, jhr.size())) {
      found.push_back(*place);
    } else {
      const uint8_t* head = window.at(hdr_offset, JAM_FIXED_HEADER_SIZE, piece, error);
      if (head == nullptr) return false;
      const uint64_t length = std::min<uint64_t>(
          JAM_FIXED_HEADER_SIZE + uint64_t{get_u32(head + JAM_HDR_SUBFIELD_LEN)},
          jhr.size() - hdr_offset);
      const uint8_t* bytes =
          window.at(hdr_offset, static_cast<size_t>(length), piece, error);
      if (bytes == nullptr) return false;
      found = check_jam_header_record(bytes, jhr.size(), hdr_offset, number,
                                      jdt_size, fixed, nullptr);
    }
    for (const JamProblem& p : found) {
      lines.emplace_back(position, "message " + std::to_string(number) + ": " + p.message);
    }
    // A message whose fixed header could be read counts as there (or
    // deleted) however damaged the rest is, as ActiveMsgs counts it.
    bool header_read = true;
    for (const JamProblem& p : found) {
      if (p.fault == JamFault::HEADER_OFFSET || p.fault == JamFault::HEADER_SIGNATURE ||
          p.fault == JamFault::REVISION) {
        header_read = false;
      }
    }
    if (header_read && (fixed.attribute & JAM_MSG_DELETED) == 0) ++live;
    return true;
  }
};

// A header the walk left for later: where it lies, and its index position.
struct LaterHeader {
  uint64_t hdr_offset;
  uint64_t position;
  auto operator<=>(const LaterHeader&) const = default;
};

// Checks the headers left for later in the order they lie in .jhr, through
// a window of their own (the walk's stays where it is), and empties the
// batch.
bool check_later(HeaderCheck& headers, Window& window,
                 std::vector<LaterHeader>& later, std::string& error) {
  std::sort(later.begin(), later.end());
  for (const LaterHeader& h : later) {
    if (!headers.check(window, CHECK_LATER_PIECE, h.position, h.hdr_offset, error)) {
      return false;
    }
  }
  later.clear();
  return true;
}

}  // namespace

int check_jam_area(const std::string& name, bool,
                   std::vector<std::string>& problems, std::string& error) {
  Platform& platform = Platform::standard();
  const std::string jhr_name =
      platform.resolve_name_nocase(jam_file_name(name, JamFile::HEADERS));
  auto beside = [&](JamFile file) {
    return platform.resolve_name_nocase(jam_companion_name(jhr_name, file));
  };
  CheckedFile jhr, jdx;
  if (!jhr.open(platform, jhr_name, true, error) ||
      !jdx.open(platform, beside(JamFile::INDEX), false, error)) {
    return EXIT_NO_AREA;
  }
  Result<EntryStatus> jdt = platform.status(beside(JamFile::TEXTS));
  const uint64_t jdt_size = jdt.ok() ? jdt->size : 0;

  Window walk(jhr), later_window(jhr), index_window(jdx);
  JamAreaHeader header;
  if (jhr.size() >= JAM_AREA_HEADER_SIZE) {
    const uint8_t* image = walk.at(0, JAM_AREA_HEADER_SIZE, CHECK_WINDOW, error);
    if (image == nullptr) return EXIT_NO_AREA;
    decode_jam_area_header(image, header);
  }
  JamProblems area = check_jam_area_header(header, jhr.size());
  if (!area.empty()) {
    for (const JamProblem& p : area) problems.push_back(p.message);
    return EXIT_OK;  // nothing else can be read by numbers
  }
  if (jdx.size() % JAM_INDEX_RECORD_SIZE != 0) {
    problems.push_back(".jdx is " + std::to_string(jdx.size()) +
                       " bytes, not a whole number of records: its last one is torn");
  }
  HeaderCheck headers(jhr, jdt_size, header.base_msg_num);
  std::vector<LaterHeader> later;
  const uint64_t records = jam_index_records(jdx.size());
  for (uint64_t i = 0; i < records; ++i) {
    const uint8_t* index_bytes = index_window.at(
        i * JAM_INDEX_RECORD_SIZE, JAM_INDEX_RECORD_SIZE, CHECK_WINDOW, error);
    if (index_bytes == nullptr) return EXIT_NO_AREA;
    JamIndexRecord index;
    decode_jam_index_record(index_bytes, index);
    if (index.empty_slot()) continue;
    const uint64_t number = jam_number_at(header.base_msg_num, i);
    if (number > JAM_NUMBER_LIMIT) {
      headers.lines.emplace_back(i, "message " + std::to_string(number) +
                                        ": past the highest number 4294967295");
      break;
    }
    // One outside .jhr is reported at once; reading it is not tried.
    if (!walk.goes_on_to(index.hdr_offset) &&
        index.hdr_offset + JAM_FIXED_HEADER_SIZE <= jhr.size()) {
      later.push_back({index.hdr_offset, i});
      if (later.size() == CHECK_LATER_BATCH &&
          !check_later(headers, later_window, later, error)) {
        return EXIT_NO_AREA;
      }
      continue;
    }
    if (!headers.check(walk, CHECK_WINDOW, i, index.hdr_offset, error)) {
      return EXIT_NO_AREA;
    }
  }
  if (!check_later(headers, later_window, later, error)) return EXIT_NO_AREA;
  std::stable_sort(headers.lines.begin(), headers.lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& line : headers.lines) problems.push_back(std::move(line.second));
  const uint32_t live = headers.live;
  if (header.active_msgs != live) {
    problems.push_back("ActiveMsgs is " + std::to_string(header.active_msgs) + " but " +
                       std::to_string(live) + " messages are live");
  }
  std::vector<File> files(JAM_FILE_COUNT);
  std::vector<ChangedFile> changed;
  const JamFile order[] = {JamFile::TEXTS, JamFile::HEADERS, JamFile::INDEX,
                           JamFile::LASTREAD};
  for (size_t which = 0; which < JAM_FILE_COUNT; ++which) {
    const std::string file_name =
        order[which] == JamFile::HEADERS ? jhr_name : beside(order[which]);
    Result<File> file = platform.open(file_name, FILE_READ);
    if (file.ok()) files[which] = std::move(*file);
    changed.push_back({name_in_journal(file_name), &files[which]});
  }
  const std::string journal = journal_name_beside(jhr_name);
  const JournalInspection inspected = inspect_journal(platform, journal, changed);
  if (inspected.state == JournalState::INTERRUPTED) {
    problems.push_back(journal + ": a change cut short, which the next writer rolls back");
  } else if (inspected.state == JournalState::MISMATCH) {
    problems.push_back(journal + ": a journal the files no longer match");
  } else if (inspected.state == JournalState::UNREADABLE) {
    problems.push_back(journal + ": cannot be read");
  }
  return EXIT_OK;
}

}  // namespace quillet
