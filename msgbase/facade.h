// The sixteen-slot interface as a façade over the cores (area_core.h): the
// only code that knows handles, magic words, operation tables and
// api_error. Each store's table (facade_msg.cc, facade_squish.cc) is a row
// of thin functions: test the handle, take the caller's fields into the
// core, call it, put its fields back into the handle, and turn a failure
// into the slot's failure value and error code through fail(), the one
// place where an Error becomes api_error, api_failure_detail and
// file_error(). What each store did with api_error on success (the *.MSG
// store sets ERR_NONE, the Squish store leaves it alone) stays in its own
// table.
#ifndef QUILLET_MSGBASE_FACADE_H_
#define QUILLET_MSGBASE_FACADE_H_

#include <memory>
#include <new>

#include "msgbase/area_core.h"
#include "msgbase/msgbase.h"
#include "msgbase/recycled.h"

namespace quillet::facade {

// What stands behind an AreaHandle the façade hands out: the handle itself,
// the area's own copy of its store's table, and the core. store_data points
// to the core.
struct Area : AreaHandle {
  AreaOperations table{};
  std::unique_ptr<AreaCore> core;
};

// Behind a MessageHandle: the handle and the message's core, to which
// store_data points.
struct Message : MessageHandle, Recycled<Message> {
  std::unique_ptr<MessageCore> core;
};

// A handle for an open core: magic words, the length, the store's own type
// (AREA_MSG, AREA_SQUISH), the echo flag, the table and the fields. None,
// with ERR_NO_MEMORY, when memory runs out.
AreaHandle* new_area(std::unique_ptr<AreaCore> core,
                     const AreaOperations& table, uint16_t type, bool echo);
// Zeroes the magic words and releases the handle with its core.
void release_area(AreaHandle* area);

// A handle for a message of the area; none, with ERR_NO_MEMORY, when memory
// runs out.
MessageHandle* new_message(AreaHandle* area, std::unique_ptr<MessageCore> core);
// Zeroes the magic words and releases the handle with its core.
void release_message(MessageHandle* message);
// The handle of a closed message taken out of the caller's hands with its
// core, magic words zeroed and store_data cleared as release_message leaves
// them, to be released or given out again (give_out).
inline Message* retire_message(MessageHandle* message) {
  Message* retired = static_cast<Message*>(message);
  retired->magic[0] = retired->magic[1] = 0;
  retired->store_data = nullptr;
  return retired;
}
// A handle (new, or retired and kept) for its core, now open on the area.
inline MessageHandle* give_out(AreaHandle* area, Message* message) {
  message->area = area;
  message->magic[0] = MESSAGE_MAGIC_0;
  message->magic[1] = MESSAGE_MAGIC_1;
  message->store_data = message->core.get();
  return message;
}

// Through store_data, which a copy of a handle's public part keeps too.
inline AreaCore& core_of(AreaHandle* area) {
  return *static_cast<AreaCore*>(area->store_data);
}
inline MessageCore& core_of(MessageHandle* message) {
  return *static_cast<MessageCore*>(message->store_data);
}

// The caller's side of the fields into the core (current_message and
// high_water_mark, which callers may set in the handle, and the interface's
// default zone), and the core's fields back into the handle. Inline: every
// operation makes both, a walk three times for every message.
inline void take_fields(AreaHandle* area) {
  AreaCore& core = core_of(area);
  core.fields().current_message = area->current_message;
  core.fields().high_water_mark = area->high_water_mark;
  core.set_default_zone(api_settings.default_zone);
}
inline void give_fields(AreaHandle* area) {
  const AreaFields& fields = core_of(area).fields();
  area->message_count = fields.message_count;
  area->current_message = fields.current_message;
  area->highest_message = fields.highest_message;
  area->high_water_mark = fields.high_water_mark;
  area->locked = fields.locked ? 1 : 0;
}

// check_area_handle and check_message_handle (msgbase.h), which are these,
// inline for the operations a walk makes for every message.
inline int area_handle_refused(const AreaHandle* area) {
  // Every operation starts here: a reason a store gave for an earlier
  // failure does not carry over to this one.
  api_failure_detail = nullptr;
  if (area == nullptr || area->magic[0] != AREA_MAGIC_0 ||
      area->magic[1] != AREA_MAGIC_1) {
    api_error = ERR_BAD_HANDLE;
    return 1;
  }
  return 0;
}
inline int message_handle_refused(const MessageHandle* message) {
  if (message == nullptr || message->magic[0] != MESSAGE_MAGIC_0 ||
      message->magic[1] != MESSAGE_MAGIC_1) {
    api_error = ERR_BAD_HANDLE;
    return 1;
  }
  return area_handle_refused(message->area);
}

// Around one operation: the fields taken at the start and given back at the
// end, whatever road the operation leaves by.
class FieldScope {
 public:
  explicit FieldScope(AreaHandle* area) : area_(area) { take_fields(area_); }
  ~FieldScope() {
    if (area_ != nullptr) give_fields(area_);
  }
  // For an operation that released the handle.
  void forget() { area_ = nullptr; }
  FieldScope(const FieldScope&) = delete;
  FieldScope& operator=(const FieldScope&) = delete;

 private:
  AreaHandle* area_;
};

// The one translation of a failure: api_error takes the error's kind
// (unless it has none: then api_error stays as it was), api_failure_detail
// its detail, file_error() its system error (when it names one). Returns
// the slot's failure value.
void report(const Error& error);
template <typename T>
T fail(const Error& error, T failure_value) {
  report(error);
  return failure_value;
}

// Runs an operation, turning a std::bad_alloc on the way into
// ERR_NO_MEMORY and the failure value.
template <typename T, typename Operation>
T guarded(T failure_value, Operation operation) {
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    return fail(Error(ErrorKind::NO_MEMORY), failure_value);
  }
}

// What a store's operations leave in api_error when they succeed: the
// *.MSG store's set ERR_NONE, the Squish store's leave what was there.
enum class OnSuccess { SET_NONE, LEAVE };

template <typename T>
T succeeded(T value, OnSuccess on_success) {
  if (on_success == OnSuccess::SET_NONE) api_error = ERR_NONE;
  return value;
}
inline int16_t status_result(const Status& status, OnSuccess on_success) {
  return status.ok() ? succeeded<int16_t>(0, on_success)
                     : fail(status.error(), FAILED);
}

// The slots every store's table fills alike but for OnSuccess.
//
// Closing an area that has a message open fails with MESSAGES_OPEN and
// leaves the area open and usable; every other failure releases the handle
// all the same (its files are closed, nothing is left to retry, and no
// caller closes it twice).
int16_t close_area(AreaHandle* area, OnSuccess on_success);
int16_t close_message(MessageHandle* message, OnSuccess on_success);
// Inline: a walk reads every message.
inline uint32_t read_message(MessageHandle* message, const ReadRequest& request,
                             OnSuccess on_success) {
  if (message_handle_refused(message) != 0) return FAILED_32;
  return guarded(FAILED_32, [&] {
    FieldScope fields(message->area);
    Result<uint32_t> read = core_of(message).read(request);
    return read.ok() ? succeeded(*read, on_success)
                     : fail(read.error(), FAILED_32);
  });
}

}  // namespace quillet::facade

#endif  // QUILLET_MSGBASE_FACADE_H_
