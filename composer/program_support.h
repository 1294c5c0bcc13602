// Running the built `quillet` program from a test, as a user or a batch file
// runs it: in a directory of the test's own, with its output captured.
// QUILLET_PROGRAM is the program's path, given by the build.
#ifndef QUILLET_COMPOSER_PROGRAM_SUPPORT_H_
#define QUILLET_COMPOSER_PROGRAM_SUPPORT_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "composer/test_support.h"

namespace quillet::testing {

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Starts the program in directory `cwd` with the elements given.
inline ProgramRun run_quillet(const std::string& cwd,
                              const std::vector<std::string>& args) {
  const std::string out_path = cwd + "/.stdout";
  const std::string err_path = cwd + "/.stderr";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(QUILLET_PROGRAM));
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  ProgramRun run;
  const pid_t child = fork();
  if (child == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    dup2(out, 1);
    dup2(err, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  EXPECT_GT(child, 0);
  int wait_status = 0;
  EXPECT_EQ(waitpid(child, &wait_status, 0), child);
  EXPECT_TRUE(WIFEXITED(wait_status));
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  run.out = read_bytes(out_path);
  run.err = read_bytes(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return run;
}

}  // namespace quillet::testing

#endif  // QUILLET_COMPOSER_PROGRAM_SUPPORT_H_
