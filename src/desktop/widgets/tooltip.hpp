#pragma once

// The small card with a text that shows when the pointer rests on an
// element for half a second.

#include <memory>
#include <string>

#include "ui/app.hpp"
#include "ui/div.hpp"

namespace velmoran::desktop::widgets {

struct Tooltip {
  std::shared_ptr<const std::string> text;
  ui::AnyElement render(ui::Window& window, ui::Context<Tooltip>& cx);
};

// Gives an element that has an id a tooltip of that text; the text also
// names the element for assistive technology when nothing visible does.
ui::Div with_tooltip(ui::Div element, std::string text);

}  // namespace velmoran::desktop::widgets
