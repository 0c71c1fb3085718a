/*
 * Gives scripts access to their session through a weak pointer that each ToolBox method locks for
 * itself, falling back to an empty result or an error output when the session is gone. The store
 * has no copy here: saving appends an entry to the session, and loading folds the entries again.
 */
#include "agent/codemode/tool_box.hpp"

#include <algorithm>

#include "agent/mcp/config.hpp"
#include "agent/turn/tool_calls.hpp"

namespace velmoran::agent::codemode {

namespace asio = boost::asio;

namespace {

// A query may name the namespace itself; a server's own name never loses the prefix.
std::string queried_namespace(std::string_view name) {
  // "mcp__my-server" and "my-server" both end as "mcp__my_server".
  if (name.starts_with("mcp__")) name.remove_prefix(5);
  return mcp::tool_namespace(name);
}

}  // namespace

std::optional<NamespaceDescription> find_namespace(std::vector<mcp::ServerInfo> servers, std::string_view name) {
  const std::string wanted = queried_namespace(name);
  // Different names can share a namespace. Sorting makes the choice independent of input order:
  // "my-server" wins over "my_server", as "-" sorts before "_".
  std::ranges::sort(servers, {}, &mcp::ServerInfo::name);
  for (auto& server : servers) {
    if (mcp::tool_namespace(server.name) != wanted) continue;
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
      // Later entries override earlier ones, and null marks a removal, so a loaded store has no
      // null at its top level.
      if (value.is_null()) {
        store.erase(key);
      } else {
        store[key] = value;
      }
    }
  }
  return store;
}

std::vector<tools::ToolDefinition> ToolBox::tool_definitions() {
  const auto session = session_.lock();
  return session ? session->session_tools(false) : std::vector<tools::ToolDefinition>{};
}

asio::awaitable<tools::ToolOutput> ToolBox::call_by_name(std::string name, json::Document input,
                                                         tools::ToolContext context) {
  // This strong reference lives in the coroutine frame and keeps the session alive until the tool
  // has finished.
  const auto session = session_.lock();
  if (!session) co_return turn::tool_error_output(std::string(tools::kThreadUnloaded));
  // A script cannot call codemode from within itself; it gets the same error as for an unknown
  // name.
  auto tool = name == "codemode" ? nullptr : session->find_tool(name);
  if (!tool) co_return turn::tool_error_output("Tool " + name + " not found");

  // Copied out beforehand because context is moved in the same call, where the order of evaluation
  // of the arguments is not fixed.
  auto cancel = context.abort;
  co_return co_await turn::call_tool(*session, std::move(tool), std::move(name), std::move(input), std::move(context),
                                     std::move(cancel));
}

std::optional<NamespaceDescription> ToolBox::describe_namespace(std::string_view name) {
  const auto session = session_.lock();
  if (!session) return std::nullopt;
  return find_namespace(session->servers().server_infos(), name);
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
  // Keys missing from values keep their earlier value, since the fold touches just the keys an
  // entry names.
  session->push_entry(state, protocol::body::Store{std::move(values)});
}

}  // namespace velmoran::agent::codemode
