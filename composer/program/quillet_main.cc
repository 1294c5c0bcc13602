// The `quillet` program: one run composes and stores one message.
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "composer/composer.h"

namespace {

// Writes all of text to the stream and flushes it; the errno of the failure,
// or 0.
int put(const std::string& text, FILE* stream) {
  errno = 0;
  const size_t written = std::fwrite(text.data(), 1, text.size(), stream);
  if (std::fflush(stream) != 0 || written != text.size()) {
    return errno != 0 ? errno : EIO;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A file-size limit (RLIMIT_FSIZE) would otherwise kill the process at
  // the write that crosses it, in the middle of a message; ignored, the
  // write fails with EFBIG and the post fails like one on a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  quillet::Composition composition;
  int status = quillet::run_composer(composition, argc, argv);
  // The banner first, on standard error; then, on standard output, the
  // warnings, errors and the success line in the order they arose.
  put(composition.error_output, stderr);
  if (const int error = put(composition.output, stdout); error != 0) {
    // Status 0 promises that the success line was written. When standard
    // output fails, standard error gets the error and everything that was
    // meant for standard output, so that the number of a stored message is
    // not lost with it.
    const std::string lost = "\a\a\nERROR: cannot write to standard output - " +
                             std::string(std::strerror(error)) + "\n" +
                             composition.output;
    put(lost, stderr);
    status = 1;
  }
  return status;
}
