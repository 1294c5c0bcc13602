// The JAM half of check: the area header, every index record's header
// record (signature, revision, MessageNumber, subfields inside SubfieldLen,
// text inside .jdt), the index's length, ActiveMsgs against the live
// messages, and a journal left by a crashed writer. It reads the files
// through the format's own decoders and checks (jam/jam_format.h), not
// through the store, so that it sees what reads would refuse or pass by.
#include <string>
#include <vector>

#include "jam/jam_area.h"
#include "jam/jam_format.h"
#include "platform/platform.h"
#include "platform/rollback_journal.h"
#include "tools/quillet_area.h"
#include "tools/quillet_area_check.h"

namespace quillet {

namespace {

// The whole file; a file that is not there is empty (only .jhr must be).
bool read_whole(Platform& platform, const std::string& name, bool required,
                std::vector<uint8_t>& bytes, std::string& error) {
  Result<File> file = platform.open(name, FILE_READ);
  if (!file.ok()) {
    if (!required && file.error().kind() == ErrorKind::NOT_FOUND) return true;
    error = file.error().message();
    return false;
  }
  Result<uint64_t> size = file->size();
  if (!size.ok()) {
    error = size.error().message();
    return false;
  }
  bytes.resize(*size);
  Result<size_t> got = file->read_at(0, bytes.data(), bytes.size());
  if (!got.ok()) {
    error = got.error().message();
    return false;
  }
  bytes.resize(*got);
  return true;
}

}  // namespace

int check_jam_area(const std::string& name, bool,
                   std::vector<std::string>& problems, std::string& error) {
  Platform& platform = Platform::standard();
  const std::string jhr_name =
      platform.resolve_name_nocase(jam_file_name(name, JamFile::HEADERS));
  auto beside = [&](JamFile file) {
    return platform.resolve_name_nocase(jam_companion_name(jhr_name, file));
  };
  std::vector<uint8_t> jhr, jdx;
  if (!read_whole(platform, jhr_name, true, jhr, error) ||
      !read_whole(platform, beside(JamFile::INDEX), false, jdx, error)) {
    return EXIT_NO_AREA;
  }
  Result<EntryStatus> jdt = platform.status(beside(JamFile::TEXTS));
  const uint64_t jdt_size = jdt.ok() ? jdt->size : 0;

  JamAreaHeader header;
  if (jhr.size() >= JAM_AREA_HEADER_SIZE) decode_jam_area_header(jhr.data(), header);
  JamProblems area = check_jam_area_header(header, jhr.size());
  if (!area.empty()) {
    for (const JamProblem& p : area) problems.push_back(p.message);
    return EXIT_OK;  // nothing else can be read by numbers
  }
  if (jdx.size() % JAM_INDEX_RECORD_SIZE != 0) {
    problems.push_back(".jdx is " + std::to_string(jdx.size()) +
                       " bytes, not a whole number of records: its last one is torn");
  }
  uint32_t live = 0;
  const uint64_t records = jam_index_records(jdx.size());
  for (uint64_t i = 0; i < records; ++i) {
    JamIndexRecord index;
    decode_jam_index_record(jdx.data() + i * JAM_INDEX_RECORD_SIZE, index);
    if (index.empty_slot()) continue;
    const uint64_t number = jam_number_at(header.base_msg_num, i);
    const std::string who = "message " + std::to_string(number) + ": ";
    if (number > JAM_NUMBER_LIMIT) {
      problems.push_back(who + "past the highest number 4294967295");
      break;
    }
    JamRecord record;
    const JamProblems found =
        decode_jam_header_record(jhr.data(), jhr.size(), index.hdr_offset,
                                 static_cast<uint32_t>(number), jdt_size, record);
    for (const JamProblem& p : found) problems.push_back(who + p.message);
    // A message whose fixed header could be read counts as there (or
    // deleted) however damaged the rest is, as ActiveMsgs counts it.
    bool header_read = true;
    for (const JamProblem& p : found) {
      if (p.fault == JamFault::HEADER_OFFSET || p.fault == JamFault::HEADER_SIGNATURE ||
          p.fault == JamFault::REVISION) {
        header_read = false;
      }
    }
    if (header_read && (record.header.attribute & JAM_MSG_DELETED) == 0) ++live;
  }
  if (header.active_msgs != live) {
    problems.push_back("ActiveMsgs is " + std::to_string(header.active_msgs) + " but " +
                       std::to_string(live) + " messages are live");
  }
  std::vector<File> files(JAM_FILE_COUNT);
  std::vector<ChangedFile> changed;
  const JamFile order[] = {JamFile::TEXTS, JamFile::HEADERS, JamFile::INDEX,
                           JamFile::LASTREAD};
  for (size_t which = 0; which < JAM_FILE_COUNT; ++which) {
    const std::string file_name =
        order[which] == JamFile::HEADERS ? jhr_name : beside(order[which]);
    Result<File> file = platform.open(file_name, FILE_READ);
    if (file.ok()) files[which] = std::move(*file);
    changed.push_back({name_in_journal(file_name), &files[which]});
  }
  const std::string journal = journal_name_beside(jhr_name);
  const JournalInspection inspected = inspect_journal(platform, journal, changed);
  if (inspected.state == JournalState::INTERRUPTED) {
    problems.push_back(journal + ": a change cut short, which the next writer rolls back");
  } else if (inspected.state == JournalState::MISMATCH) {
    problems.push_back(journal + ": a journal the files no longer match");
  } else if (inspected.state == JournalState::UNREADABLE) {
    problems.push_back(journal + ": cannot be read");
  }
  return EXIT_OK;
}

}  // namespace quillet
