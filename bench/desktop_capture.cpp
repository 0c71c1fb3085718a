// get_desktop_state under Xvfb against ImageMagick's import doing the same
// work, in one run: the whole 1920x1080 display as PNG, and capped at 1000
// pixels, against `import -window root png:-` and `import -window root
// -resize 1000x png:-`. A desktop of the GTK widget factory gives the PNG
// something to compress. Prints both, best of three, and the ratios.
#include <chrono>
#include <cstdio>
#include <string>

#include "bench_support.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"
#include "driver/snapshots/tool_test_support.hpp"
#include "driver/tools/screen_tools.hpp"

namespace {

using quv::desktop::testing::X11Session;
using velmoran::bench::ms_since;

constexpr int kReads = 10;

}  // namespace

int main() {
  auto started = X11Session::start(1920, 1080);
  if (!started) {
    std::printf("the desktop session did not start: %s\n", started.error().full().c_str());
    return 1;
  }
  X11Session& session = **started;
  auto pid = session.launch({"gtk3-widget-factory"});
  if (!pid || !session.wait_for_window(*pid)) {
    std::printf("gtk3-widget-factory showed no window\n");
    return 1;
  }
  quv::snapshots::testing::ToolCaller caller;
  std::shared_ptr<quv::desktop::DesktopPort> port = quv::desktop::x11::X11Desktop::connect(session.display());
  auto tool = quv::tools::make_get_desktop_state_tool(
      {[port] { return port; }, caller.pool.executor(), *quv::snapshots::RetainedCaptureRegistry::create()});

  const auto measure = [&](const std::string& arguments, const std::vector<std::string>& peer) {
    return velmoran::bench::best_of(
        3,
        [&] {
          const auto start = std::chrono::steady_clock::now();
          for (int i = 0; i < kReads; ++i) {
            if (caller.call(*tool, arguments).error()) return -1.0;
          }
          return ms_since(start);
        },
        [&] {
          const auto start = std::chrono::steady_clock::now();
          for (int i = 0; i < kReads; ++i) {
            if (!session.run(peer)) return -1.0;
          }
          return ms_since(start);
        });
  };
  caller.session.id = "bench";
  const auto full = measure("{}", {"import", "-window", "root", "png:-"});
  const auto capped = measure(R"({"max_image_dimension":1000})",
                              {"import", "-window", "root", "-resize", "1000x", "png:-"});
  if (!full || !capped) {
    std::printf("a run failed\n");
    return 1;
  }
  std::printf("get_desktop_state of a 1920x1080 display, %d reads (best of 3)\n", kReads);
  std::printf("full size:   get_desktop_state %.1f ms, import %.1f ms a read, ratio %.2fx (target <= 0.5x)\n",
              full->first / kReads, full->second / kReads, full->first / full->second);
  std::printf("capped 1000: get_desktop_state %.1f ms, import -resize %.1f ms a read, ratio %.2fx (target <= 0.5x)\n",
              capped->first / kReads, capped->second / kReads, capped->first / capped->second);
  return 0;
}
