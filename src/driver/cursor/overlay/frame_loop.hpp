#pragma once

// One overlay tick: drain the queue, advance every cursor, compose a frame
// when something changed, push the changed rectangle, keep the window above
// its pin target, release arrived callers and choose the next interval
// (8 ms while animating, 80 ms while a labelled badge shows, else 250 ms,
// when the frame surface is released).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "driver/cursor/overlay/overlay.hpp"
#include "driver/cursor/overlay/window.hpp"

namespace quv::cursor::overlay {

// The overlay thread's view of the virtual screen. The screen's metrics are
// read again no sooner than `refresh_interval`: a tick every 8 ms would
// otherwise ask the X server each time.
struct ScreenGeometry {
  bool valid = false;  // x, y, width and height describe a usable screen
  double x = 0, y = 0, width = 0, height = 0;
  double scale = 1;  // the overlay keeps it at 1
  std::chrono::milliseconds refresh_interval{250};
  std::optional<std::chrono::steady_clock::time_point> last_refresh;
};
// Valid only for a rectangle at least 1 px wide and high with a finite,
// positive scale; its numbers are kept either way.
ScreenGeometry init_screen_geometry(std::optional<ScreenRect> rect, double scale);

class FrameLoop {
 public:
  // `fps_file`: where a line per second reports the tick rate.
  FrameLoop(Overlay& overlay, OverlayWindow& window, std::optional<std::string> fps_file);
  ~FrameLoop();

  // The next interval in ms.
  int tick(std::chrono::steady_clock::time_point now, std::int64_t now_ms);

  // After other windows restacked: back above the pin target, no more
  // often than every 80 ms.
  void check_stacking(std::int64_t now_ms);

  [[nodiscard]] bool has_surface() const { return surface_ != nullptr; }
  [[nodiscard]] const std::optional<PixelRect>& last_push() const { return last_push_; }
  [[nodiscard]] const FrameSurface* surface() const { return surface_.get(); }

 private:
  void report_rate(std::int64_t now_ms);
  std::optional<PixelRect> compose(OverlayState& state);

  Overlay& overlay_;
  OverlayWindow& window_;
  std::optional<std::string> fps_file_;
  std::uint64_t ticks_ = 0;
  std::int64_t report_ms_ = 0;

  ScreenGeometry screen_ = init_screen_geometry(std::nullopt, 1);
  std::unique_ptr<FrameSurface> surface_;
  bool surface_replaced_ = false;
  std::optional<PixelRect> previous_dirty_;
  std::optional<PixelRect> last_push_;
  std::optional<WindowHandle> pin_;
  std::int64_t restacked_ms_ = 0;
};

// The process's frame-rate report file, from QUV_DRIVER_RS_OVERLAY_FPS_FILE.
std::optional<std::string> overlay_fps_file();

}  // namespace quv::cursor::overlay
