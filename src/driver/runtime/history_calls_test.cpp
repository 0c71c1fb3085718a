// Computer History on the call path: actions called through an engine
// runtime on the runtime's own services leave their sealed events; reads
// leave none.

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/test_support.hpp"
#include "driver/engine/testing/engine_test_support.hpp"
#include "driver/history/control.hpp"
#include "driver/history/history_test_support.hpp"
#include "driver/runtime/sessions.hpp"

namespace quv::runtime {
namespace {

using boost::json::object;
using boost::json::value;
using namespace std::chrono_literals;

TEST(HistoryCalls, ActionsThroughTheEngineLeaveStartedAndCompletedEvents) {
  velmoran::test_support::TempDir dir{"quv-history-calls-XXXXXX"};
  auto store = history::HistoryStore::open(history::testing::store_options(
      dir.path() / "computer-history", std::make_shared<history::testing::MemorySecrets>(),
      std::make_shared<velmoran::test_support::ManualClock>()));
  auto control = [&](value args) { return history::history_control(args, true, true, store); };
  // Recording has to be switched on before the calls, and switching it on leaves an event of its
  // own, the first one listed.
  ASSERT_EQ(control(object{{"operation", "enable"}}).exit_code, 0);

  // The registry's clock stands still at 1000 seconds, so no session grows idle by its time while
  // the calls run.
  sessions::Registry registry{[] { return sessions::Instant{} + 1000s; }};
  engine::testing::TestRuntime t(
      [](engine::ToolRegistry& r) {
        // Fakes stand under the names of a pointer action and of a read, so the calls go through
        // the engine without a desktop.
        r.register_tool(engine::testing::fake("click", engine::testing::plain_body()));
        r.register_tool(engine::testing::fake("get_window_state", engine::testing::plain_body()));
      },
      registry_engine_services(registry, nullptr, store));
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(t.call("click", boost::json::parse(R"({"session":"agent-1","x":4,"y":5})"))->error());
  ASSERT_FALSE(t.call("get_window_state", boost::json::parse(R"({"session":"agent-1"})"))->error());

  auto listed = control(object{{"operation", "list"}});
  ASSERT_EQ(listed.exit_code, 0) << listed.error;
  const auto& events = listed.result->at("events").as_array();
  // One event for the enable, then a started and a completed one for each of the two clicks: 1 + 2
  // * 2 = 5. The read of the window adds none.
  ASSERT_EQ(events.size(), 5u) << velmoran::json::serialize(listed.result->at("events"));
  EXPECT_EQ(events[0].at("data").at("payload").at("operation"), "enable");
  // Indexes 1 and 3 are where each click's pair begins; i + 1 is its completion, tied to it by the
  // same action_id.
  for (std::size_t i : {1u, 3u}) {
    EXPECT_EQ(events[i].at("data").at("action_id"), events[i + 1].at("data").at("action_id"));
    EXPECT_EQ(events[i].at("data").at("capability"), "input.pointer.click");
  }
  // Each call gets an action id of its own, while both clicks, made as "agent-1", share one
  // session id.
  EXPECT_NE(events[1].at("data").at("action_id"), events[3].at("data").at("action_id"));
  EXPECT_EQ(events[1].at("data").at("session_id"), events[3].at("data").at("session_id"));
}

}  // namespace
}  // namespace quv::runtime
