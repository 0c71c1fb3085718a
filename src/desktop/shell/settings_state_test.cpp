// Settings' plain functions on their own: the host form's checks, the
// theme list, the title test's line and the MCP server form's texts.

#include "desktop/shell/settings_state.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "base/test_support.hpp"

namespace velmoran::desktop::shell {


namespace {

TEST(ThemeNames, TheBuiltInsThenTheFilesThatNameAThemeInByteOrder) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir.path() / "theme");
  // Two of the six are offered. The others fall out for the reference copy's name, the upper-case
  // extension, a built-in's name and a stem that isn't UTF-8. The files are empty, which is enough
  // because listing doesn't read them.
  for (const auto* name : {"Ocean.toml", "abc.toml", "default.example.toml", "notes.TOML", "carbon.toml", "\xff.toml"}) {
    std::ofstream(dir.path() / "theme" / name) << "";
  }
  const auto names = theme_names(dir.path());
  ASSERT_EQ(names.size(), 12u);
  EXPECT_EQ(names.front(), "velmoran-dark");
  EXPECT_EQ(names[9], "rose-pine-dawn");
  EXPECT_EQ(names[10], "Ocean");
  EXPECT_EQ(names[11], "abc");
  // A folder that doesn't exist is no error; the ten built-ins remain.
  EXPECT_EQ(theme_names(dir.path() / "nowhere").size(), 10u);
}

TEST(TitleLine, CostAndDurationAsTheyRead) {
  struct Case {
    double cost;
    std::int64_t ms;
    std::string want;
  };
  // The costs fall on both sides of the one-cent limit, and the durations cover milliseconds,
  // fractions of a second and minutes: 125000ms is 2 * 60 + 5 seconds. The model "a/b/m" shows
  // only its last part.
  for (const auto& c : std::vector<Case>{{0.0042, 42, "m · 10 in · 2 out · $0.0042 · 42ms"},
                                         {0.25, 350, "m · 10 in · 2 out · $0.25 · 0.35s"},
                                         {1.0, 125000, "m · 10 in · 2 out · $1.00 · 2m 05s"}}) {
    EXPECT_EQ(title_test_line({1, "t", "a/b/m", 10, 2, c.cost, c.ms}), c.want);
  }
}

TEST(HostForm, ChecksInOrderAndPutRefusesATakenName) {
  struct Case {
    HostForm form;
    std::string error;
  };
  // Each row gets past the checks before its own, which pins their order: the second row lacks an
  // address as well, yet the name is reported. The padded " local " shows that trimming comes
  // before the comparison.
  const Case cases[] = {
      {{std::nullopt, HostAuthChoice::None, " local ", "box", ""}, "`local` is this machine: pick another name"},
      {{std::nullopt, HostAuthChoice::None, "  ", "", ""}, "Give the host a name"},
      {{std::nullopt, HostAuthChoice::None, "box", " ", ""}, "Enter the host's address"},
      {{std::nullopt, HostAuthChoice::Key, "box", "wss://box/ws", "  "}, "Paste the host's API key"},
  };
  for (const auto& c : cases) {
    auto checked = validate_host_form(c.form);
    ASSERT_FALSE(checked) << c.error;
    EXPECT_EQ(checked.error().message, c.error);
  }
  auto bad = validate_host_form({std::nullopt, HostAuthChoice::None, "box", "ftp://box", ""});
  ASSERT_FALSE(bad);
  // Only the prefix is compared, as the rest of the text comes from the address parser.
  EXPECT_TRUE(bad.error().message.starts_with("Address: ")) << bad.error().message;
  auto ok = validate_host_form({std::nullopt, HostAuthChoice::Key, " box ", " box:9 ", " vk_1 "});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->first, "box");
  EXPECT_EQ(ok->second, (services::HostAddress{"ws://box:9/ws", service::hosts::KeyAuth{"vk_1"}}));

  service::hosts::HostTable hosts{{"box", ok->second}, {"crate", ok->second}};
  EXPECT_EQ(put_host_entry(hosts, std::nullopt, "box", ok->second), "There's already a host named box");
  // A refused rename must leave both hosts in place; the next call then saves "box" over itself,
  // which is no clash.
  EXPECT_EQ(put_host_entry(hosts, "crate", "box", ok->second), "There's already a host named box");
  EXPECT_EQ(put_host_entry(hosts, "box", "box", {"ws://b:1/ws", {}}), std::nullopt);
  EXPECT_EQ(hosts.at("box").url, "ws://b:1/ws");
}

TEST(McpEntryTexts, ATargetIsAnAddressAfterAnyLeadingWhiteSpace) {
  const std::pair<const char*, bool> cases[] = {
      {"http://", true},          {"http:/", false},           {" https://x/mcp", true}, {"  \t\u00a0https://x", true},
      {"HTTPS://x", false},       {"npx -y server", false},    {"", false},               {"\n\nhttp://x", true},
  };
  for (const auto& [target, address] : cases) EXPECT_EQ(is_server_address(target), address) << target;
}

TEST(McpEntryTexts, EveryWordReadsBackAsItWas) {
  // The leading "cmd" shows that each word stays separate and whole. The empty word survives only
  // through its quotes, the one with both quote kinds needs several joined runs, and the path is
  // quoted for its space while its backslashes stay literal.
  for (const std::string word : {"plain", "", "two words", "it's", "say \"hi\"", "both ' and \"",
                                "no\u00a0break", "wide\u3000space", "C:\\Program Files\\tool.exe"}) {
    auto words = split_command_line("cmd " + quote_word(word));
    ASSERT_TRUE(words) << word;
    EXPECT_EQ(*words, (std::vector<std::string>{"cmd", word})) << quote_word(word);
  }
  // B holds a number, so it gives no line.
  EXPECT_EQ(mcp_entry_texts(boost::json::parse(R"({"url":"https://x","headers":{"A":"1","B":2},"description":"d"})")).pairs,
            "A: 1");
  EXPECT_EQ(mcp_entry_texts(boost::json::parse(R"({"command":"x","env":{"K":"v","L":"w"}})")).pairs, "K=v\nL=w");
}

TEST(McpEntry, TheFormBuildsTheWholeEntryOverTheOneItEdits) {
  // The three builds below form a chain: an address entry turned into a command, that one turned
  // back into an address, then its optional texts cleared. "enabled" and "timeout" aren't the
  // form's and must come through each step.
  const auto existing = boost::json::parse(
      R"({"type":"http","url":"https://x/mcp","headers":{"A":"b"},"oauth":{"clientName":"c"},"enabled":false,"timeout":5})");
  auto command = build_mcp_entry(existing, R"( npx -y "@scope/pkg with space" )", "KEY = value\n\n", "", "");
  ASSERT_TRUE(command) << command.error().message;
  // "timeout" comes before "enabled" because Boost.JSON's erase moves the last member into the
  // gap: removing "type" puts "timeout" first, and removing "url" puts "enabled" second.
  EXPECT_EQ(boost::json::serialize(*command),
            R"({"timeout":5,"enabled":false,"command":"npx","args":["-y","@scope/pkg with space"],"env":{"KEY":"value"}})");

  // The first colon splits the header, so the one inside "Bearer a:b" stays in the value, and the
  // carriage return before the newline is dropped.
  auto url = build_mcp_entry(*command, "https://h/mcp", "Authorization: Bearer a:b\r\nX: 1", " Velmoran ", " docs ");
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_EQ(boost::json::serialize(*url),
            R"({"timeout":5,"enabled":false,"url":"https://h/mcp","headers":{"Authorization":"Bearer a:b","X":"1"},)"
            R"("oauth":{"clientName":"Velmoran"},"description":"docs"})");
  // No client name left: the oauth table goes with it.
  auto cleared = build_mcp_entry(*url, "https://h/mcp", "", "", "");
  // Emptied texts remove their members altogether instead of storing empty ones.
  EXPECT_EQ(boost::json::serialize(*cleared), R"({"timeout":5,"enabled":false,"url":"https://h/mcp"})");
  auto upper = build_mcp_entry(boost::json::value(), "HTTPS://h", "", "", "");
  EXPECT_EQ(boost::json::serialize(*upper), R"({"command":"HTTPS://h"})");

  struct Failure {
    std::string_view command, pairs, error;
  };
  for (const auto& f : {Failure{" ", "", "Enter the command that runs the server, or its URL"},
                        Failure{"run it's", "", "A ' isn't closed"},
                        Failure{"run \"x", "", "A \" isn't closed"},
                        Failure{"run", "K=v\nbad", "Environment line 2 isn't KEY=value"},
                        Failure{"https://h", "\n: x", "Header line 2 isn't Name: value"}}) {
    auto built = build_mcp_entry(boost::json::value(), f.command, f.pairs, "", "");
    ASSERT_FALSE(built) << f.command;
    EXPECT_EQ(built.error().message, f.error);
  }
  // Adjacent bare and quoted runs join into "ab cd", the empty pair gives an empty word, and the
  // apostrophe inside double quotes is ordinary text.
  EXPECT_EQ(split_command_line(R"(a"b c"d '' "it's")"), (std::vector<std::string>{"ab cd", "", "it's"}));
  EXPECT_EQ(split_command_line("a\u00a0b\u3000c"), (std::vector<std::string>{"a", "b", "c"}));
  auto twice = parse_pair_lines("B=1\nA=2\nB=3", '=', "Environment", "KEY=value");
  EXPECT_EQ(boost::json::serialize(*twice), R"({"B":"3","A":"2"})");
}

TEST(McpEntry, PairLinesReadEachLineAtItsFirstSeparator) {
  struct Case {
    std::string_view text, read;
  };
  // A missing value is accepted but a missing name isn't: "KEY=" stores an empty string, while "
  // =v" is refused. In "A = b=c" the second equals sign belongs to the value.
  for (const auto& c : {Case{"KEY=", R"({"KEY":""})"},
                        Case{"A = b=c \r\n\n", R"({"A":"b=c"})"},
                        Case{"\u00a0K=v\u3000", R"({"K":"v"})"},
                        Case{"", "{}"},
                        Case{"A=1\n\nbad", "Environment line 3 isn't KEY=value"},
                        Case{" =v", "Environment line 1 isn't KEY=value"}}) {
    auto read = parse_pair_lines(c.text, '=', "Environment", "KEY=value");
    EXPECT_EQ(read ? boost::json::serialize(*read) : read.error().message, c.read) << c.text;
  }
  // White space around the name and the value is dropped, and a header with nothing after its
  // colon is kept with an empty value.
  auto header = parse_pair_lines(" Authorization :  Bearer a:b \nX-Id:", ':', "Header", "Name: value");
  EXPECT_EQ(boost::json::serialize(*header), R"({"Authorization":"Bearer a:b","X-Id":""})");
}

}  // namespace
}  // namespace velmoran::desktop::shell
