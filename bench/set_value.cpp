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

#include "bench_support.hpp"
#include "driver_fixture.hpp"
#include "driver/snapshots/tool_test_support.hpp"
#include "driver/tools/window_actions.hpp"

namespace {


constexpr int kRounds = 50;

using velmoran::bench::ms_since;

}  // namespace

int main() {
  auto f = velmoran::bench::start_fixture_element("Values", {"--form"}, "Name");
  if (!f) return 1;
  auto& session = *f->session;
  auto& desktop = *f->desktop;
  const auto& store = f->store;
  const std::string& token = f->token;
  quv::snapshots::testing::ToolCaller caller;
  auto tool = quv::tools::make_set_value_tool(
      {store, nullptr, [&]() -> quv::desktop::DesktopServices& { return desktop; }, caller.pool.executor()});
  const std::string call = fmt::format(R"({{"pid":{},"element_token":"{}","value":"hello"}})", f->pid, token);
  const std::string peer = velmoran::bench::pyatspi_element(f->pid, "text", "Name") +
                           fmt::format(
                               "editable = element.queryEditableText()\n"
                               "text = element.queryText()\n"
                               "start = time.monotonic()\n"
                               "for _ in range({}):\n"
                               "    editable.setTextContents('hello')\n"
                               "    text.getText(0, -1)\n"
                               "print((time.monotonic() - start) * 1000.0)\n",
                               kRounds);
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
