// The text size's steps and the scale it sets; apart from the record, so
// that what reads them needs nothing else of Settings.

#include <algorithm>
#include <cmath>

#include "desktop/settings/settings_pane.hpp"

namespace velmoran::desktop::settings {

float text_scale(double size) {
  // std::clamp passes a NaN on, and the layout must never see one; an
  // infinite size clamps like any other, as the size shown does.
  if (std::isnan(size)) return 1;
  return static_cast<float>(std::clamp(size, 10.0, 24.0) / 13.0);
}

float stepped_text_size(float size, bool bigger) {
  if (std::isnan(size)) return bigger ? 14.0f : 12.0f;
  const float c = std::clamp(size, 10.0f, 24.0f);
  return std::clamp(bigger ? std::floor(c) + 1 : std::ceil(c) - 1, 10.0f, 24.0f);
}

}  // namespace velmoran::desktop::settings
