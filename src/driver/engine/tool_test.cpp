/*
 * Checks the default re-proof of a protected resource and what a decorated tool passes on to the
 * one inside it. The tests set the identity of a fake tool by hand, wrap the fake in a small
 * decorator and compare the answers. The coroutines are driven to their end through the run
 * helper, so the assertions can look at plain values.
 */
#include "driver/engine/tool.hpp"

#include <gtest/gtest.h>

#include "base/json_tree.hpp"
#include "driver/engine/testing/engine_test_support.hpp"

namespace quv::engine {
namespace {

using namespace quv::engine::testing;

// The parse result is dereferenced unchecked, so pass well-formed JSON only.
value json(std::string_view text) { return *velmoran::json::parse_tree(text); }

// Wraps a tool and answers concurrent_background itself, as the window
// ownership check does.
class Owned final : public DecoratedTool {
 public:
  using DecoratedTool::DecoratedTool;
  [[nodiscard]] bool concurrent_background(const value&) const override { return false; }
  asio::awaitable<ToolResult> invoke(const CallScope& scope, value args) const override {
    co_return co_await inner().invoke(scope, std::move(args));
  }
};

ToolOutcome<void> reattest(const DriverTool& tool, const value& expected) {
  ToolOutcome<void> out;
  run([&](asio::io_context&) -> asio::awaitable<void> {
    // HookRequest converts implicitly from a JSON value and keeps a reference to it, so this local
    // has to live until the await is done.
    const value none = object{};
    out = co_await tool.reattest_resource("process_control", none, expected);
  });
  return out;
}

TEST(Tool, ReproofComparesTheIdentityNowWithTheConsentedOne) {
  struct Case {
    ToolOutcome<std::optional<value>> now;
    std::string expected;
    // Unset means the re-proof must succeed.
    std::optional<ToolError> error;
  } cases[] = {
      {std::optional<value>{}, R"({"pid":7})", ToolError{"the protected resource identity cannot be re-proven", {}}},
      {std::optional<value>(json(R"({"start_time":9,"pid":7})")), R"({"pid":7,"start_time":9})", std::nullopt},
      {std::optional<value>(json(R"({"pid":7.0})")), R"({"pid":7})",
       ToolError{"the protected resource identity changed before dispatch", {}}},
      // 7 read back as unsigned is the 7 consented to.
      {std::optional<value>(object{{"pid", std::uint64_t{7}}}), R"({"pid":7})", std::nullopt},
      {std::optional<value>(object{{"pid", std::uint64_t{7}}}), R"({"pid":-7})",
       ToolError{"the protected resource identity changed before dispatch", {}}},
      {std::optional<value>(json(R"([1,2])")), R"([2,1])",
       ToolError{"the protected resource identity changed before dispatch", {}}},
      {std::unexpected(ToolError{"M", "X"}), "null", ToolError{"M", "X"}},
  };
  // Each case is asked twice, directly and through the decorator, and both must agree. The direct
  // answer comes first because the tool is then moved into the decorator. The last case shows that
  // the tool's own error comes back with its code and message unchanged.
  for (const auto& c : cases) {
    auto tool = fake("kill_app", {});
    tool->identity = c.now;
    auto direct = reattest(*tool, json(c.expected));
    Owned decorated(std::move(tool));
    auto through = reattest(decorated, json(c.expected));
    for (const auto& r : {direct, through}) {
      if (c.error) {
        // ASSERT leaves the test at once, which matters because reading error() from a success is
        // undefined.
        ASSERT_FALSE(r) << c.expected;
        EXPECT_EQ(r.error(), *c.error);
      } else {
        EXPECT_TRUE(r) << c.expected;
      }
    }
  }
}

TEST(Tool, DecoratorForwardsWhatItDoesNotAnswerItself) {
  auto inner = fake("click", {});
  inner->background = true;
  inner->identity = std::optional<value>(json(R"({"kind":"window"})"));
  // Stays valid after the move below, since the decorator then owns the same object.
  auto* raw = inner.get();
  Owned decorated(std::move(inner));
  // Addresses are compared, so an equal copy of the descriptor would not pass.
  EXPECT_EQ(&decorated.descriptor(), &raw->descriptor());
  // The inner tool was set to true above, so false can only be the decorator's own answer.
  EXPECT_FALSE(decorated.concurrent_background(object{}));
  run([&](asio::io_context&) -> asio::awaitable<void> {
    const value none = object{};
    auto identity = co_await decorated.attest_resource("private_observation", none);
    EXPECT_TRUE(identity && *identity && json_identical(**identity, json(R"({"kind":"window"})")));
    EXPECT_FALSE(co_await decorated.is_exempt("os_permission_prompt", none));
  });
}

}  // namespace
}  // namespace quv::engine
