// The Squish store's row of sixteen operations over its core (squish/
// squish_area.h), and its other entries: open, the test for an area, the
// limits and the repair. No operation of this store sets ERR_NONE: after a
// success api_error holds what it held before.
#include <cstring>
#include <typeinfo>

#include "msgbase/facade.h"
#include "msgbase/stores.h"
#include "squish/squish_area.h"
#include "squish/squish_limits.h"

namespace quillet {

namespace {

using facade::core_of;
using facade::fail;
using facade::FieldScope;
using facade::guarded;
using facade::OnSuccess;

int16_t status_result(const Status& status) {
  return facade::status_result(status, OnSuccess::LEAVE);
}

int16_t close_area(AreaHandle* area) {
  return facade::close_area(area, OnSuccess::LEAVE);
}

// The handle of a Squish message closed last in this thread, with its core,
// kept for the next open: a walk with NUMBER_NEXT under lock_area (open,
// read, close, message after message) then makes and releases neither a
// handle nor a message for each message, the step to the next frame fills
// in the one closed before. While it waits it is a released handle: magic
// words zeroed, store_data cleared, so that the closed handle is refused
// (and its lengths read 0) as before.
thread_local std::unique_ptr<facade::Message> kept_message;

int16_t close_message(MessageHandle* message) {
  if (facade::message_handle_refused(message) != 0) return FAILED;
  AreaHandle* area = message->area;
  return guarded(FAILED, [&] {
    FieldScope fields(area);
    MessageCore& core = core_of(message);
    // This row serves JAM areas too: only a Squish message is kept.
    const bool squish = typeid(core) == typeid(SquishMessage);
    const Status closed =
        squish ? static_cast<SquishMessage&>(core).close() : core.close();
    facade::Message* retired = facade::retire_message(message);
    if (squish && kept_message == nullptr) {
      kept_message.reset(retired);
    } else {
      delete retired;
    }
    return status_result(closed);
  });
}

MessageHandle* open_message(AreaHandle* area, uint16_t mode, uint32_t number) {
  if (facade::area_handle_refused(area) != 0) return nullptr;
  return guarded<MessageHandle*>(nullptr, [&]() -> MessageHandle* {
    FieldScope fields(area);
    AreaCore& core = core_of(area);
    facade::Message* kept = kept_message.get();
    if (number == NUMBER_NEXT && kept != nullptr &&
        core.kind() == AreaKind::SQUISH &&
        static_cast<SquishArea&>(core).open_next_held(
            mode, static_cast<SquishMessage&>(*kept->core))) {
      return facade::give_out(area, kept_message.release());
    }
    Result<std::unique_ptr<MessageCore>> opened = core.open_message(mode, number);
    if (!opened.ok()) return fail<MessageHandle*>(opened.error(), nullptr);
    return facade::new_message(area, std::move(*opened));
  });
}

uint32_t read_message(MessageHandle* message, MessageHeader* header,
                      uint32_t offset, uint32_t count, char* text,
                      uint32_t control_length, char* control) {
  return facade::read_message(
      message, {header, offset, text, count, control, control_length},
      OnSuccess::LEAVE);
}

int16_t write_message(MessageHandle* message, uint16_t append,
                      const MessageHeader* header, const char* text,
                      uint32_t text_length, uint32_t total_length,
                      uint32_t control_length, const char* control) {
  if (check_message_handle(message) != 0) return FAILED;
  if (check_area_handle(message->area) != 0) return FAILED;
  return guarded(FAILED, [&] {
    FieldScope fields(message->area);
    return status_result(core_of(message).write(
        {append != 0, header, text, text_length, total_length, control,
         control_length}));
  });
}

template <typename Operation>
int16_t area_operation(AreaHandle* area, Operation operation) {
  if (check_area_handle(area) != 0) return FAILED;
  return guarded(FAILED, [&] {
    FieldScope fields(area);
    return status_result(operation(core_of(area)));
  });
}

int16_t kill_message(AreaHandle* area, uint32_t number) {
  return area_operation(area, [&](AreaCore& core) { return core.kill(number); });
}

int16_t lock_area(AreaHandle* area) {
  return area_operation(area, [](AreaCore& core) { return core.lock(); });
}

int16_t unlock_area(AreaHandle* area) {
  return area_operation(area, [](AreaCore& core) { return core.unlock(); });
}

int16_t set_position(MessageHandle* message, uint32_t position) {
  if (check_message_handle(message) != 0) return FAILED;
  core_of(message).set_position(position);
  return 0;
}

uint32_t get_position(MessageHandle* message) {
  if (check_message_handle(message) != 0) return FAILED_32;
  return core_of(message).position();
}

// Failure values that differ from the rest: a bad handle gives FAILED_32 to
// number_to_uid, but 0 to uid_to_number and get_high_water.
uint32_t number_to_uid(AreaHandle* area, uint32_t number) {
  if (check_area_handle(area) != 0) return FAILED_32;
  return guarded(0u, [&] {
    FieldScope fields(area);
    Result<uint32_t> uid = core_of(area).number_to_uid(number);
    return uid.ok() ? *uid : fail(uid.error(), 0u);
  });
}

uint32_t uid_to_number(AreaHandle* area, uint32_t uid, uint16_t match) {
  if (check_area_handle(area) != 0) return 0;
  return guarded(0u, [&] {
    FieldScope fields(area);
    Result<uint32_t> number = core_of(area).uid_to_number(uid, match);
    return number.ok() ? *number : fail(number.error(), 0u);
  });
}

uint32_t get_high_water(AreaHandle* area) {
  if (check_area_handle(area) != 0) return 0;
  return guarded(0u, [&] {
    FieldScope fields(area);
    Result<uint32_t> mark = core_of(area).high_water();
    return mark.ok() ? *mark : fail(mark.error(), 0u);
  });
}

int16_t set_high_water(AreaHandle* area, uint32_t number) {
  return area_operation(
      area, [&](AreaCore& core) { return core.set_high_water(number); });
}

// These two answer from the handle alone, without the handle test that
// every other operation makes; only a missing handle is guarded against.
uint32_t get_text_length(MessageHandle* message) {
  if (message == nullptr || message->store_data == nullptr) return 0;
  return core_of(message).text_length().value_or(0u);
}

uint32_t get_control_length(MessageHandle* message) {
  if (message == nullptr || message->store_data == nullptr) return 0;
  return core_of(message).control_length().value_or(0u);
}

}  // namespace

const AreaOperations squish_operations = {
    close_area,     open_message,   close_message,  read_message,
    write_message,  kill_message,   lock_area,      unlock_area,
    set_position,   get_position,   number_to_uid,  uid_to_number,
    get_high_water, set_high_water, get_text_length, get_control_length,
};

AreaHandle* squish_area_open(const char* name, uint16_t mode, uint16_t type) {
  if (name == nullptr) {
    api_error = ERR_BAD_ARGUMENT;
    return nullptr;
  }
  return guarded<AreaHandle*>(nullptr, [&]() -> AreaHandle* {
    AreaOptions options;
    options.echo = (type & AREA_ECHO) != 0;
    options.default_zone = api_settings.default_zone;
    Result<std::unique_ptr<AreaCore>> core =
        open_squish_area(name, static_cast<OpenMode>(mode), options);
    if (!core.ok()) return fail<AreaHandle*>(core.error(), nullptr);
    return facade::new_area(std::move(*core), squish_operations, AREA_SQUISH,
                            options.echo);
  });
}

int squish_area_exists(const char* name) {
  if (name == nullptr) return 0;
  return squish_area_found(Platform::standard(), name) ? 1 : 0;
}

int squish_repair_area(const char* name, RepairReport* report,
                       std::string* error) {
  if (name == nullptr || report == nullptr || error == nullptr) {
    api_error = ERR_BAD_ARGUMENT;
    return -1;
  }
  return guarded(-1, [&] {
    const Status repaired = repair_squish_area(Platform::standard(), name,
                                               AREA_LOCK_WAIT_MS, *report);
    if (repaired.ok()) return 0;
    *error = repaired.error().message();
    return fail(repaired.error(), -1);
  });
}

namespace {

// The core of an open Squish area, or none with api_error set.
SquishArea* squish_area_given(AreaHandle* area) {
  if (check_area_handle(area) != 0) return nullptr;
  if (area->type != AREA_SQUISH) {
    api_error = ERR_BAD_ARGUMENT;
    return nullptr;
  }
  return static_cast<SquishArea*>(&core_of(area));
}

}  // namespace

int16_t squish_get_limits(AreaHandle* area, uint32_t* message_limit,
                          uint32_t* purge_skip) {
  SquishArea* core = squish_area_given(area);
  if (core == nullptr) return FAILED;
  if (message_limit == nullptr || purge_skip == nullptr) {
    api_error = ERR_BAD_ARGUMENT;
    return FAILED;
  }
  return guarded(FAILED, [&] {
    FieldScope fields(area);
    Result<MessageLimits> limits = core->limits();
    if (!limits.ok()) return fail(limits.error(), FAILED);
    *message_limit = limits->limit;
    *purge_skip = limits->skip;
    return int16_t{0};
  });
}

int16_t squish_set_limits(AreaHandle* area, uint32_t message_limit,
                          uint32_t purge_skip) {
  SquishArea* core = squish_area_given(area);
  if (core == nullptr) return FAILED;
  return guarded(FAILED, [&] {
    FieldScope fields(area);
    return status_result(core->set_limits({message_limit, purge_skip}));
  });
}

}  // namespace quillet
