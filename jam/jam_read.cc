// Reading a JAM area: messages by number and by their neighbours, the
// walk that skips empty slots and deleted messages, UIDs and the mark.
//
// Every offset, length and count comes from files other programs write, so
// each is checked against what the files hold before it is used: a header
// record must start at or after the area header and lie wholly inside
// .jhr, its subfields must fill SubfieldLen exactly, its text must lie
// inside .jdt. A damaged message is an error (BAD_FILE), never a read
// outside what was read from disk. CRCs are never checked: they are hints,
// and a widely used tosser writes values that match no CRC variant.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "jam/jam_area.h"
#include "jam/jam_subfields.h"
#include "msgbase/coding.h"

namespace quillet {

namespace {

Error not_found() { return Error(ErrorKind::NOT_FOUND); }

// How many of the index's records a walk goes through: those whose numbers
// the interface can name. Above HIGHEST_NUMBER a number stands for the
// current message or a neighbour, and past 32 bits it would wrap to a small
// one, so the records of such numbers (an area another program numbered
// from near the top) lie beyond the walk's end.
uint64_t walked_records(uint64_t base, uint64_t records) {
  if (base > HIGHEST_NUMBER) return 0;
  return std::min<uint64_t>(records, HIGHEST_NUMBER - base + 1);
}

}  // namespace

// The bytes at a header record's offset, span_want_ of them or up to the
// end of .jhr, at span_at_: read anew where read_record_span (jam_area.h)
// has not kept them from the last read of the same offset with nothing
// changed since (the walk's look at a header, then the read of the same
// message). Under the lock span_at_ points into the read-ahead's window of
// .jhr, which keeps them until it is read again (and that drops the span);
// else into span_. The count valid; span_asked_ is the count asked for, so
// that fewer shows the end of the file.
Result<size_t> JamArea::read_span_anew(uint32_t hdr_offset) {
  if (span_.size() != JAM_RECORD_SPAN) span_.assign(JAM_RECORD_SPAN, 0);
  span_valid_ = false;
  span_asked_ = span_want_;
  // Not in a window (span_in_window has looked): read into one, or into
  // span_.
  Result<std::string_view> got =
      read_ahead_view(JAM_HEADERS, span_asked_, hdr_offset, span_.data());
  if (!got.ok()) return got.error().set_kind(ErrorKind::BAD_FILE);
  span_at_ = reinterpret_cast<const uint8_t*>(got->data());
  span_got_ = got->size();
  span_offset_ = hdr_offset;
  span_mod_ = header_.mod_counter;
  span_valid_ = change_ == nullptr;
  return span_got_;
}

// What read_ahead gives, without the copy where a window holds the bytes:
// a view of them there, else of `room` (count bytes) read from the file.
Result<std::string_view> JamArea::read_ahead_view(size_t which, size_t count,
                                                  uint64_t offset, uint8_t* room) {
  Result<const Window*> window = window_over(which, count, offset);
  if (!window.ok()) return window.error();
  if (*window != nullptr) return window_part(**window, count, offset);
  Result<size_t> got = area_read(which, room, count, offset);
  if (!got.ok()) return got.error();
  return std::string_view(reinterpret_cast<const char*>(room), *got);
}

// A read of .jdt, .jhr or .jdx. While this process holds the lock (and no
// change is being put together) nobody else writes the files, so the read
// is served from a window of JAM_READ_AHEAD bytes read at once: a walk
// through the area makes one call per window instead of two or three per
// message. A window is read forward from the bytes asked for, or, when
// they lie before the last window (a walk backward), so that it ends with
// them. Everything that could make a window stale drops it (see
// drop_read_ahead); outside the lock every read goes to the file.
Result<size_t> JamArea::read_ahead(size_t which, void* buffer, size_t count,
                                   uint64_t offset) {
  Result<const Window*> window = window_over(which, count, offset);
  if (!window.ok()) return window.error();
  if (*window == nullptr) return area_read(which, buffer, count, offset);
  const std::string_view served = window_part(**window, count, offset);
  if (!served.empty()) std::memcpy(buffer, served.data(), served.size());
  return served.size();
}

// The window of `which` made to hold the `count` bytes at `offset`, or as
// many of them as come before the end of the file; null where the read
// goes to the file (see read_ahead).
Result<const JamArea::Window*> JamArea::window_over(size_t which, size_t count,
                                                    uint64_t offset) {
  if (lock_count_ == 0 || change_ != nullptr || which >= windows_.size() ||
      !files_[which].is_open() || count > JAM_READ_AHEAD / 2) {
    return nullptr;
  }
  Window& w = windows_[which];
  Window& far = far_windows_[which];
  if (window_covers(w, count, offset)) return &w;
  if (window_covers(far, count, offset)) return &far;
  // The walk going on from the first window (or back from it, or having
  // none yet) moves it; a read elsewhere moves the second, so that a walk
  // led away and back finds each place's bytes where it left them.
  const bool near = !w.valid || (offset + JAM_READ_AHEAD >= w.from &&
                                 offset <= w.from + w.length + JAM_READ_AHEAD);
  Window& moved = near ? w : far;
  if (Status filled = fill_window(moved, which, count, offset); !filled.ok()) {
    return filled.error();
  }
  return &moved;
}

// Reads window `w` of `which` to hold the count bytes at offset: forward
// from them, or, when they lie before what it held (a walk backward), so
// that it ends with them.
Status JamArea::fill_window(Window& w, size_t which, size_t count,
                            uint64_t offset) {
  const bool backward = w.valid && offset < w.from;
  const uint64_t from =
      backward && offset + count > JAM_READ_AHEAD ? offset + count - JAM_READ_AHEAD
      : backward                                  ? 0
                                                  : offset;
  w.valid = false;
  // A span kept in a window of .jhr would see the new bytes.
  if (which == JAM_HEADERS && span_at_ != span_.data()) span_valid_ = false;
  w.bytes.resize(JAM_READ_AHEAD);
  Result<size_t> got = files_[which].read_at(from, w.bytes.data(), w.bytes.size());
  if (!got.ok()) return got.error();
  w.length = *got;
  w.from = from;
  w.to_end = *got < w.bytes.size();
  w.valid = true;
  return Status();
}

// The bytes of a window that window_over made to cover `count` at `offset`.
std::string_view JamArea::window_part(const Window& w, size_t count,
                                      uint64_t offset) {
  const uint64_t stop = std::min<uint64_t>(offset + count, w.from + w.length);
  const size_t served = stop > offset ? static_cast<size_t>(stop - offset) : 0;
  return {reinterpret_cast<const char*>(w.bytes.data()) + (offset - w.from), served};
}

void JamArea::drop_read_ahead() {
  for (Window& w : windows_) w.valid = w.aside = false;
  for (Window& w : far_windows_) w.valid = w.aside = false;
  aside_index_block_ = false;
  walked_.number = 0;
}

// On letting the lock go: the windows (and the index block) are no longer
// served, but kept aside for the next lock of this process.
void JamArea::set_read_ahead_aside() {
  const bool keep = change_ == nullptr && !unusable_;
  for (auto* set : {&windows_, &far_windows_}) {
    for (Window& w : *set) {
      w.aside = keep && w.valid;
      w.valid = false;
    }
  }
  aside_mod_ = header_.mod_counter;
  aside_jdx_length_ = jdx_length_;
  aside_index_block_ = keep && index_block_valid_;
  index_block_valid_ = false;
}

// On taking the lock again, once the area header and the length of .jdx
// have been read anew: every program that changes a JAM area moves its
// ModCounter, so when it and the length of .jdx are what they were, what
// was read under the last lock is what the files hold, and a listing that
// goes on in a new batch does not read its windows and index block again.
// A window that stopped at the end of .jhr or .jdt is kept only while the
// file still ends there: an append that died before its index record adds
// bytes without moving ModCounter, and the window would cut them off.
void JamArea::take_read_ahead_back() {
  const bool same = header_.mod_counter == aside_mod_ &&
                    jdx_length_ == aside_jdx_length_ && jdx_size_ == jdx_length_ &&
                    change_ == nullptr;
  std::array<std::optional<uint64_t>, JAM_LASTREADS> ends;
  ends[JAM_INDEX] = jdx_length_;
  for (auto* set : {&windows_, &far_windows_}) {
    for (size_t which = 0; which < set->size(); ++which) {
      Window& w = (*set)[which];
      bool kept = same && w.aside;
      if (kept && w.to_end) {
        if (!ends[which]) {
          Result<uint64_t> size = area_size(which);
          ends[which] = size.ok() ? *size : ~uint64_t{0};  // no window ends there
        }
        kept = *ends[which] == w.from + w.length;
      }
      w.valid = kept;
      w.aside = false;
    }
  }
  index_block_valid_ = same && aside_index_block_ &&
                       index_block_mod_ == header_.mod_counter &&
                       index_block_jdx_ == jdx_size_;
  aside_index_block_ = false;
}

// What a call outside the lock does first. The index block and the span
// this area keeps from its earlier calls are stamped with the ModCounter
// they were read under, and another writer may have changed the area since
// then (killed the message whose header the span holds, say): its
// ModCounter, read again, is what lets them serve or not. Without this
// look, a message another program deleted stays live here for as long as
// no answer happens to leave a doubt. Under the lock nobody else writes.
Status JamArea::look_up_to_date() { return refresh(); }

// load()'s rule for any one look at a record (see load): `once` looks,
// `deleted` says whether what it found is a deleted message.
template <typename Found, typename Once, typename Deleted>
Found JamArea::looked_up(Once&& once, Deleted&& deleted) {
  if (Status current = look_up_to_date(); !current.ok()) return current.error();
  const uint32_t mod = header_.mod_counter;
  const uint64_t jdx = jdx_size_;
  Found found = once();
  if (found.ok() && !deleted(found)) return found;
  if (lock_count_ > 0) return found;
  if (Status read = refresh(); !read.ok()) return read.error();
  if (!changed_since(mod, jdx)) return found;
  return once();
}

// The header record of message `number` (with its subfields when asked),
// deleted or not; NOT_FOUND for a number outside the index or an empty
// slot. Outside the lock it reads with what the area was last known to be,
// and reads the area header again only when the answer leaves a doubt (no
// such number, an empty slot, a deleted or damaged header): then another
// writer may have added, relocated or killed it since, and the record is
// looked up once more if the area has changed.
Result<JamLoaded> JamArea::load(uint32_t number, bool subfields) {
  return looked_up<Result<JamLoaded>>(
      [&] { return load_once(number, subfields); },
      [](const Result<JamLoaded>& loaded) {
        return (loaded->record.header.attribute & JAM_MSG_DELETED) != 0;
      });
}

// The fixed part alone, as load(number, false) finds it, the record's
// bytes at span_at_: for a reader that needs no more than those.
Status JamArea::load_fixed(uint32_t number, JamFixedHeader& h) {
  JamIndexRecord index;
  // Under the lock there is no looking again (see looked_up).
  if (lock_count_ > 0) return read_fixed(number, index, h);
  return looked_up<Status>(
      [&] { return read_fixed(number, index, h); },
      [&](const Status&) { return (h.attribute & JAM_MSG_DELETED) != 0; });
}

// The index record and fixed header of message `number` from the bytes
// read_record_span leaves at span_at_, checked as far as a reader needs
// them.
Status JamArea::read_fixed(uint32_t number, JamIndexRecord& index,
                           JamFixedHeader& h) {
  // Made only when needed: a walk loads a record per message.
  auto damaged = [this] {
    return Error(ErrorKind::BAD_FILE).set_file(names_[JAM_HEADERS]);
  };
  // read_summary comes here once per message listed, for the index record
  // and span the walk has just looked at.
  if (walked_holds(number)) {
    index = walked_.index;
  } else {
    std::optional<uint64_t> position =
        jam_index_position(header_.base_msg_num, number, jdx_size_);
    if (!position) return not_found();
    if (Status found = index_record_into(*position, index); !found.ok()) return found;
    if (index.empty_slot()) return not_found();
    if (index.hdr_offset < JAM_AREA_HEADER_SIZE) return damaged();
    if (Status got = read_record_span(index.hdr_offset); !got.ok()) return got;
  }
  if (span_got_ < JAM_FIXED_HEADER_SIZE) return damaged();
  decode_jam_fixed_header(span_at_, h);
  if (h.signature != JAM_SIGNATURE) return damaged();
  if (h.revision != JAM_REVISION) {
    return damaged().set_detail(JAM_UNKNOWN_REVISION);
  }
  // A MessageNumber other than the position's is damage a reader can
  // live with: the index position gives the number.
  const uint64_t record_size = JAM_FIXED_HEADER_SIZE + uint64_t{h.subfield_len};
  // Records of one area are much alike: the next read asks for about as
  // many bytes as this one has, not for the most any record might need.
  span_want_ = static_cast<size_t>(std::clamp<uint64_t>(
      (record_size + 63) / 64 * 64 + 64, JAM_RECORD_SPAN_LEAST,
      JAM_RECORD_SPAN));
  return Status();
}

Result<JamLoaded> JamArea::load_once(uint32_t number, bool subfields) {
  JamLoaded loaded;
  JamFixedHeader& h = loaded.record.header;
  if (Status found = read_fixed(number, loaded.index, h); !found.ok()) {
    return found.error();
  }
  loaded.number = number;
  loaded.hdr_offset = loaded.index.hdr_offset;
  loaded.record_size = JAM_FIXED_HEADER_SIZE + uint64_t{h.subfield_len};
  auto damaged = [this] {
    return Error(ErrorKind::BAD_FILE).set_file(names_[JAM_HEADERS]);
  };
  if (!subfields) return loaded;
  const uint8_t* record = span_at_;
  std::vector<uint8_t> longer;
  if (loaded.record_size > span_got_) {
    // A record longer than the first read: it must end inside .jhr before
    // room is made for it.
    if (span_got_ < span_asked_) return damaged();
    Result<uint64_t> size = area_size(JAM_HEADERS);
    if (!size.ok()) return size.error().set_kind(ErrorKind::BAD_FILE);
    if (loaded.hdr_offset + loaded.record_size > *size) return damaged();
    const size_t had = span_asked_;
    longer.assign(span_at_, span_at_ + had);
    longer.resize(loaded.record_size);
    Result<size_t> rest = read_ahead(JAM_HEADERS, longer.data() + had,
                                     longer.size() - had, loaded.hdr_offset + had);
    if (!rest.ok()) return rest.error().set_kind(ErrorKind::BAD_FILE);
    if (*rest != longer.size() - had) return damaged();
    record = longer.data();
  }
  if (decode_jam_subfields(record + JAM_FIXED_HEADER_SIZE, h.subfield_len,
                           loaded.record.subfields)) {
    return damaged();
  }
  return loaded;
}

// Texts up to this length are read without asking for the length of .jdt
// first: a short read shows that they do not fit.
constexpr uint32_t TEXT_READ_UNCHECKED = 65536;

// The TxtLen bytes at TxtOffset, which must lie inside .jdt.
Status JamArea::read_text(JamLoaded& loaded) {
  return read_text_into(loaded.record.header, loaded.stored_text);
}

Status JamArea::read_text_into(const JamFixedHeader& h, std::string& text) {
  text.clear();
  if (h.txt_len == 0) return Status();
  auto damaged = [this] {
    return Error(ErrorKind::BAD_FILE).set_file(names_[JAM_TEXTS]);
  };
  // A length from the file is not room to allocate before the file is
  // known to hold that much.
  if (h.txt_len > TEXT_READ_UNCHECKED) {
    Result<uint64_t> size = area_size(JAM_TEXTS);
    if (!size.ok()) return size.error().set_kind(ErrorKind::BAD_FILE);
    if (uint64_t{h.txt_offset} + h.txt_len > *size) return damaged();
  }
  text.resize(h.txt_len);
  Result<size_t> got = read_ahead(JAM_TEXTS, text.data(), h.txt_len, h.txt_offset);
  if (!got.ok()) return got.error().set_kind(ErrorKind::BAD_FILE);
  if (*got != h.txt_len) return damaged();
  return Status();
}

// Whether the record at `position` holds a message that is not deleted. A
// header that cannot be read counts as a message, so that opening it
// reports the damage instead of the walk passing it by in silence.
Result<bool> JamArea::is_live(uint64_t position) {
  JamIndexRecord index;
  if (Status found = index_record_into(position, index); !found.ok()) {
    return found.error();
  }
  if (index.empty_slot()) return false;
  if (index.hdr_offset < JAM_AREA_HEADER_SIZE) return true;
  if (Status got = read_record_span(index.hdr_offset); !got.ok()) {
    return got.error();
  }
  return live_span();
}

// The first live message after `number` (forward; 0: from the start) or
// before it (backward; 0: from the end); 0 when none. Bounded by the index.
// The walk goes by the area as last known; a message it would pass by (an
// empty slot or a deleted header, which a relocation by another writer
// leaves behind too) or the end of the index makes it read the area header
// again, and when the area has changed it looks again.
// The forward step of the walk under the lock, where there is no doubt to
// settle: a few looks into what the index block and the window of .jhr
// hold, the usual step of a listing. 1 with `next` the message after
// `number` (0: none), -1 where it takes a read, which walk() then makes.
int JamArea::next_in_hand(uint32_t number, uint32_t& next) {
  if (lock_count_ == 0) return -1;
  const uint64_t base = header_.base_msg_num;
  const uint64_t records = walked_records(base, index_records());
  for (uint64_t position = number < base ? 0 : uint64_t{number} - base + 1;
       position < records; ++position) {
    JamIndexRecord index;
    const int live = live_in_hand(position, index);
    if (live < 0) return -1;
    if (live == 1) {
      next = static_cast<uint32_t>(base + position);
      walked_ = {next, header_.mod_counter, jdx_size_, index};
      return 1;
    }
  }
  next = 0;
  return 1;
}

Result<uint32_t> JamArea::walk(uint32_t number, bool forward) {
  walked_.number = 0;
  if (Status current = look_up_to_date(); !current.ok()) return current.error();
  if (uint32_t next = 0; forward && next_in_hand(number, next) == 1) return next;
  bool fresh = lock_count_ > 0;
  for (;;) {
    const uint32_t mod = header_.mod_counter;
    const uint64_t jdx = jdx_size_;
    auto doubt = [&]() -> Result<bool> {  // true: look again
      if (fresh) return false;
      fresh = true;
      if (Status read = refresh(); !read.ok()) return read.error();
      return changed_since(mod, jdx);
    };
    const uint64_t base = header_.base_msg_num;
    const uint64_t records = walked_records(base, index_records());
    bool again = false;
    uint32_t found = 0;
    if (forward) {
      uint64_t position = number < base ? 0 : uint64_t{number} - base + 1;
      for (; position < records && !again && found == 0; ++position) {
        // What the index block and the windows hold answers without a
        // call nearly always.
        JamIndexRecord index;
        int live = live_in_hand(position, index);
        if (live == 1) {
          walked_ = {static_cast<uint32_t>(base + position), header_.mod_counter,
                     jdx_size_, index};
        } else if (live < 0) {
          Result<bool> read = is_live(position);
          if (!read.ok()) return read.error();
          live = *read ? 1 : 0;
        }
        if (live == 1) {
          found = static_cast<uint32_t>(base + position);
        } else {
          Result<bool> look = doubt();
          if (!look.ok()) return look.error();
          again = *look;
        }
      }
    } else if (number == 0 || number > base) {
      uint64_t end = number == 0 ? records
                                 : std::min<uint64_t>(records, uint64_t{number} - base);
      while (end > 0 && !again && found == 0) {
        --end;
        Result<bool> live = is_live(end);
        if (!live.ok()) return live.error();
        if (*live) {
          found = static_cast<uint32_t>(base + end);
        } else {
          Result<bool> look = doubt();
          if (!look.ok()) return look.error();
          again = *look;
        }
      }
    }
    if (found != 0) return found;
    if (!again) {
      Result<bool> look = doubt();
      if (!look.ok()) return look.error();
      again = *look;
    }
    if (!again) return 0u;
  }
}

Result<uint32_t> JamArea::next_number(uint32_t number) {
  return walk(number, true);
}

Result<uint32_t> JamArea::previous_number(uint32_t number) {
  return walk(number, false);
}

// A number of open_message: itself, or the current message or one of its
// live neighbours.
Result<uint32_t> JamArea::resolve(uint32_t number) {
  const uint32_t current = fields_.current_message;
  if (number == NUMBER_CURRENT) {
    if (current == 0) return not_found();
    return current;
  }
  if (number == NUMBER_NEXT || number == NUMBER_PREVIOUS) {
    if (number == NUMBER_PREVIOUS && current == 0) return not_found();
    Result<uint32_t> found = walk(current, number == NUMBER_NEXT);
    if (!found.ok()) return found.error();
    if (*found == 0) return not_found();
    return *found;
  }
  if (number == 0) return not_found();
  return number;
}

Result<uint32_t> JamArea::number_to_uid(uint32_t number) {
  Result<JamLoaded> loaded = load(number, false);
  if (!loaded.ok()) return loaded.error();
  if ((loaded->record.header.attribute & JAM_MSG_DELETED) != 0) return not_found();
  return number;
}

Result<uint32_t> JamArea::uid_to_number(uint32_t uid, uint16_t match) {
  Result<uint32_t> exact = number_to_uid(uid);
  if (exact.ok()) return exact;
  // A damaged header is still a message of that number: opening it says
  // what is wrong.
  if (exact.error().kind() == ErrorKind::BAD_FILE) return uid;
  if (exact.error().kind() != ErrorKind::NOT_FOUND) return exact.error();
  if (match == UID_NOT_BELOW) return walk(uid == 0 ? 0 : uid, true);
  if (match == UID_NOT_ABOVE) {
    if (uid == 0) return 0u;
    // Everything below uid: the walk back from uid itself.
    return walk(uid, false);
  }
  return 0u;
}

Result<uint32_t> JamArea::high_water() { return fields_.high_water_mark; }

// Stored when the area is closed, as the other stores keep theirs. An area
// opened read-only refuses it now: close could not store it, and a mark
// taken here would be a change reported as made.
Status JamArea::set_high_water(uint32_t number) {
  if (read_only_ && number != stored_hwm_) {
    return Error::system(read_only_errno_, "write", names_[JAM_HEADERS])
        .set_kind(ErrorKind::BAD_FILE);
  }
  fields_.high_water_mark = number;
  return Status();
}

// What open_message and a read of the header and control information give,
// without a message: the record's subfields decoded from the bytes read at
// its offset, into room kept between calls, and of the text only what its
// shown length and head kludges need. The current message stays.
Result<bool> JamArea::read_header(uint32_t number, HeaderRead& out) {
  if (number > HIGHEST_NUMBER) return false;
  Result<JamLoaded> loaded = load(number, false);
  if (!loaded.ok()) return loaded.error();
  // load has looked again where another writer may have deleted it.
  if ((loaded->record.header.attribute & JAM_MSG_DELETED) != 0) {
    return not_found();
  }
  JamRecord& record = header_record_;
  record.header = loaded->record.header;
  if (loaded->record_size <= span_got_ && span_offset_ == loaded->hdr_offset) {
    if (decode_jam_subfields_over(span_at_ + JAM_FIXED_HEADER_SIZE,
                                  record.header.subfield_len, record.subfields)) {
      return Error(ErrorKind::BAD_FILE).set_file(names_[JAM_HEADERS]);
    }
  } else {
    // A record longer than the first read: read whole, as open_message
    // reads it.
    loaded = load(number, true);
    if (!loaded.ok()) return loaded.error();
    if ((loaded->record.header.attribute & JAM_MSG_DELETED) != 0) {
      return not_found();
    }
    record.header = loaded->record.header;
    record.subfields = std::move(loaded->record.subfields);
  }
  if (Status text = read_text_into(record.header, header_text_); !text.ok()) {
    return text.error();
  }
  std::string why;
  if (!jam_header_read_to_interface(record, header_text_, *out.header,
                                    *out.control, out.text_length, why)) {
    return Error(ErrorKind::BAD_FILE).set_file(names_[JAM_TEXTS]);
  }
  // jam_header_to_interface ends the names inside their fields and blanks
  // their control codes already: end_header_fields would change nothing.
  // A read hands the control information out up to its first NUL.
  if (size_t nul = out.control->find('\0'); nul != std::string::npos) {
    out.control->resize(nul);
  }
  out.uid = number;
  return true;
}

Result<std::unique_ptr<MessageCore>> JamArea::open_message(uint16_t mode,
                                                           uint32_t number) {
  if (mode == OPEN_CREATE) {
    if (read_only_) {
      return Error::system(read_only_errno_, "write", names_[JAM_HEADERS])
          .set_kind(ErrorKind::BAD_FILE);
    }
    if (number != 0) {
      // Replacing (or taking) a number: it must be one the index holds or
      // the next one (close looks again under the lock).
      if (Status read = refresh(); !read.ok()) return read.error();
      if (number < header_.base_msg_num ||
          uint64_t{number} > jam_next_number(header_.base_msg_num, jdx_size_)) {
        return Error(ErrorKind::BAD_ARGUMENT);
      }
    }
    auto message = std::make_unique<JamOpenMessage>(this, mode);
    message->loaded_.number = number;
    ++open_messages_;
    return std::unique_ptr<MessageCore>(std::move(message));
  }
  Result<uint32_t> resolved = resolve(number);
  if (!resolved.ok()) return resolved.error();
  Result<JamLoaded> loaded = load(*resolved, true);
  if (!loaded.ok()) return loaded.error();
  if ((loaded->record.header.attribute & JAM_MSG_DELETED) != 0) {
    return not_found();
  }
  if (Status text = read_text(*loaded); !text.ok()) return text.error();
  auto message = std::make_unique<JamOpenMessage>(this, mode);
  std::string why;
  if (!jam_message_to_interface(loaded->record, loaded->stored_text,
                                message->message_, why)) {
    return Error(ErrorKind::BAD_FILE).set_file(names_[JAM_TEXTS]);
  }
  message->loaded_ = std::move(*loaded);
  message->number_ = *resolved;
  fields_.current_message = *resolved;
  ++open_messages_;
  return std::unique_ptr<MessageCore>(std::move(message));
}

}  // namespace quillet
