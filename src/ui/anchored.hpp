#pragma once

// Floating elements: Anchored places its children at a point in the window
// and keeps them inside it; Deferred draws its child after everything else.

#include <optional>
#include <vector>

#include "ui/element.hpp"

namespace velmoran::ui {

enum class AnchorCorner : std::uint8_t { TopLeft, TopRight, BottomLeft, BottomRight };

class Anchored final : public Element {
 public:
  // In window coordinates; the element's own place when unset.
  Anchored& position(Point p) {
    position_ = p;
    return *this;
  }
  // Which corner of the children sits at the position.
  Anchored& anchor(AnchorCorner corner) {
    anchor_ = corner;
    return *this;
  }
  // How far from the window's edges it is kept.
  Anchored& margin(float m) {
    margin_ = m;
    return *this;
  }
  template <IntoElement E>
  Anchored& child(E&& e) {
    children_.emplace_back(std::forward<E>(e));
    return *this;
  }

  LayoutId request_layout(Window& window, App& app) override;
  void prepaint(Bounds bounds, Window& window, App& app) override;
  void paint(Bounds bounds, Window& window, App& app) override;
  [[nodiscard]] std::string_view type_name() const override { return "Anchored"; }

 private:
  std::optional<Point> position_;
  AnchorCorner anchor_ = AnchorCorner::TopLeft;
  float margin_ = 0;
  std::vector<AnyElement> children_;
  Point shift_;
};

inline Anchored anchored() { return {}; }

class Deferred final : public Element {
 public:
  explicit Deferred(AnyElement child) : child_(std::move(child)) {}
  // Higher priorities draw above lower ones.
  Deferred& priority(int p) {
    priority_ = p;
    return *this;
  }
  LayoutId request_layout(Window& window, App& app) override { return child_.request_layout(window, app); }
  void prepaint(Bounds bounds, Window& window, App& app) override;
  void paint(Bounds, Window&, App&) override {}
  [[nodiscard]] std::string_view type_name() const override { return "Deferred"; }

 private:
  AnyElement child_;
  int priority_ = 0;
};

template <IntoElement E>
Deferred deferred(E&& child) {
  return Deferred(AnyElement(std::forward<E>(child)));
}

}  // namespace velmoran::ui
