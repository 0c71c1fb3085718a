/*
 * Small value types for positions, boxes, per-side and per-corner amounts and colours, whose
 * operations return new values and leave their operands alone. A box is stored as origin and size,
 * with its right and bottom edges derived. Intersecting, insetting or removing borders clamps the
 * size at zero, so a box that shrinks away ends up empty, not inverted.
 */
#pragma once

// Logical-pixel geometry and colours shared by layout, elements and the scene.

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace velmoran::ui {

struct Point {
  float x = 0;
  float y = 0;
  friend Point operator+(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
  friend Point operator-(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
  friend bool operator==(Point, Point) = default;
};

struct Size {
  float width = 0;
  float height = 0;
  friend bool operator==(Size, Size) = default;
};

struct Bounds {
  Point origin;
  Size size;

  [[nodiscard]] float left() const { return origin.x; }
  [[nodiscard]] float top() const { return origin.y; }
  [[nodiscard]] float right() const { return origin.x + size.width; }
  [[nodiscard]] float bottom() const { return origin.y + size.height; }
  [[nodiscard]] Point center() const { return {origin.x + size.width / 2, origin.y + size.height / 2}; }
  [[nodiscard]] bool empty() const { return size.width <= 0 || size.height <= 0; }
  // Left and top edges are inside, right and bottom are not, so a point on the edge shared by two
  // adjacent boxes belongs to one of them. An empty box contains no point.
  [[nodiscard]] bool contains(Point p) const {
    return p.x >= left() && p.x < right() && p.y >= top() && p.y < bottom();
  }
  [[nodiscard]] Bounds intersect(const Bounds& o) const {
    float l = std::max(left(), o.left()), t = std::max(top(), o.top());
    float r = std::min(right(), o.right()), b = std::min(bottom(), o.bottom());
    // Boxes spanning 0 to 10 and 20 to 30 give left 20 and width max(0, 10 - 20) = 0: empty,
    // though its origin is not zero.
    return {{l, t}, {std::max(0.f, r - l), std::max(0.f, b - t)}};
  }
  // Boxes that merely touch along an edge do not count, as their overlap has no area.
  [[nodiscard]] bool intersects(const Bounds& o) const { return !intersect(o).empty(); }
  [[nodiscard]] Bounds offset(Point by) const { return {origin + by, size}; }
  // The origin moves by the full amount even when the size runs out: a 10 wide box inset by 6 is 0
  // wide and starts 6 further in. A negative amount grows the box.
  [[nodiscard]] Bounds inset(float by) const {
    return {{origin.x + by, origin.y + by}, {std::max(0.f, size.width - 2 * by), std::max(0.f, size.height - 2 * by)}};
  }
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

template <class T>
struct Edges {
  // Brace initialisers follow this order, clockwise from the top.
  T top{}, right{}, bottom{}, left{};
  static Edges all(T v) { return {v, v, v, v}; }
  friend bool operator==(const Edges&, const Edges&) = default;
};

struct Corners {
  float top_left = 0, top_right = 0, bottom_right = 0, bottom_left = 0;
  static Corners all(float r) { return {r, r, r, r}; }
  [[nodiscard]] bool zero() const { return top_left == 0 && top_right == 0 && bottom_right == 0 && bottom_left == 0; }
  // Radii no larger than half the box, so 9999 makes a pill.
  [[nodiscard]] Corners clamped(Size s) const {
    // A 40 by 20 box limits each radius to 10.
    float m = std::min(s.width, s.height) / 2;
    return {std::min(top_left, m), std::min(top_right, m), std::min(bottom_right, m), std::min(bottom_left, m)};
  }
  [[nodiscard]] float max() const { return std::max({top_left, top_right, bottom_right, bottom_left}); }
  friend bool operator==(const Corners&, const Corners&) = default;
};

// The box inside borders of these widths, and the radii its corners keep.
inline Bounds inside_border(const Bounds& b, const Edges<float>& w) {
  return {{b.origin.x + w.left, b.origin.y + w.top},
          {std::max(0.f, b.size.width - w.left - w.right), std::max(0.f, b.size.height - w.top - w.bottom)}};
}
// Clamps before subtracting, so an oversized radius shrinks properly: 9999 on a 100 by 20 box
// becomes 10, and borders of 2 leave 8. Each corner loses the wider of the two borders that meet
// there, and turns square once that reaches its radius.
inline Corners inside_border(const Corners& outer, Size size, const Edges<float>& w) {
  Corners r = outer.clamped(size);
  return {std::max(0.f, r.top_left - std::max(w.left, w.top)), std::max(0.f, r.top_right - std::max(w.right, w.top)),
          std::max(0.f, r.bottom_right - std::max(w.right, w.bottom)),
          std::max(0.f, r.bottom_left - std::max(w.left, w.bottom))};
}

// Straight (not premultiplied) 8-bit RGBA.
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;

  // 0xRRGGBB or 0xRRGGBBAA by the number of digits written.
  static constexpr Rgba hex(std::uint32_t rgb) {
    // The casts keep the low byte of each shift, so anything above 24 bits is dropped: 0x11223380
    // would read as 22, 33, 80. Eight digits belong in hexa.
    return {std::uint8_t(rgb >> 16), std::uint8_t(rgb >> 8), std::uint8_t(rgb), 255};
  }
  static constexpr Rgba hexa(std::uint32_t rgba) {
    return {std::uint8_t(rgba >> 24), std::uint8_t(rgba >> 16), std::uint8_t(rgba >> 8), std::uint8_t(rgba)};
  }
  [[nodiscard]] constexpr Rgba with_alpha(float alpha) const {
    // Replaces the alpha instead of scaling it. Adding a half rounds to nearest: 0.5 gives 127.5 +
    // 0.5 = 128.
    return {r, g, b, std::uint8_t(std::clamp(alpha, 0.f, 1.f) * 255.f + 0.5f)};
  }
  // Looks at alpha alone, so a colour can be transparent without being equal to kTransparent.
  [[nodiscard]] constexpr bool transparent() const { return a == 0; }
  friend constexpr bool operator==(Rgba, Rgba) = default;
};

inline constexpr Rgba kBlack = Rgba::hex(0x000000);
inline constexpr Rgba kWhite = Rgba::hex(0xffffff);
inline constexpr Rgba kTransparent{};

}  // namespace velmoran::ui
