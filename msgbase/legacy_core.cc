// TRANSITIONAL: the core interface over the stores' old sixteen-slot
// handles, so that the modern API and the programs can be built on
// area_core.h while the stores become cores of their own. Each store's row
// of the store table points here until its core replaces it; then this file
// goes.
#include <memory>
#include <string>

#include "msgbase/area_core.h"
#include "msgbase/file_services.h"
#include "msgbase/msgbase.h"
#include "msgbase/stores.h"
#include "squish/squish_limits.h"

namespace quillet {

namespace {

// Builds the error from process-wide state (the file error, api_error and the failure detail), so
// it must run before another library call can change them. The kind comes from api_error whether
// or not there was a file error, and the cast needs the ERR_ codes and ErrorKind to share their
// values.
Error last_failure() {
  Error error = file_error() != 0
                    ? Error::system(file_error(), nullptr, "")
                    : Error(ErrorKind::NONE);
  error.set_kind(static_cast<ErrorKind>(api_error));
  error.set_detail(api_failure_detail);
  return error;
}

class LegacyArea;

// A message keeps a plain pointer to its area and goes through that area's enter() for its calls,
// so the area must outlive it. A null handle_ means it has been closed, which keeps the destructor
// from closing it twice.
class LegacyMessage : public MessageCore {
 public:
  LegacyMessage(LegacyArea* area, MessageHandle* handle, uint16_t mode)
      : area_(area), handle_(handle), mode_(mode) {}
  ~LegacyMessage() override {
    if (handle_ != nullptr) close();
  }
  Status close() override;
  Result<uint32_t> read(const ReadRequest& r) override;
  Status write(const WriteRequest& w) override;
  Status set_position(uint32_t position) override;
  uint32_t position() const override { return position_; }
  Result<uint32_t> text_length() override;
  Result<uint32_t> control_length() override;
  uint32_t number() const override { return number_; }
  uint32_t uid() const override { return uid_; }

 private:
  LegacyArea* area_;
  MessageHandle* handle_;
  uint16_t mode_;
  uint32_t position_ = 0;
  uint32_t number_ = 0;
  uint32_t uid_ = 0;
};

// The area's state lives twice, in fields_ and in the old handle. A call is bracketed by enter(),
// which carries the caller's changes into the handle, and pull(), which brings the store's changes
// back; an operation that alters the handle without a pull() after it would leave fields_ stale.
class LegacyArea : public AreaCore {
 public:
  LegacyArea(const std::string& path, const AreaOptions& options,
             AreaKind kind, AreaHandle* handle)
      : AreaCore(path, options), kind_(kind), handle_(handle) {
    pull();
  }
  ~LegacyArea() override {
    if (handle_ != nullptr) close();
  }
  AreaKind kind() const override { return kind_; }

  // The fields and settings into the handle before a call, and back after.
  const AreaOperations& enter() {
    // Just these two fields travel inward. The counts and the lock flag belong to the store, and a
    // change made to them in fields_ is overwritten by the next pull().
    handle_->current_message = fields_.current_message;
    handle_->high_water_mark = fields_.high_water_mark;
    // The setting is shared by the whole process, so it is set again before each call in case
    // another area with a different zone was used in between.
    api_settings.default_zone = options_.default_zone;
    // Without this, last_failure() could report a file error left by an earlier call.
    set_file_error(0);
    return *handle_->operations;
  }
  void pull() {
    fields_.message_count = handle_->message_count;
    fields_.current_message = handle_->current_message;
    fields_.highest_message = handle_->highest_message;
    fields_.high_water_mark = handle_->high_water_mark;
    fields_.locked = handle_->locked != 0;
  }
  AreaHandle* handle() const { return handle_; }

  Status close() override {
    const int16_t closed = enter().close_area(handle_);
    // With messages still open the handle is kept, so the caller can close them and try again.
    // After any other result, failure included, the handle is dropped and must not be used.
    if (closed != 0 && api_error == ERR_MESSAGES_OPEN) {
      pull();
      return last_failure();
    }
    handle_ = nullptr;
    return closed == 0 ? Status() : Status(last_failure());
  }

  Result<std::unique_ptr<MessageCore>> open_message(uint16_t mode,
                                                    uint32_t number) override {
    MessageHandle* m = enter().open_message(handle_, mode, number);
    // Done before the test for failure, so fields_ follows the handle either way; it only copies
    // fields and leaves the error state for last_failure() as it was.
    pull();
    if (m == nullptr) return last_failure();
    return std::unique_ptr<MessageCore>(
        std::make_unique<LegacyMessage>(this, m, mode));
  }

  Status kill(uint32_t number) override {
    const int16_t r = enter().kill_message(handle_, number);
    pull();
    return r == 0 ? Status() : Status(last_failure());
  }
  Status lock() override {
    const int16_t r = enter().lock_area(handle_);
    pull();
    return r == 0 ? Status() : Status(last_failure());
  }
  Status unlock() override {
    const int16_t r = enter().unlock_area(handle_);
    pull();
    return r == 0 ? Status() : Status(last_failure());
  }
  Result<uint32_t> number_to_uid(uint32_t number) override {
    const uint32_t uid = enter().number_to_uid(handle_, number);
    pull();
    // Zero counts as a failure here, whereas uid_to_number() below passes it on as a result.
    if (uid == 0 || uid == FAILED_32) return last_failure();
    return uid;
  }
  Result<uint32_t> uid_to_number(uint32_t uid, uint16_t match) override {
    const uint32_t n = enter().uid_to_number(handle_, uid, match);
    pull();
    if (n == FAILED_32) return last_failure();
    return n;
  }
  Result<uint32_t> high_water() override {
    // A return of 0 can be a real mark or a failure, and only api_error tells them apart, so an
    // old error must not linger. Zero with ERR_NOT_FOUND is still returned as 0.
    api_error = ERR_NONE;
    const uint32_t n = enter().get_high_water(handle_);
    pull();
    if (n == FAILED_32 || (n == 0 && api_error != ERR_NONE &&
                           api_error != ERR_NOT_FOUND)) {
      return last_failure();
    }
    return n;
  }
  Status set_high_water(uint32_t number) override {
    const int16_t r = enter().set_high_water(handle_, number);
    pull();
    return r == 0 ? Status() : Status(last_failure());
  }
  Result<uint32_t> count() override {
    // FAILED_32 in message_count stands for "not counted yet"; the pull() after the lookup
    // replaces it.
    if (fields_.message_count != FAILED_32) return fields_.message_count;
    // An uncounted *.MSG area learns its list with the first lookup.
    enter().uid_to_number(handle_, 1, UID_NOT_BELOW);
    pull();
    if (fields_.message_count == FAILED_32) return last_failure();
    return fields_.message_count;
  }
  // Returns 0 when no message follows. Squish numbers run without gaps, so with 5 messages 4 gives
  // 5 and 5 gives 0. Other areas may have gaps and are searched: with messages 2 and 7, asking
  // after 2 looks for the first not below 3 and finds 7.
  Result<uint32_t> next_number(uint32_t number) override {
    if (kind_ == AreaKind::SQUISH) {
      return number < fields_.message_count ? number + 1 : 0;
    }
    if (number >= 65535) return 0u;
    const uint32_t n = enter().uid_to_number(handle_, number + 1, UID_NOT_BELOW);
    pull();
    if (n == FAILED_32) return last_failure();
    return n > number ? n : 0;
  }
  // Number 0 means "from the end", so it yields the last message. With messages 2 and 7 in an area
  // that is searched, 0 looks from 65535 down and finds 7, and 7 looks from 6 down and finds 2.
  Result<uint32_t> previous_number(uint32_t number) override {
    if (kind_ == AreaKind::SQUISH) {
      if (number == 0) return fields_.message_count;
      return number - 1;
    }
    const uint32_t below = number == 0 ? 65535 : number - 1;
    if (below == 0) return 0u;
    const uint32_t n = enter().uid_to_number(handle_, below, UID_NOT_ABOVE);
    pull();
    if (n == FAILED_32) return last_failure();
    return n <= below ? n : 0;
  }

  Result<MessageLimits> limits() override {
    MessageLimits limits;
    // Called for its side effects alone, since squish_get_limits takes the handle directly and not
    // through the operations table.
    enter();
    if (squish_get_limits(handle_, &limits.limit, &limits.skip) != 0) {
      return last_failure();
    }
    return limits;
  }
  Status set_limits(const MessageLimits& limits) override {
    enter();
    const int16_t r = squish_set_limits(handle_, limits.limit, limits.skip);
    pull();
    return r == 0 ? Status() : Status(last_failure());
  }

 private:
  AreaKind kind_;
  AreaHandle* handle_;
};

Status LegacyMessage::close() {
  const AreaOperations& ops = area_->enter();
  const int16_t r = ops.close_message(handle_);
  // Dropped even when the close fails, so a failed close is not tried again by the destructor.
  handle_ = nullptr;
  area_->pull();
  if (r != 0) return last_failure();
  // A created message whose number is still unknown learns it here. The pull() above has to come
  // first, because the number is read from the fields it refreshes.
  if (mode_ == OPEN_CREATE && number_ == 0) {
    number_ = area_->kind() == AreaKind::SQUISH
                  ? area_->fields().highest_message
                  : area_->fields().current_message;
    uid_ = ops.number_to_uid(area_->handle(), number_);
  }
  return Status();
}

Result<uint32_t> LegacyMessage::read(const ReadRequest& r) {
  const uint32_t got = area_->enter().read_message(
      handle_, r.header, r.offset, r.text_size, r.text, r.control_size,
      r.control);
  area_->pull();
  if (got == FAILED_32) return last_failure();
  // Asked of the store, not added up from the offset and the bytes read. After a failed read
  // position_ keeps its old value.
  position_ = area_->handle()->operations->get_position(handle_);
  return got;
}

Status LegacyMessage::write(const WriteRequest& w) {
  const int16_t r = area_->enter().write_message(
      handle_, w.append ? 1 : 0, w.header, w.text, w.text_length,
      w.total_length, w.control_length, w.control);
  area_->pull();
  if (r != 0) return last_failure();
  // A Squish message gets its number from the first write that is not an append. The test for 0
  // makes this happen once, as the highest message may later be a different one; other kinds wait
  // for close().
  if (mode_ == OPEN_CREATE && area_->kind() == AreaKind::SQUISH &&
      number_ == 0 && !w.append) {
    number_ = area_->fields().highest_message;
    uid_ = area_->handle()->operations->number_to_uid(area_->handle(), number_);
  }
  return Status();
}

Status LegacyMessage::set_position(uint32_t position) {
  const int16_t r = area_->enter().set_position(handle_, position);
  if (r != 0) return last_failure();
  position_ = position;
  return Status();
}

Result<uint32_t> LegacyMessage::text_length() {
  return area_->enter().get_text_length(handle_);
}

Result<uint32_t> LegacyMessage::control_length() {
  return area_->enter().get_control_length(handle_);
}

Result<std::unique_ptr<AreaCore>> open_legacy(AreaKind kind,
                                              const std::string& path,
                                              OpenMode mode,
                                              const AreaOptions& options) {
  // No LegacyArea exists yet whose enter() could set the zone and clear the file error, so both
  // are done by hand before area_open.
  api_settings.default_zone = options.default_zone;
  uint16_t type = kind == AreaKind::SQUISH ? AREA_SQUISH : AREA_MSG;
  if (options.echo) type |= AREA_ECHO;
  if (!options.counted) type |= AREA_UNCOUNTED;
  set_file_error(0);
  AreaHandle* handle =
      area_open(path.c_str(), static_cast<uint16_t>(mode), type);
  if (handle == nullptr) return last_failure();
  // The new object takes over the handle and closes it when destroyed.
  return std::unique_ptr<AreaCore>(
      std::make_unique<LegacyArea>(path, options, kind, handle));
}

}  // namespace

// Fixes the kind, which decides how next_number() and previous_number() step and where a created
// message finds its number.
Result<std::unique_ptr<AreaCore>> open_legacy_squish(
    const std::string& path, OpenMode mode, const AreaOptions& options) {
  return open_legacy(AreaKind::SQUISH, path, mode, options);
}

}  // namespace quillet
