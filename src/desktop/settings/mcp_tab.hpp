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

namespace velmoran::desktop::app {

class McpTab {
 public:
  [[nodiscard]] const McpPage& page() const { return page_; }
  // The page of another host starts empty.
  void clear() { page_ = {}; }
  struct Inputs {
    TextInputSlot name, target, pairs, client, description, login_answer;
  };
  void make_inputs(const SharedHooks& hooks, RootCx& cx);
  [[nodiscard]] const Inputs& inputs() const { return inputs_; }

  void request_servers(SharedState& shared, const std::string& host, RootCx& cx);
  void check_servers(SharedState& shared, const std::string& host);
  // Forgets what the page checked and asks for its list again.
  void reload_servers(SharedState& shared, const std::string& host, RootCx& cx);
  // Opens the server form on a copy of the server, or empty; an open form
  // closes first.
  void open_form(SharedState& shared, std::optional<protocol::McpServer> server, ui::Window* window, RootCx& cx);
  // Closes the form; a save in flight becomes a change that toasts its
  // failure. Whether a form was open.
  bool cancel_form(RootCx& cx);
  // The form's inputs as they stand, saved as save_server_form does.
  void save_form(SharedState& shared, const std::string& host, RootCx& cx);
  // The open form's save: its checks, then one save_mcp_server; whether it was sent.
  bool save_server_form(SharedState& shared, const std::string& host, std::string name,
                        std::string_view command_or_url, std::string_view pairs, std::string_view client_name,
                        std::string_view description, RootCx& cx);
  // The target input changed: the form's labels follow it.
  void follow_target(RootCx& cx);
  void toggle_details(SharedState& shared, const std::string& name, RootCx& cx);
  // Ends the sign-in's panel; while it runs, the host is told.
  void cancel_sign_in(SharedState& shared, RootCx& cx);
  // Continue: the answer field's text, trimmed, to the last prompt; the
  // focus stays in the field while prompts remain, else goes to `home`.
  void answer_login(SharedState& shared, ui::Window* window, const std::function<void(ui::Window&)>& home,
                    RootCx& cx);
  void toggle_server_enabled(SharedState& shared, const std::string& host, const std::string& name, RootCx& cx);
  void set_server_exposure(SharedState& shared, const std::string& host, const std::string& name,
                           std::string_view word, RootCx& cx);
  void remove_server(SharedState& shared, const std::string& host, const std::string& name, RootCx& cx);
  void sign_out_server(SharedState& shared, const std::string& host, const std::string& name, RootCx& cx);
  void sign_in_server(SharedState& shared, const std::string& host, const std::string& name, RootCx& cx);
  void recheck_server(SharedState& shared, const std::string& host, const std::string& name, RootCx& cx);

  // The host's messages and replies for the page (host: the Settings host).
  void on_servers(SharedState& shared, const std::string& host, const std::string& from, Msg::McpServers list,
                  RootCx& cx);
  void on_status(const std::string& host, const std::string& from, Msg::McpStatus& m);
  void on_login_step(const std::string& from, std::uint64_t login, protocol::LoginStep step, RootCx& cx);
  bool take_reply(SharedState& shared, const std::string& host, const std::string& from, std::uint64_t reply_to,
                  std::optional<std::string_view> failure, RootCx& cx);
  // The Settings host's connection dropped: nothing in flight there answers any more.
  void settings_host_dropped();
  // A host's connection dropped: its sign-in cannot go on.
  void host_dropped(const std::string& name);

  ui::AnyElement render(SharedState& shared, const std::string& host, const ResolvedFonts& fonts,
                        const std::function<ui::AnyElement()>& chooser, const SettingsRoot& root) const;

 private:
  void save_server_config(SharedState& shared, const std::string& host, const std::string& name,
                          boost::json::value entry, std::string failure, RootCx& cx);
  // The server's row of the loaded list, if any.
  protocol::McpServer* listed_server(std::string_view name);
  ui::AnyElement render_list(const std::vector<protocol::McpServer>& servers, SharedState& shared,
                             const ResolvedFonts& fonts, const SettingsRoot& root) const;
  ui::AnyElement render_form(const McpPage::Form& form, const SettingsRoot& root) const;
  ui::AnyElement render_sign_in(const McpPage::SignIn& sign_in, const ResolvedFonts& fonts,
                                const SettingsRoot& root) const;

  McpPage page_;
  Inputs inputs_;
  std::vector<ui::Subscription> subscriptions_;
};

}  // namespace velmoran::desktop::app
