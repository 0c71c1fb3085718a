#pragma once

// What a codemode script reaches of its session: the tools it may call by
// name, MCP namespaces, and the small store kept in the thread's log. It
// holds the session weakly and degrades quietly once the session is gone.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session/session.hpp"
#include "agent/tools/tool.hpp"
#include "protocol/entry.hpp"

namespace velmoran::agent::codemode {

using Store = std::map<std::string, boost::json::value>;

struct NamespaceDescription {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> instructions;
  friend bool operator==(const NamespaceDescription&, const NamespaceDescription&) = default;
};

// The server whose namespace ("mcp__" and its name with every "-" made "_")
// a query names, by its bare name or by the namespace itself.
std::optional<NamespaceDescription> find_namespace(std::vector<mcp::ServerInfo> servers, std::string_view name);

// The fold of the `store` entries: a null value removes its key.
Store fold_store(const std::vector<protocol::Entry>& entries);

class ToolBox {
 public:
  explicit ToolBox(std::weak_ptr<session::Session> session) : session_(std::move(session)) {}

  std::vector<tools::ToolDefinition> tool_definitions();
  boost::asio::awaitable<tools::ToolOutput> call_by_name(std::string name, json::Document input,
                                                         tools::ToolContext context);
  std::optional<NamespaceDescription> describe_namespace(std::string_view name);
  Store load_store();
  void save_store(Store values);

 private:
  std::weak_ptr<session::Session> session_;
};

}  // namespace velmoran::agent::codemode
