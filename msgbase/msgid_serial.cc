#include "msgbase/msgid_serial.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "msgbase/file_services.h"

namespace quillet {

namespace {

constexpr uint64_t RECORD_OFFSETS[2] = {0, SERIAL_SECOND_RECORD_OFFSET};

// A value this large (past the year 8,000,000) is no serial any run handed
// out; it can only come from damage, and trusting it would leave no room to
// count on.
constexpr uint64_t LARGEST_VALUE = uint64_t{1} << 48;

std::string failure(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(file_error());
}

MsgidSerial clock_serial(int64_t now, std::string problem) {
  MsgidSerial result;
  result.serial = static_cast<uint32_t>(now);
  result.problem = std::move(problem);
  return result;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// Makes every missing directory above the file, from the top down.
bool make_parent_directories(const std::string& path, std::string* problem) {
  size_t slash = path.find(PATH_SEPARATOR, 1);
  for (; slash != std::string::npos;
       slash = path.find(PATH_SEPARATOR, slash + 1)) {
    const std::string directory = path.substr(0, slash);
    if (directory.empty() || directory_exists(directory)) continue;
    // Another post may make it at the same moment; what counts is that it is
    // there afterwards.
    if (make_directory(directory) != 0 && !directory_exists(directory)) {
      *problem = failure("cannot make the directory", directory);
      return false;
    }
  }
  return true;
}

std::optional<uint64_t> parse_record(const char* record, size_t size) {
  if (size != SERIAL_RECORD_SIZE || record[16] != ' ' || record[33] != '\n') {
    return std::nullopt;
  }
  uint64_t halves[2] = {0, 0};
  for (int half = 0; half < 2; ++half) {
    for (size_t i = 0; i < 16; ++i) {
      const char c = record[half * 17 + i];
      unsigned digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else {
        return std::nullopt;
      }
      halves[half] = (halves[half] << 4) | digit;
    }
  }
  if (halves[1] != ~halves[0] || halves[0] > LARGEST_VALUE) {
    return std::nullopt;
  }
  return halves[0];
}

// What the file holds: each record's value when it is whole.
struct SerialState {
  std::optional<uint64_t> records[2];
  bool empty = false;
};

bool read_state(FileHandle file, SerialState& state) {
  const int64_t size = file_size(file);
  if (size < 0) return false;
  state.empty = size == 0;
  for (int i = 0; i < 2; ++i) {
    char record[SERIAL_RECORD_SIZE];
    const int64_t got =
        far_read_at(file, record, sizeof record, RECORD_OFFSETS[i]);
    if (got < 0) return false;
    state.records[i] = parse_record(record, static_cast<size_t>(got));
  }
  return true;
}

bool write_record(FileHandle file, int index, uint64_t value) {
  char record[SERIAL_RECORD_SIZE + 1];
  std::snprintf(record, sizeof record, "%016llx %016llx\n",
                static_cast<unsigned long long>(value),
                static_cast<unsigned long long>(~value));
  return file_seek(file, RECORD_OFFSETS[index]) >= 0 &&
         far_write(file, record, SERIAL_RECORD_SIZE) ==
             static_cast<int64_t>(SERIAL_RECORD_SIZE);
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.find_last_of(PATH_SEPARATOR);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return std::string(1, PATH_SEPARATOR);
  return path.substr(0, slash);
}

// Reads, advances and records the serial; the caller holds the lock.
MsgidSerial advance(FileHandle file, const std::string& path, int64_t now) {
  const uint64_t clock = now > 0 ? static_cast<uint64_t>(now) : 0;
  SerialState state;
  if (!read_state(file, state)) {
    return clock_serial(now, failure("cannot read", path));
  }
  const bool whole[2] = {state.records[0].has_value(),
                         state.records[1].has_value()};
  uint64_t next = clock;
  // The record to write: one that holds nothing valid, else the smaller.
  int target = 0;
  bool both = false;
  if (whole[0] || whole[1]) {
    const uint64_t a = whole[0] ? *state.records[0] : 0;
    const uint64_t b = whole[1] ? *state.records[1] : 0;
    const uint64_t last = a > b ? a : b;
    if (last + 1 > next) next = last + 1;
    target = !whole[0] ? 0 : !whole[1] ? 1 : (a <= b ? 0 : 1);
  } else if (!state.empty) {
    // Damaged: which serials it handed out is lost. They were taken no later
    // than the file last changed, so that time, when it is later than the
    // clock, is the floor the next serial starts above.
    const int64_t modified = file_modified_seconds(file);
    if (modified < 0) return clock_serial(now, failure("cannot read", path));
    const uint64_t floor = static_cast<uint64_t>(modified) + 1;
    if (floor > next) next = floor;
    both = true;
  }
  if (!write_record(file, target, next) ||
      (both && !write_record(file, 1, next))) {
    return clock_serial(now, failure("cannot write", path));
  }
  if (file_commit(file) != 0) {
    return clock_serial(now, failure("cannot write", path));
  }
  // A file that was empty may have been made by this post: its name must be
  // durable too before the serial is used, or a crash could take the file,
  // and with it the memory of the serial, away again.
  if (state.empty && commit_directory(directory_of(path)) != 0) {
    return clock_serial(now, failure("cannot write", directory_of(path)));
  }
  MsgidSerial result;
  result.serial = static_cast<uint32_t>(next);
  result.from_file = true;
  return result;
}

}  // namespace

std::string msgid_serial_path(const std::string& configured,
                              std::string* problem) {
  if (!configured.empty()) return configured;
  std::string path = environment(SERIAL_FILE_VARIABLE);
  if (!path.empty()) return path;
  // The XDG base directory rules ignore a relative XDG_STATE_HOME.
  const std::string state = environment("XDG_STATE_HOME");
  if (!state.empty() && state[0] == PATH_SEPARATOR) {
    return state + "/quillet/msgid-serial";
  }
  const std::string home = environment("HOME");
  if (!home.empty()) return home + "/.local/state/quillet/msgid-serial";
  *problem = std::string("neither ") + SERIAL_FILE_VARIABLE +
             ", XDG_STATE_HOME nor HOME is set";
  return "";
}

MsgidSerial take_msgid_serial(const std::string& path, int64_t now) {
  try {
    FileHandle file = file_open(path, FILE_READ_WRITE);
    if (file == NO_FILE && file_error() == ENOENT) {
      // The first post on this machine, or the first since the file was
      // removed: the file, and its directories, are made now.
      std::string problem;
      if (!make_parent_directories(path, &problem)) {
        return clock_serial(now, problem);
      }
      file = file_open(path, FILE_READ_WRITE | FILE_CREATE);
    }
    if (file == NO_FILE) return clock_serial(now, failure("cannot open", path));
    MsgidSerial result;
    if (lock_byte_zero(file, SERIAL_LOCK_WAIT_MS) != 1) {
      result = clock_serial(now, failure("cannot lock", path));
    } else {
      result = advance(file, path, now);
      unlock_byte_zero(file);
    }
    // Nothing is left to write at the close: the record was committed.
    file_close(file);
    return result;
  } catch (const std::bad_alloc&) {
    return clock_serial(now, "out of memory");
  }
}

MsgidSerial next_msgid_serial(const std::string& configured, int64_t now) {
  std::string problem;
  const std::string path = msgid_serial_path(configured, &problem);
  if (path.empty()) return clock_serial(now, problem);
  return take_msgid_serial(path, now);
}

}  // namespace quillet
