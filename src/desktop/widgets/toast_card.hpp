#pragma once

// One toast on screen: its text on a popup card.

#include <string_view>

#include "desktop/widgets/theme.hpp"
#include "ui/div.hpp"

namespace velmoran::desktop::widgets {

ui::AnyElement toast_card(std::string_view text, const Theme& theme, float scale);

}  // namespace velmoran::desktop::widgets
