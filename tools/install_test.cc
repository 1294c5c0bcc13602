// cmake --install into a private prefix, then what a packager and a
// programmer see there: the files, the interface headers alone, the shared
// library's name and exports (when the build makes one), and programs of
// their own built against the installed library with find_package and with
// pkg-config, as C++20 and as C++23, that post and read a message with it,
// through the sixteen-slot interface and through the modern API.
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/tool_test_support.h"

namespace quillet::testing {
namespace {

namespace fs = std::filesystem;

const std::string EXPECTED =
    "Installed Library|Reader|Built outside|MSGID: 1:2/3 00000001|"
    "Posted by a program of its own.\r\n";

const std::string LIB = QUILLET_INSTALL_LIBDIR;
constexpr bool SHARED = QUILLET_SHARED_LIBRARY;

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> result;
  for (std::string w; in >> w;) result.push_back(w);
  return result;
}

class Installed {
 public:
  explicit Installed(const TempDir& dir)
      : dir_(dir), prefix_(dir.file("prefix")) {}

  std::string path(const std::string& relative) const {
    return prefix_ + "/" + relative;
  }
  const std::string& prefix() const { return prefix_; }
  std::string include_dir() const { return path("include/quillet"); }

  // Runs a program of the machine (found on PATH), in the test's directory.
  ProgramRun tool(const std::vector<std::string>& args) const {
    return run_program("/usr/bin/env", args, dir_.path());
  }

  // The installed headers, as "msgbase/name.h" and "platform/name.h".
  std::vector<std::string> headers() const {
    std::vector<std::string> names;
    for (const std::string folder : {"msgbase", "platform"}) {
      if (!fs::exists(include_dir() + "/" + folder)) continue;
      for (const auto& entry :
           fs::directory_iterator(include_dir() + "/" + folder)) {
        names.push_back(folder + "/" + entry.path().filename().string());
      }
    }
    return names;
  }

  // The environment a program built against the installed library runs in.
  std::string library_path() const { return "LD_LIBRARY_PATH=" + path(LIB); }

 private:
  const TempDir& dir_;
  std::string prefix_;
};

// The standard option for C++23 that the compiler knows: clang before 17
// calls it c++2b.
std::string cxx23_option(const Installed& installed) {
  ProgramRun r = installed.tool({QUILLET_CXX_COMPILER, "-std=c++23",
                                 "-fsyntax-only", "-x", "c++", "/dev/null"});
  return r.status == 0 ? "-std=c++23" : "-std=c++2b";
}

void expect_files(const Installed& installed) {
  std::vector<std::string> files{
      "bin/quillet",
      "bin/quillet-area",
      "include/quillet/msgbase/msgbase.h",
      "include/quillet/msgbase/area.h",
      "include/quillet/platform/status.h",
      "include/quillet/msgbase/message_header.h",
      "include/quillet/msgbase/control_info.h",
      "include/quillet/msgbase/dates.h",
      "include/quillet/msgbase/export.h",
      LIB + "/cmake/Quillet/QuilletConfig.cmake",
      LIB + "/cmake/Quillet/QuilletConfigVersion.cmake",
      LIB + "/cmake/Quillet/QuilletTargets.cmake",
      LIB + "/pkgconfig/quillet-msgbase.pc",
      "share/man/man1/quillet.1",
      "share/man/man1/quillet-area.1",
      std::string(QUILLET_INSTALL_DOCDIR) + "/LICENSE",
      std::string(QUILLET_INSTALL_DOCDIR) + "/NEWS.md",
      "share/bash-completion/completions/quillet-area"};
  if (SHARED) {
    files.push_back(LIB + "/libquillet-msgbase.so.2.3.0");
  } else {
    files.push_back(LIB + "/libquillet-msgbase.a");
  }
  for (const std::string& file : files) {
    EXPECT_TRUE(fs::is_regular_file(installed.path(file))) << file;
  }
  if (SHARED) {
    // The names a program links with and loads by.
    EXPECT_EQ(fs::read_symlink(installed.path(LIB + "/libquillet-msgbase.so")),
              "libquillet-msgbase.so.2");
    EXPECT_EQ(
        fs::read_symlink(installed.path(LIB + "/libquillet-msgbase.so.2")),
        "libquillet-msgbase.so.2.3.0");
    EXPECT_FALSE(fs::exists(installed.path(LIB + "/libquillet-msgbase.a")));
  }
  // The internals stay private.
  for (const char* internal :
       {"file_services.h", "coding.h", "wildcard.h", "stores.h"}) {
    EXPECT_FALSE(fs::exists(installed.include_dir() + "/msgbase/" + internal))
        << internal;
  }
  for (const char* store : {"squish", "msgstore", "composer"}) {
    EXPECT_FALSE(fs::exists(installed.include_dir() + "/" + store)) << store;
  }
}

// Each installed header compiles on its own against the installed ones
// only: none needs a header that was not installed.
void expect_headers_stand_alone(const Installed& installed,
                                const TempDir& dir) {
  const std::vector<std::string> headers = installed.headers();
  EXPECT_GE(headers.size(), 7u);
  for (const std::string& header : headers) {
    const std::string source =
        dir.write("one_header.cc", "#include \"" + header + "\"\n");
    ProgramRun r = installed.tool({QUILLET_CXX_COMPILER, "-std=c++20", "-Wall",
                                   "-Wextra", "-Werror", "-fsyntax-only",
                                   "-I" + installed.include_dir(), source});
    EXPECT_EQ(r.status, 0) << header << ": " << r.err;
  }
}

// Every function and variable an installed header declares at namespace
// level carries QUILLET_API: without it the shared library would hide it,
// and a program that calls it would build against the static library only.
void expect_declarations_marked(const Installed& installed) {
  const std::regex unmarked_function(
      "^(?!QUILLET_API |extern |constexpr |inline |static |struct |class |"
      "using |namespace |template|typedef |enum |#|//)"
      "[A-Za-z_][\\w:<>,*& ]*[\\s*&]\\w+\\(");
  const std::regex unmarked_variable("^extern (?!QUILLET_API )");
  for (const std::string& header : installed.headers()) {
    const std::string text = read_file(installed.include_dir() + "/" + header);
    for (const std::string& line : split_lines(text)) {
      EXPECT_FALSE(std::regex_search(line, unmarked_function) ||
                   std::regex_search(line, unmarked_variable))
          << header << ": \"" << line << "\" is not marked QUILLET_API";
    }
  }
}

// No -std= reaches a consumer; C++20 comes as a compile feature.
void expect_no_standard_flag(const Installed& installed) {
  const std::string targets =
      read_file(installed.path(LIB + "/cmake/Quillet/QuilletTargets.cmake"));
  EXPECT_NE(targets.find("INTERFACE_COMPILE_FEATURES \"cxx_std_20\""),
            std::string::npos)
      << targets;
  EXPECT_EQ(targets.find("-std="), std::string::npos) << targets;
  const std::string pc =
      read_file(installed.path(LIB + "/pkgconfig/quillet-msgbase.pc"));
  for (const std::string& line : split_lines(pc)) {
    if (line.rfind("Cflags:", 0) == 0 || line.rfind("Libs:", 0) == 0) {
      EXPECT_EQ(line.find("-std="), std::string::npos) << line;
    }
  }
}

// The shared library: its SONAME, and a dynamic symbol table that holds the
// interface and nothing of the internals.
void expect_shared_library(const Installed& installed) {
  const std::string library =
      installed.path(LIB + "/libquillet-msgbase.so.2.3.0");
  ProgramRun r = installed.tool({"objdump", "-p", library});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("SONAME +libquillet-msgbase\\.so\\.2\n")))
      << r.out;

  r = installed.tool({"nm", "-D", "--defined-only", "-C", library});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string headers;
  for (const std::string& header : installed.headers()) {
    if (header == "msgbase/export.h") continue;  // defines the mark
    headers += read_file(installed.include_dir() + "/" + header);
  }
  std::set<std::string> exported;
  const std::regex line("^[0-9a-f]+ ([A-Za-z]) (.*)$");
  for (const std::string& entry : split_lines(r.out)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(entry, m, line)) << entry;
    const std::string symbol = m[2];
    if (m[1] == "A") continue;  // the version node, QUILLET_2
    // Every symbol is one of the interface's, declared in an installed
    // header.
    ASSERT_EQ(symbol.rfind("quillet::", 0), 0u) << symbol;
    const std::string name =
        symbol.substr(9, symbol.find_first_of("( [@", 9) - 9);
    // A member of a class counts for its class (which the header marks),
    // and both names stand in the header.
    const size_t member = name.rfind("::");
    const std::string owner = name.substr(0, member);
    exported.insert(owner);
    std::string own = member == std::string::npos ? owner : name.substr(member + 2);
    if (own.rfind('~', 0) == 0) own.erase(0, 1);            // a destructor
    if (own.rfind("operator", 0) == 0) own = "operator";    // an operator
    for (const std::string& part : {owner, own}) {
      EXPECT_TRUE(std::regex_search(headers, std::regex("\\b" + part + "\\b")))
          << symbol << " is exported but in no installed header";
    }
  }
  // And every class, function and variable a header marks is exported.
  const std::regex marked_class("(?:class|struct) QUILLET_API (\\w+)");
  size_t declared = 0;
  for (auto it = std::sregex_iterator(headers.begin(), headers.end(),
                                      marked_class);
       it != std::sregex_iterator(); ++it, ++declared) {
    const std::string name = (*it)[1];
    EXPECT_TRUE(exported.count(name)) << name << " is marked but not exported";
  }
  const std::string unclassed = std::regex_replace(
      headers, std::regex("(class|struct) QUILLET_API "), "$1 ");
  const std::regex marked("QUILLET_API[^;(]*?\\b(\\w+)\\s*[(\\[;]");
  for (auto it = std::sregex_iterator(unclassed.begin(), unclassed.end(),
                                      marked);
       it != std::sregex_iterator(); ++it, ++declared) {
    const std::string name = (*it)[1];
    EXPECT_TRUE(exported.count(name)) << name << " is marked but not exported";
  }
  EXPECT_GE(declared, 30u);
  for (const char* wanted : {"area_open", "api_error", "api_error_text",
                             "copy_header_field", "MONTH_NAMES"}) {
    EXPECT_TRUE(exported.count(wanted)) << wanted << " is not exported";
  }
  for (const char* internal :
       {"file_open", "far_read", "far_write", "file_commit", "lock_byte_zero",
        "find_first", "resolve_name_nocase", "wildcard_match",
        "squish_area_open", "msg_area_open", "merge_base_header"}) {
    EXPECT_FALSE(exported.count(internal)) << internal << " is exported";
  }
}

// A program built against the installed library posts and reads back.
void expect_consumer_runs(const Installed& installed,
                          const std::string& program, const std::string& area) {
  if (SHARED) {
    // Linked against the shared library, not a copy of the objects.
    ProgramRun r = installed.tool({"objdump", "-p", program});
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("NEEDED +libquillet-msgbase\\.so\\.2\n")))
        << r.out;
  }
  ProgramRun r = installed.tool({installed.library_path(), program, area});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, EXPECTED);
}

// What the modern API's consumer prints for an area of a kind: the first
// and the third message walked forward (a Squish area closes up the killed
// second one's number, a *.MSG area keeps the gap), then backward.
std::string modern_expected(const std::string& kind) {
  const std::string third = kind == "squish" ? "2" : "3";
  return "1 Installed Library|One|MSGID: 1:2/3 00000001|TZUTC: 0100|"
         "Text of One.\r\n" +
         third +
         " Installed Library|Three|MSGID: 1:2/3 00000003|TZUTC: 0100|"
         "Text of Three.\r\n"
         "Three One closed\n";
}

// The modern API's consumer opens, posts under the lock guard, kills and
// walks an area of each kind.
void expect_modern_runs(const Installed& installed, const std::string& program,
                        const std::string& area) {
  for (const std::string kind : {"squish", "msg"}) {
    ProgramRun r =
        installed.tool({installed.library_path(), program, kind, area + kind});
    EXPECT_EQ(r.status, 0) << kind << ": " << r.err;
    EXPECT_EQ(r.out, modern_expected(kind)) << kind;
  }
}

void build_with_cmake(const Installed& installed, const TempDir& dir,
                      const std::string& name, const std::string& standard) {
  const std::string build = dir.file(name);
  std::vector<std::string> configure{
      QUILLET_CMAKE_COMMAND,
      "-S",
      std::string(QUILLET_SOURCE_DIR) + "/tools/testdata/consumer",
      "-B",
      build,
      "-G",
      QUILLET_GENERATOR,
      "-DCMAKE_PREFIX_PATH=" + installed.prefix(),
      std::string("-DCMAKE_CXX_COMPILER=") + QUILLET_CXX_COMPILER};
  if (!standard.empty()) {
    configure.push_back("-DCONSUMER_CXX_STANDARD=" + standard);
  }
  ProgramRun r = installed.tool(configure);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = installed.tool({QUILLET_CMAKE_COMMAND, "--build", build});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expect_consumer_runs(installed, build + "/consumer",
                       dir.file(name + "_area"));
  expect_modern_runs(installed, build + "/modern", dir.file(name + "_modern"));
}

// g++ -std=c++23 $(pkg-config --cflags --libs quillet-msgbase)
void build_with_pkg_config(const Installed& installed, const TempDir& dir) {
  ProgramRun flags =
      installed.tool({"PKG_CONFIG_PATH=" + installed.path(LIB) + "/pkgconfig",
                      "pkg-config", "--cflags", "--libs", "quillet-msgbase"});
  ASSERT_EQ(flags.status, 0) << flags.err;
  for (const std::string source : {"consumer", "modern"}) {
    const std::string program = dir.file("pc_" + source);
    std::vector<std::string> args{QUILLET_CXX_COMPILER,
                                  cxx23_option(installed),
                                  "-DCONSUMER_CXX_STANDARD=23",
                                  std::string(QUILLET_SOURCE_DIR) +
                                      "/tools/testdata/consumer/" + source +
                                      ".cc",
                                  "-o", program};
    for (const std::string& w : words(flags.out)) args.push_back(w);
    ProgramRun r = installed.tool(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  expect_consumer_runs(installed, dir.file("pc_consumer"), dir.file("pc_area"));
  expect_modern_runs(installed, dir.file("pc_modern"), dir.file("pc_modern_"));
}

// One test, so that one install runs at a time: cmake --install writes its
// manifest into the build directory.
TEST(Install, ProgramsLibraryPackageAndManPagesServeAProgramOfItsOwn) {
  TempDir dir;
  Installed installed(dir);
  ProgramRun r = run_program(
      QUILLET_CMAKE_COMMAND,
      {"--install", QUILLET_BINARY_DIR, "--prefix", installed.prefix()},
      dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expect_files(installed);
  expect_headers_stand_alone(installed, dir);
  expect_declarations_marked(installed);
  expect_no_standard_flag(installed);
  if (SHARED) expect_shared_library(installed);

  // The installed programs run from their new place.
  r = run_program(installed.path("bin/quillet-area"),
                  {"create", "--squish", dir.file("area")}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  r = run_program(installed.path("bin/quillet-area"),
                  {"check", dir.file("area")}, dir.path());
  EXPECT_EQ(r.out, "ok\n");

  // find_package(Quillet) and the target Quillet::msgbase, with the
  // library's C++20 and with C++23 of the program's own choice.
  build_with_cmake(installed, dir, "cmake20", "");
  build_with_cmake(installed, dir, "cmake23", "23");
  // What they wrote is a sound area that the installed tool reads.
  r = run_program(installed.path("bin/quillet-area"),
                  {"list", dir.file("cmake20_area")}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\tInstalled Library\tReader\tBuilt outside\t"),
            std::string::npos)
      << r.out;
  build_with_pkg_config(installed, dir);
}

}  // namespace
}  // namespace quillet::testing
