#pragma once

// Settings' tabs that write config.toml (General, Agent, Thread titles) or
// show one page of the Settings host (Proxy), each with its own state,
// inputs and view, and the record they write through. The host pages take
// the Settings host from the pane (settings_pane.hpp) with every call.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/host_routes.hpp"
#include "desktop/shell/settings_state.hpp"
#include "desktop/shell/shared_state.hpp"
#include "desktop/input/text_input.hpp"
#include "ui/element.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::settings {

class SettingsPane;

// The context of Settings' own updates: every tab's step runs in the pane's.
using SettingsCx = ui::Context<SettingsPane>;
// What the tabs' controls update: the pane.
using SettingsSelf = ui::WeakEntity<SettingsPane>;

// config.toml as it is in force: the fonts its families resolve to, and
// the free-text fields' save that waits for the last edit.
class SettingsRecord {
 public:
  [[nodiscard]] const shell::ResolvedFonts& fonts() const { return fonts_; }
  [[nodiscard]] const std::vector<std::string>& missing_fonts() const { return missing_fonts_; }
  void take_fonts(shell::FontResolution resolved);
  // Puts a record into effect; the font families not installed, when the
  // families changed.
  std::vector<std::string> apply_settings(shell::SharedState& shared, services::Config config, SettingsCx& cx);
  // Every setter writes the whole record, then puts it into effect; a
  // failed write is a toast and changes nothing. Whether it was saved.
  bool save_settings(shell::SharedState& shared, services::Config config, SettingsCx& cx);
  // The record in force with one change, saved.
  template <class F>
  bool change(shell::SharedState& shared, F f, SettingsCx& cx) {
    services::Config next = shared.settings;
    f(next);
    return save_settings(shared, std::move(next), cx);
  }
  // The free-text settings as their fields hold them: saved 300 ms after
  // the last edit, an empty text keeping what is stored.
  void schedule_text_fields_save(shell::SettingsTexts texts, SettingsCx& cx);
  void save_text_fields(shell::SharedState& shared, std::uint64_t generation, SettingsCx& cx);
  // Reloads config.toml when it or a theme file changed outside the app;
  // whether new settings came into effect.
  bool reload_changed_settings(shell::SharedState& shared, SettingsCx& cx);

 private:
  shell::ResolvedFonts fonts_;
  std::vector<std::string> missing_fonts_;
  std::uint64_t edit_generation_ = 0;
  shell::SettingsTexts pending_texts_;
};

using TextInputSlot = std::optional<ui::Entity<input::TextInput>>;

// General: the theme, the background, the text size and the fonts.
class GeneralTab {
 public:
  struct Inputs {
    TextInputSlot ui_font, prose_font, code_font;
  };
  void make_inputs(SettingsCx& cx);
  void fill_inputs(const services::Config& settings, ui::App& app);
  [[nodiscard]] const Inputs& inputs() const { return inputs_; }

  static void set_theme(SettingsRecord& record, shell::SharedState& shared, std::string name, SettingsCx& cx);
  static void set_text_size(SettingsRecord& record, shell::SharedState& shared, float size, SettingsCx& cx);
  static void step_text_size(SettingsRecord& record, shell::SharedState& shared, bool bigger, SettingsCx& cx);
  static void set_background_pattern(SettingsRecord& record, shell::SharedState& shared, services::Pattern pattern,
                                     SettingsCx& cx);
  static void toggle_background_reach(SettingsRecord& record, shell::SharedState& shared, SettingsCx& cx);

  ui::AnyElement render_appearance_section(const SettingsRecord& record, shell::SharedState& shared,
                                           const SettingsSelf& self) const;
  // The pattern menu: the five patterns in their order, `current` marked.
  static std::vector<ui::AnyElement> pattern_menu_rows(services::Pattern current, const SettingsSelf& self);
  // A font input, warned about while the family in use was not found.
  static ui::Div font_field(const std::vector<std::string>& missing, const ui::Entity<input::TextInput>& input,
                            const std::string& configured);

 private:
  Inputs inputs_;
};

// Agent: the tools the agents may use and the server side compaction.
class AgentTab {
 public:
  // Flips the tool switch of that key; an unknown key changes nothing, yet the file is written.
  static void toggle_tool(SettingsRecord& record, shell::SharedState& shared, std::string_view key, SettingsCx& cx);
  static void toggle_server_compaction(SettingsRecord& record, shell::SharedState& shared, SettingsCx& cx);
  static ui::AnyElement render_agent_tab(shell::SharedState& shared, const SettingsSelf& self);
};

// Thread titles: the title model and prompt, and the test that names a
// first message through "local".
class TitleTab {
 public:
  struct Inputs {
    TextInputSlot prompt, test;
  };
  void make_inputs(SettingsCx& cx);
  void fill_inputs(const services::Config& settings, ui::App& app);
  [[nodiscard]] const Inputs& inputs() const { return inputs_; }
  [[nodiscard]] const shell::TitlePreview& preview() const { return preview_; }

  static void set_title_model(SettingsRecord& record, shell::SharedState& shared, std::string model, SettingsCx& cx);
  static void set_title_reasoning(SettingsRecord& record, shell::SharedState& shared, std::string reasoning,
                                  SettingsCx& cx);
  // Sends generate_title for the text to "local" unless one is waiting or
  // the text is blank.
  void request_preview(shell::SharedState& shared, std::string_view text, SettingsCx& cx);
  // The panel opens and closes; a run sends the test input's text, unless
  // one waits or "local" is offline.
  void toggle_title_test(ui::Window* window, SettingsCx& cx);
  void request_title_preview(shell::SharedState& shared, SettingsCx& cx);
  // The preview's answer; whether the reply was its.
  bool take_reply(std::uint64_t reply_to, std::expected<protocol::ServerMessage::Title, std::string_view> result,
                  SettingsCx& cx);
  // A lost "local" never answers the preview it was asked for.
  void local_dropped();

  ui::AnyElement render_title_settings(shell::SharedState& shared, const SettingsSelf& self) const;

 private:
  shell::TitlePreview preview_;
  Inputs inputs_;
  std::vector<ui::Subscription> subscriptions_;
};

// Proxy: the Settings host's model proxy, its record and its three inputs
// (key values never come back).
class ProxyTab {
 public:
  struct Inputs {
    TextInputSlot address, key, management_key;
  };
  void make_inputs(SettingsCx& cx);
  [[nodiscard]] const Inputs& inputs() const { return inputs_; }
  [[nodiscard]] const shell::ProxyPage& page() const { return page_; }

  // Forgets the record and asks the host for it, when connected.
  void request_proxy_status(shell::SharedState& shared, const std::string& host, SettingsCx& cx);
  // One set_proxy to the host, or the toast "<host> is offline".
  void send_proxy_settings(shell::SharedState& shared, const std::string& host, std::string url, std::string key,
                           std::string management_key, SettingsCx& cx);
  // The form's Save (its three inputs, trimmed) and Remove (three empty
  // texts).
  void save_proxy_settings(shell::SharedState& shared, const std::string& host, SettingsCx& cx);
  void clear_proxy_settings(shell::SharedState& shared, const std::string& host, SettingsCx& cx);
  // The answer to the request it waits for; whether the reply was it.
  bool take_reply(shell::SharedState& shared, const std::string& host, std::uint64_t reply_to,
                  std::expected<const protocol::Proxy*, std::string_view> result, SettingsCx& cx);

  // The fields, buttons and status, as the tab and the first run's proxy
  // step show them; the chooser of the Settings host when there are several.
  ui::AnyElement render_form(shell::SharedState& shared, const std::string& host,
                             const std::function<ui::AnyElement()>& chooser, const SettingsSelf& self) const;
  ui::AnyElement render(shell::SharedState& shared, const std::string& host,
                        const std::function<ui::AnyElement()>& chooser, const SettingsSelf& self) const;

 private:
  // Puts the page's address (the record's, or the proxy's usual one) and the
  // record's placeholders into the inputs.
  void fill_inputs(const protocol::Proxy& proxy, SettingsCx& cx);

  shell::ProxyPage page_;
  Inputs inputs_;
  std::vector<ui::Subscription> subscriptions_;
};

// Whether the host is connected; else the toast "<host> is offline".
bool settings_host_online(shell::SharedState& shared, const std::string& host, SettingsCx& cx);

// Sends make(id) to the host when it is connected and gives the id; else
// the toast "<host> is offline" and none.
std::optional<std::uint64_t> send_to_settings_host(shell::SharedState& shared, const std::string& host,
                                                   const std::function<protocol::ClientMessage(std::uint64_t)>& make,
                                                   SettingsCx& cx);

}  // namespace velmoran::desktop::settings
