/*
 * Turns an image's size into its tile's width, falling back to a fixed width when image_ratio
 * finds no usable ratio.
 */
#include "desktop/shell/attachments.hpp"

#include <algorithm>
#include <cmath>

#include "desktop/widgets/scale.hpp"

namespace velmoran::desktop::shell {

std::optional<float> image_ratio(ui::Size size) {
  const auto usable = [](float v) { return std::isfinite(v) && v > 0; };
  if (!usable(size.width) || !usable(size.height)) return std::nullopt;
  const float ratio = size.width / size.height;
  // Two usable sides can still overflow or underflow when divided: 1e30 by 1e-30 gives infinity,
  // 1e-30 by 1e30 gives zero.
  if (!std::isfinite(ratio) || ratio <= 0) return std::nullopt;
  return ratio;
}

float image_preview_width(std::optional<ui::Size> size) {
  const std::optional<float> ratio = size ? image_ratio(*size) : std::nullopt;
  // A 1000 by 100 image has ratio 10, held to 4, so 256.
  return ratio ? kTileHeight * std::clamp(*ratio, 0.5f, 4.0f) : 96;
}

ui::Div image_preview_size(ui::Div element, std::optional<ui::Size> size) {
  element.h(widgets::spx(kTileHeight))
      .w(widgets::spx(image_preview_width(size)))
      .flex_shrink_0()
      .relative_position()
      .rounded(widgets::rem_px(0.375f));
  return element;
}

}  // namespace velmoran::desktop::shell
