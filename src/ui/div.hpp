#pragma once

// The general element: a styled flex box with children, pointer listeners,
// key contexts, focus and action handlers, drag and drop, scrolling,
// tooltips and window control areas.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ui/element.hpp"
#include "ui/platform.hpp"
#include "ui/style.hpp"
#include "ui/styled_text.hpp"
#include "ui/window.hpp"

namespace velmoran::ui {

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

template <class E>
using MouseHandler = std::function<void(const E&, Window&, App&)>;
using ClickHandler = MouseHandler<MouseUp>;

// Builds the view a tooltip shows. Its text, when it has one, names the
// element for assistive technology when nothing visible does.
struct TooltipBuilder {
  std::function<AnyView(Window&, App&)> build;
  std::string text;

  TooltipBuilder() = default;
  template <class F>
    requires std::is_invocable_r_v<AnyView, F&, Window&, App&>
  TooltipBuilder(F f, std::string text = {})  // NOLINT: any view builder will do
      : build(std::move(f)), text(std::move(text)) {}
  [[nodiscard]] explicit operator bool() const { return bool(build); }
  AnyView operator()(Window& window, App& app) const { return build(window, app); }
};

inline constexpr Duration kTooltipDelay = std::chrono::milliseconds(500);
// How far a press must move before it drags.
inline constexpr float kDragThreshold = 2;

class Div : public Element, public Styled<Div> {
 public:
  Div() = default;
  Style& style() { return style_; }

  Div& id(ElementId id) {
    id_ = std::move(id);
    return *this;
  }
  // What assistive technology sees of it: a node of the access tree.
  Div& access(Access access) {
    access_ = std::move(access);
    return *this;
  }
  [[nodiscard]] const std::optional<Access>& access_given() const { return access_; }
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
  // Pointer handlers run in the bubble phase, while the pointer is over
  // the element, unless they say otherwise.
  // A press and release of the left button over it (needs an id).
  Div& on_click(ClickHandler handler);
  Div& on_mouse_down(MouseButton button, MouseHandler<MouseDown> handler);
  // Any button, in the capture phase: before the elements inside see it.
  Div& capture_any_mouse_down(MouseHandler<MouseDown> handler);
  Div& on_mouse_up(MouseButton button, MouseHandler<MouseUp> handler);
  // A release anywhere but over the element.
  Div& on_mouse_up_out(MouseButton button, MouseHandler<MouseUp> handler);
  // A press of any button anywhere but over the element, in the capture
  // phase: before what lies under the pointer sees it.
  Div& capture_any_mouse_down_out(MouseHandler<MouseDown> handler);
  // Every press of any button in the window, over the element or not (an
  // opaque layer above it included), in the capture phase.
  Div& capture_every_mouse_down(MouseHandler<MouseDown> handler);
  Div& on_mouse_move(MouseHandler<MouseMove> handler);
  // Every move, and every release of the button, in the window, over the
  // element or not (an opaque layer above it included), in the capture
  // phase: a drag goes on wherever the pointer takes it.
  Div& capture_every_mouse_move(MouseHandler<MouseMove> handler);
  Div& capture_every_mouse_up(MouseButton button, MouseHandler<MouseUp> handler);
  Div& on_scroll_wheel(MouseHandler<ScrollWheel> handler);
  // When the pointer comes over it (true) or leaves it (needs an id).
  Div& on_hover(std::function<void(bool, Window&, App&)> handler);

  // Words that bindings' predicates see on the focus path ("Velmoran menu").
  Div& key_context(std::string_view words);
  // A press on it gives this handle the focus; the focus path then runs through it.
  Div& track_focus(const FocusHandle& handle) {
    focus_ = handle;
    return *this;
  }
  // Runs for an action dispatched along a focus path through this element:
  // f(const A&, Window&, App&). In the bubble phase a handler takes the
  // action unless it calls window.propagate().
  template <ActionType A, class F>
  Div& on_action(F f) {
    return add_action<A>(DispatchPhase::Bubble, std::move(f));
  }
  template <ActionType A, class F>
  Div& capture_action(F f) {
    return add_action<A>(DispatchPhase::Capture, std::move(f));
  }

  // A drag source (needs an id): pressing and moving the pointer drags
  // value, and view(value, offset, window, app) gives the view drawn under
  // the pointer, where offset is the pointer's place in the element.
  template <class T, class F>
  Div& on_drag(T value, F view) {
    auto shared = std::make_shared<const T>(std::move(value));
    drag_source_ = DragSource{typeid(T), shared, [shared, view = std::move(view)](Point offset, Window& w, App& a) {
                                return AnyView(view(*shared, offset, w, a));
                              }};
    return *this;
  }
  // While a T is dragged, on every pointer move anywhere in the window:
  // f(const DragMoveEvent<T>&, Window&, App&).
  template <class T, class F>
  Div& on_drag_move(F f) {
    pointer_.push_back([f = std::move(f)](HitboxId, Bounds bounds, Window& window) {
      window.on_mouse_event<MouseMove>([f, bounds](const MouseMove& e, DispatchPhase phase, Window& w, App& a) {
        if (phase != DispatchPhase::Bubble) return;
        if (const T* value = w.active_drag<T>()) f(DragMoveEvent<T>{e.position, bounds, *value}, w, a);
      });
    });
    return *this;
  }
  // A T dropped on it: f(const T&, Window&, App&). The innermost target takes it.
  template <class T, class F>
  Div& on_drop(F f) {
    pointer_.push_back([f = std::move(f)](HitboxId hitbox, Bounds, Window& window) {
      window.on_mouse_event<MouseUp>([f, hitbox](const MouseUp& e, DispatchPhase phase, Window& w, App& a) {
        if (phase != DispatchPhase::Bubble || e.button != MouseButton::Left || !w.is_hovered(hitbox) ||
            !w.active_drag<T>())
          return;
        auto drag = w.take_drag();
        f(*static_cast<const T*>(drag->value.get()), w, a);
        w.stop_propagation();
      });
    });
    return *this;
  }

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
  // Receives its bounds once it is placed, every frame: also while a
  // scrolling container keeps it out of sight, undrawn.
  Div& on_bounds(std::function<void(Bounds, Window&, App&)> f) {
    bounds_listener_ = std::move(f);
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
  // The same, but for the wheel, which scrolls what lies beneath.
  Div& occlude_but_the_wheel() {
    occlude_ = wheel_through_ = true;
    return *this;
  }

  LayoutId request_layout(Window& window, App& app) override;
  void prepaint(Bounds bounds, Window& window, App& app) override;
  void paint(Bounds bounds, Window& window, App& app) override;
  void prepaint_hidden(Bounds bounds, Window& window, App& app) override;
  [[nodiscard]] const ElementId* id() const override { return id_ ? &*id_ : nullptr; }
  [[nodiscard]] std::string_view type_name() const override { return "Div"; }

 private:
  struct DragSource {
    std::type_index type;
    std::shared_ptr<const void> value;
    std::function<AnyView(Point, Window&, App&)> view;
  };
  // Registers a window listener each paint, given the element's hitbox and bounds.
  using PointerListener = std::function<void(HitboxId, Bounds, Window&)>;

  template <ActionType A, class F>
  Div& add_action(DispatchPhase phase, F f) {
    actions_.push_back({typeid(A), phase, [f = std::move(f)](const Action& a, Window& w, App& app) { f(*a.as<A>(), w, app); }});
    return *this;
  }
  // A listener for E in one phase, while the pointer is over the element
  // (or, with over false, is not; with none, wherever it is) and
  // wanted(event) holds.
  template <class E, class Wanted>
  static PointerListener listen(DispatchPhase phase, std::optional<bool> over, Wanted wanted,
                                MouseHandler<E> handler);
  [[nodiscard]] bool wants_hitbox() const;
  [[nodiscard]] bool scrolls() const {
    return style_.overflow_x == Overflow::Scroll || style_.overflow_y == Overflow::Scroll;
  }
  // Within its clip, scroll offset and text style (the style's own unless given).
  template <class F>
  void in_children_context(Bounds bounds, Window& window, F f, const TextStyleRefinement* text = nullptr);
  Style effective_style(Window& window) const;
  [[nodiscard]] AccessRecord access_record(Bounds bounds) const;
  [[nodiscard]] DispatchNode dispatch_node() const;
  [[nodiscard]] bool has_dispatch_node() const { return key_context_ || focus_ || !actions_.empty(); }
  // Whether a child of this scrolling element lies wholly outside what shows of it.
  [[nodiscard]] bool out_of_sight(const AnyElement& child, Window& window) const;
  void paint_listeners(Bounds bounds, Window& window);

  Style style_;
  std::optional<ElementId> id_;
  std::optional<Access> access_;
  std::vector<AnyElement> children_;
  std::vector<ClickHandler> click_;
  std::vector<PointerListener> pointer_;
  std::function<void(bool, Window&, App&)> hover_;
  std::optional<DragSource> drag_source_;
  std::optional<KeyContext> key_context_;
  std::optional<FocusHandle> focus_;
  std::vector<ActionListener> actions_;
  std::optional<ScrollHandle> scroll_;
  TooltipBuilder tooltip_;
  std::function<void(const std::vector<Bounds>&, Window&, App&)> children_prepainted_;
  std::function<void(Bounds, Window&, App&)> bounds_listener_;
  std::optional<WindowControlArea> control_area_;
  bool occlude_ = false;
  bool wheel_through_ = false;
  // Found in prepaint, used in paint.
  std::optional<HitboxId> hitbox_;
  std::optional<HitboxId> group_hitbox_;
  std::shared_ptr<void> interaction_;
};

inline Div div() { return Div(); }

}  // namespace velmoran::ui
