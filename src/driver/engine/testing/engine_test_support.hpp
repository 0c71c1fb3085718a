#pragma once

// A test runtime with fake tools: each tool's body is a function the test
// gives, and every call's arguments as the tool saw them are kept. The
// runtime runs on the permissive services unless a test gives its own, in
// standard mode, and owns no desktop.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/async_test_support.hpp"
#include "base/test_support.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/engine/results.hpp"
#include "driver/engine/testing/permissive_services.hpp"

namespace quv::engine::testing {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;

using Body = std::function<asio::awaitable<ToolResult>(const CallScope&, value)>;

class FakeTool final : public DriverTool {
 public:
  FakeTool(std::string name, Body body, object schema = {}) : body_(std::move(body)) {
    descriptor_.name = std::move(name);
    descriptor_.input_schema = std::move(schema);
  }
  [[nodiscard]] const ToolDescriptor& descriptor() const override { return descriptor_; }
  [[nodiscard]] bool concurrent_background(const value&) const override { return background; }
  asio::awaitable<ToolOutcome<std::optional<value>>> attest_resource(std::string_view,
                                                                     const HookRequest& request) const override {
    if (attest) co_return attest(request);
    co_return identity;
  }
  asio::awaitable<ToolResult> invoke(const CallScope& scope, value arguments) const override {
    co_return co_await body_(scope, std::move(arguments));
  }

  ToolDescriptor descriptor_;
  bool background = false;
  ToolOutcome<std::optional<value>> identity = std::optional<value>{};
  // When set, the identity of the call's request instead.
  std::function<std::optional<value>(const HookRequest&)> attest;

 private:
  Body body_;
};

// A body that answers "ok" with the arguments it got as structured content.
inline Body echo_body(std::shared_ptr<std::vector<value>> seen) {
  return [seen](const CallScope&, value args) -> asio::awaitable<ToolResult> {
    seen->push_back(args);
    ToolResult r = text_tool_result("ok");
    r.structured = std::move(args);
    co_return r;
  };
}

// `who` with the names the arguments' `session` and `cursor_id` texts give,
// as the session stage leaves them for a tool called straight, outside any
// namespace.
inline CallSession naming(CallSession who, const value& arguments) {
  const auto* o = arguments.if_object();
  auto text = [&](std::string_view key) -> SessionName {
    const value* v = o ? o->if_contains(key) : nullptr;
    return v && v->is_string() ? SessionName(std::string(v->get_string())) : SessionName();
  };
  if (auto named = text("session")) who.name(std::move(named));
  if (auto cursor = text("cursor_id")) who.cursor = cursor;
  return who;
}

// What a call's scope says it runs for, as {"id","transport","named",
// "cursor","label"} (null for what it lacks).
inline value scope_session(const CallScope& scope) {
  auto text = [](std::optional<std::string_view> s) { return s ? value(*s) : value(nullptr); };
  const SessionName* cursor = scope.session ? &scope.session->cursor : nullptr;
  return boost::json::object{{"id", text(scope.session_id())},
                             {"transport", text(scope.transport_session())},
                             {"named", text(scope.named_session())},
                             {"cursor", cursor && *cursor ? value(**cursor) : value(nullptr)},
                             {"label", text(scope.public_label())}};
}

// Records {"arguments": …, "scope": scope_session(…)} of each call and
// answers "ok".
inline Body scope_body(std::shared_ptr<std::vector<value>> seen) {
  return [seen](const CallScope& scope, value args) -> asio::awaitable<ToolResult> {
    seen->push_back(boost::json::object{{"arguments", std::move(args)}, {"scope", scope_session(scope)}});
    co_return text_tool_result("ok");
  };
}

// A body that answers "ok" and nothing else.
inline Body plain_body() {
  return [](const CallScope&, value) -> asio::awaitable<ToolResult> { co_return text_tool_result("ok"); };
}

// A body that answers with this structured output (an action tool's typed
// output the record builder reads, say) and a text.
inline Body action_body(std::string output, std::string text = "done") {
  return [output, text](const CallScope&, value) -> asio::awaitable<ToolResult> {
    ToolResult r = text_tool_result(text);
    r.structured = boost::json::parse(output);
    co_return r;
  };
}

// Lets every task that is ready run.
inline asio::awaitable<void> settle() {
  auto ex = co_await asio::this_coro::executor;
  for (int k = 0; k < 10; ++k) {
    asio::steady_timer t(ex, std::chrono::milliseconds(0));
    co_await t.async_wait(asio::use_awaitable);
  }
}

using velmoran::test_support::run;

// A result's text without the recovery hint's "Next:" line, for tests of
// what the pipeline itself answers.
inline std::string before_next_line(std::string_view text) {
  return std::string(text.substr(0, text.find("\nNext: ")));
}

// Options of a test runtime: the tools, the services (the permissive ones
// unless given), standard mode, and no desktop probe.
inline RuntimeOptions test_options(std::function<void(ToolRegistry&)> tools,
                                   std::shared_ptr<EngineServices> services = nullptr) {
  RuntimeOptions options;
  options.register_tools = std::move(tools);
  options.services = services ? std::move(services) : std::make_shared<PermissiveServices>();
  options.authorization = AuthorizationContext{};
  options.not_interactive_reason = [] { return std::optional<std::string>(); };
  return options;
}

struct TestRuntime {
  std::shared_ptr<velmoran::test_support::ManualClock> clock =
      std::make_shared<velmoran::test_support::ManualClock>();
  std::shared_ptr<LeaseGates> gates = std::make_shared<LeaseGates>(clock);
  std::shared_ptr<std::vector<value>> seen = std::make_shared<std::vector<value>>();
  std::shared_ptr<SessionRuntime> runtime;

  explicit TestRuntime(std::function<void(ToolRegistry&)> tools,
                       std::shared_ptr<EngineServices> services = nullptr,
                       std::shared_ptr<CallObserver> observer = nullptr) {
    RuntimeOptions options = test_options(std::move(tools), std::move(services));
    options.observer = std::move(observer);
    options.gates = gates;
    auto built = build_session_runtime(std::move(options));
    if (!built) ADD_FAILURE() << built.error().error.message;
    runtime = std::move(*built);
  }

  // One call, run to its end.
  std::optional<ToolResult> call(std::string name, value args, CallOptions options = {}) {
    std::optional<ToolResult> out;
    run([&](asio::io_context&) -> asio::awaitable<void> {
      out = co_await call_tool(runtime, std::move(name), std::move(args), std::move(options));
    });
    return out;
  }
};

inline std::unique_ptr<FakeTool> fake(std::string name, Body body, object schema = {}) {
  return std::make_unique<FakeTool>(std::move(name), std::move(body), std::move(schema));
}

}  // namespace quv::engine::testing
