/*
 * Checks the two decisions made from the bare words of a command line: which program runs it, and
 * what its completion event says. Both tests walk a table of command lines and run no command, so
 * they need no daemon. The second feeds the result of `classify_cli_command` into
 * `cli_completion`, as `main` does, so a change to the names of either one shows up here.
 */
#include "driver/cli/launcher.hpp"

#include <gtest/gtest.h>

#include "driver/cli/options.hpp"

namespace quv::cli {
namespace {

// The rows pin the edges of the rule: an empty line is handed on, a version flag counts only in
// first place, and an option before `status` hands the line on.
TEST(CommandLauncher, RunsTheDaemonsClientsAndHandsOnEverythingElse) {
  const struct {
    Args args;
    bool here;
  } cases[] = {
      {{"--version"}, true},
      {{"-V"}, true},
      {{"--help"}, true},
      {{"-h"}, true},
      {{"call", "click", "{}"}, true},
      {{"click", "{}"}, true},  // a tool's name is a call
      {{"cursor", "motion", "--session", "d"}, true},
      {{"status", "--json"}, true},
      {{"stop", "--socket", "s"}, true},
      {{"revoke", "--all"}, true},
      {{}, false},  // the MCP server
      {{"mcp"}, false},
      {{"serve"}, false},
      {{"serve", "--version"}, false},
      {{"list-tools"}, false},
      {{"doctor"}, false},
      {{"telemetry", "status"}, false},
      {{"history", "purge-offline", "--yes"}, false},
      {{"__private-worker", "--generation", "1"}, false},
      {{"--quv-driver-standard-user-shell-launch", "1", "/usr/bin/xterm"}, false},
      {{"--socket", "s", "status"}, false},
  };
  for (const auto& c : cases) {
    // The joined words are attached to the check, since the source line alone would not tell which
    // row failed.
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(runs_in_launcher(c.args), c.here) << shown;
  }
}

// What the completion event names of a command line: the sub-command
// (its default, or "other" for a word the command does not know), the
// client kind of mcp-config, and the tool of a call.
TEST(CommandLauncher, TheCompletionNamesTheSubCommandClientAndTool) {
  // An empty `agent` expects the field as a new completion has it, untouched by any branch. A null
  // `tool` means that the command is no call, which differs from the lone `call`, whose tool is
  // "call".
  const struct {
    Args args;
    std::string operation, agent;
    std::optional<std::string> tool;
  } cases[] = {
      {{"update", "--json", "--apply"}, "apply", "", std::nullopt},
      {{"update"}, "check_only", "", std::nullopt},
      {{"config"}, "show", "", std::nullopt},
      {{"config", "get", "cursor.style"}, "get", "", std::nullopt},
      {{"config", "wipe"}, "other", "", std::nullopt},
      {{"extension", "uninstall", "quv-perception"}, "other", "", std::nullopt},
      {{"autostart"}, "other", "", std::nullopt},
      {{"channel", "set", "nightly"}, "set", "", std::nullopt},
      {{"kwin-capture", "on"}, "on", "", std::nullopt},
      {{"list-tools"}, "not_applicable", "", std::nullopt},
      {{"mcp-config"}, "not_applicable", "generic", std::nullopt},
      {{"mcp-config", "--client"}, "not_applicable", "generic", std::nullopt},
      {{"mcp-config", "--client="}, "not_applicable", "generic", std::nullopt},
      {{"mcp-config", "--client", "gemini"}, "not_applicable", "antigravity", std::nullopt},
      {{"mcp-config", "--client=qwen-code"}, "not_applicable", "qwen_code", std::nullopt},
      {{"mcp-config", "--client", "vim"}, "not_applicable", "other", std::nullopt},
      {{"call", "click", "{}"}, "not_applicable", "", "click"},
      {{"call"}, "not_applicable", "", "call"},
      {{"cursor", "motion", "--session", "s"}, "not_applicable", "", "set_agent_cursor_motion"},
      {{"get_screen_size"}, "not_applicable", "", "get_screen_size"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    const auto command = classify_cli_command(c.args);
    // An assertion that ends the test, unlike the expectations below, because the next line
    // dereferences `command`. Each row must therefore be a line the classifier names; `serve` or a
    // help flag would stop the test here.
    ASSERT_TRUE(command) << shown;
    const auto completion = cli_completion(*command, c.args);
    EXPECT_EQ(completion.operation, c.operation) << shown;
    EXPECT_EQ(completion.agent, c.agent) << shown;
    EXPECT_EQ(completion.tool, c.tool) << shown;
  }
}

}  // namespace
}  // namespace quv::cli
