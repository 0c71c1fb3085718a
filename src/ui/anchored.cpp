/*
 * Anchored measures its children in the normal layout pass, then moves them by one offset worked
 * out in prepaint and reused in paint. Deferred instead hands its child to the window during
 * prepaint, so its layout must already have run.
 */
#include "ui/anchored.hpp"

#include "ui/window.hpp"

namespace velmoran::ui {

LayoutId Anchored::request_layout(Window& window, App& app) {
  std::vector<LayoutId> ids;
  for (auto& c : children_) ids.push_back(c.request_layout(window, app));
  LayoutStyle style;
  style.position = Position::Absolute;
  style.flex_direction = FlexDirection::Column;
  return window.request_layout(style, ids);
}

void Anchored::prepaint(Bounds bounds, Window& window, App& app) {
  const Size size = bounds.size;
  Point at = position_.value_or(bounds.origin);
  if (anchor_ == AnchorCorner::TopRight || anchor_ == AnchorCorner::BottomRight) at.x -= size.width;
  if (anchor_ == AnchorCorner::BottomLeft || anchor_ == AnchorCorner::BottomRight) at.y -= size.height;
  // Kept inside the window: pushed back from the far edges first, then the near ones win.
  const Size viewport = window.viewport_size();
  // With a viewport 800 wide, a margin of 8 and children 200 wide, x = 700 becomes 592; children
  // 900 wide give -108, which the max raises to 8.
  at.x = std::max(margin_, std::min(at.x, viewport.width - margin_ - size.width));
  at.y = std::max(margin_, std::min(at.y, viewport.height - margin_ - size.height));
  // The children were laid out from bounds.origin, so only the difference is applied. It is kept
  // because paint must shift by the same amount.
  shift_ = at - bounds.origin;
  window.with_element_offset(shift_, [&] {
    for (auto& c : children_) c.prepaint(window, app);
  });
}

void Anchored::paint(Bounds, Window& window, App& app) {
  window.with_element_offset(shift_, [&] {
    for (auto& c : children_) c.paint(window, app);
  });
}

void Deferred::prepaint(Bounds, Window& window, App&) {
  window.defer_draw(std::move(child_), window.element_offset(), priority_);
}

}  // namespace velmoran::ui
