#pragma once

// The bash tool: one shell command in the thread's working directory; a
// command still running after a while moves to the background as a job.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "agent/tools/session.hpp"
#include "agent/tools/shell.hpp"
#include "agent/tools/tool.hpp"

namespace velmoran::agent::tools {

struct BashInput {
  std::string command;
  std::optional<double> timeout;

  static constexpr std::string_view json_name = "BashInput";
  static constexpr auto json_fields = std::tuple{
      json::required("command", &BashInput::command).describe("Shell command to execute"),
      json::optional("timeout", &BashInput::timeout).describe("Timeout in seconds (optional, no default timeout)"),
  };
};

struct Exited {
  std::int32_t code;
};
struct Aborted {};
struct TimedOut {
  double limit;
};
using CommandOutcome = std::variant<Exited, Aborted, TimedOut>;

// The answer for a waited command, from its log.
Result<ToolOutput> bash_output(const Job& job, const CommandOutcome& outcome, bool structured, bool keep_log);

class BashTool final : public Tool {
 public:
  // `move_after` is how long a command runs before it may move to the
  // background (10 seconds; tests shorten it).
  explicit BashTool(std::weak_ptr<ToolSession> session,
                    std::chrono::milliseconds move_after = std::chrono::seconds(10));

  [[nodiscard]] ToolDefinition definition() const override;
  boost::asio::awaitable<Result<ToolOutput>> call(json::Document args, ToolContext context) override;

 private:
  std::weak_ptr<ToolSession> session_;
  std::chrono::milliseconds move_after_;
};

// The shortest text that reads back as the same number: "5", "2.5".
std::string format_seconds(double seconds);

}  // namespace velmoran::agent::tools
