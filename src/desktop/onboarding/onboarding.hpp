#pragma once

// The first-run setup's curves: how its lines, letters and steps arrive and
// how it leaves. Each maps an animation's progress (0 to 1) to a style,
// with lengths in px before the UI scale; they keep no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/widgets/motion.hpp"

namespace velmoran::desktop::onboarding {

// The first show of the welcome screen lasts this long.
inline constexpr float kWelcomeMs = 2250;
// The step entrance, after its delay.
inline constexpr float kSlideMs = 520;
// The exit: the setup's layer goes first, the curtain and window cross over.
inline constexpr double kExitMs = 900;

struct Motion {
  float opacity = 1;
  float left = 0, top = 0;  // offsets from the normal place, px
  friend bool operator==(const Motion&, const Motion&) = default;
};

// One line of the welcome screen: it fades in and rises `distance` px over
// `duration` ms from `delay` ms into the 2250 ms show. A duration of 0
// shows the line at once from its delay.
struct EntranceTiming {
  float delay = 0, duration = 0, distance = 0;
};
Motion entrance_step(EntranceTiming timing, float progress);

// Letter i of the wordmark, as motion.hpp's fade_in_stagger moves it.
Motion wordmark_letter(float i, float progress);

// A step's title or body: over 520 ms after its delay it fades in from 36 px
// to the right, or to the left when going back; `progress` runs over
// delay + 520 ms.
Motion slide_in_motion(bool went_back, float delay_ms, float progress);

// The ordinary window's opacity: 0 while the setup shows, rising (an
// ease-out quartic after 252 ms) to 1 at 900 ms into the exit.
float exit_progress(bool shown, std::optional<double> leaving_ms);
// How far the setup's own layer has gone (smoothstep, done after 405 ms).
float setup_fade(std::optional<double> leaving_ms);
// The curtain: faded in with a smoothstep over its first 1.8 s, then `strength`.
float curtain_opacity(float progress, float strength);

// The SVG text with the opening tag's attribute set to the value; unchanged
// when the tag lacks it.
std::string set_svg_attribute(std::string_view svg, std::string_view name, std::uint32_t value);
// The product mark, square, with width and height on its opening tag.
std::string_view product_mark_svg();

}  // namespace velmoran::desktop::onboarding
