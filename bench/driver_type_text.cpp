// A background text write under Xvfb against the peer that does the same
// through the accessibility bus, in one run: the type_text tool's body
// appending 200 characters to the GTK fixture's entry by element token
// (token resolution, the enabled check, the value read, the write and its
// read-back) against pyatspi's setTextContents and getText on the same
// entry, the text growing by the same 200 characters a round on both
// sides. Prints both, best of three, and the ratio.
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/time.hpp"
#include "bench_support.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/desktop/tree.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"
#include "driver/input/tools.hpp"
#include "driver/snapshots/tool_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using quv::desktop::testing::X11Session;

constexpr int kRounds = 20;
constexpr int kCharacters = 200;

using velmoran::bench::ms_since;

}  // namespace

int main() {
  auto started = X11Session::start();
  if (!started) {
    std::printf("the desktop session did not start: %s\n", started.error().full().c_str());
    return 1;
  }
  X11Session& session = **started;
  const auto said = session.folder() / "fixture.out";
  auto pid = session.launch({"/usr/bin/python3", VELMORAN_SOURCE_DIR "/tests/fixtures/quv_fixture.py", "--title",
                             "Typing", "--form"},
                            {}, said);
  const auto window = pid ? session.wait_for_window(*pid, "Typing") : std::nullopt;
  if (!window) {
    std::printf("the fixture did not show its window\n");
    return 1;
  }
  auto port = quv::desktop::x11::X11Desktop::connect(session.display());
  velmoran::async::LoopPool loops{1};
  quv::desktop::DesktopServices desktop{port, velmoran::time::steady_clock(loops.next())};
  auto store = std::make_shared<quv::snapshots::SnapshotStore>("bench", nullptr);
  std::string token;
  velmoran::time::poll_until(
      [&] {
        quv::desktop::WalkBudget budget{.time_limit = 20s, .timeout_ms = 20000, .max_nodes = 5000};
        const auto tree = quv::desktop::fetch_uia_tree(*port, desktop.clock(), *window, std::nullopt, 25, budget);
        for (const auto& e : tree.elements) {
          if (!e.object || e.name != "Name") continue;
          std::vector<quv::snapshots::SnapshotRow> rows{
              {quv::snapshots::RowKind::element, e.object, e.center_x, e.center_y, true}};
          token = quv::snapshots::format_element_token(
              store->record_snapshot(*pid, *window, std::move(rows), std::nullopt, 1.0)->number, 0);
          return true;
        }
        return false;
      },
      30s, 200ms);
  if (token.empty()) {
    std::printf("the fixture's entry was not found\n");
    return 1;
  }
  quv::snapshots::testing::ToolCaller caller;
  auto tool = quv::input::make_type_text_tool(
      {store, nullptr, [&]() -> quv::desktop::DesktopServices& { return desktop; }, caller.pool.executor()});
  const std::string chunk(kCharacters, 'x');
  const std::string call = fmt::format(R"({{"pid":{},"text":"{}","element_token":"{}"}})", *pid, chunk, token);
  const std::string peer = fmt::format(
      "import time, pyatspi\n"
      "def find():\n"
      "    for app in pyatspi.Registry.getDesktop(0):\n"
      "        if app and app.get_process_id() == {0}:\n"
      "            return pyatspi.findDescendant(app, lambda x: x.getRoleName() == 'text' and x.name == 'Name')\n"
      "entry = find()\n"
      "editable, text = entry.queryEditableText(), entry.queryText()\n"
      "editable.setTextContents('')\n"
      "value = ''\n"
      "start = time.monotonic()\n"
      "for _ in range({1}):\n"
      "    value += 'x' * {2}\n"
      "    editable.setTextContents(value)\n"
      "    if text.getText(0, -1) != value:\n"
      "        raise SystemExit('the entry did not read back what was written')\n"
      "print((time.monotonic() - start) * 1000.0)\n",
      *pid, kRounds, kCharacters);
  const std::string clear = fmt::format(
      "import pyatspi\n"
      "for app in pyatspi.Registry.getDesktop(0):\n"
      "    if app and app.get_process_id() == {}:\n"
      "        pyatspi.findDescendant(app, lambda x: x.getRoleName() == 'text' and x.name == 'Name')"
      ".queryEditableText().setTextContents('')\n",
      *pid);
  auto times = velmoran::bench::best_of(
      3,
      [&] {
        if (!session.run({"/usr/bin/python3", "-c", clear})) return -1.0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds; ++i) {
          auto r = caller.call(*tool, call);
          if (r.error() || !r.structured || r.structured->at("verify") != "confirmed") return -1.0;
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
  std::printf("background text write of %d characters into a GTK entry, %d rounds (best of 3)\n", kCharacters,
              kRounds);
  std::printf("type_text tool body:              %.3f ms a write\n", times->first / kRounds);
  std::printf("pyatspi setTextContents+getText:  %.3f ms a write\n", times->second / kRounds);
  std::printf("ratio: %.3fx (target <= 1x)\n", times->first / times->second);
  return 0;
}
