// A pid-only window target under Xvfb against the peer that lists the same
// desktop, in one run: list_eligible_windows over the ten windows of one
// process against `wmctrl -l -p`. Prints both, best of three, and the ratio.
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/time.hpp"
#include "bench_support.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"
#include "driver/snapshots/window_target.hpp"
#include "base/test_paths.hpp"

namespace {

using namespace std::chrono_literals;
using quv::desktop::testing::X11Session;

constexpr int kWindows = 10;
constexpr int kRounds = 50;

using velmoran::bench::ms_since;

}  // namespace

int main() {
  auto started = X11Session::start();
  if (!started) {
    std::printf("the desktop session did not start: %s\n", started.error().full().c_str());
    return 1;
  }
  X11Session& session = **started;
  auto pid = session.launch({"/usr/bin/python3", ::velmoran::test_support::source_dir() + "/tests/fixtures/quv_fixture.py", "--title",
                             "Targets", "--windows", std::to_string(kWindows)});
  auto port = quv::desktop::x11::X11Desktop::connect(session.display());
  if (!pid || !velmoran::time::poll_until(
                  [&] { return quv::snapshots::list_eligible_windows(*port, *pid).size() == kWindows; }, 60s, 100ms)) {
    std::printf("the fixture did not show %d windows\n", kWindows);
    return 1;
  }
  auto times = velmoran::bench::best_of(
      3,
      [&] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds; ++i) {
          if (quv::snapshots::list_eligible_windows(*port, *pid).size() != kWindows) return -1.0;
        }
        return ms_since(start);
      },
      [&] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds; ++i) {
          if (!session.run({"wmctrl", "-l", "-p"})) return -1.0;
        }
        return ms_since(start);
      });
  if (!times) {
    std::printf("a run failed\n");
    return 1;
  }
  std::printf("pid-only target over %d windows of one process, %d rounds (best of 3)\n", kWindows, kRounds);
  std::printf("list_eligible_windows: %.3f ms a resolution\n", times->first / kRounds);
  std::printf("wmctrl -l -p:          %.3f ms a listing\n", times->second / kRounds);
  std::printf("ratio: %.3fx (target <= 0.5x)\n", times->first / times->second);
  return 0;
}
