// The open thread's pane drawn: its title bar, the transcript list with its
// jump control and ruler, the dock with the ask panel and the composer, and
// the composer's input as the editor of the message it edits. The rows are
// the open thread model's (transcript_view.cpp).

#include "base/text.hpp"
#include "desktop/app/caption.hpp"
#include "desktop/app/root_handlers.hpp"
#include "desktop/app/breadcrumbs.hpp"
#include "desktop/app/thread_parts.hpp"
#include "desktop/app/thread_root.hpp"
#include "desktop/app/velmoran.hpp"
#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/animation.hpp"
#include "ui/div.hpp"

namespace velmoran::desktop::app {
namespace {

using ui::div;
using ui::rems;
using widgets::spx;

constexpr float kJumpHeight = 22;
constexpr float kJumpGap = 8;
constexpr auto kJumpFadeIn = std::chrono::milliseconds(150);

// The edited message's row: the composer's own input, its images, and
// Cancel and Send.
ui::AnyElement inline_editor(const ui::Entity<input::TextInput>& input, bool can_send, ui::WeakEntity<Velmoran> root,
                             ui::Rgba bubble) {
  const widgets::Theme theme = widgets::current_theme();
  const auto button = [&](const char* id, std::string label, std::string text) {
    ui::Div b;
    b.id(id)
        .access({.role = ui::AccessRole::Button, .label = std::move(label)})
        .h(spx(24))
        .padding_x(rems(0.5f))
        .flex_row()
        .items_center()
        .rounded(widgets::rem_px(0.375f))
        .cursor_pointer()
        .flex_shrink_0()
        .child(std::move(text));
    return b;
  };
  ui::Div bar;
  bar.flex_row().items_center().gap(rems(0.25f)).padding_x(rems(0.5f)).pb(rems(0.5f)).child(div().flex_1());
  bar.child(button("edit-cancel", "Cancel", "Cancel")
                .text_color(theme.fg_1)
                .hover([hover = theme.hover, fg = theme.fg](ui::Style& st) {
                  st.background = ui::Fill{hover};
                  st.text.color = fg;
                })
                .on_click(on_root(root, [](Velmoran& m, ui::Window& w, ui::Context<Velmoran>& c) {
                  if (composer_pane_of(m).cancel_edit(m, &w, c)) composer_pane_of(m).focus(&w);
                })));
  bar.child(button("edit-send", "Send edit", "Send")
                .bg(can_send ? theme.accent : theme.hover)
                .text_color(can_send ? theme.fg : theme.fg_2)
                .on_click(on_root(root, [can_send](Velmoran& m, ui::Window& w, ui::Context<Velmoran>& c) {
                  if (can_send) composer_pane_of(m).send(m, false, &w, c);
                })));
  return div()
      .id("edit-box")
      .mx(spx(-16))
      .mt(rems(1))
      .mb(rems(0.75f))
      .flex_col()
      .rounded(widgets::rem_px(0.5f))
      .bg(bubble)
      .border(1)
      .border_color(theme.accent)
      .child(div().padding_x(spx(16)).pt(rems(0.75f)).pb(rems(0.5f)).text_size(spx(14)).line_height(spx(22)).child(
          ui::AnyView(input)))
      .child(std::move(bar));
}

}  // namespace

ui::AnyElement ThreadRoot::render_pane(Velmoran& v, ui::Window& window, RootCx& cx) {
  ThreadPane* p = pane(v);
  ui::Div column;
  column.size_full().flex_col();
  if (!p) return ui::AnyElement(std::move(column));
  const widgets::Theme theme = widgets::current_theme();
  ui::ListState& list = *p->transcript_list;
  if (list.is_following_end()) p->new_output = false;

  const HostEntry* host = v.shared_.find_host(p->host);
  const protocol::ThreadSummary* summary = host ? host->threads.find(p->thread_id) : nullptr;
  const std::string title = summary && summary->name ? *summary->name : "Untitled";
  const widgets::ThreadStatus status = summary ? thread_status(*summary, host) : widgets::ThreadStatus::Done;

  Breadcrumbs trail{.status = status, .pinned = summary && summary->pinned, .title = title};
  if (const auto* parent = summary && summary->parent_id ? host->threads.find(*summary->parent_id) : nullptr) {
    trail.parent = ParentCrumb{p->host, parent->id, parent->name.value_or("Untitled"), thread_status(*parent, host)};
  }
  if (summary && summary->project_id) {
    if (const ProjectGroup* g = v.lists_.groups(v.shared_.hosts).holding(p->host, *summary->project_id)) {
      trail.project = ProjectCrumb{g->key, g->name};
    }
  }
  ui::Div crumbs;
  crumbs.flex_row().items_center().min_w(ui::px(0)).gap(rems(0.5f)).child(
      div().id("thread-title").min_w(ui::px(0)).child(render_breadcrumbs(trail, v.lists_.hooks())));
  if (summary && summary->workspace) {
    const ui::Rgba ink = summary->workspace_missing ? theme.warn : theme.fg_1;
    crumbs.child(div()
                     .ml(rems(0.5f))
                     .flex_row()
                     .items_center()
                     .gap(rems(0.25f))
                     .flex_shrink_0()
                     .text_size(spx(12))
                     .font_family(v.shared_.settings.fonts.code)
                     .text_color(ink)
                     .child(widgets::render_icon("git-branch", summary->workspace_missing ? theme.warn : theme.fg_2))
                     .child(std::string(last_path_component(*summary->workspace))));
  }
  ui::Div title_bar;
  title_bar.flex_row().items_center().justify_between().flex_shrink_0().h(spx(40)).pl(rems(1)).child(std::move(crumbs));
  // Without the side panel the header sits here, at the window's right edge.
  if (SidePanelRoot::visible(v)) {
    title_bar.pr(rems(1));
  } else {
    title_bar.pr(spx(kCaptionReserve));
    if (auto header = render_header(v)) title_bar.child(std::move(*header));
  }

  ui::Div dock;
  dock.relative_position().w_full().flex_col().items_center().padding_x(rems(1.5f)).pt(rems(0.5f)).pb(
      rems(1.25f));
  if (!list.is_following_end()) {
    const std::string label = p->new_output ? "New output" : "Latest";
    const ui::Rgba ink = p->new_output ? theme.accent_ink : theme.fg_1;
    // Fades in each time it shows: the animation's state goes while it is not drawn.
    auto pill = ui::animated("jump-latest-in", ui::Animation{kJumpFadeIn}, [label, ink, theme,
                                                                         root = cx.weak_entity()](float progress) {
      ui::Div control;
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
          .opacity(progress)
          .occlude_but_the_wheel()
          .child(widgets::render_icon("arrow-down", ink))
          .child(label)
          .on_click([root](const ui::MouseUp&, ui::Window&, ui::App& app) {
            (void)app.update(root, [](Velmoran& v, ui::Context<Velmoran>& c) {
              if (ThreadPane* open = pane(v)) OpenThread::jump_to_latest(*open);
              c.notify();
            });
          });
      return ui::AnyElement(widgets::hover_bg(std::move(control), theme.hover));
    });
    const float inset = p->bottom_inset > 0 ? p->bottom_inset : 0;
    dock.child(div()
                   .absolute()
                   .top(ui::px(-(widgets::scaled(kJumpGap) + inset)))
                   .left(ui::px(0))
                   .right(ui::px(0))
                   .h(ui::px(0))
                   .flex_col()
                   .items_center()
                   .justify_end()
                   .child(std::move(pill)));
  }
  if (summary && summary->workspace && summary->workspace_missing) {
    // Either way out is asked of the thread's host; the banner stays until its summary changes.
    const auto way_out = [&](const char* id, const char* icon, const char* label, auto request) {
      ui::Div button = widgets::icon_label_button(id, icon, label);
      button.on_click(on_root(cx.weak_entity(), [host = p->host, request](Velmoran& v, ui::Window&,
                                                                         ui::Context<Velmoran>& c) {
        v.shared().send_to_host(host, request(v.shared().next_request_id()));
        v.shared().close_menu(c);
        c.notify();
      }));
      return button;
    };
    dock.child(div()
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
                              .child(div().text_color(theme.fg).child(
                                  "The thread's workspace was removed outside velmoran."))
                              .child(div()
                                         .text_size(spx(11))
                                         .text_color(theme.fg_1)
                                         .font_family(v.shared_.settings.fonts.code)
                                         .truncate()
                                         .child(*summary->workspace)))
                   .child(way_out("ws-recreate", "git-branch", "Recreate",
                                  [id = p->thread_id](std::uint64_t request) -> protocol::ClientMessage {
                                    return protocol::request::MoveToWorkspace{request, id, std::nullopt};
                                  }))
                   .child(way_out("ws-back", "archive-restore", "Back to project",
                                  [id = p->thread_id](std::uint64_t request) -> protocol::ClientMessage {
                                    return protocol::request::RemoveWorkspace{request, id, false};
                                  })));
  }

  if (!p->asks.empty()) dock.child(div().w_full().flex_col().items_center().mb(rems(0.5f)).child(
      v.thread_.asks().render_panel(p->asks.front(), p->asks.size() - 1, cx.app())));
  dock.child(v.composer_.render(v, window, cx));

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
                            .child(v.thread_.render_ruler(*p));
  return ui::AnyElement(std::move(column.child(std::move(title_bar)).child(std::move(body))));
}

ui::AnyElement ThreadRoot::render_row(Velmoran& v, std::size_t index, ui::Window&, RootCx& cx) {
  ThreadPane* p = pane(v);
  if (!p) return ui::AnyElement(div());
  const ComposerPane& composer = v.composer_;
  const auto editor = [&](bool running, bool host_connected, ui::Rgba bubble) {
    const bool can_send = !text::is_blank(cx.app().read(*composer.input()).text()) && composer.models().model() &&
                          !running && host_connected;
    return inline_editor(*composer.input(), can_send, cx.weak_entity(), bubble);
  };
  return v.thread_.render_transcript_row(*p, index, v.shared_, v.input_.selection(), editor, cx.app());
}

ui::AnyElement ThreadRoot::render_step_log(Velmoran& v) {
  ThreadPane* p = pane(v);
  const std::optional<RunView> selected = selected_run(v);
  if (!p || !selected) return ui::AnyElement(div());
  return v.thread_.render_step_log(*p, *selected, v.input_.selection(), v.shared_.now_ms());
}

}  // namespace velmoran::desktop::app
