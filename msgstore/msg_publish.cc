// New messages become visible only when whole. The format has no length
// field, so a message file cut short by a writer that died looks like any
// other; therefore a new message is written under a hidden temporary name in
// the area's directory and given its number only by close, with a link: the
// link fails when the name exists, so it is at the same time the exclusive
// create that keeps two writers off one number and the moment the finished
// file appears.
//
// A writer holds the lock on byte 0 of its temporary file for as long as it
// lives; a temporary file whose lock is free belongs to a writer that died,
// and the next scan of the area removes it.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "msgbase/wildcard.h"
#include "msgstore/msg_area.h"

namespace quillet {

namespace {

// Names beginning with a dot are never seen by the scans for "*.msg", of
// this store or of any other program that searches as the old system did.
constexpr char TEMPORARY_PREFIX[] = ".quillet-";
constexpr char TEMPORARY_PATTERN[] = ".quillet-*.tmp";

// Tries that a new message makes for a temporary name before it gives up.
constexpr int TEMPORARY_TRIES = 64;

// Whether a lock refusal means another holder (and not a file system
// without locks, where nothing can be told and every file is kept).
bool refused_by_holder(const Status& locked) {
  const int error = locked.ok() ? 0 : locked.error().system_error();
  return error == EAGAIN || error == EACCES;
}

}  // namespace

bool is_temporary_name(const char* name) {
  return wildcard_match(TEMPORARY_PATTERN, name);
}

// ".quillet-<pid>-": every temporary name of this process starts so.
std::string MsgArea::own_prefix() {
  return std::string(TEMPORARY_PREFIX) + std::to_string(platform().process_id()) +
         "-";
}

bool MsgArea::taken_in_other_case(uint32_t number) const {
  return std::binary_search(case_variants_.begin(), case_variants_.end(),
                            number);
}

Result<File> MsgArea::create_temporary(std::string& path) {
  const std::string prefix = base_path_ + own_prefix();
  for (int attempt = 0; attempt < TEMPORARY_TRIES; ++attempt) {
    path = prefix + std::to_string(++temporaries_) + ".tmp";
    Result<File> file = platform().open(
        path, FILE_READ_WRITE | FILE_CREATE | FILE_EXCLUSIVE | FILE_TEMPORARY);
    if (!file.ok()) {
      // A name left by a dead process of the same id, or another area of
      // this process in the same directory: take the next one.
      if (file.error().system_error() == EEXIST) continue;
      return file.error().set_kind(ErrorKind::BAD_FILE);
    }
    // Between the create and the lock a scan of another process may find
    // the file unlocked and remove it as a dead writer's. Then either its
    // lock refuses ours, or the file has no name any more; a new name is
    // taken and nothing is lost, since nothing was written yet.
    Status locked = file->lock(0);
    Result<uint64_t> links = file->link_count();
    if ((!locked.ok() && refused_by_holder(locked)) ||
        (links.ok() && *links == 0)) {
      continue;  // the File closes itself
    }
    return file;
  }
  return Error(ErrorKind::BAD_FILE);
}

void MsgArea::heal_temporary(const std::string& name) {
  // This process's own temporary files belong to its open messages (or to
  // a message that removes its file itself); the lock alone could not tell,
  // where the system's locks do not exclude the process's own descriptors.
  if (name.compare(0, own_prefix().size(), own_prefix()) == 0) return;
  const std::string path = base_path_ + name;
  Result<File> file = platform().open(path, FILE_READ_WRITE);
  if (!file.ok()) return;  // gone already, or not ours to judge
  if (file->lock(0).ok()) {
    // Its writer is dead: nobody will ever publish this file.
    platform().remove(path);
    file->unlock();
  }
}

// A new message takes the number after the highest, and never 1 in an echo
// area (message 1 keeps the high-water mark there).
uint32_t MsgArea::next_new_number() const {
  uint32_t number = fields_.highest_message + 1;
  if (options_.echo && number == 1) number = 2;
  return number;
}

// A new message or a replacement that will not be published goes: its
// temporary file, and its listed number unless that was listed before.
void MsgMessage::discard() {
  if (!staged() || removed_) return;
  area_->platform().remove(path_);
  removed_ = true;
  // A replaced message keeps its place in the list; one created under a
  // number that was not listed before leaves it again.
  if (replaces_ && was_listed_) return;
  // A scan since open_message has listed what the directory holds, which
  // this message is not part of; otherwise its number is taken off the list.
  if (listed_at_scan_ != area_->scans_) return;
  if (area_->counted_) {
    area_->remove_number(static_cast<uint16_t>(number_));
  } else if (area_->fields_.highest_message == number_) {
    area_->fields_.highest_message = highest_before_;
  }
}

// Publishes a written new message under its number, or the next free one;
// on failure nothing is published and the temporary is gone.
Status MsgMessage::publish_new() {
  MsgArea& area = *area_;
  // The file is whole on the device before any name shows it.
  if (Status synced = file_.sync(); !synced.ok()) {
    discard();
    return synced.error().set_kind(ErrorKind::BAD_FILE);
  }
  uint32_t number = number_;
  std::string name;
  for (;;) {
    if (!area.taken_in_other_case(number)) {
      name = message_file_name(area.base_path_, number);
      Status linked = area.platform().link(path_, name);
      if (linked.ok()) break;
      if (linked.error().system_error() != EEXIST) {
        discard();
        return linked.error().set_kind(ErrorKind::BAD_FILE);
      }
    }
    // Another program has a file of this number, whatever its size: read
    // the directory again and take the number after the highest one.
    if (Status scanned = area.scan(); !scanned.ok()) {
      discard();
      return scanned;
    }
    // A file too short to be a message is not listed, yet holds its number.
    if (area.fields_.highest_message < number) {
      area.fields_.highest_message = number;
    }
    // Past 65535 a number would wrap onto "0.msg" or a low-numbered file.
    if (area.fields_.highest_message >= MSG_HIGHEST_NUMBER) {
      discard();
      return Error(ErrorKind::NO_SPACE);
    }
    number = area.next_new_number();
  }
  return finish_publishing(number, name);
}

// After the link: one sync of the directory makes the new name and the
// removal of the temporary one durable together. A temporary name that
// cannot be removed is only litter: it names the published file, and the
// next scan after this writer has gone removes it.
Status MsgMessage::finish_publishing(uint32_t number, const std::string& name) {
  MsgArea& area = *area_;
  area.platform().unlink(path_);
  removed_ = true;
  if (Status synced = area.platform().sync_directory(area.base_path_);
      !synced.ok()) {
    // The message might not survive a crash: the post has failed, and what
    // failed leaves nothing behind. A sync is never tried again after a
    // failure, since a second one may report success for what the first
    // lost.
    removed_ = false;
    path_ = name;  // discarded under the name it got
    discard();
    return synced.error().set_kind(ErrorKind::BAD_FILE);
  }
  // open_message listed the candidate; a scan since then has rebuilt the
  // list from the directory, without this message, and it is listed anew
  // under the number it took. (Every number skipped above was followed by a
  // scan, so an unchanged list still holds this message's number.)
  if (listed_at_scan_ != area.scans_ && area.counted_) {
    area.insert_number(static_cast<uint16_t>(number));
  }
  if (number > area.fields_.highest_message) {
    area.fields_.highest_message = number;
  }
  area.fields_.current_message = number;
  number_ = number;
  published_ = true;
  return Status();
}

// Puts a written replacement in place of its number's file; on failure the
// old file stays, unless only the sync of the directory failed.
Status MsgMessage::publish_replacement() {
  MsgArea& area = *area_;
  // Whole on the device first; then the rename, which replaces the old file
  // in one step (a reader, or a crash, sees the old message or the new one);
  // then the directory, which makes the new name durable.
  if (Status synced = file_.sync(); !synced.ok()) {
    discard();
    return synced.error().set_kind(ErrorKind::BAD_FILE);
  }
  // Another program may have written the file as 12.MSG.
  const std::string target = area.platform().resolve_name_nocase(
      message_file_name(area.base_path_, number_));
  if (Status renamed = area.platform().rename(path_, target); !renamed.ok()) {
    discard();
    return renamed.error().set_kind(ErrorKind::BAD_FILE);
  }
  removed_ = true;
  // The old message is gone once the rename is made; a failed sync can only
  // say that the new one might not outlast a crash.
  if (Status synced = area.platform().sync_directory(area.base_path_);
      !synced.ok()) {
    return synced.error().set_kind(ErrorKind::BAD_FILE);
  }
  area.fields_.current_message = number_;
  published_ = true;
  return Status();
}

}  // namespace quillet
