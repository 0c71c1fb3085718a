#pragma once

// The selection highlight: a byte range of wrapped lines as one segment per
// visual row, and those segments painted as rounded shapes, one per group
// of rows that touch. Text inputs and selectable texts share it.

#include <cstddef>
#include <memory>
#include <vector>

#include "ui/geometry.hpp"
#include "ui/style.hpp"

namespace velmoran::ui {
class Path;
class Window;
namespace text {
class WrappedLine;
}
}  // namespace velmoran::ui

namespace velmoran::desktop::input {

using Lines = std::vector<std::shared_ptr<const ui::text::WrappedLine>>;

struct RowSegment {
  float top = 0, left = 0, right = 0;
  friend bool operator==(const RowSegment&, const RowSegment&) = default;
};

// The rows of [a, b) in lines laid out one below the other from origin,
// offsets counted across lines with one byte for each line feed between
// them. An empty row inside the range gives a segment of no width.
std::vector<RowSegment> row_segments(const Lines& lines, ui::Point origin, float line_height, std::size_t a,
                                     std::size_t b);

// The outlines of the shapes: rows grouped, evened out and pruned, one
// closed list of points per shape that has at least three.
std::vector<std::vector<ui::Point>> selection_outlines(const std::vector<RowSegment>& segments, float line_height);
// An outline with every corner rounded (radius up to 5 px).
ui::Path rounded_path(const std::vector<ui::Point>& outline);
void paint_selection_shape(const std::vector<RowSegment>& segments, float line_height, ui::Rgba colour,
                           ui::Window& window);

}  // namespace velmoran::desktop::input
