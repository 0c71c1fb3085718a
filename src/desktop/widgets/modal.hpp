#pragma once

// The modal: the window dimmed and blocked, one card in its middle.

#include <functional>

#include "ui/div.hpp"

namespace velmoran::desktop::widgets {

using DismissHandler = std::function<void(const ui::MouseDown&, ui::Window&, ui::App&)>;

// The dimmed backdrop over the whole window ("modal-dim") with the content
// as its card. A left-button press on the backdrop, not on the card, runs
// dismiss (a drag that ends there does not); nothing under the backdrop
// sees the pointer or the wheel.
ui::Div render_modal(ui::Div content, DismissHandler dismiss);
// The frame of a full-page modal screen: at most 900 by 640 px times the UI
// scale, an opaque `canvas` surround and the content on `panel`.
ui::Div modal_panel(ui::Div content);
// A column as wide as its parent.
ui::Div full_width_column();
// A whole page's column: full width, the rest of its parent's height, and
// scrolled when its content is taller.
ui::Div scroll_column(ui::ElementId id, ui::AnyElement content);

}  // namespace velmoran::desktop::widgets
