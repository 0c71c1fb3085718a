#pragma once

// The daemon's MCP server over the legacy HTTP form, on 127.0.0.1: every
// request carries the host's bearer token, each POST body is one JSON-RPC
// message answered by the in-process dispatch, connections are kept alive
// and served side by side (64 at most), and an initialize opens an MCP
// session that later requests name in Mcp-Session-Id. Only the legacy
// protocol versions are served; others are pointed to stdio.

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <deque>
#include <functional>

#include "base/result.hpp"
#include "driver/sdk/sdk_adapter.hpp"

namespace quv::frontends {

// The MCP sessions of one transport: the newest 256 ids.
class McpHttpSessions {
 public:
  std::string issue();
  [[nodiscard]] bool contains(std::string_view id) const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> ids_;
};

// QUV_DRIVER_RS_MCP_HTTP_TOKEN as the transport needs it, or why not.
velmoran::Result<std::string> read_mcp_http_token();

// Equal texts, in a time that depends on the longer length alone.
bool token_matches(std::string_view given, std::string_view token);

// None when the request may go on, else the refusal body (sent with 400).
std::optional<std::string> legacy_protocol_gate(std::string_view body, const std::optional<std::string>& header);

// Where each connection is served: the daemon's loops in turn.
using ExecutorPicker = std::function<boost::asio::any_io_executor()>;

// Checks the token and starts the listener; a port that cannot be bound
// only disables the transport (with a warning).
velmoran::Result<void> start_mcp_http_transport(std::shared_ptr<sdk::SdkAdapter> daemon, std::uint16_t port,
                                                ExecutorPicker executors);

}  // namespace quv::frontends
