// The root's side of the Usage view: its hooks, the way from it into
// Settings, and its route.

#include "desktop/app/dismiss.hpp"
#include "desktop/app/velmoran.hpp"

namespace velmoran::desktop::app {

void Velmoran::make_usage_inputs(ui::Context<Velmoran>& cx) {
  usage_.make_inputs(
      UsageHooks{
          .parts = [](Velmoran& v) { return UsageParts{v.usage_, v.shared_, v.settings_.forge()}; },
          .backdrop_release = [](Velmoran& v, ui::Window* w, RootCx& c) { Dismiss::backdrop_release(v, w, c); },
          .show_settings = [](Velmoran& v, SettingsTab tab, std::optional<std::string> host,
                              RootCx& c) { v.show_settings_from_usage(tab, std::move(host), c); },
      },
      cx);
}

void Velmoran::show_settings_from_usage(SettingsTab tab, std::optional<std::string> host, ui::Context<Velmoran>& cx) {
  if (host && *host != settings_.settings_host()) settings_.select_settings_host(shared_, std::move(*host), cx);
  usage_.state().hover.reset();
  open_settings_tab(static_cast<std::uint8_t>(tab), nullptr, cx);
  cx.notify();
}

void UsageRoute::on(Velmoran& v, const std::string& host, Msg::Hello&, RootCx&) {
  v.usage_.request_host_upload(v.shared_, v.settings_.forge(), host);
}

void UsageRoute::on(Velmoran& v, const std::string& host, Msg::Proxy& m, RootCx&) {
  v.usage_.take_proxy(host, m.reply_to, m.proxy);
}

// The view's latest request, else the leaderboard's, when this host was asked.
void UsageRoute::on(Velmoran& v, const std::string& host, Msg::Usage& m, RootCx& cx) {
  if (v.usage_.state().pending != m.reply_to) v.usage_.on_leaderboard_usage(v.settings_.forge(), host, m.reply_to, m.buckets, cx);
  else v.usage_.take_usage(host, m.reply_to, std::move(m.buckets));
}

}  // namespace velmoran::desktop::app
