// Bad input in front of the `quillet` program: contents and configuration
// files that are directories, FIFOs or devices, empty, unreadable or hold
// NUL bytes, areas
// that are read-only, are files, or are damaged. Each run must end with its
// error message and status 1, and leave every file of the area as it was.
//
// The tests run as root, which file permissions do not stop; the cases that
// need a permission to bite run the program as the user nobody then.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "fuzz/robust_test_support.h"
#include "msgbase/coding.h"
#include "msgbase/msgbase.h"

namespace quillet::robust {
namespace {

struct Prepared {
  std::vector<std::string> args;
  std::string watched;   // directory whose files must not change
  std::string expected;  // the whole output of the program
  bool unprivileged = false;
};

// A temporary tree that nobody may walk through: a *.MSG area with one
// message and a good contents file.
struct Scene {
  TempDir tmp;
  std::string area = tmp.file("area");
  std::string contents = tmp.file("good.txt");

  Scene() {
    chmod(tmp.path().c_str(), 0755);
    mkdir(area.c_str(), 0777);
    chmod(area.c_str(), 0777);
    write_file(contents, "Hello there.\n");
    chmod(contents.c_str(), 0644);
    RunResult r = run_program(post_command(area, false, contents, "first"));
    EXPECT_EQ(r.status, 0) << r.output;
  }

  std::vector<std::string> post(const std::string& contents_path) const {
    return post_command(area, false, contents_path, "bad input");
  }

  // A Squish area with two messages in tmp/sq, its files' path returned.
  std::string squish_area() const {
    const std::string dir = tmp.file("sq");
    mkdir(dir.c_str(), 0777);
    chmod(dir.c_str(), 0777);
    const std::string name = dir + "/area";
    make_squish_area(name);
    for (const char* subject : {"one", "two"}) {
      RunResult r = run_program(post_command(name, true, contents, subject));
      EXPECT_EQ(r.status, 0) << r.output;
    }
    return name;
  }
};

std::string cannot_open_config(const std::string& path,
                               const std::string& cause) {
  return "\a\aERROR: cannot open config file - " + path +
         " - for reading - " + cause + "\n";
}

std::string cannot_open_area(const std::string& name, int type,
                             const std::string& cause) {
  return "\a\a\nERROR: cannot open area - " + name + " (type " +
         std::to_string(type) + ") - " + cause + "\n";
}

struct BadInputCase {
  const char* name;
  std::function<Prepared(Scene&)> setup;
};

const BadInputCase CASES[] = {
    {"contents_is_a_directory",
     [](Scene& s) {
       const std::string dir = s.tmp.file("contents_dir");
       mkdir(dir.c_str(), 0777);
       return Prepared{s.post(dir), s.area,
                    "\a\a\nERROR: cannot open contents file - " + dir +
                        " - not a regular file\n"};
     }},
    // Neither blocks the run: not a FIFO without a writer, not a device
    // that never ends.
    {"contents_is_a_fifo",
     [](Scene& s) {
       const std::string fifo = s.tmp.file("fifo");
       mkfifo(fifo.c_str(), 0666);
       return Prepared{s.post(fifo), s.area,
                    "\a\a\nERROR: cannot open contents file - " + fifo +
                        " - not a regular file\n"};
     }},
    {"contents_is_a_device",
     [](Scene& s) {
       return Prepared{s.post("/dev/urandom"), s.area,
                    "\a\a\nERROR: cannot open contents file - /dev/urandom - "
                    "not a regular file\n"};
     }},
    {"config_is_a_device",
     [](Scene& s) {
       std::vector<std::string> args = s.post(s.contents);
       args.push_back("-X/dev/zero");
       return Prepared{args, s.area,
                       cannot_open_config("/dev/zero", "not a regular file")};
     }},
    {"contents_is_empty",
     [](Scene& s) {
       const std::string empty = s.tmp.file("empty.txt");
       write_file(empty, "");
       return Prepared{s.post(empty), s.area,
                    "\n\a\a\nERROR: more information needed. Message cannot "
                    "be created.\n"};
     }},
    {"contents_is_unreadable",
     [](Scene& s) {
       const std::string locked = s.tmp.file("locked.txt");
       write_file(locked, "Secret text.\n");
       chmod(locked.c_str(), 0);
       return Prepared{s.post(locked), s.area,
                    "\a\a\nERROR: cannot open contents file - " + locked +
                        " - Permission denied\n",
                    true};
     }},
    {"contents_holds_nul_bytes",
     [](Scene& s) {
       const std::string nul = s.tmp.file("nul.txt");
       write_file(nul, std::string("Text with\0a NUL.\n", 17));
       return Prepared{s.post(nul), s.area,
                    "\a\a\nERROR: contents file holds NUL bytes - " + nul +
                        "\n"};
     }},
    {"config_is_a_directory",
     [](Scene& s) {
       const std::string dir = s.tmp.file("config_dir");
       mkdir(dir.c_str(), 0777);
       std::vector<std::string> args = s.post(s.contents);
       args.push_back("-X" + dir);
       return Prepared{args, s.area,
                       cannot_open_config(dir, "not a regular file")};
     }},
    {"config_is_unreadable",
     [](Scene& s) {
       const std::string config = s.tmp.file("locked.cfg");
       write_file(config, "FROM Somebody\n");
       chmod(config.c_str(), 0);
       std::vector<std::string> args = s.post(s.contents);
       args.push_back("-X" + config);
       return Prepared{args, s.area,
                       cannot_open_config(config, "Permission denied"), true};
     }},
    {"area_is_read_only",
     [](Scene& s) {
       chmod(s.area.c_str(), 0555);
       return Prepared{s.post(s.contents), s.area,
                    "\a\a\nERROR: cannot write to output message in area " +
                        s.area + " - Permission denied\n",
                    true};
     }},
    {"area_is_a_file",
     [](Scene& s) {
       const std::string file = s.tmp.file("plain_file");
       write_file(file, "not a directory\n");
       return Prepared{post_command(file, false, s.contents, "x"), s.tmp.path(),
                    cannot_open_area(file, AREA_MSG | AREA_ECHO,
                                     "Not a directory")};
     }},
    {"squish_files_are_read_only",
     [](Scene& s) {
       const std::string name = s.squish_area();
       chmod((name + ".sqd").c_str(), 0444);
       chmod((name + ".sqi").c_str(), 0444);
       // The store opens such an area for reading, so that it can be
       // listed; the post fails when it comes to write.
       return Prepared{post_command(name, true, s.contents, "x"),
                    s.tmp.file("sq"),
                    std::string(WRITE_ERROR) + "Permission denied\n", true};
     }},
    {"squish_base_header_truncated",
     [](Scene& s) {
       const std::string name = s.squish_area();
       EXPECT_EQ(truncate((name + ".sqd").c_str(), 200), 0);
       return Prepared{post_command(name, true, s.contents, "x"),
                    s.tmp.file("sq"),
                    cannot_open_area(name, AREA_SQUISH,
                                     "the area's files are damaged")};
     }},
    {"squish_last_frame_without_id",
     [](Scene& s) {
       const std::string name = s.squish_area();
       // The new frame is linked behind the last one, whose header the post
       // must read first: it finds no frame id there.
       std::string data = read_file(name + ".sqd");
       EXPECT_GE(data.size(), 256u);
       if (data.size() < 256) return Prepared{};
       const uint32_t tail = get_u32(
           reinterpret_cast<const uint8_t*>(data.data()) + 108);
       EXPECT_LT(tail + 4, data.size());
       if (tail + 4 >= data.size()) return Prepared{};
       data.replace(tail, 4, "JUNK");
       write_file(name + ".sqd", data);
       return Prepared{post_command(name, true, s.contents, "x"),
                    s.tmp.file("sq"),
                    std::string(WRITE_ERROR) + "the area's files are damaged\n"};
     }},
};

class BadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInput, FailsWithItsMessageAndChangesNothing) {
  Scene scene;
  Prepared setup = GetParam().setup(scene);
  ASSERT_FALSE(setup.args.empty());
  const Snapshot before = snapshot(setup.watched);
  ASSERT_FALSE(before.empty());

  RunOptions options;
  options.unprivileged = setup.unprivileged;
  RunResult r = run_program(setup.args, options);
  if (setup.unprivileged && running_as_root() && r.status == CANNOT_START)
    GTEST_SKIP() << "running as root, and the program cannot be started as "
                    "the user nobody, whom permissions would stop";

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, setup.expected);
  EXPECT_EQ(changed_files(before, snapshot(setup.watched)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInput, ::testing::ValuesIn(CASES),
    testing::CaseName());

}  // namespace
}  // namespace quillet::robust
