#include "desktop/widgets/modal.hpp"

#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/theme.hpp"

namespace velmoran::desktop::widgets {

ui::Div render_modal(ui::Div content, DismissHandler dismiss) {
  const Theme theme = current_theme();
  // The caller's name for the dialog stays: assistive technology reads it.
  ui::Access access = content.access_given().value_or(ui::Access{});
  access.role = ui::AccessRole::Dialog;
  access.states.modal = true;
  content.access(std::move(access))
      .flex_col()
      .rounded(rem_px(0.5f))
      .bg(opaque(theme.popup))
      .border(1)
      .border_color(theme.line)
      .occlude();
  ui::Div backdrop;
  backdrop.id("modal-dim")
      .absolute()
      .inset(ui::px(0))
      .flex()
      .items_center()
      .justify_center()
      .p(ui::rems(2))
      .bg(ui::Rgba::hexa(0x00000080))
      .occlude()
      .on_mouse_down(ui::MouseButton::Left, std::move(dismiss))
      .child(shadow_large(std::move(content)));
  return backdrop;
}

ui::Div modal_panel(ui::Div content) {
  const Theme theme = current_theme();
  content.w_full().flex_1().min_h(ui::px(0)).rounded(rem_px(0.5f)).bg(theme.panel);
  ui::Div surround = full_width_column();
  surround.flex_1().min_h(ui::px(0)).rounded(rem_px(0.5f)).bg(opaque(theme.canvas)).child(std::move(content));
  ui::Div frame;
  frame.flex_col().w_full().max_w(spx(900)).h_full().max_h(spx(640)).child(std::move(surround));
  return frame;
}

ui::Div full_width_column() {
  ui::Div column;
  column.flex_col().w_full();
  return column;
}

ui::Div scroll_column(ui::ElementId id, ui::AnyElement content) {
  ui::Div column = full_width_column();
  column.id(std::move(id)).flex_1().overflow_y_scroll().child(std::move(content));
  return column;
}

}  // namespace velmoran::desktop::widgets
