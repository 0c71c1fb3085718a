#pragma once

// Bringing one window to the front on purpose: restoring it when it is
// minimised, lifting it in the stacking order, and asking for the
// foreground a bounded number of times.

#include <optional>

#include "driver/desktop/services.hpp"

namespace quv::desktop {

struct RaiseOutcome {
  std::optional<WindowId> previous_fg;
  std::optional<WindowId> now_fg;
  bool raised = false;    // both stacking changes (above, then back) went through
  bool restored = false;  // it was minimised and has been restored
};

// Up to four foreground requests 25 ms apart until the target is in front:
// whether it landed, and whether it took more than the first request.
struct NudgeOutcome {
  bool landed = false;
  bool retried = false;
};
NudgeOutcome nudge_foreground_lock(DesktopServices& desktop, WindowId target);

// "<window word><hex> is not a valid window", "restore request did not
// complete for minimized <window word><hex>" on failure.
Result<RaiseOutcome> raise_window(DesktopServices& desktop, WindowId target);

}  // namespace quv::desktop
