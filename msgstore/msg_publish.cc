// New messages become visible only when whole. The format has no length
// field, so a message file cut short by a writer that died looks like any
// other; therefore a new message is written under a hidden temporary name in
// the area's directory and given its number only by close_message, with a
// link: the link fails when the name exists, so it is at the same time the
// exclusive create that keeps two writers off one number and the moment the
// finished file appears.
//
// A writer holds the lock on byte 0 of its temporary file for as long as it
// lives; a temporary file whose lock is free belongs to a writer that died,
// and the next scan of the area removes it.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "msgbase/file_services.h"
#include "msgbase/wildcard.h"
#include "msgstore/msg_format.h"
#include "msgstore/msg_store.h"

namespace quillet {

namespace {

// Names beginning with a dot are never seen by the scans for "*.msg", of
// this store or of any other program that searches as the old system did.
constexpr char TEMPORARY_PREFIX[] = ".quillet-";
constexpr char TEMPORARY_PATTERN[] = ".quillet-*.tmp";

// Tries that a new message makes for a temporary name before it gives up.
constexpr int TEMPORARY_TRIES = 64;

// Counts this process's temporary names; with the process id in the name,
// no two live writers ever try the same one.
uint32_t temporary_counter = 0;

// ".quillet-<pid>-": every temporary name of this process starts so.
std::string own_prefix() {
  return std::string(TEMPORARY_PREFIX) + std::to_string(process_id()) + "-";
}

// Whether a lock refusal means another holder (and not a file system
// without locks, where nothing can be told and every file is kept).
bool refused_by_holder() {
  int error = file_error();
  return error == EAGAIN || error == EACCES;
}

int16_t fail_with(uint16_t error) {
  api_error = error;
  return FAILED;
}

// Whether another program's file stands under a number in another case
// (12.MSG): a link to 12.msg would succeed beside it and give the area two
// files for one number.
bool taken_in_other_case(const MsgAreaData& data, uint32_t number) {
  return std::binary_search(data.case_variants.begin(),
                            data.case_variants.end(), number);
}

}  // namespace

bool is_temporary_name(const std::string& name) {
  return wildcard_match(TEMPORARY_PATTERN, name.c_str());
}

FileHandle create_temporary(const MsgAreaData& data, std::string& path) {
  const std::string prefix = data.base_path + own_prefix();
  for (int attempt = 0; attempt < TEMPORARY_TRIES; ++attempt) {
    path = prefix + std::to_string(++temporary_counter) + ".tmp";
    FileHandle file = file_open(path, FILE_READ_WRITE | FILE_CREATE |
                                          FILE_EXCLUSIVE | FILE_TEMPORARY);
    if (file == NO_FILE) {
      // A name left by a dead process of the same id: take the next one.
      if (file_error() == EEXIST) continue;
      api_error = ERR_BAD_FILE;
      return NO_FILE;
    }
    // Between the create and the lock a scan of another process may find
    // the file unlocked and remove it as a dead writer's. Then either its
    // lock refuses ours, or the file has no name any more; a new name is
    // taken and nothing is lost, since nothing was written yet.
    bool locked = lock_byte_zero(file, 0) != 0;
    if ((!locked && refused_by_holder()) || file_link_count(file) == 0) {
      file_close(file);
      continue;
    }
    return file;
  }
  api_error = ERR_BAD_FILE;
  return NO_FILE;
}

void heal_temporary(const MsgAreaData& data, const std::string& name) {
  // This process's own temporary files belong to its open messages (or to
  // a message that removes its file itself); the lock alone could not tell,
  // where the system's locks do not exclude the process's own descriptors.
  const std::string own = own_prefix();
  if (name.compare(0, own.size(), own) == 0) return;
  const std::string path = data.base_path + name;
  FileHandle file = file_open(path, FILE_READ_WRITE);
  if (file == NO_FILE) return;  // gone already, or not ours to judge
  if (lock_byte_zero(file, 0)) {
    // Its writer is dead: nobody will ever publish this file.
    file_remove(path);
    unlock_byte_zero(file);
  }
  file_close(file);
}

uint32_t next_new_number(const AreaHandle* area) {
  uint32_t number = area->highest_message + 1;
  if (area->echo && number == 1) number = 2;
  return number;
}

void discard_new_message(MessageHandle* message) {
  MsgMessageData* record = message_data(message);
  if (!is_staged(*record) || record->removed) return;
  // The cause of the failure that brought us here is what the caller wants
  // to hear, not that of a failing clean-up.
  const int cause = file_error();
  file_remove(record->path);
  set_file_error(cause);
  record->removed = true;
  AreaHandle* area = message->area;
  MsgAreaData* data = area_data(area);
  // A replaced message keeps its place in the list; one created under a
  // number that was not listed before leaves it again.
  if (record->replaces && record->was_listed) return;
  // A scan since open_message has listed what the directory holds, which
  // this message is not part of; otherwise its number is taken off the list.
  if (record->listed_at_scan != data->scans) return;
  if (data->counted) {
    remove_number(area, static_cast<uint16_t>(record->number));
  } else if (area->highest_message == record->number) {
    area->highest_message = record->highest_before;
  }
}

int publish_new_message(MessageHandle* message) {
  MsgMessageData* record = message_data(message);
  AreaHandle* area = message->area;
  MsgAreaData* data = area_data(area);
  // The file is whole on the device before any name shows it.
  if (file_commit(record->file) != 0) {
    discard_new_message(message);
    return fail_with(ERR_BAD_FILE);
  }
  uint32_t number = record->number;
  std::string name;
  for (;;) {
    if (!taken_in_other_case(*data, number)) {
      if (data->counted && reserve_number(area) != 0) {
        discard_new_message(message);
        return FAILED;  // ERR_NO_MEMORY
      }
      name = message_file_name(data->base_path, number);
      if (file_link(record->path, name) == 0) break;
      if (file_error() != EEXIST) {
        discard_new_message(message);
        return fail_with(ERR_BAD_FILE);
      }
    }
    // Another program has a file of this number, whatever its size: read
    // the directory again and take the number after the highest one.
    if (!scan_area(area)) {
      uint16_t error = api_error;  // no memory, or an unreadable directory
      discard_new_message(message);
      return fail_with(error);
    }
    // A file too short to be a message is not listed, yet holds its number.
    if (area->highest_message < number) area->highest_message = number;
    // Past 65535 a number would wrap onto "0.msg" or a low-numbered file.
    if (area->highest_message >= MSG_HIGHEST_NUMBER) {
      discard_new_message(message);
      return fail_with(ERR_NO_SPACE);
    }
    number = next_new_number(area);
  }
  // One commit of the directory makes the new name and the removal of the
  // temporary one durable together. A temporary name that cannot be
  // removed is only litter: it names the published file, and the next scan
  // after this writer has gone removes it.
  remove_name(record->path);
  record->removed = true;
  if (commit_directory(data->base_path) != 0) {
    // The message might not survive a crash: the post has failed, and what
    // failed leaves nothing behind. A commit is never tried again after a
    // failure, since a second one may report success for what the first
    // lost.
    record->removed = false;
    record->path = name;  // discarded under the name it got
    discard_new_message(message);
    return fail_with(ERR_BAD_FILE);
  }
  // open_message listed the candidate; a scan since then has rebuilt the
  // list from the directory, without this message, and it is listed anew
  // under the number it took. (Every number skipped above was followed by a
  // scan, so an unchanged list still holds this message's number.)
  if (record->listed_at_scan != data->scans && data->counted) {
    insert_number(area, static_cast<uint16_t>(number));
  }
  if (number > area->highest_message) area->highest_message = number;
  area->current_message = number;
  record->number = number;
  return 0;
}

int publish_replacement(MessageHandle* message) {
  MsgMessageData* record = message_data(message);
  MsgAreaData* data = area_data(message->area);
  // Whole on the device first; then the rename, which replaces the old file
  // in one step (a reader, or a crash, sees the old message or the new one);
  // then the directory, which makes the new name durable.
  if (file_commit(record->file) != 0) {
    discard_new_message(message);
    return fail_with(ERR_BAD_FILE);
  }
  // Another program may have written the file as 12.MSG.
  const std::string target = resolve_name_nocase(
      message_file_name(data->base_path, record->number));
  if (file_rename(record->path, target) != 0) {
    discard_new_message(message);
    return fail_with(ERR_BAD_FILE);
  }
  record->removed = true;
  // The old message is gone once the rename is made; a failed commit can
  // only say that the new one might not outlast a crash.
  if (commit_directory(data->base_path) != 0) return fail_with(ERR_BAD_FILE);
  message->area->current_message = record->number;
  return 0;
}

}  // namespace quillet
