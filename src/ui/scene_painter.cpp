/*
 * Paints a scene's command list onto a QPainter, in list order, turning logical pixels into device
 * pixels through the painter's scale. One visitor handles the command kinds; quads and paths
 * become filled or stroked painter paths, while clips and opacity change painter state that later
 * commands inherit until the matching pop. A box shadow is rendered once as a small blurred,
 * tinted image, kept in shadows_ under its rounded device-pixel shape and colour, then cut in nine
 * and stretched to the box. The painter's state is saved at the start of a paint and restored at
 * its end, even when pushes were left open.
 */
#include "ui/scene_painter.hpp"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <numbers>

#include "ui/damage.hpp"
#include "ui/image.hpp"
#include "ui/text/paint.hpp"

namespace velmoran::ui {

namespace {

QColor to_qcolor(Rgba c) { return QColor(c.r, c.g, c.b, c.a); }
QRectF to_qrect(const Bounds& b) { return {b.origin.x, b.origin.y, b.size.width, b.size.height}; }

QPainterPath rounded_rect(const Bounds& b, const Corners& radii) {
  QPainterPath path;
  Corners r = radii.clamped(b.size);
  QRectF rect = to_qrect(b);
  if (r.zero()) {
    path.addRect(rect);
    return path;
  }
  const qreal x = rect.x(), y = rect.y(), w = rect.width(), h = rect.height();
  // Runs clockwise from the top edge. Qt measures arc angles counter-clockwise from three o'clock,
  // so each corner sweeps -90: the top right goes from 90 to 0, the bottom left from -90 to -180.
  // A corner of radius 0 has an empty arc box and stays square.
  path.moveTo(x + r.top_left, y);
  path.lineTo(x + w - r.top_right, y);
  path.arcTo(x + w - 2 * r.top_right, y, 2 * r.top_right, 2 * r.top_right, 90, -90);
  path.lineTo(x + w, y + h - r.bottom_right);
  path.arcTo(x + w - 2 * r.bottom_right, y + h - 2 * r.bottom_right, 2 * r.bottom_right, 2 * r.bottom_right, 0, -90);
  path.lineTo(x + r.bottom_left, y + h);
  path.arcTo(x, y + h - 2 * r.bottom_left, 2 * r.bottom_left, 2 * r.bottom_left, -90, -90);
  path.lineTo(x, y + r.top_left);
  path.arcTo(x, y, 2 * r.top_left, 2 * r.top_left, 180, -90);
  path.closeSubpath();
  return path;
}

QBrush to_brush(const Fill& fill, const Bounds& b) {
  if (const auto* c = std::get_if<Rgba>(&fill)) return QBrush(to_qcolor(*c));
  const auto& g = std::get<LinearGradient>(fill);
  // The CSS gradient line: through the centre at the angle, long enough that
  // the corners get the end colours.
  const double a = g.angle * std::numbers::pi / 180.0;
  // Angle 0 points up, because y grows downwards, and 90 points right.
  const double dx = std::sin(a), dy = -std::cos(a);
  // Half the box's extent along that direction. For a 200 by 100 box at 90 degrees it is 100, so
  // the line runs from the left edge to the right; at 0 degrees it is 50, from bottom to top.
  const double half = (std::abs(b.size.width * dx) + std::abs(b.size.height * dy)) / 2;
  const Point c = b.center();
  QLinearGradient lg(c.x - dx * half, c.y - dy * half, c.x + dx * half, c.y + dy * half);
  // Qt ignores a stop outside 0 to 1, so clamping keeps its colour in the gradient.
  for (const auto& stop : g.stops) lg.setColorAt(std::clamp(stop.at, 0.f, 1.f), to_qcolor(stop.color));
  return QBrush(lg);
}

// Three box blurs approximate a gaussian of the given sigma.
void blur_alpha(QImage& img, float sigma) {
  // Without a positive sigma the shape stays sharp. Otherwise the image needs 32-bit pixels and at
  // least one pixel each way, since the edge clamps below use w - 1 and h - 1.
  if (sigma <= 0) return;
  // The box is 2r + 1 pixels wide: sigma 4 gives r = 4 and a box of 9. The minimum of 1 makes even
  // a tiny sigma blur.
  const int r = std::max(1, int(std::lround(sigma * 0.9)));
  const int w = img.width(), h = img.height();
  std::vector<int> line(std::max(w, h));
  for (int pass = 0; pass < 3; ++pass) {
    for (int y = 0; y < h; ++y) {
      auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
      // Copied first because the row is overwritten while its old values are still needed by the
      // running sum.
      for (int x = 0; x < w; ++x) line[x] = qAlpha(row[x]);
      int sum = 0;
      // Pixels beyond an edge count as the edge pixel. With r = 1 and alphas 0, 0, 255 the sums
      // are 0, 255 and 510, which gives 0, 85 and 170.
      for (int x = -r; x <= r; ++x) sum += line[std::clamp(x, 0, w - 1)];
      for (int x = 0; x < w; ++x) {
        int a = sum / (2 * r + 1);
        row[x] = qRgba(0, 0, 0, a);
        // Slides the window one pixel on, adding the value that enters and dropping the one that
        // leaves, so the cost per pixel doesn't grow with r.
        sum += line[std::min(x + r + 1, w - 1)] - line[std::max(x - r, 0)];
      }
    }
    for (int x = 0; x < w; ++x) {
      // The columns read what the row loop just wrote; blurring along one axis and then the other
      // gives a two-dimensional box blur.
      for (int y = 0; y < h; ++y) line[y] = qAlpha(reinterpret_cast<const QRgb*>(img.constScanLine(y))[x]);
      int sum = 0;
      for (int y = -r; y <= r; ++y) sum += line[std::clamp(y, 0, h - 1)];
      for (int y = 0; y < h; ++y) {
        int a = sum / (2 * r + 1);
        reinterpret_cast<QRgb*>(img.scanLine(y))[x] = qRgba(0, 0, 0, a);
        sum += line[std::min(y + r + 1, h - 1)] - line[std::max(y - r, 0)];
      }
    }
  }
}

}  // namespace

// Finds or builds the shadow image for one shape, blur, colour and scale, and reports in margin
// how many device pixels surround the shape. The box's size is not part of the key, so boxes of
// different sizes share an image. The result refers to the entry in shadows_ and is not the
// caller's to keep or change.
const QImage& ScenePainter::shadow_slice(const Corners& radii, float blur, Rgba color, float scale, int& margin) {
  // Key values are rounded to whole device pixels, so radii or blurs that differ by less can share
  // an entry.
  auto q = [scale](float v) { return int(std::lround(v * scale)); };
  ShadowKey key{q(radii.top_left), q(radii.top_right), q(radii.bottom_right), q(radii.bottom_left), q(blur),
                std::uint32_t(color.r) << 24 | std::uint32_t(color.g) << 16 | std::uint32_t(color.b) << 8 | color.a};
  // Set before the lookup because the caller places the slices by it on a cache hit too. Blur 8 at
  // scale 2 gives 24 + 1 = 25 pixels, while the three passes, with r = 7, spread 21.
  margin = int(std::ceil(blur * scale * 1.5f)) + 1;
  auto it = shadows_.find(key);
  if (it != shadows_.end()) return it->second;
  // The shape's corners plus one pixel of straight edge, blurred with room
  // around it; drawing stretches the middle row and column.
  const int corner = int(std::ceil(radii.max() * scale)) + 1;
  const int inner = 2 * corner + 1;
  QImage img(inner + 2 * margin, inner + 2 * margin, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    // The block ends this painter before blur_alpha writes to the pixels directly.
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    Corners scaled{radii.top_left * scale, radii.top_right * scale, radii.bottom_right * scale, radii.bottom_left * scale};
    p.drawPath(rounded_rect({{float(margin), float(margin)}, {float(inner), float(inner)}}, scaled));
  }
  // The gaussian's sigma is half the blur radius, here in device pixels: blur 8 at scale 2 gives
  // 8.
  blur_alpha(img, blur * scale / 2);
  {
    QPainter tint(&img);
    // SourceIn replaces the black with the shadow's colour and multiplies its alpha by the blurred
    // alpha, so the soft edge survives.
    tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
    tint.fillRect(img.rect(), to_qcolor(color));
  }
  return shadows_.emplace(key, std::move(img)).first->second;
}

// Draws the scene in logical pixels. With only set, it skips commands whose painted bounds miss
// that area; the others are drawn whole, as only sets no clip here.
void ScenePainter::paint(const Scene& scene, QPainter& painter, float scale, const Bounds* only) {
  painter.save();
  painter.scale(scale, scale);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  // Holds the product of the open opacities; the bottom entry of 1 is never popped, so back() is
  // valid throughout.
  std::vector<float> opacity{1.f};
  int saves = 0;
  for (const auto& command : scene.commands) {
    if (only) {
      // A command without bounds is kept. Pushes and pops depend on that: dropping a push but not
      // its pop would end an outer clip or opacity early.
      if (const auto b = painted_bounds(command, scale); b && !b->intersects(*only)) continue;
    }
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, PaintQuad>) {
            QPainterPath outer = rounded_rect(c.bounds, c.radii);
            const auto& bw = c.border_widths;
            bool bordered = (bw.top > 0 || bw.right > 0 || bw.bottom > 0 || bw.left > 0) && !c.border_color.transparent();
            // The background fills the whole outer shape, so it shows through a translucent
            // border.
            if (c.background) painter.fillPath(outer, to_brush(*c.background, c.bounds));
            if (bordered) {
              QPainterPath inner = rounded_rect(inside_border(c.bounds, bw), inside_border(c.radii, c.bounds.size, bw));
              // The border is the ring between the outer and inner shapes, which allows a
              // different width on each side.
              painter.fillPath(outer.subtracted(inner), QBrush(to_qcolor(c.border_color)));
            }
          } else if constexpr (std::is_same_v<C, PaintShadow>) {
            const auto& s = c.shadow;
            Bounds box = c.bounds.offset(s.offset);
            // Spread grows the box on each side; a negative one shrinks it, and the size stops at
            // 0.
            box = {{box.origin.x - s.spread, box.origin.y - s.spread},
                   {std::max(0.f, box.size.width + 2 * s.spread), std::max(0.f, box.size.height + 2 * s.spread)}};
            Corners r = c.radii.clamped(c.bounds.size);
            Corners grown{std::max(0.f, r.top_left + s.spread), std::max(0.f, r.top_right + s.spread),
                          std::max(0.f, r.bottom_right + s.spread), std::max(0.f, r.bottom_left + s.spread)};
            grown = grown.clamped(box.size);
            int margin = 0;
            const QImage& tinted = shadow_slice(grown, s.blur, s.color, scale, margin);
            const float m = float(margin) / scale;
            // The image's width is odd, so this is the index of its middle pixel: at width 41 the
            // source columns are 0 to 20, 20 to 21 and 21 to 41.
            const int src_corner = (tinted.width() - 1) / 2;  // slice edges in device pixels
            const float corner = float(src_corner) / scale;
            const float x0 = box.left() - m, y0 = box.top() - m;
            const float x3 = box.right() + m, y3 = box.bottom() + m;
            // In a box too small for two full corners, both cuts meet at the centre. Across 30
            // with corners of 20, x1 and x2 are both 15; the middle column is then empty and
            // skipped, and the corners are squeezed.
            const float x1 = std::min(x0 + corner, (x0 + x3) / 2), x2 = std::max(x3 - corner, (x0 + x3) / 2);
            const float y1 = std::min(y0 + corner, (y0 + y3) / 2), y2 = std::max(y3 - corner, (y0 + y3) / 2);
            const int sw = tinted.width();
            const int s1 = src_corner, s2 = src_corner + 1;
            const float xs[4] = {x0, x1, x2, x3}, ys[4] = {y0, y1, y2, y3};
            const int sx[4] = {0, s1, s2, sw}, sy[4] = {0, s1, s2, sw};
            // Stretching a line of one pixel needs no filtering: nearest is
            // the same picture, at a fraction of the cost.
            painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
            for (int iy = 0; iy < 3; ++iy) {
              for (int ix = 0; ix < 3; ++ix) {
                QRectF target(xs[ix], ys[iy], xs[ix + 1] - xs[ix], ys[iy + 1] - ys[iy]);
                QRectF source(sx[ix], sy[iy], sx[ix + 1] - sx[ix], sy[iy + 1] - sy[iy]);
                if (target.width() <= 0 || target.height() <= 0) continue;
                // The middle is one pixel stretched: a fill, which costs no scaling.
                if (ix == 1 && iy == 1) painter.fillRect(target, tinted.pixelColor(s1, s1));
                else painter.drawImage(target, tinted, source);
              }
            }
            // Turned back on for the images that follow.
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
          } else if constexpr (std::is_same_v<C, PaintPath>) {
            QPainterPath path;
            for (const auto& seg : c.path.segments()) {
              switch (seg.kind) {
                case Path::Segment::Kind::Move: path.moveTo(seg.a.x, seg.a.y); break;
                case Path::Segment::Kind::Line: path.lineTo(seg.a.x, seg.a.y); break;
                case Path::Segment::Kind::Quad: path.quadTo(seg.a.x, seg.a.y, seg.b.x, seg.b.y); break;
                case Path::Segment::Kind::Cubic:
                  path.cubicTo(seg.a.x, seg.a.y, seg.b.x, seg.b.y, seg.c.x, seg.c.y);
                  break;
                case Path::Segment::Kind::Close: path.closeSubpath(); break;
              }
            }
            // A gradient fill spans the path's own bounding box, without the stroke's width.
            QRectF r = path.boundingRect();
            Bounds b{{float(r.x()), float(r.y())}, {float(r.width()), float(r.height())}};
            QBrush brush = to_brush(c.fill, b);
            if (c.stroke) {
              QPen pen(brush, c.stroke->width);
              // Flat caps end a dash at its exact length; Qt's default square cap would add half
              // the width at each end.
              pen.setCapStyle(Qt::FlatCap);
              // A zero width is excluded because the lengths are divided by it. Dashes of 6 and 3
              // at width 2 become 3 and 1.5.
              if (!c.stroke->dashes.empty() && c.stroke->width > 0) {
                QList<qreal> pattern;
                for (float d : c.stroke->dashes) pattern.push_back(d / c.stroke->width);  // Qt counts in widths
                // Qt needs on and off in pairs, so an odd list is repeated: a lone 4 becomes 4 on,
                // 4 off.
                if (pattern.size() % 2) pattern.append(pattern);
                pen.setDashPattern(pattern);
              }
              painter.strokePath(path, pen);
            } else {
              painter.fillPath(path, brush);
            }
          } else if constexpr (std::is_same_v<C, PaintImage>) {
            // Leaves only this visitor, before the save below, so the next command still runs with
            // the painter's states balanced.
            if (!c.image || c.frame >= c.image->frame_count()) return;
            const QImage& img = c.image->frame(c.frame);
            // Keeps the rounded clip to this image alone.
            painter.save();
            if (!c.radii.zero()) painter.setClipPath(rounded_rect(c.bounds, c.radii), Qt::IntersectClip);
            if (c.grayscale > 0) {
              painter.drawImage(to_qrect(c.bounds), img.convertToFormat(QImage::Format_Grayscale8));
            } else {
              painter.drawImage(to_qrect(c.bounds), img);
            }
            painter.restore();
          } else if constexpr (std::is_same_v<C, PaintGlyphs>) {
            // The runs pointer must be set; it is not checked here.
            for (const auto& run : *c.runs) {
              painter.setPen(run.colour);
              painter.drawGlyphRun(QPointF(c.origin.x, c.origin.y), run.glyphs);
            }
          } else if constexpr (std::is_same_v<C, PushClip>) {
            painter.save();
            ++saves;
            if (c.radii.zero()) painter.setClipRect(to_qrect(c.bounds), Qt::IntersectClip);
            else painter.setClipPath(rounded_rect(c.bounds, c.radii), Qt::IntersectClip);
          } else if constexpr (std::is_same_v<C, PopClip>) {
            // A pop without an open clip restores nothing, which protects the state saved at the
            // start.
            if (saves > 0) painter.restore(), --saves;
            // Restoring also brings back the opacity from the time of the push, so the current one
            // is set again in case an opacity was pushed or popped inside the clip.
            painter.setOpacity(opacity.back());
          } else if constexpr (std::is_same_v<C, PushOpacity>) {
            // Nested opacities multiply: 0.5 inside 0.5 draws at 0.25. It applies to each command
            // separately, so overlapping shapes show through one another.
            opacity.push_back(opacity.back() * std::clamp(c.opacity, 0.f, 1.f));
            painter.setOpacity(opacity.back());
          } else if constexpr (std::is_same_v<C, PopOpacity>) {
            if (opacity.size() > 1) opacity.pop_back();
            painter.setOpacity(opacity.back());
          }
        },
        command);
  }
  while (saves-- > 0) painter.restore();
  // Pairs with the first save, and must follow the restores of clips left open because painter
  // states form a stack.
  painter.restore();
}

}  // namespace velmoran::ui
