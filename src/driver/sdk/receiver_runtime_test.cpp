// The receiver over the daemon's own runtime on a private X11 display: a
// controller opens a connection through the loopback front and reads,
// lists and calls through the SDK's remote client.

#include <gtest/gtest.h>

#include "base/async_test_support.hpp"
#include "base/loops.hpp"
#include "base/text.hpp"
#include "driver/authorization/ceiling.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"
#include "driver/runtime/direct_runtime.hpp"
#include "driver/sdk/receiver.hpp"
#include "driver/sdk/testing/loopback_front.hpp"

namespace quv::sdk {
namespace {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;

TEST(EnvelopeReceiverRuntime, AControllerReadsListsAndCallsTheDaemonRuntime) {
  auto display = desktop::testing::X11Session::start();
  ASSERT_TRUE(display) << display.error().full();
  ASSERT_TRUE((*display)->run({"xdotool", "mousemove", "10", "20"}));

  policy::RuntimeAuthorizationCeiling limits;
  limits.allowed_modes = {policy::PermissionMode::standard};
  limits.max_session_ttl = policy::Lifetime{3600, 0};
  limits.max_idle_ttl = policy::Lifetime{3600, 0};
  limits.session_mode_delegation_enabled = true;
  runtime::DirectRuntimeOptions options;
  options.desktop = desktop::X11Desktop::connect((*display)->display());
  options.not_interactive_reason = [] { return std::optional<std::string>(); };
  options.ceiling = std::make_shared<authorization::DaemonAuthorizationCeiling>(limits);
  auto made = runtime::create_direct_runtime(std::move(options));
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
    metadata = co_await call_remote_tool(*carrier, {"metadata", {}, {}});
    listed = co_await call_remote_tool(*carrier, {"list", {}, {}});
    called = co_await call_remote_tool(*carrier, {"call", "get_cursor_position", value(object{})});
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

}  // namespace
}  // namespace quv::sdk
