// The thread header: the icon controls that act on the open thread (its
// fork's origin, copy id, snooze, pin, archive, delete, the side panel),
// with the delete confirmation and the archive dialog below them.

#include "desktop/shell/labels.hpp"
#include "desktop/thread/open_thread.hpp"
#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/menu.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/tooltip.hpp"

namespace velmoran::desktop::thread {

using shell::ArchiveDialog;
using shell::ConfirmDelete;
using shell::HostEntry;
using shell::SharedState;
using shell::menu_nav_state;

namespace {

using ui::div;
using widgets::ThreadStatus;

// Icons alone: assistive technology reads the label (else the tooltip).
ui::Div control(ui::ElementId id, std::string_view icon, ui::Rgba tint, std::string label = {}) {
  ui::Div button = widgets::tinted_icon_button(std::move(id), icon, tint);
  if (!label.empty()) button.access({.role = ui::AccessRole::Button, .label = std::move(label)});
  return button;
}

}  // namespace

// Builds the row of controls from the thread's current summary. When the host or its row for the
// thread is not found, copy, pin, delete and the side panel control remain, while fork, snooze and
// archive are left out since they depend on summary fields. The click handlers call hooks and
// change nothing here.
ui::AnyElement OpenThread::render_thread_header(const ThreadPane& pane, SharedState& shared,
                                                const ThreadHeaderParts& parts) const {
  const ThreadPane* p = &pane;
  const widgets::Theme theme = widgets::current_theme();
  // Copied because the click handlers capture them and run after this function has returned.
  const std::string host = p->host, id = p->thread_id;
  const HostEntry* h = shared.find_host(host);
  // A borrowed row, used only while drawing; the handlers below capture the single fields they
  // need, never this pointer.
  const protocol::ThreadSummary* t = h ? h->threads.find_thread_row(id) : nullptr;
  const bool busy_below = h && h->threads.has_busy_descendant(id);
  const auto& hooks = hooks_;
  ui::Div row;
  row.flex_row().items_center().gap(ui::rems(0.25f)).font_weight(400);

  if (t && t->forked_from) {
    // A set `t` implies a set `h`, so no second check is needed. If the parent is not among this
    // host's threads, the fork control is left out.
    if (const auto* parent = h->threads.find_thread_row(t->forked_from->thread_id)) {
      ui::Div fork = control("hdr-fork", "git-fork", theme.fg_1);
      // The parent, scrolled to the entry the fork was made at.
      fork.on_click([hooks, host, parent_id = parent->id, entry = t->forked_from->entry_id](
                        const ui::MouseUp&, ui::Window&, ui::App& app) {
        hooks->header.open_at_entry(host, parent_id, entry, app);
      });
      row.child(widgets::with_tooltip(std::move(fork), "Forked from " + shell::isolated_thread_label(parent->name)));
    }
  }
  // The same key is used to ask whether the id was just copied and to report the copy, so the two
  // strings must stay equal for the check icon to appear.
  ui::Div copy = control("hdr-copy-id", shared.is_copied("hdr-copy-id") ? "check" : "copy", theme.fg_1);
  copy.on_click([hooks, id](const ui::MouseUp&, ui::Window&, ui::App& app) { hooks->copy("hdr-copy-id", id, app); });
  row.child(widgets::with_tooltip(std::move(copy), "Copy thread id"));

  // The fallback status has no effect of its own, because the condition that follows also requires
  // a summary.
  const ThreadStatus status = t ? thread_status(*t, h) : ThreadStatus::Done;
  // Snoozing is offered only for a thread that is not running and is asking, done or already
  // snoozed.
  if (t && !t->running_since &&
      (status == ThreadStatus::Asking || widgets::is_done(status) || status == ThreadStatus::Snoozed)) {
    // A snoozed thread that asks still shows that a click wakes it.
    ui::Div snooze = control("hdr-snooze", "moon", t->snoozed ? theme.warn : theme.fg_1,
                                 t->snoozed ? "Wake thread" : "Snooze thread");
    // Captures the value that was drawn, so the click asks for the opposite of what the user saw:
    // a snoozed thread sends false.
    snooze.on_click([hooks, host, id, snoozed = t->snoozed](const ui::MouseUp&, ui::Window&, ui::App& app) {
      hooks->header.snooze(host, id, !snoozed, app);
    });
    row.child(std::move(snooze));
  }
  // Without a summary the thread counts as unpinned, and a click then asks to pin it.
  const bool pinned = t && t->pinned;
  ui::Div pin = control("hdr-pin", "pin", pinned ? theme.warn : theme.fg_1, pinned ? "Unpin thread" : "Pin thread");
  pin.on_click([hooks, host, id, pinned](const ui::MouseUp&, ui::Window&, ui::App& app) {
    hooks->header.pin(host, id, !pinned, app);
  });
  row.child(std::move(pin));

  // An archived thread can be restored whatever its activity. Any other must be fully idle: with
  // one job left, or a busy thread somewhere below it, the control is not shown.
  if (t && (t->archived || (!t->running_since && t->jobs == 0 && !busy_below))) {
    // The dialog's key includes the origin as well as the host and thread, so this button lights
    // up for the dialog opened from the header.
    const bool open = shared.menus.is_open(ArchiveDialog{host, id, kThreadHeaderOrigin});
    ui::Div archive = control("hdr-archive", t->archived ? "archive-restore" : "archive", theme.fg_1,
                              t->archived ? "Restore thread" : "Archive thread");
    // Positioned so that the dialog, added as its child below, can be placed against the button.
    archive.relative_position().on_click(
        [hooks, host, id, archived = t->archived](const ui::MouseUp&, ui::Window&, ui::App& app) {
          hooks->header.archive(host, id, !archived, app);
        });
    if (open) archive.bg(theme.hover);
    if (auto dialog = parts.archive_dialog(host, *t)) archive.child(std::move(*dialog));
    row.child(std::move(archive));
  }

  // This key names no thread, unlike the archive dialog's; the menu item takes its target from the
  // host and id captured below.
  const bool confirming = shared.menus.is_open(ConfirmDelete{});
  ui::Div del = control("hdr-delete", "trash-2", theme.fg_1, "Delete");
  // The button only toggles the confirmation. The delete_thread hook is called from the menu item
  // alone, so deleting takes two steps.
  del.relative_position().on_click(
      [hooks](const ui::MouseUp&, ui::Window&, ui::App& app) { hooks->header.toggle_delete(app); });
  if (confirming) {
    del.bg(theme.hover);
    // The menu item and the popup must be given the same navigation state, as both belong to one
    // menu.
    auto& nav = menu_nav_state();
    std::vector<ui::AnyElement> rows;
    // The workspace is mentioned only when the summary has one; with no summary the shorter text
    // is used.
    rows.emplace_back(widgets::menu_heading(t && t->workspace ? "This removes the thread, its history and its workspace."
                                                              : "This removes the thread and its history."));
    rows.emplace_back(widgets::menu_danger_item(nav, "del", "Delete thread", [hooks, host, id](ui::Window&, ui::App& app) {
      hooks->header.delete_thread(host, id, app);
    }));
    del.child(widgets::menu_popup(nav, widgets::MenuAnchor::below_right(26), std::move(rows),
                                  [hooks](ui::Window&, ui::App& app) { hooks->header.outside_press(app); }));
  }
  row.child(std::move(del));

  // Icon and label both follow panel_visible and name what the click will do, not the present
  // state.
  ui::Div panel = control("hdr-panel", parts.panel_visible ? "panel-right-close" : "panel-right-open", theme.fg_1,
                          parts.panel_visible ? "Hide side panel" : "Show side panel");
  panel.ml(ui::rems(0.5f)).on_click(
      [hooks](const ui::MouseUp&, ui::Window& w, ui::App& app) { hooks->header.toggle_panel(w, app); });
  row.child(std::move(panel));
  return ui::AnyElement(std::move(row));
}

}  // namespace velmoran::desktop::thread
