#include "driver/desktop/desktop_capture.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/picture/picture.hpp"
#include "base/text.hpp"
#include "driver/desktop/capture.hpp"

namespace quv::desktop {

namespace {

std::atomic<WindowId> overlay_window{0};

// One desktop capture at a time: the overlay is hidden for exactly the
// span of one grab.
std::mutex& capture_lock() {
  static std::mutex lock;
  return lock;
}

// The screen has no transparency: its pixels go out as RGB, shrunk from
// the frame itself when a cap asks for it (as downscale_png would, without
// a PNG in between).
Result<std::string> encode_desktop_png(const BgraFrame& frame, std::uint32_t max_dimension) {
  const std::size_t n = static_cast<std::size_t>(frame.width) * frame.height;
  if (frame.pixels.size() < n * 4) return velmoran::fail("the screen copy is shorter than its size");
  velmoran::picture::Picture rgb{static_cast<int>(frame.width), static_cast<int>(frame.height), 3,
                                 std::vector<std::uint8_t>(n * 3)};
  for (std::size_t i = 0; i < n; ++i) {
    rgb.pixels[i * 3] = frame.pixels[i * 4 + 2];
    rgb.pixels[i * 3 + 1] = frame.pixels[i * 4 + 1];
    rgb.pixels[i * 3 + 2] = frame.pixels[i * 4];
  }
  const std::uint32_t longer = std::max(frame.width, frame.height);
  if (max_dimension != 0 && longer > max_dimension) {
    const double s = static_cast<double>(max_dimension) / longer;
    const int w = std::max(1, static_cast<int>(std::lround(frame.width * s)));
    const int h = std::max(1, static_cast<int>(std::lround(frame.height * s)));
    rgb = velmoran::picture::resize_lanczos3(rgb, w, h);
  }
  return velmoran::picture::encode_png(rgb,
                                       velmoran::picture::PngOptions{.compression = 1, .cheap_filters = true});
}

}  // namespace

void register_capture_overlay(std::optional<WindowId> window) { overlay_window.store(window.value_or(0)); }

std::optional<WindowId> registered_capture_overlay() {
  const WindowId w = overlay_window.load();
  return w ? std::optional<WindowId>(w) : std::nullopt;
}

Result<DesktopCapture> desktop_screenshot_task(DesktopPort& port, const DesktopCaptureRequest& request) {
  DesktopCapture out;
  Result<BgraFrame> frame = velmoran::fail("no capture");
  {
    std::lock_guard lock(capture_lock());
    const auto overlay = registered_capture_overlay();
    bool hidden = false;
    if (overlay) {
      if (auto unmapped = port.set_window_mapped(*overlay, false)) {
        hidden = true;
        out.overlay = {contract::AgentOverlayCaptureStatus::excluded, std::string(kOverlayUnmappedMethod),
                       std::nullopt};
      } else {
        out.overlay = {contract::AgentOverlayCaptureStatus::not_excluded, std::nullopt,
                       "the agent cursor overlay could not be unmapped: " + unmapped.error().full()};
      }
    }
    frame = capture_desktop_frame(port);
    if (hidden) {
      if (auto mapped = port.set_window_mapped(*overlay, true); !mapped) {
        velmoran::log::warn("quv_driver::desktop", "overlay: could not map the agent cursor again after a capture",
                            {{"error", mapped.error().full()}});
      }
    }
  }
  if (!frame) return std::unexpected(frame.error());
  auto small = encode_desktop_png(*frame, request.max_dimension);
  if (!small) return std::unexpected(small.error());
  auto size = velmoran::picture::png_dimensions(*small);
  if (!size) return std::unexpected(size.error());
  out.full_width = frame->width;
  out.full_height = frame->height;
  out.screenshot_width = size->first;
  out.screenshot_height = size->second;
  if (request.screenshot_out_file) {
    if (auto written = velmoran::fs::write_private_file(*request.screenshot_out_file, *small); !written) {
      return velmoran::fail("can't write the screenshot to " + *request.screenshot_out_file + ": " +
                            written.error().full());
    }
    out.file_path = request.screenshot_out_file;
  } else {
    out.png_base64 = velmoran::text::base64_encode(*small);
  }
  out.png = std::move(*small);
  return out;
}

}  // namespace quv::desktop
