#include "desktop/widgets/style.hpp"

#include <algorithm>

#include "desktop/widgets/scale.hpp"

namespace velmoran::desktop::widgets {

ui::Div hover_fill(ui::Div element) { return hover_bg(std::move(element), current_theme().hover); }

ui::Div hover_bg(ui::Div element, ui::Rgba colour) {
  element.hover([colour](ui::Style& s) { s.background = ui::Fill{colour}; });
  return element;
}

ui::Div hover_colors(ui::Div element, ui::Rgba background, ui::Rgba text) {
  element.hover([background, text](ui::Style& s) {
    s.background = ui::Fill{background};
    s.text.color = text;
  });
  return element;
}

ui::Div menu_row_hover(ui::Div element) {
  const ui::Rgba fg = current_theme().fg;
  element.hover([fg](ui::Style& s) { s.text.color = fg; });
  return element;
}

ui::Div chip_style(ui::Div element) {
  const Theme theme = current_theme();
  return hover_colors(std::move(element), theme.hover, theme.fg);
}

ui::Div card_hover(ui::Div element) { return hover_bg(std::move(element), current_theme().line); }

ui::Div list_row_hover(ui::Div element) { return hover_bg(std::move(element), current_theme().raised); }

ui::Div list_row_hover_text(ui::Div element) {
  const Theme theme = current_theme();
  return hover_colors(std::move(element), theme.line, theme.fg_1);
}

ui::Div shadow_large(ui::Div element) {
  const ui::Rgba shade = ui::kBlack.with_alpha(0.1f);
  element.shadow({ui::BoxShadow{shade, {0, 10}, 15, -3}, ui::BoxShadow{shade, {0, 4}, 6, -4}});
  return element;
}

const std::vector<ui::BoxShadow>& shadow_medium() {
  static const ui::Rgba shade = ui::kBlack.with_alpha(0.1f);
  static const std::vector<ui::BoxShadow> shadows{ui::BoxShadow{shade, {0, 4}, 6, -1},
                                                  ui::BoxShadow{shade, {0, 2}, 4, -2}};
  return shadows;
}

ui::Div raised_box(ui::Div element) {
  const Theme theme = current_theme();
  element.bg(theme.raised).border(1).border_color(theme.line);
  return element;
}

ui::Img image_box(std::shared_ptr<const ui::RenderImage> image, std::optional<ui::Size> size) {
  float ratio = 1.5f;
  if (size && size->width > 0 && size->height > 0) ratio = std::clamp(size->width / size->height, 0.5f, 4.f);
  ui::Img out(std::move(image));
  out.w_full().max_w(ui::full()).max_h(ui::full()).aspect_ratio(ratio).object_fit(ui::ObjectFit::Cover).rounded(rem_px(0.375f));
  return out;
}

}  // namespace velmoran::desktop::widgets
