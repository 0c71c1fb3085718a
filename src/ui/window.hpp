#pragma once

// A window and its frame loop: queued input, due tasks, then render, layout,
// prepaint, paint and present. During a frame it is also what elements talk
// to: layout requests, element state, hitboxes, listeners and the scene.

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ui/app.hpp"
#include "ui/element.hpp"
#include "ui/element_state.hpp"
#include "ui/frame_journal.hpp"
#include "ui/layout.hpp"
#include "ui/platform.hpp"
#include "ui/scene.hpp"
#include "ui/style.hpp"

class QImage;

namespace velmoran::ui {

class AnyView;

namespace text {
class LineLayoutCache;
class WrappedLine;
}  // namespace text

using HitboxId = std::uint64_t;
struct Hitbox {
  HitboxId id = 0;
  Bounds bounds;  // already clipped to the content mask
  bool opaque = true;  // hides what lies beneath from the pointer
};

enum class DispatchPhase : std::uint8_t { Capture, Bubble };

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
  void set_title(std::string_view title) { platform_window_->set_title(title); }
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
  [[nodiscard]] App& app() const { return app_; }

  // ---- during a frame ----
  LayoutId request_layout(const LayoutStyle& style, std::span<const LayoutId> children);
  LayoutId request_measured_layout(const LayoutStyle& style, MeasureFn measure);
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
  template <class F>
  void with_element_id(const ElementId* id, F f) {
    if (!id) return f();
    id_path_.path.push_back(*id);
    f();
    id_path_.path.pop_back();
  }

  // State kept for the element with this id (under the current id path)
  // while it is drawn every frame; made by init the first time.
  template <class S, class Init>
  S& element_state(const ElementId& id, Init init) {
    GlobalElementId key = id_path_;
    key.path.push_back(id);
    std::shared_ptr<void>& slot = take_state(key);
    if (!slot) slot = std::make_shared<S>(init());
    return *static_cast<S*>(slot.get());
  }

  HitboxId insert_hitbox(Bounds bounds, bool opaque = true);
  // Whether the pointer is over the hitbox and nothing opaque drawn later covers it.
  [[nodiscard]] bool is_hovered(HitboxId id) const { return hovered_.contains(id); }
  void set_cursor_style(CursorStyle cursor, HitboxId over);
  void insert_window_control_area(WindowControlArea area, HitboxId over);
  // Hover groups: descendants' group_hover reads the nearest group of a name.
  void push_group(const std::string& name, HitboxId hitbox) { groups_.push_back({name, hitbox}); }
  void pop_group() { groups_.pop_back(); }
  [[nodiscard]] std::optional<HitboxId> group_hitbox(const std::string& name) const;

  // Listeners registered during paint, for this frame's input.
  template <class Event, class F>
  void on_mouse_event(F f) {
    next_.listeners.push_back({typeid(Event), std::make_shared<std::function<void(const void*, DispatchPhase, Window&, App&)>>(
                                                  [f = std::move(f)](const void* e, DispatchPhase phase, Window& w,
                                                                     App& a) { f(*static_cast<const Event*>(e), phase, w, a); })});
  }
  void stop_propagation() { propagate_ = false; }

  // Shaped and wrapped lines, kept from one frame to the next.
  [[nodiscard]] text::LineLayoutCache& line_layout_cache() const { return *line_layouts_; }
  // Paints the rows of a wrapped line, its top-left at origin and row k
  // line_height × k below; rows outside the content mask are left out.
  void paint_line(const text::WrappedLine& line, Point origin, float line_height);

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
  [[nodiscard]] std::unordered_set<EntityId>* view_access_scope(EntityId view);

  // ---- inspection, for tests and tools ----
  [[nodiscard]] const Scene& scene() const { return previous_.scene; }
  // The bounds of the element with this id ("list/3" for an indexed one) in the last frame.
  [[nodiscard]] std::optional<Bounds> element_bounds(std::string_view id) const;
  // One line per element of the last frame: indent, type, #id, bounds.
  [[nodiscard]] std::string dump_element_tree() const;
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
  };
  struct ControlArea {
    WindowControlArea area;
    HitboxId hitbox;
  };
  struct Cursor {
    CursorStyle style;
    HitboxId hitbox;
  };
  struct ViewOutput {
    Bounds bounds;
    std::size_t scene_begin = 0, scene_end = 0;
    std::size_t hitbox_begin = 0, hitbox_end = 0;
    std::size_t listener_begin = 0, listener_end = 0;
    std::size_t record_begin = 0, record_end = 0;
    std::size_t cursor_begin = 0, cursor_end = 0;
    std::size_t area_begin = 0, area_end = 0;
    int depth = 0;
    std::vector<EntityId> nested;
    std::vector<GlobalElementId> state_keys;
    std::unordered_set<EntityId> accessed;
  };
  struct Frame {
    Scene scene;
    std::vector<Hitbox> hitboxes;
    std::vector<Listener> listeners;
    std::vector<ElementRecord> records;
    std::vector<Cursor> cursors;
    std::vector<ControlArea> areas;
    std::unordered_map<EntityId, ViewOutput> views;
    void clear();
  };
  struct Observer {
    std::uint64_t key;
    std::function<void(Window&, App&)> fn;
  };

  std::shared_ptr<void>& take_state(const GlobalElementId& key);
  void copy_view_output(EntityId view, bool paint_phase, int depth_shift, std::ptrdiff_t hit, std::ptrdiff_t rec,
                        std::ptrdiff_t cur, std::ptrdiff_t area, std::ptrdiff_t scene, std::ptrdiff_t lis);
  void frame_tasks();
  void hit_test();
  template <class E>
  void dispatch_mouse(const E& event);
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
  ElementStateStore states_;
  std::vector<DeferredDraw> deferred_;
  std::vector<Point> offsets_{Point{}};
  std::vector<Bounds> masks_;
  std::vector<TextStyle> text_styles_{TextStyle{}};
  GlobalElementId id_path_;
  std::vector<std::pair<std::string, HitboxId>> groups_;
  std::vector<EntityId> view_stack_;
  std::unordered_set<EntityId> notified_;  // since the last frame
  std::unordered_set<HitboxId> hovered_;
  std::vector<std::function<void(Window&, App&)>> next_frame_callbacks_;
  std::vector<Observer> bounds_observers_, state_observers_;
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
