// The open thread's pane drawn: its title bar, the transcript list with its
// jump control and ruler, and the dock with the ask panel, the removed
// workspace's banner and the composer. The rows are transcript_view.cpp's.

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/text.hpp"
#include "desktop/shell/caption.hpp"
#include "desktop/shell/labels.hpp"
#include "desktop/thread/open_thread.hpp"
#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/animation.hpp"
#include "ui/canvas.hpp"
#include "ui/div.hpp"

namespace velmoran::desktop::thread {

using shell::HostEntry;
using shell::SharedState;
using shell::last_path_component;
using shell::kCaptionReserve;

namespace {

using ui::div;
using ui::rems;
using widgets::spx;

constexpr float kJumpHeight = 22;
constexpr float kJumpGap = 8;
constexpr auto kJumpFadeIn = std::chrono::milliseconds(150);

// "Latest", or "New output" when rows came while the list was scrolled up.
// Drawn with the jump control: when the list went back to following its
// end during this frame, the next frame no longer shows the control.
ui::AnyElement catch_up_redraw(std::shared_ptr<ui::ListState> list) {
  return ui::AnyElement(ui::canvas([](ui::Bounds, ui::Window&, ui::App&) { return 0; },
                                   [list = std::move(list)](ui::Bounds, int&, ui::Window& w, ui::App&) {
                                     if (list->is_following_end()) w.request_animation_frame();
                                   })
                            .absolute()
                            .w(ui::px(0))
                            .h(ui::px(0)));
}

ui::AnyElement jump_control(const ThreadPane& p, std::shared_ptr<const OpenThreadHooks> hooks) {
  const widgets::Theme theme = widgets::current_theme();
  const std::string label = p.new_output ? "New output" : "Latest";
  const ui::Rgba ink = p.new_output ? theme.accent_ink : theme.fg_1;
  // Fades in each time it shows: the animation's state goes while it is not drawn.
  auto pill = ui::animated("jump-latest-in", ui::Animation{kJumpFadeIn}, [label, ink, theme,
                                                                       hooks = std::move(hooks)](float progress) {
    ui::Div control = div();
    control.id("jump-latest")
        .access({.role = ui::AccessRole::Button, .label = label})
        .relative_position()
        .h(spx(kJumpHeight))
        .flex_shrink_0()
        .flex_row()
        .items_center()
        .gap(rems(0.25f))
        .pl(rems(0.375f))
        .pr(rems(0.5f))
        .rounded(9999)
        .cursor_pointer()
        .bg(theme.raised)
        .border(1)
        .border_color(theme.line)
        .text_size(spx(11))
        .text_color(ink)
        .shadow(widgets::shadow_medium())
        .opacity(progress)
        .occlude_but_the_wheel()
        .child(widgets::render_icon("arrow-down", ink).size(spx(12)))
        .child(label)
        .on_click([hooks](const ui::MouseUp&, ui::Window&, ui::App& app) { hooks->jump_to_latest(app); });
    return ui::AnyElement(widgets::hover_bg(std::move(control), theme.hover));
  });
  const float inset = p.bottom_inset > 0 ? p.bottom_inset : 0;
  return div()
      .absolute()
      .top(ui::px(-(widgets::scaled(kJumpGap) + inset)))
      .left(ui::px(0))
      .right(ui::px(0))
      .h(ui::px(0))
      .flex_col()
      .items_center()
      .justify_end()
      .child(std::move(pill))
      .child(catch_up_redraw(p.transcript_list));
}

// Grows upward from the dock's top, over the transcript's end; its height
// becomes the room the transcript keeps below its last row.
template <class Fill>
ui::AnyElement floating_stack(const ThreadPane& p, std::shared_ptr<const OpenThreadHooks> hooks, Fill fill) {
  ui::Div stack;
  stack.absolute()
      .top(ui::px(0))
      .left(ui::px(0))
      .right(ui::px(0))
      .h(ui::px(0))
      .padding_x(rems(1.5f))
      .flex_col()
      .items_center()
      .justify_end();
  fill(stack);
  stack.on_children_prepainted([hooks = std::move(hooks), inset = p.bottom_inset](const std::vector<ui::Bounds>& placed,
                                                                                 ui::Window&, ui::App& app) {
    float height = 0;
    if (!placed.empty()) {
      float top = placed.front().top(), bottom = placed.front().bottom();
      for (const auto& b : placed) {
        top = std::min(top, b.top());
        bottom = std::max(bottom, b.bottom());
      }
      height = bottom - top;
    }
    // After the frame: the pane is not changed while it is being painted.
    if (height != inset) app.defer([hooks, height](ui::App& a) { hooks->floating_stack_measured(height, a); });
  });
  return ui::AnyElement(std::move(stack));
}

// The workspace directory's own name after the crumbs, in `warn` once it is gone.
ui::AnyElement workspace_label(const std::string& workspace, bool missing, const std::string& code_font) {
  const widgets::Theme theme = widgets::current_theme();
  return div()
      .ml(rems(0.5f))
      .flex_row()
      .items_center()
      .gap(rems(0.25f))
      .flex_shrink_0()
      .font_weight(400)
      .text_size(spx(12))
      .font_family(code_font)
      .text_color(missing ? theme.warn : theme.fg_1)
      .child(widgets::render_icon("git-branch", missing ? theme.warn : theme.fg_2).size(spx(12)))
      .child(std::string(last_path_component(workspace)));
}

// The thread's workspace is gone from disk: either way out is asked of the
// thread's host, and the banner stays until its summary changes.
ui::AnyElement removed_workspace_banner(const ThreadPane& p, const std::string& workspace, const std::string& code_font,
                                 const std::shared_ptr<const OpenThreadHooks>& hooks) {
  const widgets::Theme theme = widgets::current_theme();
  const auto way_out = [&](const char* id, const char* icon, const char* label, OpenThreadHooks::Request request) {
    ui::Div button = widgets::icon_label_button(id, icon, label);
    button.on_click([hooks, host = p.host, request = std::move(request)](const ui::MouseUp&, ui::Window&,
                                                                         ui::App& app) {
      hooks->ask_host(host, request, app);
    });
    return button;
  };
  return div()
      .w_full()
      .max_w(spx(760))
      .mb(rems(0.5f))
      .padding_x(rems(0.75f))
      .padding_y(rems(0.5f))
      .flex_row()
      .items_center()
      .gap(rems(0.5f))
      .rounded(widgets::rem_px(0.375f))
      .bg(theme.raised)
      .border(1)
      .border_color(theme.warn)
      .text_size(spx(12))
      .child(widgets::render_icon("triangle-alert", theme.warn))
      .child(div()
                 .flex_1()
                 .min_w(ui::px(0))
                 .flex_col()
                 .child(div().text_color(theme.fg).child("The thread's workspace was removed outside velmoran."))
                 .child(div().text_size(spx(11)).text_color(theme.fg_1).font_family(code_font).truncate().child(
                     workspace)))
      .child(way_out("ws-recreate", "git-branch", "Recreate",
                     [id = p.thread_id](std::uint64_t request) -> protocol::ClientMessage {
                       return protocol::request::MoveToWorkspace{request, id, std::nullopt};
                     }))
      .child(way_out("ws-back", "archive-restore", "Back to project",
                     [id = p.thread_id](std::uint64_t request) -> protocol::ClientMessage {
                       return protocol::request::RemoveWorkspace{request, id, false};
                     }));
}

}  // namespace

ui::AnyElement OpenThread::render_pane(ThreadPane& p, const SharedState& shared, ThreadPaneParts parts,
                                       ui::App& app) const {
  ui::ListState& list = *p.transcript_list;
  if (list.is_following_end()) p.new_output = false;

  const HostEntry* host = shared.find_host(p.host);
  const protocol::ThreadSummary* summary = host ? host->threads.find_thread_row(p.thread_id) : nullptr;
  const std::string& code_font = shared.settings.fonts.code;
  // The title keeps room for a few words: where the header's controls leave
  // less (a narrow window, a large text size), they go to a line below it.
  ui::Div crumbs;
  crumbs.flex_row().items_center().flex_grow(1).flex_shrink(1).flex_basis(rems(5)).min_w(ui::px(0)).h(spx(40)).gap(
      rems(0.5f)).child(
      div().id("thread-title").min_w(ui::px(0)).child(std::move(parts.crumbs)));
  if (summary && summary->workspace) crumbs.child(workspace_label(*summary->workspace, summary->workspace_missing, code_font));
  ui::Div title_bar;
  title_bar.flex_row().flex_wrap().items_center().flex_shrink_0().min_h(spx(40)).pl(rems(1)).child(std::move(crumbs));
  // Without the side panel the header sits here, at the window's right edge.
  if (parts.panel_visible) {
    title_bar.pr(rems(1));
  } else {
    title_bar.pr(spx(kCaptionReserve));
    if (parts.header) {
      title_bar.child(div().ml(ui::auto_length()).h(spx(40)).flex_row().items_center().child(std::move(*parts.header)));
    }
  }

  ui::Div dock;
  dock.relative_position().w_full().flex_col().items_center().padding_x(rems(1.5f)).pt(rems(0.5f)).pb(
      rems(1.25f));
  dock.child(floating_stack(p, hooks_, [&](ui::Div& stack) {
    if (!p.asks.empty()) stack.child(asks_.render_ask_panel(p.asks.front(), p.asks.size() - 1, app));
  }));
  if (!list.is_following_end()) dock.child(jump_control(p, hooks_));
  if (summary && summary->workspace && summary->workspace_missing) {
    dock.child(removed_workspace_banner(p, *summary->workspace, code_font, hooks_));
  }
  dock.child(std::move(parts.composer));

  ui::AnyElement transcript = div()
                                  .id("transcript")
                                  .access({.role = ui::AccessRole::List, .label = "Transcript"})
                                  .flex_1()
                                  .w_full()
                                  .min_h(ui::px(0))
                                  .flex_col()
                                  .child(ui::list(list).size_full());
  ui::AnyElement body = div()
                            .relative_position()
                            .flex_1()
                            .min_h(ui::px(0))
                            .w_full()
                            .flex_col()
                            .child(std::move(transcript))
                            .child(std::move(dock))
                            .child(render_ruler(p));
  return div().size_full().flex_col().child(std::move(title_bar)).child(std::move(body));
}

}  // namespace velmoran::desktop::thread
