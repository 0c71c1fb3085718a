// The Settings page: the modal with its tab column and the selected tab,
// the pieces its tabs share, and the General, Agent, Thread titles and
// Proxy tabs. Every control calls a setter of the model, which writes the
// file at once; the page keeps nothing between frames.

#include <fmt/format.h>


#include "desktop/shell/labels.hpp"
#include "desktop/settings/settings_blocks.hpp"
#include "desktop/input/key_bindings.hpp"
#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/modal.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/theme.hpp"
#include "desktop/widgets/tooltip.hpp"
#include "ui/view.hpp"

namespace velmoran::desktop::settings {

using shell::HostEntry;
using shell::OpenMenu;
using shell::PatternMenu;
using shell::SettingsHostMenu;
using shell::SettingsTab;
using shell::SharedState;
using shell::ThemeMenu;
using shell::TitleEffortMenu;
using shell::TitleModelMenu;
using shell::effective_text_size;
using shell::kSettingsTabNames;
using shell::menu_nav_state;
using shell::model_chip_label;
using shell::proxy_outdated_text;
using shell::title_test_line;

namespace {

// The proxy form's two buttons: its trimmed fields, or three empty texts, to the edited host.
void on_proxy_save(SettingsPane& s, SharedState& shared, ui::Window&, SettingsCx& cx) {
  s.proxy().save_proxy_settings(shared, s.settings_host(), cx);
}
void on_proxy_remove(SettingsPane& s, SharedState& shared, ui::Window&, SettingsCx& cx) {
  s.proxy().clear_proxy_settings(shared, s.settings_host(), cx);
}

using ui::div;
using ui::rems;
using widgets::rem_px;
using widgets::spx;

// A dropdown of the page: toggles its menu; open, the menu hangs below it.
ui::Div settings_dropdown(ui::ElementId id, std::string caption, std::string value, bool dimmed, bool open) {
  // Draws the field and nothing more. Callers attach the click handler and, while the menu is
  // open, add the popup as a child, which is what anchors it below the field.
  return widgets::dropdown_field(std::move(id), std::move(caption), std::move(value), dimmed, open);
}

// The popup and its rows must share one navigation state; callers build the rows with the same
// menu_nav_state(). A press outside goes through outside_menu.
ui::AnyElement below(std::vector<ui::AnyElement> rows, const SettingsSelf& self) {
  return widgets::menu_popup(menu_nav_state(), widgets::MenuAnchor::below_left(26), std::move(rows),
                             outside_menu(self));
}

// Just names the config file in use. Saving happens in the setters.
ui::AnyElement footer(const std::filesystem::path& config_dir) {
  return saved_to_note(services::config_path(config_dir).string());
}

// One row per host, in the root's order, the one whose settings show marked.
std::vector<ui::AnyElement> settings_host_rows(const std::vector<HostEntry>& hosts, const std::string& shown,
                                               const SettingsSelf& self) {
  auto& nav = menu_nav_state();
  std::vector<ui::AnyElement> rows;
  for (const auto& host : hosts) {
    // The prefix keeps a host's row apart from rows of other menus that carry the same name. The
    // handler copies the name, because the host list may change before the click comes.
    rows.emplace_back(widgets::menu_choice(
        nav, "sh/" + host.name, host.name, host.connected() ? "" : "offline", host.name == shown,
        pick_on_settings(self, [name = host.name](SettingsPane& s, SharedState& sh, ui::Window&, SettingsCx& c) {
          s.select_settings_host(sh, name, c);
        })));
  }
  return rows;
}

}  // namespace

// The press arrives outside the pane's own update, so the handler goes back through a copy of self
// to reach the shared menu state, then asks for a redraw.
widgets::OutsidePress outside_menu(const SettingsSelf& self) {
  return [self](ui::Window&, ui::App& app) {
    (void)app.update(self, [&](SettingsPane& s, SettingsCx& c) {
      s.shared().menus.outside_press();
      c.notify();
    });
  };
}

// The handler owns its copy of the menu key, so call sites can pass a temporary such as
// ThemeMenu{}.
ui::ClickHandler toggle_menu_on_click(const SettingsSelf& self, OpenMenu menu) {
  return on_settings(self, [menu = std::move(menu)](SettingsPane&, SharedState& shared, ui::Window&,
                                                               SettingsCx& c) { shared.toggle_menu(menu, c); });
}

// Returns the button without a click handler, which callers add. The label is copied for assistive
// technology first and moved into the visible text last; the other way round the accessible label
// would be empty. The button may not shrink, so a narrow row overflows instead of squeezing the
// text.
ui::Div settings_button(ui::ElementId id, std::string label, ui::Rgba fill, ui::Rgba border, ui::Rgba hover) {
  const widgets::Theme theme = widgets::current_theme();
  ui::Div button;
  button.id(id)
      .access({.role = ui::AccessRole::Button, .label = label})
      .h(spx(26))
      .padding_x(rems(0.625f))
      .flex_row()
      .items_center()
      .flex_shrink_0()
      .rounded(rem_px(0.375f))
      .border(1)
      .border_color(border)
      .bg(fill)
      .cursor_pointer()
      .text_color(theme.fg)  // a caller may colour the label
      .child(div().text_size(spx(12)).font_weight(500).child(std::move(label)));
  return widgets::hover_bg(std::move(button), hover);
}

// The label cell has a fixed minimum and may not shrink, which lines up the controls of successive
// rows. The control's cell starts from a basis of 0 and takes the rest. In a row 400 px wide at
// scale 1, with a gap of 12 px, that is 400 - 130 - 12 = 258 px. The zero minimum width lets a
// wide control shrink instead of pushing the row wider, and a narrower one sits at the right edge.
ui::Div labelled_row(std::string label, ui::AnyElement control) {
  const widgets::Theme theme = widgets::current_theme();
  ui::Div row;
  row.flex_row()
      .items_center()
      .gap(rems(0.75f))
      .min_h(spx(28))
      .padding_y(rems(0.5f))
      .child(div().min_w(spx(130)).flex_shrink_0().text_color(theme.fg_1).child(std::move(label)))
      .child(div()
                 .flex_1()
                 .flex_basis(ui::px(0))
                 .min_w(ui::px(0))
                 .flex_row()
                 .items_center()
                 .justify_end()
                 .child(std::move(control)));
  return row;
}

ui::Div settings_section(std::string title, ui::AnyElement body) {
  const widgets::Theme theme = widgets::current_theme();
  ui::Div section;
  section.flex_col()
      .w_full()
      .gap(rems(0.5f))
      .child(div().font_weight(500).text_color(theme.fg).child(std::move(title)))
      .child(std::move(body));
  return section;
}

// The box is rebuilt for each frame, while the text lives in the input entity it shows. That is
// why a redraw does not lose what is being typed.
ui::Div field_box(const ui::Entity<input::TextInput>& input) {
  const widgets::Theme theme = widgets::current_theme();
  ui::Div box;
  box.w_full()
      .padding_x(rems(0.75f))
      .padding_y(rems(0.375f))
      .rounded(rem_px(0.375f))
      .bg(theme.raised)
      .border(1)
      .border_color(theme.line)
      .text_size(spx(12))
      .child(ui::AnyView(input));
  return box;
}

// A lower button than settings_button, with the theme's own colours and an optional tooltip. As
// there, the label is copied for accessibility before it is moved into the text.
ui::Div small_button(ui::ElementId id, std::string label, std::optional<std::string> tooltip) {
  const widgets::Theme theme = widgets::current_theme();
  ui::Div button;
  button.id(id)
      .access({.role = ui::AccessRole::Button, .label = label})
      .h(spx(24))
      .padding_x(rems(0.5f))
      .flex_row()
      .items_center()
      .flex_shrink_0()
      .rounded(rem_px(0.375f))
      .cursor_pointer()
      .border(1)
      .border_color(theme.line)
      .bg(theme.raised)
      .child(div().text_size(spx(12)).text_color(theme.fg).child(std::move(label)));
  button = widgets::hover_bg(std::move(button), theme.hover);
  // Without a tooltip the button stays unwrapped, so hovering shows just the hover colour.
  if (tooltip) button = widgets::with_tooltip(std::move(button), std::move(*tooltip));
  return button;
}

ui::Div hint_line(std::string text) {
  ui::Div line;
  line.text_size(spx(12)).text_color(widgets::current_theme().fg_2).child(std::move(text));
  return line;
}

// The sizes fit together: a 14 px knob with 2 px of padding above and below gives the height of
// 18. Across, 34 - 2 - 2 - 14 leaves 16 px of travel. The switch keeps no state and handles no
// click: it draws the value passed in, and callers attach the setter.
ui::Div settings_switch(ui::ElementId id, bool on) {
  const widgets::Theme theme = widgets::current_theme();
  ui::Div track;
  track.id(id)
      .access({.role = ui::AccessRole::CheckBox, .states = {.checked = on}})
      .w(spx(34))
      .h(spx(18))
      .p(spx(2))
      .flex_shrink_0()
      .rounded_full()
      .flex_row()
      .cursor_pointer()
      .bg(on ? theme.accent_line : theme.line)
      .child(div().size(spx(14)).rounded_full().bg(theme.fg));
  // The knob is the track's single child, so aligning to the end is what moves it to the right for
  // on.
  if (on) track.justify_end();
  return track;
}

ui::Div settings_note(std::string text) {
  ui::Div note;
  note.text_size(spx(12)).text_color(widgets::current_theme().fg_2).child(std::move(text));
  return note;
}

ui::Div saved_to_note(std::string path) { return settings_note("Saved to " + path); }

// Builds the whole dialog anew from the pane's state and the shared settings. It changes nothing
// itself: tab clicks and backdrop presses leave as SettingsAsk events, while the controls inside a
// tab call setters through their handlers.
ui::AnyElement SettingsPane::render(const ForgeBoard& board, const SettingsSelf& self) const {
  SharedState& shared = *shared_;
  const widgets::Theme theme = widgets::current_theme();
  ui::Div tabs;
  tabs.flex_col()
      .flex_none()
      .w(spx(180))
      .h_full()
      .gap(rems(0.125f))
      .p(rems(0.5f))
      .bg(theme.canvas)
      .corner_radii({rem_px(0.5f), 0, 0, rem_px(0.5f)})
      .border_r(1)
      .border_color(theme.line_soft)
      .child(div().h(spx(32)).flex_row().items_center().padding_x(rems(0.5f)).font_weight(500).child("Settings"));
  // An index past the last name shows the first tab. The fallback is for drawing; tab_ itself
  // keeps its value.
  const std::uint8_t shown = tab_ < kSettingsTabNames.size() ? tab_ : 0;
  // The position in the name list doubles as the SettingsTab value, in the switch below and in the
  // event a click emits. The list and the enum must therefore stay in the same order.
  for (std::uint8_t i = 0; i < kSettingsTabNames.size(); ++i) {
    const bool selected = i == shown;
    ui::Div tab;
    tab.id("settings-tab/" + std::string(kSettingsTabNames[i]))
        .access({.role = ui::AccessRole::Tab, .label = std::string(kSettingsTabNames[i]), .states = {.selected = selected}})
        .flex_row()
        .items_center()
        .h(spx(28))
        .padding_x(rems(0.5f))
        .rounded(rem_px(0.375f))
        .cursor_pointer()
        .text_color(selected ? theme.fg : theme.fg_1)
        .child(std::string(kSettingsTabNames[i]))
        .on_click(on_settings(self, [i](SettingsPane&, SharedState&, ui::Window& w, SettingsCx& c) {
          // Asks for the tab instead of setting it here, and passes the window along so that the
          // opened tab can take the focus.
          c.emit(SettingsAsk{ask::OpenTab{i, &w}});
        }));
    if (selected) tab.bg(theme.hover);
    tabs.child(widgets::hover_colors(std::move(tab), theme.hover, theme.fg));
  }

  // Passed as a function so that a tab builds the chooser just when it has a place for it, as the
  // proxy form does with more than one host. It captures by reference and must not be kept beyond
  // this call.
  const std::function<ui::AnyElement()> chooser = [&] { return settings_host_chooser(self); };
  ui::Div body;
  body.flex_col().w_full().gap(rems(1.25f)).p(rems(1.25f));
  // One tab's content is built per frame. A new SettingsTab value needs a case here, or its page
  // stays empty.
  switch (static_cast<SettingsTab>(shown)) {
    case SettingsTab::General: body.child(general_.render_appearance_section(record_, shared, self)); break;
    case SettingsTab::Proxy: body.child(proxy_.render(shared, settings_host_, chooser, self)); break;
    case SettingsTab::ThreadTitles: body.child(titles_.render_title_settings(shared, self)); break;
    case SettingsTab::Agent: body.child(AgentTab::render_agent_tab(shared, self)); break;
    case SettingsTab::McpServers: body.child(mcp_.render_mcp_frame(shared, settings_host_, record_.fonts(), chooser, self)); break;
    case SettingsTab::Hosts:
      body.child(hosts_.render(shared, forge_->status().state == service::forge::ForgeStatus::State::signed_in, self));
      break;
    case SettingsTab::Forge: body.child(forge_->render(board, self)); break;
  }
  // Beside the tab list: the rest of the row's width, all of its height.
  ui::Div content = widgets::scroll_column("settings", ui::AnyElement(std::move(body)));
  // Without the zero minimum width, wide content could hold this column open and push it past the
  // panel beside the fixed tab list.
  content.min_w(ui::px(0)).h_full();
  ui::Div row;
  row.flex_row().size_full().child(std::move(tabs)).child(std::move(content));
  ui::Div panel = widgets::modal_panel(std::move(row));
  panel.id("settings-dialog").access({.role = ui::AccessRole::Dialog, .label = "Settings"});
  return ui::AnyElement(widgets::render_modal(
      std::move(panel), [self](const ui::MouseDown&, ui::Window& w, ui::App& app) {
        (void)app.update(self, [&](SettingsPane&, SettingsCx& c) { c.emit(SettingsAsk{ask::Backdrop{&w}}); });
      }));
}

// Marks the current pattern. Picking a row goes through the pane's setter with the pattern value,
// not with the name shown.
std::vector<ui::AnyElement> GeneralTab::pattern_menu_rows(services::Pattern current, const SettingsSelf& self) {
  auto& nav = menu_nav_state();
  std::vector<ui::AnyElement> items;
  for (const auto p : services::kAllPatterns) {
    const std::string name(services::pattern_name(p));
    items.emplace_back(
        widgets::menu_choice(nav, "bg/" + name, name, "", p == current,
                             pick_on_settings(self, [p](SettingsPane& s, SharedState& sh, ui::Window&, SettingsCx& c) {
                               s.set_background_pattern(sh, p, c);
                             })));
  }
  return items;
}

// The warning compares the saved font name with the missing ones, not the text in the field. While
// the user types it still speaks of the last saved name, and it catches up after the delayed save.
ui::Div GeneralTab::font_field(const std::vector<std::string>& missing, const ui::Entity<input::TextInput>& input,
                               const std::string& configured) {
  ui::Div field;
  field.flex_row().items_center().gap(rems(0.5f)).w_full().child(field_box(input));
  if (std::ranges::find(missing, configured) != missing.end()) {
    field.child(div().id("font-missing/" + configured)
                    .access({.role = ui::AccessRole::Image, .label = "font " + configured + " is not installed"})
                    .child(widgets::render_icon("triangle-alert", widgets::current_theme().warn).size(spx(14))));
  }
  return field;
}

// Reads the current values from the shared settings for each frame, so a change made by a setter
// shows at the next draw without any copying back. The font inputs are the exception: they hold
// their own text.
ui::AnyElement GeneralTab::render_appearance_section(const SettingsRecord& record, SharedState& shared, const SettingsSelf& self) const {
  auto& nav = menu_nav_state();
  ui::Div rows;
  rows.flex_col().w_full();

  const bool theme_open = shared.menus.is_open(ThemeMenu{});
  ui::Div theme_chip = settings_dropdown("theme-chip", "Theme", shared.settings.theme, false, theme_open);
  theme_chip.on_click(toggle_menu_on_click(self, ThemeMenu{}));
  // The rows are built just while the menu is open, so the list of themes is not read for a closed
  // one.
  if (theme_open) {
    // Read again each frame: a theme file added meanwhile shows at once.
    std::vector<ui::AnyElement> items;
    for (const auto& name : shell::theme_names(shared.config_dir)) {
      items.emplace_back(
          widgets::menu_choice(nav, "theme/" + name, name, "", name == shared.settings.theme,
                               pick_on_settings(self, [name](SettingsPane& s, SharedState& sh, ui::Window&, SettingsCx& c) {
                                 s.set_theme(sh, name, c);
                               })));
    }
    theme_chip.child(below(std::move(items), self));
  }
  rows.child(labelled_row("Theme", std::move(theme_chip)));

  const services::Pattern pattern = shared.settings.background.pattern;
  const bool pattern_open = shared.menus.is_open(PatternMenu{});
  // The fourth argument dims the field when the pattern is off.
  ui::Div bg_chip = settings_dropdown("bg-chip", "Pattern", std::string(services::pattern_name(pattern)),
                                      pattern == services::Pattern::Off, pattern_open);
  bg_chip.on_click(toggle_menu_on_click(self, PatternMenu{}));
  if (pattern_open) bg_chip.child(below(pattern_menu_rows(pattern, self), self));
  rows.child(labelled_row("Background", std::move(bg_chip)));
  // Where the pattern reaches matters just when there is one, so this row disappears with Off. The
  // stored reach is not touched and returns with the next pattern.
  if (pattern != services::Pattern::Off) {
    ui::Div reach = settings_switch("bg-reach", shared.settings.background.reach == services::Reach::Full);
    reach.on_click(on_settings(self, [](SettingsPane& s, SharedState& sh, ui::Window&, SettingsCx& c) {
      GeneralTab::toggle_background_reach(s.record(), sh, c);
    }));
    rows.child(labelled_row("In main pane", std::move(reach)));
  }

  // Shows the size that effective_text_size makes of the stored one. The two handlers call the
  // same setter and differ in the direction flag.
  rows.child(labelled_row(
      "Text size",
      widgets::text_size_row(effective_text_size(shared.settings.fonts.size),
                             on_settings(self, [](SettingsPane& s, SharedState& sh, ui::Window&, SettingsCx& c) {
                               s.step_text_size(sh, false, c);
                             }),
                             on_settings(self, [](SettingsPane& s, SharedState& sh, ui::Window&, SettingsCx& c) {
                               s.step_text_size(sh, true, c);
                             }))));

  // One list serves the three rows; each looks up its own configured name in it.
  const std::vector<std::string>& missing = record.missing_fonts();
  rows.child(labelled_row("UI font", font_field(missing, *inputs_.ui_font, shared.settings.fonts.ui)));
  rows.child(labelled_row("Prose font", font_field(missing, *inputs_.prose_font, shared.settings.fonts.prose)));
  rows.child(labelled_row("Code font", font_field(missing, *inputs_.code_font, shared.settings.fonts.code)));

  ui::Div out;
  out.flex_col().w_full().gap(rems(1)).child(settings_section("Appearance", std::move(rows))).child(footer(shared.config_dir));
  return ui::AnyElement(std::move(out));
}

// Draws one switch per tool from the shared settings. The tab has no inputs or state of its own,
// so a click passes the setting's key to toggle_tool and the next frame reads the new value.
ui::AnyElement AgentTab::render_agent_tab(SharedState& shared, const SettingsSelf& self) {
  const widgets::Theme theme = widgets::current_theme();
  // A row of the table: key is both the visible label and the name handed to toggle_tool, id names
  // the element, and on is the value for this frame.
  struct Tool {
    std::string_view key, id;
    bool on;
  };
  const services::ToolsConfig& tools = shared.settings.tools;
  // The tools are split into two tables so that the background option can stand directly below
  // async_bash, the tool it belongs to.
  const Tool rows_before[] = {{"async_bash", "tool-async-bash", tools.async_bash}};
  const Tool rows_after[] = {{"ask_user", "tool-ask-user", tools.ask_user},
                             {"velmoran", "tool-velmoran", tools.velmoran},
                             {"computer", "tool-computer", tools.computer},
                             {"codemode", "tool-codemode", tools.codemode}};
  const auto row = [&](const Tool& tool) {
    ui::Div s = settings_switch(std::string(tool.id), tool.on);
    // The handler outlives this call and the local table, so it keeps the key as a string of its
    // own.
    s.on_click(on_settings(self, [key = std::string(tool.key)](SettingsPane& s, SharedState& sh, ui::Window&, SettingsCx& c) {
      AgentTab::toggle_tool(s.record(), sh, key, c);
    }));
    return labelled_row(std::string(tool.key), std::move(s));
  };
  ui::Div list;
  list.flex_col().w_full();
  for (const auto& tool : rows_before) list.child(row(tool));
  // With async_bash off the option has no effect to offer and its row is left out. Its stored
  // value stays, so turning the tool on again brings back the earlier choice.
  if (tools.async_bash) {
    ui::Div s = settings_switch("tool-bash-background", tools.bash_background);
    s.on_click(on_settings(self, [](SettingsPane& s, SharedState& sh, ui::Window&, SettingsCx& c) {
      AgentTab::toggle_tool(s.record(), sh, "bash_background", c);
    }));
    list.child(div()
                   .flex_row()
                   .items_center()
                   .gap(rems(0.75f))
                   .min_h(spx(28))
                   .pb(rems(0.5f))
                   .child(std::move(s))
                   .child(div().flex_1().min_w(ui::px(0)).text_size(spx(12)).text_color(theme.fg_2).child(
                       "Move a bash command still running after 10 s to the background")));
  }
  for (const auto& tool : rows_after) list.child(row(tool));
  ui::Div compaction = settings_switch("server-compaction", shared.settings.compaction.server);
  compaction.on_click(on_settings(self, [](SettingsPane& s, SharedState& sh, ui::Window&, SettingsCx& c) {
    AgentTab::toggle_server_compaction(s.record(), sh, c);
  }));
  ui::Div out;
  out.flex_col()
      .w_full()
      .gap(rems(1))
      .child(settings_section("Tools", std::move(list)))
      .child(settings_section("Compaction", labelled_row("Anthropic server side compaction", std::move(compaction))))
      .child(footer(shared.config_dir));
  return ui::AnyElement(std::move(out));
}

namespace {

// The title model menu: the local host's models, or a heading that says why there are none.
std::vector<ui::AnyElement> title_model_menu_rows(const std::vector<protocol::ModelInfo>& models, const SharedState& shared,
                                                  const SettingsSelf& self) {
  auto& nav = menu_nav_state();
  std::vector<ui::AnyElement> items;
  // An empty list has two explanations. A connected host points the user to the Proxy tab; a host
  // that is missing or not connected gets the connecting text. The heading is no choice, so
  // nothing can be picked from it.
  if (models.empty()) {
    const HostEntry* local = shared.find_host(services::kLocalHost);
    items.emplace_back(widgets::menu_heading(local && local->connected()
                                                 ? "No models: set up the local host's proxy first (Proxy)"
                                                 : "No models yet: the local host is still connecting"));
  }
  for (const auto& m : models) {
    // The id is stored and compared, while the model's name is just extra text in the row. Two
    // models with the same name therefore stay distinct.
    items.emplace_back(
        widgets::menu_choice(nav, "tm/" + m.id, m.id, m.name, m.id == shared.settings.title.model,
                             pick_on_settings(self, [id = m.id](SettingsPane& s, SharedState& sh, ui::Window&, SettingsCx& c) {
                               TitleTab::set_title_model(s.record(), sh, id, c);
                             })));
  }
  return items;
}

}  // namespace

// The models come from the local host, whichever host the other tabs show, because request_preview
// sends its title request there.
ui::AnyElement TitleTab::render_title_settings(SharedState& shared, const SettingsSelf& self) const {
  const widgets::Theme theme = widgets::current_theme();
  auto& nav = menu_nav_state();
  const HostEntry* local = shared.find_host(services::kLocalHost);
  // The reference below needs a list that outlives the expression when there is no local host; a
  // temporary would not do.
  static const std::vector<protocol::ModelInfo> kNone;
  const std::vector<protocol::ModelInfo>& models = local ? local->models : kNone;
  const protocol::TitleGen& title = shared.settings.title;
  ui::Div rows;
  rows.flex_col().w_full();

  const bool model_open = shared.menus.is_open(TitleModelMenu{});
  ui::Div model_chip =
      settings_dropdown("title-model", "Model", std::string(model_chip_label(title.model)), false, model_open);
  model_chip.on_click(toggle_menu_on_click(self, TitleModelMenu{}));
  if (model_open) model_chip.child(below(title_model_menu_rows(models, shared, self), self));
  rows.child(labelled_row("Model", std::move(model_chip)));

  const bool effort_open = shared.menus.is_open(TitleEffortMenu{});
  ui::Div effort_chip = settings_dropdown("title-effort", "Reasoning", title.reasoning, false, effort_open);
  effort_chip.on_click(toggle_menu_on_click(self, TitleEffortMenu{}));
  if (effort_open) {
    // These three serve when the chosen model is not in the list, for instance before the host has
    // reported its models. A listed model replaces them with its own: one with low and high gives
    // two rows, without medium.
    std::vector<std::string> efforts = {"low", "medium", "high"};
    if (auto m = std::ranges::find(models, title.model, &protocol::ModelInfo::id); m != models.end()) efforts = m->efforts;
    std::vector<ui::AnyElement> items;
    for (const auto& effort : efforts) {
      items.emplace_back(
          widgets::menu_choice(nav, "te/" + effort, effort, "", effort == title.reasoning,
                               pick_on_settings(self, [effort](SettingsPane& s, SharedState& sh, ui::Window&, SettingsCx& c) {
                                 TitleTab::set_title_reasoning(s.record(), sh, effort, c);
                               })));
    }
    effort_chip.child(below(std::move(items), self));
  }
  rows.child(labelled_row("Reasoning", std::move(effort_chip)));

  ui::Div test =
      widgets::icon_label_button("title-test", "play", preview_.open ? "Close test" : "Test");
  // The window is passed on so that opening the test can put the focus into its field.
  test.h(spx(26)).on_click(on_settings(
      self, [](SettingsPane& s, SharedState&, ui::Window& w, SettingsCx& c) { s.titles().toggle_title_test(&w, c); }));
  rows.child(div()
                 .flex_col()
                 .gap(rems(0.25f))
                 .padding_y(rems(0.5f))
                 .child(div().text_size(spx(12)).text_color(theme.fg_2).child("Prompt"))
                 .child(field_box(*inputs_.prompt))
                 .child(div().flex_row().child(std::move(test))));

  // Closed, the test area is not built, but preview_ keeps the last result, so reopening shows it
  // again.
  if (preview_.open) {
    // A pending request changes the button's text and colour but does not disable it. A click
    // meanwhile reaches request_title_preview, which returns at once.
    const bool naming = preview_.pending.has_value();
    ui::Div run;
    run.id("title-run")
        .access({.role = ui::AccessRole::Button, .label = naming ? "Naming…" : "Name it"})
        .h(spx(26))
        .padding_x(rems(0.75f))
        .flex_row()
        .items_center()
        .flex_shrink_0()
        .rounded(rem_px(0.375f))
        .cursor_pointer()
        .text_color(theme.fg)
        .bg(naming ? theme.hover : theme.accent)
        .child(naming ? "Naming…" : "Name it")
        .on_click(on_settings(self, [](SettingsPane& s, SharedState& sh, ui::Window&, SettingsCx& c) {
          s.titles().request_title_preview(sh, c);
        }));
    rows.child(div()
                   .flex_row()
                   .items_center()
                   .gap(rems(0.5f))
                   .child(field_box(*inputs_.test))
                   .child(widgets::hover_bg(std::move(run), theme.accent_active)));
    // An error wins over a title. While a new request runs both are cleared, so neither branch
    // draws anything.
    if (preview_.error) {
      rows.child(
          div().id("title-result").text_size(spx(12)).text_color(theme.error).child(*preview_.error));
    } else if (preview_.title) {
      rows.child(div()
                     .id("title-result")
                     .flex_col()
                     .gap(rems(0.125f))
                     .child(div().font_weight(500).child("\u201c" + preview_.title->title + "\u201d"))
                     .child(div()
                                .text_size(spx(11))
                                .text_color(theme.fg_2)
                                .child(title_test_line(*preview_.title))));
    }
  }
  ui::Div out;
  out.flex_col().w_full().gap(rems(1)).child(settings_section("Thread titles", std::move(rows))).child(footer(shared.config_dir));
  return ui::AnyElement(std::move(out));
}

// The field shows the host the pane edits, and its menu lists the shared hosts. Picking one goes
// to select_settings_host, which also requests that host's data.
ui::AnyElement SettingsPane::settings_host_chooser(const SettingsSelf& self) const {
  SharedState& shared = *shared_;
  const bool open = shared.menus.is_open(SettingsHostMenu{});
  ui::Div chip = settings_dropdown("settings-host", "Host", settings_host_, false, open);
  chip.on_click(toggle_menu_on_click(self, SettingsHostMenu{}));
  if (open) chip.child(below(settings_host_rows(shared.hosts, settings_host_, self), self));
  return ui::AnyElement(std::move(chip));
}

// Draws the fields and buttons first, then a status block that depends on page_. The variant in
// page_.proxy carries the state: empty while loading or offline, a text after a failure, and the
// reported settings after a success. The form sends nothing itself.
ui::AnyElement ProxyTab::render_form(SharedState& shared, const std::string& host_name,
                                     const std::function<ui::AnyElement()>& chooser, const SettingsSelf& self) const {
  const widgets::Theme theme = widgets::current_theme();
  const auto status_line = [](std::string text, ui::Rgba colour) {
    return ui::AnyElement(div().min_w(ui::px(0)).text_size(spx(12)).text_color(colour).child(std::move(text)));
  };
  // Gives the lead a cell 14 px wide and centres it there, so the 7 px dot and the 14 px warning
  // icon leave their texts starting at the same place.
  const auto lead_line = [](ui::AnyElement lead, ui::AnyElement body) {
    return ui::AnyElement(div()
                              .flex_row()
                              .min_w(ui::px(0))
                              .items_center()
                              .gap(rems(0.5f))
                              .child(div().w(spx(14)).flex_shrink_0().flex_row().justify_center().child(std::move(lead)))
                              .child(std::move(body)));
  };
  ui::Div form;
  form.flex_col().w_full();
  // With a single host there is nothing to choose, and the row would just take space.
  if (shared.hosts.size() > 1) form.child(labelled_row("Host", chooser()));
  form.child(labelled_row("Address", field_box(*inputs_.address)));
  form.child(labelled_row("API key", field_box(*inputs_.key)));
  form.child(labelled_row("Management key", field_box(*inputs_.management_key)));
  ui::Div buttons;
  buttons.flex_row().items_center().gap(rems(0.5f)).pt(rems(0.5f));
  ui::Div save = settings_button("proxy-save", "Save", theme.accent, theme.accent, theme.accent_active);
  save.on_click(on_settings(self, on_proxy_save));
  buttons.child(std::move(save));
  // Null while loading and after a failure. Remove therefore appears just when the host has
  // reported an address, not because the address field shows the default.
  const auto* known = std::get_if<protocol::Proxy>(&page_.proxy);
  if (known && !known->url.empty()) {
    ui::Div remove = settings_button("proxy-remove", "Remove", theme.raised, theme.line, theme.hover);
    remove.on_click(on_settings(self, on_proxy_remove));
    buttons.child(std::move(remove));
  }
  form.child(std::move(buttons));

  ui::Div status;
  status.id("proxy-status").flex_col().w_full().gap(rems(0.25f)).pt(rems(0.5f));
  // Saving is checked first, because page_.proxy still holds the state from before the save;
  // without this order the old status would stand there as if it were the answer.
  if (page_.saving) {
    status.child(status_line("Asking the proxy…", theme.fg_2));
  } else if (std::holds_alternative<std::monostate>(page_.proxy)) {
    // The empty state alone does not tell loading from offline, so the host is looked up again. A
    // host that is no longer known counts as offline.
    const HostEntry* host = shared.find_host(host_name);
    status.child(status_line(host && host->connected() ? "Loading…" : host_name + " is offline", theme.fg_2));
  } else if (const auto* failed = std::get_if<std::string>(&page_.proxy)) {
    status.child(status_line(*failed, theme.error));
  } else if (!known->url.empty()) {
    // known is not null here, since the branches before took the empty and the failed state. An
    // empty url matches no branch and leaves the status block blank.
    if (known->models_error) {
      status.child(status_line(*known->models_error, theme.error));
    } else {
      // The singular has its own text: 1 gives "Connected, 1 model", while 0 and 12 give
      // "Connected, 0 models" and "Connected, 12 models".
      status.child(lead_line(div().size(spx(7)).rounded_full().bg(theme.done),
                             status_line(known->models == 1 ? std::string("Connected, 1 model")
                                                            : fmt::format("Connected, {} models", known->models),
                                         theme.fg_1)));
    }
    // The accounts are mentioned just when a management key is kept. Their error is separate from
    // the models' error, so the status can show the models as connected and still say that the
    // accounts can't be read.
    if (known->management_key) {
      if (known->error) {
        status.child(status_line("Its accounts can't be read: " + *known->error, theme.error));
      } else {
        const std::size_t n = known->accounts.size();
        status.child(status_line(n == 1 ? std::string("1 account behind it, in Usage")
                                        : fmt::format("{} accounts behind it, in Usage", n),
                                 theme.fg_2));
      }
    }
    // Independent of the lines above: an available update is shown even when the models or
    // accounts failed.
    if (known->update) {
      status.child(lead_line(widgets::render_icon("triangle-alert", theme.warn).size(spx(14)),
                             status_line(proxy_outdated_text(*known->update, std::nullopt), theme.fg_1)));
    }
  }
  form.child(std::move(status));
  return ui::AnyElement(std::move(form));
}

// Gives the form alone, without the heading and introduction that ProxyTab::render puts around it.
// The lambda is used during the call, so capturing by reference is enough.
ui::AnyElement SettingsPane::render_proxy_form(const SettingsSelf& self) const {
  return proxy_.render_form(*shared_, settings_host_, [&] { return settings_host_chooser(self); }, self);
}

// Puts the explanation above the shared form, so the tab and render_proxy_form show the same
// fields and status.
ui::AnyElement ProxyTab::render(SharedState& shared, const std::string& host,
                                const std::function<ui::AnyElement()>& chooser, const SettingsSelf& self) const {
  const widgets::Theme theme = widgets::current_theme();
  ui::Div body;
  body.flex_col()
      .w_full()
      .gap(rems(0.75f))
      .child(div().text_size(spx(12)).text_color(theme.fg_1).child(
          "Velmoran reaches every model through a CLIProxyAPI you run. Point each host at its proxy: the models it "
          "serves are the ones that host's threads can use."))
      .child(render_form(shared, host, chooser, self));
  return ui::AnyElement(settings_section("CLIProxyAPI", std::move(body)));
}

}  // namespace velmoran::desktop::settings
