#include "agent/codemode/tool_box.hpp"

#include <algorithm>

#include "agent/turn/session_turns.hpp"
#include "agent/turn/tool_calls.hpp"

namespace velmoran::agent::codemode {

namespace asio = boost::asio;

std::string namespace_name(std::string_view name) {
  if (name.size() > 4 && name.starts_with("mcp__")) name.remove_prefix(5);
  std::string out = "mcp__" + std::string(name);
  std::ranges::replace(out, '-', '_');
  return out;
}

std::optional<NamespaceDescription> find_namespace(std::vector<McpServerInfo> servers, std::string_view name) {
  const std::string wanted = namespace_name(name);
  std::ranges::sort(servers, {}, &McpServerInfo::name);
  for (auto& server : servers) {
    if (namespace_name(server.name) != wanted) continue;
    if (server.description && server.description->empty()) server.description.reset();
    return NamespaceDescription{wanted, std::move(server.description), std::move(server.instructions)};
  }
  return std::nullopt;
}

Store fold_store(const std::vector<protocol::Entry>& entries) {
  Store store;
  for (const auto& entry : entries) {
    const auto* saved = std::get_if<protocol::body::Store>(&entry.body);
    if (!saved) continue;
    for (const auto& [key, value] : saved->values) {
      if (value.is_null()) {
        store.erase(key);
      } else {
        store[key] = value;
      }
    }
  }
  return store;
}

ToolBox::ToolBox(std::weak_ptr<session::Session> session, Servers servers)
    : session_(std::move(session)), servers_(std::move(servers)) {}

std::vector<tools::ToolDefinition> ToolBox::tool_definitions() {
  const auto session = session_.lock();
  return session ? session->session_tools(false) : std::vector<tools::ToolDefinition>{};
}

asio::awaitable<tools::ToolOutput> ToolBox::call_by_name(std::string name, json::Document input,
                                                         tools::ToolContext context) {
  const auto session = session_.lock();
  if (!session) co_return turn::tool_error_output(std::string(tools::kThreadUnloaded));
  auto tool = name == "codemode" ? nullptr : session->find_tool(name);
  if (!tool) co_return turn::tool_error_output("Tool " + name + " not found");

  const auto calls = turn::call_session(session);
  const bool host_tool = calls->is_host_tool(name);
  if (host_tool) calls->change_host_calls(+1);
  auto cancel = context.abort;
  auto running = [](std::shared_ptr<tools::Tool> tool, json::Document input,
                    tools::ToolContext context) -> asio::awaitable<Result<tools::ToolOutput>> {
    co_return co_await tool->call(std::move(input), std::move(context));
  }(tool, std::move(input), std::move(context));
  auto settled = co_await turn::settle_tool_call(*calls, std::move(running), cancel);
  if (host_tool) calls->change_host_calls(-1);
  co_return turn::output_of(std::move(settled), name);
}

std::optional<NamespaceDescription> ToolBox::describe_namespace(std::string_view name) {
  if (!session_.lock() || !servers_) return std::nullopt;
  return find_namespace(servers_(), name);
}

Store ToolBox::load_store() {
  const auto session = session_.lock();
  if (!session) return {};
  return fold_store(session->lock_state()->context);
}

void ToolBox::save_store(Store values) {
  const auto session = session_.lock();
  if (!session) return;
  auto state = session->lock_state();
  session->push_entry(state, protocol::body::Store{std::move(values)});
}

}  // namespace velmoran::agent::codemode
