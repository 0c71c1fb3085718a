/*
 * Turns an input's text into wrapped lines held in shared blocks, and answers offset, point and
 * scroll questions from them. shape_input_lines wraps the whole text or, given the previous layout
 * and the change since, only the touched lines; index_blocks then sums up where each block starts.
 * Lookups find a block by bisection over those sums and walk its lines to the one wanted.
 * InputGeometry keeps the layout given to store and goes through the model to convert between text
 * offsets and shown ones.
 */
#include "desktop/input/input_layout.hpp"

#include <algorithm>

#include "ui/text/line_layout_cache.hpp"
#include "ui/text/wrapped_line.hpp"

namespace velmoran::desktop::input {
namespace {

// An upper bound, not a fixed size: blocks cut again around an edit may hold fewer lines, so a
// line's block has to be searched for and can't be had by dividing its index.
constexpr std::size_t kBlockLines = 64;

// Covers the text with runs whose lengths add up to its size, taking the chips in ascending order.
// With 9 bytes and a chip at 2..5 the runs are 2 plain, 3 chip and 4 plain; without `chip` the
// whole text is one plain run.
std::vector<ui::text::TextRun> runs_for(std::string_view text, const ui::text::TextRun& style,
                                        const ui::text::TextRun* chip) {
  std::vector<ui::text::TextRun> runs;
  std::size_t at = 0;
  const auto add = [&](const ui::text::TextRun& like, std::size_t len) {
    runs.push_back(like);
    runs.back().len = len;
  };
  if (chip) {
    for (const auto& c : find_image_chips(text)) {
      if (c.start > at) add(style, c.start - at);
      add(*chip, c.end - c.start);
      at = c.end;
    }
  }
  // An empty text still gets one run, of length 0, while a text that ends in a chip gets no empty
  // run after it.
  if (at < text.size() || runs.empty()) add(style, text.size() - at);
  return runs;
}

// Lines into blocks of at most kBlockLines, appended.
void add_blocks(std::vector<std::shared_ptr<const InputLayout::Block>>& blocks, std::vector<InputLayout::LinePtr> lines,
                float line_height) {
  // 130 lines become blocks of 64, 64 and 2; no lines give no block.
  for (std::size_t from = 0; from < lines.size(); from += kBlockLines) {
    auto block = std::make_shared<InputLayout::Block>();
    const std::size_t to = std::min(lines.size(), from + kBlockLines);
    block->lines.assign(std::make_move_iterator(lines.begin() + std::ptrdiff_t(from)),
                        std::make_move_iterator(lines.begin() + std::ptrdiff_t(to)));
    for (const auto& line : block->lines) {
      // The text's last line is counted with a line feed it does not have, so the blocks' bytes
      // add up to one more than the shown size.
      block->bytes += line->text().size() + 1;
      block->height += line->height(line_height);
      block->width = std::max(block->width, line->width());
    }
    blocks.push_back(std::move(block));
  }
}

// Positions live in the layout and not in the blocks, because a shared block can sit at another
// line, byte and height in each layout. Blocks of 64 and 10 lines give block_line 0 and 64 and a
// line_count of 74. Run it once the block list is final, on a fresh layout, as content_width only
// grows here.
void index_blocks(InputLayout& layout) {
  const std::size_t n = layout.blocks.size();
  layout.block_line.resize(n);
  layout.block_start.resize(n);
  layout.block_top.resize(n);
  std::size_t line = 0, start = 0;
  float top = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const auto& block = *layout.blocks[k];
    layout.block_line[k] = line;
    layout.block_start[k] = start;
    layout.block_top[k] = top;
    line += block.lines.size();
    start += block.bytes;
    top += block.height;
    layout.content_width = std::max(layout.content_width, block.width);
  }
  layout.line_count = line;
  layout.height = top;
}

// The block holding the last key not above `key`.
template <class T>
std::size_t block_at(const std::vector<T>& keys, T key) {
  // The keys must be ascending. With 0, 64 and 128, key 63 gives block 0 and key 64 block 1; a key
  // below the first also gives block 0, so callers need at least one block.
  const auto it = std::upper_bound(keys.begin(), keys.end(), key);
  return it == keys.begin() ? 0 : std::size_t(it - keys.begin()) - 1;
}

// Walks block k from its first line until stop(placed) holds.
template <class Stop>
std::optional<InputLayout::Placed> walk_block(const InputLayout& layout, std::size_t k, Stop stop) {
  // The position starts at the block's own and moves on by each line passed, so stop sees every
  // line with its true index, start and top. The line pointer is borrowed from the block and lasts
  // only as long as a layout holds that block.
  InputLayout::Placed p{nullptr, layout.block_line[k], layout.block_start[k], layout.block_top[k]};
  for (const auto& line : layout.blocks[k]->lines) {
    p.line = line.get();
    if (stop(p)) return p;
    p.start += line->text().size() + 1;
    p.top += line->height(layout.line_height);
    ++p.index;
  }
  return std::nullopt;
}

}  // namespace

InputLayout::Placed InputLayout::line(std::size_t index) const {
  // The index must be below line_count, since the walk's result is dereferenced unchecked.
  const std::size_t k = block_at(block_line, index);
  return *walk_block(*this, k, [&](const Placed& p) { return p.index == index; });
}

std::optional<InputLayout::Placed> InputLayout::line_holding(std::size_t offset) const {
  if (blocks.empty()) return std::nullopt;
  // An offset at a block's first byte may also end the line before it: that line holds it.
  std::size_t k = block_at(block_start, offset);
  if (k > 0 && offset == block_start[k]) --k;
  for (; k < blocks.size(); ++k) {
    // The end is inclusive because the line feed takes up the byte there: in "ab\ncd" offset 2 is
    // the end of the first line and offset 3 the start of the second.
    if (auto p = walk_block(*this, k, [&](const Placed& p) { return offset <= p.start + p.line->text().size(); })) {
      return offset >= p->start ? p : std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<InputLayout::Placed> InputLayout::line_below(float y) const {
  if (blocks.empty()) return std::nullopt;
  for (std::size_t k = block_at(block_top, y); k < blocks.size(); ++k) {
    if (auto p = walk_block(*this, k, [&](const Placed& p) { return p.top + p.line->height(line_height) > y; })) {
      return p;
    }
  }
  return std::nullopt;
}

std::optional<InputLayout::Placed> InputLayout::next(const Placed& p) const {
  const std::size_t index = p.index + 1;
  if (index >= line_count) return std::nullopt;
  const std::size_t k = block_at(block_line, index);
  // The place follows from p itself, without a walk, so p must come from this layout.
  return Placed{blocks[k]->lines[index - block_line[k]].get(), index, p.start + p.line->text().size() + 1,
                p.top + p.line->height(line_height)};
}

std::vector<InputLayout::LinePtr> InputLayout::lines_between(std::size_t from, std::size_t to) const {
  std::vector<LinePtr> out;
  if (from >= to) return out;
  out.reserve(to - from);
  for (std::size_t k = block_at(block_line, from); k < blocks.size() && block_line[k] < to; ++k) {
    const auto& lines = blocks[k]->lines;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::size_t at = block_line[k] + i;
      if (at >= from && at < to) out.push_back(lines[i]);
    }
  }
  return out;
}

InputLayout shape_input_lines(const std::string& text, const ui::text::TextRun& style, const ui::text::TextRun* chip,
                              float line_height, std::optional<float> wrap, const InputLayout* previous,
                              std::optional<TextChange> change, ui::text::LineLayoutCache& cache) {
  InputLayout layout;
  layout.shown_size = text.size();
  layout.line_height = line_height;
  layout.wrap = wrap;
  layout.style = style;
  // The lengths are zeroed so that two layouts' styles compare equal whatever length the caller's
  // run carried.
  layout.style->len = 0;
  if (chip) {
    layout.chip_style = *chip;
    layout.chip_style->len = 0;
  }
  // A change is trusted only if it fits both texts: the bytes after it must be as many in the old
  // text as in the new. For "abc" to "abXc", with old_end 2 and new_end 3, that is 3 - 2 == 4 - 3.
  // The two bounds tested before it keep these unsigned subtractions from wrapping; if any test
  // fails, the whole text is wrapped.
  const bool reuse = previous && change && previous->style == layout.style &&
                     previous->chip_style == layout.chip_style && previous->wrap == wrap &&
                     previous->line_height == line_height && previous->line_count > 0 &&
                     change->old_end <= previous->shown_size &&
                     change->new_end <= text.size() &&
                     previous->shown_size - change->old_end == text.size() - change->new_end;
  if (!reuse) {
    add_blocks(layout.blocks, cache.wrap_text(text, runs_for(text, style, chip), wrap), line_height);
  } else if (change->none()) {
    layout.blocks = previous->blocks;
  } else {
    // Lines first..last of the previous layout hold the change; the blocks
    // holding those are built again, with the lines in them outside it.
    const auto first = *previous->line_holding(change->start);
    const auto last = *previous->line_holding(change->old_end);
    const std::size_t from = first.start;
    // Text ahead of the change is the same in both, so first.start holds in the new text, while
    // the end moves by the change in length. Deleting the line feed of "ab\ncd" (2..3 to 2..2)
    // touches both lines: to = 3 + 2 + 2 - 3 = 4, and "abcd" is wrapped as one line.
    const std::size_t to = last.start + last.line->text().size() + change->new_end - change->old_end;
    const std::string_view middle_text = std::string_view(text).substr(from, to - from);
    const auto middle = cache.wrap_text(middle_text, runs_for(middle_text, style, chip), wrap);
    const std::size_t k0 = block_at(previous->block_line, first.index);
    const std::size_t k1 = block_at(previous->block_line, last.index);
    // In text order: the lines of the first touched block ahead of the change, the new lines, then
    // those of the last touched block behind it. The outer two are the old line objects, not
    // shaped again.
    std::vector<InputLayout::LinePtr> rebuilt = previous->lines_between(previous->block_line[k0], first.index);
    rebuilt.insert(rebuilt.end(), middle.begin(), middle.end());
    const std::size_t k1_end = previous->block_line[k1] + previous->blocks[k1]->lines.size();
    const auto after = previous->lines_between(last.index + 1, k1_end);
    rebuilt.insert(rebuilt.end(), after.begin(), after.end());
    layout.blocks.reserve(previous->blocks.size() + 2);
    layout.blocks.insert(layout.blocks.end(), previous->blocks.begin(), previous->blocks.begin() + std::ptrdiff_t(k0));
    // Cut afresh, so a full block that gains a line becomes one of 64 and one of 1. Small blocks
    // are not merged with their neighbours.
    add_blocks(layout.blocks, std::move(rebuilt), line_height);
    layout.blocks.insert(layout.blocks.end(), previous->blocks.begin() + std::ptrdiff_t(k1 + 1), previous->blocks.end());
  }
  // Needed for taken-over blocks too, since those behind the edit may have moved.
  index_blocks(layout);
  return layout;
}

ui::Point caret_point(const InputLayout& layout, std::size_t offset) {
  if (const auto at = layout.line_holding(offset)) {
    const auto p = at->line->position_for_index(offset - at->start, layout.line_height);
    return {p.x, at->top + p.y};
  }
  // Clamped so that a layout without lines gives the top-left corner and not a negative y.
  return {0, std::max(0.f, layout.content_height() - layout.line_height)};
}

namespace {

// The shown text's offset at a point from the laid-out text's top-left.
std::size_t display_index_at(const InputLayout& layout, ui::Point local) {
  if (local.y < 0) return 0;
  if (const auto at = layout.line_below(local.y)) {
    // A point left of the text counts as on its left edge, and y is made relative to the line,
    // which may span several rows.
    return at->start +
           at->line->closest_index_for_position({std::max(0.f, local.x), local.y - at->top}, layout.line_height);
  }
  return layout.shown_size;
}

}  // namespace

// ---- the geometry of the last paint ----

bool InputGeometry::fresh(const TextModel& model) const {
  return last_layout_ && last_layout_->revision == model.revision();
}

std::optional<std::size_t> InputGeometry::index_for_point(const TextModel& model, ui::Point point) const {
  if (!fresh(model) || !last_bounds_) return std::nullopt;
  // From the window to the laid-out text: with the origin at y 100 and 40 scrolled away, a point
  // at y 130 is at 70 in the text.
  const ui::Point local{point.x - last_bounds_->origin.x + scroll_.x, point.y - last_bounds_->origin.y + scroll_.y};
  return model.text_offset_for_display(display_index_at(*last_layout_, local));
}

std::optional<std::size_t> InputGeometry::vertical_offset(const TextModel& model, std::int32_t step) const {
  if (!fresh(model)) return std::nullopt;
  const auto& layout = *last_layout_;
  const ui::Point at = caret_point(layout, model.display_offset(model.head()));
  // Aims at the middle of the target row, clear of the border between rows. From a caret at y 40
  // with rows 20 high, step -1 gives 30, inside the row 20..40. Above the first row the result is
  // offset 0, below the last the text's end.
  const ui::Point target{at.x, at.y + (static_cast<float>(step) + 0.5f) * layout.line_height};
  return model.text_offset_for_display(display_index_at(layout, target));
}

std::optional<ui::Bounds> InputGeometry::bounds_for_range(const TextModel& model, ByteRange r,
                                                          ui::Point origin) const {
  if (!fresh(model)) return std::nullopt;
  const auto& layout = *last_layout_;
  const ui::Point a = caret_point(layout, model.display_offset(r.start));
  const ui::Point b = caret_point(layout, model.display_offset(r.end));
  return ui::Bounds{{origin.x - scroll_.x + a.x, origin.y - scroll_.y + a.y},
                    {b.x - a.x, b.y + layout.line_height - a.y}};
}

bool InputGeometry::scroll_wheel(const ui::ScrollWheel& event) {
  if (!last_layout_ || !last_bounds_) return false;
  const float max = std::max(0.f, last_layout_->content_height() - last_bounds_->size.height);
  if (max == 0) return false;
  const float dy = event.delta.pixels(last_layout_->line_height).y;
  scroll_.y = std::clamp(scroll_.y - dy, 0.f, max);
  // Drops a pending reveal, or the next layout would pull the view back to the caret.
  cursor_moved_ = false;
  return true;
}

ui::Point InputGeometry::reveal_caret(const TextModel& model, const InputLayout& layout, ui::Size visible) {
  // Measured in the layout passed in, not the stored one, which may show an older text. With no
  // text the request stays pending.
  if (cursor_moved_ && !model.text().empty()) {
    cursor_moved_ = false;
    const ui::Point at = caret_point(layout, model.display_offset(model.head()));
    if (at.y < scroll_.y) {
      scroll_.y = at.y;
    } else if (at.y + layout.line_height > scroll_.y + visible.height) {
      // Scrolls just far enough: a caret at y 130 in rows 20 high and a view 100 high gives 50.
      scroll_.y = at.y + layout.line_height - visible.height;
    }
    if (at.x < scroll_.x) {
      scroll_.x = at.x;
    } else if (at.x + 2.0f > scroll_.x + visible.width) {
      scroll_.x = at.x + 2.0f - visible.width;
    }
  }
  // Done even if the caret did not move, as the text may have shrunk or the view grown since the
  // last layout.
  scroll_.y = std::clamp(scroll_.y, 0.f, std::max(0.f, layout.content_height() - visible.height));
  scroll_.x = std::clamp(scroll_.x, 0.f, std::max(0.f, layout.content_width - visible.width));
  return scroll_;
}

void InputGeometry::store(InputLayout layout, ui::Bounds bounds) {
  // A new shared object each time, so whoever still holds the previous last_layout keeps it
  // unchanged.
  last_layout_ = std::make_shared<const InputLayout>(std::move(layout));
  last_bounds_ = bounds;
}

}  // namespace velmoran::desktop::input
