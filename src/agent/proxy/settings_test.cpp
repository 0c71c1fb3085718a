#include "agent/proxy/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "base/fs.hpp"
#include "base/log.hpp"

namespace velmoran::agent::proxy {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("velmoran-settings-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    dirs_ = {root_ / "config", root_ / "data"};
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string file_text() { return fs::read_file(dirs_.data / "proxy.json")->value_or("<none>"); }
  std::filesystem::path root_;
  Directories dirs_;
};

// Keys carry over only to the same address, the scheme is checked before
// the key, and a refused update leaves the settings as they were.
TEST(ProxyUpdate, MergesChecksAndKeepsKeysOnlyForTheSameAddress) {
  const ProxySettings stored{"http://old", "k-old", "m-old"};
  struct Case {
    std::string url, key, management_key;
    ProxySettings want;
    std::string error;  // empty: the update succeeds
  };
  const Case cases[] = {
      {" http://old/// ", "", "", stored, ""},
      {"http://old", " k2 ", " ", {"http://old", "k2", "m-old"}, ""},
      {"http://old", "", "m2", {"http://old", "k-old", "m2"}, ""},
      {"https://new/", "k", "", {"https://new", "k", ""}, ""},
      {"http://new", "", "m", stored, "The proxy's API key is needed"},
      {"HTTP://old", "k", "", stored, "The address starts with http:// or https://"},
      {"ftp://new", "", "", stored, "The address starts with http:// or https://"},
      {" // ", "k", "m", ProxySettings{}, ""},
      {"", "", "", ProxySettings{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " | " + c.key + " | " + c.management_key);
    ProxySettings settings = stored;
    auto applied = apply_proxy_update(settings, c.url, c.key, c.management_key);
    if (c.error.empty()) {
      EXPECT_TRUE(applied) << applied.error().full();
    } else {
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error().full(), c.error);
    }
    EXPECT_EQ(settings, c.want);
  }
}

// Nothing is kept between reads: each one sees the file as it is now, also
// after an edit in place that puts back its size and modification time.
TEST_F(SettingsTest, EveryLoadSeesTheFileAsItIsNow) {
  EXPECT_EQ(*load_owner_only_proxy_settings(dirs_), ProxySettings{});
  ASSERT_TRUE(save_proxy_settings({"http://a", "k1", ""}, dirs_));
  EXPECT_EQ(load_owner_only_proxy_settings(dirs_)->api_key, "k1");

  const auto path = dirs_.data / "proxy.json";
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::string text = file_text();
  text.replace(text.find("k1"), 2, "k2");
  {
    std::FILE* f = std::fopen(path.c_str(), "r+");
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(load_owner_only_proxy_settings(dirs_)->api_key, "k2");

  ASSERT_TRUE(save_proxy_settings({"http://a", "k3", ""}, dirs_));
  EXPECT_EQ(load_owner_only_proxy_settings(dirs_)->api_key, "k3");
  ASSERT_TRUE(save_proxy_settings({}, dirs_));
  EXPECT_EQ(*load_owner_only_proxy_settings(dirs_), ProxySettings{});
}

// A proxy.json written by hand for others to read is made the owner's, and
// the log says so.
TEST_F(SettingsTest, AFileOthersMayReadBecomesTheOwnersAlone) {
  ASSERT_TRUE(fs::write_file_atomically(dirs_.data / "proxy.json", R"({"url": "http://a", "api_key": "k"})"));
  ASSERT_EQ(::chmod((dirs_.data / "proxy.json").c_str(), 0644), 0);
  log::Capture capture;
  EXPECT_EQ(load_owner_only_proxy_settings(dirs_)->api_key, "k");
  struct stat st {};
  ASSERT_EQ(::stat((dirs_.data / "proxy.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{(dirs_.data / "proxy.json").string() +
                                     " was readable by others: it is the owner's alone now"});
  EXPECT_EQ(load_owner_only_proxy_settings(dirs_)->api_key, "k");
  EXPECT_EQ(capture.messages().size(), 1u);
}

TEST_F(SettingsTest, SavesOnlySetKeysAndRemovesEmptySettings) {
  ASSERT_TRUE(save_proxy_settings({"http://p", "", ""}, dirs_));
  EXPECT_EQ(file_text(), "{\n  \"url\": \"http://p\"\n}");
  ASSERT_TRUE(save_proxy_settings({"http://p", "", "m"}, dirs_));
  EXPECT_EQ(file_text(), "{\n  \"url\": \"http://p\",\n  \"management_key\": \"m\"\n}");
  ASSERT_TRUE(save_proxy_settings({}, dirs_));
  EXPECT_EQ(file_text(), "<none>");
  EXPECT_TRUE(save_proxy_settings({}, dirs_));
  EXPECT_EQ(*load_proxy_settings(dirs_), ProxySettings{});
}

TEST_F(SettingsTest, ReadsKeyAsManagementKeyAndRefusesBadFiles) {
  ASSERT_TRUE(fs::write_file_atomically(dirs_.data / "proxy.json", R"({"key": "m", "other": 1})"));
  EXPECT_EQ(*load_proxy_settings(dirs_), (ProxySettings{"", "", "m"}));

  const auto path = (dirs_.data / "proxy.json").string();
  struct Case {
    std::string text, error;
  };
  const std::vector<Case> cases{
      {"{\"url\": \"a\", \"url\": \"b\"}", path + ": not read (line 1, column 21)"},
      {"{\"url\": ", path + ": not read (line 1, column 8)"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::write_file_atomically(dirs_.data / "proxy.json", c.text));
    auto loaded = load_proxy_settings(dirs_);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().full(), c.error);
  }
}

}  // namespace
}  // namespace velmoran::agent::proxy
