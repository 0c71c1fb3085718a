// The launch's focus guard on the simulated desktop: the window the user
// had in front comes back only from the launched process itself, once, and
// the log says what happened.

#include <gtest/gtest.h>

#include <algorithm>

#include "base/async_test_support.hpp"
#include "base/log.hpp"
#include "base/loops.hpp"
#include "base/test_support.hpp"
#include "driver/apps/discovery.hpp"
#include "driver/desktop/testing/sim_desktop.hpp"

namespace quv::apps {
namespace {

using desktop::testing::SimDesktop;

constexpr desktop::WindowId kPrior = 0x1a;
constexpr desktop::WindowId kLaunched = 0x2b;
constexpr std::uint32_t kSpawned = 42;

struct FocusGuard : ::testing::Test {
  std::shared_ptr<SimDesktop> sim = std::make_shared<SimDesktop>();
  velmoran::async::WorkerPool pool{1};
  velmoran::log::Capture log;

  FocusGuard() {
    for (auto [id, pid] : {std::pair{kPrior, 7u}, std::pair{kLaunched, kSpawned}, std::pair{desktop::WindowId{0x3c}, 8u}}) {
      sim->windows.push_back({.id = id, .title = "App", .pid = pid, .rect = desktop::Rect{0, 0, 800, 600}});
    }
  }
  // The guard's one line in the log.
  std::string guard(std::optional<desktop::WindowId> prior, std::uint32_t spawned) {
    DesktopAccess access{sim, pool.executor(), std::make_shared<velmoran::test_support::ManualClock>(true)};
    velmoran::test_support::run([&](boost::asio::io_context&) -> boost::asio::awaitable<void> {
      co_await restore_foreground_after_launch(access, prior, spawned);
    });
    const auto lines = log.messages();
    return lines.empty() ? "" : lines.back();
  }
};

TEST_F(FocusGuard, GivesTheFrontBackOnlyWhenTheLaunchedProcessTookIt) {
  sim->front = kLaunched;
  EXPECT_EQ(guard(kPrior, kSpawned), "restored prior foreground window 0x1a after spawned pid 42 activated");
  EXPECT_EQ(sim->front, kPrior);

  // A window of another program in front is left there to the deadline.
  sim->front = 0x3c;
  EXPECT_EQ(guard(kPrior, kSpawned), "spawned pid 42 did not steal foreground within deadline \u2014 no restore needed");
  EXPECT_EQ(sim->front, 0x3cu);

  // A foreground lock leaves the request undone, and the log says so.
  sim->front = kLaunched;
  sim->foreground_locked = true;
  EXPECT_EQ(guard(kPrior, kSpawned),
            "the foreground request was not honoured \u2014 likely foreground-lock denial; prior window 0x1a, spawned "
            "pid 42");
  EXPECT_EQ(sim->front, kLaunched);

  // The prior window closed meanwhile: no request at all.
  sim->foreground_locked = false;
  std::erase_if(sim->windows, [](const auto& w) { return w.id == kPrior; });
  EXPECT_EQ(guard(kPrior, kSpawned),
            "prior foreground window no longer valid \u2014 skipping restore (spawned pid 42 owns fg)");
  EXPECT_EQ(sim->front, kLaunched);
}

TEST_F(FocusGuard, WatchesNothingWithoutAPriorWindowOrAPid) {
  sim->front = kLaunched;
  EXPECT_EQ(guard(std::nullopt, kSpawned), "no prior foreground window to restore \u2014 skipping");
  EXPECT_EQ(guard(kPrior, 0), "no spawned pid captured \u2014 skipping focus-restore guard (no ownership signal)");
  EXPECT_EQ(sim->front, kLaunched);
}

}  // namespace
}  // namespace quv::apps
