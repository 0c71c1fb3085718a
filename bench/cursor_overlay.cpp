// The overlay's tick rate with eight cursors gliding under a compositor,
// against an empty loop on the same 8 ms timerfd pacing, in one run:
// drawing and pushing frames must never cost a tick. Prints both rates and
// the ratio with its target.
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "base/time.hpp"
#include "driver/cursor/overlay/x11_window.hpp"
#include "driver/desktop/testing/x11_session.hpp"

namespace {

using namespace std::chrono_literals;
using quv::desktop::testing::X11Session;
namespace overlay = quv::cursor::overlay;

constexpr auto kRun = 4s;

// Ticks per second of a loop that only waits on its timer.
double empty_loop_rate() {
  const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  itimerspec spec{};
  spec.it_interval.tv_nsec = 8'000'000;
  spec.it_value = spec.it_interval;
  timerfd_settime(fd, 0, &spec, nullptr);
  std::uint64_t ticks = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < kRun) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, -1) <= 0) continue;
    std::uint64_t n = 0;
    if (read(fd, &n, sizeof n) == sizeof n) ++ticks;  // one tick per wake, as the overlay counts
  }
  close(fd);
  return static_cast<double>(ticks) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  auto started = X11Session::start(1280, 800);
  if (!started) {
    std::printf("the desktop session did not start: %s\n", started.error().full().c_str());
    return 1;
  }
  X11Session& session = **started;
  if (!session.launch({"xcompmgr"})) {
    std::printf("xcompmgr did not start\n");
    return 1;
  }
  const auto fps = session.folder() / "overlay-fps.log";
  ::setenv("QUV_DRIVER_RS_OVERLAY_FPS_FILE", fps.c_str(), 1);
  overlay::Overlay o{overlay::OverlayConfig{}};
  auto thread = overlay::OverlayThread::start(o, overlay::OverlayConfig{}, session.display());
  if (!velmoran::time::poll_until([&] { return o.window_id().has_value(); }, 20s)) {
    std::printf("the overlay window did not open\n");
    return 1;
  }
  // Eight cursors glide back and forth across the screen for the whole run.
  boost::asio::io_context io;
  const auto until = std::chrono::steady_clock::now() + kRun + 2s;
  for (int i = 0; i < 8; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          const std::string key = "agent-" + std::to_string(i + 1);
          for (int leg = 0; std::chrono::steady_clock::now() < until; ++leg) {
            const double x = leg % 2 ? 100 + i * 40 : 1180 - i * 40;
            co_await o.animate_cursor_to_target(std::nullopt, key, x, 100 + i * 80 + (leg % 3) * 20);
          }
        },
        boost::asio::detached);
  }
  io.run_for(1s);  // the cursors are out and moving
  std::filesystem::remove(fps);
  io.run_for(kRun);
  double sum = 0;
  int lines = 0;
  {
    std::ifstream in(fps);
    const std::regex line("overlay fps=([0-9.]+) avg_dt_ms=[0-9.]+ cursors=([0-9]+)");
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (std::regex_search(l, m, line) && m[2] == "9") sum += std::stod(m[1]), ++lines;
    }
  }
  io.run();
  thread.reset();
  const double empty = empty_loop_rate();
  if (lines == 0 || empty <= 0) {
    std::printf("no rate was reported\n");
    return 1;
  }
  const double drawing = sum / lines;
  std::printf("overlay with 8 gliding cursors: %.1f ticks/s (%d reports)\n", drawing, lines);
  std::printf("empty loop on the same pacing: %.1f ticks/s\n", empty);
  std::printf("ratio %.3f (target >= 0.97)\n", drawing / empty);
  return 0;
}
