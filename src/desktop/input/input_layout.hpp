#pragma once

// How an input's text is laid out: its lines in blocks an edit rebuilds
// one at a time, and InputGeometry, what the last paint laid out, where,
// and how far it is scrolled, which the pointer, the caret keys and the
// input method ask their geometry of.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/input/text_model.hpp"
#include "ui/geometry.hpp"
#include "ui/platform.hpp"
#include "ui/text/style.hpp"

namespace velmoran::ui::text {
class LineLayoutCache;
class WrappedLine;
}  // namespace velmoran::ui::text

namespace velmoran::desktop::input {

// The lines as last painted: one wrapped line per hard line of the shown
// text, held in blocks that successive layouts share, so an edit rebuilds
// the block it touches and the rest is taken over as it is.
struct InputLayout {
  using LinePtr = std::shared_ptr<const ui::text::WrappedLine>;
  struct Block {
    std::vector<LinePtr> lines;
    std::size_t bytes = 0;  // its lines' text, each with one line feed after it
    float height = 0, width = 0;
  };
  // A line with where it sits.
  struct Placed {
    const ui::text::WrappedLine* line = nullptr;
    std::size_t index = 0, start = 0;
    float top = 0;
  };
  std::vector<std::shared_ptr<const Block>> blocks;
  // Per block: its first line's index, its first byte and its top.
  std::vector<std::size_t> block_line, block_start;
  std::vector<float> block_top;
  std::size_t line_count = 0;
  std::size_t shown_size = 0;
  float line_height = 0;
  float content_width = 0;
  float height = 0;
  // What it was laid out with: the wrap width, the plain and the image-chip
  // styles (their lengths left at 0), and the input's text revision when it
  // shows the input's own text.
  std::optional<float> wrap;
  std::optional<ui::text::TextRun> style, chip_style;
  std::optional<std::uint64_t> revision;

  [[nodiscard]] float content_height() const { return height; }
  [[nodiscard]] std::size_t size() const { return line_count; }
  [[nodiscard]] Placed line(std::size_t index) const;
  // The line whose text or line end holds the offset; none past the end.
  [[nodiscard]] std::optional<Placed> line_holding(std::size_t offset) const;
  // The first line whose bottom is below y; none when y is past them all.
  [[nodiscard]] std::optional<Placed> line_below(float y) const;
  // The line after p; none after the last.
  [[nodiscard]] std::optional<Placed> next(const Placed& p) const;
  // Lines [from, to) as a list.
  [[nodiscard]] std::vector<LinePtr> lines_between(std::size_t from, std::size_t to) const;
  [[nodiscard]] std::vector<LinePtr> all_lines() const { return lines_between(0, line_count); }
};

// ---- laying out ----
// Lays out a text of one style, image chips in `chip` when given. With the
// change since `previous` (laid out with the same styles and width), the
// lines wholly before or after it are taken over and the others shaped and
// wrapped again.
InputLayout shape_input_lines(const std::string& text, const ui::text::TextRun& style, const ui::text::TextRun* chip,
                              float line_height, std::optional<float> wrap, const InputLayout* previous,
                              std::optional<TextChange> change, ui::text::LineLayoutCache& cache);
// The caret's top-left for an offset of the shown text, from the laid-out
// text's top-left; the last row's start when no line holds it.
ui::Point caret_point(const InputLayout& layout, std::size_t offset);

// The layout last painted with its bounds and scroll; the geometry it
// answers is of the model's text as that layout shows it, and none while
// the text changed since.
class InputGeometry {
 public:
  [[nodiscard]] const std::shared_ptr<const InputLayout>& last_layout() const { return last_layout_; }
  [[nodiscard]] std::optional<ui::Bounds> last_bounds() const { return last_bounds_; }
  [[nodiscard]] ui::Point scroll_offset() const { return scroll_; }
  // The text offset under a window point; none without a fresh layout.
  [[nodiscard]] std::optional<std::size_t> index_for_point(const TextModel& model, ui::Point point) const;
  // The offset of the row `step` rows from the head's.
  [[nodiscard]] std::optional<std::size_t> vertical_offset(const TextModel& model, std::int32_t step) const;
  // A range's box in the window, the laid-out text's top-left at `origin` before scrolling.
  [[nodiscard]] std::optional<ui::Bounds> bounds_for_range(const TextModel& model, ByteRange range,
                                                           ui::Point origin) const;
  // The next layout brings the caret into view.
  void caret_moved() { cursor_moved_ = true; }
  // Whether the wheel scrolled it.
  bool scroll_wheel(const ui::ScrollWheel& event);
  // The keep-the-caret-visible step of a layout; the scroll offset after it.
  ui::Point reveal_caret(const TextModel& model, const InputLayout& layout, ui::Size visible);
  // Keeps what paint drew, for the geometry queries of the next frames.
  void store(InputLayout layout, ui::Bounds bounds);

 private:
  [[nodiscard]] bool fresh(const TextModel& model) const;

  std::shared_ptr<const InputLayout> last_layout_;
  std::optional<ui::Bounds> last_bounds_;
  ui::Point scroll_;  // x horizontal, y vertical
  bool cursor_moved_ = false;
};

}  // namespace velmoran::desktop::input
