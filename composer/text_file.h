// Reading the composer's own text files (contents and configuration)
// through the platform layer, and the line ends of DOS and Unix files.
#ifndef QUILLET_COMPOSER_TEXT_FILE_H_
#define QUILLET_COMPOSER_TEXT_FILE_H_

#include <cstddef>
#include <string>
#include <vector>

#include "msgbase/file_services.h"

namespace quillet {

enum class FileRead {
  OK,           // every byte was handed over
  CANNOT_OPEN,  // the file cannot be opened or read (file_error() says why)
  NOT_REGULAR,  // a directory, a FIFO or a device: never read as a file
  STOPPED,      // the consumer refused a piece
  NO_MEMORY,    // no room for the reading buffer
};

// The reason of a failed read, for the end of an error line: the system's
// text for file_error(), or "not a regular file".
std::string read_failure_cause(FileRead result);

// Receives the file's bytes in order; returns false to stop reading.
using PieceConsumer = bool (*)(void* context, const char* bytes, size_t count);

// Opens path, matching its last component without regard to case as DOS
// does, and hands the file's bytes to consume piece by piece, so that a
// large file is never held twice.
FileRead read_file_pieces(const std::string& path, PieceConsumer consume,
                          void* context);

// The same for a regular file opened with open_regular_file, which it
// closes.
FileRead read_regular_pieces(FileHandle file, PieceConsumer consume,
                             void* context);

// Hands the bytes of an open file (standard input, say) to consume piece by
// piece, to its end; the file stays open.
FileRead read_handle_pieces(FileHandle file, PieceConsumer consume,
                            void* context);

// Splits a file's bytes into lines. LF ends a line, and a CR directly
// before it belongs to the line end, so files from DOS and from Unix give
// the same lines; a last line without a line end is a line too.
std::vector<std::string> split_lines(const std::string& bytes);

}  // namespace quillet

#endif  // QUILLET_COMPOSER_TEXT_FILE_H_
