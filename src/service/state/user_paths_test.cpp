/*
 * Covers the spelling rules with a table, then folder identity and listing on real temporary
 * directories. The spelling test changes HOME for the whole process while it runs.
 */
#include "service/state/user_paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <stdlib.h>

#include <fstream>

#include "base/test_support.hpp"

namespace velmoran::service {
namespace {

namespace fs = std::filesystem;

TEST(UserPaths, HomeAbsoluteAndRefusedSpellings) {
  const char* saved = ::getenv("HOME");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  std::string home = saved ? saved : "";
  ::setenv("HOME", "/home/someone", 1);
  struct Case {
    std::string_view text, path;
  };
  // A backslash separates only right after "~"; later, as in "~/a\b", it is an ordinary character
  // of a file name. The row with leading non-ASCII bytes shows that white space beyond ASCII is
  // trimmed too.
  const Case resolved[] = {
      {"~", "/home/someone"},
      {"~/", "/home/someone"},
      {"~/code", "/home/someone/code"},
      {"~///code//x/", "/home/someone/code/x"},
      {"~\\", "/home/someone"},
      {"~\\code", "/home/someone/code"},
      {"~\\/\\code/x", "/home/someone/code/x"},
      {"~/a\\b", "/home/someone/a\\b"},
      {" \t/srv//work/./repo/.\n", "/srv/work/repo"},
      {"\xE2\x80\x83/srv/a/../b/", "/srv/a/../b"},
      {"/", "/"},
      {"//", "/"},
  };
  for (const auto& c : resolved) {
    auto path = resolve_user_path(c.text);
    ASSERT_TRUE(path) << c.text << ": " << path.error().full();
    EXPECT_EQ(path->string(), c.path) << c.text;
  }
  // "~someone/code" is refused because only the current user's home is expanded, and "a/~/b"
  // because "~" has a meaning only at the start.
  for (std::string_view refused : {"", "   ", "code", "./code", "~someone/code", "~code", "a/~/b", "\\code"}) {
    auto path = resolve_user_path(refused);
    ASSERT_FALSE(path) << refused;
    EXPECT_EQ(path.error().message, "path must be absolute or start with ~/") << refused;
  }
  if (saved) ::setenv("HOME", home.c_str(), 1);
}

// "App" and "app" must be two directories here, so the temporary folder has to be on a
// case-sensitive file system.
TEST(UserPaths, OneFolderByAnySpellingAndCaseAloneIsTwo) {
  test_support::TempDir dir;
  fs::create_directories(dir.path() / "src" / "App");
  fs::create_directories(dir.path() / "src" / "app");
  fs::create_directory_symlink(dir.path() / "src" / "App", dir.path() / "link");
  const std::string upper = (dir.path() / "src" / "App").string();
  const std::string lower = (dir.path() / "src" / "app").string();
  const std::vector<std::string> stored = {"/gone/App", lower, upper, (dir.path() / "link").string()};

  // Each spelling must find the folder and the link to it, in the order of the stored list, and
  // pass over "/gone/App" and the lower-case folder.
  for (const std::string& spelling : {upper + "/", (dir.path() / "src" / "." / "App").string(), upper}) {
    EXPECT_EQ(same_folder(spelling, stored), (std::vector<std::string>{upper, stored[3]})) << spelling;
  }
  EXPECT_EQ(same_folder(lower, stored), std::vector<std::string>{lower});
  EXPECT_TRUE(same_folder("/gone/App", stored).empty()) << "a path that names no folder matches none";
}

TEST(UserPaths, ListsFoldersOnlyInByteOrderWithTheRepositoryFlag) {
  auto root = fs::temp_directory_path() / ("user_paths_list_" + std::to_string(::getpid()));
  fs::remove_all(root);
  for (auto name : {"Beta", "alpha", ".cache", "worktree", "jj", "plain"}) fs::create_directories(root / name);
  std::ofstream(root / "file.txt") << "x";
  // In a git worktree ".git" is a file, not a folder, and must set the flag all the same.
  std::ofstream(root / "worktree" / ".git") << "gitdir: /elsewhere\n";
  fs::create_directories(root / "jj" / ".jj");
  fs::create_directories(root / "Beta" / ".git");
  fs::create_directory_symlink(root / "alpha", root / "link-to-alpha");
  // This link and the dangling one must stay out of the rows, while the link to a folder above is
  // listed under its own name.
  fs::create_symlink(root / "file.txt", root / "link-to-file");
  fs::create_symlink(root / "nowhere", root / "dangling");

  auto rows = list_dir(root);
  ASSERT_TRUE(rows) << rows.error().full();
  // Byte order puts "." before capitals and capitals before small letters, hence ".cache", "Beta",
  // "alpha".
  const std::vector<protocol::Dir> expected = {{".cache", false}, {"Beta", true},           {"alpha", false},
                                               {"jj", true},      {"link-to-alpha", false}, {"plain", false},
                                               {"worktree", true}};
  EXPECT_EQ(*rows, expected);

  auto empty = list_dir(root / "plain");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto file = list_dir(root / "file.txt");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().full(), "can't read " + (root / "file.txt").string() + ": Not a directory");
  fs::remove_all(root);
}

}  // namespace
}  // namespace velmoran::service
