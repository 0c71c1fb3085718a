/*
 * Works out how a cursor looks at one moment and paints it with cairo. Pose, effects and region
 * are computed afresh from a const CursorRenderState on each call, so nothing is kept between
 * frames. cursor_region and draw_cursor share the same effect and badge calculations, but the
 * region adds its own margins, so a layer that grows or moves in draw_cursor needs a matching
 * change there. Effects are in desktop pixels until the surface's origin is subtracted, while the
 * pose and badge are already in surface pixels.
 */
#include "driver/cursor/overlay/compose.hpp"

#include <cairo.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

#include "base/text.hpp"
#include "driver/cursor/overlay/badge.hpp"
#include "driver/cursor/overlay/cursor_options.hpp"
#include "driver/cursor/overlay/themes.hpp"

namespace quv::cursor::overlay {

namespace {

constexpr double kPi = std::numbers::pi;
// Turns the arrow's resting tip direction onto direction 0.
constexpr double kTipTurn = 1.7373074011867597;

constexpr Rgb kPalette[9] = {{178, 132, 255}, {247, 132, 170}, {96, 218, 174}, {244, 178, 66}, {76, 204, 224},
                             {221, 113, 236}, {232, 82, 98},   {184, 220, 54}, {80, 126, 236}};

// The slope is zero at both ends, so a turn scaled by this starts and stops without a jerk.
double smoothstep(double s) {
  s = std::clamp(s, 0.0, 1.0);
  return s * s * (3 - 2 * s);
}

// Corrects by one full turn at most, giving a result in (-pi, pi] for inputs in (-3 pi, 3 pi]. The
// callers stay inside that, as they pass one atan2 angle plus kTipTurn or the difference of two
// such angles.
double wrap(double v) {
  if (v > kPi) return v - 2 * kPi;
  if (v <= -kPi) return v + 2 * kPi;
  return v;
}

// Moves each channel 45 percent of the way to white: 178 becomes 178 + 77 * 0.45 = 212.65, rounded
// to 213.
Rgb tint(Rgb c) {
  const auto lift = [](std::uint8_t v) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(v + (255 - v) * 0.45), 0L, 255L));
  };
  return {lift(c.r), lift(c.g), lift(c.b)};
}

void source(cairo_t* cr, Rgb c, double alpha) {
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, std::clamp(alpha, 0.0, 1.0));
}

// An explicit switch wins; only an unset one asks the style.
bool ripple_on(const CursorRenderState& c) {
  const auto s = c.motion.effects.ripple;
  return s == motion::EffectSwitch::on ||
         (s == motion::EffectSwitch::unset && motion::style_default_effects(c.motion.style).ripple);
}
bool squish_on(const CursorRenderState& c) {
  const auto s = c.motion.effects.squish;
  return s == motion::EffectSwitch::on ||
         (s == motion::EffectSwitch::unset && motion::style_default_effects(c.motion.style).squish);
}

// Heading turn while gliding: the arrow leans into its travel and is upright
// again on arrival.
double glide_rotation(const CursorRenderState& c) {
  const RotateMode mode = cursor_options().rotate;
  if (!c.trajectory || c.reduced_motion == ReducedMotion::on || mode == RotateMode::off) return 0;
  const auto& tr = *c.trajectory;
  const double t = c.playback_time, total = tr.arrival_time;
  if (!(t < total)) return 0;
  const auto& p0 = tr.samples.front();
  const auto& pn = tr.samples.back();
  // A start and end less than 40 pixels apart give no turn, however long the path between them.
  if (std::hypot(pn.x - p0.x, pn.y - p0.y) < 40) return 0;
  const double theta = std::atan2(pn.y - p0.y, pn.x - p0.x);
  // Larger turns get longer easing. Outside lean mode a half turn gives k = 2, so easing in takes
  // 0.3 and easing out 0.5 instead of 0.15 and 0.25. Capping each at half the total keeps the two
  // from overlapping, and the 1e-6 floor keeps the divisions below finite.
  const double k = mode == RotateMode::lean ? 1 : 1 + std::abs(wrap(theta + kTipTurn)) / kPi;
  const double a_out = std::max(std::min(0.25 * k, 0.5 * total), 1e-6);
  const double a_in = std::max(std::min(0.15 * k, 0.5 * total), 1e-6);
  const double s_in = std::clamp(t / a_in, 0.0, 1.0), s_out = std::clamp((total - t) / a_out, 0.0, 1.0);
  double phi = theta;
  // Direction of travel comes from two samples 0.016 apart around t. Past the last sample, or at a
  // speed of 1 or less where the direction means little, the straight line from start to end
  // stands in.
  if (t <= tr.samples.back().t + 0.008) {
    const auto a = motion::sample_at(tr.samples, t - 0.008), b = motion::sample_at(tr.samples, t + 0.008);
    const double vx = (b.x - a.x) / 0.016, vy = (b.y - a.y) / 0.016;
    if (std::hypot(vx, vy) > 1) phi = std::atan2(vy, vx);
  }
  // The two turns are wrapped separately so that a path bending across the pi seam does not make
  // the arrow spin a full turn between frames, as wrapping their sum could.
  double r = wrap(theta + kTipTurn) + wrap(phi - theta);
  if (mode == RotateMode::lean) {
    const double limit = c.pressed ? 0.2617993877991494 : 0.5235987755982988;  // 15 or 30 degrees
    // Small turns pass almost unchanged and large ones approach the limit without a hard stop: a
    // turn of 1 radian under the 30 degree limit becomes about 0.50, or 28.7 degrees.
    r = limit * std::tanh(r / limit);
  }
  return smoothstep(s_in) * r * smoothstep(s_out);
}

}  // namespace

CursorPose cursor_pose(const CursorRenderState& c, motion::Point origin) {
  CursorPose p;
  // The state's position lies kBodyOffset ahead of the anchor along the heading, so the offset is
  // taken back before moving to surface pixels.
  p.anchor = {c.position.x - motion::kBodyOffset * std::cos(c.heading) - origin.x,
              c.position.y - motion::kBodyOffset * std::sin(c.heading) - origin.y};
  p.rotation = glide_rotation(c);
  const double w = std::min(float_weight(c, c.playback_time, c.settle_time, c.float_carry), 1.0);
  if (w > 0) {
    // The float repeats every 4 units of phase. fmod keeps the sign of its input, so a phase of -1
    // has to be lifted to 3.
    double ph = std::fmod(c.phase, 4.0);
    if (ph < 0) ph += 4;
    const double a = 2 * kPi * ph / 4;
    p.rotation += 0.04363323129985824 * std::cos(a) * w;
    p.sway = 1.640625 * std::sin(a) * w;
    // With full weight the bob runs from about 0.33 down to -3.61. As y points down, the arrow
    // floats mostly above its anchor.
    p.bob = (1.96875 * std::cos(a) - 1.640625) * w;
  }
  return p;
}

namespace {

const CursorTheme& theme_of(const CursorRenderState& c) { return c.theme ? *c.theme : *default_cursor_theme(); }

// The theme's most saturated colour of its resting frame, as this cursor
// paints it; the cursor's own colour when it has none.
Rgb halo_colour(const CursorRenderState& c, Rgb colour) {
  const CursorTheme& theme = theme_of(c);
  const auto idle = theme.animations.find("idle");
  if (idle == theme.animations.end() || idle->second.frames.empty()) return colour;
  const auto& a = idle->second;
  const auto& frame = a.frames[a.still_frame < a.frames.size() ? a.still_frame : 0];
  const bool tinted = theme.id == kBuiltinTheme;
  std::optional<Rgb> best;
  int best_chroma = 0;
  const auto consider = [&](const theme::Rgba& paint) {
    Rgb rgb{paint[0], paint[1], paint[2]};
    // The swap comes before the comparison, so the accent competes with the saturation of the
    // colour that is really painted.
    if (tinted && rgb == kThemeAccent) rgb = colour;
    const int chroma = std::max({rgb.r, rgb.g, rgb.b}) - std::min({rgb.r, rgb.g, rgb.b});
    // A spread of 23 or less counts as grey and is passed over. With >=, the later of two equally
    // saturated paints wins.
    if (chroma > 23 && (!best || chroma >= best_chroma)) best = rgb, best_chroma = chroma;
  };
  for (const auto& command : frame) {
    if (command.fill) consider(*command.fill);
    if (command.stroke) consider(command.stroke->colour);
  }
  return best.value_or(colour);
}

}  // namespace

unsigned palette_index(std::string_view name) {
  const auto cut = name.find_last_of("-._");
  const std::string_view suffix = cut == std::string_view::npos ? name : name.substr(cut + 1);
  std::string_view digits = suffix;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Numbers count from 1 and repeat after nine: "run-3" and "run-12" both give 2. Zero and
    // numbers too large for 64 bits fall through to the hash.
    if (ec == std::errc{} && end == digits.data() + digits.size() && n >= 1) return static_cast<unsigned>((n - 1) % 9);
  }
  // Case is ignored, and "run-b" gives 1. The tenth letter, j, wraps round to share entry 0 with
  // a. A name without a separator is its own suffix, so a plain "b" counts too.
  if (suffix.size() == 1 && std::isalpha(static_cast<unsigned char>(suffix[0]))) {
    return static_cast<unsigned>((std::tolower(static_cast<unsigned char>(suffix[0])) - 'a') % 9);
  }
  // FNV-1a over code points instead of bytes, taken from the whole name and not just the suffix.
  // The multiplication is meant to wrap at 32 bits. Changing the constants or the unit hashed
  // would recolour existing names.
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < name.size();) {
    const char32_t cp = velmoran::text::next_code_point(name, i);
    h = (h ^ static_cast<std::uint32_t>(cp)) * 16777619u;
  }
  return h % 9;
}

Rgb cursor_colour(std::string_view name) {
  if (name.empty() || name == kDefaultCursor) return kThemeAccent;
  return kPalette[palette_index(name)];
}

CursorEffects cursor_effects(const CursorRenderState& c) {
  CursorEffects e;
  if (c.reduced_motion == ReducedMotion::on) return e;
  if (c.trajectory) e.frame = motion::effect_frame(*c.trajectory, c.playback_time, c.position, true);
  if (c.click_pulse_active) {
    const double age = c.click_pulse_age;
    // k falls from 1 to 0 over the ripple's life, and the cube makes the ring spread fast at
    // first. At age 0.26, k is 0.5, so the radius is already 46.5 of its final 52 while width is 3
    // and alpha 0.375.
    if (ripple_on(c) && age < 0.52) {
      const double k = 1 - age / 0.52;
      e.ripple = Ripple{c.click_point.x, c.click_point.y, 8 + 44 * (1 - k * k * k), 1 + 4 * k, 0.75 * k};
    }
    if (squish_on(c)) {
      // The press reaches its full 0.12 at age 0.05 and holds until 0.09. The release follows a
      // cosine whose negative part is cut off, so it reaches zero a third of the way through, near
      // age 0.163, and stays there.
      if (age < 0.09) {
        e.squish = std::min(age / 0.05, 1.0) * 0.12;
      } else {
        const double g = (age - 0.09) / 0.22;
        e.squish = std::max(1 - g, 0.0) * std::max(std::cos(1.5 * kPi * std::min(g, 1.0)), 0.0) * 0.12;
      }
    }
  }
  return e;
}

std::optional<PixelRect> cursor_region(const CursorRenderState& c, const ScreenRect& s) {
  if (!cursor_visible(c)) return std::nullopt;
  // No limit is assumed for the artwork of other themes, so they claim the whole surface.
  if (c.theme && c.theme->id != kBuiltinTheme) {
    if (s.width <= 0 || s.height <= 0) return std::nullopt;
    return PixelRect{0, 0, s.width, s.height};
  }
  const double px = c.position.x - s.x, py = c.position.y - s.y;
  double l = px - 200, t = py - 200, r = px + 200, b = py + 200;
  // Takes desktop coordinates and subtracts the surface's origin itself; l, t, r and b are in
  // surface pixels.
  const auto widen = [&](double x0, double y0, double x1, double y1) {
    l = std::min(l, x0 - s.x), t = std::min(t, y0 - s.y), r = std::max(r, x1 - s.x), b = std::max(b, y1 - s.y);
  };
  const auto e = cursor_effects(c);
  if (e.frame.glow) {
    const auto& g = *e.frame.glow;
    widen(g.x - g.radius, g.y - g.radius, g.x + g.radius, g.y + g.radius);
  }
  for (const auto& seg : e.frame.trail) {
    const double pad = seg.width / 2 + 1;
    widen(std::min(seg.x0, seg.x1) - pad, std::min(seg.y0, seg.y1) - pad, std::max(seg.x0, seg.x1) + pad,
          std::max(seg.y0, seg.y1) + pad);
  }
  if (e.frame.magnet_box) {
    const auto& m = e.frame.magnet_box->box;
    // The box is drawn 6 pixels outside the target and its widest stroke adds 7 more, so 14 leaves
    // one to spare.
    widen(m.x - 14, m.y - 14, m.x + m.width + 14, m.y + m.height + 14);
  }
  if (e.ripple) {
    const double pad = e.ripple->radius + e.ripple->width;
    widen(e.ripple->x - pad, e.ripple->y - pad, e.ripple->x + pad, e.ripple->y + pad);
  }
  const auto badge = layout_badge(badge_inputs(c, {px, py}, std::pair<double, double>(s.width, s.height)));
  // The pill is already in surface pixels, so the origin is added here to cancel the subtraction
  // in widen.
  if (badge) widen(badge->pill.left + s.x - 16, badge->pill.top + s.y - 16, badge->pill.right + s.x + 16,
                   badge->pill.bottom + s.y + 16);
  // Rounds outwards and adds a pixel for soft edges: a left of 10.4 becomes 9 and a right of 50.2
  // becomes 52. A cursor wholly off the surface collapses to an empty box in the clamps below and
  // yields none.
  PixelRect out{static_cast<int>(std::floor(l)) - 1, static_cast<int>(std::floor(t)) - 1,
                static_cast<int>(std::ceil(r)) + 1, static_cast<int>(std::ceil(b)) + 1};
  out.left = std::clamp(out.left, 0, s.width);
  out.right = std::clamp(out.right, 0, s.width);
  out.top = std::clamp(out.top, 0, s.height);
  out.bottom = std::clamp(out.bottom, 0, s.height);
  if (out.left >= out.right || out.top >= out.bottom) return std::nullopt;
  return out;
}

void draw_cursor(cairo_t* cr, const CursorRenderState& c, motion::Point origin,
                 std::optional<std::pair<double, double>> bounds) {
  if (!cursor_visible(c)) return;
  const Rgb colour = cursor_colour(c.cursor_id);
  const Rgb light = tint(colour);
  const double opacity = c.opacity;
  const CursorPose pose = cursor_pose(c, origin);
  const auto effects = cursor_effects(c);
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);

  if (cursor_options().halo) {
    const Rgb halo = halo_colour(c, colour);
    const double a = 0.11 * opacity, rot = pose.rotation;
    // Rotates the offset (2, 11.9) from the anchor by the pose's turn, so the halo stays behind
    // the arrow's body as it leans and floats.
    const double hx = pose.anchor.x + 2 * std::cos(rot) - 11.9 * std::sin(rot) + pose.sway;
    const double hy = pose.anchor.y + 2 * std::sin(rot) + 11.9 * std::cos(rot) + pose.bob;
    cairo_pattern_t* g = cairo_pattern_create_radial(hx, hy, 0, hx, hy, 14);
    cairo_pattern_add_color_stop_rgba(g, 0, halo.r / 255.0, halo.g / 255.0, halo.b / 255.0, a);
    cairo_pattern_add_color_stop_rgba(g, 0.45, halo.r / 255.0, halo.g / 255.0, halo.b / 255.0, 0.55 * a);
    cairo_pattern_add_color_stop_rgba(g, 1, halo.r / 255.0, halo.g / 255.0, halo.b / 255.0, 0);
    cairo_set_source(cr, g);
    cairo_arc(cr, hx, hy, 14, 0, 2 * kPi);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
  }
  if (const auto& glow = effects.frame.glow) {
    const double gx = glow->x - origin.x, gy = glow->y - origin.y;
    cairo_pattern_t* g = cairo_pattern_create_radial(gx, gy, 0, gx, gy, glow->radius);
    cairo_pattern_add_color_stop_rgba(g, 0, light.r / 255.0, light.g / 255.0, light.b / 255.0, glow->alpha * opacity);
    cairo_pattern_add_color_stop_rgba(g, 1, light.r / 255.0, light.g / 255.0, light.b / 255.0, 0);
    cairo_set_source(cr, g);
    cairo_arc(cr, gx, gy, glow->radius, 0, 2 * kPi);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
  }
  // Trail segments are stroked one by one, and round caps close the gaps where they meet. The cap
  // is set back to butt afterwards for the later layers.
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_miter_limit(cr, 4);
  for (const auto& seg : effects.frame.trail) {
    source(cr, light, seg.alpha * opacity);
    cairo_set_line_width(cr, seg.width);
    cairo_move_to(cr, seg.x0 - origin.x, seg.y0 - origin.y);
    cairo_line_to(cr, seg.x1 - origin.x, seg.y1 - origin.y);
    cairo_stroke(cr);
  }
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  if (const auto& magnet = effects.frame.magnet_box) {
    const auto& m = magnet->box;
    const double x = m.x - 6 - origin.x, y = m.y - 6 - origin.y, w = m.width + 12, h = m.height + 12;
    // Three strokes from wide and faint to narrow and bright build a soft edge. cairo_stroke
    // clears the path, so each pass has to lay it again.
    for (const auto& [width, alpha] : {std::pair{14.0, 0.10}, std::pair{8.0, 0.22}, std::pair{3.0, 0.90}}) {
      cairo_new_path(cr);
      if (!rounded_rect_path(cr, x, y, x + w, y + h, 8)) break;
      source(cr, light, alpha * magnet->strength * opacity);
      cairo_set_line_width(cr, width);
      cairo_stroke(cr);
    }
  }

  // The arrow always plays the theme's resting animation; the built-in
  // theme takes the cursor's colour for its accent.
  const CursorTheme& theme = theme_of(c);
  const ThemeAnimationState idle{"idle", c.action_elapsed, c.reduced_motion == ReducedMotion::on};
  const ThemeTint tint{colour, theme.id == kBuiltinTheme};
  draw_theme_frame(cr, theme, idle, pose.anchor.x, pose.anchor.y, pose.rotation + kPi / 4, 1 - effects.squish,
                   opacity, tint, pose.sway, pose.bob);

  if (const auto& ripple = effects.ripple) {
    source(cr, light, ripple->alpha * opacity);
    cairo_set_line_width(cr, ripple->width);
    // Without a new sub-path, cairo would draw a line from any current point to the start of the
    // circle.
    cairo_new_sub_path(cr);
    cairo_arc(cr, ripple->x - origin.x, ripple->y - origin.y, ripple->radius, 0, 2 * kPi);
    cairo_stroke(cr);
  }
  // The badge hangs from the cursor's position and not from the pose's anchor, so it does not sway
  // with the arrow. cursor_region lays it out from the same point; the two must agree.
  draw_badge(cr, layout_badge(badge_inputs(c, {c.position.x - origin.x, c.position.y - origin.y}, bounds)), colour,
             opacity);
  cairo_restore(cr);
}

void warm_up_drawing() {
  CursorRenderState c = attach_session_cursor(OverlayConfig{});
  c.shown = true;
  // The label and both chip values are filled in so that this one pass can exercise the badge's
  // text as well as the arrow.
  c.session_label = "Warm-up";
  c.hovered = true;
  c.label_age = 0;
  c.badge_cleared = false;
  c.badge_delivery = CursorDelivery::background;
  c.badge_target = CursorTargetKind::ax;
  c.position = {100, 100};
  cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 200, 200);
  cairo_t* cr = cairo_create(scratch);
  draw_cursor(cr, c, {0, 0}, std::pair<double, double>(200, 200));
  cairo_destroy(cr);
  cairo_surface_destroy(scratch);
}

}  // namespace quv::cursor::overlay
