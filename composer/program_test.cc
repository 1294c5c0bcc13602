// Runs the built `quillet` program the way a user or a batch file does and
// checks what it prints, its exit status and what it stores.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "composer/test_support.h"

namespace quillet {
namespace {

using testing::read_bytes;
using testing::TempDir;

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

// Starts the program in directory `cwd` with the elements given.
Run run_quillet(const std::string& cwd, const std::vector<std::string>& args) {
  const std::string out_path = cwd + "/.stdout";
  const std::string err_path = cwd + "/.stderr";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(QUILLET_PROGRAM));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  Run run;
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

const char MORE_INFORMATION[] =
    "\n\a\a\nERROR: more information needed. Message cannot be created.\n";

TEST(Program, NoArgumentsShowsTheUsageScreen) {
  TempDir dir;
  const Run run = run_quillet(dir.path(), {});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "\nQuillet v2.3\n"
            "Written by the Quillet developers; free to use, copy and share.\n");
  EXPECT_EQ(run.out,
            "Syntax:\nQUILLET <args>\n"
            "Args:\t!          = Crash message flag\n"
            "\t$          = Squish base (default=*.MSG)\n"
            "\tC<path>    = Contents file\n"
            "\tD<path>    = Directory (default=current)\n"
            "\tF\"string\"  = From (default=Quillet v2.3)\n"
            "\tH          = Help\n"
            "\tK          = Kill message flag\n"
            "\tJ\"string\"  = subJect\n"
            "\tO\"string\"  = Origin line (default=Unknown)\n"
            " \tP          = Private message flag\n"
            "\tR<address> = Receiving node (zone:net/node.point)\n"
            "\tS<address> = Sending node (zone:net/node.point)\n"
            "\tT\"string\"  = TO (default=All)\n"
            "\tX<path>    = configuration file\n\n"
            "Retain quotes (\") on arguments that have them.\n"
            "EXAMPLE:\n"
            "  QUILLET -$ -F\"Ann Smith\" -S2:250/10.0 -Cc:\\mail\\notice.txt "
            "-Dc:\\mail\\local\n");
}

TEST(Program, HelpOptionShowsTheSameScreen) {
  TempDir dir;
  const Run none = run_quillet(dir.path(), {});
  const Run help = run_quillet(dir.path(), {"/h"});
  EXPECT_EQ(help.status, 1);
  EXPECT_EQ(help.out, none.out);
}

TEST(Program, MissingValue) {
  TempDir dir;
  const Run run = run_quillet(dir.path(), {"-K", "-j"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "\a\a\nERROR: missing value for option -j\n");
}

TEST(Program, MissingInformationAfterWarnings) {
  TempDir dir;
  const Run run = run_quillet(dir.path(), {"-Z", "hello", "-K"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, std::string("WARNING: unknown command - Z\n"
                                 "WARNING: unknown command - hello\n") +
                         MORE_INFORMATION);
}

TEST(Program, MalformedSenderStopsAtTheCheck) {
  TempDir dir;
  dir.write("note.txt", "hi\n");
  const Run run = run_quillet(dir.path(), {"-Cnote.txt", "-S250/10"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, MORE_INFORMATION);
}

TEST(Program, ConfigurationFileNames) {
  TempDir dir;
  // The default name is skipped silently only when nothing is there; the
  // run then stops for want of a contents file.
  const Run exact = run_quillet(dir.path(), {"-XQUILLET.CFG"});
  EXPECT_EQ(exact.status, 1);
  EXPECT_EQ(exact.out, MORE_INFORMATION);

  for (const char* name : {"other.cfg", "quillet.cfg", "./QUILLET.CFG"}) {
    SCOPED_TRACE(name);
    const Run run = run_quillet(dir.path(), {std::string("-X") + name});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, std::string("\a\aERROR: cannot open config file - ") +
                           name + " - for reading\n");
  }

  // A QUILLET.CFG that exists but cannot be read is an error too.
  ASSERT_EQ(mkdir(dir.file("QUILLET.CFG").c_str(), 0700), 0);
  const Run unreadable = run_quillet(dir.path(), {"-XQUILLET.CFG"});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.out,
            "\a\aERROR: cannot open config file - QUILLET.CFG - for reading\n");
}

TEST(Program, AreaThatCannotBeOpenedShowsItsType) {
  TempDir dir;
  dir.write("note.txt", "hi\n");
  const Run msg = run_quillet(dir.path(), {"-Cnote.txt", "-Dmissing"});
  EXPECT_EQ(msg.status, 1);
  EXPECT_EQ(msg.out, "\a\a\nERROR: cannot open area - missing (type 129)\n");
  const Run squish = run_quillet(dir.path(), {"-Cnote.txt", "-$", "-Dmissing"});
  EXPECT_EQ(squish.status, 1);
  EXPECT_EQ(squish.out, "\a\a\nERROR: cannot open area - missing (type 2)\n");
}

TEST(Program, ContentsErrors) {
  TempDir dir;
  dir.write("zero.txt", std::string("a\0b\n", 4));
  const Run missing = run_quillet(dir.path(), {"-Cabsent.txt"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "\a\aERROR: cannot find contents file - absent.txt\n");
  const Run nul = run_quillet(dir.path(), {"-Czero.txt"});
  EXPECT_EQ(nul.status, 1);
  EXPECT_EQ(nul.out, "\a\a\nERROR: contents file holds NUL bytes - zero.txt\n");
}

}  // namespace
}  // namespace quillet
