/*
 * Declares the tool's input and the class that handles it. The input struct describes itself
 * through json_fields, which serves both to parse a call and to build the schema shown to the
 * model. The tool object keeps a weak session and an optional clock, and no state about jobs,
 * which live in the session's registry.
 */
#pragma once

// The async_bash tool: background commands the agent starts, checks on,
// stops and waits for.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "agent/tools/session.hpp"
#include "agent/tools/tool.hpp"
#include "base/time.hpp"

namespace velmoran::agent::tools {

// How long `wait` waits when not told, in seconds, as its description says.
inline constexpr double kDefaultWait = 600;

namespace detail {
// The list informs the model but does not guard the code: "restart" still parses as a string and
// is refused in call. A new action has to be added in both places.
inline boost::json::object action_schema() {
  return {{"type", "string"}, {"enum", boost::json::array{"start", "status", "kill", "wait"}}};
}
// Kept in step by hand with the names notify_mode accepts.
inline boost::json::object notify_schema() {
  return {{"type", "string"}, {"enum", boost::json::array{"asap", "when_idle", "never"}}};
}
}  // namespace detail

// Every field is optional to the parser, since what is needed depends on the action: a start needs
// command and a kill needs job_id, both checked when the action runs.
struct AsyncBashInput {
  std::optional<std::string> action;
  std::optional<std::string> command;
  std::optional<std::string> job_id;
  std::optional<std::string> notify;
  std::optional<double> timeout;

  static constexpr std::string_view json_name = "AsyncBashInput";
  // The order matters: arguments may also come as a list, matched by position and holding all five
  // elements.
  static constexpr auto json_fields = std::tuple{
      json::optional("action", &AsyncBashInput::action)
          .with_schema(&detail::action_schema)
          .describe("\"start\" (default) runs `command`; \"status\" reports on `job_id` (or all jobs); \"kill\" "
                    "stops `job_id`; \"wait\" blocks until one of your jobs or sub-agents ends (whatever its "
                    "`notify`, bar \"never\") or a message comes in, then says what woke it (in full in the next "
                    "message)."),
      json::optional("command", &AsyncBashInput::command).describe("Bash command to run in the background."),
      json::optional("job_id", &AsyncBashInput::job_id).describe("The job to report on or kill."),
      json::optional("notify", &AsyncBashInput::notify)
          .with_schema(&detail::notify_schema)
          .describe("start: when its end reaches you: \"asap\" (default) after your current tool calls, "
                    "\"when_idle\" once your turn has ended, \"never\" for a server or watcher you leave running "
                    "(nothing tells you it ended, and your thread doesn't wait on it)."),
      json::optional("timeout", &AsyncBashInput::timeout)
          .describe("wait: give up after this many seconds (default 600)."),
  };
};

class AsyncBashTool final : public Tool {
 public:
  // A start waits 2 seconds on `clock` (the steady clock when none; tests
  // give their own) for a quick command to end.
  explicit AsyncBashTool(std::weak_ptr<ToolSession> session, std::shared_ptr<time::Clock> clock = nullptr);

  [[nodiscard]] ToolDefinition definition() const override;
  boost::asio::awaitable<Result<ToolOutput>> call(json::Document args, ToolContext context) override;

 private:
  // Input and context are references into the frame of call, which awaits this coroutine and so
  // outlives it. Spawning it detached would leave them dangling.
  boost::asio::awaitable<Result<ToolOutput>> start(std::shared_ptr<ToolSession> session, const AsyncBashInput& input,
                                                   const ToolContext& context);
  boost::asio::awaitable<Result<ToolOutput>> wait(std::shared_ptr<ToolSession> session, const AsyncBashInput& input,
                                                  const ToolContext& context);

  std::weak_ptr<ToolSession> session_;
  // Null selects a steady clock on the caller's executor at each start. It times the start's
  // pause, not the wait action.
  std::shared_ptr<time::Clock> clock_;
};

}  // namespace velmoran::agent::tools
