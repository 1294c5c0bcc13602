// The old file services, with their DOS names and integer handles, kept as
// a thin legacy layer over the platform object (platform/platform.h) for
// the tests and tools written against them. Nothing in the stores uses
// them: the stores, the façade and the modern API work with Platform and
// File, whose errors carry their cause. Each function here does what its
// Platform or File counterpart does and keeps the old way of reporting:
// a failure value, and the errno in file_error().
//
// A handle from file_open names a File the layer keeps until file_close;
// the other functions also take a descriptor opened elsewhere (a pipe, say),
// and then work on it directly.
#ifndef QUILLET_MSGBASE_FILE_SERVICES_H_
#define QUILLET_MSGBASE_FILE_SERVICES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/file.h"
#include "platform/platform.h"

namespace quillet {

using FileHandle = int;
constexpr FileHandle NO_FILE = -1;
// The process's standard input, open from its start; never closed here.
constexpr FileHandle STANDARD_INPUT = 0;

// Opens a file (the FILE_* flags of platform/file.h); NO_FILE on failure.
FileHandle file_open(const std::string& path, unsigned flags);
// Platform::open_regular: NO_FILE, with not_regular set for a directory,
// FIFO or device.
FileHandle open_regular_file(const std::string& path, bool& not_regular);
// File::close: 0, or -1 when the sync or the close failed (the file is
// closed either way).
int file_close(FileHandle file);
int file_commit(FileHandle file);

int64_t file_seek(FileHandle file, uint64_t offset);
int64_t file_seek_end(FileHandle file);
int64_t file_tell(FileHandle file);
int64_t file_size(FileHandle file);
int64_t file_modified_seconds(FileHandle file);

// The count read (0 at end of file), or -1.
int64_t far_read(FileHandle file, void* buffer, size_t count);
int64_t far_read_at(FileHandle file, void* buffer, size_t count,
                    uint64_t offset);
// The count written, or -1. Count 0 sets the file's length to the position.
int64_t far_write(FileHandle file, const void* buffer, size_t count);
int64_t far_write_at(FileHandle file, const void* buffer, size_t count,
                     uint64_t offset);
int file_set_length(FileHandle file, uint64_t length);

int file_remove(const std::string& path);
int remove_name(const std::string& path);
int make_directory(const std::string& path);
int file_link(const std::string& existing, const std::string& new_path);
int file_rename(const std::string& from, const std::string& to);
int commit_directory(const std::string& path);
int64_t file_link_count(FileHandle file);
uint32_t process_id();

// The errno of the last failed service of this thread, for messages; the
// sixteen-slot interface sets it too, from the cause of a failure.
int file_error();
void set_file_error(int error);

// ---- the DOS directory search ----------------------------------------------

constexpr uint8_t ATTR_READ_ONLY = 0x01;
constexpr uint8_t ATTR_HIDDEN = 0x02;
constexpr uint8_t ATTR_DIRECTORY = 0x10;
constexpr uint8_t SEARCH_NORMAL = 0x00;       // regular, visible files only
constexpr uint8_t SEARCH_DIRECTORIES = 0x13;  // also directories and hidden

struct FindRecord {
  uint8_t attribute = 0;  // ATTR_DIRECTORY for a directory
  uint16_t time = 0;      // packed DOS time and date of the entry
  uint16_t date = 0;
  uint64_t size = 0;
  std::string name;       // the entry's name, without its directory
};

// Starts a search for a path whose last component may hold the wildcards
// '*' and '?', matched without regard to case; a search with attribute set
// 0 sees only regular files whose names do not begin with a dot. An owned
// record for the first entry, or none (with file_error() set when the
// directory could not be read).
FindRecord* find_first(const std::string& pattern, uint8_t attributes);
// 0 when the record now describes the next entry; -1 at the end or for none.
int find_next(FindRecord* record);
void find_close(FindRecord* record);

// ---- listings by name (Platform::list) ---------------------------------------

using ListedName = DirectoryEntry;

int list_names(const std::string& directory,
               const std::function<void(const ListedName&)>& visit);
int listed_status(const ListedName& entry, EntryKind& kind, uint64_t& size);
int entry_status(const std::string& path, EntryKind& kind, uint64_t& size);
int entry_exists(const std::string& path);

// 1 when a regular, visible file matches the path, else 0.
int file_exists(const std::string& path);
// What stands under a path, its last component matched without regard to
// case: ENTRY_NONE, ENTRY_REGULAR, ENTRY_DIRECTORY or ENTRY_OTHER; -1 when
// that cannot be told.
constexpr int ENTRY_NONE = 0;
constexpr int ENTRY_REGULAR = 1;
constexpr int ENTRY_DIRECTORY = 2;
constexpr int ENTRY_OTHER = 3;
int entry_kind(const std::string& path);
// 1 when the path names an existing directory (or "/"), else 0.
int directory_exists(const std::string& path);
std::string resolve_name_nocase(const std::string& path);

// Appends c unless the text is empty or already ends with it.
std::string& add_trailing(std::string& text, char c);
// Removes a final c.
std::string& strip_trailing(std::string& text, char c);

// File::lock on byte 0: 1 when locked, 0 when refused.
int lock_byte_zero(FileHandle file, int wait_ms, bool shared = false);
void unlock_byte_zero(FileHandle file);

}  // namespace quillet

#endif  // QUILLET_MSGBASE_FILE_SERVICES_H_
