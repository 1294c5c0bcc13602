// The interface's own state: settings, the last error and the handle checks.
#include "msgbase/msgbase.h"

#include <cstring>

#include "msgbase/facade.h"

namespace quillet {

ApiSettings api_settings;
thread_local uint16_t api_error = ERR_NONE;
thread_local const char* api_failure_detail = nullptr;

const char* api_error_text(uint16_t code) {
  switch (code) {
    case ERR_NONE:
      return "no error";
    case ERR_BAD_HANDLE:
      return "invalid handle";
    case ERR_BAD_FILE:
      return "file read, write or seek error";
    case ERR_NO_MEMORY:
      return "out of memory";
    case ERR_NO_SPACE:
      return "no space left on the device";
    case ERR_NOT_FOUND:
      return "area or message not found";
    case ERR_BAD_ARGUMENT:
      return "invalid argument";
    case ERR_MESSAGES_OPEN:
      return "messages of the area are still open";
    default:
      return "unknown error";
  }
}

int16_t api_open(const ApiSettings& settings) {
  api_settings = settings;
  api_settings.sharing_present = detect_sharing();
  return 0;
}

int16_t api_close() { return 0; }

// The old system had to ask whether its file-sharing module was loaded
// before it could take record locks at all. POSIX record locks are always
// there, so the answer is always yes, and the Squish store always locks.
uint16_t detect_sharing() { return 1; }

int check_area_handle(const AreaHandle* area) {
  return facade::area_handle_refused(area);
}

int check_message_handle(const MessageHandle* message) {
  return facade::message_handle_refused(message);
}

char* blank_controls(char* text) {
  if (text == nullptr) return text;
  // Compared as unsigned bytes: characters above 0x7F are not controls.
  // Over a length known first, the loop has no end test of its own to
  // make per byte, and the compiler can take the bytes many at a time.
  const size_t length = std::strlen(text);
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    text[i] = c < 0x20 ? ' ' : text[i];
  }
  return text;
}

}  // namespace quillet
