#pragma once

// Window and desktop capture. No one method suits every window, so the
// window screenshot chains them: the window's own rendering first (it shows
// the window's pixels even under other windows), the compositor's frame
// where the backend has one, and last a copy of the window's screen region,
// which shows whatever covers the window and is marked occluded when an
// occlusion test says so. A mostly black result counts as a failure of its
// method; a minimized window is refused outright.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "driver/desktop/port.hpp"

namespace quv::desktop {

struct WindowScreenshot {
  std::string png;
  bool occluded = false;  // only for the screen region, when covered
  std::optional<ScreenRect> frame;
};

// Pixels and the area of the screen they show.
struct WindowCapture {
  BgraFrame frame;
  ScreenRect screen_rect;
};

// At least 99.5 % of about one pixel in every 4 KiB of the buffer sampled
// has zero colour bytes; a buffer under 16 bytes counts as black.
bool is_mostly_black(std::span<const std::uint8_t> bgra);
// PNG of pixels in blue, green, red, alpha order.
Result<std::string> encode_rgba_to_png(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                       std::uint32_t height);

// More than one of five points of the window lies under another window.
bool window_is_occluded(DesktopPort& port, WindowId window);
// The window's rectangle copied from the screen, refused unless the
// monitors cover it wholly.
Result<WindowCapture> capture_screen_region(DesktopPort& port, WindowId window);
// One compositor frame: the hardware device, then the software one.
Result<WindowCapture> capture_window_wgc(DesktopPort& port, WindowId window);
// A compositor frame checked and cropped to the window's visible frame.
Result<WindowCapture> normalize_wgc_frame(DesktopPort& port, WindowId window, BgraFrame frame);

Result<WindowScreenshot> capture_window_screenshot(DesktopPort& port, WindowId window);

// The primary screen as PNG; a failed copy says why the session draws no
// desktop where the backend can tell.
Result<std::string> capture_desktop_bitblt(DesktopPort& port);
// The same copy as pixels.
Result<BgraFrame> capture_desktop_frame(DesktopPort& port);

// The screenshot of a window-state read.
struct WindowScreenshotOutcome {
  std::optional<std::string> base64;
  std::optional<std::filesystem::path> saved_path;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> captured_width;
  std::optional<std::uint32_t> captured_height;
  std::optional<std::string> png;
  std::optional<std::string> error;  // the capture's problem, in place of an image
};
Result<WindowScreenshotOutcome> window_screenshot_worker(DesktopPort& port, WindowId window, bool include_screenshot,
                                                         std::uint32_t max_image_dimension,
                                                         const std::optional<std::filesystem::path>& out_file);

// A region of a window screenshot, padded, at most 500 pixels wide, as JPEG.
struct ZoomCaptureRequest {
  WindowId window = 0;
  double x1 = 0;
  double y1 = 0;
  double x2 = 0;
  double y2 = 0;
};
struct ZoomCapture {
  std::string jpeg;
  double left = 0;
  double top = 0;
  double scale = 1;  // output pixels back to screenshot pixels
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
Result<ZoomCapture> capture_zoom_region(DesktopPort& port, const ZoomCaptureRequest& request);

}  // namespace quv::desktop
