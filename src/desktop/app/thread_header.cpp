// The thread header: the icon controls that act on the open thread (its
// fork's origin, copy id, snooze, pin, archive, delete, the side panel),
// with the delete confirmation and the archive dialog below them.

#include "desktop/app/root_handlers.hpp"
#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/tooltip.hpp"

namespace velmoran::desktop::app {
namespace {

using ui::div;
using widgets::ThreadStatus;

// The same value goes into the menu key tested below, into archive_thread and into archive_dialog.
// All three have to agree, so a new archive control elsewhere needs an origin of its own.
constexpr std::uint8_t kHeaderOrigin = 0;

ui::Div control(ui::ElementId id, std::string_view icon, ui::Rgba tint) {
  return widgets::tinted_icon_button(std::move(id), icon, tint);
}

}  // namespace

// Gives nothing when no thread pane is open. The click handlers run later than this draw, so they
// capture copies of the host, the ids and the flags, never the pointers p, h or t, which are good
// only while drawing.
std::optional<ui::AnyElement> Velmoran::render_thread_header(ui::Window&, ui::Context<Velmoran>& cx) {
  const ThreadPane* p = thread_pane();
  if (!p) return std::nullopt;
  const widgets::Theme theme = widgets::current_theme();
  const std::string host = p->host, id = p->thread_id;
  const HostEntry* h = find_host(host);
  // Stays null when the host is unknown or does not list the thread. The header is still drawn
  // then, with copy, pin, delete and panel; fork, snooze and archive need the summary.
  const protocol::ThreadSummary* t = h ? h->threads.find(id) : nullptr;
  const bool busy_below = h && h->threads.has_busy_descendant(id);
  auto root = cx.weak_entity();
  ui::Div row;
  row.flex_row().items_center().gap(ui::rems(0.25f)).font_weight(400);

  // Here h is not null, because t was found through it. The control is left out when the parent is
  // not among the same host's threads, since there would be no name to show.
  if (t && t->forked_from) {
    if (const auto* parent = h->threads.find(t->forked_from->thread_id)) {
      ui::Div fork = control("hdr-fork", "git-fork", theme.fg_1);
      // The parent, scrolled to the entry the fork was made at.
      fork.on_click(on_root(root, [host, parent_id = parent->id, entry = t->forked_from->entry_id](
                                      Velmoran& v, ui::Window&, ui::Context<Velmoran>& c) {
        v.open_thread_at_entry(host, parent_id, entry, c);
      }));
      row.child(widgets::with_tooltip(std::move(fork), "Forked from " + parent->name.value_or("Untitled")));
    }
  }
  ui::Div copy = control("hdr-copy-id", shared_.copied == "hdr-copy-id" ? "check" : "copy", theme.fg_1);
  copy.on_click(on_root(root, [id](Velmoran& v, ui::Window&, ui::Context<Velmoran>& c) {
    v.shared().copy_to_clipboard("hdr-copy-id", id, c);
  }));
  row.child(widgets::with_tooltip(std::move(copy), "Copy thread id"));

  const ThreadStatus status = t ? thread_status(*t, h) : ThreadStatus::Done;
  // A running thread gets no snooze control. The tint follows the status, while the click sends
  // the opposite of the snoozed flag as it was at this draw.
  if (t && !t->running_since &&
      (status == ThreadStatus::Asking || status == ThreadStatus::Done || status == ThreadStatus::Snoozed)) {
    ui::Div snooze = control("hdr-snooze", "moon", status == ThreadStatus::Snoozed ? theme.warn : theme.fg_1);
    snooze.on_click(on_root(root, [host, id, snoozed = t->snoozed](Velmoran& v, ui::Window&, ui::Context<Velmoran>& c) {
      v.set_snoozed(host, id, !snoozed, c);
    }));
    row.child(std::move(snooze));
  }
  // A thread without a summary counts as unpinned. The flag is fixed at draw time: two quick
  // clicks on an unpinned thread before the next draw both send true, rather than pinning and
  // unpinning it.
  const bool pinned = t && t->pinned;
  ui::Div pin = control("hdr-pin", "pin", pinned ? theme.warn : theme.fg_1);
  pin.on_click(on_root(root, [host, id, pinned](Velmoran& v, ui::Window&, ui::Context<Velmoran>& c) {
    v.shared().submit_change(host, services::change::Pin{id, !pinned});
    c.notify();
  }));
  row.child(std::move(pin));

  // An archived thread can be restored whatever else it is doing. Otherwise it must be idle, with
  // no jobs and no busy descendant: one job left hides the control, unless the thread is already
  // archived.
  if (t && (t->archived || (!t->running_since && t->jobs == 0 && !busy_below))) {
    const bool open = shared_.menus.is_open(ArchiveDialog{host, id, kHeaderOrigin});
    ui::Div archive = control("hdr-archive", t->archived ? "archive-restore" : "archive", theme.fg_1);
    archive.relative_position().on_click(
        on_root(root, [host, id, archived = t->archived](Velmoran& v, ui::Window&, ui::Context<Velmoran>& c) {
          v.archive_thread(host, id, !archived, kHeaderOrigin, c);
        }));
    if (open) archive.bg(theme.hover);
    if (auto dialog = archive_dialog(*this, host, *t, kHeaderOrigin, root)) archive.child(std::move(*dialog));
    row.child(std::move(archive));
  }

  // ConfirmDelete carries no host or thread id, so the open state alone does not say which thread
  // it means. The row below captures both from the pane being drawn.
  const bool confirming = shared_.menus.is_open(ConfirmDelete{});
  ui::Div del = control("hdr-delete", "trash-2", theme.fg_1);
  del.relative_position().on_click(on_root(root, [](Velmoran& v, ui::Window&, ui::Context<Velmoran>& c) {
    // A second click on the bin closes the menu. Nothing is deleted from this handler; only
    // picking the row in the popup asks for that.
    if (v.menus().is_open(ConfirmDelete{})) return v.close_menu(c);
    v.open_menu(ConfirmDelete{}, c);
  }));
  if (confirming) {
    del.bg(theme.hover);
    auto& nav = menu_nav_state();
    std::vector<ui::AnyElement> rows;
    rows.emplace_back(widgets::menu_heading(t && t->workspace ? "This removes the thread, its history and its workspace."
                                                              : "This removes the thread and its history."));
    ui::Div confirm = widgets::menu_row("del");
    confirm.text_color(theme.error).child("Delete thread");
    rows.emplace_back(widgets::menu_items(nav, std::move(confirm), false,
                                          pick_on_root(root, [host, id](Velmoran& v, ui::Window&, ui::Context<Velmoran>& c) {
                                            v.request_delete_thread(host, id, c);
                                          }),
                                          "Delete thread"));
    del.child(widgets::menu_popup(nav, widgets::MenuAnchor::below_right(26), std::move(rows),
                                  [root](ui::Window&, ui::App& app) {
                                    (void)app.update(root, [](Velmoran& v, ui::Context<Velmoran>& c) { v.menu_outside_press(c); });
                                  }));
  }
  row.child(std::move(del));

  // The icon shows what a click would do, so a visible panel gets the closing one.
  ui::Div panel = control("hdr-panel", side_panel_visible() ? "panel-right-close" : "panel-right-open", theme.fg_1);
  panel.ml(ui::rems(0.5f)).on_click(on_root(root, [](Velmoran& v, ui::Window& w, ui::Context<Velmoran>& c) {
    v.toggle_side_panel(&w, c);
  }));
  row.child(std::move(panel));
  return ui::AnyElement(std::move(row));
}

}  // namespace velmoran::desktop::app
