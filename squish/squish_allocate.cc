// The choice of a frame for a new message. Three things can happen, in this
// order: the purge deletes old messages while the area would exceed its
// message limit; the first free frame that fits (with its free neighbours
// joined, where they lie right behind it) is reused; else the message is
// appended at data_end.
#include "squish/squish_area.h"

namespace quillet {

namespace {

Error damage(const std::string& file) {
  return Error(ErrorKind::BAD_FILE).set_file(file);
}

}  // namespace

// Invariant: the area holds at most message_limit messages once the new one
// is in, and the first purge_skip messages are never the ones deleted. The
// kills and the post are one journaled change (begun here; began says so):
// a crash leaves the area before them all or after the post.
Status SquishArea::purge(bool& began) {
  bool owner = false;
  if (Status begun = begin_change(owner); !begun.ok()) return begun;
  began = owner;
  while (static_cast<uint64_t>(fields_.message_count) + 1 >
         header_.message_limit) {
    if (Status killed = kill(header_.purge_skip + 1); !killed.ok()) {
      return killed;
    }
  }
  return Status();
}

// Invariant: a free frame is reused only when it lies wholly below data_end,
// is marked free, and with the free frames joined to it (each right behind
// the one before) holds `need` bytes; a joined run that does not fit stays
// as separate free frames. No chain in a sound file has more frames than
// fit in it: a walk that takes more steps has gone round a loop. The bound
// is the file's own length, not data_end: every frame on the chain has its
// header read from the file, and a damaged data_end must not stretch the
// walk round a loop into millions of steps.
Status SquishArea::first_fit(uint64_t need, FrameChoice& choice, bool& found) {
  found = false;
  const uint32_t fhs = header_.frame_header_size;
  uint64_t steps_left = 0;
  if (header_.free_chain_head != 0) {
    Result<uint64_t> length = area_size(SQUISH_DATA);
    steps_left = length.ok() && *length > 0
                     ? frames_fit(*length, FRAME_HEADER_SIZE)
                     : 1;
  }
  // A frame whose read fails because a call failed makes that failure the
  // reason, not damage.
  Status failure;
  auto usable = [&](uint32_t at, FrameHeader& h) {
    if (steps_left == 0) return false;
    --steps_left;
    if (at < BASE_HEADER_SIZE || at >= header_.data_end) return false;
    if (Status read = read_frame_header(at, h); !read.ok()) {
      if (failed_call(read)) failure = read;
      return false;
    }
    if (h.frame_kind != KIND_FREE_FRAME) return false;
    return static_cast<uint64_t>(at) + fhs + h.frame_capacity <=
           header_.data_end;
  };
  for (uint32_t f = header_.free_chain_head; f != 0;) {
    FrameHeader h;
    if (!usable(f, h)) return failure.ok() ? damage(data_name_) : failure;
    uint64_t capacity = h.frame_capacity;
    uint32_t last_absorbed = 0;
    while (capacity < need &&
           static_cast<uint64_t>(f) + fhs + capacity == h.next_offset) {
      FrameHeader n;
      if (!usable(h.next_offset, n)) {
        return failure.ok() ? damage(data_name_) : failure;
      }
      last_absorbed = h.next_offset;
      capacity += fhs + n.frame_capacity;
      h.next_offset = n.next_offset;
    }
    if (capacity >= need) {
      h.frame_capacity = static_cast<uint32_t>(capacity);
      choice.offset = f;
      choice.header = h;
      choice.from_free_chain = true;
      choice.joined = last_absorbed != 0;
      choice.absorbed_tail =
          last_absorbed != 0 && last_absorbed == header_.free_chain_tail;
      choice.last_absorbed = last_absorbed;
      found = true;
      return Status();
    }
    f = h.next_offset;
  }
  return Status();
}

// Purges down to the message limit (a new message only, never a
// replacement) and picks a free frame, else one at data_end. The caller
// holds the record lock. Nothing of the area has changed but the purge.
Status SquishArea::allocate_frame(bool is_new, uint32_t total_length,
                                  uint32_t control_length, FrameChoice& choice,
                                  bool& began) {
  const uint64_t need = static_cast<uint64_t>(total_length) + control_length +
                        MESSAGE_HEADER_SIZE;
  began = false;
  if (header_.message_limit != 0 && is_new &&
      static_cast<uint64_t>(fields_.message_count) + 1 > header_.message_limit) {
    if (Status purged = purge(began); !purged.ok()) return purged;
  }
  // A data_end inside the base header would put the next frame on top of it.
  if (header_.data_end < BASE_HEADER_SIZE) return damage(data_name_);
  bool found = false;
  if (Status fitted = first_fit(need, choice, found); !fitted.ok() || found) {
    return fitted;
  }
  // Invariant: an appended frame starts at data_end, where nothing points,
  // and ends inside the format's 32-bit offsets.
  if (static_cast<uint64_t>(header_.data_end) + header_.frame_header_size +
          need > UINT32_MAX) {
    return Error(ErrorKind::NO_SPACE);  // the offsets are used up
  }
  choice = FrameChoice();
  choice.offset = header_.data_end;
  return Status();
}

}  // namespace quillet
