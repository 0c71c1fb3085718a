#pragma once

// Draws a scene with QPainter. Blurred shadows are cached as nine-slices per
// shape, so a frame full of cards blurs each kind of card once.

#include <cstdint>
#include <map>
#include <tuple>

#include <QImage>

#include "ui/scene.hpp"

class QPainter;

namespace velmoran::ui {

class ScenePainter {
 public:
  // Paints into painter, whose device is `scale` device pixels per logical
  // one; given `only`, commands that cannot reach it are skipped.
  void paint(const Scene& scene, QPainter& painter, float scale, const Bounds* only = nullptr);

 private:
  using ShadowKey = std::tuple<int, int, int, int, int, std::uint32_t>;  // device radii, blur, colour
  const QImage& shadow_slice(const Corners& radii, float blur, Rgba color, float scale, int& margin);

  std::map<ShadowKey, QImage> shadows_;
};

}  // namespace velmoran::ui
