#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include <regex>

#include "base/test_support.hpp"
#include "driver/browser/browser_test_support.hpp"
#include "driver/browser/prepare.hpp"
#include "driver/browser/profile.hpp"
#include "driver/browser/targets.hpp"
#include "driver/browser/testing/sim_platform.hpp"

namespace quv::browser {
namespace {

namespace stdfs = std::filesystem;
using testing::run;
using testing::ScopedVariable;
using velmoran::test_support::TempDir;

using Rig = testing::SimEngine;

PrepareRequest launch(ProfileMode mode, std::optional<std::string> name = std::nullopt) {
  PrepareRequest r;
  r.session_key = "s";
  r.allow_launch = true;
  r.profile = PrepareProfile{mode, std::move(name)};
  return r;
}

TEST(Prepare, ThreeFailedLaunchesBackOffForThirtySeconds) {
  TempDir root;
  ScopedVariable env("QUV_DRIVER_BROWSER_PROFILE_ROOT", root.path().string());
  Rig rig;
  for (int i = 0; i < 3; ++i) {
    auto failed = run(rig.io, prepare_isolated_profile(rig.engine, launch(ProfileMode::isolated_new)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, rig.sim->launch_failure);
  }
  // A failed fresh profile leaves nothing behind.
  EXPECT_TRUE(stdfs::is_empty(root.path()));
  rig.clock->advance(std::chrono::milliseconds(29500));
  auto refused = run(rig.io, prepare_isolated_profile(rig.engine, launch(ProfileMode::isolated_new)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Quv Driver stopped launching isolated browsers after 3 failed launches in a row (last failure: " +
                rig.sim->launch_failure + "). Fix the cause before retrying; the next launch is allowed in 1s.");
  EXPECT_EQ(boost::json::serialize(*refused.error().detail),
            R"({"reason":"isolated_launch_backoff","consecutive_failures":3,"retry_after_seconds":1,"last_failure":")" +
                rig.sim->launch_failure + "\"}");
  EXPECT_EQ(rig.sim->launches, 3);
  rig.clock->advance(std::chrono::milliseconds(500));
  auto fourth = run(rig.io, prepare_isolated_profile(rig.engine, launch(ProfileMode::isolated_new)));
  EXPECT_EQ(rig.sim->launches, 4);
  // The fourth failure in a row doubles the pause.
  rig.clock->advance(std::chrono::seconds(59));
  EXPECT_FALSE(check_launch_backoff(rig.engine, rig.clock->now()));
  rig.clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(check_launch_backoff(rig.engine, rig.clock->now()));
}

TEST(Prepare, RefusesWithoutLaunchOrProfile) {
  Rig rig;
  PrepareRequest none;
  auto setup = run(rig.io, prepare_isolated_profile(rig.engine, none));
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().kind, BrowserErrorKind::browser_requires_setup);
  none.allow_launch = true;
  auto consent = run(rig.io, prepare_isolated_profile(rig.engine, none));
  ASSERT_FALSE(consent);
  EXPECT_EQ(consent.error().message, "acting setup requires profile.mode=isolated_new or isolated_named");
  EXPECT_EQ(rig.sim->launches, 0);
}

TEST(Prepare, PortFileNeedsBothLines) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"9222\n/devtools/browser/abc\n", 9222},
      {"9222\r\n/devtools/browser/abc\r\nmore", 9222},
      {"9222\n", std::nullopt},
      {"9222", std::nullopt},
      {"65536\n/devtools/browser/abc\n", std::nullopt},
      {"+9222\n/devtools/browser/abc\n", std::nullopt},
      {"9222\n/devtools/page/abcdefgh\n", std::nullopt},
      {"9222\n/devtools/browser\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_port_file(c.text);
    EXPECT_EQ(parsed ? std::optional(parsed->port) : std::nullopt, c.port) << c.text;
  }
}

PageTargetCandidate page(std::optional<std::int64_t> window, std::string title, std::string id = "") {
  PageTargetCandidate c;
  c.cdp_window_id = window;
  if (window) c.cdp_bounds = Bounds{40, 40, 900, 640};
  c.title = std::move(title);
  c.cdp_target_id = id.empty() ? c.title : id;
  return c;
}

TEST(Correlation, OneWindowOnePageOrNothing) {
  struct Case {
    std::string name;
    std::vector<PageTargetCandidate> candidates;
    bool single;
    std::optional<std::string> chosen;
  } cases[] = {
      {"not single", {page(1, "A")}, false, std::nullopt},
      {"one page without window", {page(std::nullopt, "A")}, true, "A"},
      {"two pages without window", {page(std::nullopt, "A"), page(std::nullopt, "B")}, true, std::nullopt},
      {"tabs of one window: the titled one", {page(1, "A"), page(1, "B")}, true, "B"},
      {"two windows", {page(1, "A"), page(2, "B")}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto chosen = correlate_native_window("B - Chromium", c.candidates, c.single);
    EXPECT_EQ(chosen ? std::optional(chosen->cdp_target_id) : std::nullopt, c.chosen) << c.name;
  }
  // An empty title is in every window title: the first page keeps its window.
  auto kept = group_candidates_by_window("B", {page(1, ""), page(1, "B")});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].title, "");
}

TEST(Correlation, BoundsMatchWithinEightOnEverySide) {
  auto c = page(1, "A");
  EXPECT_TRUE(bounds_match_exactly(c, {48, 32, 908, 632}));
  EXPECT_FALSE(bounds_match_exactly(c, {48.5, 40, 900, 640}));
  EXPECT_FALSE(bounds_match_exactly(page(std::nullopt, "A"), {40, 40, 900, 640}));
  auto refusal = unsupported_engine_refusal(EngineFamily::gecko, BrowserProduct::firefox, "bind_native_window");
  EXPECT_EQ(boost::json::serialize(*refusal.detail),
            R"({"engine_family":"gecko","limitation":"remote_agent_requires_launch_time_enablement",)"
            R"("operation":"bind_native_window","product":"firefox","required_protocol":"webdriver_bidi"})");
}

TEST(Bindings, IdsAreSessionScopedVersionFourUuids) {
  BindingStore store;
  BrowserBinding binding;
  binding.pid = 7;
  binding.tabs.emplace_back("tab-x", TabEntry{});
  const auto a = store.insert_binding("s1", binding);
  const auto b = store.insert_binding("s1", binding);
  EXPECT_NE(a, b);
  const std::regex shape("bt-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_TRUE(store.lookup_binding("s1", b));
  auto other = store.lookup_binding("s2", a);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "target " + a +
                                       " is not a live binding in this session \xE2\x80\x94 re-run "
                                       "get_browser_state with pid + window_id");
  std::string upper = a;
  upper[3] = static_cast<char>(std::toupper(upper[3]));
  EXPECT_FALSE(store.lookup_binding("s1", upper == a ? a + "x" : upper));
  binding.connection_generation = 2;
  const auto c = store.insert_binding("s2", binding);
  store.remove_generation_bindings(7, 0);
  EXPECT_FALSE(store.lookup_binding("s1", a));
  EXPECT_TRUE(store.lookup_binding("s2", c));
}

// A launched browser that only counts what is done to it.
struct CountedProcess final : IsolatedBrowserProcess {
  int kills = 0, waits = 0;
  [[nodiscard]] std::int64_t id() const override { return 4242; }
  velmoran::Result<std::optional<ExitStatus>> try_wait() override { return std::optional<ExitStatus>{}; }
  void kill() override { ++kills; }
  ExitStatus wait() override {
    ++waits;
    return {0, std::nullopt};
  }
  velmoran::Result<void> run_with_browser_token(const std::function<void()>& work) override {
    work();
    return {};
  }
};

TEST(SessionEnd, AnIsolatedBrowsersFreshProfileGoesEvenWhenItsBrowserIsGone) {
  TempDir root;
  ScopedVariable env("QUV_DRIVER_BROWSER_PROFILE_ROOT", root.path().string());
  Rig rig;
  struct Case {
    const char* name;
    std::uint64_t start_time;  // the simulated platform reads 1
    int kills;
  };
  for (const Case& c : {Case{"the same browser runs", 1, 1}, Case{"another process has its pid", 2, 0}}) {
    auto owned = resolve_owned_profile_dir(PrepareProfile{ProfileMode::isolated_new, std::nullopt});
    ASSERT_TRUE(owned) << owned.error().message;
    auto process = std::make_shared<CountedProcess>();
    OwnedIsolatedBrowser browser;
    browser.fingerprint = ProcessFingerprint{4242, c.start_time, rig.sim->executable};
    browser.profile = *owned;
    browser.sessions = {"s"};
    browser.process = process;
    browser.pid = 4242;
    {
      std::lock_guard lock(rig.engine.owned_mutex);
      rig.engine.owned.push_back(std::move(browser));
    }
    EXPECT_EQ(run(rig.io, end_browser_session(rig.engine, "s")), std::nullopt) << c.name;
    EXPECT_EQ(process->kills, c.kills) << c.name;
    EXPECT_EQ(process->waits, c.kills) << c.name;
    EXPECT_TRUE(stdfs::is_empty(root.path())) << c.name;
  }
}

TEST(Gates, OneTabInTurnAndAnUnusedGateIsDropped) {
  boost::asio::io_context io;
  auto gates = std::make_shared<KeyedGates>();
  std::vector<std::string> order;
  const GateKey tab{ProcessFingerprint{7, 1, "/b"}, "T1", false};
  auto task = [&](std::string name, GateKey key) -> boost::asio::awaitable<void> {
    auto guard = co_await gates->acquire(key);
    order.push_back(name + "+");
    boost::asio::steady_timer t(io, std::chrono::milliseconds(5));
    co_await t.async_wait(boost::asio::use_awaitable);
    order.push_back(name + "-");
  };
  boost::asio::co_spawn(io, task("a", tab), boost::asio::detached);
  boost::asio::co_spawn(io, task("b", tab), boost::asio::detached);
  boost::asio::co_spawn(io, task("c", GateKey{ProcessFingerprint{7, 1, "/b"}, "T2", false}), boost::asio::detached);
  io.run();
  auto at = [&](const std::string& step) { return std::find(order.begin(), order.end(), step) - order.begin(); };
  ASSERT_EQ(order.size(), 6u);
  EXPECT_LT(at("a-"), at("b+"));  // one tab in turn, in arrival order
  EXPECT_LT(at("c+"), at("a-"));  // another tab alongside
  EXPECT_EQ(gates->size(), 0u);
}

}  // namespace
}  // namespace quv::browser
