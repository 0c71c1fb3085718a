/*
 * Interpolates a playing trajectory at a given time and works out the glow, trail and magnet
 * highlight to show with it. Everything is computed from the finished trajectory and the time
 * alone, so no state passes from frame to frame and times may be asked for in any order. The glow
 * and trail get their speed and shape by sampling the same trajectory slightly earlier or later,
 * through the same clamped lookup.
 */
#include "driver/cursor/motion/playback.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quv::cursor::motion {

// The samples must not be empty, since the first and last are read at once.
TrajectorySample sample_at(const std::vector<TrajectorySample>& samples, double t) {
  if (t <= samples.front().t) return samples.front();
  if (t >= samples.back().t) return samples.back();
  // Finds the first sample strictly later than t. The two returns above keep it off both ends, so
  // a neighbour exists on each side and b.t - a.t is above zero even where samples share a time.
  const auto it = std::upper_bound(samples.begin(), samples.end(), t,
                                   [](double v, const TrajectorySample& s) { return v < s.t; });
  const auto& b = *it;
  const auto& a = *(it - 1);
  const double f = (t - a.t) / (b.t - a.t);
  constexpr double turn = 2 * std::numbers::pi;
  // From heading 3.0 to -3.0 the raw difference is -6.0; adding a turn gives about 0.28, so the
  // cursor crosses pi instead of spinning back.
  double delta = std::fmod(b.heading - a.heading, turn);
  if (delta > std::numbers::pi) delta -= turn;
  else if (delta < -std::numbers::pi) delta += turn;
  return {t, a.x + f * (b.x - a.x), a.y + f * (b.y - a.y), a.heading + f * delta};
}

EffectFrame effect_frame(const Trajectory& tr, double t, Point pos, bool effects_on) {
  EffectFrame frame;
  const auto& samples = tr.samples;
  if (effects_on && tr.effects.glow && t < samples.back().t) {
    const auto a = sample_at(samples, t + 0.008), b = sample_at(samples, t - 0.008);
    const double vx = (a.x - b.x) / 0.016, vy = (a.y - b.y) / 0.016;
    const double speed = std::hypot(vx, vy);
    const double alpha = std::min(0.00014 * speed, 0.42);
    // Passes only above about 143 px/s, which also keeps the divisions by speed below away from
    // zero.
    if (alpha > 0.02) {
      const double lead = std::min(0.009 * speed, 18.0);
      frame.glow = Glow{pos.x - lead * vx / speed, pos.y - lead * vy / speed,
                        (std::min(0.00024 * speed, 0.44) + 1) * 30, alpha};
    }
  }
  if (effects_on && tr.effects.trail) {
    const TrailParams& p = tr.trail;
    const unsigned n = std::max(p.trail_points, 1u);
    std::vector<Point> points;
    points.reserve(n + 1);
    for (unsigned j = 0; j <= n; ++j) {
      // Times before the start clamp to the first sample, so early in a move the oldest points
      // coincide and the trail grows out of the start.
      const auto s = sample_at(samples, t - p.trail_window + (static_cast<double>(j) / n) * p.trail_window);
      points.push_back({s.x + p.body_offset * std::cos(s.heading), s.y + p.body_offset * std::sin(s.heading)});
    }
    double total = 0;
    for (unsigned k = 1; k <= n; ++k) total += std::hypot(points[k].x - points[k - 1].x, points[k].y - points[k - 1].y);
    // A path shorter than trail_length dims the whole trail in proportion: 30 px of 60 gives half
    // the alpha.
    const double fade = std::min(total / p.trail_length, 1.0);
    for (unsigned k = 1; k <= n; ++k) {
      if (std::hypot(points[k].x - points[k - 1].x, points[k].y - points[k - 1].y) <= 0.3) continue;
      const double f = static_cast<double>(k) / n;
      frame.trail.push_back({points[k - 1].x, points[k - 1].y, points[k].x, points[k].y,
                             p.trail_min_width + f * (p.trail_max_width - p.trail_min_width),
                             p.trail_alpha * f * f * fade});
    }
  }
  if (tr.effects.magnet && tr.capture_time) {
    const double a = t - *tr.capture_time;
    if (a >= 0 && a < 0.7) {
      const auto& last = samples.back();
      const Rect box = tr.target_given ? tr.target_box : Rect{last.x - 12, last.y - 12, 24, 24};
      frame.magnet_box = MagnetBox{box, 1 - a / 0.7};
    }
  }
  return frame;
}

}  // namespace quv::cursor::motion
