#include "driver/desktop/desktop_capture.hpp"

#include <atomic>
#include <mutex>

#include "base/fs.hpp"
#include "base/log.hpp"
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

}  // namespace

void register_capture_overlay(std::optional<WindowId> window) { overlay_window.store(window.value_or(0)); }

std::optional<WindowId> registered_capture_overlay() {
  const WindowId w = overlay_window.load();
  return w ? std::optional<WindowId>(w) : std::nullopt;
}

Result<DesktopCapture> desktop_screenshot_task(DesktopPort& port, const DesktopCaptureRequest& request) {
  DesktopCapture out;
  Result<std::string> png = velmoran::fail("no capture");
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
    png = capture_desktop(port);
    if (hidden) {
      if (auto mapped = port.set_window_mapped(*overlay, true); !mapped) {
        velmoran::log::warn("quv_driver::desktop", "overlay: could not map the agent cursor again after a capture",
                            {{"error", mapped.error().full()}});
      }
    }
  }
  if (!png) return std::unexpected(png.error());
  auto full = png_size(*png);
  if (!full) return std::unexpected(full.error());
  auto small = downscale_png(*png, request.max_dimension);
  if (!small) return std::unexpected(small.error());
  auto size = png_size(*small);
  if (!size) return std::unexpected(size.error());
  out.full_width = full->first;
  out.full_height = full->second;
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
