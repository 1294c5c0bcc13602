// The pack of a JAM area, and how an open area follows a pack that replaced
// its files.
//
// What a pack keeps. Every live message, its header record byte for byte
// but for TxtOffset, and its text; every number: a message keeps the .jdx
// position it had relative to BaseMsgNum. What it drops: the texts and
// header records of deleted messages, the stale copies a relocated header
// left behind, and bytes a crashed append left past the ends. A deleted
// message's index record becomes an empty slot (both fields 0xFFFFFFFF),
// so that later numbers keep their positions and no new message is ever
// given a deleted one's number: the next number is still BaseMsgNum plus
// the count of records. Only the deleted and empty slots at the start go
// (BaseMsgNum rises by their count, which keeps the next number too; an
// area whose messages are all deleted keeps no record at all). Reply links
// stay as they are: a link to a message that is gone dangles, which
// readers must bear after any kill. Lastread records hold numbers, which
// do not change: .jlr is not rewritten.
//
// How it reaches the disk. Under the area's lock, for the whole pack:
//   1. new files AREA.jdt.pack, .jdx.pack, .jhr.pack (the last locked at
//      once, so that whoever finds it under the name .jhr later waits for
//      this pack to end), written and fsynced, their names synced;
//   2. the marker AREA.jhr.packed naming the set (each new file, the name
//      it takes, its length; a CRC over it all at the end), fsynced and
//      its name synced;
//   3. .jhr.pack renamed to .jhr, the directory synced: this rename is the
//      commit;
//   4. .jdt.pack and .jdx.pack renamed into place, the directory synced;
//   5. the marker removed, the directory synced.
// A crash before 3 leaves the old area whole (the area's names are
// untouched) and leftovers that the next look at a marker or the next
// pack removes. A crash after 3 leaves the new .jhr with the old .jdt or
// .jdx, and the marker: whoever finds the marker with no .jhr.pack beside
// it renames what is left (rolls forward) before reading or writing.
// Where a marker stands with its .jhr.pack still there (or is cut short),
// the pack never committed: its leftovers are removed and the old area
// stays.
//
// Who looks. The open of an area looks for the marker right after it has
// opened the .jhr (one call); when the marker is there, a writer takes the
// lock to finish or clear the pack before reading anything, and opens the
// other files again. A process that had the area open before a pack holds
// the old files, which nobody names any more: on taking the lock it
// compares the .jhr it holds with the file the name gives (one call), and
// when they differ it opens the four files again and takes the lock on the
// new .jhr, so that a writer that waited on the lock through a pack writes
// into the packed area (follow_pack says why that covers every case). A
// pack wants exclusive access: a reader that opens the area in the instant
// between the renames of 3 and 4 and does not write can see the new .jhr
// beside an old .jdx; it finds index records that do not match their
// headers and reports damage, as a reader of a half-written area would.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "jam/jam_area.h"
#include "msgbase/coding.h"
#include "msgbase/crc32.h"

namespace quillet {

namespace {

constexpr char MARKER_TITLE[] = "JAM pack\n";
constexpr char MARKER_END[] = "end ";
constexpr size_t MARKER_LIMIT = 65536;
// The new files, in the order their names are given in the marker: the
// .jhr first, whose rename commits the pack.
constexpr size_t PACKED[] = {JAM_HEADERS, JAM_TEXTS, JAM_INDEX};
constexpr size_t PACKED_COUNT = 3;
// Bytes gathered before one write of a new file.
constexpr size_t PACK_WRITE_CHUNK = 1 << 20;

std::string packed_name(const std::string& name) { return name + ".pack"; }

struct MarkerEntry {
  std::string from;  // the new file's name, without its directory
  std::string to;
  uint64_t size = 0;
};

// Each entry as FROM NUL TO NUL SIZE LF (a name may hold any byte but NUL
// and '/'), then "end " and the CRC-32 of everything before it in hex.
std::string encode_marker(const std::vector<MarkerEntry>& entries) {
  std::string text = MARKER_TITLE;
  for (const MarkerEntry& entry : entries) {
    text += entry.from;
    text += '\0';
    text += entry.to;
    text += '\0';
    text += std::to_string(entry.size);
    text += '\n';
  }
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08x\n",
                static_cast<unsigned>(crc32(text.data(), text.size())));
  return text + MARKER_END + crc;
}

// The entries of a whole marker; false for one cut short or damaged.
bool decode_marker(const std::string& text, std::vector<MarkerEntry>& entries) {
  const size_t end = text.rfind(MARKER_END);
  if (end == std::string::npos || text.size() != end + 4 + 9 ||
      text.compare(0, std::strlen(MARKER_TITLE), MARKER_TITLE) != 0) {
    return false;
  }
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08x\n",
                static_cast<unsigned>(crc32(text.data(), end)));
  if (text.compare(end + 4, std::string::npos, crc) != 0) return false;
  size_t at = std::strlen(MARKER_TITLE);
  while (at < end) {
    MarkerEntry entry;
    const size_t from_end = text.find('\0', at);
    if (from_end == std::string::npos || from_end >= end) return false;
    const size_t to_end = text.find('\0', from_end + 1);
    if (to_end == std::string::npos || to_end >= end) return false;
    const size_t line_end = text.find('\n', to_end + 1);
    if (line_end == std::string::npos || line_end >= end ||
        line_end == to_end + 1 || line_end - to_end > 21) {
      return false;
    }
    entry.from = text.substr(at, from_end - at);
    entry.to = text.substr(from_end + 1, to_end - from_end - 1);
    for (size_t i = to_end + 1; i < line_end; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      entry.size = entry.size * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (entry.from.empty() || entry.to.empty() ||
        entry.from.find('/') != std::string::npos ||
        entry.to.find('/') != std::string::npos) {
      return false;
    }
    entries.push_back(entry);
    at = line_end + 1;
  }
  return !entries.empty();
}

// A failed call as the store reports it: a full disk as such, any other
// failure as a file that cannot be used.
Error bad_file(Error error) {
  const int cause = error.system_error();
  return error.set_kind(cause == ENOSPC || cause == EFBIG ? ErrorKind::NO_SPACE
                                                          : ErrorKind::BAD_FILE);
}

}  // namespace

std::string JamArea::pack_marker_name() const {
  return names_[JAM_HEADERS] + ".packed";
}

// At open, before anything is read: a marker seen while the files were
// opened means a pack is under way or was cut short, and a writer takes
// the lock to finish or clear it and to open the files the pack left
// under the names. A reader that may not write reads what is there.
Status JamArea::check_pack_at_open() {
  if (!check_pack_ || read_only_) return Status();
  if (Status entered = enter_writer(); !entered.ok()) return entered;
  leave_writer();
  return Status();
}

// The four files opened again by their names, after a pack put new ones
// there. The caller has let go of the lock on the old .jhr.
Status JamArea::reopen_files() {
  for (File& file : files_) {
    if (file.is_open()) file.close();
  }
  jhr_identity_known_ = false;
  index_block_valid_ = false;
  span_valid_ = false;
  drop_read_ahead();
  if (Status opened = open_files(OpenMode::EXISTING); !opened.ok()) {
    return opened;
  }
  if (Status read = reload(true); !read.ok()) return read;
  return load_hwm();
}

// .jdt, .jdx and .jlr opened again by the names they were found under,
// under the lock on the .jhr the name gives: no pack can rename anything
// now, so what is opened is what the area's names hold.
Status JamArea::reopen_companions() {
  for (size_t which : {JAM_TEXTS, JAM_INDEX, JAM_LASTREADS}) {
    Result<File> file =
        platform().open(names_[which], read_only_ ? FILE_READ : FILE_READ_WRITE);
    if (!file.ok()) {
      if (file.error().system_error() == ENOENT && !files_[which].is_open()) {
        continue;  // a file that was not there reads as empty, as before
      }
      return bad_file(file.error());
    }
    files_[which] = std::move(*file);
  }
  index_block_valid_ = false;
  span_valid_ = false;
  drop_read_ahead();
  return load_hwm();
}

// Called by enter_writer right after it took the lock on the .jhr this area
// holds (lock_count_ still 0). Makes sure that .jhr is the one the name
// gives, and the others too when a pack may have renamed them while they
// were opened; finishes or clears a pack left half done. Returns with the
// lock held on success and not held on failure.
//
// Why that is enough: a pack renames its .jhr first and removes its marker
// last. If the marker was not there when this area had opened its .jhr, a
// pack that renamed anything later renamed that .jhr too, and the
// comparison below sees it. If it was there, the files opened after it are
// suspect, and are opened again here, under the lock.
Status JamArea::follow_pack() {
  Platform& platform = this->platform();
  // Each round follows one pack that another process finished while this
  // one waited: progress, which packs back to back can repeat many times.
  // The bound keeps a name that something replaces without end from
  // holding the writer forever.
  for (int round = 0; round < 1000; ++round) {
    if (!jhr_identity_known_) {
      Result<EntryStatus> held = files_[JAM_HEADERS].status();
      if (!held.ok()) {
        files_[JAM_HEADERS].unlock();
        return bad_file(held.error());
      }
      jhr_identity_ = *held;
      jhr_identity_known_ = true;
    }
    Result<EntryStatus> named = platform.status(names_[JAM_HEADERS]);
    if (!named.ok()) {
      files_[JAM_HEADERS].unlock();
      return bad_file(named.error());
    }
    if (same_file(*named, jhr_identity_)) {
      if (!check_pack_) return Status();
      bool committed = false;
      Status current = finish_pack(committed);
      if (current.ok()) current = reopen_companions();
      if (!current.ok()) {
        files_[JAM_HEADERS].unlock();
        return current;
      }
      check_pack_ = false;
      return Status();
    }
    files_[JAM_HEADERS].unlock();
    if (Status opened = reopen_files(); !opened.ok()) return opened;
    if (Status locked = files_[JAM_HEADERS].lock(options_.lock_wait_ms);
        !locked.ok()) {
      return bad_file(locked.error());
    }
  }
  files_[JAM_HEADERS].unlock();
  return Error(ErrorKind::BAD_FILE)
      .set_detail(JAM_FILES_REPLACED)
      .set_file(names_[JAM_HEADERS]);
}

// Under the lock: the marker of a pack that stopped, if any, acted on.
// `committed`: its .jhr was in place, and what was left of it is renamed
// now; otherwise its leftovers are removed and the area is as it was.
Status JamArea::finish_pack(bool& committed) {
  Platform& platform = this->platform();
  committed = false;
  const std::string marker = pack_marker_name();
  const std::string directory = directory_of(names_[JAM_HEADERS]);
  Result<File> file = platform.open(marker, FILE_READ);
  if (!file.ok()) {
    if (file.error().system_error() == ENOENT) return Status();
    return bad_file(file.error());
  }
  std::string text(MARKER_LIMIT, '\0');
  Result<size_t> got = file->read_at(0, text.data(), text.size());
  file->close();
  if (!got.ok()) return bad_file(got.error());
  text.resize(*got);
  std::vector<MarkerEntry> entries;
  bool whole = decode_marker(text, entries) && entries.size() == PACKED_COUNT;
  // Only the names this pack makes are renamed or removed, whatever a
  // marker says: never the area's own files.
  for (size_t i = 0; whole && i < PACKED_COUNT; ++i) {
    whole = entries[i].to == name_of(names_[PACKED[i]]) &&
            entries[i].from == name_of(packed_name(names_[PACKED[i]]));
  }
  const std::string prefix = directory + PATH_SEPARATOR;
  if (whole && !platform.entry_exists(prefix + entries[0].from)) {
    committed = true;
    for (size_t i = 1; i < entries.size(); ++i) {
      const std::string from = prefix + entries[i].from;
      Result<EntryStatus> status = platform.status(from);
      if (!status.ok()) {
        if (status.error().system_error() == ENOENT) continue;  // renamed
        return bad_file(status.error());
      }
      if (status->size != entries[i].size) {
        // Not the file the pack wrote: nothing is renamed over the area.
        return Error(ErrorKind::BAD_FILE).set_file(from);
      }
      if (Status renamed = platform.rename(from, prefix + entries[i].to);
          !renamed.ok()) {
        return bad_file(renamed.error());
      }
    }
  } else {
    for (size_t which : PACKED) {
      Status removed = platform.unlink(packed_name(names_[which]));
      if (!removed.ok() && removed.error().system_error() != ENOENT) {
        return bad_file(removed.error());
      }
    }
  }
  Status step = platform.sync_directory(directory);
  if (step.ok()) step = platform.unlink(marker);
  if (step.ok()) step = platform.sync_directory(directory);
  if (!step.ok()) return bad_file(step.error());
  return Status();
}

// Writes the packed area into out (.jhr, .jdt, .jdx, in PACKED's order)
// and gives their lengths.
Status JamArea::write_packed(JamPackReport& report, std::array<File, 3>& out,
                             std::array<uint64_t, 3>& sizes) {
  uint8_t area_header[JAM_AREA_HEADER_SIZE];
  Result<size_t> got = area_read(JAM_HEADERS, area_header, sizeof area_header, 0);
  if (!got.ok()) return bad_file(got.error());
  if (*got != sizeof area_header) {
    return Error(ErrorKind::BAD_FILE).set_file(names_[JAM_HEADERS]);
  }
  // The bytes gathered for each new file, and where they go.
  std::array<std::string, 3> pending;
  sizes = {JAM_AREA_HEADER_SIZE, 0, 0};
  std::array<uint64_t, 3> written = {JAM_AREA_HEADER_SIZE, 0, 0};
  auto flush = [&](size_t file, bool always) -> Status {
    if (pending[file].empty() || (!always && pending[file].size() < PACK_WRITE_CHUNK)) {
      return Status();
    }
    Status w = out[file].write_at(written[file], pending[file].data(),
                                  pending[file].size());
    if (!w.ok()) return w;
    written[file] += pending[file].size();
    pending[file].clear();
    return Status();
  };
  auto add = [&](size_t file, const void* bytes, size_t count) -> Status {
    pending[file].append(static_cast<const char*>(bytes), count);
    sizes[file] += count;
    return flush(file, false);
  };
  const uint64_t records = index_records();
  // Deleted and empty slots from the start on are dropped by raising
  // BaseMsgNum; those after the first live message are kept empty.
  uint64_t leading = 0;
  bool seen_live = false;
  uint32_t live = 0;
  uint32_t removed = 0;
  for (uint64_t position = 0; position < records; ++position) {
    const uint64_t number = jam_number_at(header_.base_msg_num, position);
    if (number > JAM_NUMBER_LIMIT) break;
    JamIndexRecord slot;  // empty
    Result<JamIndexRecord> index = index_record(position);
    if (!index.ok()) return index.error();
    if (!index->empty_slot()) {
      Result<JamLoaded> loaded = load_once(static_cast<uint32_t>(number), true);
      Status text = loaded.ok() ? read_text(*loaded) : Status(loaded.error());
      if (!text.ok()) {
        Error error = text.error();
        if (error.system_error() == 0 && error.kind() == ErrorKind::BAD_FILE) {
          // Damage is for repair to judge: a pack copies only what it
          // can read whole, and drops nothing it cannot.
          error.set_detail(JAM_PACK_DAMAGED);
        }
        return error;
      }
      JamFixedHeader h = loaded->record.header;
      if ((h.attribute & JAM_MSG_DELETED) != 0) {
        ++removed;
      } else {
        h.txt_offset = static_cast<uint32_t>(sizes[1]);
        std::optional<std::string> record =
            encode_jam_header_record(h, loaded->record.subfields);
        if (!record) return Error(ErrorKind::BAD_FILE).set_file(names_[JAM_HEADERS]);
        slot = {index->to_crc, static_cast<uint32_t>(sizes[0])};
        if (Status s = add(1, loaded->stored_text.data(), loaded->stored_text.size());
            !s.ok()) {
          return s;
        }
        if (Status s = add(0, record->data(), record->size()); !s.ok()) return s;
        ++live;
      }
    }
    if (slot.empty_slot() && !seen_live) {
      ++leading;
      continue;
    }
    seen_live = true;
    uint8_t image[JAM_INDEX_RECORD_SIZE];
    encode_jam_index_record(slot, image);
    if (Status s = add(2, image, sizeof image); !s.ok()) return s;
  }
  for (size_t file = 0; file < 3; ++file) {
    if (Status s = flush(file, true); !s.ok()) return s;
  }
  const uint32_t base = static_cast<uint32_t>(std::min<uint64_t>(
      uint64_t{header_.base_msg_num} + leading, JAM_NUMBER_LIMIT));
  put_u32(area_header + JAM_AREA_MOD_COUNTER, header_.mod_counter + 1);
  put_u32(area_header + JAM_AREA_ACTIVE_MSGS, live);
  put_u32(area_header + JAM_AREA_BASE_MSG_NUM, base);
  if (Status s = out[0].write_at(0, area_header, sizeof area_header); !s.ok()) {
    return s;
  }
  report.kept_messages = live;
  report.removed_messages = removed;
  report.base_before = header_.base_msg_num;
  report.base_after = base;
  return Status();
}

Status JamArea::pack(JamPackReport& report) {
  if (open_messages_ > 0) return Error(ErrorKind::MESSAGES_OPEN);
  // A marker a crashed pack left is dealt with under the lock first.
  check_pack_ = true;
  if (Status entered = enter_writer(); !entered.ok()) return entered;
  Platform& platform = this->platform();
  const std::string directory = directory_of(names_[JAM_HEADERS]);
  const std::string marker = pack_marker_name();
  std::array<File, 3> out;
  bool committed = false;
  Status result = [&]() -> Status {
    for (size_t which : {JAM_HEADERS, JAM_TEXTS, JAM_INDEX}) {
      Result<uint64_t> size = area_size(which);
      if (!size.ok()) return bad_file(size.error());
      report.bytes_before += *size;
    }
    for (size_t i = 0; i < PACKED_COUNT; ++i) {
      Result<File> file = platform.open(
          packed_name(names_[PACKED[i]]),
          FILE_READ_WRITE | FILE_CREATE | FILE_TRUNCATE);
      if (!file.ok()) return file.error();
      out[i] = std::move(*file);
      if (i == 0) {
        // Nobody waits on it yet, so the lock is free; whoever opens it
        // by the name .jhr once it is renamed waits for the pack to end.
        if (Status locked = out[0].lock(0); !locked.ok()) return locked;
      }
    }
    std::array<uint64_t, 3> sizes{};
    if (Status s = write_packed(report, out, sizes); !s.ok()) return s;
    std::vector<MarkerEntry> entries;
    for (size_t i = 0; i < PACKED_COUNT; ++i) {
      if (Status s = out[i].sync(); !s.ok()) return s;
      entries.push_back({name_of(packed_name(names_[PACKED[i]])),
                         name_of(names_[PACKED[i]]), sizes[i]});
      report.bytes_after += sizes[i];
    }
    if (Status s = platform.sync_directory(directory); !s.ok()) return s;
    const std::string text = encode_marker(entries);
    Result<File> file =
        platform.open(marker, FILE_READ_WRITE | FILE_CREATE | FILE_TRUNCATE);
    if (!file.ok()) return file.error();
    Status step = file->write_at(0, text.data(), text.size());
    if (step.ok()) step = file->sync();
    Status closed = file->close();
    if (step.ok()) step = closed;
    if (step.ok()) step = platform.sync_directory(directory);
    if (step.ok()) step = platform.rename(packed_name(names_[JAM_HEADERS]),
                                          names_[JAM_HEADERS]);
    if (!step.ok()) return step;
    committed = true;
    // From here on the pack holds: a failure leaves the marker, and the
    // next writer renames what is left.
    step = platform.sync_directory(directory);
    for (size_t i = 1; i < PACKED_COUNT && step.ok(); ++i) {
      step = platform.rename(packed_name(names_[PACKED[i]]), names_[PACKED[i]]);
    }
    if (step.ok()) step = platform.sync_directory(directory);
    if (step.ok()) step = platform.unlink(marker);
    if (step.ok()) step = platform.sync_directory(directory);
    return step;
  }();
  if (!committed) {
    // The area's names were not touched: the old area stands.
    for (File& file : out) {
      if (file.is_open()) file.close();
    }
    platform.unlink(marker);
    for (size_t which : PACKED) platform.unlink(packed_name(names_[which]));
    platform.sync_directory(directory);
    leave_writer();
    return bad_file(result.error());
  }
  // This area goes on with the new files, the lock now held on the new
  // .jhr; the old one is let go.
  files_[JAM_HEADERS].unlock();
  for (size_t i = 0; i < PACKED_COUNT; ++i) {
    files_[PACKED[i]] = std::move(out[i]);
  }
  // Nothing read from the old files stands for the new ones.
  jhr_identity_known_ = false;
  index_block_valid_ = false;
  span_valid_ = false;
  drop_read_ahead();
  if (!result.ok()) {
    check_pack_ = true;
    unusable_ = true;
    leave_writer();
    return bad_file(result.error());
  }
  Status read = reload(true);
  leave_writer();
  return read;
}

Status pack_jam_area(Platform& platform, const std::string& path,
                     int lock_wait_ms, JamPackReport& report) {
  return with_existing_jam_area(
      platform, path, lock_wait_ms,
      [&report](JamArea& area) { return area.pack(report); });
}

}  // namespace quillet
