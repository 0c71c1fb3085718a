#include "driver/sessions/tools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/contract/descriptors.hpp"
#include "driver/sessions/registry.hpp"

namespace quv::sessions {
namespace {

using namespace std::chrono_literals;

// A registry on a clock the test moves.
struct SessionRows : ::testing::Test {
  Instant at = Instant{} + 1000s;
  Registry registry{[this] { return at; }};
};

// A row shows whole seconds of idle time and of what is left of the
// lifetime (none once it is used up), the label, and an end waiting for a
// call in flight; rows created at one instant come in key order.
TEST_F(SessionRows, ShowWholeSecondsAndAPendingEnd) {
  for (const CallSession& c : {CallSession{"b", "b", "t", false, std::nullopt}, CallSession{"a", "a", "t", false, 60s},
                               CallSession{"i", std::nullopt, "t", true, std::nullopt}}) {
    ASSERT_TRUE(registry.resolve_call_session(c));
  }
  registry.release_session_call("a");
  registry.release_session_call("b");
  registry.request_session_end("i", EndKind::ended, true, "t");
  std::vector<std::string> order;
  for (const auto& row : registry.snapshot_sessions()) order.push_back(row.key);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "i"}));

  const auto row = [&](std::string_view key) {
    auto snapshot = registry.visible_session_snapshot(key, "t", kDefaultIdleLifetime);
    EXPECT_TRUE(snapshot) << key;
    return session_output_from_snapshot(registry, std::move(*snapshot));
  };
  at += 10900ms;
  auto a = row("a");
  EXPECT_EQ(a.session, "a");
  EXPECT_EQ(a.idle_seconds, 10u);
  EXPECT_EQ(a.expires_in_seconds, 49u);
  EXPECT_EQ(a.state, contract::SessionLifecycleState::active);
  auto implicit = row("i");
  EXPECT_EQ(implicit.session, std::nullopt);
  EXPECT_TRUE(implicit.implicit);
  EXPECT_EQ(implicit.state, contract::SessionLifecycleState::ending);
  at += 389100ms;
  auto b = row("b");
  EXPECT_EQ(b.idle_seconds, 400u);
  EXPECT_EQ(b.expires_in_seconds, 0u);
  EXPECT_FALSE(registry.visible_session_snapshot("b", "other", kDefaultIdleLifetime));
}

// Every session tool object shows the one descriptor the process built from
// its contract entry, so what it runs and what the contract publishes agree.
TEST_F(SessionRows, ToolsShareTheContractsDescriptor) {
  const std::pair<std::string_view, std::unique_ptr<engine::DriverTool> (*)(Registry&)> tools[] = {
      {"start_session", &make_start_session_tool},
      {"end_session", &make_end_session_tool},
      {"list_sessions", &make_list_sessions_tool},
      {"get_session", &make_get_session_tool}};
  for (const auto& [name, make] : tools) {
    auto first = make(registry);
    auto second = make(registry);
    EXPECT_EQ(&first->descriptor(), contract::contract_tool_descriptor(name)) << name;
    EXPECT_EQ(&second->descriptor(), &first->descriptor()) << name;
    EXPECT_EQ(first->descriptor().name, name);
  }
}

}  // namespace
}  // namespace quv::sessions
