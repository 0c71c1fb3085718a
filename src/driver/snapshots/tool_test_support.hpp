#pragma once

// Calls a tool of this library directly, as the engine would once its
// stages have run: a test runtime for the scope, and a worker pool for the
// tool's blocking work.

#include <boost/json/parse.hpp>

#include "base/loops.hpp"
#include "driver/engine/testing/engine_test_support.hpp"

namespace quv::snapshots::testing {

struct ToolCaller {
  engine::testing::TestRuntime runtime{[](engine::ToolRegistry&) {}};
  velmoran::async::WorkerPool pool{2};
  engine::AuthorizationContext authorization;
  engine::CallOptions options;

  engine::ToolResult call(const engine::DriverTool& tool, std::string_view arguments) {
    engine::ToolResult out;
    engine::CallScope scope{*runtime.runtime, authorization, options, nullptr};
    engine::testing::run([&](boost::asio::io_context&) -> boost::asio::awaitable<void> {
      out = co_await tool.invoke(scope, boost::json::parse(arguments));
    });
    return out;
  }
};

inline std::string code_of(const engine::ToolResult& r) {
  if (!r.structured || !r.structured->is_object()) return "";
  const auto* code = r.structured->as_object().if_contains("code");
  if (code && code->is_string()) return std::string(code->get_string());
  return r.refusal_code().value_or("");
}

}  // namespace quv::snapshots::testing
