// Creating and opening *.MSG messages, and writing header, address lines,
// control information and text into their files.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "msgbase/control_info.h"
#include "msgstore/msg_area.h"

namespace quillet {

namespace {

// The modes other than OPEN_CREATE, which writes under a temporary name.
unsigned open_flags(uint16_t mode) {
  switch (mode) {
    case OPEN_READ:
      return FILE_READ;
    case OPEN_WRITE:
      return FILE_WRITE;
    default:
      return FILE_READ_WRITE;
  }
}

// The address lines (INTL, FMPT, TOPT) a header needs, for a writer whose
// area assumes `zone` where a message stores none.
std::string address_kludges(const MessageHeader& header, uint16_t zone) {
  const NodeAddress& from = header.origin;
  const NodeAddress& to = header.destination;
  std::string lines;
  char line[96];
  auto put = [&](int length) {
    if (length > 0) lines.append(line, static_cast<size_t>(length));
  };
  if (to.zone != zone || from.zone != zone) {
    put(std::snprintf(line, sizeof line, "\x01INTL %u:%u/%u %u:%u/%u\r",
                      unsigned{to.zone}, unsigned{to.net}, unsigned{to.node},
                      unsigned{from.zone}, unsigned{from.net},
                      unsigned{from.node}));
  }
  if (from.point != 0) {
    put(std::snprintf(line, sizeof line, "\x01" "FMPT %u\r",
                      unsigned{from.point}));
  }
  if (to.point != 0) {
    put(std::snprintf(line, sizeof line, "\x01TOPT %u\r", unsigned{to.point}));
  }
  return lines;
}

// A write that does not reach the file is a full disk to the caller.
Error no_space(const Status& written) {
  Error error = written.error();
  return error.set_kind(ErrorKind::NO_SPACE);
}

Error bad_file(const Error& cause) {
  Error error = cause;
  return error.set_kind(ErrorKind::BAD_FILE);
}

}  // namespace

// Resolves the special numbers and checks a given one; OPEN_CREATE with 0
// stays 0 and means new.
Status MsgArea::resolve_number(uint16_t mode, uint32_t& number) {
  if (number == NUMBER_CURRENT) {
    number = fields_.current_message;
    return Status();
  }
  if (mode == OPEN_CREATE && number == 0) return Status();
  // Everything else looks at the list of numbers, or adds to it.
  if (Status counted = count_area(); !counted.ok()) return counted;
  if (number == NUMBER_PREVIOUS) {
    auto below = std::lower_bound(numbers_.begin(), numbers_.end(),
                                  fields_.current_message);
    if (below == numbers_.begin()) return Error(ErrorKind::NOT_FOUND);
    fields_.current_message = number = *(below - 1);
    return Status();
  }
  if (number == NUMBER_NEXT) {
    auto above = std::upper_bound(numbers_.begin(), numbers_.end(),
                                  fields_.current_message);
    if (above == numbers_.end()) return Error(ErrorKind::NOT_FOUND);
    fields_.current_message = number = *above;
    return Status();
  }
  // A file that the last scan did not see is not a message of this area.
  if (mode != OPEN_CREATE && !is_listed(number)) {
    return Error(ErrorKind::NOT_FOUND);
  }
  return Status();
}

// Whether a new message may not take the number: another program's file
// holds it, under our name or in another case, whatever its size.
bool MsgArea::number_taken(uint32_t number) {
  return taken_in_other_case(number) ||
         platform().entry_exists(message_file_name(base_path_, number));
}

// The number a new message takes, known from its open on: the one after the
// highest. When another program has added files since the directory was
// last read, it is read again (once), and names that still hold the next
// number (files too short to be messages, or made since) are stepped over.
// Another program can still take the number before the message is
// published; close then moves it on.
Status MsgArea::choose_new_number(uint32_t& number) {
  bool rescanned = false;
  for (;;) {
    // Past 65535 a number would wrap onto "0.msg" or a low-numbered file.
    if (fields_.highest_message >= MSG_HIGHEST_NUMBER) {
      return Error(ErrorKind::NO_SPACE);
    }
    number = next_new_number();
    if (!number_taken(number)) return Status();
    if (!rescanned) {
      if (Status scanned = scan(); !scanned.ok()) return scanned;
      rescanned = true;
      continue;
    }
    fields_.highest_message = number;
  }
}

// Opens an existing message's file. Another program may have written it as
// 12.MSG; the directory is searched for that only when our own name is not
// there.
Result<File> MsgArea::open_existing(uint16_t mode, uint32_t number,
                                    std::string& path) {
  path = message_file_name(base_path_, number);
  Result<File> file = platform().open(path, open_flags(mode));
  if (file.ok() || file.error().system_error() != ENOENT) return file;
  path = platform().resolve_name_nocase(path);
  return platform().open(path, open_flags(mode));
}

Result<std::unique_ptr<MessageCore>> MsgArea::open_message(uint16_t mode,
                                                           uint32_t number) {
  if (Status resolved = resolve_number(mode, number); !resolved.ok()) {
    return resolved.error();
  }
  const bool create = mode == OPEN_CREATE;
  // The name would wrap onto a low-numbered message's file.
  if (create && number > MSG_HIGHEST_NUMBER) {
    return Error(ErrorKind::BAD_ARGUMENT);
  }
  const bool is_new = create && number == 0;
  // The number of a new message is chosen at once (it may read the
  // directory again), so that current_message names it from now on.
  if (is_new) {
    if (Status chosen = choose_new_number(number); !chosen.ok()) {
      return chosen.error();
    }
  }
  const uint32_t highest_before = fields_.highest_message;
  // A created message is written under a temporary name. A new one is
  // published under its number by close (which moves it on when another
  // program has taken the number by then); one created under a given number
  // replaces that file at close, so that the old message stays whole until
  // the new one is.
  std::string path;
  Result<File> file = create ? create_temporary(path)
                             : open_existing(mode, number, path);
  if (!file.ok()) {
    // Only a missing file is a message not found; anything else (no
    // permission, say) is the file's fault.
    const int error = file.error().system_error();
    if (!create) {
      file.error().set_kind(error == ENOENT || error == ENOTDIR
                                ? ErrorKind::NOT_FOUND
                                : ErrorKind::BAD_FILE);
    }
    return file.error();
  }
  auto message = std::make_unique<MsgMessage>(this, std::move(*file), number);
  message->was_listed_ = create && !is_new && is_listed(number);
  if (is_new) fields_.highest_message = number;
  fields_.current_message = number;
  if (create && counted_) {
    if (is_new) {
      list_new_number(static_cast<uint16_t>(number));
    } else {
      insert_number(static_cast<uint16_t>(number));
    }
  }
  message->is_new_ = is_new;
  message->replaces_ = create && !is_new;
  message->published_ = !create;
  message->listed_at_scan_ = scans_;
  message->highest_before_ = highest_before;
  if (create) message->path_ = std::move(path);
  message->body_length_ = create ? 0 : -1;
  ++open_messages_;
  return std::unique_ptr<MessageCore>(std::move(message));
}

MsgMessage::MsgMessage(MsgArea* area, File file, uint32_t number)
    : area_(area), file_(std::move(file)), number_(number) {}

MsgMessage::~MsgMessage() {
  if (file_.is_open()) close();
}

Status MsgMessage::write_parts(const WriteRequest& request) {
  // Whether the file stands where the address lines end, so that the
  // control information and text need no seek of their own.
  bool at_body = false;
  if (request.header != nullptr) {
    if (!at_first_byte_) {
      if (Result<uint64_t> at = file_.seek(0); !at.ok()) {
        return bad_file(at.error());
      }
    }
    MsgFileHeader file_header;
    to_file_header(*request.header, file_header);
    uint8_t image[MSG_HEADER_SIZE];
    encode_msg_header(file_header, image);
    if (Status written = file_.write(image, MSG_HEADER_SIZE); !written.ok()) {
      return no_space(written);
    }
    // The address lines are written once per message, right after the
    // header.
    if (!request.append && control_length_ <= 0 && kludge_bytes_written_ == 0) {
      const std::string lines =
          address_kludges(*request.header, area_->options().default_zone);
      if (!lines.empty()) {
        Status written = file_.write(lines.data(), lines.size());
        if (!written.ok()) return no_space(written);
      }
      kludge_bytes_written_ = static_cast<uint32_t>(lines.size());
      at_body = true;
    } else {
      at_body = kludge_bytes_written_ == 0;
    }
  }
  if (!(request.append && request.control == nullptr) && !at_body) {
    Result<uint64_t> at = file_.seek(MSG_HEADER_SIZE + kludge_bytes_written_);
    if (!at.ok()) return bad_file(at.error());
  }
  if (request.control != nullptr) {
    // Without memory for the conversion the control information is left
    // out: the message itself is still worth storing.
    ControlBuffer lines = control_to_text(request.control);
    if (lines) {
      Status written = file_.write(lines.get(), std::strlen(lines.get()));
      if (!written.ok()) return no_space(written);
    }
  }
  if (request.append) {
    if (Result<uint64_t> end = file_.seek_end(); !end.ok()) {
      return bad_file(end.error());
    }
  }
  // A text of length 0 cuts the file here.
  if (request.text != nullptr) {
    Status written = file_.write(request.text, request.text_length);
    if (!written.ok()) return no_space(written);
  }
  return Status();
}

Status MsgMessage::write(const WriteRequest& given) {
  // The file grows as written: total_length reserves nothing here.
  WriteRequest request = given;
  if (request.control_length == 0) request.control = nullptr;
  if (removed_) return Error(ErrorKind::BAD_FILE);
  // A later read sees what is written.
  header_kept_ = false;
  file_length_ = -1;
  Status written = write_parts(request);
  at_first_byte_ = false;
  // A new message that could not be written whole is taken out of the area
  // at once: nothing of it may ever be published.
  if (!written.ok()) {
    discard();
  } else {
    written_ = true;
  }
  return written;
}

Status MsgMessage::close() {
  if (!file_.is_open()) return Status();
  --area_->open_messages_;
  Status result;
  if (staged() && !removed_) {
    // A new message or a replacement appears under its number now, whole
    // and on the device; one that was never written leaves nothing (and a
    // replaced message stays as it was).
    if (written_) {
      result = is_new_ ? publish_new() : publish_replacement();
    } else {
      discard();
    }
  }
  // Closing syncs a file written through OPEN_WRITE or OPEN_READ_WRITE:
  // the change is on the device when this returns. (A created message is
  // durable before that: its file was synced before its name was made, and
  // the directory after.)
  Status closed = file_.close();
  if (!closed.ok() && result.ok() && !staged()) {
    result = bad_file(closed.error());
  }
  return result;
}

}  // namespace quillet
