/*
 * Settles which effects a motion style runs with, by laying the explicit switches over the style's
 * own defaults.
 */
#include "driver/cursor/motion/vocabulary.hpp"

namespace quv::cursor::motion {

namespace {

// The fallback counts only for unset; an explicit off beats a default that is on.
bool pick(EffectSwitch s, bool fallback) { return s == EffectSwitch::unset ? fallback : s == EffectSwitch::on; }

}  // namespace

ResolvedEffects style_default_effects(MotionStyle s) {
  using S = MotionStyle;
  // Styles not named here, classic among them, match no test and get every effect off.
  return {.trail = s == S::comet_swoop,
          .glow = s == S::spring_settle,
          .magnet = s == S::magnetic,
          .ripple = s == S::magnetic || s == S::comet_swoop,
          .squish = s == S::spring_settle || s == S::adaptive};
}

ResolvedEffects resolve_effects(const MotionEffects& e, MotionStyle style) {
  const ResolvedEffects d = style == MotionStyle::classic ? ResolvedEffects{} : style_default_effects(style);
  return {pick(e.trail, d.trail), pick(e.glow, d.glow), pick(e.magnet, d.magnet), pick(e.ripple, d.ripple),
          pick(e.squish, d.squish)};
}

}  // namespace quv::cursor::motion
