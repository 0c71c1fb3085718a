#pragma once

// The motion planner: one requested move of an agent cursor becomes a timed
// trajectory of 120 Hz samples with headings and an arrival time. Pure: the
// same settings, request and seed give the same trajectory.
//
// Geometry is desktop pixels (x right, y down), angles atan2(dy, dx) in that
// space, trajectory times seconds from the move's start.

#include <optional>
#include <string>
#include <vector>

#include "driver/cursor/motion/curves.hpp"
#include "driver/cursor/motion/vocabulary.hpp"

namespace quv::cursor::motion {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct PlanSettings {
  double start_handle = 0.3;
  double end_handle = 0.3;
  double arc_size = 0.25;
  double arc_flow = 0;
  double spring = 0.72;
  double glide_duration_ms = 0;  // > 0: an explicit duration
  double peak_speed = 900;
  double min_start_speed = 300;
  double min_end_speed = 200;
  double turn_radius = 80;
  MotionStyle style = MotionStyle::signature_arc;
  MotionTiming timing = MotionTiming::steady;
  MotionEffects effects;
};

struct PlanRequest {
  std::optional<Rect> target;  // used only when finite with positive size
  std::string seed;
  Point from;
  double start_heading = 0;
  Point to;
  double end_heading = 0;
  bool instant = false;
};

struct TrajectorySample {
  double t = 0;  // seconds
  double x = 0, y = 0;
  double heading = 0;
  bool operator==(const TrajectorySample&) const = default;
};

// Effect constants every trajectory carries unchanged.
struct TrailParams {
  double trail_window = 0.18;
  double trail_length = 60;
  unsigned trail_points = 26;
  double trail_min_width = 2;
  double trail_max_width = 12;
  double trail_alpha = 0.38;
  double body_offset = 16;
  bool operator==(const TrailParams&) const = default;
};

inline constexpr double kBodyOffset = 16;

struct Trajectory {
  std::optional<double> capture_time;  // magnetic only
  std::vector<TrajectorySample> samples;  // never empty, times ascending
  double arrival_time = 0;
  Rect target_box;
  TrailParams trail;
  bool target_given = false;
  ResolvedEffects effects;
  MotionStyle style = MotionStyle::signature_arc;
  bool operator==(const Trajectory&) const = default;
};

Trajectory plan_trajectory(const PlanSettings& settings, const PlanRequest& request);

// The usable target rectangle, or the 24 px square around `to`.
Rect target_box(const PlanRequest& request, bool* given = nullptr);
// min(width, height) raised to 4; the width when that is no number.
double timing_width(const Rect& box);
// The shortest move of relaxed, steady and calm (450, 600, 750 ms); 0 for the others.
double timing_floor_ms(MotionTiming timing);
// The fixed-timing duration: the explicit one, else 1430 ms.
double fixed_duration_ms(const PlanSettings& settings);
// clamp(150 + 120 log2(distance / width + 1), 300, 1000) ms.
double fitts_ms(double distance, double width);

// Into -pi..pi: remainder by a whole turn, then one turn either way.
double normalize_angle(double a);

}  // namespace quv::cursor::motion
