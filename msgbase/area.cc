// The modern API over the cores: every store is reached through the store
// table and the core interface, never by name.
#include "msgbase/area.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "msgbase/area_core.h"
#include "msgbase/calendar_time.h"
#include "msgbase/charset.h"
#include "msgbase/msgbase.h"
#include "msgbase/stores.h"
#include "msgstore/msg_format.h"  // HWM_FROM
#include "squish/squish_format.h"  // squish_limits_settable

namespace quillet {

namespace {

// A *.MSG message learns its control lines on a first read at offset 0 only
// when the buffer holds at least this much; reading with at least this much
// keeps every store alike.
constexpr uint32_t MINIMUM_READ = 512;

// Lengths come from the files, and a damaged one may claim gigabytes that
// are not there. Past these first pieces, room for the text and the
// control information grows only as the store fills it.
constexpr uint32_t TEXT_PIECE = 1 << 20;
constexpr uint32_t CONTROL_PIECE = 64 * 1024;

std::string_view field_view(const char* field, size_t size) {
  const void* end = std::memchr(field, '\0', size);
  return std::string_view(
      field, end != nullptr
                 ? static_cast<size_t>(static_cast<const char*>(end) - field)
                 : size);
}

// The zone of the address in a MSGID line among SOH-separated entries, or
// -1: the zone a *.MSG message was written in when it stores none.
int32_t msgid_zone(std::string_view control) {
  const std::string_view key = "\x01MSGID: ";
  size_t at = control.find(key);
  if (at == std::string_view::npos) {
    if (control.substr(0, key.size() - 1) != key.substr(1)) return -1;
    at = 0;
  } else {
    at += 1;
  }
  at += key.size() - 1;
  uint32_t zone = 0;
  size_t digits = 0;
  for (; at < control.size() && control[at] >= '0' && control[at] <= '9';
       ++at, ++digits) {
    zone = zone * 10 + static_cast<uint32_t>(control[at] - '0');
    if (zone > 0xFFFF) return -1;
  }
  if (digits == 0 || at >= control.size() || control[at] != ':') return -1;
  return static_cast<int32_t>(zone);
}

Error out_of_memory() { return Error(ErrorKind::NO_MEMORY); }

// The numbers above HIGHEST_NUMBER stand, in the sixteen-slot interface, for
// the current message and its neighbours. Here a number names one message,
// so they name none: passed on, the answer would depend on where an earlier
// read left the current message.
bool names_no_message(uint32_t number) { return number > HIGHEST_NUMBER; }

}  // namespace

// Reads one message through its core into a Message.
class MessageReader {
 public:
  MessageReader(AreaCore& area, const OpenOptions& options)
      : area_(area), options_(options) {}

  // Reads an open message; the text as far as it goes.
  Result<Message> read(MessageCore& core, uint32_t number, Parts parts) {
    Message message;
    message.number_ = number;
    Status read = fill(core, message, parts);
    if (!read.ok()) return read.error();
    if (!stored_control_.empty()) {
      message.control_ = stored_control_;
      message.set_lines();
    }
    // A UID that cannot be had fails the read: UID 0 would be shown as the
    // message's, and a walk that goes on by UID would lose its place.
    Result<uint32_t> uid = area_.number_to_uid(number);
    if (!uid.ok()) return uid.error();
    message.uid_ = *uid;
    return message;
  }

 private:
  Status fill(MessageCore& core, Message& message, Parts parts) {
    // The length queries come first: in a *.MSG area they learn where the
    // control lines end, so that the one header read below can restore the
    // zones and points from them.
    Result<uint32_t> text_length = core.text_length();
    if (!text_length.ok()) return text_length.error();
    Result<uint32_t> control_length = core.control_length();
    if (!control_length.ok()) return control_length.error();
    message.text_length_ = *text_length;
    Result<uint32_t> control_size = control_room(core, *control_length);
    if (!control_size.ok()) return control_size.error();
    std::string control(*control_size + 1, '\0');
    if (area_.kind() == AreaKind::MSG) {
      Status zoned = choose_zone(core, control);
      if (!zoned.ok()) return zoned;
    }
    const bool whole = parts == Parts::ALL;
    const uint32_t size =
        std::max(std::min(*text_length, TEXT_PIECE), MINIMUM_READ);
    std::string text(whole ? size : 0, '\0');
    ReadRequest request;
    request.header = &message.header_;
    request.text = whole ? text.data() : nullptr;
    request.text_size = whole ? size : 0;
    request.control = *control_size != 0 ? control.data() : nullptr;
    request.control_size = *control_size;
    Result<uint32_t> got = core.read(request);
    if (!got.ok()) return got.error();
    if (message.control_.empty()) {
      message.control_.assign(control.c_str());
    }
    message.set_lines();
    if (whole) return read_rest(core, text, *got, message);
    return Status();
  }

  // The room the control information takes: its length where that is
  // short, else as much as holds its end. The control information ends at
  // its first NUL, and a store leaves the room's zeros where the file has
  // no bytes, so pieces read alone, each twice the last, stop at the first
  // that holds a NUL: no more room than the file has bytes.
  Result<uint32_t> control_room(MessageCore& core, uint32_t length) {
    uint32_t room = CONTROL_PIECE;
    while (room < length) {
      std::string piece(room, '\0');
      ReadRequest request;
      request.control = piece.data();
      request.control_size = room;
      Result<uint32_t> got = core.read(request);
      if (!got.ok()) return got.error();
      if (std::memchr(piece.data(), '\0', room) != nullptr) return room;
      room = room > length / 2 ? length : room * 2;
    }
    return length;
  }

  // Without a zone given, a *.MSG message's addresses take the zone of its
  // MSGID line: its writer left INTL out because both zones were that one.
  // The control information is read alone first, before the header read
  // moves the address lines out of it.
  Status choose_zone(MessageCore& core, std::string& control) {
    int32_t zone = options_.default_zone ? *options_.default_zone : -1;
    if (control.size() > 1) {
      ReadRequest request;
      request.control = control.data();
      request.control_size = static_cast<uint32_t>(control.size() - 1);
      Result<uint32_t> got = core.read(request);
      if (got.ok() && zone < 0) zone = msgid_zone(control.c_str());
      if (got.ok()) stored_control_ = control.c_str();
    }
    area_.set_default_zone(zone >= 0 ? static_cast<uint16_t>(zone) : 0);
    return Status();
  }

  // Some reads move fewer bytes than asked for, and the room may hold only
  // a first piece: go on from where the last one stopped, the room doubled
  // whenever it is full, until the text is whole or nothing more comes.
  Status read_rest(MessageCore& core, std::string& text, uint32_t got,
                   Message& message) {
    while (got < message.text_length_) {
      if (got == text.size()) {
        const uint64_t doubled = uint64_t{got} * 2;
        text.resize(doubled < message.text_length_ ? doubled
                                                    : message.text_length_);
      }
      ReadRequest request;
      request.offset = got;
      request.text = text.data() + got;
      request.text_size = static_cast<uint32_t>(text.size()) - got;
      Result<uint32_t> more = core.read(request);
      if (!more.ok()) return more.error();
      if (*more == 0) break;
      got += *more;
    }
    text.resize(got);
    message.text_ = std::move(text);
    return Status();
  }

  // The control information as stored, when a *.MSG header read moved the
  // address lines out of the rest.
  std::string stored_control_;
  AreaCore& area_;
  const OpenOptions& options_;
};

Message& Message::operator=(const Message& other) {
  if (this != &other) {
    number_ = other.number_;
    uid_ = other.uid_;
    header_ = other.header_;
    control_ = other.control_;
    text_ = other.text_;
    text_length_ = other.text_length_;
    set_lines();
  }
  return *this;
}

Message& Message::operator=(Message&& other) noexcept {
  if (this != &other) {
    number_ = other.number_;
    uid_ = other.uid_;
    header_ = other.header_;
    const char* const moved_from = other.control_.data();
    control_ = std::move(other.control_);
    text_ = std::move(other.text_);
    text_length_ = other.text_length_;
    // The views stay good when the characters stayed where they were (a
    // string on the heap hands its buffer over); those into the old
    // string's own small buffer are made anew.
    if (control_.data() == moved_from) {
      lines_ = std::move(other.lines_);
    } else {
      try {
        set_lines();
      } catch (const std::bad_alloc&) {
        lines_.clear();
      }
    }
    other.lines_.clear();
  }
  return *this;
}

void Message::set_lines() {
  lines_.clear();
  const std::string_view all = control_;
  size_t start = 0;
  while (start < all.size()) {
    const bool entry = all[start] == '\x01';
    const size_t from = entry ? start + 1 : start;
    size_t end = all.find('\x01', from);
    if (end == std::string_view::npos) end = all.size();
    lines_.push_back(all.substr(from, end - from));
    start = end;
  }
}

std::string_view Message::from() const {
  return field_view(header_.from, sizeof header_.from);
}
std::string_view Message::to() const {
  return field_view(header_.to, sizeof header_.to);
}
std::string_view Message::subject() const {
  return field_view(header_.subject, sizeof header_.subject);
}

// ---- the walk ------------------------------------------------------------------

MessageRange::iterator MessageRange::begin() {
  if (!started_) {
    started_ = true;
    advance();
  }
  return iterator(this);
}

void MessageRange::advance() {
  for (;;) {
    const uint32_t after = current_.number();
    Result<uint32_t> next = direction_ == Direction::FORWARD
                                ? area_->next_number(after)
                                : area_->previous_number(after);
    if (!next.ok() || *next == 0) {
      if (!next.ok()) error_ = next.error();
      finished_ = true;
      return;
    }
    Status read;
    if (parts_ == Parts::HEADERS) {
      // Into the message of the last step, whose room is used again.
      read = area_->read_header(*next, current_);
    } else {
      Result<Message> message = area_->read(*next, parts_);
      if (message.ok()) current_ = std::move(*message);
      if (!message.ok()) read = message.error();
    }
    if (read.ok()) return;
    // Deleted by another program since the number was found: skipped.
    if (read.error().kind() == ErrorKind::NOT_FOUND ||
        read.error().kind() == ErrorKind::NONE) {
      current_ = Message();
      current_.number_ = *next;
      continue;
    }
    error_ = read.error();
    finished_ = true;
    return;
  }
}

// ---- the area -------------------------------------------------------------------

Area::Area(std::unique_ptr<AreaCore> core, const OpenOptions& options)
    : core_(std::move(core)), options_(options) {}

Area::Area(Area&&) noexcept = default;
Area& Area::operator=(Area&& other) noexcept {
  if (this != &other) {
    if (core_) core_->close();
    core_ = std::move(other.core_);
    options_ = other.options_;
  }
  return *this;
}

Area::~Area() {
  if (core_) core_->close();
}

AreaKind Area::kind() const { return core_->kind(); }
const std::string& Area::path() const { return core_->path(); }

MessageRange Area::messages(Direction direction, Parts parts) {
  return MessageRange(this, direction, parts);
}

Result<Message> Area::read(uint32_t number, Parts parts) {
  if (parts == Parts::HEADERS) {
    Message message;
    Status read = read_header(number, message);
    if (!read.ok()) return read.error();
    return message;
  }
  return read_opened(number, parts);
}

Status Area::read_header(uint32_t number, Message& message) {
  // What the message held goes first, so that a failure leaves no view
  // into control information that is no longer there.
  message.lines_.clear();
  message.control_.clear();
  message.text_.clear();
  if (names_no_message(number)) return Error(ErrorKind::NOT_FOUND);
  try {
    HeaderRead request;
    request.header = &message.header_;
    request.control = &message.control_;
    Result<bool> lean = core_->read_header(number, request);
    if (!lean.ok()) return lean.error();
    if (!*lean) {
      Result<Message> read = read_opened(number, Parts::HEADERS);
      if (!read.ok()) return read.error();
      message = std::move(*read);
      return Status();
    }
    message.number_ = number;
    message.uid_ = request.uid;
    message.text_length_ = request.text_length;
    message.set_lines();
    return Status();
  } catch (const std::bad_alloc&) {
    message.lines_.clear();
    message.control_.clear();
    return out_of_memory();
  }
}

HeaderSummary::HeaderSummary() = default;
HeaderSummary::~HeaderSummary() = default;

Status Area::read_summary(uint32_t number, HeaderSummary& summary) {
  if (names_no_message(number)) return Error(ErrorKind::NOT_FOUND);
  try {
    Result<bool> lean = core_->read_summary(number, summary);
    if (!lean.ok()) return lean.error();
    if (*lean) {
      summary.number = number;
      return Status();
    }
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
  Message& m = summary.room_;
  if (Status read = read_header(number, m); !read.ok()) return read;
  summary.number = m.number();
  summary.uid = m.uid();
  summary.date_written = m.header().date_written;
  summary.from = m.from();
  summary.to = m.to();
  summary.subject = m.subject();
  summary.charset_line = charset_entry(m.control_);
  summary.text_length = m.text_length();
  return Status();
}

Status Area::read_summaries(uint32_t number, HeaderSummary& summary,
                            const SummaryVisit& visit) {
  if (names_no_message(number)) return Status();
  Result<uint32_t> at = core_->next_number(number == 0 ? 0 : number - 1);
  while (at.ok() && *at != 0) {
    AreaCore::SummaryRun run;
    try {
      run = core_->read_summaries(*at, summary, visit);
    } catch (const std::bad_alloc&) {
      return out_of_memory();
    }
    if (run.stopped || run.next == 0) return Status();
    if (!visit(run.next, read_summary(run.next, summary))) return Status();
    at = core_->next_number(run.next);
  }
  return at.ok() ? Status() : at.error();
}

Result<Message> Area::read_opened(uint32_t number, Parts parts) {
  Result<OpenMessage> opened = open_message(number);
  if (!opened.ok()) return opened.error();
  Result<Message> message = opened->read(parts);
  Status closed = opened->core_->close();
  opened->core_.reset();
  if (!message.ok()) return message.error();
  if (!closed.ok()) return closed.error();
  // A text cut short is a damaged message to a caller that asked for it
  // whole in one step.
  if (message->text().size() < message->text_length() && parts == Parts::ALL) {
    return Error(ErrorKind::BAD_FILE);
  }
  return message;
}

Result<OpenMessage> Area::open_message(uint32_t number) {
  if (names_no_message(number)) return Error(ErrorKind::NOT_FOUND);
  try {
    Result<std::unique_ptr<MessageCore>> opened =
        core_->open_message(OPEN_READ, number);
    if (!opened.ok()) return opened.error();
    return OpenMessage(this, std::move(*opened), number);
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

Result<bool> Area::contains(uint32_t number) {
  if (number == 0) return false;
  // next_number skips gaps and deleted messages: it lands on `number`
  // exactly when that message is there.
  Result<uint32_t> next = core_->next_number(number - 1);
  if (!next.ok()) return next.error();
  return *next == number;
}

OpenMessage::OpenMessage(Area* area, std::unique_ptr<MessageCore> core,
                         uint32_t number)
    : area_(area), core_(std::move(core)), number_(number) {}

OpenMessage::OpenMessage(OpenMessage&& other) noexcept
    : area_(other.area_), core_(std::move(other.core_)),
      number_(other.number_) {}

OpenMessage::~OpenMessage() {
  if (core_) core_->close();
}

Result<Message> OpenMessage::read(Parts parts) {
  if (!core_) return Error(ErrorKind::BAD_HANDLE);
  try {
    MessageReader reader(*area_->core_, area_->options_);
    return reader.read(*core_, number_, parts);
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

Result<uint32_t> Area::next_number(uint32_t number) {
  return core_->next_number(number);
}

Result<uint32_t> Area::previous_number(uint32_t number) {
  return core_->previous_number(number);
}

Result<uint32_t> Area::number_after_uid(uint32_t uid) {
  if (uid == 0xFFFFFFFFu) return 0u;
  Result<uint32_t> number = core_->uid_to_number(uid + 1, UID_NOT_BELOW);
  // Some stores say "none" as an error of these kinds, others as 0.
  if (!number.ok() && (number.error().kind() == ErrorKind::NOT_FOUND ||
                       number.error().kind() == ErrorKind::NONE)) {
    return 0u;
  }
  return number;
}

Result<Posted> Area::post(const MessageHeader& header, std::string_view text,
                          const std::vector<std::string_view>& control) {
  Result<NewMessage> message = create_message();
  if (!message.ok()) return message.error();
  Status written = message->write(header, text, control);
  // The store makes the message durable only when it closes it, which it
  // does after a failed write as well.
  Result<Posted> posted = message->finish();
  if (!written.ok()) return written.error();
  return posted;
}

Result<NewMessage> Area::create_message() {
  try {
    Result<std::unique_ptr<MessageCore>> opened =
        core_->open_message(OPEN_CREATE, 0);
    if (!opened.ok()) return opened.error();
    return NewMessage(this, std::move(*opened));
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

NewMessage::NewMessage(Area* area, std::unique_ptr<MessageCore> core)
    : area_(area), core_(std::move(core)) {}

NewMessage::NewMessage(NewMessage&& other) noexcept
    : area_(other.area_), core_(std::move(other.core_)) {}

// Destroyed unfinished, the core gives the message up: a *.MSG message
// that was never published stays out of the area.
NewMessage::~NewMessage() = default;

Status NewMessage::write(const MessageHeader& header, std::string_view text,
                         const std::vector<std::string_view>& control) {
  if (!core_) return Error(ErrorKind::BAD_HANDLE);
  try {
    std::string entries;
    for (std::string_view line : control) {
      entries += '\x01';
      entries += line;
    }
    AreaCore& area = *area_->core_;
    if (area.kind() == AreaKind::MSG) {
      // The INTL line is left out when both zones are the area's own; the
      // message's own MSGID names that zone when none was given.
      const std::optional<uint16_t>& given = area_->options_.default_zone;
      const int32_t zone = given ? *given : msgid_zone(entries);
      area.set_default_zone(zone >= 0 ? static_cast<uint16_t>(zone) : 0);
    }
    WriteRequest request;
    request.header = &header;
    request.text = text.empty() ? nullptr : text.data();
    request.text_length = static_cast<uint32_t>(text.size());
    request.total_length = request.text_length;
    request.control = entries.empty() ? nullptr : entries.c_str();
    request.control_length = static_cast<uint32_t>(entries.size());
    return core_->write(request);
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

Result<Posted> NewMessage::finish() {
  if (!core_) return Error(ErrorKind::BAD_HANDLE);
  Status closed = core_->close();
  const Posted posted{core_->number(), core_->uid()};
  core_.reset();
  if (!closed.ok()) return closed.error();
  return posted;
}

Status Area::kill(uint32_t number) { return core_->kill(number); }

Result<uint32_t> Area::high_water() {
  Result<uint32_t> mark = core_->high_water();
  // A *.MSG area keeps its mark in message 1, which is not there until a
  // mark is first stored (an echo area's first post is 2.msg): no message
  // 1 is no mark. The sixteen-slot get_high_water says the same as 0.
  if (!mark.ok() && mark.error().kind() == ErrorKind::NOT_FOUND &&
      core_->kind() == AreaKind::MSG) {
    return 0u;
  }
  return mark;
}

Status Area::set_high_water(uint32_t number) {
  return core_->set_high_water(number);
}

Result<uint32_t> Area::count() { return core_->count(); }

uint32_t Area::highest() const { return core_->fields().highest_message; }

Result<MessageLimits> Area::limits() { return core_->limits(); }

Status Area::set_limits(const MessageLimits& limits) {
  return core_->set_limits(limits);
}

Result<AreaLock> Area::lock() {
  Status locked = core_->lock();
  if (!locked.ok()) return locked.error();
  return AreaLock(this);
}

Status Area::close() {
  if (!core_) return Status();
  Status closed = core_->close();
  if (!closed.ok() && closed.error().kind() == ErrorKind::MESSAGES_OPEN) {
    return closed;
  }
  core_.reset();
  return closed;
}

AreaLock::~AreaLock() {
  if (area_ != nullptr) unlock();
}

Status AreaLock::unlock() {
  if (area_ == nullptr || !area_->core_) return Status();
  Area* area = area_;
  area_ = nullptr;
  return area->core_->unlock();
}

// ---- opening ------------------------------------------------------------------------

namespace {

Result<const StoreEntry*> store_for(const std::string& path,
                                    const OpenOptions& options) {
  if (options.kind) return &store_of(*options.kind);
  if (std::optional<AreaKind> found = find_area_kind(path)) {
    return &store_of(*found);
  }
  Error error(options.create ? ErrorKind::BAD_ARGUMENT : ErrorKind::NOT_FOUND);
  return error.set_file(path);
}

}  // namespace

Result<Area> open_area(const std::string& path, const OpenOptions& options) {
  try {
    Result<const StoreEntry*> store = store_for(path, options);
    if (!store.ok()) return store.error();
    AreaOptions core_options;
    core_options.echo = options.echo;
    // A post needs no count, so none is made until one is asked for.
    core_options.counted = false;
    core_options.default_zone = options.default_zone.value_or(0);
    core_options.lock_wait_ms = options.lock_wait_ms;
    const OpenMode mode = options.recreate ? OpenMode::CREATE
                          : options.create ? OpenMode::OPEN_OR_CREATE
                                           : OpenMode::EXISTING;
    Result<std::unique_ptr<AreaCore>> core =
        (*store)->open(path, mode, core_options);
    if (!core.ok()) return core.error();
    return Area(std::move(*core), options);
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

std::optional<AreaKind> find_area_kind(const std::string& path) {
  Platform& platform = Platform::standard();
  for (const StoreEntry& entry : store_table()) {
    if (entry.exists(platform, path)) return entry.kind;
  }
  return std::nullopt;
}

const char* area_kind_name(AreaKind kind) { return store_of(kind).name; }

bool limits_settable(const MessageLimits& limits) {
  return squish_limits_settable(limits.limit, limits.skip);
}

bool holds_high_water_mark(const Message& message) {
  return message.from() == std::string_view(HWM_FROM);
}

MsgidSerial next_serial(const std::string& serial_file) {
  return next_msgid_serial(serial_file, current_seconds());
}

}  // namespace quillet
