// Toasts on screen and in the history: the cards at the bottom right, and
// the sidebar's history button with its popover.

#include "desktop/app/velmoran.hpp"
#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/toasts.hpp"
#include "ui/div.hpp"

namespace velmoran::desktop::app {
namespace {

using widgets::spx;

}  // namespace

// Builds the copy and remove actions for a card or a history row. The closures hold a weak root
// and their own copy of the text, not the Toast, since its entry may be gone by the time of the
// click; the text is enough to name it because push keeps each text once.
widgets::ToastActions Velmoran::toast_actions(const Toast& toast, std::string copy_key, bool in_history,
                                              ui::Context<Velmoran>& cx) {
  widgets::ToastActions actions;
  actions.copied = copied_ == copy_key;
  auto self = cx.weak_entity();
  actions.copy = [self, key = std::move(copy_key), text = toast.text](ui::Window&, ui::App& a) {
    (void)a.update(self, [&](Velmoran& v, ui::Context<Velmoran>& c) { v.copy_to_clipboard(key, text, c); });
  };
  actions.remove = [self, text = toast.text, in_history](ui::Window&, ui::App& a) {
    (void)a.update(self, [&](Velmoran& v, ui::Context<Velmoran>& c) {
      // A card is dismissed, while a history row is removed. Removing the last row also closes the
      // menu, as render_toast_history draws no popup for an empty history.
      if (!in_history) {
        v.shared_.toasts.dismiss(text);
      } else {
        v.shared_.toasts.remove(text);
        if (v.shared_.toasts.empty()) v.close_menu(c);
      }
      c.notify();
    });
  };
  return actions;
}

std::optional<ui::AnyElement> Velmoran::render_toast_layer(std::int64_t now, const ui::Window& window,
                                                           ui::Context<Velmoran>& cx) {
  const auto shown = shared_.toasts.shown(now);
  if (shown.empty()) return std::nullopt;
  const widgets::Theme theme = widgets::current_theme();
  ui::Div column;
  // Above the composer while one shows, so its send button stays clear.
  const ThreadPane* p = thread_pane();
  // While a message is being edited the composer's input is drawn in that message's row, so an
  // open thread counts as showing a composer only when editing is unset.
  const bool composer = (p && !p->editing) || std::holds_alternative<pane::NewThread>(pane_);
  // The distance from the window's bottom edge: with a viewport 800 high, the composer's top at
  // 700 and scaled(8) giving 8, it is 800 - 700 + 8 = 108, so the cards end 8 above the composer.
  // Without a composer or a known top it is 1 rem.
  const auto bottom = composer && *composer_top_
                          ? ui::px(window.viewport_size().height - **composer_top_ + widgets::scaled(8))
                          : ui::rems(1);
  column.absolute().right(ui::rems(1)).bottom(bottom).flex_col().items_end().gap(ui::rems(0.25f));
  // The list runs oldest first, so the newest card ends up lowest.
  for (const Toast* toast : shown) {
    column.child(widgets::render_toast_card(*toast, theme.popup, theme.line,
                                            toast_actions(*toast, widgets::toast_copy_key(toast->text), false, cx)));
  }
  return ui::AnyElement(std::move(column));
}

// The button is drawn in every case, the popup only while its menu is open and the history has
// entries. The popup is a child of the relatively positioned holder, which also holds the button.
ui::AnyElement Velmoran::render_toast_history(ui::Context<Velmoran>& cx) {
  const widgets::Theme theme = widgets::current_theme();
  const bool open = shared_.menus.is_open(ToastHistoryMenu{});
  auto self = cx.weak_entity();
  ui::Div button = widgets::icon_button("toast-history", "logs");
  button.on_click([self](const ui::MouseUp&, ui::Window&, ui::App& a) {
    (void)a.update(self, [](Velmoran& v, ui::Context<Velmoran>& c) { v.toggle_toast_history(c); });
  });
  if (open) button.bg(theme.hover);
  if (shared_.toasts_unseen) {
    button.child(ui::div().absolute().top(spx(4)).right(spx(4)).size(spx(6)).rounded_full().bg(theme.accent_ink));
  }
  ui::Div holder;
  holder.relative_position().child(std::move(button));
  if (!open || shared_.toasts.empty()) return holder;

  auto& nav = menu_nav_state();
  std::vector<ui::AnyElement> rows;
  ui::Div clear = widgets::menu_row("toast-clear");
  clear.child("Clear all");
  rows.emplace_back(widgets::menu_items(nav, std::move(clear), false, [self](ui::Window&, ui::App& a) {
    (void)a.update(self, [](Velmoran& v, ui::Context<Velmoran>& c) { v.clear_toasts(c); });
  }, "Clear all"));
  rows.emplace_back(widgets::menu_separator());
  const std::int64_t now = now_ms();
  // Entries are kept newest last, so walking them backwards puts the newest row at the top, under
  // Clear all.
  for (auto it = shared_.toasts.entries().rbegin(); it != shared_.toasts.entries().rend(); ++it) {
    // This id is the row's copy key; the cards use toast_copy_key for the same text.
    const std::string key = widgets::toast_history_id(it->text);
    rows.emplace_back(widgets::render_toast_history_row(nav, *it, now, toast_actions(*it, key, true, cx)));
  }
  holder.child(widgets::menu_popup(nav, widgets::MenuAnchor::above_left(), std::move(rows),
                                   [self](ui::Window&, ui::App& a) {
                                     (void)a.update(self, [](Velmoran& v, ui::Context<Velmoran>& c) {
                                       v.shared_.menus.outside_press();
                                       c.notify();
                                     });
                                   }));
  return holder;
}

}  // namespace velmoran::desktop::app
