#include "ui/window.hpp"

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <sstream>

#include "ui/image.hpp"
#include "ui/scene_painter.hpp"
#include "ui/text/line_layout_cache.hpp"
#include "ui/text/paint.hpp"
#include "ui/view.hpp"

namespace velmoran::ui {

std::size_t GlobalElementIdHash::operator()(const GlobalElementId& id) const noexcept {
  std::size_t h = 1469598103934665603ull;
  for (const auto& e : id.path) {
    h = (h ^ std::hash<std::string>{}(e.name)) * 1099511628211ull;
    h = (h ^ std::hash<std::int64_t>{}(e.index.value_or(-1))) * 1099511628211ull;
  }
  return h;
}

void Window::Frame::clear() {
  scene.clear();
  hitboxes.clear();
  listeners.clear();
  records.clear();
  cursors.clear();
  areas.clear();
  views.clear();
}

Window::Window(App& app, WindowHandle handle, std::unique_ptr<PlatformWindow> platform_window,
               std::function<AnyView(Window&, App&)> build_root)
    : app_(app),
      handle_(handle),
      platform_window_(std::move(platform_window)),
      build_root_(std::move(build_root)),
      line_layouts_(std::make_unique<text::LineLayoutCache>(app.text_system())) {
  std::weak_ptr<bool> alive = alive_;
  platform_window_->on_frame = [this, alive] {
    if (alive.expired()) return;
    // Nothing changed since the last frame: show it again.
    if (dirty_) draw();
    else platform_window_->present(previous_.scene);
  };
  platform_window_->on_input = [this, alive](const PlatformInput& input) {
    if (!alive.expired()) dispatch_input(input);
  };
  platform_window_->on_bounds_changed = [this, alive] {
    if (alive.expired()) return;
    refresh_all_ = true;
    refresh();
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
  refresh();
}

Window::~Window() {
  alive_.reset();
  deferred_.clear();
  root_.reset();
}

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

void Window::request_animation_frame() {
  animation_frame_ = true;
  if (!in_frame_) refresh();
}

void Window::defer(std::function<void(Window&, App&)> f) {
  WindowHandle handle = handle_;
  app_.defer([handle, f = std::move(f)](App& app) mutable {
    // A window closed meanwhile skips the update: "window not found".
    (void)app.update_window(handle, f);
  });
}

void Window::set_rem_size(float rem) {
  if (rem == rem_size_) return;
  rem_size_ = rem;
  refresh_all_ = true;
}

void Window::set_background_appearance(WindowBackgroundAppearance appearance) {
  appearance_ = appearance;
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

void Window::set_animations_enabled(bool on) {
  if (on == animations_enabled_) return;
  animations_enabled_ = on;
  if (!in_frame_) refresh_all_views();
}

void Window::entity_notified(EntityId id) {
  notified_.insert(id);
  // Anything drawn last frame may depend on it; only cached views can skip.
  refresh();
}

void Window::drop_image(const std::shared_ptr<const RenderImage>& image) {
  if (image) app_.image_cache().remove_image(image->id());
}

// ---- the frame ----

void Window::draw() {
  in_frame_ = true;
  dirty_ = false;
  frame_requested_ = false;
  animation_frame_ = false;
  frame_time_ = app_.now();
  journal_->record(FrameEvent::Kind::DrawBegin, app_.now());
  app_.batch([&] {
    auto callbacks = std::move(next_frame_callbacks_);
    next_frame_callbacks_.clear();
    for (auto& f : callbacks) f(*this, app_);

    next_.clear();
    layout_.clear();
    layout_.set_rem_size(rem_size_);
    const Size viewport = viewport_size();
    masks_ = {Bounds{{}, viewport}};
    offsets_ = {Point{}};
    text_styles_ = {TextStyle{}};
    id_path_.path.clear();
    depth_ = 0;
    {
      FrameArena::Scope arena_scope(arena_);
      journal_->record(FrameEvent::Kind::RenderBegin, app_.now());
      phase_ = Phase::Layout;
      if (!root_) root_ = std::make_unique<AnyView>(build_root_(*this, app_));
      AnyElement root = AnyView(*root_).into_element();
      LayoutId root_layout = root.request_layout(*this, app_);
      journal_->record(FrameEvent::Kind::RenderEnd, app_.now());
      journal_->record(FrameEvent::Kind::LayoutBegin, app_.now());
      layout_.compute_layout(root_layout, viewport);
      journal_->record(FrameEvent::Kind::LayoutEnd, app_.now());

      phase_ = Phase::Prepaint;
      root.prepaint(*this, app_);
      // Deferred draws may defer more; each runs once, lowest priority first.
      std::vector<DeferredDraw> layers;
      while (!deferred_.empty()) {
        auto batch = std::move(deferred_);
        deferred_.clear();
        std::stable_sort(batch.begin(), batch.end(),
                         [](const DeferredDraw& a, const DeferredDraw& b) { return a.priority < b.priority; });
        for (auto& d : batch) {
          masks_ = {Bounds{{}, viewport}};
          if (!d.laid_out) {
            d.element.layout_as_root(viewport, *this, app_);
            d.laid_out = true;
          }
          with_absolute_element_offset(d.origin, [&] { d.element.prepaint(*this, app_); });
          layers.push_back(std::move(d));
        }
      }
      masks_ = {Bounds{{}, viewport}};
      hit_test();

      phase_ = Phase::Paint;
      painting_ = true;
      root.paint(*this, app_);
      std::stable_sort(layers.begin(), layers.end(),
                       [](const DeferredDraw& a, const DeferredDraw& b) { return a.priority < b.priority; });
      for (auto& d : layers) {
        with_absolute_element_offset(d.origin, [&] { d.element.paint(*this, app_); });
      }
      painting_ = false;
      phase_ = Phase::Idle;
    }
    arena_.reset();
  });
  journal_->record(FrameEvent::Kind::DrawEnd, app_.now());

  CursorStyle cursor = CursorStyle::Arrow;
  for (auto it = next_.cursors.rbegin(); it != next_.cursors.rend(); ++it) {
    if (hovered_.contains(it->hitbox)) {
      cursor = it->style;
      break;
    }
  }
  platform_window_->set_cursor(cursor);

  journal_->record(FrameEvent::Kind::PresentBegin, app_.now());
  platform_window_->present(next_.scene);
  journal_->record(FrameEvent::Kind::PresentEnd, app_.now());
  journal_->record(FrameEvent::Kind::FrameEnd, app_.now(), platform_window_->refresh_interval());

  std::swap(previous_, next_);
  next_.clear();
  states_.finish_frame();
  line_layouts_->finish_frame();
  notified_.clear();
  refresh_all_ = false;
  ++frames_drawn_;
  in_frame_ = false;
  if (animation_frame_ || dirty_) {
    dirty_ = false;
    refresh();
  }
}

void Window::hit_test() {
  hovered_.clear();
  const auto& boxes = phase_ == Phase::Idle ? previous_.hitboxes : next_.hitboxes;
  for (auto it = boxes.rbegin(); it != boxes.rend(); ++it) {
    if (!it->bounds.contains(mouse_)) continue;
    hovered_.insert(it->id);
    if (it->opaque) break;
  }
}

// ---- input ----

template <class E>
void Window::dispatch_mouse(const E& event) {
  auto listeners = previous_.listeners;  // handlers may redraw, which replaces the frame
  propagate_ = true;
  for (const auto& l : listeners) {
    if (l.type != typeid(E)) continue;
    (*l.fn)(&event, DispatchPhase::Capture, *this, app_);
    if (!propagate_) return;
  }
  for (auto it = listeners.rbegin(); it != listeners.rend(); ++it) {
    if (it->type != typeid(E)) continue;
    (*it->fn)(&event, DispatchPhase::Bubble, *this, app_);
    if (!propagate_) return;
  }
}

void Window::dispatch_input(const PlatformInput& input) {
  journal_->record(FrameEvent::Kind::InputBegin, app_.now());
  app_.batch([&] {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, MouseExited>) {
            mouse_ = {-1, -1};
            if (!hovered_.empty()) hovered_.clear(), refresh();
          } else {
            mouse_ = e.position;
            auto before = hovered_;
            hit_test();
            // Hover styles may change inside any view, cached or not.
            if (before != hovered_) refresh_all_views();
            if constexpr (std::is_same_v<E, MouseDown>) {
              if (e.button == MouseButton::Left) {
                for (auto it = previous_.areas.rbegin(); it != previous_.areas.rend(); ++it) {
                  if (!hovered_.contains(it->hitbox)) continue;
                  switch (it->area) {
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
          }
        },
        input);
  });
  journal_->record(FrameEvent::Kind::InputEnd, app_.now());
}

// ---- during a frame ----

LayoutId Window::request_layout(const LayoutStyle& style, std::span<const LayoutId> children) {
  return layout_.request_layout(style, children);
}

LayoutId Window::request_measured_layout(const LayoutStyle& style, MeasureFn measure) {
  return layout_.request_measured_layout(style, std::move(measure));
}

Bounds Window::layout_bounds(LayoutId id) const { return layout_.layout_bounds(id).offset(element_offset()); }

std::shared_ptr<void>& Window::take_state(const GlobalElementId& key) {
  for (auto it = view_stack_.rbegin(); it != view_stack_.rend(); ++it) {
    next_.views[*it].state_keys.push_back(key);
    break;
  }
  return states_.take(key);
}

HitboxId Window::insert_hitbox(Bounds bounds, bool opaque) {
  HitboxId id = next_hitbox_++;
  next_.hitboxes.push_back({id, bounds.intersect(content_mask()), opaque});
  return id;
}

void Window::set_cursor_style(CursorStyle cursor, HitboxId over) { next_.cursors.push_back({cursor, over}); }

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

void Window::paint_line(const text::WrappedLine& line, Point origin, float line_height) {
  const Bounds mask = content_mask();
  float top = origin.y;
  for (const text::Row& row : line.rows()) {
    const Bounds box{{origin.x, top}, {row.width(), line_height}};
    if (box.bottom() > mask.top() && box.top() < mask.bottom()) {
      auto runs = text::glyph_runs(app_.text_system().fonts(), line.line(), row, QPointF(origin.x, top), line_height);
      if (!runs.empty()) paint(PaintGlyphs{std::make_shared<const std::vector<text::PaintedRun>>(std::move(runs)), box});
    }
    top += line_height;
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
  deferred_.push_back({std::move(element), origin, priority, laid_out});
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
  out.accessed.insert(view);
  return &out.accessed;
}

void Window::begin_view(EntityId view) {
  auto& out = next_.views[view];
  if (phase_ == Phase::Prepaint) {
    out.hitbox_begin = next_.hitboxes.size();
    out.record_begin = next_.records.size();
    out.cursor_begin = next_.cursors.size();
    out.area_begin = next_.areas.size();
    out.depth = depth_;
  } else if (phase_ == Phase::Paint) {
    out.scene_begin = next_.scene.commands.size();
    out.listener_begin = next_.listeners.size();
  }
  view_stack_.push_back(view);
}

void Window::end_view(EntityId view, bool reused, Bounds bounds) {
  view_stack_.pop_back();
  auto& out = next_.views[view];
  if (!reused) {
    if (phase_ == Phase::Prepaint) {
      out.hitbox_end = next_.hitboxes.size();
      out.record_end = next_.records.size();
      out.cursor_end = next_.cursors.size();
      out.area_end = next_.areas.size();
    } else if (phase_ == Phase::Paint) {
      out.scene_end = next_.scene.commands.size();
      out.listener_end = next_.listeners.size();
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
    parent.state_keys.insert(parent.state_keys.end(), out.state_keys.begin(), out.state_keys.end());
  }
}

void Window::reuse_view_output(EntityId view) {
  const ViewOutput& old = previous_.views.at(view);
  if (phase_ == Phase::Prepaint) {
    copy_view_output(view, false, depth_ - old.depth, std::ptrdiff_t(next_.hitboxes.size()) - std::ptrdiff_t(old.hitbox_begin),
                     std::ptrdiff_t(next_.records.size()) - std::ptrdiff_t(old.record_begin),
                     std::ptrdiff_t(next_.cursors.size()) - std::ptrdiff_t(old.cursor_begin),
                     std::ptrdiff_t(next_.areas.size()) - std::ptrdiff_t(old.area_begin), 0, 0);
  } else {
    copy_view_output(view, true, 0, 0, 0, 0, 0,
                     std::ptrdiff_t(next_.scene.commands.size()) - std::ptrdiff_t(old.scene_begin),
                     std::ptrdiff_t(next_.listeners.size()) - std::ptrdiff_t(old.listener_begin));
  }
}

void Window::copy_view_output(EntityId view, bool paint_phase, int depth_shift, std::ptrdiff_t hit, std::ptrdiff_t rec,
                              std::ptrdiff_t cur, std::ptrdiff_t area, std::ptrdiff_t scene, std::ptrdiff_t lis) {
  const ViewOutput& old = previous_.views.at(view);
  ViewOutput& out = next_.views[view];
  const bool top = view_stack_.back() == view;
  auto shift = [](std::size_t v, std::ptrdiff_t by) { return std::size_t(std::ptrdiff_t(v) + by); };
  if (!paint_phase) {
    if (top) {
      next_.hitboxes.insert(next_.hitboxes.end(), previous_.hitboxes.begin() + std::ptrdiff_t(old.hitbox_begin),
                            previous_.hitboxes.begin() + std::ptrdiff_t(old.hitbox_end));
      for (std::size_t i = old.record_begin; i < old.record_end; ++i) {
        auto r = previous_.records[i];
        r.depth += depth_shift;
        next_.records.push_back(std::move(r));
      }
      next_.cursors.insert(next_.cursors.end(), previous_.cursors.begin() + std::ptrdiff_t(old.cursor_begin),
                           previous_.cursors.begin() + std::ptrdiff_t(old.cursor_end));
      next_.areas.insert(next_.areas.end(), previous_.areas.begin() + std::ptrdiff_t(old.area_begin),
                         previous_.areas.begin() + std::ptrdiff_t(old.area_end));
      for (const auto& key : old.state_keys) states_.carry(key);
    }
    out.hitbox_begin = shift(old.hitbox_begin, hit), out.hitbox_end = shift(old.hitbox_end, hit);
    out.record_begin = shift(old.record_begin, rec), out.record_end = shift(old.record_end, rec);
    out.cursor_begin = shift(old.cursor_begin, cur), out.cursor_end = shift(old.cursor_end, cur);
    out.area_begin = shift(old.area_begin, area), out.area_end = shift(old.area_end, area);
    out.depth = old.depth + depth_shift;
    out.state_keys = old.state_keys;
    out.accessed = old.accessed;
    out.nested = old.nested;
  } else {
    if (top) {
      next_.scene.commands.insert(next_.scene.commands.end(),
                                  previous_.scene.commands.begin() + std::ptrdiff_t(old.scene_begin),
                                  previous_.scene.commands.begin() + std::ptrdiff_t(old.scene_end));
      next_.listeners.insert(next_.listeners.end(), previous_.listeners.begin() + std::ptrdiff_t(old.listener_begin),
                             previous_.listeners.begin() + std::ptrdiff_t(old.listener_end));
    }
    out.scene_begin = shift(old.scene_begin, scene), out.scene_end = shift(old.scene_end, scene);
    out.listener_begin = shift(old.listener_begin, lis), out.listener_end = shift(old.listener_end, lis);
    out.bounds = old.bounds;
  }
  // Views inside a reused view keep their records, so they can be reused
  // (or re-rendered) on their own next frame.
  for (EntityId nested : old.nested) {
    if (previous_.views.contains(nested)) {
      view_stack_.push_back(view);
      copy_view_output(nested, paint_phase, depth_shift, hit, rec, cur, area, scene, lis);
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
  for (const auto& r : previous_.records) {
    if (r.id == id) return r.bounds;
  }
  return std::nullopt;
}

std::string Window::dump_element_tree() const {
  std::ostringstream out;
  for (const auto& r : previous_.records) {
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
  QImage image(int(std::ceil(size.width * scale)), int(std::ceil(size.height * scale)),
               QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  QPainter painter(&image);
  ScenePainter scene_painter;
  scene_painter.paint(previous_.scene, painter, scale);
  painter.end();
  return image;
}

}  // namespace velmoran::ui
