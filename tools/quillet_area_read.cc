// Reading whole messages back through the operation table.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "msgbase/file_services.h"
#include "msgstore/msg_format.h"
#include "tools/quillet_area.h"

namespace quillet {

namespace {

// A *.MSG message learns its control lines on its first read at offset 0
// only when the buffer holds at least this much; smaller first reads return
// nothing. Reading with at least this much keeps both stores alike.
constexpr uint32_t MINIMUM_READ = 512;

class MessageGuard {
 public:
  explicit MessageGuard(MessageHandle* message) : message_(message) {}
  MessageGuard(const MessageGuard&) = delete;
  MessageGuard& operator=(const MessageGuard&) = delete;
  ~MessageGuard() {
    if (message_ != nullptr) message_->area->operations->close_message(message_);
  }

 private:
  MessageHandle* message_;
};

}  // namespace

bool message_exists(AreaHandle* area, uint32_t number) {
  if (number == 0) return false;
  if (area->type == AREA_SQUISH) return number <= area->message_count;
  // A *.MSG message's UID is its number.
  return area->operations->uid_to_number(area, number, UID_EXACT) == number;
}

int32_t msgid_zone(const std::string& control) {
  for (const std::string& entry : control_entries(control)) {
    if (entry.rfind("MSGID: ", 0) != 0) continue;
    size_t colon = entry.find(':', 7);
    size_t blank = entry.find(' ', 7);
    if (colon == std::string::npos || colon == 7 || colon > blank) return -1;
    uint32_t zone = 0;
    for (size_t i = 7; i < colon; ++i) {
      if (entry[i] < '0' || entry[i] > '9' || zone > 0xFFFF) return -1;
      zone = zone * 10 + static_cast<uint32_t>(entry[i] - '0');
    }
    return zone <= 0xFFFF ? static_cast<int32_t>(zone) : -1;
  }
  return -1;
}

ReadResult read_stored_message(AreaHandle* area, uint32_t number,
                               bool want_text, int32_t zone,
                               StoredMessage& message, std::string& error) {
  const AreaOperations& ops = *area->operations;
  // Asked for a number past its end, a store may answer with the error of
  // the failed index read; the user should hear that there is no such
  // message.
  if (!message_exists(area, number)) {
    error = "no message " + std::to_string(number);
    return ReadResult::FAILED;
  }
  set_file_error(0);
  MessageHandle* handle = ops.open_message(area, OPEN_READ, number);
  if (handle == nullptr) {
    // The area listed it a moment ago: another program has deleted it
    // since (its file is gone, or the index no longer reaches it).
    if (api_error == ERR_NOT_FOUND || api_error == ERR_NONE) {
      error = "message " + std::to_string(number) +
              " was deleted while it was read; skipped";
      return ReadResult::VANISHED;
    }
    error = "cannot open message " + std::to_string(number) + ": " +
            api_reason();
    return ReadResult::FAILED;
  }
  MessageGuard guard(handle);
  message.number = number;
  message.uid = ops.number_to_uid(area, number);

  // The length queries come first: in a *.MSG area they learn where the
  // control lines end, so that the one header read below can restore the
  // zones and points from them (it does so once per handle).
  uint32_t text_length = ops.get_text_length(handle);
  uint32_t control_length = ops.get_control_length(handle);
  if (control_length == FAILED_32) control_length = 0;
  message.text_length = text_length;

  std::vector<char> control(static_cast<size_t>(control_length) + 1, '\0');
  // A *.MSG read moves the INTL, FMPT and TOPT lines into the header's
  // addresses and drops them from the control information; read alone,
  // before the header, the control information still holds them as stored.
  std::optional<std::string> stored_control;

  if (area->type == AREA_MSG) {
    // A *.MSG header has no zones: its reader gives both addresses the
    // default zone unless an INTL line says otherwise, and a writer leaves
    // INTL out when both zones are its own. The MSGID line names the
    // writer's zone, so without a zone from the user that is the one to
    // assume. The control information is read first, alone, to learn it.
    int32_t assumed = zone;
    if (control_length != 0 &&
        ops.read_message(handle, nullptr, 0, 0, nullptr, control_length,
                         control.data()) != FAILED_32) {
      stored_control = std::string(control.data());
      if (assumed < 0) assumed = msgid_zone(*stored_control);
    }
    ApiSettings settings = api_settings;
    settings.default_zone = assumed >= 0 ? static_cast<uint16_t>(assumed) : 0;
    api_open(settings);
  }
  uint32_t buffer_size = std::max(text_length, MINIMUM_READ);
  std::vector<char> text;
  if (want_text) text.assign(buffer_size, '\0');

  api_error = ERR_NONE;
  uint32_t got = ops.read_message(handle, &message.header, 0,
                                  want_text ? buffer_size : 0,
                                  want_text ? text.data() : nullptr,
                                  control_length,
                                  control_length != 0 ? control.data() : nullptr);
  if (got == FAILED_32) {
    error = "cannot read message " + std::to_string(number) + ": " +
            api_reason();
    return ReadResult::FAILED;
  }
  message.control = stored_control ? *stored_control
                                   : std::string(control.data(),
                                                 std::strlen(control.data()));

  if (want_text) {
    uint32_t total = got;
    // Some reads move fewer bytes than asked for; go on from where the last
    // one stopped until the text is whole or nothing more comes.
    while (total < text_length) {
      uint32_t more = ops.read_message(handle, nullptr, total,
                                       text_length - total, text.data() + total,
                                       0, nullptr);
      if (more == FAILED_32) {
        error = "cannot read the text of message " + std::to_string(number) +
                ": " + api_reason();
        return ReadResult::FAILED;
      }
      if (more == 0) break;
      total += more;
    }
    if (total < text_length) {
      error = "the text of message " + std::to_string(number) +
              " is shorter than its length says (" + std::to_string(total) +
              " of " + std::to_string(text_length) + " bytes)";
      return ReadResult::FAILED;
    }
    message.text.assign(text.data(), total);
  }
  return ReadResult::OK;
}

uint32_t next_message_number(AreaHandle* area, uint32_t number) {
  if (number >= MSG_HIGHEST_NUMBER && area->type != AREA_SQUISH) return 0;
  if (area->type == AREA_SQUISH) {
    // Squish numbers run from 1 to the message count without gaps.
    return number < area->message_count ? number + 1 : 0;
  }
  // In a *.MSG area a message's UID is its number, so the lookup of the
  // first UID not below number + 1 walks the numbers in order, gaps and all.
  uint32_t n = area->operations->uid_to_number(area, number + 1, UID_NOT_BELOW);
  if (n == FAILED_32 || n <= number) return 0;
  return n;
}

}  // namespace quillet
