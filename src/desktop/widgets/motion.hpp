#pragma once

// Motion curves of the desktop's entrance and pointer animations: given an
// animation's progress p in [0, 1], the style values to draw at that
// instant. Lengths are unscaled px; the views multiply by the UI scale.

#include <cstddef>
#include <string_view>
#include <vector>

#include "ui/geometry.hpp"

namespace velmoran::desktop::widgets {

// 1 - (1 - t)^4, t clamped to [0, 1].
float ease_out4(float t);

struct MotionStep {
  float opacity = 1;
  float left = 0, top = 0;  // offsets
  float size = 0;           // width and height, where the curve sets them
};

// Letter i of a heading fades in and closes up (a 2250 ms run: after 350 + 80 i ms, for 650 ms).
MotionStep fade_in_stagger(float p, float i);
// A block shows after delay_ms of a run_ms run, over 520 ms, sliding in from the right by distance.
MotionStep fade_in_delayed(float p, float run_ms, float delay_ms, float distance);
// The agent's pointer between two points given as fractions of its parent.
ui::Point pointer_glide(float p, ui::Point from, ui::Point to);
// A click ring growing from 8 to 48 px about its anchor while it fades.
MotionStep click_ripple(float p);
// The "working" sweep over an n-character text, s seconds into its 22 s
// cycle: how far character i has turned from the first colour (0) to the
// second (1). A front crosses the text in 10 s and rests 1 s; the second
// half turns it back.
double working_sweep(std::size_t i, std::size_t n, double seconds);
// At progress p of a cycle, per character (not byte), the mix of colour a
// and colour b.
std::vector<ui::Rgba> working_shimmer(float p, std::string_view text, ui::Rgba a, ui::Rgba b);

}  // namespace velmoran::desktop::widgets
