/*
 * Turns a selected range of text into filled shapes with rounded corners. row_segments finds the
 * selected stretch of each wrapped row, selection_outlines joins neighbouring stretches into
 * polygons, and rounded_path bends their corners for paint_selection_shape to fill. The same line
 * height must be used for the segments and the outlines, or the rows would no longer meet.
 */
#include "desktop/input/highlight.hpp"

#include <algorithm>
#include <cmath>

#include "ui/scene.hpp"
#include "ui/text/wrapped_line.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::input {
namespace {

// Rows narrower than this still show, and rows overlapping less are apart.
constexpr float kMinRowWidth = 10;
constexpr float kEven = 10;
constexpr float kPrune = 0.5f;
constexpr float kRadius = 5;

float length(ui::Point v) { return std::hypot(v.x, v.y); }

// Sets each run of neighbours closer than kEven to the run's extreme.
void even_out(std::vector<float>& v, bool smallest) {
  // Only neighbours are compared, so a run can spread wider than kEven: 0, 8, 16 is one run and
  // becomes 0, 0, 0 when the smallest is picked. The pass at j == v.size() closes the last run.
  std::size_t begin = 0;
  for (std::size_t j = 1; j <= v.size(); ++j) {
    if (j < v.size() && std::abs(v[j] - v[j - 1]) < kEven) continue;
    const auto run = std::span(v).subspan(begin, j - begin);
    const float pick = smallest ? std::ranges::min(run) : std::ranges::max(run);
    std::ranges::fill(run, pick);
    begin = j;
  }
}

bool near(float a, float b) { return std::abs(a - b) <= kPrune; }

std::vector<ui::Point> prune_outline(const std::vector<ui::Point>& pts) {
  std::vector<ui::Point> out;
  const std::size_t n = pts.size();
  for (std::size_t i = 0; i < n; ++i) {
    const ui::Point p = pts[(i + n - 1) % n], v = pts[i], q = pts[(i + 1) % n];
    // Rows with equal edges give the point between them twice: the first copy lies on a straight
    // side and the second repeats its predecessor, so both go and only true corners remain.
    if (near(p.x, v.x) && near(p.y, v.y)) continue;
    if (near(p.x, v.x) && near(q.x, v.x)) continue;
    if (near(p.y, v.y) && near(q.y, v.y)) continue;
    out.push_back(v);
  }
  return out;
}

}  // namespace

std::vector<RowSegment> row_segments(const Lines& lines, ui::Point origin, float line_height, std::size_t a,
                                     std::size_t b) {
  std::vector<RowSegment> out;
  float top = origin.y;
  std::size_t line_start = 0;
  for (const auto& line : lines) {
    const auto& shaped = line->line();
    for (const auto& row : line->rows()) {
      const std::size_t row_start = line_start + row.start(), row_end = line_start + row.end();
      const std::size_t lo = std::max(row_start, a), hi = std::min(b, row_end);
      // An empty row has no width to select, so it counts when its offset lies in [a, b). For
      // lines "ab", "", "cd" the empty one is at 3: the range 0 to 4 shows it, 0 to 3 does not.
      const bool empty_row = row_start == row_end && a <= row_start && row_start < b;
      if (lo < hi || empty_row) {
        // Positions are measured along the unwrapped line, so the row's own start is taken off.
        const float x0 = shaped.x_for_index(row.start());
        const float left = origin.x + shaped.x_for_index(lo - line_start) - x0;
        const float right = origin.x + shaped.x_for_index(hi - line_start) - x0;
        out.push_back({top, left, right});
      }
      top += line_height;
    }
    // The extra one counts the break between lines, which a and b count too.
    line_start += line->text().size() + 1;
  }
  return out;
}

std::vector<std::vector<ui::Point>> selection_outlines(const std::vector<RowSegment>& segments, float line_height) {
  std::vector<std::vector<ui::Point>> shapes;
  const auto wide_right = [](const RowSegment& s) { return std::max(s.right, s.left + kMinRowWidth); };
  std::size_t begin = 0;
  for (std::size_t k = 1; k <= segments.size(); ++k) {
    if (k < segments.size()) {
      const RowSegment &p = segments[k - 1], &c = segments[k];
      // Rows 200 to 260 and 0 to 120 overlap by 120 - 200 = -80 and are split; with 0 to 230 the
      // overlap is 30 and they join.
      if (std::min(wide_right(p), wide_right(c)) - std::max(p.left, c.left) >= kMinRowWidth) continue;
    }
    const auto group = std::span(segments).subspan(begin, k - begin);
    begin = k;
    if (group.empty()) continue;
    std::vector<float> L, R;
    for (const auto& s : group) {
      L.push_back(s.left);
      R.push_back(wide_right(s));
    }
    even_out(L, true);
    even_out(R, false);
    std::vector<ui::Point> outline;
    // Goes down the right edges and then back up the left ones, so the outline never crosses
    // itself.
    for (std::size_t j = 0; j < group.size(); ++j) {
      outline.push_back({R[j], group[j].top});
      outline.push_back({R[j], group[j].top + line_height});
    }
    for (std::size_t j = group.size(); j-- > 0;) {
      outline.push_back({L[j], group[j].top + line_height});
      outline.push_back({L[j], group[j].top});
    }
    auto pruned = prune_outline(outline);
    if (pruned.size() >= 3) shapes.push_back(std::move(pruned));
  }
  return shapes;
}

ui::Path rounded_path(const std::vector<ui::Point>& outline) {
  ui::Path path;
  const std::size_t n = outline.size();
  std::optional<ui::Point> pen;
  for (std::size_t i = 0; i < n; ++i) {
    const ui::Point p = outline[(i + n - 1) % n], v = outline[i], q = outline[(i + 1) % n];
    const ui::Point to_p{p.x - v.x, p.y - v.y}, to_q{q.x - v.x, q.y - v.y};
    const float lp = length(to_p), lq = length(to_q);
    // Half of each side at most, so the curves at its two ends cannot overlap. On a side of 6 both
    // get at most 3 and may meet in the middle, where no line is needed.
    const float r = std::min({0.5f * lq, 0.5f * lp, kRadius});
    const ui::Point entry = lp > 0 ? ui::Point{v.x + to_p.x * r / lp, v.y + to_p.y * r / lp} : v;
    const ui::Point exit = lq > 0 ? ui::Point{v.x + to_q.x * r / lq, v.y + to_q.y * r / lq} : v;
    if (!pen) {
      path.move_to(entry);
    } else if (!(*pen == entry)) {
      path.line_to(entry);
    }
    path.quad_to(v, exit);
    pen = exit;
  }
  // Draws the side from the last curve back to the first entry point.
  path.close();
  return path;
}

void paint_selection_shape(const std::vector<RowSegment>& segments, float line_height, ui::Rgba colour,
                           ui::Window& window) {
  for (const auto& outline : selection_outlines(segments, line_height)) {
    window.paint(ui::PaintPath{rounded_path(outline), ui::Fill{colour}, std::nullopt});
  }
}

}  // namespace velmoran::desktop::input
