// The `quillet` program: one run composes and stores one message.
#include <cstdio>

#include "composer/composer.h"

int main(int argc, char** argv) {
  quillet::Composition composition;
  const int status = quillet::run_composer(composition, argc, argv);
  // The banner first, on standard error; then, on standard output, the
  // warnings, errors and the success line in the order they arose.
  std::fwrite(composition.error_output.data(), 1,
              composition.error_output.size(), stderr);
  std::fflush(stderr);
  std::fwrite(composition.output.data(), 1, composition.output.size(), stdout);
  std::fflush(stdout);
  return status;
}
