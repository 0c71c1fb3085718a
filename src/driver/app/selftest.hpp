#pragma once

// `quv-driver test [--json]`: does the driver work on this computer, and if
// not, what to fix. Starts the per-user daemon when none answers, reads its
// permissions, takes one screenshot and moves its own pointer, stopping at
// the first failure that makes the rest meaningless.

#include <boost/json/value.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quv::app {

struct SelfTestCheck {
  std::string id;  // "permissions", "accessibility", "screen_recording", "screen_read", "pointer"
  std::string summary;
  std::optional<std::string> fix;  // failed checks only
  bool failed = false;
};

struct SelfTestReport {
  std::vector<SelfTestCheck> checks;
  std::optional<std::string> note;
  [[nodiscard]] bool failed() const;
};

// What the steps reach the daemon through; each the real one in a run.
struct SelfTestDaemon {
  // Makes sure a daemon answers; the start error otherwise.
  std::function<std::optional<std::string>()> ensure_running;
  // check_permissions' structured content, none when there is no answer.
  std::function<std::optional<boost::json::value>()> permissions;
  // A tool's MCP result, or the sentence that says why the call failed.
  std::function<velmoran::Result<boost::json::value>(const std::string& tool, boost::json::value arguments)> call;
};

SelfTestReport run_selftest_steps(const SelfTestDaemon& daemon, std::string_view session);

// The first line, trimmed, at most 120 characters (117 and "...").
std::string first_line_summary(std::string_view text);

std::string selftest_text(const SelfTestReport& report);
boost::json::value selftest_json(const SelfTestReport& report);

// The whole command on the default socket; the exit status.
int run_selftest(bool json);

}  // namespace quv::app
