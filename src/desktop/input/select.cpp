/*
 * Lets a selection run across several painted texts and opens the links in them, with all parts
 * working on one shared SelectionState. For each text, selectable assigns a key and records the
 * text, prepaint inserts the hitboxes, and paint registers the mouse handlers, notes where the
 * text lies and draws its highlight. A press sets anchor and head through begin_selection, and a
 * drag moves the head over the noted places. ordered_range turns the two into the range that both
 * painting and copying read.
 */
#include "desktop/input/select.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "desktop/input/text_input.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/app.hpp"
#include "ui/text/wrapped_line.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::input {
namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Links are half-open, so the index at a link's end is outside it. The first link that holds the
// index wins.
std::optional<std::string> link_at(const std::vector<TextLink>& links, std::optional<std::size_t> index) {
  if (!index) return std::nullopt;
  for (const auto& l : links) {
    if (*index >= l.start && *index < l.end) return l.target;
  }
  return std::nullopt;
}

}  // namespace

// paint only ever appends to `painted`, so an island's entries have to be dropped before it is
// painted anew, or drags would also be tested against old places.
void SelectionState::forget_painted(std::uint8_t island) {
  std::erase_if(painted, [island](const PaintedText& p) { return p.key.island == island; });
}

SelectableText selectable(SelectContext& context, ui::StyledText child) {
  // The ordinal counts the texts built in this context, so a text keeps its key between frames
  // only if the texts before it are built in the same order.
  const SelectKey key{context.island, context.row, context.next_ordinal++};
  // Taken before child is moved into the element below.
  std::string text = child.text();
  // Mostly the same text as the frame before: compared, not copied again.
  if (std::string& kept = context.state->texts[key]; kept != text) kept = text;
  return SelectableText(std::move(child), key, std::move(text), context.state);
}

// The anchor is the whole unit first picked, such as a double-clicked word, and stays selected
// wherever the head goes. With a word at 4..7, a head at 2 gives 2..7, at 5 gives 4..7 and at 10
// gives 4..10. An anchor and head at one place select nothing.
std::optional<SelectRange> ordered_range(const SelectionState& state) {
  if (!state.anchor || !state.head) return std::nullopt;
  const SelectPos start = std::min(state.anchor->first, *state.head);
  const SelectPos end = std::max(state.anchor->second, *state.head);
  if (start == end) return std::nullopt;
  return SelectRange{start, end};
}

// Tells whether there was an anchor, even one that selected nothing. The painted places and
// recorded texts stay.
bool clear_selection(SelectionState& state) {
  const bool had = state.anchor.has_value();
  state.anchor.reset();
  state.head.reset();
  state.dragging = false;
  return had;
}

std::size_t index_for_point(const Lines& lines, ui::Point origin, float line_height, ui::Point point) {
  float top = origin.y;
  std::size_t start = 0;
  for (const auto& line : lines) {
    const float bottom = top + line->height(line_height);
    if (bottom > point.y) {
      return start + line->closest_index_for_position({std::max(0.f, point.x - origin.x), point.y - top}, line_height);
    }
    top = bottom;
    start += line->text().size() + 1;
  }
  // Below the last line the answer is the end of the text. `start` has by then counted a line feed
  // after every line, the last included, so one is taken off: "ab\ncd" sums to 6 and gives 5.
  // Without lines it is 0.
  return start == 0 ? 0 : start - 1;
}

// Unlike index_for_point it does not snap to the nearest place: a point above or below the lines,
// or one for which the line reports no index, gives none. Links are looked up with it, so a click
// that hits no text opens nothing.
std::optional<std::size_t> exact_index_for_point(const Lines& lines, ui::Point origin, float line_height,
                                                 ui::Point point) {
  float top = origin.y;
  std::size_t start = 0;
  for (const auto& line : lines) {
    const float bottom = top + line->height(line_height);
    if (point.y >= top && point.y < bottom) {
      auto i = line->index_for_position({point.x - origin.x, point.y - top}, line_height);
      if (!i) return std::nullopt;
      return start + *i;
    }
    top = bottom;
    start += line->text().size() + 1;
  }
  return std::nullopt;
}

void begin_selection(SelectionState& state, SelectKey key, std::string_view text, std::size_t index, int click_count,
                     bool shift, std::optional<std::string> link_under) {
  // A shift-click in the anchor's island keeps the anchor and only moves the head. In another
  // island, or with no anchor yet, it starts a new selection like a plain click.
  if (!shift || !state.anchor || state.anchor->first.key.island != key.island) {
    ByteRange unit{index, index};
    if (click_count == 2) unit = word_range_at(text, index);
    // Three clicks or more take the whole text, line feeds included, not just the line clicked.
    if (click_count >= 3) unit = {0, text.size()};
    state.anchor = {SelectPos{key, unit.start}, SelectPos{key, unit.end}};
  }
  state.head = SelectPos{key, index};
  state.dragging = true;
  // Only a plain single click can open a link. Any other press clears a link left pending, so a
  // double click on a link selects the word without opening it.
  state.pending_link = click_count == 1 && !shift ? std::move(link_under) : std::nullopt;
}

bool drag_hit_test(SelectionState& state, ui::Point point) {
  if (!state.anchor) return false;
  const std::uint8_t island = state.anchor->first.key.island;
  std::vector<const PaintedText*> candidates;
  for (const auto& p : state.painted) {
    if (p.key.island == island) candidates.push_back(&p);
  }
  if (candidates.empty()) return false;
  // Texts may have been painted in another order than their keys; the walk below needs them in key
  // order to stop at the right one.
  std::ranges::stable_sort(candidates, {}, [](const PaintedText* p) { return p->key; });
  // The fallback for a point below every text is the end of the last one. For texts at y 0..20 and
  // 30..50, y 25 gives the start of the second and y 60 its end.
  SelectPos target{candidates.back()->key, candidates.back()->length};
  for (const PaintedText* c : candidates) {
    if (point.y < c->bounds.top()) {
      target = {c->key, 0};
      break;
    }
    if (point.y <= c->bounds.bottom()) {
      target = {c->key, index_for_point(c->lines, c->origin, c->line_height, point)};
      break;
    }
  }
  // An unmoved head reports no change, which spares update_drag a redraw.
  if (state.head && *state.head == target) return false;
  state.head = target;
  return true;
}

void update_drag(SelectionState& state, ui::Point point, const DragHooks& hooks) {
  if (state.anchor && hooks.viewport) {
    const std::uint8_t island = state.anchor->first.key.island;
    if (auto viewport = hooks.viewport(island)) {
      // How far the pointer is outside the viewport, negative above and positive below: 30 px
      // under the bottom gives 30. The scroll grows with it, and inside the viewport nothing
      // scrolls.
      float dy = 0;
      if (point.y < viewport->top()) dy = point.y - viewport->top();
      if (point.y > viewport->bottom()) dy = point.y - viewport->bottom();
      if (dy != 0 && hooks.scroll_by) hooks.scroll_by(island, kAutoScrollFactor * dy);
    }
  }
  if (drag_hit_test(state, point) && hooks.redraw) {
    hooks.redraw(state.anchor ? std::optional(state.anchor->first.key.island) : std::nullopt);
  }
}

std::string join_selected(const std::map<SelectKey, std::string>& texts, const SelectRange& range) {
  std::string out;
  bool first = true;
  // The map is ordered by key, so the walk meets the texts in selection order. Those between the
  // ends are taken whole: from offset 1 of "abc" over "def" to offset 2 of "ghi" gives
  // "bc\ndef\ngh".
  for (auto it = texts.lower_bound(range.start.key); it != texts.end() && it->first <= range.end.key; ++it) {
    const std::string& t = it->second;
    std::size_t from = it->first == range.start.key ? range.start.offset : 0;
    const std::size_t to = it->first == range.end.key ? range.end.offset : t.size();
    std::string_view piece;
    // The text may differ from the one the offsets were taken in. If the end now lies past it, or
    // a cut would split a character, the piece stays empty but its line feed is still added.
    if (to <= t.size()) {
      from = std::min(from, to);
      const auto boundary = [&](std::size_t i) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so a cut in front of one would
        // split it.
        return i == t.size() || (static_cast<unsigned char>(t[i]) & 0xC0) != 0x80;
      };
      if (boundary(from) && boundary(to)) piece = std::string_view(t).substr(from, to - from);
    }
    if (!first) out += '\n';
    out += piece;
    first = false;
  }
  return out;
}

std::string selected_text(SelectionState& state,
                          const std::function<void(const SelectKey& start, const SelectKey& end)>& render_rows) {
  const auto range = ordered_range(state);
  if (!range) return {};
  // Texts recorded earlier may be out of date or lack rows not built lately. The map is emptied
  // and filled again as render_rows builds the selected rows through selectable; without
  // render_rows the result is empty.
  state.texts.clear();
  if (render_rows) render_rows(range->start.key, range->end.key);
  return join_selected(state.texts, *range);
}

bool looks_like_url(std::string_view text) {
  const std::size_t colon = text.find(':');
  // A scheme needs at least two characters, so a drive path such as C:\x is not taken for a URL.
  if (colon == std::string_view::npos || colon < 2) return false;
  const std::string_view scheme = text.substr(0, colon);
  if (!ascii_letter(scheme[0])) return false;
  for (char c : scheme.substr(1)) {
    if (!ascii_letter(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view rest = text.substr(colon + 1);
  // Tells a file position from a URL: if nothing but numbers follow the first colon, it is none.
  // "main.cpp:12:5" gives false, while "localhost:80/x" gives true because "80/x" is not all
  // digits.
  while (true) {
    const std::size_t next = rest.find(':');
    const std::string_view piece = rest.substr(0, next);
    if (piece.empty() || !std::ranges::all_of(piece, ascii_digit)) return true;
    if (next == std::string_view::npos) return false;
    rest = rest.substr(next + 1);
  }
}

// Only web and mail schemes go straight to the system, in any letter case, so "HTTPS:" counts too.
// File paths and other schemes, such as "file:", get the menu and are not opened at once.
LinkOpen link_open(std::string_view target) {
  if (target.starts_with("velmoran://")) return LinkOpen::AppLink;
  if (!looks_like_url(target)) return LinkOpen::Menu;
  const std::string scheme = text::ascii_lower(target.substr(0, target.find(':')));
  if (scheme == "http" || scheme == "https" || scheme == "mailto") return LinkOpen::System;
  return LinkOpen::Menu;
}

// Plays one step of a drag without a pointer, from the start of the transcript text with the
// lowest key to a point `fraction` down the viewport. In a view 600 high, 0.5 is 300 below its
// top; a fraction outside 0 to 1 also sets off the automatic scrolling. The selection remains
// afterwards, though dragging is off.
void select_bench_step(SelectionState& state, ui::Bounds viewport, float fraction, const DragHooks& hooks) {
  const PaintedText* first = nullptr;
  for (const auto& p : state.painted) {
    if (p.key.island == kTranscriptIsland && (!first || p.key < first->key)) first = &p;
  }
  if (!first) {
    if (hooks.redraw) hooks.redraw(std::nullopt);
    return;
  }
  const SelectPos at{first->key, 0};
  state.anchor = {at, at};
  state.head = at;
  state.dragging = true;
  update_drag(state, {viewport.left() + 0.5f * viewport.size.width, viewport.top() + fraction * viewport.size.height},
              hooks);
  state.dragging = false;
}

// ---- the element ----

ui::LayoutId SelectableText::request_layout(ui::Window& window, ui::App& app) {
  return child_.request_layout(window, app);
}

void SelectableText::prepaint(ui::Bounds bounds, ui::Window& window, ui::App& app) {
  // A label of its own, so assistive technology finds each text where it lies.
  ui::AccessRecord record;
  record.access.role = ui::AccessRole::Label;
  record.bounds = bounds;
  window.with_access(std::move(record), [&] { child_.prepaint(bounds, window, app); });
  hitbox_ = window.insert_hitbox(bounds, false);
  link_hitboxes_.clear();
  for (const auto& link : links_) {
    for (const auto& s : row_segments(child_.lines(), bounds.origin, child_.line_height(), link.start, link.end)) {
      // An empty row inside a link has a segment without width and gets no hitbox. A link that
      // wraps over two rows gets one for each.
      if (s.left < s.right) {
        link_hitboxes_.push_back(
            window.insert_hitbox({{s.left, s.top}, {s.right - s.left, child_.line_height()}}, false));
      }
    }
  }
}

void SelectableText::paint(ui::Bounds bounds, ui::Window& window, ui::App&) {
  window.set_cursor_style(ui::CursorStyle::IBeam, hitbox_);
  for (auto id : link_hitboxes_) window.set_cursor_style(ui::CursorStyle::PointingHand, id);
  const Lines lines = child_.lines();
  const float line_height = child_.line_height();
  const ui::Point origin = bounds.origin;
  // Captures copies, because the handlers below run after paint has returned. The lines are shared
  // pointers, so the copies keep them alive.
  const auto hit = [=](ui::Point p) { return exact_index_for_point(lines, origin, line_height, p); };
  if (!links_.empty()) {
    window.on_mouse_event<ui::MouseUp>([state = state_, links = links_, hit, hitbox = hitbox_](
                                           const ui::MouseUp& e, ui::DispatchPhase phase, ui::Window& w, ui::App&) {
      if (phase != ui::DispatchPhase::Bubble || e.button != ui::MouseButton::Left || !w.is_hovered(hitbox)) return;
      // Taken out whether or not it is followed, so that a later release can't open it again.
      auto pending = std::exchange(state->pending_link, std::nullopt);
      if (!pending) return;
      const auto under = link_at(links, hit(e.position));
      // The release must be over a link with the pressed one's target and nothing may be selected,
      // so dragging across a link selects its text and does not open it.
      if (!under || *under != *pending || ordered_range(*state)) return;
      switch (link_open(*under)) {
        case LinkOpen::AppLink: w.dispatch_action(OpenAppLink{*under}); break;
        case LinkOpen::Menu: w.dispatch_action(LinkMenu{*under, e.position}); break;
        case LinkOpen::System: w.app().open_url(*under); break;
      }
    });
    window.on_mouse_event<ui::MouseDown>([links = links_, hit, hitbox = hitbox_](
                                             const ui::MouseDown& e, ui::DispatchPhase phase, ui::Window& w, ui::App&) {
      if (phase != ui::DispatchPhase::Bubble || e.button != ui::MouseButton::Right || !w.is_hovered(hitbox)) return;
      if (auto under = link_at(links, hit(e.position))) {
        w.dispatch_action(LinkMenu{*under, e.position});
        w.refresh();
      }
    });
  }
  window.on_mouse_event<ui::MouseDown>([state = state_, key = key_, text = text_, links = links_, lines, origin,
                                        line_height, hit, hitbox = hitbox_](const ui::MouseDown& e,
                                                                            ui::DispatchPhase phase, ui::Window& w,
                                                                            ui::App&) {
    if (phase != ui::DispatchPhase::Bubble || e.button != ui::MouseButton::Left || !w.is_hovered(hitbox)) return;
    const std::size_t i = index_for_point(lines, origin, line_height, e.position);
    // The selection starts at the nearest index, even beside the text, while the link needs an
    // exact hit.
    begin_selection(*state, key, *text, i, e.click_count, e.modifiers.shift, link_at(links, hit(e.position)));
    w.refresh();
  });
  // What drag_hit_test works on: until the next paint, drags are measured against these places.
  state_->painted.push_back({key_, lines, origin, line_height, bounds, text_->size()});
  // The highlight lies above the text's backgrounds (inline code) and below its glyphs.
  child_.paint_backgrounds(bounds, window);
  if (const auto range = ordered_range(*state_); range && range->start.key <= key_ && key_ <= range->end.key) {
    // Only the texts at the two ends are cut; one in between is highlighted whole.
    const std::size_t from = range->start.key == key_ ? range->start.offset : 0;
    const std::size_t to = range->end.key == key_ ? range->end.offset : text_->size();
    // Leaves out a text the range merely touches, such as one whose very end is where the
    // selection starts.
    if (from < to) {
      paint_selection_shape(row_segments(lines, origin, line_height, from, to), line_height,
                            widgets::current_theme().selection, window);
    }
  }
  child_.paint_glyphs(bounds, window);
}

}  // namespace velmoran::desktop::input
