#pragma once

// A window and its frame loop: queued input, due tasks, then render, layout,
// prepaint, paint and present. During a frame it is also what elements talk
// to: layout requests, element state, hitboxes, listeners and the scene.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ui/access.hpp"
#include "ui/app.hpp"
#include "ui/damage.hpp"
#include "ui/element.hpp"
#include "ui/element_state.hpp"
#include "ui/focus.hpp"
#include "ui/frame_journal.hpp"
#include "ui/key_map.hpp"
#include "ui/layout.hpp"
#include "ui/platform.hpp"
#include "ui/scene.hpp"
#include "ui/style.hpp"
#include "ui/view.hpp"

class QImage;

namespace velmoran::ui {

namespace text {
class LineLayoutCache;
class WrappedLine;
}  // namespace text

using HitboxId = std::uint64_t;
struct Hitbox {
  HitboxId id = 0;
  Bounds bounds;  // already clipped to the content mask
  bool opaque = true;  // hides what lies beneath from the pointer
  bool lets_wheel_through = false;  // but not from the wheel
  bool pressable = false;  // takes presses itself: a window control area beneath it gets none
};

// Capture runs from the root toward the element under the pointer (or the
// focused one), bubble back out.
enum class DispatchPhase : std::uint8_t { Capture, Bubble };

struct ActionListener {
  std::type_index type;
  DispatchPhase phase;
  std::function<void(const Action&, Window&, App&)> fn;
};

// An element on the way of keys and actions: one that declares a key
// context, tracks a focus handle or handles actions. Nodes nest as their
// elements do.
struct DispatchNode {
  std::optional<KeyContext> context;
  std::optional<FocusId> focus;
  std::vector<ActionListener> actions;
  std::size_t parent = SIZE_MAX;  // set by the window
};

// A drag in progress inside the window: its typed payload and the view
// drawn under the pointer, offset as the pointer was from the dragged
// element's corner.
struct AnyDrag {
  std::type_index type;
  std::shared_ptr<const void> value;
  AnyView view;
  Point cursor_offset;
};

template <class T>
struct DragMoveEvent {
  Point position;
  Bounds bounds;  // of the element that listens
  const T& value;
};

class Window {
 public:
  Window(App& app, WindowHandle handle, std::unique_ptr<PlatformWindow> platform_window,
         std::function<AnyView(Window&, App&)> build_root);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  [[nodiscard]] WindowHandle handle() const { return handle_; }
  [[nodiscard]] PlatformWindow& platform_window() const { return *platform_window_; }

  // ---- the frame loop ----
  // Asks for a frame; several asks before it comes make one frame.
  void refresh();
  // Draws one frame now.
  void draw();
  // f runs once at the start of the next frame.
  void on_next_frame(std::function<void(Window&, App&)> f);
  // Draws another frame after this one even if nothing changed.
  void request_animation_frame();
  // Redraws every view, cached or not (after a scroll, a hover change, a resize).
  void refresh_all_views() {
    refresh_all_ = true;
    refresh();
  }
  // A window update that runs after the current dispatch, in queue order.
  void defer(std::function<void(Window&, App&)> f);
  void dispatch_input(const PlatformInput& input);
  [[nodiscard]] std::shared_ptr<FrameJournal> journal() const { return journal_; }

  // ---- metrics and state ----
  [[nodiscard]] float rem_size() const { return rem_size_; }
  void set_rem_size(float rem);
  [[nodiscard]] float scale_factor() const { return platform_window_->scale_factor(); }
  [[nodiscard]] Size viewport_size() const { return platform_window_->content_size(); }
  void set_title(std::string_view title);
  void set_background_appearance(WindowBackgroundAppearance appearance);
  // What was asked for, whatever the platform could give.
  [[nodiscard]] WindowBackgroundAppearance background_appearance() const { return appearance_; }
  // Whether the window is actually drawn see-through: asked for and a compositor blends it.
  [[nodiscard]] bool is_translucent() const;
  [[nodiscard]] WindowBounds window_bounds() const { return platform_window_->window_bounds(); }
  [[nodiscard]] bool is_maximized() const { return window_bounds().state == WindowBounds::State::Maximized; }
  [[nodiscard]] bool is_minimized() const { return platform_window_->is_minimized(); }
  void minimize() { platform_window_->minimize(); }
  void toggle_maximized() { platform_window_->toggle_maximized(); }
  [[nodiscard]] std::vector<Display> displays() const;
  [[nodiscard]] std::optional<Display> primary_display() const;
  Subscription observe_bounds(std::function<void(Window&, App&)> f);
  Subscription observe_state(std::function<void(Window&, App&)> f);
  // While off, animations show their end state and ask for no frames.
  void set_animations_enabled(bool on);
  [[nodiscard]] bool animations_enabled() const { return animations_enabled_; }
  [[nodiscard]] TimePoint frame_time() const { return frame_time_; }
  [[nodiscard]] Point mouse_position() const { return mouse_; }
  [[nodiscard]] Modifiers modifiers() const { return modifiers_; }
  [[nodiscard]] App& app() const { return app_; }

  // ---- keyboard focus and activation ----
  void focus(const FocusHandle& handle);
  // After the current dispatch and the updates it queued.
  void focus_later(const FocusHandle& handle);
  void blur();
  [[nodiscard]] std::optional<FocusId> focused() const { return focus_; }
  // The focus handles from the root element down to the focused one, as
  // the last frame drew them; empty while the focused element is not drawn.
  [[nodiscard]] std::vector<FocusId> focus_path() const;
  // The key contexts along the focus path, root first (the root element's
  // alone while nothing drawn has the focus).
  [[nodiscard]] std::vector<KeyContext> context_stack() const;
  [[nodiscard]] bool is_window_active() const { return platform_window_->is_active(); }
  void activate() { platform_window_->activate(); }
  Subscription observe_window_activation(std::function<void(Window&, App&)> f);

  // ---- actions ----
  // Dispatches along the focus path once the current dispatch is done.
  void dispatch_action(Action action);
  // From an action handler: pass the action on, up the focus path (and to
  // the next binding of the keystroke). Handlers stop it otherwise.
  void propagate() { propagate_ = true; }

  // ---- drag and drop ----
  void start_drag(AnyDrag drag);
  [[nodiscard]] bool has_active_drag() const { return drag_.has_value(); }
  template <class T>
  [[nodiscard]] const T* active_drag() const {
    return drag_ && drag_->type == typeid(T) ? static_cast<const T*>(drag_->value.get()) : nullptr;
  }
  // Ends the drag, handing it to the drop target that takes it.
  std::optional<AnyDrag> take_drag();

  // ---- the input method ----
  // Speaks for whichever text input has the focus; what the platform and
  // the test harness talk to.
  [[nodiscard]] InputHandler& input_handler();
  // The focused input's text (or only its selection) changed: the input
  // method hears of it after the next frame, when positions are known.
  void notify_input_method(bool text_changed);

  // ---- during a frame ----
  LayoutId request_layout(const LayoutStyle& style, std::span<const LayoutId> children);
  // `content` hashes what the measure reads, so the last frame's answers
  // can stand (LayoutEngine); zero where it cannot say.
  LayoutId request_measured_layout(const LayoutStyle& style, MeasureFn measure, std::uint64_t content = 0);
  [[nodiscard]] Bounds layout_bounds(LayoutId id) const;
  void compute_layout(LayoutId root, Size available, bool fill_width = false) {
    layout_.compute_layout(root, available, fill_width);
  }

  [[nodiscard]] Point element_offset() const { return offsets_.back(); }
  template <class F>
  void with_element_offset(Point by, F f) {
    offsets_.push_back(element_offset() + by);
    f();
    offsets_.pop_back();
  }
  template <class F>
  void with_absolute_element_offset(Point at, F f) {
    offsets_.push_back(at);
    f();
    offsets_.pop_back();
  }
  [[nodiscard]] Bounds content_mask() const { return masks_.back(); }
  // Clips what f paints to bounds (rounded when radii are given).
  template <class F>
  void with_content_mask(Bounds bounds, Corners radii, F f) {
    masks_.push_back(content_mask().intersect(bounds));
    if (painting_) paint(PushClip{bounds, radii});
    f();
    if (painting_) paint(PopClip{});
    masks_.pop_back();
  }
  template <class F>
  void with_opacity(float opacity, F f) {
    if (painting_) paint(PushOpacity{opacity});
    f();
    if (painting_) paint(PopOpacity{});
  }
  [[nodiscard]] const TextStyle& text_style() const { return text_styles_.back(); }
  template <class F>
  void with_text_style(const TextStyleRefinement& refinement, F f) {
    if (refinement.empty()) return f();
    TextStyle next = text_style();
    refinement.apply_to(next, rem_size_);
    text_styles_.push_back(std::move(next));
    f();
    text_styles_.pop_back();
  }
  // Opens a dispatch node around what f prepaints.
  template <class F>
  void with_dispatch_node(DispatchNode node, F f) {
    push_dispatch_node(std::move(node));
    f();
    dispatch_stack_.pop_back();
  }
  template <class F>
  void with_element_id(const ElementId* id, F f) {
    if (!id) return f();
    id_path_.push(*id);
    f();
    id_path_.pop();
  }

  // The ids from the root down to here.
  [[nodiscard]] const GlobalElementId& element_id_path() const { return id_path_.ids(); }
  // Marks the element prepainting now as the one with the keyboard focus.
  void note_focused_element() { focused_path_next_ = id_path_.ids(); }
  // Where the focused element was drawn last frame, while it has the focus.
  [[nodiscard]] const GlobalElementId* focused_element_path() const {
    return focus_ && focused_path_ ? &*focused_path_ : nullptr;
  }

  // State kept for the element with this id (under the current id path)
  // while it is drawn every frame; made by init the first time.
  template <class S, class Init>
  S& element_state(const ElementId& id, Init init) {
    std::shared_ptr<void>& slot = take_state(id);
    if (!slot) slot = std::make_shared<S>(init());
    return *static_cast<S*>(slot.get());
  }

  HitboxId insert_hitbox(Bounds bounds, bool opaque = true, bool lets_wheel_through = false, bool pressable = false);
  // Whether the pointer is over the hitbox and nothing opaque drawn later covers it.
  [[nodiscard]] bool is_hovered(HitboxId id) const { return hovered_.contains(id); }
  // The same for the wheel, which some opaque layers let through.
  [[nodiscard]] bool is_wheel_hovered(HitboxId id) const { return wheel_hovered_.contains(id); }
  void set_cursor_style(CursorStyle cursor, HitboxId over);
  // The control area a left press takes: the topmost one under the pointer,
  // unless something pressable lies above it (a button on a caption strip).
  [[nodiscard]] std::optional<WindowControlArea> control_area_under_pointer() const;
  void insert_window_control_area(WindowControlArea area, HitboxId over);
  // Hover groups: descendants' group_hover reads the nearest group of a name.
  void push_group(const std::string& name, HitboxId hitbox) { groups_.push_back({name, hitbox}); }
  void pop_group() { groups_.pop_back(); }
  [[nodiscard]] std::optional<HitboxId> group_hitbox(const std::string& name) const;

  // Window-wide listeners registered during paint, for this frame's
  // input: f(event, phase, window, app). Capture goes in the order they
  // were registered (outer elements before inner, earlier siblings before
  // later), bubble the other way.
  template <class Event, class F>
  void on_mouse_event(F f) {
    next_.listeners.push_back({typeid(Event), std::make_shared<std::function<void(const void*, DispatchPhase, Window&, App&)>>(
                                                  [f = std::move(f)](const void* e, DispatchPhase phase, Window& w,
                                                                     App& a) { f(*static_cast<const Event*>(e), phase, w, a); })});
  }
  // KeyDown, KeyUp or ModifiersChanged: capture before any binding is
  // tried, bubble when none handled the key.
  template <class Event, class F>
  void on_key_event(F f) {
    on_mouse_event<Event>(std::move(f));
  }
  void stop_propagation() { propagate_ = false; }
  // Marks the event's default as taken (a press that focused something).
  void prevent_default() { default_prevented_ = true; }
  [[nodiscard]] bool default_prevented() const { return default_prevented_; }
  // Makes handler the input method's partner while handle has the focus.
  void handle_input(const FocusHandle& handle, std::shared_ptr<InputHandler> handler);

  // Opens an access node around what f prepaints. The window fills in
  // where it was drawn inside, its id path and whether it shows.
  template <class F>
  void with_access(AccessRecord record, F f) {
    push_access(std::move(record));
    f();
    access_stack_.pop_back();
  }
  // Text drawn at bounds, for the nearest access node.
  void access_text(std::string_view text, Bounds bounds);
  // Rows of a list that are not built, each a node inside the nearest
  // access node; `bounds` are the list's.
  void access_run(AccessRun run, Bounds bounds);
  // Around what f prepaints inside a fully transparent element: its access
  // nodes are there but not shown, as nothing of them is painted.
  template <class F>
  void with_unseen(F f) {
    ++unseen_;
    f();
    --unseen_;
  }

  // Shaped and wrapped lines, kept from one frame to the next.
  [[nodiscard]] text::LineLayoutCache& line_layout_cache() const { return *line_layouts_; }
  // Paints the rows of a wrapped line, its top-left at origin and row k
  // line_height × k below; rows outside the content mask are left out.
  // Runs shaped in `recolour`'s first colour are painted in its second (a
  // hover style's text colour, which comes after the line was shaped).
  void paint_line(const text::WrappedLine& line, Point origin, float line_height,
                  std::optional<std::pair<Rgba, Rgba>> recolour = std::nullopt);

  void paint(SceneCommand command);
  void paint_quad(PaintQuad quad);
  void paint_shadows(Bounds bounds, Corners radii, const std::vector<BoxShadow>& shadows);
  // Draws an element above everything else, later and by priority. One not
  // laid out yet is laid out on its own and placed with its top-left at origin.
  void defer_draw(AnyElement element, Point origin, int priority, bool laid_out = true);

  // ---- views ----
  // Whether a view's output from the last frame still holds for these bounds.
  [[nodiscard]] bool can_reuse_view(EntityId view) const;
  void begin_view(EntityId view);
  void end_view(EntityId view, bool reused, Bounds bounds);
  [[nodiscard]] std::optional<Bounds> previous_view_bounds(EntityId view) const;
  void reuse_view_output(EntityId view);
  // The view being rendered, if any: what an element inside it redraws later.
  [[nodiscard]] std::optional<EntityId> current_view() const {
    return view_stack_.empty() ? std::nullopt : std::optional<EntityId>(view_stack_.back());
  }
  [[nodiscard]] std::unordered_set<EntityId>* view_access_scope(EntityId view);

  // ---- inspection, for tests and tools ----
  [[nodiscard]] const Scene& scene() const { return previous_.scene; }
  // The bounds of the element with this id ("list/3" for an indexed one) in the last frame.
  [[nodiscard]] std::optional<Bounds> element_bounds(std::string_view id) const;
  // One line per element of the last frame: indent, type, #id, bounds.
  [[nodiscard]] std::string dump_element_tree() const;
  // Built from the last frame's access records (when first read, unless
  // the platform takes each frame's tree).
  [[nodiscard]] const AccessTree& access_tree() const;
  void record_element(const Element& element, Bounds bounds);
  void enter_element() { ++depth_; }
  void leave_element() { --depth_; }
  // The last frame painted into an image of the window's device size.
  [[nodiscard]] QImage render_to_image() const;
  [[nodiscard]] std::uint64_t frames_drawn() const { return frames_drawn_; }

  // Notified entities make the views that used them stale.
  void entity_notified(EntityId id);
  void drop_image(const std::shared_ptr<const class RenderImage>& image);

 private:
  struct Listener {
    std::type_index type;
    std::shared_ptr<std::function<void(const void*, DispatchPhase, Window&, App&)>> fn;
  };
  struct InputRegistration {
    FocusId focus;
    std::shared_ptr<InputHandler> handler;
  };
  struct Span {
    std::size_t begin = 0, end = 0;
  };
  class InputBridge;
  struct ElementRecord {
    int depth;
    std::string type;
    std::string id;
    Bounds bounds;
  };
  struct DeferredDraw {
    AnyElement element;
    Point origin;
    int priority;
    bool laid_out;
    TextStyle text_style;  // inherited where it was deferred
    std::size_t dispatch_parent;  // the nodes the element draws inside
    std::size_t access_parent;
  };
  struct ControlArea {
    WindowControlArea area;
    HitboxId hitbox;
  };
  struct Cursor {
    CursorStyle style;
    HitboxId hitbox;
  };
  // Where a view's output lies in each of the frame's lists.
  struct ViewOutput {
    Bounds bounds;
    // prepaint
    Span hitboxes, records, cursors, areas, nodes, access;
    // paint
    Span scene, listeners, inputs;
    int depth = 0;
    std::vector<EntityId> nested;
    std::vector<ElementStateStore::Slot*> state_keys;  // kept alive by being carried
    std::unordered_set<EntityId> accessed;
  };
  struct Frame {
    Scene scene;
    std::vector<Hitbox> hitboxes;
    std::vector<Listener> listeners;
    std::vector<ElementRecord> records;
    std::vector<Cursor> cursors;
    std::vector<ControlArea> areas;
    std::vector<DispatchNode> nodes;
    std::vector<AccessRecord> access;
    std::vector<InputRegistration> inputs;
    std::unordered_map<EntityId, ViewOutput> views;
    void clear();
  };
  // How far a reused view's output moves from the last frame's lists to this one's.
  struct Shift {
    std::ptrdiff_t hitboxes = 0, records = 0, cursors = 0, areas = 0, nodes = 0, access = 0, scene = 0,
                   listeners = 0, inputs = 0;
    int depth = 0;
  };
  struct Observer {
    std::uint64_t key;
    std::function<void(Window&, App&)> fn;
  };

  // The state slot of the element id under the current id path.
  std::shared_ptr<void>& take_state(const ElementId& id);
  void copy_view_output(EntityId view, bool paint_phase, const Shift& shift);
  void push_dispatch_node(DispatchNode node);
  void push_access(AccessRecord record);
  void build_access_tree();
  void hit_test();
  template <class E>
  void dispatch_mouse(const E& event);
  template <class E>
  bool dispatch_window_listeners(const E& event, DispatchPhase phase);
  void dispatch_key_down(const KeyDown& event);
  // The last frame's nodes from the root down to the focused one (or the
  // root alone); whether it reaches the focused one.
  [[nodiscard]] std::vector<std::size_t> dispatch_path(bool* reaches_focus = nullptr) const;
  [[nodiscard]] std::vector<KeyContext> contexts_of(const std::vector<std::size_t>& path) const;
  // Whether a handler on the path took the action.
  bool dispatch_action_on_path(const Action& action, const std::vector<std::size_t>& path);
  [[nodiscard]] InputHandler* focused_input_handler() const;
  // The input registered in the last frame for a focus handle.
  [[nodiscard]] std::shared_ptr<InputHandler> registered_input(FocusId focus) const;
  void tell_input_method();
  Subscription add_observer(std::vector<Observer>& list, std::function<void(Window&, App&)> f);

  App& app_;
  WindowHandle handle_;
  std::unique_ptr<PlatformWindow> platform_window_;
  std::function<AnyView(Window&, App&)> build_root_;
  std::unique_ptr<AnyView> root_;
  std::shared_ptr<FrameJournal> journal_ = std::make_shared<FrameJournal>();
  std::unique_ptr<text::LineLayoutCache> line_layouts_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  LayoutEngine layout_;
  FrameArena arena_;
  Frame previous_, next_;
  DamageTracker damage_;  // what each frame changed of the one shown before
  ElementStateStore states_;
  std::vector<DeferredDraw> deferred_;
  std::vector<Point> offsets_{Point{}};
  std::vector<Bounds> masks_;
  int unseen_ = 0;
  std::vector<TextStyle> text_styles_{TextStyle{}};
  ElementIdPath id_path_;
  std::optional<GlobalElementId> focused_path_, focused_path_next_;
  std::vector<std::pair<std::string, HitboxId>> groups_;
  std::vector<EntityId> view_stack_;
  std::unordered_set<EntityId> notified_;  // since the last frame
  std::unordered_set<HitboxId> hovered_, wheel_hovered_;
  std::vector<std::function<void(Window&, App&)>> next_frame_callbacks_;
  std::vector<Observer> bounds_observers_, state_observers_, activation_observers_;
  std::vector<std::size_t> dispatch_stack_;
  std::vector<std::size_t> access_stack_;
  // Built from previous_.access when first read after a frame, with the
  // window's facts as they were at its end.
  mutable std::shared_ptr<const AccessTree> access_tree_ = std::make_shared<const AccessTree>();
  mutable bool access_stale_ = false;
  AccessWindowFacts access_facts_;
  std::optional<FocusId> focus_;
  std::optional<AnyDrag> drag_;
  std::unique_ptr<InputBridge> input_bridge_;
  // What the input method last heard about: the focused input it talks to, and changes since.
  std::optional<FocusId> told_input_;
  bool input_text_changed_ = false, input_selection_changed_ = false;
  Modifiers modifiers_;
  bool default_prevented_ = false;
  std::uint64_t next_observer_ = 1;
  HitboxId next_hitbox_ = 1;
  float rem_size_ = 16;
  WindowBackgroundAppearance appearance_ = WindowBackgroundAppearance::Opaque;
  bool animations_enabled_ = true;
  bool dirty_ = true;
  bool frame_requested_ = false;
  bool animation_frame_ = false;
  enum class Phase : std::uint8_t { Idle, Layout, Prepaint, Paint } phase_ = Phase::Idle;
  bool painting_ = false;
  bool in_frame_ = false;
  bool propagate_ = true;
  bool refresh_all_ = true;
  int depth_ = 0;
  Point mouse_{-1, -1};
  TimePoint frame_time_{};
  std::uint64_t frames_drawn_ = 0;
};

}  // namespace velmoran::ui
