#pragma once

// The drawing routines composition calls: one frame of a theme animation
// as the cursor's arrow, and the badge's primitives (rounded rectangle,
// soft shadow, glyph stroke, the six chip icons). Everything paints
// anti-aliased, source-over, onto a cairo surface.

#include <cstdint>
#include <string_view>

#include "driver/cursor/overlay/themes.hpp"

using cairo_t = struct _cairo;

namespace quv::cursor::overlay {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
// The colour the built-in theme's accent paint takes the cursor's colour in.
inline constexpr Rgb kThemeAccent{94, 192, 232};

struct ThemeAnimationState {
  std::string_view action = "idle";
  double elapsed = 0;  // seconds since the animation started
  bool still = false;  // show the animation's still frame
};

struct ThemeTint {
  Rgb colour;
  bool on = false;
};

// Draws the frame the state selects at (x, y): the hotspot lands there
// shifted by s × (dx, dy), the 128-unit canvas 42 × s px wide, turned by
// angle − π/4 about the hotspot. No such animation, nothing drawn.
void draw_theme_frame(cairo_t* cr, const CursorTheme& theme, const ThemeAnimationState& state, double x, double y,
                      double angle, double s, double alpha, ThemeTint tint, double dx, double dy);

// Adds the closed outline (corners as cubic curves); false, and nothing
// added, when the rectangle is not finite.
bool rounded_rect_path(cairo_t* cr, double x0, double y0, double x1, double y1, double r);

// Eight widening, fading layers that make a soft edge under the rectangle.
void draw_soft_shadow(cairo_t* cr, double x0, double y0, double x1, double y1, double radius, double u, Rgb colour,
                      double c, double d);

// Strokes the current path in white at alpha factor t (round caps and joins).
void stroke_glyph(cairo_t* cr, double width, double t);

// A chip's glyph box: kind 0 background, 1 foreground delivery; 2 ax,
// 3 pixel, 4 browser, 5 desktop target.
struct GlyphBox {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::uint8_t kind = 0;
  bool active = false;
  bool operator==(const GlyphBox&) const = default;
};
void draw_badge_glyph(cairo_t* cr, const GlyphBox& box, Rgb colour, double t);

}  // namespace quv::cursor::overlay
