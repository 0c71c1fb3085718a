#include "driver/desktop/health.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "base/loops.hpp"
#include "base/test_support.hpp"
#include "driver/desktop/testing/sim_desktop.hpp"

namespace quv::desktop {
namespace {

using namespace std::chrono_literals;
using testing::SimDesktop;
using velmoran::test_support::ManualClock;

struct Health : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SimDesktop> sim = std::make_shared<SimDesktop>();
  DesktopServices desktop{sim, clock};
  velmoran::async::LoopPool loops{2};

  Health() { sim->set_clock(clock); }

  CheckResult check(std::string name) {
    auto blocking = loops.next();
    return boost::asio::co_spawn(loops.next(), run_platform_health_check(desktop, blocking, std::move(name)),
                                 boost::asio::use_future)
        .get();
  }
  // Deadline timers fire on the virtual clock; the probe's thread ends
  // on its own, so the test waits for the gate to reopen.
  void wait_for_idle_gate() {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (desktop.uia_provider_gate()->state() != SingleFlightGate::State::idle) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up);
      std::this_thread::yield();
    }
  }
};

TEST_F(Health, AHungProviderTimesOutThenAnswersBusyUntilItReturns) {
  sim->accessibility_hang = 10s;
  auto first = boost::asio::post(loops.next(), std::packaged_task<Result<void>()>([&] { return uia_health_probe(desktop); }));
  sim->wait_for_hung_probe();
  clock->wait_for_timers(2);  // the provider's ten seconds and the probe's deadline
  clock->advance(4000ms);
  EXPECT_EQ(first.get().error().full(),
            "UI Automation desktop enumeration exceeded 4000ms; a UIA provider may be hung. Window tools will fall "
            "back to Win32-only enumeration until it recovers.");

  clock->advance(5999ms);
  EXPECT_EQ(uia_health_probe(desktop).error().full(),
            "UI Automation is busy with an earlier timed-out provider call; window tools are temporarily using "
            "Win32-only enumeration.");
  EXPECT_EQ(sim->accessibility_probes, 1);  // no second thread was started

  clock->advance(1ms);  // the provider returns
  wait_for_idle_gate();
  EXPECT_TRUE(uia_health_probe(desktop));
  EXPECT_EQ(sim->accessibility_probes, 2);
}

TEST_F(Health, ProbesMadeOneAfterAnotherEachRun) {
  // A probe's answer comes after its gate reopened: the next one, made at
  // once, is never taken for a call still in flight.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(uia_health_probe(desktop)) << "probe " << i;
  EXPECT_EQ(sim->accessibility_probes, 300);
}

TEST_F(Health, AFailedProbeCarriesItsHintAndDetail) {
  sim->accessibility_error = "FindAll(TreeScope_Children): Access is denied. (0x80070005)";
  auto ax = check("ax_capability");
  EXPECT_EQ(ax.status, CheckStatus::fail);
  EXPECT_EQ(ax.message, "UIAutomation is not reachable; AX-driven tools will fail.");
  EXPECT_TRUE(ax.hint->starts_with("If running under Session 0 (Windows service or SSH-launched)"));
  EXPECT_EQ(ax.data->error_detail, "FindAll(TreeScope_Children): Access is denied. (0x80070005)");

  sim->accessibility_error.reset();
  sim->accessibility_throws = true;
  EXPECT_EQ(check("ax_capability").data->error_detail, "UI Automation health worker is unavailable");

  sim->capture_device_error = "No such interface supported (0x80004002)";
  auto capture = check("screen_capture_capability");
  EXPECT_EQ(capture.message, "D3D11 device probe failed.");
  EXPECT_EQ(capture.data->error_detail, "D3D11CreateDevice: No such interface supported (0x80004002)");
  sim->capture_device_error.reset();
  capture = check("screen_capture_capability");
  EXPECT_EQ(capture.status, CheckStatus::pass);
  EXPECT_EQ(capture.message, "D3D11 device reachable; Windows Graphics Capture will succeed.");
  EXPECT_FALSE(capture.hint || capture.data);
}

TEST_F(Health, NamesAreCanonicalAndExact) {
  struct Case {
    std::string name;
    CheckStatus status;
    std::string message;
  };
  const Case cases[] = {
      {"session_active", CheckStatus::pass, "MCP session is active."},
      {"tcc_accessibility", CheckStatus::skip, "not applicable on Windows"},
      {"bundle_identity", CheckStatus::skip, "not applicable on Windows"},
      {"AX_Capability", CheckStatus::skip, "Unknown check name (not implemented on this platform)."},
      {"", CheckStatus::skip, "Unknown check name (not implemented on this platform)."},
  };
  for (const auto& c : cases) {
    const auto got = check(c.name);
    EXPECT_EQ(got.name, c.name);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.message, c.message);
    EXPECT_FALSE(got.hint);
  }
}

TEST(Interactive, SessionZeroAndAMissingInputDesktopAreNotInteractive) {
  InteractiveDesktopProbe probe{std::nullopt, 1, true, std::nullopt, "Default", std::nullopt, "Default", std::nullopt};
  EXPECT_EQ(not_interactive_reason(Platform::windows, probe), std::nullopt);
  probe.session_id = 0;
  EXPECT_EQ(not_interactive_reason(Platform::windows, probe), "running in Windows Session 0");
  EXPECT_EQ(not_interactive_reason(Platform::linux, probe), std::nullopt);
  probe.input_desktop_name.reset();
  probe.input_desktop_error = "no X11 display is reachable: run inside an X session or set DISPLAY";
  EXPECT_EQ(not_interactive_reason(Platform::linux, probe), probe.input_desktop_error);
}

}  // namespace
}  // namespace quv::desktop
