// Helpers shared by the composer's tests: a private temporary directory per
// test, and small files written into it.
#ifndef QUILLET_COMPOSER_TEST_SUPPORT_H_
#define QUILLET_COMPOSER_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "composer/composer.h"

namespace quillet::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "/quillet_composer_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
    EXPECT_FALSE(path_.empty()) << "mkdtemp failed for " << pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  std::string write(const std::string& name, const std::string& bytes) const {
    const std::string full = file(name);
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good()) << "cannot write " << full;
    return full;
  }

 private:
  std::string path_;
};

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// A composition with every default in place, as the driver starts it.
inline Composition fresh_composition() {
  Composition composition;
  set_defaults(composition);
  return composition;
}

// Runs the option reader on the elements given (the program name is added).
inline bool apply_options(Composition& composition,
                          const std::vector<std::string>& elements) {
  std::vector<const char*> argv{"quillet"};
  for (const std::string& element : elements) argv.push_back(element.c_str());
  argv.push_back(nullptr);
  return parse_command_line(composition, static_cast<int>(argv.size() - 1),
                            argv.data());
}

// A fixed-size header field as text: up to its first NUL or its full size.
template <size_t N>
std::string field_text(const char (&field)[N]) {
  size_t length = 0;
  while (length < N && field[length] != '\0') ++length;
  return std::string(field, length);
}

}  // namespace quillet::testing

#endif  // QUILLET_COMPOSER_TEST_SUPPORT_H_
