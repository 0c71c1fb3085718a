#include "ui/text/wrapped_line.hpp"

#include <algorithm>

#include "ui/text/segment.hpp"

namespace velmoran::ui::text {

WrappedLine WrappedLine::wrap(std::shared_ptr<const ShapedLine> line, std::optional<float> width) {
  WrappedLine out;
  out.line_ = std::move(line);
  const ShapedLine& shaped = *out.line_;
  out.width_ = shaped.width();
  if (!width || shaped.width() <= *width) return out;

  // Clusters in logical order, with their advances.
  struct Cluster {
    std::uint32_t start;
    float advance;
    bool hangs;  // white space, which may pass the row's end
  };
  const std::string_view text = shaped.text();
  std::vector<Cluster> clusters;
  clusters.reserve(shaped.row().clusters_.size());
  for (const auto& c : shaped.row().clusters_) {
    clusters.push_back({c.start, c.right - c.left, word_class(text.substr(c.start)) == WordClass::blank});
  }
  if (!std::ranges::is_sorted(clusters, {}, &Cluster::start)) std::ranges::sort(clusters, {}, &Cluster::start);

  Segmenter breaks(Boundaries::line, text);
  std::vector<std::size_t> starts{0};
  std::size_t next_break = 0;
  std::size_t row_start = 0;
  float x = 0;
  // The row's last break opportunity: the cluster after it, and the row's
  // width before it.
  constexpr std::size_t kNone = SIZE_MAX;
  std::size_t break_at = kNone;
  float break_x = 0;
  for (std::size_t i = 0; i < clusters.size();) {
    const Cluster& c = clusters[i];
    while (next_break < c.start) next_break = breaks.following(next_break);
    if (c.start > row_start && next_break == c.start) {
      break_at = i;
      break_x = x;
    }
    if (!c.hangs && c.start > row_start && x + c.advance > *width) {
      // Wrap at the last opportunity in the row, else before this cluster;
      // then look at this cluster again on the new row.
      if (break_at != kNone) {
        row_start = clusters[break_at].start;
        x -= break_x;
      } else {
        row_start = c.start;
        x = 0;
      }
      starts.push_back(row_start);
      break_at = kNone;
      continue;
    }
    x += c.advance;
    ++i;
  }
  // White space hanging at a row's end stays outside the measured width.
  out.width_ = 0;
  std::size_t k = 0;  // clusters walked so far
  for (std::size_t r = 0; r < starts.size(); ++r) {
    const std::size_t end = r + 1 == starts.size() ? text.size() : starts[r + 1];
    float visible = 0, sum = 0;
    for (; k < clusters.size() && clusters[k].start < end; ++k) {
      sum += clusters[k].advance;
      if (!clusters[k].hangs) visible = sum;
    }
    out.width_ = std::max(out.width_, visible);
  }
  if (starts.size() == 1) return out;
  out.boundaries_.assign(starts.begin() + 1, starts.end());
  for (std::size_t r = 0; r < starts.size(); ++r) {
    const bool last = r + 1 == starts.size();
    out.rows_.push_back(Row::lay_out(shaped, starts[r], last ? text.size() : starts[r + 1], last));
  }
  return out;
}

std::span<const Row> WrappedLine::rows() const {
  if (rows_.empty()) return {&line_->row(), 1};
  return rows_;
}

std::size_t WrappedLine::row_of(std::size_t index) const {
  return static_cast<std::size_t>(std::ranges::upper_bound(boundaries_, index) - boundaries_.begin());
}

Point WrappedLine::position_for_index(std::size_t index, float line_height) const {
  std::size_t row = row_of(index);
  return {rows()[row].x_for_index(index), line_height * static_cast<float>(row)};
}

std::size_t WrappedLine::closest_index_for_position(Point point, float line_height) const {
  auto all = rows();
  std::size_t row = 0;
  if (line_height > 0 && point.y > 0) {
    row = std::min(static_cast<std::size_t>(point.y / line_height), all.size() - 1);
  }
  return all[row].closest_index_for_x(point.x);
}

std::optional<std::size_t> WrappedLine::index_for_position(Point point, float line_height) const {
  auto all = rows();
  if (line_height <= 0 || point.y < 0 || point.y >= line_height * static_cast<float>(all.size())) return std::nullopt;
  return all[std::min(static_cast<std::size_t>(point.y / line_height), all.size() - 1)].index_for_x(point.x);
}

}  // namespace velmoran::ui::text
