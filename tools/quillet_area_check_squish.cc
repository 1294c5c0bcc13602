// The Squish half of check: base header, both frame chains, the index.
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "msgbase/file_services.h"
#include "msgbase/message_header.h"
#include "squish/squish_format.h"
#include "tools/quillet_area.h"
#include "tools/quillet_area_check.h"

namespace quillet {

namespace {

enum class Chain { MESSAGES, FREE };

struct Frame {
  uint32_t offset = 0;
  FrameHeader header;
};

struct SquishCheck {
  FileHandle data = NO_FILE;
  FileHandle index = NO_FILE;
  uint64_t data_size = 0;
  uint64_t index_size = 0;
  SquishBaseHeader base;
  std::vector<std::string>* problems = nullptr;
  std::unordered_map<uint32_t, Chain> seen;  // every frame reached, by chain
  std::vector<Frame> message_frames;          // in chain order
  std::vector<Frame> all_frames;
  bool message_chain_whole = false;

  void problem(const std::string& text) { problems->push_back(text); }
};

std::string number(uint64_t value) { return std::to_string(value); }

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
void walk_chain(SquishCheck& c, Chain chain) {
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
    auto found = c.seen.find(offset);
    if (found != c.seen.end()) {
      c.problem(name + ": " +
                (found->second == chain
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
    uint8_t image[FRAME_HEADER_SIZE];
    if (offset + FRAME_HEADER_SIZE > c.data_size ||
        !read_exactly(c.data, offset, image, sizeof image)) {
      c.problem(name + ": the frame header at " + number(offset) +
                " runs past the end of the data file");
      whole = false;
      break;
    }
    Frame frame;
    frame.offset = offset;
    decode_frame_header(image, frame.header);
    const FrameHeader& h = frame.header;
    if (h.frame_id != SQUISH_FRAME_ID) {
      c.problem(name + ": the frame at " + number(offset) +
                " has no frame id (" + hex32(h.frame_id) + ")");
      whole = false;
      break;
    }
    c.seen.emplace(offset, chain);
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
    c.all_frames.push_back(frame);
    if (messages) c.message_frames.push_back(frame);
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

void check_overlaps(SquishCheck& c) {
  std::vector<Frame> frames = c.all_frames;
  std::sort(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) {
    return a.offset < b.offset;
  });
  for (size_t i = 1; i < frames.size(); ++i) {
    uint64_t end = uint64_t{frames[i - 1].offset} + c.base.frame_header_size +
                   frames[i - 1].header.frame_capacity;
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
  std::unordered_map<uint32_t, size_t> chain_position;
  for (size_t i = 0; i < c.message_frames.size(); ++i) {
    chain_position.emplace(c.message_frames[i].offset, i);
  }
  uint32_t previous_uid = 0;
  std::vector<uint8_t> chunk;
  const uint64_t per_chunk = 4096;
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
      const std::string where = "index: record " + number(i + 1);
      if (i >= count) {
        bool zero = std::all_of(image, image + INDEX_RECORD_SIZE,
                                [](uint8_t b) { return b == 0; });
        if (!zero) {
          c.problem(where + " lies past the message count and is not zero");
        }
        continue;
      }
      IndexRecord record;
      decode_index_record(image, record);
      if (record.message_uid == 0) {
        c.problem(where + " has UID 0");
      } else if (i > 0 && record.message_uid <= previous_uid) {
        c.problem(where + " has UID " + number(record.message_uid) +
                  ", not above the UID " + number(previous_uid) +
                  " before it");
      }
      if (record.message_uid >= c.base.next_uid) {
        c.problem(where + " has UID " + number(record.message_uid) +
                  ", not below next_uid " + number(c.base.next_uid));
      }
      previous_uid = record.message_uid;
      if (i < c.message_frames.size()) {
        if (record.frame_offset != c.message_frames[i].offset) {
          auto at = chain_position.find(record.frame_offset);
          c.problem(where + " points to " + number(record.frame_offset) +
                    (at != chain_position.end()
                         ? ", message " + number(at->second + 1) + "'s frame,"
                         : ",") +
                    " but message " + number(i + 1) + " is the frame at " +
                    number(c.message_frames[i].offset));
          continue;
        }
      } else if (c.message_chain_whole || record.frame_offset == 0) {
        // The chain is whole but shorter than the count, or the record
        // holds nothing: either way no frame stands behind it.
        c.problem(where + " points to " + number(record.frame_offset) +
                  ", but the message chain has no message " + number(i + 1));
        continue;
      } else {
        continue;  // the chain walk stopped early; nothing to compare with
      }
      uint8_t header_image[MESSAGE_HEADER_SIZE];
      if (!read_exactly(c.data,
                        uint64_t{record.frame_offset} + c.base.frame_header_size,
                        header_image, sizeof header_image)) {
        c.problem(where + ": the message header at " +
                  number(record.frame_offset) + " cannot be read");
        continue;
      }
      MessageHeader header;
      decode_message_header(header_image, header);
      uint32_t expected = to_hash_of(header.to, sizeof header.to,
                                     header.attributes);
      if (record.to_hash != expected) {
        c.problem(where + " has to_hash " + hex32(record.to_hash) +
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
  int64_t data_size = file_size(c.data);
  int64_t index_size = file_size(c.index);
  c.data_size = data_size > 0 ? static_cast<uint64_t>(data_size) : 0;
  c.index_size = index_size > 0 ? static_cast<uint64_t>(index_size) : 0;
  uint8_t image[BASE_HEADER_SIZE];
  if (c.data_size < BASE_HEADER_SIZE ||
      !read_exactly(c.data, 0, image, sizeof image)) {
    c.problem("base header: the data file holds " + number(c.data_size) +
              " bytes, less than the 256-byte base header");
  } else {
    decode_base_header(image, c.base);
    check_base_header(c);
    if (image[BASE_AREA_NAME + AREA_NAME_SIZE - 1] != 0) {
      c.problem("base header: area_name does not end in a NUL");
    }
    walk_chain(c, Chain::MESSAGES);
    walk_chain(c, Chain::FREE);
    check_overlaps(c);
    check_index(c);
  }
  file_close(c.index);
  file_close(c.data);
  return EXIT_OK;
}

}  // namespace quillet
