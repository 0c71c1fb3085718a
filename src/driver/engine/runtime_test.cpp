#include "driver/engine/runtime.hpp"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <fstream>

#include "base/log.hpp"
#include "base/test_support.hpp"
#include "driver/engine/engine_test_support.hpp"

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

TEST(Runtime, IdleLifetimeOfAContextReachesToolsInWholeMillisecondsSaturating) {
  AuthorizationContext auth;
  auth.session_idle_ttl_secs = 18446744073709551615u;
  boost::json::value args = boost::json::object{};
  add_call_metadata(args, auth, {}, "__quv_runtime_x:");
  EXPECT_EQ(args.at("_session_idle_ttl_ms").as_uint64(), 18446744073709551615u);
  auth.session_idle_ttl_secs = 60;
  add_call_metadata(args, auth, {}, "__quv_runtime_x:");
  EXPECT_EQ(args.at("_session_idle_ttl_ms").as_uint64(), 60000u);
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
  RuntimeOptions options;
  options.register_tools = [&](ToolRegistry&) { seen_while_building = current_call_runtime(nullptr); };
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

  options.not_interactive_reason = [] { return std::optional<std::string>("running in Windows Session 0"); };
  auto refused = build_session_runtime(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Quv Driver requires an interactive Windows user session: running in Windows Session 0");
}

TEST(Runtime, TheReaperPassesWithBothLifetimesUntilTheRuntimeCloses) {
  Env session("QUV_DRIVER_RS_SESSION_IDLE_TTL_SECS", "60");
  Env recording("QUV_DRIVER_RS_RECORDING_IDLE_TTL_SECS", "+7");
  std::atomic<int> passes{0};
  std::atomic<std::uint64_t> seen_session{0}, seen_recording{0};
  RuntimeOptions options;
  options.reaper_pass = std::chrono::milliseconds(2);
  options.reap_idle = [&](std::uint64_t s, std::uint64_t r) {
    seen_session = s;
    seen_recording = r;
    ++passes;
  };
  auto rt = *build_session_runtime(options);
  while (passes < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(seen_session, 60u);
  EXPECT_EQ(seen_recording, 7u);
  rt->set_gate(GateState::closed);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int after_close = passes;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(passes, after_close);  // the reaper ended at its next pass

  // Dropping a runtime stops its reaper at once, whatever the pass.
  options.reaper_pass = std::chrono::hours(1);
  auto start = std::chrono::steady_clock::now();
  build_session_runtime(options)->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Registry, ALaterRegistrationReplacesTheObjectAndListsTheNameTwice) {
  ToolRegistry registry;
  auto body = [](std::string text) {
    return [text](const CallScope&, boost::json::value) -> asio::awaitable<ToolResult> {
      co_return text_tool_result(text);
    };
  };
  registry.register_tool(fake("a", body("first")));
  registry.register_tool(fake("b", body("b")));
  registry.register_tool(fake("a", body("second")));
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(boost::json::serialize(registry.inventory()), R"({"tools":[{"name":"a"},{"name":"b"},{"name":"a"}]})");
  EXPECT_FALSE(registry.lookup("c"));
}

}  // namespace
}  // namespace quv::engine
