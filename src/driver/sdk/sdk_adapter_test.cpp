#include "driver/sdk/sdk_adapter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>

#include "base/threads.hpp"
#include "driver/engine/results.hpp"

namespace quv::sdk {
namespace {

using runtime::create_direct_runtime;
using runtime::DirectRuntimeOptions;
using boost::json::parse;
using boost::json::serialize;
using boost::json::value;

struct Adapter : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<SdkAdapter> adapter;

  void SetUp() override {
    DirectRuntimeOptions options;
    options.not_interactive_reason = [] { return std::optional<std::string>(); };
    auto runtime = create_direct_runtime(std::move(options));
    ASSERT_TRUE(runtime) << runtime.error().message;
    auto made = run(create_sdk_adapter(std::move(*runtime), io.get_executor()));
    ASSERT_TRUE(made) << made.error().message;
    adapter = std::move(*made);
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    io.run();
    return done.get();
  }
};

TEST_F(Adapter, OneRuntimePerProcess) {
  DirectRuntimeOptions options;
  options.not_interactive_reason = [] { return std::optional<std::string>(); };
  auto second = create_direct_runtime(std::move(options));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message,
            "runtime_already_exists: one direct Quv Driver runtime is already active in this process");
}

TEST_F(Adapter, ReadsItsScopeAndInventoryOnce) {
  EXPECT_TRUE(adapter->runtime_scope().starts_with("__quv_runtime_"));
  EXPECT_EQ(adapter->runtime_scope(), "__quv_runtime_" + adapter->runtime_id() + ":");
  EXPECT_EQ(adapter->runtime_id().size(), 32u);
  // The handle's listing keeps the versions beside the tools.
  EXPECT_EQ(adapter->tool_inventory().at("capability_version"), "1");
  EXPECT_EQ(adapter->tool_inventory().at("schema_version"), "1");
  const auto& tools = adapter->tool_inventory().at("tools").as_array();
  std::vector<std::string> names;
  for (const auto& tool : tools) names.emplace_back(tool.at("name").as_string());
  // The registry's own order, which the runtime's tests pin.
  EXPECT_EQ(names, adapter->runtime().engine()->registry().names());
  EXPECT_NE(std::find(names.begin(), names.end(), "run_script"), names.end());
  struct Offered {
    std::string_view name;
    bool offered;
  } offered[] = {
      {"run_actions", true},     {"health_report", true}, {"type_text_chars", true}, {"Health_report", false},
      {"Run_actions", false},    {"run_actions ", false}, {"type_text", true},       {"run_steps", true},
  };
  for (const auto& o : offered) EXPECT_EQ(adapter->has_tool(o.name), o.offered) << o.name;
  EXPECT_EQ(adapter->permissions_pending_gate(), std::nullopt);
}

TEST_F(Adapter, APendingPermissionGateRefusesInTheToolResultForm) {
  auto& engine = *adapter->runtime().engine();
  engine.set_gate(engine::GateState::permissions_pending);
  const auto refusal = adapter->permissions_pending_gate();
  // Tools stay known while the gate is pending.
  for (const char* name : {"health_report", "type_text_chars", "run_actions"}) EXPECT_TRUE(adapter->has_tool(name)) << name;
  engine.set_gate(engine::GateState::ready);
  ASSERT_TRUE(refusal);
  const std::string message(engine::kPermissionsPendingMessage);
  EXPECT_EQ(message.size(), 150u);
  boost::json::object refused{{"code", "permissions_pending"}, {"message", message}};
  EXPECT_EQ(*refusal, (boost::json::object{{"content", boost::json::array{boost::json::object{{"type", "text"}, {"text", message}}}},
                                           {"isError", true},
                                           {"structuredContent", boost::json::object{{"status", "refused"}, {"refusal", refused}}}}))
      << boost::json::serialize(*refusal);
}

TEST_F(Adapter, AClosedRuntimeOffersRunActionsAlone) {
  run(adapter->shutdown_adapter());
  EXPECT_TRUE(adapter->has_tool("run_actions"));
  for (const char* name : {"health_report", "type_text_chars", "run_steps"}) EXPECT_FALSE(adapter->has_tool(name)) << name;
}

TEST_F(Adapter, TheRegistryHooksMarkAndReviveItsLabels) {
  const std::string scope = adapter->runtime_scope();
  auto& registry = adapter->runtime().session_registry();
  for (const std::string& key : {scope + "work", scope + "default", std::string("__quv_runtime_other:lost")}) {
    registry.end_live_session(key, sessions::EndKind::ended, false, std::nullopt);
  }
  EXPECT_TRUE(adapter->label_ended("work"));
  EXPECT_EQ(adapter->capture_scope("work"), CaptureScope::automatic);
  EXPECT_FALSE(adapter->label_ended("default"));
  EXPECT_FALSE(adapter->label_ended("lost"));
  // Revived by start_session's rule: a tombstone without owner, started by its own key.
  ASSERT_EQ(registry.start_session({scope + "work", scope + "work", std::nullopt, std::nullopt}), true);
  registry.notify_session_revived(scope + "work", scope + "work");
  EXPECT_FALSE(adapter->label_ended("work"));
}

TEST_F(Adapter, AnEndWhoseCleanupFailsStillMarksTheLabel) {
  // A session-end hook that fails makes end_session an error result.
  auto& registry = adapter->runtime().session_registry();
  const auto failing = registry.register_session_end_hook(
      "browser_state", [](const std::string&) -> std::optional<std::string> { return "still bound"; });
  engine::CallOptions options;
  options.session_id = "work";
  ASSERT_TRUE(run(adapter->call_adapter_tool("move_cursor", parse(R"({"x":1,"y":2,"session":"work"})"), options)));
  auto ended = run(adapter->end_named_session("work"));
  registry.unregister_cleanup_hook(failing);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().message.starts_with("end_session did not end session 'work': ")) << ended.error().message;
  EXPECT_TRUE(adapter->label_ended("work"));  // the registry's own mark stays: the session did end
}

TEST_F(Adapter, AFailedLifecycleCallLeavesTheEndMarkAsItWas) {
  // The label comes from the call's session when `session` is no label,
  // and the tool refuses such an argument.
  engine::CallOptions in_x;
  in_x.session_id = "x";
  const auto refused = [&](const char* tool) {
    auto called = run(adapter->call_adapter_tool(tool, parse(R"({"session":5})"), in_x));
    EXPECT_TRUE(called && called->error()) << tool;
  };
  refused("end_session");
  EXPECT_FALSE(adapter->label_ended("x"));
  ASSERT_TRUE(run(adapter->end_named_session("x")));
  EXPECT_TRUE(adapter->label_ended("x"));
  refused("end_session");
  EXPECT_TRUE(adapter->label_ended("x"));  // the earlier end's mark is back
  refused("start_session");
  EXPECT_TRUE(adapter->label_ended("x"));
  auto started =
      run(adapter->call_adapter_tool("start_session", parse(R"({"session":"x","capture_scope":"desktop"})"), {}));
  ASSERT_TRUE(started && !started->error());
  EXPECT_FALSE(adapter->label_ended("x"));
  EXPECT_EQ(adapter->capture_scope("x"), CaptureScope::desktop);  // read back from the result
}

// One start_session or end_session at a time through the adapter, whoever
// calls; other tools do not wait for them.
TEST_F(Adapter, LifecycleCallsTakeTurnsWhileOtherToolsRun) {
  const std::string scope = adapter->runtime_scope();
  const auto in = [](const char* label) { return value(boost::json::object{{"session", label}}); };
  for (const char* label : {"a", "b"}) {
    auto started = run(adapter->call_adapter_tool("start_session", in(label), {}));
    ASSERT_TRUE(started && !started->error()) << label;
  }
  // The end of "a" holds in its hook until released.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> entered;
  bool release = false;
  auto& registry = adapter->runtime().session_registry();
  const auto hook =
      registry.register_session_end_hook("held", [&](const std::string& id) -> std::optional<std::string> {
        if (id != scope + "a" && id != scope + "b") return std::nullopt;
        std::unique_lock lock(mutex);
        entered.push_back(id.substr(scope.size()));
        changed.notify_all();
        if (id == scope + "a") changed.wait(lock, [&] { return release; });
        return std::nullopt;
      });
  const auto within = std::chrono::seconds(60);
  auto end = [&](const char* label) {
    return boost::asio::co_spawn(io, adapter->call_adapter_tool("end_session", in(label), {}), boost::asio::use_future);
  };
  io.restart();
  auto work = boost::asio::make_work_guard(io);
  std::vector<velmoran::threads::Joinable> runners;
  for (int i = 0; i < 2; ++i) {
    auto runner = velmoran::threads::start_joinable("io-runner", [&] { io.run(); });
    ASSERT_TRUE(runner);
    runners.push_back(std::move(*runner));
  }
  auto ended_a = end("a");
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, within, [&] { return !entered.empty(); }));
  }
  auto ended_b = end("b");
  auto moved = boost::asio::co_spawn(io, adapter->call_adapter_tool("move_cursor", parse(R"({"x":1,"y":2})"), {}),
                                     boost::asio::use_future);
  EXPECT_EQ(moved.wait_for(within), std::future_status::ready);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(entered, std::vector<std::string>{"a"});
    release = true;
  }
  changed.notify_all();
  EXPECT_TRUE(ended_a.get());
  EXPECT_TRUE(ended_b.get());
  work.reset();
  for (auto& runner : runners) runner.join();
  registry.unregister_cleanup_hook(hook);
  EXPECT_EQ(entered, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(adapter->label_ended("a") && adapter->label_ended("b"));
}

TEST_F(Adapter, ACallNamesItsLabelBeforeItRuns) {
  engine::CallOptions options;
  options.session_id = "mine";
  auto called = run(adapter->call_adapter_tool("move_cursor", parse(R"({"x":1,"y":2})"), options));
  ASSERT_TRUE(called) << called.error().message;
  EXPECT_EQ(adapter->capture_scope("mine"), CaptureScope::automatic);
  EXPECT_EQ(adapter->capture_scope("other"), std::nullopt);
}

TEST_F(Adapter, CallsCarryTheirSessionAndTransportThroughTheHandle) {
  const std::string scope = adapter->runtime_scope();
  auto& registry = adapter->runtime().session_registry();
  engine::CallOptions options;
  options.session_id = "mine";
  options.transport_session_id = "conn";
  auto called =
      run(adapter->call_adapter_tool("move_cursor", parse(R"({"x":1,"y":2,"_session_id":"forged"})"), options));
  ASSERT_TRUE(called) << called.error().message;
  const auto record = registry.live_record(scope + "mine");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->owner_transport, scope + "conn");
  EXPECT_FALSE(registry.live_record(scope + "forged"));
  // A caller's own internal key names no session.
  ASSERT_TRUE(run(adapter->call_adapter_tool("move_cursor", parse(R"({"x":1,"y":2,"_session_id":"forged"})"), {})));
  EXPECT_FALSE(registry.live_record(scope + "forged"));

  run(adapter->shutdown_adapter());
  auto refused = run(adapter->call_adapter_tool("move_cursor", parse(R"({"x":1,"y":2})"), options));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the Quv Driver SDK has been shut down");
}

TEST_F(Adapter, ItsSnapshotStoreIsFoundByTheRuntimeAndEmptiedBySessionEnds) {
  const auto& store = adapter->runtime().snapshots();
  EXPECT_EQ(snapshots::store_for_context(adapter->runtime_id()), store);
  const std::string session = adapter->runtime_scope() + "work";
  store->record_snapshot(7, 70, {}, session, 2.0);
  store->record_snapshot(7, 71, {}, std::nullopt, 2.0);
  adapter->runtime().session_registry().end_live_session(session, sessions::EndKind::ended, false, std::nullopt);
  EXPECT_TRUE(store->current_snapshots(7, session).empty());
  EXPECT_EQ(store->current_snapshots(7, std::nullopt).size(), 1u);

  // The engine turns a size into corners before it judges the arguments.
  engine::CallOptions options;
  options.session_id = "work2";
  auto zoomed =
      run(adapter->call_adapter_tool("zoom", parse(R"({"window_id":70,"x":1,"y":2,"width":30,"h":40})"), options));
  ASSERT_TRUE(zoomed) << zoomed.error().message;
  ASSERT_TRUE(zoomed->structured);
  EXPECT_EQ(zoomed->structured->at("code"), "screenshot_context_missing") << serialize(*zoomed->structured);
  EXPECT_EQ(zoomed->structured->at("reason"), "window_never_read");
}

TEST(SessionLabel, TheSessionArgumentThenTheCallsOwn) {
  engine::CallOptions with;
  with.session_id = "t1";
  EXPECT_EQ(adapter_session_label(parse(R"({"session":"default"})"), with), "t1");
  EXPECT_EQ(adapter_session_label(parse(R"({"session":"w"})"), with), "w");
  EXPECT_EQ(adapter_session_label(parse(R"({"session":7})"), {}), std::nullopt);
  EXPECT_EQ(adapter_session_label(parse(R"({"session":""})"), {}), std::nullopt);
}

TEST(CallOptions, TheHostsWordForWhoProducedTheInput) {
  struct Case {
    const char* arguments;
    std::optional<engine::InputOrigin> origin;
  } cases[] = {
      {R"({"_input_origin":"agent"})", engine::InputOrigin::agent},
      {R"({"_input_origin":"human","x":1})", engine::InputOrigin::human},
      {R"({"_input_origin":"Agent"})", std::nullopt},
      {R"({"_input_origin":1})", std::nullopt},
      {R"({"input_origin":"human"})", std::nullopt},
      {R"([{"_input_origin":"human"}])", std::nullopt},
  };
  for (const auto& c : cases) {
    engine::CallOptions given;
    given.session_id = "s";
    const auto options = adapter_call_options(parse(c.arguments), given);
    EXPECT_EQ(options.input_origin, c.origin) << c.arguments;
    EXPECT_EQ(options.session_id, "s") << c.arguments;
  }
}

TEST(CallOptions, TheTrustedHostsInternalMembersNameTheCall) {
  using Origin = engine::InputOrigin;
  struct Case {
    const char* arguments;
    std::optional<std::string> session, transport;
    bool approved;
    std::optional<Origin> origin;
  } cases[] = {
      {R"({"_session_id":"s1","_transport_session_id":"t1","_quv_browser_download_mcp_host_approved":true,)"
       R"("_input_origin":"human"})",
       "s1", "t1", true, Origin::human},
      {R"({"_session_id":"","_transport_session_id":"","_input_origin":"Agent"})", std::nullopt, std::nullopt, false,
       std::nullopt},
      {R"({"_session_id":5,"_transport_session_id":null,"_quv_browser_download_mcp_host_approved":"true"})",
       std::nullopt, std::nullopt, false, std::nullopt},
      {R"({"_quv_browser_download_mcp_host_approved":false,"session_id":"s"})", std::nullopt, std::nullopt, false,
       std::nullopt},
      {R"([{"_session_id":"s1"}])", std::nullopt, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto options = trusted_call_options(parse(c.arguments));
    EXPECT_EQ(options.session_id, c.session) << c.arguments;
    EXPECT_EQ(options.transport_session_id, c.transport) << c.arguments;
    EXPECT_EQ(options.download_approved, c.approved) << c.arguments;
    EXPECT_EQ(options.input_origin, c.origin) << c.arguments;
  }
}

TEST(CaptureScope, AWordOrAOneKeyObjectOfNull) {
  EXPECT_EQ(read_capture_scope(parse(R"("window")")), CaptureScope::window);
  EXPECT_EQ(read_capture_scope(parse(R"({"desktop":null})")), CaptureScope::desktop);
  EXPECT_EQ(read_capture_scope(parse(R"("screen")")), std::nullopt);
  EXPECT_EQ(read_capture_scope(parse(R"({"desktop":1})")), std::nullopt);
  EXPECT_EQ(read_capture_scope(parse(R"({"window":null,"auto":null})")), std::nullopt);
}

}  // namespace
}  // namespace quv::sdk
