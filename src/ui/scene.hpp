#pragma once

// What a frame draws, in order: quads, shadows, paths, images and glyphs,
// with clips and opacity as push/pop pairs around what they cover.

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "ui/geometry.hpp"
#include "ui/style.hpp"

namespace velmoran::ui {

namespace text {
struct PaintedRun;
}

class RenderImage;

struct PaintQuad {
  Bounds bounds;
  Corners radii;
  std::optional<Fill> background;
  Edges<float> border_widths;
  Rgba border_color;
};

struct PaintShadow {
  Bounds bounds;  // the box that casts it
  Corners radii;
  BoxShadow shadow;
};

// Lines, quadratic and cubic curves in logical pixels.
class Path {
 public:
  struct Segment {
    enum class Kind : std::uint8_t { Move, Line, Quad, Cubic, Close } kind;
    Point a, b, c;  // the end point is the last used: Line/Move a; Quad a=ctrl b=end; Cubic a,b=ctrl c=end
  };
  Path& move_to(Point p) { return add({Segment::Kind::Move, p, {}, {}}); }
  Path& line_to(Point p) { return add({Segment::Kind::Line, p, {}, {}}); }
  Path& quad_to(Point ctrl, Point to) { return add({Segment::Kind::Quad, ctrl, to, {}}); }
  Path& cubic_to(Point c1, Point c2, Point to) { return add({Segment::Kind::Cubic, c1, c2, to}); }
  Path& close() { return add({Segment::Kind::Close, {}, {}, {}}); }
  [[nodiscard]] const std::vector<Segment>& segments() const { return segments_; }

 private:
  Path& add(Segment s) {
    segments_.push_back(s);
    return *this;
  }
  std::vector<Segment> segments_;
};

struct StrokeStyle {
  float width = 1;
  std::vector<float> dashes;  // on, off, ... in pixels; empty for a solid line
};

struct PaintPath {
  Path path;
  Fill fill;
  std::optional<StrokeStyle> stroke;  // filled when unset
};

struct PaintImage {
  Bounds bounds;      // where the whole (fitted) image lands
  Corners radii;
  std::shared_ptr<const RenderImage> image;
  std::size_t frame = 0;
  float grayscale = 0;
};

// One row of shaped text: glyphs at absolute positions on their baseline,
// each run in its own colour (drawn from the very faces they were shaped with).
struct PaintGlyphs {
  std::shared_ptr<const std::vector<text::PaintedRun>> runs;
  Bounds bounds;  // the row's box
  Point origin;   // where the runs' (0, 0) is drawn: rows kept with their line are placed at 0
};

struct PushClip {
  Bounds bounds;
  Corners radii;
};
struct PopClip {};
struct PushOpacity {
  float opacity = 1;
};
struct PopOpacity {};

using SceneCommand =
    std::variant<PaintQuad, PaintShadow, PaintPath, PaintImage, PaintGlyphs, PushClip, PopClip, PushOpacity, PopOpacity>;

struct Scene {
  std::vector<SceneCommand> commands;
  void clear() { commands.clear(); }
};

}  // namespace velmoran::ui
