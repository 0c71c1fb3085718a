/*
 * Decides what the badge under a cursor shows, lays it out and paints it with cairo. Cursor state
 * becomes inputs, inputs become a layout with all positions fixed, and drawing only paints that
 * layout, or nothing when there is none. Measuring and painting text share one embedded font and
 * one shaping routine, so the glyphs drawn are those that were measured. That font is a single
 * instance behind a lock, and without it neither layout nor drawing produces anything.
 */
#include "driver/cursor/overlay/badge.hpp"

#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ft.h>
#include <hb.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "base/text.hpp"
#include "driver/cursor/overlay/cursor_options.hpp"

// The build points QUV_LABEL_FONT at Inter's roman face (Debian's
// fonts-inter-variable; SIL Open Font License).
#ifndef QUV_LABEL_FONT
#error "QUV_LABEL_FONT must name the badge label's font file"
#endif
// The assembler copies the font file into read-only data between two symbols, so no file is opened
// at run time and the length is the distance between them.
__asm__(".pushsection .rodata\n.balign 4\n.globl quv_label_font\n.hidden quv_label_font\nquv_label_font:\n"
        ".incbin \"" QUV_LABEL_FONT "\"\n.globl quv_label_font_end\n.hidden quv_label_font_end\n"
        "quv_label_font_end:\n.popsection\n");
extern "C" __attribute__((visibility("hidden"))) const unsigned char quv_label_font[];
extern "C" __attribute__((visibility("hidden"))) const unsigned char quv_label_font_end[];

namespace quv::cursor::overlay {

namespace {

// Clamping first lets callers pass a fade that has not begun or is long over: below 0 gives 0,
// above 1 gives 1, and 0.25 gives about 0.16.
double smoothstep(double s) {
  s = std::clamp(s, 0.0, 1.0);
  return s * s * (3 - 2 * s);
}

// The parsed face; a face is not safe for two threads at once.
class LabelFont {
 public:
  // The built-in data parsed, or null when it would not parse.
  static LabelFont* parse() {
    auto* f = new LabelFont;
    if (f->ok_) return f;
    delete f;
    return nullptr;
  }

  // Calls `each(glyph, bitmap)` for every glyph with a non-empty raster.
  template <class Each>
  void rasterise(std::string_view text, double size, Each each) {
    // Held while `each` runs too, so a callback that rasterises again would deadlock.
    std::lock_guard hold(lock_);
    // FreeType takes sizes in 64ths of a point, and at 72 dpi a point is a pixel: 11.5 becomes
    // 736.
    if (FT_Set_Char_Size(face_, 0, static_cast<FT_F26Dot6>(std::lround(size * 64)), 72, 72) != 0) return;
    // HarfBuzz keeps its own scale taken from the face, so it has to be told after each size
    // change or the advances would belong to the previous size.
    hb_ft_font_changed(hb_);
    hb_buffer_t* buffer = hb_buffer_create();
    hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()), 0, static_cast<int>(text.size()));
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(hb_, buffer, nullptr, 0);
    unsigned n = 0;
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &n);
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &n);
    double pen = 0;
    for (unsigned i = 0; i < n; ++i) {
      // After shaping, `codepoint` holds a glyph index in the font, not a character.
      if (FT_Load_Glyph(face_, info[i].codepoint, FT_LOAD_DEFAULT) == 0 &&
          FT_Render_Glyph(face_->glyph, FT_RENDER_MODE_NORMAL) == 0) {
        const FT_Bitmap& bm = face_->glyph->bitmap;
        if (bm.width > 0 && bm.rows > 0) {
          // Positions are relative to the baseline start with y pointing down, while FreeType and
          // HarfBuzz point up, hence the negated y terms.
          LabelGlyph g{info[i].codepoint, pen + pos[i].x_offset / 64.0 + face_->glyph->bitmap_left,
                       -pos[i].y_offset / 64.0 - face_->glyph->bitmap_top, static_cast<int>(bm.width),
                       static_cast<int>(bm.rows)};
          each(g, bm);
        }
      }
      // The pen also moves past glyphs that have no raster, so a space still separates words.
      pen += pos[i].x_advance / 64.0;
    }
    hb_buffer_destroy(buffer);
  }

 private:
  LabelFont() {
    if (FT_Init_FreeType(&library_) != 0) return;
    const auto size = static_cast<FT_Long>(quv_label_font_end - quv_label_font);
    // FreeType reads the face from this memory without copying it; the embedded array lives as
    // long as the program.
    if (FT_New_Memory_Face(library_, quv_label_font, size, 0, &face_) != 0) return;
    hb_ = hb_ft_font_create_referenced(face_);
    ok_ = hb_ != nullptr;
  }

  std::mutex lock_;
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
  hb_font_t* hb_ = nullptr;
  bool ok_ = false;
};

bool has_lowercase(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = velmoran::text::next_code_point(text, i);
    // The ICU property catches lower-case letters outside ASCII, such as é.
    if ((cp >= 'a' && cp <= 'z') || u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_LOWERCASE)) return true;
  }
  return false;
}

// The first `k` code points of the text.
std::string_view prefix(std::string_view text, std::size_t k) {
  // Counts whole code points so that a cut never falls inside a UTF-8 sequence.
  std::size_t i = 0;
  for (std::size_t n = 0; n < k && i < text.size(); ++n) velmoran::text::next_code_point(text, i);
  return text.substr(0, i);
}

constexpr std::string_view kEllipsis = "…";

// Parsed on first use and kept, as is a failure to parse.
LabelFont* label_font() {
  // Initialising a function-local static is thread-safe, so two first callers still parse the font
  // once.
  static LabelFont* font = LabelFont::parse();
  return font;
}

}  // namespace

bool label_font_available() { return label_font() != nullptr; }

LabelLayout layout_label(std::string_view text, double size) {
  LabelLayout out;
  auto* font = label_font();
  if (!font) return out;
  // Only the glyph boxes are kept. The bitmap belongs to the face's glyph slot and is overwritten
  // by the next glyph.
  font->rasterise(text, size, [&](const LabelGlyph& g, const FT_Bitmap&) { out.glyphs.push_back(g); });
  if (out.glyphs.empty()) return out;
  // Starting from infinities lets the first glyph set all four edges; text without ink has
  // returned above, so they never reach a caller.
  out.ink_left = out.ink_top = std::numeric_limits<double>::infinity();
  out.ink_right = out.ink_bottom = -std::numeric_limits<double>::infinity();
  for (const auto& g : out.glyphs) {
    out.ink_left = std::min(out.ink_left, g.x);
    out.ink_top = std::min(out.ink_top, g.y);
    out.ink_right = std::max(out.ink_right, g.x + g.width);
    out.ink_bottom = std::max(out.ink_bottom, g.y + g.height);
  }
  return out;
}

// A key combo takes over the badge while it is visible and the cursor is still; otherwise the
// session label and the chips each get an opacity of their own.
BadgeInputs badge_inputs(const CursorRenderState& c, motion::Point anchor,
                         std::optional<std::pair<double, double>> bounds) {
  BadgeInputs in;
  in.anchor = anchor;
  in.bounds = bounds;
  const bool moving = cursor_moving(c);
  switch (badge_mode()) {
    case BadgeMode::off: return in;
    case BadgeMode::minimal:
      in.label = c.session_label;
      in.label_opacity = c.session_label && !moving && c.hovered ? 1 : 0;
      return in;
    case BadgeMode::verbose: break;
  }
  if (!moving && c.key_combo) {
    const double f = c.key_combo_fade;
    // The combo is hidden up to 0.12, rises until 0.2, holds until 0.7 and then falls. A fade of
    // 0.85 is halfway down and gives 0.5.
    const double v = f < 0.12  ? 0
                     : f < 0.2 ? smoothstep((f - 0.12) / 0.08)
                     : f < 0.7 ? 1
                               : 1 - smoothstep((f - 0.7) / 0.3);
    // A combo too faint to see falls through, so the session label and chips can take its place.
    if (v > 0.001) {
      in.label = c.key_combo;
      in.label_opacity = v;
      return in;
    }
  }
  // The target chip says what a delivery aimed at: without a delivery
  // neither chip shows.
  const bool delivered = !c.badge_cleared && c.badge_delivery;
  // 2 stands for no delivery chip and 255 for no target chip; layout_badge tests for the same two
  // values.
  in.delivery_chip = delivered ? static_cast<std::uint8_t>(*c.badge_delivery) : 2;
  in.target_chip = delivered && c.badge_target ? static_cast<std::uint8_t>(*c.badge_target) : 255;
  in.label = c.session_label;
  if (!c.session_label) in.label_opacity = 0;
  else if (c.hovered || c.label_age <= 2) in.label_opacity = 1;
  else in.label_opacity = 1 - smoothstep((c.label_age - 2) / 0.4);
  if (!delivered) in.chip_opacity = 0;
  else in.chip_opacity = c.badge_fade_active ? 1 - smoothstep(c.badge_fade_elapsed / 0.4) : 1;
  return in;
}

// Returns nothing when there is no font, nothing visible to show, or a position that is not
// finite. All lengths are multiples of d, which is at least 1.
std::optional<BadgeLayout> layout_badge(const BadgeInputs& in) {
  if (!label_font_available()) return std::nullopt;
  BadgeLayout out;
  const double d = std::max(in.scale, 1.0);
  out.d = d;
  out.label_opacity = std::clamp(in.label_opacity, 0.0, 1.0);
  out.chip_opacity = std::clamp(in.chip_opacity, 0.0, 1.0);
  out.badge_opacity = std::max(out.label_opacity, out.chip_opacity);
  const bool show_label = out.label_opacity > 0.001 && in.label;
  const bool chips = out.chip_opacity > 0.001;
  // Chips that have faded out count as absent, so they take no room in the pill.
  const std::uint8_t delivery = chips ? in.delivery_chip : 2;
  const std::uint8_t target = chips ? in.target_chip : 255;
  const int chip_count = (delivery != 2) + (target != 255);
  if (!show_label && chip_count == 0) return std::nullopt;

  const double font_size = 11.5 * d;
  // Two chips need 18 + 4 + 18 = 40, which matches the step of 22 from one chip to the next below.
  const double chip_area = chip_count == 0 ? 0 : chip_count == 1 ? 18 * d : 40 * d;
  const double gap = show_label && chip_count > 0 ? 7 * d : 0;
  // Everything but the text: 10 of padding on each side, the chips, and the gap between text and
  // chips.
  const double fixed = 20 * d + chip_area + gap;

  LabelLayout label;
  bool laid_out = false;
  if (show_label) {
    // The pill is at most 188 wide. With two chips at d = 1 the fixed part is 20 + 40 + 7 = 67,
    // which leaves 121 for the text.
    const double room = std::max(0.0, 188 * d - fixed);
    std::string text = *in.label;
    label = layout_label(text, font_size);
    if (!label.glyphs.empty() && label.ink_right - label.ink_left > room) {
      std::string_view base = text;
      // Text that already ends in an ellipsis loses it first, so the shortened form does not carry
      // two.
      if (base.ends_with(kEllipsis)) base.remove_suffix(kEllipsis.size());
      const std::size_t count = velmoran::text::code_points(base);
      std::string fitted(kEllipsis);
      // Tries the longest prefix first: with 5 code points, 4 down to 1. If none fits, the bare
      // ellipsis stays.
      for (std::size_t k = count; k-- > 1;) {
        std::string attempt = std::string(prefix(base, k)) + std::string(kEllipsis);
        LabelLayout l = layout_label(attempt, font_size);
        if (!l.glyphs.empty() && l.ink_right - l.ink_left <= room) {
          fitted = std::move(attempt);
          break;
        }
      }
      text = std::move(fitted);
      label = layout_label(text, font_size);
    }
    laid_out = !label.glyphs.empty();
    if (laid_out) out.label = text;
  }
  const double ink_width = laid_out ? label.ink_right - label.ink_left : 0;
  const double ink_height = laid_out ? label.ink_bottom - label.ink_top : 0;
  out.label_ink_width = ink_width, out.label_ink_height = ink_height;

  // A label holds the pill to at least 55: 20 of ink with no chips makes 40 and is widened. Chips
  // alone keep their exact width, 38 for one.
  const double width = std::max(std::min(fixed + ink_width, 188 * d), show_label ? 55 * d : fixed);
  double left = in.anchor.x - width / 2, top = in.anchor.y + 25 * d;
  if (in.bounds) {
    // The inner max keeps the upper limit from dropping below the lower one, which std::clamp
    // requires. In bounds too small for the pill, the left and top margins win.
    left = std::clamp(left, 2 * d, std::max(2 * d, in.bounds->first - width - 2 * d));
    top = std::clamp(top, 2 * d, std::max(2 * d, in.bounds->second - 28 * d - 2 * d));
  }
  if (!std::isfinite(left) || !std::isfinite(top) || !std::isfinite(width)) return std::nullopt;
  out.pill = {left, top, left + width, top + 28 * d};
  out.radius = 14 * d;

  const double content_width = chip_area + gap + ink_width;
  // Centres the content when the minimum width leaves spare room, but never starts it closer than
  // 10 to the edge.
  const double content_x = left + std::max((width - content_width) / 2, 10 * d);
  if (laid_out) {
    // Taking off ink_left puts the first visible pixel, not the pen origin, at content_x.
    out.label_origin.x = content_x - label.ink_left;
    if (has_lowercase(*out.label)) {
      // The capital H centred in the pill puts lower-case text where it reads
      // level with capitals.
      const LabelLayout h = layout_label("H", font_size);
      // ink_top is negative above the baseline, so its negation is the height of the H. With the H
      // standing on the baseline, the baseline lands half that height below the pill's middle.
      const double cap = h.glyphs.empty() ? 0.8 * font_size : -h.ink_top;
      const double h_height = h.glyphs.empty() ? cap : h.ink_bottom - h.ink_top;
      out.label_origin.y = std::round(top + 14 * d + cap - h_height / 2);
    } else {
      // Without lower-case letters the text's own ink is centred, and the baseline follows from
      // its top edge.
      out.label_origin.y = std::round(top + (28 * d - ink_height) / 2 - label.ink_top);
    }
  }
  const double chip_top = top + 5 * d, side = 18 * d;
  // Without a drawn label the chips start at the content edge themselves, with no gap before them.
  double chip_x = laid_out ? content_x + ink_width + 7 * d : content_x;
  const auto finite_box = [](const GlyphBox& b) {
    return std::isfinite(b.x0) && std::isfinite(b.y0) && std::isfinite(b.x1) && std::isfinite(b.y1);
  };
  if (delivery != 2) {
    GlyphBox b{chip_x, chip_top, chip_x + side, chip_top + side, delivery, true};
    if (finite_box(b)) out.delivery_box = b;
    chip_x += 22 * d;
  }
  if (target != 255) {
    // The shift by 2 keeps target glyph numbers clear of the delivery values 0 and 1: target 0 is
    // drawn as glyph 2.
    GlyphBox b{chip_x, chip_top, chip_x + side, chip_top + side, static_cast<std::uint8_t>(target + 2), false};
    if (finite_box(b)) out.target_box = b;
  }
  return out;
}

// The layout's opacities are multiplied by `opacity`, so the caller can fade the whole badge
// without laying it out again.
void draw_badge(cairo_t* cr, const std::optional<BadgeLayout>& layout, Rgb colour, double opacity) {
  if (!layout || !label_font_available()) return;
  const BadgeLayout& b = *layout;
  const double h = std::clamp(b.badge_opacity * opacity, 0.0, 1.0);
  if (h == 0) return;
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  const BadgeBox& p = b.pill;
  // Both shadows go down before the pill so that it covers their inner part: black first, then the
  // cursor's colour over it.
  draw_soft_shadow(cr, p.left, p.top, p.right, p.bottom, b.radius, b.d, Rgb{0, 0, 0}, 8 * h, 2);
  draw_soft_shadow(cr, p.left, p.top, p.right, p.bottom, b.radius, b.d, colour, 10 * h, 0);
  cairo_new_path(cr);
  if (!rounded_rect_path(cr, p.left, p.top, p.right, p.bottom, b.radius)) {
    cairo_restore(cr);
    return;
  }
  // Colours round to whole 255ths and alphas round down. A component of 255 at the first stop
  // gives 200.26, so 200.
  const auto channel = [](double v) { return std::clamp(std::round(v), 0.0, 255.0) / 255; };
  const auto alpha = [](double v) { return std::clamp(std::floor(v), 0.0, 255.0) / 255; };
  const double R = colour.r, G = colour.g, B = colour.b;
  cairo_pattern_t* fill = cairo_pattern_create_linear(p.left, p.top, p.right, p.bottom);
  cairo_pattern_add_color_stop_rgba(fill, 0, channel(0.66 * R + 31.96), channel(0.66 * G + 51.34),
                                    channel(0.66 * B + 60.52), alpha(236 * h));
  cairo_pattern_add_color_stop_rgba(fill, 0.46, channel(0.52 * R + 20.64), channel(0.52 * G + 44.16),
                                    channel(0.52 * B + 57.12), alpha(239 * h));
  cairo_pattern_add_color_stop_rgba(fill, 1, channel(0.26 * R + 9.62), channel(0.26 * G + 19.98),
                                    channel(0.26 * B + 28.12), alpha(245 * h));
  // If the gradient could not be created, a plain dark fill keeps the pill visible.
  if (cairo_pattern_status(fill) == CAIRO_STATUS_SUCCESS) cairo_set_source(cr, fill);
  else cairo_set_source_rgba(cr, 18 / 255.0, 22 / 255.0, 28 / 255.0, alpha(242 * h));
  // Keeps the path, because the outline below strokes the same shape.
  cairo_fill_preserve(cr);
  cairo_pattern_destroy(fill);
  cairo_set_source_rgba(cr, channel(0.55 * R + 114.75), channel(0.55 * G + 114.75), channel(0.55 * B + 114.75),
                        alpha(190 * h));
  cairo_set_line_width(cr, b.d);
  cairo_set_miter_limit(cr, 4);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  cairo_stroke(cr);

  if (b.label) {
    const double t = std::clamp(b.label_opacity * opacity, 0.0, 1.0);
    // The size must equal the font size used in layout_badge, or the ink would no longer fit the
    // pill measured for it.
    label_font()->rasterise(*b.label, 11.5 * b.d, [&](const LabelGlyph& g, const FT_Bitmap& bm) {
      cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, g.width, g.height);
      if (cairo_surface_status(mask) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(mask);
        unsigned char* data = cairo_image_surface_get_data(mask);
        const int stride = cairo_image_surface_get_stride(mask);
        for (int row = 0; row < g.height; ++row) {
          // Copied row by row because cairo's stride can be wider than the glyph's. Both sides
          // hold one coverage byte per pixel.
          std::memcpy(data + row * stride, bm.buffer + row * bm.pitch, static_cast<std::size_t>(g.width));
        }
        // Cairo has to be told that its pixels were changed directly, just as the flush had to
        // come before the write.
        cairo_surface_mark_dirty(mask);
        cairo_pattern_t* pattern = cairo_pattern_create_for_surface(mask);
        cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
        cairo_matrix_t m;
        // A pattern matrix maps from the drawing to the pattern, so moving the glyph right and
        // down takes a negative translation. Whole-number offsets with the nearest filter keep the
        // raster from being blurred.
        cairo_matrix_init_translate(&m, -std::round(b.label_origin.x + g.x), -std::round(b.label_origin.y + g.y));
        cairo_pattern_set_matrix(pattern, &m);
        cairo_set_source_rgba(cr, 1, 1, 1, t);
        cairo_mask(cr, pattern);
        cairo_pattern_destroy(pattern);
      }
      cairo_surface_destroy(mask);
    });
  }
  // The chips fade on their own, so they can stay while the label is already gone.
  const double chip = std::clamp(b.chip_opacity * opacity, 0.0, 1.0);
  if (b.delivery_box) draw_badge_glyph(cr, *b.delivery_box, colour, chip);
  if (b.target_box) draw_badge_glyph(cr, *b.target_box, colour, chip);
  cairo_restore(cr);
}

}  // namespace quv::cursor::overlay
