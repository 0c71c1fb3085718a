/*
 * Checks the cached read against a real file, and the proxy section and error positions against
 * short texts. The file test is one sequence in which each step relies on the stamp left by the
 * step before, so its order matters.
 */
#include "agent/settings/agent_toml.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/fs.hpp"

namespace velmoran::agent::settings {
namespace {

// One parse per change of the file: the same document comes back (so it was
// not parsed again) until the file is edited in place or replaced.
TEST(AgentToml, ReadsTheFileOncePerChange) {
  // The process id keeps runs at the same time apart, and the removal clears what an earlier run
  // with that id may have left.
  const auto root = std::filesystem::temp_directory_path() / ("velmoran-agent-toml-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  const Directories dirs{root / "config", root / "data"};
  std::filesystem::create_directories(dirs.config);
  const auto file = agent_file_path(dirs);

  auto none = read_agent_toml(dirs);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  std::ofstream(file) << "a = 1\n";
  auto first = read_agent_toml(dirs);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->doc["a"].value<int>(), 1);
  auto again = read_agent_toml(dirs);
  ASSERT_TRUE(again);
  // The same pointer, not just equal content, shows that the cached document was returned.
  EXPECT_EQ(again->get(), first->get());

  // Grows the file from 6 to 7 bytes, so the change shows in the size even if the times were
  // equal.
  std::ofstream(file) << "a = 22\n";  // edited in place
  auto edited = read_agent_toml(dirs);
  ASSERT_TRUE(edited && *edited);
  EXPECT_EQ((*edited)->doc["a"].value<int>(), 22);

  // Again 7 bytes, so the size cannot give the change away; the new file behind the path has to.
  ASSERT_TRUE(fs::write_file_atomically(file, "a = 33\n"));  // replaced, same size
  auto replaced = read_agent_toml(dirs);
  ASSERT_TRUE(replaced && *replaced);
  EXPECT_EQ((*replaced)->doc["a"].value<int>(), 33);

  std::ofstream(file) << "a = \n";
  auto broken = read_agent_toml(dirs);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with(file.string() + ": line 1, column ")) << broken.error().message;

  std::filesystem::remove(file);
  auto gone = read_agent_toml(dirs);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, nullptr);
  std::filesystem::remove_all(root);
}

TEST(AgentToml, ReadsOnlyTheProxyTable) {
  // The number under command is there to show that other sections are skipped whatever their
  // types.
  auto before = parse_before("model = 3\n[proxy]\nurl = \"http://p\"\nkey = \"k\"\nother = 1\n[mcp.x]\ncommand = 1\n");
  ASSERT_TRUE(before);
  ASSERT_TRUE(before->proxy);
  EXPECT_EQ(before->proxy->url, "http://p");
  EXPECT_EQ(before->proxy->key, "k");

  // A dotted key makes the same table as a [proxy] header would, here with only one of its two
  // keys.
  auto partial = parse_before("proxy.url = 'http://p'\n");
  ASSERT_TRUE(partial && partial->proxy);
  EXPECT_EQ(partial->proxy->key, "");
  EXPECT_FALSE(parse_before("[mcp]\nproxy = 1\n")->proxy);
}

// In the last case the x is the tenth character but the twelfth byte, which shows that columns
// count characters. The first two point at the offending value.
TEST(AgentToml, ErrorsPointAtTheirText) {
  struct Case {
    std::string text, described;
  };
  const std::vector<Case> cases{
      {"proxy = 5\n", "line 1, column 9: invalid type for proxy, expected a table"},
      {"[proxy]\nurl = true\n", "line 2, column 7: invalid type for proxy.url, expected a string"},
      {"é = \"ü\" x\n", "line 1, column 1: "},  // toml++'s own message follows
      {"a = \"üü\" x\n", "line 1, column 10: "},
  };
  for (const auto& c : cases) {
    auto before = parse_before(c.text);
    ASSERT_FALSE(before) << c.text;
    EXPECT_TRUE(describe_toml_error(before.error(), c.text).starts_with(c.described))
        << describe_toml_error(before.error(), c.text);
  }
}

TEST(SettingsFile, TomlErrorsNameLineAndColumn) {
  EXPECT_EQ(describe_toml_error({"bad", 0}, "x = 1"), "line 1, column 1: bad");
  // The second line starts at byte 6 and "é" takes bytes 6 and 7, so byte 9 is the equals sign,
  // the third character.
  EXPECT_EQ(describe_toml_error({"bad", 9}, "a = 1\né = 2"), "line 2, column 3: bad");
  EXPECT_EQ(describe_toml_error({"bad", 7}, "a = 1\né = 2"), "bad");  // inside a character
  // Far past the end of the text, so the position is dropped and only the description is left.
  EXPECT_EQ(describe_toml_error({"bad", 99}, "a"), "bad");
  EXPECT_EQ(describe_toml_error({"invalid type: string \"yes\", expected a boolean", std::nullopt}, ""),
            "expected a boolean");
  EXPECT_EQ(describe_toml_error({"two\nlines", std::nullopt}, ""), "two, lines");
}

}  // namespace
}  // namespace velmoran::agent::settings
