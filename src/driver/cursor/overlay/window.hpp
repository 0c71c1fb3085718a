#pragma once

// The overlay window behind a small interface: the X11 window in the
// product, an in-memory one in tests. Only the overlay thread calls it,
// except set_timer, which posting threads call to restore the fast tick.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "driver/cursor/motion/curves.hpp"
#include "driver/cursor/overlay/commands.hpp"

using cairo_surface_t = struct _cairo_surface;

namespace quv::cursor::overlay {

struct ScreenRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// Surface pixels; right and bottom exclusive.
struct PixelRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const PixelRect&) const = default;
};

// Premultiplied ARGB32 pixels of the whole screen, in cairo's layout (which
// is what a 32-bit X visual takes).
class FrameSurface {
 public:
  virtual ~FrameSurface() = default;
  [[nodiscard]] virtual cairo_surface_t* cairo() const = 0;
  ScreenRect rect;  // desktop origin and size
};

class OverlayWindow {
 public:
  virtual ~OverlayWindow() = default;
  // The screen's desktop rectangle, none when it cannot be read.
  virtual std::optional<ScreenRect> screen_rect() = 0;
  // The real pointer, none when it cannot be read.
  virtual std::optional<motion::Point> pointer() = 0;
  // None when the surface cannot be made; the frame loop tries again next tick.
  virtual std::unique_ptr<FrameSurface> create_surface(ScreenRect rect) = 0;
  // Shows `update` of the surface; false when it did not reach the screen.
  virtual bool push(FrameSurface& surface, PixelRect update) = 0;
  // The tick interval; from any thread.
  virtual void set_timer(int interval_ms) = 0;
  // Of `pins`, the one highest in the stacking order; none when none is a window.
  virtual std::optional<WindowHandle> highest_of(const std::vector<WindowHandle>& pins) = 0;
  // Whether the overlay needs no restacking for `pin`.
  virtual bool stacked_above(std::optional<WindowHandle> pin) = 0;
  // Directly above `pin`'s frame, or at the top without one.
  virtual void restack(std::optional<WindowHandle> pin) = 0;
  // The window's id, for the desktop capture to leave out.
  [[nodiscard]] virtual WindowHandle id() const = 0;
};

}  // namespace quv::cursor::overlay
