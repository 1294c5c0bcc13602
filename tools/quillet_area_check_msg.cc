// The *.MSG half of check: every message file's size and header, and the
// high-water-mark message.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "msgbase/calendar_time.h"
#include "msgbase/dates.h"
#include "msgbase/file_services.h"
#include "msgstore/msg_format.h"
#include "tools/quillet_area.h"
#include "tools/quillet_area_check.h"

namespace quillet {

namespace {

// Checks a directory of *.MSG files by reading alone and describes what is wrong as lines of text
// in problems. check_msg_area first gathers and sorts the matching names, then takes each numbered
// file through its name, its size, the raw header bytes and the decoded header, in that order. A
// file that fails an early step is dropped there, and the walk goes on with the next one. Message
// 1 gets a further test against the fixed high-water-mark message. Defects in files still end in
// EXIT_OK; error and EXIT_NO_AREA are kept for a directory that cannot be looked at or read.
struct TextField {
  const char* name;
  size_t offset;
  size_t size;
};

// Every text field of the header ends in a NUL on disk; a reader that trusts
// that would otherwise run into the next field.
constexpr TextField TEXT_FIELDS[] = {
    {"from_name", MSG_FROM_NAME, sizeof MsgFileHeader::from_name},
    {"to_name", MSG_TO_NAME, sizeof MsgFileHeader::to_name},
    {"subject", MSG_SUBJECT, sizeof MsgFileHeader::subject},
    {"date_text", MSG_DATE_TEXT, sizeof MsgFileHeader::date_text},
};

// A stamp of 0 means "no date" (the date text then serves); any other must
// be a real date and time.
bool stamp_valid(const DateStamp& s) {
  if (s.date == 0 && s.time == 0) return true;
  CalendarTime t;
  stamp_to_calendar(s, t);
  // Months count from 0 here, so 11 is the last one, while days count from 1.
  return t.day >= 1 && t.month >= 0 && t.month <= 11 && t.hour <= 23 &&
         t.minute <= 59 && t.second <= 59;
}

// Takes the number at the front of a file name: "12.msg" gives 12, while "readme.msg" gives false
// and leaves value at 0.
bool leading_digits(const std::string& name, uint64_t& value) {
  value = 0;
  size_t i = 0;
  // Stopping after twelve digits keeps value below 10^12, so a long run of digits cannot overflow
  // it.
  while (i < name.size() && name[i] >= '0' && name[i] <= '9' && i < 12) {
    value = value * 10 + static_cast<uint64_t>(name[i] - '0');
    ++i;
  }
  return i > 0;
}

// Expects a file already known by its from_name to be the mark; size is that of the whole file,
// header included. The tests are independent up to the size, so one file can add several problems.
void check_hwm_message(const std::string& file, FileHandle handle,
                       uint64_t size, const MsgFileHeader& h,
                       std::vector<std::string>& problems) {
  const std::string where = file + ": the high-water-mark message ";
  if (std::strcmp(h.to_name, HWM_FROM) != 0) {
    problems.push_back(where + "is not addressed to its own name");
  }
  if (std::strcmp(h.subject, HWM_SUBJECT) != 0) {
    problems.push_back(where + "has the subject \"" +
                       std::string(h.subject) + "\", not \"" + HWM_SUBJECT +
                       "\"");
  }
  if (h.attributes != HWM_ATTRIBUTES) {
    problems.push_back(where + "has attributes " + hex32(h.attributes) +
                       ", not " + hex32(HWM_ATTRIBUTES));
  }
  // The text's closing NUL is part of the file, so it counts in the size and is compared too.
  const size_t text_size = std::strlen(HWM_TEXT) + 1;
  if (size != MSG_HEADER_SIZE + text_size) {
    problems.push_back(where + "holds " + std::to_string(size) +
                       " bytes, not " +
                       std::to_string(MSG_HEADER_SIZE + text_size));
    // With the wrong size the text cannot match, and comparing it would only report the same
    // damage twice.
    return;
  }
  std::vector<char> body(text_size);
  if (!read_exactly(handle, MSG_HEADER_SIZE, body.data(), body.size()) ||
      std::memcmp(body.data(), HWM_TEXT, text_size) != 0) {
    problems.push_back(where + "does not hold the mark's fixed text");
  }
}

}  // namespace

int check_msg_area(const std::string& directory, bool echo,
                   std::vector<std::string>& problems, std::string& error) {
  // Cleared first, so that an error found below comes from this look at the directory and not from
  // an earlier call.
  set_file_error(0);
  if (!directory_exists(directory)) {
    // One that cannot be looked at is not one that is missing.
    const int failure = file_error();
    error = failure != 0 && failure != ENOENT && failure != ENOTDIR
                ? "cannot look at the directory " + directory + ": " +
                      std::strerror(failure)
                : "no directory " + directory;
    return EXIT_NO_AREA;
  }
  std::string base = directory;
  add_trailing(base, PATH_SEPARATOR);

  std::vector<std::string> names;
  // A directory that cannot be read is not an empty, sound area: the
  // search tells the two apart by the error it leaves.
  set_file_error(0);
  FindRecord* found = find_first(base + "*.msg", SEARCH_NORMAL);
  if (found != nullptr) {
    do {
      names.push_back(found->name);
    } while (find_next(found) == 0);
    find_close(found);
  }
  // Tested before any message file is opened, while the error is still the search's own. It also
  // catches a search that broke off partway, whose list of names would be incomplete.
  if (file_error() != 0) {
    error = "cannot read the directory " + directory + ": " +
            std::strerror(file_error());
    return EXIT_NO_AREA;
  }
  // Fixes the order of the report. It is text order, so "10.msg" comes before "2.msg".
  std::sort(names.begin(), names.end());

  std::map<uint32_t, std::string> by_number;
  for (const std::string& name : names) {
    uint64_t value = 0;
    if (!leading_digits(name, value)) continue;  // not a message file
    const std::string path = base + name;
    if (value == 0) {
      problems.push_back(name + ": 0 is never a message number; the file is "
                                "not part of the area");
      continue;
    }
    // Such a file is still checked, under the number the store gives it, so it can clash with
    // another file or be tested as message 1.
    if (value > MSG_HIGHEST_NUMBER) {
      problems.push_back(name + ": the number is above 65535; the store takes "
                                "it as message " +
                         std::to_string(number_from_name(name)));
    }
    const uint32_t number = number_from_name(name);
    // emplace keeps the entry already there, so place names the first file in sorted order and
    // later duplicates are reported against that one. A duplicate still has its own contents
    // checked.
    auto [place, fresh] = by_number.emplace(number, name);
    if (!fresh) {
      problems.push_back(place->second + " and " + name + " are both message " +
                         std::to_string(number));
    }
    FileHandle file = file_open(path, FILE_READ);
    if (file == NO_FILE) {
      problems.push_back(name + ": cannot be opened: " +
                         std::strerror(file_error()));
      continue;
    }
    const int64_t length = file_size(file);
    // A negative length becomes 0 and fails the size test below; cast directly, it would turn into
    // a huge size and pass.
    const uint64_t size = length > 0 ? static_cast<uint64_t>(length) : 0;
    uint8_t image[MSG_HEADER_SIZE];
    if (size < MSG_HEADER_SIZE ||
        !read_exactly(file, 0, image, sizeof image)) {
      problems.push_back(name + ": " + std::to_string(size) +
                         " bytes, shorter than the 190-byte header; the "
                         "store does not see it");
      // The continue skips the close at the end of the loop, so the handle must be released here.
      file_close(file);
      continue;
    }
    for (const TextField& field : TEXT_FIELDS) {
      // Looks at the field's last byte only, and in the raw image: a field of 36 bytes at offset 0
      // is tested at byte 35.
      if (image[field.offset + field.size - 1] != 0) {
        problems.push_back(name + ": " + field.name +
                           " does not end in a NUL");
      }
    }
    MsgFileHeader header;
    decode_msg_header(image, header);
    if (!stamp_valid(header.date_written)) {
      problems.push_back(name + ": date_written " +
                         stamp_text(header.date_written) +
                         " is not a valid date and time");
    }
    if (!stamp_valid(header.date_arrived)) {
      problems.push_back(name + ": date_arrived " +
                         stamp_text(header.date_arrived) +
                         " is not a valid date and time");
    }
    if (number == 1) {
      bool is_mark = std::strcmp(header.from_name, HWM_FROM) == 0;
      // The sender's name alone decides whether this is the mark. A mark is checked in any area,
      // but its absence is a problem only in an echo area; elsewhere message 1 may be an ordinary
      // message.
      if (is_mark) {
        check_hwm_message(name, file, size, header, problems);
      } else if (echo) {
        problems.push_back(name + ": message 1 of an echo area is not the "
                                  "high-water-mark message");
      }
    }
    file_close(file);
  }
  return EXIT_OK;
}

}  // namespace quillet
