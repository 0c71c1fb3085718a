#pragma once

// Running the tool calls of one model reply: every call at once, each
// refused or raced against the run's cancellation, and the results in call
// order whatever order they finish in.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/session/session.hpp"
#include "base/signal.hpp"
#include "agent/tools/tool.hpp"
#include "base/result.hpp"
#include "protocol/assistant.hpp"
#include "protocol/event.hpp"

namespace velmoran::agent::turn {

// How long a cancelled call may still take to give its own output.
inline constexpr std::chrono::milliseconds kCancelGrace{3000};

// Completes once the session's MCP servers whose tools are about to be seen
// (every one with `all`) are up and have listed their tools, or the wait
// for them has run out.
boost::asio::awaitable<void> exposed_tools(session::Session& session, bool all);

tools::ToolOutput tool_error_output(std::string text);

// How a raced tool call ended.
struct Aborted {};
struct Fault {
  std::string message;  // of an exception that escaped the tool
};
using Settled = std::variant<Result<tools::ToolOutput>, Fault, Aborted>;

// The call against the cancellation signal followed by the grace period.
boost::asio::awaitable<Settled> settle_tool_call(session::Session& session,
                                                 boost::asio::awaitable<Result<tools::ToolOutput>> call,
                                                 async::Signal cancel);

// A settled call as the tool's output: errors, faults and the abort as
// error outputs.
tools::ToolOutput output_of(Settled settled, std::string_view tool_name);

// A found tool's call, raced as above, as the tool's output; a call of a
// tool the host service gives the session is counted while it runs.
boost::asio::awaitable<tools::ToolOutput> call_tool(session::Session& session, std::shared_ptr<tools::Tool> tool,
                                                    std::string name, json::Document args, tools::ToolContext context,
                                                    async::Signal cancel);

boost::asio::awaitable<protocol::ToolResult> run_tool_call(session::Session& session, protocol::Block::ToolCall call,
                                                           bool output_limit, async::Signal cancel);

boost::asio::awaitable<std::vector<protocol::ToolResult>> run_tool_calls(std::shared_ptr<session::Session> session,
                                                                         std::vector<protocol::Block::ToolCall> calls,
                                                                         bool output_limit, async::Signal cancel);

}  // namespace velmoran::agent::turn
