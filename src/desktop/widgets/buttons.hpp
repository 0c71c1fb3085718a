#pragma once

// Buttons, chips and fields that every view shares. The builders only draw:
// callers add click handlers (through weak handles to their models),
// tooltips and popups.

#include <string>
#include <string_view>

#include "desktop/widgets/theme.hpp"
#include "ui/div.hpp"

namespace velmoran::desktop::widgets {

// A 26 px square with one 14 px icon in its centre and a hover fill: the
// icon in `tint`, or in `fg_1`.
ui::Div tinted_icon_button(ui::ElementId id, std::string_view icon, ui::Rgba tint);
ui::Div icon_button(ui::ElementId id, std::string_view icon);
// A 28 px circle holding what it is given in its centre.
ui::Div round_button(ui::ElementId id);
// The composer's send button, also the inline editor's: an arrow up in a
// round button, in `accent` while a send would go through, dimmed otherwise.
ui::Div send_button(ui::ElementId id, bool lit);
// A boxed button with an icon and a word; the label takes its container's text size.
ui::Div icon_label_button(ui::ElementId id, std::string_view icon, std::string label);
// The text-size row: the smaller button, the size in its shortest decimal
// form and the bigger button, each naming its shortcut in its tooltip.
ui::Div text_size_row(float size, ui::ClickHandler smaller, ui::ClickHandler bigger);
// What a list with nothing to show says, centred in the room it is given.
ui::Div empty_state(std::string title, std::string hint);

// A boxed, labelled field showing the current choice and a chevron; its
// value is muted while it is a placeholder. Open: its menu is the open one.
ui::Div dropdown_field(ui::ElementId id, std::string label, std::string value, bool placeholder, bool open);
// A borderless chip with a text and a chevron; a muted tint brightens to
// `fg` when hovered or open.
ui::Div dropdown_chip(ui::ElementId id, std::string label, ui::Rgba tint, ui::Rgba chevron, bool open);

}  // namespace velmoran::desktop::widgets
