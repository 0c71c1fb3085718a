#include "driver/desktop/window_raise.hpp"

#include <fmt/format.h>

#include "driver/desktop/foreground.hpp"

namespace quv::desktop {

using namespace std::chrono_literals;
using velmoran::fail;

NudgeOutcome nudge_foreground_lock(DesktopServices& desktop, WindowId target) {
  auto& port = desktop.port();
  for (int attempt = 0; attempt < 4; ++attempt) {
    port.request_foreground(target);
    if (poll_desktop(desktop, 25ms, [&] { return port.foreground_window() == target; }, 5ms)) {
      return {true, attempt > 0};
    }
  }
  return {false, true};
}

Result<RaiseOutcome> raise_window(DesktopServices& desktop, WindowId target) {
  auto& port = desktop.port();
  const auto& words = desktop.words();
  if (!port.window_exists(target)) return fail(fmt::format("{}{:x} is not a valid window", words.log_window_hex, target));
  RaiseOutcome out;
  out.previous_fg = port.foreground_window();
  const bool minimized = port.is_minimized(target);
  if (minimized) {
    // Activation restores an iconified window; the request is answered later.
    port.request_foreground(target);
    if (!poll_desktop(desktop, 500ms, [&] { return !port.is_minimized(target); }, 25ms)) {
      return fail(fmt::format("restore request did not complete for minimized {}{:x}", words.log_window_hex, target));
    }
  }
  out.raised = port.set_topmost(target, true).has_value() && port.set_topmost(target, false).has_value();
  nudge_foreground_lock(desktop, target);
  out.now_fg = port.foreground_window();
  if (minimized) port.flush_presentation();
  out.restored = minimized;
  return out;
}

}  // namespace quv::desktop
