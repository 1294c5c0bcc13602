// Reading whole messages back through the library.
#include <string>

#include "tools/quillet_area.h"

namespace quillet {

namespace {

// The area listed the message a moment ago: another program has deleted it
// since (its file is gone, or the index no longer reaches it).
bool deleted_meanwhile(const Error& error) {
  return error.kind() == ErrorKind::NOT_FOUND || error.kind() == ErrorKind::NONE;
}

std::string deleted_text(uint32_t number) {
  return "message " + std::to_string(number) +
         " was deleted while it was read; skipped";
}

}  // namespace

ReadResult listed_summary_result(uint32_t number, const Status& read,
                                 std::string& error) {
  if (read.ok()) return ReadResult::OK;
  if (deleted_meanwhile(read.error())) {
    error = deleted_text(number);
    return ReadResult::VANISHED;
  }
  error = "cannot read message " + std::to_string(number) + ": " +
          reason(read.error());
  return ReadResult::FAILED;
}

ReadResult read_stored_message(Area& area, uint32_t number, bool want_text,
                               Message& message, std::string& error) {
  // Asked for a number past its end, a store may answer with the error of
  // the failed index read; the user should hear that there is no such
  // message.
  Result<bool> there = area.contains(number);
  if (!there.ok() || !*there) {
    error = "no message " + std::to_string(number);
    return ReadResult::FAILED;
  }
  Result<OpenMessage> opened = area.open_message(number);
  if (!opened.ok()) {
    if (deleted_meanwhile(opened.error())) {
      error = deleted_text(number);
      return ReadResult::VANISHED;
    }
    error = "cannot open message " + std::to_string(number) + ": " +
            reason(opened.error());
    return ReadResult::FAILED;
  }
  Result<Message> read = opened->read(want_text ? Parts::ALL : Parts::HEADERS);
  if (!read.ok()) {
    error = "cannot read message " + std::to_string(number) + ": " +
            reason(read.error());
    return ReadResult::FAILED;
  }
  if (want_text && read->text().size() < read->text_length()) {
    error = "the text of message " + std::to_string(number) +
            " is shorter than its length says (" +
            std::to_string(read->text().size()) + " of " +
            std::to_string(read->text_length()) + " bytes)";
    return ReadResult::FAILED;
  }
  message = std::move(*read);
  return ReadResult::OK;
}

}  // namespace quillet
