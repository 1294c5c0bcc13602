// Errors that carry their cause: what kind of failure it was (the eight
// codes of the sixteen-slot interface), which file, which system error, and
// what was being done. Every operation of the platform, the stores and the
// modern API returns a Status or a Result<T>; nothing is kept in a global
// for the caller to look up afterwards.
//
//   Result<File> file = platform.open(path, FILE_READ_WRITE);
//   if (!file) return file.error();          // "cannot open /x/a.sqd: ..."
//   Status written = file->write_at(0, bytes, count);
//   if (!written) std::cerr << written.error().message() << '\n';
//
// An Error is a value: copied, moved and kept like any other. Status and
// Result hold none when all went well, so the road of success allocates
// nothing.
#ifndef QUILLET_PLATFORM_STATUS_H_
#define QUILLET_PLATFORM_STATUS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "msgbase/export.h"

namespace quillet {

// The kinds of failure; the values are the interface's error codes
// (ERR_BAD_HANDLE ... ERR_MESSAGES_OPEN), so that the façade passes them on
// unchanged.
enum class ErrorKind : uint16_t {
  // An Error of no kind: the operation failed without saying why (the
  // sixteen-slot interface then leaves its last-error code as it was).
  NONE = 0,
  BAD_HANDLE = 1,
  BAD_FILE = 2,  // a read, write or seek error, or damage in a file
  NO_MEMORY = 3,
  NO_SPACE = 4,  // the device is full, or the format's room is used up
  NOT_FOUND = 5,
  BAD_ARGUMENT = 6,
  MESSAGES_OPEN = 7,
};

// The kind a failed system call is, by its errno: ENOSPC and EFBIG are
// NO_SPACE, ENOMEM NO_MEMORY, ENOENT and ENOTDIR NOT_FOUND, anything else
// BAD_FILE. Stores that give a failure another kind say so themselves.
QUILLET_API ErrorKind kind_of_errno(int error);

class QUILLET_API Error {
 public:
  Error() = default;
  explicit Error(ErrorKind kind) : kind_(kind) {}
  // A failed system call: `action` says what was being done ("write",
  // "open", "lock"), `file` to which file; the kind follows the errno.
  static Error system(int error, const char* action, std::string file);

  ErrorKind kind() const { return kind_; }
  // The errno of the system call that failed, 0 when none did.
  int system_error() const { return system_error_; }
  // The file the failure concerns, "" when none.
  const std::string& file() const { return file_; }
  // What was being done, nullptr when not said.
  const char* action() const { return action_; }
  // A store's own reason, beyond kind and errno (the journal that no longer
  // matches its area), or nullptr. A static text.
  const char* detail() const { return detail_; }

  // The same error as another kind, for a store whose rules say what a
  // failure means (a full disk while writing a message is NO_SPACE).
  Error& set_kind(ErrorKind kind) {
    kind_ = kind;
    return *this;
  }
  Error& set_detail(const char* detail) {
    detail_ = detail;
    return *this;
  }
  Error& set_file(std::string file) {
    file_ = std::move(file);
    return *this;
  }

  // One line for a person: "cannot write /var/spool/ftn/echo/local.sqd: No
  // space left on device"; the detail when there is one and no system error
  // ("the journal does not match the area"); else the kind's text.
  std::string message() const;

 private:
  ErrorKind kind_ = ErrorKind::NONE;
  int system_error_ = 0;
  std::string file_;
  const char* action_ = nullptr;
  const char* detail_ = nullptr;
};

// A short English text for a kind ("file read, write or seek error").
QUILLET_API const char* error_kind_text(ErrorKind kind);

// Success, or an Error.
class Status {
 public:
  Status() = default;  // success
  Status(Error error)  // NOLINT: a failure converts to its status
      : error_(std::make_unique<Error>(std::move(error))) {}
  Status(const Status& other)
      : error_(other.error_ ? std::make_unique<Error>(*other.error_)
                            : nullptr) {}
  Status(Status&&) noexcept = default;
  Status& operator=(const Status& other) {
    if (this != &other) {
      error_ = other.error_ ? std::make_unique<Error>(*other.error_) : nullptr;
    }
    return *this;
  }
  Status& operator=(Status&&) noexcept = default;

  static Status success() { return Status(); }

  bool ok() const { return error_ == nullptr; }
  explicit operator bool() const { return ok(); }
  // The failure; only for a Status that is not ok.
  const Error& error() const { return *error_; }
  Error& error() { return *error_; }

 private:
  std::unique_ptr<Error> error_;
};

// A value, or the Error that prevented it: a minimal std::expected (which
// g++ 12's C++20 library does not have).
template <typename T>
class Result {
  static_assert(!std::is_same_v<T, Error>, "a Result of an Error");

 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error)  // NOLINT
      : state_(std::in_place_index<1>, std::move(error)) {}
  // From a failed Status; a Status that is ok has no value to give.
  Result(const Status& status)  // NOLINT
      : state_(std::in_place_index<1>,
               status.ok() ? Error(ErrorKind::NONE) : status.error()) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  const Error& error() const { return std::get<1>(state_); }
  Error& error() { return std::get<1>(state_); }
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace quillet

#endif  // QUILLET_PLATFORM_STATUS_H_
