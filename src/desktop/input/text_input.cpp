/*
 * Carries key actions, pointer events, clipboard operations and input method calls to the model or
 * the geometry. Changes to the text end in text_changed and changes to the selection alone in
 * caret_changed, which pass the news to the geometry, the focused input method and the redraw.
 * Offsets are bytes inside and UTF-16 units at the input method's side, so ranges are converted on
 * the way in and out. Pointer hits and vertical motion are answered from the layout that
 * store_layout kept from the last paint.
 */
#include "desktop/input/text_input.hpp"

#include <algorithm>

#include "ui/text/utf16.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::input {
namespace {

// An input method's range in the model's bytes; none stays none (the marked text, else the selection).
std::optional<ByteRange> bytes_of(const TextModel& model, std::optional<ui::Utf16Range> range) {
  if (!range) return std::nullopt;
  return model.range_from_utf16(range->start, range->end);
}

}  // namespace

TextInput::TextInput(std::string placeholder, bool single_line, ui::FocusHandle focus, bool masked)
    : model_(single_line, masked), placeholder_(std::move(placeholder)), focus_(focus) {}

TextInput TextInput::make(std::string placeholder, bool single_line, ui::Context<TextInput>& cx) {
  return TextInput(std::move(placeholder), single_line, cx.app().focus_handle());
}

TextInput TextInput::new_secret_input(std::string placeholder, ui::Context<TextInput>& cx) {
  return TextInput(std::move(placeholder), true, cx.app().focus_handle(), true);
}

void TextInput::set_masked(bool on, ui::Context<TextInput>& cx) {
  model_.set_masked(on);
  cx.notify();
}

void TextInput::set_placeholder(std::string text, ui::Context<TextInput>& cx) {
  placeholder_ = std::move(text);
  cx.notify();
}

// The revision tells the model which state of its text this layout shows, and is read before the
// layout is moved into the geometry.
void TextInput::store_layout(InputLayout layout, ui::Bounds bounds) {
  model_.mark_laid(layout.revision);
  geometry_.store(std::move(layout), bounds);
}

// Takes the layout as an argument because prepaint calls this before the new frame's layout has
// been stored.
ui::Point TextInput::reveal_caret(const InputLayout& layout, ui::Size visible) {
  return geometry_.reveal_caret(model_, layout, visible);
}

// Owners may change the text without a window at hand, so null is allowed and tells nobody. An
// unfocused input stays silent too, as the input method is talking to another field.
void TextInput::tell_input_method(bool text_changed, ui::Window* window) const {
  if (window && focus_.is_focused(*window)) window->notify_input_method(text_changed);
}

// Call it only once the model holds the new text, since the input method and the subscribers to
// Edited read the text from there.
void TextInput::text_changed(bool edited, ui::Window* window, ui::Context<TextInput>& cx) {
  geometry_.caret_moved();
  tell_input_method(true, window);
  if (edited) cx.emit(Edited{});
  cx.notify();
}

void TextInput::caret_changed(ui::Window* window, ui::Context<TextInput>& cx) {
  geometry_.caret_moved();
  tell_input_method(false, window);
  cx.notify();
}

// ---- whole text ----

void TextInput::set_input_text(std::string text, ui::Window* window, ui::Context<TextInput>& cx) {
  model_.set_text(std::move(text), cx.app().now());
  text_changed(false, window, cx);
}

// Equal text returns early and leaves the selection, the history and the scroll position alone, so
// an owner can push the same value repeatedly.
void TextInput::set_text_if_different(std::string text, ui::Window* window, ui::Context<TextInput>& cx) {
  if (text != model_.text()) set_input_text(std::move(text), window, cx);
}

std::string TextInput::take_text(ui::Window* window, ui::Context<TextInput>& cx) {
  // This has to be a copy: text() refers to the model's own string, which the next call empties.
  std::string out = model_.text();
  set_input_text("", window, cx);
  return out;
}

void TextInput::restore_input_state(InputState state, ui::Window* window, ui::Context<TextInput>& cx) {
  model_.restore(std::move(state));
  text_changed(false, window, cx);
}

void TextInput::remove_text_occurrences(std::string_view needle, ui::Window* window, ui::Context<TextInput>& cx) {
  // An empty needle names no text to delete, so the input is not even redrawn.
  if (needle.empty()) return;
  model_.remove_occurrences(needle, cx.app().now());
  text_changed(false, window, cx);
  caret_changed(window, cx);
}

void TextInput::append_answer(std::string_view inserted, std::size_t caret_in_inserted, ui::Window* window,
                              ui::Context<TextInput>& cx) {
  model_.append_answer(inserted, caret_in_inserted, cx.app().now());
  text_changed(false, window, cx);
  caret_changed(window, cx);
}

// Passing no range leaves the choice to the model: the marked text if there is some, else the
// selection. An empty text therefore deletes, which is what cut uses it for.
void TextInput::insert(std::string_view text, ui::Window* window, ui::Context<TextInput>& cx) {
  model_.replace(std::nullopt, text, cx.app().now());
  text_changed(true, window, cx);
}

// ---- actions ----

void TextInput::erase(Erase to, ui::Window& window, ui::Context<TextInput>& cx) {
  const std::size_t h = model_.head();
  std::size_t p = h;
  switch (to) {
    case Erase::Character: p = model_.previous_boundary(h); break;
    case Erase::CharacterForward: p = model_.next_boundary(h); break;
    case Erase::Word: p = previous_word_start(model_.text(), h); break;
    case Erase::WordForward: p = next_word_end(model_.text(), h); break;
  }
  // False means that nothing was deleted, so neither Edited nor a redraw follows.
  if (model_.erase_to(p, cx.app().now())) text_changed(true, &window, cx);
}

void TextInput::move(const Move& m, ui::Window& window, ui::Context<TextInput>& cx) {
  std::size_t target = 0;
  // Every motion but the vertical one is worked out by the model from the text. Vertical motion
  // depends on where the rows fell, which only the geometry knows.
  if (m.motion != Motion::Vertical) {
    target = model_.motion_target(m.motion, m.extend);
  } else if (model_.single_line() && !m.extend) {
    // One line has no row above or below, so a plain up or down goes to the owner and the caret
    // stays. With extend set, the key falls through to the geometry instead.
    cx.emit(VerticalStep{m.step});
    return;
  } else if (const auto v = geometry_.vertical_offset(model_, m.step)) {
    target = *v;
  } else {
    return;
  }
  model_.move_head(target, m.extend);
  caret_changed(&window, cx);
}

void TextInput::select_all(ui::Window& window, ui::Context<TextInput>& cx) {
  model_.select({0, 0});
  caret_changed(&window, cx);
  model_.select({0, model_.text().size()});
  caret_changed(&window, cx);
}

bool TextInput::copy(ui::Context<TextInput>& cx) {
  const ByteRange s = model_.selected_range();
  // With nothing selected the copy is declined, and the handler in render passes the action on.
  if (s.empty()) return false;
  // A masked input counts the copy as handled but writes nothing, so the secret stays off the
  // clipboard and the key does not travel on.
  if (!model_.masked()) cx.app().write_to_clipboard(std::string_view(model_.text()).substr(s.start, s.end - s.start));
  return true;
}

void TextInput::cut(ui::Window& window, ui::Context<TextInput>& cx) {
  const ByteRange s = model_.selected_range();
  if (s.empty() || model_.masked()) return;
  // The view points into the model's text, so the clipboard must be written before insert changes
  // that text.
  cx.app().write_to_clipboard(std::string_view(model_.text()).substr(s.start, s.end - s.start));
  insert("", &window, cx);
}

void TextInput::paste(ui::Window& window, ui::Context<TextInput>& cx) {
  // Text wins over an image: when the clipboard offers both, only the text goes in. An image is
  // not inserted here but handed to the owner as an event.
  const std::string text = cx.app().read_from_clipboard();
  if (!text.empty()) {
    insert(text, &window, cx);
    return;
  }
  if (auto image = cx.app().read_image_from_clipboard()) cx.emit(PastedImage{std::move(*image)});
}

void TextInput::undo(ui::Window& window, ui::Context<TextInput>& cx) {
  // Undo and redo emit Edited as typing does, because the owner's view of the text is just as
  // outdated. With no step to take, nothing is told.
  if (model_.undo()) text_changed(true, &window, cx);
}

void TextInput::redo(ui::Window& window, ui::Context<TextInput>& cx) {
  if (model_.redo()) text_changed(true, &window, cx);
}

void TextInput::newline(ui::Window& window, ui::Context<TextInput>& cx) {
  if (model_.single_line()) {
    cx.emit(SubmitEvent{SubmitKind::Enter});
    return;
  }
  insert("\n", &window, cx);
}

// ---- the pointer ----

void TextInput::mouse_down(const ui::MouseDown& event, ui::Window& window, ui::Context<TextInput>& cx) {
  // When the geometry has no answer for the point, the press counts as offset 0.
  const std::size_t i = geometry_.index_for_point(model_, event.position).value_or(0);
  // The unit is the range the gesture starts from, and select_from stretches the selection from it
  // to the pointer. Shift uses an empty unit at the existing anchor, a single click an empty one
  // at the press, a double click the word: in "foo bar" a double click at 5 gives {4, 7}. Further
  // clicks take the whole text.
  ByteRange unit;
  if (event.modifiers.shift) {
    unit = {model_.anchor(), model_.anchor()};
  } else if (event.click_count == 1) {
    unit = {i, i};
  } else if (event.click_count == 2 && !model_.masked()) {
    unit = word_range_at(model_.text(), i);
  } else {
    // A masked input's words would tell where its spaces are: it selects all of it.
    unit = {0, model_.text().size()};
  }
  // Kept until end_drag, so that each drag_to measures from the same unit and not from the
  // selection as last stretched.
  drag_ = unit;
  model_.select_from(unit, i);
  caret_changed(&window, cx);
}

void TextInput::drag_to(ui::Point point, ui::Window& window, ui::Context<TextInput>& cx) {
  // Pointer moves also arrive when no press began in this input.
  if (!drag_) return;
  model_.select_from(*drag_, geometry_.index_for_point(model_, point).value_or(0));
  caret_changed(&window, cx);
}

void TextInput::scroll_wheel(const ui::ScrollWheel& event, ui::Context<TextInput>& cx) {
  if (geometry_.scroll_wheel(event)) cx.notify();
}

// ---- the input method ----

std::optional<ui::Utf16Selection> TextInput::selected_text_range(ui::Window&, ui::Context<TextInput>&) {
  // The range runs from low to high, and the separate flag says at which end the head is.
  const ByteRange s = model_.selected_range();
  return ui::Utf16Selection{{model_.offset_to_utf16(s.start), model_.offset_to_utf16(s.end)},
                            model_.selection_reversed()};
}

std::optional<ui::Utf16Range> TextInput::marked_text_range(ui::Window&, ui::Context<TextInput>&) {
  const auto marked = model_.marked_range();
  if (!marked) return std::nullopt;
  return ui::Utf16Range{model_.offset_to_utf16(marked->start), model_.offset_to_utf16(marked->end)};
}

std::optional<std::string> TextInput::text_for_range(ui::Utf16Range range, std::optional<ui::Utf16Range>& adjusted,
                                                     ui::Window&, ui::Context<TextInput>&) {
  ByteRange r = model_.range_from_utf16(range.start, range.end);
  // An end before the start becomes an empty range at the start: {5, 2} turns into {5, 5}. The
  // adjusted range then reports what the returned text covers, which may differ from what was
  // asked.
  r.end = std::max(r.start, r.end);
  adjusted = ui::Utf16Range{model_.offset_to_utf16(r.start), model_.offset_to_utf16(r.end)};
  return model_.text_for_range(r);
}

void TextInput::replace_text_in_range(std::optional<ui::Utf16Range> range, std::string_view text, ui::Window& window,
                                      ui::Context<TextInput>& cx) {
  model_.replace(bytes_of(model_, range), text, cx.app().now());
  text_changed(true, &window, cx);
}

void TextInput::replace_and_mark_text_in_range(std::optional<ui::Utf16Range> range, std::string_view text,
                                               std::optional<ui::Utf16Range> selected, ui::Window& window,
                                               ui::Context<TextInput>& cx) {
  // A secret is never composed: what the input method offers goes in as typed.
  if (model_.masked()) {
    // An empty offer is dropped, since replacing with it would delete the range or the selection.
    if (!text.empty()) replace_text_in_range(range, text, window, cx);
    return;
  }
  std::optional<std::pair<std::size_t, std::size_t>> selected16;
  // Handed on in UTF-16 units: range_from_utf16 measures against the text the model holds now,
  // which compose is about to change.
  if (selected) selected16.emplace(selected->start, selected->end);
  model_.compose(bytes_of(model_, range), text, selected16, cx.app().now());
  // Text still being composed emits no Edited; replace_text_in_range does so when the input method
  // commits.
  text_changed(false, &window, cx);
}

void TextInput::unmark_text(ui::Window& window, ui::Context<TextInput>& cx) {
  model_.unmark();
  tell_input_method(true, &window);
  cx.notify();
}

std::optional<ui::Bounds> TextInput::bounds_for_range(ui::Utf16Range range, ui::Bounds element, ui::Window&,
                                                      ui::Context<TextInput>&) {
  return geometry_.bounds_for_range(model_, model_.range_from_utf16(range.start, range.end), element.origin);
}

std::optional<std::size_t> TextInput::character_index_for_point(ui::Point point, ui::Window&,
                                                                ui::Context<TextInput>&) {
  const auto offset = geometry_.index_for_point(model_, point);
  // Unlike a mouse press, a miss is reported as none and not as offset 0.
  if (!offset) return std::nullopt;
  return model_.offset_to_utf16(*offset);
}

void TextInput::select_range(ui::Utf16Range range, ui::Window& window, ui::Context<TextInput>& cx) {
  const ByteRange r = model_.range_from_utf16(range.start, range.end);
  // The ends are put in order first, so a range given backwards selects the same text.
  model_.select({std::min(r.start, r.end), std::max(r.start, r.end)});
  caret_changed(&window, cx);
}

ui::InputHints TextInput::input_hints() const {
  if (!model_.masked()) return {};
  return {.hidden = true, .sensitive = true, .no_prediction = true};
}

}  // namespace velmoran::desktop::input
