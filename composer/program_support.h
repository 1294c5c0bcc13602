// Running the built `quillet` program from a test, as a user or a batch file
// runs it: in a directory of the test's own, with its output captured.
// QUILLET_PROGRAM is the program's path, given by the build.
#ifndef QUILLET_COMPOSER_PROGRAM_SUPPORT_H_
#define QUILLET_COMPOSER_PROGRAM_SUPPORT_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/test_support.h"

namespace quillet::testing {

// Starts the program in directory `cwd` with the elements given; its output
// is caught in files there (standard output, unless `options` sends it
// elsewhere). `options` may also give its input and environment.
inline ProgramRun run_quillet(const std::string& cwd,
                              const std::vector<std::string>& args,
                              ProgramOptions options = {}) {
  options.directory = cwd;
  ProgramRun run = run_captured(QUILLET_PROGRAM, args, cwd, options);
  EXPECT_EQ(run.signal, 0) << "the program was killed";
  EXPECT_NE(run.status, -1) << "the program did not exit";
  return run;
}

}  // namespace quillet::testing

#endif  // QUILLET_COMPOSER_PROGRAM_SUPPORT_H_
