#pragma once

// The tools of a tool runtime as an MCP connection sees them: the listing
// of its registry under the runtime's permission policies, the check of
// each call against the driver's own process, and each call run through the
// engine (which applies the policies) with the options the dispatcher made.

#include <memory>

#include "driver/engine/pipeline.hpp"
#include "driver/mcp/dispatch.hpp"

namespace quv::mcp {

// {"content":[...],"isError"?,"structuredContent"?}: a text item as
// {"text","type":"text"}, any other as its own object.
boost::json::value tool_result_json(const engine::ToolResult& result);
// The same with every object's keys in byte order, as in-process hosts
// receive it.
boost::json::value sorted_tool_result_json(const engine::ToolResult& result);
// The same value as compact JSON, written without building it first: the
// result's members and each content item's in the order MCP documents them
// (a text item "type" then "text"; an image "type", "data", "mimeType",
// "annotations"), the values inside with their keys in byte order.
std::string write_call_tool_result(const engine::ToolResult& result);

// The refusal of an action aimed at this process (by `pid` or `target.pid`),
// else nothing. A proxy asks it too: to its client, it is the driver.
std::optional<std::string> own_process_refusal(std::string_view name, const boost::json::object& arguments);

// The engine's result as an MCP tool host answers it: a policy refusal as
// the MCP refusal {"code":"permission_denied"}, an unknown tool as such,
// anything else as its JSON (`sorted`: keys in byte order).
ToolAnswer engine_tool_answer(const engine::ToolResult& result, bool sorted);

class EngineToolHost final : public McpToolHost {
 public:
  explicit EngineToolHost(std::shared_ptr<engine::SessionRuntime> runtime) : runtime_(std::move(runtime)) {}

  boost::json::value list_tools() override;
  bool has_tool(std::string_view name) override;
  bool advertises_tool(std::string_view name) override;
  boost::asio::awaitable<ToolAnswer> invoke_tool(std::string name, boost::json::value arguments,
                                                engine::CallOptions options) override;
  // No action aimed at the driver's own process (by `pid` or `target.pid`).
  std::optional<std::string> check_permission(std::string_view name, const boost::json::object& arguments) override {
    return own_process_refusal(name, arguments);
  }

 private:
  std::shared_ptr<engine::SessionRuntime> runtime_;
};

}  // namespace quv::mcp
