// Helpers every directory's tests need: a private temporary directory per
// test, whole files read and written, and a program run with its exit
// status and both output streams captured. The directories' own support
// headers build on these and keep what only their tests need.
#ifndef QUILLET_TESTING_TEST_SUPPORT_H_
#define QUILLET_TESTING_TEST_SUPPORT_H_

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace quillet::testing {

// A fresh directory per test, so that tests run in parallel never meet,
// removed with everything in it afterwards.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "quillet") {
    std::string pattern = ::testing::TempDir() + "/" + prefix + "_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
    EXPECT_FALSE(path_.empty()) << "mkdtemp failed for " << pattern;
  }
  ~TempDir() {
    if (path_.empty()) return;
    namespace fs = std::filesystem;
    // Give back every permission a test took away, so that all of it goes.
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add,
                      ignored);
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add,
                    ignored);
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Writes a file of that name into the directory; its full path.
  std::string write(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
};

// Every program a test starts (and the library's serial generator in the
// test itself) keeps its MSGID serials in a file of the test process's own,
// never in the serial file of the user running the tests. The file exists
// from the start and may be written by anyone, so that a program run as the
// user nobody can use it too.
class SerialFileForTests {
 public:
  SerialFileForTests() {
    std::string pattern = ::testing::TempDir() + "/quillet_serial_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) return;
    directory_ = buffer.data();
    chmod(directory_.c_str(), 0755);
    file_ = directory_ + "/msgid-serial";
    const int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fchmod(fd, 0666);
      close(fd);
    }
    setenv("QUILLET_SERIAL_FILE", file_.c_str(), 1);
  }
  ~SerialFileForTests() {
    // Only the process that made it removes it: children forked by the
    // tests inherit this object, and some of them end through exit().
    if (directory_.empty() || getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  SerialFileForTests(const SerialFileForTests&) = delete;
  SerialFileForTests& operator=(const SerialFileForTests&) = delete;

 private:
  pid_t owner_ = getpid();
  std::string directory_;
  std::string file_;
};
inline SerialFileForTests serial_file_for_tests;

// The whole file; "" when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// Replaces the file's contents with `bytes`; a failure fails the test.
inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

inline std::string TempDir::write(const std::string& name,
                                  const std::string& bytes) const {
  const std::string full = file(name);
  write_file(full, bytes);
  return full;
}

// Names each case of a parameterized test after the `name` member of its
// parameter, so that a failure says which case it was.
struct CaseName {
  template <typename Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return std::string(info.param.name);
  }
};

// How a child process ended.
struct ChildExit {
  int status = -1;  // exit status, or -1 when the child did not exit
  int signal = 0;   // the signal that ended it, or 0
};

// Waits for the child `pid` (a failure to wait fails the test).
inline ChildExit wait_for_child(pid_t pid) {
  ChildExit end;
  int wait_status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &wait_status, 0);
  } while (waited < 0 && errno == EINTR);
  EXPECT_EQ(waited, pid) << "cannot wait for child " << pid;
  if (waited != pid) return end;
  if (WIFEXITED(wait_status)) end.status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) end.signal = WTERMSIG(wait_status);
  return end;
}

struct ChildOptions {
  // RLIMIT_FSIZE of the child. SIGXFSZ is ignored there, so that a write
  // past the limit fails with EFBIG, as on a full disk.
  rlim_t file_size_limit = RLIM_INFINITY;
  // A child still running after this many seconds is ended by SIGALRM, so
  // that a hang fails the test instead of stopping the run (0: never).
  unsigned watchdog_seconds = 0;
};

// Runs `body` (returning the exit status) in a child process of its own and
// waits for it: for work that must meet limits, locks or crashes that the
// test process itself must not.
template <typename Body>
ChildExit run_in_child(Body body, const ChildOptions& options = {}) {
  const pid_t child = fork();
  if (child == 0) {
    if (options.file_size_limit != RLIM_INFINITY) {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {options.file_size_limit, options.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.watchdog_seconds != 0) alarm(options.watchdog_seconds);
    _exit(body());
  }
  EXPECT_GT(child, 0) << "cannot fork";
  if (child <= 0) return ChildExit{};
  return wait_for_child(child);
}

struct ProgramRun {
  int status = -1;  // exit status, or -1 when the program did not exit
  int signal = 0;   // the signal that ended it, or 0
  std::string out;
  std::string err;
};

struct ProgramOptions {
  std::string directory;    // working directory of the program, "" = ours
  bool null_input = false;  // standard input from /dev/null instead of ours
  std::string input_file;   // standard input from this file, "" = ours
  // A file for standard output in place of the capture (/dev/full, say);
  // `out` then stays empty.
  std::string standard_output;
  // Run as the user nobody when the tests run as root, whom file
  // permissions do not stop; status CANNOT_BECOME_NOBODY when that fails.
  bool unprivileged = false;
  // Changes to the program's environment: "NAME=VALUE" sets a variable,
  // "NAME" removes it. Unless they name QUILLET_SERIAL_FILE, the program
  // keeps its MSGID serials in the scratch directory (run as nobody, in the
  // test process's serial file, which anyone may write), so that no test
  // touches the serial file of the user running the tests.
  std::vector<std::string> environment;
  // The largest file the program may write (RLIMIT_FSIZE), 0 for no limit:
  // a write past it fails with EFBIG, as on a full disk, once the program
  // ignores SIGXFSZ.
  rlim_t file_size_limit = 0;
};

constexpr int CANNOT_BECOME_NOBODY = 126;

// The MSGID serial file a program run by run_captured uses.
inline std::string scratch_serial_file(const std::string& scratch_dir) {
  return scratch_dir + "/.msgid-serial";
}

// Runs `program` with the arguments given and waits for it. Its standard
// output and error go through two files in `scratch_dir`, which are removed
// again, so that a program writing much never blocks on a pipe.
inline ProgramRun run_captured(const std::string& program,
                               const std::vector<std::string>& args,
                               const std::string& scratch_dir,
                               const ProgramOptions& options = {}) {
  const std::string out_path = scratch_dir + "/.stdout";
  const std::string err_path = scratch_dir + "/.stderr";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::string serial_file = scratch_serial_file(scratch_dir);
  std::vector<std::string> names;  // of the variables to set, with values
  std::vector<std::string> values;
  for (const std::string& change : options.environment) {
    const size_t equals = change.find('=');
    names.push_back(change.substr(0, equals));
    values.push_back(equals == std::string::npos ? std::string()
                                                 : change.substr(equals + 1));
  }
  const std::string input = options.null_input ? std::string("/dev/null")
                                               : options.input_file;

  ProgramRun run;
  const pid_t child = fork();
  if (child == 0) {
    const std::string& out_to = options.standard_output.empty()
                                    ? out_path
                                    : options.standard_output;
    const int out = open(out_to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) _exit(127);
    if (!input.empty()) {
      const int in = open(input.c_str(), O_RDONLY);
      if (in < 0) _exit(127);
      dup2(in, 0);
    }
    if (!options.unprivileged) {
      setenv("QUILLET_SERIAL_FILE", serial_file.c_str(), 1);
    }
    for (size_t i = 0; i < names.size(); ++i) {
      if (options.environment[i].find('=') == std::string::npos) {
        unsetenv(names[i].c_str());
      } else {
        setenv(names[i].c_str(), values[i].c_str(), 1);
      }
    }
    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0)
      _exit(127);
    if (options.file_size_limit != 0) {
      const struct rlimit limit = {options.file_size_limit,
                                   options.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    dup2(out, 1);
    dup2(err, 2);
    const uid_t nobody = 65534;
    if (options.unprivileged && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 ||
         setuid(nobody) != 0))
      _exit(CANNOT_BECOME_NOBODY);
    execv(argv[0], argv.data());
    _exit(127);
  }
  EXPECT_GT(child, 0) << "cannot start " << program;
  if (child <= 0) return run;
  const ChildExit end = wait_for_child(child);
  run.status = end.status;
  run.signal = end.signal;
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return run;
}

}  // namespace quillet::testing

#endif  // QUILLET_TESTING_TEST_SUPPORT_H_
