// set_value on a text field under Xvfb against the peer that does the same
// through the accessibility bus, in one run: the tool's body on the GTK
// fixture's entry (token resolution, the enabled check, the AT-SPI write;
// no session, so no cursor glide) against pyatspi's setTextContents plus a
// getText read in one warm process, over the same rounds. Prints both,
// best of three, and the ratio.
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/time.hpp"
#include "bench_support.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/desktop/tree.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"
#include "driver/snapshots/tool_test_support.hpp"
#include "driver/tools/window_actions.hpp"

namespace {

using namespace std::chrono_literals;
using quv::desktop::testing::X11Session;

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
  auto pid = session.launch({"/usr/bin/python3", VELMORAN_SOURCE_DIR "/tests/fixtures/quv_fixture.py", "--title",
                             "Values", "--form"},
                            {}, session.folder() / "fixture.out");
  const auto window = pid ? session.wait_for_window(*pid, "Values") : std::nullopt;
  if (!window) {
    std::printf("the fixture did not show its window\n");
    return 1;
  }
  auto port = quv::desktop::x11::X11Desktop::connect(session.display());
  velmoran::async::LoopPool loops{1};
  quv::desktop::DesktopServices desktop{port, velmoran::time::steady_clock(loops.next())};
  auto store = std::make_shared<quv::snapshots::SnapshotStore>("bench", nullptr);
  const std::string token = quv::snapshots::testing::record_element_token(
      *store, *port, desktop.clock(), *pid, *window,
      [](const quv::desktop::TreeElement& e) { return e.name == "Name"; }, 150);
  if (token.empty()) {
    std::printf("the fixture's entry was not found\n");
    return 1;
  }
  quv::snapshots::testing::ToolCaller caller;
  auto tool = quv::tools::make_set_value_tool(
      {store, nullptr, [&]() -> quv::desktop::DesktopServices& { return desktop; }, caller.pool.executor()});
  const std::string call = fmt::format(R"({{"pid":{},"element_token":"{}","value":"hello"}})", *pid, token);
  const std::string peer = fmt::format(
      "import time, pyatspi\n"
      "def find():\n"
      "    for app in pyatspi.Registry.getDesktop(0):\n"
      "        if app and app.get_process_id() == {}:\n"
      "            return pyatspi.findDescendant(app, lambda x: x.getRoleName() == 'text' and x.name == 'Name')\n"
      "entry = find()\n"
      "editable = entry.queryEditableText()\n"
      "text = entry.queryText()\n"
      "start = time.monotonic()\n"
      "for _ in range({}):\n"
      "    editable.setTextContents('hello')\n"
      "    text.getText(0, -1)\n"
      "print((time.monotonic() - start) * 1000.0)\n",
      *pid, kRounds);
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
  std::printf("set_value on a GTK entry, %d rounds (best of 3)\n", kRounds);
  std::printf("set_value tool body:              %.3f ms a write\n", times->first / kRounds);
  std::printf("pyatspi setTextContents+getText:  %.3f ms a write\n", times->second / kRounds);
  std::printf("ratio: %.3fx (target <= 1x)\n", times->first / times->second);
  return 0;
}
