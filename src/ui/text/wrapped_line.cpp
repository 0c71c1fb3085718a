#include "ui/text/wrapped_line.hpp"

#include <algorithm>
#include <cmath>

#include "ui/text/segment.hpp"

namespace velmoran::ui::text {

WrappedLine WrappedLine::wrap(std::shared_ptr<const ShapedLine> line, std::optional<float> width) {
  WrappedLine out;
  out.line_ = std::move(line);
  const ShapedLine& shaped = *out.line_;
  out.width_ = shaped.width();
  if (!width || shaped.width() <= *width) return out;

  // Clusters in logical order, with their extents in the line's row, read
  // off the glyphs of its fragments (one a run): the runs come in logical
  // order, a right-to-left one's glyphs backwards.
  using Cluster = Row::Cluster;
  auto advance = [](const Cluster& c) { return c.right - c.left; };
  const std::string_view text = shaped.text();
  const bool bidi = std::ranges::any_of(shaped.runs(), &ShapedRun::rtl);
  thread_local std::vector<Cluster> cluster_buffer;
  thread_local std::vector<std::size_t> starts;  // cluster indexes where rows begin
  thread_local std::vector<const Fragment*> by_run;
  by_run.assign(shaped.runs().size(), nullptr);
  std::size_t glyph_count = 0;
  for (const Fragment& f : shaped.row().fragments()) {
    by_run[f.run] = &f;
    glyph_count += f.glyph_end - f.glyph_begin;
  }
  // At most one cluster a glyph, written through a pointer; the buffer
  // only grows, so lines after the longest write into it as they are.
  if (cluster_buffer.size() < glyph_count) cluster_buffer.resize(glyph_count);
  Cluster* const first_cluster = cluster_buffer.data();
  Cluster* out_cluster = first_cluster;
  auto add = [&](const Glyph& glyph, float left, bool first) {
    const float right = left + glyph.advance;
    if (!first && out_cluster[-1].start == glyph.index) {
      Cluster& last = out_cluster[-1];
      last.left = std::min(last.left, left);
      last.right = std::max(last.right, right);
    } else {
      *out_cluster++ = {glyph.index, left, right};
    }
  };
  for (const Fragment* f : by_run) {
    if (f == nullptr) continue;
    const auto glyphs = shaped.runs()[f->run].glyphs.subspan(f->glyph_begin, f->glyph_end - f->glyph_begin);
    const float fx = f->x, pen0 = glyphs.front().pen;
    if (shaped.runs()[f->run].rtl()) {
      for (std::size_t g = glyphs.size(); g > 0; --g) add(glyphs[g - 1], fx + glyphs[g - 1].pen - pen0, g == glyphs.size());
    } else {
      for (std::size_t g = 0; g < glyphs.size(); ++g) add(glyphs[g], fx + glyphs[g].pen - pen0, g == 0);
    }
  }
  const std::span<const Cluster> clusters(first_cluster, static_cast<std::size_t>(out_cluster - first_cluster));
  auto hangs = [&](std::size_t i) { return word_class(text.substr(clusters[i].start)) == WordClass::blank; };

  // Fill each row until a cluster passes the width, then break at the
  // last opportunity ICU gives in the row (or, inside one long word,
  // before that cluster) and look at the cluster again on the new row.
  // Break opportunities are walked forwards once, as far as the rows
  // need: `last` is the latest at or before the cluster being placed,
  // `ahead` the first after it.
  Segmenter breaks(Boundaries::line, text);
  std::size_t last = 0, ahead = 0;
  starts.assign(1, 0);
  const float limit = *width;
  std::size_t row = 0;  // where the row being filled begins
  float x = 0;
  const std::size_t n = clusters.size();
  for (std::size_t i = 0; i < n;) {
    // The clusters that fit, at once.
    while (i < n && (i == row || x + advance(clusters[i]) <= limit)) x += advance(clusters[i++]);
    if (i == n) break;
    if (hangs(i)) {
      x += advance(clusters[i++]);
      continue;
    }
    while (ahead <= clusters[i].start && ahead < text.size()) {
      last = ahead;
      ahead = breaks.following(ahead);
    }
    if (ahead <= clusters[i].start) last = ahead;
    const std::size_t at = last;
    std::size_t next = i;
    if (at > clusters[row].start) {
      next = static_cast<std::size_t>(
          std::ranges::lower_bound(clusters.begin() + static_cast<std::ptrdiff_t>(row) + 1,
                                   clusters.begin() + static_cast<std::ptrdiff_t>(i) + 1, at, {}, &Cluster::start) -
          clusters.begin());
    }
    x = 0;
    for (std::size_t j = next; j < i; ++j) x += advance(clusters[j]);
    starts.push_back(next);
    row = next;
  }

  // White space hanging at a row's end stays outside the measured width.
  out.width_ = 0;
  for (std::size_t r = 0; r < starts.size(); ++r) {
    const std::size_t end = r + 1 < starts.size() ? starts[r + 1] : clusters.size();
    std::size_t last = end;
    while (last > starts[r] && hangs(last - 1)) --last;
    float visible = 0;
    for (std::size_t j = starts[r]; j < last; ++j) visible += advance(clusters[j]);
    out.width_ = std::max(out.width_, visible);
  }
  if (starts.size() == 1) return out;

  out.boundaries_.reserve(starts.size() - 1);
  for (std::size_t r = 1; r < starts.size(); ++r) out.boundaries_.push_back(clusters[starts[r]].start);
  out.rows_.reserve(starts.size());
  for (std::size_t r = 0; r < starts.size(); ++r) {
    const bool last = r + 1 == starts.size();
    const std::size_t from = r == 0 ? 0 : out.boundaries_[r - 1];
    const std::size_t to = last ? text.size() : out.boundaries_[r];
    // Rows of one direction are pieces of the line's own row; mixed ones
    // reorder their runs afresh.
    if (bidi) {
      out.rows_.push_back(Row::lay_out(shaped, from, to, last));
    } else {
      const float x0 = clusters[starts[r]].left;
      const float x1 = last ? clusters.back().right : clusters[starts[r + 1]].left;
      out.rows_.push_back(Row::slice(shaped.row(), from, to, last, x0, x1 - x0));
    }
  }
  return out;
}

float min_content_width(const ShapedLine& line) {
  const std::string_view text = line.text();
  Segmenter breaks(Boundaries::line, text);
  float widest = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = breaks.following(start);
    std::size_t visible = end;
    while (visible > start) {
      const std::size_t prev = previous_grapheme_boundary(text, visible);
      if (word_class(text.substr(prev, visible - prev)) != WordClass::blank) break;
      visible = prev;
    }
    widest = std::max(widest, std::abs(line.x_for_index(visible) - line.x_for_index(start)));
    start = end;
  }
  return widest;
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
