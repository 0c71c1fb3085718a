#include "driver/engine/runtime.hpp"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <tuple>

#include "base/log.hpp"
#include "base/loops.hpp"
#include "base/test_support.hpp"
#include "driver/authorization/environment_test_support.hpp"
#include "driver/authorization/permission.hpp"
#include "driver/engine/testing/engine_test_support.hpp"

namespace quv::engine {
namespace {

using namespace quv::engine::testing;

// Sets a variable for one scope, or unsets it; the old value comes back.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Runtime, IdleLifetimesFromTheEnvironment) {
  struct Case {
    const char* value;
    std::uint64_t secs;
  } cases[] = {
      {nullptr, 300}, {"0", 300},  {"", 300},  {"-5", 300}, {" 60", 300},
      {"60s", 300},   {"+", 300},  {"-", 300}, {"18446744073709551616", 300},
      {"+60", 60},    {"007", 7},  {"18446744073709551615", 18446744073709551615u},
  };
  for (const auto& c : cases) {
    Env env("QUV_DRIVER_RS_SESSION_IDLE_TTL_SECS", c.value);
    EXPECT_EQ(read_idle_ttl_secs("QUV_DRIVER_RS_SESSION_IDLE_TTL_SECS"), c.secs) << (c.value ? c.value : "unset");
  }
}

TEST(Runtime, ScriptToolAvailability) {
  velmoran::test_support::TempDir home;
  std::filesystem::create_directories(home.path() / ".quv-driver");
  auto config = [&](const std::string& text) {
    std::ofstream(home.path() / ".quv-driver" / "config.json") << text;
  };
  Env home_env("HOME", home.path().c_str());
  struct Case {
    const char* disable;
    const char* experimental;
    std::string file;
    std::optional<std::string> reason;
  } cases[] = {
      {" Yes ", nullptr, "{}", "QUV_DRIVER_DISABLE_RUN_SCRIPT=1"},
      {"2", nullptr, "{}", std::nullopt},
      {nullptr, "maybe", "{}", std::nullopt},
      {nullptr, "OFF", "{}", "QUV_DRIVER_EXPERIMENTAL_SCRIPT=0"},
      {nullptr, "true", R"({"disable_run_script":true})", "\"disable_run_script\": true in config.json"},
      {nullptr, nullptr, R"({"disable_run_script":"true"})", std::nullopt},
      {nullptr, nullptr, R"({"experimental_script":false})", "\"experimental_script\": false in config.json"},
      {nullptr, nullptr, "[true]", std::nullopt},
      {nullptr, nullptr, "{not json", std::nullopt},
  };
  for (const auto& c : cases) {
    Env disable("QUV_DRIVER_DISABLE_RUN_SCRIPT", c.disable);
    Env experimental("QUV_DRIVER_EXPERIMENTAL_SCRIPT", c.experimental);
    config(c.file);
    EXPECT_EQ(run_script_disabled_reason(), c.reason) << c.file;
  }
}

TEST(Runtime, ScriptToolTurnedOffIsNotRegisteredAndTheLogSaysWhy) {
  Env disable("QUV_DRIVER_DISABLE_RUN_SCRIPT", "yes");
  velmoran::log::Capture logged;
  ToolRegistry registry;
  register_run_script(registry, [] {
    return fake("run_script", [](const CallScope&, boost::json::value) -> asio::awaitable<ToolResult> {
      co_return text_tool_result("ran");
    });
  });
  EXPECT_FALSE(registry.lookup("run_script"));
  EXPECT_EQ(logged.messages(),
            std::vector<std::string>{"run_script not offered: turned off by QUV_DRIVER_DISABLE_RUN_SCRIPT=1"});
}

TEST(Runtime, BuildGivesAFreshIdAndToolsSeeItWhileRegistering) {
  std::optional<std::string> seen_while_building;
  RuntimeOptions options = test_options([&](ToolRegistry&) { seen_while_building = current_call_runtime(nullptr); });
  auto first = build_session_runtime(options);
  auto second = build_session_runtime(options);
  ASSERT_TRUE(first && second);
  const std::string& id = (*first)->runtime_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id[12], '4');  // version 4
  EXPECT_NE(id, (*second)->runtime_id());
  EXPECT_EQ(seen_while_building, (*second)->runtime_id());
  EXPECT_FALSE(current_call_runtime(nullptr));
  EXPECT_EQ((*first)->prefix(), "__quv_runtime_" + id + ":");
}

TEST(Runtime, SessionNamesGoIntoTheNamespaceOnceAndStayRightPastTheTablesBound) {
  auto built = build_session_runtime(test_options([](ToolRegistry&) {}));
  ASSERT_TRUE(built);
  const SessionRuntime& rt = **built;
  const std::string& prefix = rt.prefix();
  const std::pair<std::string, std::string> cases[] = {
      {"s1", prefix + "s1"}, {"", ""}, {"default", "default"}, {prefix + "s2", prefix + "s2"}};
  for (const auto& [name, namespaced] : cases) EXPECT_EQ(*rt.namespaced(name), namespaced) << name;
  // Held names outlive the table starting again; names made after it are right.
  const SessionName held = rt.namespaced("s1");
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(*rt.namespaced("n" + std::to_string(i)), prefix + "n" + std::to_string(i));
  EXPECT_EQ(*held, prefix + "s1");
  EXPECT_EQ(*rt.namespaced("s1"), prefix + "s1");
}

TEST(Runtime, ARuntimeIsNotBuiltOnMissingPieces) {
  struct Case {
    std::function<void(RuntimeOptions&)> change;
    std::string error;
  } cases[] = {
      {[](RuntimeOptions& o) { o.services = nullptr; },
       "a tool runtime needs its engine services; pass RuntimeOptions::services"},
      {[](RuntimeOptions& o) { o.reap_idle = [](const IdlePass&) {}; },
       "the idle reaper needs a clock for its timers; pass RuntimeOptions::clock"},
      {[](RuntimeOptions& o) { o.not_interactive_reason = [] { return std::optional<std::string>("no seat"); }; },
       "Quv Driver requires an interactive desktop session: no seat"},
      {[](RuntimeOptions& o) { o.not_interactive_reason = nullptr; }, ""},  // the probe below
  };
  for (auto& c : cases) {
    RuntimeOptions options = test_options(nullptr);
    c.change(options);
    if (c.error.empty()) {
      Env display("DISPLAY", nullptr);
      auto refused = build_session_runtime(options);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().error.message, "Quv Driver requires an interactive desktop session: DISPLAY is not set");
      EXPECT_EQ(refused.error().kind, BuildRuntimeError::Kind::other);
      continue;
    }
    auto refused = build_session_runtime(options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error.message, c.error);
    EXPECT_EQ(refused.error().kind, BuildRuntimeError::Kind::other);
  }
}

TEST(Runtime, WithoutAnAuthorizationTheEnvironmentsSettingHolds) {
  // The only runtime of its process whose mode comes from the environment.
  if (!authorization::testing::alone_in_process()) return;
  Env mode("QUV_DRIVER_PERMISSION_MODE", "Standard");
  RuntimeOptions options = test_options(nullptr);
  options.authorization.reset();
  auto refused = build_session_runtime(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.message,
            "authorization configuration is invalid: unknown permission mode 'Standard'; expected standard, "
            "bounded, or unrestricted");
  EXPECT_EQ(refused.error().kind, BuildRuntimeError::Kind::configuration);
}

TEST(Runtime, ABoundedDriverStartsWithItsApprovedManifestAndIsHeldToIt) {
  // Its child must not inherit the mode and policies earlier calls read.
  if (!authorization::testing::alone_in_process()) return;
  velmoran::test_support::TempDir dir;
  const std::string path = (dir.path() / "manifest.yaml").string();
  std::ofstream(path) << "version: 3\nexpires_after: 1h\nidle_timeout: 10m\n"
                         "allow: {tools: [get_config, get_window_state]}\n"
                         "resources: {desktop: {windows: [{pid: 10, window_id: 5}]}}\n";
  const authorization::testing::Environment environment = {{"QUV_DRIVER_PERMISSION_MODE", "bounded"},
                                                           {"QUV_DRIVER_CAPABILITY_MANIFEST_FILE", path},
                                                           {"QUV_DRIVER_CAPABILITY_MANIFEST_APPROVED", "1"}};
  const std::string seen = authorization::testing::in_fresh_process(environment, [] {
    if (auto started = authorization::check_startup_authorization(); !started) return started.error().message;
    RuntimeOptions options = test_options([](ToolRegistry& r) {
      for (auto name : {"get_config", "list_apps"}) r.register_tool(fake(name, plain_body()));
      auto window = fake("get_window_state", plain_body());
      window->attest = [](const HookRequest& request) -> std::optional<boost::json::value> {
        const auto& a = request.arguments;
        return boost::json::object{{"kind", "window"}, {"pid", a.at("pid")}, {"window_id", a.at("window_id")}};
      };
      r.register_tool(std::move(window));
    });
    options.authorization.reset();
    // Within the manifest a protected observation is admitted without asking.
    auto rt = build_session_runtime(std::move(options));
    if (!rt) return rt.error().error.message;
    std::string out = std::string(policy::permission_mode_name((*rt)->authorization().mode)) + "\n";
    for (auto [tool, arguments] : {std::pair{"get_config", "{}"}, {"list_apps", "{}"},
                                   {"get_window_state", R"({"pid":10,"window_id":5})"},
                                   {"get_window_state", R"({"pid":10,"window_id":6})"}}) {
      std::optional<ToolResult> r;
      run([&](asio::io_context&) -> asio::awaitable<void> {
        r = co_await call_tool(*rt, tool, boost::json::parse(arguments), {});
      });
      const std::string* text = r ? r->first_text() : nullptr;
      out += std::string(tool) + ": " + (text ? before_next_line(*text) : "none") + "\n";
    }
    return out;
  });
  EXPECT_EQ(seen,
            "bounded\n"
            "get_config: ok\n"
            "list_apps: Permission denied: tool 'list_apps' is outside the capability manifest\n"
            "get_window_state: ok\n"
            "get_window_state: protected resource is outside the capability manifest: desktop pid 10 window 6 is "
            "outside the capability manifest\n");
}

TEST(Runtime, ClosingARuntimeEndsItsTrustedSessions) {
  RuntimeOptions options = test_options(nullptr);
  policy::RuntimeAuthorizationCeiling limits;
  limits.allowed_modes = {PermissionMode::standard};
  limits.session_mode_delegation_enabled = true;
  limits.max_session_ttl = limits.max_idle_ttl = policy::Lifetime{600, 0};
  options.ceiling = std::make_shared<authorization::DaemonAuthorizationCeiling>(limits);
  auto rt = *build_session_runtime(std::move(options));
  auto opened = authorization::authorize_trusted_session(
      owning_runtime(rt), {"agent", "pipe-1", {600, 0}, {60, 0}, nullptr, PermissionMode::standard});
  ASSERT_TRUE(opened);
  auto held = (*opened)->context();
  EXPECT_EQ(authorization::session_manifest_in_force(*held), std::nullopt);
  run([&](asio::io_context&) -> asio::awaitable<void> { co_await close_runtime(*rt); });
  EXPECT_EQ(authorization::session_manifest_in_force(*held).value_or("ok"), "authorization context expired");
  auto refused = authorization::authorize_trusted_session(
      owning_runtime(rt), {"other", "pipe-2", {600, 0}, {60, 0}, nullptr, PermissionMode::standard});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), authorization::SessionAuthorizationError::runtime_stopping);
}

TEST(Runtime, TheReaperPassesOnItsClockUntilTheRuntimeCloses) {
  Env session("QUV_DRIVER_RS_SESSION_IDLE_TTL_SECS", "60");
  Env recording("QUV_DRIVER_RS_RECORDING_IDLE_TTL_SECS", "+7");
  auto clock = std::make_shared<velmoran::test_support::ManualClock>();
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> passes;
  std::int64_t wall_ms = 1'000'000;
  RuntimeOptions options = test_options(nullptr);
  options.clock = clock;
  options.wall_clock = [&wall_ms] { return wall_ms; };
  options.reap_idle = [&](const IdlePass& p) { passes.emplace_back(p.session_ttl, p.recording_ttl, p.idle_secs); };
  auto rt = *build_session_runtime(options);
  clock->advance(std::chrono::seconds(29));
  EXPECT_TRUE(passes.empty());
  wall_ms += 30'000;
  clock->advance(std::chrono::seconds(1));
  rt->touch();
  wall_ms += 12'500;
  clock->advance(std::chrono::seconds(30));
  // Idle since the runtime was built, then since the last call.
  EXPECT_EQ(passes, (std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>>{{60, 7, 30}, {60, 7, 12}}));
  rt->set_gate(GateState::closed);
  clock->advance(std::chrono::seconds(90));
  EXPECT_EQ(passes.size(), 2u);  // a closed runtime is not reaped

  // Dropping a runtime cancels its next pass.
  auto dropped = *build_session_runtime(options);
  dropped.reset();
  clock->advance(std::chrono::seconds(60));
  EXPECT_EQ(passes.size(), 2u);
}

TEST(Runtime, ARuntimeDroppedDuringAReapingPassLeavesThePassSound) {
  auto clock = std::make_shared<velmoran::test_support::ManualClock>();
  std::promise<void> entered, dropped;
  auto dropped_seen = dropped.get_future().share();
  std::atomic<int> passes{0};
  RuntimeOptions options = test_options(nullptr);
  options.clock = clock;
  options.reap_idle = [&, dropped_seen](const IdlePass&) {
    if (passes++ == 0) {
      entered.set_value();
      dropped_seen.wait();  // the runtime goes while this pass runs
    }
  };
  auto rt = *build_session_runtime(options);
  velmoran::async::LoopPool reaper(1);
  std::promise<void> advanced;
  boost::asio::post(reaper.next(), [&] {
    clock->advance(std::chrono::seconds(30));
    advanced.set_value();
  });
  entered.get_future().wait();
  rt.reset();
  dropped.set_value();
  advanced.get_future().wait();
  clock->advance(std::chrono::seconds(60));
  EXPECT_EQ(passes, 1);  // the pass ended and scheduled no other
}

TEST(Registry, ALaterRegistrationReplacesTheObjectAndListsTheNameTwice) {
  ToolRegistry registry;
  auto body = [](std::string text) {
    return [text](const CallScope&, boost::json::value) -> asio::awaitable<ToolResult> {
      co_return text_tool_result(text);
    };
  };
  registry.register_tool(fake("a", body("first")));
  const DriverTool* first = registry.lookup("a");
  EXPECT_FALSE(registry.lookup("b"));
  registry.register_tool(fake("b", body("b")));
  EXPECT_TRUE(registry.lookup("b"));  // not the miss of the lookup before
  registry.register_tool(fake("a", body("second")));
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(boost::json::serialize(registry.inventory()), R"({"tools":[{"name":"a"},{"name":"b"},{"name":"a"}]})");
  EXPECT_FALSE(registry.lookup("c"));
  // A lookup made before the later registration is not the one found after.
  const DriverTool* second = registry.lookup("a");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  // A registry moved away finds nothing; the one it moved to finds the tool.
  ToolRegistry moved = std::move(registry);
  EXPECT_FALSE(registry.lookup("a"));  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.lookup("a"), second);
}

}  // namespace
}  // namespace quv::engine
