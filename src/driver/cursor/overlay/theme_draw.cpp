/*
 * Draws cursor theme frames and badge parts with cairo. draw_theme_frame picks a frame by elapsed
 * time, gathers each command's shapes into one path, and fills and strokes it in the theme's
 * colours or the tint. The badge side lays a soft shadow and draws small glyphs on a scaled grid,
 * sharing rounded_rect_path with the theme side. draw_theme_frame and draw_badge_glyph save and
 * restore the cairo state, while the smaller helpers leave their source, line settings or path on
 * the context.
 */
#include "driver/cursor/overlay/theme_draw.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace quv::cursor::overlay {

namespace {

constexpr double kPi = std::numbers::pi;
// Handle length, as a share of the radius, with which one cubic curve approximates a quarter
// circle: a radius of 10 needs handles of about 5.52.
constexpr double kKappa = 0.5522848;

using theme::Point;
using theme::Rgba;

// The tint replaces only an exact match of the accent's red, green and blue, and the theme's own
// alpha still applies. A colour alpha of 128 drawn at 0.5 gives about 0.25.
void paint(cairo_t* cr, const Rgba& c, double alpha, ThemeTint tint) {
  Rgb rgb{c[0], c[1], c[2]};
  if (tint.on && rgb == kThemeAccent) rgb = tint.colour;
  const double a = std::clamp(alpha, 0.0, 1.0) * c[3] / 255.0;
  cairo_set_source_rgba(cr, rgb.r / 255.0, rgb.g / 255.0, rgb.b / 255.0, std::clamp(a, 0.0, 1.0));
}

bool zero(Point p) { return p.x == 0 && p.y == 0; }  // either sign of zero

// Tangents are offsets from their own vertex, so both tangent lists must be as long as the vertex
// list. A closed path has one more segment, back to the first vertex: three vertices give three
// segments closed and two open. A single open vertex adds nothing.
void add_path(cairo_t* cr, const theme::PathShape& p) {
  const std::size_t n = p.vertices.size();
  if (n == 0 || (n == 1 && !p.closed)) return;
  cairo_move_to(cr, p.vertices[0].x, p.vertices[0].y);
  const std::size_t segments = p.closed ? n : n - 1;
  for (std::size_t j = 0; j < segments; ++j) {
    const std::size_t next = (j + 1) % n;
    const Point a = p.vertices[j], b = p.vertices[next];
    const Point out = p.out_tangents[j], in = p.in_tangents[next];
    if (zero(out) && zero(in)) {
      cairo_line_to(cr, b.x, b.y);
    } else {
      cairo_curve_to(cr, a.x + out.x, a.y + out.y, b.x + in.x, b.y + in.y, b.x, b.y);
    }
  }
  if (p.closed) cairo_close_path(cr);
}

// size is the full width and height. The curves run right, bottom, left, top, the same way round
// as rounded_rect_path, so under the winding rule overlapping ellipses and rectangles of one
// command merge instead of cutting holes.
void add_ellipse(cairo_t* cr, const theme::EllipseShape& e) {
  const double cx = e.center.x, cy = e.center.y, rx = e.size.x / 2, ry = e.size.y / 2;
  const double kx = kKappa * rx, ky = kKappa * ry;
  cairo_move_to(cr, cx + rx, cy);
  cairo_curve_to(cr, cx + rx, cy + ky, cx + kx, cy + ry, cx, cy + ry);
  cairo_curve_to(cr, cx - kx, cy + ry, cx - rx, cy + ky, cx - rx, cy);
  cairo_curve_to(cr, cx - rx, cy - ky, cx - kx, cy - ry, cx, cy - ry);
  cairo_curve_to(cr, cx + kx, cy - ry, cx + rx, cy - ky, cx + rx, cy);
  cairo_close_path(cr);
}

// The frame index the state shows, or none.
std::optional<std::size_t> frame_index(const theme::ThemeAnimation& a, const ThemeAnimationState& s) {
  const std::size_t count = a.frames.size();
  if (count == 0) return std::nullopt;
  if (s.still) return a.still_frame < count ? std::optional<std::size_t>(a.still_frame) : std::nullopt;
  // Plays 30 frames a second and loops: 1.5 s into a 40-frame animation is 45, hence frame 5. NaN
  // and negative times show frame 0.
  const double frames = std::isnan(s.elapsed) ? 0 : std::floor(std::max(s.elapsed, 0.0) * 30);
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  // As a double the 64-bit maximum rounds up to 2^64, which does not fit the integer, so the
  // comparison includes equality; casting such a value would be undefined.
  const std::uint64_t n = frames >= kMax ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(frames);
  return static_cast<std::size_t>(n % count);
}

cairo_line_cap_t cap_of(std::uint8_t cap) {
  return cap == 2 ? CAIRO_LINE_CAP_ROUND : cap == 3 ? CAIRO_LINE_CAP_SQUARE : CAIRO_LINE_CAP_BUTT;
}
cairo_line_join_t join_of(std::uint8_t join) {
  return join == 2 ? CAIRO_LINE_JOIN_ROUND : join == 3 ? CAIRO_LINE_JOIN_BEVEL : CAIRO_LINE_JOIN_MITER;
}

// Rounds to whole 255ths and tops out at 238, so full strength is about 0.93 and 0.5 becomes
// 119/255.
double alpha_byte(double a) { return std::round(std::clamp(a, 0.0, 1.0) * 238) / 255; }

}  // namespace

// A missing action, an empty animation or a still frame out of range draws nothing and leaves the
// context untouched.
void draw_theme_frame(cairo_t* cr, const CursorTheme& theme, const ThemeAnimationState& state, double x, double y,
                      double angle, double s, double alpha, ThemeTint tint, double dx, double dy) {
  const auto found = theme.animations.find(state.action);
  if (found == theme.animations.end()) return;
  const auto index = frame_index(found->second, state);
  if (!index) return;
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  cairo_translate(cr, x + s * dx, y + s * dy);
  // Cairo applies these steps to a point in reverse: hotspot to the origin, scale, rotate, then
  // move to x, y. The art appears unrotated at an angle of pi/4, the heading a new
  // CursorRenderState starts with. At s = 1, 128 theme units span 42.
  cairo_rotate(cr, angle - kPi / 4);
  cairo_scale(cr, 42 * s / 128, 42 * s / 128);
  cairo_translate(cr, -static_cast<double>(theme.hotspot_x), -static_cast<double>(theme.hotspot_y));
  cairo_matrix_t base;
  cairo_get_matrix(cr, &base);
  for (const theme::VectorCommand& command : found->second.frames[*index]) {
    // Each command starts again from the base matrix; otherwise its transform would add to those
    // of the commands before it.
    cairo_set_matrix(cr, &base);
    cairo_translate(cr, command.position.x, command.position.y);
    cairo_rotate(cr, command.rotation * kPi / 180);
    cairo_scale(cr, command.scale.x, command.scale.y);
    cairo_translate(cr, -command.anchor.x, -command.anchor.y);
    cairo_new_path(cr);
    for (const theme::VectorShape& shape : command.shapes) {
      if (const auto* p = std::get_if<theme::PathShape>(&shape)) {
        add_path(cr, *p);
      } else if (const auto* e = std::get_if<theme::EllipseShape>(&shape)) {
        add_ellipse(cr, *e);
      } else {
        const auto& r = std::get<theme::RectangleShape>(shape);
        const double x0 = r.center.x - r.size.x / 2.0, y0 = r.center.y - r.size.y / 2.0;
        rounded_rect_path(cr, x0, y0, x0 + r.size.x, y0 + r.size.y, r.radius);
      }
    }
    // The shapes added nothing, as with a lone open vertex, so there is nothing to paint.
    if (!cairo_has_current_point(cr)) continue;
    const double factor = command.opacity * alpha;
    if (command.fill) {
      paint(cr, *command.fill, factor, tint);
      // cairo_fill clears the path, so it is preserved when a stroke still has to follow it.
      if (command.stroke) cairo_fill_preserve(cr);
      else cairo_fill(cr);
    }
    if (command.stroke) {
      const auto& st = *command.stroke;
      // The width is in theme units and scales with the current matrix: at s = 1 and a command
      // scale of 1, a width of 4 is drawn 1.3125 wide.
      cairo_set_line_width(cr, st.width);
      cairo_set_miter_limit(cr, 4);
      cairo_set_line_cap(cr, cap_of(st.cap));
      cairo_set_line_join(cr, join_of(st.join));
      paint(cr, st.colour, factor, tint);
      cairo_stroke(cr);
    }
  }
  // The path is not part of what cairo_save keeps, so it is cleared by hand; a command with
  // neither fill nor stroke would otherwise leave its path to the caller.
  cairo_new_path(cr);
  cairo_restore(cr);
}

// Appends a subpath without clearing the current path, which lets a theme command combine several
// shapes; callers wanting it alone call cairo_new_path first. A non-finite argument returns false
// before the path is touched.
bool rounded_rect_path(cairo_t* cr, double x0, double y0, double x1, double y1, double r) {
  if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(r)) {
    return false;
  }
  // The radius is held to half the shorter side, so a 10 by 4 box asked for 5 gets 2, and never
  // falls below zero.
  r = std::max(0.0, std::min({r, (x1 - x0) / 2, (y1 - y0) / 2}));
  const double k = kKappa * r;
  cairo_new_sub_path(cr);
  cairo_move_to(cr, x0 + r, y0);
  cairo_line_to(cr, x1 - r, y0);
  cairo_curve_to(cr, x1 - r + k, y0, x1, y0 + r - k, x1, y0 + r);
  cairo_line_to(cr, x1, y1 - r);
  cairo_curve_to(cr, x1, y1 - r + k, x1 - r + k, y1, x1 - r, y1);
  cairo_line_to(cr, x0 + r, y1);
  cairo_curve_to(cr, x0 + r - k, y1, x0, y1 - r + k, x0, y1 - r);
  cairo_line_to(cr, x0, y0 + r);
  cairo_curve_to(cr, x0, y0 + r - k, x0 + r - k, y0, x0 + r, y0);
  cairo_close_path(cr);
  return true;
}

void draw_soft_shadow(cairo_t* cr, double x0, double y0, double x1, double y1, double radius, double u, Rgb colour,
                      double c, double d) {
  // Eight translucent rectangles are laid from the largest inward, so the shade builds up towards
  // the box. With u = 1 the outermost reaches 8 to each side but only 4.4 up and down, before d
  // shifts it.
  for (int h = 8; h >= 1; --h) {
    const double o = h * u;
    const double l = x0 - o, r = x1 + o, t = y0 - 0.55 * o + d * u, b = y1 + 0.55 * o + d * u;
    if (!std::isfinite(l) || !std::isfinite(r) || !std::isfinite(t) || !std::isfinite(b) || l > r || t > b) continue;
    // Inner layers are stronger: with c = 10 the outermost has alpha 4/255 and the innermost
    // 9/255.
    const double a = std::clamp(std::round((0.35 + 0.085 * (8 - h)) * c), 0.0, 255.0) / 255;
    cairo_new_path(cr);
    if (!rounded_rect_path(cr, l, t, r, b, o + radius)) continue;
    cairo_set_source_rgba(cr, colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, a);
    cairo_fill(cr);
  }
}

// Strokes the path the caller has built and clears it, so each part of a glyph needs a new path
// before the next call.
void stroke_glyph(cairo_t* cr, double width, double t) {
  cairo_set_source_rgba(cr, 1, 1, 1, alpha_byte(t));
  cairo_set_line_width(cr, width);
  cairo_set_miter_limit(cr, 4);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr);
}

void draw_badge_glyph(cairo_t* cr, const GlyphBox& box, Rgb colour, double t) {
  t = std::clamp(t, 0.0, 1.0);
  if (t == 0) return;
  // Glyphs are laid out on a grid 18 units wide: a box 36 wide gives B = 2, and unit 9 falls on
  // its middle. Below a width of 9 the unit stays at 0.5, so the glyph no longer shrinks with the
  // box.
  const double B = std::max((box.x1 - box.x0) / 18, 0.5);
  const auto X = [&](double v) { return box.x0 + v * B; };
  const auto Y = [&](double v) { return box.y0 + v * B; };
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_new_path(cr);
  if (rounded_rect_path(cr, box.x0, box.y0, box.x1, box.y1, 5 * B)) {
    if (box.active) cairo_set_source_rgba(cr, colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, std::round(220 * t) / 255);
    else cairo_set_source_rgba(cr, 1, 1, 1, std::round(22 * t) / 255);
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, alpha_byte(std::min((box.active ? 0.72 : 0.42) * t, 1.0)));
    cairo_set_line_width(cr, B);
    cairo_set_miter_limit(cr, 4);
    cairo_stroke(cr);
  }
  const double w = 1.35 * B;
  // Only builds the path, in grid units; the caller strokes it.
  const auto polyline = [&](std::initializer_list<std::pair<double, double>> points, bool closed) {
    cairo_new_path(cr);
    bool first = true;
    for (const auto& [px, py] : points) {
      if (first) cairo_move_to(cr, X(px), Y(py));
      else cairo_line_to(cr, X(px), Y(py));
      first = false;
    }
    if (closed) cairo_close_path(cr);
  };
  const auto rounded = [&](double x0, double y0, double x1, double y1, double r) {
    cairo_new_path(cr);
    return rounded_rect_path(cr, X(x0), Y(y0), X(x1), Y(y1), r * B);
  };
  switch (box.kind) {
    case 0:
      // The rear square is drawn first and fainter, so the front one stands out where they
      // overlap.
      if (rounded(4, 4, 11, 11, 1.8)) stroke_glyph(cr, w, 0.58 * t);
      if (rounded(6.4, 6.4, 13.4, 13.4, 1.8)) stroke_glyph(cr, w, t);
      break;
    case 1:
      if (rounded(4, 5, 14, 14, 1.8)) stroke_glyph(cr, w, t);
      polyline({{5, 7.6}, {13, 7.6}}, false);
      stroke_glyph(cr, w, t);
      break;
    case 2:
      polyline({{9, 5}, {9, 9}, {5, 13}}, false);
      stroke_glyph(cr, w, t);
      polyline({{9, 9}, {13, 13}}, false);
      stroke_glyph(cr, w, t);
      // stroke_glyph has changed the source, so the dots set their own, slightly stronger white.
      cairo_set_source_rgba(cr, 1, 1, 1, std::round(245 * t) / 255);
      for (const auto& [px, py] : {std::pair{9.0, 5.0}, std::pair{5.0, 13.0}, std::pair{13.0, 13.0}}) {
        // Without a new path, cairo_arc would join its start to the current point with a line.
        cairo_new_path(cr);
        cairo_arc(cr, X(px), Y(py), 1.35 * B, 0, 2 * kPi);
        cairo_fill(cr);
      }
      break;
    case 3:
      for (const auto& corner : {std::array{4.0, 7.0, 4.0, 4.0, 7.0, 4.0}, std::array{11.0, 4.0, 14.0, 4.0, 14.0, 7.0},
                                 std::array{14.0, 11.0, 14.0, 14.0, 11.0, 14.0},
                                 std::array{7.0, 14.0, 4.0, 14.0, 4.0, 11.0}}) {
        // Each corner is an open run of three points, leaving gaps along the sides between them.
        polyline({{corner[0], corner[1]}, {corner[2], corner[3]}, {corner[4], corner[5]}}, false);
        stroke_glyph(cr, w, t);
      }
      break;
    case 4:
      cairo_new_path(cr);
      cairo_arc(cr, X(9), Y(9), 5 * B, 0, 2 * kPi);
      stroke_glyph(cr, w, t);
      polyline({{4, 9}, {14, 9}}, false);
      stroke_glyph(cr, 0.9 * w, t);
      polyline({{9, 4}, {7, 9}, {9, 14}, {11, 9}}, true);
      stroke_glyph(cr, 0.85 * w, t);
      break;
    case 5:
      if (rounded(4, 4, 14, 11.6, 1.3)) stroke_glyph(cr, w, t);
      // The stand is one stroke: two would lay white twice where they meet.
      polyline({{9, 11.6}, {9, 14}}, false);
      cairo_move_to(cr, X(6), Y(14));
      cairo_line_to(cr, X(12), Y(14));
      stroke_glyph(cr, w, t);
      break;
    // An unknown kind shows just the box, and the restore below still runs.
    default: break;
  }
  cairo_restore(cr);
}

}  // namespace quv::cursor::overlay
