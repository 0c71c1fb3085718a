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

namespace velmoran::agent::tools {

struct AsyncBashInput {
  std::optional<std::string> action;
  std::optional<std::string> command;
  std::optional<std::string> job_id;
  std::optional<std::string> notify;
  std::optional<double> timeout;

  static constexpr std::string_view json_name = "AsyncBashInput";
  static constexpr auto json_fields = std::tuple{
      json::optional("action", &AsyncBashInput::action),   json::optional("command", &AsyncBashInput::command),
      json::optional("job_id", &AsyncBashInput::job_id),   json::optional("notify", &AsyncBashInput::notify),
      json::optional("timeout", &AsyncBashInput::timeout),
  };
};

class AsyncBashTool final : public Tool {
 public:
  // `start_wait` is how long a start waits for a quick command to end
  // (2 seconds; tests shorten it).
  explicit AsyncBashTool(std::weak_ptr<ToolSession> session,
                         std::chrono::milliseconds start_wait = std::chrono::seconds(2));

  [[nodiscard]] ToolDefinition definition() const override;
  boost::asio::awaitable<Result<ToolOutput>> call(json::Document args, ToolContext context) override;

 private:
  boost::asio::awaitable<Result<ToolOutput>> start(std::shared_ptr<ToolSession> session, const AsyncBashInput& input,
                                                   const ToolContext& context);
  boost::asio::awaitable<Result<ToolOutput>> wait(std::shared_ptr<ToolSession> session, const AsyncBashInput& input,
                                                  const ToolContext& context);

  std::weak_ptr<ToolSession> session_;
  std::chrono::milliseconds start_wait_;
};

}  // namespace velmoran::agent::tools
