#include "driver/mcp/engine_host.hpp"

#include "driver/contract/listing.hpp"
#include "driver/engine/runtime.hpp"
#include "driver/policy/permission_policy.hpp"

namespace quv::mcp {

using boost::json::array;
using boost::json::object;
using boost::json::value;

namespace {

std::optional<std::string> take_text(object& arguments, std::string_view key) {
  auto it = arguments.find(key);
  if (it == arguments.end()) return std::nullopt;
  std::optional<std::string> text;
  if (it->value().is_string()) text = std::string(it->value().get_string());
  arguments.erase(it);
  return text;
}

}  // namespace

value tool_result_json(const engine::ToolResult& result) {
  array content;
  for (const auto& item : result.content) {
    if (item.text) {
      content.push_back(object{{"text", *item.text}, {"type", "text"}});
    } else {
      content.push_back(item.other);
    }
  }
  object out{{"content", std::move(content)}};
  if (result.is_error) out["isError"] = *result.is_error;
  if (result.structured) out["structuredContent"] = *result.structured;
  if (result.meta) out["_meta"] = *result.meta;
  return out;
}

value EngineToolHost::list_tools() {
  const auto& registry = runtime_->registry();
  contract::ToolTableView table{registry.names(), [&](std::string_view name) -> const engine::ToolDescriptor* {
                                  const auto* tool = registry.lookup(name);
                                  return tool ? &tool->descriptor() : nullptr;
                                }};
  contract::ListingContext context{policy::process_policies(),
                                   [](std::string_view) { return contract::ToolRiskProfile{}; },
                                   [] { return value(object{}); }};
  return contract::tool_list_document(table, context);
}

std::optional<std::string> EngineToolHost::check_permission(std::string_view name, const object& arguments) {
  auto verdict = policy::check_tool_policies(policy::process_policies(), name, value(arguments));
  if (verdict.allowed()) return std::nullopt;
  return verdict.display();
}

bool EngineToolHost::has_tool(std::string_view name) { return runtime_->registry().lookup(name) != nullptr; }

boost::asio::awaitable<std::expected<value, std::string>> EngineToolHost::invoke_tool(std::string name,
                                                                                     value arguments) {
  engine::CallOptions options;
  if (auto* o = arguments.if_object()) {
    options.session_id = take_text(*o, "_session_id");
    options.transport_session_id = take_text(*o, "_transport_session_id");
    if (auto it = o->find("_quv_browser_download_mcp_host_approved"); it != o->end()) {
      options.download_approved = it->value().is_bool() && it->value().get_bool();
      o->erase(it);
    }
  }
  auto result = co_await engine::call_tool(runtime_, std::move(name), std::move(arguments), std::move(options));
  if (!result) co_return std::unexpected(std::string("runtime has been shut down"));
  co_return tool_result_json(*result);
}

}  // namespace quv::mcp
