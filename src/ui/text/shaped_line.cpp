#include "ui/text/shaped_line.hpp"

#include <algorithm>
#include <cmath>

#include "ui/text/segment.hpp"

namespace velmoran::ui::text {
namespace {

std::size_t first_char_length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

struct Piece {
  std::uint32_t run, begin, end;
  std::uint8_t level;
};

// Bidi rule L2: from the highest level down to the lowest odd one, reverse
// every stretch of pieces at that level or above.
void reorder(std::vector<Piece>& pieces) {
  if (pieces.empty()) return;
  auto [lo, hi] = std::ranges::minmax(pieces, {}, &Piece::level);
  int lowest_odd = lo.level | 1;
  for (int level = hi.level; level >= lowest_odd; --level) {
    for (std::size_t i = 0; i < pieces.size();) {
      if (pieces[i].level < level) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < pieces.size() && pieces[j].level >= level) ++j;
      std::reverse(pieces.begin() + static_cast<std::ptrdiff_t>(i), pieces.begin() + static_cast<std::ptrdiff_t>(j));
      i = j;
    }
  }
}

}  // namespace

Row Row::lay_out(const ShapedLine& line, std::size_t start, std::size_t end, bool with_end) {
  Row row;
  row.start_ = start;
  row.end_ = end;
  const auto& runs = line.runs_;

  std::vector<Piece> pieces;
  for (std::uint32_t r = 0; r < runs.size(); ++r) {
    const ShapedRun& run = runs[r];
    if (run.end <= start || run.start >= end) continue;
    const auto& g = run.glyphs;
    std::size_t begin = 0, stop = g.size();
    if (run.start < start || run.end > end) {
      // Cluster offsets ascend along left-to-right glyphs and descend
      // along right-to-left ones.
      if (!run.rtl()) {
        begin = static_cast<std::size_t>(std::ranges::partition_point(g, [&](const Glyph& x) { return x.index < start; }) - g.begin());
        stop = static_cast<std::size_t>(std::ranges::partition_point(g, [&](const Glyph& x) { return x.index < end; }) - g.begin());
      } else {
        begin = static_cast<std::size_t>(std::ranges::partition_point(g, [&](const Glyph& x) { return x.index >= end; }) - g.begin());
        stop = static_cast<std::size_t>(std::ranges::partition_point(g, [&](const Glyph& x) { return x.index >= start; }) - g.begin());
      }
    }
    if (begin < stop) pieces.push_back({r, static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(stop), run.level});
  }
  reorder(pieces);

  // Place the pieces and gather their clusters, left to right.
  struct Placed {
    std::uint32_t start;
    float left, right;
    bool rtl;
  };
  std::vector<Placed> placed;
  float x = 0;
  for (const Piece& p : pieces) {
    const ShapedRun& run = runs[p.run];
    const float pen0 = run.glyphs[p.begin].pen;
    const float pen1 = p.end < run.glyphs.size() ? run.glyphs[p.end].pen : run.width;
    row.fragments_.push_back({p.run, p.begin, p.end, x});
    for (std::uint32_t i = p.begin; i < p.end; ++i) {
      const Glyph& glyph = run.glyphs[i];
      float left = x + glyph.pen - pen0;
      float right = left + glyph.advance;
      if (!placed.empty() && placed.back().start == glyph.index && i != p.begin) {
        placed.back().left = std::min(placed.back().left, left);
        placed.back().right = std::max(placed.back().right, right);
      } else {
        placed.push_back({glyph.index, left, right, run.rtl()});
      }
    }
    x += pen1 - pen0;
  }
  row.width_ = x;
  row.clusters_.reserve(placed.size());
  for (const auto& c : placed) row.clusters_.push_back({c.start, c.left, c.right});

  // Carets in logical order, one per grapheme boundary.
  std::vector<const Placed*> logical;
  logical.reserve(placed.size());
  for (const auto& c : placed) logical.push_back(&c);
  if (!std::ranges::is_sorted(logical, {}, &Placed::start)) std::ranges::sort(logical, {}, &Placed::start);
  const std::string_view text = line.text_;
  for (std::size_t k = 0; k < logical.size(); ++k) {
    const Placed& c = *logical[k];
    const std::size_t cend = k + 1 < logical.size() ? logical[k + 1]->start : end;
    const float lead = c.rtl ? c.right : c.left;
    const float dir = c.rtl ? -1.0f : 1.0f;
    row.carets_.push_back({c.start, lead});
    if (cend - c.start > first_char_length(static_cast<unsigned char>(text[c.start]))) {
      // A ligature: carets inside it, evenly apart, one per grapheme.
      std::string_view cluster = text.substr(c.start, cend - c.start);
      std::vector<std::size_t> inner;
      for (std::size_t b = next_grapheme_boundary(cluster, 0); b < cluster.size(); b = next_grapheme_boundary(cluster, b)) {
        inner.push_back(b);
      }
      const float step = (c.right - c.left) / static_cast<float>(inner.size() + 1);
      for (std::size_t j = 0; j < inner.size(); ++j) {
        row.carets_.push_back({static_cast<std::uint32_t>(c.start + inner[j]), lead + dir * step * static_cast<float>(j + 1)});
      }
    }
  }
  if (with_end || row.carets_.empty()) {
    row.carets_.push_back({static_cast<std::uint32_t>(end), line.rtl() ? 0.0f : row.width_});
  }
  if (!std::ranges::is_sorted(row.carets_, {}, &Caret::x)) {
    row.by_x_.resize(row.carets_.size());
    for (std::uint32_t i = 0; i < row.by_x_.size(); ++i) row.by_x_[i] = i;
    std::ranges::stable_sort(row.by_x_, {}, [&](std::uint32_t i) { return row.carets_[i].x; });
  }
  return row;
}

float Row::x_for_index(std::size_t index) const {
  auto after = std::ranges::upper_bound(carets_, index, {}, &Caret::index);
  return after == carets_.begin() ? carets_.front().x : std::prev(after)->x;
}

std::size_t Row::closest_index_for_x(float x) const {
  auto caret = [&](std::size_t i) -> const Caret& { return by_x_.empty() ? carets_[i] : carets_[by_x_[i]]; };
  std::size_t n = carets_.size();
  std::size_t lo = 0, hi = n;  // the first caret at or right of x
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (caret(mid).x < x) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == n) return caret(n - 1).index;
  if (lo > 0 && x - caret(lo - 1).x < caret(lo).x - x) return caret(lo - 1).index;
  return caret(lo).index;
}

std::optional<std::size_t> Row::index_for_x(float x) const {
  auto after = std::ranges::upper_bound(clusters_, x, {}, &Cluster::left);
  if (after == clusters_.begin()) return std::nullopt;
  const Cluster& c = *std::prev(after);
  if (x >= c.right) return std::nullopt;
  return c.start;
}

}  // namespace velmoran::ui::text
