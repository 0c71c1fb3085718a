#include "driver/cursor/motion/dubins.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quv::cursor::motion {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTurn = 2 * kPi;

double mod_turn(double a) {
  a -= kTurn * std::floor(a / kTurn);
  if (a < 0) a += kTurn;
  return a;
}

struct Word {
  std::array<DubinsSegment, 3> kinds;
  double t = 0, p = 0, q = 0;
  bool feasible = false;
};

Point sample_point(Pose vehicle) {
  return {vehicle.x + kBodyOffset * std::cos(vehicle.heading), vehicle.y + kBodyOffset * std::sin(vehicle.heading)};
}

Pose vehicle_of(Point p, double heading) {
  return {p.x + kBodyOffset * std::cos(heading), p.y + kBodyOffset * std::sin(heading), heading + kPi};
}

}  // namespace

DubinsPath dubins_path(Pose start, Pose end, double turn_radius) {
  DubinsPath path;
  path.start = {start.x, start.y};
  path.start_heading = start.heading;
  path.end = {end.x, end.y};
  path.end_heading = end.heading;
  path.radius = std::max(turn_radius, 1.0);
  const double r = path.radius;
  const double dx = end.x - start.x, dy = end.y - start.y;
  const double dist = std::hypot(dx, dy);
  path.length = std::max(dist, 1.0);
  if (dist < 0.5) return path;

  const double d = dist / r;
  const double theta = mod_turn(std::atan2(dy, dx));
  const double alpha = mod_turn(start.heading - theta), beta = mod_turn(end.heading - theta);
  const double sa = std::sin(alpha), sb = std::sin(beta), ca = std::cos(alpha), cb = std::cos(beta);
  const double c = std::cos(alpha - beta);
  using K = DubinsSegment;
  std::array<Word, 6> words{};
  if (const double p2 = 2 + d * d - 2 * c + 2 * d * (sa - sb); p2 >= 0) {
    const double phi = std::atan2(cb - ca, d + sa - sb);
    words[0] = {{K::left, K::straight, K::left}, mod_turn(-alpha + phi), std::sqrt(p2), mod_turn(beta - phi), true};
  }
  if (const double p2 = 2 + d * d - 2 * c + 2 * d * (sb - sa); p2 >= 0) {
    const double phi = std::atan2(ca - cb, d - sa + sb);
    words[1] = {{K::right, K::straight, K::right}, mod_turn(alpha - phi), std::sqrt(p2), mod_turn(-beta + phi), true};
  }
  if (const double p2 = -2 + d * d + 2 * c + 2 * d * (sa + sb); p2 >= 0) {
    const double p = std::sqrt(p2);
    const double phi = std::atan2(-ca - cb, d + sa + sb) - std::atan2(-2.0, p);
    words[2] = {{K::left, K::straight, K::right}, mod_turn(-alpha + phi), p, mod_turn(-beta + phi), true};
  }
  if (const double p2 = -2 + d * d + 2 * c - 2 * d * (sa + sb); p2 >= 0) {
    const double p = std::sqrt(p2);
    const double phi = std::atan2(ca + cb, d - sa - sb) - std::atan2(2.0, p);
    words[3] = {{K::right, K::straight, K::left}, mod_turn(alpha - phi), p, mod_turn(beta - phi), true};
  }
  if (const double k = (6 - d * d + 2 * c + 2 * d * (sa - sb)) / 8; std::abs(k) <= 1) {
    const double p = mod_turn(kTurn - std::acos(k));
    const double t = mod_turn(alpha - std::atan2(ca - cb, d - sa + sb) + p / 2);
    words[4] = {{K::right, K::left, K::right}, t, p, mod_turn(alpha - beta - t + p), true};
  }
  if (const double k = (6 - d * d + 2 * c + 2 * d * (sb - sa)) / 8; std::abs(k) <= 1) {
    const double p = mod_turn(kTurn - std::acos(k));
    const double t = mod_turn(-alpha - std::atan2(ca - cb, d + sa - sb) + p / 2);
    words[5] = {{K::left, K::right, K::left}, t, p, mod_turn(beta - alpha - t + p), true};
  }
  const Word* best = nullptr;
  double best_cost = 0;
  for (const auto& w : words) {
    const double cost = w.t + w.p + w.q;
    if (!w.feasible || !std::isfinite(cost)) continue;
    if (!best || cost < best_cost) best = &w, best_cost = cost;
  }
  if (!best) return path;
  path.straight = false;
  path.length = best_cost * r;
  path.kinds = best->kinds;
  path.t = best->t, path.p = best->p, path.q = best->q;
  return path;
}

Pose dubins_pose(const DubinsPath& path, double s) {
  if (path.straight) {
    const double u = std::clamp(s / std::max(path.length, 1.0), 0.0, 1.0);
    double delta = path.end_heading - path.start_heading;
    while (delta > kPi) delta -= kTurn;
    while (delta < -kPi) delta += kTurn;
    return {path.start.x + u * (path.end.x - path.start.x), path.start.y + u * (path.end.y - path.start.y),
            path.start_heading + u * delta};
  }
  Pose pose{path.start.x, path.start.y, path.start_heading};
  if (s <= 0) return pose;
  const double r = path.radius;
  double left = std::min(s, r * (path.t + path.p + path.q));
  const double lengths[3] = {path.t * r, path.p * r, path.q * r};
  for (int i = 0; i < 3 && left > 0; ++i) {
    const double l = std::min(left, lengths[i]);
    left -= l;
    if (path.kinds[i] == DubinsSegment::straight) {
      pose.x += l * std::cos(pose.heading);
      pose.y += l * std::sin(pose.heading);
      continue;
    }
    const double sign = path.kinds[i] == DubinsSegment::left ? 1.0 : -1.0;
    const double cx = pose.x + r * std::cos(pose.heading + sign * kPi / 2);
    const double cy = pose.y + r * std::sin(pose.heading + sign * kPi / 2);
    const double a = sign * l / r;
    const double ox = pose.x - cx, oy = pose.y - cy;
    pose.x = cx + ox * std::cos(a) - oy * std::sin(a);
    pose.y = cy + ox * std::sin(a) + oy * std::cos(a);
    pose.heading += a;
  }
  return pose;
}

Trajectory plan_classic(const PlanSettings& settings, const PlanRequest& req, MotionTiming timing) {
  bool given = false;
  const Rect box = target_box(req, &given);
  const DubinsPath path = dubins_path(vehicle_of(req.from, req.start_heading), vehicle_of(req.to, req.end_heading),
                                      settings.turn_radius);
  const double total = std::max(path.length, 1.0);
  const bool fixed = timing == MotionTiming::fixed;
  const double constant = total / (fixed_duration_ms(settings) / 1000);
  Trajectory tr;
  tr.samples.reserve(256);
  tr.samples.push_back({0, req.from.x, req.from.y, req.start_heading});
  double s = 0, tau = 0, speed = 0;
  for (int steps = 0; s < total && steps < 20000; ++steps) {
    if (fixed) {
      speed = constant;
    } else {
      const double v = std::min(s / total, 1.0);
      const double base = v < 0.5 ? settings.min_start_speed : settings.min_end_speed;
      speed = (settings.peak_speed - base) * 30 * v * v * (1 - v) * (1 - v) / 1.875 + base;
    }
    const double next = s + speed / 120;
    tau += 1.0 / 120;
    if (next >= total) break;
    s = next;
    const Pose vehicle = dubins_pose(path, next);
    const Point p = sample_point(vehicle);
    tr.samples.push_back({tau, p.x, p.y, vehicle.heading + kPi});
  }
  tr.samples.push_back({tau, req.to.x, req.to.y, req.end_heading});

  const double phi = dubins_pose(path, total).heading;
  const double u = fixed ? settings.min_end_speed : speed;
  double vx = 0.8 * u * std::cos(phi), vy = 0.8 * u * std::sin(phi), x = 0, y = 0;
  const double damping = settings.spring * 17 / 0.72;
  for (int i = 0; i < 600; ++i) {
    for (int k = 0; k < 4; ++k) {
      vx += (-400 * x - damping * vx) / 480;
      vy += (-400 * y - damping * vy) / 480;
      x += vx / 480;
      y += vy / 480;
    }
    tau += 1.0 / 120;
    if (std::hypot(x, y) < 0.3 && std::hypot(vx, vy) < 2) break;
    tr.samples.push_back({tau, req.to.x + x, req.to.y + y, req.end_heading});
  }
  tr.samples.push_back({tau + 1.0 / 120, req.to.x, req.to.y, req.end_heading});

  if (const double last = tr.samples.back().t; timing == MotionTiming::fitts && last > 0) {
    const double dist = std::hypot(req.to.x - req.from.x, req.to.y - req.from.y);
    const double k = fitts_ms(dist, timing_width(box)) / 1000 / last;
    for (auto& sample : tr.samples) sample.t *= k;
  }
  tr.arrival_time = tr.samples.back().t;
  tr.target_box = box;
  tr.target_given = given;
  tr.effects = resolve_effects(settings.effects, MotionStyle::classic);
  tr.style = MotionStyle::classic;
  return tr;
}

}  // namespace quv::cursor::motion
