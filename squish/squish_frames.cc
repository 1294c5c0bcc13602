// Frame headers and their links, the free chain, and the frame headers kept
// while the lock is held.
//
// Every offset read from a file is checked before it is followed: a frame
// must lie inside the data file (or below data_end) and carry the frame id,
// and its lengths must fit inside it. Damage gives BAD_FILE, never a read
// or write outside the frame.
#include <cstring>
#include <new>

#include "squish/squish_area.h"

namespace quillet {

namespace {

Error damage(const std::string& file) {
  return Error(ErrorKind::BAD_FILE).set_file(file);
}

}  // namespace

void SquishArea::forget_frame(uint32_t offset) {
  for (uint32_t& known : known_offset_) {
    if (known == offset) known = 0;
  }
}

// Whether a frame header can stand at offset: past the base header and
// inside the file; a header the lock keeps stood there already.
bool SquishArea::frame_placed(uint32_t offset, const FrameHeader* known) {
  return known != nullptr ||
         (offset >= BASE_HEADER_SIZE &&
          frame_fits(static_cast<uint64_t>(offset) + FRAME_HEADER_SIZE));
}

// Reads and checks the frame header at offset: offset within the file,
// frame id, used_length and control_size within frame_capacity, and the
// frame inside data_file_bound. With a buffer longer than the frame header
// size, the start of the body comes in the same system call; *body_got is
// the body bytes that arrived, never more than the frame's used_length (0
// when only the header was read, or the lock kept it). Offset 0 reads
// nothing.
Status SquishArea::read_frame_with_body(uint32_t offset, FrameHeader& header,
                                        uint8_t* buffer, uint32_t buffer_length,
                                        uint32_t* body_got) {
  if (body_got != nullptr) *body_got = 0;
  if (offset == 0) return Status();
  const FrameHeader* known = kept_frame(offset);
  if (!frame_placed(offset, known)) return damage(data_name_);
  // Without room for the body only the header is read (or nothing, when
  // the lock keeps it).
  uint8_t image[FRAME_HEADER_SIZE];
  const bool with_body =
      buffer != nullptr && buffer_length > header_.frame_header_size;
  if (!with_body && known != nullptr) {
    header = *known;
    return Status();
  }
  uint8_t* into = with_body ? buffer : image;
  const size_t wanted = with_body ? buffer_length : FRAME_HEADER_SIZE;
  // A positioned read leaves the file position alone: nothing in the store
  // relies on where a read leaves it.
  Result<size_t> got = area_read(SQUISH_DATA, into, wanted, offset);
  // Without a kept header, a read that failed has no frame to give: its
  // error is the reason, not damage.
  if (!got.ok() && known == nullptr) {
    return got.error().set_kind(ErrorKind::BAD_FILE);
  }
  return frame_from_read(offset, known, into, got.ok() ? *got : 0, with_body,
                         header, body_got);
}

// read_frame_with_body for a header and body of length bytes in all, under
// lock_area, that leaves the bytes in the read-ahead: span.in_ahead points
// at them there. served is false (and nothing read) when the read-ahead
// does not serve the read; read_frame_with_body reads it then.
Status SquishArea::read_frame_in_ahead(uint32_t offset, FrameHeader& header,
                                       uint32_t length, SpanRead& span,
                                       bool& served) {
  span.in_ahead = nullptr;
  span.body = 0;
  served = false;
  if (offset == 0 || length <= header_.frame_header_size || !ahead_serves()) {
    return Status();
  }
  const FrameHeader* known = kept_frame(offset);
  if (!frame_placed(offset, known)) {
    served = true;
    return damage(data_name_);
  }
  // As in area_read: what the write-behind holds there is written first,
  // and a read that fails leaves only the header the lock keeps.
  const Status flushed = flush_write_behind_over(offset, length);
  size_t arrived = 0;
  Result<const uint8_t*> at = flushed.ok()
                                  ? ahead_view(offset, length, arrived)
                                  : Result<const uint8_t*>(flushed);
  if (at.ok() && *at == nullptr) return Status();
  served = true;
  if (!at.ok() && known == nullptr) {
    return flushed.ok() ? at.error().set_kind(ErrorKind::BAD_FILE) : flushed;
  }
  const uint8_t* bytes = at.ok() ? *at : nullptr;
  Status read = frame_from_read(offset, known, bytes, at.ok() ? arrived : 0,
                                true, header, &span.body);
  if (read.ok() && span.body != 0) span.in_ahead = bytes;
  return read;
}

// A frame header read at offset that can be followed: the frame id, the
// used part within the capacity and the control information within the
// used part, and the whole frame within the file.
bool SquishArea::frame_sound(uint32_t offset, const FrameHeader& frame) {
  return frame.frame_id == SQUISH_FRAME_ID &&
         frame.used_length <= frame.frame_capacity &&
         static_cast<uint64_t>(frame.control_size) + MESSAGE_HEADER_SIZE <=
             frame.used_length &&
         frame_fits(static_cast<uint64_t>(offset) + header_.frame_header_size +
                    frame.frame_capacity);
}

// The frame header checked among the `arrived` bytes read at offset
// (known: the one the lock keeps), and the body bytes that came with it.
Status SquishArea::frame_from_read(uint32_t offset, const FrameHeader* known,
                                   const uint8_t* bytes, size_t arrived,
                                   bool with_body, FrameHeader& header,
                                   uint32_t* body_got) {
  FrameHeader frame;
  if (known != nullptr) {
    // The lock keeps other writers out, so the body read beside the kept
    // header is the one that goes with it.
    frame = *known;
  } else {
    if (arrived < FRAME_HEADER_SIZE) return damage(data_name_);
    decode_frame_header(bytes, frame);
    if (!frame_sound(offset, frame)) return damage(data_name_);
    remember_frame(offset, frame);
  }
  if (with_body && body_got != nullptr && arrived > header_.frame_header_size) {
    // Only the used part of the frame is the message; whatever follows it
    // (unused capacity, the next frame) is never handed out.
    const uint64_t body = arrived - header_.frame_header_size;
    *body_got = body < frame.used_length ? static_cast<uint32_t>(body)
                                         : frame.used_length;
  }
  header = frame;
  return Status();
}

// Sets frame_id and writes the header at offset; offset 0 writes nothing.
Status SquishArea::write_frame_header(uint32_t offset, FrameHeader& header) {
  if (offset == 0) return Status();
  if (offset < BASE_HEADER_SIZE) return damage(data_name_);
  header.frame_id = SQUISH_FRAME_ID;
  uint8_t image[FRAME_HEADER_SIZE];
  encode_frame_header(header, image);
  if (Status written = area_write(SQUISH_DATA, image, FRAME_HEADER_SIZE, offset);
      !written.ok()) {
    forget_frame(offset);
    return written.error().set_kind(ErrorKind::BAD_FILE);
  }
  remember_frame(offset, header);
  return Status();
}

// Rewrites one link of the frame at offset; offset 0 does nothing.
Status SquishArea::set_next_link(uint32_t offset, uint32_t value) {
  if (offset == 0) return Status();
  FrameHeader frame;
  if (Status read = read_frame_header(offset, frame); !read.ok()) return read;
  frame.next_offset = value;
  return write_frame_header(offset, frame);
}

Status SquishArea::set_prev_link(uint32_t offset, uint32_t value) {
  if (offset == 0) return Status();
  FrameHeader frame;
  if (Status read = read_frame_header(offset, frame); !read.ok()) return read;
  frame.prev_offset = value;
  return write_frame_header(offset, frame);
}

// Puts the frame at offset (header read by the caller) at the tail of the
// free chain, in memory and on disk; the caller merges the base header once
// when it is done.
Status SquishArea::put_on_free_chain(uint32_t offset, FrameHeader& header) {
  header.next_offset = 0;
  if (header_.free_chain_head == 0 || header_.free_chain_tail == 0) {
    header_.free_chain_head = header_.free_chain_tail = offset;
    header.prev_offset = 0;
  } else {
    header.prev_offset = header_.free_chain_tail;
    if (Status linked = set_next_link(header_.free_chain_tail, offset);
        !linked.ok()) {
      return linked;
    }
    header_.free_chain_tail = offset;
  }
  // capacity, used_length and control_size stay those of the last message.
  header.frame_kind = KIND_FREE_FRAME;
  return write_frame_header(offset, header);
}

// The frame at offset, whose header is `frame`, is a message frame on the
// message chain with neighbours that link back to it (or the chain's head
// and tail where it has none).
// A neighbour that cannot be read because a call failed is that failure;
// one that reads as no frame is a broken link.
Result<bool> SquishArea::message_frame_linked(uint32_t offset,
                                              const FrameHeader& frame) {
  if (frame.frame_kind != KIND_MESSAGE_FRAME) return false;
  FrameHeader n;
  if (frame.prev_offset == 0) {
    if (header_.message_chain_head != offset) return false;
  } else {
    Status read = read_frame_header(frame.prev_offset, n);
    if (failed_call(read)) return read.error();
    if (!read.ok() || n.frame_kind != KIND_MESSAGE_FRAME ||
        n.next_offset != offset) {
      return false;
    }
  }
  if (frame.next_offset == 0) return header_.message_chain_tail == offset;
  Status read = read_frame_header(frame.next_offset, n);
  if (failed_call(read)) return read.error();
  return read.ok() && n.frame_kind == KIND_MESSAGE_FRAME &&
         n.prev_offset == offset;
}

// The free chain's tail, which a released frame is linked behind: a free
// frame that ends the chain, or no tail at all in an empty chain.
Result<bool> SquishArea::free_tail_usable() {
  if ((header_.free_chain_head == 0) != (header_.free_chain_tail == 0)) {
    return false;
  }
  if (header_.free_chain_tail == 0) return true;
  FrameHeader tail;
  Status read = read_frame_header(header_.free_chain_tail, tail);
  if (failed_call(read)) return read.error();
  return read.ok() && tail.frame_kind == KIND_FREE_FRAME &&
         tail.next_offset == 0;
}

// ---- the write-behind ------------------------------------------------------
//
// A run of posts under lock_area writes each frame once, at data_end, and
// then only the link in the frame before it: in the file that is two small
// writes per message. Gathered here, the frames reach the file in writes
// of behind_limit_ bytes. Nothing is lost to another program by waiting:
// the base header on disk does not count these frames (its data_end lies at
// or below their start) until unlock writes the one that does, and unlock
// writes them before it, as it writes the index records before it. At
// every system call the files therefore hold what a plain append cut short
// leaves: frames past data_end, at most the old tail linked past data_end,
// which the next writer's settle clears.

// Takes a write of the data file into the write-behind when it lies inside
// the bytes held or goes on from their end (within the limit), or starts a
// new run when it is a frame appended at data_end under lock_area. A write
// that overlaps the bytes held otherwise, and every write of the base
// header, first writes them out; a write elsewhere (the old tail's link on
// disk) goes to the file beside them. room is where the count bytes go in
// the write-behind, nullptr when they are not kept there; the caller fills
// all of it before anything else reads or writes the area.
Status SquishArea::write_behind_room(size_t count, uint64_t offset,
                                     uint8_t*& room) {
  room = nullptr;
  if (count == 0) return Status();
  const uint64_t end = offset + count;
  if (!behind_.empty()) {
    const uint64_t held_end = write_behind_end();
    if (offset >= behind_start_ && offset <= held_end &&
        end - behind_start_ <= behind_limit_) {
      const size_t at = static_cast<size_t>(offset - behind_start_);
      // Within the room reserved for the run: no allocation, and the bytes
      // added are left for the caller to fill, not zeroed first.
      if (end > held_end) behind_.resize(static_cast<size_t>(end - behind_start_));
      room = behind_.data() + at;
      return Status();
    }
    const bool overlaps = offset < held_end && end > behind_start_;
    const bool follows = offset == held_end;
    if (overlaps || follows || offset < BASE_HEADER_SIZE) {
      if (Status flushed = flush_write_behind(); !flushed.ok()) return flushed;
    }
  }
  if (!behind_.empty() || !fields_.locked || lock_count_ == 0 ||
      change_ != nullptr || offset < header_.data_end || count > behind_limit_) {
    return Status();
  }
  try {
    behind_.reserve(behind_limit_);
    behind_.resize(count);
  } catch (const std::bad_alloc&) {
    behind_.clear();
    return Status();  // written to the file at once instead
  }
  behind_start_ = offset;
  room = behind_.data();
  return Status();
}

Status SquishArea::write_behind(const void* bytes, size_t count,
                                uint64_t offset, bool& taken) {
  uint8_t* room = nullptr;
  Status kept = write_behind_room(count, offset, room);
  taken = room != nullptr;
  if (taken) std::memcpy(room, bytes, count);
  return kept;
}

// Room for count bytes of the data file at offset that the caller puts
// together in place, where area_write would keep them in the write-behind:
// a frame appended under lock_area is encoded once, where it waits for the
// file, not first beside it and then copied. nullptr when area_write would
// not keep them; the caller writes them through area_write then.
Status SquishArea::data_write_room(size_t count, uint64_t offset,
                                   uint8_t*& room) {
  room = nullptr;
  if (change_ != nullptr || unusable_) return Status();
  drop_read_ahead();
  if (Status kept = write_behind_room(count, offset, room); !kept.ok()) {
    return kept;
  }
  if (room != nullptr) unsynced_[SQUISH_DATA] = true;
  return Status();
}

Status SquishArea::flush_write_behind() {
  if (behind_.empty()) return Status();
  unsynced_[SQUISH_DATA] = true;
  Status written = data_file_.write_at(behind_start_, behind_.data(), behind_.size());
  if (!written.ok()) return written.error().set_kind(kind_of_cause(written));
  // The sync at unlock waits for every frame of the run: the device writes
  // each part while the next is put together, not all of them then.
  data_file_.start_writeback(behind_start_, behind_.size());
  behind_.clear();
  return Status();
}

// Before a read of the data file: the bytes held are written out when the
// read covers any of them, so that it sees what this process wrote.
Status SquishArea::flush_write_behind_over(uint64_t offset, size_t count) {
  if (behind_.empty() || offset >= write_behind_end() ||
      offset + count <= behind_start_) {
    return Status();
  }
  return flush_write_behind();
}

}  // namespace quillet
