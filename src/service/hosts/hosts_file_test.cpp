#include "service/hosts/hosts_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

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

TEST_F(HostsFile, ReadsAddressesAndHowToProveThisHost) {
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
       {{"Local", {"ws://l:7777/ws", NoAuth{}}},
        {"a", {"ws://a:2/ws", KeyAuth{"k1"}}},
        {"b", {"ws://b:1/ws", NoAuth{}}}}},
      {"[hosts]\nf = { url = \"wss://f\", auth = \"forge\" }\nk = { url = \"box\", key = \"s\", auth = \"key\" }\n"
       "n = { url = \"ssh://me@box:2222/8000/\", auth = \"none\" }\n",
       {{"f", {"wss://f/ws", ForgeAuth{}}}, {"k", {"ws://box:7777/ws", KeyAuth{"s"}}},
        {"n", {"ssh://me@box:2222/8000", NoAuth{}}}}},
  };
  for (const auto& c : cases) {
    auto table = load(c.text);
    ASSERT_TRUE(table) << c.text << table.error().full();
    EXPECT_EQ(*table, c.hosts) << c.text;
  }
}

TEST_F(HostsFile, ListsHostsInTheOrderOfTheFile) {
  ASSERT_TRUE(load("[hosts]\nzed = \"ws://z:1/ws\"\nlocal = \"ws://x\"\n[hosts.alpha]\nurl = \"ws://a:2/ws\"\n"
                   "[hosts.mid]\nurl = \"ws://m:3/ws\"\n"));
  auto list = load_host_list(dir_);
  ASSERT_TRUE(list) << list.error().full();
  std::vector<std::string> names;
  for (const auto& [name, host] : *list) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"zed", "alpha", "mid"}));
}

TEST_F(HostsFile, RefusesWhatItCannotUse) {
  const std::pair<std::string, std::string> cases[] = {
      {"hosts = 3\n", "`hosts` must be a table"},
      {"[hosts]\na = 3\n", "a must be an address or a table"},
      {"[hosts]\na = { key = \"k\" }\n", "a has no url"},
      {"[hosts]\na = { url = 3 }\n", "a.url must be a string"},
      {"[hosts]\na = { url = \"ws://a\", key = 3 }\n", "a.key must be a string"},
      {"[hosts]\na = { url = \"ws://a\", auth = 3 }\n", "a.auth must be a string"},
      {"[hosts]\na = { url = \"ws://a\", auth = \"key\" }\n", "a has auth = \"key\" but no key"},
      {"[hosts]\na = { url = \"ws://a\", key = \"k\", auth = \"forge\" }\n",
       "a has a key and auth = \"forge\" or \"none\": which one?"},
      {"[hosts]\na = { url = \"ws://a\", auth = \"Forge\" }\n", "a: unknown auth \"Forge\" (\"forge\", or a key)"},
      {"[hosts]\na = \"ftp://a\"\n", "unsupported scheme ftp://"},
      // Entries are read by name: of two bad ones, the first by name is told.
      {"[hosts]\nz = 3\nb = { key = \"k\" }\n", "b has no url"},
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

TEST_F(HostsFile, KeepsTheFileTheOwnersAlone) {
  ASSERT_TRUE(load("[hosts]\na = { url = \"wss://a\", key = \"secret\" }\n"));
  ::chmod((dir_ / "hosts.toml").c_str(), 0644);
  ASSERT_TRUE(load_hosts(dir_));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "hosts.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The writer's bytes: the header, "[hosts]", one line per host by name in
// byte order; names that are not plain words quoted; and the reader gets
// back what was written.
TEST_F(HostsFile, WritesTheWholeFileInNameOrderAndReadsItBack) {
  ASSERT_TRUE(write_hosts_toml(dir_, {}));
  std::ifstream empty(dir_ / "hosts.toml");
  const std::string header{std::istreambuf_iterator<char>(empty), {}};
  ASSERT_EQ(header.size(), 439u + 8u);
  EXPECT_TRUE(header.starts_with("# Velmoran remote hosts. `local` is implicit.\n")) << header;
  EXPECT_TRUE(header.ends_with("auth = \"forge\" }\n\n[hosts]\n")) << header;

  const HostTable hosts{
      {"box-2_b", {"ws://box:7777/ws", NoAuth{}}},
      {"Zed", {"wss://zed.example/ws", KeyAuth{"vk_\"odd\""}}},
      {"my host", {"ssh://me@box", ForgeAuth{}}},
      {"box", {"ws://b:1/ws", NoAuth{}}},
      {"local", {"ws://x:1/ws", NoAuth{}}},
  };
  ASSERT_TRUE(write_hosts_toml(dir_, hosts));
  std::ifstream in(dir_ / "hosts.toml");
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(text.substr(header.size()),
            "Zed = { url = \"wss://zed.example/ws\", key = \"vk_\\\"odd\\\"\" }\n"
            "box = \"ws://b:1/ws\"\n"
            "box-2_b = \"ws://box:7777/ws\"\n"
            "\"my host\" = { url = \"ssh://me@box\", auth = \"forge\" }\n");
  auto back = load_hosts(dir_);
  ASSERT_TRUE(back) << back.error().full();
  HostTable expected = hosts;
  expected.erase("local");
  EXPECT_EQ(*back, expected);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "hosts.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The writer makes the folders it lacks; a file it cannot replace comes back
// as "write <path>: <the system's reason>", and leaves nothing beside it.
TEST_F(HostsFile, AFailedWriteNamesTheFileAndItsReasonAndLeavesNoPartBehind) {
  const HostTable hosts{{"a", {"ws://a:1/ws", NoAuth{}}}};
  const auto nested = dir_ / "new" / "config";
  ASSERT_TRUE(write_hosts_toml(nested, hosts));
  EXPECT_EQ(load_hosts(nested), hosts);

  const auto blocked = dir_ / "blocked";
  std::filesystem::create_directories(blocked / "hosts.toml" / "inside");
  const auto written = write_hosts_toml(blocked, hosts);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().full(),
            "write " + (blocked / "hosts.toml").string() + ": " + std::generic_category().message(EISDIR));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(blocked)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"hosts.toml"});
  EXPECT_TRUE(std::filesystem::is_directory(blocked / "hosts.toml" / "inside"));
}

// A file edited by hand comes back as the writer's own: its comments and
// other tables go, names that are not plain words are quoted, and a second
// write of the same hosts changes no byte.
TEST_F(HostsFile, WritingAHandEditedFileKeepsOnlyItsHosts) {
  auto read = load(
      "# my own notes\n\n[other]\nx = 1\n\n[hosts]\n"
      "\"caf\u00e9\" = \"ws://c:1/ws\"\n\"a.b\" = \"ws://d:1/ws\"\nbox = \"ws://b:1/ws\"  # mine\n");
  ASSERT_TRUE(read) << read.error().full();
  ASSERT_TRUE(write_hosts_toml(dir_, *read));
  const auto text = [&] {
    std::ifstream in(dir_ / "hosts.toml");
    return std::string{std::istreambuf_iterator<char>(in), {}};
  };
  const std::string first = text();
  EXPECT_TRUE(first.ends_with("\n\n[hosts]\n"
                              "\"a.b\" = \"ws://d:1/ws\"\n"
                              "box = \"ws://b:1/ws\"\n"
                              "\"caf\u00e9\" = \"ws://c:1/ws\"\n"))
      << first;
  EXPECT_EQ(first.find("my own notes"), std::string::npos) << first;
  EXPECT_EQ(first.find("[other]"), std::string::npos) << first;
  ASSERT_TRUE(write_hosts_toml(dir_, *read));
  EXPECT_EQ(text(), first);
  EXPECT_EQ(load_hosts(dir_), *read);
}

TEST(HostUrl, NormalisesAddresses) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"box", "ws://box:7777/ws"},
      {"  WS://Box:9000 ", "ws://box:9000/ws"},
      {"box/Path", "ws://box:7777/Path"},
      {"wss://example:443/ws", "wss://example/ws"},
      {"wss://example", "wss://example/ws"},
      {"ws://example:443", "ws://example:443/ws"},
      {"box/", "ws://box:7777/"},
      {"[::1]", "ws://[::1]:7777/ws"},
      {"[::1]:9000/ws", "ws://[::1]:9000/ws"},
      {"ssh://me@box:2222/8000/", "ssh://me@box:2222/8000"},
      {"ssh://box/7777", "ssh://box"},
      {"ssh://[::1]:22", "ssh://[::1]:22"},
      {"ssh://::1/8000", "ssh://[::1]/8000"},
      {"ssh://box:+22", "ssh://box:22"},
  };
  for (auto [address, url] : cases) {
    auto normal = host_url(address);
    ASSERT_TRUE(normal) << address << ": " << normal.error().full();
    EXPECT_EQ(*normal, url) << address;
  }
}

TEST(HostUrl, RefusesAddressesItCannotReach) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ftp://box", "unsupported scheme ftp://"},
      {"://box", "unsupported scheme ://"},
      {"SSH://box", "unsupported scheme ssh://"},
      {"ws://", "missing host name"},
      {"ws:///ws", "missing host name"},
      {"   ", "empty host address"},
      {"ssh://[::1", "unclosed [ in host"},
      {"ssh://box:", "bad ssh port \"\" in ssh://box:: the port is empty"},
      {"ssh://box:70000", "bad ssh port \"70000\" in ssh://box:70000: the port is larger than 65535"},
      {"ssh://box/ws", "bad service port \"ws\" in ssh://box/ws: the port holds \"w\", not only digits"},
      {"ssh://-box", "bad host in ssh://-box"},
      {"ssh://@box", "bad user in ssh://@box"},
      {"ssh://-x@box", "bad user in ssh://-x@box"},
      {"ssh://b ox", "bad host in ssh://b ox"},
      {"ssh://-x@-box", "bad host in ssh://-x@-box"},
  };
  for (auto [address, error] : cases) {
    auto normal = host_url(address);
    ASSERT_FALSE(normal) << address;
    EXPECT_EQ(normal.error().full(), error);
  }
}

TEST(SshTarget, ReadsItsParts) {
  struct Case {
    std::string_view address;
    SshTarget target;
  };
  const Case cases[] = {
      {"ssh://a@b@box", {"box", "a@b", std::nullopt, 7777}},
      {"ssh://[::1]:22", {"::1", std::nullopt, 22, 7777}},
      {"ssh://::1", {"::1", std::nullopt, std::nullopt, 7777}},
      {"ssh://me@box:2222/8000", {"box", "me", 2222, 8000}},
  };
  for (const auto& c : cases) {
    auto target = parse_ssh_target(c.address);
    ASSERT_TRUE(target) << c.address << ": " << target.error().full();
    EXPECT_EQ(*target, c.target) << c.address;
  }
  EXPECT_EQ(to_string({"box", "me", 2222, 7777}), "ssh://me@box:2222");
  EXPECT_EQ(parse_ssh_target("ws://box").error().full(), "not an ssh:// url");
}

}  // namespace
}  // namespace velmoran::service::hosts
