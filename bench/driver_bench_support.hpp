#pragma once

// The driver engine's benchmarks' set-up: a session runtime holding one tool
// on services that let everything through, and a coroutine run to its end
// on an io_context of its own.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>

#include "driver/engine/pipeline.hpp"
#include "driver/engine/testing/permissive_services.hpp"

namespace velmoran::bench {

template <class Tool>
std::shared_ptr<quv::engine::SessionRuntime> one_tool_runtime() {
  using namespace quv::engine;
  RuntimeOptions options;
  options.services = std::make_shared<testing::PermissiveServices>();
  options.authorization = AuthorizationContext{};
  options.not_interactive_reason = [] { return std::optional<std::string>(); };
  options.register_tools = [](ToolRegistry& r) { r.register_tool(std::make_unique<Tool>()); };
  return *build_session_runtime(std::move(options));
}

template <class Body>
void run_on_io(Body body) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(body), boost::asio::detached);
  io.run();
}

}  // namespace velmoran::bench
