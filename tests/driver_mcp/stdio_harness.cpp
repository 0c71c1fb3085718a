// A test-only MCP server over stdio: the engine's test runtime with a few
// fake tools behind the driver's MCP surface, one JSON-RPC request a line in,
// one response a line out; requests without an id (notifications) are not
// answered. Exits when its stdin closes.
//
// Tools: `echo` answers its `message` as text; `fails` is a tool error whose
// structured content is a text.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <iostream>
#include <string>

#include "driver/engine/engine_test_support.hpp"
#include "driver/mcp/engine_host.hpp"
#include "driver/mcp/meta.hpp"

namespace {

namespace asio = boost::asio;
namespace engine = quv::engine;
namespace mcp = quv::mcp;
using boost::json::object;
using boost::json::value;

asio::awaitable<engine::ToolResult> echo(const engine::CallScope&, value args) {
  const auto* m = args.get_object().if_contains("message");
  co_return engine::text_tool_result(m && m->is_string() ? std::string(m->get_string()) : std::string());
}

asio::awaitable<engine::ToolResult> fails(const engine::CallScope&, value) {
  engine::ToolResult r = engine::tool_error_result("it broke");
  r.structured = "the device is gone";
  co_return r;
}

void register_tools(engine::ToolRegistry& registry) {
  const object message_schema{{"type", "object"},
                              {"properties", object{{"message", object{{"type", "string"}}}}}};
  registry.register_tool(engine::testing::fake("echo", &echo, message_schema));
  registry.register_tool(engine::testing::fake("fails", &fails, object{{"type", "object"}}));
}

}  // namespace

int main() {
  engine::RuntimeOptions options;
  options.register_tools = &register_tools;
  auto runtime = engine::build_session_runtime(std::move(options));
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().message.c_str());
    return 1;
  }
  auto host = std::make_shared<mcp::EngineToolHost>(*runtime);
  asio::io_context io;
  bool initialized = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto request = mcp::read_request(line);
    std::optional<mcp::Response> answer;
    if (!request) {
      answer = std::move(request.error());
    } else if (request->id) {
      auto gate = mcp::check_mcp_metadata(*request, initialized);
      if (!gate) {
        answer = std::move(gate.error());
      } else {
        auto done = asio::co_spawn(io, mcp::dispatch_mcp_method(std::move(*request), host, std::nullopt),
                                   asio::use_future);
        io.restart();
        io.run();
        answer = done.get();
      }
    }
    if (answer) {
      std::string text = mcp::write_response(*answer);
      text += '\n';
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    }
  }
  return 0;
}
