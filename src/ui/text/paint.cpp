#include "ui/text/paint.hpp"

#include <QPainter>
#include <QRawFont>

#include "ui/text/font_registry.hpp"
#include "ui/text/shaped_line.hpp"
#include "ui/text/wrapped_line.hpp"

namespace velmoran::ui::text {
namespace {

void paint_runs(QPainter& painter, const std::vector<PaintedRun>& runs) {
  const QPen pen = painter.pen();
  for (const auto& run : runs) {
    painter.setPen(run.colour);
    painter.drawGlyphRun(QPointF(0, 0), run.glyphs);
  }
  painter.setPen(pen);
}

}  // namespace

std::vector<PaintedRun> glyph_runs(FontRegistry& fonts, const ShapedLine& line, const Row& row, QPointF origin,
                                   float line_height) {
  std::vector<PaintedRun> out;
  const qreal baseline = origin.y() + (line_height - (line.ascent() + line.descent())) / 2 + line.ascent();
  for (const Fragment& fragment : row.fragments()) {
    const ShapedRun& run = line.runs()[fragment.run];
    QRawFont raw = fonts.raw_font(run.face, run.size);
    if (!raw.isValid() || fragment.glyph_begin == fragment.glyph_end) continue;
    QList<quint32> ids;
    QList<QPointF> positions;
    ids.reserve(fragment.glyph_end - fragment.glyph_begin);
    positions.reserve(ids.capacity());
    const float pen0 = run.glyphs[fragment.glyph_begin].pen;
    for (std::uint32_t i = fragment.glyph_begin; i < fragment.glyph_end; ++i) {
      const Glyph& g = run.glyphs[i];
      ids.push_back(g.id);
      positions.push_back({origin.x() + fragment.x + (g.pen - pen0) + g.x_offset, baseline - g.y_offset});
    }
    QGlyphRun glyphs;
    glyphs.setRawFont(raw);
    glyphs.setGlyphIndexes(ids);
    glyphs.setPositions(positions);
    out.push_back({std::move(glyphs), QColor(run.colour.r, run.colour.g, run.colour.b, run.colour.a)});
  }
  return out;
}

void paint_line(QPainter& painter, FontRegistry& fonts, const ShapedLine& line, QPointF origin, float line_height) {
  paint_runs(painter, glyph_runs(fonts, line, line.row(), origin, line_height));
}

void paint_line(QPainter& painter, FontRegistry& fonts, const WrappedLine& line, QPointF origin, float line_height) {
  QPointF at = origin;
  for (const Row& row : line.rows()) {
    paint_runs(painter, glyph_runs(fonts, line.line(), row, at, line_height));
    at.ry() += line_height;
  }
}

}  // namespace velmoran::ui::text
