#pragma once

// A shaped line soft-wrapped into rows at line-break opportunities (UAX
// #14), breaking inside a word only where one word is wider than the row.
// Positions put row k at y = k × line height; offsets are byte offsets
// into the line's text.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ui/text/shaped_line.hpp"

namespace velmoran::ui::text {

struct PlacedRows;

class WrappedLine {
 public:
  // Wraps a line to a width; without one (or where the line fits) it
  // stays one row. White space at the end of a row hangs past the width.
  static WrappedLine wrap(std::shared_ptr<const ShapedLine> line, std::optional<float> width);

  [[nodiscard]] const ShapedLine& line() const { return *line_; }
  [[nodiscard]] std::string_view text() const { return line_->text(); }
  [[nodiscard]] std::span<const Row> rows() const;
  // Where rows after the first begin.
  [[nodiscard]] std::span<const std::size_t> wrap_boundaries() const { return boundaries_; }
  // The widest row.
  [[nodiscard]] float width() const { return width_; }
  [[nodiscard]] float height(float line_height) const { return line_height * static_cast<float>(rows().size()); }

  // The caret's top-left for an offset. An offset at a wrap boundary
  // belongs to the row it begins.
  [[nodiscard]] Point position_for_index(std::size_t index, float line_height) const;
  // The offset whose caret lies nearest to a point: the point's row (the
  // first or the last for points above or below), then the nearest caret.
  [[nodiscard]] std::size_t closest_index_for_position(Point point, float line_height) const;
  // The start of the cluster under a point; none outside every glyph.
  [[nodiscard]] std::optional<std::size_t> index_for_position(Point point, float line_height) const;

  // The rows' glyph runs once painted (paint.hpp makes them). Lines are
  // painted on the thread that lays them out, so the slot needs no lock.
  [[nodiscard]] const std::shared_ptr<const PlacedRows>& placed() const { return placed_; }
  void keep_placed(std::shared_ptr<const PlacedRows> placed) const { placed_ = std::move(placed); }

 private:
  [[nodiscard]] std::size_t row_of(std::size_t index) const;

  std::shared_ptr<const ShapedLine> line_;
  std::vector<Row> rows_;  // empty while the line is one row: then the line's own row serves
  std::vector<std::size_t> boundaries_;
  float width_ = 0;
  mutable std::shared_ptr<const PlacedRows> placed_;
};

// The widest piece of a line between two line-break opportunities, blank
// space before a break left out: the narrowest the line wraps to without
// breaking inside a word.
float min_content_width(const ShapedLine& line);

}  // namespace velmoran::ui::text
