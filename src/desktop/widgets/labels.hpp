#pragma once

// Two one-line labels that show something is still on its way.

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/widgets/theme.hpp"
#include "ui/element.hpp"
#include "ui/styled_text.hpp"

namespace velmoran::ui {
struct Animation;
}

namespace velmoran::desktop::widgets {

// A front of `working` sweeps through the text in 10 s, rests 1 s, and
// sweeps it back to `fg_1`: a 22 s cycle per key, at most 20 frames a second.
ui::AnyElement working_label(std::uint64_t key, std::string text);
// The text with colours[k] on its k-th character (not byte); characters
// past the list keep the surrounding colour.
ui::StyledText coloured_characters(std::string text, const std::vector<ui::Rgba>& colours);

// A title cut with "…" that, while pulse is set, fades between 0.3 and 1
// every 1.6 s (keyed by its id), at most 20 frames a second.
ui::AnyElement pulsing_label(ui::ElementId id, std::string text, bool pulse);
// Makes the animation ease from low + span/2 up to low + span at a quarter
// of its period, down to low at three quarters and back.
void pulse_easing(ui::Animation& animation, float low, float span);

}  // namespace velmoran::desktop::widgets
