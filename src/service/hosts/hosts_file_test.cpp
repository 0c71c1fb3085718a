#include "service/hosts/hosts_file.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace velmoran::service::hosts {
namespace {

class HostsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmoran_hosts_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  Result<HostTable> load(const std::string& text) {
    std::ofstream(dir_ / "hosts.toml") << text;
    return load_hosts(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(HostsFile, ReadsAddressesAndKeys) {
  EXPECT_EQ(load_hosts(dir_), HostTable{});
  struct Case {
    std::string text;
    HostTable hosts;
  };
  const Case cases[] = {
      {"other = 1\n", {}},
      {"[hosts]\n", {}},
      {"[hosts]\nb = \"ws://b:1/ws\"\na = { url = \"ws://a:2/ws\", key = \"k1\" }\nlocal = \"ws://x\"\n"
       "Local = { url = \"ws://l/ws\", key = \"\" }\n",
       {{"Local", {"ws://l/ws", std::nullopt}}, {"a", {"ws://a:2/ws", "k1"}}, {"b", {"ws://b:1/ws", std::nullopt}}}},
  };
  for (const auto& c : cases) {
    auto table = load(c.text);
    ASSERT_TRUE(table) << c.text << table.error().full();
    EXPECT_EQ(*table, c.hosts) << c.text;
  }
}

TEST_F(HostsFile, RefusesWhatItCannotUse) {
  const std::pair<std::string, std::string> cases[] = {
      {"hosts = 3\n", "`hosts` must be a table"},
      {"[hosts]\na = 3\n", "a must be an address or a table"},
      {"[hosts]\na = { key = \"k\" }\n", "a has no url"},
      {"[hosts]\na = { url = 3 }\n", "a.url must be a string"},
      {"[hosts]\na = { url = \"ws://a\", key = 3 }\n", "a.key must be a string"},
  };
  const std::string context = "parse " + (dir_ / "hosts.toml").string() + ": ";
  for (const auto& [text, error] : cases) {
    auto table = load(text);
    ASSERT_FALSE(table) << text;
    EXPECT_EQ(table.error().full(), context + error);
  }
  auto twice = load("[hosts]\na = \"x\"\na = \"y\"\n");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().full().ends_with("(line 3)")) << twice.error().full();
}

}  // namespace
}  // namespace velmoran::service::hosts
