#include "desktop/input/text_input.hpp"

#include <algorithm>
#include <cstring>

#include "base/text.hpp"
#include "ui/text/line_layout_cache.hpp"
#include "ui/text/segment.hpp"
#include "ui/text/utf16.hpp"
#include "ui/text/wrapped_line.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::input {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool on_boundary(std::string_view text, std::size_t offset) {
  return offset <= text.size() && (offset == text.size() || !is_continuation(text[offset]));
}

// The byte offset `n` characters into the text, or its length.
std::size_t advance_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  while (i < text.size() && n > 0) {
    ++i;
    while (i < text.size() && is_continuation(text[i])) ++i;
    --n;
  }
  return i;
}

constexpr std::size_t kBlockLines = 64;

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
  if (at < text.size() || runs.empty()) add(style, text.size() - at);
  return runs;
}

// Lines into blocks of at most kBlockLines, appended.
void add_blocks(std::vector<std::shared_ptr<const InputLayout::Block>>& blocks, std::vector<InputLayout::LinePtr> lines,
                float line_height) {
  for (std::size_t from = 0; from < lines.size(); from += kBlockLines) {
    auto block = std::make_shared<InputLayout::Block>();
    const std::size_t to = std::min(lines.size(), from + kBlockLines);
    block->lines.assign(std::make_move_iterator(lines.begin() + std::ptrdiff_t(from)),
                        std::make_move_iterator(lines.begin() + std::ptrdiff_t(to)));
    for (const auto& line : block->lines) {
      block->bytes += line->text().size() + 1;
      block->height += line->height(line_height);
      block->width = std::max(block->width, line->width());
    }
    blocks.push_back(std::move(block));
  }
}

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
  const auto it = std::upper_bound(keys.begin(), keys.end(), key);
  return it == keys.begin() ? 0 : std::size_t(it - keys.begin()) - 1;
}

// Walks block k from its first line until stop(placed) holds.
template <class Stop>
std::optional<InputLayout::Placed> walk_block(const InputLayout& layout, std::size_t k, Stop stop) {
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
  const std::size_t k = block_at(block_line, index);
  return *walk_block(*this, k, [&](const Placed& p) { return p.index == index; });
}

std::optional<InputLayout::Placed> InputLayout::line_holding(std::size_t offset) const {
  if (blocks.empty()) return std::nullopt;
  // An offset at a block's first byte may also end the line before it: that line holds it.
  std::size_t k = block_at(block_start, offset);
  if (k > 0 && offset == block_start[k]) --k;
  for (; k < blocks.size(); ++k) {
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

InputLayout lay_out_lines(const std::string& text, const ui::text::TextRun& style, const ui::text::TextRun* chip,
                          float line_height, std::optional<float> wrap, const InputLayout* previous,
                          std::optional<TextChange> change, ui::text::LineLayoutCache& cache) {
  InputLayout layout;
  layout.shown_size = text.size();
  layout.line_height = line_height;
  layout.wrap = wrap;
  layout.style = style;
  layout.style->len = 0;
  if (chip) {
    layout.chip_style = *chip;
    layout.chip_style->len = 0;
  }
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
    const std::size_t to = last.start + last.line->text().size() + change->new_end - change->old_end;
    const std::string_view middle_text = std::string_view(text).substr(from, to - from);
    const auto middle = cache.wrap_text(middle_text, runs_for(middle_text, style, chip), wrap);
    const std::size_t k0 = block_at(previous->block_line, first.index);
    const std::size_t k1 = block_at(previous->block_line, last.index);
    std::vector<InputLayout::LinePtr> rebuilt = previous->lines_between(previous->block_line[k0], first.index);
    rebuilt.insert(rebuilt.end(), middle.begin(), middle.end());
    const std::size_t k1_end = previous->block_line[k1] + previous->blocks[k1]->lines.size();
    const auto after = previous->lines_between(last.index + 1, k1_end);
    rebuilt.insert(rebuilt.end(), after.begin(), after.end());
    layout.blocks.reserve(previous->blocks.size() + 2);
    layout.blocks.insert(layout.blocks.end(), previous->blocks.begin(), previous->blocks.begin() + std::ptrdiff_t(k0));
    add_blocks(layout.blocks, std::move(rebuilt), line_height);
    layout.blocks.insert(layout.blocks.end(), previous->blocks.begin() + std::ptrdiff_t(k1 + 1), previous->blocks.end());
  }
  index_blocks(layout);
  return layout;
}

// ---- the model ----

TextInput::TextInput(std::string placeholder, bool single_line, ui::FocusHandle focus)
    : text_(std::make_shared<std::string>()),
      placeholder_(std::move(placeholder)),
      single_line_(single_line),
      focus_(focus) {}

TextInput TextInput::make(std::string placeholder, bool single_line, ui::Context<TextInput>& cx) {
  return TextInput(std::move(placeholder), single_line, cx.app().focus_handle());
}

TextInput TextInput::make_secret(std::string placeholder, ui::Context<TextInput>& cx) {
  TextInput input = make(std::move(placeholder), true, cx);
  input.masked_ = true;
  return input;
}

void TextInput::set_masked(bool on, ui::Context<TextInput>& cx) {
  masked_ = on;
  note_change({0, text_->size(), text_->size()});
  undo_.clear();
  redo_.clear();
  last_edit_.reset();
  cx.notify();
}

void TextInput::set_placeholder(std::string text, ui::Context<TextInput>& cx) {
  placeholder_ = std::move(text);
  cx.notify();
}

void TextInput::set_text(std::string text) {
  const std::size_t before = text_->size();
  text_ = std::make_shared<std::string>(std::move(text));
  note_change({0, before, text_->size()});
}

void TextInput::splice(ByteRange r, std::string_view inserted) {
  if (text_.use_count() > 1) text_ = std::make_shared<std::string>(*text_);
  text_->replace(r.start, r.end - r.start, inserted);
  note_change({r.start, r.end, r.start + inserted.size()});
}

void TextInput::note_change(TextChange change) {
  pending_ = compose_changes(pending_, change);
  ++revision_;
}

std::optional<TextChange> TextInput::change_since(std::uint64_t revision) const {
  if (laid_revision_ != revision) return std::nullopt;
  return pending_;
}

void TextInput::store_layout(InputLayout layout, ui::Bounds bounds) {
  if (layout.revision == revision_) {
    laid_revision_ = revision_;
    pending_ = {};
  }
  last_layout_ = std::make_shared<const InputLayout>(std::move(layout));
  last_bounds_ = bounds;
}

void TextInput::tell_input_method(bool text_changed, ui::Window* window) const {
  if (window && focus_.is_focused(*window)) window->notify_input_method(text_changed);
}

void TextInput::caret_changed(ui::Window* window, ui::Context<TextInput>& cx) {
  cursor_moved_ = true;
  last_edit_.reset();
  tell_input_method(false, window);
  cx.notify();
}

void TextInput::push_undo(EditKind kind, ui::TimePoint now, ByteRange r, std::size_t inserted) {
  if (masked_) return;
  bool joins = false;
  if (last_edit_) {
    const auto elapsed = now > last_edit_->second ? now - last_edit_->second : ui::Duration::zero();
    const bool recent = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() == 0;
    const EditKind prev = last_edit_->first;
    const bool fits = (prev == EditKind::Typed && (kind == EditKind::Typed || kind == EditKind::Space)) ||
                      (prev == EditKind::Space && kind == EditKind::Space) ||
                      (prev == EditKind::Deleted && kind == EditKind::Deleted);
    joins = recent && fits && !undo_.empty();
  }
  const std::string& t = *text_;
  if (!joins) {
    undo_.push_back({{r.start, r.start + inserted}, t.substr(r.start, r.end - r.start), selection_, reversed_});
    if (undo_.size() > kUndoLimit) undo_.erase(undo_.begin());
  } else {
    // The group's step widens over this edit: what the text held where
    // either touched, as it was before the group.
    EditSnapshot& top = undo_.back();
    const std::size_t lo = std::min(top.range.start, r.start), hi = std::max(top.range.end, r.end);
    std::string before = t.substr(lo, top.range.start - lo);
    before += top.text;
    before.append(t, top.range.end, hi - top.range.end);
    top.range = {lo, hi - (r.end - r.start) + inserted};
    top.text = std::move(before);
  }
  redo_.clear();
  last_edit_ = {kind, now};
}

void TextInput::set_input_text(std::string text, ui::Window* window, ui::Context<TextInput>& cx) {
  push_undo(EditKind::Replaced, cx.app().now(), {0, text_->size()}, text.size());
  set_text(std::move(text));
  selection_ = {text_->size(), text_->size()};
  reversed_ = false;
  marked_.reset();
  cursor_moved_ = true;
  tell_input_method(true, window);
  cx.notify();
}

void TextInput::set_text_if_different(std::string text, ui::Window* window, ui::Context<TextInput>& cx) {
  if (text != *text_) set_input_text(std::move(text), window, cx);
}

std::string TextInput::take_text(ui::Window* window, ui::Context<TextInput>& cx) {
  std::string out = *text_;
  set_input_text("", window, cx);
  return out;
}

void TextInput::restore_input_state(InputState state, ui::Window* window, ui::Context<TextInput>& cx) {
  set_text(std::move(state.text));
  const std::string& t = *text_;
  const auto& s = state.selection;
  if (s.start <= s.end && s.end <= t.size() && on_boundary(t, s.start) && on_boundary(t, s.end)) {
    selection_ = s;
    reversed_ = state.reversed;
  } else {
    selection_ = {t.size(), t.size()};
    reversed_ = false;
  }
  marked_.reset();
  cursor_moved_ = true;
  undo_.clear();
  redo_.clear();
  last_edit_.reset();
  tell_input_method(true, window);
  cx.notify();
}

void TextInput::remove_text_occurrences(std::string_view needle, ui::Window* window, ui::Context<TextInput>& cx) {
  if (needle.empty()) return;
  const std::string& t = *text_;
  const std::size_t p = head();
  std::size_t caret = p;
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = t.find(needle, pos);
    if (at == std::string::npos) break;
    out.append(t, pos, at - pos);
    if (at + needle.size() <= p) {
      caret -= needle.size();
    } else if (at < p) {
      // The caret sat inside this occurrence: it goes to where it began.
      caret = out.size();
    }
    pos = at + needle.size();
  }
  out.append(t, pos);
  set_input_text(std::move(out), window, cx);
  caret = std::min(caret, text_->size());
  while (!on_boundary(*text_, caret)) --caret;
  selection_ = {caret, caret};
  reversed_ = false;
  caret_changed(window, cx);
}

void TextInput::append_answer(std::string_view inserted, std::size_t caret_in_inserted, ui::Window* window,
                              ui::Context<TextInput>& cx) {
  std::string_view keep_view = *text_;
  while (std::size_t n = text::trailing_white_space(keep_view)) keep_view.remove_suffix(n);
  const std::string keep(keep_view);
  const std::string prefix = keep.empty() ? std::string() : keep + "\n\n";
  set_input_text(prefix + std::string(inserted), window, cx);
  std::size_t caret = std::min(prefix.size() + caret_in_inserted, text_->size());
  while (!on_boundary(*text_, caret)) --caret;
  selection_ = {caret, caret};
  reversed_ = false;
  caret_changed(window, cx);
}

void TextInput::insert(std::string_view text, ui::Window* window, ui::Context<TextInput>& cx) {
  replace_text_in_range(std::nullopt, text, window, cx);
}

ByteRange TextInput::resolve(std::optional<ui::Utf16Range> range) const {
  if (range) return range_from_utf16(range->start, range->end);
  if (marked_) return *marked_;
  return selection_;
}

std::string TextInput::fit_lines(std::string_view text) const {
  return single_line_ ? join_lines(text) : std::string(text);
}

void TextInput::replace_text_in_range(std::optional<ui::Utf16Range> range, std::string_view new_text,
                                      ui::Window* window, ui::Context<TextInput>& cx) {
  ByteRange r = resolve(range);
  r.end = std::max(r.start, r.end);
  const std::string inserted = fit_lines(new_text);
  push_undo(classify_edit(r, inserted), cx.app().now(), r, inserted.size());
  splice(r, inserted);
  const std::size_t caret = r.start + inserted.size();
  selection_ = {caret, caret};
  reversed_ = false;
  marked_.reset();
  cursor_moved_ = true;
  tell_input_method(true, window);
  cx.emit(Edited{});
  cx.notify();
}

// ---- positions ----

std::size_t TextInput::previous_boundary(std::size_t offset) const {
  return ui::text::previous_grapheme_boundary(*text_, offset);
}
std::size_t TextInput::next_boundary(std::size_t offset) const {
  return ui::text::next_grapheme_boundary(*text_, offset);
}
std::size_t TextInput::offset_to_utf16(std::size_t offset) const { return ui::text::utf16_offset(*text_, offset); }
ByteRange TextInput::range_from_utf16(std::size_t start16, std::size_t end16) const {
  return {ui::text::byte_offset_from_utf16(*text_, start16), ui::text::byte_offset_from_utf16(*text_, end16)};
}

std::string TextInput::display_text() const {
  if (!masked_) return *text_;
  std::string out;
  const std::size_t n = text::code_points(*text_);
  out.reserve(n * kBullet.size());
  for (std::size_t i = 0; i < n; ++i) out += kBullet;
  return out;
}

std::size_t TextInput::display_offset(std::size_t offset) const {
  if (!masked_) return offset;
  return text::code_points(std::string_view(*text_).substr(0, std::min(offset, text_->size()))) * kBullet.size();
}

std::size_t TextInput::text_offset_for_display(std::size_t display_offset) const {
  if (!masked_) return display_offset;
  return advance_chars(*text_, display_offset / kBullet.size());
}

// ---- actions ----

void TextInput::delete_to(std::size_t p, ui::Window& window, ui::Context<TextInput>& cx) {
  if (selection_.empty()) {
    const std::size_t h = head();
    if (p == h) return;
    selection_ = {std::min(p, h), std::max(p, h)};
  }
  replace_text_in_range(std::nullopt, "", &window, cx);
}

void TextInput::backspace(ui::Window& w, ui::Context<TextInput>& cx) { delete_to(previous_boundary(head()), w, cx); }
void TextInput::delete_forward(ui::Window& w, ui::Context<TextInput>& cx) { delete_to(next_boundary(head()), w, cx); }
void TextInput::backspace_word(ui::Window& w, ui::Context<TextInput>& cx) {
  delete_to(previous_word_start(*text_, head()), w, cx);
}
void TextInput::delete_word(ui::Window& w, ui::Context<TextInput>& cx) {
  delete_to(next_word_end(*text_, head()), w, cx);
}

void TextInput::move(const Move& m, ui::Window& window, ui::Context<TextInput>& cx) {
  const std::string& t = *text_;
  const std::size_t h = head();
  const bool e = m.extend;
  std::size_t target = 0;
  switch (m.motion) {
    case Motion::Left: target = !selection_.empty() && !e ? selection_.start : previous_boundary(h); break;
    case Motion::Right: target = !selection_.empty() && !e ? selection_.end : next_boundary(h); break;
    case Motion::Vertical: {
      if (single_line_ && !e) {
        cx.emit(VerticalStep{m.step});
        return;
      }
      auto v = vertical_offset(m.step);
      if (!v) return;
      target = *v;
      break;
    }
    case Motion::WordLeft: target = previous_word_start(t, e ? h : selection_.start); break;
    case Motion::WordRight: target = next_word_end(t, e ? h : selection_.end); break;
    case Motion::LineStart: {
      const std::size_t nl = h == 0 ? std::string::npos : t.rfind('\n', h - 1);
      target = nl == std::string::npos ? 0 : nl + 1;
      break;
    }
    case Motion::LineEnd: {
      const std::size_t nl = t.find('\n', h);
      target = nl == std::string::npos ? t.size() : nl;
      break;
    }
    case Motion::TextStart: target = 0; break;
    case Motion::TextEnd: target = t.size(); break;
  }
  if (!e) {
    selection_ = {target, target};
    reversed_ = false;
  } else {
    const std::size_t other = anchor();
    if (target < other) {
      selection_ = {target, other};
      reversed_ = true;
    } else {
      selection_ = {other, target};
      reversed_ = false;
    }
  }
  caret_changed(&window, cx);
}

void TextInput::select_all(ui::Window& window, ui::Context<TextInput>& cx) {
  selection_ = {0, 0};
  reversed_ = false;
  caret_changed(&window, cx);
  selection_ = {0, text_->size()};
  caret_changed(&window, cx);
}

bool TextInput::copy(ui::Context<TextInput>& cx) {
  if (selection_.empty()) return false;
  if (!masked_) cx.app().write_to_clipboard(std::string_view(*text_).substr(selection_.start, selection_.end - selection_.start));
  return true;
}

void TextInput::cut(ui::Window& window, ui::Context<TextInput>& cx) {
  if (selection_.empty() || masked_) return;
  cx.app().write_to_clipboard(std::string_view(*text_).substr(selection_.start, selection_.end - selection_.start));
  replace_text_in_range(std::nullopt, "", &window, cx);
}

void TextInput::paste(ui::Window& window, ui::Context<TextInput>& cx) {
  const std::string text = cx.app().read_from_clipboard();
  if (!text.empty()) {
    replace_text_in_range(std::nullopt, text, &window, cx);
    return;
  }
  if (auto image = cx.app().read_image_from_clipboard()) cx.emit(PastedImage{std::move(*image)});
}

void TextInput::restore(EditSnapshot snapshot, std::vector<EditSnapshot>& push_to, ui::Window& window,
                        ui::Context<TextInput>& cx) {
  ByteRange r = snapshot.range;
  r.end = std::min(r.end, text_->size());
  r.start = std::min(r.start, r.end);
  push_to.push_back({{r.start, r.start + snapshot.text.size()}, text_->substr(r.start, r.end - r.start), selection_,
                     reversed_});
  splice(r, snapshot.text);
  selection_ = snapshot.selection;
  reversed_ = snapshot.reversed;
  marked_.reset();
  cursor_moved_ = true;
  last_edit_.reset();
  tell_input_method(true, &window);
  cx.emit(Edited{});
  cx.notify();
}

void TextInput::undo(ui::Window& window, ui::Context<TextInput>& cx) {
  if (undo_.empty()) return;
  EditSnapshot s = std::move(undo_.back());
  undo_.pop_back();
  restore(std::move(s), redo_, window, cx);
}

void TextInput::redo(ui::Window& window, ui::Context<TextInput>& cx) {
  if (redo_.empty()) return;
  EditSnapshot s = std::move(redo_.back());
  redo_.pop_back();
  restore(std::move(s), undo_, window, cx);
}

void TextInput::newline(ui::Window& window, ui::Context<TextInput>& cx) {
  if (single_line_) {
    cx.emit(SubmitEvent{SubmitKind::Enter});
    return;
  }
  replace_text_in_range(std::nullopt, "\n", &window, cx);
}

// ---- geometry ----

bool TextInput::layout_valid() const { return last_layout_ && last_layout_->revision == revision_; }

ui::Point caret_point(const InputLayout& layout, std::size_t offset) {
  if (const auto at = layout.line_holding(offset)) {
    const auto p = at->line->position_for_index(offset - at->start, layout.line_height);
    return {p.x, at->top + p.y};
  }
  return {0, std::max(0.f, layout.content_height() - layout.line_height)};
}

std::size_t TextInput::display_index_at(const InputLayout& layout, ui::Point local) const {
  if (local.y < 0) return 0;
  if (const auto at = layout.line_below(local.y)) {
    return at->start +
           at->line->closest_index_for_position({std::max(0.f, local.x), local.y - at->top}, layout.line_height);
  }
  return layout.shown_size;
}

std::size_t TextInput::index_for_point(ui::Point point) const {
  if (!layout_valid() || !last_bounds_) return 0;
  const ui::Point local{point.x - last_bounds_->origin.x + scroll_.x, point.y - last_bounds_->origin.y + scroll_.y};
  return text_offset_for_display(display_index_at(*last_layout_, local));
}

std::optional<std::size_t> TextInput::vertical_offset(std::int32_t step) const {
  if (!layout_valid()) return std::nullopt;
  const auto& layout = *last_layout_;
  const ui::Point at = caret_point(layout, display_offset(head()));
  const ui::Point target{at.x, at.y + (static_cast<float>(step) + 0.5f) * layout.line_height};
  return text_offset_for_display(display_index_at(layout, target));
}

std::optional<ui::Bounds> TextInput::bounds_for_range(ui::Utf16Range range, ui::Point origin) const {
  if (!layout_valid()) return std::nullopt;
  const ByteRange r = range_from_utf16(range.start, range.end);
  const auto& layout = *last_layout_;
  const ui::Point a = caret_point(layout, display_offset(r.start));
  const ui::Point b = caret_point(layout, display_offset(r.end));
  return ui::Bounds{{origin.x - scroll_.x + a.x, origin.y - scroll_.y + a.y},
                    {b.x - a.x, b.y + layout.line_height - a.y}};
}

void TextInput::mouse_down(const ui::MouseDown& event, ui::Window& window, ui::Context<TextInput>& cx) {
  const std::size_t i = index_for_point(event.position);
  ByteRange unit;
  if (event.modifiers.shift) {
    unit = {anchor(), anchor()};
  } else if (event.click_count == 1) {
    unit = {i, i};
  } else if (event.click_count == 2 && !masked_) {
    unit = word_range_at(*text_, i);
  } else {
    // A masked input's words would tell where its spaces are: it selects all of it.
    unit = {0, text_->size()};
  }
  drag_ = unit;
  selection_ = {std::min(unit.start, i), std::max(unit.end, i)};
  reversed_ = i < unit.start;
  caret_changed(&window, cx);
}

void TextInput::drag_to(ui::Point point, ui::Window& window, ui::Context<TextInput>& cx) {
  if (!drag_) return;
  const std::size_t i = index_for_point(point);
  selection_ = {std::min(drag_->start, i), std::max(drag_->end, i)};
  reversed_ = i < drag_->start;
  caret_changed(&window, cx);
}

void TextInput::scroll_wheel(const ui::ScrollWheel& event, ui::Context<TextInput>& cx) {
  if (!last_layout_ || !last_bounds_) return;
  const float max = std::max(0.f, last_layout_->content_height() - last_bounds_->size.height);
  if (max == 0) return;
  const float dy = event.delta.pixels(last_layout_->line_height).y;
  scroll_.y = std::clamp(scroll_.y - dy, 0.f, max);
  cursor_moved_ = false;
  cx.notify();
}

ui::Point TextInput::reveal_caret(const InputLayout& layout, ui::Size visible) {
  if (cursor_moved_ && !text_->empty()) {
    cursor_moved_ = false;
    const ui::Point at = caret_point(layout, display_offset(head()));
    if (at.y < scroll_.y) {
      scroll_.y = at.y;
    } else if (at.y + layout.line_height > scroll_.y + visible.height) {
      scroll_.y = at.y + layout.line_height - visible.height;
    }
    if (at.x < scroll_.x) {
      scroll_.x = at.x;
    } else if (at.x + 2.0f > scroll_.x + visible.width) {
      scroll_.x = at.x + 2.0f - visible.width;
    }
  }
  scroll_.y = std::clamp(scroll_.y, 0.f, std::max(0.f, layout.content_height() - visible.height));
  scroll_.x = std::clamp(scroll_.x, 0.f, std::max(0.f, layout.content_width - visible.width));
  return scroll_;
}

// ---- the input method ----

std::optional<ui::Utf16Selection> TextInput::selected_text_range(ui::Window&, ui::Context<TextInput>&) {
  return ui::Utf16Selection{{offset_to_utf16(selection_.start), offset_to_utf16(selection_.end)}, reversed_};
}

std::optional<ui::Utf16Range> TextInput::marked_text_range(ui::Window&, ui::Context<TextInput>&) {
  if (!marked_) return std::nullopt;
  return ui::Utf16Range{offset_to_utf16(marked_->start), offset_to_utf16(marked_->end)};
}

std::optional<std::string> TextInput::text_for_range(ui::Utf16Range range, std::optional<ui::Utf16Range>& adjusted,
                                                     ui::Window&, ui::Context<TextInput>&) {
  ByteRange r = range_from_utf16(range.start, range.end);
  r.end = std::max(r.start, r.end);
  adjusted = ui::Utf16Range{offset_to_utf16(r.start), offset_to_utf16(r.end)};
  if (masked_) {
    // The input method and assistive technology get bullets, never the secret.
    std::string out;
    const std::size_t n = text::code_points(std::string_view(*text_).substr(r.start, r.end - r.start));
    for (std::size_t i = 0; i < n; ++i) out += kBullet;
    return out;
  }
  return text_->substr(r.start, r.end - r.start);
}

void TextInput::replace_and_mark_text_in_range(std::optional<ui::Utf16Range> range, std::string_view new_text,
                                               std::optional<ui::Utf16Range> selected, ui::Window& window,
                                               ui::Context<TextInput>& cx) {
  // A secret is never composed: what the input method offers goes in as typed.
  if (masked_) {
    if (!new_text.empty()) replace_text_in_range(range, new_text, &window, cx);
    return;
  }
  ByteRange r = resolve(range);
  r.end = std::max(r.start, r.end);
  const std::string inserted = fit_lines(new_text);
  push_undo(EditKind::Replaced, cx.app().now(), r, inserted.size());
  splice(r, inserted);
  marked_.reset();
  if (!inserted.empty()) marked_ = ByteRange{r.start, r.start + inserted.size()};
  if (selected) {
    const std::size_t base = offset_to_utf16(r.start), length = ui::text::utf16_length(inserted);
    selection_ = range_from_utf16(base + std::min(selected->start, length), base + std::min(selected->end, length));
  } else {
    selection_ = {r.start + inserted.size(), r.start + inserted.size()};
  }
  reversed_ = false;
  cursor_moved_ = true;
  tell_input_method(true, &window);
  cx.notify();
}

void TextInput::unmark_text(ui::Window& window, ui::Context<TextInput>& cx) {
  marked_.reset();
  tell_input_method(true, &window);
  cx.notify();
}

std::optional<ui::Bounds> TextInput::bounds_for_range(ui::Utf16Range range, ui::Bounds element, ui::Window&,
                                                      ui::Context<TextInput>&) {
  return bounds_for_range(range, element.origin);
}

std::optional<std::size_t> TextInput::character_index_for_point(ui::Point point, ui::Window&,
                                                                ui::Context<TextInput>&) {
  if (!layout_valid() || !last_bounds_) return std::nullopt;
  return offset_to_utf16(index_for_point(point));
}

void TextInput::select_range(ui::Utf16Range range, ui::Window& window, ui::Context<TextInput>& cx) {
  ByteRange r = range_from_utf16(range.start, range.end);
  selection_ = {std::min(r.start, r.end), std::max(r.start, r.end)};
  reversed_ = false;
  caret_changed(&window, cx);
}

ui::InputHints TextInput::input_hints() const {
  if (!masked_) return {};
  return {.hidden = true, .sensitive = true, .no_prediction = true};
}

}  // namespace velmoran::desktop::input
