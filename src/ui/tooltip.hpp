#pragma once

// The standard text tooltip, for Div::tooltip(Tooltip::text("...")).

#include <string>

#include "ui/app.hpp"
#include "ui/div.hpp"
#include "ui/view.hpp"

namespace velmoran::ui {

struct Tooltip {
  std::string label;
  AnyElement render(Window& window, Context<Tooltip>& cx);
  static TooltipBuilder text(std::string label);
};

}  // namespace velmoran::ui
