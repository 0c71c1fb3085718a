// The desktop port under Xvfb against the peers that do the same work, in
// one run: the accessibility tree of gtk3-widget-factory read by
// fetch_uia_tree against a pyatspi walk of the same properties, and a
// capture of a 1280x800 dialog to PNG against ImageMagick's
// `import -window <id> png:-`. Prints both, best of three, and the ratios.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/loops.hpp"
#include "base/proc.hpp"
#include "base/time.hpp"
#include "bench_support.hpp"
#include "driver/desktop/capture.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/desktop/tree.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"
#include "base/test_paths.hpp"

namespace {

using namespace std::chrono_literals;
using quv::desktop::testing::X11Session;

// Both sides make this many walks in a timed series, and the peer gets the number through
// `--repeat`. The report divides each series by it.
constexpr int kWalks = 20;
constexpr int kCaptures = 20;

using velmoran::bench::ms_since;

}  // namespace

int main() {
  auto started = X11Session::start(1600, 1000);
  if (!started) {
    std::printf("the desktop session did not start: %s\n", started.error().full().c_str());
    return 1;
  }
  X11Session& session = **started;
  auto pid = session.launch({"gtk3-widget-factory"});
  // A failed launch leaves `window` empty as well, so the one check below covers both failures.
  auto window = pid ? session.wait_for_window(*pid) : std::nullopt;
  if (!window) {
    std::printf("gtk3-widget-factory showed no window\n");
    return 1;
  }

  velmoran::async::LoopPool loops(1);
  auto clock = velmoran::time::steady_clock(loops.next());
  auto port = quv::desktop::x11::X11Desktop::connect(session.display());
  const auto walk = [&] {
    quv::desktop::WalkBudget budget{.time_limit = 30s, .timeout_ms = 30000, .max_nodes = 100000};
    return quv::desktop::fetch_uia_tree(*port, *clock, *window, std::nullopt, 25, budget);
  };
  // Holds the count of the previous walk while polling and the settled count afterwards, which the
  // report prints.
  std::size_t elements = 0;
  // The widget tree may still be filling in after the window shows. It counts as settled when two
  // walks in a row, 200 ms apart, find the same non-zero count: 0, 90, 140, 140 stops at the
  // fourth. The first walk can't settle it, since `elements` starts at zero.
  velmoran::time::poll_until(
      [&] {
        const std::size_t now = walk().elements.size();
        const bool settled = now > 0 && now == elements;
        elements = now;
        return settled;
      },
      60s, 200ms);
  const auto rect = port->window_rect(*window).value();
  // The four edges of the window, not a width and height, handed to the peer with the title and
  // pid.
  const std::string place = fmt::format("{},{},{},{}", rect.left, rect.top, rect.right, rect.bottom);
  const std::string oracle = ::velmoran::test_support::source_dir() + "/src/driver/desktop/testing/atspi_walk.py";
  const std::string title = port->window_title(*window).value_or("");

  // A negative time marks a failed series. The first lambda's best time lands in `first`, the
  // peer's in `second`.
  auto trees = velmoran::bench::best_of(
      3,
      [&] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kWalks; ++i) {
          // An empty tree counts as a failure, otherwise a walk that read nothing would pass for a
          // very fast one.
          if (walk().elements.empty()) return -1.0;
        }
        return ms_since(start);
      },
      [&] {
        auto out = session.run({"/usr/bin/python3", oracle, std::to_string(*pid), title, place, "--repeat",
                                std::to_string(kWalks)},
                               300s);
        // The script's own figure is used, not the time around its process. It is taken as seconds
        // for all the walks, so "1.5" becomes 1500 ms.
        return out ? std::stod(*out) * 1000 : -1.0;
      });

  // A dialog of 1280x800; the window manager's frame adds a little.
  auto dialog_pid = session.launch({"zenity", "--info", "--title", "Capture", "--width", "1280", "--height", "800",
                                    "--text", "A window to capture"});
  auto dialog = dialog_pid ? session.wait_for_window(*dialog_pid) : std::nullopt;
  if (!dialog) {
    std::printf("zenity showed no window\n");
    return 1;
  }
  // The size in the report comes from this rect, so it shows what was really captured instead of
  // the size asked for.
  const auto shot = port->window_rect(*dialog).value();
  auto captures = velmoran::bench::best_of(
      3,
      [&] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kCaptures; ++i) {
          if (!quv::desktop::capture_window_screenshot(*port, *dialog)) return -1.0;
        }
        return ms_since(start);
      },
      [&] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kCaptures; ++i) {
          // Each capture starts a new process, so the peer's time includes its start-up.
          if (!session.run({"import", "-window", std::to_string(*dialog), "png:-"})) return -1.0;
        }
        return ms_since(start);
      });
  // Tested before anything is printed, so no ratio is computed from a missing time.
  if (!trees || !captures) {
    std::printf("a run failed\n");
    return 1;
  }
  std::printf("tree of gtk3-widget-factory, %zu records, %d walks (best of 3)\n", elements, kWalks);
  std::printf("fetch_uia_tree:  %.1f ms a walk\n", trees->first / kWalks);
  std::printf("pyatspi walk:    %.1f ms a walk\n", trees->second / kWalks);
  // Dividing the totals gives the same ratio as dividing the times per walk, since both sides made
  // `kWalks`. 40 ms against 100 ms prints 0.40x.
  std::printf("ratio: %.2fx (target <= 0.5x)\n", trees->first / trees->second);
  std::printf("capture of a %dx%d window to PNG, %d captures (best of 3)\n", shot.right - shot.left,
              shot.bottom - shot.top, kCaptures);
  std::printf("capture_window_screenshot: %.1f ms a capture\n", captures->first / kCaptures);
  std::printf("import -window png:-:      %.1f ms a capture\n", captures->second / kCaptures);
  std::printf("ratio: %.2fx (target <= 0.5x)\n", captures->first / captures->second);
  return 0;
}
