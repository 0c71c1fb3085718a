#include "desktop/widgets/motion.hpp"

#include <algorithm>
#include <cmath>

#include "base/text.hpp"
#include "desktop/widgets/theme.hpp"

namespace velmoran::desktop::widgets {
namespace {

float clamp01(float t) { return std::isnan(t) ? 0.f : std::clamp(t, 0.f, 1.f); }
float fourth(float t) { return t * t * t * t; }

}  // namespace

float ease_out4(float t) { return 1 - fourth(1 - clamp01(t)); }

MotionStep fade_in_stagger(float p, float i) {
  MotionStep step;
  step.opacity = ease_out4((p - (80 * i + 350) / 2250) / 0.2888889f);
  const float u = clamp01((p - 0.0666667f) / 0.8444444f);
  step.left = 10 * i * fourth(1 - u);
  step.top = 10 * (1 - step.opacity);
  return step;
}

MotionStep fade_in_delayed(float p, float run_ms, float delay_ms, float distance) {
  MotionStep step;
  step.opacity = run_ms > 0 ? ease_out4((p - delay_ms / run_ms) / (520 / run_ms)) : 1.f;
  step.left = distance * (1 - step.opacity);
  return step;
}

ui::Point pointer_glide(float p, ui::Point from, ui::Point to) {
  return {from.x + (to.x - from.x) * p, from.y + (to.y - from.y) * p};
}

MotionStep click_ripple(float p) {
  const float c = clamp01((0.95f * p - 0.35f) / 0.6f);
  const float d = 4 + 20 * c;
  MotionStep step;
  step.size = d * 2;
  step.left = step.top = -d;
  step.opacity = c > 0 ? 1 - c : 0;
  return step;
}

double working_sweep(std::size_t i, std::size_t n, double seconds) {
  const bool dimming = seconds >= 11;
  const double u = (dimming ? seconds - 11 : seconds) / 10;
  const double front = std::min(u, 1.0) * static_cast<double>(n + 3) - 1.5;
  const double h = std::clamp((front - static_cast<double>(i) - 0.5) / 1.5 + 0.5, 0.0, 1.0);
  const double e = h * h * (3 - 2 * h);
  return dimming ? 1 - e : e;
}

std::vector<ui::Rgba> working_shimmer(float p, std::string_view text, ui::Rgba a, ui::Rgba b) {
  const std::size_t n = text::code_points(text);
  std::vector<ui::Rgba> colours;
  colours.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    colours.push_back(mix_colours(a, b, static_cast<float>(working_sweep(k, n, 22.0 * p))));
  }
  return colours;
}

}  // namespace velmoran::desktop::widgets
