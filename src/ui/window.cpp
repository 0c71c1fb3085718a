/*
 * Runs one window's frame loop and routes its input. draw() takes the element tree through layout,
 * prepaint and paint, filling next_, presents the scene and swaps next_ into previous_. Input,
 * focus, accessibility and inspection then work from previous_, the last finished frame, since
 * next_ is only partly filled while drawing. A cached view whose data did not change has its slice
 * of previous_ copied into next_ with its indices shifted. refresh() gathers requests into one
 * platform frame, and requests made while drawing are picked up at the end of draw().
 */
#include "ui/window.hpp"

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <climits>
#include <sstream>

#include "ui/image.hpp"
#include "ui/scene_painter.hpp"
#include "ui/text/line_layout_cache.hpp"
#include "ui/text/paint.hpp"
#include "ui/view.hpp"

namespace velmoran::ui {

// Folds one path element into a running hash, so a path can be hashed step by step. A missing
// index counts as -1 and therefore hashes like an explicit -1; that is a mere collision, which
// equality has to settle.
std::size_t GlobalElementIdHash::extend(std::size_t h, const ElementId& id) noexcept {
  h = (h ^ std::hash<std::string>{}(id.name)) * 1099511628211ull;
  return (h ^ std::hash<std::int64_t>{}(id.index.value_or(-1))) * 1099511628211ull;
}

std::size_t GlobalElementIdHash::operator()(const GlobalElementId& id) const noexcept {
  std::size_t h = kSeed;
  for (const auto& e : id.path) h = extend(h, e);
  return h;
}

// Called on next_ before a frame is filled and again after the swap. A container added to Frame
// must be cleared here too, or entries from two frames ago would come back with the swap.
void Window::Frame::clear() {
  scene.clear();
  hitboxes.clear();
  listeners.clear();
  records.clear();
  cursors.clear();
  areas.clear();
  nodes.clear();
  access.clear();
  inputs.clear();
  views.clear();
}

// The input method's partner: whichever registered input has the focus.
class Window::InputBridge final : public InputHandler {
 public:
  // The platform window keeps one pointer to this bridge for the window's whole life, while the
  // real handlers are registered anew with each frame. So each call looks up the focused handler
  // again instead of storing it. With no focused input, queries answer with an empty value and
  // edits do nothing.
  explicit InputBridge(Window& window) : window_(window) {}

  std::optional<Utf16Selection> selected_text_range() override {
    auto* h = window_.focused_input_handler();
    return h ? h->selected_text_range() : std::nullopt;
  }
  std::optional<Utf16Range> marked_text_range() override {
    auto* h = window_.focused_input_handler();
    return h ? h->marked_text_range() : std::nullopt;
  }
  std::optional<std::string> text_for_range(Utf16Range range, std::optional<Utf16Range>& adjusted) override {
    auto* h = window_.focused_input_handler();
    return h ? h->text_for_range(range, adjusted) : std::nullopt;
  }
  void replace_text_in_range(std::optional<Utf16Range> range, std::string_view text) override {
    if (auto* h = window_.focused_input_handler()) h->replace_text_in_range(range, text);
  }
  void replace_and_mark_text_in_range(std::optional<Utf16Range> range, std::string_view text,
                                      std::optional<Utf16Range> selected) override {
    if (auto* h = window_.focused_input_handler()) h->replace_and_mark_text_in_range(range, text, selected);
  }
  void unmark_text() override {
    if (auto* h = window_.focused_input_handler()) h->unmark_text();
  }
  void select_range(Utf16Range range) override {
    if (auto* h = window_.focused_input_handler()) h->select_range(range);
  }
  std::optional<Bounds> bounds_for_range(Utf16Range range) override {
    auto* h = window_.focused_input_handler();
    return h ? h->bounds_for_range(range) : std::nullopt;
  }
  std::optional<std::size_t> character_index_for_point(Point point) override {
    auto* h = window_.focused_input_handler();
    return h ? h->character_index_for_point(point) : std::nullopt;
  }
  InputHints input_hints() override {
    auto* h = window_.focused_input_handler();
    return h ? h->input_hints() : InputHints{};
  }

 private:
  Window& window_;
};

Window::Window(App& app, WindowHandle handle, std::unique_ptr<PlatformWindow> platform_window,
               std::function<AnyView(Window&, App&)> build_root)
    : app_(app),
      handle_(handle),
      platform_window_(std::move(platform_window)),
      build_root_(std::move(build_root)),
      line_layouts_(std::make_unique<text::LineLayoutCache>(app.text_system())),
      input_bridge_(std::make_unique<InputBridge>(*this)) {
  // The platform window holds a raw pointer here, which the destructor takes back before the
  // bridge is destroyed.
  platform_window_->set_input_handler(input_bridge_.get());
  // The callbacks outlive no check of their own: each tests this token first, because the platform
  // window may call them while the Window is being torn down. Capturing the weak pointer does not
  // keep the token alive.
  std::weak_ptr<bool> alive = alive_;
  platform_window_->on_frame = [this, alive] {
    if (alive.expired()) return;
    // Nothing changed since the last frame: show it again.
    if (dirty_) draw();
    else platform_window_->present(previous_.scene, Damage{});
  };
  platform_window_->on_input = [this, alive](const PlatformInput& input) {
    if (!alive.expired()) dispatch_input(input);
  };
  platform_window_->on_bounds_changed = [this, alive] {
    if (alive.expired()) return;
    // The flag makes can_reuse_view() refuse all views for the next frame, so output recorded for
    // the old bounds is not copied.
    refresh_all_ = true;
    refresh();
    // Looped over as a copy, since an observer may subscribe or unsubscribe while it runs and that
    // would change the list under the loop. An observer removed during the round is still called
    // in that round.
    auto observers = bounds_observers_;
    for (auto& o : observers) o.fn(*this, app_);
  };
  platform_window_->on_state_changed = [this, alive] {
    if (alive.expired()) return;
    auto observers = state_observers_;
    for (auto& o : observers) o.fn(*this, app_);
  };
  platform_window_->on_closed = [&app, handle, alive] {
    if (!alive.expired()) app.close_window(handle);
  };
  platform_window_->on_access_wanted = [this, alive] {
    if (!alive.expired()) (void)access_tree();
  };
  platform_window_->on_active_changed = [this, alive] {
    if (alive.expired()) return;
    refresh_all_views();
    auto observers = activation_observers_;
    for (auto& o : observers) o.fn(*this, app_);
  };
  refresh();
}

Window::~Window() {
  // The order matters. Dropping the token first turns the platform callbacks and outstanding
  // subscriptions into no-ops. Deferred elements and the root view are then released while the
  // window's other members still exist, as members are destroyed only after this body.
  alive_.reset();
  platform_window_->set_input_handler(nullptr);
  deferred_.clear();
  root_.reset();
}

// Marks the window dirty before the early return, so a call during a frame is not lost: draw()
// sees the flag at its end and asks again. frame_requested_ keeps several calls between two frames
// down to a single platform request.
void Window::refresh() {
  dirty_ = true;
  if (in_frame_ || frame_requested_) return;
  frame_requested_ = true;
  platform_window_->request_frame();
}

void Window::on_next_frame(std::function<void(Window&, App&)> f) {
  next_frame_callbacks_.push_back(std::move(f));
  refresh();
}

// During a frame this only raises a flag, which draw() reads when it finishes. Outside one,
// refresh() does the work, as draw() lowers the flag again at its start.
void Window::request_animation_frame() {
  animation_frame_ = true;
  if (!in_frame_) refresh();
}

// Captures the handle and not this, because the window may be gone by the time the app runs the
// deferred call.
void Window::defer(std::function<void(Window&, App&)> f) {
  WindowHandle handle = handle_;
  app_.defer([handle, f = std::move(f)](App& app) mutable {
    // A window closed meanwhile skips the update: "window not found".
    (void)app.update_window(handle, f);
  });
}

void Window::set_title(std::string_view title) {
  // A view may set it while it renders: only a new title asks for a frame.
  if (platform_window_->title() == title) return;
  platform_window_->set_title(title);
  refresh();  // the access tree's window is named by it
}

void Window::set_rem_size(float rem) {
  if (rem == rem_size_) return;
  rem_size_ = rem;
  refresh_all_ = true;
}

// appearance_ keeps what was asked for, while the platform is told Opaque when no compositor runs.
// A translucent request without a compositor thus reaches the platform as Opaque, yet
// is_translucent() can turn true later without a new request.
void Window::set_background_appearance(WindowBackgroundAppearance appearance) {
  appearance_ = appearance;
  damage_.forget();
  platform_window_->set_background_appearance(is_translucent() ? appearance : WindowBackgroundAppearance::Opaque);
  refresh();
}

bool Window::is_translucent() const {
  return appearance_ != WindowBackgroundAppearance::Opaque && app_.platform().compositor_running();
}

std::vector<Display> Window::displays() const { return app_.platform().displays(); }

std::optional<Display> Window::primary_display() const {
  for (const auto& d : displays()) {
    if (d.primary) return d;
  }
  return std::nullopt;
}

Subscription Window::add_observer(std::vector<Observer>& list, std::function<void(Window&, App&)> f) {
  // The three observer lists share one counter, so a key is unique in the window. The subscription
  // refers to the list by reference, which is a member of the window; the token check keeps it
  // from touching the list once the window is gone.
  std::uint64_t key = next_observer_++;
  list.push_back({key, std::move(f)});
  std::weak_ptr<bool> alive = alive_;
  return Subscription([alive, &list, key] {
    if (alive.expired()) return;
    std::erase_if(list, [key](const Observer& o) { return o.key == key; });
  });
}

Subscription Window::observe_bounds(std::function<void(Window&, App&)> f) {
  return add_observer(bounds_observers_, std::move(f));
}

Subscription Window::observe_state(std::function<void(Window&, App&)> f) {
  return add_observer(state_observers_, std::move(f));
}

Subscription Window::observe_window_activation(std::function<void(Window&, App&)> f) {
  return add_observer(activation_observers_, std::move(f));
}

void Window::set_animations_enabled(bool on) {
  if (on == animations_enabled_) return;
  animations_enabled_ = on;
  if (!in_frame_) refresh_all_views();
}

void Window::entity_notified(EntityId id) {
  // Collected until the end of the next draw(), where can_reuse_view() compares them with what
  // each cached view read.
  notified_.insert(id);
  // Anything drawn last frame may depend on it; only cached views can skip.
  refresh();
}

void Window::drop_image(const std::shared_ptr<const RenderImage>& image) {
  if (image) app_.image_cache().remove_image(image->id());
}

// ---- the frame ----

void Window::draw() {
  // While this is set, refresh() only marks the window dirty. The request flags are lowered before
  // any callback or element runs, so whatever they request from here on counts for the following
  // frame.
  in_frame_ = true;
  dirty_ = false;
  frame_requested_ = false;
  animation_frame_ = false;
  frame_time_ = app_.now();
  journal_->record(FrameEvent::Kind::DrawBegin, app_.now());
  app_.batch([&] {
    // Moved out before running, so a callback that calls on_next_frame() again is queued for the
    // next frame and does not extend this loop.
    auto callbacks = std::move(next_frame_callbacks_);
    next_frame_callbacks_.clear();
    for (auto& f : callbacks) f(*this, app_);

    next_.clear();
    layout_.clear();
    layout_.set_rem_size(rem_size_);
    const Size viewport = viewport_size();
    // Each of these stacks starts with one base entry, so reading the top works before an element
    // has pushed anything: the whole viewport as mask, no offset, the default text style.
    masks_ = {Bounds{{}, viewport}};
    offsets_ = {Point{}};
    text_styles_ = {TextStyle{}};
    id_path_.clear();
    focused_path_next_.reset();
    dispatch_stack_.clear();
    access_stack_.clear();
    depth_ = 0;
    {
      // The inner block closes before arena_.reset(), so root and layers are destroyed first. An
      // element kept beyond this block would outlive the arena's frame.
      FrameArena::Scope arena_scope(arena_);
      journal_->record(FrameEvent::Kind::RenderBegin, app_.now());
      phase_ = Phase::Layout;
      // The root view is built once, on the first frame, and kept; only the element made from it
      // is new each time.
      if (!root_) root_ = std::make_unique<AnyView>(build_root_(*this, app_));
      AnyElement root = AnyView(*root_).into_element();
      LayoutId root_layout = root.request_layout(*this, app_);
      journal_->record(FrameEvent::Kind::RenderEnd, app_.now());
      journal_->record(FrameEvent::Kind::LayoutBegin, app_.now());
      layout_.compute_layout(root_layout, viewport);
      journal_->record(FrameEvent::Kind::LayoutEnd, app_.now());

      phase_ = Phase::Prepaint;
      root.prepaint(*this, app_);
      // What is dragged follows the pointer, above everything.
      if (drag_) defer_draw(AnyElement(AnyView(drag_->view)), mouse_ - drag_->cursor_offset, INT_MAX, false);
      // Deferred draws may defer more; each runs once, lowest priority first.
      std::vector<DeferredDraw> layers;
      while (!deferred_.empty()) {
        // The batch is moved out because prepainting a layer may call defer_draw() and grow
        // deferred_ during the loop. Such additions form the next batch, and the outer loop ends
        // when a batch adds none.
        auto batch = std::move(deferred_);
        deferred_.clear();
        std::stable_sort(batch.begin(), batch.end(),
                         [](const DeferredDraw& a, const DeferredDraw& b) { return a.priority < b.priority; });
        for (auto& d : batch) {
          // A layer is drawn away from where it was deferred, so it starts from the full viewport
          // instead of the clip of its origin, but with the text style saved by defer_draw().
          masks_ = {Bounds{{}, viewport}};
          text_styles_ = {d.text_style};
          // Elements the caller had already laid out keep that layout; the others are laid out
          // here as roots of their own, against the viewport.
          if (!d.laid_out) {
            d.element.layout_as_root(viewport, *this, app_);
            d.laid_out = true;
          }
          // Hangs the layer under the element that deferred it, so keys and actions bubble from,
          // say, a menu to its opener, and the access tree nests it there. SIZE_MAX means it had
          // no parent.
          dispatch_stack_.clear();
          if (d.dispatch_parent != SIZE_MAX) dispatch_stack_.push_back(d.dispatch_parent);
          access_stack_.clear();
          if (d.access_parent != SIZE_MAX) access_stack_.push_back(d.access_parent);
          with_absolute_element_offset(d.origin, [&] { d.element.prepaint(*this, app_); });
          layers.push_back(std::move(d));
        }
      }
      masks_ = {Bounds{{}, viewport}};
      text_styles_ = {TextStyle{}};
      // Has to come after all prepainting, when the hitboxes are complete, and before painting, so
      // that elements paint with the hover state of this frame. The pointer may have stood still
      // while the boxes moved under it.
      hit_test();

      phase_ = Phase::Paint;
      painting_ = true;
      root.paint(*this, app_);
      // Sorted again because layers were collected batch by batch. If priorities 1 and 5 are
      // prepainted first and 5 defers a layer of priority 2, they were collected as 1, 5, 2 and
      // are painted as 1, 2, 5.
      std::stable_sort(layers.begin(), layers.end(),
                       [](const DeferredDraw& a, const DeferredDraw& b) { return a.priority < b.priority; });
      for (auto& d : layers) {
        text_styles_ = {d.text_style};
        with_absolute_element_offset(d.origin, [&] { d.element.paint(*this, app_); });
      }
      text_styles_ = {TextStyle{}};
      painting_ = false;
      phase_ = Phase::Idle;
    }
    arena_.reset();
  });
  journal_->record(FrameEvent::Kind::DrawEnd, app_.now());

  CursorStyle cursor = CursorStyle::Arrow;
  // Searched from the back, so among hovered hitboxes the cursor set last wins, and an arrow is
  // shown when none matches. hovered_ still holds the result for next_ here.
  for (auto it = next_.cursors.rbegin(); it != next_.cursors.rend(); ++it) {
    if (hovered_.contains(it->hitbox)) {
      cursor = it->style;
      break;
    }
  }
  platform_window_->set_cursor(cursor);

  journal_->record(FrameEvent::Kind::PresentBegin, app_.now());
  platform_window_->present(next_.scene, damage_.next(next_.scene, viewport_size(), scale_factor()));
  journal_->record(FrameEvent::Kind::PresentEnd, app_.now());
  journal_->record(FrameEvent::Kind::FrameEnd, app_.now(), platform_window_->refresh_interval());

  // From here previous_ is the frame just presented. The access tree and the input method below
  // read previous_, so they must stay behind this swap.
  std::swap(previous_, next_);
  next_.clear();
  focused_path_ = std::move(focused_path_next_);
  // Moving from an optional leaves it holding a moved-from value, so it is emptied explicitly.
  focused_path_next_.reset();
  build_access_tree();
  states_.finish_frame();
  line_layouts_->finish_frame();
  tell_input_method();
  // Cleared only after drawing, since can_reuse_view() needs both the notifications and
  // refresh_all_ during the frame.
  notified_.clear();
  refresh_all_ = false;
  ++frames_drawn_;
  // Must be lowered before refresh() below, which would otherwise return without asking the
  // platform for a frame.
  in_frame_ = false;
  if (animation_frame_ || dirty_) {
    dirty_ = false;
    refresh();
  }
}

void Window::hit_test() {
  hovered_.clear();
  wheel_hovered_.clear();
  // Inside draw() the new frame's boxes are tested; between frames, when the phase is Idle, those
  // of the frame on screen.
  const auto& boxes = phase_ == Phase::Idle ? previous_.hitboxes : next_.hitboxes;
  bool covered = false;
  // Walks from the box inserted last to the first. An opaque box ends hovering for those below it,
  // but one that lets the wheel through keeps the walk going for wheel targets. With such an
  // overlay O above an opaque panel P, hovered_ gets {O}, wheel_hovered_ gets {O, P}, and the walk
  // stops at P.
  for (auto it = boxes.rbegin(); it != boxes.rend(); ++it) {
    if (!it->bounds.contains(mouse_)) continue;
    if (!covered) hovered_.insert(it->id);
    wheel_hovered_.insert(it->id);
    covered |= it->opaque;
    if (it->opaque && !it->lets_wheel_through) break;
  }
}

// ---- input ----

template <class E>
bool Window::dispatch_window_listeners(const E& event, DispatchPhase phase) {
  auto listeners = previous_.listeners;  // handlers may redraw, which replaces the frame
  auto run = [&](const Listener& l) {
    if (l.type != typeid(E)) return true;
    (*l.fn)(&event, phase, *this, app_);
    return propagate_;
  };
  // Capture runs in the order listeners were added, bubble in reverse. A listener for another
  // event type is skipped without ending the walk; false tells the caller that a handler stopped
  // propagation.
  if (phase == DispatchPhase::Capture) {
    for (const auto& l : listeners) {
      if (!run(l)) return false;
    }
  } else {
    for (auto it = listeners.rbegin(); it != listeners.rend(); ++it) {
      if (!run(*it)) return false;
    }
  }
  return true;
}

template <class E>
void Window::dispatch_mouse(const E& event) {
  propagate_ = true;
  default_prevented_ = false;
  // Bubble runs only if no capture listener stopped the event. Both flags are reset above so that
  // a decision made for the previous event does not carry over.
  if (dispatch_window_listeners(event, DispatchPhase::Capture)) dispatch_window_listeners(event, DispatchPhase::Bubble);
}

void Window::dispatch_input(const PlatformInput& input) {
  journal_->record(FrameEvent::Kind::InputBegin, app_.now());
  app_.batch([&] {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, KeyDown>) {
            // Pointer, modifier and hover state are brought up to date before listeners run, so
            // handlers that ask the window see the state belonging to this event.
            modifiers_ = e.keystroke.modifiers;
            dispatch_key_down(e);
          } else if constexpr (std::is_same_v<E, KeyUp> || std::is_same_v<E, ModifiersChanged>) {
            if constexpr (std::is_same_v<E, KeyUp>) modifiers_ = e.keystroke.modifiers;
            else modifiers_ = e.modifiers;
            propagate_ = true;
            if (dispatch_window_listeners(e, DispatchPhase::Capture)) dispatch_window_listeners(e, DispatchPhase::Bubble);
          } else if constexpr (std::is_same_v<E, MouseExited>) {
            // Puts the pointer outside the viewport, so a later hit test with no new mouse event
            // does not hover the box it last stood on.
            mouse_ = {-1, -1};
            wheel_hovered_.clear();
            if (!hovered_.empty()) hovered_.clear(), refresh_all_views();
            dispatch_mouse(e);
          } else {
            mouse_ = e.position;
            modifiers_ = e.modifiers;
            auto before = hovered_;
            hit_test();
            // Hover styles may change inside any view, cached or not.
            if (before != hovered_) refresh_all_views();
            if constexpr (std::is_same_v<E, MouseDown>) {
              if (e.button == MouseButton::Left) {
                // A left press on a window control area is handed to the platform and returns
                // before dispatch_mouse(), so listeners do not see that press.
                if (const auto area = control_area_under_pointer()) {
                  switch (*area) {
                    case WindowControlArea::Drag: platform_window_->start_move(); break;
                    case WindowControlArea::Min: platform_window_->minimize(); break;
                    case WindowControlArea::Max: platform_window_->toggle_maximized(); break;
                    case WindowControlArea::Close: platform_window_->close(); break;
                  }
                  return;
                }
              }
            }
            dispatch_mouse(e);
            if constexpr (std::is_same_v<E, MouseMove>) {
              if (drag_) refresh();  // the dragged view follows
            } else if constexpr (std::is_same_v<E, MouseUp>) {
              // A release no drop target took ends the drag.
              if (drag_) drag_.reset(), refresh_all_views();
            }
          }
        },
        input);
  });
  journal_->record(FrameEvent::Kind::InputEnd, app_.now());
}

void Window::dispatch_key_down(const KeyDown& event) {
  const std::vector<std::size_t> path = dispatch_path();
  // Filled with an action only if a binding handled the key. The app is told of the keystroke at
  // the end in either case, even when a capture listener stopped it.
  KeystrokeEvent observed{event.keystroke, std::nullopt, contexts_of(path)};
  propagate_ = true;
  if (dispatch_window_listeners(event, DispatchPhase::Capture)) {
    // The deepest binding first; a handler that passes its action on lets the next one try.
    for (const KeyBinding* binding : app_.keymap().bindings_for_input(event.keystroke, observed.context_stack)) {
      if (dispatch_action_on_path(binding->action(), path)) {
        observed.action = binding->action();
        break;
      }
    }
    // Raised again because dispatch_action_on_path() lowers it before each bubble handler, and the
    // bubble listeners below would otherwise stop after the first.
    propagate_ = true;
    // Unbound, it is typed into the focused text input.
    if (!observed.action && dispatch_window_listeners(event, DispatchPhase::Bubble) && event.keystroke.key_char) {
      if (InputHandler* input = focused_input_handler()) input->replace_text_in_range(std::nullopt, *event.keystroke.key_char);
    }
  }
  app_.keystroke_dispatched(observed, *this);
}

// Returns node indices from the root down to the focused node. With parents {none, 0, 1} and the
// focus on node 2, the walk up gives 2, 1, 0 and is reversed to 0, 1, 2. If nothing is focused, or
// the focused element was not drawn, the path holds node 0 alone, so window-wide bindings still
// work; reaches_focus tells the cases apart.
std::vector<std::size_t> Window::dispatch_path(bool* reaches_focus) const {
  const auto& nodes = previous_.nodes;
  std::size_t at = SIZE_MAX;
  if (focus_) {
    for (std::size_t i = nodes.size(); i-- > 0;) {
      if (nodes[i].focus == focus_) {
        at = i;
        break;
      }
    }
  }
  if (reaches_focus) *reaches_focus = at != SIZE_MAX;
  if (at == SIZE_MAX && !nodes.empty()) at = 0;  // the root element's node
  std::vector<std::size_t> path;
  // Ends because a parent is stored before its children and so has a smaller index.
  for (; at != SIZE_MAX; at = nodes[at].parent) path.push_back(at);
  std::ranges::reverse(path);
  return path;
}

// Nodes with no context or an empty one are left out, so the result can be shorter than the path
// and its positions do not match it.
std::vector<KeyContext> Window::contexts_of(const std::vector<std::size_t>& path) const {
  std::vector<KeyContext> out;
  for (std::size_t i : path) {
    if (const auto& c = previous_.nodes[i].context; c && !c->empty()) out.push_back(*c);
  }
  return out;
}

// Returns whether the action was handled. Capture handlers go from root to target and must stop
// propagation themselves to claim the action. Bubble handlers go from target to root and claim it
// just by running, unless they set propagate_ again. The path must hold indices into
// previous_.nodes.
bool Window::dispatch_action_on_path(const Action& action, const std::vector<std::size_t>& path) {
  // Copies: handlers may draw a new frame.
  std::vector<ActionListener> capture, bubble;
  for (std::size_t i : path) {
    for (const auto& l : previous_.nodes[i].actions) {
      if (l.type == action.type() && l.phase == DispatchPhase::Capture) capture.push_back(l);
    }
  }
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    for (const auto& l : previous_.nodes[*it].actions) {
      if (l.type == action.type() && l.phase == DispatchPhase::Bubble) bubble.push_back(l);
    }
  }
  propagate_ = true;
  for (const auto& l : capture) {
    l.fn(action, *this, app_);
    if (!propagate_) return true;
  }
  for (const auto& l : bubble) {
    propagate_ = false;  // handled, unless the handler passes it on
    l.fn(action, *this, app_);
    if (!propagate_) return true;
  }
  return false;
}

void Window::dispatch_action(Action action) {
  defer([action = std::move(action)](Window& w, App& app) {
    // The path is worked out when the deferred call runs, so a focus change made in between
    // decides where the action goes.
    app.batch([&] { w.dispatch_action_on_path(action, w.dispatch_path()); });
  });
}

// ---- focus ----

void Window::focus(const FocusHandle& handle) {
  if (focus_ == handle.id()) return;
  focus_ = handle.id();
  refresh_all_views();
}

void Window::focus_later(const FocusHandle& handle) {
  defer([handle](Window& w, App&) { w.focus(handle); });
}

void Window::blur() {
  if (!focus_) return;
  focus_.reset();
  refresh_all_views();
}

std::vector<FocusId> Window::focus_path() const {
  bool reaches = false;
  auto path = dispatch_path(&reaches);
  std::vector<FocusId> out;
  // Without this check the fallback path to the root node would pass for a focus path. An element
  // that has the focus but was not drawn therefore gives an empty list, and contains_focused()
  // answers false for it.
  if (!reaches) return out;
  for (std::size_t i : path) {
    if (auto f = previous_.nodes[i].focus) out.push_back(*f);
  }
  return out;
}

std::vector<KeyContext> Window::context_stack() const { return contexts_of(dispatch_path()); }

void FocusHandle::focus(Window& window) const { window.focus(*this); }
bool FocusHandle::is_focused(const Window& window) const { return window.focused() == id_; }
bool FocusHandle::contains_focused(const Window& window) const {
  const auto path = window.focus_path();
  return std::ranges::find(path, id_) != path.end();
}

// ---- drag and drop ----

void Window::start_drag(AnyDrag drag) {
  drag_ = std::move(drag);
  refresh_all_views();
}

// Hands the drag to the caller and leaves none behind, which is how a drop target keeps the
// release in dispatch_input() from cancelling it. The reset is needed since a moved-from optional
// still counts as set.
std::optional<AnyDrag> Window::take_drag() {
  auto out = std::move(drag_);
  drag_.reset();
  if (out) refresh_all_views();
  return out;
}

// ---- the input method ----

InputHandler& Window::input_handler() { return *input_bridge_; }

std::shared_ptr<InputHandler> Window::registered_input(FocusId focus) const {
  // If several inputs were registered under one focus id in the frame, the last one wins.
  for (auto it = previous_.inputs.rbegin(); it != previous_.inputs.rend(); ++it) {
    if (it->focus == focus) return it->handler;
  }
  return nullptr;
}

InputHandler* Window::focused_input_handler() const { return focus_ ? registered_input(*focus_).get() : nullptr; }

void Window::notify_input_method(bool text_changed) {
  (text_changed ? input_text_changed_ : input_selection_changed_) = true;
  refresh();
}

void Window::tell_input_method() {
  // Handlers are made afresh each frame: what counts is which input has the focus.
  const std::optional<FocusId> now = focused_input_handler() ? focus_ : std::nullopt;
  // Moving the focus to another input, or away from one, counts as a text change, as the input
  // method now faces different text. If text and selection both changed, a single call reports the
  // text change.
  if (now != told_input_) {
    told_input_ = now;
    input_text_changed_ = true;
  }
  if (input_text_changed_ || input_selection_changed_) platform_window_->input_method_changed(input_text_changed_);
  input_text_changed_ = input_selection_changed_ = false;
}

void Window::handle_input(const FocusHandle& handle, std::shared_ptr<InputHandler> handler) {
  next_.inputs.push_back({handle.id(), std::move(handler)});
}

// ---- during a frame ----

LayoutId Window::request_layout(const LayoutStyle& style, std::span<const LayoutId> children) {
  return layout_.request_layout(style, children);
}

LayoutId Window::request_measured_layout(const LayoutStyle& style, MeasureFn measure, std::uint64_t content) {
  return layout_.request_measured_layout(style, std::move(measure), content);
}

// Layout results know nothing of scrolling or deferred origins, so the current element offset is
// added. The answer depends on when in the tree walk it is asked.
Bounds Window::layout_bounds(LayoutId id) const { return layout_.layout_bounds(id).offset(element_offset()); }

std::shared_ptr<void>& Window::take_state(const ElementId& id) {
  const std::size_t hash = id_path_.hash_with(id);
  ElementStateStore::Slot& slot = states_.take(id_path_.ids().path, id, hash);
  // The slot is also noted with the view being drawn, so that if the view is reused next frame,
  // copy_view_output() can carry its state although its elements do not ask for it. The stored
  // pointers need the slots to stay in place between frames.
  if (!view_stack_.empty()) next_.views[view_stack_.back()].state_keys.push_back(&slot);
  return slot.value;
}

HitboxId Window::insert_hitbox(Bounds bounds, bool opaque, bool lets_wheel_through, bool pressable) {
  HitboxId id = next_hitbox_++;
  // Clipped to the current mask, so parts scrolled out of sight cannot be hovered: a box from 0 to
  // 100 under a mask ending at 60 reacts up to 60. Ids are not positions in the list, so cursors
  // and areas that name them stay right when a view's boxes are copied.
  next_.hitboxes.push_back({id, bounds.intersect(content_mask()), opaque, lets_wheel_through, pressable});
  return id;
}

void Window::set_cursor_style(CursorStyle cursor, HitboxId over) { next_.cursors.push_back({cursor, over}); }

std::optional<WindowControlArea> Window::control_area_under_pointer() const {
  const auto& boxes = previous_.hitboxes;
  // Goes through the hovered boxes from front to back. The area is looked up before pressable is
  // tested, so a pressable close button with an area works, while a plain button lying on a drag
  // area ends the search and receives its click.
  for (auto it = boxes.rbegin(); it != boxes.rend(); ++it) {
    if (!hovered_.contains(it->id)) continue;
    for (const auto& a : previous_.areas) {
      if (a.hitbox == it->id) return a.area;
    }
    if (it->pressable) return std::nullopt;
  }
  return std::nullopt;
}

void Window::insert_window_control_area(WindowControlArea area, HitboxId over) {
  next_.areas.push_back({area, over});
}

std::optional<HitboxId> Window::group_hitbox(const std::string& name) const {
  for (auto it = groups_.rbegin(); it != groups_.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

void Window::paint(SceneCommand command) { next_.scene.commands.push_back(std::move(command)); }

void Window::paint_line(const text::WrappedLine& line, Point origin, float line_height,
                        std::optional<std::pair<Rgba, Rgba>> recolour) {
  const Bounds mask = content_mask();
  const auto rows = line.rows();
  const std::span<const text::PaintedRuns> placed = text::placed_rows(app_.text_system().fonts(), line);
  float top = origin.y;
  for (std::size_t k = 0; k < rows.size(); ++k, top += line_height) {
    const Bounds box{{origin.x, top}, {rows[k].width(), line_height}};
    // Rows outside the mask are skipped, and a row that merely touches its edge counts as outside.
    // With rows 20 high from y = 100 and a mask from 130 to 200, row 0 (100 to 120) is skipped,
    // rows 1 to 4 are painted and row 5 (200 to 220) is skipped.
    if (box.bottom() <= mask.top() || box.top() >= mask.bottom() || placed[k]->empty()) continue;
    const QPointF at = text::baseline_origin(line.line(), QPointF(origin.x, top), line_height);
    text::PaintedRuns runs = placed[k];
    if (recolour) {
      const QColor from(recolour->first.r, recolour->first.g, recolour->first.b, recolour->first.a);
      // The placed runs are shared with whoever else holds the line, so they are copied before
      // recolouring. Only runs whose colour equals the first of the pair exactly are changed.
      auto changed = std::make_shared<std::vector<text::PaintedRun>>(*runs);
      for (auto& run : *changed) {
        if (run.colour == from) run.colour = QColor(recolour->second.r, recolour->second.g, recolour->second.b, recolour->second.a);
      }
      runs = std::move(changed);
    }
    paint(PaintGlyphs{std::move(runs), box, {float(at.x()), float(at.y())}});
  }
}

void Window::paint_quad(PaintQuad quad) {
  if (!quad.bounds.intersects(content_mask())) return;
  paint(std::move(quad));
}

void Window::paint_shadows(Bounds bounds, Corners radii, const std::vector<BoxShadow>& shadows) {
  for (const auto& s : shadows) paint(PaintShadow{bounds, radii, s});
}

void Window::defer_draw(AnyElement element, Point origin, int priority, bool laid_out) {
  // The text style and both parents are saved now, because the stacks will hold something else by
  // the time draw() reaches the layer.
  deferred_.push_back({std::move(element), origin, priority, laid_out, text_style(),
                       dispatch_stack_.empty() ? SIZE_MAX : dispatch_stack_.back(),
                       access_stack_.empty() ? SIZE_MAX : access_stack_.back()});
}

// ---- views ----

bool Window::can_reuse_view(EntityId view) const {
  if (refresh_all_ || notified_.contains(view)) return false;
  auto it = previous_.views.find(view);
  if (it == previous_.views.end()) return false;
  return std::none_of(it->second.accessed.begin(), it->second.accessed.end(),
                      [&](EntityId e) { return notified_.contains(e); });
}

std::optional<Bounds> Window::previous_view_bounds(EntityId view) const {
  auto it = previous_.views.find(view);
  if (it == previous_.views.end()) return std::nullopt;
  return it->second.bounds;
}

std::unordered_set<EntityId>* Window::view_access_scope(EntityId view) {
  auto& out = next_.views[view];
  // A view always counts as a reader of itself. The caller gets the set to add the other entities
  // read while rendering.
  out.accessed.insert(view);
  return &out.accessed;
}

void Window::push_dispatch_node(DispatchNode node) {
  // Links the node to the one on top and leaves it on the stack, so nodes pushed until it is
  // popped become its children. Parents thus precede children, which dispatch_path() relies on.
  node.parent = dispatch_stack_.empty() ? SIZE_MAX : dispatch_stack_.back();
  dispatch_stack_.push_back(next_.nodes.size());
  next_.nodes.push_back(std::move(node));
}

void Window::push_access(AccessRecord record) {
  record.parent = access_stack_.empty() ? SIZE_MAX : access_stack_.back();
  record.path = id_path_.text();
  // Records out of sight are kept but marked: one counts as visible only if nothing around it is
  // hidden through unseen_ and some of it lies within the mask.
  record.visible = unseen_ == 0 && record.bounds.intersects(content_mask());
  access_stack_.push_back(next_.access.size());
  next_.access.push_back(std::move(record));
}

void Window::access_text(std::string_view text, Bounds bounds) {
  AccessRecord record;
  record.parent = access_stack_.empty() ? SIZE_MAX : access_stack_.back();
  // The parent's record decides whether drawn text is reported at all. The text record is not
  // pushed on the stack, so it stays a leaf.
  if (record.parent != SIZE_MAX && !drawn_text_counts(next_.access[record.parent].access)) return;
  record.text = true;
  record.path = id_path_.text();
  record.access.label = text;
  record.bounds = bounds;
  record.visible = unseen_ == 0 && bounds.intersects(content_mask());
  next_.access.push_back(std::move(record));
}

void Window::access_run(AccessRun run, Bounds bounds) {
  // Empty runs leave no record. The others are pushed and popped at once, so nothing can nest
  // under them.
  if (run.begin >= run.end) return;
  AccessRecord record;
  record.bounds = bounds;
  record.run = std::make_shared<const AccessRun>(std::move(run));
  push_access(std::move(record));
  access_stack_.pop_back();
}

void Window::build_access_tree() {
  // Gathers what the tree needs at the end of the frame and marks the old tree stale. The building
  // itself waits for access_tree(), unless the platform wants trees all the time.
  access_facts_ = {platform_window_->title(), viewport_size(), is_window_active(), focus_,
                   [this](FocusId focus) { return registered_input(focus); }};
  access_stale_ = true;
  // Nobody reads trees each frame: one is built when it is asked for.
  if (platform_window_->wants_access_tree()) (void)access_tree();
}

const AccessTree& Window::access_tree() const {
  if (access_stale_) {
    // The flag is lowered and the tree stored before the platform is told, so a platform that asks
    // for the tree from within that call gets this one instead of starting another build. The
    // returned reference holds until the next rebuild; the shared pointer lets the platform keep a
    // tree longer.
    access_stale_ = false;
    access_tree_ = std::make_shared<const AccessTree>(AccessTree::build(previous_.access, access_facts_));
    platform_window_->access_tree_changed(access_tree_);
  }
  return *access_tree_;
}

void Window::begin_view(EntityId view) {
  // Notes where the view's output starts in each list. Prepaint and paint fill different lists, so
  // each phase records only its own; end_view() closes the spans. Calls must be paired, as the
  // view also goes on the stack.
  auto& out = next_.views[view];
  if (phase_ == Phase::Prepaint) {
    out.hitboxes.begin = next_.hitboxes.size();
    out.records.begin = next_.records.size();
    out.cursors.begin = next_.cursors.size();
    out.areas.begin = next_.areas.size();
    out.nodes.begin = next_.nodes.size();
    out.access.begin = next_.access.size();
    out.depth = depth_;
  } else if (phase_ == Phase::Paint) {
    out.scene.begin = next_.scene.commands.size();
    out.listeners.begin = next_.listeners.size();
    out.inputs.begin = next_.inputs.size();
  }
  view_stack_.push_back(view);
}

void Window::end_view(EntityId view, bool reused, Bounds bounds) {
  view_stack_.pop_back();
  auto& out = next_.views[view];
  // A reused view already had its spans set by copy_view_output().
  if (!reused) {
    if (phase_ == Phase::Prepaint) {
      out.hitboxes.end = next_.hitboxes.size();
      out.records.end = next_.records.size();
      out.cursors.end = next_.cursors.size();
      out.areas.end = next_.areas.size();
      out.nodes.end = next_.nodes.size();
      out.access.end = next_.access.size();
    } else if (phase_ == Phase::Paint) {
      out.scene.end = next_.scene.commands.size();
      out.listeners.end = next_.listeners.size();
      out.inputs.end = next_.inputs.size();
    }
  }
  if (phase_ == Phase::Paint) out.bounds = bounds;
  if (view_stack_.empty()) return;
  // A parent's output holds its children's: it is stale when theirs is.
  auto& parent = next_.views[view_stack_.back()];
  if (phase_ == Phase::Layout) {
    parent.accessed.insert(out.accessed.begin(), out.accessed.end());
    parent.accessed.insert(view);
    if (std::find(parent.nested.begin(), parent.nested.end(), view) == parent.nested.end())
      parent.nested.push_back(view);
  } else if (phase_ == Phase::Prepaint) {
    // Passing the slots upward gives an outer view the state of all views within it, so reusing
    // the outer one carries theirs as well.
    parent.state_keys.insert(parent.state_keys.end(), out.state_keys.begin(), out.state_keys.end());
  }
}

void Window::reuse_view_output(EntityId view) {
  // The view must be on top of view_stack_ and present in previous_, which can_reuse_view()
  // checks; at() throws otherwise. Each list needs its own shift, as other views may have grown or
  // shrunk. If the view held hitboxes 10 to 14 and next_ has 25 so far, the shift is 15 and its
  // span becomes 25 to 29.
  const ViewOutput& old = previous_.views.at(view);
  auto from = [](std::size_t now, const Span& was) { return std::ptrdiff_t(now) - std::ptrdiff_t(was.begin); };
  Shift shift;
  if (phase_ == Phase::Prepaint) {
    shift.hitboxes = from(next_.hitboxes.size(), old.hitboxes);
    shift.records = from(next_.records.size(), old.records);
    shift.cursors = from(next_.cursors.size(), old.cursors);
    shift.areas = from(next_.areas.size(), old.areas);
    shift.nodes = from(next_.nodes.size(), old.nodes);
    shift.access = from(next_.access.size(), old.access);
    shift.depth = depth_ - old.depth;
  } else {
    shift.scene = from(next_.scene.commands.size(), old.scene);
    shift.listeners = from(next_.listeners.size(), old.listeners);
    shift.inputs = from(next_.inputs.size(), old.inputs);
  }
  copy_view_output(view, phase_ == Phase::Paint, shift);
}

namespace {

template <class T>
void append(std::vector<T>& to, const std::vector<T>& from, std::size_t begin, std::size_t end) {
  to.insert(to.end(), from.begin() + std::ptrdiff_t(begin), from.begin() + std::ptrdiff_t(end));
}

// Copies a reused view's nodes, which point at their parents by index:
// those inside the view move with it, the outermost hang under the top of
// the stack it is drawn in now.
template <class Node, class Span>
void append_reparented(std::vector<Node>& to, const std::vector<Node>& from, const Span& span, std::ptrdiff_t shift,
                       const std::vector<std::size_t>& stack) {
  // With a span of 10 to 13 and a shift of 15, a node whose parent was 10 gets parent 25, while
  // one whose parent was 4, outside the view, is hung under the current top of the stack, or under
  // nothing if that is empty.
  const std::size_t outer = stack.empty() ? SIZE_MAX : stack.back();
  for (std::size_t i = span.begin; i < span.end; ++i) {
    Node node = from[i];
    const bool inside = node.parent != SIZE_MAX && node.parent >= span.begin && node.parent < span.end;
    node.parent = inside ? std::size_t(std::ptrdiff_t(node.parent) + shift) : outer;
    to.push_back(std::move(node));
  }
}

}  // namespace

void Window::copy_view_output(EntityId view, bool paint_phase, const Shift& shift) {
  const ViewOutput& old = previous_.views.at(view);
  ViewOutput& out = next_.views[view];
  // True only for the view being reused itself. For nested views the loop below pushes the
  // enclosing view first, so the top differs and only their spans are updated: their entries were
  // already copied within the outer view's range, and copying them again would double them.
  const bool top = view_stack_.back() == view;
  auto moved = [](const Span& s, std::ptrdiff_t by) {
    return Span{std::size_t(std::ptrdiff_t(s.begin) + by), std::size_t(std::ptrdiff_t(s.end) + by)};
  };
  if (!paint_phase) {
    if (top) {
      append(next_.hitboxes, previous_.hitboxes, old.hitboxes.begin, old.hitboxes.end);
      for (std::size_t i = old.records.begin; i < old.records.end; ++i) {
        auto r = previous_.records[i];
        // The view may now sit deeper or shallower in the tree, so the recorded depth moves with
        // it.
        r.depth += shift.depth;
        next_.records.push_back(std::move(r));
      }
      append(next_.cursors, previous_.cursors, old.cursors.begin, old.cursors.end);
      append(next_.areas, previous_.areas, old.areas.begin, old.areas.end);
      // Nodes keep their parents inside the view; its outermost ones hang
      // under the node the view is drawn in now.
      append_reparented(next_.nodes, previous_.nodes, old.nodes, shift.nodes, dispatch_stack_);
      append_reparented(next_.access, previous_.access, old.access, shift.access, access_stack_);
      // Carries the state of the elements that are not run this frame, before
      // states_.finish_frame() closes the frame. The list includes the slots of nested views.
      for (ElementStateStore::Slot* slot : old.state_keys) states_.carry(*slot);
    }
    out.hitboxes = moved(old.hitboxes, shift.hitboxes);
    out.records = moved(old.records, shift.records);
    out.cursors = moved(old.cursors, shift.cursors);
    out.areas = moved(old.areas, shift.areas);
    out.nodes = moved(old.nodes, shift.nodes);
    out.access = moved(old.access, shift.access);
    out.depth = old.depth + shift.depth;
    out.state_keys = old.state_keys;
    out.accessed = old.accessed;
    out.nested = old.nested;
  } else {
    if (top) {
      append(next_.scene.commands, previous_.scene.commands, old.scene.begin, old.scene.end);
      append(next_.listeners, previous_.listeners, old.listeners.begin, old.listeners.end);
      append(next_.inputs, previous_.inputs, old.inputs.begin, old.inputs.end);
    }
    out.scene = moved(old.scene, shift.scene);
    out.listeners = moved(old.listeners, shift.listeners);
    out.inputs = moved(old.inputs, shift.inputs);
    out.bounds = old.bounds;
  }
  // Views inside a reused view keep their records, so they can be reused
  // (or re-rendered) on their own next frame.
  for (EntityId nested : old.nested) {
    if (previous_.views.contains(nested)) {
      view_stack_.push_back(view);
      // The same shift fits nested views, because the outer view's entries were copied as one
      // unbroken block.
      copy_view_output(nested, paint_phase, shift);
      view_stack_.pop_back();
    }
  }
}

// ---- inspection ----

void Window::record_element(const Element& element, Bounds bounds) {
  const ElementId* id = element.id();
  next_.records.push_back({depth_, std::string(element.type_name()), id ? id->text() : std::string(), bounds});
}

std::optional<Bounds> Window::element_bounds(std::string_view id) const {
  // Reads the last finished frame, and the first record wins when several elements share an id.
  for (const auto& r : previous_.records) {
    if (r.id == id) return r.bounds;
  }
  return std::nullopt;
}

std::string Window::dump_element_tree() const {
  std::ostringstream out;
  for (const auto& r : previous_.records) {
    // Indents two spaces per level. A record of type Div with id ok at depth 2 gives four spaces
    // and then "Div #ok (10, 20, 80 x 24)". Negative depths count as 0, since the cast to an
    // unsigned size would turn them into a huge length.
    out << std::string(std::size_t(std::max(0, r.depth)) * 2, ' ') << r.type;
    if (!r.id.empty()) out << " #" << r.id;
    out << " (" << r.bounds.origin.x << ", " << r.bounds.origin.y << ", " << r.bounds.size.width << " x "
        << r.bounds.size.height << ")\n";
  }
  return out.str();
}

QImage Window::render_to_image() const {
  const float scale = scale_factor();
  const Size size = viewport_size();
  // Rounded up so a fractional edge is not cut off: 101 wide at a scale of 1.25 is 126.25 and
  // gives 127 pixels.
  QImage image(int(std::ceil(size.width * scale)), int(std::ceil(size.height * scale)),
               QImage::Format_ARGB32_Premultiplied);
  // Where the scene is translucent or paints nothing, white shows through. The scene is the last
  // finished frame; no new one is drawn.
  image.fill(Qt::white);
  QPainter painter(&image);
  ScenePainter scene_painter;
  scene_painter.paint(previous_.scene, painter, scale);
  painter.end();
  return image;
}

}  // namespace velmoran::ui
