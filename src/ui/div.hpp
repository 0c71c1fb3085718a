#pragma once

// The general element: a styled flex box with children, pointer listeners,
// scrolling, tooltips and window control areas.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ui/element.hpp"
#include "ui/platform.hpp"
#include "ui/style.hpp"
#include "ui/styled_text.hpp"

namespace velmoran::ui {

class AnyView;

// Shared scroll position of a scrolling element, readable and settable from
// outside (the owner keeps it across frames).
class ScrollHandle {
 public:
  [[nodiscard]] Point offset() const { return state_->offset; }
  // Clamped to the content on the next frame.
  void set_offset(Point offset) const { state_->offset = offset; }
  [[nodiscard]] Size content_size() const { return state_->content; }
  [[nodiscard]] Bounds viewport() const { return state_->viewport; }
  [[nodiscard]] Point max_offset() const {
    return {std::max(0.f, state_->content.width - state_->viewport.size.width),
            std::max(0.f, state_->content.height - state_->viewport.size.height)};
  }

 private:
  struct State {
    Point offset;  // how far the content is moved up and left
    Size content;
    Bounds viewport;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  friend class Div;
};

using ClickHandler = std::function<void(const MouseUp&, Window&, App&)>;
using TooltipBuilder = std::function<AnyView(Window&, App&)>;

inline constexpr Duration kTooltipDelay = std::chrono::milliseconds(500);

class Div : public Element, public Styled<Div> {
 public:
  Div() = default;
  Style& style() { return style_; }

  Div& id(ElementId id) {
    id_ = std::move(id);
    return *this;
  }
  template <IntoElement E>
  Div& child(E&& e) {
    children_.emplace_back(std::forward<E>(e));
    return *this;
  }
  // Plain text in the inherited text style.
  Div& child(std::string label) { return child(StyledText(std::move(label))); }
  Div& child(const char* label) { return child(StyledText(label)); }
  Div& children(std::vector<AnyElement> more) {
    for (auto& c : more) children_.push_back(std::move(c));
    return *this;
  }
  // A press and release of the left button over it (needs an id).
  Div& on_click(ClickHandler handler);
  Div& on_mouse_down(MouseButton button, std::function<void(const MouseDown&, Window&, App&)> handler);
  Div& on_mouse_move(std::function<void(const MouseMove&, Window&, App&)> handler);
  Div& on_scroll_wheel(std::function<void(const ScrollWheel&, Window&, App&)> handler);
  // Scrolls its overflow with the wheel (needs an id, or a handle).
  Div& track_scroll(const ScrollHandle& handle) {
    scroll_ = handle;
    return *this;
  }
  // Shown after the pointer rests on it for kTooltipDelay (needs an id).
  Div& tooltip(TooltipBuilder builder);
  Div& window_control_area(WindowControlArea area) {
    control_area_ = area;
    return *this;
  }
  // Receives the children's bounds once they are placed, every frame.
  Div& on_children_prepainted(std::function<void(const std::vector<Bounds>&, Window&, App&)> f) {
    children_prepainted_ = std::move(f);
    return *this;
  }
  // Keeps the pointer from whatever lies beneath.
  Div& occlude() {
    occlude_ = true;
    return *this;
  }

  LayoutId request_layout(Window& window, App& app) override;
  void prepaint(Bounds bounds, Window& window, App& app) override;
  void paint(Bounds bounds, Window& window, App& app) override;
  [[nodiscard]] const ElementId* id() const override { return id_ ? &*id_ : nullptr; }
  [[nodiscard]] std::string_view type_name() const override { return "Div"; }

 private:
  [[nodiscard]] bool wants_hitbox() const;
  [[nodiscard]] bool scrolls() const {
    return style_.overflow_x == Overflow::Scroll || style_.overflow_y == Overflow::Scroll;
  }
  template <class F>
  void in_children_context(Bounds bounds, Window& window, F f);
  Style effective_style(Window& window) const;

  Style style_;
  std::optional<ElementId> id_;
  std::vector<AnyElement> children_;
  std::vector<ClickHandler> click_;
  std::vector<std::pair<MouseButton, std::function<void(const MouseDown&, Window&, App&)>>> mouse_down_;
  std::vector<std::function<void(const MouseMove&, Window&, App&)>> mouse_move_;
  std::vector<std::function<void(const ScrollWheel&, Window&, App&)>> wheel_;
  std::optional<ScrollHandle> scroll_;
  TooltipBuilder tooltip_;
  std::function<void(const std::vector<Bounds>&, Window&, App&)> children_prepainted_;
  std::optional<WindowControlArea> control_area_;
  bool occlude_ = false;
  // Found in prepaint, used in paint.
  std::optional<std::uint64_t> hitbox_;
  std::optional<std::uint64_t> group_hitbox_;
  std::shared_ptr<void> interaction_;
};

inline Div div() { return Div(); }

}  // namespace velmoran::ui
