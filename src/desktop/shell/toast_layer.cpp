// Toasts on screen and in the history: the cards at the bottom right, and
// the sidebar's history button with its popover.

#include "desktop/shell/toast_pane.hpp"
#include "desktop/shell/labels.hpp"
#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/toasts.hpp"
#include "ui/div.hpp"

namespace velmoran::desktop::shell {

namespace {

using widgets::spx;

// The thread a toast names, while its host is known and lists it.
const protocol::ThreadSummary* linked_thread(const SharedState& shared, const std::pair<std::string, std::string>& link) {
  // Null when the host is unknown or no longer lists the thread, so callers must test the result
  // before using it.
  const HostEntry* host = shared.find_host(link.first);
  return host ? host->threads.find_thread_row(link.second) : nullptr;
}

// Builds the callbacks of one toast for both places it appears; in_history decides what the remove
// button does. The callbacks copy the text, key and link and keep no reference to the toast,
// because its entry may be gone from the list by the time of the click.
widgets::ToastActions actions(const SharedHandle& shared, const Toast& toast, std::string copy_key, bool in_history,
                              const OpenToastThread& open_thread) {
  widgets::ToastActions actions;
  // A toast without a link, or with one that no longer resolves, gets neither a title nor an open
  // action.
  if (const protocol::ThreadSummary* thread = toast.link ? linked_thread(*shared, *toast.link) : nullptr) {
    actions.title = isolated_thread_label(thread->name);
    // Looked up again on the click: the thread may have gone since the frame.
    actions.open_thread = on_shared(shared, [link = *toast.link, open_thread](SharedState& s, ui::App& app) {
      if (!linked_thread(s, link)) return;
      // The menu closes before the thread opens, so the history popover doesn't stay over it.
      s.close_menu(app);
      // An empty std::function throws when called, hence the test.
      if (open_thread) open_thread(link.first, link.second, app);
    });
  }
  // Has to come before the copy action, which moves copy_key away.
  actions.copied = shared->is_copied(copy_key);
  actions.copy = on_shared(shared, [key = std::move(copy_key), text = toast.text](SharedState& s, ui::App& app) {
    s.copy_with_feedback(key, text, app);
  });
  actions.remove = on_shared(shared, [text = toast.text, in_history](SharedState& s, ui::App& app) {
    // On a card the button only closes the card and the entry stays in the history. In the history
    // it deletes the entry. The text is enough to find it, as ToastList::push keeps one entry per
    // text.
    if (!in_history) {
      s.toasts.dismiss(text);
    } else {
      s.toasts.remove(text);
      // An empty history draws no popover, so the menu is closed with the last entry instead of
      // staying open unseen.
      if (s.toasts.empty()) s.close_menu(app);
    }
    s.redraw(app);
  });
  return actions;
}

}  // namespace

void toggle_toast_history(SharedState& shared, ui::App& app) {
  if (shared.menus.is_open(ToastHistoryMenu{})) {
    shared.close_menu(app);
  } else {
    (void)shared.open_menu(ToastHistoryMenu{}, app);
  }
  // Asked again instead of assumed, because the result of open_menu is dropped above: the toasts
  // count as seen only if the history really is open now.
  if (shared.menus.is_open(ToastHistoryMenu{})) shared.toast_unseen = false;
}

void clear_toasts(SharedState& shared, ui::App& app) {
  shared.toasts.clear();
  // Otherwise the button would keep its dot with nothing left to look at.
  shared.toast_unseen = false;
  shared.close_menu(app);
  shared.redraw(app);
}

std::optional<ui::AnyElement> render_toasts(const SharedHandle& shared, std::int64_t now, ui::Length bottom,
                                             const OpenToastThread& open_thread) {
  // The pointers lead into the shared toast list and are used only while this frame is built.
  const auto shown = shared->toasts.shown(now);
  if (shown.empty()) return std::nullopt;
  const widgets::Theme theme = widgets::current_theme();
  ui::Div column;
  column.absolute().right(ui::rems(1)).bottom(bottom).flex_col().items_end().gap(ui::rems(0.25f));
  // The list is oldest first, so the newest card ends up lowest in the column, nearest the
  // window's bottom edge.
  for (const Toast* toast : shown) {
    column.child(widgets::render_toast_card(*toast, theme.popup, theme.line,
                                            actions(shared, *toast, widgets::toast_copy_key(toast->text), false, open_thread)));
  }
  return ui::AnyElement(std::move(column));
}

ui::AnyElement render_toast_history(const SharedHandle& handle, const OpenToastThread& open_thread) {
  const SharedState& shared = *handle;
  const widgets::Theme theme = widgets::current_theme();
  const bool open = shared.menus.is_open(ToastHistoryMenu{});
  ui::Div button = widgets::icon_button("toast-history", "logs");
  button.access({.role = ui::AccessRole::Button, .label = "Notifications"});
  // The shared-state callback takes no mouse event, so this wrapper drops it and passes on the
  // window and app.
  button.on_click([toggle = on_shared(handle, toggle_toast_history)](const ui::MouseUp&, ui::Window& w, ui::App& a) {
    toggle(w, a);
  });
  if (open) button.bg(theme.hover);
  if (shared.toast_unseen) {
    button.child(ui::div().absolute().top(spx(4)).right(spx(4)).size(spx(6)).rounded_full().bg(theme.accent_ink));
  }
  ui::Div holder;
  holder.relative_position().child(std::move(button));
  // The button is always drawn; the popover needs both an open menu and at least one toast.
  if (!open || shared.toasts.empty()) return holder;

  // One navigation state serves the clear item, the toast rows and the popup, so they act as a
  // single menu.
  auto& nav = menu_nav_state();
  std::vector<ui::AnyElement> rows;
  ui::Div header;
  header.flex_shrink_0().h(spx(26)).flex_row().items_center().justify_end().padding_x(spx(2)).child(
      widgets::menu_items(nav, widgets::menu_item_with_icon("toast-clear", "Clear all", std::nullopt, theme.fg_1), false,
                          on_shared(handle, clear_toasts), "Clear all"));
  rows.emplace_back(std::move(header));
  rows.emplace_back(widgets::menu_separator());
  const std::int64_t now = shared.now_ms();
  // Entries are stored newest last, and walking them backwards puts the newest at the top.
  for (auto it = shared.toasts.entries().rbegin(); it != shared.toasts.entries().rend(); ++it) {
    // The same key is given to is_copied and to the copy action, so the feedback shows on the row
    // that was copied.
    const std::string key = widgets::toast_history_id(it->text);
    rows.emplace_back(widgets::render_toast_history_row(nav, *it, now, actions(handle, *it, key, true, open_thread)));
  }
  holder.child(widgets::menu_popup(nav, widgets::MenuAnchor::above_left(), std::move(rows),
                                   close_menu_on_outside_press(handle)));
  return holder;
}

}  // namespace velmoran::desktop::shell
