// The façade's handles and its one translation of a failure.
#include "msgbase/facade.h"

#include "msgbase/file_services.h"

namespace quillet::facade {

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
  area->operations = &area->table;
  area->core = std::move(core);
  area->store_data = area->core.get();
  give_fields(area.get());
  return area.release();
}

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
  message->area = area;
  message->magic[0] = MESSAGE_MAGIC_0;
  message->magic[1] = MESSAGE_MAGIC_1;
  message->core = std::move(core);
  message->store_data = message->core.get();
  return message.release();
}

void release_message(MessageHandle* message) {
  std::unique_ptr<Message> owned(static_cast<Message*>(message));
  owned->magic[0] = owned->magic[1] = 0;
  owned->store_data = nullptr;
}

void take_fields(AreaHandle* area) {
  AreaCore& core = core_of(area);
  core.fields().current_message = area->current_message;
  core.fields().high_water_mark = area->high_water_mark;
  core.set_default_zone(api_settings.default_zone);
}

void give_fields(AreaHandle* area) {
  const AreaFields& fields = core_of(area).fields();
  area->message_count = fields.message_count;
  area->current_message = fields.current_message;
  area->highest_message = fields.highest_message;
  area->high_water_mark = fields.high_water_mark;
  area->locked = fields.locked ? 1 : 0;
}

void report(const Error& error) {
  if (error.kind() != ErrorKind::NONE) {
    api_error = static_cast<uint16_t>(error.kind());
  }
  api_failure_detail = error.detail();
  if (error.system_error() != 0) set_file_error(error.system_error());
}

int16_t close_area(AreaHandle* area, OnSuccess on_success) {
  if (check_area_handle(area) != 0) return FAILED;
  return guarded(FAILED, [&] {
    FieldScope fields(area);
    const Status closed = core_of(area).close();
    if (!closed.ok() && closed.error().kind() == ErrorKind::MESSAGES_OPEN) {
      return fail(closed.error(), FAILED);
    }
    fields.forget();
    release_area(area);
    return status_result(closed, on_success);
  });
}

int16_t close_message(MessageHandle* message, OnSuccess on_success) {
  if (check_message_handle(message) != 0) return FAILED;
  AreaHandle* area = message->area;
  return guarded(FAILED, [&] {
    FieldScope fields(area);
    const Status closed = core_of(message).close();
    release_message(message);
    return status_result(closed, on_success);
  });
}

uint32_t read_message(MessageHandle* message, const ReadRequest& request,
                      OnSuccess on_success) {
  if (check_message_handle(message) != 0) return FAILED_32;
  return guarded(FAILED_32, [&] {
    FieldScope fields(message->area);
    Result<uint32_t> read = core_of(message).read(request);
    return read.ok() ? succeeded(*read, on_success)
                     : fail(read.error(), FAILED_32);
  });
}

}  // namespace quillet::facade
