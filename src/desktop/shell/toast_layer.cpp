// Toasts on screen and in the history: the cards at the bottom right, and
// the sidebar's history button with its popover.

#include "desktop/shell/toast_pane.hpp"
#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/toasts.hpp"
#include "ui/div.hpp"

namespace velmoran::desktop::shell {

using app::Velmoran;

namespace {

using widgets::spx;

}  // namespace

void ToastPane::toggle_history(SharedState& shared, RootCx& cx) {
  if (shared.menus.is_open(ToastHistoryMenu{})) {
    shared.close_menu(cx);
  } else if (shared.menus.open_menu(ToastHistoryMenu{})) {
    cx.notify();
  }
  if (shared.menus.is_open(ToastHistoryMenu{})) shared.toasts_unseen = false;
}

void ToastPane::clear(SharedState& shared, RootCx& cx) {
  shared.toasts.clear();
  shared.toasts_unseen = false;
  shared.close_menu(cx);
  cx.notify();
}

widgets::ToastActions ToastPane::actions(const SharedState& shared, const Toast& toast, std::string copy_key,
                                         bool in_history, RootCx& cx) {
  widgets::ToastActions actions;
  actions.copied = shared.copied == copy_key;
  auto self = cx.weak_entity();
  actions.copy = [self, key = std::move(copy_key), text = toast.text](ui::Window&, ui::App& a) {
    (void)a.update(self, [&](Velmoran& v, RootCx& c) { shared_of(v).copy_to_clipboard(key, text, c); });
  };
  actions.remove = [self, text = toast.text, in_history](ui::Window&, ui::App& a) {
    (void)a.update(self, [&](Velmoran& v, RootCx& c) {
      SharedState& s = shared_of(v);
      if (!in_history) {
        s.toasts.dismiss(text);
      } else {
        s.toasts.remove(text);
        if (s.toasts.empty()) s.close_menu(c);
      }
      c.notify();
    });
  };
  return actions;
}

std::optional<ui::AnyElement> ToastPane::render_layer(const SharedState& shared, std::int64_t now, ui::Length bottom,
                                                      RootCx& cx) {
  const auto shown = shared.toasts.shown(now);
  if (shown.empty()) return std::nullopt;
  const widgets::Theme theme = widgets::current_theme();
  ui::Div column;
  column.absolute().right(ui::rems(1)).bottom(bottom).flex_col().items_end().gap(ui::rems(0.25f));
  for (const Toast* toast : shown) {
    column.child(widgets::render_toast_card(*toast, theme.popup, theme.line,
                                            actions(shared, *toast, widgets::toast_copy_key(toast->text), false, cx)));
  }
  return ui::AnyElement(std::move(column));
}

ui::AnyElement ToastPane::render_history(const SharedState& shared, RootCx& cx) {
  const widgets::Theme theme = widgets::current_theme();
  const bool open = shared.menus.is_open(ToastHistoryMenu{});
  auto self = cx.weak_entity();
  ui::Div button = widgets::icon_button("toast-history", "logs");
  button.access({.role = ui::AccessRole::Button, .label = "Notifications"});
  button.on_click([self](const ui::MouseUp&, ui::Window&, ui::App& a) {
    (void)a.update(self, [](Velmoran& v, RootCx& c) { toast_pane_of(v).toggle_history(shared_of(v), c); });
  });
  if (open) button.bg(theme.hover);
  if (shared.toasts_unseen) {
    button.child(ui::div().absolute().top(spx(4)).right(spx(4)).size(spx(6)).rounded_full().bg(theme.accent_ink));
  }
  ui::Div holder;
  holder.relative_position().child(std::move(button));
  if (!open || shared.toasts.empty()) return holder;

  auto& nav = menu_nav_state();
  std::vector<ui::AnyElement> rows;
  ui::Div clear = widgets::menu_row("toast-clear");
  clear.child("Clear all");
  rows.emplace_back(widgets::menu_items(nav, std::move(clear), false, [self](ui::Window&, ui::App& a) {
    (void)a.update(self, [](Velmoran& v, RootCx& c) { toast_pane_of(v).clear(shared_of(v), c); });
  }, "Clear all"));
  rows.emplace_back(widgets::menu_separator());
  const std::int64_t now = shared.now_ms();
  for (auto it = shared.toasts.entries().rbegin(); it != shared.toasts.entries().rend(); ++it) {
    const std::string key = widgets::toast_history_id(it->text);
    rows.emplace_back(widgets::render_toast_history_row(nav, *it, now, actions(shared, *it, key, true, cx)));
  }
  holder.child(widgets::menu_popup(nav, widgets::MenuAnchor::above_left(), std::move(rows),
                                   [self](ui::Window&, ui::App& a) {
                                     (void)a.update(self, [](Velmoran& v, RootCx& c) {
                                       shared_of(v).menus.outside_press();
                                       c.notify();
                                     });
                                   }));
  return holder;
}

}  // namespace velmoran::desktop::shell
