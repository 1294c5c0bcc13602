#include "platform/file.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "testing/test_support.h"

namespace quillet {
namespace {

using testing::TempDir;
using testing::write_file;

// A program that packs an area renames new files over the old names; a
// descriptor opened before must then be told apart from the name.
TEST(FileStatus, IdentityFollowsTheFileNotTheName) {
  TempDir dir;
  Platform& platform = Platform::standard();
  const std::string path = dir.path() + "/area.jhr";
  const std::string replacement = dir.path() + "/area.jhr.new";
  write_file(path, "old!");
  write_file(replacement, "newer");

  Result<File> file = platform.open(path, FILE_READ);
  ASSERT_TRUE(file.ok());
  Result<EntryStatus> opened = file->status();
  Result<EntryStatus> named = platform.status(path);
  ASSERT_TRUE(opened.ok() && named.ok());
  EXPECT_TRUE(same_file(*opened, *named));
  EXPECT_EQ(opened->size, 4u);
  EXPECT_EQ(opened->kind, EntryKind::FILE);

  ASSERT_TRUE(platform.rename(replacement, path).ok());
  Result<EntryStatus> renamed = platform.status(path);
  Result<EntryStatus> still = file->status();
  ASSERT_TRUE(renamed.ok() && still.ok());
  EXPECT_FALSE(same_file(*still, *renamed));
  EXPECT_EQ(renamed->size, 5u);
  EXPECT_EQ(still->size, 4u);
}

}  // namespace
}  // namespace quillet
