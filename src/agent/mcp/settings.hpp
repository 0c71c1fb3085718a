#pragma once

// What the MCP server settings of a desktop do: list the configured
// servers with their checks and sign-ins, check one by starting it once,
// save an entry and remove one. Also the checks every user of the entries
// starts from, and the handles made for one configured server.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/mcp/config.hpp"
#include "agent/mcp/servers.hpp"
#include "agent/mcp/sign_in.hpp"
#include "protocol/service_records.hpp"

namespace velmoran::agent::mcp {

// How long a check waits for the server.
inline constexpr std::chrono::seconds kCheckLimit{45};

// One entry of agent.toml with its check: how it is reached, or why not.
struct ServerRow {
  std::string name;
  const Server* entry;
  Result<ServerTransport> outcome;
};

// Every entry in name order; an entry whose namespace an earlier usable
// one took gets the conflict as its error.
std::vector<ServerRow> check_servers(const std::map<std::string, Server>& mcp);

// The servers a session describes to the model as reached from codemode:
// namespace and trimmed description of every usable, enabled entry so
// exposed.
struct CodemodeListing {
  std::string name_space;
  std::optional<std::string> description;
  friend bool operator==(const CodemodeListing&, const CodemodeListing&) = default;
};
std::vector<CodemodeListing> codemode_list(const std::vector<ServerRow>& rows);

// A handle of one entry; HTTP servers that sign in get their store's
// sign-in state.
std::shared_ptr<ServerHandle> new_server_handle(const Runtime& runtime, const Directories& dirs, std::string name,
                                                Server entry, ServerTransport target,
                                                std::filesystem::path base_directory, HandleOptions options);

struct McpSettings {
  std::vector<protocol::McpServer> servers;
  std::string path;  // of agent.toml
};

boost::asio::awaitable<Result<McpSettings>> load_mcp_settings(Runtime runtime, Directories dirs);
// A stand-alone handle of the named entry, outside any session.
boost::asio::awaitable<Result<std::shared_ptr<ServerHandle>>> configured_server(Runtime runtime, Directories dirs,
                                                                                std::string name);
boost::asio::awaitable<Result<protocol::McpServerStatus>> check_server(Runtime runtime, Directories dirs,
                                                                       std::string name,
                                                                       std::chrono::nanoseconds limit = kCheckLimit);
boost::asio::awaitable<Result<void>> save_mcp_server(Runtime runtime, Directories dirs, std::string name,
                                                     boost::json::value config);
boost::asio::awaitable<Result<void>> remove_mcp_server(Runtime runtime, Directories dirs, std::string name);
// Forgets what mcp-auth.json keeps for the named server.
boost::asio::awaitable<Result<void>> mcp_logout(Runtime runtime, Directories dirs, std::string name);

// Connects the server, signing it in first when it asks for that, on a
// handle of its own that is stopped before the answer. `cancel` ends it
// wherever it waits, with "Sign-in cancelled".
boost::asio::awaitable<Result<void>> mcp_login(Runtime runtime, Directories dirs, std::string name,
                                               std::shared_ptr<SignInSteps> steps, async::Signal cancel);

}  // namespace velmoran::agent::mcp
