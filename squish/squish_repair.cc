// Rebuilding a damaged Squish area from the frames that can still be read,
// for `quillet-area repair`.
//
// Frames never move: from offset 256 on, the data file is a run of frames
// one behind the other, each frame_header_size + frame_capacity bytes long.
// The repair walks that run, resynchronising on the next frame id where a
// header is damaged, and takes the offsets that the index and both chains
// name as anchors (a frame whose capacity would run over an anchor is cut
// short there). Every frame that holds a readable message is kept, where it
// is, in the order of the index; everything else becomes a free frame. Then
// only the frame headers, the index and the base header are rewritten: the
// messages' bytes stay as they are. The rewrite is a journaled change (see
// squish_change.cc), made under the area's lock after copies of the
// original files were made beside them, so that a crash leaves the area as
// it was or repaired.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "msgbase/coding.h"
#include "msgbase/message_header.h"
#include "msgbase/msgbase.h"
#include "platform/rollback_journal.h"
#include "squish/squish_area.h"
#include "squish/squish_format.h"

namespace quillet {

namespace {

constexpr uint8_t FRAME_ID_BYTES[4] = {0x53, 0x44, 0xAE, 0xAF};
// A frame header size past this is damage, not another program's layout.
constexpr uint32_t LARGEST_FRAME_HEADER = 4096;

std::string text_of(uint64_t value) { return std::to_string(value); }

// One stretch of the data file the walk found: a frame, or bytes that had
// none and become a free frame (made).
struct Tile {
  uint32_t offset = 0;
  uint64_t end = 0;  // offset + frame header size + capacity
  FrameHeader header;
  bool made = false;
  bool keep = false;  // a readable message that stays one
  uint32_t position = UINT32_MAX;  // its index position below the old count
  uint32_t uid = 0;
};

Status read_whole(File& file, std::vector<uint8_t>& bytes) {
  Result<uint64_t> size = file.size();
  if (!size.ok()) return size.error();
  bytes.resize(static_cast<size_t>(*size));
  Result<size_t> got = file.read_at(0, bytes.data(), bytes.size());
  if (!got.ok()) return got.error();
  if (*got != *size) return Error::system(EIO, "read", file.path());
  return Status();
}

// What failed, for the report: "cannot open AREA.sqd: ..." (EIO when the
// system named no reason).
Error failure(const Status& cause, const char* action,
              const std::string& file) {
  const int error = cause.ok() ? 0 : cause.error().system_error();
  return Error::system(error != 0 ? error : EIO, action, file)
      .set_kind(ErrorKind::BAD_FILE);
}

class Rebuild {
 public:
  Rebuild(const std::vector<uint8_t>& data, const std::vector<uint8_t>& index,
          const std::string& name, RepairReport* report)
      : data_(data), index_(index), name_(name), report_(report) {}

  // The files as they should be: new_data and new_index.
  void run() {
    read_header();
    collect_anchors();
    walk();
    choose_messages();
    write_frames();
    write_index();
    write_header();
  }

  std::vector<uint8_t> new_data;
  std::vector<uint8_t> new_index;

 private:
  bool id_at(uint64_t at) const {
    return at + FRAME_HEADER_SIZE <= data_.size() &&
           std::memcmp(data_.data() + at, FRAME_ID_BYTES, 4) == 0;
  }

  void read_header() {
    if (data_.size() >= BASE_HEADER_SIZE) {
      decode_base_header(data_.data(), base_);
      have_header_ = true;
    } else {
      report_->dropped.push_back(
          "the base header: the data file holds only " +
          text_of(data_.size()) + " bytes; a new one is written");
      base_ = SquishBaseHeader();
    }
    fhs_ = base_.frame_header_size;
    if (fhs_ < FRAME_HEADER_SIZE || fhs_ > LARGEST_FRAME_HEADER) {
      if (have_header_) {
        report_->dropped.push_back("the base header's frame_header_size " +
                                   text_of(fhs_) + ": 28 is used");
      }
      fhs_ = FRAME_HEADER_SIZE;
    }
    old_count_ = base_.message_count;
    data_end_ = base_.data_end >= BASE_HEADER_SIZE &&
                        base_.data_end <= data_.size()
                    ? base_.data_end
                    : static_cast<uint64_t>(data_.size());
  }

  // Offsets the index and the chains name that hold a frame id. No chain is
  // followed further than the file could hold frames.
  void collect_anchors() {
    // Every record gives its frame a place and a UID, also past a count
    // that may be damaged; only those below the count vouch for a frame
    // past data_end.
    const size_t records = index_.size() / INDEX_RECORD_SIZE;
    for (size_t i = 0; i < records; ++i) {
      IndexRecord r;
      decode_index_record(index_.data() + INDEX_RECORD_SIZE * i, r);
      if (r.frame_offset == 0) continue;
      if (r.frame_offset < BASE_HEADER_SIZE || !id_at(r.frame_offset)) {
        lost_records_.push_back({static_cast<uint32_t>(i), r.frame_offset});
        continue;
      }
      anchors_.insert(r.frame_offset);
      record_at_[static_cast<uint32_t>(i)] = {r.frame_offset, r.message_uid};
      if (by_offset_.count(r.frame_offset) == 0) {
        by_offset_[r.frame_offset] = {static_cast<uint32_t>(i),
                                      r.message_uid};
      }
      if (i < old_count_) counted_.insert(r.frame_offset);
    }
    if (!have_header_) return;
    const uint64_t most = data_.size() / FRAME_HEADER_SIZE + 1;
    for (uint32_t head : {base_.message_chain_head, base_.free_chain_head}) {
      const bool free = head == base_.free_chain_head &&
                        head != base_.message_chain_head;
      uint64_t steps = 0;
      uint32_t previous = 0;
      uint32_t at = head;
      bool linked = true;  // every frame links back to the one before
      std::set<uint32_t> seen;
      for (; at >= BASE_HEADER_SIZE && id_at(at) && steps < most &&
             seen.insert(at).second;
           ++steps) {
        anchors_.insert(at);
        FrameHeader h;
        decode_frame_header(data_.data() + at, h);
        if (h.prev_offset != previous) linked = false;
        if (free) {
          free_order_[at] = static_cast<uint32_t>(steps);
        } else {
          chain_order_[at] = static_cast<uint32_t>(steps);
        }
        previous = at;
        at = h.next_offset;
      }
      // The message chain decides the order only when it is whole: it ends
      // where the header says, links both ways and holds what it counts.
      if (!free) {
        chain_whole_ = linked && at == 0 && previous == base_.message_chain_tail &&
                       steps == base_.message_count;
      }
    }
  }

  // The run of frames from 256 on, resynchronising on the next frame id
  // after bytes that hold no frame. Frames at or past data_end are taken
  // only up to the last message the index counts there: behind it lie
  // bytes a post never finished writing or a repair left unused, which
  // nothing reads. Bytes without a frame between frames that are taken
  // join the frame before them or become a free frame.
  void walk() {
    std::vector<Tile> frames;
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    uint64_t at = BASE_HEADER_SIZE;
    while (at + FRAME_HEADER_SIZE <= data_.size()) {
      if (id_at(at) && add_frame(at, frames)) {
        at = frames.back().end;
        continue;
      }
      const auto found = std::search(data_.begin() + static_cast<ptrdiff_t>(at + 1),
                                     data_.end(), FRAME_ID_BYTES,
                                     FRAME_ID_BYTES + 4);
      const uint64_t next = std::min<uint64_t>(
          static_cast<uint64_t>(found - data_.begin()), data_.size());
      gaps.push_back({at, next});
      at = next;
    }
    uint64_t limit = BASE_HEADER_SIZE;
    for (const Tile& t : frames) {
      if (t.offset < data_end_ || counted_.count(t.offset) != 0) limit = t.end;
    }
    size_t g = 0;
    for (const Tile& t : frames) {
      if (t.end > limit) break;
      for (; g < gaps.size() && gaps[g].second <= t.offset; ++g) {
        cover_gap(gaps[g].first, gaps[g].second);
      }
      tiles_.push_back(t);
    }
    for (; g < gaps.size(); ++g) {
      if (gaps[g].first < data_end_ && gaps[g].first >= limit) {
        report_->dropped.push_back(
            "bytes " + text_of(gaps[g].first) + " to " +
            text_of(std::min<uint64_t>(gaps[g].second, data_end_)) +
            ": no frame header there; now unused");
        break;
      }
    }
  }

  bool add_frame(uint64_t at, std::vector<Tile>& frames) {
    Tile t;
    t.offset = static_cast<uint32_t>(at);
    decode_frame_header(data_.data() + at, t.header);
    uint64_t end = at + fhs_ + uint64_t{t.header.frame_capacity};
    const uint64_t limit = std::min<uint64_t>(data_.size(), UINT32_MAX);
    if (end > limit) end = limit;
    // An anchor inside the frame cuts it short there: its capacity ran over
    // the next frame. Not one inside the bytes the frame uses, though: no
    // frame starts inside another's message, and a link that says so is
    // the damage.
    const uint64_t used_end =
        t.header.used_length <= t.header.frame_capacity
            ? at + fhs_ + t.header.used_length
            : at + fhs_;
    auto anchor = anchors_.lower_bound(
        static_cast<uint32_t>(std::min<uint64_t>(used_end, UINT32_MAX)));
    if (anchor != anchors_.end() && *anchor == t.offset) ++anchor;
    if (anchor != anchors_.end() && *anchor < end) end = *anchor;
    if (end < at + fhs_) return false;
    t.end = end;
    t.header.frame_capacity = static_cast<uint32_t>(end - at - fhs_);
    frames.push_back(t);
    return true;
  }

  void cover_gap(uint64_t from, uint64_t to) {
    if (to <= from) return;
    const std::string what = "bytes " + text_of(from) + " to " + text_of(to) +
                             ": no frame header there; now ";
    const bool joins = !tiles_.empty() && tiles_.back().end == from;
    report_->dropped.push_back(
        what + (joins || to - from >= fhs_ + MESSAGE_HEADER_SIZE
                    ? "free space"
                    : "unused"));
    if (joins) {
      Tile& last = tiles_.back();
      last.end = to;
      last.header.frame_capacity =
          static_cast<uint32_t>(to - last.offset - fhs_);
      return;
    }
    // Too short for a frame: left unused, outside every chain.
    if (to - from < fhs_ + MESSAGE_HEADER_SIZE) return;
    Tile t;
    t.offset = static_cast<uint32_t>(from);
    t.end = to;
    t.made = true;
    t.header.frame_capacity = static_cast<uint32_t>(to - from - fhs_);
    t.header.frame_kind = KIND_FREE_FRAME;
    t.header.used_length = MESSAGE_HEADER_SIZE;
    t.header.control_size = 0;
    tiles_.push_back(t);
  }

  void choose_messages() {
    for (Tile& t : tiles_) {
      // A frame marked free that the index counts and the free chain does
      // not hold is a message whose kind was damaged.
      const bool message =
          t.header.frame_kind == KIND_MESSAGE_FRAME ||
          (counted_.count(t.offset) != 0 && free_order_.count(t.offset) == 0);
      if (t.made || !message) continue;
      t.header.frame_kind = KIND_MESSAGE_FRAME;
      const FrameHeader& h = t.header;
      const std::string where = "the message frame at " + text_of(t.offset);
      auto known = by_offset_.find(t.offset);
      if (h.used_length > h.frame_capacity ||
          uint64_t{h.control_size} + MESSAGE_HEADER_SIZE > h.used_length) {
        report_->dropped.push_back(where + ": its lengths do not fit it");
        continue;
      }
      if (t.offset >= data_end_ && counted_.count(t.offset) == 0) {
        report_->dropped.push_back(
            where + ": past data_end, a post that never finished");
        continue;
      }
      t.keep = true;
      if (known != by_offset_.end()) {
        t.position = known->second.first;
        t.uid = known->second.second;
      }
    }
    for (Tile& t : tiles_) {
      if (t.keep) kept_.push_back(&t);
    }
    // The message chain's order when it is whole, else the index's; the
    // messages neither places after them, in the order of the file.
    auto key = [this](const Tile* t) {
      if (chain_whole_) {
        auto it = chain_order_.find(t->offset);
        if (it != chain_order_.end()) return uint64_t{it->second};
        return (uint64_t{1} << 32) + t->position;
      }
      return uint64_t{t->position};
    };
    std::stable_sort(kept_.begin(), kept_.end(),
                     [&key](const Tile* a, const Tile* b) {
                       return key(a) < key(b);
                     });
    // A message takes the UID of the index record at its place when that
    // record names its frame, else of the record that does.
    for (size_t i = 0; i < kept_.size(); ++i) {
      auto record = record_at_.find(static_cast<uint32_t>(i));
      if (record != record_at_.end() && record->second.first == kept_[i]->offset) {
        kept_[i]->uid = record->second.second;
      }
    }
    // UIDs stay ascending: one that is not above the one before gets the
    // next free one. The largest UID is none a message can have: next_uid
    // must lie above every message's.
    uint32_t last = 0;
    for (Tile* t : kept_) {
      if (t->uid == 0 || t->uid <= last || t->uid == UINT32_MAX) {
        const uint32_t was = t->uid;
        t->uid = last + 1;
        report_->renumbered.push_back(
            "the message frame at " + text_of(t->offset) +
            (was == 0 ? ": no UID in the index" : ": UID " + text_of(was)) +
            ", now UID " + text_of(t->uid));
      }
      last = t->uid;
    }
    last_uid_ = last;
    for (size_t i = 0; i < kept_.size(); ++i) order_[kept_[i]->offset] = i;
    for (const auto& [record, offset] : lost_records_) {
      report_->dropped.push_back("index record " + text_of(record + 1) +
                                 ": it names " + text_of(offset) +
                                 ", where no frame is");
    }
    report_->kept_messages = static_cast<uint32_t>(kept_.size());
    merge_small_free_frames();
  }

  // Every frame the store reads holds at least a message header in its
  // used part, free frames too (they keep their last message's lengths). A
  // free frame too small for that joins the frame before it, or, with none
  // there, its bytes are left unused, outside every chain.
  void merge_small_free_frames() {
    std::vector<Tile> tiles;
    for (const Tile& t : tiles_) {
      if (t.keep || t.header.frame_capacity >= MESSAGE_HEADER_SIZE) {
        tiles.push_back(t);
        continue;
      }
      if (!tiles.empty() && tiles.back().end == t.offset) {
        Tile& before = tiles.back();
        before.end = t.end;
        before.header.frame_capacity =
            static_cast<uint32_t>(t.end - before.offset - fhs_);
      }
    }
    tiles_.swap(tiles);
    kept_.clear();
    for (Tile& t : tiles_) {
      if (t.keep) kept_.push_back(&t);
    }
    std::stable_sort(kept_.begin(), kept_.end(),
                     [this](const Tile* a, const Tile* b) {
                       return order_.at(a->offset) < order_.at(b->offset);
                     });
  }

  void put_frame(const Tile& t, FrameHeader h) {
    uint8_t image[FRAME_HEADER_SIZE];
    h.frame_id = SQUISH_FRAME_ID;
    encode_frame_header(h, image);
    std::memcpy(new_data.data() + t.offset, image, FRAME_HEADER_SIZE);
  }

  void write_frames() {
    new_data = data_;
    if (new_data.size() < BASE_HEADER_SIZE) new_data.resize(BASE_HEADER_SIZE);
    for (size_t i = 0; i < kept_.size(); ++i) {
      FrameHeader h = kept_[i]->header;
      h.prev_offset = i > 0 ? kept_[i - 1]->offset : 0;
      h.next_offset = i + 1 < kept_.size() ? kept_[i + 1]->offset : 0;
      put_frame(*kept_[i], h);
    }
    // The free chain keeps the order it had where it could be followed
    // (the order frames were freed in); other free frames follow it.
    std::vector<const Tile*> free;
    for (const Tile& t : tiles_) {
      if (!t.keep) free.push_back(&t);
    }
    std::stable_sort(free.begin(), free.end(),
                     [this](const Tile* a, const Tile* b) {
                       auto order = [this](const Tile* t) {
                         auto it = free_order_.find(t->offset);
                         return it == free_order_.end() ? UINT32_MAX
                                                        : it->second;
                       };
                       return order(a) < order(b);
                     });
    for (size_t i = 0; i < free.size(); ++i) {
      FrameHeader h = free[i]->header;
      h.frame_kind = KIND_FREE_FRAME;
      // Lengths the store accepts: a message header and the control
      // information within the used part, the used part within the frame.
      if (uint64_t{h.control_size} + MESSAGE_HEADER_SIZE > h.frame_capacity) {
        h.control_size = 0;
      }
      const uint32_t least =
          h.control_size + static_cast<uint32_t>(MESSAGE_HEADER_SIZE);
      if (h.used_length < least) h.used_length = least;
      if (h.used_length > h.frame_capacity) h.used_length = h.frame_capacity;
      h.prev_offset = i > 0 ? free[i - 1]->offset : 0;
      h.next_offset = i + 1 < free.size() ? free[i + 1]->offset : 0;
      put_frame(*free[i], h);
    }
    free_head_ = free.empty() ? 0 : free.front()->offset;
    free_tail_ = free.empty() ? 0 : free.back()->offset;
    new_end_ = tiles_.empty() ? BASE_HEADER_SIZE : tiles_.back().end;
  }

  void write_index() {
    // The index keeps its length (rounded up to whole records); records
    // past the messages are zeros.
    size_t length = (index_.size() + INDEX_RECORD_SIZE - 1) /
                    INDEX_RECORD_SIZE * INDEX_RECORD_SIZE;
    length = std::max(length, kept_.size() * INDEX_RECORD_SIZE);
    new_index.assign(length, 0);
    for (size_t i = 0; i < kept_.size(); ++i) {
      const Tile& t = *kept_[i];
      MessageHeader header;
      decode_message_header(data_.data() + t.offset + fhs_, header);
      IndexRecord r;
      r.frame_offset = t.offset;
      r.message_uid = t.uid;
      r.to_hash = to_hash_of(header.to, sizeof header.to, header.attributes);
      encode_index_record(r, new_index.data() + INDEX_RECORD_SIZE * i);
    }
  }

  void write_header() {
    SquishBaseHeader b = base_;
    if (b.header_length == 0) b.header_length = BASE_HEADER_SIZE;
    b.frame_header_size = static_cast<uint16_t>(fhs_);
    b.message_count = b.highest_number = static_cast<uint32_t>(kept_.size());
    b.message_chain_head = kept_.empty() ? 0 : kept_.front()->offset;
    b.message_chain_tail = kept_.empty() ? 0 : kept_.back()->offset;
    b.free_chain_head = free_head_;
    b.free_chain_tail = free_tail_;
    b.data_end = static_cast<uint32_t>(new_end_);
    if (b.next_uid <= last_uid_) b.next_uid = last_uid_ + 1;
    if (b.next_uid == 0 || b.next_uid == UINT32_MAX) {
      b.next_uid = UINT32_MAX;
      report_->notes.push_back(
          "next_uid is at its end: the area can take no new message");
    }
    if (b.high_water_uid >= b.next_uid) b.high_water_uid = 0;
    if (!limit_pair_valid(b.message_limit, b.purge_skip)) {
      b.message_limit = b.purge_skip = 0;
    }
    // The name field ends in a NUL; a name without one is the one given.
    if (!have_header_ ||
        std::memchr(b.area_name, 0, AREA_NAME_SIZE) == nullptr) {
      std::memset(b.area_name, 0, AREA_NAME_SIZE);
      std::memcpy(b.area_name, name_.data(),
                  std::min(name_.size(), AREA_NAME_SIZE - 1));
    }
    b.area_name[AREA_NAME_SIZE - 1] = '\0';
    uint8_t image[BASE_HEADER_SIZE];
    std::memcpy(image, new_data.data(), BASE_HEADER_SIZE);
    // encode_base_header writes every field; the reserved bytes are zero in
    // a header this library writes, and a repaired header is one.
    encode_base_header(b, image);
    std::memcpy(new_data.data(), image, BASE_HEADER_SIZE);
  }

  const std::vector<uint8_t>& data_;
  const std::vector<uint8_t>& index_;
  const std::string& name_;
  RepairReport* report_;
  SquishBaseHeader base_;
  bool have_header_ = false;
  uint64_t fhs_ = FRAME_HEADER_SIZE;
  uint32_t old_count_ = 0;
  uint64_t data_end_ = 0;
  std::set<uint32_t> anchors_;
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> by_offset_;
  std::map<uint32_t, uint32_t> free_order_;  // place on the old free chain
  std::set<uint32_t> counted_;  // frames of records below the count
  std::map<uint32_t, uint32_t> chain_order_;  // place on the message chain
  std::map<uint32_t, size_t> order_;  // a kept message's place in the area
  bool chain_whole_ = false;
  // position -> the record's frame and UID
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> record_at_;
  std::vector<std::pair<uint32_t, uint32_t>> lost_records_;  // record, offset
  std::vector<Tile> tiles_;
  std::vector<Tile*> kept_;
  uint32_t last_uid_ = 0;
  uint32_t free_head_ = 0, free_tail_ = 0;
  uint64_t new_end_ = BASE_HEADER_SIZE;
};

// The writes that turn `before` into `after`: every run of differing bytes,
// runs less than a frame header apart taken together.
bool add_differences(ChangeSet& changes, size_t file,
                     const std::vector<uint8_t>& before,
                     const std::vector<uint8_t>& after) {
  size_t i = 0;
  while (i < after.size()) {
    if (i < before.size() && before[i] == after[i]) {
      ++i;
      continue;
    }
    size_t end = i + 1;
    size_t same = 0;
    while (end < after.size() && same < FRAME_HEADER_SIZE) {
      same = end < before.size() && before[end] == after[end] ? same + 1 : 0;
      ++end;
    }
    end -= same;
    if (!changes.write(file, i, after.data() + i, end - i)) return false;
    i = end;
  }
  return true;
}

// A journal the files no longer match is kept as a copy and removed: the
// files were written since the change it records, and the rebuild stands
// on the files as they are.
Status set_journal_aside(Platform& platform, const std::string& journal,
                         RepairReport& report) {
  std::vector<uint8_t> bytes;
  Result<File> old = platform.open(journal, FILE_READ);
  Status read = old.ok() ? read_whole(*old, bytes) : Status(old.error());
  if (!read.ok()) return failure(read, "read the journal", journal);
  std::string copy;
  if (Status kept = keep_copy(platform, journal, bytes, &copy); !kept.ok()) {
    return failure(kept, "copy", journal);
  }
  report.copies.push_back(copy);
  if (Status removed = platform.remove(journal); !removed.ok()) {
    return failure(removed, "remove the journal", journal);
  }
  report.notes.push_back(std::string("the journal was removed: ") +
                         JOURNAL_MISMATCH);
  return Status();
}

// The journal a crash left: rolled back first, so that the rebuild starts
// from the area as it was before the change; mismatched says it no longer
// fits.
Status settle_journal(Platform& platform, const std::string& journal,
                      const std::vector<ChangedFile>& files,
                      RepairReport& report, bool& mismatched) {
  RecoveryOutcome found = recover_journal(platform, journal, files);
  switch (found.result) {
    case Recovery::NO_JOURNAL:
    case Recovery::DISCARDED:
      return Status();
    case Recovery::ROLLED_BACK:
      report.notes.push_back("an interrupted change was rolled back");
      return Status();
    case Recovery::MISMATCH:
      mismatched = true;
      return Status();
    case Recovery::FAILED:
      break;
  }
  return failure(found.cause, "roll back the journal", journal);
}

// Copies of the original files beside them, before anything is changed.
Status keep_originals(Platform& platform, const std::string& data_name,
                      const std::vector<uint8_t>& data,
                      const std::string& index_name,
                      const std::vector<uint8_t>& index, RepairReport& report) {
  std::string copy;
  if (Status kept = keep_copy(platform, data_name, data, &copy); !kept.ok()) {
    return failure(kept, "copy", data_name);
  }
  report.copies.push_back(copy);
  if (Status kept = keep_copy(platform, index_name, index, &copy); !kept.ok()) {
    return failure(kept, "copy", index_name);
  }
  report.copies.push_back(copy);
  return Status();
}

}  // namespace

Status repair_squish_area(Platform& platform, const std::string& name,
                          int lock_wait_ms, RepairReport& report) {
  report = RepairReport();
  const std::string data_name =
      platform.resolve_name_nocase(name + SQUISH_DATA_SUFFIX);
  const std::string index_name =
      platform.resolve_name_nocase(name + SQUISH_INDEX_SUFFIX);
  const std::string journal = journal_name_beside(data_name);
  Result<File> data_file = platform.open(data_name, FILE_READ_WRITE);
  if (!data_file.ok()) return failure(data_file.status(), "open", data_name);
  Result<File> index_file = platform.open(index_name, FILE_READ_WRITE);
  if (!index_file.ok()) return failure(index_file.status(), "open", index_name);
  // The lock goes with the data file when it closes.
  if (Status locked = data_file->lock(lock_wait_ms); !locked.ok()) {
    return failure(locked, "lock", data_name);
  }
  std::vector<ChangedFile> files(2);
  files[JOURNAL_INDEX_FILE] = {name_in_journal(index_name), &*index_file};
  files[JOURNAL_DATA_FILE] = {name_in_journal(data_name), &*data_file};
  bool mismatched = false;
  if (Status settled = settle_journal(platform, journal, files, report, mismatched);
      !settled.ok()) {
    return settled;
  }
  std::vector<uint8_t> data;
  std::vector<uint8_t> index;
  if (Status read = read_whole(*data_file, data); !read.ok()) {
    return failure(read, "read", data_name);
  }
  if (Status read = read_whole(*index_file, index); !read.ok()) {
    return failure(read, "read", index_name);
  }
  Rebuild rebuild(data, index, name, &report);
  rebuild.run();
  if (rebuild.new_data == data && rebuild.new_index == index && !mismatched) {
    return Status();  // sound: nothing to do
  }
  report.changed = true;
  if (Status kept =
          keep_originals(platform, data_name, data, index_name, index, report);
      !kept.ok()) {
    return kept;
  }
  if (mismatched) {
    if (Status aside = set_journal_aside(platform, journal, report); !aside.ok()) {
      return aside;
    }
  }
  ChangeSet changes(2);
  if (!add_differences(changes, JOURNAL_INDEX_FILE, index, rebuild.new_index) ||
      !add_differences(changes, JOURNAL_DATA_FILE, data, rebuild.new_data)) {
    return Error(ErrorKind::NO_MEMORY);
  }
  CommitOutcome outcome = commit_changes(platform, journal, files, changes);
  if (outcome.result != CommitResult::COMMITTED) {
    return failure(outcome.cause, "write the repaired area", "");
  }
  return Status();
}

}  // namespace quillet
