// The root's parts of the open thread's pane: the breadcrumbs, the header
// and the composer it draws with (thread_pane_view.cpp), and the composer's
// input as the editor of the message it edits in its row.

#include "base/text.hpp"
#include "desktop/app/root_handlers.hpp"
#include "desktop/lists/breadcrumbs.hpp"
#include "desktop/thread/thread_parts.hpp"
#include "desktop/app/thread_root.hpp"
#include "desktop/app/velmoran.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/div.hpp"

namespace velmoran::desktop::app {
namespace {

using ui::div;
using ui::rems;
using widgets::spx;

// The edited message's row: the composer's own input, its images, and
// Cancel and Send.
ui::AnyElement inline_editor(const ui::Entity<input::TextInput>& input, bool can_send, ui::WeakEntity<Velmoran> root,
                             ui::Rgba bubble) {
  const widgets::Theme theme = widgets::current_theme();
  // Holds the shape Cancel and Send share; their colours and click handlers are chained on below.
  // flex_shrink_0 keeps a button's width when the row gets narrow.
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
  // The empty flex_1 child takes up the spare width and so pushes the buttons to the right edge.
  bar.flex_row().items_center().gap(rems(0.25f)).padding_x(rems(0.5f)).pb(rems(0.5f)).child(div().flex_1());
  bar.child(button("edit-cancel", "Cancel", "Cancel")
                .text_color(theme.fg_1)
                .hover([hover = theme.hover, fg = theme.fg](ui::Style& st) {
                  st.background = ui::Fill{hover};
                  st.text.color = fg;
                })
                .on_click(on_root(root, [](Velmoran& m, ui::Window& w, ui::Context<Velmoran>& c) {
                  // The result of cancel_edit decides whether the composer takes the focus; on
                  // false this handler leaves the focus alone.
                  if (composer_pane_of(m).cancel_edit(m, &w, c)) composer_pane_of(m).focus(&w);
                })));
  bar.child(button("edit-send", "Send edit", "Send")
                .bg(can_send ? theme.accent : theme.hover)
                .text_color(can_send ? theme.fg : theme.fg_2)
                .on_click(on_root(root, [can_send](Velmoran& m, ui::Window& w, ui::Context<Velmoran>& c) {
                  // can_send is the value from the render that built this button, and a click
                  // while it is false does nothing, though the button is still drawn.
                  if (can_send) composer_pane_of(m).send(m, false, &w, c);
                })));
  // The side margins of -16 widen the box past the row's column and the input's padding of 16
  // takes that back, so, the border aside, the edited text starts where the column does.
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

// Gathers the parts the thread's own renderer is handed from outside: the crumbs, the header and
// the composer go into ThreadPaneParts, which thread_ then draws with the pane. With no thread
// open the result is an empty full-size column.
ui::AnyElement ThreadRoot::render_pane(Velmoran& v, ui::Window& window, RootCx& cx) {
  ThreadPane* p = pane(v);
  if (!p) return ui::AnyElement(div().size_full().flex_col());
  const HostEntry* host = v.shared_.find_host(p->host);
  const protocol::ThreadSummary* summary = host ? host->threads.find(p->thread_id) : nullptr;
  // A thread its host does not list still gets a trail: Done, not pinned, titled Untitled. A set
  // summary implies a set host, which is why the parent lookup below reads host unchecked.
  Breadcrumbs trail{.status = summary ? thread_status(*summary, host) : widgets::ThreadStatus::Done,
                    .pinned = summary && summary->pinned,
                    .title = summary && summary->name ? *summary->name : "Untitled"};
  if (const auto* parent = summary && summary->parent_id ? host->threads.find(*summary->parent_id) : nullptr) {
    trail.parent = ParentCrumb{p->host, parent->id, parent->name.value_or("Untitled"), thread_status(*parent, host)};
  }
  if (summary && summary->project_id) {
    if (const ProjectGroup* g = v.lists_.groups(v.shared_.hosts).holding(p->host, *summary->project_id)) {
      trail.project = ProjectCrumb{g->key, g->name};
    }
  }
  ThreadPaneParts parts{.crumbs = render_breadcrumbs(trail, v.lists_.hooks()), .panel_visible = SidePanelRoot::visible(v)};
  // The header is built only while the side panel is hidden; panel_visible tells the renderer
  // which case it has.
  if (!parts.panel_visible) parts.header = render_header(v);
  parts.composer = v.composer_.render(v, window, cx);
  return v.thread_.render_pane(*p, v.shared_, std::move(parts), cx.app());
}

ui::AnyElement ThreadRoot::render_row(Velmoran& v, std::size_t index, ui::Window&, RootCx& cx) {
  ThreadPane* p = pane(v);
  if (!p) return ui::AnyElement(div());
  const ComposerPane& composer = v.composer_;
  // Sending an edit needs text that is not blank, a model, a thread that is not running and a
  // connected host. The lambda captures locals by reference, so it must not be kept past this
  // call.
  const auto editor = [&](bool running, bool host_connected, ui::Rgba bubble) {
    const bool can_send = !text::is_blank(cx.app().read(*composer.input()).text()) && composer.models().model() &&
                          !running && host_connected;
    return inline_editor(*composer.input(), can_send, cx.weak_entity(), bubble);
  };
  return v.thread_.render_transcript_row(*p, index, v.shared_, v.input_.selection(), editor, cx.app());
}

// The run comes from selected_run, so it can be the live one; without an open thread or a selected
// run the result is an empty element.
ui::AnyElement ThreadRoot::render_step_log(Velmoran& v) {
  ThreadPane* p = pane(v);
  const std::optional<RunView> selected = selected_run(v);
  if (!p || !selected) return ui::AnyElement(div());
  return v.thread_.render_step_log(*p, *selected, v.input_.selection(), v.shared_.now_ms());
}

}  // namespace velmoran::desktop::app
