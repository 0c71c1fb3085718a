#pragma once

// Settings' model: each tab's state (the fonts in force, the free-text
// fields' pending save, the Settings host with its proxy and MCP pages, the
// title preview, the host form, the forge sign-in), the page's inputs, the
// setters that write config.toml, and the host messages those pages wait
// for. It works over the shared state; the root keeps the modal around it
// and draws the page.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/forge_state.hpp"
#include "desktop/app/host_routes.hpp"
#include "desktop/app/settings_state.hpp"
#include "desktop/app/shared_state.hpp"
#include "desktop/input/text_input.hpp"
#include "ui/focus.hpp"

namespace velmoran::desktop::app {

class SettingsPane;
// The root's own pane, for handlers that outlive the call that made them.
SettingsPane& settings_pane_of(Velmoran& root);

// The page's text inputs, alive as long as the window.
struct SettingsInputs {
  std::optional<ui::Entity<input::TextInput>> ui_font, prose_font, code_font, title_prompt, title_test;
  std::optional<ui::Entity<input::TextInput>> proxy_address, proxy_key, proxy_management_key;
  std::optional<ui::Entity<input::TextInput>> mcp_name, mcp_target, mcp_pairs, mcp_client, mcp_description;
  std::optional<ui::Entity<input::TextInput>> login_answer;
  std::optional<ui::Entity<input::TextInput>> host_name, host_address, host_key;
};

// The text size as a factor of every length: clamped to 10..24, over 13; 1
// for a size that is not a finite number.
float text_scale(double size);

class SettingsPane {
 public:
  [[nodiscard]] std::uint8_t tab() const { return tab_; }
  void set_tab(std::uint8_t tab) { tab_ = tab; }
  [[nodiscard]] const std::vector<std::string>& listed_themes() const { return theme_names_; }
  void set_listed_themes(std::vector<std::string> names) { theme_names_ = std::move(names); }
  [[nodiscard]] const SettingsInputs& inputs() const { return inputs_; }
  [[nodiscard]] const std::optional<HostForm>& host_form() const { return host_form_; }
  std::optional<HostForm>& host_form() { return host_form_; }
  [[nodiscard]] const ForgeState& forge() const { return forge_; }
  ForgeState& forge() { return forge_; }
  [[nodiscard]] const McpPage& mcp_page() const { return mcp_; }
  [[nodiscard]] const std::string& settings_host() const { return settings_host_; }
  [[nodiscard]] const ProxyPage& proxy_page() const { return proxy_page_; }
  [[nodiscard]] const TitlePreview& title_preview() const { return title_preview_; }
  [[nodiscard]] const ResolvedFonts& fonts() const { return fonts_; }
  [[nodiscard]] const std::vector<std::string>& missing_fonts() const { return missing_fonts_; }

  // The inputs and what typing into them does, and the fonts the settings
  // name; once, as the root is made.
  struct RootHooks {
    void (*save_host_form)(Velmoran& root, RootCx& cx);  // Enter in the host form
    void (*answer_login)(Velmoran& root, RootCx& cx);    // Enter in the sign-in's answer
  };
  void make_inputs(RootHooks hooks, RootCx& cx);
  void take_fonts(FontResolution resolved);
  // A tab shown in the Settings modal, running its opening step.
  void open_tab(SharedState& shared, std::uint8_t tab, ui::Window* window, RootCx& cx);
  // The free-text fields filled from the settings in force.
  void fill_inputs(const services::Config& settings, ui::App& app);

  // Every setter writes the whole record, then puts it into effect; a
  // failed write is a toast and changes nothing.
  // Puts a record into effect; the font families not installed, when the
  // families changed.
  std::vector<std::string> apply_settings(SharedState& shared, services::Config config, RootCx& cx);
  // The common steps of every setter; whether the record was saved.
  bool save_settings(SharedState& shared, services::Config config, RootCx& cx);
  void set_theme(SharedState& shared, std::string name, RootCx& cx);
  void set_text_size(SharedState& shared, float size, RootCx& cx);
  void step_text_size(SharedState& shared, bool bigger, RootCx& cx);
  void set_background_pattern(SharedState& shared, services::Pattern pattern, RootCx& cx);
  void toggle_background_reach(SharedState& shared, RootCx& cx);
  void toggle_server_compaction(SharedState& shared, RootCx& cx);
  void toggle_tool(SharedState& shared, std::string_view key, RootCx& cx);
  void set_title_model(SharedState& shared, std::string model, RootCx& cx);
  void set_title_reasoning(SharedState& shared, std::string reasoning, RootCx& cx);
  // The free-text settings as their fields hold them: saved 300 ms after
  // the last edit, an empty text keeping what is stored.
  void schedule_text_fields_save(SettingsTexts texts, RootCx& cx);
  void save_text_fields(SharedState& shared, std::uint64_t generation, RootCx& cx);
  // Reloads config.toml when it or a theme file changed outside the app.
  void reload_changed_settings(SharedState& shared, RootCx& cx);

  // The pages that show the Settings host's own settings.
  void select_settings_host(SharedState& shared, std::string name, RootCx& cx);
  // Falls back to "local" when the Settings host is no longer known.
  void keep_settings_host_known(SharedState& shared);
  // Forgets the proxy record and asks the Settings host for it, when connected.
  void request_proxy_status(SharedState& shared, RootCx& cx);
  // One set_proxy to the Settings host, or the toast "<host> is offline".
  void send_proxy_settings(SharedState& shared, std::string url, std::string key, std::string management_key,
                           RootCx& cx);
  // The proxy form's Save (its three inputs, trimmed) and Remove (three empty texts).
  void save_proxy_form(SharedState& shared, RootCx& cx);
  void remove_proxy(SharedState& shared, RootCx& cx);
  // Sends generate_title for the text to "local" unless one is waiting or
  // the text is blank.
  void request_title_preview(SharedState& shared, std::string_view text, RootCx& cx);
  // The title test: the panel opens and closes; a run sends the test
  // input's text, unless one waits or "local" is offline.
  void toggle_title_test(ui::Window* window, RootCx& cx);
  void run_title_test(SharedState& shared, RootCx& cx);
  // A connection of the Settings host or of "local" came or went.
  void on_settings_host_status(SharedState& shared, const std::string& host, RootCx& cx);
  // The host form of Settings › Hosts.
  void open_host_form(SharedState& shared, std::optional<std::string> name, RootCx& cx);

  // MCP servers of the Settings host: every change goes to the host as the
  // server's whole entry, shown at once and reloaded on the answer.
  void request_mcp_servers(SharedState& shared, RootCx& cx);
  void check_mcp_servers(SharedState& shared);
  // Forgets what the MCP page checked and asks for its list again.
  void reload_mcp_servers(SharedState& shared, RootCx& cx);
  // Opens the server form on a copy of the server, or empty; an open form
  // closes first.
  void open_mcp_form(SharedState& shared, std::optional<protocol::McpServer> server, ui::Window* window, RootCx& cx);
  // Closes the form; a save in flight becomes a change that toasts its
  // failure. Whether a form was open.
  bool cancel_mcp_form(RootCx& cx);
  // The form's inputs as they stand, saved as save_server_form does.
  void save_mcp_form(SharedState& shared, RootCx& cx);
  // The open form's save: its checks, then one save_mcp_server; whether it was sent.
  bool save_server_form(SharedState& shared, std::string name, std::string_view command_or_url, std::string_view pairs,
                        std::string_view client_name, std::string_view description, RootCx& cx);
  // The target input changed: the form's labels follow it.
  void follow_mcp_target(RootCx& cx);
  void toggle_mcp_details(SharedState& shared, const std::string& name, RootCx& cx);
  // Ends the sign-in's panel; while it runs, the host is told.
  void cancel_mcp_sign_in(SharedState& shared, RootCx& cx);
  // Continue: the answer field's text, trimmed, to the last prompt; the
  // focus stays in the field while prompts remain, else goes home.
  void answer_login(SharedState& shared, ui::Window* window, const ui::FocusHandle& home, RootCx& cx);
  void toggle_server_enabled(SharedState& shared, const std::string& name, RootCx& cx);
  void set_server_exposure(SharedState& shared, const std::string& name, std::string_view word, RootCx& cx);
  void remove_server(SharedState& shared, const std::string& name, RootCx& cx);
  void sign_out_server(SharedState& shared, const std::string& name, RootCx& cx);
  void sign_in_server(SharedState& shared, const std::string& name, RootCx& cx);
  void recheck_server(SharedState& shared, const std::string& name, RootCx& cx);

  // The host messages Settings waits for (SettingsRoute), and the ok and
  // error replies that answer its requests; whether one claimed it.
  void on_proxy(SharedState& shared, const std::string& host, const Msg::Proxy& m, RootCx& cx);
  void on_title(const std::string& host, Msg::Title& m, RootCx& cx);
  void on_mcp_servers(SharedState& shared, const std::string& host, Msg::McpServers list, RootCx& cx);
  void on_mcp_status(const std::string& host, Msg::McpStatus& m);
  void on_login_step(const std::string& host, std::uint64_t login, protocol::LoginStep step, RootCx& cx);
  bool take_reply(SharedState& shared, const std::string& host, std::uint64_t reply_to,
                  std::optional<std::string_view> failure, RootCx& cx);

  // What closing the modal ends: the sign-in, the host form, the server form.
  void close_page(SharedState& shared, RootCx& cx);

 private:
  // Sends make(id) to the Settings host when it is connected and gives the
  // id; else the toast "<host> is offline" and none.
  std::optional<std::uint64_t> send_to_settings_host(SharedState& shared,
                                                     const std::function<protocol::ClientMessage(std::uint64_t)>& make,
                                                     RootCx& cx);
  bool proxy_settings_reply(SharedState& shared, std::uint64_t reply_to,
                            std::expected<const protocol::Proxy*, std::string_view> result, RootCx& cx);
  bool title_preview_reply(std::uint64_t reply_to,
                           std::expected<protocol::ServerMessage::Title, std::string_view> result, RootCx& cx);
  bool mcp_page_reply(SharedState& shared, const std::string& host, std::uint64_t reply_to,
                      std::optional<std::string_view> failure, RootCx& cx);
  void save_server_config(SharedState& shared, const std::string& name, boost::json::value entry, std::string failure,
                          RootCx& cx);
  // The server's row of the loaded list, if any.
  protocol::McpServer* listed_server(std::string_view name);
  // Puts the proxy record's address and placeholders into the form's inputs.
  void fill_proxy_inputs(const protocol::Proxy& proxy, RootCx& cx);

  ResolvedFonts fonts_;
  std::vector<std::string> missing_fonts_;
  std::uint64_t edit_generation_ = 0;
  SettingsTexts pending_texts_;
  std::string settings_host_{services::kLocalHost};
  ProxyPage proxy_page_;
  McpPage mcp_;
  TitlePreview title_preview_;
  std::uint8_t tab_ = 0;
  std::optional<HostForm> host_form_;
  ForgeState forge_;
  SettingsInputs inputs_;
  std::vector<ui::Subscription> subscriptions_;
  std::vector<std::string> theme_names_;  // read again on the clock while the Theme menu is open
};

}  // namespace velmoran::desktop::app
