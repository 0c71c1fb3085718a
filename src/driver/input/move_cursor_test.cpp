// move_cursor through the engine: the desktop route's strict reading and the
// pointer it moves, the agent cursor's lenient one, and what each records.

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "driver/engine/testing/engine_test_support.hpp"
#include "driver/input/move_cursor.hpp"

namespace quv::input {
namespace {

namespace asio = boost::asio;
using boost::json::parse;

// The platform's pointer and the cursor overlay, as calls recorded.
struct RecordingPlatform final : PointerPlatform {
  std::optional<std::string> set_cursor_pos(std::int32_t x, std::int32_t y) override {
    calls.push_back(fmt::format("pointer {} {}", x, y));
    return failure;
  }
  void record_cursor_position(std::string_view name, double x, double y) override {
    calls.push_back(fmt::format("registry {} {} {}", name, x, y));
  }
  void unpin_cursor(std::string_view name) override { calls.push_back(fmt::format("unpin '{}'", name)); }
  asio::awaitable<void> animate_cursor_to(std::string name, double x, double y) override {
    calls.push_back(fmt::format("glide '{}' {} {}", name, x, y));
    co_return;
  }
  std::vector<std::string> calls;
  std::optional<std::string> failure;
};

// The tool's body, called as the engine calls it once a call is admitted.
struct Fixture {
  std::shared_ptr<RecordingPlatform> platform = std::make_shared<RecordingPlatform>();
  MoveCursorTool tool{platform};
  engine::testing::TestRuntime runtime{[](engine::ToolRegistry&) {}};

  engine::ToolResult invoke(std::string_view arguments) {
    engine::CallScope scope{*runtime.runtime, runtime.runtime->authorization(), {}, nullptr};
    auto parsed = parse(arguments);
    const engine::CallSession who = engine::testing::naming({}, parsed);
    scope.session = &who;
    std::optional<engine::ToolResult> result;
    engine::testing::run([&](asio::io_context&) -> asio::awaitable<void> {
      result = co_await tool.invoke(scope, std::move(parsed));
    });
    return std::move(*result);
  }
};

TEST(MoveCursor, TakesTheRouteTheScopeNames) {
  struct Case {
    const char* arguments;
    const char* text;
    std::vector<std::string> calls;
    bool error = false;
  } cases[] = {
      {R"({"scope":"desktop","x":100,"y":200})", "Moved the OS pointer to (100.0, 200.0) (scope:desktop).",
       {"pointer 100 200"}},
      {R"({"scope":"desktop","x":1e12,"y":5})", "Moved the OS pointer to (1000000000000.0, 5.0) (scope:desktop).",
       {"pointer 2147483647 5"}},
      {R"({"scope":"desktop","x":1,"y":2,"cursor_id":"c2","pid":4})", "Moved the OS pointer to (1.0, 2.0) (scope:desktop).",
       {"pointer 1 2"}},
      {R"({"scope":"desktop","x":1})", "move_cursor: invalid arguments: missing field `y`", {}, true},
      {R"({"x":5,"y":6,"session":"run-1"})", "Agent cursor 'run-1' moved to (5.0, 6.0).",
       {"registry run-1 5 6", "unpin 'run-1'", "glide 'run-1' 5 6"}},
      {R"({"x":5,"y":6,"session":"","cursor_id":"c2"})", "Agent cursor 'c2' moved to (5.0, 6.0).",
       {"registry c2 5 6", "unpin 'c2'", "glide 'c2' 5 6"}},
      {R"({"scope":"Desktop","y":6})", "Agent cursor 'default' moved to (0.0, 6.0).", {"unpin ''", "glide '' 0 6"}},
      {R"({"scope":"window","x":"1","y":2})", "Agent cursor 'default' moved to (0.0, 2.0).", {"unpin ''", "glide '' 0 2"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto result = f.invoke(c.arguments);
    ASSERT_NE(result.first_text(), nullptr) << c.arguments;
    EXPECT_EQ(*result.first_text(), c.text);
    EXPECT_EQ(result.error(), c.error) << c.arguments;
    EXPECT_EQ(f.platform->calls, c.calls) << c.arguments;
  }
}

// Through the whole engine: the typed reading refuses before the tool runs.
TEST(MoveCursor, MovesThePointerThroughTheEngine) {
  auto platform = std::make_shared<RecordingPlatform>();
  engine::testing::TestRuntime runtime{
      [platform](engine::ToolRegistry& r) { r.register_tool(std::make_unique<MoveCursorTool>(platform)); }};
  auto moved = runtime.call("move_cursor", parse(R"({"scope":"desktop","x":10.9,"y":-3.7})"));
  ASSERT_TRUE(moved && moved->first_text());
  EXPECT_EQ(*moved->first_text(), "Moved the OS pointer to (10.9, -3.7) (scope:desktop).");
  EXPECT_EQ(platform->calls, std::vector<std::string>{"pointer 10 -3"});
  auto refused = runtime.call("move_cursor", parse(R"({"scope":"desktop","x":1})"));
  ASSERT_TRUE(refused && refused->first_text());
  EXPECT_EQ(engine::testing::before_next_line(*refused->first_text()), "move_cursor: invalid arguments: missing field `y`");
  EXPECT_EQ(refused->structured->at("detail"), "missing field `y`");
  EXPECT_EQ(platform->calls.size(), 1u);
}

TEST(MoveCursor, RecordsAnUnverifiableMoveItDeliveredNowhere) {
  Fixture f;
  struct Case {
    const char* arguments;
    contract::ActionDeliveryMode requested;
    engine::ActionTransport transport;
  } cases[] = {
      {R"({"x":1,"y":2})", contract::ActionDeliveryMode::background, engine::ActionTransport::agent_cursor_overlay},
      {R"({"x":1,"y":2,"delivery_mode":"foreground"})", contract::ActionDeliveryMode::foreground,
       engine::ActionTransport::agent_cursor_overlay},
      {R"({"scope":"desktop","x":1,"y":2})", contract::ActionDeliveryMode::not_applicable,
       engine::ActionTransport::windows_set_cursor_pos},
  };
  for (const auto& c : cases) {
    std::optional<engine::ToolResult> result = f.invoke(c.arguments);
    ASSERT_TRUE(result->execution) << c.arguments;
    EXPECT_EQ(result->execution->effect, contract::ActionEffect::unverifiable);
    EXPECT_EQ(result->execution->requested_delivery, c.requested) << c.arguments;
    EXPECT_EQ(result->execution->actual_delivery, contract::ActionDeliveryMode::not_applicable);
    EXPECT_EQ(result->execution->transport, c.transport);
    EXPECT_FALSE(result->structured);
  }
  f.platform->failure = "Access is denied. (os error 5)";
  auto failed = f.invoke(R"({"scope":"desktop","x":1,"y":2})");
  EXPECT_EQ(*failed.first_text(), "Access is denied. (os error 5)");
  EXPECT_TRUE(failed.error());
  EXPECT_FALSE(failed.execution);
}

}  // namespace
}  // namespace quv::input
