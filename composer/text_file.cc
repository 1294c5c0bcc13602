#include "composer/text_file.h"

#include <cstdint>
#include <memory>
#include <new>

#include "msgbase/file_services.h"

namespace quillet {

namespace {

constexpr size_t PIECE_SIZE = 64 * 1024;

}  // namespace

FileRead read_file_pieces(const std::string& path, PieceConsumer consume,
                          void* context) {
  const FileHandle file = file_open(resolve_name_nocase(path), FILE_READ);
  if (file == NO_FILE) return FileRead::CANNOT_OPEN;
  const FileRead result = read_handle_pieces(file, consume, context);
  file_close(file);
  return result;
}

FileRead read_handle_pieces(FileHandle file, PieceConsumer consume,
                            void* context) {
  std::unique_ptr<char[]> piece(new (std::nothrow) char[PIECE_SIZE]);
  if (!piece) return FileRead::NO_MEMORY;
  for (;;) {
    const int64_t count = far_read(file, piece.get(), PIECE_SIZE);
    if (count < 0) {
      // A directory opens on POSIX but cannot be read: for the user it is
      // a file that cannot be opened.
      return FileRead::CANNOT_OPEN;
    }
    if (count == 0) return FileRead::OK;
    if (!consume(context, piece.get(), static_cast<size_t>(count))) {
      return FileRead::STOPPED;
    }
  }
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
