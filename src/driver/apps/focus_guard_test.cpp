// What follows a launch, on the simulated desktop: the search for the
// launched program's windows with its bounded waits, the minimise pass, and
// the focus guard, by which the window the user had in front comes back
// only from the launched process itself, once, and the log says what
// happened.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/async_test_support.hpp"
#include "base/log.hpp"
#include "base/loops.hpp"
#include "base/proc.hpp"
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
  EXPECT_EQ(guard(kPrior, kSpawned), "restored prior foreground HWND 0x1a after spawned pid 42 activated");
  EXPECT_EQ(sim->front, kPrior);

  // A window of another program in front is left there to the deadline.
  sim->front = 0x3c;
  EXPECT_EQ(guard(kPrior, kSpawned), "spawned pid 42 did not steal foreground within deadline \u2014 no restore needed");
  EXPECT_EQ(sim->front, 0x3cu);

  // A foreground lock leaves the request undone, and the log says so.
  sim->front = kLaunched;
  sim->foreground_locked = true;
  EXPECT_EQ(guard(kPrior, kSpawned),
            "SetForegroundWindow returned FALSE \u2014 likely foreground-lock denial; prior HWND 0x1a, spawned pid 42");
  EXPECT_EQ(sim->front, kLaunched);

  // The prior window closed meanwhile: no request at all.
  sim->foreground_locked = false;
  std::erase_if(sim->windows, [](const auto& w) { return w.id == kPrior; });
  EXPECT_EQ(guard(kPrior, kSpawned),
            "prior foreground HWND no longer valid \u2014 skipping restore (spawned pid 42 owns fg)");
  EXPECT_EQ(sim->front, kLaunched);
}

TEST_F(FocusGuard, WatchesNothingWithoutAPriorWindowOrAPid) {
  sim->front = kLaunched;
  EXPECT_EQ(guard(std::nullopt, kSpawned), "no prior foreground HWND to restore \u2014 skipping");
  EXPECT_EQ(guard(kPrior, 0), "no spawned pid captured \u2014 skipping focus-restore guard (no ownership signal)");
  EXPECT_EQ(sim->front, kLaunched);
}

// A launched program whose windows the simulated desktop shows under the
// pids it is given; the clock moves only by the waits.
struct Discovery : ::testing::Test {
  std::shared_ptr<SimDesktop> sim = std::make_shared<SimDesktop>();
  velmoran::async::WorkerPool pool{1};
  std::shared_ptr<velmoran::test_support::ManualClock> clock =
      std::make_shared<velmoran::test_support::ManualClock>(true);
  DesktopAccess access{sim, pool.executor(), clock};

  // A child that starts nothing of its own.
  static velmoran::proc::Child lone_child() { return velmoran::proc::Child::spawn({"sleep", "60"}).value(); }
  void show(desktop::WindowId id, std::uint32_t pid) {
    sim->windows.push_back({.id = id, .title = "Window", .pid = pid, .rect = desktop::Rect{0, 0, 640, 480}});
  }
  Discovered discover(std::uint32_t pid, std::string file) {
    Discovered found;
    velmoran::test_support::run([&](boost::asio::io_context&) -> boost::asio::awaitable<void> {
      found = co_await discover_launched_windows(access, pid, std::move(file), "");
    });
    return found;
  }
  // How long the waits of `body` took on the clock.
  std::chrono::milliseconds waited(const std::function<void()>& body) {
    const auto start = clock->now();
    body();
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start);
  }
};

TEST_F(Discovery, SlowStartAppsAreKnownByTheirFileName) {
  for (std::string_view file : {"gimp", "C:\\Program Files\\GIMP 2\\bin\\GIMP-2.10.exe", "/usr/bin/blender",
                                "Inkscape.exe", "krita", "FreeCAD"}) {
    EXPECT_TRUE(is_slow_start(file)) << file;
  }
  for (std::string_view file : {"", "/opt/gimp/bin/app", "mygimp", "gedit"}) EXPECT_FALSE(is_slow_start(file)) << file;
}

TEST_F(Discovery, OwnWindowsComeFirstThenADescendantsAndTheWaitsAreBounded) {
  const auto me = static_cast<std::uint32_t>(::getpid());
  show(0x10, me);
  show(0x11, me);
  show(0x12, me);
  auto own = discover(me, "app");
  EXPECT_EQ(own.pid, me);
  const auto entries = window_entries(own.windows);
  ASSERT_EQ(entries.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(entries[i].as_object().at("z_index").to_number<int>(), 2 - static_cast<int>(i));

  // A launcher's child owns the window.
  sim->windows.clear();
  auto child = lone_child();
  const auto child_pid = static_cast<std::uint32_t>(child.pid());
  show(0x20, child_pid);
  auto handed_off = discover(me, "launcher");
  EXPECT_EQ(handed_off.pid, child_pid);
  ASSERT_EQ(handed_off.windows.size(), 1u);
  EXPECT_EQ(handed_off.windows[0].window, 0x20u);

  // Nothing ever shows: five polls of its own, then, for a slow starter
  // only, a rescan every 500 ms until 60 ticks have passed.
  sim->windows.clear();
  auto lone = lone_child();
  const auto lone_pid = static_cast<std::uint32_t>(lone.pid());
  Discovered none;
  EXPECT_EQ(waited([&] { none = discover(lone_pid, "/usr/bin/gedit"); }), std::chrono::milliseconds(1000));
  EXPECT_EQ(none.pid, lone_pid);
  EXPECT_TRUE(none.windows.empty());
  EXPECT_EQ(waited([&] { none = discover(lone_pid, "/usr/bin/gimp"); }), std::chrono::milliseconds(1000 + 21 * 500));
  EXPECT_TRUE(none.windows.empty());
}

// The window discovery found and a splash it did not report are both
// minimised; three sweeps that find nothing new end the pass. Windows of a
// process that was there before the launch are left alone.
TEST_F(Discovery, TheMinimisePassTakesEveryWindowOfTheLaunchThenEndsAfterThreeQuietSweeps) {
  auto app = lone_child();
  const auto pid = static_cast<std::uint32_t>(app.pid());
  show(0x30, pid);
  show(0x31, pid);
  for (const bool existed_before : {false, true}) {
    for (auto& w : sim->windows) w.minimized = false;
    Discovered found{pid, {}};
    for (auto& w : desktop::list_windows_of_process(*sim, pid)) {
      if (w.window == 0x30) found.windows.push_back(w);
    }
    ASSERT_EQ(found.windows.size(), 1u);
    std::set<std::uint32_t> before;
    if (existed_before) before.insert(pid);
    const auto elapsed = waited([&] {
      velmoran::test_support::run([&](boost::asio::io_context&) -> boost::asio::awaitable<void> {
        co_await minimize_launched_windows(access, found, before);
      });
    });
    EXPECT_TRUE(sim->window(0x30).minimized);
    EXPECT_EQ(sim->window(0x31).minimized, !existed_before);
    // The first sweep takes the splash (unless its process is old), then three quiet ones.
    EXPECT_EQ(elapsed, std::chrono::milliseconds(existed_before ? 2 * 200 : 3 * 200)) << existed_before;
  }
}

TEST_F(Discovery, TheMinimisePassSweepsTwentyFiveTimesWhenNoWindowShows) {
  auto lone = lone_child();
  const Discovered found{static_cast<std::uint32_t>(lone.pid()), {}};
  const auto elapsed = waited([&] {
    velmoran::test_support::run([&](boost::asio::io_context&) -> boost::asio::awaitable<void> {
      co_await minimize_launched_windows(access, found, {});
    });
  });
  // 200 ms between sweeps, none after the last.
  EXPECT_EQ(elapsed, std::chrono::milliseconds(24 * 200));
}

}  // namespace
}  // namespace quv::apps
