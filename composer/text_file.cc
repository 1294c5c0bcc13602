#include "composer/text_file.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "msgbase/file_services.h"

namespace quillet {

namespace {

constexpr size_t PIECE_SIZE = 64 * 1024;

// A piece comes back short only once a read found nothing more (far_read
// reads on until the piece is full or the file says it has no more). For a
// regular file that is its end, and asking again would only hear it twice;
// a terminal may give more after an end of file, so any other file is read
// until a read finds nothing at all.
FileRead read_pieces(FileHandle file, PieceConsumer consume, void* context,
                     bool short_piece_ends) {
  std::unique_ptr<char[]> piece(new (std::nothrow) char[PIECE_SIZE]);
  if (!piece) return FileRead::NO_MEMORY;
  for (;;) {
    const int64_t count = far_read(file, piece.get(), PIECE_SIZE);
    if (count < 0) return FileRead::CANNOT_OPEN;
    if (count == 0) return FileRead::OK;
    if (!consume(context, piece.get(), static_cast<size_t>(count))) {
      return FileRead::STOPPED;
    }
    if (short_piece_ends && static_cast<size_t>(count) < PIECE_SIZE) {
      return FileRead::OK;
    }
  }
}

}  // namespace

FileRead read_file_pieces(const std::string& path, PieceConsumer consume,
                          void* context) {
  // Only a regular file is read: /dev/zero or /dev/urandom would never end,
  // and a FIFO would keep the run waiting for a writer.
  bool not_regular = false;
  const FileHandle file =
      open_regular_file(resolve_name_nocase(path), not_regular);
  if (not_regular) return FileRead::NOT_REGULAR;
  if (file == NO_FILE) return FileRead::CANNOT_OPEN;
  return read_regular_pieces(file, consume, context);
}

FileRead read_regular_pieces(FileHandle file, PieceConsumer consume,
                             void* context) {
  const FileRead result = read_pieces(file, consume, context, true);
  const int cause = file_error();
  file_close(file);  // only read: nothing to commit, nothing to fail
  set_file_error(cause);
  return result;
}

FileRead read_handle_pieces(FileHandle file, PieceConsumer consume,
                            void* context) {
  return read_pieces(file, consume, context, false);
}

std::string read_failure_cause(FileRead result) {
  if (result == FileRead::NOT_REGULAR) return "not a regular file";
  const int error = file_error();
  return error != 0 ? std::strerror(error) : "cannot be read";
}

std::vector<std::string> split_lines(const std::string& bytes) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < bytes.size()) {
    const size_t line_feed = bytes.find('\n', start);
    const size_t end =
        line_feed == std::string::npos ? bytes.size() : line_feed;
    size_t length = end - start;
    if (line_feed != std::string::npos && length > 0 && bytes[end - 1] == '\r')
      --length;
    lines.emplace_back(bytes, start, length);
    start = line_feed == std::string::npos ? bytes.size() : line_feed + 1;
  }
  return lines;
}

}  // namespace quillet
