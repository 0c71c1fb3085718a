/*
 * Turns the rows of shaped lines into Qt glyph runs and paints them. runs_at does the placing for
 * both routes: glyph_runs puts a row at its final position for paint_line, while placed_rows
 * builds each row around (0, 0) and keeps the result with the wrapped line. baseline_origin links
 * the two, giving the point where a row's baseline starts.
 */
#include "ui/text/paint.hpp"

#include <QPainter>
#include <QRawFont>

#include "ui/text/font_registry.hpp"
#include "ui/text/shaped_line.hpp"
#include "ui/text/wrapped_line.hpp"

namespace velmoran::ui::text {
namespace {

void paint_runs(QPainter& painter, const std::vector<PaintedRun>& runs) {
  // Kept so that the caller gets its pen back after the runs have set their own colours.
  const QPen pen = painter.pen();
  for (const auto& run : runs) {
    painter.setPen(run.colour);
    painter.drawGlyphRun(QPointF(0, 0), run.glyphs);
  }
  painter.setPen(pen);
}

// A row's runs with its left end's baseline at `base`.
std::vector<PaintedRun> runs_at(FontRegistry& fonts, const ShapedLine& line, const Row& row, QPointF base) {
  std::vector<PaintedRun> out;
  for (const Fragment& fragment : row.fragments()) {
    const ShapedRun& run = line.runs()[fragment.run];
    QRawFont raw = fonts.raw_font(run.face, run.size);
    // A skipped fragment adds no entry, so the result can be shorter than the row's fragments, or
    // empty.
    if (!raw.isValid() || fragment.glyph_begin == fragment.glyph_end) continue;
    const qsizetype n = fragment.glyph_end - fragment.glyph_begin;
    QList<quint32> ids(n);
    QList<QPointF> positions(n);
    quint32* id = ids.data();
    QPointF* at = positions.data();
    // Pens count from the start of the whole run, but a fragment may begin in its middle. With
    // fragment.x 30 and pen0 120, a glyph at pen 128 lands at 38 plus its offset.
    const float pen0 = run.glyphs[fragment.glyph_begin].pen;
    for (std::uint32_t i = fragment.glyph_begin; i < fragment.glyph_end; ++i, ++id, ++at) {
      const Glyph& g = run.glyphs[i];
      const GlyphOffset offset = run.offset(i);
      *id = g.id;
      *at = {base.x() + fragment.x + (g.pen - pen0) + offset.x, base.y() - offset.y};
    }
    QGlyphRun glyphs;
    glyphs.setRawFont(raw);
    glyphs.setGlyphIndexes(ids);
    glyphs.setPositions(positions);
    // Once per row made: what a repaint of the region it lies in must cover.
    const QRectF ink = glyphs.boundingRect();
    out.push_back({std::move(glyphs), QColor(run.colour.r, run.colour.g, run.colour.b, run.colour.a), ink});
  }
  return out;
}

}  // namespace

// The rows of a line as placed once, for the registry that made them.
struct PlacedRows {
  const FontRegistry* fonts = nullptr;
  std::vector<PaintedRuns> rows;
};

// With ascent 12, descent 4, a line height of 20 and origin y 100, the baseline is at 100 + 2 + 12
// = 114. A line height below 16 makes the halved term negative, and the text overhangs the box
// equally above and below.
QPointF baseline_origin(const ShapedLine& line, QPointF origin, float line_height) {
  return {origin.x(), origin.y() + (line_height - (line.ascent() + line.descent())) / 2 + line.ascent()};
}

std::vector<PaintedRun> glyph_runs(FontRegistry& fonts, const ShapedLine& line, const Row& row, QPointF origin,
                                   float line_height) {
  return runs_at(fonts, line, row, baseline_origin(line, origin, line_height));
}

// The span points into what the line keeps, so a call with another registry, which replaces the
// placement, ends its use.
std::span<const PaintedRuns> placed_rows(FontRegistry& fonts, const WrappedLine& line) {
  if (!line.placed() || line.placed()->fonts != &fonts) {
    auto placed = std::make_shared<PlacedRows>();
    placed->fonts = &fonts;
    for (const Row& row : line.rows()) {
      placed->rows.push_back(std::make_shared<const std::vector<PaintedRun>>(runs_at(fonts, line.line(), row, {0, 0})));
    }
    line.keep_placed(std::move(placed));
  }
  return line.placed()->rows;
}

void paint_line(QPainter& painter, FontRegistry& fonts, const ShapedLine& line, QPointF origin, float line_height) {
  paint_runs(painter, glyph_runs(fonts, line, line.row(), origin, line_height));
}

// Builds its runs anew on each call and leaves the kept placement alone.
void paint_line(QPainter& painter, FontRegistry& fonts, const WrappedLine& line, QPointF origin, float line_height) {
  QPointF at = origin;
  for (const Row& row : line.rows()) {
    paint_runs(painter, glyph_runs(fonts, line.line(), row, at, line_height));
    at.ry() += line_height;
  }
}

}  // namespace velmoran::ui::text
