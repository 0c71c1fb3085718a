#pragma once

// The pill under a cursor's arrow: its session label, a key combination
// just pressed, or two chips saying how the last action was delivered and
// what it aimed at. The label font is Inter, built into the program.

#include <optional>
#include <string>
#include <vector>

#include "driver/cursor/motion/curves.hpp"
#include "driver/cursor/overlay/render_state.hpp"
#include "driver/cursor/overlay/theme_draw.hpp"

using cairo_t = struct _cairo;

namespace quv::cursor::overlay {

struct BadgeInputs {
  std::optional<std::string> label;
  motion::Point anchor;  // surface pixels
  double scale = 1;
  double label_opacity = 0, chip_opacity = 0;
  std::optional<std::pair<double, double>> bounds;  // the surface's width and height
  std::uint8_t delivery_chip = 2;                    // 0 background, 1 foreground, 2 none
  std::uint8_t target_chip = 255;                    // 0 ax, 1 pixel, 2 browser, 3 desktop, 255 none
};

struct BadgeBox {
  double left = 0, top = 0, right = 0, bottom = 0;
  [[nodiscard]] bool contains(double x, double y) const { return x >= left && x < right && y >= top && y < bottom; }
};

struct BadgeLayout {
  std::optional<std::string> label;
  motion::Point label_origin;  // the label's baseline start
  double label_ink_width = 0, label_ink_height = 0;
  BadgeBox pill;
  double radius = 0;
  std::optional<GlyphBox> delivery_box, target_box;
  double badge_opacity = 0, label_opacity = 0, chip_opacity = 0;
  double d = 1;
};

BadgeInputs badge_inputs(const CursorRenderState& c, motion::Point anchor,
                         std::optional<std::pair<double, double>> bounds);
// None: nothing to draw (also when the label font could not be read).
std::optional<BadgeLayout> layout_badge(const BadgeInputs& in);
// The badge layer, in the cursor's colour at its opacity.
void draw_badge(cairo_t* cr, const std::optional<BadgeLayout>& layout, Rgb colour, double opacity);

// One line of text in the label font: each glyph's raster box relative to
// the pen start on the baseline (y down).
struct LabelGlyph {
  unsigned index = 0;
  double x = 0, y = 0;  // the raster's top-left corner
  int width = 0, height = 0;
};
struct LabelLayout {
  std::vector<LabelGlyph> glyphs;  // only those with a non-empty raster
  double ink_left = 0, ink_top = 0, ink_right = 0, ink_bottom = 0;
};
bool label_font_available();
LabelLayout layout_label(std::string_view text, double size);

}  // namespace quv::cursor::overlay
