// Writing JAM messages through the interface.
//
// A new message is gathered in memory, header, control information and
// text, however many writes it takes, and stored whole when it is closed:
// JAM keeps a message's header record in front of nothing and its text in
// another file, so there is nothing to gain by writing parts early, and a
// message that never reaches close leaves no trace. Its number is known
// from then on.
//
// An existing message opened for writing can have its header and text
// rewritten, from the start of the text and within the text it has (as in
// the other stores); each write is one journaled change. The stored
// message is read again under the lock, so that what another writer did
// since it was opened is built on, not undone.
#include <cstring>
#include <string>

#include "jam/jam_area.h"

namespace quillet {

namespace {

// The interface's control information up to its NUL (a buffer may carry
// one at its end).
std::string_view control_of(const WriteRequest& r) {
  if (r.control == nullptr || r.control_length == 0) return {};
  return std::string_view(r.control, strnlen(r.control, r.control_length));
}

}  // namespace

JamOpenMessage::JamOpenMessage(JamArea* area, uint16_t mode)
    : area_(area), mode_(mode) {}

JamOpenMessage::~JamOpenMessage() {
  if (!closed_ && area_->open_messages_ > 0) --area_->open_messages_;
}

Result<uint32_t> JamOpenMessage::control_length() {
  if (message_.control.empty()) return 0u;
  return static_cast<uint32_t>(message_.control.size() + 1);
}

Result<uint32_t> JamOpenMessage::read(const ReadRequest& r) {
  if (mode_ == OPEN_CREATE) return Error(ErrorKind::BAD_ARGUMENT);
  if (r.header != nullptr) {
    *r.header = message_.header;
    end_header_fields(*r.header);
  }
  if (r.control != nullptr && r.control_size != 0 && !message_.control.empty()) {
    const size_t length = message_.control.size() + 1;  // with its NUL
    const size_t count = length < r.control_size ? length : r.control_size;
    std::memcpy(r.control, message_.control.c_str(), count);
  }
  if (r.text == nullptr || r.text_size == 0) return 0u;
  const size_t size = message_.text.size();
  const size_t available = r.offset < size ? size - r.offset : 0;
  const uint32_t count = static_cast<uint32_t>(
      available < r.text_size ? available : r.text_size);
  if (count != 0) std::memcpy(r.text, message_.text.data() + r.offset, count);
  position_ = r.offset + count;
  return count;
}

Status JamOpenMessage::write(const WriteRequest& r) {
  if (closed_) return Error(ErrorKind::BAD_ARGUMENT);
  const std::string_view text =
      r.text != nullptr ? std::string_view(r.text, r.text_length)
                        : std::string_view();
  if (mode_ == OPEN_CREATE) {
    if (r.append) {
      // Without a first write there is no header to add the text to.
      if (!written_) return Error(ErrorKind::BAD_ARGUMENT);
      message_.text.append(text);
      return Status();
    }
    if (r.header == nullptr && !written_) return Error(ErrorKind::BAD_ARGUMENT);
    if (r.header != nullptr) message_.header = *r.header;
    message_.control.assign(control_of(r));
    message_.text.assign(text);
    declared_length_ = r.total_length;
    if (declared_length_ > message_.text.size()) {
      message_.text.reserve(declared_length_);
    }
    written_ = true;
    return Status();
  }
  // An existing message: its header and text, in place.
  JamArea& a = *area_;
  if (Status entered = a.enter_writer(); !entered.ok()) return entered;
  Status result = [&]() -> Status {
    Result<JamLoaded> fresh = a.load(number_, true);
    if (!fresh.ok()) return fresh.error();
    if ((fresh->record.header.attribute & JAM_MSG_DELETED) != 0) {
      return Error(ErrorKind::NOT_FOUND);
    }
    if (Status read = a.read_text(*fresh); !read.ok()) return read;
    JamInterfaceMessage now;
    std::string why;
    if (!jam_message_to_interface(fresh->record, fresh->stored_text, now, why)) {
      return Error(ErrorKind::BAD_FILE).set_file(a.names_[JAM_TEXTS]);
    }
    if (r.header != nullptr) now.header = *r.header;
    const size_t count = std::min(text.size(), now.text.size());
    now.text.replace(0, count, text.substr(0, count));
    JamWriteContext context;
    context.type_bits = a.options_.echo ? JAM_MSG_TYPEECHO : JAM_MSG_TYPENET;
    context.previous = &fresh->record;
    JamMessage stored;
    if (!jam_message_from_interface(now.header, now.control, now.text, context,
                                    stored, why)) {
      return Error(ErrorKind::BAD_ARGUMENT).set_detail(JAM_UNSTORABLE);
    }
    if (Status rewritten = a.rewrite(*fresh, stored); !rewritten.ok()) {
      return rewritten;
    }
    message_ = std::move(now);
    loaded_ = std::move(*fresh);
    return Status();
  }();
  a.leave_writer();
  return result;
}

Status JamOpenMessage::close() {
  if (closed_) return Status();
  closed_ = true;
  JamArea& a = *area_;
  if (a.open_messages_ > 0) --a.open_messages_;
  if (mode_ != OPEN_CREATE || !written_) return Status();
  JamWriteContext context;
  context.type_bits = a.options_.echo ? JAM_MSG_TYPEECHO : JAM_MSG_TYPENET;
  JamMessage stored;
  std::string why;
  if (!jam_message_from_interface(message_.header, message_.control,
                                  message_.text, context, stored, why)) {
    return Error(ErrorKind::BAD_ARGUMENT).set_detail(JAM_UNSTORABLE);
  }
  if (Status entered = a.enter_writer(); !entered.ok()) return entered;
  Status result = [&]() -> Status {
    const uint32_t wanted = loaded_.number;
    const uint64_t next = jam_next_number(a.header_.base_msg_num, a.jdx_size_);
    if (wanted == 0 || wanted == next) {
      uint32_t number = 0;
      if (Status appended = a.append(stored, number); !appended.ok()) {
        return appended;
      }
      number_ = number;
      return Status();
    }
    // A given number the index holds: the message there is replaced.
    if (wanted > next) return Error(ErrorKind::BAD_ARGUMENT);
    Result<JamLoaded> old = a.load(wanted, true);
    if (!old.ok()) {
      // An empty slot has no header to replace; the number stays empty.
      return old.error().kind() == ErrorKind::NOT_FOUND
                 ? Error(ErrorKind::BAD_ARGUMENT)
                 : old.error();
    }
    if (Status read = a.read_text(*old); !read.ok()) return read;
    if (Status rewritten = a.rewrite(*old, stored); !rewritten.ok()) {
      return rewritten;
    }
    number_ = wanted;
    return Status();
  }();
  a.leave_writer();
  if (result.ok()) a.fields_.current_message = number_;
  return result;
}

}  // namespace quillet
