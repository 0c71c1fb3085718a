/*
 * Collects style, handlers and children through chained setters, then takes them through layout,
 * prepaint and paint, in that order. Prepaint registers the hitbox, key dispatch, accessibility
 * record and scroll extent; paint needs that hitbox to pick the hover styles and to attach mouse
 * listeners. What must outlast one frame sits in a shared Interaction, kept by the window under
 * the element's id and captured by the listeners. Clicks, hover callbacks, drags and tooltips
 * therefore need an id, while plain pointer listeners do not. Children scrolled out of sight take
 * a shorter prepaint that gives them no hitbox.
 */
#include "ui/div.hpp"

#include "ui/anchored.hpp"
#include "ui/view.hpp"
#include "ui/window.hpp"

namespace velmoran::ui {

namespace {

// What a Div remembers across frames under its id.
struct Interaction {
  // Set by a left press over the element and taken back by the release, or by a drag that starts
  // in between.
  bool pressed = false;
  // The last value told to the on_hover handler, so that it runs only on a change.
  bool hovered = false;
  std::optional<Point> drag_from;  // where a press that may become a drag began
  // Used when the element scrolls and was given no handle of its own.
  ScrollHandle scroll;
  // Set by the first move over the element; while set, later moves do not start the delay again.
  std::optional<TimePoint> tooltip_since;
  bool tooltip_visible = false;
  Point tooltip_at;
  Timer tooltip_timer;
};

}  // namespace

// Handlers add up and run in the order they were added.
Div& Div::on_click(ClickHandler handler) {
  click_.push_back(std::move(handler));
  return *this;
}

// Builds a function that paint calls with the frame's hitbox to register the real listener. `over`
// has three states: true wants the pointer on the element, false wants it elsewhere, and nullopt
// does not ask. Everything is captured by copy, because the listener runs after this call has
// returned and must not point into the Div.
template <class E, class Wanted>
Div::PointerListener Div::listen(DispatchPhase phase, std::optional<bool> over, Wanted wanted,
                                 MouseHandler<E> handler) {
  return [=](HitboxId hitbox, Bounds, Window& window) {
    window.on_mouse_event<E>([=](const E& e, DispatchPhase p, Window& w, App& a) {
      if (p == phase && (!over || w.is_hovered(hitbox) == *over) && wanted(e)) handler(e, w, a);
    });
  };
}

namespace {

// Generic, so that one predicate serves both press and release events.
auto button_is(MouseButton button) {
  return [button](const auto& e) { return e.button == button; };
}
constexpr auto kAny = [](const auto&) { return true; };

}  // namespace

Div& Div::on_mouse_down(MouseButton button, MouseHandler<MouseDown> handler) {
  pointer_.push_back(listen(DispatchPhase::Bubble, true, button_is(button), std::move(handler)));
  return *this;
}

Div& Div::capture_any_mouse_down(MouseHandler<MouseDown> handler) {
  pointer_.push_back(listen(DispatchPhase::Capture, true, kAny, std::move(handler)));
  return *this;
}

Div& Div::on_mouse_up(MouseButton button, MouseHandler<MouseUp> handler) {
  pointer_.push_back(listen(DispatchPhase::Bubble, true, button_is(button), std::move(handler)));
  return *this;
}

// Listens in the capture phase, as the pointer is over something else whose bubble handlers could
// stop the event first.
Div& Div::on_mouse_up_out(MouseButton button, MouseHandler<MouseUp> handler) {
  pointer_.push_back(listen(DispatchPhase::Capture, false, button_is(button), std::move(handler)));
  return *this;
}

Div& Div::capture_any_mouse_down_out(MouseHandler<MouseDown> handler) {
  pointer_.push_back(listen(DispatchPhase::Capture, false, kAny, std::move(handler)));
  return *this;
}

Div& Div::capture_every_mouse_down(MouseHandler<MouseDown> handler) {
  pointer_.push_back(listen(DispatchPhase::Capture, std::nullopt, kAny, std::move(handler)));
  return *this;
}

Div& Div::on_mouse_move(MouseHandler<MouseMove> handler) {
  pointer_.push_back(listen(DispatchPhase::Bubble, true, kAny, std::move(handler)));
  return *this;
}

Div& Div::capture_every_mouse_move(MouseHandler<MouseMove> handler) {
  pointer_.push_back(listen(DispatchPhase::Capture, std::nullopt, kAny, std::move(handler)));
  return *this;
}

Div& Div::capture_every_mouse_up(MouseButton button, MouseHandler<MouseUp> handler) {
  pointer_.push_back(listen(DispatchPhase::Capture, std::nullopt, button_is(button), std::move(handler)));
  return *this;
}

Div& Div::on_scroll_wheel(MouseHandler<ScrollWheel> handler) {
  pointer_.push_back(listen(DispatchPhase::Bubble, true, kAny, std::move(handler)));
  return *this;
}

// Holds a single handler: a second call replaces the first.
Div& Div::on_hover(std::function<void(bool, Window&, App&)> handler) {
  hover_ = std::move(handler);
  return *this;
}

// Splits on spaces and tabs and adds to the words of earlier calls. A blank string adds no word
// but still creates the context.
Div& Div::key_context(std::string_view words) {
  if (!key_context_) key_context_.emplace();
  for (std::size_t at = 0; (at = words.find_first_not_of(" \t", at)) != std::string_view::npos;) {
    // The last word has no separator after it, so npos is cut to the length: in "list menu" the
    // words end at 4 and 9, and the search from 9 finds nothing more and ends the loop.
    const std::size_t end = std::min(words.find_first_of(" \t", at), words.size());
    key_context_->add(std::string(words.substr(at, end - at)));
    at = end;
  }
  return *this;
}

Div& Div::tooltip(TooltipBuilder builder) {
  tooltip_ = std::move(builder);
  return *this;
}

// Must name every feature that reads hitbox_. paint_listeners returns at once without one, so a
// feature left out here would get no events.
bool Div::wants_hitbox() const {
  return occlude_ || !click_.empty() || !pointer_.empty() || hover_ || drag_source_ || focus_ || tooltip_ ||
         control_area_ || style_.hover || style_.cursor || style_.group || scrolls() || scroll_;
}

LayoutId Div::request_layout(Window& window, App& app) {
  std::vector<LayoutId> ids;
  ids.reserve(children_.size());
  // The children are measured inside this element's text style, so that they inherit it.
  window.with_text_style(style_.text, [&] {
    for (auto& c : children_) ids.push_back(c.request_layout(window, app));
  });
  return window.request_layout(style_, ids);
}

// Runs f as the children see the world: clipped, then shifted by the scroll, then in the text
// style. The clip comes outside the shift, since it belongs to the box and must not move with the
// content. `text` replaces the base text style when given.
template <class F>
void Div::in_children_context(Bounds bounds, Window& window, F f, const TextStyleRefinement* text) {
  const TextStyleRefinement& refinement = text ? *text : style_.text;
  auto with_scroll = [&] {
    if (scroll_) {
      Point o = scroll_->offset();
      // Negated: scrolled down by 30, the children move up by 30.
      window.with_element_offset({-o.x, -o.y}, [&] { window.with_text_style(refinement, f); });
    } else {
      window.with_text_style(refinement, f);
    }
  };
  // One axis that is not Visible is enough to clip both.
  if (style_.overflow_x != Overflow::Visible || style_.overflow_y != Overflow::Visible) {
    // Children are clipped to the padding box, inside the border.
    window.with_content_mask(inside_border(bounds, style_.border_widths),
                             inside_border(style_.corner_radii, bounds.size, style_.border_widths), with_scroll);
  } else {
    with_scroll();
  }
}

// Dereferences access_, so callers check that it is set.
AccessRecord Div::access_record(Bounds bounds) const {
  AccessRecord record;
  record.access = *access_;
  record.id = id_ ? id_->text() : std::string();
  record.tooltip = tooltip_.text;
  record.focus = focus_ ? std::optional(focus_->id()) : std::nullopt;
  record.bounds = bounds;
  return record;
}

DispatchNode Div::dispatch_node() const {
  return DispatchNode{key_context_, focus_ ? std::optional(focus_->id()) : std::nullopt, actions_};
}

bool Div::out_of_sight(const AnyElement& child, Window& window) const {
  const Bounds b = window.layout_bounds(child.layout_id());
  const Bounds m = window.content_mask();
  // Edges count as in sight: with the mask's top at 100, a child ending at 100 is drawn and one
  // ending at 99 is not.
  if (b.bottom() >= m.top() && b.top() <= m.bottom() && b.right() >= m.left() && b.left() <= m.right()) return false;
  // What holds the keyboard focus stays drawn wherever it is scrolled: its
  // input and its keys are served from what is drawn. Last frame's focused
  // element is found by its id path; a child without an id that it may lie
  // in stays too.
  if (const GlobalElementId* focused = window.focused_element_path()) {
    const auto& here = window.element_id_path().path;
    // The focused path must be strictly longer than ours and begin with it, which also makes the
    // index here.size() valid. With our path a/b and the focus at a/b/c/d, the child named c stays
    // drawn.
    if (focused->path.size() > here.size() && std::equal(here.begin(), here.end(), focused->path.begin())) {
      const ElementId* id = child.id();
      if (!id || focused->path[here.size()] == *id) return false;
    }
  }
  return true;
}

// The prepaint of a child out of sight. It keeps state, focus, keys and accessibility going but
// inserts no hitbox, so the element gets no mouse listeners, and all its children are treated as
// hidden too.
void Div::prepaint_hidden(Bounds bounds, Window& window, App& app) {
  window.with_element_id(id(), [&] {
    auto body = [&] {
      // A scroll position of its own lives in its state, which must last.
      if (id_ && scrolls() && !scroll_) {
        auto& shared = window.element_state<std::shared_ptr<Interaction>>(
            ElementId("interaction"), [] { return std::make_shared<Interaction>(); });
        // Held here as well, so that the state is shared with the window's copy and not
        // duplicated.
        interaction_ = shared;
        scroll_ = shared->scroll;
      }
      // Focused just now while out of sight: drawn from the next frame on.
      if (focus_ && focus_->is_focused(window)) window.note_focused_element();
      if (bounds_listener_) bounds_listener_(bounds, window, app);
      auto children = [&] {
        for (auto& c : children_) c.prepaint_hidden(window, app);
      };
      if (scroll_) {
        const Point o = scroll_->offset();
        window.with_element_offset({-o.x, -o.y}, children);
      } else {
        children();
      }
    };
    // Keys, actions and assistive technology still reach it.
    auto within_access = [&] {
      if (access_) window.with_access(access_record(bounds), body);
      else body();
    };
    // Nested as in prepaint, dispatch node outside the access record, so the tree has the same
    // shape whether or not the element is in sight.
    if (has_dispatch_node()) window.with_dispatch_node(dispatch_node(), within_access);
    else within_access();
  });
}

void Div::prepaint(Bounds bounds, Window& window, App& app) {
  auto within_node = [&](auto f) {
    if (!has_dispatch_node()) return f();
    window.with_dispatch_node(dispatch_node(), f);
  };
  auto within_access = [&](auto f) {
    if (!access_) return f();
    window.with_access(access_record(bounds), f);
  };
  // Fully transparent, with no hover to show it: assistive technology is told it is not shown.
  auto within_sight = [&](auto f) {
    // An opacity that is not set compares unequal to 0, so such an element counts as shown.
    if (style_.opacity != 0.f || style_.hover || style_.group_hover) return f();
    window.with_unseen(f);
  };
  // The id comes outermost, because the state lookup inside depends on the id path. Dispatch and
  // access enclose the children's prepaint, so theirs are registered within ours.
  window.with_element_id(id(), [&] { within_sight([&] { within_node([&] { within_access([&] {
    Interaction* state = nullptr;
    if (id_) {
      auto& shared = window.element_state<std::shared_ptr<Interaction>>(
          ElementId("interaction"), [] { return std::make_shared<Interaction>(); });
      state = shared.get();
      interaction_ = shared;
      // A handle given by the caller wins over the remembered one.
      if (scrolls() && !scroll_) scroll_ = shared->scroll;
    }
    if (wants_hitbox()) {
      const bool pressable = !click_.empty() || !pointer_.empty() || drag_source_ || focus_;
      hitbox_ = window.insert_hitbox(bounds, occlude_, wheel_through_, pressable);
      if (style_.cursor) window.set_cursor_style(*style_.cursor, *hitbox_);
      if (control_area_) window.insert_window_control_area(*control_area_, *hitbox_);
    }
    // Looked up before this element pushes its own group below, so it finds an enclosing group and
    // not itself.
    if (style_.group_hover) group_hitbox_ = window.group_hitbox(style_.group_hover->first);
    if (scroll_) {
      // Content extent: the children's far edges relative to this box.
      float right = 0, bottom = 0;
      for (auto& c : children_) {
        Bounds b = window.layout_bounds(c.layout_id());
        right = std::max(right, b.right() - bounds.left());
        bottom = std::max(bottom, b.bottom() - bounds.top());
      }
      // Only pixel padding is added: a child ending at 300 with 8 px of right padding gives a
      // content width of 308.
      const float pad_r = style_.padding.right.kind == Length::Kind::Px ? style_.padding.right.value : 0;
      const float pad_b = style_.padding.bottom.kind == Length::Kind::Px ? style_.padding.bottom.value : 0;
      auto& s = *scroll_->state_;
      s.content = {right + pad_r, bottom + pad_b};
      s.viewport = bounds;
      // Content and viewport are stored first, then the old offset is pulled into the new range:
      // 300 becomes 150 if the content shrank so that 150 is the most. This comes before the
      // children are placed, as their shift reads the offset.
      Point max = scroll_->max_offset();
      s.offset = {std::clamp(s.offset.x, 0.f, max.x), std::clamp(s.offset.y, 0.f, max.y)};
    }
    // The condition is the same as at the pop below; the two must stay paired.
    if (style_.group && hitbox_) window.push_group(*style_.group, *hitbox_);
    if (focus_ && focus_->is_focused(window)) window.note_focused_element();
    if (bounds_listener_) bounds_listener_(bounds, window, app);
    in_children_context(bounds, window, [&] {
      // A scrolling element draws only the children in sight.
      const bool culls = scrolls();
      for (auto& c : children_) {
        if (culls && out_of_sight(c, window)) c.prepaint_hidden(window, app);
        else c.prepaint(window, app);
      }
    });
    if (style_.group && hitbox_) window.pop_group();
    if (children_prepainted_) {
      std::vector<Bounds> placed;
      placed.reserve(children_.size());
      // Includes the children that were prepainted hidden, so the indices match children_.
      for (const auto& c : children_) placed.push_back(c.bounds());
      children_prepainted_(placed, window, app);
    }
    // Built anew in each prepaint while visible, and placed 18 below the pointer: a hover noted at
    // (100, 50) puts it at (100, 68).
    if (state && tooltip_ && state->tooltip_visible) {
      AnyElement tip = anchored().position(state->tooltip_at + Point{0, 18}).child(tooltip_(window, app));
      window.defer_draw(std::move(tip), {}, 1000, false);
    }
  }); }); }); });
}

// Applies refinements to a copy, later ones winning: hover, then pressed, then group hover. Needs
// the hitboxes from this frame's prepaint; without them the base style is returned.
Style Div::effective_style(Window& window) const {
  Style s = style_;
  if (s.hover && hitbox_ && window.is_hovered(*hitbox_)) s.hover(s);
  if (s.active && hitbox_ && interaction_ && static_cast<const Interaction*>(interaction_.get())->pressed &&
      window.is_hovered(*hitbox_))
    s.active(s);
  if (s.group_hover && group_hitbox_ && window.is_hovered(*group_hitbox_)) s.group_hover->second(s);
  return s;
}

// Paints back to front: shadows, then background and border as one quad, then the children on top.
void Div::paint(Bounds bounds, Window& window, App& app) {
  const Style s = effective_style(window);
  auto body = [&] {
    if (!s.box_shadows.empty()) window.paint_shadows(bounds, s.corner_radii, s.box_shadows);
    const auto& bw = s.border_widths;
    // One side with a width is enough, but a transparent colour draws no border at all.
    bool border = (bw.top > 0 || bw.right > 0 || bw.bottom > 0 || bw.left > 0) && !s.border_color.transparent();
    if (s.background || border) window.paint_quad({bounds, s.corner_radii, s.background, s.border_widths, s.border_color});
    // Before the children's: capture reaches this element first, bubble last.
    paint_listeners(bounds, window);
    // Children paint in the hovered text style, which they were not laid out in.
    in_children_context(
        bounds, window, [&] {
          for (auto& c : children_) c.paint(window, app);
        },
        &s.text);
  };
  // Uses the effective style, so a hover can raise the opacity. At 0 the body still runs, and its
  // listeners are still registered.
  if (s.opacity && *s.opacity < 1) {
    window.with_opacity(*s.opacity, body);
  } else {
    body();
  }
}

void Div::paint_listeners(Bounds bounds, Window& window) {
  if (!hitbox_) return;
  const HitboxId hitbox = *hitbox_;
  // Null without an id; each block that needs remembered state checks for that.
  auto interaction = std::static_pointer_cast<Interaction>(interaction_);
  if (!click_.empty() && interaction) {
    // Without an active style a press changes nothing visible, so no redraw is asked for.
    const bool pressed_look = bool(style_.active);
    window.on_mouse_event<MouseDown>([hitbox, interaction, pressed_look](const MouseDown& e, DispatchPhase phase,
                                                                         Window& w, App&) {
      // Each press starts unpressed: a press whose release went no further
      // than an element inside leaves no mark for a later release.
      if (phase == DispatchPhase::Capture) interaction->pressed = false;
      if (phase == DispatchPhase::Bubble && e.button == MouseButton::Left && w.is_hovered(hitbox)) {
        interaction->pressed = true;
        if (pressed_look) w.refresh_all_views();
      }
    });
    window.on_mouse_event<MouseUp>([hitbox, interaction, pressed_look, handlers = click_](
                                       const MouseUp& e, DispatchPhase phase, Window& w, App& a) {
      if (phase != DispatchPhase::Bubble || e.button != MouseButton::Left) return;
      // Cleared before the hover check, so a press inside and a release outside is no click and
      // leaves nothing behind.
      bool was_pressed = std::exchange(interaction->pressed, false);
      if (was_pressed && pressed_look) w.refresh_all_views();
      if (!was_pressed || !w.is_hovered(hitbox)) return;
      for (const auto& h : handlers) h(e, w, a);
    });
  }
  for (const auto& add : pointer_) add(hitbox, bounds, window);
  if (focus_) {
    // Takes a press of any button. Preventing the default is the mark that tells the elements
    // around this one that the focus is taken.
    window.on_mouse_event<MouseDown>([hitbox, focus = *focus_](const MouseDown&, DispatchPhase phase, Window& w, App&) {
      // The innermost focusable element under the pointer takes the focus.
      if (phase != DispatchPhase::Bubble || !w.is_hovered(hitbox) || w.default_prevented()) return;
      w.focus(focus);
      w.prevent_default();
    });
  }
  if (hover_ && interaction) {
    auto track = [interaction, handler = hover_](bool over, Window& w, App& a) {
      // Stores the new value before calling the handler, so the handler runs once for each entry
      // and each exit.
      if (std::exchange(interaction->hovered, over) != over) handler(over, w, a);
    };
    window.on_mouse_event<MouseMove>([hitbox, track](const MouseMove&, DispatchPhase phase, Window& w, App& a) {
      if (phase == DispatchPhase::Capture) track(w.is_hovered(hitbox), w, a);
    });
    // Leaving the window counts as leaving the element.
    window.on_mouse_event<MouseExited>([track](const MouseExited&, DispatchPhase phase, Window& w, App& a) {
      if (phase == DispatchPhase::Capture) track(false, w, a);
    });
  }
  if (drag_source_ && interaction) {
    window.on_mouse_event<MouseDown>([hitbox, interaction](const MouseDown& e, DispatchPhase phase, Window& w, App&) {
      if (phase == DispatchPhase::Bubble && e.button == MouseButton::Left && w.is_hovered(hitbox))
        interaction->drag_from = e.position;
    });
    window.on_mouse_event<MouseMove>([interaction, bounds, source = *drag_source_](const MouseMove& e, DispatchPhase phase,
                                                                                   Window& w, App& a) {
      if (phase != DispatchPhase::Bubble || !interaction->drag_from) return;
      // The left button is no longer held, so the release was missed, or another drag is already
      // running: forget the press.
      if (e.pressed != MouseButton::Left || w.has_active_drag()) {
        interaction->drag_from.reset();
        return;
      }
      const Point moved = e.position - *interaction->drag_from;
      // Measured on each axis by itself; the drag starts once either one reaches the threshold.
      if (std::abs(moved.x) < kDragThreshold && std::abs(moved.y) < kDragThreshold) return;
      // Where in the element it was grabbed: a press at (110, 60) on a box at (100, 50) gives (10,
      // 10).
      const Point offset = *interaction->drag_from - bounds.origin;
      interaction->drag_from.reset();
      interaction->pressed = false;  // a drag is no click
      w.start_drag(AnyDrag{source.type, source.value, source.view(offset, w, a), offset});
    });
    window.on_mouse_event<MouseUp>([interaction](const MouseUp&, DispatchPhase phase, Window&, App&) {
      // In the capture phase, without a hover test, so a release elsewhere also ends the wait for
      // a drag.
      if (phase == DispatchPhase::Capture) interaction->drag_from.reset();
    });
  }
  if (scroll_) {
    ScrollHandle scroll = *scroll_;
    const float line = window.text_style().resolved_line_height();
    window.on_mouse_event<ScrollWheel>([hitbox, scroll, line](const ScrollWheel& e, DispatchPhase phase, Window& w, App&) {
      if (phase != DispatchPhase::Bubble || !w.is_wheel_hovered(hitbox)) return;
      Point max = scroll.max_offset();
      Point before = scroll.offset();
      const Point d = e.delta.pixels(line);
      // A wheel turned down has a negative delta, so subtracting it moves the offset forward: 0
      // with a delta of -31 gives 31.
      Point after{std::clamp(before.x - d.x, 0.f, max.x), std::clamp(before.y - d.y, 0.f, max.y)};
      // At the end of its range the event is not stopped, so a scrolling element around this one
      // can take it.
      if (after == before) return;
      scroll.set_offset(after);
      w.stop_propagation();
      w.refresh_all_views();
    });
  }
  if (tooltip_ && interaction) {
    window.on_mouse_event<MouseMove>([hitbox, interaction](const MouseMove& e, DispatchPhase phase, Window& w, App& a) {
      if (phase != DispatchPhase::Bubble) return;
      if (!w.is_hovered(hitbox)) {
        bool was_visible = interaction->tooltip_visible;
        interaction->tooltip_since.reset();
        interaction->tooltip_visible = false;
        interaction->tooltip_timer = Timer();
        if (was_visible) w.refresh_all_views();
        return;
      }
      // The delay and the position are those of the first move over the element; moving on inside
      // it changes neither.
      if (interaction->tooltip_since) return;
      interaction->tooltip_since = a.now();
      interaction->tooltip_at = e.position;
      WindowHandle handle = w.handle();
      // Weak, because the state owns the timer: a strong pointer in the timer's callback would let
      // the two keep each other alive.
      std::weak_ptr<Interaction> weak = interaction;
      interaction->tooltip_timer = a.foreground().timer(kTooltipDelay).then(a.foreground(), [weak, handle, &a] {
        auto state = weak.lock();
        if (!state) return;
        state->tooltip_visible = true;
        (void)a.update_window(handle, [](Window& win, App&) { win.refresh_all_views(); });
      });
    });
  }
}

}  // namespace velmoran::ui
