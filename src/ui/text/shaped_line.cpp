/*
 * Lays out rows of a shaped line and answers questions between byte offsets and x positions in
 * them. A row starts as fragments, which are glyph ranges of runs placed left to right after bidi
 * reordering. The tables of clusters and carets are built only when a query first needs them, then
 * kept in an atomic pointer. A row cut from another holds ranges into that row's tables instead of
 * its own, and shifts x by its own left edge. Rows point at their line and at the row they were
 * cut from, so both must outlive them and stay in place.
 */
#include "ui/text/shaped_line.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "ui/text/segment.hpp"

namespace velmoran::ui::text {
namespace {

// Reads a UTF-8 character's length off its first byte, which must be a lead byte: 0xE4 gives 3.
std::size_t first_char_length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// The glyphs [begin, end) of one run that fall in the row, with the run's bidi level.
struct Piece {
  std::uint32_t run, begin, end;
  std::uint8_t level;
};

// Bidi rule L2: from the highest level down to the lowest odd one, reverse
// every stretch of pieces at that level or above.
void reorder(std::vector<Piece>& pieces) {
  // The minimum and maximum of an empty range are undefined, so no pieces means no work.
  if (pieces.empty()) return;
  auto [lo, hi] = std::ranges::minmax(pieces, {}, &Piece::level);
  // Setting the low bit gives the lowest odd level at or above the minimum: 0 and 1 give 1, 2
  // gives 3. For pieces A B C D at levels 0 1 2 1, level 2 reverses C alone and level 1 reverses B
  // C D, giving A D C B.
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

// Finds the glyphs of the row [start, end) run by run, puts the pieces in visual order, then adds
// up their widths. The row keeps a plain pointer to the line.
Row Row::lay_out(const ShapedLine& line, std::size_t start, std::size_t end, bool with_end) {
  Row row;
  row.start_ = start;
  row.end_ = end;
  row.with_end_ = with_end;
  row.line_ = &line;
  const auto& runs = line.runs_;

  // The pieces of runs in the row; kept per thread, as every line lays
  // out at least one row.
  thread_local std::vector<Piece> pieces;
  pieces.clear();
  for (std::uint32_t r = 0; r < runs.size(); ++r) {
    const ShapedRun& run = runs[r];
    if (run.end <= start || run.start >= end) continue;
    const auto& g = run.glyphs;
    std::size_t begin = 0, stop = g.size();
    // Only a run that crosses an edge of the row needs searching; one wholly inside keeps all its
    // glyphs.
    if (run.start < start || run.end > end) {
      // Cluster offsets ascend along left-to-right glyphs and descend
      // along right-to-left ones.
      auto count = [&](auto pred) { return static_cast<std::size_t>(std::ranges::partition_point(g, pred) - g.begin()); };
      if (!run.rtl()) {
        // With glyph indexes 0 2 5 7 and the row [2, 7), begin is 1 and stop is 3.
        begin = count([&](const Glyph& x) { return x.index < start; });
        stop = count([&](const Glyph& x) { return x.index < end; });
      } else {
        // With the indexes descending, 7 5 2 0, the same row again gives 1 and 3, but the end of
        // the row now decides begin.
        begin = count([&](const Glyph& x) { return x.index >= end; });
        stop = count([&](const Glyph& x) { return x.index >= start; });
      }
    }
    // A run can overlap the row without a cluster starting in it. Such empty pieces are dropped,
    // as placing a piece reads its first glyph.
    if (begin < stop) pieces.push_back({r, static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(stop), run.level});
  }
  reorder(pieces);

  // Place the pieces left to right.
  row.fragments_.make_room(pieces.size());
  float x = 0;
  for (const Piece& p : pieces) {
    const ShapedRun& run = runs[p.run];
    const float pen0 = run.glyphs[p.begin].pen;
    // A piece reaches to the pen of the glyph after it, or to the run's width when it holds the
    // run's last glyph.
    const float pen1 = p.end < run.glyphs.size() ? run.glyphs[p.end].pen : run.width;
    row.fragments_.push_back({p.run, p.begin, p.end, x});
    x += pen1 - pen0;
  }
  row.width_ = x;
  return row;
}

// Builds the tables of a row laid out from its line: clusters in visual order, carets in logical
// order, and by_x where those two orders differ in x. A purely left-to-right row without inner
// carets stores no carets at all.
Row::Tables Row::own_tables() const {
  Tables t;
  const ShapedLine& line = *line_;
  const auto& runs = line.runs_;
  const std::size_t start = start_, end = end_;

  // What building needs for a moment, kept per thread.
  struct Scratch {
    std::vector<std::uint8_t> rtl;        // per cluster, where any piece is right to left
    std::vector<std::uint32_t> logical;   // clusters by offset, likewise
    std::vector<Caret> carets;
    std::vector<std::uint32_t> by_start;  // cluster at each offset of the row
    std::vector<std::pair<std::uint32_t, std::uint32_t>> caret_span;  // per cluster: its first caret, one past its last
  };
  // Contents survive from earlier calls, so each member is cleared, assigned or overwritten before
  // it is read. The returned tables hold copies and never refer to it.
  thread_local Scratch s;

  // The fragments' clusters, left to right.
  const bool any_rtl = std::ranges::any_of(fragments(), [&](const Fragment& f) { return runs[f.run].rtl(); });
  std::size_t glyphs = 0;
  for (const Fragment& f : fragments()) glyphs += f.glyph_end - f.glyph_begin;
  auto& clusters = t.clusters;
  clusters.reserve(glyphs);  // at most one a glyph
  // Left alone in a row without right-to-left pieces, so reads of it are guarded by any_rtl.
  if (any_rtl) s.rtl.clear();
  for (const Fragment& f : fragments()) {
    const ShapedRun& run = runs[f.run];
    const float pen0 = run.glyphs[f.glyph_begin].pen;
    for (std::uint32_t i = f.glyph_begin; i < f.glyph_end; ++i) {
      const Glyph& glyph = run.glyphs[i];
      const std::size_t before = clusters.size();
      add_glyph(clusters, glyph, f.x + glyph.pen - pen0, i == f.glyph_begin);
      // Pushed only when the glyph opened a new cluster, which keeps this list parallel to
      // clusters.
      if (any_rtl && clusters.size() != before) s.rtl.push_back(run.rtl());
    }
  }

  // Carets in logical order, one per grapheme boundary. Without right-to-
  // left pieces, the clusters already come in logical order.
  auto& logical = s.logical;
  if (any_rtl) {
    // Starts are distinct offsets inside the row: placing each cluster at
    // its start and reading them back in order beats sorting them.
    auto& at = s.by_start;
    // UINT32_MAX marks an offset where no cluster starts.
    at.assign(end - start, UINT32_MAX);
    bool distinct = true;
    for (std::uint32_t i = 0; i < clusters.size() && distinct; ++i) {
      // A start below the row's would wrap to a huge value, so the one size test catches both
      // sides.
      const std::size_t offset = clusters[i].start - start;
      distinct = offset < at.size() && at[offset] == UINT32_MAX;
      if (distinct) at[offset] = i;
    }
    logical.clear();
    if (distinct) {
      // Clusters starting at 4, 2, 0 from left to right come out as logical 2, 1, 0.
      for (const std::uint32_t i : at) {
        if (i != UINT32_MAX) logical.push_back(i);
      }
    } else {
      // Two clusters sharing a start would overwrite each other in the offset table, so they are
      // sorted instead.
      logical.resize(clusters.size());
      for (std::uint32_t i = 0; i < logical.size(); ++i) logical[i] = i;
      std::ranges::sort(logical, {}, [&](std::uint32_t i) { return clusters[i].start; });
    }
  }
  const std::string_view text = line.text_;
  // Takes a logical position, not a cluster's index: a cluster ends where the next one in the text
  // starts, the last at the row's end.
  auto cluster_end = [&](std::size_t k) {
    return k + 1 < clusters.size() ? clusters[any_rtl ? logical[k + 1] : k + 1].start : end;
  };
  // Whether a cluster of several characters holds several graphemes (a
  // ligature), which get carets inside it.
  auto has_inner_carets = [&](std::size_t k, const Cluster& c) {
    const std::size_t cend = cluster_end(k);
    // The length test comes first, so that a cluster of one character skips the grapheme check.
    return cend - c.start > first_char_length(static_cast<unsigned char>(text[c.start])) &&
           !one_grapheme(text.substr(c.start, cend - c.start));
  };
  // A row without clusters gets the end caret regardless, so that lookups find at least one caret.
  const bool has_end = with_end_ || clusters.empty();
  if (!any_rtl) {
    // Left to right with a caret at each cluster's left: the carets are
    // read off the clusters, the end's from end_x.
    bool plain = true;
    for (std::size_t k = 0; k < clusters.size() && plain; ++k) plain = !has_inner_carets(k, clusters[k]);
    if (plain) {
      // From here on caret() reads positions off the clusters.
      t.derived = true;
      t.has_end = has_end;
      t.end_x = has_end && !clusters.empty() ? clusters.back().right : 0;
      return t;
    }
  }
  // Built where they stay warm, then copied.
  auto& carets = s.carets;
  carets.clear();
  auto& caret_span = s.caret_span;
  if (any_rtl) caret_span.resize(clusters.size());
  for (std::size_t k = 0; k < clusters.size(); ++k) {
    const std::size_t at = any_rtl ? logical[k] : k;
    const Cluster& c = clusters[at];
    const bool rtl = any_rtl && s.rtl[at] != 0;
    // The caret stands at the edge where reading enters the cluster, the right one in
    // right-to-left text.
    const float lead = rtl ? c.right : c.left;
    const auto first = static_cast<std::uint32_t>(carets.size());
    carets.push_back({c.start, lead});
    if (has_inner_carets(k, c)) {
      // Carets inside it, evenly apart.
      const std::string_view cluster = text.substr(c.start, cluster_end(k) - c.start);
      const Segmenter graphemes(Boundaries::grapheme, cluster);
      const std::size_t mark = carets.size();
      // Offsets are relative to the cluster. The loop stops at the cluster's end, whose caret
      // belongs to the next cluster or to the row's end.
      for (std::size_t b = graphemes.following(0); b < cluster.size(); b = graphemes.following(b)) {
        carets.push_back({static_cast<std::uint32_t>(c.start + b), 0});
      }
      const std::size_t inner = carets.size() - mark;
      // A ligature of three graphemes, 12 wide from x 0, has two inner carets and a step of 4:
      // carets at 0, 4, 8, or at 12, 8, 4 when right to left.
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
  t.carets.assign(carets.begin(), carets.end());
  // When x already ascends in logical order, by_x stays empty and closest_index_for_x searches the
  // carets directly.
  if (any_rtl && !std::ranges::is_sorted(t.carets, {}, &Caret::x)) {
    // By x: the clusters' carets in visual order (a right-to-left
    // cluster's from its right edge leftwards, so backwards) are all but
    // sorted already, so an insertion sort settles the few out of place.
    auto& by_x = t.by_x;
    by_x.reserve(t.carets.size());
    for (std::size_t v = 0; v < clusters.size(); ++v) {
      const auto [from, to] = caret_span[v];
      if (s.rtl[v] != 0) {
        for (std::uint32_t i = to; i > from; --i) by_x.push_back(i - 1);
      } else {
        for (std::uint32_t i = from; i < to; ++i) by_x.push_back(i);
      }
    }
    // The end caret is appended last wherever it stands; the sort below moves it into place.
    if (has_end) by_x.push_back(static_cast<std::uint32_t>(t.carets.size() - 1));
    auto before = [&](std::uint32_t a, std::uint32_t b) {
      const Caret& p = t.carets[a];
      const Caret& q = t.carets[b];
      // Carets at the same x go by offset, so the order is fully determined.
      return p.x < q.x || (p.x == q.x && p.index < q.index);
    };
    for (std::size_t i = 1; i < by_x.size(); ++i) {
      const std::uint32_t moving = by_x[i];
      std::size_t j = i;
      for (; j > 0 && before(moving, by_x[j - 1]); --j) by_x[j] = by_x[j - 1];
      by_x[j] = moving;
    }
  }
  return t;
}

// Widens the last cluster when the glyph shares its index, otherwise opens a new one. The first
// glyph of a fragment always opens one, which also keeps back() off an empty list.
void Row::add_glyph(std::vector<Cluster>& clusters, const Glyph& glyph, float left, bool first) {
  const float right = left + glyph.advance;
  if (!first && clusters.back().start == glyph.index) {
    Cluster& last = clusters.back();
    last.left = std::min(last.left, left);
    last.right = std::max(last.right, right);
  } else {
    clusters.push_back({glyph.index, left, right});
  }
}

// Safe to call from several threads at once on a row that is not being moved: the acquire load
// pairs with the release in the exchange, so a reader sees finished tables. The reference holds
// until the row is destroyed or assigned to.
const Row::Tables& Row::tables() const {
  if (const Tables* t = tables_.load(std::memory_order_acquire)) return *t;
  auto built = std::make_unique<const Tables>(base_ == nullptr ? own_tables() : cut_tables());
  const Tables* expected = nullptr;
  // Another thread may have built them meanwhile: then its tables stay.
  if (tables_.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel)) return *built.release();
  return *expected;
}

// Takes over the tables and leaves null behind, so that one row deletes them. Rows cut from the
// moved row still point at the old object.
Row::Row(Row&& other) noexcept
    : start_(other.start_),
      end_(other.end_),
      width_(other.width_),
      fragments_(std::move(other.fragments_)),
      with_end_(other.with_end_),
      line_(other.line_),
      base_(other.base_),
      x0_(other.x0_),
      tables_(other.tables_.exchange(nullptr)) {}

Row& Row::operator=(Row&& other) noexcept {
  if (this == &other) return *this;
  start_ = other.start_;
  end_ = other.end_;
  width_ = other.width_;
  fragments_ = std::move(other.fragments_);
  with_end_ = other.with_end_;
  line_ = other.line_;
  base_ = other.base_;
  x0_ = other.x0_;
  // The inner exchange empties the other row, the outer one installs its tables and returns this
  // row's old ones for deletion.
  delete tables_.exchange(other.tables_.exchange(nullptr));
  return *this;
}

Row::~Row() { delete tables_.load(); }

// For a cut row this is a view into the base's clusters, with x still measured from the base's
// left edge; callers subtract x0_.
std::span<const Row::Cluster> Row::clusters() const {
  if (base_ == nullptr) return tables().clusters;
  const Tables& t = tables();
  return std::span<const Cluster>(base_->tables().clusters).subspan(t.first_cluster, t.cluster_count);
}

std::size_t Row::caret_count() const {
  const Tables& t = tables();
  if (base_ != nullptr) return t.caret_count;
  return t.derived ? t.clusters.size() + (t.has_end ? 1 : 0) : t.carets.size();
}

// Turns a caret number of this row into one of the base, if there is one. The x returned is
// likewise in the base's coordinates.
Row::Caret Row::caret(std::size_t i) const {
  const Tables& own = base_ == nullptr ? tables() : base_->tables();
  const std::size_t at = (base_ == nullptr ? 0 : tables().first_caret) + i;
  if (!own.derived) return own.carets[at];
  if (at < own.clusters.size()) return {own.clusters[at].start, own.clusters[at].left};
  // Past the last cluster there is only the end caret, which belongs to the row that owns the
  // tables.
  return {static_cast<std::uint32_t>((base_ == nullptr ? this : base_)->end_), own.end_x};
}

// Binary search for the first caret that fails pred, or caret_count() if none does. Carets are in
// logical order, so pred must hold for a leading stretch of ascending offsets.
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

// Cuts [start, end) out of a row without laying it out again. The searches need ascending glyph
// indexes, so whole must be left to right, and it must come from lay_out, as a cut row has no
// clusters to share. x0 is the cut's left edge in whole.
Row Row::slice(const Row& whole, std::size_t start, std::size_t end, bool with_end, float x0, float width) {
  Row row;
  row.start_ = start;
  row.end_ = end;
  row.with_end_ = with_end;
  row.base_ = &whole;
  row.x0_ = x0;
  row.width_ = width;
  const ShapedLine& line = *whole.line_;
  auto overlaps = [&](const Fragment& f) {
    const ShapedRun& run = line.runs_[f.run];
    return run.end > start && run.start < end;
  };
  row.fragments_.make_room(static_cast<std::size_t>(std::ranges::count_if(whole.fragments(), overlaps)));
  for (const Fragment& f : whole.fragments()) {
    if (!overlaps(f)) continue;
    const ShapedRun& run = line.runs_[f.run];
    auto first = run.glyphs.begin() + f.glyph_begin, last = run.glyphs.begin() + f.glyph_end;
    auto begin = std::ranges::partition_point(first, last, [&](const Glyph& g) { return g.index < start; });
    auto stop = std::ranges::partition_point(begin, last, [&](const Glyph& g) { return g.index < end; });
    // The run may overlap the range while this fragment of it has no glyph there.
    if (begin == stop) continue;
    // A fragment at x 100 whose cut begins 30 further on lands at 10 when x0 is 120.
    row.fragments_.push_back({f.run, static_cast<std::uint32_t>(begin - run.glyphs.begin()),
                              static_cast<std::uint32_t>(stop - run.glyphs.begin()),
                              f.x + begin->pen - first->pen - x0});
  }
  return row;
}

// Finds which of the base's carets and clusters fall in this row. With carets at 0 1 2 3 4, the
// row [1, 3) starts at caret 1 and has two carets, or three with its end.
Row::Tables Row::cut_tables() const {
  Tables t;
  const Row& whole = *base_;
  auto caret_at = [&](std::size_t index) {
    return whole.first_caret_where_not([&](const Caret& c) { return c.index < index; });
  };
  const std::size_t k0 = caret_at(start_), k1 = caret_at(end_);
  t.first_caret = static_cast<std::uint32_t>(k0);
  t.caret_count = static_cast<std::uint32_t>(k1 - k0 + (with_end_ ? 1 : 0));
  const auto clusters = whole.clusters();
  auto cluster_at = [&](std::size_t index) {
    return static_cast<std::size_t>(std::ranges::lower_bound(clusters, index, {}, &Cluster::start) - clusters.begin());
  };
  const std::size_t c0 = cluster_at(start_);
  t.first_cluster = static_cast<std::uint32_t>(c0);
  t.cluster_count = static_cast<std::uint32_t>(cluster_at(end_) - c0);
  return t;
}

ShapedLine::ShapedLine(ShapedLine&& other) noexcept
    : text_(std::move(other.text_)),
      runs_(std::move(other.runs_)),
      glyphs_(std::move(other.glyphs_)),
      offsets_(std::move(other.offsets_)),
      row_(std::move(other.row_)),
      ascent_(other.ascent_),
      descent_(other.descent_),
      paragraph_level_(other.paragraph_level_) {
  // The moved row still holds the old line's address, which building tables and slicing would
  // follow.
  row_.line_ = this;
}

ShapedLine& ShapedLine::operator=(ShapedLine&& other) noexcept {
  text_ = std::move(other.text_);
  runs_ = std::move(other.runs_);
  glyphs_ = std::move(other.glyphs_);
  offsets_ = std::move(other.offsets_);
  row_ = std::move(other.row_);
  row_.line_ = this;
  ascent_ = other.ascent_;
  descent_ = other.descent_;
  paragraph_level_ = other.paragraph_level_;
  return *this;
}

// Takes the last caret at or before index, so an offset inside a grapheme gives the x of its
// start: with carets at 0, 3 and 4, index 2 uses the one at 0. An index before the row uses the
// first caret.
float Row::x_for_index(std::size_t index) const {
  const std::size_t after = first_caret_where_not([&](const Caret& c) { return c.index <= index; });
  return caret(after == 0 ? 0 : after - 1).x - x0_;
}

std::size_t Row::closest_index_for_x(float x) const {
  const auto& by_x = tables().by_x;
  // Maps a rank from left to right to its caret; without by_x the rank is the caret number.
  auto at = [&](std::size_t i) { return caret(by_x.empty() ? i : by_x[i]); };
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
  // The comparison is strict, so a tie goes right: between carets at x 0 and 10, x 4 picks the
  // left and x 5 the right.
  if (lo > 0 && x - caret_x(lo - 1) < caret_x(lo) - x) return at(lo - 1).index;
  return at(lo).index;
}

// Finds the last cluster whose left edge is at or before x. Its right edge is exclusive, so a
// point beyond the row or in a gap between clusters gives nothing.
std::optional<std::size_t> Row::index_for_x(float x) const {
  const auto clusters = this->clusters();
  auto after = std::ranges::upper_bound(clusters, x, {}, [&](const Cluster& c) { return c.left - x0_; });
  if (after == clusters.begin()) return std::nullopt;
  const Cluster& c = *std::prev(after);
  if (x >= c.right - x0_) return std::nullopt;
  return c.start;
}

// Walks the carets in logical order and stops at the first one beyond x: with carets at x 0, 10
// and 20, x 15 gives the offset of the second. If even the first lies beyond, the row's start is
// returned.
std::size_t Row::last_index_within(float x) const {
  std::size_t out = start_;
  for (std::size_t i = 0, n = caret_count(); i < n; ++i) {
    const Caret c = caret(i);
    if (c.x - x0_ > x) break;
    out = c.index;
  }
  return out;
}

// The counterpart from the other side: the first caret in logical order at or right of x, or the
// row's end if there is none.
std::size_t Row::first_index_from(float x) const {
  for (std::size_t i = 0, n = caret_count(); i < n; ++i) {
    const Caret c = caret(i);
    if (c.x - x0_ >= x) return c.index;
  }
  return end_;
}

}  // namespace velmoran::ui::text
