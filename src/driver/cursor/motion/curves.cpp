/*
 * Builds lines and Bézier curves together with a table of cumulative length, so that `point_at`
 * can move along them at even speed. The path constructors choose control points and hand them to
 * `build`, which samples the curve; `point_at` searches that table for a distance and evaluates
 * the curve at the matching parameter.
 */
#include "driver/cursor/motion/curves.hpp"

#include <algorithm>
#include <cmath>

namespace quv::cursor::motion {

namespace {

Point lerp(Point a, Point b, double u) { return {a.x + u * (b.x - a.x), a.y + u * (b.y - a.y)}; }

// A zero vector stays zero instead of turning into NaN.
Point unit(Point v) {
  double len = std::hypot(v.x, v.y);
  if (len == 0) len = 1;
  return {v.x / len, v.y / len};
}

// `params` and `lengths` run in parallel with `steps + 1` entries, and `lengths` rises from 0 to
// the total. `steps` must be positive.
ArcLengthPath build(Curve curve, int steps) {
  ArcLengthPath path;
  path.curve = std::move(curve);
  path.params.reserve(steps + 1);
  path.lengths.reserve(steps + 1);
  Point prev = curve_point(path.curve, 0);
  double total = 0;
  for (int i = 0; i <= steps; ++i) {
    const double u = static_cast<double>(i) / steps;
    const Point p = curve_point(path.curve, u);
    total += std::hypot(p.x - prev.x, p.y - prev.y);
    prev = p;
    path.params.push_back(u);
    path.lengths.push_back(total);
  }
  path.length = total;
  path.start = curve_point(path.curve, 0);
  path.end = curve_point(path.curve, 1);
  // Both tangents point outward, away from the curve.
  const Point a = curve_point(path.curve, 0.001);
  const Point b = curve_point(path.curve, 0.999);
  path.start_tangent = unit({path.start.x - a.x, path.start.y - a.y});
  path.end_tangent = unit({path.end.x - b.x, path.end.y - b.y});
  return path;
}

}  // namespace

Point curve_point(const Curve& curve, double u) {
  const double v = 1 - u;
  if (const auto* l = std::get_if<Line>(&curve)) return lerp(l->p0, l->p1, u);
  if (const auto* q = std::get_if<Quadratic>(&curve)) {
    return {v * v * q->p0.x + 2 * u * v * q->c.x + u * u * q->p1.x,
            v * v * q->p0.y + 2 * u * v * q->c.y + u * u * q->p1.y};
  }
  const auto& c = std::get<Cubic>(curve);
  const double a = v * v * v, b = 3 * u * v * v, d = 3 * u * u * v, e = u * u * u;
  return {a * c.p0.x + b * c.c1.x + d * c.c2.x + e * c.p1.x, a * c.p0.y + b * c.c1.y + d * c.c2.y + e * c.p1.y};
}

// Eight steps suffice because a line has constant speed.
ArcLengthPath line_path(Point from, Point to) { return build(Line{from, to}, 8); }

// From (0,0) to (100,0), a bend of 0.2 puts the control point at (50,20).
ArcLengthPath quadratic_path(Point from, Point to, double bend) {
  const double dx = to.x - from.x, dy = to.y - from.y;
  const Point mid = lerp(from, to, 0.5);
  return build(Quadratic{from, {mid.x + bend * -dy, mid.y + bend * dx}, to}, 256);
}

ArcLengthPath cubic_path(Point from, Point to, double h1, double h2, double bend, double asymmetry) {
  const double dx = to.x - from.x, dy = to.y - from.y;
  const double d = std::max(std::hypot(dx, dy), 1.0);
  const Point n{-dy / d, dx / d};
  const double b = bend * d;
  // Maps asymmetry from -1..1 to 0..1. At 0 both offsets are 0.75 of `b`; at 1 they are 0.5 and 1.
  const double a = (asymmetry + 1) / 2;
  const double o1 = (1 - a / 2) * b, o2 = ((1 + a) / 2) * b;
  const Point c1{from.x + h1 * dx + o1 * n.x, from.y + h1 * dy + o1 * n.y};
  const Point c2{to.x - h2 * dx + o2 * n.x, to.y - h2 * dy + o2 * n.y};
  return build(Cubic{from, c1, c2, to}, 256);
}

Point point_at(const ArcLengthPath& path, double u) {
  const double len = path.length;
  if (len < 1e-9) return curve_point(path.curve, std::clamp(u, 0.0, 1.0));
  // Overshoot continues straight: 1.1 on a length of 200 ends 20 units past the end.
  if (u > 1) {
    const double k = len * (u - 1);
    return {path.end.x + k * path.end_tangent.x, path.end.y + k * path.end_tangent.y};
  }
  if (u < 0) {
    const double k = -len * u;
    return {path.start.x + k * path.start_tangent.x, path.start.y + k * path.start_tangent.y};
  }
  const double s = u * len;
  std::size_t lo = 0, hi = path.lengths.size() - 1;
  // Keeps `s` between the lengths at `lo` and `hi` until they are neighbours.
  while (hi - lo > 1) {
    const std::size_t mid = (lo + hi) / 2;
    if (s > path.lengths[mid]) lo = mid;
    else hi = mid;
  }
  double span = path.lengths[hi] - path.lengths[lo];
  if (span == 0) span = 1;
  // On a line of length 80, distance 25 lies between 20 and 30, giving 0.3125.
  const double param = path.params[lo] + (path.params[hi] - path.params[lo]) * (s - path.lengths[lo]) / span;
  return curve_point(path.curve, param);
}

}  // namespace quv::cursor::motion
