/*
 * Tells single, double and longer clicks apart by comparing each press with the one before it,
 * whose place, button and time it keeps.
 */
#include "ui/platform.hpp"

#include <cmath>

namespace velmoran::ui {

int ClickCounter::press(Point at, MouseButton button, TimePoint now) {
  const bool follows = count_ > 0 && button == last_button_ && now - last_time_ <= interval_ &&
                       std::abs(at.x - last_at_.x) <= distance_ && std::abs(at.y - last_at_.y) <= distance_;
  count_ = follows ? count_ + 1 : 1;
  last_at_ = at;
  last_button_ = button;
  last_time_ = now;
  return count_;
}

}  // namespace velmoran::ui
