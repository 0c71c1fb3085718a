// The sidebar's thread card, pinned-thread row, group row and thread title,
// the context menu a card or a pinned row opens, and the drag ghost.

#include <algorithm>

#include "desktop/shell/labels.hpp"
#include "desktop/widgets/motion.hpp"
#include "desktop/shell/link_menu.hpp"
#include "desktop/lists/sidebar_parts.hpp"
#include "desktop/input/key_bindings.hpp"
#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/labels.hpp"
#include "desktop/widgets/menu.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/anchored.hpp"
#include "ui/animation.hpp"
#include "ui/view.hpp"

namespace velmoran::desktop::lists {

using shell::ArchiveDialog;
using shell::DirectoryStatus;
using shell::GroupMember;
using shell::HostEntry;
using shell::LinkTarget;
using shell::ProjectGroup;
using shell::ProjectGroups;
using shell::SharedState;
using shell::ThreadMenu;
using shell::menu_nav_state;
using thread::ListedThread;
using thread::OriginIcons;
using thread::ThreadState;
using thread::ThreadTarget;
using thread::add_link_choices;
using thread::card_origin_icons;
using thread::thread_status;
namespace pane = thread::pane;

namespace {

using protocol::ThreadSummary;
using ui::div;
using widgets::spx;
using widgets::working_shimmer;

ui::Length rems(float r) { return ui::px(widgets::rem_px(r)); }

// Empty for a thread with no project. The card still draws its first line then, with no text on
// the left, and hands the same empty string to the hover lines.
std::string thread_project_name(const ListsFrame& f, const std::string& host, const ThreadSummary& t) {
  return t.project_id ? f.groups().project_name(host, *t.project_id) : "";
}

// Host and id must both match, so a thread with the same id on another host does not count as
// open. It reads f.view without a check: a frame without a view cannot be used for a card or a
// pinned row.
bool thread_open(const ListsFrame& f, const std::string& host, const std::string& id) {
  const thread::ThreadPane* open = f.view->open;
  return open && open->host == host && open->thread_id == id;
}

// A right press opens the thread's menu at the pointer; the rename under way is committed first.
template <class E>
void open_menu_on_right_press(E& element, ListsReach reach, std::string host, std::string id) {
  // The closure owns its host and id, as it runs after the frame that built the row. The pointer's
  // position goes into the ThreadMenu, and thread_title_menu places the popup there on a later
  // draw.
  element.on_mouse_down(ui::MouseButton::Right, [reach = std::move(reach), host = std::move(host), id = std::move(id)](
                                                    const ui::MouseDown& e, ui::Window& w, ui::App& a) {
    // Keeps the press from the elements around the row, which may have right-press handlers of
    // their own.
    w.stop_propagation();
    update_lists(reach, a, [&](ProjectLists& l, SharedState& shared, ui::Context<ProjectLists>& c) {
      l.commit_rename(false, &w, c);
      shared.menus.close();
      shared.open_menu(ThreadMenu{host, id, e.position.x, e.position.y}, c);
    });
  });
}

// The thread's context menu, drawn while it is the open one.
std::optional<ui::AnyElement> thread_title_menu(const ListsFrame& f, const std::string& host, const std::string& id) {
  // The open menu is shared by the whole window and may be of another kind, in which case get_if
  // gives null. A card or row draws it only when both host and id are its own; the others get
  // nullopt and add no child.
  const auto& reach = f.reach;
  const auto& open = f.shared.menus.open();
  const auto* menu = open ? std::get_if<ThreadMenu>(&*open) : nullptr;
  if (!menu || menu->host != host || menu->thread_id != id) return std::nullopt;
  auto& nav = menu_nav_state();
  std::vector<ui::AnyElement> rows;
  // While a new title is on its way, a heading takes the place of both title choices, so a rename
  // cannot be started against a name about to be replaced. The link choices below the separator
  // stay in either case.
  if (f.view->retitle_pending(host, id)) {
    rows.emplace_back(widgets::menu_heading("Regenerating the title\u2026"));
  } else {
    rows.emplace_back(widgets::menu_choice(nav, "rename", "Rename thread", "", false,
                                           pick_on_lists(reach, [host, id](ProjectLists& l, SharedState& s, ui::Window& w,
                                                                           ui::Context<ProjectLists>& c) {
                                             // The menu is closed first, then the rename begins.
                                             // The next draw finds this thread in the rename
                                             // state, and render_thread_title puts the input where
                                             // the title was.
                                             s.close_menu(c);
                                             l.begin_thread_rename(host, id, &w, c);
                                           })));
    rows.emplace_back(widgets::menu_choice(nav, "retitle", "Regenerate title", "", false,
                                           [reach, host, id](ui::Window&, ui::App& a) {
                                             reach.ask(a, ask::RegenerateTitle{host, id});
                                           }));
  }
  rows.emplace_back(widgets::menu_separator());
  add_link_choices(rows, nav, LinkTarget{LinkTarget::Kind::Thread, id}, reach.shared);
  return widgets::menu_popup(nav, widgets::MenuAnchor::at_point({menu->x, menu->y}), std::move(rows),
                             shell::close_menu_on_outside_press(reach.shared));
}

// Either icon may be missing, and with neither the row is simply empty. Being flex_none, it keeps
// its width while the text beside it is the part that shrinks.
ui::Div model_icons(std::string_view host, const ThreadSummary& t) {
  const widgets::Theme theme = widgets::current_theme();
  const OriginIcons icons = card_origin_icons(host, t);
  ui::Div row;
  row.flex_none().flex_row().items_center().gap(rems(0.25f));
  if (icons.model) row.child(widgets::render_icon(*icons.model, theme.fg_2).size(spx(12)));
  if (icons.host) row.child(widgets::render_icon(*icons.host, theme.fg_2).size(spx(12)));
  return row;
}

// The first line is the heading, in the stronger colour and weight and at the inherited size. The
// rest go through tooltip_lines, which sets them at 12 px and drops empty ones; an empty heading
// would still take its line.
ui::Div hover_panel(const std::vector<std::string>& lines) {
  const widgets::Theme theme = widgets::current_theme();
  ui::Div panel;
  panel.id("card-hover")
      .flex_col()
      .padding_y(spx(4))
      .rounded(widgets::rem_px(0.375f))
      .bg(theme.popup)
      .border(1)
      .border_color(theme.line)
      .text_color(theme.fg_1);
  // Needed for the range below: begin() + 1 is not a valid iterator on an empty vector. With no
  // lines the panel is only its padding and border.
  if (!lines.empty()) {
    panel.child(tooltip_line(lines.front()).font_weight(500).text_color(theme.fg));
    std::vector<ui::AnyElement> rest;
    tooltip_lines(rest, std::vector<std::optional<std::string>>(lines.begin() + 1, lines.end()));
    for (auto& line : rest) panel.child(std::move(line));
  }
  return widgets::shadow_large(std::move(panel));
}

// The view that carries a ghost while its row is dragged.
struct GhostView {
  // A copy held by the entity, so the ghost can be drawn without reaching back to the row that
  // started the drag.
  Ghost ghost;
  ui::AnyElement render(ui::Window&, ui::Context<GhostView>&) { return render_ghost(ghost); }
};

}  // namespace

// The first rule that matches wins. Open asks give warn even on a running thread; running, busy
// and archived threads are plain whether seen or not; what is left depends on when the thread was
// last seen.
ui::Rgba card_title_color(const HostEntry* host, const ThreadSummary& t, const widgets::Theme& theme) {
  if (!t.asks.empty()) return theme.warn;
  const ThreadState c = card_state(host, t);
  if (c == ThreadState::Running || c == ThreadState::Busy || c == ThreadState::Archived) return theme.fg;
  // Equal times count as seen: seen_at 100 with updated_at 100 gives fg, and an update at 101
  // gives accent_ink. A thread without seen_at falls through to accent_ink too.
  if (t.seen_at && *t.seen_at >= t.updated_at) return theme.fg;
  return theme.accent_ink;
}


// The directory's status is looked up only for a thread without a workspace. It stays null for a
// workspace thread, an unknown host or a cwd the host has no entry for, and the label is then made
// from the thread alone. The pointer leads into the host's map and is not kept past this call.
std::string card_detail(const ListsFrame& f, const ListedThread& listed) {
  const ThreadSummary& t = *listed.thread;
  const DirectoryStatus* status = nullptr;
  const HostEntry* h = t.workspace ? nullptr : f.shared.find_host(listed.host);
  if (h) {
    if (auto found = h->directories.find(t.cwd); found != h->directories.end()) status = &found->second;
  }
  return sidebar_thread_label(t, status);
}

// The result points at the listed thread's summary instead of copying it, so that summary must
// outlive the card's rendering. The detail and duration are strings of its own.
CardInput card_input(const ListsFrame& f, const ListedThread& listed, std::int64_t now) {
  return {listed.host, listed.thread, card_detail(f, listed), card_duration(*listed.thread, now)};
}

// The group name set here is what a child's group_hover("row") answers to, as with the plus button
// of a group row. Renaming it in one place only would leave that button invisible.
ui::Div sidebar_row(ui::ElementId id) {
  ui::Div row;
  row.id(std::move(id))
      .group("row")
      .flex_row()
      .items_center()
      .gap(rems(0.5f))
      .h(spx(28))
      .pl(rems(0.5f))
      .rounded(widgets::rem_px(0.375f))
      .cursor_pointer();
  return widgets::hover_fill(std::move(row));
}

// Needs a live rename_input and a press hook in the frame, as both are dereferenced.
// render_thread_title checks the input before it calls this; other callers have to do the same.
ui::Div rename_box(ui::ElementId id, const ListsFrame& f) {
  ui::Div box;
  box.id(std::move(id))
      .border(1)
      .border_color(widgets::current_theme().accent_line)
      .on_mouse_down(ui::MouseButton::Left,
                     [press = f.press](const ui::MouseDown&, ui::Window& w, ui::App& a) {
                       // The box sits inside a card or row whose click opens the thread. Stopping
                       // the press here and the click below lets the user place the caret without
                       // leaving the rename.
                       w.stop_propagation();
                       press->claim(a);
                     })
      .on_click([](const ui::MouseUp&, ui::Window& w, ui::App&) { w.stop_propagation(); })
      .on_action<input::Dismiss>([reach = f.reach](const input::Dismiss&, ui::Window& w, ui::App& a) {
        update_lists(reach, a, [&](ProjectLists& lists, SharedState&, ui::Context<ProjectLists>& c) {
          // Dropping the rename takes the input off the next frame, so the focus is handed to the
          // lists' root and later keys still have somewhere to go.
          lists.drop_rename(c);
          lists.root_focus().focus(w);
        });
      })
      .child(ui::AnyView(*f.state().rename_input));
  return box;
}

ui::Div row_icon_button(ui::ElementId id) {
  ui::Div button = div();
  button.id(std::move(id))
      .flex_none()
      .size(spx(20))
      .flex_row()
      .items_center()
      .justify_center()
      .rounded(widgets::rem_px(0.25f))
      .mr(spx(3))
      .cursor_pointer();
  return widgets::card_hover(std::move(button));
}

ui::Div tooltip_line(std::string text) {
  ui::Div line;
  line.padding_x(rems(0.5f)).padding_y(rems(0.125f)).max_w(spx(360)).child(std::move(text));
  return line;
}

void tooltip_lines(std::vector<ui::AnyElement>& out, const std::vector<std::optional<std::string>>& texts) {
  for (const auto& text : texts) {
    if (text && !text->empty()) out.emplace_back(tooltip_line(*text).text_size(spx(12)));
  }
}

ui::Div section_meta_row(ui::Rgba colour) {
  ui::Div row;
  row.flex_none().flex_row().items_center().gap(spx(2)).text_size(spx(11)).text_color(colour);
  return row;
}

// Walks the groups, not the pinned list, so the order is the displayed one and a pinned key
// without a group is left out. With pinned c, a, x and groups a, b, c the result is a, c.
std::vector<std::string> group_keys_for_drag(const ListsState& lists, const ProjectGroups& groups) {
  const auto& pinned = lists.links.pinned;
  std::vector<std::string> keys;
  for (const auto& g : groups.groups) {
    if (std::ranges::find(pinned, g.key) != pinned.end()) keys.push_back(g.key);
  }
  return keys;
}

namespace {

// A title being generated: dim, with a brighter sweep crossing it again and
// again, one colour per character.
ui::AnyElement shimmer_text(ui::ElementId id, std::string text, bool shimmering) {
  // The zero minimum width lets the box become narrower than its text in a flex row; without it a
  // long title would push its neighbours aside instead of being cut short.
  ui::Div box;
  box.id(id).min_w(ui::px(0)).truncate();
  if (!shimmering) return ui::AnyElement(std::move(box.child(std::move(text))));
  const widgets::Theme theme = widgets::current_theme();
  // Called with the animation's progress for each step, so it keeps its own copy of the text and
  // of both colours. A theme change reaches it when the title is next rendered.
  auto sweep = [text = std::move(text), dim = theme.fg_2, bright = theme.fg](float p) {
    return ui::AnyElement(widgets::coloured_characters(text, working_shimmer(p, text, dim, bright)));
  };
  box.child(ui::animated("shimmer", ui::Animation::once(std::chrono::milliseconds(2200)).repeating(), std::move(sweep)));
  return ui::AnyElement(std::move(box));
}

}  // namespace

ui::AnyElement render_ghost(const Ghost& ghost) {
  const widgets::Theme theme = widgets::current_theme();
  ui::Div box;
  if (ghost.font_family) box.font_family(*ghost.font_family);
  box.w(spx(ghost.width))
      .h(spx(ghost.height))
      .pl(spx(ghost.left_padding))
      .flex_row()
      .items_center()
      .rounded(widgets::rem_px(0.375f))
      .bg(theme.popup)
      .border(1)
      .border_color(theme.line)
      .text_size(spx(13))
      .text_color(theme.fg)
      .font_weight(ghost.font_weight)
      .child(div().min_w(ui::px(0)).truncate().child(ghost.label));
  return ui::AnyElement(std::move(box));
}

ui::AnyElement render_thread_title(const ListsFrame& f, const std::string& host, const ThreadSummary& t) {
  const auto& lists = f.state();
  // Both parts matter: the rename must be for this very thread, and the input must exist, since
  // rename_box dereferences it. If either fails the plain title is drawn.
  if (lists.rename == RenameTarget(rename::Thread{host, t.id}) && lists.rename_input) {
    ui::Div box = rename_box(ui::ElementId("rename/" + host + "/" + t.id), f);
    // The negative margins cancel the box's own padding and border, so the text stays where the
    // title stood. When scaled(4) is 4 the sides move out by 5 px, when it is 6 by 7 px; the
    // border's 1 px is not scaled, hence added apart. Top and bottom have only the border to
    // cancel.
    box.flex_1()
        .min_w(ui::px(0))
        .rounded(widgets::rem_px(0.25f))
        .padding_x(spx(4))
        .ml(ui::px(-(widgets::scaled(4) + 1)))
        .mr(ui::px(-(widgets::scaled(4) + 1)))
        .mt(ui::px(-1))
        .mb(ui::px(-1));
    return ui::AnyElement(std::move(box));
  }
  return shimmer_text(ui::ElementId("title/" + host + "/" + t.id), shell::isolated_thread_label(t.name),
                      f.view->titling(host, t.id));
}

ui::AnyElement render_thread_card(const ListsFrame& f, const CardInput& card) {
  const auto& reach = f.reach;
  const widgets::Theme theme = widgets::current_theme();
  // The pointer in CardInput is null by default and is not checked here; card_input fills it.
  const ThreadSummary& t = *card.thread;
  const std::string& host = card.host;
  const HostEntry* h = f.shared.find_host(host);
  const ThreadState state = card_state(h, t);
  const bool unread = card_unread(h, t);
  const bool actions = card_actions_allowed(h, t);
  // Decides whether Archive is offered. A thread that is idle itself but has a busy descendant is
  // not at rest. With an unknown host the descendants cannot be asked, and only the thread's own
  // run and jobs count.
  const bool at_rest = !t.running_since && t.jobs == 0 && !(h && h->threads.has_busy_descendant(t.id));
  const bool open = thread_open(f, host, t.id);
  const bool renaming = f.state().rename == RenameTarget(rename::Thread{host, t.id});
  // The hover panel gives way to any open menu, not just this thread's, and to a rename of this
  // thread, so that it does not cover what the user is working in.
  const bool hovered = f.sidebar.hovered_card() == ThreadKey{host, t.id} && !f.shared.menus.open() && !renaming;
  // The origin is part of the key: it is the same kCardOrigin that the archive button and
  // archive_dialog are given below, which ties this card's look to a dialog opened from a card.
  const bool dialog_open = f.shared.menus.is_open(ArchiveDialog{host, t.id, kCardOrigin});
  const std::string project = thread_project_name(f, host, t);

  // The height is fixed by whether there is a detail text, and the same test below decides whether
  // the detail line is added. The two must stay in step, or the text would overflow the card or
  // leave a gap. A new line would need a new height.
  ui::Div card_box;
  card_box.id(ui::ElementId("card/" + host + "/" + t.id))
      .access({.role = ui::AccessRole::ListItem, .label = shell::thread_label(t.name) + " on " + host})
      .group("card")
      .relative_position()
      .flex_none()
      .flex_col()
      .gap(spx(2))
      .padding_y(spx(6))
      .padding_x(rems(0.5f))
      .h(spx(card.detail.empty() ? kCardPlain : kCardWithDetail))
      .rounded(widgets::rem_px(0.375f))
      .cursor_pointer()
      .on_click(on_ask(reach, [host, id = t.id](ui::Window&) { return ask::OpenThread{host, id}; }))
      .on_hover([reach, key = ThreadKey{host, t.id}](bool over, ui::Window&, ui::App& a) {
        // Entering and leaving both pass the card's key, so a leave says which card it is about.
        update_sidebar(reach, a, [&](SidebarPane& s, ui::Context<SidebarPane>& c) { s.set_hovered_card(key, over, c); });
      });
  open_menu_on_right_press(card_box, reach, host, t.id);
  card_box = widgets::hover_fill(std::move(card_box));
  if (open) card_box.bg(theme.hover);

  // First line: the project, then the duration with the action buttons over it.
  ui::Div duration;
  // The duration and the buttons share one corner and trade places by opacity alone, so nothing
  // moves on hover. An open archive dialog fixes the swap even when the pointer has left the card.
  // Where no actions are allowed, the duration stays visible on hover.
  duration.flex_row().items_center().gap(rems(0.25f)).opacity(dialog_open ? 0.f : 1.f);
  if (actions) duration.group_hover("card", [](ui::Style& s) { s.opacity = 0.f; });
  if (state == ThreadState::Busy) duration.child(widgets::render_icon("hourglass", theme.working).size(spx(8)));
  duration.child(div().text_size(spx(11)).text_color(theme.fg_2).child(card.duration));
  ui::Div corner;
  corner.flex_none().relative_position().child(std::move(duration));
  if (actions) {
    ui::Div buttons;
    // Positioned absolutely, the buttons take no room in the line: the duration alone sets the
    // corner's width, and the project name gets the rest.
    buttons.absolute().top(spx(-4)).right(spx(-4)).flex_row().opacity(dialog_open ? 1.f : 0.f).group_hover(
        "card", [](ui::Style& s) { s.opacity = 1.f; });
    // Uses on_own_lists, as Archive does, since a click that went on to the card would also open
    // the thread.
    ui::Div snooze = row_icon_button(ui::ElementId("snooze/" + host + "/" + t.id));
    snooze.access({.role = ui::AccessRole::Button, .label = "Snooze"})
        .child(widgets::render_icon("moon", theme.fg_1).size(spx(14)))
        .on_click(on_own_lists(reach, [host, id = t.id](ProjectLists& l, SharedState&, ui::Window&, ui::Context<ProjectLists>& c) {
          l.set_snoozed(host, id, true, c);
        }));
    buttons.child(std::move(snooze));
    // A thread still at work, or with a busy descendant, can be snoozed but gets no Archive
    // button.
    if (at_rest) {
      ui::Div archive = row_icon_button(ui::ElementId("archive/" + host + "/" + t.id));
      archive.access({.role = ui::AccessRole::Button, .label = "Archive"})
          .relative_position()
          .child(widgets::render_icon("archive", theme.fg_1).size(spx(14)))
          .on_click(on_own_lists(reach, [host, id = t.id](ProjectLists& l, SharedState&, ui::Window&,
                                                          ui::Context<ProjectLists>& c) {
            l.archive_thread(host, id, true, kCardOrigin, c);
          }));
      // Keeps the button lit while its dialog is open, when the pointer is likely to be on the
      // dialog.
      if (dialog_open) archive.bg(theme.line);
      buttons.child(std::move(archive));
    }
    corner.child(std::move(buttons));
  }
  card_box.child(div()
                     .flex_row()
                     .items_center()
                     .gap(rems(0.5f))
                     .child(div().flex_1().min_w(ui::px(0)).truncate().text_size(spx(11)).text_color(theme.fg_2).child(project))
                     .child(std::move(corner)));

  // Colour and weight follow separate rules: asks or an unread thread make the title heavier,
  // while card_title_color picks the colour by its own order.
  ui::Div title;
  title.flex_row()
      .items_center()
      .gap(rems(0.25f))
      .min_w(ui::px(0))
      .text_color(card_title_color(h, t, theme))
      .font_weight(!t.asks.empty() || unread ? 500 : 400)
      .child(div().flex_1().min_w(ui::px(0)).flex_row().child(render_thread_title(f, host, t)));
  // The icons appear once per card: at the end of the title without a detail, otherwise at the end
  // of the detail line.
  if (card.detail.empty()) title.child(model_icons(host, t));
  card_box.child(std::move(title));
  if (!card.detail.empty()) {
    card_box.child(div()
                       .flex_row()
                       .items_center()
                       .gap(rems(0.375f))
                       .child(div().flex_1().min_w(ui::px(0)).truncate().text_size(spx(11)).text_color(theme.fg_2).child(card.detail))
                       .child(model_icons(host, t)));
  }
  if (auto dialog = archive_dialog(f.reach, host, t, kCardOrigin)) card_box.child(std::move(*dialog));
  // The panel starts at the card's right edge, one full card width from its left, level with its
  // top. Being absolute, it adds nothing to the card's fixed height.
  if (hovered) {
    const auto lines = card_hover_lines(t, project, host, card.duration);
    card_box.child(div().absolute().top(ui::px(0)).left(ui::relative(1.f)).child(
        ui::Deferred(ui::AnyElement(ui::anchored().margin(8).child(hover_panel(lines))))));
  }
  if (auto menu = thread_title_menu(f, host, t.id)) card_box.child(std::move(*menu));
  return ui::AnyElement(std::move(card_box));
}

ui::AnyElement render_pinned_row(const ListsFrame& f, const std::string& host, const ThreadSummary& t) {
  const widgets::Theme theme = widgets::current_theme();
  const HostEntry* h = f.shared.find_host(host);
  const bool open = thread_open(f, host, t.id);
  const bool unread = card_unread(h, t);
  // The prefix differs from the card's, so a thread shown both as a card and as a pinned row has
  // two distinct ids.
  ui::Div row = sidebar_row(ui::ElementId("pt/" + host + "/" + t.id));
  row.access({.role = ui::AccessRole::ListItem, .label = shell::thread_label(t.name) + " on " + host})
      .relative_position()
      .flex_none()
      .pr(rems(0.5f))
      .mx(rems(0.5f))
      .on_click(on_ask(f.reach, [host, id = t.id](ui::Window&) { return ask::OpenThread{host, id}; }));
  open_menu_on_right_press(row, f.reach, host, t.id);
  if (open) row.bg(theme.hover);
  // The slot is 16 px wide whatever the icon, which keeps the titles of neighbouring rows aligned.
  row.child(div().flex_none().w(spx(16)).flex_row().justify_center().child(widgets::thread_status_icon(thread_status(t, h))));
  // Quieter than a card: card_title_color is used only for a thread that is open, unread or has
  // asks. One that is seen and at rest gets fg_1 here, where a card would show fg. Being open
  // changes the colour but not the weight.
  row.child(div()
                .flex_1()
                .min_w(ui::px(0))
                .flex_row()
                .text_color(open || unread || !t.asks.empty() ? card_title_color(h, t, theme) : theme.fg_1)
                .font_weight(unread || !t.asks.empty() ? 500 : 400)
                .child(render_thread_title(f, host, t)));
  if (auto menu = thread_title_menu(f, host, t.id)) row.child(std::move(*menu));
  return ui::AnyElement(std::move(row));
}

ui::AnyElement render_group_row(const ListsFrame& f, const ProjectGroup& g, bool dragged) {
  const widgets::Theme theme = widgets::current_theme();
  const auto& reach = f.reach;
  // Null when another kind of page is shown; the key then tells whether the project page is this
  // group's.
  const auto* page = std::get_if<pane::Project>(&f.view->pane);
  const bool shown = page && page->key == g.key;
  ui::Div row = sidebar_row(ui::ElementId("p/" + g.key));
  row.access({.role = ui::AccessRole::ListItem, .label = g.name})
      .text_color(shown ? theme.fg : theme.fg_1)
      .on_click(on_ask(reach, [key = g.key](ui::Window& w) { return ask::ShowPane{pane::Project{key}, &w}; }));
  if (shown) row.bg(theme.hover);
  // Built with the row, so it has the sidebar's width as of this frame: 280 gives a ghost of 263.
  // The height repeats that of sidebar_row and has to change with it. The font is named because
  // the ghost does not inherit the root's.
  const Ghost ghost{.label = g.name,
                    .font_family = f.view->ui_font,
                    .width = f.sidebar.width() - 17,
                    .height = 28,
                    .left_padding = 8,
                    .font_weight = 400};
  row.on_drag(GroupDrag{g.key, true}, [reach, ghost](const GroupDrag& drag, ui::Point, ui::Window&, ui::App& a) {
    update_lists(reach, a, [&](ProjectLists& l, SharedState&, ui::Context<ProjectLists>& c) {
      // Records the drag in the lists and asks for a redraw, so that the next frame can pass
      // dragged for this row; the view returned afterwards is what follows the pointer.
      l.set_dragged(drag);
      c.notify();
    });
    return ui::AnyView(a.insert_entity(GhostView{ghost}));
  });
  row.child(div().flex_1().min_w(ui::px(0)).truncate().child(g.name));
  // The group must have at least one member, as front() is undefined on an empty list. A group may
  // span several hosts; the plus button starts its thread in the first member's project.
  const GroupMember& member = g.members.front();
  // Hidden by opacity, it keeps its 20 px, so the name is cut at the same place with or without
  // the pointer. Its click stops here; otherwise the row would also show the project's page.
  ui::Div plus = row_icon_button(ui::ElementId("gp/" + g.key));
  plus.access({.role = ui::AccessRole::Button, .label = "New thread in " + g.name})
      .opacity(0.f)
      .group_hover("row", [](ui::Style& s) { s.opacity = 1.f; })
      .child(widgets::render_icon("plus", theme.fg_1).size(spx(14)))
      .on_click(on_own_ask(reach, [target = ThreadTarget{member.host, member.project_id}](ui::Window& w) {
        return ask::NewThread{target, &w};
      }));
  row.child(std::move(plus));
  // A dragged row turns invisible but stays in the layout, so its place in the list remains as a
  // gap while the ghost moves.
  return ui::AnyElement(div().padding_x(spx(8)).opacity(dragged ? 0.f : 1.f).child(std::move(row)));
}

}  // namespace velmoran::desktop::lists
