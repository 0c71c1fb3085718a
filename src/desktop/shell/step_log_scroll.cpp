#include "desktop/shell/step_log_scroll.hpp"

#include <algorithm>
#include <limits>

namespace velmoran::desktop::thread {

void StepLogScroll::reset(std::optional<float> saved) {
  follow_ = !saved;
  measured_ = false;
  handle_.set_offset({0, saved.value_or(0)});
}

void StepLogScroll::before_frame() {
  if (measured_) {
    // Sizes and offset are those of the last frame, wheel turns since then
    // included: growth of the content alone never moves the log off its end.
    const bool at_end = handle_.offset().y >= handle_.max_offset().y - 1;
    follow_ = at_end;
  }
  measured_ = true;
  // Clamped to the content as it is measured.
  if (follow_) handle_.set_offset({0, std::numeric_limits<float>::max()});
}

void StepLogScroll::scroll_by(float dy) {
  const float y = std::clamp(handle_.offset().y + dy, 0.f, handle_.max_offset().y);
  handle_.set_offset({handle_.offset().x, y});
}

std::optional<float> StepLogScroll::saved_offset() const {
  if (follow_) return std::nullopt;
  return handle_.offset().y;
}

}  // namespace velmoran::desktop::thread
