/*
 * Drives the health tool against a fake platform of eight checks and reads back both halves of its
 * answer, the text summary and the structured document. A case builds a platform that knows which
 * checks must fail, hands it with a JSON argument string to one helper, and gets the finished
 * result of a single call. The platform is shared with the tool, so a test can set how many probes
 * must overlap before the call and read afterwards whether they did.
 */
#include "driver/mcp/health_report.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <atomic>

#include "driver/engine/testing/engine_test_support.hpp"

namespace quv::mcp {
namespace {

using boost::json::parse;
using boost::json::value;

// Eight checks; each named in `failing` fails, the others pass. Every probe
// waits for the others to have started, so they run only if all run at once.
class EightChecks final : public HealthPlatform {
 public:
  explicit EightChecks(std::vector<std::string> failing) : failing_(std::move(failing)) {}
  std::string_view platform_name() const override { return "win32"; }
  const std::vector<std::string>& check_names() const override {
    // Static because a reference is returned. The tests index into this order: entry 0 is
    // binary_version and entry 6 is ax_capability, so moving a name breaks them.
    static const std::vector<std::string> names{"binary_version", "platform_supported", "session_active",
                                                "bundle_identity", "tcc_accessibility", "tcc_screen_recording",
                                                "ax_capability", "screen_capture_capability"};
    return names;
  }
  boost::asio::awaitable<CheckResult> run_check(std::string name) override {
    // Counted before the first suspension, so a probe that is still waiting is already visible to
    // the others.
    ++started;
    auto ex = co_await boost::asio::this_coro::executor;
    // The wait is bounded: if probes ran one after another, the first would give up after 50 waits
    // of 1 ms instead of hanging the test. With expected at 2, the first probe sees 1 and waits,
    // the second raises it to 2, and both go on.
    for (int i = 0; i < 50 && started < expected; ++i) {
      boost::asio::steady_timer t(ex, std::chrono::milliseconds(1));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    // Once false it stays false. In a sequential run with expected at 2, the first probe leaves
    // with started at 1, and the second, which does see 2, cannot undo that.
    concurrent = concurrent && started >= expected;
    const bool fails = std::find(failing_.begin(), failing_.end(), name) != failing_.end();
    // Attached to failing results only; a passing one carries neither hint nor data.
    CheckData data;
    data.display_count = 2;
    co_return CheckResult{name, fails ? CheckStatus::fail : CheckStatus::pass, fails ? "it broke" : "fine",
                          fails ? std::optional<std::string>("mend it") : std::nullopt,
                          fails ? std::optional<CheckData>(data) : std::nullopt};
  }
  std::atomic<int> started{0};
  // Zero means no probe waits. A test that wants overlap sets it before the call, since the probes
  // read it while they run.
  int expected = 0;
  bool concurrent = true;

 private:
  std::vector<std::string> failing_;
};

// The tool is invoked directly, so the runtime's registry stays empty. The scope refers to locals
// of this function, which is why the coroutine has to finish inside run before the result is
// returned.
engine::ToolResult report(const std::shared_ptr<EightChecks>& platform, const char* arguments) {
  HealthReportTool tool(platform);
  engine::testing::TestRuntime rt([](engine::ToolRegistry&) {});
  engine::AuthorizationContext authorization;
  engine::CallOptions options;
  engine::CallScope scope{*rt.runtime, authorization, options, nullptr};
  engine::ToolResult out;
  engine::testing::run([&](boost::asio::io_context&) -> boost::asio::awaitable<void> {
    out = co_await tool.invoke(scope, parse(arguments));
  });
  return out;
}

// Keeps document order, so a comparison also checks positions. The result must have structured
// content with a "checks" array.
std::vector<std::string> statuses(const engine::ToolResult& r) {
  std::vector<std::string> out;
  for (const auto& c : r.structured->at("checks").as_array()) out.emplace_back(c.at("status").as_string());
  return out;
}

// The rows fix how the two filters combine: a name in both include and skip still runs, an unknown
// name in skip changes nothing, an include list without strings counts as no filter, and an
// include list with only an unknown name skips all eight.
TEST(HealthReport, FiltersSelectTheChecksAndSkipTheRestInReportOrder) {
  struct Case {
    const char* arguments;
    std::vector<std::string> statuses;
  } cases[] = {
      {"{}", {"pass", "pass", "pass", "pass", "pass", "pass", "pass", "pass"}},
      {R"({"include":["ax_capability"]})", {"skip", "skip", "skip", "skip", "skip", "skip", "pass", "skip"}},
      {R"({"include":["ax_capability"],"skip":["ax_capability"]})",
       {"skip", "skip", "skip", "skip", "skip", "skip", "pass", "skip"}},
      {R"({"skip":["binary_version","nope"]})", {"skip", "pass", "pass", "pass", "pass", "pass", "pass", "pass"}},
      {R"({"include":[1,true]})", {"pass", "pass", "pass", "pass", "pass", "pass", "pass", "pass"}},
      {R"({"include":["nope"]})", {"skip", "skip", "skip", "skip", "skip", "skip", "skip", "skip"}},
  };
  for (const auto& c : cases) {
    auto platform = std::make_shared<EightChecks>(std::vector<std::string>{});
    auto r = report(platform, c.arguments);
    EXPECT_EQ(statuses(r), c.statuses) << c.arguments;
    // Holds in the rows that skip this check too: a skipped check keeps its place in the list.
    EXPECT_EQ(r.structured->at("checks").as_array()[0].at("name"), "binary_version");
    if (std::string_view(c.arguments) == "{}") {
      EXPECT_EQ(r.structured->at("overall"), "ok");
    }
  }
  auto skipped = report(std::make_shared<EightChecks>(std::vector<std::string>{}), R"({"include":["ax_capability"]})");
  // Whole values are compared, so a stray hint or data member on a skipped check would fail here;
  // member order does not matter to this comparison.
  EXPECT_EQ(skipped.structured->at("checks").as_array()[0],
            parse(R"({"message":"Skipped by include/skip filter.","name":"binary_version","status":"skip"})"));
}

TEST(HealthReport, TheVerdictCountsFailuresOfCoreChecksApart) {
  // The third case mixes a core failure with an ordinary one to show that the core failure decides
  // the verdict.
  for (auto [failing, overall] : {std::pair{std::vector<std::string>{}, "ok"},
                                  std::pair{std::vector<std::string>{"screen_capture_capability"}, "degraded"},
                                  std::pair{std::vector<std::string>{"session_active", "ax_capability"}, "failed"}}) {
    auto r = report(std::make_shared<EightChecks>(failing), "{}");
    EXPECT_EQ(r.structured->at("overall"), overall);
    // A bad verdict is still a successful call; the failure is in the document, not in the tool's
    // error state.
    EXPECT_FALSE(r.error());
  }
  // A failing check skipped by the filter does not count.
  auto r = report(std::make_shared<EightChecks>(std::vector<std::string>{"session_active"}),
                  R"({"skip":["session_active"]})");
  EXPECT_EQ(r.structured->at("overall"), "ok");
}

TEST(HealthReport, AnswersASummaryAndTheDocumentOfOneCall) {
  auto platform = std::make_shared<EightChecks>(std::vector<std::string>{"ax_capability"});
  // Two, because the include list selects two checks and the six skipped ones are not probed. A
  // larger number would never be reached and would make the overlap test fail.
  platform->expected = 2;
  auto r = report(platform, R"({"include":["ax_capability","session_active"]})");
  EXPECT_TRUE(platform->concurrent);
  const std::string summary = *r.first_text();
  // The newline and two spaces at the end show that the check lines follow the headline directly.
  EXPECT_TRUE(summary.starts_with("\xE2\x9A\xA0\xEF\xB8\x8F quv-driver 0.62.1 on win32 \xE2\x80\x94 degraded\n  "))
      << summary;
  EXPECT_NE(summary.find("\n  \xE2\x9D\x8C ax_capability: it broke"), std::string::npos);
  EXPECT_NE(summary.find("\n  \xE2\x9C\x85 session_active: fine"), std::string::npos);
  EXPECT_NE(summary.find("\n  \xE2\x8F\xAD binary_version: Skipped by include/skip filter."), std::string::npos);
  EXPECT_FALSE(summary.ends_with("\n"));
  const auto& doc = r.structured->as_object();
  std::vector<std::string> keys;
  for (const auto& kv : doc) keys.emplace_back(kv.key());
  // Boost.JSON objects iterate in insertion order, so comparing vectors fixes the order of the
  // keys, here alphabetical, as well as the set.
  EXPECT_EQ(keys, (std::vector<std::string>{"build", "checks", "driver_version", "overall", "platform", "schema_version"}));
  EXPECT_EQ(doc.at("schema_version"), "1");
  EXPECT_EQ(doc.at("build").at("version"), "0.62.1");
  // A SHA-256 digest written in hex has 64 characters; the digest itself depends on the
  // executable, so only its length is compared.
  EXPECT_EQ(doc.at("build").at("exe_sha256").as_string().size(), 64u);
  EXPECT_EQ(doc.at("checks").as_array()[6],
            parse(R"({"data":{"display_count":2},"hint":"mend it","message":"it broke","name":"ax_capability",
                      "status":"fail"})"));
}

}  // namespace
}  // namespace quv::mcp
