// Opening and closing Squish areas, and the in-memory base header with its
// merge against the one on disk.
//
// Other programs may have the same area open. The base header is therefore
// never simply overwritten with what this process holds: it is re-read and
// merged first, so that another writer's messages are not lost.
#include <cerrno>
#include <cstring>
#include <string>

#include "squish/squish_area.h"

namespace quillet {

namespace {

// Message headers sit at F + frame_header_size, frame headers are always 28
// bytes: a smaller size would put every message header on top of its own
// frame header, so such a header is damage.
bool frame_header_size_usable(uint16_t size) {
  return size >= FRAME_HEADER_SIZE;
}

// The area_name field keeps the first 79 characters of the name and a NUL.
void put_area_name(char field[AREA_NAME_SIZE], const std::string& name) {
  std::memset(field, 0, AREA_NAME_SIZE);
  std::memcpy(field, name.data(),
              name.size() < AREA_NAME_SIZE - 1 ? name.size()
                                               : AREA_NAME_SIZE - 1);
}

bool same_name_ignoring_case(const char* a, const char* b) {
  for (size_t i = 0; i < AREA_NAME_SIZE; ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == 0) return true;
  }
  return true;
}

void apply_limit_rule(SquishBaseHeader& header) {
  if (!limit_pair_valid(header.message_limit, header.purge_skip)) {
    header.message_limit = 0;
    header.purge_skip = 0;
  }
}

// The header this process's changes (built against old, the image it last
// read or wrote) make of the one on disk, after the limit validity rule.
SquishBaseHeader merged_header(const SquishBaseHeader& built,
                               const SquishBaseHeader& old,
                               const SquishBaseHeader& disk) {
  SquishBaseHeader merged = disk;
  if (!same_name_ignoring_case(built.area_name, old.area_name)) {
    std::memcpy(merged.area_name, built.area_name, AREA_NAME_SIZE);
  }
  // The counters are applied as this process's difference to whatever the
  // disk holds now: two writers that each add one message add two.
  if (built.message_count != old.message_count) {
    merged.message_count =
        disk.message_count + (built.message_count - old.message_count);
  }
  if (built.highest_number != old.highest_number) {
    merged.highest_number =
        disk.highest_number + (built.highest_number - old.highest_number);
  }
  // Every other field: last writer wins, where only the fields this process
  // changed since it last read or wrote the header count as written by it.
  auto take = [](auto& to, auto mine, auto before) {
    if (mine != before) to = mine;
  };
  take(merged.message_limit, built.message_limit, old.message_limit);
  take(merged.purge_skip, built.purge_skip, old.purge_skip);
  take(merged.high_water_uid, built.high_water_uid, old.high_water_uid);
  take(merged.next_uid, built.next_uid, old.next_uid);
  take(merged.message_chain_head, built.message_chain_head,
       old.message_chain_head);
  take(merged.message_chain_tail, built.message_chain_tail,
       old.message_chain_tail);
  take(merged.free_chain_head, built.free_chain_head, old.free_chain_head);
  take(merged.free_chain_tail, built.free_chain_tail, old.free_chain_tail);
  take(merged.data_end, built.data_end, old.data_end);
  take(merged.retain_days, built.retain_days, old.retain_days);
  apply_limit_rule(merged);
  return merged;
}

}  // namespace

SquishArea::SquishArea(const std::string& path, const AreaOptions& options)
    : AreaCore(path, options) {}

// An area given up without close() (a failed open, or a caller that never
// closed it) closes its files unmerged; they hold what they held.
SquishArea::~SquishArea() = default;

bool squish_area_found(Platform& platform, const std::string& path) {
  // Regular, visible files, found without regard to case: what a search
  // for the pair finds.
  for (const char* suffix : {SQUISH_DATA_SUFFIX, SQUISH_INDEX_SUFFIX}) {
    const std::string name = platform.resolve_name_nocase(path + suffix);
    Result<EntryStatus> status = platform.status(name);
    if (!status.ok() || status->kind != EntryKind::FILE ||
        name_of(name).rfind('.', 0) == 0) {
      return false;
    }
  }
  return true;
}

// ---- the files ---------------------------------------------------------------

namespace {

// Read and write, or for reading only when mode 0 finds files this process
// may not write (a read-only area, a read-only file system): such an area
// can still be listed and shown.
Result<File> open_file_existing(Platform& platform, const std::string& name,
                           int& read_only_errno) {
  Result<File> file = platform.open(name, FILE_READ_WRITE);
  if (file.ok()) return file;
  const int error = file.error().system_error();
  if (error != EACCES && error != EROFS && error != EPERM) return file;
  Result<File> reading = platform.open(name, FILE_READ);
  if (reading.ok()) read_only_errno = error;
  return reading.ok() ? std::move(reading) : std::move(file);
}

Error not_found(const Error& cause) {
  Error error = cause;
  return error.set_kind(ErrorKind::NOT_FOUND);
}

}  // namespace

// Opens both files under the area's path. Mode OPEN_OR_CREATE becomes CREATE
// when a file had to be created (the area is then set up afresh); mode
// EXISTING opens files that cannot be written for reading only. On failure
// the area's files are left as they were.
Status SquishArea::open_files(OpenMode& mode) {
  Platform& platform = this->platform();
  // Another program may have named the pair AREA.SQD and AREA.SQI: the
  // files are found without regard to case, and made under the exact names
  // only when neither exists. The journal takes the case of the data file's
  // name, so that every process of ours that finds the same files finds the
  // same journal.
  std::string data_name;
  std::string index_name;
  const unsigned create = FILE_CREATE | FILE_TRUNCATE;
  const unsigned exclusive = FILE_CREATE | FILE_EXCLUSIVE | FILE_TRUNCATE;
  int read_only_errno = 0;
  auto opened = [&](const std::string& name) {
    return mode == OpenMode::EXISTING
               ? open_file_existing(platform, name, read_only_errno)
               : platform.open(name, FILE_READ_WRITE |
                                         (mode == OpenMode::CREATE ? create : 0));
  };
  // Each file is opened by the exact name first and the directory searched
  // for another case only when that name is missing (two lstat calls fewer
  // per open). A mode that makes files looks for the other case first, so
  // that it never makes a second pair beside AREA.SQD and AREA.SQI.
  auto open_found = [&](const char* suffix, std::string& name) {
    const std::string exact = path_ + suffix;
    if (mode != OpenMode::CREATE) {
      Result<File> file = opened(exact);
      if (file.ok() || file.error().system_error() != ENOENT) {
        name = exact;
        return file;
      }
      name = platform.resolve_name_nocase(exact);
      if (name == exact) return file;
    } else {
      name = platform.resolve_name_nocase(exact);
    }
    return opened(name);
  };
  Result<File> data = open_found(SQUISH_DATA_SUFFIX, data_name);
  if (!data.ok()) {
    if (mode != OpenMode::OPEN_OR_CREATE) return not_found(data.error());
    mode = OpenMode::CREATE;
    data = platform.open(data_name, FILE_READ_WRITE | exclusive);
    if (!data.ok()) return not_found(data.error());
  }
  Result<File> index = open_found(SQUISH_INDEX_SUFFIX, index_name);
  if (!index.ok() && mode == OpenMode::OPEN_OR_CREATE) {
    // A data file without its index: the area is set up afresh.
    mode = OpenMode::CREATE;
    index = platform.open(index_name, FILE_READ_WRITE | exclusive);
  }
  if (!index.ok()) return not_found(index.error());
  data_file_ = std::move(*data);
  index_file_ = std::move(*index);
  read_only_ = read_only_errno != 0;
  read_only_errno_ = read_only_errno;
  unsynced_[SQUISH_INDEX] = unsynced_[SQUISH_DATA] = false;
  journal_path_ = journal_name_beside(data_name);
  data_name_ = std::move(data_name);
  index_name_ = std::move(index_name);
  return Status();
}

// Opens the area's files anew and closes the old ones, so that a file
// another program put in place under the same name is the one used. The
// new files are opened before the old ones close, so that a failure leaves
// the area with files to work on. No record lock is held here: the old
// description has none to lose, and the new one takes it after.
Status SquishArea::reopen_files() {
  if (files_still_named()) {
    forget_known_frames();
    drop_read_ahead();
    return Status();
  }
  File old_data = std::move(data_file_);
  File old_index = std::move(index_file_);
  OpenMode mode = OpenMode::EXISTING;
  Status opened = open_files(mode);
  if (!opened.ok()) {
    data_file_ = std::move(old_data);
    index_file_ = std::move(old_index);
    return opened;
  }
  // A close syncs what was written since the last sync (close's padding
  // byte, say); its failure is a failure of that write.
  Status data_closed = old_data.close();
  Status index_closed = old_index.close();
  forget_known_frames();
  drop_read_ahead();
  files_known_ = false;
  forget_index_size();
  if (!data_closed.ok()) return data_closed.error().set_kind(ErrorKind::BAD_FILE);
  if (!index_closed.ok()) {
    return index_closed.error().set_kind(ErrorKind::BAD_FILE);
  }
  return Status();
}

// Whether the names the area was opened under still name the files held
// open: then opening them again would give the same two files, and the
// refresh keeps the descriptions it has (two opens and two closes fewer per
// post). A descriptor held open keeps its inode from being reused, so the
// same device and inode under the name is the same file, not a new one that
// took the old one's number. A name that is gone, or that another name
// found without regard to case stood for, is left to the full reopen.
bool SquishArea::files_still_named() {
  if (!files_known_) return false;
  Platform& platform = this->platform();
  const std::string names[2] = {path_ + SQUISH_DATA_SUFFIX,
                                path_ + SQUISH_INDEX_SUFFIX};
  const std::string* held[2] = {&data_name_, &index_name_};
  const EntryStatus* known[2] = {&data_status_, &index_status_};
  for (size_t i = 0; i < 2; ++i) {
    if (names[i] != *held[i]) return false;
    Result<EntryStatus> now = platform.status(names[i]);
    if (!now.ok() || now->kind != EntryKind::FILE || !same_file(*now, *known[i])) {
      return false;
    }
  }
  return true;
}

// ---- the base header ------------------------------------------------------------

// The 256 bytes at offset 0 of the data file. Fewer, or a failed read, is a
// failure without a code of its own: its callers say what it means.
Status SquishArea::read_base_header(uint8_t image[BASE_HEADER_SIZE]) {
  Result<size_t> got = area_read(SQUISH_DATA, image, BASE_HEADER_SIZE, 0);
  if (!got.ok()) return got.error().set_kind(ErrorKind::NONE);
  if (*got != BASE_HEADER_SIZE) {
    return Error(ErrorKind::NONE).set_file(data_name_);
  }
  return Status();
}

SquishBaseHeader SquishArea::build_base_header() const {
  SquishBaseHeader header = header_;
  header.message_count = fields_.message_count;
  header.highest_number = fields_.highest_message;
  header.high_water_uid = fields_.high_water_mark;
  return header;
}

// Into memory, applying the limit validity rule; the path is not touched.
void SquishArea::load_base_header(const SquishBaseHeader& header) {
  header_ = header;
  fields_.message_count = header.message_count;
  fields_.highest_message = header.highest_number;
  fields_.high_water_mark = header.high_water_uid;
  apply_limit_rule(header_);
}

// Writes the header built from memory unless it is byte for byte the image
// just read from disk: then nothing would change, and skipping the write
// also skips a sync (one data-file sync per posted message).
Status SquishArea::write_base_header_unless(const uint8_t* disk_image) {
  uint8_t image[BASE_HEADER_SIZE];
  encode_base_header(build_base_header(), image);
  if (disk_image != nullptr &&
      std::memcmp(image, disk_image, BASE_HEADER_SIZE) == 0) {
    std::memcpy(base_image_.data(), image, BASE_HEADER_SIZE);
    return Status();
  }
  if (Status written = area_write(SQUISH_DATA, image, BASE_HEADER_SIZE, 0);
      !written.ok()) {
    return written;
  }
  if (Status synced = area_commit(SQUISH_DATA); !synced.ok()) return synced;
  std::memcpy(base_image_.data(), image, BASE_HEADER_SIZE);
  return Status();
}

// Memory back to the header as last read from or written to the file:
// this process's changes since are dropped.
void SquishArea::reload_base_image() {
  SquishBaseHeader header;
  decode_base_header(base_image_.data(), header);
  load_base_header(header);
}

// After a failed header write: the header last written whole written again
// and synced, and memory back to it. A failure of that too makes the area
// unusable.
void SquishArea::restore_disk_header() {
  // Written afresh, so that a failed sync of the earlier write is not
  // answered by a sync that finds nothing dirty and succeeds.
  if (!area_write(SQUISH_DATA, base_image_.data(), BASE_HEADER_SIZE, 0).ok() ||
      !area_commit(SQUISH_DATA).ok()) {
    unusable_ = true;
  }
  header_held_ = false;
  reload_base_image();
}

Status SquishArea::read_disk_header(uint8_t image[BASE_HEADER_SIZE],
                                    SquishBaseHeader& header) {
  if (Status read = read_base_header(image); !read.ok()) return read;
  decode_base_header(image, header);
  if (!frame_header_size_usable(header.frame_header_size)) {
    return Error(ErrorKind::BAD_FILE).set_file(data_name_);
  }
  return Status();
}

bool SquishArea::base_header_unchanged() const {
  uint8_t image[BASE_HEADER_SIZE];
  encode_base_header(build_base_header(), image);
  return std::memcmp(image, base_image_.data(), BASE_HEADER_SIZE) == 0;
}

// Nothing can be written to a read-only area. A reader's only difference
// from the disk is the name it opened the area under (and the limit rule
// applied in memory); anything else it changed cannot reach the file.
Status SquishArea::merge_read_only(const SquishBaseHeader& built,
                                   const SquishBaseHeader& old,
                                   const SquishBaseHeader& merged,
                                   const uint8_t* disk_image) {
  SquishBaseHeader before = old;
  apply_limit_rule(before);
  std::memcpy(before.area_name, built.area_name, AREA_NAME_SIZE);
  uint8_t mine[BASE_HEADER_SIZE];
  uint8_t then[BASE_HEADER_SIZE];
  encode_base_header(built, mine);
  encode_base_header(before, then);
  load_base_header(merged);
  std::memcpy(base_image_.data(), disk_image, BASE_HEADER_SIZE);
  if (std::memcmp(mine, then, BASE_HEADER_SIZE) == 0) return Status();
  // The reason the area is read-only is the reason the change is not made.
  return Error::system(read_only_errno_, "write", data_name_)
      .set_kind(ErrorKind::BAD_FILE);
}

// A header is written only under the record lock: a writer in the middle of
// a post has read the header under it and will write its own, and a write
// slipped in between would be lost, or would undo that writer's data_end
// and chain ends. A merge that finds nothing to write (a reader closing its
// area) needs no lock; one that does, outside any hold of the lock, becomes
// a writer: it takes the lock, which also rolls back what a crashed writer
// left, and merges there with what is on disk then.
Status SquishArea::merge_base_header(bool force) {
  if (fields_.locked && !force) return Status();
  const SquishBaseHeader built = build_base_header();
  SquishBaseHeader old;
  decode_base_header(base_image_.data(), old);
  uint8_t disk_image[BASE_HEADER_SIZE];
  SquishBaseHeader disk;
  if (header_held_) {
    std::memcpy(disk_image, base_image_.data(), BASE_HEADER_SIZE);
    decode_base_header(disk_image, disk);
  } else {
    if (Status read = read_disk_header(disk_image, disk); !read.ok()) return read;
    header_held_ = lock_count_ > 0 && !read_only_;
  }
  const SquishBaseHeader merged = merged_header(built, old, disk);
  if (read_only_) return merge_read_only(built, old, merged, disk_image);
  if (lock_count_ == 0) {
    uint8_t image[BASE_HEADER_SIZE];
    encode_base_header(merged, image);
    if (std::memcmp(image, disk_image, BASE_HEADER_SIZE) == 0) {
      load_base_header(merged);
      std::memcpy(base_image_.data(), disk_image, BASE_HEADER_SIZE);
      return Status();
    }
    if (Status entered = enter_writer(); !entered.ok()) return entered;
    return leave_writer();
  }
  load_base_header(merged);
  Status written = write_base_header_unless(disk_image);
  // A failed write may have left anything at offset 0: read it again.
  if (!written.ok()) header_held_ = false;
  return written;
}

// The message count of a header against what the files can hold: a record
// for every message in the index file, and a frame of at least a frame
// header and a message header for every one in the data file (the last may
// run past its end while it is being written). Readers loop over the count
// and size their work by it, so a count the files cannot hold is damage,
// refused before anything relies on it.
// The same two stats tell which files were opened, for the refresh of the
// first write (files_still_named). A stat that fails is that failure, not
// damage.
Result<bool> SquishArea::count_fits_files(const SquishBaseHeader& header) {
  Result<EntryStatus> data = data_file_.status();
  if (!data.ok()) return data.error().set_kind(ErrorKind::BAD_FILE);
  Result<EntryStatus> index = index_file_.status();
  if (!index.ok()) return index.error().set_kind(ErrorKind::BAD_FILE);
  data_status_ = *data;
  index_status_ = *index;
  files_known_ = true;
  const uint64_t count = header.message_count;
  if (count * INDEX_RECORD_SIZE > index->size) return false;
  return count <= frames_fit(data->size, uint64_t{header.frame_header_size} +
                                             MESSAGE_HEADER_SIZE);
}

// The end of what a frame may occupy: the larger of the data file's size and
// data_end; 0 when the size cannot be had. Every frame offset read from a
// file is checked against it.
uint64_t SquishArea::data_file_bound() {
  Result<uint64_t> size = area_size(SQUISH_DATA);
  if (!size.ok()) return 0;
  return *size > header_.data_end ? *size : header_.data_end;
}

// ---- open and close ---------------------------------------------------------------

Status SquishArea::open_new_or_existing(OpenMode mode) {
  if (Status opened = open_files(mode); !opened.ok()) return opened;
  uint8_t image[BASE_HEADER_SIZE];
  SquishBaseHeader header;
  if (mode == OpenMode::CREATE) {
    encode_base_header(header, image);  // the new-area values
  } else {
    if (Status read = read_base_header(image); !read.ok()) {
      return read.error().set_kind(ErrorKind::BAD_FILE);
    }
    decode_base_header(image, header);
    if (!frame_header_size_usable(header.frame_header_size)) {
      return Error(ErrorKind::BAD_FILE).set_file(data_name_);
    }
    Result<bool> fits = count_fits_files(header);
    if (!fits.ok()) return fits.error();
    if (!*fits) return Error(ErrorKind::BAD_FILE).set_file(data_name_);
  }
  std::memcpy(base_image_.data(), image, BASE_HEADER_SIZE);
  // The name given reaches the header in memory; base_image_ keeps the one
  // on disk, so the first merge can tell whether it changed.
  put_area_name(header.area_name, path_);
  load_base_header(header);
  cursor_next_ = header_.message_chain_head;
  fields_.current_message = 0;
  fields_.locked = false;
  note_position(0);
  if (mode == OpenMode::CREATE) {
    if (Status written = write_base_header(); !written.ok()) {
      return written.error().set_kind(ErrorKind::BAD_FILE);
    }
  }
  return Status();
}

Result<std::unique_ptr<AreaCore>> open_squish_area(const std::string& path,
                                                   OpenMode mode,
                                                   const AreaOptions& options) {
  auto area = std::make_unique<SquishArea>(path, options);
  if (Status opened = area->open_new_or_existing(mode); !opened.ok()) {
    return opened.error();
  }
  return std::unique_ptr<AreaCore>(std::move(area));
}

Status SquishArea::close() {
  Status failure;
  if (fields_.locked) {
    if (Status unlocked = unlock(); !unlocked.ok()) failure = unlocked;
  }
  // With nothing changed here since the header was last read or written, a
  // merge could only take the disk's values into memory that is about to
  // go.
  if (!base_header_unchanged()) {
    Status merged = merge_base_header(true);
    if (!merged.ok() && failure.ok()) {
      failure = merged;
      if (failure.error().kind() == ErrorKind::NONE) {
        failure.error().set_kind(ErrorKind::BAD_FILE);
      }
    }
  }
  // The area stays open and usable; a later close merges again.
  if (open_messages_ != 0) return Error(ErrorKind::MESSAGES_OPEN);
  drop_read_ahead();
  // A close syncs a file written since its last sync, so that a message
  // whose write and close succeeded is on the device.
  if (Status closed = data_file_.close(); !closed.ok()) {
    failure = closed.error().set_kind(ErrorKind::BAD_FILE);
  }
  if (Status closed = index_file_.close(); !closed.ok()) {
    failure = closed.error().set_kind(ErrorKind::BAD_FILE);
  }
  if (unusable_ && failure.ok()) failure = Error(ErrorKind::BAD_FILE);
  return failure;
}

// ---- the message limit ------------------------------------------------------------

Result<MessageLimits> SquishArea::limits() {
  if (fields_.locked) {
    // Under the lock no other writer can change the header, and the copy
    // in memory holds this process's own changes that are still to come.
    return MessageLimits{header_.message_limit, header_.purge_skip};
  }
  uint8_t image[BASE_HEADER_SIZE];
  if (Status read = read_base_header(image); !read.ok()) {
    return read.error().set_kind(ErrorKind::BAD_FILE);
  }
  SquishBaseHeader header;
  decode_base_header(image, header);
  apply_limit_rule(header);
  return MessageLimits{header.message_limit, header.purge_skip};
}

// Outside the lock the pair reaches the disk before this returns, in one
// write of the base header under the record lock, so a crash leaves either
// the old pair or the new one and every other field as it was; under the
// lock it is written with the rest of the header at unlock.
Status SquishArea::set_limits(const MessageLimits& limits) {
  if (!squish_limits_settable(limits.limit, limits.skip)) {
    return Error(ErrorKind::BAD_ARGUMENT);
  }
  const MessageLimits old{header_.message_limit, header_.purge_skip};
  header_.message_limit = limits.limit;
  header_.purge_skip = limits.skip;
  if (fields_.locked) return Status();
  // The merge writes only the fields that differ from the header this
  // process last read or wrote, so another writer's counters and chain
  // ends survive; it takes the record lock for its one write.
  if (Status merged = merge_base_header(false); !merged.ok()) {
    // The old values go back, so that no later merge (close) writes a pair
    // the caller was told was not set.
    header_.message_limit = old.limit;
    header_.purge_skip = old.skip;
    return merged.error().set_kind(ErrorKind::BAD_FILE);
  }
  return Status();
}

}  // namespace quillet
