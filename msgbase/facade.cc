// The façade's handles and its one translation of a failure.
#include "msgbase/facade.h"

#include "msgbase/file_services.h"

namespace quillet::facade {

// Owns core from the call on: if the handle cannot be allocated, core is destroyed with the
// parameter and the caller gets null with api_error set.
AreaHandle* new_area(std::unique_ptr<AreaCore> core,
                     const AreaOperations& table, uint16_t type, bool echo) {
  std::unique_ptr<Area> area;
  try {
    area = std::make_unique<Area>();
  } catch (const std::bad_alloc&) {
    api_error = ERR_NO_MEMORY;
    return nullptr;
  }
  area->magic[0] = AREA_MAGIC_0;
  area->magic[1] = AREA_MAGIC_1;
  area->length = AREA_HANDLE_LENGTH;
  area->type = type;
  area->echo = echo ? 1 : 0;
  area->header_size = static_cast<uint16_t>(MESSAGE_HEADER_SIZE);
  area->table = table;
  // Points into the handle itself, so an Area must stay at its address once set up.
  area->operations = &area->table;
  area->core = std::move(core);
  area->store_data = area->core.get();
  give_fields(area.get());
  return area.release();
}

// The handle must come from new_area; it is deleted as the Area it was allocated as.
void release_area(AreaHandle* area) {
  std::unique_ptr<Area> owned(static_cast<Area*>(area));
  owned->magic[0] = owned->magic[1] = 0;
}

MessageHandle* new_message(AreaHandle* area,
                           std::unique_ptr<MessageCore> core) {
  std::unique_ptr<Message> message;
  try {
    message = std::make_unique<Message>();
  } catch (const std::bad_alloc&) {
    api_error = ERR_NO_MEMORY;
    return nullptr;
  }
  message->core = std::move(core);
  return give_out(area, message.release());
}

void release_message(MessageHandle* message) { delete retire_message(message); }

void report(const Error& error) {
  // An error of kind NONE leaves the earlier api_error standing, while the detail below is
  // replaced regardless.
  if (error.kind() != ErrorKind::NONE) {
    api_error = static_cast<uint16_t>(error.kind());
  }
  api_failure_detail = error.detail();
  if (error.system_error() != 0) set_file_error(error.system_error());
}

int16_t close_area(AreaHandle* area, OnSuccess on_success) {
  if (area_handle_refused(area) != 0) return FAILED;
  return guarded(FAILED, [&] {
    FieldScope fields(area);
    const Status closed = core_of(area).close();
    // With messages still open the handle stays usable. After any other failure it is released all
    // the same, and the result still reports that failure.
    if (!closed.ok() && closed.error().kind() == ErrorKind::MESSAGES_OPEN) {
      return fail(closed.error(), FAILED);
    }
    // The scope object outlives the handle, so it must let go of the area before the delete.
    fields.forget();
    release_area(area);
    return status_result(closed, on_success);
  });
}

int16_t close_message(MessageHandle* message, OnSuccess on_success) {
  if (message_handle_refused(message) != 0) return FAILED;
  AreaHandle* area = message->area;
  return guarded(FAILED, [&] {
    FieldScope fields(area);
    const Status closed = core_of(message).close();
    // Released whether or not close() succeeded, so the caller must not use the handle again.
    release_message(message);
    return status_result(closed, on_success);
  });
}

}  // namespace quillet::facade
