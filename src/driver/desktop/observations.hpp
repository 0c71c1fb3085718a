#pragma once

// Two pieces of a window read's output: the display-only rows of the walk
// that carry a text, and the scale of a capture.

#include <cstdint>
#include <vector>

#include "base/result.hpp"
#include "driver/contract/windows.hpp"
#include "driver/desktop/tree.hpp"

namespace quv::desktop {

// One entry per element the read does not list as addressable and that has
// a name, value, automation id or help text, in walk order.
std::vector<contract::WindowObservation> build_observation_entries(const std::vector<TreeElement>& records);

struct CaptureGeometry {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t c = 0;
  std::uint32_t d = 0;
  double scale_x = 1;  // c / a
  double scale_y = 1;  // d / b
};
// Fails with "capture dimensions must be positive" when any is 0.
velmoran::Result<CaptureGeometry> capture_scale(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d);

}  // namespace quv::desktop
