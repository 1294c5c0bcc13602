/*
 * Sorts errno values into the library's few error kinds and turns an error into text, keeping the
 * raw errno so that the message can still give the system's own reason.
 */
#include "platform/status.h"

#include <cerrno>
#include <cstring>

namespace quillet {

ErrorKind kind_of_errno(int error) {
  switch (error) {
    case ENOSPC:
    case EFBIG:
      return ErrorKind::NO_SPACE;
    case ENOMEM:
      return ErrorKind::NO_MEMORY;
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::NOT_FOUND;
    // EACCES and EIO, for example, both end up here; only the stored errno still tells them apart.
    default:
      return ErrorKind::BAD_FILE;
  }
}

Error Error::system(int error, const char* action, std::string file) {
  Error e(kind_of_errno(error));
  e.system_error_ = error;
  // Only the pointer is kept, so the action text must outlive the error; a string literal does.
  e.action_ = action;
  e.file_ = std::move(file);
  return e;
}

const char* error_kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NONE:
      return "no error";
    case ErrorKind::BAD_HANDLE:
      return "invalid handle";
    case ErrorKind::BAD_FILE:
      return "file read, write or seek error";
    case ErrorKind::NO_MEMORY:
      return "out of memory";
    case ErrorKind::NO_SPACE:
      return "no space left on the device";
    case ErrorKind::NOT_FOUND:
      return "area or message not found";
    case ErrorKind::BAD_ARGUMENT:
      return "invalid argument";
    case ErrorKind::MESSAGES_OPEN:
      return "messages of the area are still open";
  }
  return "unknown error";
}

// A nonzero errno takes precedence over detail and kind: ENOENT with action "open" and file
// "a.dat" starts "cannot open a.dat: ".
std::string Error::message() const {
  if (system_error_ != 0) {
    std::string text;
    if (action_ != nullptr || !file_.empty()) {
      text = "cannot ";
      text += action_ != nullptr ? action_ : "use";
      if (!file_.empty()) text += " " + file_;
      text += ": ";
    }
    return text + std::strerror(system_error_);
  }
  std::string text = detail_ != nullptr ? detail_ : error_kind_text(kind_);
  if (!file_.empty()) text = file_ + ": " + text;
  return text;
}

}  // namespace quillet
