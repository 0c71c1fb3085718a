#pragma once

// The MCP servers of one agent session: every enabled entry of agent.toml,
// each started in the background as the session is made; the tools they
// list offered to the agent under names the model can use; and the wait
// that gives the servers a bounded chance to finish starting before the
// model sees the tools. Closing the set stops every server in it.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/mcp/servers.hpp"
#include "agent/mcp/settings.hpp"
#include "agent/tools/tool.hpp"

namespace velmoran::agent::mcp {

// What adding a server to a set that has been closed answers.
inline constexpr std::string_view kServersClosed = "The session's MCP servers are closed";

// How long the model's request waits for the servers, all of them together.
inline constexpr std::chrono::seconds kServerWait{10};

// The longest model-visible tool name.
inline constexpr std::size_t kMaxToolName = 64;

struct SetSetup {
  Runtime runtime;
  Directories dirs;
  std::filesystem::path base_directory;  // the session's working directory
  // Texts the user should see in the thread: skipped entries, first failures.
  std::function<void(std::string)> notice;
};

// A server as codemode's description of it reads it.
struct ServerInfo {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> instructions;
};

class ServerSet : public std::enable_shared_from_this<ServerSet> {
 public:
  // Reads agent.toml and starts the enabled servers, in the background.
  static std::shared_ptr<ServerSet> build(SetSetup setup);

  // Waits, at most kServerWait in all, for the servers whose tools the
  // model will see: with `all`, or with codemode off, every one; else the
  // directly exposed ones. A server waiting for a sign-in whose stored token
  // has changed since is started again first.
  boost::asio::awaitable<void> wait_for_servers(bool all, bool codemode);
  // One tool object per tool every server has listed so far.
  std::vector<std::shared_ptr<tools::Tool>> mcp_tools();
  // The servers reached only from codemode; empty until the set is built.
  std::vector<CodemodeListing> codemode_servers();
  std::vector<ServerInfo> server_infos();
  // Stops every server; the set takes no more.
  boost::asio::awaitable<void> shutdown_servers();

  // Adds a server of the service's own (the computer tool's driver) to the
  // running set and connects it: nothing, or the one line that says why
  // not. A server that fails to connect leaves the set again.
  boost::asio::awaitable<std::optional<std::string>> start_driver_server(std::string name, Server launch,
                                                                      HandleOptions options);
  // Takes the server out and stops it; whether there was one.
  boost::asio::awaitable<bool> remove_server(std::string name);

  [[nodiscard]] const SetSetup& setup() const { return setup_; }

 private:
  struct Member {
    std::shared_ptr<ServerHandle> handle;
    async::Signal ready;  // fired when its background start ended
  };

  explicit ServerSet(SetSetup setup) : setup_(std::move(setup)) {}
  boost::asio::awaitable<void> fill();
  void add_server(const std::string& name, const Server& entry, ServerTransport target);
  async::Signal spawn_server_task(std::shared_ptr<ServerHandle> handle);

  SetSetup setup_;
  async::Signal built_;
  std::mutex mutex_;  // over the fields below; before a handle's state lock
  std::map<std::string, Member> servers_;
  std::vector<CodemodeListing> codemode_servers_;
  bool closed_ = false;
};

// The name the model calls a tool by: "mcp__<server>__<tool>" with every
// character but ASCII letters and digits made "_", shortened with a digest
// when it is too long, when two of the server's tools would share it, or
// when an earlier tool has it.
std::string mcp_tool_name_candidate(std::string_view server, std::string_view tool);
std::string mcp_tool_name(std::string_view server, std::string_view tool, const std::set<std::string>& used,
                          const std::vector<std::string>& candidates);

// What a call gave: its items for the model and the log, the result object
// itself (without "_meta") for scripts, and whether the tool said it failed.
// `raw` leaves the text as it came.
tools::ToolOutput tool_output(const boost::json::value& result, std::string_view server, std::string_view tool,
                              const std::filesystem::path& output_dir, bool raw);

// One content object as an item; never fails.
protocol::Block tool_result_content(const boost::json::value& content, const std::filesystem::path& output_dir);

// Writes bytes to a new file of a random name in the process's private output
// folder under `output_root` (the temporary directory outside tests).
Result<std::filesystem::path> save_output_file(const std::filesystem::path& output_root, std::string_view bytes,
                                               std::string_view extension);

// The result type codemode declares for every MCP tool.
inline constexpr std::string_view kResultType =
    "{ content: { type: \"text\" | \"image\" | \"audio\" | \"resource_link\" | \"resource\"; text?: string; data?: "
    "string; mimeType?: string; [key: string]: unknown }[]; structuredContent?: unknown; isError?: boolean }";

}  // namespace velmoran::agent::mcp
