// Proven typing against unproven typing, in one run: deliver_text_foreground
// of 1,000 ASCII characters into a zenity entry, every 16-unit chunk
// confirmed read by the entry's client before the next, against xdotool
// typing the same text through the same input path (XTest, into the window
// it activated first) and the moment the entry has read its last key, which
// is what the proof waits for. Best of three; prints both and the ratio.
// `xdotool type --window` is timed too, for reference only: it sends
// synthetic events straight to the window, which skip the server's input
// handling and which many toolkits drop, so it is no peer of this path.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "base/loops.hpp"
#include "base/time.hpp"
#include "bench_support.hpp"
#include "driver/desktop/keyboard.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"

namespace {

using namespace std::chrono_literals;
using quv::desktop::testing::X11Session;

using velmoran::bench::ms_since;

}  // namespace

int main() {
  auto started = X11Session::start();
  if (!started) {
    std::printf("the desktop session did not start: %s\n", started.error().full().c_str());
    return 1;
  }
  X11Session& session = **started;
  auto pid = session.launch({"zenity", "--entry", "--title", "Typing", "--text", "Type here"});
  auto window = pid ? session.wait_for_window(*pid) : std::nullopt;
  if (!window) {
    std::printf("zenity showed no window\n");
    return 1;
  }
  velmoran::async::LoopPool loops(1);
  auto port = quv::desktop::x11::X11Desktop::connect(session.display());
  quv::desktop::DesktopServices services(port, velmoran::time::steady_clock(loops.next()));

  std::string text;
  for (int i = 0; i < 1000; ++i) text += static_cast<char>('a' + i % 26);
  // Each run starts from an empty entry: select all, delete.
  auto clear = [&] {
    return quv::desktop::deliver_keys_foreground(services, *window, "a", {"ctrl"}) &&
           quv::desktop::deliver_keys_foreground(services, *window, "backspace", {});
  };
  // Once the entry's client has read everything sent before.
  auto read_all = [&] {
    auto input = port->attach_input(*window);
    return input && (*input)->confirms_reading() && (*input)->wait_read(20000ms);
  };
  const std::string target = std::to_string(*window);
  auto times = velmoran::bench::best_of(
      3,
      [&] {
        if (!clear()) return -1.0;
        const auto start = std::chrono::steady_clock::now();
        auto typed = quv::desktop::deliver_text_foreground(services, *window, text);
        if (!typed) {
          std::printf("%s\n", typed.error().message().c_str());
          return -1.0;
        }
        return ms_since(start);
      },
      [&] {
        if (!clear()) return -1.0;
        const auto start = std::chrono::steady_clock::now();
        auto typed = session.run({"xdotool", "windowactivate", "--sync", target, "type", "--delay", "0", text}, 120s);
        return typed && read_all() ? ms_since(start) : -1.0;
      });
  if (!times) {
    std::printf("a run failed\n");
    return 1;
  }
  double synthetic = 1e300;
  for (int i = 0; i < 3; ++i) {
    if (!clear()) {
      synthetic = -1.0;
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    auto typed = session.run({"xdotool", "type", "--delay", "0", "--window", target, text}, 120s);
    if (!typed || !read_all()) {
      synthetic = -1.0;
      break;
    }
    synthetic = std::min(synthetic, ms_since(start));
  }
  // The proof's own cost: as many round trips as the text has chunks, with
  // nothing to read before them.
  double idle_pings = -1;
  if (auto input = port->attach_input(*window); input && (*input)->confirms_reading()) {
    const auto start = std::chrono::steady_clock::now();
    bool answered = true;
    for (int i = 0; i < 63 && answered; ++i) answered = (*input)->wait_read(2000ms);
    if (answered) idle_pings = ms_since(start);
  }
  std::printf("1,000 ASCII characters into a zenity entry (best of 3)\n");
  std::printf("deliver_text_foreground (proven chunk by chunk):      %.1f ms\n", times->first);
  std::printf("xdotool windowactivate + type --delay 0, until read:  %.1f ms\n", times->second);
  std::printf("ratio: %.2fx (target <= 1x)\n", times->first / times->second);
  std::printf("for reference, xdotool type --window (synthetic events), until read: %.1f ms\n", synthetic);
  std::printf("63 proofs with nothing queued before them: %.1f ms\n", idle_pings);
  return 0;
}
