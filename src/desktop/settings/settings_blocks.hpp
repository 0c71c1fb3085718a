#pragma once

// The pieces every Settings tab is built from, so that every form of the
// page has the same rows, buttons and fields. They only draw: callers add
// the click handlers.

#include <optional>
#include <string>

#include "desktop/settings/settings_pane.hpp"
#include "desktop/widgets/menu.hpp"
#include "ui/div.hpp"

namespace velmoran::desktop::settings {

// A 26 px push button that never shrinks, its label 12 px in weight 500.
ui::Div settings_button(ui::ElementId id, std::string label, ui::Rgba fill, ui::Rgba border, ui::Rgba hover);
// A form row: the label in a cell of at least 130 px, the control pushed to the right end.
ui::Div labelled_row(std::string label, ui::AnyElement control);
// A titled column.
ui::Div settings_section(std::string title, ui::AnyElement body);
// The box around a text input.
ui::Div field_box(const ui::Entity<input::TextInput>& input);
// A 24 px secondary button, with a hover card when a tooltip is given.
ui::Div small_button(ui::ElementId id, std::string label, std::optional<std::string> tooltip = std::nullopt);
// A quiet 12 px line.
ui::Div hint_line(std::string text);
// A 34 × 18 px track with its knob at the end of its state.
ui::Div settings_switch(ui::ElementId id, bool on);
// A small line under a tab's sections; "Saved to <path>", the path as given.
ui::Div settings_note(std::string text);
ui::Div saved_to_note(std::string path);

// A form input's text, and its text and placeholder set (a missing input is empty).
std::string input_text(ui::App& app, const std::optional<ui::Entity<input::TextInput>>& input);
void set_input_text(ui::App& app, const std::optional<ui::Entity<input::TextInput>>& input, std::string text);
void set_input_hint(ui::App& app, const std::optional<ui::Entity<input::TextInput>>& input, std::string_view hint);

// The press outside an open menu, as every Settings menu hands it.
widgets::OutsidePress outside_menu(const SettingsSelf& self);

// A click that opens the menu, or closes it when it is the open one.
ui::ClickHandler toggle_menu_on_click(const SettingsSelf& self, shell::OpenMenu menu);

// f(SettingsPane&, SharedState&, ui::Window&, SettingsCx&) in the pane's
// update, on a click and on a menu row's pick.
template <class F>
auto on_settings(const SettingsSelf& self, F f) {
  return [self, f = std::move(f)](const ui::MouseUp&, ui::Window& w, ui::App& app) {
    (void)app.update(self, [&](SettingsPane& s, SettingsCx& c) { f(s, s.shared(), w, c); });
  };
}
template <class F>
widgets::PickAction pick_on_settings(const SettingsSelf& self, F f) {
  return [self, f = std::move(f)](ui::Window& w, ui::App& app) {
    (void)app.update(self, [&](SettingsPane& s, SettingsCx& c) { f(s, s.shared(), w, c); });
  };
}

}  // namespace velmoran::desktop::settings
