/*
 * Builds labels that redraw themselves through a repeating animation. Its callback makes a new
 * element for each frame, long after the building function has returned, so the text lives in a
 * shared pointer that the callback owns.
 */
#include "desktop/widgets/labels.hpp"

#include <chrono>
#include <cmath>
#include <numbers>

#include "desktop/widgets/motion.hpp"
#include "ui/animation.hpp"
#include "ui/div.hpp"
#include "ui/styled_text.hpp"

namespace velmoran::desktop::widgets {
namespace {

constexpr auto kWorkingCycle = std::chrono::seconds(22);
constexpr auto kPulseCycle = std::chrono::milliseconds(1600);
constexpr int kPendingFps = 20;

}  // namespace

// Bytes of the form 10xxxxxx continue a UTF-8 character and join the one before. In "é!" the first
// colour covers bytes 0 to 2 and the second 2 to 3. Spare colours are ignored.
ui::StyledText coloured_characters(std::string text, const std::vector<ui::Rgba>& colours) {
  ui::StyledText shown(text);
  std::size_t k = 0;
  for (std::size_t begin = 0; begin < text.size() && k < colours.size(); ++k) {
    std::size_t end = begin + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) ++end;
    shown.highlight(begin, end, {.color = colours[k]});
    begin = end;
  }
  return shown;
}

ui::AnyElement working_label(std::uint64_t key, std::string text) {
  auto shared = std::make_shared<const std::string>(std::move(text));
  auto animation = ui::Animation{kWorkingCycle}.repeating().with_max_fps(kPendingFps);
  return ui::animated(ui::ElementId("working", std::int64_t(key)), animation, [shared](float p) {
    const Theme theme = current_theme();
    ui::StyledText label = coloured_characters(*shared, working_shimmer(p, *shared, theme.fg_1, theme.working));
    return ui::AnyElement(ui::div().min_w(ui::px(0)).truncate().child(std::move(label)));
  });
}

void pulse_easing(ui::Animation& animation, float low, float span) {
  animation.with_easing([low, span](float t) {
    const float s = std::sin(2 * std::numbers::pi_v<float> * t);
    // Mixing in the cube lingers near the middle: a sine of 0.5 gives 0.3125, so with 0.3 and 0.7
    // the opacity is about 0.76.
    return low + span * ((s + s * s * s) / 2 + 1) / 2;
  });
}

ui::AnyElement pulsing_label(ui::ElementId id, std::string text, bool pulse) {
  // Without a pulse no animation is made.
  if (!pulse) return ui::div().min_w(ui::px(0)).truncate().child(std::move(text));
  auto shared = std::make_shared<const std::string>(std::move(text));
  auto animation = ui::Animation{kPulseCycle}.repeating().with_max_fps(kPendingFps);
  pulse_easing(animation, 0.3f, 0.7f);
  return ui::animated(std::move(id), animation, [shared](float opacity) {
    return ui::AnyElement(ui::div().min_w(ui::px(0)).truncate().opacity(opacity).child(*shared));
  });
}

}  // namespace velmoran::desktop::widgets
