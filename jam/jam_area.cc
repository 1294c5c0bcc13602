// Opening, creating and closing a JAM area; the area header and the index
// as this process last read them.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "jam/jam_area.h"
#include "jam/jam_fields.h"
#include "msgbase/coding.h"
#include "msgbase/crc32.h"

namespace quillet {

namespace {

Error not_found(Error error) {
  if (error.kind() != ErrorKind::NO_MEMORY) error.set_kind(ErrorKind::NOT_FOUND);
  return error;
}

// An existing file opened for writing, or for reading alone when the
// system refuses writing (a read-only mount, a file of another user): the
// area can then still be read. read_only_errno says why.
Result<File> open_existing(Platform& platform, const std::string& name,
                           int& read_only_errno) {
  Result<File> file = platform.open(name, FILE_READ_WRITE);
  if (file.ok()) return file;
  const int error = file.error().system_error();
  if (error != EACCES && error != EROFS && error != EPERM) return file;
  Result<File> reading = platform.open(name, FILE_READ);
  if (reading.ok()) read_only_errno = error;
  return reading;
}

}  // namespace

bool jam_area_found(Platform& platform, const std::string& path) {
  const std::string name =
      platform.resolve_name_nocase(jam_file_name(path, JamFile::HEADERS));
  Result<EntryStatus> status = platform.status(name);
  return status.ok() && status->kind == EntryKind::FILE &&
         name_of(name).rfind('.', 0) != 0;
}

JamArea::JamArea(const std::string& path, const AreaOptions& options)
    : AreaCore(path, options) {}

JamArea::~JamArea() {
  if (lock_count_ > 0) files_[JAM_HEADERS].unlock();
}

Result<std::unique_ptr<AreaCore>> open_jam_area(const std::string& path,
                                                OpenMode mode,
                                                const AreaOptions& options) {
  auto area = std::make_unique<JamArea>(path, options);
  if (Status opened = area->open_files(mode); !opened.ok()) return opened.error();
  if (Status pack = area->check_pack_at_open(); !pack.ok()) return pack.error();
  if (Status read = area->reload(true); !read.ok()) return read.error();
  if (Status mark = area->load_hwm(); !mark.ok()) return mark.error();
  area->fields_.high_water_mark = area->stored_hwm_;
  return std::unique_ptr<AreaCore>(std::move(area));
}

// A new .jhr is written whole under a temporary name and then given its
// name, so that no process ever finds a .jhr without its area header: a
// crash leaves the old area (or none) or the new one. `replace` puts it
// over an existing one (a recreated area); otherwise an existing name wins
// and the area found there is opened.
Status JamArea::create_headers_file(const std::string& name, bool replace) {
  Platform& platform = this->platform();
  const std::string temporary = directory_of(name) + PATH_SEPARATOR + "." +
                                name_of(name) + "." +
                                std::to_string(platform.process_id()) + ".new";
  JamAreaHeader header;
  header.date_created =
      jam_date_from_calendar(platform.local_time(platform.now()));
  uint8_t image[JAM_AREA_HEADER_SIZE];
  encode_jam_area_header(header, image);
  Result<File> file = platform.open(
      temporary, FILE_READ_WRITE | FILE_CREATE | FILE_TRUNCATE | FILE_TEMPORARY);
  if (!file.ok()) return file.error();
  Status made = file->write_at(0, image, sizeof image);
  if (made.ok()) made = file->close();
  if (made.ok()) {
    made = replace ? platform.rename(temporary, name)
                   : platform.link(temporary, name);
    if (!made.ok() && !replace && made.error().system_error() == EEXIST) {
      made = Status();  // another process made it first: that one is opened
    }
  }
  platform.unlink(temporary);
  if (made.ok()) made = platform.sync_directory(directory_of(name));
  return made;
}

Status JamArea::open_files(OpenMode mode) {
  Platform& platform = this->platform();
  // Another program may have named the files AREA.JHR and so on: each is
  // found without regard to case, and a file made new takes the case of
  // the .jhr's suffix.
  // The name as given is tried first, so that the common case costs no
  // search of the directory.
  names_[JAM_HEADERS] = jam_file_name(path_, JamFile::HEADERS);
  int read_only_errno = 0;
  Result<File> jhr = Error(ErrorKind::NOT_FOUND);
  if (mode != OpenMode::CREATE) {
    jhr = open_existing(platform, names_[JAM_HEADERS], read_only_errno);
    if (!jhr.ok() && jhr.error().system_error() == ENOENT) {
      const std::string found = platform.resolve_name_nocase(names_[JAM_HEADERS]);
      if (found != names_[JAM_HEADERS]) {
        names_[JAM_HEADERS] = found;
        jhr = open_existing(platform, names_[JAM_HEADERS], read_only_errno);
      }
    }
    if (!jhr.ok() && (mode == OpenMode::EXISTING ||
                      jhr.error().system_error() != ENOENT)) {
      return not_found(jhr.error());
    }
  }
  const bool creating = !jhr.ok();
  if (creating) {
    names_[JAM_HEADERS] = platform.resolve_name_nocase(names_[JAM_HEADERS]);
    // The other three first: a crash before the .jhr is there leaves no
    // area, only files no program takes for one.
    for (size_t which : {JAM_TEXTS, JAM_INDEX, JAM_LASTREADS}) {
      const JamFile kind = which == JAM_TEXTS   ? JamFile::TEXTS
                           : which == JAM_INDEX ? JamFile::INDEX
                                                : JamFile::LASTREAD;
      const std::string name = platform.resolve_name_nocase(
          jam_companion_name(names_[JAM_HEADERS], kind));
      unsigned flags = FILE_READ_WRITE | FILE_CREATE;
      if (mode == OpenMode::CREATE) flags |= FILE_TRUNCATE;
      Result<File> file = platform.open(name, flags);
      if (!file.ok()) return not_found(file.error());
      if (Status closed = file->close(); !closed.ok()) return closed;
    }
    if (Status made = create_headers_file(names_[JAM_HEADERS],
                                          mode == OpenMode::CREATE);
        !made.ok()) {
      return not_found(made.error());
    }
    jhr = platform.open(names_[JAM_HEADERS], FILE_READ_WRITE);
    if (!jhr.ok()) return not_found(jhr.error());
  }
  files_[JAM_HEADERS] = std::move(*jhr);
  // Between the .jhr and the others: a pack under way now may put new
  // files under the other names while they are opened (jam_pack.cc).
  check_pack_ = platform.entry_exists(pack_marker_name());
  read_only_ = read_only_errno != 0;
  read_only_errno_ = read_only_errno;
  // A missing .jdt, .jdx or .jlr reads as empty; a writer makes it.
  for (size_t which : {JAM_TEXTS, JAM_INDEX, JAM_LASTREADS}) {
    const JamFile kind = which == JAM_TEXTS   ? JamFile::TEXTS
                         : which == JAM_INDEX ? JamFile::INDEX
                                              : JamFile::LASTREAD;
    names_[which] = jam_companion_name(names_[JAM_HEADERS], kind);
    // Opened as it is first, so that the common case costs one call; looked
    // for in another case, and made, only when it is not there.
    const unsigned access = read_only_ ? FILE_READ : FILE_READ_WRITE;
    Result<File> file = platform.open(names_[which], access);
    if (!file.ok() && file.error().system_error() == ENOENT) {
      const std::string found = platform.resolve_name_nocase(names_[which]);
      if (found != names_[which]) {
        names_[which] = found;
        file = platform.open(names_[which], access);
      }
    }
    if (!file.ok() && !read_only_ && file.error().system_error() == ENOENT) {
      file = platform.open(names_[which], FILE_READ_WRITE | FILE_CREATE);
    }
    if (file.ok()) {
      files_[which] = std::move(*file);
    } else if (!read_only_ || file.error().system_error() != ENOENT) {
      return not_found(file.error());
    }
  }
  journal_path_ = journal_name_beside(names_[JAM_HEADERS]);
  return Status();
}

// The area header, and the length of .jdx, as other writers left them.
// Under this process's lock nobody else writes: what memory holds is what
// the files hold. Readers call it only when what they read leaves a doubt
// (see jam_read.cc), so a walk through a quiet area reads no header.
Status JamArea::refresh() {
  if (lock_count_ > 0) return Status();
  return reload(false);
}

// `whole`: the 1024 bytes and every check of them (at open); else the
// fields alone.
Status JamArea::reload(bool whole) {
  // Not dropped: what the last lock set aside is weighed against what is
  // read here when the lock is taken (take_read_ahead_back).
  for (Window& w : windows_) w.valid = false;
  for (Window& w : far_windows_) w.valid = false;
  if (whole) {
    if (Status read = read_area_header(); !read.ok()) return read;
  } else {
    uint8_t image[JAM_AREA_RESERVED];
    Result<size_t> got = area_read(JAM_HEADERS, image, sizeof image, 0);
    if (!got.ok()) return got.error().set_kind(ErrorKind::BAD_FILE);
    if (*got != sizeof image || get_u32(image + JAM_AREA_SIGNATURE) != JAM_SIGNATURE ||
        get_u32(image + JAM_AREA_BASE_MSG_NUM) == 0) {
      return Error(ErrorKind::BAD_FILE).set_file(names_[JAM_HEADERS]);
    }
    header_.date_created = get_u32(image + JAM_AREA_DATE_CREATED);
    header_.mod_counter = get_u32(image + JAM_AREA_MOD_COUNTER);
    header_.active_msgs = get_u32(image + JAM_AREA_ACTIVE_MSGS);
    header_.password_crc = get_u32(image + JAM_AREA_PASSWORD_CRC);
    header_.base_msg_num = get_u32(image + JAM_AREA_BASE_MSG_NUM);
  }
  Result<uint64_t> jdx = area_size(JAM_INDEX);
  if (!jdx.ok()) return jdx.error().set_kind(ErrorKind::BAD_FILE);
  jdx_length_ = *jdx;
  jdx_size_ = *jdx / JAM_INDEX_RECORD_SIZE * JAM_INDEX_RECORD_SIZE;
  set_fields();
  return Status();
}

Status JamArea::read_area_header() {
  uint8_t image[JAM_AREA_HEADER_SIZE];
  Result<size_t> got = area_read(JAM_HEADERS, image, sizeof image, 0);
  if (!got.ok()) return got.error().set_kind(ErrorKind::BAD_FILE);
  JamAreaHeader header;
  if (*got == sizeof image) decode_jam_area_header(image, header);
  JamProblems problems = check_jam_area_header(header, *got);
  if (!problems.empty()) {
    return Error(ErrorKind::BAD_FILE).set_file(names_[JAM_HEADERS]);
  }
  header_.signature = header.signature;
  header_.date_created = header.date_created;
  header_.mod_counter = header.mod_counter;
  header_.active_msgs = header.active_msgs;
  header_.password_crc = header.password_crc;
  header_.base_msg_num = header.base_msg_num;
  return Status();
}

// The counts the handle shows: ActiveMsgs (the live messages, which a
// crash between the index record and the area header of a post may leave
// one short until a check recounts them), bounded by the records there are;
// the highest number is that of the last index record.
void JamArea::set_fields() {
  const uint64_t records = index_records();
  fields_.message_count =
      static_cast<uint32_t>(std::min<uint64_t>(header_.active_msgs, records));
  fields_.highest_message =
      records == 0 ? 0
                   : static_cast<uint32_t>(std::min<uint64_t>(
                         jam_number_at(header_.base_msg_num, records - 1),
                         JAM_NUMBER_LIMIT));
  fields_.locked = lock_count_ > 0;
}

// One index record through a block of them, read again when another
// writer may have changed the index (its ModCounter or length moved).
Result<JamIndexRecord> JamArea::read_index_record(uint64_t position) {
  if (position >= index_records()) return Error(ErrorKind::NOT_FOUND);
  JamIndexRecord record;
  if (index_block_holds(position, record)) return record;
  {
    index_block_valid_ = false;
    const uint64_t from = position / JAM_INDEX_BLOCK * JAM_INDEX_BLOCK;
    const uint64_t count =
        std::min<uint64_t>(JAM_INDEX_BLOCK, index_records() - from);
    aside_index_block_ = false;
    index_block_.resize(count * JAM_INDEX_RECORD_SIZE);
    Result<size_t> got =
        read_ahead(JAM_INDEX, index_block_.data(), index_block_.size(),
                   from * JAM_INDEX_RECORD_SIZE);
    if (!got.ok()) return got.error().set_kind(ErrorKind::BAD_FILE);
    index_block_.resize(*got / JAM_INDEX_RECORD_SIZE * JAM_INDEX_RECORD_SIZE);
    index_block_from_ = from;
    index_block_mod_ = header_.mod_counter;
    index_block_jdx_ = jdx_size_;
    // Blocks read inside a change hold its pending bytes: not kept.
    index_block_valid_ = change_ == nullptr;
    if (position - from >= index_block_.size() / JAM_INDEX_RECORD_SIZE) {
      index_block_valid_ = false;
      return Error(ErrorKind::BAD_FILE).set_file(names_[JAM_INDEX]);
    }
  }
  decode_jam_index_record(
      index_block_.data() + (position - index_block_from_) * JAM_INDEX_RECORD_SIZE,
      record);
  return record;
}

// The mark's .jlr record, read whole: a lastread file holds a record per
// user, a few hundred bytes in most areas.
Status JamArea::load_hwm() {
  stored_hwm_ = 0;
  Result<uint64_t> size = area_size(JAM_LASTREADS);
  if (!size.ok()) return size.error().set_kind(ErrorKind::BAD_FILE);
  std::vector<uint8_t> bytes(*size / JAM_LASTREAD_SIZE * JAM_LASTREAD_SIZE);
  Result<size_t> got = area_read(JAM_LASTREADS, bytes.data(), bytes.size(), 0);
  if (!got.ok()) return got.error().set_kind(ErrorKind::BAD_FILE);
  const uint32_t crc = jam_crc32(JAM_HWM_USER, std::strlen(JAM_HWM_USER));
  for (size_t at = 0; at + JAM_LASTREAD_SIZE <= *got; at += JAM_LASTREAD_SIZE) {
    JamLastread record;
    decode_jam_lastread(bytes.data() + at, record);
    if (record.user_crc == crc && record.user_id == JAM_HWM_USER_ID) {
      stored_hwm_ = record.last_read_msg;
      break;
    }
  }
  return Status();
}

Status JamArea::close() {
  if (open_messages_ > 0) return Error(ErrorKind::MESSAGES_OPEN);
  Status result;
  if (fields_.high_water_mark != stored_hwm_ && !read_only_) {
    result = store_hwm();
  }
  if (lock_count_ > 0) {
    lock_count_ = 1;
    leave_writer();
  }
  drop_read_ahead();
  for (File& file : files_) {
    if (!file.is_open()) continue;
    Status closed = file.close();
    if (result.ok() && !closed.ok()) {
      result = closed.error().set_kind(ErrorKind::BAD_FILE);
    }
  }
  return result;
}

Result<uint32_t> JamArea::count() {
  if (Status read = refresh(); !read.ok()) return read.error();
  return fields_.message_count;
}

Status with_existing_jam_area(
    Platform& platform, const std::string& path, int lock_wait_ms,
    const std::function<Status(JamArea&)>& operation) {
  AreaOptions options;
  options.platform = &platform;
  options.lock_wait_ms = lock_wait_ms;
  Result<std::unique_ptr<AreaCore>> core =
      open_jam_area(path, OpenMode::EXISTING, options);
  if (!core.ok()) return core.error();
  JamArea& area = static_cast<JamArea&>(**core);
  Status done = operation(area);
  Status closed = area.close();
  return done.ok() ? closed : done;
}

}  // namespace quillet
