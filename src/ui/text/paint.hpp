#pragma once

// Glyphs of shaped lines for QPainter: QGlyphRuns over QRawFonts made from
// the very font bytes HarfBuzz shaped with, at HarfBuzz's positions. Needs
// a QGuiApplication.

#include <QColor>
#include <QGlyphRun>
#include <QPointF>
#include <QRectF>
#include <memory>
#include <span>
#include <vector>

class QPainter;

namespace velmoran::ui::text {

class FontRegistry;
class Row;
class ShapedLine;
class WrappedLine;

struct PaintedRun {
  QGlyphRun glyphs;  // positions on the baseline, absolute unless said otherwise
  QColor colour;
  QRectF ink;  // where the glyphs draw, in the positions' coordinates
};
using PaintedRuns = std::shared_ptr<const std::vector<PaintedRun>>;

// The glyph runs of one row of a line, for a box whose top-left is at
// origin: the line's ascent and descent are centred in line_height.
std::vector<PaintedRun> glyph_runs(FontRegistry& fonts, const ShapedLine& line, const Row& row, QPointF origin,
                                   float line_height);

// Each row's glyph runs of a wrapped line placed from the row's left end on
// its baseline (at 0, 0), made on the line's first paint and kept with it.
std::span<const PaintedRuns> placed_rows(FontRegistry& fonts, const WrappedLine& line);
// Where placed runs' (0, 0) goes for a row box whose top-left is at origin.
QPointF baseline_origin(const ShapedLine& line, QPointF origin, float line_height);

// Paints a line in its runs' colours, its box's top-left at origin.
void paint_line(QPainter& painter, FontRegistry& fonts, const ShapedLine& line, QPointF origin, float line_height);
// Paints every row of a wrapped line, row k line_height × k below origin.
void paint_line(QPainter& painter, FontRegistry& fonts, const WrappedLine& line, QPointF origin, float line_height);

}  // namespace velmoran::ui::text
