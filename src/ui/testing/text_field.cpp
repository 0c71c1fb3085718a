/*
 * A minimal editable text view that also answers an input method. Text, selection and marked
 * (composing) range are kept in byte offsets, while the input method speaks UTF-16, so its ranges
 * are converted on the way in and out. Edits pick their range with resolve, splice with replace,
 * then set the selection and mark before changed announces the result. Painting stores the lines,
 * bounds and text it drew, and the questions about positions are answered from that copy, or with
 * nothing once the text has moved on.
 */
#include "ui/testing/text_field.hpp"

#include <algorithm>

#include "ui/canvas.hpp"
#include "ui/div.hpp"
#include "ui/input_handler.hpp"
#include "ui/text/line_layout_cache.hpp"
#include "ui/text/utf16.hpp"
#include "ui/text/wrapped_line.hpp"
#include "ui/window.hpp"

namespace velmoran::ui::testing {

namespace {

using Lines = std::vector<std::shared_ptr<const text::WrappedLine>>;

// A byte offset's caret, from the top-left of lines laid out one below the other.
std::optional<Point> position_in(const Lines& lines, float line_height, std::size_t offset) {
  float top = 0;
  std::size_t start = 0;
  for (const auto& line : lines) {
    // An offset at a line's end belongs to that line. In "ab\ncd", offset 2 is the end of the
    // first line and 3 the start of the second, because the step to the next line also skips the
    // line feed.
    if (offset <= start + line->text().size()) {
      const text::Point p = line->position_for_index(offset - start, line_height);
      return Point{p.x, top + p.y};
    }
    top += line->height(line_height);
    start += line->text().size() + 1;
  }
  return std::nullopt;
}

struct Layout {
  Lines lines;
  float line_height = 0;
};

}  // namespace

AnyElement TextField::render(Window& window, Context<TextField>& cx) {
  Entity<TextField> self = cx.entity();
  const bool caret = focus_.is_focused(window) && selection_.first == selection_.second;
  // Layout and paint each hold a copy of the text from this render, so the lines and the text
  // later stored as painted_ agree even if the field is edited in between.
  auto layout = [content = text_](Bounds bounds, Window& w, App&) {
    const TextStyle& style = w.text_style();
    const text::TextRun run = style.to_run(content.size());
    return Layout{w.line_layout_cache().wrap_text(content, std::span(&run, 1), bounds.size.width),
                  style.resolved_line_height()};
  };
  auto paint = [self, content = text_, caret_at = selection_.second, caret, focus = focus_](
                   Bounds bounds, Layout& laid, Window& w, App& app) {
    // Registered again with each paint, so the handler carries the bounds of the frame on screen.
    w.handle_input(focus, std::make_shared<ElementInputHandler<TextField>>(self, bounds, w, app));
    float top = bounds.top();
    for (const auto& line : laid.lines) {
      w.paint_line(*line, {bounds.left(), top}, laid.line_height);
      top += line->height(laid.line_height);
    }
    if (caret) {
      if (auto at = position_in(laid.lines, laid.line_height, caret_at))
        w.paint_quad({{bounds.origin + *at, {2, laid.line_height}}, {}, Fill{kBlack}});
    }
    // Keeps the geometry for later position queries. It does not notify, since nothing to be drawn
    // has changed.
    app.update(self, [&](TextField& f, Context<TextField>&) {
      f.lines_ = laid.lines;
      f.painted_ = content;
      f.bounds_ = bounds;
      f.line_height_ = laid.line_height;
    });
  };
  return div()
      .id("field")
      .access({.role = AccessRole::TextInput})
      .key_context("Field")
      .track_focus(focus_)
      .cursor(CursorStyle::IBeam)
      .size_full()
      .on_action<SelectAll>([weak = cx.weak_entity()](const SelectAll&, Window& w, App& app) {
        (void)app.update(weak, [&](TextField& f, Context<TextField>& c) {
          f.selection_ = {0, f.text_.size()};
          f.changed(false, w, c);
        });
      })
      .child(canvas(std::move(layout), std::move(paint)).size_full());
}

// An explicit range wins, then the composing text, then the selection. The pair is not put in
// order: a reversed range comes back reversed, and callers deal with that themselves.
std::pair<std::size_t, std::size_t> TextField::resolve(std::optional<Utf16Range> range) const {
  if (range) return {text::byte_offset_from_utf16(text_, range->start), text::byte_offset_from_utf16(text_, range->end)};
  if (marked_) return *marked_;
  return selection_;
}

void TextField::replace(std::pair<std::size_t, std::size_t> bytes, std::string_view with) {
  auto [start, end] = bytes;
  // A reversed range becomes an insertion at its start: {5, 2} is treated as {5, 5} and removes
  // nothing.
  end = std::max(start, end);
  text_ = text_.substr(0, start) + std::string(with) + text_.substr(end);
}

// Call this last, once text, selection and mark are final, because the callback reads the field.
// The callback runs for selection changes too; text_changed only tells the input method which kind
// it was.
void TextField::changed(bool text_changed, Window& window, Context<TextField>& cx) {
  cx.notify();
  window.notify_input_method(text_changed);
  if (on_change_) on_change_(*this);
}

std::optional<Utf16Selection> TextField::selected_text_range(Window&, Context<TextField>&) {
  // The two units differ outside ASCII: in "aé" the end is byte 3 but UTF-16 offset 2.
  return Utf16Selection{{text::utf16_offset(text_, selection_.first), text::utf16_offset(text_, selection_.second)}};
}

std::optional<Utf16Range> TextField::marked_text_range(Window&, Context<TextField>&) {
  if (!marked_) return std::nullopt;
  return Utf16Range{text::utf16_offset(text_, marked_->first), text::utf16_offset(text_, marked_->second)};
}

std::optional<std::string> TextField::text_for_range(Utf16Range range, std::optional<Utf16Range>& adjusted, Window&,
                                                     Context<TextField>&) {
  const auto [start, end] = resolve(range);
  // Converted back from the bytes, so the caller learns which range the returned text was taken
  // from.
  adjusted = Utf16Range{text::utf16_offset(text_, start), text::utf16_offset(text_, end)};
  return text_.substr(start, std::max(start, end) - start);
}

void TextField::replace_text_in_range(std::optional<Utf16Range> range, std::string_view with, Window& window,
                                      Context<TextField>& cx) {
  // Taken before the edit, while text_ and marked_ still describe the old state. With "hello",
  // bytes 1 to 3 marked and no range given, inserting "XY" gives "hXYlo" with the caret at 3.
  const std::size_t start = resolve(range).first;
  replace(resolve(range), with);
  selection_ = {start + with.size(), start + with.size()};
  marked_.reset();
  changed(true, window, cx);
}

void TextField::replace_and_mark_text_in_range(std::optional<Utf16Range> range, std::string_view with,
                                               std::optional<Utf16Range> selected, Window& window,
                                               Context<TextField>& cx) {
  const std::size_t start = resolve(range).first;
  replace(resolve(range), with);
  marked_.reset();
  // Empty text ends the composition, so a marked range set here is never empty.
  if (!with.empty()) marked_ = std::pair{start, start + with.size()};
  if (selected) {
    // Relative to the new text, in UTF-16.
    const std::size_t base = text::utf16_offset(text_, start), length = text::utf16_length(with);
    selection_ = {text::byte_offset_from_utf16(text_, base + std::min(selected->start, length)),
                  text::byte_offset_from_utf16(text_, base + std::min(selected->end, length))};
  } else {
    selection_ = {start + with.size(), start + with.size()};
  }
  changed(true, window, cx);
}

void TextField::unmark_text(Window& window, Context<TextField>& cx) {
  // The composed text stays in the field as ordinary text; only the mark goes.
  marked_.reset();
  changed(true, window, cx);
}

void TextField::select_range(Utf16Range range, Window& window, Context<TextField>& cx) {
  const auto [start, end] = resolve(range);
  // Put in order here because resolve does not do it; render draws its caret at the second offset
  // when both are equal.
  selection_ = {std::min(start, end), std::max(start, end)};
  changed(false, window, cx);
}

std::optional<Point> TextField::position_for(std::size_t offset) const {
  if (painted_ != text_) return std::nullopt;  // laid out for another text
  return position_in(lines_, line_height_, offset);
}

std::optional<Bounds> TextField::bounds_for_range(Utf16Range range, Bounds element, Window&, Context<TextField>&) {
  const auto [start, end] = resolve(range);
  const auto a = position_for(start), b = position_for(end);
  if (!a || !b) return std::nullopt;
  // Runs from the top of the start caret to the bottom of the end caret. On one row, carets at x
  // 10 and 40 with a line height of 20 give a box 30 wide and 20 high.
  return Bounds{element.origin + *a, {b->x - a->x, b->y + line_height_ - a->y}};
}

std::optional<std::size_t> TextField::character_index_for_point(Point point, Window&, Context<TextField>&) {
  if (painted_ != text_) return std::nullopt;
  const Point local = point - bounds_.origin;
  // A point above the text maps to its start, and one below the last line falls through the loop
  // to its end.
  if (local.y < 0) return 0;
  float top = 0;
  std::size_t start = 0;
  for (const auto& line : lines_) {
    const float height = line->height(line_height_);
    if (local.y < top + height) {
      // A point left of the text counts as x 0, and y is made relative to this line, which may
      // itself be wrapped into several rows.
      const std::size_t at = line->closest_index_for_position({std::max(0.f, local.x), local.y - top}, line_height_);
      return text::utf16_offset(text_, start + at);
    }
    top += height;
    start += line->text().size() + 1;
  }
  return text::utf16_length(text_);
}

}  // namespace velmoran::ui::testing
