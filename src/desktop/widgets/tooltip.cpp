/*
 * Attaches a hover text to an element: with_tooltip registers a builder that creates a Tooltip
 * entity each time it is called, and render draws the text in the theme active at that moment.
 */
#include "desktop/widgets/tooltip.hpp"

#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/view.hpp"

namespace velmoran::desktop::widgets {

ui::AnyElement Tooltip::render(ui::Window&, ui::Context<Tooltip>&) {
  const Theme theme = current_theme();
  return ui::div()
      .id("tooltip")
      .access({.role = ui::AccessRole::ToolTip})
      .max_w(spx(320))
      .padding_x(ui::rems(0.5f))
      .padding_y(ui::rems(0.25f))
      .rounded(rem_px(0.375f))
      .bg(theme.popup)
      .border(1)
      .border_color(theme.line)
      .shadow(shadow_medium())
      .text_size(spx(12))
      .text_color(theme.fg)
      .child(*text);
}

ui::Div with_tooltip(ui::Div element, std::string text) {
  // Copied, not moved, because `text` itself is handed to the builder below.
  auto shared = std::make_shared<const std::string>(text);
  element.tooltip(ui::TooltipBuilder(
      [shared](ui::Window&, ui::App& app) { return ui::AnyView(app.insert_entity(Tooltip{shared})); }, std::move(text)));
  return element;
}

}  // namespace velmoran::desktop::widgets
