// The main pane's list pages: the Inbox, the Workpool, every project group,
// one group's threads and the threads whose project was removed. Pages are
// drawn afresh every frame from the view the root lends and change nothing
// while drawing; their controls change the lists' model, or ask the root
// through the lists' events.

#include <algorithm>
#include <span>

#include "base/text.hpp"
#include "desktop/shell/labels.hpp"
#include "desktop/lists/breadcrumbs.hpp"
#include "desktop/shell/caption.hpp"
#include "desktop/lists/sidebar_model.hpp"
#include "desktop/lists/sidebar_parts.hpp"
#include "desktop/input/key_bindings.hpp"
#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/labels.hpp"
#include "desktop/widgets/menu.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/theme.hpp"
#include "desktop/widgets/tooltip.hpp"
#include "ui/div.hpp"
#include "ui/list.hpp"
#include "ui/view.hpp"

namespace velmoran::desktop::lists {

using shell::ArchiveDialog;
using shell::DirectoryStatus;
using shell::GroupMember;
using shell::GroupMenu;
using shell::GroupThread;
using shell::HostEntry;
using shell::connected_host_name;
using shell::LinkList;
using shell::ProjectGroup;
using shell::ProjectGroups;
using shell::SharedState;
using shell::group_host_names;
using shell::group_representative;
using shell::kCaptionReserve;
using shell::menu_nav_state;
using shell::search_project_groups;
using thread::ListedThread;
using thread::ThreadTarget;
using thread::format_age;
using thread::list_rank;
using thread::model_short_name;
using thread::thread_status;
namespace pane = thread::pane;

namespace {

using protocol::ThreadSummary;
using ui::div;
using widgets::spx;

// Thread rows, the label row and the blank that stands for a vanished thread all take this height,
// because one uniform list holds them.
constexpr float kRowHeight = 38;
// A group's block on the projects page: its header, and while it is open one
// row per member and a padding under them. The drag reads the same heights.
constexpr float kGroupHeader = 36, kMemberRow = 28, kMembersPad = 6;
// Part of what identifies an open archive dialog, so one opened from a list row is drawn in that
// row and not at another control for the same thread.
constexpr std::uint8_t kListRowOrigin = 2;
// Names the page of threads whose project was removed. It travels in pane::Project like a group's
// key, so render compares against it before it looks up a group.
const std::string kOrphans = "orphans";

ui::Length rems(float r) { return ui::px(widgets::rem_px(r)); }

widgets::OutsidePress close_on_outside(ListsReach reach) {
  return [reach = std::move(reach)](ui::Window&, ui::App& app) {
    update_lists(reach, app, [](ProjectLists&, SharedState& s, ui::Context<ProjectLists>& c) { s.close_menu(c); });
  };
}

// One row of a thread list.
struct ListItem {
  // Names a thread by host and id instead of pointing at it, because rows are built later, when
  // the host's list may have changed. An item with a label is a text row, and its host and id stay
  // empty.
  std::string host, thread_id;
  std::optional<std::string> label;
};

struct ColumnSwitches {
  bool host = false, project = false, model = false;
};

// Which optional columns fit the width the window leaves the list.
ColumnSwitches column_switches(float window_width, float sidebar_width, std::size_t hosts, bool project_switch) {
  // Columns claim room in a fixed order: project, host, model. Each costs its width plus the row's
  // gap of 12, such as 140 + 12 for the project. At scale 1, a window of 1000 with a sidebar of
  // 240 leaves 384: the project fits with 232 left, two hosts fit with 130 left, and the model,
  // which needs 162, is hidden. The cost is taken off even when a column does not fit, so the
  // later ones are hidden too.
  ColumnSwitches c;
  const float available = window_width / widgets::ui_scale() - sidebar_width - 176 - 200;
  c.project = project_switch && available - 152 >= 0;
  const float w1 = project_switch ? available - 152 : available;
  c.host = hosts >= 2 && w1 - 102 >= 0;
  const float w2 = hosts >= 2 ? w1 - 102 : w1;
  c.model = w2 - 162 >= 0;
  return c;
}

ui::Div one_line_box(float width, float size, ui::Rgba colour, std::string text) {
  // The box neither grows nor shrinks with its text, which keeps the columns of different rows in
  // line; long text is truncated.
  ui::Div b;
  b.w(spx(width)).flex_shrink_0().min_w(ui::px(0)).text_size(spx(size)).text_color(colour).truncate().child(
      std::move(text));
  return b;
}

ui::Div empty_box() {
  // As large as small_button, so a row without a button keeps its other columns where they are.
  ui::Div b;
  b.size(spx(24)).flex_shrink_0();
  return b;
}

ui::Div small_button(ui::ElementId id, std::string label) {
  ui::Div b;
  b.id(std::move(id)).access({.role = ui::AccessRole::Button, .label = std::move(label)}).size(spx(24)).flex_shrink_0()
      .flex_row().items_center().justify_center().rounded(widgets::rem_px(0.25f)).cursor_pointer();
  return b;
}

ui::AnyElement page_header(ui::AnyElement title, std::optional<ui::AnyElement> trailing) {
  ui::Div row;
  // The title takes the free width and may shrink to nothing, while the trailing control keeps its
  // size; the right padding keeps both off the window's caption area.
  row.id("page-header").flex_shrink_0().h(spx(40)).flex_row().items_center().pl(rems(1)).pr(spx(kCaptionReserve)).font_weight(500)
      .child(div().flex_1().min_w(ui::px(0)).flex_row().items_center().gap(rems(0.375f)).child(std::move(title)));
  if (trailing) row.child(div().flex_shrink_0().child(std::move(*trailing)));
  return ui::AnyElement(std::move(row));
}

// A page's title: the title crumb alone.
ui::AnyElement header_title(std::string text) { return render_breadcrumbs(Breadcrumbs{.title = std::move(text)}, {}); }

ui::AnyElement outlined_button(const ListsFrame& f, ui::ElementId id, std::string label,
                               std::function<ListsAsk(ui::Window&)> asked) {
  // The label is copied into the button and moved only afterwards, into the access entry, so that
  // both get the full text.
  ui::Div b = widgets::icon_label_button(std::move(id), "plus", label);
  b.access({.role = ui::AccessRole::Button, .label = std::move(label)})
      .on_click(on_ask(f.reach, std::move(asked)));
  return ui::AnyElement(std::move(b));
}

ui::AnyElement label_row(std::string text) {
  const widgets::Theme theme = widgets::current_theme();
  ui::Rgba fill = theme.canvas;
  fill.a = 0x66;
  return ui::AnyElement(div()
                            .access({.role = ui::AccessRole::Label, .label = text})
                            .w_full()
                            .h(spx(kRowHeight))
                            .padding_x(rems(1))
                            .flex_row()
                            .items_center()
                            .text_size(spx(12))
                            .text_color(theme.fg_2)
                            .bg(fill)
                            .child(std::move(text)));
}

}  // namespace

// Gives the dialog's popup only while the open menu names this very host, thread and origin, and
// nothing otherwise, so a caller can ask on each draw. Both choices lead to
// archive_with_workspace: false has the workspace removed, true keeps it on disk. The handlers
// copy the host and the id, since the thread's row may be replaced before a press.
std::optional<ui::AnyElement> archive_dialog(const ListsReach& reach, const std::string& host, const ThreadSummary& t,
                                             std::uint8_t origin) {
  SharedState& shared = *reach.shared;
  if (!shared.menus.is_open(ArchiveDialog{host, t.id, origin})) return std::nullopt;
  const DirectoryStatus* status = t.workspace ? shared.directory_status(host, *t.workspace) : nullptr;
  auto& nav = menu_nav_state();
  std::vector<ui::AnyElement> rows;
  rows.emplace_back(widgets::menu_heading(status && status->dirty ? "The workspace has uncommitted changes."
                                                                  : "The workspace is clean."));
  rows.emplace_back(widgets::menu_danger_item(
      nav, "arch-rm", "Archive and remove workspace",
      pick_on_lists(reach, [host, id = t.id](ProjectLists& l, SharedState&, ui::Window&, ui::Context<ProjectLists>& c) {
        l.archive_with_workspace(host, id, false, c);
      })));
  ui::Div keep = widgets::menu_row("arch-keep");
  keep.child("Archive, keep workspace on disk");
  rows.emplace_back(widgets::menu_items(nav, std::move(keep), false,
                                        pick_on_lists(reach, [host, id = t.id](ProjectLists& l, SharedState&, ui::Window&, ui::Context<ProjectLists>& c) {
                                          l.archive_with_workspace(host, id, true, c);
                                        }),
                                        "Archive, keep workspace on disk"));
  return ui::AnyElement(
      widgets::menu_popup(nav, widgets::MenuAnchor::below_right(24), std::move(rows),
                          shell::close_menu_on_outside_press(reach.shared)));
}

namespace {

// Builds one row from the thread's state at this moment. The columns must come from a single
// column_switches result for all rows drawn together, or they would not line up. Handlers capture
// names and ids by value, never the host or the thread, because both may be gone by the time of a
// press.
ui::AnyElement thread_row(const ListsFrame& f, const HostEntry& host, const ThreadSummary& t, ColumnSwitches columns,
                          std::int64_t now) {
  const auto& reach = f.reach;
  const widgets::Theme theme = widgets::current_theme();
  const std::string title = shell::thread_label(t.name);
  const bool busy_below = host.threads.has_busy_descendant(t.id);
  const int rank = list_rank(&host, t);
  // The group name "row" ties the row to its buttons: hovering anywhere on the row brings the
  // snooze and archive buttons to full opacity.
  ui::Div row;
  row.id(ui::ElementId("row/" + host.name + "/" + t.id))
      .access({.role = ui::AccessRole::ListItem, .label = title + " on " + host.name})
      .group("row")
      .w_full()
      .flex_row()
      .items_center()
      .gap(spx(12))
      .h(spx(kRowHeight))
      .padding_x(spx(16))
      .border_b(1)
      .border_color(theme.line_soft)
      .cursor_pointer()
      .on_click(on_ask(f.reach, [h = host.name, id = t.id](ui::Window&) { return ask::OpenThread{h, id}; }));
  row = widgets::hover_fill(std::move(row));
  row.child(widgets::thread_status_icon(thread_status(t, &host)));
  ui::Div title_box;
  title_box.flex_1().min_w(ui::px(0)).flex_row().items_center().gap(rems(0.5f));
  if (t.pinned) title_box.child(widgets::render_icon("pin", theme.warn).size(spx(12)));
  title_box.child(div().min_w(ui::px(0)).truncate().font_weight(500).text_color(t.archived ? theme.fg_1 : card_title_color(&host, t, theme))
                      .child(shell::isolated_thread_label(t.name)));
  row.child(std::move(title_box));
  if (columns.host) row.child(one_line_box(90, 12, theme.fg_2, host.name));
  if (columns.project) {
    // A thread without a project gets an empty text in a box of full width, so the columns after
    // it do not move.
    std::string project = t.project_id ? f.groups().project_name(host.name, *t.project_id) : "";
    row.child(one_line_box(140, 12, theme.fg_1, std::move(project)));
  }
  if (columns.model) row.child(one_line_box(150, 12, theme.fg_2, std::string(model_short_name(t.model.value_or("")))));
  row.child(one_line_box(32, 11, theme.fg_2, format_age(now - t.updated_at)).flex_row().justify_end());
  // A running thread and ranks 0, 1 and 5 have no snooze button; the blank box holds its place.
  if (t.running_since || rank == 0 || rank == 1 || rank == 5) {
    row.child(empty_box());
  } else {
    ui::Div snooze = small_button(ui::ElementId("snooze/" + host.name + "/" + t.id), t.snoozed ? "Wake" : "Snooze");
    // A snoozed thread's button stays visible, since it also serves as the mark that the thread is
    // asleep; otherwise it appears on hover.
    snooze.opacity(t.snoozed ? 1.f : 0.f)
        .group_hover("row", [](ui::Style& s) { s.opacity = 1.f; })
        .child(widgets::render_icon("moon", t.snoozed ? theme.warn : theme.fg_1))
        .on_click(on_own_lists(reach, [h = host.name, id = t.id, snoozed = t.snoozed](ProjectLists& l, SharedState&, ui::Window&, ui::Context<ProjectLists>& c) {
          // Sets the opposite of the state that was drawn, so the press does what the button's
          // label said.
          l.set_snoozed(h, id, !snoozed, c);
        }));
    row.child(widgets::hover_fill(std::move(snooze)));
  }
  // The same conditions under which archive_thread refuses to archive, so no button is offered
  // that would do nothing. An archived thread keeps its button, as restoring is not refused for
  // them.
  if (t.archived || (!t.running_since && t.jobs == 0 && !busy_below)) {
    const bool open = f.shared.menus.is_open(ArchiveDialog{host.name, t.id, kListRowOrigin});
    ui::Div archive = small_button(ui::ElementId("arch/" + host.name + "/" + t.id), t.archived ? "Restore" : "Archive");
    // Relative positioning makes the button the anchor of the dialog added below, and while the
    // dialog is open the button stays visible without hover.
    archive.relative_position()
        .opacity(open ? 1.f : 0.f)
        .group_hover("row", [](ui::Style& s) { s.opacity = 1.f; })
        .child(widgets::render_icon(t.archived ? "archive-restore" : "archive", theme.fg_1))
        .on_click(on_own_lists(reach, [h = host.name, id = t.id, archived = t.archived](ProjectLists& l, SharedState&, ui::Window&, ui::Context<ProjectLists>& c) {
          l.archive_thread(h, id, !archived, kListRowOrigin, c);
        }));
    if (auto dialog = archive_dialog(reach, host.name, t, kListRowOrigin)) archive.child(std::move(*dialog));
    row.child(widgets::hover_fill(std::move(archive)));
  } else {
    row.child(empty_box());
  }
  return ui::AnyElement(std::move(row));
}

// One element per item; a thread gone since the list was built leaves an empty row of the same height.
std::vector<ui::AnyElement> thread_list_rows(const ListsFrame& f, std::span<const ListItem> items, ColumnSwitches columns,
                                             std::int64_t now) {
  std::vector<ui::AnyElement> out;
  out.reserve(items.size());
  for (const ListItem& item : items) {
    if (item.label) {
      // A label item must be handled before the host lookup, because its host and id are empty.
      out.push_back(label_row(*item.label));
      continue;
    }
    const HostEntry* h = f.shared.find_host(item.host);
    const ThreadSummary* t = h ? h->threads.find_thread_row(item.thread_id) : nullptr;
    if (t) out.push_back(thread_row(f, *h, *t, columns, now));
    else out.emplace_back(div().w_full().h(spx(kRowHeight)));
  }
  return out;
}

// The rows of the visible range [begin, end), the columns measured once for all of them.
std::vector<ui::AnyElement> render_visible_rows(const ListsReach& reach, const std::vector<ListItem>& items,
                                                bool project_switch, std::size_t begin, std::size_t end,
                                                ui::Window& window, ui::App& app) {
  std::vector<ui::AnyElement> out;
  const auto sidebar = reach.sidebar.upgrade();
  // Without the sidebar its width is unknown and the columns cannot be measured, so nothing is
  // drawn.
  if (!sidebar) return out;
  const SidebarPane& sidebar_pane = app.read(*sidebar);
  // The range is cut to the items that exist: with 10 items, a request for [8, 14) draws two rows.
  // An empty range returns before the lists are touched.
  end = std::min(end, items.size());
  if (begin >= end) return out;
  update_lists(reach, app, [&](ProjectLists& lists, SharedState& state, ui::Context<ProjectLists>&) {
    // This frame is built without a view, since the rows are drawn from a callback after render
    // has returned its page. Code reached from here must not read f.view; member_row does, and is
    // drawn from render alone.
    const ListsFrame f{.shared = state, .lists = lists, .sidebar = sidebar_pane, .reach = reach, .press = lists.press()};
    const float sidebar_width = f.sidebar.collapsed() ? 0 : f.sidebar.width();
    const ColumnSwitches columns =
        column_switches(window.viewport_size().width, sidebar_width, f.shared.hosts.size(), project_switch);
    out = thread_list_rows(f, std::span(items).subspan(begin, end - begin), columns, f.shared.now_ms());
  });
  return out;
}

ui::AnyElement thread_list(ui::ElementId id, std::string label, std::vector<ListItem> items, bool project_switch,
                           ListsReach reach) {
  // The row callback is kept by the list and runs after this function has returned, so it holds
  // the items through a shared pointer. Copying the callback then does not copy the items, and
  // being const they still match `count`.
  auto shared = std::make_shared<const std::vector<ListItem>>(std::move(items));
  const std::size_t count = shared->size();
  auto rows = [reach = std::move(reach), shared, project_switch](std::size_t begin, std::size_t end, ui::Window& window,
                                                                 ui::App& app) {
    return render_visible_rows(reach, *shared, project_switch, begin, end, window, app);
  };
  return ui::AnyElement(div()
                            .id(ui::ElementId(id.name + "-box"))
                            .access({.role = ui::AccessRole::List, .label = std::move(label)})
                            .flex_1()
                            .min_h(ui::px(0))
                            .w_full()
                            .flex_col()
                            .child(ui::uniform_list(std::move(id), count, std::move(rows)).flex_1().w_full()));
}

// Threads in list order: newest first, running ones by start, then by rank with pinned first.
std::vector<ListItem> ordered_items(const ListsFrame& f, const std::vector<GroupThread>& threads, bool split) {
  // The listed entries point into `threads`, so they serve for sorting here and are turned into
  // host and id before returning. A thread whose host is not found counts as having no busy
  // descendant.
  std::vector<ListedThread> listed;
  listed.reserve(threads.size());
  for (const auto& g : threads) {
    const HostEntry* h = f.shared.find_host(g.host);
    listed.push_back({g.host, &g.thread, h && h->threads.has_busy_descendant(g.thread.id)});
  }
  listed = order_threads(std::move(listed));
  std::vector<ListItem> items;
  auto add = [&](const std::vector<ListedThread>& part) {
    for (const auto& l : part) items.push_back({l.host, l.thread->id, std::nullopt});
  };
  if (!split) {
    add(listed);
    return items;
  }
  // Archived threads follow the rest under a label with their number, which takes a row itself:
  // five threads with two archived give six items, the fourth reading "Archived  2". With none
  // archived there is no label.
  auto [active, archived] = split_archived(std::move(listed));
  add(active);
  if (!archived.empty()) items.push_back({{}, {}, "Archived  " + std::to_string(archived.size())});
  add(archived);
  return items;
}

std::vector<ListedThread> every_root_thread(const std::vector<HostEntry>& hosts) {
  // Gathers the rows of all hosts into one list for the Inbox and Workpool filters. The entries
  // point into the hosts' own rows, so they must be used up before those lists change.
  std::vector<ListedThread> all;
  for (const auto& h : hosts) {
    for (const auto& t : h.threads.rows()) all.push_back({h.name, &t, h.threads.has_busy_descendant(t.id)});
  }
  return all;
}

// One project of an open group: its path, an unlink chip if it was linked by hand, its thread
// count and a copy button. Needs a frame with a view, for the code font.
ui::AnyElement member_row(const ListsFrame& f, const ProjectGroup& group, const GroupMember& m) {
  const auto& reach = f.reach;
  const widgets::Theme theme = widgets::current_theme();
  const std::string key = m.host + "/" + m.project_id;
  // Project ids are unique per host at best, as two hosts can both have one called "same", so the
  // host is compared as well.
  const auto count = std::ranges::count_if(group.threads, [&](const GroupThread& t) {
    return t.host == m.host && t.thread.project_id == m.project_id;
  });
  ui::Div row;
  // The height must stay equal to kMemberRow: the host names stand in a column of their own beside
  // these rows, and the drag computes with that constant.
  row.id(ui::ElementId("member/" + key)).group("member").flex_row().items_center().gap(rems(0.5f)).h(spx(28));
  ui::Div path;
  path.id(ui::ElementId("path/" + key))
      .access({.role = ui::AccessRole::Label, .label = m.path})
      .min_w(ui::px(0))
      .overflow_hidden()
      .truncate_start()
      .font_family(f.view->code_font)
      .text_color(theme.fg_1)
      .child(m.path);
  row.child(widgets::with_tooltip(std::move(path), m.path));
  // Only a member that is in the group through a link can be unlinked; one that belongs by its own
  // key or origin has no chip.
  if (m.linked) {
    ui::Div chip;
    chip.id(ui::ElementId("unlink/" + key))
        .access({.role = ui::AccessRole::Button, .label = "linked"})
        .flex_shrink_0()
        .flex_row()
        .items_center()
        .gap(rems(0.25f))
        .h(spx(18))
        .pl(rems(0.375f))
        .pr(rems(0.25f))
        .border(1)
        .border_color(theme.line)
        .rounded(widgets::rem_px(0.25f))
        .text_size(spx(11))
        .text_color(theme.fg_1)
        .cursor_pointer()
        .child("linked")
        .child(widgets::render_icon("x", theme.fg_2).size(spx(10)))
        .on_click(on_own_lists(reach, [h = m.host, p = m.project_id](ProjectLists& l, SharedState&, ui::Window&, ui::Context<ProjectLists>& c) {
          l.unlink_project(h, p, c);
        }));
    chip = widgets::chip_style(std::move(chip));
    row.child(widgets::with_tooltip(std::move(chip), "Unlink: its own project again"));
  }
  // An empty stretch that pushes the count and the copy button to the right edge.
  row.child(div().flex_1());
  row.child(div().flex_shrink_0().pr(rems(0.25f)).text_size(spx(12)).text_color(theme.fg_2).child(
      count == 1 ? std::string("1 thread") : std::to_string(count) + " threads"));
  // One string serves as the button's id and as the key of the copy feedback, so the check mark
  // shows on the button that was pressed and not on every row.
  const std::string copy_id = "copy/" + key;
  const bool copied = f.shared.is_copied(copy_id);
  ui::Div copy = small_button(ui::ElementId(copy_id), "Copy path");
  copy.opacity(copied ? 1.f : 0.f)
      .group_hover("member", [](ui::Style& s) { s.opacity = 1.f; })
      .child(widgets::render_icon(copied ? "check" : "copy", theme.fg_1))
      .on_click(on_own_lists(reach, [copy_id, path = m.path](ProjectLists&, SharedState& s, ui::Window&, ui::Context<ProjectLists>& c) {
        s.copy_with_feedback(copy_id, path, c);
      }));
  row.child(widgets::card_hover(std::move(copy)));
  return ui::AnyElement(std::move(row));
}

// Builds the menu from the group as it is now, so the choices follow its members. Each row copies
// the key or ids it acts on, since the group may be rebuilt before the pick.
std::vector<ui::AnyElement> group_menu_rows(const ProjectGroup& g, const ListsReach& reach) {
  const widgets::Theme theme = widgets::current_theme();
  auto& nav = menu_nav_state();
  std::vector<ui::AnyElement> rows;
  // The label is drawn first and moved into the menu's navigation last, so that both have it; the
  // hint is shown beside it and is not part of that name.
  auto item = [&](ui::ElementId id, std::string label, std::optional<std::string> hint, widgets::PickAction pick) {
    ui::Div row = widgets::menu_row(std::move(id));
    row.flex_row().items_center().gap(spx(8)).child(div().flex_shrink_0().child(label));
    if (hint) row.child(div().min_w(ui::px(0)).truncate().text_size(spx(12)).text_color(theme.fg_1).child(*hint));
    rows.emplace_back(widgets::menu_items(nav, std::move(row), false, std::move(pick), std::move(label)));
  };
  item("rename", "Rename", std::nullopt, pick_on_lists(reach, [key = g.key](ProjectLists& l, SharedState&, ui::Window& w, ui::Context<ProjectLists>& c) {
         l.begin_group_rename(key, &w, c);
       }));
  item("link", "Link another project", std::nullopt,
       pick_on_lists(reach, [key = g.key](ProjectLists& l, SharedState&, ui::Window& w, ui::Context<ProjectLists>& c) {
         l.open_link_list(key, &w, c);
       }));
  const auto linked = std::ranges::count_if(g.members, &GroupMember::linked);
  // One linked member reads "Unlink" with its host as the hint, several read "Unlink all" without
  // one. Both do the same: merge_group without a new key dissolves the group's links.
  if (linked > 0) {
    const auto one = std::ranges::find_if(g.members, &GroupMember::linked);
    item("unlink", linked == 1 ? "Unlink" : "Unlink all", linked == 1 ? std::optional(one->host) : std::nullopt,
         pick_on_lists(reach, [key = g.key](ProjectLists& l, SharedState&, ui::Window&, ui::Context<ProjectLists>& c) {
           l.merge_group(key, std::nullopt, c);
         }));
  }
  for (const auto& m : g.members) {
    // The hint is the path when the host has several members here, because the label alone could
    // not tell them apart. With two members on local and one on far, both "Remove from local" rows
    // show a path and "Remove from far" says that threads are kept.
    const bool shared_host = std::ranges::count(g.members, m.host, &GroupMember::host) > 1;
    item(ui::ElementId("rm/" + m.host + "/" + m.project_id),
         g.members.size() == 1 ? std::string("Remove project") : "Remove from " + m.host,
         shared_host ? m.path : std::string("threads are kept"),
         pick_on_lists(reach, [h = m.host, p = m.project_id](ProjectLists& l, SharedState&, ui::Window&, ui::Context<ProjectLists>& c) {
           l.request_remove_project(h, p, c);
         }));
  }
  return rows;
}

// The other projects, narrowed and ordered by the search.
std::vector<const ProjectGroup*> link_candidates(const ProjectGroups& groups, std::string_view leave_out,
                                                 std::string_view search) {
  // The pointers lead into `groups`, so the result must be used before the groups are rebuilt. The
  // group itself is left out, so it cannot be linked with itself.
  std::vector<const ProjectGroup*> others;
  for (const auto& other : groups.groups) {
    if (other.key != leave_out) others.push_back(&other);
  }
  return search_project_groups(others, search);
}

// The projects the menu's project can be linked with, each naming where its
// members are.
ui::Div link_list(const ListsFrame& f, const ProjectGroup& g, const std::string& typed) {
  const auto& reach = f.reach;
  const widgets::Theme theme = widgets::current_theme();
  auto& nav = menu_nav_state();
  // The list opened here must be closed by end_nested_list once its rows are in, and before
  // anything else joins the navigation; both ends work on the same nav.
  ui::Div list = widgets::begin_nested_list(nav, "link-list", 216);
  const auto matches = link_candidates(f.groups(), g.key, typed);
  for (const ProjectGroup* c : matches) {
    std::string places;
    // Joins the members into one line, such as "local /srv/a1, far /srv/b1", which tells apart
    // projects that share a name.
    for (const auto& m : c->members) places += (places.empty() ? "" : ", ") + m.host + " " + m.path;
    ui::Div row = widgets::menu_row(ui::ElementId("lnk/" + c->key));
    row.flex_row().items_center().gap(spx(8)).child(div().flex_shrink_0().child(c->name))
        .child(div().min_w(ui::px(0)).truncate().text_size(spx(12)).text_color(theme.fg_1).child(places));
    list.child(widgets::menu_items(nav, std::move(row), false,
                                   pick_on_lists(reach, [target = g.key, source = c->key](ProjectLists& l, SharedState&, ui::Window& w, ui::Context<ProjectLists>& cx) {
                                     ProjectLists& lists = l;
                                     // The menu's own project is the target, so it keeps its key
                                     // and the picked one joins it. Linking closes the menu and
                                     // the search field in it, so the focus is then given to the
                                     // root.
                                     lists.link_other_group(target, source, cx);
                                     lists.root_focus().focus(w);
                                   }),
                                   c->name));
  }
  widgets::end_nested_list(nav);
  if (matches.empty()) {
    // Spaces alone count as no search: the text then says there are no other projects, and not
    // that none match.
    list.child(widgets::menu_heading(text::trim(typed).empty() ? "No other projects" : "No projects match"));
  }
  return list;
}

std::vector<ui::AnyElement> link_picker_rows(const ListsFrame& f, const ProjectGroup& g, ui::App& app) {
  const widgets::Theme theme = widgets::current_theme();
  const auto& lists = f.state();
  // The text is read anew on each draw; an edit of the field redraws the lists, and that is how
  // the matches follow the typing.
  const std::string typed = app.read(*lists.link_search).text();
  ui::Div column;
  column.w(spx(440)).flex_col();
  column.child(div().h(spx(26)).flex_row().items_center().text_size(spx(12)).text_color(theme.fg_2).child(
      "Link into " + g.name));
  column.child(widgets::menu_search_row(ui::AnyView(*lists.link_search)));
  column.child(widgets::menu_separator());
  column.child(link_list(f, g, typed));
  std::vector<ui::AnyElement> rows;
  // The whole picker is one menu row holding a column, so the heading, the search field and the
  // results share its fixed width.
  rows.emplace_back(std::move(column));
  return rows;
}

// Each host's name as a group's row shows it, with " (offline)" while it is away.
std::vector<std::string> group_host_labels(const std::vector<std::string>& hosts, const SharedState& shared) {
  std::vector<std::string> labels;
  for (const auto& h : hosts) labels.push_back(connected_host_name(h, shared.find_host(h)));
  return labels;
}

// The drag preview of a group row: its name in a row as wide as the list.
struct GroupDragPreview {
  std::string name;
  float width = 0;
  ui::AnyElement render(ui::Window&, ui::Context<GroupDragPreview>&) {
    const widgets::Theme theme = widgets::current_theme();
    // The height of 36 equals kGroupHeader, and the left padding of 44 puts the name where the
    // header has it: 8 of padding, 24 for the pin and 12 of gap.
    return ui::AnyElement(div()
                              .id("group-drag")
                              .w(spx(width))
                              .h(spx(36))
                              .flex_row()
                              .items_center()
                              .pl(spx(44))
                              .font_weight(500)
                              .bg(theme.raised)
                              .rounded(widgets::rem_px(0.375f))
                              .child(name));
  }
};

// One row per member, in member order: its host's name, marked while that host is offline.
std::vector<ui::AnyElement> group_member_host_rows(const std::vector<GroupMember>& members, const SharedState& shared) {
  // Stands beside the column of member_row rows, so it must keep the same order and height for
  // each name to sit next to its path.
  const widgets::Theme theme = widgets::current_theme();
  std::vector<ui::AnyElement> rows;
  for (const auto& m : members) {
    rows.emplace_back(std::move(div().h(spx(kMemberRow)).flex_row().items_center().text_color(theme.fg_2).truncate().child(
        connected_host_name(m.host, shared.find_host(m.host)))));
  }
  return rows;
}

// Draws a group's header and, while it is open, its members. What shows follows from the lists'
// state and the open menu, read again each frame; the controls change that state and leave the
// redraw to bring the result. `dragged` makes the block invisible but keeps its header's space, as
// the gap where the group would land.
ui::AnyElement render_project_group(const ListsFrame& f, const ProjectGroup& g, bool dragged, ui::Window& window, ui::App& app) {
  const auto& reach = f.reach;
  const widgets::Theme theme = widgets::current_theme();
  const auto& lists = f.state();
  // The pins, open groups, menus and rename are all matched by the group's key, so they hold when
  // the groups are rebuilt or change order.
  const bool pinned = std::ranges::find(lists.links.pinned, g.key) != lists.links.pinned.end();
  const bool expanded = lists.expanded_groups.contains(g.key);
  const bool menu_open = f.shared.menus.is_open(GroupMenu{g.key});
  const bool link_open = f.shared.menus.is_open(LinkList{g.key});
  const bool renaming = lists.rename == RenameTarget(rename::Group{g.key});

  ui::Div header;
  header.id(ui::ElementId("proj/" + g.key))
      .access({.role = ui::AccessRole::ListItem, .label = g.name})
      .group("row")
      .flex_row()
      .items_center()
      .h(spx(kGroupHeader))
      .padding_x(spx(8))
      .gap(spx(12))
      .rounded(widgets::rem_px(0.375f))
      .cursor_pointer()
      .on_click(on_ask(reach, [key = g.key](ui::Window& w) { return ask::ShowPane{pane::Project{key}, &w}; }));
  // The page's room: the whole window while the sidebar is folded away.
  const float sidebar = f.sidebar.collapsed() ? 0.f : f.sidebar.width();
  // Repeats the layout of the projects page: a column of at most 760 with 24 of padding on both
  // sides. At scale 1 with a sidebar of 240, a window of 1200 gives 760 - 48 = 712 and a window of
  // 800 gives 560 - 48 = 512. If the page's width or padding changes, this must follow, or the
  // preview no longer matches the row.
  const float width = std::min(window.viewport_size().width / widgets::ui_scale() - sidebar, 760.f) - 48;
  // The drag carries the group's key and false for from_sidebar, which is what reorder_on_drag and
  // render check. The lists are told which group is dragged before the preview is made, so the
  // next frame can hide its block.
  header.on_drag(GroupDrag{g.key, false}, [reach, name = g.name, width](const GroupDrag& drag, ui::Point, ui::Window&,
                                                                      ui::App& a) {
    update_lists(reach, a, [&](ProjectLists& l, SharedState&, ui::Context<ProjectLists>& c) {
      l.set_dragged(drag);
      c.notify();
    });
    return ui::AnyView(a.insert_entity(GroupDragPreview{name, width}));
  });
  header = widgets::hover_fill(std::move(header));

  ui::Div pin = small_button(ui::ElementId("pin/" + g.key), pinned ? "Unpin" : "Pin");
  pin.opacity(pinned ? 1.f : 0.5f)
      .group_hover("row", [](ui::Style& s) { s.opacity = 1.f; })
      .child(widgets::render_icon("pin", pinned ? theme.warn : theme.fg_2))
      .on_click(on_own_lists(reach, [key = g.key, pinned](ProjectLists& l, SharedState&, ui::Window&, ui::Context<ProjectLists>& c) {
        // Acts on the pin state that was drawn, so a press does what the label said.
        l.set_project_pinned(key, !pinned, c);
      }));
  header.child(widgets::card_hover(std::move(pin)));

  ui::Div name;
  name.w(spx(160)).flex_shrink_0().font_weight(500).min_w(ui::px(0));
  // While its rename is open, the name gives way to the shared rename field in a box of the same
  // width, so the rest of the header stays in place.
  if (renaming) {
    ui::Div box = rename_box("rename-box", f);
    box.rounded(widgets::rem_px(0.375f)).padding_x(spx(6)).padding_y(rems(0.125f)).ml(spx(-7)).mr(spx(7));
    name.child(std::move(box));
  } else {
    name.truncate().child(g.name);
  }
  header.child(std::move(name));

  std::string hosts;
  // Joins the host names with commas, and the same text becomes the access label of the fold
  // button.
  for (const auto& label : group_host_labels(group_host_names(g.members), f.shared)) {
    hosts += (hosts.empty() ? "" : ", ") + label;
  }
  ui::Div fold;
  fold.id(ui::ElementId("exp/" + g.key))
      .access({.role = ui::AccessRole::Button, .label = hosts})
      .h(spx(24))
      .flex_row()
      .items_center()
      .gap(spx(6))
      .pl(rems(0.375f))
      .pr(spx(4))
      .rounded(widgets::rem_px(0.375f))
      .text_size(spx(12))
      .text_color(theme.fg_2)
      .min_w(ui::px(0))
      .cursor_pointer()
      .child(div().min_w(ui::px(0)).truncate().child(hosts))
      .child(widgets::render_icon(expanded ? "chevron-down" : "chevron-right", theme.fg_2).size(spx(12)))
      .on_click(on_own_lists(reach, [key = g.key](ProjectLists& l, SharedState&, ui::Window&, ui::Context<ProjectLists>& c) {
        l.toggle_group_expanded(key, c);
      }));
  header.child(div().flex_1().min_w(ui::px(0)).flex_row().child(widgets::list_row_hover_text(std::move(fold))));

  ui::Div menu = small_button(ui::ElementId("pm/" + g.key), "Project menu");
  menu.relative_position()
      .opacity(menu_open || link_open ? 1.f : 0.f)
      .group_hover("row", [](ui::Style& s) { s.opacity = 1.f; })
      .child(widgets::render_icon("ellipsis", theme.fg_1))
      .on_click(on_own_lists(reach, [key = g.key](ProjectLists&, SharedState& s, ui::Window&, ui::Context<ProjectLists>& c) {
        s.toggle_menu(GroupMenu{key}, c);
      }));
  if (menu_open || link_open) {
    menu.bg(theme.line);
    // Picking "Link another project" replaces the group's menu with the picker at the same anchor,
    // so one button carries both and at most one popup is drawn.
    auto rows = menu_open ? group_menu_rows(g, reach) : link_picker_rows(f, g, app);
    menu.child(widgets::menu_popup(menu_nav_state(), widgets::MenuAnchor::below_right(24), std::move(rows),
                                   close_on_outside(reach)));
  } else {
    menu = widgets::card_hover(std::move(menu));
  }
  header.child(std::move(menu));

  ui::Div out;
  out.id(ui::ElementId("group/" + g.key)).flex_col().opacity(dragged ? 0.f : 1.f).child(std::move(header));
  // This condition and group_block_height must agree; if one changes alone, the drop position is
  // computed for blocks that are not on screen.
  if (expanded && !dragged) {
    ui::Div labels, members;
    labels.flex_col().flex_shrink_0().max_w(spx(160)).children(group_member_host_rows(g.members, f.shared));
    members.flex_col().flex_1().min_w(ui::px(0));
    for (const auto& m : g.members) members.child(member_row(f, g, m));
    // The padding of 44 lines the host names up with the group's name in the header: 8 of padding,
    // 24 for the pin and 12 of gap.
    out.child(div().flex_row().pl(spx(44)).pr(rems(0.5f)).pb(spx(kMembersPad)).gap(rems(0.75f)).text_size(spx(12))
                  .child(std::move(labels)).child(std::move(members)));
  }
  return ui::AnyElement(std::move(out));
}

// A dragged group's block shows only its header.
float group_block_height(const ListsState& lists, const ProjectGroup& g, bool dragged) {
  // An open group with three members is 36 + 3 * 28 + 6 = 126 high; folded or dragged it is 36.
  if (dragged || !lists.expanded_groups.contains(g.key)) return kGroupHeader;
  return kGroupHeader + kMemberRow * static_cast<float>(g.members.size()) + kMembersPad;
}

// Over the page's list: the dragged group takes the place the pointer points at.
void reorder_on_drag(ui::Div& rows, ListsReach reach) {
  rows.on_drag_move<GroupDrag>([reach = std::move(reach)](const ui::DragMoveEvent<GroupDrag>& e, ui::Window&,
                                                          ui::App& a) {
    // Drags that began in the sidebar are left alone, and so is a pointer outside the list, where
    // no row is pointed at.
    if (e.value.from_sidebar || !e.bounds.contains(e.position)) return;
    update_lists(reach, a, [&](ProjectLists& l, SharedState&, ui::Context<ProjectLists>& c) {
      const auto& groups = l.groups().groups;
      const auto dragged = std::ranges::find(groups, e.value.key, &ProjectGroup::key);
      // The group can vanish during the drag, for instance when its host's projects change; the
      // move is then ignored.
      if (dragged == groups.end()) return;
      std::vector<float> heights;
      // Groups are compared by address, so exactly one block counts as dragged and takes the
      // height of its header.
      for (const auto& g : groups) heights.push_back(group_block_height(l.state(), g, &g == &*dragged));
      // The pointer's distance from the top of the list, divided by the scale to match heights
      // that are in unscaled units.
      const float y = (e.position.y - e.bounds.top()) / widgets::ui_scale();
      const std::string target =
          groups[page_drop_index(y, heights, static_cast<std::size_t>(dragged - groups.begin()))].key;
      // The order changes while the drag goes on, not at the drop, so the rows move under the
      // pointer. If the target is the dragged group itself, move_group returns without doing
      // anything. The target's key is held as a copy, since the move changes the groups it came
      // from.
      l.move_group(e.value.key, target, c);
    });
  });
}

}  // namespace

// Chooses the page by the kind of pane in the view and builds it from the current groups and
// hosts. Inbox and Workpool share list_page, while the projects page and a single group's page are
// built in their own branches. A pane of another kind gets an empty page, and so does a call made
// after the sidebar is gone, as the frame needs it.
ui::AnyElement ProjectLists::render(const ListsView& view, ui::Window& window, ui::Context<ProjectLists>& cx) {
  const auto sidebar = reach_.sidebar.upgrade();
  if (!sidebar) return ui::AnyElement(div());
  const ListsFrame f{.shared = *shared_, .lists = *this, .sidebar = cx.app().read(*sidebar), .view = &view, .reach = reach_,
                     .press = press_};
  const auto& reach = f.reach;
  const std::vector<HostEntry>& hosts = f.shared.hosts;
  ui::Div page;
  page.id("lists").flex_col().size_full();
  // Header first, then either the empty text or the list. The threads come as pointers into the
  // hosts' rows and are reduced to host and id here, because the list draws its rows later.
  const auto list_page = [&](std::string title, ui::ElementId id, std::vector<ListedThread> threads,
                             std::string empty_title, std::string empty_body) {
    page.child(page_header(header_title(title), std::nullopt));
    if (threads.empty()) {
      page.child(widgets::empty_state(std::move(empty_title), std::move(empty_body)));
      return;
    }
    std::vector<ListItem> items;
    for (const auto& l : threads) items.push_back({l.host, l.thread->id, std::nullopt});
    page.child(thread_list(std::move(id), std::move(title), std::move(items), true, reach));
  };
  if (std::holds_alternative<pane::Inbox>(view.pane)) {
    list_page("Inbox", "inbox", inbox_threads(every_root_thread(hosts)), "Nothing waiting",
              "Threads land here when their agent finishes or asks you something.");
  } else if (std::holds_alternative<pane::Workpool>(view.pane)) {
    list_page("Workpool", "workpool", workpool_threads(every_root_thread(hosts)), "No agents working",
              "Start one with ctrl n.");
  } else if (std::holds_alternative<pane::Projects>(view.pane)) {
    const ProjectGroups& groups = this->groups();
    page.child(page_header(header_title("Projects"),
                           outlined_button(f, "add-project", "Add project",
                                           [](ui::Window& w) { return ask::AddProject{&w}; })));
    // Removed projects' threads count as content: with no group left but some of those, the page
    // still shows their row.
    if (groups.groups.empty() && groups.orphans.empty()) {
      page.child(widgets::empty_state("No projects yet", "Add a directory on one of your hosts with Add project."));
      return ui::AnyElement(std::move(page));
    }
    std::optional<std::string> dragged;
    // dragged_group is not cleared here, so it is believed only while the window really has a drag
    // under way; otherwise a group could stay hidden after the drop. A drag from the sidebar hides
    // nothing on this page.
    if (window.has_active_drag() && state_.dragged_group && !state_.dragged_group->from_sidebar) {
      dragged = state_.dragged_group->key;
    }
    ui::Div rows;
    rows.id("group-rows").access({.role = ui::AccessRole::List, .label = "Projects"}).flex_col().gap(spx(4));
    // A copy: the rows' handlers may rebuild the groups while this frame is built.
    const auto shown = state_.memo.groups;
    // Comparing an empty `dragged` with a key gives false, so without a drag no group is hidden.
    for (const auto& g : shown->groups) rows.child(render_project_group(f, g, dragged == g.key, window, cx.app()));
    reorder_on_drag(rows, reach);
    ui::Div column;
    column.w_full().max_w(spx(760)).padding_x(spx(24)).padding_y(rems(1.5f)).flex_col().gap(spx(4)).child(
        std::move(rows));
    if (!shown->orphans.empty()) {
      const widgets::Theme theme = widgets::current_theme();
      const std::size_t n = shown->orphans.size();
      ui::Div orphans;
      // Laid out like a group's header, with empty boxes in place of the pin and the menu, so its
      // name and text line up with the rows above. It sits outside "group-rows", so it takes no
      // part in the reordering.
      orphans.id("proj/orphans")
          .access({.role = ui::AccessRole::ListItem, .label = "Removed projects"})
          .group("row")
          .cursor_pointer()
          .flex_row()
          .h(spx(36))
          .padding_x(spx(8))
          .gap(spx(12))
          .items_center()
          .child(empty_box())
          .child(div().w(spx(160)).flex_shrink_0().truncate().text_color(theme.fg_1).child("Removed projects"))
          .child(div().flex_1().min_w(ui::px(0)).pr(spx(22)).truncate().text_size(spx(12)).text_color(theme.fg_2).child(
              n == 1 ? std::string("1 thread whose project was removed")
                     : std::to_string(n) + " threads whose project was removed"))
          .child(empty_box())
          .on_click(on_ask(reach, [](ui::Window& w) { return ask::ShowPane{pane::Project{kOrphans}, &w}; }));
      column.child(widgets::hover_fill(std::move(orphans)));
    }
    page.child(div().id("projects").flex_1().min_h(ui::px(0)).overflow_y_scroll().flex_col().items_center().child(
        std::move(column)));
  } else if (const auto* project = std::get_if<pane::Project>(&view.pane)) {
    const ProjectGroups& groups = this->groups();
    const bool orphans = project->key == kOrphans;
    const ProjectGroup* g = orphans ? nullptr : groups.find(project->key);
    // The pane keeps a key and not a group, so its project may be removed while the page is open;
    // the page then says so and offers no New thread button.
    if (!orphans && !g) {
      page.child(page_header(header_title("Project"), std::nullopt));
      page.child(widgets::empty_state("This project is gone", "It was removed on its host."));
      return ui::AnyElement(std::move(page));
    }
    std::optional<ui::AnyElement> trailing;
    if (g) {
      // A group can span several hosts, but a new thread needs one project on one host, which
      // group_representative picks. The page of removed projects has no such target and gets no
      // button.
      const GroupMember& target = group_representative(*g);
      trailing = outlined_button(f, "project-new-thread", "New thread",
                                 [t = ThreadTarget{target.host, target.project_id}](ui::Window& w) {
                                   return ask::NewThread{t, &w};
                                 });
    }
    page.child(page_header(header_title(g ? g->name : "Removed projects"), std::move(trailing)));
    // Refers to the group's own list without copying it; ordered_items takes what it needs before
    // this returns.
    const auto& threads = g ? g->threads : groups.orphans;
    if (threads.empty()) {
      page.child(widgets::empty_state("No threads yet", "Start one with New thread."));
    } else {
      // Archived threads are split off under their label, and the project column is switched off,
      // which leaves its room to the host and model columns.
      page.child(thread_list(ui::ElementId("threads/" + project->key), g ? g->name : "Removed projects",
                             ordered_items(f, threads, true), false, reach));
    }
  }
  return ui::AnyElement(std::move(page));
}

}  // namespace velmoran::desktop::lists
