/*
 * Draws one heading row left to right: the parent thread's crumb, the title with its status and
 * pin marks, and the project's crumb. The parent and project crumbs are left out when their
 * optionals are empty, while the title is drawn in each case. Presses change nothing here: they
 * become an OpenThread or ShowPane ask handed to on_ask with the caller's reach. Shrink weights
 * and width caps decide which part is cut when the row is too narrow.
 */
#include "desktop/lists/breadcrumbs.hpp"

#include "desktop/lists/sidebar_parts.hpp"
#include "desktop/widgets/labels.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/theme.hpp"

namespace velmoran::desktop::lists {

namespace pane = thread::pane;

namespace {

using ui::div;
using widgets::spx;

ui::Length rems(float r) { return ui::px(widgets::rem_px(r)); }

// The zero minimum width lets a segment become narrower than its text; without it a long title
// could push its neighbours out of the row.
ui::Div segment() {
  ui::Div s;
  s.flex_row().items_center().gap(rems(0.25f)).min_w(ui::px(0));
  return s;
}

// Opens the thread it names, as it was when the crumb was drawn.
ui::Div crumb_link(ui::ElementId id, std::string host, std::string thread_id, const ListsReach& reach) {
  ui::Div link;
  link.id(std::move(id)).cursor_pointer().on_click(
      on_ask(reach, [host = std::move(host), thread_id = std::move(thread_id)](ui::Window&) {
        return ask::OpenThread{host, thread_id};
      }));
  return link;
}

}  // namespace

ui::AnyElement render_breadcrumbs(const Breadcrumbs& crumbs, const ListsReach& reach) {
  const widgets::Theme theme = widgets::current_theme();
  ui::Div row;
  row.access({.role = ui::AccessRole::Heading, .label = crumbs.title}).flex_row().items_center().gap(rems(0.25f)).min_w(
      ui::px(0)).overflow_hidden();
  if (const auto& parent = crumbs.parent) {
    // The parent is two links to the same thread, so the status glyph keeps its full size while
    // the title beside it is truncated, and a press on either opens it.
    ui::Div glyph = crumb_link("crumb-parent-glyph", parent->host, parent->thread_id, reach);
    glyph.flex_none().child(widgets::thread_status_icon(parent->status));
    ui::Div title = crumb_link("crumb-parent", parent->host, parent->thread_id, reach);
    title.access({.role = ui::AccessRole::Link, .label = parent->title}).min_w(ui::px(0)).truncate().text_color(theme.fg_1).child(
        parent->title);
    row.child(segment()
                  .flex_none()
                  .max_w(ui::relative(1))
                  .child(std::move(glyph))
                  .child(widgets::menu_row_hover(std::move(title)))
                  .child(widgets::render_icon("chevron-right", theme.fg_2).size(spx(12))));
  }
  // The title gives way last: the project's name is cut first, and the
  // marks before the title never draw outside it.
  ui::Div title = segment();
  title.flex_shrink(1).overflow_hidden();
  if (crumbs.status) title.child(div().flex_none().child(widgets::thread_status_icon(*crumbs.status)));
  if (crumbs.pinned) title.child(div().flex_none().child(widgets::render_icon("pin", theme.warn).size(spx(12))));
  title.child(div().min_w(ui::px(0)).access({.role = ui::AccessRole::Label, .label = crumbs.title})
                  .child(widgets::pulsing_label("crumb-title", crumbs.title, crumbs.pulse)));
  row.child(std::move(title));
  if (const auto& project = crumbs.project) {
    // The handler keeps its own copy of the key, since `crumbs` is a reference that need not
    // outlive this call.
    ui::Div name;
    name.id("crumb-project")
        .access({.role = ui::AccessRole::Link, .label = project->name})
        .min_w(ui::px(0))
        .truncate()
        .cursor_pointer()
        .text_color(theme.fg_1)
        .child(project->name)
        .on_click(on_ask(reach, [key = project->key](ui::Window& w) { return ask::ShowPane{pane::Project{key}, &w}; }));
    // With a shrink weight of 4 against the title's 1 and a cap at 0.4 of the row, the project's
    // crumb gives up room well before the title does.
    row.child(segment()
                  .flex_shrink(4)
                  .max_w(ui::relative(0.4f))
                  .overflow_hidden()
                  .child(div().flex_none().child(widgets::render_icon("chevron-right", theme.fg_2).size(spx(12))))
                  .child(widgets::menu_row_hover(std::move(name))));
  }
  return ui::AnyElement(std::move(row));
}

}  // namespace velmoran::desktop::lists
