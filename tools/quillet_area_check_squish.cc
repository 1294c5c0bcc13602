// The Squish half of check: base header, both frame chains, the index.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "msgbase/coding.h"
#include "msgbase/file_services.h"
#include "msgbase/message_header.h"
#include "msgbase/msgbase.h"
#include "msgbase/rollback_journal.h"
#include "squish/squish_format.h"
#include "tools/quillet_area.h"
#include "tools/quillet_area_check.h"

namespace quillet {

namespace {

enum class Chain { MESSAGES, FREE };

// A frame reached by a chain walk: where it starts and how much it holds,
// all that the overlap check needs.
struct Span {
  uint32_t offset = 0;
  uint32_t capacity = 0;
};

// Reads of the data file through one large window: a chain walk in an
// area written front to back asks for the frames in file order, so nearly
// every frame comes out of a window that one system call filled.
class WindowReader {
 public:
  static constexpr size_t WINDOW = 256 * 1024;

  explicit WindowReader(FileHandle file) : file_(file), window_(WINDOW) {}

  // The count bytes at offset (count at most WINDOW), valid until the next
  // call; nullptr when they cannot all be read: the file ends before them,
  // or the read failed (then error() says why).
  const uint8_t* view(uint64_t offset, size_t count) {
    if (offset < start_ || offset + count > start_ + filled_) {
      const int64_t got = far_read_at(file_, window_.data(), WINDOW, offset);
      start_ = offset;
      filled_ = got > 0 ? static_cast<size_t>(got) : 0;
      error_ = got < 0 ? file_error() : 0;
      if (filled_ < count) return nullptr;
    }
    return window_.data() + (offset - start_);
  }

  // The errno of the last read, when it failed; 0 otherwise.
  int error() const { return error_; }

 private:
  FileHandle file_;
  std::vector<uint8_t> window_;
  uint64_t start_ = 0;
  size_t filled_ = 0;
  int error_ = 0;
};

// The frames the walks reached, and on which chain. A sound area is told
// apart by one bit per SLOT bytes of the data file: a sound frame holds a
// frame header and at least a message header, far more than a slot, so in
// a sound area no bit is ever met twice. The first bit met twice (a cycle, a
// frame on both chains, or overlapping frames) brings in the exact map,
// made from the frames so far, and from then on every frame goes into it;
// only a damaged area pays for that.
class FramesSeen {
 public:
  static constexpr uint64_t SLOT = 32;

  void reset(uint64_t data_limit) {
    bits_.assign(data_limit / SLOT / 64 + 1, 0);
  }

  // The chain that reached the frame at offset before, if any; spans are
  // the frames reached so far, the first messages_in_spans of them by the
  // message chain.
  std::optional<Chain> find(uint32_t offset, const std::vector<Span>& spans,
                            size_t messages_in_spans) {
    if (!exact_) {
      const uint64_t slot = offset / SLOT;
      if (slot / 64 >= bits_.size() ||
          (bits_[slot / 64] & (uint64_t{1} << (slot % 64))) == 0) {
        return std::nullopt;
      }
      exact_.emplace();
      for (size_t i = 0; i < spans.size(); ++i) {
        exact_->emplace(spans[i].offset,
                        i < messages_in_spans ? Chain::MESSAGES : Chain::FREE);
      }
    }
    auto found = exact_->find(offset);
    if (found == exact_->end()) return std::nullopt;
    return found->second;
  }

  void add(uint32_t offset, Chain chain) {
    const uint64_t slot = offset / SLOT;
    if (slot / 64 < bits_.size()) bits_[slot / 64] |= uint64_t{1} << (slot % 64);
    if (exact_) exact_->emplace(offset, chain);
  }

 private:
  std::vector<uint64_t> bits_;
  std::optional<std::unordered_map<uint32_t, Chain>> exact_;
};

struct SquishCheck {
  FileHandle data = NO_FILE;
  FileHandle index = NO_FILE;
  uint64_t data_size = 0;
  uint64_t index_size = 0;
  SquishBaseHeader base;
  std::vector<std::string>* problems = nullptr;
  FramesSeen seen;
  std::vector<Span> spans;  // every frame reached, message chain first
  size_t messages_in_spans = 0;
  // The message chain in chain order: each frame's offset, and the to_hash
  // its message header gives; unread_headers holds, in ascending order, the
  // chain positions of the frames whose message header cannot be read (a
  // sound area has none, so a walk pays nothing for them).
  std::vector<uint32_t> message_offsets;
  std::vector<uint32_t> message_hashes;
  std::vector<uint32_t> unread_headers;
  bool message_chain_whole = false;

  void problem(const std::string& text) { problems->push_back(text); }
};

std::string number(uint64_t value) { return std::to_string(value); }

// How long check waits for a writer to finish before it gives up.
constexpr int CHECK_LOCK_WAIT_MS = 30000;

// A journal beside the area is left only by a writer that died during a
// change (a live one holds the lock, which check holds now). Check does not
// write: it says what the next writer will do, or why it will refuse.
void check_journal(SquishCheck& c, const std::string& data_name,
                   const std::string& index_name) {
  const std::string path = journal_name_beside(data_name);
  std::vector<JournalFile> files(2);
  files[JOURNAL_INDEX_FILE] = {name_in_journal(index_name), c.index};
  files[JOURNAL_DATA_FILE] = {name_in_journal(data_name), c.data};
  switch (inspect_journal(path, files)) {
    case JournalState::NONE:
    case JournalState::INCOMPLETE:  // nothing changed; the next writer removes it
      return;
    case JournalState::INTERRUPTED:
      c.problem("journal " + path +
                ": a change to the area was cut short; the next writer "
                "rolls it back");
      return;
    case JournalState::MISMATCH:
      c.problem("journal " + path + ": " + JOURNAL_MISMATCH +
                ": another program wrote since the change it records was "
                "cut short; writers refuse the area until \"quillet-area "
                "repair\"");
      return;
    case JournalState::UNREADABLE:
      c.problem("journal " + path + ": cannot be read: " +
                std::strerror(journal_error()));
      return;
  }
}

void check_base_header(SquishCheck& c) {
  const SquishBaseHeader& b = c.base;
  if (b.header_length != BASE_HEADER_SIZE) {
    c.problem("base header: header_length is " + number(b.header_length) +
              ", not 256");
  }
  if (b.frame_header_size != FRAME_HEADER_SIZE) {
    c.problem("base header: frame_header_size is " +
              number(b.frame_header_size) + ", not 28");
  }
  if (b.message_count != b.highest_number) {
    c.problem("base header: message_count " + number(b.message_count) +
              " differs from highest_number " + number(b.highest_number));
  }
  if (b.next_uid == 0) c.problem("base header: next_uid is 0");
  if (b.high_water_uid != 0 && b.high_water_uid >= b.next_uid) {
    c.problem("base header: high_water_uid " + number(b.high_water_uid) +
              " is not below next_uid " + number(b.next_uid));
  }
  if (b.data_end < BASE_HEADER_SIZE) {
    c.problem("base header: data_end " + number(b.data_end) +
              " lies inside the base header");
  }
  if (b.data_end > c.data_size) {
    c.problem("base header: data_end " + number(b.data_end) +
              " lies past the end of the data file (" + number(c.data_size) +
              " bytes)");
  }
  if (!limit_pair_valid(b.message_limit, b.purge_skip)) {
    c.problem("base header: message_limit " + number(b.message_limit) +
              " with purge_skip " + number(b.purge_skip) +
              " is not a valid pair");
  }
  if ((b.message_chain_head == 0) != (b.message_chain_tail == 0)) {
    c.problem("base header: message chain head " + number(b.message_chain_head) +
              " and tail " + number(b.message_chain_tail) +
              " disagree about an empty chain");
  }
  if ((b.free_chain_head == 0) != (b.free_chain_tail == 0)) {
    c.problem("base header: free chain head " + number(b.free_chain_head) +
              " and tail " + number(b.free_chain_tail) +
              " disagree about an empty chain");
  }
  if ((b.message_count == 0) != (b.message_chain_head == 0)) {
    c.problem("base header: message_count " + number(b.message_count) +
              " but message chain head " + number(b.message_chain_head));
  }
}

// Walks one chain from its head, checking every link both ways. Stops at
// the first frame whose links cannot be trusted, so that damage never sends
// the walk outside the file or round a cycle.
void walk_chain(SquishCheck& c, WindowReader& reader, Chain chain) {
  const bool messages = chain == Chain::MESSAGES;
  const std::string name = messages ? "message chain" : "free chain";
  const uint32_t head = messages ? c.base.message_chain_head
                                 : c.base.free_chain_head;
  const uint32_t tail = messages ? c.base.message_chain_tail
                                 : c.base.free_chain_tail;
  const uint16_t kind = messages ? KIND_MESSAGE_FRAME : KIND_FREE_FRAME;
  const uint64_t limit = std::min<uint64_t>(c.base.data_end, c.data_size);
  const uint64_t frame_header = c.base.frame_header_size;

  // Sound frames never overlap, so no chain holds more frames than fit
  // between the base header and data_end; a longer walk is going round
  // damage, and stopping there keeps a crafted file from making it endless.
  const uint64_t most_frames =
      limit > BASE_HEADER_SIZE ? (limit - BASE_HEADER_SIZE) / FRAME_HEADER_SIZE
                               : 0;
  if (messages) {
    // Room for the messages the header counts, as far as they can fit.
    const uint64_t room = std::min<uint64_t>(
        c.base.message_count, (limit - std::min<uint64_t>(limit, BASE_HEADER_SIZE)) /
                                  (frame_header + MESSAGE_HEADER_SIZE));
    c.spans.reserve(room);
    c.message_offsets.reserve(room);
    c.message_hashes.reserve(room);
  }
  uint32_t previous = 0;
  uint32_t offset = head;
  uint64_t count = 0;
  bool whole = true;
  while (offset != 0) {
    if (count > most_frames) {
      c.problem(name + ": more frames than fit before data_end " +
                number(c.base.data_end));
      whole = false;
      break;
    }
    const std::optional<Chain> found =
        c.seen.find(offset, c.spans, c.messages_in_spans);
    if (found) {
      c.problem(name + ": " +
                (*found == chain
                     ? "cycle: the frame at " + number(offset) + " comes round again"
                     : "the frame at " + number(offset) + " is on both chains"));
      whole = false;
      break;
    }
    if (offset < BASE_HEADER_SIZE || offset >= c.base.data_end) {
      c.problem(name + ": frame offset " + number(offset) +
                " lies outside the frames (256 to data_end " +
                number(c.base.data_end) + ")");
      whole = false;
      break;
    }
    // The frame header and the message header after it in one look where
    // the file holds both, as it does for every message frame of a sound
    // area; else the frame header alone first, as the message header may
    // be missing.
    const uint8_t* both =
        offset + frame_header + MESSAGE_HEADER_SIZE > c.data_size ||
                frame_header < FRAME_HEADER_SIZE
            ? nullptr
            : reader.view(offset, frame_header + MESSAGE_HEADER_SIZE);
    const uint8_t* image = both != nullptr ? both
                           : offset + FRAME_HEADER_SIZE > c.data_size
                               ? nullptr
                               : reader.view(offset, FRAME_HEADER_SIZE);
    if (image == nullptr) {
      // A failed read is not a short file: the area may be sound, and the
      // operator needs to hear that the device refused it.
      const std::string why =
          reader.error() != 0
              ? std::string(" cannot be read: ") + std::strerror(reader.error())
              : std::string(" runs past the end of the data file");
      c.problem(name + ": the frame header at " + number(offset) + why);
      whole = false;
      break;
    }
    FrameHeader h;
    decode_frame_header(image, h);
    if (h.frame_id != SQUISH_FRAME_ID) {
      c.problem(name + ": the frame at " + number(offset) +
                " has no frame id (" + hex32(h.frame_id) + ")");
      whole = false;
      break;
    }
    c.seen.add(offset, chain);
    if (h.frame_kind != kind) {
      c.problem(name + ": the frame at " + number(offset) + " has kind " +
                number(h.frame_kind) + ", not " +
                (messages ? "0 (message frame)" : "1 (free frame)"));
    }
    if (h.prev_offset != previous) {
      c.problem(name + ": the frame at " + number(offset) + " links back to " +
                number(h.prev_offset) + ", not to " + number(previous));
    }
    uint64_t end = offset + frame_header + h.frame_capacity;
    if (end > limit) {
      c.problem(name + ": the frame at " + number(offset) + " (capacity " +
                number(h.frame_capacity) + ") runs past " +
                (end > c.data_size ? "the end of the data file"
                                   : "data_end " + number(c.base.data_end)));
    }
    if (h.used_length > h.frame_capacity) {
      c.problem(name + ": the frame at " + number(offset) + " uses " +
                number(h.used_length) + " bytes of a capacity of " +
                number(h.frame_capacity));
    }
    if (messages &&
        h.used_length < MESSAGE_HEADER_SIZE + uint64_t{h.control_size}) {
      c.problem(name + ": the frame at " + number(offset) + " uses " +
                number(h.used_length) + " bytes, less than the header and " +
                number(h.control_size) + " bytes of control information");
    }
    c.spans.push_back({offset, h.frame_capacity});
    if (messages) {
      // The header the index record's to_hash is checked against, read now
      // while the window holds the frame.
      const uint8_t* header_image =
          both != nullptr ? both + frame_header
                          : reader.view(offset + frame_header, MESSAGE_HEADER_SIZE);
      const bool read = header_image != nullptr;
      const uint32_t hash =
          read ? to_hash_of(reinterpret_cast<const char*>(header_image + HEADER_TO),
                            sizeof MessageHeader{}.to,
                            get_u32(header_image + HEADER_ATTRIBUTES))
               : 0;
      if (!read) {
        c.unread_headers.push_back(static_cast<uint32_t>(c.message_offsets.size()));
      }
      c.message_offsets.push_back(offset);
      c.message_hashes.push_back(hash);
      ++c.messages_in_spans;
    }
    previous = offset;
    offset = h.next_offset;
    ++count;
  }
  if (whole && previous != tail) {
    c.problem(name + ": the chain ends at " + number(previous) +
              ", but its tail in the base header is " + number(tail));
  }
  if (messages) {
    c.message_chain_whole = whole;
    if (whole && count != c.base.message_count) {
      c.problem("message chain: " + number(count) +
                " frames, but message_count is " +
                number(c.base.message_count));
    }
  }
}

// The last check that needs the frames: they are sorted in place.
void check_overlaps(SquishCheck& c) {
  std::vector<Span>& frames = c.spans;
  // In an area written front to back the chains are in file order already.
  auto by_offset = [](const Span& a, const Span& b) { return a.offset < b.offset; };
  if (!std::is_sorted(frames.begin(), frames.end(), by_offset)) {
    std::sort(frames.begin(), frames.end(), by_offset);
  }
  for (size_t i = 1; i < frames.size(); ++i) {
    uint64_t end = uint64_t{frames[i - 1].offset} + c.base.frame_header_size +
                   frames[i - 1].capacity;
    if (end > frames[i].offset) {
      c.problem("frames: the frame at " + number(frames[i - 1].offset) +
                " overlaps the frame at " + number(frames[i].offset));
    }
  }
}

void check_index(SquishCheck& c) {
  if (c.index_size % INDEX_RECORD_SIZE != 0) {
    c.problem("index: the file holds " + number(c.index_size) +
              " bytes, not a whole number of 12-byte records");
  }
  const uint64_t records = c.index_size / INDEX_RECORD_SIZE;
  const uint32_t count = c.base.message_count;
  if (records < count) {
    c.problem("index: " + number(records) + " records for " + number(count) +
              " messages");
  }
  // Where each message frame stands in the chain, by offset: needed only to
  // name the message a misplaced record points to, so made on the first.
  std::vector<std::pair<uint32_t, uint32_t>> chain_position;
  auto position_of = [&](uint32_t offset) -> std::optional<uint32_t> {
    if (chain_position.empty()) {
      chain_position.reserve(c.message_offsets.size());
      for (size_t i = 0; i < c.message_offsets.size(); ++i) {
        chain_position.emplace_back(c.message_offsets[i],
                                    static_cast<uint32_t>(i));
      }
      // The first of equal offsets, as a map keeping the first would.
      std::stable_sort(chain_position.begin(), chain_position.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    auto at = std::lower_bound(
        chain_position.begin(), chain_position.end(), offset,
        [](const auto& entry, uint32_t value) { return entry.first < value; });
    if (at == chain_position.end() || at->first != offset) return std::nullopt;
    return at->second;
  };
  const size_t chain_length = c.message_offsets.size();
  uint32_t previous_uid = 0;
  std::vector<uint8_t> chunk;
  const uint64_t per_chunk = 16384;
  for (uint64_t first = 0; first < records; first += per_chunk) {
    const uint64_t n = std::min(per_chunk, records - first);
    chunk.resize(n * INDEX_RECORD_SIZE);
    if (!read_exactly(c.index, first * INDEX_RECORD_SIZE, chunk.data(),
                      chunk.size())) {
      c.problem("index: cannot read the records from " + number(first + 1));
      return;
    }
    for (uint64_t k = 0; k < n; ++k) {
      const uint64_t i = first + k;
      const uint8_t* image = chunk.data() + k * INDEX_RECORD_SIZE;
      // Made only for a problem: most areas have none in a million records.
      auto where = [i] { return "index: record " + number(i + 1); };
      if (i >= count) {
        bool zero = std::all_of(image, image + INDEX_RECORD_SIZE,
                                [](uint8_t b) { return b == 0; });
        if (!zero) {
          c.problem(where() + " lies past the message count and is not zero");
        }
        continue;
      }
      IndexRecord record;
      decode_index_record(image, record);
      if (record.message_uid == 0) {
        c.problem(where() + " has UID 0");
      } else if (i > 0 && record.message_uid <= previous_uid) {
        c.problem(where() + " has UID " + number(record.message_uid) +
                  ", not above the UID " + number(previous_uid) +
                  " before it");
      }
      if (record.message_uid >= c.base.next_uid) {
        c.problem(where() + " has UID " + number(record.message_uid) +
                  ", not below next_uid " + number(c.base.next_uid));
      }
      previous_uid = record.message_uid;
      if (i < chain_length) {
        if (record.frame_offset != c.message_offsets[i]) {
          const std::optional<uint32_t> at = position_of(record.frame_offset);
          c.problem(where() + " points to " + number(record.frame_offset) +
                    (at ? ", message " + number(*at + 1) + "'s frame," : ",") +
                    " but message " + number(i + 1) + " is the frame at " +
                    number(c.message_offsets[i]));
          continue;
        }
      } else if (c.message_chain_whole || record.frame_offset == 0) {
        // The chain is whole but shorter than the count, or the record
        // holds nothing: either way no frame stands behind it.
        c.problem(where() + " points to " + number(record.frame_offset) +
                  ", but the message chain has no message " + number(i + 1));
        continue;
      } else {
        continue;  // the chain walk stopped early; nothing to compare with
      }
      if (std::binary_search(c.unread_headers.begin(), c.unread_headers.end(), i)) {
        c.problem(where() + ": the message header at " +
                  number(record.frame_offset) + " cannot be read");
        continue;
      }
      const uint32_t expected = c.message_hashes[i];
      if (record.to_hash != expected) {
        c.problem(where() + " has to_hash " + hex32(record.to_hash) +
                  ", but the header's To name and attributes give " +
                  hex32(expected));
      }
    }
  }
}

}  // namespace

int check_squish_area(const std::string& name,
                      std::vector<std::string>& problems, std::string& error) {
  SquishCheck c;
  c.problems = &problems;
  // Another program may have named the files AREA.SQD and AREA.SQI: they
  // are found as the store finds them, without regard to case.
  const std::string data_name = resolve_name_nocase(name + ".sqd");
  const std::string index_name = resolve_name_nocase(name + ".sqi");
  c.data = file_open(data_name, FILE_READ);
  if (c.data == NO_FILE) {
    error = "cannot open " + data_name + ": " + std::strerror(file_error());
    return EXIT_NO_AREA;
  }
  c.index = file_open(index_name, FILE_READ);
  if (c.index == NO_FILE) {
    error = "cannot open " + index_name + ": " + std::strerror(file_error());
    file_close(c.data);
    return EXIT_NO_AREA;
  }
  // The area's lock, shared, for as long as check reads: a writer in the
  // middle of a post or a kill would otherwise show as damage. Writers wait
  // for it as they wait for each other.
  if (lock_byte_zero(c.data, CHECK_LOCK_WAIT_MS, true) != 1) {
    error = "cannot lock " + data_name + ": " +
            std::strerror(file_error());
    file_close(c.index);
    file_close(c.data);
    return EXIT_NO_AREA;
  }
  check_journal(c, data_name, index_name);
  int64_t data_size = file_size(c.data);
  int64_t index_size = file_size(c.index);
  c.data_size = data_size > 0 ? static_cast<uint64_t>(data_size) : 0;
  c.index_size = index_size > 0 ? static_cast<uint64_t>(index_size) : 0;
  uint8_t image[BASE_HEADER_SIZE];
  // A failed read is told apart from a short file: the area may be sound.
  const int64_t got = c.data_size < BASE_HEADER_SIZE
                          ? 0
                          : far_read_at(c.data, image, sizeof image, 0);
  if (got < 0) {
    c.problem("base header: cannot be read: " +
              std::string(std::strerror(file_error())));
  } else if (got < static_cast<int64_t>(sizeof image)) {
    c.problem("base header: the data file holds " + number(c.data_size) +
              " bytes, less than the 256-byte base header");
  } else {
    decode_base_header(image, c.base);
    check_base_header(c);
    if (image[BASE_AREA_NAME + AREA_NAME_SIZE - 1] != 0) {
      c.problem("base header: area_name does not end in a NUL");
    }
    c.seen.reset(std::min<uint64_t>(c.base.data_end, c.data_size));
    WindowReader reader(c.data);
    walk_chain(c, reader, Chain::MESSAGES);
    walk_chain(c, reader, Chain::FREE);
    check_overlaps(c);
    check_index(c);
  }
  unlock_byte_zero(c.data);
  file_close(c.index);
  file_close(c.data);
  return EXIT_OK;
}

}  // namespace quillet
