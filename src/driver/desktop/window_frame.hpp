#pragma once

// Moving a top-level window so that its visible frame (what the window
// listings report) lands where it was asked: reading both of its
// rectangles, working out the outer rectangle that gives a requested
// visible one, and applying it. The coordinate range is the platform's:
// 32-bit on Windows, X11's 16-bit positions and sizes.

#include <cstdint>
#include <string>

#include "driver/desktop/port.hpp"

namespace quv::desktop {

struct FrameLimits {
  std::int64_t min_coordinate = 0;
  std::int64_t max_coordinate = 0;
  std::int64_t max_size = 0;
};
FrameLimits frame_limits(Platform platform);

// The window's outer and visible frames, or "could not read the current
// window frame: <system error>".
Result<WindowFrame> read_window_frame(WindowPort& port, WindowId window);

// The outer rectangle that gives `requested` as the visible one, in 64-bit
// arithmetic: "visible-frame adjustment produced a non-positive outer size"
// or "visible-frame adjustment exceeded <system> coordinate range".
Result<ScreenRect> outer_frame_for_visible(const ScreenRect& requested, const ScreenRect& outer,
                                           const ScreenRect& visible, const DesktopWords& words,
                                           const FrameLimits& limits);

// Applies the outer rectangle; the error is the system's text.
Result<void> apply_window_frame(WindowPort& port, WindowId window, const ScreenRect& outer);

// "<frame call> failed: <system error>".
std::string set_window_pos_failure(const DesktopWords& words, std::string_view error);

// "(10, 20, 800, 600)".
std::string frame_text(const ScreenRect& frame);

}  // namespace quv::desktop
