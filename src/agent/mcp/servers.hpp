#pragma once

// One MCP server as the service holds it while it may run: its entry, its
// state with the listed tools and the live client, and the locks and the
// shutdown signal that let starts, stops, tool calls and refreshes meet.
// Starting connects it (transport, client, handshake, first listing, with
// retries of passing HTTP failures); a tool call connects it first when no
// client is live, and reconnects once when the server forgot the session.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/mcp/client.hpp"
#include "agent/mcp/config.hpp"
#include "agent/mcp/error.hpp"
#include "agent/mcp/http.hpp"
#include "agent/tools/tool.hpp"

namespace velmoran::agent::mcp {

// The entry's timeout, 60 seconds when it has none: the limit of each
// request to the server, restarted by its progress.
std::chrono::nanoseconds request_timeout(const Server& entry);

// "~" alone, or before a slash or backslash, as the home directory.
std::filesystem::path expand_tilde(const std::string& path);

// Told about a server's connect and tool calls; the computer-use tool
// installs one on its driver servers.
class CallObserver {
 public:
  virtual ~CallObserver() = default;
  virtual boost::asio::awaitable<void> connected(std::shared_ptr<McpClient> client) = 0;
  virtual boost::asio::awaitable<void> before_call(std::shared_ptr<McpClient> client, const std::string& tool,
                                                   const boost::json::value& arguments,
                                                   const tools::ToolContext& context) = 0;
  // The result when the call succeeded, else null.
  virtual void after_call(const std::string& tool, const boost::json::object* result) = 0;
};

struct HandleOptions {
  std::shared_ptr<CallObserver> observer;
  // Only these of the server's tools are offered, when given.
  std::optional<std::vector<std::string>> allowed_tools;
  // Described in place of the server's own instructions, when given.
  std::optional<std::string> instructions;
  // Stopping a child process ends it alone, not its whole group.
  bool own_process_only = false;
};

struct ServerState {
  enum class Kind { connecting, connected, needs_sign_in, failed, stopped };
  Kind kind = Kind::connecting;
  std::string failure;  // what the user reads, for failed
  friend bool operator==(const ServerState&, const ServerState&) = default;
};

class ServerHandle : public std::enable_shared_from_this<ServerHandle> {
 public:
  // `auth` is the sign-in of an HTTP server that signs in, else null.
  ServerHandle(Runtime runtime, std::string name, Server entry, ServerTransport target,
               std::filesystem::path base_directory, HandleOptions options, std::shared_ptr<AuthState> auth);

  [[nodiscard]] const Runtime& runtime() const { return runtime_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const Server& entry() const { return entry_; }
  // How the server is reached, as the entry's check found.
  [[nodiscard]] const ServerTransport& target() const { return target_; }
  // A stdio server's working directory when it has no `cwd`, the base of a
  // relative one, and the one root its client announces.
  [[nodiscard]] const std::filesystem::path& base_directory() const { return base_directory_; }
  [[nodiscard]] const HandleOptions& options() const { return options_; }
  [[nodiscard]] const std::shared_ptr<AuthState>& auth() const { return auth_; }
  // Fired by a stop, never reset.
  [[nodiscard]] const async::Signal& shutdown() const { return shutdown_; }

  // Copies, taken under the state lock.
  [[nodiscard]] ServerState server_state() const;
  // The listed tools, cut to the allowed ones when the options name them.
  [[nodiscard]] std::vector<ServerTool> server_tools() const;
  [[nodiscard]] std::optional<std::string> instructions() const;
  // The stored access token when the server was marked as needing a sign-in.
  [[nodiscard]] std::optional<std::string> marked_token() const;

  struct Status {
    ServerState state;
    std::vector<ServerTool> tools;
    std::optional<std::string> instructions;
    std::optional<std::string> marked_token;
    std::shared_ptr<McpClient> client;
  };
  // Guards `status`; held only for copies and assignments, never across a wait.
  mutable std::mutex state_lock;
  Status status;
  // One start or stop at a time.
  async::Mutex start_lock;
  // The background start has told the user of a failure of this handle.
  std::atomic<bool> failure_reported{false};

 private:
  Runtime runtime_;
  std::string name_;
  Server entry_;
  ServerTransport target_;
  std::filesystem::path base_directory_;
  HandleOptions options_;
  std::shared_ptr<AuthState> auth_;
  async::Signal shutdown_;
};

// The server's client when it has one that is not closed.
std::shared_ptr<McpClient> live_client(const ServerHandle& handle);

// The live client, connecting first when there is none; the error is Other
// with a sentence that names the server.
boost::asio::awaitable<McpResult<std::shared_ptr<McpClient>>> start_server(std::shared_ptr<ServerHandle> handle);

// The handshake, the first listing and the observer's `connected`, raced
// against `shutdown` (Closed when it fires first).
boost::asio::awaitable<McpResult<std::vector<ServerTool>>> mcp_connect(std::shared_ptr<McpClient> client,
                                                                      const async::Signal& shutdown,
                                                                      std::shared_ptr<CallObserver> observer);

// Calls one tool of the server as the server listed it.
boost::asio::awaitable<McpResult<boost::json::object>> call_mcp_tool(std::shared_ptr<ServerHandle> handle,
                                                                     std::string tool,
                                                                     const boost::json::value& arguments,
                                                                     tools::ToolContext context);

// Lists the tools again after the server said they changed; a list of a
// client that has been replaced meanwhile is dropped.
boost::asio::awaitable<void> refresh_server_tools(std::shared_ptr<ServerHandle> handle);

// Afterwards the state is stopped and the handle has no client.
boost::asio::awaitable<void> stop_server(std::shared_ptr<ServerHandle> handle);

// Drops the client (without closing it) and marks the server as needing a
// sign-in; gives the error that says so.
boost::asio::awaitable<McpError> mark_needs_sign_in(std::shared_ptr<ServerHandle> handle);

}  // namespace velmoran::agent::mcp
