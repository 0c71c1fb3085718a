#include "ui/animation.hpp"

#include <chrono>
#include <cmath>

#include "ui/window.hpp"

namespace velmoran::ui {

float linear(float t) { return t; }
float ease_in_out(float t) { return t < 0.5f ? 4 * t * t * t : 1 - std::pow(-2 * t + 2, 3.f) / 2; }
float ease_out_quart(float t) { return 1 - std::pow(1 - t, 4.f); }

namespace {

struct AnimationState {
  TimePoint start;
  Timer next_frame;  // pending wake-up under a frame-rate cap
};

}  // namespace

LayoutId AnimationElement::request_layout(Window& window, App& app) {
  const TimePoint now = window.frame_time();
  auto& state = window.element_state<std::shared_ptr<AnimationState>>(
      id_, [&] { return std::make_shared<AnimationState>(AnimationState{now, {}}); });
  float t = 1;
  bool running = false;
  if (window.animations_enabled() && animation_.duration.count() > 0) {
    const double elapsed = std::chrono::duration<double>(now - state->start).count();
    const double total = std::chrono::duration<double>(animation_.duration).count();
    double progress = elapsed / total;
    if (animation_.repeat) {
      t = float(progress - std::floor(progress));
      running = true;
    } else {
      t = float(std::min(1.0, progress));
      running = progress < 1;
    }
  }
  child_ = build_(animation_.easing ? animation_.easing(t) : t);
  if (running) {
    if (animation_.max_fps && *animation_.max_fps > 0) {
      if (!state->next_frame.result() || state->next_frame.is_finished()) {
        // One frame per interval, whatever else redraws meanwhile: the
        // wake-up comes a display refresh early, as the frame it asks for
        // waits for the next one.
        const auto interval = std::chrono::nanoseconds(1'000'000'000 / *animation_.max_fps) -
                              std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  window.platform_window().refresh_interval());
        // Only the view drawing it goes stale: the others keep their output.
        WindowHandle handle = window.handle();
        App* a = &app;
        const std::optional<EntityId> view = window.current_view();
        state->next_frame = app.foreground().timer(std::max(interval, std::chrono::nanoseconds(0))).then(app.foreground(), [a, handle, view] {
          (void)a->update_window(handle, [view](Window& w, App&) {
            if (view) w.entity_notified(*view);
            else w.refresh();
          });
        });
      }
    } else {
      window.request_animation_frame();
    }
  }
  return child_.request_layout(window, app);
}

}  // namespace velmoran::ui
