// get_window_state under Xvfb against the peers that do the same work, in
// one run: a whole read of gtk3-widget-factory (walk, capture, PNG,
// snapshot, view) against a pyatspi walk of the same properties followed by
// ImageMagick's `import -window <id> png:-`. Prints both, best of three, and
// the ratio.
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/loops.hpp"
#include "base/time.hpp"
#include "bench_support.hpp"
#include "driver/desktop/processes.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"
#include "driver/snapshots/tool_test_support.hpp"
#include "driver/tools/get_window_state.hpp"
#include "base/test_paths.hpp"

namespace {

using namespace std::chrono_literals;
using quv::desktop::testing::X11Session;
using velmoran::bench::ms_since;

constexpr int kReads = 10;

}  // namespace

int main() {
  auto started = X11Session::start(1600, 1000);
  if (!started) {
    std::printf("the desktop session did not start: %s\n", started.error().full().c_str());
    return 1;
  }
  X11Session& session = **started;
  auto pid = session.launch({"gtk3-widget-factory"});
  auto window = pid ? session.wait_for_window(*pid) : std::nullopt;
  if (!window) {
    std::printf("gtk3-widget-factory showed no window\n");
    return 1;
  }

  velmoran::async::LoopPool loops(1);
  quv::snapshots::testing::ToolCaller caller;
  std::shared_ptr<quv::desktop::DesktopPort> port = quv::desktop::x11::X11Desktop::connect(session.display());
  quv::tools::GetWindowStateTool tool(quv::tools::WindowStateParts{
      [port] { return port; }, velmoran::time::steady_clock(loops.next()), caller.pool.executor(),
      std::make_shared<quv::snapshots::SnapshotStore>("bench", nullptr),
      *quv::snapshots::RetainedCaptureRegistry::create(),
      std::make_shared<quv::engine::CaptureSettingsCell>(quv::engine::CaptureSettings{"ax", 0}),
      &quv::desktop::process_name});
  const std::string arguments = fmt::format(
      R"({{"pid":{},"window_id":{},"max_elements":100000,"timeout_ms":30000,"max_image_dimension":0}})", *pid,
      *window);
  caller.session.id = "bench";
  std::uint64_t elements = 0;
  velmoran::time::poll_until(
      [&] {
        const auto r = caller.call(tool, arguments);
        const std::uint64_t now = r.structured ? r.structured->at("element_count").to_number<std::uint64_t>() : 0;
        const bool settled = now > 0 && now == elements;
        elements = now;
        return settled;
      },
      60s, 200ms);
  const auto rect = port->window_rect(*window).value();
  const std::string place = fmt::format("{},{},{},{}", rect.left, rect.top, rect.right, rect.bottom);
  const std::string oracle = ::velmoran::test_support::source_dir() + "/src/driver/desktop/testing/atspi_walk.py";
  const std::string title = port->window_title(*window).value_or("");

  auto reads = velmoran::bench::best_of(
      3,
      [&] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kReads; ++i) {
          const auto r = caller.call(tool, arguments);
          if (r.error() || !r.structured->as_object().contains("screenshot_width")) return -1.0;
        }
        return ms_since(start);
      },
      [&] {
        // The walks timed inside one interpreter, so its start is not counted.
        auto walks = session.run({"/usr/bin/python3", oracle, std::to_string(*pid), title, place, "--repeat",
                                  std::to_string(kReads)},
                                 300s);
        if (!walks) return -1.0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kReads; ++i) {
          if (!session.run({"import", "-window", std::to_string(*window), "png:-"})) return -1.0;
        }
        return std::stod(*walks) * 1000 + ms_since(start);
      });
  if (!reads) {
    std::printf("a run failed\n");
    return 1;
  }
  std::printf("get_window_state of gtk3-widget-factory, %llu elements, %d reads (best of 3)\n",
              static_cast<unsigned long long>(elements), kReads);
  std::printf("get_window_state:          %.1f ms a read\n", reads->first / kReads);
  std::printf("pyatspi walk + import:     %.1f ms a read\n", reads->second / kReads);
  std::printf("ratio: %.2fx (target <= 0.6x)\n", reads->first / reads->second);
  return 0;
}
