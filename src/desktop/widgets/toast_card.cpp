/*
 * Builds a toast's card from the text, theme and scale the caller passes in; padding, greatest
 * width and corner radius follow the scale, while the border stays at 1.
 */
#include "desktop/widgets/toast_card.hpp"

namespace velmoran::desktop::widgets {

ui::AnyElement toast_card(std::string_view text, const Theme& theme, float scale) {
  return ui::div()
      .access({.role = ui::AccessRole::Alert, .label = std::string(text)})
      .max_w(ui::px(360 * scale))
      .padding_x(ui::px(12 * scale))
      .padding_y(ui::px(8 * scale))
      .rounded(8 * scale)
      .bg(theme.popup)
      .border(1)
      .border_color(theme.line)
      .text_color(theme.fg)
      .child(std::string(text));
}

}  // namespace velmoran::desktop::widgets
