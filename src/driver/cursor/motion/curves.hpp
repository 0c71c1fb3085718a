#pragma once

// Curves from a start to an end point (a line, a bent quadratic, a cubic
// with handles) walked by the fraction of their length, continuing straight
// beyond both ends so a progress above 1 overshoots and comes back.

#include <variant>
#include <vector>

namespace quv::cursor::motion {

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct Line {
  Point p0, p1;
};
struct Quadratic {
  Point p0, c, p1;
};
struct Cubic {
  Point p0, c1, c2, p1;
};
using Curve = std::variant<Line, Quadratic, Cubic>;

Point curve_point(const Curve& curve, double u);

struct ArcLengthPath {
  Curve curve;
  std::vector<double> params;
  std::vector<double> lengths;
  double length = 0;
  Point start, end;
  Point start_tangent;  // points backwards out of the start
  Point end_tangent;    // points forwards out of the end
};

ArcLengthPath line_path(Point from, Point to);
// The control point sits `bend` times the perpendicular of the move off the midpoint.
ArcLengthPath quadratic_path(Point from, Point to, double bend);
ArcLengthPath cubic_path(Point from, Point to, double start_handle, double end_handle, double bend, double asymmetry);

// The point at fraction `u` of the length; any real u.
Point point_at(const ArcLengthPath& path, double u);

}  // namespace quv::cursor::motion
