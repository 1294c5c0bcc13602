// Helpers for the robustness tests that run the built programs: running
// `quillet` (optionally under a file-size limit, or in the background to be
// killed), snapshots of an area's files, and the
// soundness check of an area, by `quillet-area check` when that program is
// built and by reading every message through the interface otherwise.
//
// The tests live beside the code they test (msgstore/, squish/, composer/);
// this header is shared by them and kept with the fuzz targets, the other
// half of the robustness work.
#ifndef QUILLET_FUZZ_ROBUST_TEST_SUPPORT_H_
#define QUILLET_FUZZ_ROBUST_TEST_SUPPORT_H_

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
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "msgbase/dates.h"
#include "msgbase/message_header.h"
#include "msgbase/msgbase.h"
#include "msgstore/msg_format.h"
#include "testing/area_lock.h"
#include "testing/test_support.h"

namespace quillet::robust {

namespace fs = std::filesystem;

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// ---- the programs ---------------------------------------------------------

inline std::string quillet_program() {
  return std::string(QUILLET_BINARY_DIR) + "/composer/quillet";
}

// The area tool, when it is part of this build.
inline std::optional<std::string> area_tool() {
  std::string path = std::string(QUILLET_BINARY_DIR) + "/tools/quillet-area";
  if (access(path.c_str(), X_OK) == 0) return path;
  return std::nullopt;
}

struct RunOptions {
  rlim_t file_size_limit = RLIM_INFINITY;  // RLIMIT_FSIZE of the child
  std::string directory;                   // working directory, "" = ours
  // Run as the unprivileged user `nobody` when the tests run as root, whose
  // reads and writes file permissions would not stop.
  bool unprivileged = false;
};

constexpr uid_t NOBODY = 65534;

inline bool running_as_root() { return geteuid() == 0; }

// Exit status of a child that could not become nobody or start the program.
constexpr int CANNOT_START = 127;

struct Child {
  pid_t pid = -1;
  int output = -1;  // read end of the child's standard output
};

// Starts a program with its standard output on a pipe and standard error
// thrown away (the banner). SIGXFSZ is at its default in the child, as a
// shell leaves it: a program that did not ignore it would die at the first
// write past the file-size limit.
inline Child start_program(const std::vector<std::string>& args,
                           const RunOptions& options = {}) {
  Child child;
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return child;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_ends[1], 1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    signal(SIGXFSZ, SIG_DFL);
    if (options.file_size_limit != RLIM_INFINITY) {
      struct rlimit limit;
      limit.rlim_cur = options.file_size_limit;
      limit.rlim_max = options.file_size_limit;
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0)
      _exit(CANNOT_START);
    if (options.unprivileged && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 ||
         setuid(NOBODY) != 0))
      _exit(CANNOT_START);
    execv(argv[0], argv.data());
    _exit(CANNOT_START);
  }
  close(pipe_ends[1]);
  if (pid < 0) {
    close(pipe_ends[0]);
    return child;
  }
  child.pid = pid;
  child.output = pipe_ends[0];
  return child;
}

struct RunResult {
  int status = -1;  // exit status, or -1 when the program did not exit
  int signal = 0;   // the signal that ended it, or 0
  std::string output;
};

// Reads the child's output to its end and waits for it.
inline RunResult finish_program(Child& child) {
  RunResult result;
  if (child.pid < 0) return result;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(child.output, buffer, sizeof buffer);
    if (n > 0) {
      result.output.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(child.output);
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  child.pid = -1;
  return result;
}

inline RunResult run_program(const std::vector<std::string>& args,
                             const RunOptions& options = {}) {
  Child child = start_program(args, options);
  return finish_program(child);
}

// The three stores, for the helpers that serve them all.
enum class Store { MSG, SQUISH, JAM };

inline Store store_of(bool squish) { return squish ? Store::SQUISH : Store::MSG; }

// The type bits area_open takes for the store.
inline uint16_t area_type(Store store) {
  switch (store) {
    case Store::SQUISH: return AREA_SQUISH;
    case Store::JAM: return AREA_JAM;
    case Store::MSG: break;
  }
  return AREA_MSG;
}

// The option of quillet-area that names the store.
inline const char* store_option(Store store) {
  switch (store) {
    case Store::SQUISH: return "--squish";
    case Store::JAM: return "--jam";
    case Store::MSG: break;
  }
  return "--msg";
}

// The composer with the usual sender and receiver and a contents file.
inline std::vector<std::string> post_command(const std::string& area,
                                             Store store,
                                             const std::string& contents,
                                             const std::string& subject) {
  // F, T, J and O take the next element as their value.
  std::vector<std::string> args{quillet_program(), "-D" + area,
                                "-C" + contents,   "-F",
                                "Robust Tester",   "-T",
                                "All",             "-J",
                                subject,           "-S2:250/10",
                                "-R2:250/20",      "-O",
                                "Robustness"};
  if (store == Store::SQUISH) args.push_back("-$");
  if (store == Store::JAM) args.push_back("--jam");
  return args;
}

inline std::vector<std::string> post_command(const std::string& area,
                                             bool squish,
                                             const std::string& contents,
                                             const std::string& subject) {
  return post_command(area, store_of(squish), contents, subject);
}

// ---- areas and contents ---------------------------------------------------

// The program's error when a message cannot be written, as it prints it,
// up to the cause that follows on the same line.
constexpr char WRITE_ERROR[] = "\a\a\nERROR: in writing message. - ";

// Opens a new Squish area through the interface, with the default zone the
// posts use; nullptr when it cannot be made.
inline AreaHandle* create_squish_area(const std::string& name) {
  ApiSettings settings;
  settings.default_zone = 2;
  api_open(settings);
  return area_open(name.c_str(), AREA_CREATE, AREA_SQUISH);
}

// A new, empty Squish area for the programs to post into; false (the test
// failed) when it cannot be made.
inline bool make_squish_area(const std::string& name) {
  AreaHandle* made = create_squish_area(name);
  EXPECT_NE(made, nullptr) << "api_error " << api_error;
  if (made == nullptr) return false;
  made->operations->close_area(made);
  return true;
}

// A new, empty area of any kind: a directory for *.MSG, the two files for
// Squish, the four for JAM; false (the test failed) when it cannot be made.
inline bool make_area(const std::string& name, Store store) {
  if (store == Store::SQUISH) return make_squish_area(name);
  if (store == Store::JAM) {
    ApiSettings settings;
    settings.default_zone = 2;
    api_open(settings);
    AreaHandle* made = area_open(name.c_str(), AREA_CREATE, AREA_JAM);
    EXPECT_NE(made, nullptr) << "api_error " << api_error;
    if (made == nullptr) return false;
    made->operations->close_area(made);
    return true;
  }
  const bool made = mkdir(name.c_str(), 0777) == 0;
  EXPECT_TRUE(made) << "cannot make " << name << ": " << std::strerror(errno);
  return made;
}

inline bool make_area(const std::string& name, bool squish) {
  return make_area(name, store_of(squish));
}

// A contents file text of `lines` numbered lines, "Line <i> of <what>.".
inline std::string numbered_lines(size_t lines, const std::string& what) {
  std::string text;
  for (size_t i = 0; i < lines; ++i)
    text += "Line " + std::to_string(i) + " of " + what + ".\n";
  return text;
}

// The contents file of the crash tests, in tmp: a text of about 11 KB, long
// enough for a post to be killed in the middle of its writes.
inline std::string crash_contents(const TempDir& tmp) {
  return tmp.write("contents.txt",
                   numbered_lines(300, "the crash test's message"));
}

// Contents files of three sizes in tmp (3, 60 and 300 lines), for tests
// whose posts must be killed in short writes and in long ones.
inline std::vector<std::string> three_sizes_of_contents(const TempDir& tmp) {
  return {tmp.write("small.txt", numbered_lines(3, "a small message")),
          tmp.write("medium.txt", numbered_lines(60, "a medium message")),
          tmp.write("large.txt", numbered_lines(300, "a large message"))};
}

// Posts one message with each subject given through the program; false
// (the test failed) at the first post that fails.
inline bool post_messages(const std::string& area, Store store,
                          const std::string& contents,
                          const std::vector<std::string>& subjects) {
  for (const std::string& subject : subjects) {
    RunResult r = run_program(post_command(area, store, contents, subject));
    EXPECT_EQ(r.status, 0) << subject << ": " << r.output;
    if (r.status != 0) return false;
  }
  return true;
}

inline bool post_messages(const std::string& area, bool squish,
                          const std::string& contents,
                          const std::vector<std::string>& subjects) {
  return post_messages(area, store_of(squish), contents, subjects);
}

// ---- snapshots ------------------------------------------------------------

// Every regular file under dir (names relative to it), with its bytes.
using Snapshot = std::map<std::string, std::string>;

inline Snapshot snapshot(const std::string& dir) {
  Snapshot files;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(dir, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_regular_file(ignored))
      files[fs::relative(it->path(), dir).string()] =
          read_file(it->path().string());
  }
  return files;
}

// The files that differ between two snapshots, one line each ("" when none),
// so that a failure names them instead of printing whole files.
inline std::string changed_files(const Snapshot& before, const Snapshot& after) {
  std::string out;
  for (const auto& [name, bytes] : before) {
    auto it = after.find(name);
    if (it == after.end()) {
      out += name + ": removed\n";
    } else if (it->second != bytes) {
      size_t at = 0;
      while (at < bytes.size() && at < it->second.size() &&
             bytes[at] == it->second[at])
        ++at;
      out += name + ": " + std::to_string(bytes.size()) + " -> " +
             std::to_string(it->second.size()) +
             " bytes, first difference at byte " + std::to_string(at) + "\n";
    }
  }
  for (const auto& [name, bytes] : after)
    if (before.find(name) == before.end())
      out += name + ": new, " + std::to_string(bytes.size()) + " bytes\n";
  return out;
}

// ---- reading an area back -------------------------------------------------

struct StoredMessage {
  uint32_t number = 0;
  MessageHeader header;
  std::string text;
  std::string control;
};

// Every message of an area, read through the operation table; nullopt with
// a reason in *problem when the area or a message cannot be read.
inline std::optional<std::vector<StoredMessage>> read_area(
    const std::string& name, Store store, std::string* problem) {
  ApiSettings settings;
  settings.default_zone = 2;
  api_open(settings);
  const bool squish = store == Store::SQUISH;
  AreaHandle* area =
      area_open(name.c_str(), AREA_OPEN_EXISTING, area_type(store));
  if (area == nullptr) {
    *problem = "area does not open: api_error " + std::to_string(api_error);
    return std::nullopt;
  }
  AreaOperations* ops = area->operations;
  std::vector<StoredMessage> messages;
  std::vector<uint32_t> numbers;
  if (squish) {
    for (uint32_t n = 1; n <= area->message_count; ++n) numbers.push_back(n);
  } else {
    // In a *.MSG or JAM area a message's UID is its number; the numbers of
    // deleted messages are passed by.
    for (uint32_t n = ops->uid_to_number(area, 1, UID_NOT_BELOW); n != 0;
         n = ops->uid_to_number(area, n + 1, UID_NOT_BELOW)) {
      numbers.push_back(n);
      if (n >= MSG_HIGHEST_NUMBER) break;
    }
  }
  bool ok = true;
  for (uint32_t n : numbers) {
    MessageHandle* m = ops->open_message(area, OPEN_READ, n);
    if (m == nullptr) {
      *problem = "message " + std::to_string(n) +
                 " does not open: api_error " + std::to_string(api_error);
      ok = false;
      break;
    }
    StoredMessage s;
    s.number = n;
    uint32_t text_length = ops->get_text_length(m);
    uint32_t control_length = ops->get_control_length(m);
    // A *.MSG message whose control lines are not known yet answers -1.
    if (control_length == FAILED_32) control_length = 0;
    if (text_length == FAILED_32) text_length = 0;
    std::vector<char> text(std::max<uint32_t>(text_length, 1024) + 1);
    std::vector<char> control(std::max<uint32_t>(control_length, 1) + 1);
    uint32_t got =
        ops->read_message(m, &s.header, 0, static_cast<uint32_t>(text.size() - 1),
                          text.data(), static_cast<uint32_t>(control.size() - 1),
                          control.data());
    if (got == FAILED_32) {
      *problem = "message " + std::to_string(n) + " does not read";
      ops->close_message(m);
      ok = false;
      break;
    }
    s.text.assign(text.data(), got);
    s.control.assign(control.data(),
                     strnlen(control.data(), control.size() - 1));
    ops->close_message(m);
    messages.push_back(std::move(s));
  }
  ops->close_area(area);
  if (!ok) return std::nullopt;
  return messages;
}

inline std::optional<std::vector<StoredMessage>> read_area(
    const std::string& name, bool squish, std::string* problem) {
  return read_area(name, store_of(squish), problem);
}

// "" when the area is sound, else what is wrong with it. `quillet-area
// check` decides when it is built; otherwise every message must read.
inline std::string check_area(const std::string& name, Store store) {
  if (std::optional<std::string> tool = area_tool()) {
    RunResult r = run_program({*tool, "check", name, store_option(store)});
    if (r.status != 0 || r.output.find("ok") == std::string::npos)
      return "quillet-area check: status " + std::to_string(r.status) +
             ", output: " + r.output;
  }
  std::string problem;
  if (!read_area(name, store, &problem)) return problem;
  return "";
}

inline std::string check_area(const std::string& name, bool squish) {
  return check_area(name, store_of(squish));
}

// What the next writer does first: opens the area and takes its lock, which
// rolls back a journal a killed writer left and settles the files; "" when
// that works, else what failed.
inline std::string open_as_writer(const std::string& name, Store store) {
  return testing::open_as_writer(name, area_type(store));
}

inline std::string field(const char* text, size_t size) {
  return std::string(text, strnlen(text, size));
}

// The text each contents file is stored as by the program, learnt from a
// post of each into a new area of the store at `scratch`; empty (the test
// failed) when that cannot be done.
inline std::vector<std::string> stored_texts(
    const std::string& scratch, Store store,
    const std::vector<std::string>& contents) {
  std::vector<std::string> texts;
  if (!make_area(scratch, store)) return texts;
  for (const std::string& c : contents) {
    if (!post_messages(scratch, store, c, {"reference"})) return texts;
  }
  std::string problem;
  auto messages = read_area(scratch, store, &problem);
  EXPECT_TRUE(messages && messages->size() == contents.size()) << problem;
  if (!messages || messages->size() != contents.size()) return texts;
  for (const StoredMessage& m : *messages) texts.push_back(m.text);
  return texts;
}

// ---- crashing posts -------------------------------------------------------

// Posts what `quillet` would post with post_command (the contents file's
// lines ended by CR, a tear and an origin line, a MSGID), through the
// library in this process; 0, or the step that failed.
inline int post_through_library(const std::string& name, bool squish,
                                const std::string& contents,
                                const std::string& subject) {
  ApiSettings settings;
  settings.default_zone = 2;
  api_open(settings);
  AreaHandle* area = area_open(name.c_str(), AREA_OPEN_EXISTING,
                               squish ? AREA_SQUISH : AREA_MSG);
  if (area == nullptr) return 1;
  MessageHeader header;
  copy_header_field(header.from, sizeof header.from, "Robust Tester");
  copy_header_field(header.to, sizeof header.to, "All");
  copy_header_field(header.subject, sizeof header.subject, subject.c_str());
  header.origin = NodeAddress{2, 250, 10, 0};
  header.destination = NodeAddress{2, 250, 20, 0};
  header.attributes = ATTR_LOCAL;
  current_stamp(header.date_written);
  header.date_arrived = header.date_written;
  std::string text = read_file(contents);
  for (char& c : text) {
    if (c == '\n') c = '\r';
  }
  text += "\r--- Quillet v2.3\r * Origin: Robustness (2:250/10.0)\r";
  const char control[] = "\x01MSGID: 2:250/10.0 6b27b82e";
  AreaOperations* ops = area->operations;
  MessageHandle* message = ops->open_message(area, OPEN_CREATE, 0);
  int result = 2;
  if (message != nullptr) {
    const auto length = static_cast<uint32_t>(text.size());
    result = ops->write_message(message, 0, &header, text.data(), length,
                                length, sizeof control, control) != 0
                 ? 3
                 : 0;
    if (ops->close_message(message) != 0 && result == 0) result = 4;
  }
  if (ops->close_area(area) != 0 && result == 0) result = 5;
  return result;
}

// Kills a post at a chosen byte: a file-size limit with SIGXFSZ at its
// default ends the process at the first write that goes past it, after the
// bytes below the limit have been written. (The post runs in a child of the
// test through the library: `quillet` itself ignores SIGXFSZ, so that such
// a write fails like one on a full disk.) Then checks what the crash left:
// the area sound, the earlier messages unchanged, and, after one more post,
// no half-made message of the dead post visible. Returns a description of
// what the dead post left visible before the next post ("" when nothing).
inline std::string crash_at_limit(const std::string& area, bool squish,
                                  const std::string& contents,
                                  rlim_t limit) {
  std::string problem;
  auto before = read_area(area, squish, &problem);
  EXPECT_TRUE(before) << problem;
  if (!before) return problem;

  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_DFL);
    struct rlimit rl = {limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
    _exit(post_through_library(area, squish, contents, "dead"));
  }
  EXPECT_GT(pid, 0) << "cannot fork";
  if (pid <= 0) return "no child";
  const testing::ChildExit dead = testing::wait_for_child(pid);
  EXPECT_EQ(dead.signal, SIGXFSZ) << "status " << dead.status;
  std::string left;
  if (auto now = read_area(area, squish, &problem)) {
    for (const StoredMessage& m : *now)
      if (field(m.header.subject, 72) == "dead")
        left = "message " + std::to_string(m.number) + " with " +
               std::to_string(m.text.size()) + " text bytes";
  } else {
    left = "an unreadable area: " + problem;
  }
  const std::string right_after = check_area(area, squish);

  RunResult next = run_program(post_command(area, squish, contents, "next"));
  EXPECT_EQ(next.status, 0) << next.output;
  EXPECT_EQ(check_area(area, squish), "")
      << "right after the crash: " << right_after;
  auto after = read_area(area, squish, &problem);
  EXPECT_TRUE(after) << problem;
  if (!after) return left;
  size_t earlier = 0, next_seen = 0;
  for (const StoredMessage& m : *after) {
    const std::string subject = field(m.header.subject, 72);
    EXPECT_NE(subject, "dead") << "the dead post's message " << m.number
                               << " (" << m.text.size()
                               << " text bytes) is still in the area";
    next_seen += subject == "next";
    for (const StoredMessage& b : *before)
      if (b.number == m.number && field(b.header.subject, 72) == subject &&
          b.text == m.text)
        ++earlier;
  }
  EXPECT_EQ(earlier, before->size()) << "an earlier message changed";
  EXPECT_EQ(next_seen, 1u);
  return left;
}

// ---- killing posts --------------------------------------------------------

struct CrashReport {
  int posts = 0;           // posts started
  int completed = 0;       // printed their success line
  int killed = 0;          // ended by the SIGKILL before finishing
  int unsound_after_kill = 0;  // the check failed right after a kill
  int healed = 0;          // of those, made sound again by the next post
  int half_made = 0;       // killed posts visible at the end with a cut text
  int whole_unreported = 0;  // killed posts visible at the end, whole
};

// Starts `kills` posts into the area one after another and SIGKILLs each at
// a random moment within its usual running time (measured first), so that
// the kills land everywhere from program start to the last write. After
// every post the area is checked; an unsound area must be healed by the next
// (unkilled) post. At the end every post that printed its success line must
// be in the area exactly once, with the whole text.
inline CrashReport run_crash_series(const std::string& area, bool squish,
                                    const std::string& contents, int kills,
                                    unsigned seed) {
  CrashReport report;
  // The text every post stores: that of a post run to its end.
  RunResult first = run_program(post_command(area, squish, contents, "whole"));
  EXPECT_EQ(first.status, 0) << first.output;
  std::string problem;
  auto reference = read_area(area, squish, &problem);
  EXPECT_TRUE(reference && !reference->empty()) << problem;
  if (!reference || reference->empty()) return report;
  const std::string whole_text = reference->back().text;

  // The usual running time of one post, to spread the kills over it.
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    RunResult r = run_program(post_command(area, squish, contents, "timing"));
    EXPECT_EQ(r.status, 0) << r.output;
  }
  const auto usual = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - started) / 3;

  std::mt19937 random(seed);
  std::uniform_int_distribution<long> delay(0, usual.count() * 12 / 10 + 1);
  std::map<std::string, bool> completed;  // subject -> printed success
  for (int i = 0; i < kills; ++i) {
    const std::string subject = "crash " + std::to_string(i);
    Child child = start_program(post_command(area, squish, contents, subject));
    // Never signal a pid that is not our child's: kill(-1) would reach
    // every process we may signal.
    if (child.pid <= 0) {
      ADD_FAILURE() << "cannot start " << subject;
      break;
    }
    ++report.posts;
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    kill(child.pid, SIGKILL);
    RunResult r = finish_program(child);
    const bool success = r.output.find(" => ") != std::string::npos;
    completed[subject] = success;
    if (success) {
      ++report.completed;
      // The kill may land after the line was printed, before the exit.
      if (r.signal == 0) {
        EXPECT_EQ(r.status, 0) << r.output;
      }
    } else if (r.signal == SIGKILL) {
      ++report.killed;
    } else {
      ADD_FAILURE() << subject << " failed without being killed: status "
                    << r.status << ", output: " << r.output;
    }
    std::string unsound = check_area(area, squish);
    if (!unsound.empty()) {
      ++report.unsound_after_kill;
      RunResult heal =
          run_program(post_command(area, squish, contents, "heal"));
      EXPECT_EQ(heal.status, 0) << "the post after a kill failed: "
                                << heal.output << " (" << unsound << ")";
      std::string still = check_area(area, squish);
      if (!still.empty()) {
        // Broken for good: later kills would tell nothing new.
        ADD_FAILURE() << "the post after the kill of " << subject
                      << " did not heal the area; right after the kill: "
                      << unsound << "; after the next post: " << still;
        break;
      }
      ++report.healed;
    }
  }

  auto messages = read_area(area, squish, &problem);
  EXPECT_TRUE(messages) << problem;
  if (!messages) return report;
  std::map<std::string, int> seen;
  for (const StoredMessage& m : *messages) {
    const std::string subject = field(m.header.subject, 72);
    auto it = completed.find(subject);
    if (it == completed.end()) continue;
    ++seen[subject];
    const bool whole = m.text == whole_text;
    if (it->second) {
      EXPECT_TRUE(whole) << subject << " printed its success line but its "
                         << "text is not whole (" << m.text.size() << " of "
                         << whole_text.size() << " bytes)";
    } else if (whole) {
      ++report.whole_unreported;
    } else {
      ++report.half_made;
    }
  }
  for (const auto& [subject, success] : completed) {
    if (success)
      EXPECT_EQ(seen[subject], 1) << subject << " printed its success line";
    else
      EXPECT_LE(seen[subject], 1) << subject << " is stored twice";
  }
  EXPECT_EQ(check_area(area, squish), "");
  return report;
}

// ---- killing programs at random moments -------------------------------------

// The number of programs a kill stress test kills: QUILLET_KILLS, or the
// suite's count.
inline int kills_to_run(int suite_count) {
  const char* text = std::getenv("QUILLET_KILLS");
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : suite_count;
}

// The usual running time of a program, in microseconds: the mean of
// `times` runs to their end, each of which must succeed.
inline long usual_running_time(const std::vector<std::string>& args,
                               int times = 3) {
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < times; ++i) {
    RunResult r = run_program(args);
    EXPECT_EQ(r.status, 0) << args[0] << " " << (args.size() > 1 ? args[1] : "")
                           << ": " << r.output;
  }
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - started)
          .count() /
      times);
}

// When a program is killed: at a moment drawn evenly from a window that
// starts at its start. The file work is the last part of a program's run,
// after its start; the window follows the programs' real running time
// (measured first, then widened or narrowed every ten runs), so that about
// a third of them run to their end and the rest die spread over what comes
// before.
class KillWindow {
 public:
  explicit KillWindow(long usual_microseconds)
      : window_(usual_microseconds * 12 / 10 + 1) {}

  long pick(std::mt19937& random) const {
    return std::uniform_int_distribution<long>(0, window_)(random);
  }
  // What the program killed at the last pick did: ran to its end or not.
  void ran(bool done) {
    recent_done_ += done ? 1 : 0;
    if (++runs_ % 10 == 0) {
      if (recent_done_ < 2) window_ = window_ * 5 / 4 + 1;
      if (recent_done_ > 5) window_ = window_ * 4 / 5 + 1;
      recent_done_ = 0;
    }
  }
  long window() const { return window_; }

 private:
  long window_;
  int recent_done_ = 0;
  int runs_ = 0;
};

// Starts the program, SIGKILLs it after `delay` microseconds (when it has
// not ended by then) and reads what it printed; nullopt when the program
// cannot be started.
inline std::optional<RunResult> run_and_kill(
    const std::vector<std::string>& args, long delay) {
  Child child = start_program(args);
  // Never signal a pid that is not our child's: kill(-1) would reach
  // every process we may signal.
  if (child.pid <= 0) return std::nullopt;
  std::this_thread::sleep_for(std::chrono::microseconds(delay));
  kill(child.pid, SIGKILL);
  return finish_program(child);
}

inline std::string describe(const CrashReport& r) {
  return std::to_string(r.posts) + " posts: " + std::to_string(r.completed) +
         " completed, " + std::to_string(r.killed) + " killed; area unsound " +
         "right after " + std::to_string(r.unsound_after_kill) +
         " kills, healed by the next post " + std::to_string(r.healed) +
         " times; killed posts left visible: " + std::to_string(r.half_made) +
         " with a cut text, " + std::to_string(r.whole_unreported) + " whole";
}

}  // namespace quillet::robust

#endif  // QUILLET_FUZZ_ROBUST_TEST_SUPPORT_H_
