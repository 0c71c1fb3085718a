// The service program's command words: API keys, and the words it refuses.

#include <gtest/gtest.h>

#include <regex>

#include "service_harness.hpp"

namespace velmoran::e2e {
namespace {

// Runs the built service program with different words after its name and checks the exit status
// and the two output streams separately, in most places word for word. Each test makes its own
// Sandbox, so keys and folders made by one do not reach another, while runs inside a test share
// that box and build on each other. What the program claims is then checked from outside, by
// reading its SQLite database or looking for files on disk.
const std::string kOptions =
    "options: --data-dir DIR (dbs, proxy.json, workspaces, jobs, logs; default $XDG_DATA_HOME/velmoran, "
    "%LOCALAPPDATA%\\velmoran on Windows) --config-dir DIR (agent.toml, AGENTS.md, skills, hosts.toml, "
    "config.toml, themes; default $XDG_CONFIG_HOME/velmoran, %APPDATA%\\velmoran on Windows); a nightly "
    "build's are velmoran-nightly";
const std::string kUsage = "Error: usage: key add <name> | key list | key revoke <name>\n";

// The text goes in as `$0`, so the shell never parses it as code, and `printf %s` adds no newline,
// which would change the digest. sha256sum prints 64 hex digits and then a file name, which substr
// cuts off.
std::string sha256_hex(const std::string& text) {
  auto r = run({"sh", "-c", "printf %s \"$0\" | sha256sum", text});
  return r.out.substr(0, 64);
}

TEST(ServiceKey, AddListRevoke) {
  Sandbox box;
  auto key = [&](std::vector<std::string> words) { return run(box.argv(words), box.env()); };
  write_file(box.config() / "service.toml", "this is not toml [\n");  // commands never read it

  // Listing on a machine without a data folder makes the folder and the database.
  auto empty = key({"key", "list"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
  EXPECT_TRUE(std::filesystem::exists(box.db()));
  EXPECT_FALSE(std::filesystem::exists(box.data() / "logs"));  // commands do not log

  auto added = key({"key", "add", "laptop"});
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_TRUE(std::regex_match(added.out, std::regex("vk_[A-Za-z0-9_-]{43}\n"))) << added.out;
  EXPECT_EQ(added.err, "Key laptop added. It is shown only now: put it in the client's hosts.toml.\n");
  // Drops the newline that ends the output: of 47 characters, the 3 of `vk_` and the 43 after it
  // remain.
  std::string secret = added.out.substr(0, added.out.size() - 1);
  // The stored digest covers the whole key, `vk_` included.
  EXPECT_EQ(sqlite(box.db(), "SELECT hash FROM api_keys WHERE name = 'laptop'"), sha256_hex(secret) + "\n");
  // In LIKE an underscore matches any one character, so this search can only find too much, and a
  // count of 0 still proves the key is not there.
  EXPECT_EQ(sqlite(box.db(), "SELECT count(*) FROM api_keys WHERE hash LIKE '%" + secret + "%'"), "0\n");

  auto listed = key({"key", "list"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_TRUE(std::regex_match(listed.out, std::regex("laptop\t20[0-9]{2}-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]\n")))
      << listed.out;

  struct Refused {
    std::vector<std::string> words;
    std::string err;
  };
  // These run in order while laptop still exists, which the first case needs.
  const Refused refused[] = {
      {{"key", "add", "laptop"}, "Error: a key named laptop exists; revoke it first\n"},
      {{"key", "add", "   "}, "Error: a key needs a name\n"},
      {{"key"}, kUsage},
      {{"key", "add"}, kUsage},
      {{"key", "list", "more"}, kUsage},
      // After a command word an option is one more word.
      {{"key", "list", "--data-dir", "/elsewhere"}, kUsage},
      {{"key", "remove", "laptop"}, kUsage},
      {{"key", "Add", "x"}, kUsage},
  };
  for (const auto& r : refused) {
    auto ran = key(r.words);
    EXPECT_EQ(ran.status, 1) << ::testing::PrintToString(r.words);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, r.err);
  }
  // Also shows that no refused add left a row behind.
  EXPECT_EQ(sqlite(box.db(), "SELECT name FROM api_keys"), "laptop\n");  // the first key stays

  auto revoked = key({"key", "revoke", "laptop"});
  EXPECT_EQ(revoked.status, 0);
  EXPECT_EQ(revoked.err, "Key laptop revoked: new connections with it are refused, and open ones are closed.\n");
  auto again = key({"key", "revoke", "laptop"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: no key named laptop\n");
  EXPECT_EQ(key({"key", "list"}).out, "");
}

TEST(ServiceKey, WordsAndOptionsItRefuses) {
  Sandbox box;
  const std::string commands = "commands: key add <name> | key list | key revoke <name> | login | logout | whoami";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // An unknown word that starts with two dashes gets the options alone; other unknown words, `-x`
  // among them, get the command list too. `--help=x` is named without its value.
  const Case cases[] = {
      {{"whoami", "now"}, "Error: unknown argument whoami\n" + kOptions + "\n" + commands + "\n"},
      {{"-x"}, "Error: unknown argument -x\n" + kOptions + "\n" + commands + "\n"},
      {{"serve"}, "Error: unknown argument serve\n" + kOptions + "\n" + commands + "\n"},
      {{"--help=x"}, "Error: unknown argument --help\n" + kOptions + "\n"},
      {{"--help"}, "Error: unknown argument --help\n" + kOptions + "\n"},
      {{"--data-dir"}, "Error: --data-dir needs a directory\n" + kOptions + "\n"},
      {{"--config-dir="}, "Error: cannot make an empty path absolute\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{service_bin().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto ran = run(argv, box.env());
    EXPECT_EQ(ran.status, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(ran.err, c.err);
    EXPECT_EQ(ran.out, "");
  }
  // Nothing was made under the default folders either.
  EXPECT_FALSE(std::filesystem::exists(box.root() / ".local"));
}

TEST(ServiceKey, DefaultFoldersFollowXdg) {
  Sandbox box;
  auto ran = run({service_bin().string(), "key", "list"},
                 box.env({{"XDG_DATA_HOME", (box.root() / "xdg").string()}}));
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(std::filesystem::exists(box.root() / "xdg" / "velmoran" / "service.db"));
  // With no XDG_DATA_HOME passed here, the database is expected below `.local/share` in the box,
  // apart from the first run's.
  auto home = run({service_bin().string(), "key", "list"}, box.env());
  EXPECT_EQ(home.status, 0) << home.err;
  EXPECT_TRUE(std::filesystem::exists(box.root() / ".local" / "share" / "velmoran" / "service.db"));
}

}  // namespace
}  // namespace velmoran::e2e
