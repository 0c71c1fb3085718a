// The side panel's agent screen: `screen` events and replies, the request
// made at the start of every window frame, the preview at the top of the
// panel, the enlarged view over the window and the agent's pointer.

#include <cmath>

#include "desktop/thread/side_panel.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/motion.hpp"
#include "desktop/widgets/scale.hpp"
#include "ui/animation.hpp"
#include "ui/img.hpp"

namespace velmoran::desktop::thread {

using shell::HostEntry;
using shell::SharedState;

namespace {

using ui::div;
using ui::rems;
using widgets::spx;

// The halo's animation is 600 ms longer than the glide's, which leaves it time to play after the
// pointer has settled.
constexpr auto kGlide = std::chrono::milliseconds(350), kHalo = std::chrono::milliseconds(950);

// Shifts the 20-unit icon left by 4 and up by 3, so the point (4, 3) inside the icon lands on the
// anchor it hangs from. Another icon drawn with its tip elsewhere would need other offsets.
ui::AnyElement pointer_icon(std::string_view icon, ui::Rgba colour) {
  return ui::AnyElement(div().absolute().left(spx(-4)).top(spx(-3)).w(spx(20)).h(spx(20)).child(
      widgets::render_icon(icon, colour).size(spx(20))));
}

// The agent's pointer over a frame: it glides from its last place and a
// halo ripples once it has arrived.
std::optional<ui::AnyElement> render_agent_pointer(const ScreenPreview& preview, std::string_view halo_id,
                                            std::string_view pointer_id) {
  if (!preview.cursor) return std::nullopt;
  const auto [x1, y1] = *preview.cursor;
  // Without a previous place the start equals the end, so the pointer appears where it is instead
  // of gliding in from a corner.
  const auto [x0, y0] = preview.previous_cursor.value_or(*preview.cursor);
  const widgets::Theme theme = widgets::current_theme();
  // The move count goes into both animation ids: a redraw of the same move keeps its ids, while
  // the next counted move gets new ones and so plays from the start.
  const std::string n = std::to_string(preview.cursor_moves);
  ui::Rgba halo_fill = theme.accent_ink;
  // A mask, not an assignment: an opaque accent (0xFF) comes out at 0x40, about a quarter, and the
  // border keeps the full colour.
  halo_fill.a &= 0x40;
  auto halo = ui::animated(ui::ElementId(std::string(halo_id) + "/" + n), ui::Animation::once(kHalo),
                           [theme, halo_fill](float p) {
                             const widgets::MotionStep ring = widgets::click_ripple(p);
                             return ui::AnyElement(div()
                                                       .absolute()
                                                       .left(spx(ring.left))
                                                       .top(spx(ring.top))
                                                       .w(spx(ring.size))
                                                       .h(spx(ring.size))
                                                       .rounded_full()
                                                       .border(2)
                                                       .border_color(theme.accent_ink)
                                                       .bg(halo_fill)
                                                       .opacity(ring.opacity));
                           });
  // The glide's closure below is not mutable, so an element captured by value would be const and
  // could not be moved out. The shared pointer lets the closure hand the halo on.
  auto shared_halo = std::make_shared<ui::AnyElement>(std::move(halo));
  // The progress is eased before it reaches the curve: halfway through the time, p = 0.5 gives 1 -
  // 0.5^5, about 0.97, so nearly all of the way is covered early and the rest is a slow settling.
  return ui::AnyElement(ui::animated(
      ui::ElementId(std::string(pointer_id) + "/" + n), ui::Animation::once(kGlide),
      [x0, y0, x1, y1, theme, shared_halo](float p) {
        // The glide eases out; the curve itself is linear in its progress.
        const ui::Point at = widgets::pointer_glide(1 - std::pow(1 - p, 5.0f), {x0, y0}, {x1, y1});
        ui::Div anchor;
        // The anchor has no size and is placed by fractions of the parent, so the same cursor
        // position fits the small preview and the enlarged picture alike. The parent must
        // therefore have the frame's shape.
        anchor.absolute().left(ui::relative(at.x)).top(ui::relative(at.y)).w(ui::px(0)).h(ui::px(0));
        if (*shared_halo) anchor.child(std::move(*shared_halo));
        // Order matters: the white outline goes in first so that the coloured pointer is painted
        // over it.
        anchor.child(pointer_icon("pointer-outline", ui::Rgba{255, 255, 255, 255}))
            .child(pointer_icon("pointer", theme.accent_ink));
        return ui::AnyElement(std::move(anchor));
      }));
}

ui::Div screen_frame_style(ui::Div element, ui::Rgba fill, ui::Rgba border) {
  element.rounded(widgets::rem_px(0.375f)).border(1).border_color(border).bg(fill).overflow_hidden();
  return element;
}

// A steady clock, since these instants are compared to work out waits; a change of the system time
// must not stretch or cut them.
ScreenInstant screen_now() { return std::chrono::steady_clock::now(); }

}  // namespace

bool SidePanel::on_screen_event(ThreadPane* p, const std::string& host, const std::string& thread_id,
                                const protocol::event::Screen& event) {
  if (!p || p->host != host || p->thread_id != thread_id) return false;
  // An event alone opens the preview, even before the thread's summary says that the screen is on.
  if (!p->screen) p->screen.emplace();
  note_screen_event(*p->screen, event, screen_now());
  return true;
}

bool SidePanel::on_screen_reply(ThreadPane* p, const std::string& host, const protocol::ServerMessage::Screen& reply) {
  if (!p || !p->screen || p->host != host || p->thread_id != reply.thread_id) return false;
  ScreenPreview& preview = *p->screen;
  // A reply counts only while a request is outstanding and only under its id: with request 5
  // waiting, an answer to 4 is dropped and the preview stays as it was.
  if (!preview.requested_at || reply.reply_to != preview.request_id) return false;
  // A frame may come in several chunks. Until the last one is in, nothing is decoded and the
  // picture shown stays.
  auto complete = take_screen_chunk(preview, {reply.frame, reply.total, reply.offset, reply.data}, screen_now());
  if (complete) {
    if (auto decoded = decode_frame_image(complete->text)) {
      // Showing a frame can push an older image out. There is no window here to drop it from, so
      // it is queued for screen_request_step.
      if (auto released = show_screen_frame(preview, complete->frame, std::move(*decoded))) {
        screen_released_.push_back(std::move(released));
      }
    } else {
      reset_screen_transfer(preview);
    }
  }
  return true;
}

std::optional<std::chrono::milliseconds> SidePanel::screen_request_step(ThreadPane* p, SharedState& shared,
                                                                        std::optional<float> main_room,
                                                                        ui::Window& window) {
  // Runs ahead of every early return, so images are handed back even when no thread is open or its
  // host is disconnected.
  for (auto& image : std::exchange(screen_released_, {})) window.drop_image(image);
  if (!p) return std::nullopt;
  const HostEntry* h = shared.find_host(p->host);
  if (!h || !h->connected()) return std::nullopt;
  const auto* summary = h->threads.find_thread_row(p->thread_id);
  const bool screen_on = summary && summary->screen;
  // Must come before the visibility check: in the Auto state an existing preview is itself a
  // reason for the panel to show.
  if (screen_on && !p->screen) p->screen.emplace();
  // A panel hidden by the user or squeezed out by a narrow window shows no frame.
  if (!p->screen || (!visible(p, shared, main_room) && !screen_enlarged_)) return std::nullopt;
  ScreenPreview& preview = *p->screen;
  const auto ask = screen_request_due(preview, screen_on);
  if (!ask) return std::nullopt;
  const ScreenInstant now = screen_now();
  if (auto wait = screen_wait_remaining(preview, now)) {
    // One wake at a time: frames drawn while it is pending return nothing, or each of them would
    // arm another timer.
    if (preview.wake_armed) return std::nullopt;
    preview.wake_armed = true;
    return wait;
  }
  const std::uint64_t id = shared.next_request_id();
  // Asks for the frame from the given offset, so a transfer that came in part can go on from
  // there.
  shared.send_to_host(p->host, protocol::request::GetScreen{id, p->thread_id, ask->frame, ask->offset});
  // on_screen_reply matches against this id and the time set with it; without both the answer
  // would be ignored.
  preview.request_id = id;
  preview.requested_at = now;
  preview.force_request = false;
  return std::nullopt;
}

void SidePanel::stop_screen_preview(ThreadPane* p) {
  // Cleared before the early return, so the enlarged view ends even without a thread or preview.
  screen_enlarged_ = false;
  if (!p || !p->screen) return;
  // Both images must be queued before the reset, which destroys the preview's own references to
  // them.
  if (p->screen->image) screen_released_.push_back(p->screen->image->image);
  if (p->screen->previous_image) screen_released_.push_back(p->screen->previous_image);
  p->screen.reset();
}

std::optional<ui::AnyElement> SidePanel::render_screen_preview(const ThreadPane& open, SharedState& shared,
                                                               const ui::WeakEntity<SidePanel>& self) const {
  const ThreadPane* p = &open;
  if (!p->screen) return std::nullopt;
  const ScreenPreview& preview = *p->screen;
  const widgets::Theme theme = widgets::current_theme();
  const HostEntry* h = shared.find_host(p->host);
  const auto* summary = h ? h->threads.find_thread_row(p->thread_id) : nullptr;
  const bool screen_on = summary && summary->screen;
  const float scale = widgets::ui_scale();
  // The box keeps the frame's shape inside the panel, at most 320 px high,
  // centred when that leaves it narrower than the panel.
  const float room = std::max(width_ * scale - 2 * widgets::rem_px(0.75f), 0.0f);

  ui::Div section;
  section.flex_col().flex_shrink_0().padding_x(rems(0.75f)).pb(rems(0.25f)).border_b(1).border_color(theme.line_soft);
  if (preview.image) {
    const float ratio = preview.image->width / preview.image->height;
    // At scale 1 with 400 px of room, a 1.6 ratio allows 512 px, so the room wins and the box is
    // 400 by 250. A tall 0.5 ratio gives 160 by 320, centred by the auto margins.
    const float width = std::min(room, 320 * scale * ratio);
    ui::Div inner = screen_frame_style(div(), theme.canvas, theme.line);
    inner.relative_position().size_full().child(ui::img(preview.image->image).size_full());
    // These ids differ from the enlarged view's, as both pointers can be drawn in the same frame.
    if (auto pointer = render_agent_pointer(preview, "screen-ring", "screen-cursor")) inner.child(std::move(*pointer));
    section.child(div()
                      .id("screen")
                      .access({.role = ui::AccessRole::Image, .label = "agent screen"})
                      .relative_position()
                      .w(ui::px(width))
                      .h(ui::px(width / ratio))
                      .mx(ui::auto_length())
                      .flex_shrink_0()
                      .cursor_pointer()
                      .child(std::move(inner))
                      .on_click([self](const ui::MouseUp&, ui::Window& w, ui::App& app) {
                        SidePanel::ask(self, panel_ask::EnlargeScreen{true, &w}, app);
                      }));
  } else {
    // Until the first frame arrives an empty box of 1.6 to 1 holds the place.
    section.child(screen_frame_style(div(), theme.canvas, theme.line).w(ui::px(room)).h(ui::px(room / 1.6f)).flex_shrink_0());
  }
  // A screen that is off takes precedence over the desktop warning for the dot, though the "your
  // desktop" label still shows.
  const ui::Rgba dot = !screen_on ? theme.fg_2 : preview.desktop ? theme.warn : theme.working;
  ui::Div status;
  status.flex_row().items_center().gap(rems(0.375f)).h(spx(22)).mt(rems(0.25f)).text_size(spx(12)).text_color(theme.fg_1)
      .child(div().w(spx(6)).h(spx(6)).flex_shrink_0().rounded_full().bg(dot));
  if (preview.desktop) status.child(div().flex_shrink_0().text_color(theme.warn).child("your desktop"));
  // The zero minimum width lets a long action shrink and be cut off, while the labels around it
  // keep their size.
  status.child(div().flex_1().min_w(ui::px(0)).truncate().child(preview.action.value_or("Using the screen")));
  if (screen_catching_up(preview, screen_on, screen_now())) {
    status.child(div().flex_shrink_0().text_color(theme.fg_2).child("catching up…"));
  }
  section.child(std::move(status));
  return ui::AnyElement(std::move(section));
}

std::optional<ui::AnyElement> SidePanel::render_enlarged_screen(const ThreadPane* p, ui::Window& window,
                                                                const ui::WeakEntity<SidePanel>& self) const {
  // The enlarged flag may be set before a frame exists; nothing is drawn then, but the flag stays
  // and screen_request_step goes on asking.
  if (!screen_enlarged_ || !p || !p->screen || !p->screen->image) return std::nullopt;
  const ScreenPreview& preview = *p->screen;
  const auto size = window.viewport_size();
  const auto [w, h] = enlarged_screen_size(preview.image->width, preview.image->height, size.width, size.height);
  ui::Div picture;
  picture.size_full().rounded(widgets::rem_px(0.375f)).overflow_hidden().relative_position().child(
      ui::img(preview.image->image).object_fit(ui::ObjectFit::Contain).size_full());
  if (auto pointer = render_agent_pointer(preview, "preview-ring", "preview-cursor")) picture.child(std::move(*pointer));
  // The backdrop covers the window and carries the click handler itself, so a click beside the
  // picture closes the view just as one on it does.
  return ui::AnyElement(div()
                            .id("screen-preview")
                            .access({.role = ui::AccessRole::Image, .label = "agent screen enlarged"})
                            .absolute()
                            .inset(ui::px(0))
                            .flex_col()
                            .items_center()
                            .justify_center()
                            .bg(ui::Rgba{0, 0, 0, 0xD0})
                            .occlude()
                            .cursor_pointer()
                            .child(div().relative_position().w(ui::px(w)).h(ui::px(h)).child(std::move(picture)))
                            .on_click([self](const ui::MouseUp&, ui::Window& win, ui::App& app) {
                              SidePanel::ask(self, panel_ask::EnlargeScreen{false, &win}, app);
                            }));
}

}  // namespace velmoran::desktop::thread
