/*
 * Renders a label as a small dark box and wraps it in a builder that inserts a new entity on each
 * call.
 */
#include "ui/tooltip.hpp"

#include "ui/window.hpp"

namespace velmoran::ui {

AnyElement Tooltip::render(Window&, Context<Tooltip>&) {
  return div()
      .id("tooltip")
      .access({.role = AccessRole::ToolTip})
      .padding_x(px(8))
      .padding_y(px(4))
      .rounded(6)
      .bg(Rgba::hex(0x2b2b2b))
      .text_color(kWhite)
      .text_size(px(12))
      .shadow({BoxShadow{Rgba::hexa(0x00000040), {0, 2}, 6, 0}})
      .child(label);
}

TooltipBuilder Tooltip::text(std::string label) {
  // Captured by value, so the builder does not depend on the caller's string.
  return TooltipBuilder([label](Window&, App& app) { return AnyView(app.insert_entity(Tooltip{label})); }, label);
}

}  // namespace velmoran::ui
