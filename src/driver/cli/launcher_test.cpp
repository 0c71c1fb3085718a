#include "driver/cli/launcher.hpp"

#include <gtest/gtest.h>

namespace quv::cli {
namespace {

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
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(runs_in_launcher(c.args), c.here) << shown;
  }
}

}  // namespace
}  // namespace quv::cli
