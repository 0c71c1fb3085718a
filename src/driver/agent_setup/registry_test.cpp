/*
 * Tests the agent table and its path rules, the search for programs, the version probe, and the
 * code that runs an agent's program or sees through a Windows launcher. Plain lookups go through
 * tables of input and expected result, while the other tests put files and small shell scripts
 * into a temporary folder and run the scripts for real. The Windows cases only set the platform
 * field or write launcher text, so they run on a POSIX system too.
 */
#include "driver/agent_setup/registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "driver/agent_setup/agent_setup_test_support.hpp"
#include "driver/agent_setup/runner.hpp"

namespace quv::agent_setup {
namespace {

using testing::write_text;
using velmoran::test_support::TempDir;

// An empty expected id means that no row is found. "  Claude " is trimmed and lower-cased to the
// alias "claude" and so leads to claude-code, while "droid" and the empty text match nothing.
TEST(AgentRegistry, FindsAgentsByIdOrAlias) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Claude ", "claude-code"}, {"CODEX", "codex"}, {"openai-codex", "codex"}, {"t3-code", "t3code"},
      {"agy", "antigravity"},       {"droid", ""},      {"", ""},                  {"VS-CODE", "vscode"}};
  for (const auto& [text, id] : cases) {
    const AgentSpec* row = find_agent(text);
    EXPECT_EQ(row ? std::string(row->id) : std::string(), id) << text;
  }
}

TEST(AgentRegistry, OnlyCodexSignsInAndRowsKeepTheirBundlesAndExtraSkills) {
  for (const auto& row : agent_table()) {
    EXPECT_EQ(row.sign_in.empty(), row.id != "codex") << row.id;
  }
  EXPECT_EQ(find_agent("codex")->sign_in, "ChatGPT; login; home: .codex/auth.json; CODEX_HOME: auth.json");
  EXPECT_EQ(find_agent("t3code")->app_bundles, "T3 Code.app / T3 Code (Beta).app");
  EXPECT_EQ(find_agent("cursor")->extra_skills, "home: .claude/skills / home: .codex/skills");
  EXPECT_EQ(find_agent("claude-code")->app_bundles, "");
}

// A variable that is set but empty counts as unset: CLAUDE_CONFIG_DIR of "" gives /h/.claude.json,
// where "/c" gives /c/.claude.json. The platform matters as well: without variables hermes lies
// under AppData/Local on Windows and in .hermes otherwise, while goose keeps .config even on
// Windows.
TEST(AgentRegistry, ConfigurationPathsFollowTheEnvironmentMap) {
  struct Case {
    std::string agent;
    Platform platform;
    EnvMap env;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"claude-code", Platform::other, {{"CLAUDE_CONFIG_DIR", "/c"}}, "/c/.claude.json"},
      {"claude-code", Platform::other, {{"CLAUDE_CONFIG_DIR", ""}}, "/h/.claude.json"},
      {"gemini-cli", Platform::other, {{"GEMINI_CLI_HOME", "/g"}}, "/g/.gemini/settings.json"},
      {"vscode", Platform::windows, {{"APPDATA", "/roam"}}, "/roam/Code/User/mcp.json"},
      {"vscode", Platform::windows, {}, "/h/AppData/Roaming/Code/User/mcp.json"},
      {"vscode", Platform::macos, {}, "/h/Library/Application Support/Code/User/mcp.json"},
      {"vscode", Platform::other, {{"XDG_CONFIG_HOME", ""}}, "/h/.config/Code/User/mcp.json"},
      {"goose", Platform::windows, {}, "/h/.config/goose/config.yaml"},
      {"zed", Platform::other, {{"XDG_CONFIG_HOME", "/x"}}, "/x/zed/settings.json"},
      {"hermes", Platform::windows, {}, "/h/AppData/Local/hermes/config.yaml"},
      {"hermes", Platform::other, {}, "/h/.hermes/config.yaml"},
      {"opencode", Platform::other, {}, "/h/.config/opencode/opencode.json"},
  };
  for (const auto& c : cases) {
    SetupContext context;
    context.home = "/h";
    context.platform = c.platform;
    context.env = c.env;
    EXPECT_EQ(resolve_config_path(*find_agent(c.agent), context).string(), c.path) << c.agent;
  }
  // OpenCode takes opencode.jsonc when it is there.
  TempDir home;
  // This part needs a real home, because the choice between the two names depends on which file
  // exists.
  SetupContext context;
  context.home = home.path();
  write_text(home.path() / ".config/opencode/opencode.jsonc", "{}");
  EXPECT_EQ(resolve_config_path(*find_agent("opencode"), context), home.path() / ".config/opencode/opencode.jsonc");
}

TEST(AgentRegistry, ProgramsOnTheSearchPath) {
  TempDir t;
  write_text(t.path() / "a/codex.cmd", "");
  write_text(t.path() / "a/codex", "");
  std::filesystem::create_directories(t.path() / "b/claude");  // a folder is no program
  write_text(t.path() / "c/claude", "");
  write_text(t.path() / "a/droid", "");  // not runnable
  ::chmod((t.path() / "a/codex").c_str(), 0755);
  ::chmod((t.path() / "c/claude").c_str(), 0755);
  SetupContext context;
  // The order is part of the test: the folder b/claude comes before the program c/claude, so the
  // search must pass over it and go on.
  context.path_dirs = {t.path() / "a", t.path() / "b", t.path() / "c"};
  EXPECT_EQ(*find_program_in_path(context, "codex"), t.path() / "a/codex");
  EXPECT_EQ(*find_program_in_path(context, "claude"), t.path() / "c/claude");
  EXPECT_FALSE(find_program_in_path(context, "droid"));
  EXPECT_FALSE(find_program_in_path(context, "gemini"));
  // On Windows the .cmd name wins although a runnable codex lies beside it. The launcher got no
  // execute bit above, so the search must not ask for one on this platform.
  context.platform = Platform::windows;
  EXPECT_EQ(*find_program_in_path(context, "codex"), t.path() / "a/codex.cmd");
}

TEST(AgentRegistry, VersionOutputs) {
  // A lone number is no version: "version 3" gives none, and in the fourth case the search passes
  // the blank lines and that line before it finds 4.5. A leading v and surrounding brackets or
  // commas are dropped.
  const std::pair<std::string, std::string> cases[] = {{"2.1.358 (Claude Code)\n", "2.1.358"},
                                                       {"codex-cli 0.177.3\n", "0.177.3"},
                                                       {"tool v1.2\n", "1.2"},
                                                       {"\n  \nversion 3\nlater 4.5", "4.5"},
                                                       {"version 3", ""},
                                                       {"", ""},
                                                       {"x (0.20.1), y", "0.20.1"}};
  for (const auto& [output, version] : cases) EXPECT_EQ(parse_version_output(output).value_or(""), version) << output;
}

void script(const stdfs::path& p, const std::string& body) {
  write_text(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
}

TEST(AgentRegistry, VersionProbeGetsHomeAndPathAndGivesUpAfterFiveSeconds) {
  TempDir t;
  // The shell expands these variables, so the output shows the environment the probe really passed
  // on, with the search folders joined by colons.
  script(t.path() / "claude", "echo \"2.1.358 (Claude Code) $HOME $PATH $EXTRA\"");
  // It prints a version before it hangs, which shows that output from a run past the limit is
  // thrown away. The test therefore lasts about five seconds.
  script(t.path() / "sleeper", "echo 1.0.0; exec sleep 60");
  SetupContext context;
  context.home = "/the/home";
  context.path_dirs = {t.path(), "/usr/bin", "/bin"};
  context.env = {{"EXTRA", "x"}};
  auto probed = probe_agent_version(context, t.path() / "claude");
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->exit_code, 0);
  EXPECT_EQ(probed->output, "2.1.358 (Claude Code) /the/home " + t.path().string() + ":/usr/bin:/bin x\n");
  EXPECT_FALSE(probe_agent_version(context, t.path() / "sleeper"));
}

TEST(AgentRunner, FailuresSayWhatTheProgramSaid) {
  TempDir t;
  script(t.path() / "loud", "printf '%1000s' '' | tr ' ' 'e' >&2; exit 2");
  script(t.path() / "quiet", "echo only on stdout; exit 1");
  // The octal pair is one two-byte character, so 400 of them are 800 bytes. Expecting 300 whole
  // characters, 600 bytes, proves that the cut counts characters, and the missing blanks prove
  // that trimming comes first.
  script(t.path() / "wide", "printf '  ' >&2; i=0; while [ $i -lt 400 ]; do printf '\\303\\251' >&2; i=$((i+1)); done; exit 3");
  EXPECT_EQ(run_agent_program(t.path() / "loud", {"mcp", "x"}).error().display(),
            "internal: `" + (t.path() / "loud").string() + " mcp` failed: " + std::string(300, 'e'));
  EXPECT_EQ(run_agent_program(t.path() / "quiet", {}).error().display(),
            "internal: `" + (t.path() / "quiet").string() + " ` failed: ");
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\u00e9";
  EXPECT_EQ(run_agent_program(t.path() / "wide", {"mcp"}).error().display(),
            "internal: `" + (t.path() / "wide").string() + " mcp` failed: " + wide);
  // A program that cannot start gives an io error, which names the path and lacks the "internal:"
  // prefix.
  EXPECT_EQ(run_agent_program(t.path() / "missing", {}).error().display(),
            (t.path() / "missing").string() + ": No such file or directory");
  EXPECT_TRUE(run_agent_program("/bin/true", {"a"}));
}

TEST(AgentRunner, WindowsLaunchersLeadToTheirNativeProgram) {
  TempDir t;
  write_text(t.path() / "node_modules/x/bin/tool.exe", "");
  struct Case {
    std::string name;
    std::string body;
    std::string resolved;  // relative to the folder; empty: the launcher itself
  };
  // Only tool.exe exists, so b.bat must go past its first line to reach it. c.cmd adds an argument
  // of its own, d.cmd starts node, and ".cmd" is a bare name without an extension, so these three
  // stay as they are.
  const Case cases[] = {
      {"a.CMD", "@echo off\r\n\"%~dp0\\node_modules\\x\\bin\\tool.exe\"   %*\r\n", "node_modules/x/bin/tool.exe"},
      {"b.bat", "\"%dp0%\\missing.exe\" %*\n\"%~dp0node_modules\\x\\bin\\tool.exe\" %*\n", "node_modules/x/bin/tool.exe"},
      {"c.cmd", "\"%~dp0\\node_modules\\x\\bin\\tool.exe\" --flag %*\n", ""},
      {"d.cmd", "node \"%~dp0\\cli.js\" %*\n", ""},
      {".cmd", "\"%~dp0\\node_modules\\x\\bin\\tool.exe\" %*\n", ""},
  };
  for (const auto& c : cases) {
    write_text(t.path() / c.name, c.body);
    const auto got = resolve_launcher(t.path() / c.name);
    EXPECT_EQ(got, c.resolved.empty() ? t.path() / c.name : t.path() / c.resolved) << c.name;
  }
}

}  // namespace
}  // namespace quv::agent_setup
