#pragma once

// A line of text shaped into positioned glyphs, and the row layout that
// maps between byte offsets in its text and x positions. Offsets are byte
// offsets into the line's UTF-8 text; x grows to the right from 0 at the
// row's left edge.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/text/style.hpp"

namespace velmoran::ui::text {

struct Glyph {
  std::uint32_t id = 0;
  std::uint32_t index = 0;  // byte offset of the cluster the glyph belongs to
  float pen = 0;            // pen position before the glyph, from the start of its run
  float advance = 0;
};

// Where a glyph is drawn from its pen position; y upwards, as fonts measure.
struct GlyphOffset {
  float x = 0;
  float y = 0;
};

// Text of one face, size, colour and direction, shaped by HarfBuzz. The
// glyphs come in visual order (right to left text reversed). They and
// their offsets live in the line, one array each for all its runs.
struct ShapedRun {
  FaceId face;
  float size = 0;
  Rgba colour;
  std::uint8_t level = 0;  // bidi embedding level; odd runs right to left
  std::size_t start = 0, end = 0;
  float width = 0;
  std::span<const Glyph> glyphs;
  std::span<const GlyphOffset> offsets;  // one a glyph, or none where the line has no offset glyph
  [[nodiscard]] bool rtl() const { return (level & 1) != 0; }
  [[nodiscard]] GlyphOffset offset(std::size_t glyph) const { return offsets.empty() ? GlyphOffset{} : offsets[glyph]; }
};

// A piece of a run on a row: glyphs [glyph_begin, glyph_end) of run `run`,
// the first one's pen at x.
struct Fragment {
  std::uint32_t run = 0;
  std::uint32_t glyph_begin = 0, glyph_end = 0;
  float x = 0;
};

class ShapedLine;

// One visual row: the bytes [start, end) laid out left to right, with runs
// reordered for mixed directions. Carets sit on grapheme boundaries: a
// cluster's leading edge (its left in left-to-right text, its right in
// right-to-left text), inside a ligature evenly apart, and for the end the
// trailing edge of the last character. A wrapped row's end is the next
// row's start, so it has no caret of its own.
class Row {
 public:
  Row() = default;
  Row(Row&& other) noexcept;
  Row& operator=(Row&& other) noexcept;
  Row(const Row&) = delete;
  Row& operator=(const Row&) = delete;
  ~Row();

  [[nodiscard]] std::size_t start() const { return start_; }
  [[nodiscard]] std::size_t end() const { return end_; }
  [[nodiscard]] float width() const { return width_; }
  [[nodiscard]] std::span<const Fragment> fragments() const { return fragments_.span(); }

  // The caret's x for an offset; offsets between carets take the caret
  // before them, offsets outside the row its nearer end.
  [[nodiscard]] float x_for_index(std::size_t index) const;
  // The offset whose caret lies nearest to x.
  [[nodiscard]] std::size_t closest_index_for_x(float x) const;
  // The start of the cluster under x; none left or right of all glyphs.
  [[nodiscard]] std::optional<std::size_t> index_for_x(float x) const;
  // For cutting a line short: the last offset, in logical order, up to
  // which every caret lies at or left of x; the first whose caret lies at
  // or right of x (the row's end when none does).
  [[nodiscard]] std::size_t last_index_within(float x) const;
  [[nodiscard]] std::size_t first_index_from(float x) const;

 private:
  friend class ShapedLine;
  friend class TextSystem;
  friend class WrappedLine;
  // Lays out the bytes [start, end) of a line; with_end adds a caret at
  // end (the last row's; a wrapped row's end belongs to the next row).
  static Row lay_out(const ShapedLine& line, std::size_t start, std::size_t end, bool with_end);
  // The same for a line without right-to-left runs, cut from its row: x0
  // is where the cut begins in the whole row, width how far it reaches.
  static Row slice(const Row& whole, std::size_t start, std::size_t end, bool with_end, float x0, float width);

  struct Cluster {
    std::uint32_t start;
    float left, right;
  };
  // Adds a glyph whose left edge lies at `left`: to the last cluster where it
  // continues that one's (not first, same offset), else as a new one.
  static void add_glyph(std::vector<Cluster>& clusters, const Glyph& glyph, float left, bool first);
  struct Caret {
    std::uint32_t index;
    float x;
  };
  // What the position queries read, built on the first of them: most rows
  // are only painted. A row's own clusters (visual order) and carets
  // (logical order), or for a row cut from its line's row the stretch of
  // that row's it covers, whose x lie x0_ to the right of this row's.
  struct Tables {
    std::vector<Cluster> clusters;
    // Most rows run left to right with a caret at each cluster's left:
    // those keep no carets but read them off the clusters, and the end's
    // (where it has one) from end_x.
    bool derived = false, has_end = false;
    float end_x = 0;
    std::vector<Caret> carets;
    std::vector<std::uint32_t> by_x;  // carets by x, where the x do not ascend with the index
    std::uint32_t first_cluster = 0, cluster_count = 0, first_caret = 0, caret_count = 0;
  };
  [[nodiscard]] const Tables& tables() const;
  [[nodiscard]] Tables own_tables() const;
  [[nodiscard]] Tables cut_tables() const;
  [[nodiscard]] std::span<const Cluster> clusters() const;
  [[nodiscard]] std::size_t caret_count() const;
  [[nodiscard]] Caret caret(std::size_t i) const;
  // The first caret for which pred fails, where it holds for a prefix.
  template <class Pred>
  [[nodiscard]] std::size_t first_caret_where_not(Pred pred) const;

  // A row's fragments: most rows have a few, kept in the row; more go on
  // the heap. Room is made once, for as many as the row can have.
  class Fragments {
   public:
    Fragments() = default;
    Fragments(Fragments&& other) noexcept { *this = std::move(other); }
    Fragments& operator=(Fragments&& other) noexcept {
      in_place_ = other.in_place_;
      heap_ = std::move(other.heap_);
      size_ = std::exchange(other.size_, 0);
      return *this;
    }
    void make_room(std::size_t n) {
      heap_ = n > kInPlace ? std::make_unique<Fragment[]>(n) : nullptr;
      size_ = 0;
    }
    void push_back(const Fragment& f) { (heap_ ? heap_.get() : in_place_.data())[size_++] = f; }
    [[nodiscard]] std::span<const Fragment> span() const { return {heap_ ? heap_.get() : in_place_.data(), size_}; }

   private:
    static constexpr std::size_t kInPlace = 3;
    std::array<Fragment, kInPlace> in_place_{};
    std::unique_ptr<Fragment[]> heap_;
    std::uint32_t size_ = 0;
  };

  std::size_t start_ = 0, end_ = 0;
  float width_ = 0;
  Fragments fragments_;  // visual order
  bool with_end_ = false;
  const ShapedLine* line_ = nullptr;  // the line laid out, for a row of its own
  const Row* base_ = nullptr;         // the line's own row, which outlives this one
  float x0_ = 0;
  mutable std::atomic<const Tables*> tables_{nullptr};
};

// A shaped line of text without line breaks, laid out on one row.
class ShapedLine {
 public:
  // Moves keep the runs' glyphs where they are; a copy would not. The
  // line's row follows its line.
  ShapedLine(ShapedLine&& other) noexcept;
  ShapedLine& operator=(ShapedLine&& other) noexcept;
  ShapedLine(const ShapedLine&) = delete;
  ShapedLine& operator=(const ShapedLine&) = delete;
  ~ShapedLine() = default;

  [[nodiscard]] std::string_view text() const { return text_; }
  [[nodiscard]] std::span<const ShapedRun> runs() const { return runs_; }
  [[nodiscard]] const Row& row() const { return row_; }
  [[nodiscard]] float width() const { return row_.width(); }
  // The largest ascent and descent of the runs' fonts (their first faces,
  // so fallback faces do not move the baseline).
  [[nodiscard]] float ascent() const { return ascent_; }
  [[nodiscard]] float descent() const { return descent_; }
  // The paragraph direction: right to left when the first strong
  // character is.
  [[nodiscard]] bool rtl() const { return (paragraph_level_ & 1) != 0; }

  [[nodiscard]] float x_for_index(std::size_t index) const { return row_.x_for_index(index); }
  [[nodiscard]] std::size_t closest_index_for_x(float x) const { return row_.closest_index_for_x(x); }
  [[nodiscard]] std::optional<std::size_t> index_for_x(float x) const { return row_.index_for_x(x); }

 private:
  friend class Row;
  friend class TextSystem;
  ShapedLine() = default;
  std::string text_;
  std::vector<ShapedRun> runs_;  // logical order
  std::vector<Glyph> glyphs_;
  std::vector<GlyphOffset> offsets_;
  Row row_;
  float ascent_ = 0, descent_ = 0;
  std::uint8_t paragraph_level_ = 0;
};

}  // namespace velmoran::ui::text
