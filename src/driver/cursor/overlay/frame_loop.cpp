#include "driver/cursor/overlay/frame_loop.hpp"

#include <cairo.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "driver/cursor/overlay/badge.hpp"
#include "driver/cursor/overlay/compose.hpp"
#include "driver/cursor/overlay/cursor_options.hpp"

namespace quv::cursor::overlay {

namespace {

// Window managers raise frames after we restack: check no more often than this.
constexpr std::int64_t kRestackGap = 80;
constexpr double kHoverSquared = 1186.1136;  // 34.44 px

std::optional<PixelRect> unite(const std::optional<PixelRect>& a, const std::optional<PixelRect>& b) {
  if (!a) return b;
  if (!b) return a;
  return PixelRect{std::min(a->left, b->left), std::min(a->top, b->top), std::max(a->right, b->right),
                   std::max(a->bottom, b->bottom)};
}

void clear(cairo_t* cr, const std::optional<PixelRect>& r) {
  if (!r) return;
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_rectangle(cr, r->left, r->top, r->right - r->left, r->bottom - r->top);
  cairo_fill(cr);
  cairo_restore(cr);
}

}  // namespace

std::optional<std::string> overlay_fps_file() {
  const char* path = std::getenv("QUV_DRIVER_RS_OVERLAY_FPS_FILE");
  if (!path || !*path) return std::nullopt;
  return std::string(path);
}

ScreenGeometry init_screen_geometry(std::optional<ScreenRect> rect, double scale) {
  ScreenGeometry g;
  g.scale = scale;
  if (!rect) return g;
  g.x = rect->x, g.y = rect->y, g.width = rect->width, g.height = rect->height;
  g.valid = std::isfinite(scale) && g.width >= 1 && g.height >= 1 && scale > 0;
  return g;
}

FrameLoop::FrameLoop(Overlay& overlay, OverlayWindow& window, std::optional<std::string> fps_file)
    : overlay_(overlay), window_(window), fps_file_(std::move(fps_file)) {}

FrameLoop::~FrameLoop() = default;

void FrameLoop::report_rate(std::int64_t now_ms) {
  if (!fps_file_) return;
  ++ticks_;
  if (report_ms_ == 0) {
    report_ms_ = now_ms;
    ticks_ = 0;
    return;
  }
  if (now_ms - report_ms_ < 1000) return;
  const double elapsed = static_cast<double>(now_ms - report_ms_) / 1000;
  const double fps = static_cast<double>(ticks_) / std::max(elapsed, 0.001);
  const double avg = elapsed * 1000 / static_cast<double>(std::max<std::uint64_t>(ticks_, 1));
  const std::size_t cursors = overlay_.with_state([](OverlayState& s) { return s.cursors.size(); });
  if (std::FILE* f = std::fopen(fps_file_->c_str(), "a")) {
    const std::string line = fmt::format("overlay fps={:.1f} avg_dt_ms={:.1f} cursors={}\n", fps, avg, cursors);
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
  ticks_ = 0;
  report_ms_ = now_ms;
}

std::optional<PixelRect> FrameLoop::compose(OverlayState& state) {
  const ScreenRect rect{state.screen_rect.x, state.screen_rect.y, std::max(state.screen_rect.width, 1),
                        std::max(state.screen_rect.height, 1)};
  if (!surface_ || surface_->rect != rect) {
    surface_.reset();
    previous_dirty_.reset();
    surface_ = window_.create_surface(rect);
    if (!surface_) return std::nullopt;
    surface_replaced_ = true;
  }
  std::optional<PixelRect> dirty;
  state.cursors.for_each([&](const std::string&, CursorRenderState& c) { dirty = unite(dirty, cursor_region(c, rect)); });
  cairo_t* cr = cairo_create(surface_->cairo());
  clear(cr, previous_dirty_);
  clear(cr, dirty);
  const motion::Point origin{static_cast<double>(rect.x), static_cast<double>(rect.y)};
  const std::pair<double, double> bounds(rect.width, rect.height);
  state.cursors.for_each([&](const std::string&, CursorRenderState& c) { draw_cursor(cr, c, origin, bounds); });
  cairo_destroy(cr);
  cairo_surface_flush(surface_->cairo());
  const auto update = unite(previous_dirty_, dirty);
  previous_dirty_ = dirty;
  return update;
}

void FrameLoop::check_stacking(std::int64_t now_ms) {
  if (now_ms - restacked_ms_ < kRestackGap || window_.stacked_above(pin_)) return;
  restacked_ms_ = now_ms;
  window_.restack(pin_);
}

int FrameLoop::tick(std::chrono::steady_clock::time_point now, std::int64_t now_ms) {
  report_rate(now_ms);
  const int interval_at_start = overlay_.interval_ms.load();
  std::vector<std::string> arrived;
  bool animating = false, badge_visible = false;
  std::optional<WindowHandle> pin;
  std::optional<PixelRect> update;
  const bool badges = badge_mode() != BadgeMode::off;
  overlay_.with_state([&](OverlayState& state) {
    for (auto& message : overlay_.drain()) overlay_.apply(state, message);
    const double raw = std::chrono::duration<double>(now - state.last_tick).count();
    state.last_tick = now;
    const double step = std::clamp(raw, 0.0, 0.05);

    bool screen_changed = false;
    if (!screen_.last_refresh || now - *screen_.last_refresh >= screen_.refresh_interval) {
      const auto r = window_.screen_rect();
      const bool same = screen_.valid && r && r->x == screen_.x && r->y == screen_.y && r->width == screen_.width &&
                        r->height == screen_.height;
      if (r && r->width > 0 && r->height > 0 && !same) {
        screen_ = init_screen_geometry(r, 1);
        state.screen_rect = *r;
        screen_changed = true;
      }
      screen_.last_refresh = now;
    }
    state.cursors.for_each([&](const std::string& key, CursorRenderState& c) {
      if (advance_cursor(c, step, raw)) arrived.push_back(key);
    });

    const auto pointer = window_.pointer();
    bool hover_changed = false;
    std::vector<WindowHandle> pins;
    state.cursors.for_each([&](const std::string&, CursorRenderState& c) {
      const bool visible = cursor_visible(c);
      bool hovered = false;
      if (badges && visible && c.session_label && pointer) {
        const double dx = pointer->x - c.position.x, dy = pointer->y - c.position.y;
        hovered = dx * dx + dy * dy <= kHoverSquared;
        if (!hovered && screen_.valid) {
          const motion::Point at{c.position.x - screen_.x, c.position.y - screen_.y};
          const auto badge = layout_badge(badge_inputs(c, at, std::pair<double, double>(screen_.width, screen_.height)));
          hovered = badge && badge->pill.contains(pointer->x - screen_.x, pointer->y - screen_.y);
        }
      }
      hover_changed = hover_changed || hovered != c.hovered;
      c.hovered = hovered;
      animating = animating || needs_frames(c);
      badge_visible = badge_visible || (badges && visible && c.session_label);
      if (c.pinned && c.enabled && c.opacity >= kVisibleOpacity &&
          std::find(pins.begin(), pins.end(), c.pin_window) == pins.end()) {
        pins.push_back(c.pin_window);
      }
    });
    if (!pins.empty()) pin = window_.highest_of(pins).value_or(pins.front());
    if (interval_at_start == 8 || screen_changed || hover_changed || animating) update = compose(state);
  });

  bool pushed = false;
  if (update && surface_) {
    const PixelRect whole{0, 0, surface_->rect.width, surface_->rect.height};
    const PixelRect rect = surface_replaced_ ? whole : *update;
    if (window_.push(*surface_, rect)) {
      surface_replaced_ = false;
      last_push_ = rect;
      pushed = true;
    }
  }

  const bool pin_changed = std::exchange(pin_, pin) != pin;
  if (pin_changed || (now_ms - restacked_ms_ >= kRestackGap && (pushed || !window_.stacked_above(pin)))) {
    restacked_ms_ = now_ms;
    window_.restack(pin);
  }

  for (const auto& key : arrived) overlay_.release_waiter(key);

  const int next = animating ? 8 : badge_visible ? 80 : 250;
  if (overlay_.interval_ms.exchange(next) != next) {
    window_.set_timer(next);
    if (next == 250) {
      surface_.reset();
      previous_dirty_.reset();
      surface_replaced_ = true;
    }
  }
  return next;
}

}  // namespace quv::cursor::overlay
