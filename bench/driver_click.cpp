// A background element click under Xvfb against the peer that does the same
// through the accessibility bus, in one run: the click tool's body on the
// GTK fixture's OK button (token resolution, the enabled check, the pattern
// cascade) against pyatspi's doAction(0) on the same button, each timed in
// its own process over the same rounds. Prints both, best of three, and the
// ratio. zenity's buttons end their dialog, so the fixture's button, which
// stays, takes the rounds. A second peer line does what the tool must do
// before it acts, asking the button's state live, then acting; the target
// stays against doAction(0) alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "driver_fixture.hpp"
#include "driver/input/tools.hpp"
#include "driver/snapshots/tool_test_support.hpp"

namespace {


constexpr int kRounds = 50;

using velmoran::bench::ms_since;

}  // namespace

int main() {
  auto f = velmoran::bench::start_fixture_element("Clicks", {}, "OK");
  if (!f) return 1;
  auto& session = *f->session;
  auto& desktop = *f->desktop;
  const auto& store = f->store;
  const std::string& token = f->token;
  quv::snapshots::testing::ToolCaller caller;
  auto tool = quv::input::make_click_tool(
      {store, nullptr, [&]() -> quv::desktop::DesktopServices& { return desktop; }, caller.pool.executor()});
  const std::string call = fmt::format(R"({{"pid":{},"element_token":"{}"}})", f->pid, token);
  const auto peer_of = [&](std::string_view before) {
    return velmoran::bench::pyatspi_element(f->pid, "push button", "OK") +
           fmt::format(
               "action = element.queryAction()\n"
               "start = time.monotonic()\n"
               "for _ in range({}):\n"
               "{}"
               "    action.doAction(0)\n"
               "print((time.monotonic() - start) * 1000.0)\n",
               kRounds, before);
  };
  const std::string peer = peer_of("");
  const std::string checked_peer = peer_of(
      "    if not element.getState().contains(pyatspi.STATE_ENABLED):\n"
      "        raise SystemExit('the button reads disabled')\n");
  auto times = velmoran::bench::best_of(
      3,
      [&] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds; ++i) {
          if (caller.call(*tool, call).error()) return -1.0;
        }
        return ms_since(start);
      },
      [&] {
        auto out = session.run({"/usr/bin/python3", "-c", peer});
        return out ? std::stod(*out) : -1.0;
      });
  if (!times) {
    std::printf("a run failed\n");
    return 1;
  }
  double checked = 1e300;
  for (int i = 0; i < 3; ++i) {
    auto out = session.run({"/usr/bin/python3", "-c", checked_peer});
    if (!out) {
      std::printf("the checked peer failed\n");
      return 1;
    }
    checked = std::min(checked, std::stod(*out));
  }
  std::printf("background element click on a GTK button, %d rounds (best of 3)\n", kRounds);
  std::printf("click tool body:        %.3f ms a click\n", times->first / kRounds);
  std::printf("pyatspi doAction(0):    %.3f ms a click\n", times->second / kRounds);
  std::printf("ratio: %.3fx (target <= 1x)\n", times->first / times->second);
  std::printf("pyatspi getState + doAction(0): %.3f ms a click (ratio %.3fx)\n", checked / kRounds,
              times->first / checked);
  return 0;
}
