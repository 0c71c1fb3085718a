#pragma once

// How one cursor becomes pixels: its pose (heading turn, float sway), its
// colour, and the layers painted in order: halo, glow, trail, magnet box,
// the themed arrow, click ripple, badge.

#include <cstdint>
#include <optional>
#include <string_view>

#include "driver/cursor/motion/playback.hpp"
#include "driver/cursor/overlay/render_state.hpp"
#include "driver/cursor/overlay/theme_draw.hpp"
#include "driver/cursor/overlay/window.hpp"

using cairo_t = struct _cairo;

namespace quv::cursor::overlay {

struct Ripple {
  double x = 0, y = 0, radius = 0, width = 0, alpha = 0;
};

struct CursorEffects {
  motion::EffectFrame frame;
  std::optional<Ripple> ripple;
  double squish = 0;  // 0..0.12
};

// 0..8: a numbered or lettered suffix picks its entry, else a hash of the name.
unsigned palette_index(std::string_view name);
// The built-in accent for "default" and the empty name, else the palette's.
Rgb cursor_colour(std::string_view name);

CursorEffects cursor_effects(const CursorRenderState& c);

struct CursorPose {
  motion::Point anchor;  // surface pixels of the designated point
  double rotation = 0;   // the glide's turn and the float's tilt
  double sway = 0, bob = 0;
};
// Where the arrow lands on the surface whose desktop origin is `origin`.
CursorPose cursor_pose(const CursorRenderState& c, motion::Point origin);

// The surface pixels the cursor may paint this frame; none when it paints nothing.
std::optional<PixelRect> cursor_region(const CursorRenderState& c, const ScreenRect& surface);

// Paints the cursor onto the surface whose desktop origin is `origin`;
// `bounds`, the surface's size, keeps the badge inside it.
void draw_cursor(cairo_t* cr, const CursorRenderState& c, motion::Point origin,
                 std::optional<std::pair<double, double>> bounds = std::nullopt);

// Paints a labelled cursor once into scratch pixels on the calling thread,
// the overlay's: the label font's parse and first shaping (tens of ms) are
// paid at start, not in the frame of a session's first action.
void warm_up_drawing();

}  // namespace quv::cursor::overlay
