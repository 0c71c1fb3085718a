#include "ui/text/shaped_line.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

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

  // What each row needs for a moment; kept per thread, as every line lays
  // out at least one row.
  struct Scratch {
    std::vector<Piece> pieces;
    std::vector<std::uint8_t> rtl;        // per cluster, where any piece is right to left
    std::vector<std::uint32_t> logical;   // clusters by offset, likewise
    std::vector<Caret> carets;
    std::vector<std::uint32_t> by_start;  // cluster at each offset of the row
    std::vector<std::pair<std::uint32_t, std::uint32_t>> caret_span;  // per cluster: its first caret, one past its last
  };
  thread_local Scratch s;
  auto& pieces = s.pieces;
  pieces.clear();
  bool any_rtl = false;
  for (std::uint32_t r = 0; r < runs.size(); ++r) {
    const ShapedRun& run = runs[r];
    if (run.end <= start || run.start >= end) continue;
    const auto& g = run.glyphs;
    std::size_t begin = 0, stop = g.size();
    if (run.start < start || run.end > end) {
      // Cluster offsets ascend along left-to-right glyphs and descend
      // along right-to-left ones.
      auto count = [&](auto pred) { return static_cast<std::size_t>(std::ranges::partition_point(g, pred) - g.begin()); };
      if (!run.rtl()) {
        begin = count([&](const Glyph& x) { return x.index < start; });
        stop = count([&](const Glyph& x) { return x.index < end; });
      } else {
        begin = count([&](const Glyph& x) { return x.index >= end; });
        stop = count([&](const Glyph& x) { return x.index >= start; });
      }
    }
    if (begin < stop) {
      pieces.push_back({r, static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(stop), run.level});
      any_rtl = any_rtl || run.rtl();
    }
  }
  reorder(pieces);

  // Place the pieces and gather their clusters, left to right.
  row.fragments_.reserve(pieces.size());
  std::size_t glyphs = 0;
  for (const Piece& p : pieces) glyphs += p.end - p.begin;
  // At most one cluster a glyph.
  row.clusters_.reserve(glyphs);
  if (any_rtl) s.rtl.clear();
  float x = 0;
  for (const Piece& p : pieces) {
    const ShapedRun& run = runs[p.run];
    const float pen0 = run.glyphs[p.begin].pen;
    const float pen1 = p.end < run.glyphs.size() ? run.glyphs[p.end].pen : run.width;
    row.fragments_.push_back({p.run, p.begin, p.end, x});
    for (std::uint32_t i = p.begin; i < p.end; ++i) {
      const Glyph& glyph = run.glyphs[i];
      const float left = x + glyph.pen - pen0;
      const float right = left + glyph.advance;
      if (i != p.begin && row.clusters_.back().start == glyph.index) {
        Cluster& last = row.clusters_.back();
        last.left = std::min(last.left, left);
        last.right = std::max(last.right, right);
      } else {
        if (any_rtl) s.rtl.push_back(run.rtl());
        row.clusters_.push_back({glyph.index, left, right});
      }
    }
    x += pen1 - pen0;
  }
  row.width_ = x;

  // Carets in logical order, one per grapheme boundary. Without right-to-
  // left pieces, the clusters already come in logical order.
  const auto& clusters = row.clusters_;
  auto& logical = s.logical;
  if (any_rtl) {
    // Starts are distinct offsets inside the row: placing each cluster at
    // its start and reading them back in order beats sorting them.
    auto& at = s.by_start;
    at.assign(end - start, UINT32_MAX);
    bool distinct = true;
    for (std::uint32_t i = 0; i < clusters.size() && distinct; ++i) {
      const std::size_t offset = clusters[i].start - start;
      distinct = offset < at.size() && at[offset] == UINT32_MAX;
      if (distinct) at[offset] = i;
    }
    logical.clear();
    if (distinct) {
      for (const std::uint32_t i : at) {
        if (i != UINT32_MAX) logical.push_back(i);
      }
    } else {
      logical.resize(clusters.size());
      for (std::uint32_t i = 0; i < logical.size(); ++i) logical[i] = i;
      std::ranges::sort(logical, {}, [&](std::uint32_t i) { return clusters[i].start; });
    }
  }
  const std::string_view text = line.text_;
  auto cluster_end = [&](std::size_t k) {
    return k + 1 < clusters.size() ? clusters[any_rtl ? logical[k + 1] : k + 1].start : end;
  };
  // Whether a cluster of several characters holds several graphemes (a
  // ligature), which get carets inside it.
  auto has_inner_carets = [&](std::size_t k, const Cluster& c) {
    const std::size_t cend = cluster_end(k);
    return cend - c.start > first_char_length(static_cast<unsigned char>(text[c.start])) &&
           !one_grapheme(text.substr(c.start, cend - c.start));
  };
  const bool has_end = with_end || clusters.empty();
  if (!any_rtl) {
    // Left to right with a caret at each cluster's left: the carets are
    // read off the clusters, the end's from end_x_.
    bool plain = true;
    for (std::size_t k = 0; k < clusters.size() && plain; ++k) plain = !has_inner_carets(k, clusters[k]);
    if (plain) {
      row.derived_ = true;
      row.has_end_ = has_end;
      row.end_x_ = has_end && !clusters.empty() ? clusters.back().right : 0;
      return row;
    }
  }
  // Built where they stay warm, then copied to the row.
  auto& carets = s.carets;
  carets.clear();
  auto& caret_span = s.caret_span;
  if (any_rtl) caret_span.resize(clusters.size());
  for (std::size_t k = 0; k < clusters.size(); ++k) {
    const std::size_t at = any_rtl ? logical[k] : k;
    const Cluster& c = clusters[at];
    const bool rtl = any_rtl && s.rtl[at] != 0;
    const float lead = rtl ? c.right : c.left;
    const auto first = static_cast<std::uint32_t>(carets.size());
    carets.push_back({c.start, lead});
    if (has_inner_carets(k, c)) {
      // Carets inside it, evenly apart.
      const std::string_view cluster = text.substr(c.start, cluster_end(k) - c.start);
      const Segmenter graphemes(Boundaries::grapheme, cluster);
      const std::size_t mark = carets.size();
      for (std::size_t b = graphemes.following(0); b < cluster.size(); b = graphemes.following(b)) {
        carets.push_back({static_cast<std::uint32_t>(c.start + b), 0});
      }
      const std::size_t inner = carets.size() - mark;
      const float step = (rtl ? -1.0f : 1.0f) * (c.right - c.left) / static_cast<float>(inner + 1);
      for (std::size_t j = 0; j < inner; ++j) carets[mark + j].x = lead + step * static_cast<float>(j + 1);
    }
    if (any_rtl) caret_span[at] = {first, static_cast<std::uint32_t>(carets.size())};
  }
  if (has_end) {
    // The end sits at the trailing edge of the last character.
    float x_end = 0;
    if (!clusters.empty()) {
      const std::size_t last = any_rtl ? logical.back() : clusters.size() - 1;
      x_end = any_rtl && s.rtl[last] != 0 ? clusters[last].left : clusters[last].right;
    }
    carets.push_back({static_cast<std::uint32_t>(end), x_end});
  }
  row.carets_.assign(carets.begin(), carets.end());
  if (any_rtl && !std::ranges::is_sorted(row.carets_, {}, &Caret::x)) {
    // By x: the clusters' carets in visual order (a right-to-left
    // cluster's from its right edge leftwards, so backwards) are all but
    // sorted already, so an insertion sort settles the few out of place.
    auto& by_x = row.by_x_;
    by_x.reserve(row.carets_.size());
    for (std::size_t v = 0; v < clusters.size(); ++v) {
      const auto [from, to] = caret_span[v];
      if (s.rtl[v] != 0) {
        for (std::uint32_t i = to; i > from; --i) by_x.push_back(i - 1);
      } else {
        for (std::uint32_t i = from; i < to; ++i) by_x.push_back(i);
      }
    }
    if (has_end) by_x.push_back(static_cast<std::uint32_t>(row.carets_.size() - 1));
    auto before = [&](std::uint32_t a, std::uint32_t b) {
      const Caret& p = row.carets_[a];
      const Caret& q = row.carets_[b];
      return p.x < q.x || (p.x == q.x && p.index < q.index);
    };
    for (std::size_t i = 1; i < by_x.size(); ++i) {
      const std::uint32_t moving = by_x[i];
      std::size_t j = i;
      for (; j > 0 && before(moving, by_x[j - 1]); --j) by_x[j] = by_x[j - 1];
      by_x[j] = moving;
    }
  }
  return row;
}

std::size_t Row::caret_count() const {
  if (base_ != nullptr) return caret_count_;
  return derived_ ? clusters_.size() + (has_end_ ? 1 : 0) : carets_.size();
}

Row::Caret Row::caret(std::size_t i) const {
  const Row& own = base_ == nullptr ? *this : *base_;
  const std::size_t at = (base_ == nullptr ? 0 : first_caret_) + i;
  if (!own.derived_) return own.carets_[at];
  if (at < own.clusters_.size()) return {own.clusters_[at].start, own.clusters_[at].left};
  return {static_cast<std::uint32_t>(own.end_), own.end_x_};
}

template <class Pred>
std::size_t Row::first_caret_where_not(Pred pred) const {
  std::size_t lo = 0, hi = caret_count();
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (pred(caret(mid))) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

Row Row::slice(const Row& whole, const ShapedLine& line, std::size_t start, std::size_t end, bool with_end) {
  Row row;
  row.start_ = start;
  row.end_ = end;
  row.base_ = &whole;
  auto caret_at = [&](std::size_t index) {
    return whole.first_caret_where_not([&](const Caret& c) { return c.index < index; });
  };
  const std::size_t k0 = caret_at(start), k1 = caret_at(end);
  const float x0 = whole.caret(k0).x;
  row.x0_ = x0;
  row.width_ = whole.caret(k1).x - x0;  // the end's caret, or the next row's first
  row.first_caret_ = static_cast<std::uint32_t>(k0);
  row.caret_count_ = static_cast<std::uint32_t>(k1 - k0 + (with_end ? 1 : 0));
  const auto clusters = whole.clusters();
  auto cluster_at = [&](std::size_t index) {
    return static_cast<std::size_t>(std::ranges::lower_bound(clusters, index, {}, &Cluster::start) - clusters.begin());
  };
  const std::size_t c0 = cluster_at(start);
  row.first_cluster_ = static_cast<std::uint32_t>(c0);
  row.cluster_count_ = static_cast<std::uint32_t>(cluster_at(end) - c0);
  for (const Fragment& f : whole.fragments_) {
    const ShapedRun& run = line.runs_[f.run];
    if (run.end <= start || run.start >= end) continue;
    auto first = run.glyphs.begin() + f.glyph_begin, last = run.glyphs.begin() + f.glyph_end;
    auto begin = std::ranges::partition_point(first, last, [&](const Glyph& g) { return g.index < start; });
    auto stop = std::ranges::partition_point(begin, last, [&](const Glyph& g) { return g.index < end; });
    if (begin == stop) continue;
    row.fragments_.push_back({f.run, static_cast<std::uint32_t>(begin - run.glyphs.begin()),
                              static_cast<std::uint32_t>(stop - run.glyphs.begin()),
                              f.x + begin->pen - first->pen - x0});
  }
  return row;
}

float Row::x_for_index(std::size_t index) const {
  const std::size_t after = first_caret_where_not([&](const Caret& c) { return c.index <= index; });
  return caret(after == 0 ? 0 : after - 1).x - x0_;
}

std::size_t Row::closest_index_for_x(float x) const {
  auto at = [&](std::size_t i) { return caret(by_x_.empty() ? i : by_x_[i]); };
  auto caret_x = [&](std::size_t i) { return at(i).x - x0_; };
  std::size_t n = caret_count();
  std::size_t lo = 0, hi = n;  // the first caret at or right of x
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (caret_x(mid) < x) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == n) return at(n - 1).index;
  if (lo > 0 && x - caret_x(lo - 1) < caret_x(lo) - x) return at(lo - 1).index;
  return at(lo).index;
}

std::optional<std::size_t> Row::index_for_x(float x) const {
  const auto clusters = this->clusters();
  auto after = std::ranges::upper_bound(clusters, x, {}, [&](const Cluster& c) { return c.left - x0_; });
  if (after == clusters.begin()) return std::nullopt;
  const Cluster& c = *std::prev(after);
  if (x >= c.right - x0_) return std::nullopt;
  return c.start;
}

std::size_t Row::last_index_within(float x) const {
  std::size_t out = start_;
  for (std::size_t i = 0, n = caret_count(); i < n; ++i) {
    const Caret c = caret(i);
    if (c.x - x0_ > x) break;
    out = c.index;
  }
  return out;
}

std::size_t Row::first_index_from(float x) const {
  for (std::size_t i = 0, n = caret_count(); i < n; ++i) {
    const Caret c = caret(i);
    if (c.x - x0_ >= x) return c.index;
  }
  return end_;
}

}  // namespace velmoran::ui::text
