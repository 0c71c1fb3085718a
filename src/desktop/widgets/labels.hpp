#pragma once

// Two one-line labels that show something is still on its way.

#include <cstdint>
#include <string>

#include "desktop/widgets/theme.hpp"
#include "ui/element.hpp"

namespace velmoran::desktop::widgets {

// A front of `working` sweeps through the text in 10 s, rests 1 s, and
// sweeps it back to `fg_1`: a 22 s cycle per key, at most 20 frames a second.
ui::AnyElement working_label(std::uint64_t key, std::string text);
// The colour of each character of an n-character label at s seconds into its cycle.
ui::Rgba working_colour(const Theme& theme, std::size_t index, std::size_t n, double seconds);

// A title cut with "…" that, while pulse is set, fades between 0.3 and 1
// every 1.6 s (keyed by its id), at most 20 frames a second.
ui::AnyElement pulsing_label(ui::ElementId id, std::string text, bool pulse);
// Its opacity at fraction t of a cycle.
float pulse_opacity(float t);

}  // namespace velmoran::desktop::widgets
