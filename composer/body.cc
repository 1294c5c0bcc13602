// The message text: the contents file with its lines ended by CR, the check
// that nothing required is missing, and the tear and origin lines.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "composer/composer.h"
#include "composer/text_file.h"
#include "msgbase/file_services.h"

namespace quillet {

namespace {

constexpr char NO_MEMORY_FOR_CONTENTS[] =
    "\a\a\nERROR: unable to allocate memory for contents file\n";

// Room for the tear and origin lines appended later.
constexpr uint64_t SPARE_BYTES = 300;

// Turns the bytes of a contents file into message text as they arrive.
// FidoNet text separates lines with CR alone; a file from DOS ends its
// lines with CR LF, one from Unix with LF, and both must give the same text.
struct ContentsReader {
  std::string* text = nullptr;
  bool pending_cr = false;  // a CR whose meaning the next byte decides
  bool in_line = false;     // characters since the last line end
  bool holds_nul = false;
  bool no_memory = false;

  bool consume(const char* bytes, size_t count) {
    size_t i = 0;
    while (i < count) {
      const char c = bytes[i];
      if (c == '\0') {
        // The interface takes NUL-terminated text: a NUL would silently
        // cut the message short, so the file is refused instead.
        holds_nul = true;
        return false;
      }
      if (pending_cr) {
        pending_cr = false;
        text->push_back('\r');
        if (c == '\n') {
          in_line = false;
          ++i;
          continue;
        }
        in_line = true;  // a lone CR stays in the text as it was
      }
      if (c == '\r') {
        pending_cr = true;
        ++i;
      } else if (c == '\n') {
        text->push_back('\r');
        in_line = false;
        ++i;
      } else {
        // Ordinary characters go over as one run.
        size_t end = i + 1;
        while (end < count && bytes[end] != '\r' && bytes[end] != '\n' &&
               bytes[end] != '\0') {
          ++end;
        }
        text->append(bytes + i, end - i);
        in_line = true;
        i = end;
      }
    }
    return true;
  }

  // Every line, the last one included, ends with exactly one CR.
  void finish() {
    if (pending_cr || in_line) text->push_back('\r');
    pending_cr = false;
    in_line = false;
  }
};

// No exception may pass through the reader, which would leave the file open.
bool consume_contents(void* context, const char* bytes, size_t count) {
  ContentsReader* reader = static_cast<ContentsReader*>(context);
  try {
    return reader->consume(bytes, count);
  } catch (const std::bad_alloc&) {
    reader->no_memory = true;
    return false;
  }
}

// Blank: nothing above 0x20. Characters from 0x80 up are not blank.
bool is_blank(const char* text, size_t size) {
  for (size_t i = 0; i < size && text[i] != '\0'; ++i) {
    if (static_cast<unsigned char>(text[i]) > 0x20) return false;
  }
  return true;
}

bool is_blank(const std::string& text) {
  return is_blank(text.data(), text.size());
}

// What every road of the contents ends with: the reading's errors, the last
// line's CR, and the text in place. `name` is what the errors call it.
bool take_contents(Composition& composition, const std::string& name,
                   std::string& text, ContentsReader& reader,
                   FileRead result) {
  if (result == FileRead::NO_MEMORY || reader.no_memory) {
    composition.output += NO_MEMORY_FOR_CONTENTS;
    return false;
  }
  if (result == FileRead::CANNOT_OPEN || result == FileRead::NOT_REGULAR) {
    composition.output += "\a\a\nERROR: cannot open contents file - " +
                          name + " - " + read_failure_cause(result) + "\n";
    return false;
  }
  if (reader.holds_nul) {
    composition.output +=
        "\a\a\nERROR: contents file holds NUL bytes - " + name + "\n";
    return false;
  }
  try {
    reader.finish();
  } catch (const std::bad_alloc&) {
    composition.output += NO_MEMORY_FOR_CONTENTS;
    return false;
  }
  if (text.size() > UINT32_MAX - SPARE_BYTES) {
    // Too long for the interface's 32-bit lengths (or a file that grew
    // between the search and the read).
    composition.output += NO_MEMORY_FOR_CONTENTS;
    return false;
  }
  composition.message_text = std::move(text);
  return true;
}

// Standard input, which may be a pipe or a terminal, is read to its end on
// a road of its own: nothing can be searched for, measured or checked about
// it beforehand, as a named file is.
bool load_standard_input(Composition& composition) {
  std::string text;
  ContentsReader reader;
  reader.text = &text;
  FileRead result = FileRead::CANNOT_OPEN;
  try {
    result = read_handle_pieces(STANDARD_INPUT, consume_contents, &reader);
  } catch (const std::bad_alloc&) {
    result = FileRead::NO_MEMORY;
  }
  return take_contents(composition, "standard input", text, reader, result);
}

// Reads the contents file `path`, measured beforehand at `size` bytes,
// through `read`: into text with room for it and the lines appended later.
template <typename Read>
bool read_measured(Composition& composition, const std::string& path,
                   uint64_t size, Read read) {
  // The text is handed on with 32-bit lengths; a file that could not be
  // measured so is treated like one that does not fit into memory.
  const bool fits = size <= UINT32_MAX - SPARE_BYTES;
  std::string text;
  ContentsReader reader;
  reader.text = &text;
  FileRead result = FileRead::NO_MEMORY;
  if (fits) {
    try {
      text.reserve(static_cast<size_t>(size + SPARE_BYTES));
      result = read(&reader);
    } catch (const std::bad_alloc&) {
      result = FileRead::NO_MEMORY;
    }
  }
  return take_contents(composition, path, text, reader, result);
}

// The contents file opened under its name as it stands, when the search
// would find it so: a name without wildcards that is not hidden matches only
// the names equal to it but for case, this one among them, and the read
// takes the name as it stands whenever it exists. The listing of the whole
// directory is spared. Whatever does not open so (no such name, the name in
// another case, a directory, a FIFO, a file that cannot be read or
// measured) gets NO_FILE and takes the search, which tells them apart.
FileHandle open_plain_name(const std::string& path, uint64_t& size) {
  const std::string name = name_of(path);
  if (name.empty() || name[0] == '.' ||
      name.find_first_of("*?") != std::string::npos) {
    return NO_FILE;
  }
  bool not_regular = false;
  const FileHandle file = open_regular_file(path, not_regular);
  if (file == NO_FILE) return NO_FILE;
  const int64_t measured = file_size(file);
  if (measured < 0) {
    file_close(file);
    return NO_FILE;
  }
  size = static_cast<uint64_t>(measured);
  return file;
}

}  // namespace

bool load_contents_file(Composition& composition, const std::string& path) {
  if (path == "-") return load_standard_input(composition);
  uint64_t size = 0;
  if (const FileHandle file = open_plain_name(path, size); file != NO_FILE) {
    bool handed_over = false;
    const bool loaded =
        read_measured(composition, path, size, [&](ContentsReader* reader) {
          handed_over = true;
          return read_regular_pieces(file, consume_contents, reader);
        });
    // Not read (too large, or no memory for it): still open.
    if (!handed_over) file_close(file);
    return loaded;
  }
  // A search for normal files sees visible regular files only. When it
  // finds nothing, what stands under the name decides: nothing, or a
  // hidden file, cannot be found; a directory, a FIFO or a device is
  // refused by the open below, which says why, as it does when the
  // directory could not be searched at all.
  set_file_error(0);
  FindRecord* found = find_first(path, SEARCH_NORMAL);
  if (found != nullptr) {
    size = found->size;
    find_close(found);
  } else if (file_error() == 0) {
    const int kind = entry_kind(path);
    if (kind == ENTRY_NONE || kind == ENTRY_REGULAR) {
      composition.output +=
          "\a\aERROR: cannot find contents file - " + path + "\n";
      return false;
    }
  }

  return read_measured(composition, path, size, [&](ContentsReader* reader) {
    return read_file_pieces(path, consume_contents, reader);
  });
}

bool check_required_fields(Composition& composition) {
  const MessageHeader& header = composition.header;
  if (is_blank(header.to, sizeof header.to) ||
      is_blank(header.from, sizeof header.from) ||
      is_blank(header.subject, sizeof header.subject) ||
      is_blank(composition.area_name) || !composition.message_text ||
      is_blank(*composition.message_text) ||
      is_blank(composition.origin_line)) {
    composition.missing_information = 1;
  }
  if (composition.missing_information != 0) {
    composition.output +=
        "\n\a\a\nERROR: more information needed. Message cannot be created.\n";
    return false;
  }
  return true;
}

void append_tear_and_origin(Composition& composition) {
  finish_origin_line(composition);
  if (!composition.message_text) composition.message_text.emplace();
  std::string& text = *composition.message_text;
  text += "\r--- ";
  text += VERSION_TEXT;
  text += '\r';
  text += composition.origin_line;
  text += '\r';
}

}  // namespace quillet
