#pragma once

// Settings' model: the tab shown, the Settings host whose own pages the
// Proxy and MCP tabs show, the record config.toml is written through, and
// one model per tab (settings_tabs.hpp, mcp_tab.hpp, hosts_tab.hpp,
// forge_tab.hpp). It works over the shared state, takes the host messages
// Settings waits for to its tabs and draws the page; what reaches past it
// it asks for with a SettingsAsk, which the root routes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/settings/forge_tab.hpp"
#include "desktop/settings/hosts_tab.hpp"
#include "desktop/settings/mcp_tab.hpp"
#include "desktop/settings/settings_tabs.hpp"
#include "ui/focus.hpp"

namespace velmoran::desktop::settings {

// The text size as a factor of every length: clamped to 10..24, over 13; 1
// for a size that is not a finite number.
float text_scale(double size);
// The text size after a step: 10..24 whole points; a size that is not a
// number steps from 13.
float stepped_text_size(float size, bool bigger);

// What Settings asks of the root and the other panes.
namespace ask {
// A tab shown, with what other panes add to its opening.
struct OpenTab {
  std::uint8_t tab = 0;
  ui::Window* window = nullptr;
};
// A press on the modal's backdrop.
struct Backdrop {
  ui::Window* window = nullptr;
};
// A part of the modal closed: the focus goes back where the main pane has it.
struct RestoreFocus {
  ui::Window* window = nullptr;
};
// hosts.toml written with the form and the host list in line with it; the
// root answers with SettingsPane::host_form_saved.
struct SaveHost {
  shell::HostForm form;
  ui::Window* window = nullptr;
};
// The host list brought in line with hosts.toml, and the panes with it.
struct ApplyHosts {};
// forge.json read again, after a sign-in (changed: another account) or a sign-out.
struct ForgeAccountRead {
  bool changed = false;
};
// The leaderboard's "Leave and delete my usage".
struct LeaveBoard {};
// The interface scale changed: every row of the open thread has another height.
struct ScaleChanged {};
}  // namespace ask
using SettingsAsk = std::variant<ask::OpenTab, ask::Backdrop, ask::RestoreFocus, ask::SaveHost, ask::ApplyHosts,
                                 ask::ForgeAccountRead, ask::LeaveBoard, ask::ScaleChanged>;

class SettingsPane {
 public:
  // The shared state it works over, and the root's focus, where the focus
  // goes when a form of the page closes.
  SettingsPane(shell::SharedHandle shared, ui::FocusHandle home) : shared_(std::move(shared)), home_(std::move(home)) {}

  [[nodiscard]] shell::SharedState& shared() const { return *shared_; }
  [[nodiscard]] std::uint8_t tab() const { return tab_; }
  void set_tab(std::uint8_t tab) { tab_ = tab; }
  [[nodiscard]] const std::string& settings_host() const { return settings_host_; }
  [[nodiscard]] const SettingsRecord& record() const { return record_; }
  SettingsRecord& record() { return record_; }
  [[nodiscard]] const GeneralTab& general() const { return general_; }
  GeneralTab& general() { return general_; }
  [[nodiscard]] const TitleTab& titles() const { return titles_; }
  TitleTab& titles() { return titles_; }
  [[nodiscard]] const ProxyTab& proxy() const { return proxy_; }
  ProxyTab& proxy() { return proxy_; }
  [[nodiscard]] const McpTab& mcp() const { return mcp_; }
  McpTab& mcp() { return mcp_; }
  [[nodiscard]] const HostsTab& hosts() const { return hosts_; }
  HostsTab& hosts() { return hosts_; }
  [[nodiscard]] const ForgeTab& forge() const { return *forge_; }
  ForgeTab& forge() { return *forge_; }
  // The sign-in as the Usage pane holds it from its construction on.
  [[nodiscard]] std::shared_ptr<shell::ForgeAccount> forge_handle() const { return forge_; }

  // What the rest of the window reads and sets of the record.
  [[nodiscard]] const shell::ResolvedFonts& fonts() const { return record_.fonts(); }
  [[nodiscard]] const std::vector<std::string>& missing_fonts() const { return record_.missing_fonts(); }
  void set_theme(shell::SharedState& shared, std::string name, SettingsCx& cx);
  void set_background_pattern(shell::SharedState& shared, services::Pattern pattern, SettingsCx& cx);
  void set_text_size(shell::SharedState& shared, float size, SettingsCx& cx);
  void step_text_size(shell::SharedState& shared, bool bigger, SettingsCx& cx);

  // The tabs' inputs and what typing into them does; once, as the root is made.
  void make_inputs(SettingsCx& cx);
  // A tab shown in the Settings modal, running its opening step.
  void select_settings_tab(shell::SharedState& shared, std::uint8_t tab, ui::Window* window, SettingsCx& cx);
  // The free-text fields filled from the settings in force.
  void refresh_settings_fields(const services::Config& settings, ui::App& app);
  // The one-second clock: config.toml reloaded when changed outside the app.
  void tick(shell::SharedState& shared, SettingsCx& cx);

  // The Settings host, whose own settings the Proxy and MCP tabs show.
  void select_settings_host(shell::SharedState& shared, std::string name, SettingsCx& cx);
  // Falls back to "local" when the Settings host is no longer known.
  void keep_settings_host_known(shell::SharedState& shared);
  // The Proxy page shown, as a tab or as the first run's proxy step: the
  // host's proxy record asked for again, the focus in its API key field.
  void open_proxy_page(shell::SharedState& shared, ui::Window* window, SettingsCx& cx);
  // A connection of the Settings host or of "local" came or went; the Proxy
  // page, when shown (as a tab or the first run's step), is asked again.
  void on_settings_host_status(shell::SharedState& shared, const std::string& host, bool proxy_page_shown,
                               SettingsCx& cx);

  // The host messages Settings waits for (SettingsRoute), and the ok and
  // error replies that answer its requests; whether one claimed it.
  void on_proxy(shell::SharedState& shared, const std::string& host, const shell::Msg::Proxy& m, SettingsCx& cx);
  void on_title(const std::string& host, shell::Msg::Title& m, SettingsCx& cx);
  void on_mcp_servers(shell::SharedState& shared, const std::string& host, shell::Msg::McpServers list, SettingsCx& cx);
  void on_mcp_status(const std::string& host, shell::Msg::McpStatus& m);
  void on_login_step(const std::string& host, std::uint64_t login, protocol::LoginStep step, SettingsCx& cx);
  bool take_reply(shell::SharedState& shared, const std::string& host, std::uint64_t reply_to,
                  std::optional<std::string_view> failure, SettingsCx& cx);

  // What closing the modal ends: the sign-in, the host form, the server form.
  void close_page(shell::SharedState& shared, SettingsCx& cx);
  // The open host form saved (Enter in its fields, its Save button) through
  // the root, and the root's answer: none when saved, else the text to
  // show under the form.
  void save_host_form(ui::Window* window, SettingsCx& cx);
  void host_form_saved(std::optional<std::string> refused, ui::Window* window, SettingsCx& cx);
  // The host form closed, the focus home.
  void close_host_form(ui::Window* window, SettingsCx& cx);
  // Escape's step for the host form: closes it only while Settings shows the
  // Hosts tab with the form open; whether it did.
  bool close_host_form_on_escape(ui::Window* window, SettingsCx& cx);
  // Dismiss's step for the server form: closes it, the menu with it, and
  // brings the focus home, only while Settings shows the MCP servers tab
  // with the form open; whether it did.
  bool close_server_form_on_dismiss(ui::Window* window, SettingsCx& cx);
  // The focus back on the root's own.
  void focus_home(ui::Window& window) const { home_.focus(window); }
  // Where the keys go as the tab shows: an open form's first field, the
  // sign-in's answer while a step asks for one, else the root's own.
  [[nodiscard]] ui::FocusHandle tab_focus(ui::App& app) const;

  // The keys go where the MCP page's state wants them, when that page shows.
  void refocus_mcp_page(SettingsCx& cx) const;

  // The modal: the tab column and the tab shown.
  ui::AnyElement render(const ForgeBoard& board, const SettingsSelf& self) const;
  // The Proxy tab's form, as the first run's proxy step shows it.
  ui::AnyElement render_proxy_form(const SettingsSelf& self) const;

 private:
  // The Settings host's menu, for the Proxy and MCP tabs when there are several hosts.
  ui::AnyElement settings_host_chooser(const SettingsSelf& self) const;

  shell::SharedHandle shared_;
  ui::FocusHandle home_;
  std::uint8_t tab_ = 0;
  std::string settings_host_{services::kLocalHost};
  SettingsRecord record_;
  GeneralTab general_;
  TitleTab titles_;
  ProxyTab proxy_;
  McpTab mcp_;
  HostsTab hosts_;
  std::shared_ptr<ForgeTab> forge_ = std::make_shared<ForgeTab>();
  std::vector<ui::Subscription> subscriptions_;
};

}  // namespace velmoran::desktop::settings
