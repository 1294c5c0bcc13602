// Opening and closing a *.MSG area, and the directory scan that lists its
// message numbers.
#include "msgstore/msg_area.h"

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/dates.h"
#include "msgbase/wildcard.h"

namespace quillet {

namespace {

// Room for numbers is made in blocks of this many entries, so that scans
// and new messages reallocate seldom.
constexpr size_t NUMBERS_STEP = 256;

// What the name of a directory entry says, read without a copy of it: it is
// a message's name when it ends in ".msg" in any case (the old system's
// search for "*.msg") and begins with digits of a nonzero value, reduced to
// 16 bits (0012.msg is message 12). `own` is set for our own name of the
// number ("12.msg"), `variant` for our own name in another case ("12.MSG").
bool read_message_name(const char* name, uint16_t& number, bool& own,
                       bool& variant) {
  const size_t length = std::strlen(name);
  if (length < MSG_SUFFIX_SIZE ||
      !names_equal_nocase(name + length - MSG_SUFFIX_SIZE, MSG_SUFFIX)) {
    return false;
  }
  uint32_t value = 0;
  size_t digits = 0;
  for (; name[digits] >= '0' && name[digits] <= '9'; ++digits) {
    value = value * 10 + static_cast<uint32_t>(name[digits] - '0');
    if (digits >= 5) value &= 0xFFFFu;  // keeps the low 16 bits in reach
  }
  number = static_cast<uint16_t>(value & 0xFFFFu);
  if (number == 0) return false;
  // Our own name is the number in decimal, without leading zeros.
  const bool ours = digits <= 5 && digits + MSG_SUFFIX_SIZE == length &&
                    name[0] != '0' && value == number;
  own = ours && std::strcmp(name + digits, MSG_SUFFIX) == 0;
  variant = ours && !own;
  return true;
}

// What one pass over the directory learns.
struct Listing {
  std::vector<uint16_t> numbers;   // counted: the messages, unsorted
  std::vector<uint16_t> variants;  // numbers with a file in another case
  // Uncounted: every name that may be a message whatever its size. Most are
  // our own names ("12.msg"), kept as one bit a number; the rest (0012.msg,
  // 12.MSG, 12abc.msg) with their numbers.
  std::bitset<MSG_HIGHEST_NUMBER + 1> own_names;
  std::vector<std::pair<uint16_t, std::string>> other_names;
  uint32_t highest = 0;
  // A name that may be a message could not be stat-ed: the scan cannot tell
  // whether it is one, and fails rather than miss it.
  Status unknown;
};

// Stats a listed name that may be a message: its status, or none when it
// is gone or (noted in the listing) cannot be asked.
std::optional<EntryStatus> status_of(Platform& platform,
                                     const DirectoryEntry& entry,
                                     Listing& listing) {
  Result<EntryStatus> status = platform.status(entry);
  if (status.ok()) return *status;
  if (status.error().system_error() != ENOENT) listing.unknown = status.error();
  return std::nullopt;
}

// Whether the named file of the area can hold a header.
bool holds_header(Platform& platform, const std::string& path,
                  Listing& listing) {
  Result<EntryStatus> status = platform.status(path);
  if (!status.ok()) {
    if (status.error().system_error() != ENOENT) listing.unknown = status.error();
    return false;
  }
  return status->kind == EntryKind::FILE && status->size >= MSG_HEADER_SIZE;
}

// The highest message among the names of an uncounted scan: sizes are
// learned from the highest name down until a file that can hold a header.
void find_highest(Platform& platform, const std::string& base_path,
                  Listing& listing) {
  std::sort(listing.other_names.begin(), listing.other_names.end());
  auto other = listing.other_names.rbegin();
  for (uint32_t n = MSG_HIGHEST_NUMBER; n > listing.highest; --n) {
    if (listing.own_names.test(n) &&
        holds_header(platform, message_file_name(base_path, n), listing)) {
      listing.highest = n;
      return;
    }
    for (; other != listing.other_names.rend() && other->first >= n; ++other) {
      if (other->first == n &&
          holds_header(platform, base_path + other->second, listing)) {
        listing.highest = n;
        return;
      }
    }
  }
}

// One entry of the directory that is not hidden. In a counted area every
// name that may be a message is stat-ed for its size, so that the count is
// exact; in an uncounted one only what the entry's type leaves open.
void take_entry(Platform& platform, bool counted, const DirectoryEntry& entry,
                Listing& listing) {
  uint16_t number = 0;
  bool own = false;
  bool variant = false;
  if (!read_message_name(entry.name, number, own, variant)) return;
  EntryKind kind = entry.kind;
  uint64_t size = 0;
  if (counted || (variant && kind == EntryKind::UNKNOWN)) {
    std::optional<EntryStatus> status = status_of(platform, entry, listing);
    if (!status) return;
    kind = status->kind;
    size = status->size;
  }
  // Directories and devices are never messages, nor their names variants.
  if (kind != EntryKind::FILE && kind != EntryKind::UNKNOWN) return;
  if (variant) listing.variants.push_back(number);
  if (!counted) {
    if (own) {
      listing.own_names.set(number);
    } else {
      listing.other_names.emplace_back(number, entry.name);
    }
    return;
  }
  // Shorter files cannot hold a header: they are not messages, and are
  // left alone. A new message never takes their number (it is published
  // by a link, which does not replace a name).
  if (size < MSG_HEADER_SIZE) return;
  listing.numbers.push_back(number);
  if (number > listing.highest) listing.highest = number;
}

}  // namespace

MsgArea::MsgArea(const std::string& path, const AreaOptions& options)
    : AreaCore(path, options), base_path_(path), counted_(options.counted) {
  if (!base_path_.empty() && base_path_.back() != PATH_SEPARATOR) {
    base_path_ += PATH_SEPARATOR;
  }
  fields_.high_water_mark = FAILED_32;  // not known until it is read
}

MsgArea::~MsgArea() = default;

bool msg_area_found(Platform& platform, const std::string& path) {
  return platform.directory_exists(path).ok();
}

Result<std::unique_ptr<AreaCore>> open_msg_area(const std::string& path,
                                                OpenMode mode,
                                                const AreaOptions& options) {
  // An empty path names no directory, and none can be made under it.
  if (path.empty()) return Error(ErrorKind::NOT_FOUND);
  auto area = std::make_unique<MsgArea>(path, options);
  Platform& platform = options.platform_or_standard();
  Status exists = platform.directory_exists(path);
  if (!exists.ok()) {
    Status made = mode == OpenMode::EXISTING ? exists
                                             : platform.make_directory(path);
    if (!made.ok()) {
      // Only a directory that is not there is an area not found; one that
      // cannot be looked at or made (no permission, say) is a file error.
      const int error = made.error().system_error();
      made.error().set_kind(error == ENOENT || error == ENOTDIR
                                ? ErrorKind::NOT_FOUND
                                : ErrorKind::BAD_FILE);
      return made.error();
    }
  }
  Status scanned = area->scan();
  if (!scanned.ok()) return scanned.error();
  return std::unique_ptr<AreaCore>(std::move(area));
}

Status MsgArea::scan() {
  Listing listing;
  listing.highest = fields_.highest_message;  // never lowered by a scan
  if (counted_) listing.numbers.reserve(NUMBERS_STEP);
  Platform& platform = this->platform();
  // One pass serves both the message files and the hidden temporary files
  // of new messages, so that those of dead writers go away without a second
  // listing. Hidden names are never messages.
  Status listed = platform.list(base_path_, [&](const DirectoryEntry& entry) {
    const char* name = entry.name;
    if (name[0] == '.') {
      if (entry.kind != EntryKind::DIRECTORY && is_temporary_name(name)) {
        heal_temporary(name);
      }
      return;
    }
    take_entry(platform, counted_, entry, listing);
  });
  if (listed.ok() && !counted_) find_highest(platform, base_path_, listing);
  // A directory that cannot be read is not an empty area.
  if (!listed.ok()) return listed.error().set_kind(ErrorKind::BAD_FILE);
  if (!listing.unknown.ok()) {
    return listing.unknown.error().set_kind(ErrorKind::BAD_FILE);
  }
  std::sort(listing.numbers.begin(), listing.numbers.end());
  std::sort(listing.variants.begin(), listing.variants.end());
  numbers_.swap(listing.numbers);
  case_variants_.swap(listing.variants);
  ++scans_;
  fields_.highest_message = listing.highest;
  set_count();
  return Status();
}

void MsgArea::set_count() {
  fields_.message_count =
      counted_ ? static_cast<uint32_t>(numbers_.size()) : FAILED_32;
}

Status MsgArea::count_area() {
  if (counted_) return Status();
  counted_ = true;
  Status scanned = scan();
  if (!scanned.ok()) counted_ = false;
  return scanned;
}

Result<uint32_t> MsgArea::count() {
  Status counted = count_area();
  if (!counted.ok()) return counted.error();
  return fields_.message_count;
}

bool MsgArea::is_listed(uint32_t number) const {
  if (number == 0 || number > MSG_HIGHEST_NUMBER) return false;
  return std::binary_search(numbers_.begin(), numbers_.end(),
                            static_cast<uint16_t>(number));
}

void MsgArea::remove_number(uint16_t number) {
  auto found = std::lower_bound(numbers_.begin(), numbers_.end(), number);
  if (found != numbers_.end() && *found == number) numbers_.erase(found);
  set_count();
  if (fields_.highest_message == number) {
    fields_.highest_message = numbers_.empty() ? 0 : numbers_.back();
  }
}

void MsgArea::insert_number(uint16_t number) {
  auto place = std::lower_bound(numbers_.begin(), numbers_.end(), number);
  if (place != numbers_.end() && *place == number) return;
  numbers_.insert(place, number);
  set_count();
}

void MsgArea::list_new_number(uint16_t number) {
  numbers_.insert(std::upper_bound(numbers_.begin(), numbers_.end(), number),
                  number);
  set_count();
}

// Message 1 is rewritten for SquishMail-era tools, which read the area's
// high-water mark from its reply_to field. It is created under its number
// like any replacement: written under a temporary name and renamed over
// 1.msg once whole, so that a crash leaves the old mark or the new one.
Status MsgArea::write_high_water_message() {
  Result<std::unique_ptr<MessageCore>> message = open_message(OPEN_CREATE, 1);
  if (!message.ok()) return message.error();
  MessageHeader header;
  current_stamp(header.date_written);
  current_stamp(header.date_arrived);
  copy_header_field(header.from, sizeof header.from, HWM_FROM);
  copy_header_field(header.to, sizeof header.to, HWM_FROM);
  copy_header_field(header.subject, sizeof header.subject, HWM_SUBJECT);
  header.origin.zone = options_.default_zone;
  header.destination.zone = options_.default_zone;
  header.reply_to = fields_.high_water_mark;
  header.attributes = HWM_ATTRIBUTES;
  WriteRequest request;
  request.header = &header;
  request.text = HWM_TEXT;
  request.text_length = sizeof HWM_TEXT;  // the NUL is stored too
  request.total_length = request.text_length;
  Status written = (*message)->write(request);
  Status closed = (*message)->close();
  return written.ok() ? closed : written;
}

// A mark that cannot be stored fails the close: the caller changed it and
// must hear that the change is lost. The area is closed all the same (only
// open messages keep it open).
Status MsgArea::close() {
  Status stored;
  if (hwm_changed_) stored = write_high_water_message();
  if (open_messages_ != 0) return Error(ErrorKind::MESSAGES_OPEN);
  return stored;
}

}  // namespace quillet
