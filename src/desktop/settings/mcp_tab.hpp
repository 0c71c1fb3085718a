#pragma once

// Settings › MCP servers of the Settings host: the list and each server's
// status, the server form, the sign-in panel and their inputs. Every change
// goes to the host as the server's whole entry, shown at once and reloaded
// on the answer. The host is the pane's, given with every call.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/settings/settings_tabs.hpp"

namespace velmoran::desktop::settings {

class McpTab {
 public:
  [[nodiscard]] const shell::McpPage& page() const { return page_; }
  // The page of another host starts empty.
  void clear() { page_ = {}; }
  struct Inputs {
    TextInputSlot name, target, pairs, client, description, login_answer;
  };
  void make_inputs(SettingsCx& cx);
  [[nodiscard]] const Inputs& inputs() const { return inputs_; }

  void request_mcp_list(shell::SharedState& shared, const std::string& host, SettingsCx& cx);
  void check_unchecked_mcp_servers(shell::SharedState& shared, const std::string& host);
  // Forgets what the page checked and asks for its list again.
  void reload_servers(shell::SharedState& shared, const std::string& host, SettingsCx& cx);
  // Opens the server form on a copy of the server, or empty; an open form
  // closes first.
  void open_mcp_form(shell::SharedState& shared, std::optional<protocol::McpServer> server, ui::Window* window, SettingsCx& cx);
  // Closes the form; a save in flight becomes a change that toasts its
  // failure. Whether a form was open.
  bool cancel_mcp_form(SettingsCx& cx);
  // A row's Edit: the form opens on a copy of that row's entry.
  void edit_mcp_server_action(shell::SharedState& shared, const protocol::McpServer& server, ui::Window* window,
                              SettingsCx& cx);
  // The form's inputs as they stand, saved as save_server_form does.
  void save_mcp_form(shell::SharedState& shared, const std::string& host, SettingsCx& cx);
  // The open form's save: its checks, then one save_mcp_server; whether it was sent.
  bool save_server_form(shell::SharedState& shared, const std::string& host, std::string name,
                        std::string_view command_or_url, std::string_view pairs, std::string_view client_name,
                        std::string_view description, SettingsCx& cx);
  // The target input changed: the form's labels follow it.
  void switch_env_placeholder(SettingsCx& cx);
  void toggle_mcp_details(shell::SharedState& shared, const std::string& name, SettingsCx& cx);
  // Ends the sign-in's panel; while it runs, the host is told.
  void cancel_mcp_sign_in(shell::SharedState& shared, SettingsCx& cx);
  // Continue: the answer field's text, trimmed, to the last prompt; false
  // when no prompt waits for one.
  bool answer_login(shell::SharedState& shared, SettingsCx& cx);
  void toggle_mcp_enabled(shell::SharedState& shared, const std::string& host, const std::string& name, SettingsCx& cx);
  void choose_mcp_exposure(shell::SharedState& shared, const std::string& host, const std::string& name,
                           std::string_view word, SettingsCx& cx);
  void request_mcp_removal(shell::SharedState& shared, const std::string& host, const std::string& name, SettingsCx& cx);
  void sign_out_mcp_server(shell::SharedState& shared, const std::string& host, const std::string& name, SettingsCx& cx);
  // True when the sign-in started (the host is connected).
  bool start_mcp_sign_in(shell::SharedState& shared, const std::string& host, const std::string& name, SettingsCx& cx);
  void check_mcp_again(shell::SharedState& shared, const std::string& host, const std::string& name, SettingsCx& cx);

  // The host's messages and replies for the page (host: the Settings host).
  void on_servers(shell::SharedState& shared, const std::string& host, const std::string& from, shell::Msg::McpServers list,
                  SettingsCx& cx);
  void on_status(const std::string& host, const std::string& from, shell::Msg::McpStatus& m);
  // Whether the step was this sign-in's.
  bool on_login_step(const std::string& from, std::uint64_t login, protocol::LoginStep step, SettingsCx& cx);
  // What a reply did: not the page's, taken, or taken with the keys to move
  // (a sign-in's answer, a save that closed the form).
  enum class Reply { not_ours, taken, refocus };
  Reply take_reply(shell::SharedState& shared, const std::string& host, const std::string& from, std::uint64_t reply_to,
                   std::optional<std::string_view> failure, SettingsCx& cx);
  // The Settings host's connection dropped: nothing in flight there answers any more.
  void settings_host_dropped();
  // A host's connection dropped: its sign-in cannot go on.
  void host_dropped(const std::string& name);

  ui::AnyElement render_mcp_frame(shell::SharedState& shared, const std::string& host, const shell::ResolvedFonts& fonts,
                                  const std::function<ui::AnyElement()>& chooser, const SettingsSelf& self) const;

 private:
  void save_mcp_config(shell::SharedState& shared, const std::string& host, const std::string& name,
                       boost::json::value entry, std::string failure, SettingsCx& cx);
  // The server's row of the loaded list, if any.
  protocol::McpServer* listed_server(std::string_view name);
  ui::AnyElement render_mcp_tab(const std::vector<protocol::McpServer>& servers, shell::SharedState& shared,
                                const shell::ResolvedFonts& fonts, const SettingsSelf& self) const;
  ui::AnyElement render_mcp_form(const shell::McpPage::Form& form, const SettingsSelf& self) const;
  ui::AnyElement render_sign_in(const shell::McpPage::SignIn& sign_in, const shell::ResolvedFonts& fonts,
                                const SettingsSelf& self) const;
  // Each step in order; the newest prompt is the open one.
  std::vector<ui::AnyElement> sign_in_step_rows(const std::vector<protocol::LoginStep>& steps,
                                                const shell::ResolvedFonts& fonts, const SettingsSelf& self) const;
  // One step of the sign-in; only the open prompt carries the answer field.
  ui::AnyElement sign_in_step(const protocol::LoginStep& step, bool is_open, const shell::ResolvedFonts& fonts,
                              const SettingsSelf& self) const;

  shell::McpPage page_;
  Inputs inputs_;
  std::vector<ui::Subscription> subscriptions_;
};

}  // namespace velmoran::desktop::settings
