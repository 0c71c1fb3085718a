#include "service/orchestration/tool.hpp"

namespace velmoran::service::orchestration {

agent::tools::ToolDefinition OrchestrationTool::definition() const { return orchestration_tool_definition(); }

boost::asio::awaitable<Result<agent::tools::ToolOutput>> OrchestrationTool::call(json::Document args,
                                                                                 agent::tools::ToolContext) {
  auto input = input_from_value(args);
  if (!input) co_return std::unexpected(std::move(input.error()));
  auto service = service_.lock();
  if (!service) co_return fail("the service is shutting down");
  CallContext cx(thread_id_, std::move(service));
  auto text = co_await run_action(cx, *input);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return agent::tools::text_output(std::move(*text));
}

ThreadToolMaker thread_tools(const std::shared_ptr<ServiceState>& state) {
  return [weak = std::weak_ptr<ServiceState>(state)](std::string_view thread_id) {
    return std::vector<std::shared_ptr<agent::tools::Tool>>{
        std::make_shared<OrchestrationTool>(std::string(thread_id), weak)};
  };
}

}  // namespace velmoran::service::orchestration
