// The *.MSG store's row of sixteen operations over its core (msgstore/
// msg_area.h). Every operation of this store sets ERR_NONE when it
// succeeds, but set_high_water, which touches no file, and the length and
// mark queries, which set it only when they had to read.
#include "msgbase/facade.h"
#include "msgbase/stores.h"
#include "msgstore/msg_area.h"

namespace quillet {

namespace {

using facade::core_of;
using facade::fail;
using facade::FieldScope;
using facade::guarded;
using facade::OnSuccess;

// Fixes the reset of api_error for this whole table. Call it only once the core has succeeded:
// used on a failure path it would wipe out the code that fail() has just stored.
template <typename T>
T succeeded(T value) {
  return facade::succeeded(value, OnSuccess::SET_NONE);
}

int16_t status_result(const Status& status) {
  return facade::status_result(status, OnSuccess::SET_NONE);
}

// An unchecked downcast. It holds because MSG_OPERATIONS is visible in this file alone and goes
// only to areas whose core came from open_msg_area.
MsgMessage& msg_core(MessageHandle* message) {
  return static_cast<MsgMessage&>(core_of(message));
}

int16_t close_area(AreaHandle* area) {
  return facade::close_area(area, OnSuccess::SET_NONE);
}

int16_t close_message(MessageHandle* message) {
  return facade::close_message(message, OnSuccess::SET_NONE);
}

// The handle test comes before the scope, which reads through store_data at once. On return the
// scope's destructor copies the core's fields back, so the caller finds current_message up to date
// in the handle, after a failed open as well.
MessageHandle* open_message(AreaHandle* area, uint16_t mode, uint32_t number) {
  if (check_area_handle(area)) return nullptr;
  return guarded<MessageHandle*>(nullptr, [&]() -> MessageHandle* {
    FieldScope fields(area);
    Result<std::unique_ptr<MessageCore>> opened =
        core_of(area).open_message(mode, number);
    if (!opened.ok()) return fail<MessageHandle*>(opened.error(), nullptr);
    MessageHandle* message = facade::new_message(area, std::move(*opened));
    // On null, new_message has already set ERR_NO_MEMORY, and succeeded would overwrite it with
    // ERR_NONE.
    return message != nullptr ? succeeded(message) : nullptr;
  });
}

// The slot passes count before text and control_length before control, while the request takes
// each buffer before its length. The braces fill it by position, so the order matters.
uint32_t read_message(MessageHandle* message, MessageHeader* header,
                      uint32_t offset, uint32_t count, char* text,
                      uint32_t control_length, char* control) {
  return facade::read_message(
      message, {header, offset, text, count, control, control_length},
      OnSuccess::SET_NONE);
}

int16_t write_message(MessageHandle* message, uint16_t append,
                      const MessageHeader* header, const char* text,
                      uint32_t text_length, uint32_t total_length,
                      uint32_t control_length, const char* control) {
  if (check_message_handle(message)) return FAILED;
  return guarded(FAILED, [&] {
    FieldScope fields(message->area);
    return status_result(core_of(message).write(
        {append != 0, header, text, text_length, total_length, control,
         control_length}));
  });
}

int16_t kill_message(AreaHandle* area, uint32_t number) {
  if (check_area_handle(area)) return FAILED;
  return guarded(FAILED, [&] {
    FieldScope fields(area);
    return status_result(core_of(area).kill(number));
  });
}

// Locking in this store is the handle test and nothing more: the core is not called and the
// handle's locked field stays as it was.
int16_t lock_area(AreaHandle* area) {
  if (check_area_handle(area)) return FAILED;
  return succeeded<int16_t>(0);
}

int16_t unlock_area(AreaHandle* area) {
  if (check_area_handle(area)) return FAILED;
  return succeeded<int16_t>(0);
}

int16_t set_position(MessageHandle* message, uint32_t position) {
  if (check_message_handle(message)) return FAILED;
  core_of(message).set_position(position);
  return succeeded<int16_t>(0);
}

uint32_t get_position(MessageHandle* message) {
  if (check_message_handle(message)) return FAILED_32;
  return succeeded(core_of(message).position());
}

// No lookup is made, so a number that no message has comes back unchanged too: 9999 gives 9999
// with ERR_NONE.
uint32_t number_to_uid(AreaHandle* area, uint32_t number) {
  if (check_area_handle(area)) return FAILED_32;
  return succeeded(number);  // a message's UID is its number
}

// Two failure values: FAILED_32 for a refused handle, 0 when the core fails or memory runs out.
uint32_t uid_to_number(AreaHandle* area, uint32_t uid, uint16_t match) {
  if (check_area_handle(area)) return FAILED_32;
  return guarded(0u, [&] {
    FieldScope fields(area);
    Result<uint32_t> found = core_of(area).uid_to_number(uid, match);
    return found.ok() ? succeeded(*found) : fail(found.error(), 0u);
  });
}

uint32_t get_high_water(AreaHandle* area) {
  if (check_area_handle(area)) return FAILED_32;
  return guarded(0u, [&] {
    FieldScope fields(area);
    // FAILED_32 in the field stands for a mark not known yet. This must be asked after the scope
    // has taken the handle's fields, so that a mark the caller put there counts as known, and
    // before high_water(), which may fill the field in.
    const bool known = core_of(area).fields().high_water_mark != FAILED_32;
    Result<uint32_t> mark = core_of(area).high_water();
    if (!mark.ok()) return fail(mark.error(), 0u);
    return known ? *mark : succeeded(*mark);
  });
}

// The scope takes the handle's old mark first, then the core gets the new one, and the destructor
// hands the core's mark back to the handle. api_error is not touched on success.
int16_t set_high_water(AreaHandle* area, uint32_t number) {
  if (check_area_handle(area)) return FAILED;
  FieldScope fields(area);
  core_of(area).set_high_water(number);
  return 0;
}

// A handle that is not one would be read through; 0 says nothing is known.
template <typename Query>
uint32_t length_query(MessageHandle* message, Query query) {
  if (check_message_handle(message)) return 0;
  return guarded(0u, [&] {
    FieldScope fields(message->area);
    // Asked before the query runs, since the query itself may make the control data known. A
    // length of 0 may be a true one; when nothing had to be learned, api_error still holds what an
    // earlier call left.
    const bool learns = !msg_core(message).control_known();
    Result<uint32_t> length = query(msg_core(message));
    if (!length.ok()) return fail(length.error(), 0u);
    return learns ? succeeded(*length) : *length;
  });
}

uint32_t get_text_length(MessageHandle* message) {
  return length_query(message, [](MsgMessage& m) { return m.text_length(); });
}

uint32_t get_control_length(MessageHandle* message) {
  return length_query(message,
                      [](MsgMessage& m) { return m.control_length(); });
}

// Filled by position, so the order must match the slots in AreaOperations. Several neighbours
// share a signature (lock_area and unlock_area, get_text_length and get_control_length), and
// swapping them would still compile.
const AreaOperations MSG_OPERATIONS = {
    close_area,     open_message,   close_message,  read_message,
    write_message,  kill_message,   lock_area,      unlock_area,
    set_position,   get_position,   number_to_uid,  uid_to_number,
    get_high_water, set_high_water, get_text_length, get_control_length,
};

}  // namespace

// A null or empty path counts as an area not found, where the Squish and JAM stores report a null
// name as ERR_BAD_ARGUMENT.
AreaHandle* msg_area_open(const char* path, uint16_t mode, uint16_t type) {
  if (path == nullptr || path[0] == 0) {
    api_error = ERR_NOT_FOUND;
    return nullptr;
  }
  return guarded<AreaHandle*>(nullptr, [&]() -> AreaHandle* {
    AreaOptions options;
    options.echo = (type & AREA_ECHO) != 0;
    // The flag is the reverse of the option: areas are counted unless the caller sets
    // AREA_UNCOUNTED.
    options.counted = (type & AREA_UNCOUNTED) == 0;
    options.default_zone = api_settings.default_zone;
    Result<std::unique_ptr<AreaCore>> core =
        open_msg_area(path, static_cast<OpenMode>(mode), options);
    if (!core.ok()) return fail<AreaHandle*>(core.error(), nullptr);
    AreaHandle* area = facade::new_area(std::move(*core), MSG_OPERATIONS,
                                        AREA_MSG, options.echo);
    // As in open_message, a null handle keeps the ERR_NO_MEMORY that new_area set.
    return area != nullptr ? succeeded(area) : nullptr;
  });
}

// api_error is cleared before the null test, so a null path answers 0 with ERR_NONE, not with an
// error.
int msg_area_exists(const char* path) {
  api_error = ERR_NONE;
  if (path == nullptr) return 0;
  return msg_area_found(Platform::standard(), path) ? 1 : 0;
}

}  // namespace quillet
