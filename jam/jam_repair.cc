// Mending a JAM area that check finds damaged, without renumbering:
//  - a journal a crashed writer left is rolled back, and a torn index
//    record cut off (what every writer does on taking the lock);
//  - an index record whose header record or text cannot be read (outside
//    the files, a wrong signature, an unknown revision, subfields that do
//    not fill SubfieldLen) becomes an empty slot, so that no reader meets
//    it again; the header and text bytes stay where they are, and the
//    original .jdx is copied beside the area first (AREA.jdx.orig);
//  - ActiveMsgs is set to the count of live messages.
// The changes are one journaled change: a crash leaves the damaged area as
// it was (with the copy) or the repaired one.
#include <string>
#include <vector>

#include "jam/jam_area.h"
#include "squish/squish_area.h"  // RepairReport

namespace quillet {

Status JamArea::repair(RepairReport& report) {
  Result<uint64_t> before = area_size(JAM_INDEX);
  if (!before.ok()) return before.error();
  if (Status entered = enter_writer(); !entered.ok()) return entered;
  Status result = [&]() -> Status {
    if (*before % JAM_INDEX_RECORD_SIZE != 0) {
      report.notes.push_back("cut off a torn index record at the end of " +
                             names_[JAM_INDEX]);
      report.changed = true;
    }
    std::vector<uint64_t> blank;
    uint32_t live = 0;
    for (uint64_t position = 0; position < index_records(); ++position) {
      const uint64_t number = jam_number_at(header_.base_msg_num, position);
      if (number > JAM_NUMBER_LIMIT) break;
      Result<JamLoaded> loaded = load_once(static_cast<uint32_t>(number), true);
      Status text = loaded.ok() ? read_text(*loaded) : Status(loaded.error());
      if (!text.ok()) {
        if (text.error().kind() == ErrorKind::NOT_FOUND) continue;  // empty slot
        // A system call that failed says nothing about the record: the
        // repair stops rather than drop a message it could not read.
        if (text.error().kind() != ErrorKind::BAD_FILE ||
            text.error().system_error() != 0) {
          return text;
        }
        blank.push_back(position);
        report.dropped.push_back("message " + std::to_string(number) +
                                 ": its header or text cannot be read (" +
                                 text.error().message() + ")");
        continue;
      }
      if ((loaded->record.header.attribute & JAM_MSG_DELETED) == 0) ++live;
    }
    report.kept_messages = live;
    if (blank.empty() && live == header_.active_msgs) return Status();
    if (!blank.empty()) {
      std::vector<uint8_t> jdx(jdx_size_);
      Result<size_t> got = area_read(JAM_INDEX, jdx.data(), jdx.size(), 0);
      if (!got.ok()) return got.error().set_kind(ErrorKind::BAD_FILE);
      jdx.resize(*got);
      std::string copy;
      if (Status kept = keep_copy(platform(), names_[JAM_INDEX], jdx, &copy);
          !kept.ok()) {
        return kept;
      }
      report.copies.push_back(copy);
    }
    begin_change();
    Status step;
    uint8_t empty[JAM_INDEX_RECORD_SIZE];
    encode_jam_index_record(JamIndexRecord{}, empty);
    for (uint64_t position : blank) {
      if (step.ok()) {
        step = area_write(JAM_INDEX, empty, sizeof empty,
                          position * JAM_INDEX_RECORD_SIZE);
      }
    }
    if (step.ok() && live != header_.active_msgs) {
      report.notes.push_back("ActiveMsgs was " + std::to_string(header_.active_msgs) +
                             ", is " + std::to_string(live));
    }
    if (step.ok()) step = write_counters(live, header_.mod_counter + 1);
    if (!step.ok()) {
      abandon_change();
      return step;
    }
    if (Status committed = commit_change(); !committed.ok()) return committed;
    report.changed = true;
    return Status();
  }();
  leave_writer();
  return result;
}

Status repair_jam_area(Platform& platform, const std::string& path,
                     int lock_wait_ms, RepairReport& report) {
  return with_existing_jam_area(
      platform, path, lock_wait_ms,
      [&report](JamArea& area) { return area.repair(report); });
}

}  // namespace quillet
