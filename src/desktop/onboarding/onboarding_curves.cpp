/*
 * Turns animation progress or elapsed exit milliseconds into opacities and offsets, and writes
 * sizes into the mark's SVG text. The welcome curves read progress as a share of kWelcomeMs, the
 * slide as a share of its delay plus kSlideMs, so a caller's animation has to run exactly that
 * long. The exit curves take milliseconds and treat no value as not leaving yet.
 */
#include <algorithm>
#include <cmath>

#include "desktop/onboarding/onboarding.hpp"

namespace velmoran::desktop::onboarding {

using widgets::MotionStep;
using widgets::ease_out4;
using widgets::fade_in_delayed;
using widgets::fade_in_stagger;

namespace {

// The NaN test comes first because std::clamp would hand a NaN straight back.
float clamp01(float t) { return std::isnan(t) ? 0.f : std::clamp(t, 0.f, 1.f); }
float smoothstep(float s) { return s * s * (3 - 2 * s); }

}  // namespace


Motion entrance_step(EntranceTiming timing, float progress) {
  const float start = timing.delay / kWelcomeMs;
  // No duration: the line is there from its delay on, never a 0 ÷ 0.
  const float t = timing.duration > 0 ? (progress - start) / (timing.duration / kWelcomeMs)
                                      : (progress >= start ? 1.f : 0.f);
  // Outside the line's own span t falls below 0 or above 1, and ease_out4 has to hold the ends.
  // With delay 0, duration 700 and distance 14, 350 ms gives t = 0.5, an opacity of 0.9375 and a
  // top of 0.875.
  const float eased = ease_out4(t);
  return {eased, 0, (1 - eased) * timing.distance};
}

Motion wordmark_letter(float i, float progress) {
  const MotionStep step = fade_in_stagger(progress, i);
  return {step.opacity, step.left, step.top};
}

Motion slide_in_motion(bool went_back, float delay_ms, float progress) {
  const MotionStep step = fade_in_delayed(progress, kSlideMs + std::max(delay_ms, 0.f), delay_ms, went_back ? -36.f : 36.f);
  return {step.opacity, step.left, 0};
}

float exit_progress(bool shown, std::optional<double> leaving_ms) {
  if (!shown) return 1;
  if (!leaving_ms) return 0;
  const float t = float(std::min(std::max(*leaving_ms, 0.0) / kExitMs, 1.0));
  // 0.28 of 900 ms is the 252 ms wait. At 576 ms t is 0.64, so (0.64 − 0.28) / 0.72 = 0.5 eases to
  // 0.9375.
  return ease_out4((t - 0.28f) / 0.72f);
}

float setup_fade(std::optional<double> leaving_ms) {
  if (!leaving_ms) return 0;
  const float t = float(std::min(std::max(*leaving_ms, 0.0) / kExitMs, 1.0));
  // 0.45 of 900 ms is 405 ms; at 202.5 ms the ratio is 0.5 and so is the result.
  return smoothstep(clamp01(t / 0.45f));
}

float curtain_opacity(float progress, float strength) {
  const float p = clamp01(progress);
  return (3 - 2 * p) * p * p * strength;
}

std::string set_svg_attribute(std::string_view svg, std::string_view name, std::uint32_t value) {
  const auto tag_end = svg.find('>');
  // The leading space keeps "width" from matching inside "xwidth".
  const std::string needle = " " + std::string(name) + "=\"";
  const auto at = svg.substr(0, tag_end).find(needle);
  if (at == std::string_view::npos) return std::string(svg);
  const auto from = at + needle.size();
  // The value's closing quote is where the kept tail begins, so only the characters between the
  // quotes are replaced.
  const auto to = svg.find('"', from);
  if (to == std::string_view::npos) return std::string(svg);
  return std::string(svg.substr(0, from)) + std::to_string(value) + std::string(svg.substr(to));
}

std::string_view product_mark_svg() {
  // Three rising bars in a rounded square, on a soft ring.
  return R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="1000" height="1000" viewBox="0 0 1000 1000">)svg"
         R"svg(<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">)svg"
         R"svg(<stop offset="0" stop-color="#7c8cff"/><stop offset="1" stop-color="#3b4bd8"/></linearGradient></defs>)svg"
         R"svg(<rect x="60" y="60" width="880" height="880" rx="200" fill="url(#g)"/>)svg"
         R"svg(<circle cx="500" cy="500" r="330" fill="none" stroke="#ffffff" stroke-opacity="0.18" stroke-width="36"/>)svg"
         R"svg(<rect x="300" y="520" width="100" height="200" rx="50" fill="#ffffff"/>)svg"
         R"svg(<rect x="450" y="400" width="100" height="320" rx="50" fill="#ffffff"/>)svg"
         R"svg(<rect x="600" y="280" width="100" height="440" rx="50" fill="#ffffff"/>)svg"
         R"svg(</svg>)svg";
}

}  // namespace velmoran::desktop::onboarding
