// The ruler over the left edge of the open thread's body: its canvas, which
// lays the marks out and paints them every frame, the hover card, and the
// pointer: hover a mark or a count zone, click to jump, drag to scrub, hold
// beyond the track to run on.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "desktop/thread/open_thread.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/anchored.hpp"
#include "ui/canvas.hpp"

namespace velmoran::desktop::thread {
namespace {

using ui::div;
using ui::rems;
using widgets::spx;
using Hooks = std::shared_ptr<const OpenThreadHooks>;


// What the hover card shows. A mark's card has a title and perhaps a body, a count zone's card has
// a body alone. One of the two must be set, because ruler_hover_card takes the body as the label
// when there is no title. ry counts from the top of the ruler's bounds, not from the window's.
struct RulerCard {
  std::optional<std::pair<std::string, ui::Rgba>> title;
  std::optional<std::string> body;
  float ry = 0;
};

// A running scrub wins over the hover, so the card stays with the pressed mark wherever the
// pointer is. Returns nothing when the target has no place on the ruler to hang a card from.
std::optional<RulerCard> hover_card_for(const RulerState& st, const TranscriptModel& model, const widgets::Theme& theme) {
  const RulerTarget target = st.press.active ? RulerTarget{RulerTarget::Mark, st.press.mark} : st.hover;
  if (target.kind == RulerTarget::Earlier || target.kind == RulerTarget::Later) {
    const bool earlier = target.kind == RulerTarget::Earlier;
    const CountZone& zone = earlier ? st.earlier : st.later;
    const std::size_t count = earlier ? st.earlier_count : st.later_count;
    // The hover dates from an earlier pointer event, so the zone it names may have been hidden or
    // emptied since.
    if (!zone.visible || count == 0) return std::nullopt;
    return RulerCard{std::nullopt, zone_card_text(count, earlier), (zone.top + zone.bottom) / 2};
  }
  // The stored index can be older than the marks, which render_ruler refreshes just before calling
  // this, so it is checked against the present size.
  if (target.kind != RulerTarget::Mark || target.mark >= st.marks.size()) return std::nullopt;
  const auto laid = std::ranges::find(st.laid_out, target.mark, &LaidMark::mark);
  if (laid == st.laid_out.end()) return std::nullopt;
  const RulerMark& m = st.marks[target.mark];
  // Indexed by the numeric value of MarkKind: the order must follow the enum, and a new kind needs
  // an entry here or the index runs past the array.
  static constexpr std::string_view kLabels[] = {"you", "reply", "context compacted"};
  std::string title = std::string(m.pinned ? "pinned · " : "") + std::string(kLabels[static_cast<int>(m.kind)]);
  RulerCard card{std::pair{std::move(title), m.pinned ? theme.warn : theme.fg_2}, std::nullopt, laid->y};
  std::string body;
  // m.row indexes the rows directly, so the marks must have been built from this same model, as
  // render_ruler does. A row that is neither a user message nor a reply leaves the body empty and
  // the card shows its title alone.
  if (const auto* user = std::get_if<row::UserMessage>(&model.rows[m.row])) {
    body = ruler_card_body(split_image_references(user->text).body);
  } else if (const auto* reply = std::get_if<row::Reply>(&model.rows[m.row])) {
    body = ruler_card_body(reply->text);
  }
  if (!body.empty()) card.body = std::move(body);
  return card;
}

// Paints what st.laid_out holds, so layout_ruler has to run first in the same paint. The laid y
// values are relative to b.top().
void paint_marks(const RulerState& st, ui::Bounds b, ui::Window& window) {
  const widgets::Theme theme = widgets::current_theme();
  const float s = widgets::ui_scale(), d = st.scale_factor;
  // Rounds to whole device pixels so edges stay sharp: at a scale factor of 1.5, 10.2 becomes
  // 15.3, then 15, then 10. A factor of zero or less falls back to whole units instead of dividing
  // by it.
  const auto snap = [d](float v) { return d > 0 ? std::round(v * d) / d : std::round(v); };
  const float x0 = snap(b.left() + 8 * s), f = st.fade;
  // Same precedence as in hover_card_for, so the emphasised mark is the one the card describes.
  // Left empty, it compares unequal to every index and no mark is emphasised.
  std::optional<std::size_t> highlighted;
  if (st.press.active) highlighted = st.press.mark;
  else if (st.hover.kind == RulerTarget::Mark) highlighted = st.hover.mark;
  for (const auto& laid : st.laid_out) {
    const RulerMark& m = st.marks[laid.mark];
    const auto [appear, in_view] = mark_progress(st, laid.mark);
    ui::Rgba colour = m.pinned ? theme.warn : m.kind == MarkKind::UserMessage ? theme.accent_ink : theme.fg_1;
    float thickness = 2 * s;
    if (highlighted == laid.mark) {
      colour = theme.fg;
      thickness = 3 * s;
    } else {
      float v = in_view;
      // A pinned mark keeps full strength anywhere on the track, even with its row out of view,
      // and fades over the distance f beyond either end. With f = 20 and a mark 10 above
      // track_top, fade is 10.01 / 20, about 0.5.
      if (m.pinned) {
        const float fade = std::max(0.0f, std::min({1.0f, (laid.y - (st.track_top - f) + 0.01f) / f,
                                                   ((st.track_bottom + f) - laid.y + 0.01f) / f}));
        v = std::max(v, fade);
      }
      // A mark out of view keeps 0.4 of its alpha and one in view all of it, times the alpha from
      // the layout. An opaque 255 at v = 0 and laid.alpha = 1 becomes 102. The clamp keeps the
      // product within the range of the 8-bit cast.
      const float k = std::clamp((0.4f + 0.6f * v) * laid.alpha, 0.0f, 1.0f);
      colour.a = static_cast<std::uint8_t>(std::round(colour.a * k));
    }
    // Marks in view are drawn stronger but shorter: fully appeared, 14 s out of view and 8.4 s in
    // view.
    const float length = 14 * s * appear * (1 - 0.4f * in_view);
    const float top = snap(b.top() + laid.y), height = snap(thickness);
    if (m.kind == MarkKind::Compacted) {
      // Dashes 2 s long start every 4 s, and the last is cut at the mark's end: a length of 8.4 s
      // gives dashes at 0, 4 and 8, the last 0.4 s long. A length of zero paints none, so this
      // branch needs no check of its own.
      for (float o = 0; o < length; o += 4 * s) {
        window.paint_quad({{{x0 + o, top}, {std::min(2 * s, length - o), height}}, {}, ui::Fill{colour}});
      }
    } else if (length > 0) {
      window.paint_quad({{{x0, top}, {length, height}}, {}, ui::Fill{colour}});
    }
  }
}

// A press on a mark jumps at once and may also begin a scrub. A press on a count zone does not
// jump by itself but begins a scrub from the nearest mark on the track. A press on nothing changes
// no state.
void ruler_mouse_down(const std::shared_ptr<RulerState>& state, ui::Point at, const Hooks& hooks, ui::App& app) {
  RulerState& st = *state;
  const float ry = at.y - st.bounds.top();
  const RulerTarget t = ruler_hit_test(st, at);
  if (t.kind == RulerTarget::Mark) {
    // Stacked marks and those beyond the track can be clicked but not dragged. The 0.01 allows for
    // float rounding of a mark lying exactly on an end of the track.
    const auto on_track = std::ranges::any_of(st.laid_out, [&](const LaidMark& m) {
      return m.mark == t.mark && !m.stacked && m.y >= st.track_top - 0.01f && m.y <= st.track_bottom + 0.01f;
    });
    st.press = {on_track, t.mark, ry};
    if (t.mark < st.marks.size()) {
      const std::size_t row = st.marks[t.mark].row;
      hooks->jump_to_row(row, app);
    }
  } else if (t.kind != RulerTarget::Nothing) {
    // When no track mark is found, the 0 is a filler: the press stays inactive, and hover_card_for
    // and paint_marks read press.mark just while it is active.
    const auto m = nearest_track_mark(st, ry);
    st.press = {m.has_value(), m.value_or(0), ry};
    hooks->redraw(app);
  }
}

// During a scrub the window's listeners follow the pointer, so the hover is left alone here.
// Otherwise a redraw is asked for when the target changes, not on every move.
void ruler_mouse_move(RulerState& st, ui::Point at, const Hooks& hooks, ui::App& app) {
  if (st.press.active) return;
  if (const RulerTarget t = ruler_hit_test(st, at); !(t == st.hover)) {
    st.hover = t;
    hooks->redraw(app);
  }
}

// Leaving the ruler in the middle of a scrub must not clear the hover; ruler_window_mouse_up works
// it out again at the release.
void ruler_hover_end(RulerState& st, bool hovered, const Hooks& hooks, ui::App& app) {
  if (hovered || st.press.active) return;
  st.hover = {};
  hooks->redraw(app);
}

// Outside the ruler too, while a scrub runs. A release the window never saw
// ends it here, keeping the last scrubbed mark's card.
void ruler_window_mouse_move(RulerState& st, const ui::MouseMove& e, ui::Window& window) {
  // The move does not jump. It stores the height and asks for a paint, in which layout_ruler may
  // report a row to jump to. The value can be negative or exceed the ruler's height, since moves
  // outside arrive here too.
  st.press.y = e.position.y - st.bounds.top();
  if (e.pressed != ui::MouseButton::Left) {
    st.press.active = false;
    st.hover = {RulerTarget::Mark, st.press.mark};
  }
  window.refresh();
}

// Hover changes were ignored during the scrub, so the target is tested afresh at the point of
// release, which may lie outside the ruler.
void ruler_window_mouse_up(RulerState& st, ui::Point at, const Hooks& hooks, ui::App& app) {
  st.press.active = false;
  st.hover = ruler_hit_test(st, at);
  hooks->redraw(app);
}

// Beside the ruler's right edge, 12 s above the mark's top, kept inside the window.
ui::AnyElement ruler_hover_card(float x, float y, float ry, const RulerCard& card, const widgets::Theme& theme) {
  const float s = widgets::ui_scale();
  ui::Div box;
  box.id("ruler-card")
      .flex_col()
      .gap(rems(0.125f))
      .max_w(spx(320))
      .padding_y(rems(0.375f))
      .padding_x(rems(0.625f))
      .rounded(widgets::rem_px(0.375f))
      .bg(theme.popup)
      .border(1)
      .border_color(theme.line)
      .shadow(widgets::shadow_medium())
      .text_size(spx(12))
      .line_height(spx(17))
      .access({.role = ui::AccessRole::ToolTip, .label = card.title ? card.title->first : *card.body});
  if (card.title) box.child(div().text_size(spx(11)).text_color(card.title->second).child(card.title->first));
  if (card.body) {
    box.child(div().access({.role = ui::AccessRole::Label, .label = *card.body}).text_color(theme.fg).child(*card.body));
  }
  const ui::Point at{x + kRulerWidth * s, y + ry - 12 * s};
  // The wrapper is absolute and has no size, so the card takes no room in the ruler's layout.
  return ui::AnyElement(div().absolute().top(ui::px(0)).left(ui::px(0)).w(ui::px(0)).h(ui::px(0)).child(
      ui::deferred(ui::anchored().position(at).margin(8 * s).child(std::move(box))).priority(2)));
}

}  // namespace

// Brings the row to the top right away, then leaves settle_pending_scroll to centre it over the
// following frames. A newer jump replaces one still pending. Returns false when there is no list
// to scroll.
bool OpenThread::jump_to_row(ThreadPane& p, std::size_t row) {
  if (!p.transcript_list) return false;
  p.transcript_list->scroll_to({row, 0});
  p.pending_scroll = PendingScroll{row, 10};
  return true;
}

// Returns true while the jump is still pending and another call is needed. The pending jump is
// taken out first, so every early return ends it, and it is put back only at the end with one try
// less.
bool OpenThread::settle_pending_scroll(ThreadPane& p, std::optional<ui::Bounds> viewport) {
  const auto pending = std::exchange(p.pending_scroll, std::nullopt);
  if (!pending || !p.transcript_list) return false;
  // Rows above may still be measured for the first time, moving this one:
  // it is placed again on each of the frames left until it stays put.
  if (const auto item = p.transcript_list->bounds_for_item(pending->row); item && viewport) {
    // Centres the row: 200 high in a viewport of 600, it should start 200 below the viewport's
    // top. A row taller than the viewport would give a negative offset, so it is aligned to the
    // top instead and its beginning stays visible.
    const float wanted = viewport->top() + std::max(0.f, (viewport->size.height - item->size.height) / 2);
    const float off = item->top() - wanted;
    // Within one pixel counts as settled. Otherwise the row is moved and checked again on the next
    // call, and a row without bounds yet uses up a try as well.
    if (std::abs(off) <= 1) return false;
    p.transcript_list->scroll_by(off);
  }
  if (pending->tries <= 0) return false;
  p.pending_scroll = PendingScroll{pending->row, pending->tries - 1};
  return true;
}

// Refreshes the marks now, but the ruler's bounds are recorded when the canvas paints, so the
// hover card built at the end is placed by the bounds of an earlier paint.
ui::AnyElement OpenThread::render_ruler(const ThreadPane& pane) const {
  const ThreadPane* p = &pane;
  const widgets::Theme theme = widgets::current_theme();
  const std::shared_ptr<RulerState> state = p->ruler;
  update_ruler_marks(*state, p->transcript, p->pinned);
  const std::shared_ptr<ui::ListState> list = p->transcript_list;
  // The handlers below capture state, list and hooks by value. That copies the shared pointers, so
  // they stay alive after this call without the handlers reaching back into the pane.
  const Hooks& hooks = hooks_;

  ui::Div ruler;
  ruler.id("ruler").absolute().top(ui::px(0)).left(ui::px(0)).w(spx(kRulerWidth)).h(ui::relative(1));
  if (!state->marks.empty()) ruler.cursor_pointer();
  ruler
      .on_mouse_down(ui::MouseButton::Left,
                     [state, hooks](const ui::MouseDown& e, ui::Window& w, ui::App& app) {
                       // The focus stays where it was: the ruler takes no keys.
                       w.prevent_default();
                       ruler_mouse_down(state, e.position, hooks, app);
                     })
      .on_mouse_move([state, hooks](const ui::MouseMove& e, ui::Window&, ui::App& app) {
        ruler_mouse_move(*state, e.position, hooks, app);
      })
      .on_hover([state, hooks](bool hovered, ui::Window&, ui::App& app) { ruler_hover_end(*state, hovered, hooks, app); });

  // The first callback registers the hitbox, and its result is handed to the second, which tests
  // the hover against it.
  ruler.child(
      ui::canvas([](ui::Bounds bounds, ui::Window& w, ui::App&) { return w.insert_hitbox(bounds, false); },
                 [state, list, hooks](ui::Bounds bounds, ui::HitboxId& hitbox, ui::Window& w,
                                                     ui::App& app) {
                   RulerState& st = *state;
                   st.bounds = bounds;
                   st.scale_factor = w.scale_factor();
                   const ui::TimePoint now = app.now();
                   // The first paint has no predecessor and counts as zero time passed.
                   const auto since = st.last_paint ? now - *st.last_paint : ui::Duration{};
                   st.last_paint = now;
                   // The time step is capped at 1/30 s. Painting stops once the ruler has settled,
                   // so after a pause of 2 s an animation still advances by 0.033 s instead of
                   // leaping to its end.
                   RulerFrame frame{bounds.size.height, widgets::ui_scale(), st.scale_factor,
                                    std::min(std::chrono::duration<float>(since).count(), 1.0f / 30),
                                    !w.animations_enabled()};
                   frame.hovered = w.is_hovered(hitbox);
                   // The rows on screen: at least half shown, or 40 px of them.
                   if (list) {
                     const auto viewport = w.element_bounds("transcript");
                     const std::size_t start = list->logical_scroll_top().item_ix;
                     // last_row is exclusive, so this starts as an empty range at the scroll top
                     // and stays so if no row shows enough of itself.
                     frame.first_row = frame.last_row = start;
                     std::optional<std::size_t> first;
                     for (std::size_t i = start; viewport; ++i) {
                       const auto item = list->bounds_for_item(i);
                       if (!item || item->top() >= viewport->bottom()) break;
                       const float shown = std::min(item->bottom(), viewport->bottom()) -
                                           std::max(item->top(), viewport->top());
                       // At scale 1, a row 30 high needs 15 shown, while one 600 high needs 40
                       // rather than 300.
                       if (shown >= std::min(item->size.height / 2, 40 * frame.scale)) {
                         if (!first) first = i;
                         frame.last_row = i + 1;
                       }
                     }
                     if (first) frame.first_row = *first;
                   }
                   const RulerPaint painted = layout_ruler(st, st.marks, st.anchors, frame);
                   paint_marks(st, bounds, w);
                   if (painted.jump_to) {
                     // Deferred so that the list is not scrolled in the middle of this paint. The
                     // row is copied because painted is gone by then.
                     app.defer([hooks, row = *painted.jump_to](ui::App& a) { hooks->jump_to_row(row, a); });
                   }
                   if (!painted.settled) w.request_animation_frame();
                   // The listeners below are on the window, so the scrub goes on outside the
                   // ruler. They are added during a paint and just while a press is active.
                   if (!st.press.active) return;
                   w.on_mouse_event<ui::MouseMove>([state](const ui::MouseMove& e, ui::DispatchPhase phase,
                                                          ui::Window& win, ui::App&) {
                     // The press may have ended since the paint that added this listener.
                     if (phase != ui::DispatchPhase::Bubble || !state->press.active) return;
                     ruler_window_mouse_move(*state, e, win);
                   });
                   w.on_mouse_event<ui::MouseUp>([state, hooks](const ui::MouseUp& e, ui::DispatchPhase phase,
                                                               ui::Window&, ui::App& a) {
                     if (phase != ui::DispatchPhase::Bubble || e.button != ui::MouseButton::Left ||
                         !state->press.active) {
                       return;
                     }
                     ruler_window_mouse_up(*state, e.position, hooks, a);
                   });
                 })
          .size_full());

  if (auto card = hover_card_for(*state, p->transcript, theme)) {
    ruler.child(ruler_hover_card(state->bounds.left(), state->bounds.top(), card->ry, *card, theme));
  }
  return ui::AnyElement(std::move(ruler));
}

}  // namespace velmoran::desktop::thread
