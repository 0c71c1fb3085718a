#pragma once

// The classic style: a shortest Dubins glide of the cursor as a vehicle with
// a turning radius, a speed bump and an arrival spring.

#include <array>
#include <cstdint>

#include "driver/cursor/motion/planner.hpp"

namespace quv::cursor::motion {

enum class DubinsSegment : std::uint8_t { left, right, straight };

struct DubinsPath {
  double length = 1;
  Point start;
  double start_heading = 0;
  double radius = 1;
  double t = 0, p = 0, q = 0;  // segment lengths in units of the radius
  Point end;
  double end_heading = 0;
  std::array<DubinsSegment, 3> kinds{DubinsSegment::straight, DubinsSegment::straight, DubinsSegment::straight};
  bool straight = true;
};

struct Pose {
  double x = 0, y = 0, heading = 0;
};

DubinsPath dubins_path(Pose start, Pose end, double turn_radius);
Pose dubins_pose(const DubinsPath& path, double s);
Trajectory plan_classic(const PlanSettings& settings, const PlanRequest& request, MotionTiming timing);

}  // namespace quv::cursor::motion
