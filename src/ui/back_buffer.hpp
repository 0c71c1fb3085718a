#pragma once

// A window's picture, kept from one frame to the next: each frame paints
// only its damage over what is there, and says which pixels it touched so
// only those are shown again.

#include <vector>

#include <QImage>
#include <QRect>

#include "ui/damage.hpp"
#include "ui/scene_painter.hpp"

namespace velmoran::ui {

class BackBuffer {
 public:
  // The device rectangles painted: all of it when the size, scale or
  // background is new, whatever the damage says.
  std::vector<QRect> paint(const Scene& scene, const Damage& damage, Size size, float scale, bool translucent);
  // In device pixels.
  [[nodiscard]] const QImage& image() const { return image_; }

 private:
  QImage image_;
  ScenePainter painter_;
  float scale_ = 0;
  bool translucent_ = false;
};

}  // namespace velmoran::ui
