/*
 * Builds the buttons, dropdown triggers and placeholder text that other views put together, each
 * returned by value as a ui::Div for the caller to place. Theme colours are looked up while a
 * builder runs, so an element has the colours of the theme current at that moment. Apart from the
 * text size row, which takes its two handlers, the builders attach no click action and leave that
 * to the caller. Hover helpers come last because they take over the finished element and hand back
 * the one to use.
 */
#include "desktop/widgets/buttons.hpp"

#include <fmt/format.h>

#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/tooltip.hpp"

namespace velmoran::desktop::widgets {

using ui::rems;

// The tint colours the icon alone; the hover look comes from hover_fill. The square is 26 a side,
// the same height as icon_label_button and dropdown_field, so they line up in one row, and
// flex_shrink_0 keeps it square when that row gets tight.
ui::Div tinted_icon_button(ui::ElementId id, std::string_view icon, ui::Rgba tint) {
  ui::Div button;
  button.id(std::move(id))
      .access({.role = ui::AccessRole::Button})
      .relative_position()
      .size(spx(26))
      .flex_shrink_0()
      .flex()
      .items_center()
      .justify_center()
      .rounded(rem_px(0.375f))
      .cursor_pointer()
      .child(render_icon(icon, tint));
  return hover_fill(std::move(button));
}

// The secondary text colour is the default tint. Size, shape and hover come from
// tinted_icon_button, so a change there also reaches the two buttons in text_size_row.
ui::Div icon_button(ui::ElementId id, std::string_view icon) {
  return tinted_icon_button(std::move(id), icon, current_theme().fg_1);
}

// Shape and layout only: it sets no access role, fill or hover colour, so a caller adds its own,
// as send_button does.
ui::Div round_button(ui::ElementId id) {
  ui::Div b;
  b.id(std::move(id)).size(spx(28)).flex_shrink_0().rounded_full().flex_row().items_center().justify_center()
      .cursor_pointer();
  return b;
}

// The lit flag picks colours and nothing else. An unlit button keeps its role, label and pointer
// cursor, so whoever attaches the click handler decides what a click does then.
ui::Div send_button(ui::ElementId id, bool lit) {
  const Theme theme = current_theme();
  ui::Div send = round_button(std::move(id));
  // Unlit, the button already rests on theme.hover, so its hover fill moves on to theme.line to
  // stay visible. In velmoran-dark that is #161c29 to #2c3242, and lit it is #263556 to #2e4068.
  // The lambda captures the chosen colour by value and so doesn't depend on the local theme.
  send.access({.role = ui::AccessRole::Button, .label = "Send"})
      .bg(lit ? theme.accent : theme.hover)
      .hover([hover = lit ? theme.accent_active : theme.line](ui::Style& s) { s.background = ui::Fill{hover}; })
      .child(render_icon("arrow-up", lit ? theme.fg : theme.fg_2));
  return send;
}

// The icon is drawn in fg_1, one step dimmer than the label in fg, so the words lead.
ui::Div icon_label_button(ui::ElementId id, std::string_view icon, std::string label) {
  const Theme theme = current_theme();
  ui::Div button;
  button.id(std::move(id))
      .access({.role = ui::AccessRole::Button})
      .relative_position()
      .flex_row()
      .flex_shrink_0()
      .items_center()
      .gap(rems(0.375f))
      .h(spx(26))
      .padding_x(rems(0.5f))
      .rounded(rem_px(0.375f))
      .cursor_pointer()
      .bg(theme.raised)
      .border(1)
      .border_color(theme.line)
      .text_color(theme.fg)
      .font_weight(500)
      .child(render_icon(icon, theme.fg_1))
      .child(std::move(label));
  return hover_bg(std::move(button), theme.hover);
}

// Shows the size it is given and keeps no state: stepping and any limits belong to the two
// handlers. The element ids are fixed strings, so two rows would carry the same ones.
ui::Div text_size_row(float size, ui::ClickHandler smaller, ui::ClickHandler bigger) {
  // The handler goes on after with_tooltip because the button is moved into that call, and its
  // result is what joins the row.
  ui::Div down = with_tooltip(icon_button("text-smaller", "minus"), fmt::format("Smaller ({} -)", "ctrl"));
  down.on_click(std::move(smaller));
  ui::Div up = with_tooltip(icon_button("text-bigger", "plus"), fmt::format("Bigger ({} =)", "ctrl"));
  up.on_click(std::move(bigger));
  ui::Div row;
  // The number sits centred in a fixed width, so the buttons on either side stay put as its digits
  // change. It is printed without a set precision, so 14.5 shows as 14.5.
  row.flex_row()
      .items_center()
      .child(std::move(down))
      .child(ui::div().id("text-size").w(spx(32)).flex_row().justify_center().child(fmt::format("{}", size)))
      .child(std::move(up));
  return row;
}

// flex_1 takes the space left in a flex parent, and the two lines are centred within that. An
// empty hint still adds its element and the gap above it.
ui::Div empty_state(std::string title, std::string hint) {
  const Theme theme = current_theme();
  ui::Div out;
  out.flex_1()
      .flex_col()
      .items_center()
      .justify_center()
      .gap(rems(0.25f))
      .child(ui::div().text_color(theme.fg_1).child(std::move(title)))
      .child(ui::div().text_color(theme.fg_2).text_size(spx(12)).child(std::move(hint)));
  return out;
}

// The placeholder flag only dims the value to fg_2; the caller still passes the text to show.
// While open, the field rests on the hover fill, so pointing at it doesn't change its background.
ui::Div dropdown_field(ui::ElementId id, std::string label, std::string value, bool placeholder, bool open) {
  const Theme theme = current_theme();
  ui::Div chevron;
  // The margin adds to the field's own gap, leaving 0.375 + 0.125 = 0.5 rem before the chevron.
  chevron.ml(rems(0.125f)).flex_shrink_0().child(render_icon("chevron-down", theme.fg_2).size(spx(12)));
  ui::Div field;
  field.id(std::move(id))
      .access({.role = ui::AccessRole::Button, .states = {.expanded = open}})
      .relative_position()
      .flex_row()
      .items_center()
      .gap(rems(0.375f))
      .h(spx(26))
      .pl(rems(0.625f))
      .pr(rems(0.5f))
      .rounded(rem_px(0.375f))
      .cursor_pointer()
      .bg(open ? theme.hover : theme.raised)
      .border(1)
      .border_color(theme.line)
      .text_size(spx(12))
      .child(ui::div().text_color(theme.fg_1).child(std::move(label)))
      .child(ui::div().text_color(placeholder ? theme.fg_2 : theme.fg).font_weight(500).child(std::move(value)))
      .child(std::move(chevron));
  return hover_bg(std::move(field), theme.hover);
}

// The chip can shrink below its text width: the zero minimum on both the chip and the label lets
// the label truncate instead of pushing the row wider. The chevron keeps the colour passed in,
// whatever the open state.
ui::Div dropdown_chip(ui::ElementId id, std::string label, ui::Rgba tint, ui::Rgba chevron, bool open) {
  const Theme theme = current_theme();
  // Muted tints brighten to fg on hover or when open, while a tint with a meaning of its own
  // stays. In velmoran-dark, #9a9fab (fg_1) becomes #cbcdd2, but #e9c15a (warn) is unchanged. The
  // match is by colour value against the current theme, so any tint equal to fg_1 or fg_2 counts
  // as muted.
  const ui::Rgba bright = tint == theme.fg_1 || tint == theme.fg_2 ? theme.fg : tint;
  ui::Div chip;
  chip.id(std::move(id))
      .access({.role = ui::AccessRole::Button, .states = {.expanded = open}})
      .relative_position()
      .flex_row()
      .items_center()
      .gap(rems(0.25f))
      .min_w(ui::px(0))
      .h(spx(24))
      .padding_x(rems(0.375f))
      .rounded(rem_px(0.375f))
      .cursor_pointer()
      .text_color(open ? bright : tint)
      .child(ui::div().min_w(ui::px(0)).truncate().child(std::move(label)))
      .child(render_icon("chevron-down", chevron).size(spx(12)));
  // A closed chip gets no fill of its own here, so it reads as plain text until it is hovered or
  // opened.
  if (open) chip.bg(theme.hover);
  // Uses the same fill and text colour as the open state, so an open chip looks the same under the
  // pointer.
  return hover_colors(std::move(chip), theme.hover, bright);
}

}  // namespace velmoran::desktop::widgets
