// The receiver over the daemon's own runtime on a private X11 display: a
// controller opens a connection through the loopback front and reads,
// lists and calls through the SDK's remote client.

#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include "base/async_test_support.hpp"
#include "base/loops.hpp"
#include "base/test_support.hpp"
#include "base/text.hpp"
#include "driver/authorization/ceiling.hpp"
#include "driver/desktop/testing/test_programs.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"
#include "driver/engine/testing/engine_test_support.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/recording/recorder.hpp"
#include "driver/runtime/direct_runtime.hpp"
#include "driver/sdk/receiver.hpp"
#include "driver/sdk/testing/loopback_front.hpp"

namespace quv::sdk {
namespace {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;

policy::RuntimeAuthorizationCeiling delegating_ceiling() {
  policy::RuntimeAuthorizationCeiling limits;
  limits.allowed_modes = {policy::PermissionMode::standard};
  limits.max_session_ttl = policy::Lifetime{3600, 0};
  limits.max_idle_ttl = policy::Lifetime{3600, 0};
  limits.session_mode_delegation_enabled = true;
  return limits;
}

// The daemon's runtime on the display, under a ceiling that delegates.
velmoran::Result<std::shared_ptr<runtime::DirectRuntime>> daemon_runtime(const desktop::testing::X11Session& display) {
  runtime::DirectRuntimeOptions options;
  options.desktop = desktop::x11::X11Desktop::connect(display.display());
  options.not_interactive_reason = [] { return std::optional<std::string>(); };
  options.ceiling = std::make_shared<authorization::DaemonAuthorizationCeiling>(delegating_ceiling());
  return runtime::create_direct_runtime(std::move(options));
}

TEST(EnvelopeReceiverRuntime, AControllerReadsListsAndCallsTheDaemonRuntime) {
  auto display = desktop::testing::X11Session::start();
  ASSERT_TRUE(display) << display.error().full();
  ASSERT_TRUE((*display)->run({"xdotool", "mousemove", "10", "20"}));

  auto made = daemon_runtime(**display);
  ASSERT_TRUE(made) << made.error().message;
  auto driver = QuvDriver::over_runtime((*made)->engine());
  ASSERT_TRUE(driver);

  velmoran::async::WorkerPool timers(1);
  auto registry = make_envelope_registry(*driver, policy::PermissionMode::standard,
                                         {velmoran::time::steady_clock(timers.executor())});
  testing::LoopbackFront front(registry);

  std::optional<SdkResult<value>> metadata, listed, called;
  velmoran::test_support::run([&](asio::io_context&) -> asio::awaitable<void> {
    auto carrier = co_await open_http_carrier(front.url());
    if (!carrier) {
      ADD_FAILURE() << carrier.error().display();
      co_return;
    }
    // Named first: g++ 12 destroys a braced temporary of a co_await twice.
    RemoteRequest read{"metadata", {}, {}};
    RemoteRequest list{"list", {}, {}};
    RemoteRequest cursor{"call", "get_cursor_position", value(object{})};
    metadata = co_await call_remote_tool(*carrier, std::move(read));
    listed = co_await call_remote_tool(*carrier, std::move(list));
    called = co_await call_remote_tool(*carrier, std::move(cursor));
  });
  ASSERT_TRUE(metadata && *metadata) << (metadata ? metadata->error().display() : "");
  auto record = velmoran::json::read_tree<DriverMetadata>(**metadata);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->contract_version, "0.9.0");
  EXPECT_EQ(record->pid, static_cast<std::uint32_t>(::getpid()));

  ASSERT_TRUE(listed && *listed) << (listed ? listed->error().display() : "");
  std::vector<std::string> names;
  for (const auto& tool : (*listed)->at("tools").as_array()) names.emplace_back(tool.at("name").as_string());
  EXPECT_NE(std::ranges::find(names, "get_cursor_position"), names.end());
  for (const auto& name : names) EXPECT_TRUE(is_remote_callable_tool(name)) << name;

  ASSERT_TRUE(called && *called) << (called ? called->error().display() : "");
  auto outcome = parse_remote_tool_result("get_cursor_position", **called);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_FALSE(outcome->is_error) << outcome->text;
  EXPECT_EQ(outcome->text, "\xE2\x9C\x85 Cursor at (10, 20)");
  EXPECT_EQ(outcome->structured_content, R"({"x":10,"y":20})");
}

// Calls through the route run in the connection's own session, a new
// session binds while another connection's call runs, and a cancelled call
// is stopped in the runtime.
TEST(EnvelopeReceiverRuntime, ConnectionsRunInTheirOwnSessionsAndACancelStopsTheCall) {
  auto seen = std::make_shared<std::vector<value>>();
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  engine::testing::Body drag = [released, stopped, started](const engine::CallScope&,
                                                            value) -> asio::awaitable<engine::ToolResult> {
    *started = true;
    struct Ended {
      std::shared_ptr<std::atomic<bool>> flag;
      ~Ended() { *flag = true; }
    } ended{stopped};
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (!*released) {
      tick.expires_after(std::chrono::milliseconds(2));
      co_await tick.async_wait(asio::use_awaitable);
    }
    co_return engine::text_tool_result("dragged");
  };
  auto clock = std::make_shared<velmoran::test_support::ManualClock>();
  auto options = engine::testing::test_options([&](engine::ToolRegistry& r) {
    r.register_tool(
        engine::testing::fake("get_cursor_position", engine::testing::echo_body(seen), object{{"type", "object"}}));
    r.register_tool(engine::testing::fake("drag", drag, object{{"type", "object"}}));
  });
  options.gates = std::make_shared<engine::LeaseGates>(clock);
  options.ceiling = std::make_shared<authorization::DaemonAuthorizationCeiling>(delegating_ceiling());
  auto built = engine::build_session_runtime(std::move(options));
  ASSERT_TRUE(built) << built.error().error.message;
  auto driver = QuvDriver::over_runtime(*built);
  ASSERT_TRUE(driver);
  velmoran::async::WorkerPool timers(1);
  auto registry = make_envelope_registry(*driver, policy::PermissionMode::standard,
                                         {velmoran::time::steady_clock(timers.executor())});

  auto open = [&]() -> std::pair<std::string, OpenConnectionReply> {
    EnvelopeHttpRequest request{"POST", "/v1/connections", "{}", std::nullopt};
    std::optional<RouteResult> opened;
    velmoran::test_support::run([&](asio::io_context&) -> asio::awaitable<void> {
      opened = co_await handle_remote_request(registry, std::move(request));
    });
    EXPECT_TRUE(opened && *opened);
    auto reply = velmoran::json::read_tree<OpenConnectionReply>(**opened);
    EXPECT_TRUE(reply);
    return {"/v1/connections/" + reply->connection_id, *reply};
  };
  auto envelope = [](std::string id, std::string name) {
    DriverRequestEnvelope e;
    e.request_id = std::move(id);
    e.operation = "call";
    e.name = std::move(name);
    e.arguments = object{};
    e.deadline_unix_ms.ms = static_cast<Uint128>(velmoran::time::wall_ms()) + 60'000;
    return velmoran::json::write(e);
  };

  const auto [a_path, a] = open();
  std::optional<RouteResult> dragged;
  std::optional<std::pair<std::string, OpenConnectionReply>> b;
  std::optional<RouteResult> clicked;
  velmoran::test_support::run([&](asio::io_context& io) -> asio::awaitable<void> {
    EnvelopeHttpRequest exchange{"POST", a_path + "/exchange", envelope("r1", "drag"), a.generation};
    asio::co_spawn(
        io,
        [&, exchange = std::move(exchange)]() mutable -> asio::awaitable<void> {
          dragged = co_await handle_remote_request(registry, std::move(exchange));
        },
        asio::detached);
    asio::steady_timer tick(io);
    while (!*started) {
      tick.expires_after(std::chrono::milliseconds(1));
      co_await tick.async_wait(asio::use_awaitable);
    }
    b = open();
    // A read, which waits for no desktop lease of the running drag.
    EnvelopeHttpRequest click{"POST", b->first + "/exchange", envelope("r1", "get_cursor_position"),
                              b->second.generation};
    clicked = co_await handle_remote_request(registry, std::move(click));
    EnvelopeHttpRequest cancel{"POST", a_path + "/cancel", R"({"request_id":"r1"})", a.generation};
    auto acknowledged = co_await handle_remote_request(registry, std::move(cancel));
    EXPECT_TRUE(acknowledged);
  });
  EXPECT_FALSE(*released);
  ASSERT_TRUE(dragged && *dragged);
  EXPECT_EQ((**dragged).at("error_code"), "action_interrupted");
  EXPECT_EQ((**dragged).at("completion_known"), false);
  EXPECT_TRUE(velmoran::time::poll_until([&] { return stopped->load(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(clicked && *clicked);
  EXPECT_EQ((**clicked).at("ok"), true) << **clicked;
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ(seen->at(0).at("session").as_string(), b->second.public_session) << seen->at(0);
  EXPECT_TRUE(b->second.public_session.starts_with("http-"));
}

// A controller's connections over Node's fetch: a recording owned by one
// connection's session ends when that connection closes, and only then.
TEST(EnvelopeReceiverRuntime, ClosingAConnectionStopsTheRecordingItsSessionOwns) {
  auto display = desktop::testing::X11Session::start();
  ASSERT_TRUE(display) << display.error().full();
  auto made = daemon_runtime(**display);
  ASSERT_TRUE(made) << made.error().message;
  auto driver = QuvDriver::over_runtime((*made)->engine());
  ASSERT_TRUE(driver);
  velmoran::async::WorkerPool timers(1);
  auto registry = make_envelope_registry(*driver, policy::PermissionMode::standard,
                                         {velmoran::time::steady_clock(timers.executor())});
  testing::LoopbackFront front(registry);
  velmoran::test_support::NodePeer node("driver_envelope_client.mjs", {front.url()});
  ASSERT_EQ(node.read_line(), R"({"ready":true})");
  int tags = 0;
  auto request = [&](std::string method, std::string path, std::optional<std::string> generation) {
    object line{{"tag", std::to_string(++tags)}, {"method", method}, {"path", path}, {"body", "{}"}};
    if (generation) line["generation"] = *generation;
    node.write_line(velmoran::json::write_sorted(line));
    return *velmoran::json::parse_tree(node.read_line());
  };
  auto open = [&] {
    const value opened = request("POST", "/v1/connections", std::nullopt);
    EXPECT_EQ(opened.at("status"), 200) << opened;
    return *velmoran::json::read_tree<OpenConnectionReply>(opened.at("body"));
  };
  const OpenConnectionReply owner = open();
  const OpenConnectionReply other = open();

  velmoran::test_support::TempDir dir;
  const auto out = dir.path() / "rec";
  std::optional<engine::ToolResult> started;
  velmoran::test_support::run([&](asio::io_context&) -> asio::awaitable<void> {
    // Named first: g++ 12 mishandles temporaries made inside a co_await.
    std::string tool = "start_recording";
    value arguments = object{{"output_dir", out.string()}, {"session", owner.public_session}};
    engine::CallOptions call_options;
    started = co_await engine::call_tool((*made)->engine(), std::move(tool), std::move(arguments),
                                         std::move(call_options));
  });
  ASSERT_TRUE(started && !started->error()) << (started ? *started->first_text() : "");
  const auto& recorder = (*made)->recorder();
  EXPECT_EQ(recorder->recording_snapshot().owner, (*made)->engine()->prefix() + owner.public_session);

  // Another connection going away leaves it running.
  EXPECT_EQ(request("DELETE", "/v1/connections/" + other.connection_id, other.generation).at("status"), 200);
  EXPECT_FALSE(velmoran::time::poll_until([&] { return !recorder->recording_snapshot().recording; },
                                          std::chrono::milliseconds(300)));
  EXPECT_EQ(request("DELETE", "/v1/connections/" + owner.connection_id, owner.generation).at("status"), 200);
  EXPECT_TRUE(
      velmoran::time::poll_until([&] { return !recorder->recording_snapshot().recording; }, std::chrono::seconds(20)));
  const value final_form = *velmoran::json::parse_tree(desktop::testing::file_text(out / "session.json"));
  EXPECT_EQ(final_form.at("video"), (object{{"present", false}})) << final_form;
}

}  // namespace
}  // namespace quv::sdk
