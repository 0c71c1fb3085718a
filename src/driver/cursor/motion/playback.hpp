#pragma once

// Where a playing cursor is at a playback time, and the glow, trail and
// magnet highlight it shows then.

#include <optional>
#include <vector>

#include "driver/cursor/motion/planner.hpp"

namespace quv::cursor::motion {

struct Glow {
  double x = 0, y = 0, radius = 0, alpha = 0;
};
struct MagnetBox {
  Rect box;
  double strength = 0;  // 1 at the capture, fading to 0
};
struct TrailSegment {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0, width = 0, alpha = 0;
};
struct EffectFrame {
  std::optional<Glow> glow;
  std::optional<MagnetBox> magnet_box;
  std::vector<TrailSegment> trail;  // oldest first
};

// Clamped to the first and last samples; headings turn the short way.
TrajectorySample sample_at(const std::vector<TrajectorySample>& samples, double t);

// `draw_position` is the cursor's drawing position now; `effects_on` gates
// glow and trail.
EffectFrame effect_frame(const Trajectory& trajectory, double t, Point draw_position, bool effects_on);

}  // namespace quv::cursor::motion
