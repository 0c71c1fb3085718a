// The root's side of Settings: the hooks its controls reach the root and
// the other panes through, its openings, and its host messages.

#include "desktop/app/dismiss.hpp"
#include "desktop/app/velmoran.hpp"

namespace velmoran::desktop::app {

void Velmoran::make_settings_inputs(ui::Context<Velmoran>& cx) {
  settings_.make_inputs(
      SettingsHooks{
          .parts = [](Velmoran& v) { return SettingsParts{v.settings_, v.shared_}; },
          .open_tab = [](Velmoran& v, std::uint8_t tab, ui::Window* w, RootCx& c) { v.open_settings_tab(tab, w, c); },
          .backdrop_release = [](Velmoran& v, ui::Window* w, RootCx& c) { Dismiss::backdrop_release(v, w, c); },
          .restore_focus = [](Velmoran& v, ui::Window* w) { Dismiss::restore_focus(v, w); },
          .focus_home = [](Velmoran& v, ui::Window& w) { v.focus_->focus(w); },
          .save_host = [](Velmoran& v, const HostForm& form, RootCx& c) { return v.save_host_form(form, c); },
          .forge_account_read =
              [](Velmoran& v, bool changed, RootCx& c) {
                v.usage_.refresh_forge_account(v.settings_.forge());
                if (changed) v.usage_.refresh_board_account(v.shared_, v.settings_.forge(), c);
              },
          .leave_board = [](Velmoran& v, RootCx& c) { v.usage_.begin_leave(v.shared_, v.settings_.forge(), c); },
      },
      cx);
}

void Velmoran::open_settings_tab(std::uint8_t tab, ui::Window* window, ui::Context<Velmoran>& cx) {
  settings_.open_tab(shared_, tab, window, cx);
  if (tab == static_cast<std::uint8_t>(SettingsTab::Forge)) {
    usage_.refresh_forge_account(settings_.forge());
    usage_.fetch_pictures(settings_.forge(), cx);
  }
}

void Velmoran::open_settings(ui::Window* window, ui::Context<Velmoran>& cx) {
  settings_.fill_inputs(shared_.settings, cx.app());
  open_settings_tab(settings_.tab(), window, cx);
}

void Velmoran::show_proxy_settings(std::string host, ui::Window* window, ui::Context<Velmoran>& cx) {
  settings_.select_settings_host(shared_, std::move(host), cx);
  settings_.set_tab(static_cast<std::uint8_t>(SettingsTab::Proxy));
  open_settings(window, cx);
}

void SettingsRoute::on(Velmoran& v, const std::string& host, Msg::Proxy& m, RootCx& cx) {
  v.settings_.on_proxy(v.shared_, host, m, cx);
}

void SettingsRoute::on(Velmoran& v, const std::string& host, Msg::Title& m, RootCx& cx) {
  v.settings_.on_title(host, m, cx);
}

void SettingsRoute::on(Velmoran& v, const std::string& host, Msg::McpServers& m, RootCx& cx) {
  v.settings_.on_mcp_servers(v.shared_, host, std::move(m), cx);
}

void SettingsRoute::on(Velmoran& v, const std::string& host, Msg::McpStatus& m, RootCx&) {
  v.settings_.on_mcp_status(host, m);
}

void SettingsRoute::on(Velmoran& v, const std::string& host, Msg::LoginStep& m, RootCx& cx) {
  v.settings_.on_login_step(host, m.login, std::move(m.step), cx);
}

}  // namespace velmoran::desktop::app
