// The platform layer: every call that reaches the operating system's files,
// directories and locks goes through here. The stores and the programs above
// them never call open, read, write, fcntl or opendir themselves.
//
// What each service guarantees:
//  - far_read / far_write move any number of bytes and retry interrupted and
//    short transfers until done, end of file or a real error; a short count
//    therefore means end of file or a real error (disk full).
//  - far_write with a count of 0 sets the file's length to the current
//    position, cutting or extending it there.
//  - Directory searches match names without regard to case; a search with
//    attribute set 0 sees only regular files whose names do not begin with a
//    dot.
//  - file_close makes a file that was written since its last commit durable
//    before closing it, and the directory entry of a file it created.
#ifndef QUILLET_MSGBASE_FILE_SERVICES_H_
#define QUILLET_MSGBASE_FILE_SERVICES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace quillet {

using FileHandle = int;
constexpr FileHandle NO_FILE = -1;
// The process's standard input, open from its start; never closed here.
constexpr FileHandle STANDARD_INPUT = 0;

// Flags of file_open; combine one access with any of the creation flags.
constexpr unsigned FILE_READ = 0x01;
constexpr unsigned FILE_WRITE = 0x02;
constexpr unsigned FILE_READ_WRITE = FILE_READ | FILE_WRITE;
constexpr unsigned FILE_CREATE = 0x04;     // create when missing (mode 0666)
constexpr unsigned FILE_TRUNCATE = 0x08;   // cut to length 0
constexpr unsigned FILE_EXCLUSIVE = 0x10;  // with FILE_CREATE: fail if it exists
// With FILE_CREATE: the name is a temporary one, which the caller publishes
// under another name (file_link) or removes itself, committing file and
// directory then; closing the file commits what was written to it since its
// last commit, but not the temporary name's directory entry.
constexpr unsigned FILE_TEMPORARY = 0x20;

// Opens a file; NO_FILE on failure (file_error() tells why).
FileHandle file_open(const std::string& path, unsigned flags);

// Opens an existing file for reading only when it is a regular file: a
// directory, a FIFO or a device (which would never end, or block the open)
// is refused with not_regular set, without waiting. NO_FILE on any failure
// (file_error() tells why, unless not_regular).
FileHandle open_regular_file(const std::string& path, bool& not_regular);

// Closes a file, committing it first when it was written since its last
// commit. 0, or -1 when the commit or the close failed (the file is closed
// either way).
int file_close(FileHandle file);

// Makes the file's data and length durable without closing it. 0 or -1.
int file_commit(FileHandle file);

// Positions the file at an absolute offset; -1 on failure, else the offset.
int64_t file_seek(FileHandle file, uint64_t offset);
// Positions the file at its end; -1 on failure, else the file's length.
int64_t file_seek_end(FileHandle file);
// The current position, or -1.
int64_t file_tell(FileHandle file);
// The file's length, or -1; the position is not changed.
int64_t file_size(FileHandle file);
// When the file's data last changed, in seconds since 1970, or -1.
int64_t file_modified_seconds(FileHandle file);

// Reads up to count bytes: the count read (0 at end of file), or -1.
int64_t far_read(FileHandle file, void* buffer, size_t count);
// Reads up to count bytes at an absolute offset without using or moving the
// file position: the count read (short only at end of file), or -1.
int64_t far_read_at(FileHandle file, void* buffer, size_t count,
                    uint64_t offset);
// Writes count bytes: the count written (less only on a real error such as a
// full disk), or -1. Count 0 sets the file's length to the current position.
int64_t far_write(FileHandle file, const void* buffer, size_t count);
// Writes count bytes at an absolute offset without using or moving the file
// position: the count written (less only on a real error), or -1.
int64_t far_write_at(FileHandle file, const void* buffer, size_t count,
                     uint64_t offset);
// Sets the file's length, cutting it or extending it with zeros; the
// position is not changed. 0 or -1.
int file_set_length(FileHandle file, uint64_t length);

// Deletes a file and commits the directory. 0 or -1.
int file_remove(const std::string& path);
// Deletes a name without committing its directory, for a caller that
// commits the directory once for several changes. 0 or -1.
int remove_name(const std::string& path);
// Creates one directory level (mode 0777 before the umask). 0 or -1.
int make_directory(const std::string& path);
// Gives the existing file a second name, new_path, which must not exist yet:
// an atomic exclusive create of a file that is already written. 0, or -1
// (file_error() is EEXIST when new_path exists, in any kind of entry). The
// new name is durable only once its directory is committed.
int file_link(const std::string& existing, const std::string& new_path);
// Gives the file at `from` the name `to`, replacing what stood there in one
// step: a reader sees the old file or the new one, never neither. Neither
// name changes durably until the directory is committed. 0 or -1.
int file_rename(const std::string& from, const std::string& to);
// Makes the names created and removed in a directory durable. 0 or -1.
int commit_directory(const std::string& path);
// How many names the open file has: 0 once its last name was removed
// (by another process, say), or -1.
int64_t file_link_count(FileHandle file);
// The calling process's id, for names that must differ between processes.
uint32_t process_id();

// The errno of the last failed service, for messages.
int file_error();
// Sets what file_error() answers: 0 before an operation whose cause is
// wanted, or a cause saved before a clean-up whose own failures would
// hide it.
void set_file_error(int error);

// Attribute bits of a directory entry.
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
  // The search's own state.
  void* directory = nullptr;
  std::string folder;
  std::string wildcard;
  uint8_t attributes = 0;
  // The local date and time of the last minute converted: the entries of one
  // directory are mostly written within a few minutes of each other, and the
  // local-time conversion costs more than the rest of the entry together.
  int64_t cached_minute = -1;
  uint16_t cached_date = 0;
  uint16_t cached_time = 0;
};

// Starts a search for a path whose last component may hold the wildcards
// '*' and '?', matched without regard to case. Returns an owned record for
// the first entry, or none. A search that cannot read the directory sets
// file_error(); one that merely finds nothing leaves it alone, so a caller
// that must tell the two apart clears it first.
FindRecord* find_first(const std::string& pattern, uint8_t attributes);
// 0 when the record now describes the next entry; -1 at the end or for none
// (with file_error() set when the directory could not be read on).
int find_next(FindRecord* record);
// Releases the record; nothing for none.
void find_close(FindRecord* record);

// ---- listings by name -----------------------------------------------------
//
// A directory search (above) stats every entry it returns, which in a
// directory of many files costs several times the listing itself. These
// read the names alone; a caller stats only the entries whose size or type
// it needs.

// What a listed entry is, as far as the directory itself records it.
enum class EntryKind : uint8_t {
  FILE,       // a regular file
  DIRECTORY,
  OTHER,      // a device, pipe or socket
  UNKNOWN,    // not recorded, or a symbolic link: a stat of it tells
};

struct ListedName {
  const char* name;  // without its directory; valid during the visit only
  EntryKind kind;
  int directory;     // the listing's own descriptor, for listed_status
};

// Calls visit for every name of the directory but "." and "..", hidden ones
// included, in the directory's own order. 0, or -1 when the directory cannot
// be opened or read (file_error() tells why).
int list_names(const std::string& directory,
               const std::function<void(const ListedName&)>& visit);

// Stats a listed entry during its visit (relative to its directory, which
// is cheaper than a walk of the whole path), following a symbolic link:
// 0 with its kind (FILE, DIRECTORY or OTHER) and size, or -1 (gone, say).
int listed_status(const ListedName& entry, EntryKind& kind, uint64_t& size);
// The same for a path.
int entry_status(const std::string& path, EntryKind& kind, uint64_t& size);

// 1 when the directory holds an entry of exactly this name, whatever it is
// (a dangling symbolic link too): the name cannot be linked to. Else 0.
int entry_exists(const std::string& path);

// 1 when a regular, visible file matches the path, else 0.
int file_exists(const std::string& path);
// What stands under a path, its last component matched without regard to
// case: ENTRY_NONE, ENTRY_REGULAR, ENTRY_DIRECTORY or ENTRY_OTHER (a FIFO, a
// device...); -1 when that cannot be told (file_error() says why).
constexpr int ENTRY_NONE = 0;
constexpr int ENTRY_REGULAR = 1;
constexpr int ENTRY_DIRECTORY = 2;
constexpr int ENTRY_OTHER = 3;
int entry_kind(const std::string& path);

// 1 when the path names an existing directory (or "/"), else 0 (and
// file_error() says why: ENOENT, ENOTDIR, EACCES...).
int directory_exists(const std::string& path);

// When the path does not exist, the one entry of its directory whose name
// matches its last component without regard to case; otherwise the path.
std::string resolve_name_nocase(const std::string& path);

constexpr char PATH_SEPARATOR = '/';

// Appends c unless the text is empty or already ends with it.
std::string& add_trailing(std::string& text, char c);
// Removes a final c.
std::string& strip_trailing(std::string& text, char c);

// Locks byte 0 (length 1) of the file with an open-file-description lock, so
// that other processes locking the same byte with fcntl or lockf are kept out
// and closing another descriptor of the same file does not drop it. Waits up
// to wait_ms milliseconds for another holder; 1 when locked, 0 when refused.
// With `shared`, a read lock instead: a descriptor opened only for reading
// can take it, and it keeps writers out but lets other shared holders in.
int lock_byte_zero(FileHandle file, int wait_ms, bool shared = false);
// Drops the lock of lock_byte_zero.
void unlock_byte_zero(FileHandle file);

}  // namespace quillet

#endif  // QUILLET_MSGBASE_FILE_SERVICES_H_
