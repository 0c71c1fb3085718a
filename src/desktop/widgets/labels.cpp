#include "desktop/widgets/labels.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include "ui/animation.hpp"
#include "ui/div.hpp"
#include "ui/styled_text.hpp"

namespace velmoran::desktop::widgets {
namespace {

constexpr auto kWorkingCycle = std::chrono::seconds(22);
constexpr auto kPulseCycle = std::chrono::milliseconds(1600);
constexpr int kPendingFps = 20;

// The byte offsets where the text's characters begin, and its end.
std::vector<std::size_t> char_starts(const std::string& text) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) out.push_back(i);
  }
  out.push_back(text.size());
  return out;
}

}  // namespace

ui::Rgba working_colour(const Theme& theme, std::size_t index, std::size_t n, double seconds) {
  const bool dimming = seconds >= 11;
  const double u = (dimming ? seconds - 11 : seconds) / 10;
  const double front = std::min(u, 1.0) * double(n + 3) - 1.5;
  const double h = std::clamp((front - double(index) - 0.5) / 1.5 + 0.5, 0.0, 1.0);
  const double e = h * h * (3 - 2 * h);
  return mix_colours(theme.fg_1, theme.working, float(dimming ? 1 - e : e));
}

ui::AnyElement working_label(std::uint64_t key, std::string text) {
  auto starts = std::make_shared<const std::vector<std::size_t>>(char_starts(text));
  auto shared = std::make_shared<const std::string>(std::move(text));
  auto animation = ui::Animation{kWorkingCycle}.repeating().with_max_fps(kPendingFps);
  return ui::animated(ui::ElementId("working", std::int64_t(key)), animation, [shared, starts](float p) {
    const Theme theme = current_theme();
    const double seconds = 22.0 * p;
    const std::size_t n = starts->size() - 1;
    ui::StyledText label(*shared);
    for (std::size_t i = 0; i < n; ++i) {
      label.highlight((*starts)[i], (*starts)[i + 1], {.color = working_colour(theme, i, n, seconds)});
    }
    return ui::AnyElement(ui::div().min_w(ui::px(0)).truncate().child(std::move(label)));
  });
}

float pulse_opacity(float t) {
  const float s = std::sin(2 * std::numbers::pi_v<float> * t);
  return 0.3f + 0.7f * ((s + s * s * s) / 2 + 1) / 2;
}

ui::AnyElement pulsing_label(ui::ElementId id, std::string text, bool pulse) {
  if (!pulse) return ui::div().min_w(ui::px(0)).truncate().child(std::move(text));
  auto shared = std::make_shared<const std::string>(std::move(text));
  auto animation = ui::Animation{kPulseCycle}.repeating().with_max_fps(kPendingFps);
  return ui::animated(std::move(id), animation, [shared](float t) {
    return ui::AnyElement(ui::div().min_w(ui::px(0)).truncate().opacity(pulse_opacity(t)).child(*shared));
  });
}

}  // namespace velmoran::desktop::widgets
