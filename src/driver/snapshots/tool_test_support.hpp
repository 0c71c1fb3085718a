#pragma once

// Calls a tool of this library directly, as the engine would once its
// stages have run: a test runtime for the scope, and a worker pool for the
// tool's blocking work.

#include <boost/json/parse.hpp>

#include <functional>
#include <string>
#include <vector>

#include "base/loops.hpp"
#include "base/time.hpp"
#include "driver/desktop/tree.hpp"
#include "driver/engine/testing/engine_test_support.hpp"
#include "driver/snapshots/store.hpp"

namespace quv::snapshots::testing {

struct ToolCaller {
  engine::testing::TestRuntime runtime{[](engine::ToolRegistry&) {}};
  velmoran::async::WorkerPool pool{2};
  engine::AuthorizationContext authorization;
  engine::CallOptions options;
  engine::CallSession session;  // what the session stage would have found

  engine::ToolResult call(const engine::DriverTool& tool, std::string_view arguments) {
    engine::ToolResult out;
    engine::CallScope scope{*runtime.runtime, authorization, options, nullptr};
    auto parsed = boost::json::parse(arguments);
    const engine::CallSession who = engine::testing::naming(session, parsed);
    scope.session = &who;
    engine::testing::run([&](boost::asio::io_context&) -> boost::asio::awaitable<void> {
      out = co_await tool.invoke(scope, std::move(parsed));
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

// Reads the window's tree (again, while the application is still building
// it) and records it as a snapshot: the token of the first element that
// `wanted` accepts, empty when none appears.
inline std::string record_element_token(SnapshotStore& store, desktop::DesktopPort& port, velmoran::time::Clock& clock,
                                        std::uint32_t pid, std::uint64_t window,
                                        const std::function<bool(const desktop::TreeElement&)>& wanted,
                                        int attempts = 50) {
  using namespace std::chrono_literals;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    desktop::WalkBudget budget{.time_limit = 20s, .timeout_ms = 20000, .max_nodes = 5000};
    const auto tree = desktop::fetch_uia_tree(port, clock, window, std::nullopt, 25, budget);
    std::vector<SnapshotRow> rows;
    std::optional<std::uint64_t> row;
    for (const auto& e : tree.elements) {
      if (!e.object) continue;
      if (!row && wanted(e)) row = rows.size();
      rows.push_back({RowKind::element, e.object, e.center_x, e.center_y, e.has_rect});
    }
    if (row) {
      auto recorded = store.record_snapshot(pid, window, std::move(rows), std::nullopt, 1.0);
      return format_element_token(recorded->number, *row);
    }
    velmoran::time::wait_blocking(clock, 200ms);
  }
  return "";
}

}  // namespace quv::snapshots::testing
