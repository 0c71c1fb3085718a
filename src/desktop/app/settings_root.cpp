// The root's side of Settings: the pane made with the handles it reads,
// the host messages it waits for, its asks, and its openings.

#include "desktop/app/settings_root.hpp"

#include "desktop/app/dismiss.hpp"
#include "desktop/app/routes.hpp"
#include "desktop/app/velmoran.hpp"

namespace velmoran::desktop::app {

using settings::SettingsAsk;
using settings::SettingsCx;
using settings::SettingsPane;
using shell::SettingsTab;
using usage::UsagePane;

namespace {

// Runs f(SettingsPane&, SettingsCx&) in the pane's own update.
template <class F>
decltype(auto) on_settings(Velmoran& v, RootCx& cx, F f) {
  // Whatever f returns comes back through the update, which is how open_settings gets the tab out
  // of the pane. The entity must exist already, so make_settings_pane has to run before the first
  // call.
  return cx.app().update(v.parts().settings, f);
}

// What Settings asks of the root and the other panes.
void settings_asked(Velmoran& v, const SettingsAsk& asked, RootCx& cx) {
  namespace ask = settings::ask;
  // An ask holds one alternative, so at most one branch below runs.
  RootParts& p = v.parts();
  if (const auto* open = std::get_if<ask::OpenTab>(&asked)) {
    // Goes through the root's method and not straight to the pane, so a tab opened by an ask also
    // gets the root's extra steps for Hosts and Forge.
    v.open_settings_tab(open->tab, open->window, cx);
  } else if (const auto* backdrop = std::get_if<ask::Backdrop>(&asked)) {
    Dismiss::backdrop_press(v, backdrop->window, cx);
  } else if (const auto* focus = std::get_if<ask::RestoreFocus>(&asked)) {
    Dismiss::restore_focus(v, focus->window);
  } else if (const auto* save = std::get_if<ask::SaveHost>(&asked)) {
    // Saving takes two steps: the root handles the form first, then its result goes back to the
    // pane in an update of its own, along with the window the ask came from.
    auto refused = v.save_host_form(save->form, cx);
    on_settings(v, cx, [&](SettingsPane& s, SettingsCx& c) { s.host_form_saved(std::move(refused), save->window, c); });
  } else if (std::holds_alternative<ask::ApplyHosts>(asked)) {
    v.apply_hosts_file(std::nullopt, cx);
  } else if (const auto* read = std::get_if<ask::ForgeAccountRead>(&asked)) {
    cx.app().update(p.usage, [&](UsagePane& u, ui::Context<UsagePane>& uc) {
      u.refresh_forge_account();
      // The sign-in is read again on each such ask, the board's account only when the ask says
      // something changed.
      if (read->changed) u.refresh_board_account(uc);
    });
  } else if (std::holds_alternative<ask::LeaveBoard>(asked)) {
    cx.app().update(p.usage, [](UsagePane& u, ui::Context<UsagePane>& uc) { u.begin_leave(uc); });
  } else if (std::holds_alternative<ask::ScaleChanged>(asked)) {
    // The pane shown may not be a thread, or its transcript list may not be made yet; then there
    // is nothing to measure again. Row heights measured at the old scale would otherwise be kept.
    if (thread::ThreadPane* open = thread::ThreadRoot::pane(v.pane()); open && open->transcript_list) {
      open->transcript_list->remeasure();
    }
  }
  // Reached after every branch, so the root is drawn again whichever ask came in.
  cx.notify();
}

}  // namespace

// The entity is stored in the parts first, because the subscription and the observer below both
// attach to it.
void make_settings_pane(Velmoran& v, RootCx& cx) {
  RootParts& p = v.parts();
  p.settings = cx.app().new_entity<SettingsPane>([&](ui::Context<SettingsPane>& c) {
    SettingsPane pane(v.shared_handle(), v.focus_handle());
    // Matches the font settings against the families the text system lists, so the pane holds its
    // fonts from the moment it exists.
    pane.record().take_fonts(shell::resolve_fonts(v.shared().settings.fonts, c.app().text_system().fonts()));
    return pane;
  });
  cx.subscribe<SettingsAsk>(p.settings, [](Velmoran& r, const ui::Entity<SettingsPane>&, const SettingsAsk& asked,
                                           RootCx& c) { settings_asked(r, asked, c); })
      .detach();
  // A change of the pane draws the window anew, as a change of the root does.
  cx.observe(p.settings, [](Velmoran&, const ui::Entity<SettingsPane>&, RootCx& c) { c.notify(); }).detach();
}

void make_settings_inputs(Velmoran& v, RootCx& cx) {
  on_settings(v, cx, [](SettingsPane& s, SettingsCx& c) { s.make_inputs(c); });
}

// Runs in a fixed order: the host is picked, the fields are filled, and only then is the tab
// opened, so the tab's opening step already sees the right host. With "local" selected and "pub"
// given, the host switches to "pub" first.
void open_settings_on(Velmoran& v, std::optional<std::string> host, SettingsTab tab, ui::Window* window, RootCx& cx) {
  on_settings(v, cx, [&](SettingsPane& s, SettingsCx& c) {
    // No host, or the one already selected, leaves the selection as it is and skips the work of
    // selecting.
    if (host && *host != s.settings_host()) s.select_settings_host(s.shared(), std::move(*host), c);
    // config.toml may have changed on disk while Settings was closed.
    s.refresh_settings_fields(s.shared().settings, c.app());
  });
  v.open_settings_tab(static_cast<std::uint8_t>(tab), window, cx);
}

void open_proxy_settings(Velmoran& v, std::optional<std::string> host, ui::Window* window, RootCx& cx) {
  open_settings_on(v, std::move(host), SettingsTab::Proxy, window, cx);
}

// Settings' openings.
void Velmoran::open_settings_tab(std::uint8_t tab, ui::Window* window, ui::Context<Velmoran>& cx) {
  // The pane switches tabs first; the steps below are the root's own, and they run for each
  // opening since the other openings end here too.
  on_settings(*this, cx, [&](SettingsPane& s, SettingsCx& c) { s.select_settings_tab(s.shared(), tab, window, c); });
  // hosts.toml may have been edited by hand since the list was made.
  if (tab == static_cast<std::uint8_t>(SettingsTab::Hosts)) apply_hosts_file(std::nullopt, cx);
  if (tab == static_cast<std::uint8_t>(SettingsTab::Forge)) {
    cx.app().update(parts_.usage, [](UsagePane& u, ui::Context<UsagePane>& uc) {
      u.refresh_forge_account();
      u.fetch_pictures(uc);
    });
  }
}

void Velmoran::open_settings(ui::Window* window, ui::Context<Velmoran>& cx) {
  // Settings reopens on the tab it last showed; the tab is read in the same update that refills
  // the fields.
  const std::uint8_t tab = on_settings(*this, cx, [&](SettingsPane& s, SettingsCx& c) {
    s.refresh_settings_fields(s.shared().settings, c.app());
    return s.tab();
  });
  open_settings_tab(tab, window, cx);
}


// The host messages Settings waits for.
void SettingsRoute::on(Velmoran& v, const std::string& host, Msg::Proxy& m, RootCx& cx) {
  on_settings(v, cx, [&](SettingsPane& s, SettingsCx& c) { s.on_proxy(s.shared(), host, m, c); });
}

void SettingsRoute::on(Velmoran& v, const std::string& host, Msg::Title& m, RootCx& cx) {
  on_settings(v, cx, [&](SettingsPane& s, SettingsCx& c) { s.on_title(host, m, c); });
}

void SettingsRoute::on(Velmoran& v, const std::string& host, Msg::McpServers& m, RootCx& cx) {
  // The list is moved into the pane, so the caller must not read m afterwards.
  on_settings(v, cx, [&](SettingsPane& s, SettingsCx& c) { s.on_mcp_servers(s.shared(), host, std::move(m), c); });
}

void SettingsRoute::on(Velmoran& v, const std::string& host, Msg::McpStatus& m, RootCx& cx) {
  on_settings(v, cx, [&](SettingsPane& s, SettingsCx&) { s.on_mcp_status(host, m); });
}

void SettingsRoute::on(Velmoran& v, const std::string& host, Msg::LoginStep& m, RootCx& cx) {
  // Only the step is moved out; login is a separate member and stays readable whichever argument
  // is evaluated first.
  on_settings(v, cx, [&](SettingsPane& s, SettingsCx& c) { s.on_login_step(host, m.login, std::move(m.step), c); });
}

}  // namespace velmoran::desktop::app
