#pragma once

// Where a frame paints differently from the one before. Each drawing
// command is reduced to what it can touch (its bounds, clipped) and a hash
// of everything that decides its pixels (itself, the clips and opacity
// around it); commands found in both frames in the same order leave their
// pixels as they were, so only the others' rectangles need painting again.

#include <cstdint>
#include <optional>
#include <vector>

#include "ui/geometry.hpp"
#include "ui/scene.hpp"

namespace velmoran::ui {

// Rectangles in logical pixels, on whole device pixels; `all` for the whole window.
struct Damage {
  bool all = false;
  std::vector<Bounds> rects;
  [[nodiscard]] bool empty() const { return !all && rects.empty(); }
  static Damage everything() { return {true, {}}; }
};

// The area a command may change, antialiasing included; none for the
// commands that only set clips and opacity.
[[nodiscard]] std::optional<Bounds> painted_bounds(const SceneCommand& command, float scale);

class DamageTracker {
 public:
  // What changed since the scene last given; the first, and any after a
  // new size or scale or forget(), damages everything.
  Damage next(const Scene& scene, Size viewport, float scale);
  // The next frame is painted whole (the background changed).
  void forget() { known_ = false; }

 private:
  struct Item {
    std::uint64_t hash;
    Bounds bounds;
  };
  std::vector<Item> items_, next_items_;
  Size viewport_;
  float scale_ = 0;
  bool known_ = false;
};

}  // namespace velmoran::ui
