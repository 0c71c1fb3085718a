#pragma once

// The effect switches of a cursor's motion and each style's effect
// defaults. Style and timing are the contract's.

#include <cstdint>

#include "driver/contract/cursor.hpp"

namespace quv::cursor::motion {

using MotionStyle = contract::CursorMotionStyle;
using MotionTiming = contract::CursorMotionTiming;

// One effect switch of the overlay's settings: off, on, or the style's default.
enum class EffectSwitch : std::uint8_t { off = 0, on = 1, unset = 2 };

// Always in this order: trail, glow, magnet, ripple, squish.
struct MotionEffects {
  EffectSwitch trail = EffectSwitch::unset;
  EffectSwitch glow = EffectSwitch::unset;
  EffectSwitch magnet = EffectSwitch::unset;
  EffectSwitch ripple = EffectSwitch::unset;
  EffectSwitch squish = EffectSwitch::unset;
  bool operator==(const MotionEffects&) const = default;
};

// The effects in use.
using ResolvedEffects = contract::CursorMotionEffectsOutput;

ResolvedEffects style_default_effects(MotionStyle style);
// Each switch that is on or off, else the style's default. Classic takes no
// defaults: only switches set on count.
ResolvedEffects resolve_effects(const MotionEffects& effects, MotionStyle style);

}  // namespace quv::cursor::motion
