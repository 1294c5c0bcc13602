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

// One test, so that one install runs at a time: cmake --install writes its
// manifest into the build directory.
TEST(Install, ProgramsLibraryPackageAndManPagesServeAProgramOfItsOwn) {
  TempDir dir;
  const std::string prefix = dir.file("prefix");
  auto installed = [&prefix](const std::string& relative) {
    return prefix + "/" + relative;
  };
  ProgramRun r = run_program(
      QUILLET_CMAKE_COMMAND,
      {"--install", QUILLET_BINARY_DIR, "--prefix", prefix}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;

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
  r = run_program(installed("bin/quillet-area"),
                  {"create", "--squish", dir.file("area")}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  r = run_program(installed("bin/quillet-area"), {"check", dir.file("area")},
                  dir.path());
  EXPECT_EQ(r.out, "ok\n");

  // find_package(Quillet) and the target Quillet::msgbase.
  const std::string build = dir.file("build");
  r = run_program(
      QUILLET_CMAKE_COMMAND,
      {"-S", std::string(QUILLET_SOURCE_DIR) + "/tools/testdata/consumer", "-B",
       build, "-G", QUILLET_GENERATOR, "-DCMAKE_PREFIX_PATH=" + prefix,
       std::string("-DCMAKE_CXX_COMPILER=") + QUILLET_CXX_COMPILER},
      dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = run_program(QUILLET_CMAKE_COMMAND, {"--build", build}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string area = dir.file("posted");
  r = run_program(build + "/consumer", {area}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, EXPECTED);
  // What it wrote is a sound area that the installed tool reads.
  r = run_program(installed("bin/quillet-area"), {"list", area}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\tInstalled Library\tReader\tBuilt outside\t"),
            std::string::npos)
      << r.out;

  // pkg-config --cflags --libs quillet-msgbase.
  const std::string pc_path =
      "PKG_CONFIG_PATH=" + installed(lib) + "/pkgconfig";
  ProgramRun flags = run_program(
      "/usr/bin/env",
      {pc_path, "pkg-config", "--cflags", "--libs", "quillet-msgbase"},
      dir.path());
  ASSERT_EQ(flags.status, 0) << flags.err;
  std::vector<std::string> args{
      std::string(QUILLET_SOURCE_DIR) + "/tools/testdata/consumer/consumer.cc",
      "-o", dir.file("consumer")};
  for (const std::string& w : words(flags.out)) args.push_back(w);
  r = run_program(QUILLET_CXX_COMPILER, args, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = run_program(dir.file("consumer"), {dir.file("posted2")}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, EXPECTED);
}

}  // namespace
}  // namespace quillet::testing
