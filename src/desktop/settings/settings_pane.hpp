#pragma once

// Settings' model: the tab shown, the Settings host whose own pages the
// Proxy and MCP tabs show, the record config.toml is written through, and
// one model per tab (settings_tabs.hpp, mcp_tab.hpp, hosts_tab.hpp,
// forge_tab.hpp). It works over the shared state, routes the host messages
// Settings waits for to its tabs and draws the page; what reaches past it
// goes through the hooks the root gives it once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/settings/forge_tab.hpp"
#include "desktop/settings/hosts_tab.hpp"
#include "desktop/settings/mcp_tab.hpp"
#include "desktop/settings/settings_tabs.hpp"

namespace velmoran::desktop::settings {

// The text size as a factor of every length: clamped to 10..24, over 13; 1
// for a size that is not a finite number.
float text_scale(double size);
// The text size after a step: 10..24 whole points; a size that is not a
// number steps from 13.
float stepped_text_size(float size, bool bigger);

class SettingsPane {
 public:
  [[nodiscard]] std::uint8_t tab() const { return tab_; }
  void set_tab(std::uint8_t tab) { tab_ = tab; }
  [[nodiscard]] const SharedHooks& hooks() const { return hooks_; }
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
  [[nodiscard]] std::shared_ptr<usage::ForgeAccount> forge_handle() const { return forge_; }

  // What the rest of the window reads and sets of the record.
  [[nodiscard]] const shell::ResolvedFonts& fonts() const { return record_.fonts(); }
  [[nodiscard]] const std::vector<std::string>& missing_fonts() const { return record_.missing_fonts(); }
  void set_theme(shell::SharedState& shared, std::string name, shell::RootCx& cx);
  void set_background_pattern(shell::SharedState& shared, services::Pattern pattern, shell::RootCx& cx);
  void set_text_size(shell::SharedState& shared, float size, shell::RootCx& cx);
  void step_text_size(shell::SharedState& shared, bool bigger, shell::RootCx& cx);

  // The tabs' inputs and what typing into them does; once, as the root is made.
  void make_inputs(SettingsHooks hooks, shell::RootCx& cx);
  // A tab shown in the Settings modal, running its opening step.
  void open_tab(shell::SharedState& shared, std::uint8_t tab, ui::Window* window, shell::RootCx& cx);
  // The free-text fields filled from the settings in force.
  void fill_inputs(const services::Config& settings, ui::App& app);
  // The one-second clock: config.toml reloaded when changed outside the
  // app, the themes listed again while the Theme menu is open.
  void tick(shell::SharedState& shared, shell::RootCx& cx);

  // The Settings host, whose own settings the Proxy and MCP tabs show.
  void select_settings_host(shell::SharedState& shared, std::string name, shell::RootCx& cx);
  // Falls back to "local" when the Settings host is no longer known.
  void keep_settings_host_known(shell::SharedState& shared);
  // The proxy's record asked for again, the focus in its address: the first run's proxy step.
  void open_proxy_step(shell::SharedState& shared, ui::Window* window, shell::RootCx& cx);
  // A connection of the Settings host or of "local" came or went.
  void on_settings_host_status(shell::SharedState& shared, const std::string& host, shell::RootCx& cx);

  // The host messages Settings waits for (SettingsRoute), and the ok and
  // error replies that answer its requests; whether one claimed it.
  void on_proxy(shell::SharedState& shared, const std::string& host, const shell::Msg::Proxy& m, shell::RootCx& cx);
  void on_title(const std::string& host, shell::Msg::Title& m, shell::RootCx& cx);
  void on_mcp_servers(shell::SharedState& shared, const std::string& host, shell::Msg::McpServers list, shell::RootCx& cx);
  void on_mcp_status(const std::string& host, shell::Msg::McpStatus& m);
  void on_login_step(const std::string& host, std::uint64_t login, protocol::LoginStep step, shell::RootCx& cx);
  bool take_reply(shell::SharedState& shared, const std::string& host, std::uint64_t reply_to,
                  std::optional<std::string_view> failure, shell::RootCx& cx);

  // What closing the modal ends: the sign-in, the host form, the server form.
  void close_page(shell::SharedState& shared, shell::RootCx& cx);

  // The modal: the tab column and the tab shown.
  ui::AnyElement render(shell::SharedState& shared, const usage::LeaderboardState& board, shell::RootCx& cx) const;
  // The Proxy tab's form, as the first run's proxy step shows it.
  ui::AnyElement render_proxy_form(shell::SharedState& shared, shell::RootCx& cx) const;

 private:
  // The Settings host's menu, for the Proxy and MCP tabs when there are several hosts.
  ui::AnyElement host_chooser(shell::SharedState& shared, shell::RootCx& cx) const;

  std::uint8_t tab_ = 0;
  std::string settings_host_{services::kLocalHost};
  SharedHooks hooks_;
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
