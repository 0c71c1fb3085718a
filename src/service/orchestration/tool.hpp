#pragma once

// The agent tool "velmoran": one action per call on threads and projects of
// this host and of every host of hosts.toml.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "agent/tools/tool.hpp"
#include "base/result.hpp"
#include "service/orchestration/context.hpp"
#include "service/orchestration/input.hpp"
#include "service/state/hooks.hpp"
#include "service/state/service_state.hpp"

namespace velmoran::service::orchestration {

class OrchestrationTool final : public agent::tools::Tool {
 public:
  OrchestrationTool(std::string thread_id, std::weak_ptr<ServiceState> service)
      : thread_id_(std::move(thread_id)), service_(std::move(service)) {}
  [[nodiscard]] agent::tools::ToolDefinition definition() const override;
  boost::asio::awaitable<Result<agent::tools::ToolOutput>> call(json::Document args,
                                                                agent::tools::ToolContext context) override;

 private:
  std::string thread_id_;
  std::weak_ptr<ServiceState> service_;
};

// Runs one action of a read input in the call's context.
boost::asio::awaitable<Result<std::string>> run_action(CallContext& cx, const Input& input);

// What the service adds to each thread's tools: this tool, bound to it.
ThreadToolMaker thread_tools(const std::shared_ptr<ServiceState>& state);

}  // namespace velmoran::service::orchestration
