#include "msgbase/msgid_serial.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "platform/file.h"
#include "platform/platform.h"

namespace quillet {

namespace {

constexpr uint64_t RECORD_OFFSETS[2] = {0, SERIAL_SECOND_RECORD_OFFSET};

// A value this large (past the year 8,000,000) is no serial any run handed
// out; it can only come from damage, and trusting it would leave no room to
// count on.
constexpr uint64_t LARGEST_VALUE = uint64_t{1} << 48;

std::string failure(const char* what, const std::string& path,
                    const Error& error) {
  const int cause = error.system_error() != 0 ? error.system_error() : EIO;
  return std::string(what) + " " + path + ": " + std::strerror(cause);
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
bool make_parent_directories(Platform& platform, const std::string& path,
                             std::string* problem) {
  size_t slash = path.find(PATH_SEPARATOR, 1);
  for (; slash != std::string::npos;
       slash = path.find(PATH_SEPARATOR, slash + 1)) {
    const std::string directory = path.substr(0, slash);
    if (directory.empty() || platform.directory_exists(directory).ok()) {
      continue;
    }
    // Another post may make it at the same moment; what counts is that it is
    // there afterwards.
    Status made = platform.make_directory(directory);
    if (!made.ok() && !platform.directory_exists(directory).ok()) {
      *problem = failure("cannot make the directory", directory, made.error());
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

// Both records in one read: the read also tells an empty file, whose read
// at offset 0 is the only one that finds nothing.
Status read_state(File& file, SerialState& state) {
  char bytes[SERIAL_SECOND_RECORD_OFFSET + SERIAL_RECORD_SIZE];
  Result<size_t> got = file.read_at(0, bytes, sizeof bytes);
  if (!got.ok()) return got.error();
  state.empty = *got == 0;
  for (int i = 0; i < 2; ++i) {
    const size_t held =
        *got > RECORD_OFFSETS[i] ? *got - RECORD_OFFSETS[i] : 0;
    state.records[i] = parse_record(bytes + RECORD_OFFSETS[i],
                                    std::min(held, SERIAL_RECORD_SIZE));
  }
  return Status();
}

Status write_record(File& file, int index, uint64_t value) {
  char record[SERIAL_RECORD_SIZE + 1];
  std::snprintf(record, sizeof record, "%016llx %016llx\n",
                static_cast<unsigned long long>(value),
                static_cast<unsigned long long>(~value));
  return file.write_at(RECORD_OFFSETS[index], record, SERIAL_RECORD_SIZE);
}

// Reads, advances and records the serial; the caller holds the lock.
MsgidSerial advance(Platform& platform, File& file, const std::string& path,
                    int64_t now) {
  const uint64_t clock = now > 0 ? static_cast<uint64_t>(now) : 0;
  SerialState state;
  if (Status read = read_state(file, state); !read.ok()) {
    return clock_serial(now, failure("cannot read", path, read.error()));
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
    Result<int64_t> modified = file.modified_seconds();
    if (!modified.ok()) {
      return clock_serial(now, failure("cannot read", path, modified.error()));
    }
    const uint64_t floor = static_cast<uint64_t>(*modified) + 1;
    if (floor > next) next = floor;
    both = true;
  }
  Status written = write_record(file, target, next);
  if (written.ok() && both) written = write_record(file, 1, next);
  if (written.ok()) written = file.sync();
  if (!written.ok()) {
    return clock_serial(now, failure("cannot write", path, written.error()));
  }
  // A file that was empty may have been made by this post: its name must be
  // durable too before the serial is used, or a crash could take the file,
  // and with it the memory of the serial, away again.
  if (state.empty) {
    Status named = platform.sync_directory(directory_of(path));
    if (!named.ok()) {
      return clock_serial(
          now, failure("cannot write", directory_of(path), named.error()));
    }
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
    Platform& platform = Platform::standard();
    Result<File> file = platform.open(path, FILE_READ_WRITE);
    if (!file.ok() && file.error().system_error() == ENOENT) {
      // The first post on this machine, or the first since the file was
      // removed: the file, and its directories, are made now.
      std::string problem;
      if (!make_parent_directories(platform, path, &problem)) {
        return clock_serial(now, problem);
      }
      file = platform.open(path, FILE_READ_WRITE | FILE_CREATE);
    }
    if (!file.ok()) {
      return clock_serial(now, failure("cannot open", path, file.error()));
    }
    MsgidSerial result;
    if (Status locked = file->lock(SERIAL_LOCK_WAIT_MS); !locked.ok()) {
      result = clock_serial(now, failure("cannot lock", path, locked.error()));
    } else {
      result = advance(platform, *file, path, now);
      file->unlock();
    }
    // Nothing is left to write at the close: the record was synced.
    file->close();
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
