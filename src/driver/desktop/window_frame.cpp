#include "driver/desktop/window_frame.hpp"

#include <fmt/format.h>

#include <limits>

namespace quv::desktop {

using velmoran::fail;

FrameLimits frame_limits(Platform platform) {
  if (platform == Platform::linux) {
    return {std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max(),
            std::numeric_limits<std::uint16_t>::max()};
  }
  return {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
          std::numeric_limits<std::int32_t>::max()};
}

Result<WindowFrame> read_window_frame(WindowPort& port, WindowId window) {
  auto frame = port.window_frame(window);
  if (!frame) return fail("could not read the current window frame: " + frame.error().full());
  return frame;
}

Result<ScreenRect> outer_frame_for_visible(const ScreenRect& requested, const ScreenRect& outer,
                                           const ScreenRect& visible, const DesktopWords& words,
                                           const FrameLimits& limits) {
  const std::int64_t width = std::int64_t{requested.width} + (std::int64_t{outer.width} - visible.width);
  const std::int64_t height = std::int64_t{requested.height} + (std::int64_t{outer.height} - visible.height);
  if (width <= 0 || height <= 0) return fail("visible-frame adjustment produced a non-positive outer size");
  const std::int64_t x = std::int64_t{requested.x} + (std::int64_t{outer.x} - visible.x);
  const std::int64_t y = std::int64_t{requested.y} + (std::int64_t{outer.y} - visible.y);
  const auto out_of_range = [&](std::int64_t v) { return v < limits.min_coordinate || v > limits.max_coordinate; };
  if (out_of_range(x) || out_of_range(y) || width > limits.max_size || height > limits.max_size) {
    return fail(fmt::format("visible-frame adjustment exceeded {} coordinate range", words.coordinate_system));
  }
  return ScreenRect{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(width),
                    static_cast<std::int32_t>(height)};
}

Result<void> apply_window_frame(WindowPort& port, WindowId window, const ScreenRect& outer) {
  return port.apply_window_frame(window, outer);
}

std::string set_window_pos_failure(const DesktopWords& words, std::string_view error) {
  return fmt::format("{} failed: {}", words.frame_call, error);
}

std::string frame_text(const ScreenRect& f) { return fmt::format("({}, {}, {}, {})", f.x, f.y, f.width, f.height); }

}  // namespace quv::desktop
