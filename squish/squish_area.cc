// Opening and closing Squish areas, and the in-memory base header with its
// merge against the one on disk.
//
// Other programs may have the same area open. The base header is therefore
// never simply overwritten with what this process holds: it is re-read and
// merged first, so that another writer's messages are not lost.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "msgbase/file_services.h"
#include "msgbase/msgbase.h"
#include "msgbase/rollback_journal.h"
#include "msgbase/stores.h"
#include "squish/squish_area.h"
#include "squish/squish_format.h"

namespace quillet {

const AreaOperations squish_operations = {
    squish_close_area,         squish_open_message,
    squish_close_message,      squish_read_message,
    squish_write_message,      squish_kill_message,
    squish_lock_area,          squish_unlock_area,
    squish_set_position,       squish_get_position,
    squish_number_to_uid,      squish_uid_to_number,
    squish_get_high_water,     squish_set_high_water,
    squish_get_text_length,    squish_get_control_length,
};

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

// Writes the header built from memory unless it is byte for byte the image
// just read from disk: then nothing would change, and skipping the write
// also skips a commit (one data-file commit per posted message).
int write_base_header_unless(AreaHandle* area,
                             const uint8_t* disk_image) {
  SquishAreaData* data = squish_data(area);
  SquishBaseHeader header;
  build_base_header(area, header);
  uint8_t image[BASE_HEADER_SIZE];
  encode_base_header(header, image);
  if (disk_image != nullptr &&
      std::memcmp(image, disk_image, BASE_HEADER_SIZE) == 0) {
    std::memcpy(data->base_image, image, BASE_HEADER_SIZE);
    return 0;
  }
  if (!area_write(area, SQUISH_DATA, image, BASE_HEADER_SIZE, 0)) return -1;
  if (area_commit(area, SQUISH_DATA) != 0) return -1;
  std::memcpy(data->base_image, image, BASE_HEADER_SIZE);
  return 0;
}

// The message count of a header against what the files can hold: a record
// for every message in the index file, and a frame of at least a frame
// header and a message header for every one in the data file (the last may
// run past its end while it is being written). Readers loop over the count
// and size their work by it, so a count the files cannot hold is damage,
// refused before anything relies on it.
bool count_fits_files(AreaHandle* area, const SquishBaseHeader& header) {
  const SquishAreaData* data = squish_data(area);
  const int64_t data_size = file_size(data->data_file);
  const int64_t index_size = file_size(data->index_file);
  if (data_size < 0 || index_size < 0) return false;
  const uint64_t count = header.message_count;
  if (count * INDEX_RECORD_SIZE > static_cast<uint64_t>(index_size)) {
    return false;
  }
  const uint64_t frame = uint64_t{header.frame_header_size} + MESSAGE_HEADER_SIZE;
  const uint64_t room = static_cast<uint64_t>(data_size) > BASE_HEADER_SIZE
                            ? static_cast<uint64_t>(data_size) - BASE_HEADER_SIZE
                            : 0;
  return count <= room / frame + 1;
}

void release_area(AreaHandle* area) {
  if (area == nullptr) return;
  SquishAreaData* data = squish_data(area);
  if (data != nullptr) {
    std::free(data->index_cache);
    delete data->change;
    delete data->change_saved;
    delete data;
  }
  delete area->operations;
  area->magic[0] = area->magic[1] = 0;
  delete area;
}

}  // namespace

namespace {

// Read and write, or for reading only when mode 0 finds files this process
// may not write (a read-only area, a read-only file system): such an area
// can still be listed and shown.
FileHandle open_existing(const std::string& name, int* read_only_error) {
  FileHandle file = file_open(name, FILE_READ_WRITE);
  if (file != NO_FILE) return file;
  const int error = file_error();
  if (error != EACCES && error != EROFS && error != EPERM) return NO_FILE;
  file = file_open(name, FILE_READ);
  if (file != NO_FILE) *read_only_error = error;
  return file;
}

}  // namespace

int open_area_files(AreaHandle* area, uint16_t* mode) {
  SquishAreaData* data = squish_data(area);
  std::string data_name;
  std::string index_name;
  std::string journal_path;
  try {
    // Another program may have named the pair AREA.SQD and AREA.SQI: the
    // files are found without regard to case, as squish_area_exists finds
    // them, and made under the exact names only when neither exists. The
    // journal takes the case of the data file's name, so that every
    // process of ours that finds the same files finds the same journal.
    data_name = resolve_name_nocase(data->area_path + ".sqd");
    index_name = resolve_name_nocase(data->area_path + ".sqi");
    journal_path = journal_name_beside(data_name);
  } catch (const std::bad_alloc&) {
    api_error = ERR_NO_MEMORY;
    return -1;
  }
  const unsigned create = FILE_CREATE | FILE_TRUNCATE;
  const unsigned exclusive = FILE_CREATE | FILE_EXCLUSIVE | FILE_TRUNCATE;

  int read_only_error = 0;
  FileHandle data_file =
      *mode == 0 ? open_existing(data_name, &read_only_error)
                 : file_open(data_name,
                             FILE_READ_WRITE | (*mode == 1 ? create : 0));
  if (data_file == NO_FILE) {
    if (*mode != 2) {
      api_error = ERR_NOT_FOUND;
      return -1;
    }
    *mode = 1;
    data_file = file_open(data_name, FILE_READ_WRITE | exclusive);
    if (data_file == NO_FILE) {
      api_error = ERR_NOT_FOUND;
      return -1;
    }
  }
  FileHandle index_file =
      *mode == 0 ? open_existing(index_name, &read_only_error)
                 : file_open(index_name,
                             FILE_READ_WRITE | (*mode == 1 ? create : 0));
  if (index_file == NO_FILE && *mode == 2) {
    // A data file without its index: the area is set up afresh.
    *mode = 1;
    index_file = file_open(index_name, FILE_READ_WRITE | exclusive);
  }
  if (index_file == NO_FILE) {
    file_close(data_file);
    api_error = ERR_NOT_FOUND;
    return -1;
  }
  data->data_file = data_file;
  data->index_file = index_file;
  data->read_only = read_only_error != 0;
  data->read_only_error = read_only_error;
  data->unsynced[SQUISH_INDEX] = data->unsynced[SQUISH_DATA] = false;
  data->data_name.swap(data_name);
  data->index_name.swap(index_name);
  data->journal_path.swap(journal_path);
  return 0;
}

int reopen_area_files(AreaHandle* area) {
  SquishAreaData* data = squish_data(area);
  const FileHandle old_data = data->data_file;
  const FileHandle old_index = data->index_file;
  // The new files are opened before the old ones close, so that a failure
  // leaves the handle with files to work on. No record lock is held here:
  // the old description has none to lose, and the new one takes it after.
  uint16_t mode = AREA_OPEN_EXISTING;
  if (open_area_files(area, &mode) != 0) return -1;
  // A close commits what was written since the last commit (close_message's
  // padding byte, say); its failure is a failure of that write.
  const bool data_closed = file_close(old_data) == 0;
  const bool index_closed = file_close(old_index) == 0;
  forget_known_frames(data);
  if (!data_closed || !index_closed) {
    api_error = ERR_BAD_FILE;
    return -1;
  }
  return 0;
}

int read_base_header(AreaHandle* area, uint8_t image[BASE_HEADER_SIZE]) {
  if (area_read(area, SQUISH_DATA, image, BASE_HEADER_SIZE, 0) !=
      static_cast<int64_t>(BASE_HEADER_SIZE)) {
    return -1;
  }
  return 0;
}

void build_base_header(const AreaHandle* area, SquishBaseHeader& header) {
  const SquishAreaData* data = squish_data(area);
  header = SquishBaseHeader();
  header.header_length = data->header_length;
  header.message_limit = data->message_limit;
  header.retain_days = data->retain_days;
  header.purge_skip = data->purge_skip;
  header.next_uid = data->next_uid;
  header.message_chain_head = data->message_chain_head;
  header.message_chain_tail = data->message_chain_tail;
  header.free_chain_head = data->free_chain_head;
  header.free_chain_tail = data->free_chain_tail;
  header.data_end = data->data_end;
  header.frame_header_size = data->frame_header_size;
  header.message_count = area->message_count;
  header.highest_number = area->highest_message;
  header.high_water_uid = area->high_water_mark;
  std::memcpy(header.area_name, data->stored_name, AREA_NAME_SIZE);
}

void load_base_header(const SquishBaseHeader& header, AreaHandle* area) {
  SquishAreaData* data = squish_data(area);
  data->header_length = header.header_length;
  data->message_limit = header.message_limit;
  data->retain_days = header.retain_days;
  data->purge_skip = header.purge_skip;
  data->next_uid = header.next_uid;
  data->message_chain_head = header.message_chain_head;
  data->message_chain_tail = header.message_chain_tail;
  data->free_chain_head = header.free_chain_head;
  data->free_chain_tail = header.free_chain_tail;
  data->data_end = header.data_end;
  data->frame_header_size = header.frame_header_size;
  area->message_count = header.message_count;
  area->highest_message = header.highest_number;
  area->high_water_mark = header.high_water_uid;
  std::memcpy(data->stored_name, header.area_name, AREA_NAME_SIZE);
  if (!limit_pair_valid(data->message_limit, data->purge_skip)) {
    data->message_limit = 0;
    data->purge_skip = 0;
  }
}

int write_base_header(AreaHandle* area) {
  return write_base_header_unless(area, nullptr);
}

void reload_base_image(AreaHandle* area) {
  SquishBaseHeader header;
  decode_base_header(squish_data(area)->base_image, header);
  load_base_header(header, area);
}

void restore_disk_header(AreaHandle* area) {
  SquishAreaData* data = squish_data(area);
  // Written afresh, so that a failed commit of the earlier write is not
  // answered by a commit that finds nothing dirty and succeeds.
  if (!area_write(area, SQUISH_DATA, data->base_image, BASE_HEADER_SIZE, 0) ||
      area_commit(area, SQUISH_DATA) != 0) {
    data->unusable = true;
  }
  reload_base_image(area);
}

namespace {

int read_disk_header(AreaHandle* area, uint8_t image[BASE_HEADER_SIZE],
                     SquishBaseHeader& header) {
  if (read_base_header(area, image) != 0) return -1;
  decode_base_header(image, header);
  if (!frame_header_size_usable(header.frame_header_size)) {
    api_error = ERR_BAD_FILE;
    return -1;
  }
  return 0;
}

// The header this process's changes (built against old, the image it last
// read or wrote) make of the one on disk, after the limit validity rule, as
// load_base_header and build_base_header will leave it.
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
    merged.message_count = disk.message_count +
                           (built.message_count - old.message_count);
  }
  if (built.highest_number != old.highest_number) {
    merged.highest_number = disk.highest_number +
                            (built.highest_number - old.highest_number);
  }
  // Every other field: last writer wins, where only the fields this process
  // changed since it last read or wrote the header count as written by it.
  auto take = [](uint32_t& to, uint32_t mine, uint32_t before) {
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
  if (built.retain_days != old.retain_days) {
    merged.retain_days = built.retain_days;
  }
  if (!limit_pair_valid(merged.message_limit, merged.purge_skip)) {
    merged.message_limit = 0;
    merged.purge_skip = 0;
  }
  return merged;
}

}  // namespace

bool base_header_unchanged(AreaHandle* area) {
  SquishBaseHeader built;
  build_base_header(area, built);
  uint8_t image[BASE_HEADER_SIZE];
  encode_base_header(built, image);
  return std::memcmp(image, squish_data(area)->base_image,
                     BASE_HEADER_SIZE) == 0;
}

int merge_base_header(AreaHandle* area, int force) {
  if (area->locked && !force) return 0;
  SquishAreaData* data = squish_data(area);
  SquishBaseHeader built;
  build_base_header(area, built);
  SquishBaseHeader old;
  decode_base_header(data->base_image, old);
  uint8_t disk_image[BASE_HEADER_SIZE];
  SquishBaseHeader disk;
  if (read_disk_header(area, disk_image, disk) != 0) return -1;
  SquishBaseHeader merged = merged_header(built, old, disk);

  // A header is written only under the record lock: a writer in the middle
  // of a post has read the header under it and will write its own, and a
  // write slipped in between would be lost, or would undo that writer's
  // data_end and chain ends. A merge that finds nothing to write (a reader
  // closing its area) needs no lock; one that does, outside any hold of the
  // lock, becomes a writer: it takes the lock, which also rolls back what a
  // crashed writer left, and merges there with what is on disk then.
  uint8_t image[BASE_HEADER_SIZE];
  encode_base_header(merged, image);
  if (data->read_only) {
    // Nothing can be written. A reader's only difference from the disk is
    // the name it opened the area under (and the limit rule applied in
    // memory); anything else it changed cannot reach the file.
    SquishBaseHeader before = old;
    if (!limit_pair_valid(before.message_limit, before.purge_skip)) {
      before.message_limit = before.purge_skip = 0;
    }
    std::memcpy(before.area_name, built.area_name, AREA_NAME_SIZE);
    uint8_t mine[BASE_HEADER_SIZE];
    uint8_t then[BASE_HEADER_SIZE];
    encode_base_header(built, mine);
    encode_base_header(before, then);
    load_base_header(merged, area);
    std::memcpy(data->base_image, disk_image, BASE_HEADER_SIZE);
    if (std::memcmp(mine, then, BASE_HEADER_SIZE) == 0) return 0;
    api_error = ERR_BAD_FILE;
    return -1;
  }
  if (data->lock_count == 0) {
    if (std::memcmp(image, disk_image, BASE_HEADER_SIZE) == 0) {
      load_base_header(merged, area);
      std::memcpy(data->base_image, disk_image, BASE_HEADER_SIZE);
      return 0;
    }
    if (enter_writer(area) != 0) return -1;
    return leave_writer(area);
  }
  load_base_header(merged, area);
  return write_base_header_unless(area, disk_image);
}

uint64_t data_file_bound(AreaHandle* area) {
  const SquishAreaData* data = squish_data(area);
  const int64_t size = area_size(area, SQUISH_DATA);
  if (size < 0) return 0;
  const auto length = static_cast<uint64_t>(size);
  return length > data->data_end ? length : data->data_end;
}

AreaHandle* squish_area_open(const char* name, uint16_t mode, uint16_t type) {
  if (name == nullptr) {
    api_error = ERR_BAD_ARGUMENT;
    return nullptr;
  }
  auto* area = new (std::nothrow) AreaHandle();
  if (area == nullptr) {
    api_error = ERR_NO_MEMORY;
    return nullptr;
  }
  area->magic[0] = AREA_MAGIC_0;
  area->magic[1] = AREA_MAGIC_1;
  area->echo = (type & AREA_ECHO) ? 1 : 0;
  area->operations = new (std::nothrow) AreaOperations(squish_operations);
  auto* data = new (std::nothrow) SquishAreaData();
  area->store_data = data;
  if (area->operations == nullptr || data == nullptr) {
    release_area(area);
    api_error = ERR_NO_MEMORY;
    return nullptr;
  }
  data->next_uid = 1;
  try {
    data->area_path = name;
  } catch (const std::bad_alloc&) {
    release_area(area);
    api_error = ERR_NO_MEMORY;
    return nullptr;
  }
  area->length = AREA_HANDLE_LENGTH;

  if (open_area_files(area, &mode) != 0) {
    release_area(area);
    return nullptr;
  }

  uint8_t image[BASE_HEADER_SIZE];
  SquishBaseHeader header;
  if (mode == 1) {
    encode_base_header(header, image);  // the new-area values
  } else if (read_base_header(area, image) != 0) {
    file_close(data->data_file);
    file_close(data->index_file);
    release_area(area);
    api_error = ERR_BAD_FILE;
    return nullptr;
  } else {
    decode_base_header(image, header);
    if (!frame_header_size_usable(header.frame_header_size) ||
        !count_fits_files(area, header)) {
      file_close(data->data_file);
      file_close(data->index_file);
      release_area(area);
      api_error = ERR_BAD_FILE;
      return nullptr;
    }
  }
  std::memcpy(data->base_image, image, BASE_HEADER_SIZE);
  // The name given reaches stored_name; base_image keeps the one on disk,
  // so the first merge can tell whether it changed.
  put_area_name(header.area_name, data->area_path);
  load_base_header(header, area);

  data->cursor_next = data->message_chain_head;
  data->cursor_prev = 0;
  data->cursor_frame = 0;
  area->current_message = 0;
  area->locked = 0;
  data->index_cache = nullptr;

  if (mode == 1 && write_base_header(area) != 0) {
    file_close(data->data_file);
    file_close(data->index_file);
    release_area(area);
    api_error = ERR_BAD_FILE;
    return nullptr;
  }

  area->type = AREA_SQUISH;
  area->header_size = MESSAGE_HEADER_SIZE;
  return area;
}

int squish_area_exists(const char* name) {
  if (name == nullptr) return 0;
  try {
    const std::string base(name);
    return file_exists(base + ".sqd") && file_exists(base + ".sqi") ? 1 : 0;
  } catch (const std::bad_alloc&) {
    api_error = ERR_NO_MEMORY;
    return 0;
  }
}

int16_t squish_close_area(AreaHandle* area) {
  if (check_area_handle(area) != 0) return FAILED;
  SquishAreaData* data = squish_data(area);
  uint16_t failure = ERR_NONE;
  if (area->locked && squish_unlock_area(area) != 0) failure = api_error;
  // With nothing changed here since the header was last read or written, a
  // merge could only take the disk's values into memory that is about to go.
  if (!base_header_unchanged(area) && merge_base_header(area, 1) != 0 &&
      failure == ERR_NONE) {
    failure = api_error != ERR_NONE ? api_error : ERR_BAD_FILE;
  }
  if (data->open_messages != 0) {
    // The area stays open and usable; a later close_area merges again.
    api_error = ERR_MESSAGES_OPEN;
    return FAILED;
  }
  // file_close commits a file written since its last commit, so that a
  // message whose write and close succeeded is on the device.
  if (data->data_file != NO_FILE && file_close(data->data_file) != 0) {
    failure = ERR_BAD_FILE;
  }
  if (data->index_file != NO_FILE && file_close(data->index_file) != 0) {
    failure = ERR_BAD_FILE;
  }
  if (data->unusable && failure == ERR_NONE) failure = ERR_BAD_FILE;
  // Every other failure releases the handle all the same: its files are
  // closed and nothing is left to retry (a failed commit is not repeated
  // and called a success). Only ERR_MESSAGES_OPEN leaves it open.
  release_area(area);
  if (failure != ERR_NONE) {
    api_error = failure;
    return FAILED;
  }
  return 0;
}

}  // namespace quillet
