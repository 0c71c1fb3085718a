#pragma once

// The stdio MCP server's line loop: JSON-RPC requests one a line on
// standard input, one reply line each on standard output, in turn. The
// loop reads, drops notifications, holds a connection's requests back
// until it is initialized (unless each carries its own metadata), and hands
// every other request to its front end.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/signal.hpp"
#include "driver/mcp/wire.hpp"

namespace quv::frontends {

using Answer = std::function<boost::asio::awaitable<mcp::Response>(mcp::Request)>;

struct LoopOptions {
  // Log each exchange at debug level: method, id and sizes, never contents
  // (requests carry typed text, results screenshots and clipboards).
  bool log_exchanges = false;
  // Ends the input as its end would once it fires: the lines already read
  // are still answered.
  std::optional<velmoran::async::Signal> stop;
  // The tool names a versioned call may name. A tools/call these refuse is
  // answered here, before it reaches the front end or its telemetry.
  std::function<bool(std::string_view)> advertises;
};

// Until end of input (none), or the read or write error that ended it.
boost::asio::awaitable<std::optional<std::string>> serve_stdio_lines(Answer answer, LoopOptions options);

}  // namespace quv::frontends
