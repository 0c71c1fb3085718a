/*
 * Paints a scene into an image kept between frames, clearing and redrawing either all of it or
 * just the damaged rectangles. Damage is scaled to device pixels for clearing and for the returned
 * list, then converted back to logical units to limit the scene painter.
 */
#include "ui/back_buffer.hpp"

#include <QPainter>

#include <cmath>

namespace velmoran::ui {

std::vector<QRect> BackBuffer::paint(const Scene& scene, const Damage& damage, Size size, float scale,
                                     bool translucent) {
  const QSize device(int(std::ceil(size.width * scale)), int(std::ceil(size.height * scale)));
  std::vector<QRect> rects;
  if (image_.size() != device || scale != scale_ || translucent != translucent_ || damage.all) {
    // A new QImage starts uninitialized; the full rectangle pushed below gets all of it filled.
    if (image_.size() != device) image_ = QImage(device, QImage::Format_ARGB32_Premultiplied);
    scale_ = scale;
    translucent_ = translucent;
    rects.push_back(image_.rect());
  } else {
    // QRect's second corner is inclusive, hence the -1: 10 to 20 at scale 2 covers pixels 20 to
    // 39.
    for (const Bounds& b : damage.rects) {
      // Damage lies on device pixels already; rounding only absorbs float error.
      const QRect r = QRect(QPoint(int(std::lround(b.left() * scale)), int(std::lround(b.top() * scale))),
                            QPoint(int(std::lround(b.right() * scale)) - 1, int(std::lround(b.bottom() * scale)) - 1))
                          .intersected(image_.rect());
      if (!r.isEmpty()) rects.push_back(r);
    }
  }
  if (rects.empty()) return rects;
  QPainter p(&image_);
  for (const QRect& r : rects) {
    p.setClipRect(r);
    // Source mode replaces pixels, so a transparent fill erases the old frame; SourceOver would
    // leave it visible.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(r, translucent_ ? QColor(Qt::transparent) : QColor(Qt::white));
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    const Bounds only{{float(r.x()) / scale, float(r.y()) / scale},
                      {float(r.width()) / scale, float(r.height()) / scale}};
    painter_.paint(scene, p, scale, &only);
  }
  return rects;
}

}  // namespace velmoran::ui
