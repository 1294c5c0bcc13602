// The JAM half of check: the area header, every index record's header
// record (signature, revision, MessageNumber, subfields inside SubfieldLen,
// text inside .jdt), the index's length, ActiveMsgs against the live
// messages, and a journal left by a crashed writer. It reads the files
// through the format's own decoders and checks (jam/jam_format.h), not
// through the store, so that it sees what reads would refuse or pass by.
#include <algorithm>
#include <memory>
#include <string>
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
// What is read for a header away from the walk: one that grew was moved to
// the end of .jhr, and the index leads there and back again. A piece of a
// header's usual size there keeps the walk's window where it is; a whole
// window read for each such header made an area with one header in ten
// moved take thirty times as long to check as to read.
constexpr size_t CHECK_STRAY = 1024;

// A file read through two windows: one follows the walk, the other serves
// the headers that lie away from it (and takes over the walk when the walk
// goes on from there). A file that is not there is empty (only .jhr must
// be).
class WindowedFile {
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

  // The `count` bytes at `offset`, which must lie inside the file; null
  // (with the reason in `error`) when they cannot be read. Most calls find
  // their bytes in the window used last, and cost a comparison.
  const uint8_t* at(uint64_t offset, size_t count, std::string& error) {
    if (windows_[last_].holds(offset, count)) [[likely]] {
      return windows_[last_].bytes.get() + (offset - windows_[last_].from);
    }
    if (windows_[1 - last_].holds(offset, count)) {
      last_ = 1 - last_;
      return windows_[last_].bytes.get() + (offset - windows_[last_].from);
    }
    return refill(offset, count, error);
  }

  // How many bytes of the file from `offset` on the window that served the
  // last call of at() holds, `offset` being one it held.
  uint64_t held_from(uint64_t offset) const {
    return windows_[last_].from + windows_[last_].length - offset;
  }

 private:
  struct Window {
    std::unique_ptr<uint8_t[]> bytes;  // room bytes, not cleared first
    size_t room = 0;
    uint64_t from = 0;
    size_t length = 0;

    bool holds(uint64_t offset, size_t count) const {
      return offset >= from && offset + count <= from + length;
    }
    // Whether `offset` lies in the window or just at its end: a walk going
    // on through the file from it.
    bool goes_on_to(uint64_t offset) const {
      return offset >= from && offset <= from + length;
    }
  };

  // Reads a window at `offset`: out of line, since it runs once a window.
  // A walk that goes on from either window moves that one on by a whole
  // window; anything else is a stray header, read in a small piece into
  // the window the walk is not in, so the walk's stays.
  [[gnu::noinline]] const uint8_t* refill(uint64_t offset, size_t count,
                                          std::string& error) {
    size_t piece = CHECK_WINDOW;
    if (last_ != walk_ && offset == windows_[last_].from) {
      piece = CHECK_STRAY;  // a stray header larger than its piece, asked whole
    } else if (windows_[last_].goes_on_to(offset)) {
      walk_ = last_;
    } else if (windows_[1 - last_].goes_on_to(offset)) {
      walk_ = last_ = 1 - last_;
    } else {
      last_ = 1 - walk_;
      piece = CHECK_STRAY;
    }
    Window& w = windows_[last_];
    // No more than the file's rest: a small area takes little room. A
    // record larger than the piece widens it for that record alone.
    const size_t wanted = static_cast<size_t>(
        std::max<uint64_t>(count, std::min<uint64_t>(piece, size_ - offset)));
    if (wanted > w.room) {
      w.bytes = std::make_unique_for_overwrite<uint8_t[]>(wanted);
      w.room = wanted;
    }
    Result<size_t> got = file_.read_at(offset, w.bytes.get(), wanted);
    if (!got.ok()) {
      error = got.error().message();
      w.length = 0;
      return nullptr;
    }
    w.from = offset;
    w.length = *got;
    if (w.length < count) {
      error = file_.path() + " became shorter while it was read";
      return nullptr;
    }
    return w.bytes.get();
  }

  File file_;
  uint64_t size_ = 0;
  Window windows_[2];
  int last_ = 0;  // the window that served the last call of at()
  int walk_ = 0;  // the window last moved on by a whole window
};

// Whether the header record at `record`, of which the window holds `held`
// bytes (76 at least), passes every check check_jam_header_record makes as
// message `number`: signature, revision, MessageNumber, the subfields
// filling SubfieldLen inside what is held (so inside .jhr), the text inside
// .jdt. Nearly every record of an area is sound, and this decides it with
// a few comparisons and no text made. A record it does not pass, or one
// that runs past the window, goes to check_record, which says what is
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

// Every check of the record the index gives for message `number` at
// `hdr_offset`, each problem found appended with the message's number; the
// message counted in `live` when its fixed part could be read and it is
// not deleted. False, with the reason in `error`, when .jhr cannot be read.
bool check_record(WindowedFile& jhr, uint64_t hdr_offset, uint32_t number,
                  uint64_t jdt_size, uint32_t& live,
                  std::vector<std::string>& problems, std::string& error) {
  // The fixed part, then the whole record where it lies inside .jhr (a
  // SubfieldLen past the end is reported, not read).
  JamFixedHeader fixed;
  JamProblems found;
  if (auto place = check_jam_header_offset(hdr_offset, jhr.size())) {
    found.push_back(*place);
  } else {
    const uint8_t* head = jhr.at(hdr_offset, JAM_FIXED_HEADER_SIZE, error);
    if (head == nullptr) return false;
    const uint64_t length = std::min<uint64_t>(
        JAM_FIXED_HEADER_SIZE + uint64_t{get_u32(head + JAM_HDR_SUBFIELD_LEN)},
        jhr.size() - hdr_offset);
    const uint8_t* bytes = jhr.at(hdr_offset, static_cast<size_t>(length), error);
    if (bytes == nullptr) return false;
    found = check_jam_header_record(bytes, jhr.size(), hdr_offset, number,
                                    jdt_size, fixed, nullptr);
  }
  for (const JamProblem& p : found) {
    problems.push_back("message " + std::to_string(number) + ": " + p.message);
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

}  // namespace

int check_jam_area(const std::string& name, bool,
                   std::vector<std::string>& problems, std::string& error) {
  Platform& platform = Platform::standard();
  const std::string jhr_name =
      platform.resolve_name_nocase(jam_file_name(name, JamFile::HEADERS));
  auto beside = [&](JamFile file) {
    return platform.resolve_name_nocase(jam_companion_name(jhr_name, file));
  };
  WindowedFile jhr, jdx;
  if (!jhr.open(platform, jhr_name, true, error) ||
      !jdx.open(platform, beside(JamFile::INDEX), false, error)) {
    return EXIT_NO_AREA;
  }
  Result<EntryStatus> jdt = platform.status(beside(JamFile::TEXTS));
  const uint64_t jdt_size = jdt.ok() ? jdt->size : 0;

  JamAreaHeader header;
  if (jhr.size() >= JAM_AREA_HEADER_SIZE) {
    const uint8_t* image = jhr.at(0, JAM_AREA_HEADER_SIZE, error);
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
  uint32_t live = 0;
  const uint64_t records = jam_index_records(jdx.size());
  for (uint64_t i = 0; i < records; ++i) {
    const uint8_t* index_bytes =
        jdx.at(i * JAM_INDEX_RECORD_SIZE, JAM_INDEX_RECORD_SIZE, error);
    if (index_bytes == nullptr) return EXIT_NO_AREA;
    JamIndexRecord index;
    decode_jam_index_record(index_bytes, index);
    if (index.empty_slot()) continue;
    const uint64_t number = jam_number_at(header.base_msg_num, i);
    if (number > JAM_NUMBER_LIMIT) {
      problems.push_back("message " + std::to_string(number) +
                         ": past the highest number 4294967295");
      break;
    }
    if (index.hdr_offset >= JAM_AREA_HEADER_SIZE &&
        index.hdr_offset + JAM_FIXED_HEADER_SIZE <= jhr.size()) {
      const uint8_t* head = jhr.at(index.hdr_offset, JAM_FIXED_HEADER_SIZE, error);
      if (head == nullptr) return EXIT_NO_AREA;
      if (record_is_sound(head, jhr.held_from(index.hdr_offset),
                          static_cast<uint32_t>(number), jdt_size)) {
        if ((get_u32(head + JAM_HDR_ATTRIBUTE) & JAM_MSG_DELETED) == 0) ++live;
        continue;
      }
    }
    if (!check_record(jhr, index.hdr_offset, static_cast<uint32_t>(number),
                      jdt_size, live, problems, error)) {
      return EXIT_NO_AREA;
    }
  }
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
