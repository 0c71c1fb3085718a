#include "driver/sdk/abi.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "driver/engine/testing/engine_test_support.hpp"
#include "driver/sdk/records_test_support.hpp"

namespace quv::sdk {
namespace {

using boost::json::object;
using engine::testing::TestRuntime;

using Entry = std::int32_t (*)(const QuvDriverHandle*, QuvOwnedBuffer*, QuvOwnedBuffer*);

struct Answer {
  std::int32_t status = -1;
  std::string json;
  std::string error;
};

Answer ask(Entry entry, const QuvDriverHandle* handle, bool with_out = true, bool with_error = true) {
  QuvOwnedBuffer out{nullptr, 0, 0};
  QuvOwnedBuffer error{nullptr, 0, 0};
  Answer a;
  a.status = entry(handle, with_out ? &out : nullptr, with_error ? &error : nullptr);
  a.json = std::string(buffer_text(out));
  a.error = std::string(buffer_text(error));
  quv_driver_buffer_release(&out);
  quv_driver_buffer_release(&error);
  return a;
}

TestRuntime runtime_with_tools() {
  return TestRuntime([](engine::ToolRegistry& r) {
    r.register_tool(engine::testing::fake("get_config", engine::testing::plain_body(), object{{"type", "object"}}));
    r.register_tool(engine::testing::fake("click", engine::testing::plain_body(), object{{"type", "object"}}));
  });
}

TEST(Abi, EntryPointsCheckTheirArgumentsInOrder) {
  TestRuntime rt = runtime_with_tools();
  auto live = make_driver_handle(rt.runtime);
  auto gone = make_driver_handle(rt.runtime);
  shut_down_driver_handle(*gone);
  struct Case {
    Entry entry;
    const QuvDriverHandle* handle;
    bool with_out;
    bool with_error;
    std::int32_t status;
    std::string error;
  } cases[] = {
      {&quv_driver_metadata_json, nullptr, true, true, 2, "driver handle must not be null"},
      {&quv_driver_tools_list_json, nullptr, true, true, 2, "driver handle must not be null"},
      {&quv_driver_metadata_json, nullptr, true, false, 2, ""},
      {&quv_driver_metadata_json, live.get(), false, true, 2, "out_json must not be null"},
      {&quv_driver_tools_list_json, live.get(), false, true, 2, "out_json must not be null"},
      {&quv_driver_metadata_json, gone.get(), false, true, 4, "the Quv Driver SDK has been shut down"},
      {&quv_driver_tools_list_json, gone.get(), true, true, 4, "the Quv Driver SDK has been shut down"},
  };
  for (const auto& c : cases) {
    const Answer a = ask(c.entry, c.handle, c.with_out, c.with_error);
    EXPECT_EQ(a.status, c.status) << c.error;
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(a.json, "");
  }
}

TEST(Abi, MetadataAndToolsAreWritten) {
  TestRuntime rt = runtime_with_tools();
  auto handle = make_driver_handle(rt.runtime);
  const Answer metadata = ask(&quv_driver_metadata_json, handle.get());
  EXPECT_EQ(metadata.status, 0);
  EXPECT_EQ(metadata.error, "");
  EXPECT_EQ(metadata.json,
            R"({"driver_version":"0.62.1","contract_version":"0.9.0","tools_list_schema_version":"1",)"
            R"("capability_version":"1","mcp_protocol_version":"2025-06-18","pid":)" +
                std::to_string(::getpid()) + R"(,"embedded":true,"host_bundle_id":null})");
  const Answer tools = ask(&quv_driver_tools_list_json, handle.get());
  ASSERT_EQ(tools.status, 0) << tools.error;
  auto listed = velmoran::json::parse_tree(tools.json);
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& t : listed->at("tools").as_array()) names.emplace_back(t.at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"get_config", "click"}));
}

TEST(Abi, AFailureInsideTheCoreStopsAtTheBoundary) {
  QuvOwnedBuffer error{nullptr, 0, 0};
  EXPECT_EQ(abi_guarded(&error, []() -> std::int32_t { throw std::runtime_error("boom"); }), 7);
  EXPECT_EQ(buffer_text(error), "the native Quv Driver core panicked; no panic crossed the C ABI");
  quv_driver_buffer_release(&error);
  EXPECT_EQ(abi_guarded(nullptr, []() -> std::int32_t { throw 5; }), 7);
}

// Sixteen threads ask while a seventeenth shuts the handle down: each
// answer is a whole document or the shut-down refusal.
TEST(Abi, CallersRaceAShutdown) {
  TestRuntime rt = runtime_with_tools();
  auto handle = make_driver_handle(rt.runtime);
  std::atomic<int> waiting{17};
  std::atomic<int> bad{0};
  velmoran::threads::run_shares("abi-caller", 17, [&](unsigned t) {
    --waiting;
    while (waiting.load() > 0) std::this_thread::yield();
    if (t == 16) {
      shut_down_driver_handle(*handle);
      return;
    }
    for (int i = 0; i < 200; ++i) {
      const Answer a = ask(t % 2 ? &quv_driver_metadata_json : &quv_driver_tools_list_json, handle.get());
      const bool whole = a.status == 0 && a.error.empty() && velmoran::json::parse_tree(a.json).has_value();
      const bool refused = a.status == 4 && a.error == "the Quv Driver SDK has been shut down" && a.json.empty();
      if (!whole && !refused) ++bad;
    }
  });
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(ask(&quv_driver_metadata_json, handle.get()).status, 4);
}

// A call that finds its runtime closing says whose runtime went: the
// trusted host's own, or the SDK's for a call through the C entry.
TEST(Abi, ACallOnAClosedRuntimeNamesWhoseRuntimeWent) {
  TestRuntime rt = runtime_with_tools();
  rt.runtime->set_gate(engine::GateState::closed);
  for (const auto& [trusted, text] : {std::pair{true, "the owning Quv Driver runtime has been shut down"},
                                      std::pair{false, "the Quv Driver SDK has been shut down"}}) {
    boost::asio::io_context io;
    CallAnswer answer;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          answer = co_await run_direct_call(rt.runtime, "get_config", object{}, trusted);
        },
        boost::asio::detached);
    io.run();
    EXPECT_EQ(answer.status, kAbiShutDown);
    EXPECT_EQ(answer.text, text);
  }
}

TEST(Abi, TrustedSessionStatusesBecomeErrors) {
  TestRuntime rt = runtime_with_tools();
  auto handle = make_driver_handle(rt.runtime);
  struct Case {
    std::int32_t status;
    std::string want;
    std::string error = "out_session must not be null";
  } cases[] = {
      {0, "session"},
      {2, R"(Configuration { reason: "out_session must not be null" })"},
      {4, "Shutdown"},
      {8, "RuntimeAlreadyExists"},
      {6, R"(Protocol { reason: "create trusted session: out_session must not be null" })"},
      // A text that is not UTF-8 is read with its bad bytes replaced.
      {1, "Configuration { reason: \"mode \xEF\xBF\xBD is unknown\" }", "mode \xFF is unknown"},
  };
  for (const auto& c : cases) {
    std::string seen;
    void* session_token = reinterpret_cast<void*>(0x10);
    auto created = create_trusted_session(
        *handle, *velmoran::json::parse_tree(R"([{"b":1,"a":2}])"),
        [&](engine::SessionRuntime* runtime, const std::uint8_t* json, std::size_t len, void** out,
            QuvOwnedBuffer* error) -> std::int32_t {
          EXPECT_EQ(runtime, rt.runtime.get());
          seen.assign(reinterpret_cast<const char*>(json), len);
          if (c.status == 0) {
            *out = session_token;
          } else {
            *error = owned_buffer(c.error);
          }
          return c.status;
        });
    EXPECT_EQ(seen, R"([{"a":2,"b":1}])");
    EXPECT_EQ(created ? (*created == session_token ? "session" : "other") : created.error().debug(), c.want);
    if (const auto* configuration = created ? nullptr : created.error().as<SdkError::Configuration>()) {
      EXPECT_TRUE(velmoran::text::is_valid_utf8(configuration->reason));
    }
  }
}

// The reference's reader predates listing an alias among the accepted
// words; ours lists it beside its mode.
TEST(Abi, AnUnknownModeWordListsEveryAcceptedWord) {
  const std::string listed = "expected one of `standard`, `autonomous`, `bounded`, `unrestricted`";
  auto authorization = velmoran::json::read_text<AbiRuntimeAuthorizationOptions>(
      R"({"allowed_modes":["yolo"],"compatibility_mode":"standard","unrestricted_acknowledged":true,"max_session_ttl_seconds":60,"max_idle_ttl_seconds":30})");
  ASSERT_FALSE(authorization);
  EXPECT_TRUE(authorization.error().message.starts_with("unknown variant `yolo`, " + listed))
      << authorization.error().message;
  auto session = velmoran::json::read_text<AbiTrustedSessionOptions>(
      R"({"public_session":"lab","mode":{"Standard":null},"ttl_seconds":600,"idle_ttl_seconds":60})");
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().message.starts_with("unknown variant `Standard`, " + listed)) << session.error().message;
}

TEST(Abi, OptionRecordsReadLikeTheReference) {
  const std::string program = test::records_reference();
  if (program.empty()) GTEST_SKIP() << "needs Debian's cargo and librust-serde-derive-dev (scripts/deps)";
  const std::string full =
      R"({"allowed_modes":["standard","bounded"],"compatibility_mode":"standard","unrestricted_acknowledged":false,"max_session_ttl_seconds":60,"max_idle_ttl_seconds":30})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"driver_options", "{}"},
      {"driver_options", "[]"},
      {"driver_options", R"([true,null])"},
      {"driver_options", R"({"claude_code_compatibility":null})"},
      {"driver_options", R"({"x":1})"},
      {"driver_options", R"({"authorization":null,"authorization":null})"},
      {"driver_options", R"({"authorization":)" + full + "}"},
      {"authorization", full},
      {"authorization", R"({"allowed_modes":[{"autonomous":null}],"compatibility_mode":{"autonomous":null},"unrestricted_acknowledged":true,"max_session_ttl_seconds":60,"max_idle_ttl_seconds":30})"},
      {"authorization", R"({"allowed_modes":[],"compatibility_mode":"standard","unrestricted_acknowledged":true,"max_session_ttl_seconds":60,"max_idle_ttl_seconds":-1})"},
      {"authorization", R"({"allowed_modes":[],"compatibility_mode":"standard","unrestricted_acknowledged":true,"max_session_ttl_seconds":2.5,"max_idle_ttl_seconds":1})"},
      {"authorization", R"({"allowed_modes":[],"compatibility_mode":"standard","unrestricted_acknowledged":null,"max_session_ttl_seconds":1,"max_idle_ttl_seconds":1})"},
      {"authorization", R"({"allowed_modes":[],"compatibility_mode":"standard","max_session_ttl_seconds":1,"max_idle_ttl_seconds":1})"},
      {"authorization", R"({"allowed_modes":[],"compatibility_mode":"standard","unrestricted_acknowledged":true,"max_session_ttl_seconds":1,"max_idle_ttl_seconds":1,"mode":1})"},
      {"authorization", R"([["standard"],"standard",null,null,false,1,1])"},
      {"authorization", R"([["standard"],"standard",null,null,false,1])"},
      {"authorization", "{\n  \"allowed_modes\": [],\n  \"bogus\": 1\n}"},
  };
  const auto answers = test::reference_answers(program, cases);
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [record, text] = cases[i];
    std::string ours;
    if (record == "driver_options") {
      auto read = read_abi_driver_options(text);
      ours = read ? "ok" : read.error().message;
    } else {
      auto read = velmoran::json::read_text<AbiRuntimeAuthorizationOptions>(text);
      ours = read ? "ok" : read.error().message;
    }
    EXPECT_EQ(ours, test::without_position(ours, answers[i])) << text;
  }
  auto read = velmoran::json::read_text<AbiRuntimeAuthorizationOptions>(
      R"({"allowed_modes":[{"autonomous":null}],"compatibility_mode":"autonomous","unrestricted_acknowledged":true,"max_session_ttl_seconds":60,"max_idle_ttl_seconds":30})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->compatibility_mode, policy::PermissionMode::bounded);
  EXPECT_EQ(read->allowed_modes, std::vector{policy::PermissionMode::bounded});
  // Past the last field the array form fails with our reader's own text.
  for (const char* longer : {R"([true,null,1])"}) {
    EXPECT_EQ(read_abi_driver_options(longer).error().message, "invalid length 3, expected 2 elements in sequence");
  }
  EXPECT_FALSE(velmoran::json::read_text<AbiRuntimeAuthorizationOptions>(R"([["standard"],"standard",null,null,false,1,1,1])"));
  auto defaults = read_abi_driver_options("[]");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, AbiDriverOptions{});
}

}  // namespace
}  // namespace quv::sdk
