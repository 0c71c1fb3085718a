/*
 * Builds a toast's card and its history row from shared pieces: a message row, copy and remove
 * buttons laid over its end, and an optional link to a thread. The count or age and the buttons
 * trade places through their opacity, driven by the copied flag and by hovering over a named
 * group. The pieces move some handlers out of ToastActions, so a handler needed again later has to
 * be copied before the piece that takes it is built.
 */
#include "desktop/widgets/toasts.hpp"

#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/scale.hpp"

namespace velmoran::desktop::widgets {
namespace {

using ui::rems;

// A button whose click goes no further than itself.
ui::Div toast_icon_button(std::string_view id, std::string label, std::string_view icon, ui::Rgba hover,
                          ToastHandler on_click) {
  ui::Div button;
  button.id(ui::ElementId(id))
      .access({.role = ui::AccessRole::Button, .label = std::move(label)})
      .size(spx(20))
      .flex_shrink_0()
      .flex()
      .items_center()
      .justify_center()
      .rounded(rem_px(0.25f))
      .cursor_pointer()
      .hover([hover](ui::Style& s) { s.background = ui::Fill{hover}; })
      .on_click([on_click = std::move(on_click)](const ui::MouseUp&, ui::Window& w, ui::App& a) {
        // Otherwise the click could go on to the card, whose own handler removes the toast, so
        // that pressing "Copy" would also dismiss it.
        w.stop_propagation();
        // Handlers may be unset, and calling an empty std::function throws.
        if (on_click) on_click(w, a);
      })
      .child(render_icon(icon, current_theme().fg_1));
  return button;
}

// The copy and remove buttons over the end of the message, shown while
// copied or while the pointer is over the group.
ui::Div toast_actions(ToastActions& actions, const std::string& group, ui::Rgba hover) {
  // Placed absolutely against the message row, which is relatively positioned, so the buttons take
  // no width from the text. Hiding them by opacity leaves the layout unchanged when they appear.
  ui::Div row;
  row.absolute()
      .top(ui::px(0))
      .right(spx(-3))
      .h(spx(20))
      .flex_row()
      .items_center()
      .gap(rems(0.125f))
      .opacity(actions.copied ? 1 : 0)
      .group_hover(group, [](ui::Style& s) { s.opacity = 1; })
      .child(toast_icon_button("copy", "Copy", actions.copied ? "check" : "copy", hover, std::move(actions.copy)))
      .child(toast_icon_button("remove", "Close", "x", hover, actions.remove));
  return row;
}

ui::Div toast_meta_label(std::string text) {
  ui::Div label;
  label.flex_shrink_0().text_size(spx(12)).text_color(current_theme().fg_2).child(std::move(text));
  return label;
}

ui::Div toast_message_row(const std::string& text, std::optional<ui::Div> meta, ui::Div actions) {
  ui::Div row;
  row.relative_position()
      .flex_row()
      .items_start()
      .gap(rems(0.5f))
      .line_height(spx(20))
      .child(ui::div().flex_grow().flex_shrink().min_w(ui::px(0)).child(text));
  if (meta) row.child(std::move(*meta));
  row.child(std::move(actions));
  return row;
}

std::optional<ui::Div> toast_thread_link(ToastActions& actions) {
  // The title decides: without one there is no link, even if a handler is set.
  if (!actions.title) return std::nullopt;
  const Theme theme = current_theme();
  ui::Div link;
  link.id("thread")
      .access({.role = ui::AccessRole::Link})
      .min_w(ui::px(0))
      .truncate()
      .text_size(spx(12))
      .text_color(theme.fg_2)
      .hover([fg = theme.fg](ui::Style& s) { s.text.color = fg; })
      .cursor_pointer()
      .on_click([open = std::move(actions.open_thread)](const ui::MouseUp&, ui::Window& w, ui::App& a) {
        w.stop_propagation();
        if (open) open(w, a);
      })
      .child(*actions.title);
  ui::Div row;
  row.flex_row().min_w(ui::px(0)).child(std::move(link));
  return row;
}

}  // namespace

// Division drops the remainder, so an age is never rounded up: 59,999 ms is "now", 60,000 is "1m",
// 3,599,999 is "59m" and 86,400,000 is "1d". Negative ages fall under the first test.
std::string toast_age(std::int64_t age_ms) {
  if (age_ms < 60'000) return "now";
  if (age_ms < 3'600'000) return std::to_string(age_ms / 60'000) + "m";
  if (age_ms < 86'400'000) return std::to_string(age_ms / 3'600'000) + "h";
  return std::to_string(age_ms / 86'400'000) + "d";
}

ui::Div render_toast_card(const Toast& toast, ui::Rgba popup, ui::Rgba line, ToastActions actions) {
  std::optional<ui::Div> meta;
  // A toast raised once has no count label, and its message then has the row to itself.
  if (toast.count >= 2) {
    meta = toast_meta_label("×" + std::to_string(toast.count));
    // The reverse of the buttons' opacity, on the same group name, so the count is hidden whenever
    // they show.
    meta->opacity(actions.copied ? 0 : 1).group_hover("toast", [](ui::Style& s) { s.opacity = 0; });
  }
  ui::Div buttons = toast_actions(actions, "toast", line);
  // The buttons lie over the end of the message; the card's own background behind them keeps the
  // text from showing through.
  buttons.pl(rems(0.25f)).bg(popup);
  auto link = toast_thread_link(actions);
  ui::Div card;
  card.id(ui::ElementId(toast_card_id(toast.text)))
      .access({.role = ui::AccessRole::Alert, .label = toast.text})
      .group("toast")
      .max_w(spx(420))
      .flex_col()
      .gap(rems(0.125f))
      .padding_y(rems(0.5f))
      .padding_x(rems(0.75f))
      .rounded(rem_px(0.375f))
      .bg(popup)
      .border(1)
      .border_color(line)
      .cursor_pointer()
      // The pointer stops here; the wheel goes on to what lies beneath.
      .occlude_but_the_wheel()
      .on_click([remove = actions.remove](const ui::MouseUp&, ui::Window& w, ui::App& a) {
        w.stop_propagation();
        if (remove) remove(w, a);
      })
      .child(toast_message_row(toast.text, std::move(meta), std::move(buttons)));
  if (link) card.child(std::move(*link));
  return card;
}

ui::Div render_toast_history_row(MenuNavState& nav, const Toast& toast, std::int64_t now, ToastActions actions) {
  // Present even for a count of 1, unlike on the card, because the age is always shown.
  ui::Div meta;
  meta.flex_row()
      .min_w(spx(56))
      .justify_end()
      .gap(rems(0.375f))
      .opacity(actions.copied ? 0 : 1)
      .group_hover("toast-history-row", [](ui::Style& s) { s.opacity = 0; });
  if (toast.count >= 2) meta.child(toast_meta_label("×" + std::to_string(toast.count)));
  meta.child(toast_meta_label(toast_age(now - toast.at)));
  // Taken before toast_actions moves the handler away; picking the row needs it too.
  ToastHandler copy = actions.copy;
  ui::Div buttons = toast_actions(actions, "toast-history-row", current_theme().hover);
  auto link = toast_thread_link(actions);
  ui::Div row;
  row.id(ui::ElementId(toast_history_id(toast.text)))
      .group("toast-history-row")
      .w(spx(420))
      .flex_shrink_0()
      .flex_col()
      .gap(rems(0.125f))
      .padding_y(rems(0.375f))
      .padding_x(rems(0.5f))
      .rounded(rem_px(0.375f))
      .cursor_pointer()
      .child(toast_message_row(toast.text, std::move(meta), std::move(buttons)));
  if (link) row.child(std::move(*link));
  // Picking a row copies its text, whereas a click on a card removes the toast.
  return menu_custom_choice(nav, std::move(row), toast.text, false, [copy](ui::Window& w, ui::App& a) {
    if (copy) copy(w, a);
  });
}

}  // namespace velmoran::desktop::widgets
