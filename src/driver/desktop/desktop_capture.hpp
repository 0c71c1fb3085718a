#pragma once

// The whole primary display as one PNG, with the driver's own overlay kept
// out of it: the overlay registers its window here (it sits above this
// library), and every desktop capture of the process unmaps that window
// around the grab under one lock, so two captures never race to map it back.

#include <cstdint>
#include <optional>
#include <string>

#include "driver/contract/screen_outputs.hpp"
#include "driver/desktop/port.hpp"

namespace quv::desktop {

// The overlay's window, or none once it is gone.
void register_capture_overlay(std::optional<WindowId> window);
std::optional<WindowId> registered_capture_overlay();

inline constexpr std::string_view kOverlayUnmappedMethod = "x11_overlay_unmapped_for_capture";

struct DesktopCaptureRequest {
  std::optional<std::string> screenshot_out_file;
  std::uint32_t max_dimension = 0;  // 0: full size
};

struct DesktopCapture {
  std::string png;
  std::optional<std::string> png_base64;  // none when written to a file
  std::optional<std::string> file_path;
  std::uint32_t full_width = 0;
  std::uint32_t full_height = 0;
  std::uint32_t screenshot_width = 0;
  std::uint32_t screenshot_height = 0;
  contract::AgentOverlayCapture overlay;
};

// Blocks: the grab, the PNG work and the file write. The file is owner-only
// and never reached through a link.
Result<DesktopCapture> desktop_screenshot_task(DesktopPort& port, const DesktopCaptureRequest& request);

}  // namespace quv::desktop
