// cmake --install into a private prefix, then a program of its own builds
// against the installed library, once with find_package and once with
// pkg-config, and posts and reads a message with it.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tools/tool_test_support.h"

namespace quillet::testing {
namespace {

const std::string EXPECTED =
    "Installed Library|Reader|Built outside|MSGID: 1:2/3 00000001|"
    "Posted by a program of its own.\r\n";

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> result;
  for (std::string w; in >> w;) result.push_back(w);
  return result;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = dir_.file("prefix");
    RunResult r = run_program(
        QUILLET_CMAKE_COMMAND,
        {"--install", QUILLET_BINARY_DIR, "--prefix", prefix_}, dir_.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  std::string installed(const std::string& relative) const {
    return prefix_ + "/" + relative;
  }

  TempDir dir_;
  std::string prefix_;
};

TEST_F(InstallTest, PutsProgramsLibraryHeadersPackageAndManPagesInPlace) {
  const std::string lib = QUILLET_INSTALL_LIBDIR;
  for (const std::string& file :
       {std::string("bin/quillet"), std::string("bin/quillet-area"),
        lib + "/libquillet-msgbase.a",
        std::string("include/quillet/msgbase/msgbase.h"),
        std::string("include/quillet/msgbase/message_header.h"),
        lib + "/cmake/Quillet/QuilletConfig.cmake",
        lib + "/cmake/Quillet/QuilletConfigVersion.cmake",
        lib + "/pkgconfig/quillet-msgbase.pc",
        std::string("share/man/man1/quillet.1"),
        std::string("share/man/man1/quillet-area.1")}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(installed(file))) << file;
  }
  // The installed programs run from their new place.
  RunResult r = run_program(installed("bin/quillet-area"),
                            {"create", "--squish", dir_.file("area")},
                            dir_.path());
  EXPECT_EQ(r.status, 0) << r.err;
  r = run_program(installed("bin/quillet-area"), {"check", dir_.file("area")},
                  dir_.path());
  EXPECT_EQ(r.out, "ok\n");
}

TEST_F(InstallTest, AProgramBuildsWithFindPackageAndPostsAndReads) {
  const std::string build = dir_.file("build");
  RunResult r = run_program(
      QUILLET_CMAKE_COMMAND,
      {"-S", std::string(QUILLET_SOURCE_DIR) + "/tools/testdata/consumer", "-B",
       build, "-G", QUILLET_GENERATOR, "-DCMAKE_PREFIX_PATH=" + prefix_,
       std::string("-DCMAKE_CXX_COMPILER=") + QUILLET_CXX_COMPILER},
      dir_.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = run_program(QUILLET_CMAKE_COMMAND, {"--build", build}, dir_.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const std::string area = dir_.file("posted");
  r = run_program(build + "/consumer", {area}, dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, EXPECTED);
  // What it wrote is a sound area that the installed tool can read.
  r = run_program(installed("bin/quillet-area"), {"list", area}, dir_.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\tInstalled Library\tReader\tBuilt outside\t"),
            std::string::npos)
      << r.out;
}

TEST_F(InstallTest, AProgramBuildsWithPkgConfig) {
  const std::string pc_path =
      "PKG_CONFIG_PATH=" + installed(QUILLET_INSTALL_LIBDIR) + "/pkgconfig";
  RunResult flags = run_program(
      "/usr/bin/env", {pc_path, "pkg-config", "--cflags", "--libs",
                       "quillet-msgbase"},
      dir_.path());
  ASSERT_EQ(flags.status, 0) << flags.err;
  std::vector<std::string> args{
      std::string(QUILLET_SOURCE_DIR) + "/tools/testdata/consumer/consumer.cc",
      "-o", dir_.file("consumer")};
  for (const std::string& w : words(flags.out)) args.push_back(w);
  RunResult r = run_program(QUILLET_CXX_COMPILER, args, dir_.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = run_program(dir_.file("consumer"), {dir_.file("posted")}, dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, EXPECTED);
}

}  // namespace
}  // namespace quillet::testing
