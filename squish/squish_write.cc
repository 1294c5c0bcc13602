// Creating and writing messages: open_message in create mode, write, close.
//
// A first write fills its frame before anything points to it: header,
// control information and text go into a frame that is still free (or lies
// past data_end), then the index record is written, and only then is the
// frame taken off the free chain and linked into the message chain. A plain
// append goes to the files in that order (squish_change.cc says why that
// order needs no journal); a write that purges, takes a free frame or
// replaces a message is a journaled change, which reaches the files whole
// or not at all. A write that fails on the way leaves the chains, the index
// and the counters as they were.
#include <cstring>
#include <memory>

#include "squish/squish_area.h"

namespace quillet {

namespace {

// Parts put together for one write stay below this size; larger messages
// go in one write per part, which costs little next to their bytes.
constexpr size_t ONE_WRITE_LIMIT = 1u << 20;

Error damage(const std::string& file) {
  return Error(ErrorKind::BAD_FILE).set_file(file);
}

uint32_t hash_of(const MessageHeader* header) {
  if (header == nullptr) return 0;
  return to_hash_of(header->to, sizeof header->to, header->attributes);
}

}  // namespace

SquishMessage::SquishMessage(SquishArea* area, uint16_t mode)
    : area_(area), open_mode_(mode) {
  area_->open_messages_ += 1;
}

SquishMessage::~SquishMessage() {
  if (!closed_) close();
}

// A closed message taken again for the next open of an area: every member
// as the constructor leaves it (span_ keeps its room, which nothing reads
// until span_bytes_ points into it again).
void SquishMessage::reopen(SquishArea* area, uint16_t mode) {
  area_ = area;
  text_written_ = 0;
  text_position_ = 0;
  text_size_ = 0;
  control_bytes_ = 0;
  message_number_ = 0;
  declared_length_ = 0;
  frame_copy_.reset();
  frame_offset_ = 0;
  open_mode_ = mode;
  written_through_ = false;
  number_ = 0;
  uid_ = 0;
  closed_ = false;
  span_bytes_ = nullptr;
  span_body_ = 0;
  span_skip_ = 0;
  span_usable_ = false;
  span_mark_ = AreaMark();
  area_->open_messages_ += 1;
}

Result<std::unique_ptr<MessageCore>> SquishArea::open_message(uint16_t mode,
                                                              uint32_t number) {
  if (mode != OPEN_CREATE) {
    // A message read is read from the file itself, past the write-behind.
    if (!behind_.empty()) {
      if (Status flushed = flush_write_behind(); !flushed.ok()) {
        return flushed.error();
      }
    }
    return open_existing(mode, number);
  }
  if (static_cast<int32_t>(number) < 0 || number > fields_.message_count) {
    return Error(ErrorKind::NOT_FOUND);
  }
  auto message = std::make_unique<SquishMessage>(this, OPEN_CREATE);
  message->message_number_ = number;
  return std::unique_ptr<MessageCore>(std::move(message));
}

// The frame header, message header and the first parts of a message written
// past data_end in one write, when they are small and the frame header size
// is the usual one; done stays false otherwise.
Status SquishMessage::write_together(const WriteRequest& r, uint32_t count,
                                     uint32_t control_length,
                                     const FrameHeader& frame, bool& done) {
  SquishArea& a = *area_;
  done = false;
  const size_t total = FRAME_HEADER_SIZE + MESSAGE_HEADER_SIZE +
                       static_cast<size_t>(control_length) + count;
  if (r.header == nullptr || a.header_.frame_header_size != FRAME_HEADER_SIZE ||
      total > ONE_WRITE_LIMIT) {
    return Status();
  }
  // Under lock_area the frame is put together where it waits for the file.
  uint8_t* room = nullptr;
  if (Status roomed = a.data_write_room(total, frame_offset_, room);
      !roomed.ok()) {
    return roomed;
  }
  if (room == nullptr) {
    try {
      a.write_buffer_.resize(total);
    } catch (const std::bad_alloc&) {
      return Status();  // the parts go one by one instead
    }
  }
  uint8_t* const start = room != nullptr ? room : a.write_buffer_.data();
  uint8_t* out = start;
  encode_frame_header(frame, out);
  encode_message_header(*r.header, out + FRAME_HEADER_SIZE);
  out += FRAME_HEADER_SIZE + MESSAGE_HEADER_SIZE;
  if (control_length != 0) std::memcpy(out, r.control, control_length);
  if (count != 0) std::memcpy(out + control_length, r.text, count);
  if (room == nullptr) {
    if (Status written = a.area_write(SQUISH_DATA, start, total, frame_offset_);
        !written.ok()) {
      return written;
    }
  }
  control_bytes_ = control_length;
  text_written_ = count;
  a.remember_frame(frame_offset_, frame);
  done = true;
  return Status();
}

// Header (when given), control information (first write only) and text of a
// message into its frame. Sets control_bytes_ on a first write and adds the
// text to text_written_; the text stops at `limit` bytes. With frame_first
// (a new frame past data_end, which nothing points to yet) the frame header
// goes in front, in the same write when the parts are small.
Status SquishMessage::write_parts(bool first, const WriteRequest& r,
                                  uint32_t limit,
                                  const FrameHeader* frame_first) {
  SquishArea& a = *area_;
  uint64_t pos = uint64_t{frame_offset_} + a.header_.frame_header_size;
  const uint32_t control_length =
      first && r.control != nullptr ? r.control_length : 0;
  uint32_t count = 0;
  if (r.text != nullptr) {
    const uint32_t written = first ? 0 : text_written_;
    const uint32_t room = limit > written ? limit - written : 0;
    count = r.text_length < room ? r.text_length : room;
  }
  if (frame_first != nullptr) {
    FrameHeader frame = *frame_first;
    frame.frame_id = SQUISH_FRAME_ID;
    bool done = false;
    if (Status together = write_together(r, count, control_length, frame, done);
        !together.ok() || done) {
      return together;
    }
    uint8_t image[FRAME_HEADER_SIZE];
    encode_frame_header(frame, image);
    if (Status written =
            a.area_write(SQUISH_DATA, image, FRAME_HEADER_SIZE, frame_offset_);
        !written.ok()) {
      return written;
    }
    a.remember_frame(frame_offset_, frame);
  }
  if (r.header != nullptr) {
    uint8_t image[MESSAGE_HEADER_SIZE];
    encode_message_header(*r.header, image);
    if (Status written = a.area_write(SQUISH_DATA, image, MESSAGE_HEADER_SIZE, pos);
        !written.ok()) {
      return written;
    }
  }
  pos += MESSAGE_HEADER_SIZE;
  if (first) {
    if (control_length != 0) {
      Status written = a.area_write(SQUISH_DATA, r.control, control_length, pos);
      if (!written.ok()) return written;
    }
    control_bytes_ = control_length;
    text_written_ = 0;
  }
  pos += control_bytes_ + text_written_;
  if (count != 0) {
    if (Status written = a.area_write(SQUISH_DATA, r.text, count, pos);
        !written.ok()) {
      return written;
    }
    text_written_ += count;
  }
  return Status();
}

// The checks a write relies on before it builds on the area: counts that
// the index can hold, chain ends that are what they claim, the neighbours
// it relinks and the free frame it takes linked as the chains say. BAD_FILE
// when any fails; nothing has been written then.
Status SquishMessage::check_before_write(const FrameChoice& choice,
                                         const FrameHeader* old,
                                         uint32_t old_offset) {
  SquishArea& a = *area_;
  const SquishBaseHeader& h = a.header_;
  const uint32_t count = a.fields_.message_count;
  const bool empty = count == 0;
  // Every first write uses up a UID, which must stay below next_uid: at the
  // largest one the area has none left to give (and 0 is none at all).
  if (h.next_uid == 0) return damage(a.data_name_);
  if (h.next_uid == UINT32_MAX) return Error(ErrorKind::NO_SPACE);
  if (empty != (h.message_chain_head == 0) ||
      empty != (h.message_chain_tail == 0)) {
    return damage(a.data_name_);
  }
  if (old != nullptr) {
    Result<bool> linked = a.message_frame_linked(old_offset, *old);
    if (!linked.ok()) return linked.error();
    if (!*linked) return damage(a.data_name_);
  } else {
    // A sound index holds a record for every message counted; a new record
    // goes right after them. A count beyond the index is damage, and
    // trusting it would write the record far past the index's end.
    const uint64_t byte = uint64_t{count} * INDEX_RECORD_SIZE;
    Result<uint64_t> held = a.cache_ ? Result<uint64_t>(uint64_t{a.cache_->used})
                                     : a.area_size(SQUISH_INDEX);
    if (!held.ok() && failed_call(held.error())) return held.error();
    if (!held.ok() || byte > *held) return damage(a.index_name_);
    // The tail the new frame goes behind ends the chain, lies below
    // data_end and is the last message the index counts. A read whose call
    // fails is that failure, not damage.
    if (!empty) {
      FrameHeader tail;
      IndexRecord last;
      const uint32_t at = h.message_chain_tail;
      const Status tail_read = a.read_frame_header(at, tail);
      if (failed_call(tail_read)) return tail_read;
      if (!tail_read.ok() || tail.frame_kind != KIND_MESSAGE_FRAME ||
          tail.next_offset != 0 ||
          uint64_t{at} + h.frame_header_size + tail.frame_capacity > h.data_end) {
        return damage(a.data_name_);
      }
      const Status last_read = a.read_index_record(count - 1, last);
      if (failed_call(last_read)) return last_read;
      if (!last_read.ok() || last.frame_offset != at) {
        return damage(a.data_name_);
      }
    }
  }
  if (!choice.from_free_chain) return Status();
  // The free frame taken (and the run joined to it) is linked where the
  // free chain says: from the frame before it, to the frame after the run.
  const uint32_t at = choice.offset;
  const uint32_t last = choice.joined ? choice.last_absorbed : at;
  FrameHeader n;
  const uint32_t prev = choice.header.prev_offset;
  const uint32_t next = choice.header.next_offset;
  const Status prev_read = prev == 0 ? Status() : a.read_frame_header(prev, n);
  if (failed_call(prev_read)) return prev_read;
  if (prev == 0 ? h.free_chain_head != at
                : !prev_read.ok() || n.frame_kind != KIND_FREE_FRAME ||
                      n.next_offset != at) {
    return damage(a.data_name_);
  }
  const Status next_read = next == 0 ? Status() : a.read_frame_header(next, n);
  if (failed_call(next_read)) return next_read;
  if (next == 0 ? h.free_chain_tail != last
                : !next_read.ok() || n.frame_kind != KIND_FREE_FRAME ||
                      n.prev_offset != last) {
    return damage(a.data_name_);
  }
  return Status();
}

// Takes back a plain append that failed after its index record or its link
// was written: the tail ends the chain again, the record goes (cut off when
// it grew the file), the header goes back to the one on disk when it may
// have been written, and memory to `saved`. When that fails as well, the
// area is unusable; the next writer's settle clears what is left.
void SquishMessage::undo_append(const AreaState& saved, uint32_t tail,
                                uint64_t record_byte,
                                std::optional<uint64_t> index_before,
                                bool header) {
  SquishArea& a = *area_;
  bool undone = true;
  if (tail != 0 && !a.set_next_link(tail, 0).ok()) undone = false;
  if (!a.cache_ && index_before) {
    static const uint8_t zeros[INDEX_RECORD_SIZE] = {};
    const bool cut = record_byte >= *index_before;
    a.unsynced_[SQUISH_INDEX] = true;
    a.forget_index_size();
    const Status cleared =
        cut ? a.index_file_.set_length(*index_before)
            : a.area_write(SQUISH_INDEX, zeros, sizeof zeros, record_byte);
    if (!cleared.ok()) undone = false;
    if (!a.area_commit(SQUISH_INDEX).ok()) undone = false;
  }
  if (undone && !a.area_commit(SQUISH_DATA).ok()) undone = false;
  if (header) a.restore_disk_header();
  if (!undone) a.unusable_ = true;
  a.restore_state(saved);
}

// The body about to be written runs over the headers of the frames the run
// took in; in the change, the run is one free frame first.
Status SquishMessage::join_run(FrameChoice& choice) {
  SquishArea& a = *area_;
  FrameHeader run = choice.header;
  run.frame_kind = KIND_FREE_FRAME;
  if (Status written = a.write_frame_header(choice.offset, run); !written.ok()) {
    return written;
  }
  if (Status linked = a.set_prev_link(run.next_offset, choice.offset);
      !linked.ok()) {
    return linked;
  }
  if (choice.absorbed_tail) a.header_.free_chain_tail = choice.offset;
  choice.absorbed_tail = false;
  choice.joined = false;
  a.forget_known_frames();  // the absorbed headers are overwritten
  return Status();
}

// Takes the frame: off the free chain (invariant: its neighbours on the
// free chain link to each other, and the chain's ends no longer name it),
// or past data_end (invariant: data_end moves behind the new frame).
Status SquishMessage::take_frame(const FrameChoice& choice, uint32_t need) {
  SquishArea& a = *area_;
  SquishBaseHeader& h = a.header_;
  if (!choice.from_free_chain) {
    h.data_end = choice.offset + h.frame_header_size + need;
    return Status();
  }
  const uint32_t prev = choice.header.prev_offset;
  const uint32_t next = choice.header.next_offset;
  if (h.free_chain_head == choice.offset) h.free_chain_head = next;
  if (h.free_chain_tail == choice.offset || choice.absorbed_tail) {
    h.free_chain_tail = prev;
  }
  if (Status linked = a.set_next_link(prev, next); !linked.ok()) return linked;
  return a.set_prev_link(next, prev);
}

// Links a replacement where the old message stood (invariant: its
// neighbours, the chain ends and the position name the new frame, and the
// old frame is on the free chain), inside the journaled change.
Status SquishMessage::link_replacement(uint32_t offset, FrameHeader& frame,
                                       FrameHeader& old, uint32_t old_offset,
                                       bool appended) {
  SquishArea& a = *area_;
  if (!appended) {
    if (Status written = a.write_frame_header(offset, frame); !written.ok()) {
      return written;
    }
  }
  if (Status linked = a.set_next_link(old.prev_offset, offset); !linked.ok()) {
    return linked;
  }
  if (Status linked = a.set_prev_link(old.next_offset, offset); !linked.ok()) {
    return linked;
  }
  for (uint32_t* field :
       {&a.header_.message_chain_head, &a.header_.message_chain_tail,
        &a.cursor_frame_, &a.cursor_next_, &a.cursor_prev_}) {
    if (*field == old_offset) *field = offset;
  }
  return a.put_on_free_chain(old_offset, old);
}

// Links a new message behind the tail (invariant: the old tail's
// next_offset is the last pointer written, so that until then nothing a
// reader follows leads to the new frame), and counts it.
Status SquishMessage::link_new(uint32_t offset, FrameHeader& frame,
                               uint32_t tail, bool appended) {
  SquishArea& a = *area_;
  if (!appended) {
    if (Status written = a.write_frame_header(offset, frame); !written.ok()) {
      return written;
    }
  }
  if (Status linked = a.set_next_link(tail, offset); !linked.ok()) return linked;
  a.header_.message_chain_tail = offset;
  if (a.header_.message_chain_head == 0) a.header_.message_chain_head = offset;
  // A reader standing after the last message sees the new one as next.
  if (a.cursor_next_ == 0) a.cursor_next_ = offset;
  a.fields_.message_count += 1;
  a.fields_.highest_message += 1;
  return Status();
}

IndexRecord SquishMessage::new_record(const WriteRequest& r,
                                      const std::optional<FrameHeader>& old,
                                      const IndexRecord& old_record) const {
  IndexRecord record;
  if (old) {
    record = old_record;  // a replaced message keeps its UID
    if (r.header != nullptr) record.to_hash = hash_of(r.header);
  } else {
    record.message_uid = area_->header_.next_uid;
    record.to_hash = hash_of(r.header);
  }
  record.frame_offset = frame_offset_;
  return record;
}

// The index record must be on the device before the base header that
// counts it: after a power loss a header may count fewer records than the
// index holds (the extra record lies past the count and means nothing),
// never more. The data file's sync in the merge covers the frame and the
// link. Under the lock the record is in the cached index, and the header in
// memory: unlock writes both, in this order.
Status SquishMessage::finish_append(const AreaState& saved, uint32_t tail,
                                    uint64_t record_byte,
                                    std::optional<uint64_t> index_before) {
  SquishArea& a = *area_;
  if (!a.cache_) {
    if (Status synced = a.area_commit(SQUISH_INDEX); !synced.ok()) {
      undo_append(saved, tail, record_byte, index_before, false);
      return synced;
    }
  }
  if (Status merged = a.merge_base_header(false); !merged.ok()) {
    if (merged.error().kind() == ErrorKind::NONE) {
      merged.error().set_kind(ErrorKind::BAD_FILE);
    }
    undo_append(saved, tail, record_byte, index_before, true);
    return merged;
  }
  return Status();
}

// The first write of a message, under the record lock.
// Drops what a first write that failed had begun: its part of the change
// under way (when it began it) and the frame it chose.
Status SquishMessage::give_up(const WritePlan& plan, Status why) {
  if (plan.owner) area_->abandon_change();
  frame_offset_ = 0;
  return why;
}

// Chooses the frame and the message replaced, and saves what a failed
// plain append must restore. Nothing in the files has changed when it
// returns, but a change may be under way (plan.owner): the caller gives
// it up.
Status SquishMessage::plan_first_write(const WriteRequest& r, WritePlan& p) {
  SquishArea& a = *area_;
  bool began = false;
  Status allocated = a.allocate_frame(message_number_ == 0, r.total_length,
                                      r.control_length, p.choice, began);
  p.owner = p.owner || began;
  if (!allocated.ok()) return allocated;
  if (p.choice.from_free_chain && !a.in_change()) {
    if (Status begun = a.begin_change(p.owner); !begun.ok()) return begun;
  }
  p.journaled = a.in_change();
  p.need = r.total_length + r.control_length +
           static_cast<uint32_t>(MESSAGE_HEADER_SIZE);
  const uint32_t count = a.fields_.message_count;
  if (Status found = find_replaced(p); !found.ok()) return found;
  if (Status checked = check_before_write(p.choice, p.old ? &*p.old : nullptr,
                                          p.old_offset);
      !checked.ok()) {
    return checked;
  }
  p.position = p.old ? message_number_ - 1 : count;
  p.record_byte = uint64_t{p.position} * INDEX_RECORD_SIZE;
  if (!p.journaled) {
    if (Status room = a.make_index_room(p.record_byte); !room.ok()) return room;
  }
  if (!p.journaled) {
    a.save_state(static_cast<uint32_t>(p.record_byte), a.append_saved_);
    p.saved = &a.append_saved_;
  }
  if (!p.journaled && !a.cache_) {
    Result<uint64_t> size = a.area_size(SQUISH_INDEX);
    if (!size.ok()) return size.error().set_kind(ErrorKind::BAD_FILE);
    p.index_before = *size;
  }
  p.tail = a.header_.message_chain_tail;
  return Status();
}

// The message this write replaces, when its number is still in the area;
// a number gone since the open (another writer deleted messages) becomes
// a new message.
Status SquishMessage::find_replaced(WritePlan& p) {
  const uint32_t count = area_->fields_.message_count;
  if (message_number_ == 0 || message_number_ > count) {
    message_number_ = count + 1;
    return Status();
  }
  // A message that is there but cannot be read is damage, not a reason
  // to store the replacement as a new message.
  FrameHeader found;
  Status looked = area_->find_message(message_number_, false, p.old_offset,
                                      &p.old_record, found);
  if (!looked.ok()) {
    const ErrorKind kind = looked.error().kind();
    if (kind == ErrorKind::NONE || kind == ErrorKind::NOT_FOUND) {
      looked.error().set_kind(ErrorKind::BAD_FILE);
    }
    return looked;
  }
  p.old = found;
  return Status();
}

// Writes the frame's parts, then its index record, then links it: until
// the link, a failure leaves nothing to undo but what was written, which a
// plain append puts back here (a journaled change is rolled back whole).
Status SquishMessage::place_frame(const WriteRequest& r, WritePlan& p,
                                  IndexRecord& record) {
  SquishArea& a = *area_;
  const uint32_t offset = p.choice.offset;
  // The new frame's header, complete before anything is written.
  FrameHeader frame;
  frame.frame_capacity =
      p.choice.from_free_chain ? p.choice.header.frame_capacity : p.need;
  frame.used_length = p.need;
  frame.control_size = r.control != nullptr ? r.control_length : 0;
  frame.frame_kind = KIND_MESSAGE_FRAME;
  frame.next_offset = p.old ? p.old->next_offset : 0;
  frame.prev_offset = p.old ? p.old->prev_offset : p.tail;
  if (p.choice.joined) {
    if (Status joined = join_run(p.choice); !joined.ok()) return joined;
  }
  frame_offset_ = offset;
  // A frame past data_end gets its header with its parts: nothing points to
  // it until it is linked below. A free frame keeps its free header until
  // it has left the free chain.
  const bool appended = !p.choice.from_free_chain;
  if (Status written = write_parts(true, r, declared_length_,
                                   appended ? &frame : nullptr);
      !written.ok()) {
    if (!p.journaled) a.restore_state(*p.saved);
    return written;
  }
  record = new_record(r, p.old, p.old_record);
  if (Status indexed = a.write_index_record(record, p.position); !indexed.ok()) {
    if (!p.journaled) undo_append(*p.saved, 0, p.record_byte, p.index_before, false);
    return indexed;
  }
  if (Status taken = take_frame(p.choice, p.need); !taken.ok()) return taken;
  if (p.old) {
    return link_replacement(offset, frame, *p.old, p.old_offset, appended);
  }
  if (Status linked = link_new(offset, frame, p.tail, appended); !linked.ok()) {
    if (!p.journaled) undo_append(*p.saved, p.tail, p.record_byte, p.index_before, false);
    return linked;
  }
  return Status();
}

Status SquishMessage::first_write(const WriteRequest& r) {
  declared_length_ = r.total_length;
  WritePlan plan;
  // A replacement rewrites the chain in place: it is a journaled change
  // from the start. A purge begins one in allocate_frame, a free frame
  // taken one below.
  plan.owner = message_number_ != 0;
  if (plan.owner) {
    if (Status begun = area_->begin_change(plan.owner); !begun.ok()) {
      return begun;
    }
  }
  if (Status planned = plan_first_write(r, plan); !planned.ok()) {
    return give_up(plan, planned);
  }
  IndexRecord record;
  if (Status placed = place_frame(r, plan, record); !placed.ok()) {
    return give_up(plan, placed);
  }
  // A replacement, too, uses up a UID.
  area_->header_.next_uid += 1;
  number_ = message_number_;
  uid_ = record.message_uid;
  if (plan.journaled) {
    if (!plan.owner) return Status();
    if (Status committed = area_->commit_change(); !committed.ok()) {
      frame_offset_ = 0;
      number_ = uid_ = 0;
      return committed;
    }
    return Status();
  }
  Status finished =
      finish_append(*plan.saved, plan.tail, plan.record_byte, plan.index_before);
  if (!finished.ok()) {
    number_ = uid_ = 0;
    return give_up(plan, finished);
  }
  return Status();
}

Status SquishMessage::write(const WriteRequest& given) {
  WriteRequest r = given;
  if (r.control == nullptr) r.control_length = 0;
  if (r.text == nullptr) r.text_length = 0;
  if (r.text_length == 0) r.text = nullptr;
  if (r.control_length == 0) r.control = nullptr;
  // A message opened for reading can have only its header and text
  // rewritten, from the start of the text and within the text it has.
  uint32_t limit = declared_length_;
  if (open_mode_ != OPEN_CREATE) {
    text_written_ = 0;
    written_through_ = true;  // the bytes read at open are stale now
    r.append = true;
    limit = text_size_;
  }
  if (r.control_length != 0) {
    // A control text shorter than its length is stored with its NUL.
    const size_t measured = strnlen(r.control, r.control_length);
    if (measured < r.control_length) {
      r.control_length = static_cast<uint32_t>(measured) + 1;
    }
  }
  if (r.append) {
    // Without a first write there is no frame: the text would land in the
    // base header.
    if (frame_offset_ == 0) return Error(ErrorKind::BAD_ARGUMENT);
    return write_parts(false, r, limit);
  }
  if (static_cast<uint64_t>(r.total_length) + r.control_length +
          MESSAGE_HEADER_SIZE > UINT32_MAX) {
    return Error(ErrorKind::BAD_ARGUMENT);  // more than a frame can describe
  }
  SquishArea& a = *area_;
  // Refresh, when the area is not locked: both files are opened again, so
  // that a pair another program put in place under the same names is the
  // one written. The record lock is an open-file-description lock on byte 0
  // of the data file, which belongs to the description, not the process: no
  // hold of it may be open here (none is outside the area's lock), or the
  // new description would wait for the old one's lock.
  if (!a.fields_.locked) {
    if (Status reopened = a.reopen_files(); !reopened.ok()) return reopened;
  }
  // Every first write holds the record lock, also under the area's lock
  // (then it only counts): if the cached index has to be given up on the
  // way, the area's hold ends but this write's hold keeps the area guarded.
  // Taking it re-reads and merges the header, so that chain ends, data_end,
  // the free chain and the counters are what other writers left.
  if (Status entered = a.enter_writer(); !entered.ok()) return entered;
  Status result = first_write(r);
  Status left = a.leave_writer();
  return result.ok() ? left : result;
}

// What close adds for a message created through this handle.
Status SquishMessage::finish_created() {
  SquishArea& a = *area_;
  if (frame_offset_ == 0 || text_written_ >= declared_length_ || a.unusable_) {
    return Status();
  }
  // The last byte of the declared text, so that the data file covers the
  // whole message even when less text was written; durable like the rest
  // of the message.
  const uint64_t last = static_cast<uint64_t>(frame_offset_) +
                        a.header_.frame_header_size + MESSAGE_HEADER_SIZE +
                        control_bytes_ + declared_length_ - 1;
  const uint8_t zero = 0;
  Status result = a.area_write(SQUISH_DATA, &zero, 1, last);
  if (result.ok()) result = a.area_commit(SQUISH_DATA);
  return result;
}

}  // namespace quillet
