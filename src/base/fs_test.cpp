#include "base/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/settings_file.hpp"

namespace velmoran::fs {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() / ("velmoran-fs-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  static mode_t mode_of(const stdfs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  stdfs::path dir_;
};

TEST_F(FsTest, PrivateFilesAndTheirDirectoriesAreOwnerOnly) {
  const auto file = dir_ / "data" / "proxy.json";
  // A temporary left by an earlier failure, with looser bits, is tightened too.
  ASSERT_TRUE(create_directories(file.parent_path(), 0755));
  ASSERT_TRUE(write_file_atomically(stdfs::path(file.string() + ".part.seed"), "x"));
  ASSERT_TRUE(write_file_atomically(dir_ / "fresh" / "deeper" / "proxy.json", "{}", kPrivate));
  EXPECT_EQ(mode_of(dir_ / "fresh"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "fresh" / "deeper"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "fresh" / "deeper" / "proxy.json"), 0600u);

  { std::FILE* f = std::fopen((file.string() + ".part").c_str(), "w"); std::fclose(f); }
  ::chmod((file.string() + ".part").c_str(), 0666);
  ASSERT_TRUE(write_file_atomically(file, "secret", kPrivate));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(*read_file(file), std::optional<std::string>("secret"));
  EXPECT_FALSE(stdfs::exists(file.string() + ".part"));
}

TEST_F(FsTest, ReplacesThroughLinksAndNamesBoth) {
  ASSERT_TRUE(create_directories(dir_, 0700));
  ASSERT_TRUE(write_file_atomically(dir_ / "real.json", "old"));
  stdfs::create_symlink("real.json", dir_ / "link.json");
  ASSERT_TRUE(write_file_atomically(dir_ / "link.json", "new"));
  EXPECT_TRUE(stdfs::is_symlink(dir_ / "link.json"));
  EXPECT_EQ(*read_file(dir_ / "real.json"), std::optional<std::string>("new"));

  // A write that cannot finish leaves the old file whole and names the link.
  stdfs::create_directory(dir_ / "real.json.part");  // the temporary cannot be opened
  auto failed = write_file_atomically(dir_ / "link.json", "lost");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "write " + (dir_ / "link.json").string() + " (a link to " + (dir_ / "real.json").string() + ")");
  EXPECT_EQ(*read_file(dir_ / "real.json"), std::optional<std::string>("new"));

  ASSERT_TRUE(remove_file(dir_ / "link.json"));
  EXPECT_FALSE(stdfs::exists(dir_ / "real.json"));
  EXPECT_TRUE(remove_file(dir_ / "link.json"));  // already gone is fine
}

TEST_F(FsTest, OnlyFortyLinksAreFollowed) {
  ASSERT_TRUE(create_directories(dir_, 0700));
  for (int i = 0; i < 41; ++i) {
    stdfs::create_symlink("l" + std::to_string(i + 1), dir_ / ("l" + std::to_string(i)));
  }
  EXPECT_EQ(resolve_links(dir_ / "l0"), dir_ / "l40");
}

TEST(SettingsFile, TomlErrorsNameLineAndColumn) {
  using settings::describe_toml_error;
  EXPECT_EQ(describe_toml_error({"bad", 0}, "x = 1"), "line 1, column 1: bad");
  EXPECT_EQ(describe_toml_error({"bad", 9}, "a = 1\né = 2"), "line 2, column 3: bad");
  EXPECT_EQ(describe_toml_error({"bad", 7}, "a = 1\né = 2"), "bad");  // inside a character
  EXPECT_EQ(describe_toml_error({"bad", 99}, "a"), "bad");
  EXPECT_EQ(describe_toml_error({"invalid type: string \"yes\", expected a boolean", std::nullopt}, ""),
            "expected a boolean");
  EXPECT_EQ(describe_toml_error({"two\nlines", std::nullopt}, ""), "two, lines");
}

}  // namespace
}  // namespace velmoran::fs
