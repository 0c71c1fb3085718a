// The clipboard backend's own look at the file a write names.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.hpp"
#include "base/test_support.hpp"
#include "driver/desktop/clipboard.hpp"

namespace quv::desktop {
namespace {

TEST(ClipboardFilePath, OnlyAnAbsolutePathToAnExistingFileIsTaken) {
  velmoran::test_support::TempDir dir;
  const auto file = dir.path() / "shot.png";
  ASSERT_TRUE(velmoran::fs::write_file_atomically(file, "x"));
  std::filesystem::create_directory(dir.path() / "folder");
  std::filesystem::create_symlink(file, dir.path() / "link.png");
  const std::string canonical = std::filesystem::canonical(file).string();
  struct Case {
    std::string path;
    std::string outcome;  // the canonical path, or the error
  } cases[] = {
      {"shot.png", "clipboard file paths must be absolute"},
      {"", "clipboard file paths must be absolute"},
      {file.string(), canonical},
      {(dir.path() / "folder" / ".." / "shot.png").string(), canonical},
      {(dir.path() / "link.png").string(), canonical},
      {(dir.path() / "folder").string(), "clipboard path must identify an existing file"},
  };
  for (const auto& c : cases) {
    auto checked = check_clipboard_file_path(c.path);
    EXPECT_EQ(checked ? *checked : checked.error().message, c.outcome) << c.path;
  }
  // A missing file fails with the system's own words.
  EXPECT_FALSE(check_clipboard_file_path((dir.path() / "gone.png").string()));
}

}  // namespace
}  // namespace quv::desktop
