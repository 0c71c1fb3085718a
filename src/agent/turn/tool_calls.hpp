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

#include "agent/session/host.hpp"
#include "base/signal.hpp"
#include "agent/tools/tool.hpp"
#include "base/result.hpp"
#include "protocol/assistant.hpp"
#include "protocol/event.hpp"

namespace velmoran::agent::turn {

// How long a cancelled call may still take to give its own output.
inline constexpr std::chrono::milliseconds kCancelGrace{3000};

using session::ConvertedImage;
using session::InlineImage;

// What the calls of a reply need of their session. Each operation takes
// what locks it needs for itself and holds none across a wait.
class CallSession {
 public:
  virtual ~CallSession() = default;
  virtual void emit_event(protocol::Event event) = 0;
  virtual std::shared_ptr<tools::Tool> find_tool(std::string_view name) = 0;
  // Whether the host service gives the session this tool; its calls are
  // counted while they run.
  [[nodiscard]] virtual bool is_host_tool(std::string_view name) const = 0;
  virtual void change_host_calls(int delta) = 0;
  // Completes once the session's MCP servers whose tools are about to be
  // seen (every one with `all`) are up and have listed their tools, or
  // the wait for them has run out.
  virtual boost::asio::awaitable<void> exposed_tools(bool all) = 0;
  // On a blocking worker; an error is a failure of the worker itself.
  virtual boost::asio::awaitable<Result<InlineImage>> convert_output_image(std::string bytes, std::string mime) = 0;
  // The new blob's id; empty when it could not be stored.
  virtual boost::asio::awaitable<std::string> keep_blob(std::string mime, std::string bytes) = 0;
  virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds delay) = 0;
};

tools::ToolOutput tool_error_output(std::string text);

// How a raced tool call ended.
struct Aborted {};
struct Fault {
  std::string message;  // of an exception that escaped the tool
};
using Settled = std::variant<Result<tools::ToolOutput>, Fault, Aborted>;

// The call against the cancellation signal followed by the grace period.
boost::asio::awaitable<Settled> settle_tool_call(CallSession& session,
                                                 boost::asio::awaitable<Result<tools::ToolOutput>> call,
                                                 async::Signal cancel);

// A settled call as the tool's output: errors, faults and the abort as
// error outputs.
tools::ToolOutput output_of(Settled settled, std::string_view tool_name);

boost::asio::awaitable<protocol::ToolResult> run_tool_call(CallSession& session, protocol::Block::ToolCall call,
                                                           bool output_limit, async::Signal cancel);

boost::asio::awaitable<std::vector<protocol::ToolResult>> run_tool_calls(std::shared_ptr<CallSession> session,
                                                                         std::vector<protocol::Block::ToolCall> calls,
                                                                         bool output_limit, async::Signal cancel);

}  // namespace velmoran::agent::turn
