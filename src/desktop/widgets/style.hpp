#pragma once

// The looks clickable elements share: hover styles, the large drop shadow,
// and the frames of small boxes.

#include <memory>
#include <optional>
#include <vector>

#include "desktop/widgets/theme.hpp"
#include "ui/div.hpp"
#include "ui/img.hpp"

namespace velmoran::desktop::widgets {

// While the pointer is over it, its background is `hover` (read now).
ui::Div hover_fill(ui::Div element);
// While the pointer is over it, its background is `colour`; it replaces an
// earlier hover style.
ui::Div hover_bg(ui::Div element, ui::Rgba colour);
// The same with a text colour too.
ui::Div hover_colors(ui::Div element, ui::Rgba background, ui::Rgba text);
// While the pointer is over it, its text is `fg`.
ui::Div menu_row_hover(ui::Div element);
// The small chips' shared hover look: `hover` behind, `fg` text.
ui::Div chip_style(ui::Div element);
// The shared hover looks, their colours read now: small icon buttons and
// handles take `line`; list rows `raised`; the projects page's rows `line`
// with their text in `fg_1`.
ui::Div card_hover(ui::Div element);
ui::Div list_row_hover(ui::Div element);
ui::Div list_row_hover_text(ui::Div element);
// Two black shadows at 10 %: 10 px down with blur 15 and spread −3, and
// 4 px down with blur 6 and spread −4 (not scaled).
ui::Div shadow_large(ui::Div element);
// The popups' and floating controls' shadows: two black shadows at 10 %,
// 4 px down with blur 6 and spread −1, and 2 px down with blur 4 and
// spread −2 (not scaled).
const std::vector<ui::BoxShadow>& shadow_medium();

// The small action buttons' look: `raised` with a 1 px `line` border.
ui::Div raised_box(ui::Div element);
// An image at the full size of its parent with its width over its height
// kept at 0.5 … 4 (1.5 while its size is unknown), rounded 0.375 rem.
ui::Img image_box(std::shared_ptr<const ui::RenderImage> image, std::optional<ui::Size> size);

}  // namespace velmoran::desktop::widgets
