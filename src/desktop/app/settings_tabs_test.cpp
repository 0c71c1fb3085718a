// Settings › Hosts and Forge providers in a test window: the host form's
// checks in order, hosts.toml and the cached rows a rename and a removal
// touch, the row states, and the forge sign-in's states from forge.json.

#include <gtest/gtest.h>

#include <thread>

#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "desktop/app/first_run_test_support.hpp"
#include "desktop/app/held_database_test_support.hpp"
#include "desktop/app/settings_root.hpp"
#include "service/forge/record.hpp"
#include "service/forge/settings.hpp"
#include "service/hosts/hosts_file.hpp"

namespace velmoran::desktop::app {

using settings::SettingsCx;
using settings::SettingsPane;
using settings::forge_host_label;
using settings::without_query;
using shell::SettingsTab;

namespace {

using namespace std::chrono_literals;

// The Hosts tab, its form's checks in order, and a rename whose cached rows
// cannot move while another process holds desktop.db.
TEST_F(FreshDesktop, HostsTabChecksTheFormInOrderAndARenameThatCannotMoveKeepsTheRows) {
  open("1");
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    v.open_settings_tab(static_cast<std::uint8_t>(SettingsTab::Hosts), nullptr, c);
  });
  draw();
  EXPECT_TRUE(window().element_bounds("host/local"));
  EXPECT_FALSE(window().element_bounds("edit-host/local"));
  // Named before the first host is added, when there is no file yet.
  EXPECT_TRUE(shows("Saved to " + (dir_.path() / "hosts.toml").string())) << access();
  ASSERT_TRUE(click("add-host"));
  ASSERT_TRUE(click("add-host/API key"));
  ASSERT_TRUE(settings_pane().hosts().form());
  EXPECT_EQ(cx_.app().read(*settings_pane().hosts().inputs().address).placeholder(), "wss://host/ws");
  const auto refused = [&](std::string name, std::string address, std::string key, std::string_view message) {
    type(*settings_pane().hosts().inputs().name, name);
    type(*settings_pane().hosts().inputs().address, address);
    type(*settings_pane().hosts().inputs().key, key);
    EXPECT_TRUE(click("host-form-save"));
    ASSERT_TRUE(settings_pane().hosts().form());
    EXPECT_EQ(settings_pane().hosts().form()->message, std::string(message)) << name << " " << address;
    EXPECT_TRUE(shows(message)) << access();
  };
  refused("", "", "", "Give the host a name");
  refused(" local ", "ws://h/ws", "k", "`local` is this machine: pick another name");
  refused("b", " ", "k", "Enter the host's address");
  refused("b", "ftp://h", "k", "Address: unsupported scheme ftp://");
  refused("b", "127.0.0.1:9", "  ", "Paste the host's API key");
  type(*settings_pane().hosts().inputs().key, "vk_b");
  EXPECT_FALSE(settings_pane().hosts().form()->message) << "typing clears the message";
  ASSERT_TRUE(click("host-form-save"));
  EXPECT_FALSE(settings_pane().hosts().form());
  auto hosts = service::hosts::load_hosts(dir_.path());
  ASSERT_TRUE(hosts);
  ASSERT_EQ(hosts->size(), 1u);
  EXPECT_EQ(hosts->at("b").url, "ws://127.0.0.1:9/ws");
  EXPECT_EQ(hosts->at("b").auth, service::hosts::HostAuth(service::hosts::KeyAuth{"vk_b"}));
  ASSERT_TRUE(window().element_bounds("host/b"));

  ASSERT_TRUE(click("add-host"));
  ASSERT_TRUE(click("add-host/none"));
  refused("b", "other", "", "There's already a host named b");
  ASSERT_TRUE(click("host-form-cancel"));

  // Rows of "b" in the cache; another process holds the file while "b" becomes "c".
  auto sql = [&](const std::string& statement) {
    auto out = proc::run_capture({"sqlite3", "-cmd", ".timeout 5000", db().string(), statement}, 30s);
    return out && out->exit_code == 0 ? out->output : std::string("<failed>");
  };
  ASSERT_EQ(sql("INSERT INTO models (host, json) VALUES ('b', '[]')"), "");
  HeldDatabase held(db());
  const std::size_t toasts = root().shared().toasts.entries().size();
  ASSERT_TRUE(click("host/b"));
  ASSERT_EQ(settings_pane().hosts().form()->editing, "b");
  EXPECT_EQ(cx_.app().read(*settings_pane().hosts().inputs().address).text(), "ws://127.0.0.1:9/ws");
  type(*settings_pane().hosts().inputs().name, "c");
  ASSERT_TRUE(click("host-form-save"));
  EXPECT_FALSE(settings_pane().hosts().form());
  EXPECT_EQ(root().shared().toasts.entries().size(), toasts + 1);
  held.release();
  EXPECT_EQ(sql("SELECT host FROM models ORDER BY host"), "b\n") << "the rows of b stay";
  EXPECT_TRUE(window().element_bounds("host/c"));
  EXPECT_FALSE(window().element_bounds("host/b"));

  // Without the lock a rename moves the rows, and removing deletes them.
  ASSERT_EQ(sql("INSERT INTO models (host, json) VALUES ('c', '[]')"), "");
  ASSERT_TRUE(click("host/c"));
  type(*settings_pane().hosts().inputs().name, "d");
  // Enter in the name field saves as the button does.
  ASSERT_TRUE(cx_.app().read(*settings_pane().hosts().inputs().name).focus_handle().is_focused(window().window()));
  window().simulate_keystrokes("enter");
  draw();
  EXPECT_FALSE(settings_pane().hosts().form());
  EXPECT_EQ(sql("SELECT host FROM models ORDER BY host"), "b\nd\n");
  ASSERT_TRUE(click("rm-host/d"));
  EXPECT_FALSE(window().element_bounds("host/d"));
  EXPECT_EQ(sql("SELECT host FROM models ORDER BY host"), "b\n");
}


// A host taken down lets go of what the other panes held of it: a host
// whose address changed keeps its open thread and its links, a host removed
// for good takes its group links along, and the update menu closes once no
// host has an update left to offer.
TEST_F(FreshDesktop, AHostTakenDownLeavesItsLinksAndAnEmptyUpdateMenu) {
  std::filesystem::create_directories(dir_.path());
  ASSERT_TRUE(service::hosts::write_hosts_toml(
      dir_.path(), {{"a", {"ws://127.0.0.1:9/ws", service::hosts::NoAuth{}}}, {"b", {"ws://127.0.0.1:8/ws", service::hosts::NoAuth{}}}}));
  open("1");
  protocol::ThreadSummary t;
  t.id = "t1";
  t.cwd = "/w";
  update([&](Velmoran& v, ui::Context<Velmoran>& c) {
    v.handle_host_event(services::HostEvent{services::HostEvent::Message{
                            "a", std::make_unique<protocol::ServerMessage>(protocol::ServerMessage::Threads{0, {t}})}},
                        c);
    app::open_thread(v, "a", "t1", c);
    c.app().update(v.parts().lists, [](lists::ProjectLists& l, ui::Context<lists::ProjectLists>&) {
      auto& links = l.state().links.links;
      links[{"a", "pa"}] = "group-a";
      links[{"b", "pb"}] = "group-b";
    });
  });
  ASSERT_TRUE(std::holds_alternative<thread::pane::Thread>(root().pane()));
  const auto linked = [&](const std::string& host) {
    return std::ranges::count(cx_.app().read(root().parts().lists).state().links.links, host,
                              [](const auto& link) { return link.first.first; });
  };
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    v.open_settings_tab(static_cast<std::uint8_t>(SettingsTab::Hosts), nullptr, c);
  });
  draw();

  ASSERT_TRUE(click("host/a"));
  type(*settings_pane().hosts().inputs().address, "ws://127.0.0.1:7/ws");
  ASSERT_TRUE(click("host-form-save"));
  EXPECT_TRUE(std::holds_alternative<thread::pane::Thread>(root().pane())) << "a host whose settings changed keeps the open thread";
  EXPECT_EQ(linked("a"), 1) << "a host whose settings changed keeps its links";
  EXPECT_EQ(linked("b"), 1);

  // A click anywhere closes a menu: the file changes under an open one. Nothing
  // answers b, and each failed attempt to reach it drops its offer: b offers
  // in the same turn the file is applied, and the menu is read in it too.
  const auto menu_open_after_apply = [&] {
    bool open = false;
    update([&](Velmoran& v, ui::Context<Velmoran>& c) {
      if (auto* b = v.shared().find_host("b")) b->update.offer = "9.9.9";
      ASSERT_TRUE(v.shared().menus.open_menu(shell::UpdateMenu{}));
      v.apply_hosts_file(std::nullopt, c);
      open = v.shared().menus.is_open(shell::UpdateMenu{});
    });
    return open;
  };
  EXPECT_TRUE(menu_open_after_apply()) << "b still offers an update";
  ASSERT_TRUE(service::hosts::write_hosts_toml(dir_.path(), {{"a", {"ws://127.0.0.1:7/ws", service::hosts::NoAuth{}}}}));
  EXPECT_FALSE(menu_open_after_apply());
  EXPECT_EQ(linked("b"), 0);
  EXPECT_EQ(linked("a"), 1);
  EXPECT_FALSE(root().shared().menus.open());
}

// A host's row reads, in order: a forge host not signed in, connected (its
// first lists answered), its last error, connecting, disconnected.
TEST_F(FreshDesktop, HostRowsShowTheirStateAndAForgeHostLinksToForgeProviders) {
  std::filesystem::create_directories(dir_.path());
  ASSERT_TRUE(service::hosts::write_hosts_toml(
      dir_.path(), {{"pub", {"wss://127.0.0.1:9/ws", service::hosts::ForgeAuth{}}}}));
  open("1");
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    v.open_settings_tab(static_cast<std::uint8_t>(SettingsTab::Hosts), nullptr, c);
  });
  draw();
  EXPECT_TRUE(window().element_bounds("forge-link/pub")) << access();
  EXPECT_TRUE(shows("not signed in"));
  const auto status = [&](services::HostStatus state, std::optional<std::string> detail) {
    update([&](Velmoran& v, ui::Context<Velmoran>& c) {
      v.handle_host_event(services::HostEvent{services::HostEvent::Status{"local", state, std::move(detail)}}, c);
    });
    draw();
  };
  const auto answered = [&] {
    update([](Velmoran& v, ui::Context<Velmoran>& c) {
      v.handle_host_event(services::HostEvent{services::HostEvent::Message{
                              "local", std::make_unique<protocol::ServerMessage>(protocol::ServerMessage::Threads{0, {}})}},
                          c);
    });
    draw();
  };
  status(services::HostStatus::Connecting, std::nullopt);
  EXPECT_TRUE(shows("local connecting")) << access();
  // Connected is not yet usable: the row waits for the first lists' answer.
  status(services::HostStatus::Connected, std::nullopt);
  EXPECT_TRUE(shows("local connecting")) << access();
  answered();
  EXPECT_TRUE(shows("local connected"));
  status(services::HostStatus::Disconnected, "connection refused");
  EXPECT_TRUE(shows("local error"));
  // The last failure stands over a connection that has not answered yet.
  status(services::HostStatus::Connecting, std::nullopt);
  status(services::HostStatus::Connected, std::nullopt);
  EXPECT_TRUE(shows("local error: connection refused")) << access();
  answered();
  EXPECT_TRUE(shows("local connected"));
  ASSERT_TRUE(click("forge-link/pub"));
  EXPECT_EQ(settings_pane().tab(), static_cast<std::uint8_t>(SettingsTab::Forge));
  EXPECT_TRUE(window().element_bounds("forge-sign-in"));
}

// A connection of the Settings host that comes or goes asks for its proxy
// record only while the Proxy page shows; a Connecting one empties the page.
TEST_F(FreshDesktop, TheSettingsHostsStatusAsksForItsProxyOnlyWhileThePageShows) {
  open("1");
  const auto status = [&](services::HostStatus state) {
    update([&](Velmoran& v, ui::Context<Velmoran>& c) {
      v.handle_host_event(services::HostEvent{services::HostEvent::Status{"local", state, std::nullopt}}, c);
    });
  };
  const auto waiting = [&] { return settings_pane().proxy().page().waiting.has_value(); };
  status(services::HostStatus::Connected);
  EXPECT_FALSE(waiting());
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    v.open_settings_tab(static_cast<std::uint8_t>(SettingsTab::General), nullptr, c);
  });
  status(services::HostStatus::Connected);
  EXPECT_FALSE(waiting());
  update([](Velmoran& v, ui::Context<Velmoran>& c) { open_settings_on(v, "local", SettingsTab::Proxy, nullptr, c); });
  ASSERT_TRUE(waiting());
  status(services::HostStatus::Connecting);
  EXPECT_FALSE(waiting());
  status(services::HostStatus::Connected);
  EXPECT_TRUE(waiting());
}

// Settings opened on a tab from elsewhere shows the settings as they are
// now in its fields, not what they held when Settings last closed.
TEST_F(FreshDesktop, SettingsOpenedOnATabFromElsewhereFillsItsFieldsAgain) {
  std::filesystem::create_directories(dir_.path());
  ASSERT_TRUE(service::hosts::write_hosts_toml(
      dir_.path(), {{"pub", {"wss://127.0.0.1:9/ws", service::hosts::ForgeAuth{}}}}));
  open("1");
  const auto ui_font = [&] { return cx_.app().read(*settings_pane().general().inputs().ui_font).text(); };
  const auto change_font = [&](std::string name) {
    update([&](Velmoran& v, ui::Context<Velmoran>&) { v.shared().settings.fonts.ui = std::move(name); });
  };
  change_font("Changed Sans");
  update([](Velmoran& v, ui::Context<Velmoran>& c) { open_settings_on(v, "pub", SettingsTab::Proxy, nullptr, c); });
  draw();
  EXPECT_EQ(ui_font(), "Changed Sans");
  EXPECT_EQ(settings_pane().settings_host(), "pub");

  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    v.open_settings_tab(static_cast<std::uint8_t>(SettingsTab::Hosts), nullptr, c);
  });
  draw();
  change_font("Other Sans");
  ASSERT_TRUE(click("forge-link/pub"));
  EXPECT_EQ(settings_pane().tab(), static_cast<std::uint8_t>(SettingsTab::Forge));
  EXPECT_EQ(ui_font(), "Other Sans");
}

// The MCP server form's fields say what each takes; the environment's
// follows the command field between a command and an address.
TEST_F(FreshDesktop, McpServerFormPlaceholdersFollowTheTarget) {
  open("1");
  update_settings([](SettingsPane& s, SettingsCx& c) { s.mcp().open_mcp_form(s.shared(), std::nullopt, nullptr, c); });
  draw();
  const auto& in = settings_pane().mcp().inputs();
  const auto placeholder = [&](const auto& field) { return std::string(cx_.app().read(*field).placeholder()); };
  EXPECT_EQ(placeholder(in.name), "filesystem");
  EXPECT_EQ(placeholder(in.client), "The client name to announce, if the server refuses unknown clients");
  EXPECT_EQ(placeholder(in.description), "What it offers, in a sentence (optional)");
  EXPECT_EQ(placeholder(in.pairs), "KEY=value, a line each");
  for (const auto& [target, expected] : {std::pair{"https://mcp.example/mcp", "Authorization: Bearer ${TOKEN}, a line each"},
                                         std::pair{"npx -y server", "KEY=value, a line each"},
                                         std::pair{"http://127.0.0.1:9/mcp", "Authorization: Bearer ${TOKEN}, a line each"}}) {
    type(*in.target, target);
    EXPECT_EQ(placeholder(in.pairs), expected) << target;
  }
}

// A browser sign-in that stored a new account asks for its picture at once;
// the account already known, signed in again, asks nothing.
TEST_F(FreshDesktop, ForgeSignInFetchesTheNewAccountsPicture) {
  const auto& forge = service::forge::forge_settings();
  const std::string known = "http://127.0.0.1:1/known.png", fresh = "http://127.0.0.1:1/fresh.png";
  open("1");
  const auto path = service::forge::forge_file_path(dir_.path());
  const auto finish = [&](const std::string& picture) {
    ASSERT_TRUE(service::forge::save_forge_file({forge.address, forge.client_id, "u-1", "ada", picture, "rt-1"}, path));
    update_settings([&](SettingsPane& s, SettingsCx& c) {
      finish_forge_sign_in(s, Result<service::forge::SignedInAccount>({"u-1", "ada", picture}), c);
    });
    draw();
  };
  ASSERT_TRUE(service::forge::save_forge_file({forge.address, forge.client_id, "u-1", "ada", known, "rt-1"}, path));
  update_settings([](SettingsPane& s, SettingsCx&) { s.forge().update_status(); });
  log::Capture capture;
  finish(known);
  EXPECT_FALSE(cx_.app().read(root().parts().usage).state().board.pictures.contains(known)) << "an unchanged account";
  // Signed in all the same: the event is written with the user's name.
  const auto messages = capture.messages();
  const auto logged = std::ranges::find(messages, "signed in to the forge");
  ASSERT_NE(logged, messages.end());
  EXPECT_EQ(capture.field_names()[static_cast<std::size_t>(logged - messages.begin())], std::vector<std::string>{"user"});
  finish(fresh);
  EXPECT_TRUE(cx_.app().read(root().parts().usage).state().board.pictures.contains(fresh));
}

// The tab follows forge.json: signed in with the user's name, revoked with
// its note, and back to "Sign in" once signed out.
TEST_F(FreshDesktop, ForgeProvidersFollowsTheStoredSignIn) {
  const auto& forge = service::forge::forge_settings();
  service::forge::File file{forge.address, forge.client_id, "u-1", "ada", "", std::string("rt-1")};
  const auto path = service::forge::forge_file_path(dir_.path());
  ASSERT_TRUE(service::forge::save_forge_file(file, path));
  // On the leaderboard as this very account.
  ASSERT_TRUE(cache_->with([](services::DesktopCache& c) {
    return c.kv_set("leaderboard_account", R"({"id":"u-1","name":"ada on the board","picture":"","joined_at":1})");
  }));
  open("1");
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    v.open_settings_tab(static_cast<std::uint8_t>(SettingsTab::Forge), nullptr, c);
  });
  draw();
  EXPECT_TRUE(shows("signed in as ada")) << access();
  EXPECT_TRUE(window().element_bounds("forge-sign-out"));
  EXPECT_FALSE(shows("went 90 days unused"));
  EXPECT_TRUE(shows("on the board as ada on the board")) << access();
  EXPECT_TRUE(window().element_bounds("board-leave"));
  EXPECT_TRUE(cx_.app().read(root().parts().usage).joined_as_forge_account());

  // The sign-in can no longer be used: the note, and "Sign in" again.
  file.refresh_token.reset();
  ASSERT_TRUE(service::forge::save_forge_file(file, path));
  cx_.advance_clock(5s);
  draw();
  EXPECT_TRUE(shows("Velmoran was revoked on the forge, or the sign-in went 90 days unused: sign in again")) << access();
  EXPECT_TRUE(window().element_bounds("forge-sign-in"));
  EXPECT_FALSE(window().element_bounds("board-leave")) << "no way off the board but for the signed-in account";
  EXPECT_FALSE(cx_.app().read(root().parts().usage).joined_as_forge_account()) << "the usage view reads the same change";

  ASSERT_TRUE(service::forge::save_forge_file({forge.address, forge.client_id, "u-1", "ada", "", "rt-2"}, path));
  update_settings([](SettingsPane& s, SettingsCx& c) {
    s.forge().update_status();
    c.notify();
  });
  draw();
  ASSERT_TRUE(click("forge-sign-out"));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(window().element_bounds("forge-sign-in"));
  EXPECT_EQ(forge_host_label("https://forge.example/x"), "forge.example/x");
  EXPECT_EQ(forge_host_label("forge.example"), "forge.example");
  EXPECT_EQ(without_query("http://f/authorize?state=s&code_challenge=c"), "http://f/authorize");
}

// "Sign in" sends the browser to the forge's page, with the query kept out of
// the log; a sign-in the user turns down there comes back as a toast and
// the tab offers "Sign in" again. The account page is the forge's own.
TEST_F(FreshDesktop, ForgeSignInGoesThroughTheBrowserAndATurnedDownOneIsAToast) {
  const auto& forge = service::forge::forge_settings();
  open("1");
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    v.open_settings_tab(static_cast<std::uint8_t>(SettingsTab::Forge), nullptr, c);
  });
  draw();
  // The browser: the forge's page turns the sign-in down and sends it back to the desktop.
  std::jthread browser;
  cx_.platform().set_browser([&](std::string_view address) {
    const auto query = address.find('?');
    if (query == std::string_view::npos) return;
    std::string back, state;
    for (const auto& [name, value] : text::form_decode(address.substr(query + 1))) {
      if (name == "redirect_uri") back = value;
      if (name == "state") state = value;
    }
    if (back.empty()) return;
    browser = std::jthread([to = back + "?error=access_denied&state=" + state] {
      (void)proc::run_capture({"curl", "-s", "-o", "/dev/null", to}, 20s);
    });
  });
  log::Capture capture;
  ASSERT_TRUE(click("forge-sign-in"));
  ASSERT_EQ(cx_.platform().opened_urls().size(), 1u);
  EXPECT_TRUE(cx_.platform().opened_urls().front().starts_with(forge.address + "/oauth/authorize?"));
  const auto messages = capture.messages();
  const auto logged = std::ranges::find(messages, "signing in to the forge");
  ASSERT_NE(logged, messages.end());
  EXPECT_EQ(capture.field_names()[static_cast<std::size_t>(logged - messages.begin())], std::vector<std::string>{"page"});
  ASSERT_FALSE(root().shared().toasts.entries().empty());
  EXPECT_EQ(root().shared().toasts.entries().back().text, "Couldn't sign in to the forge: the sign-in was turned down");
  EXPECT_EQ(std::ranges::find(messages, "signed in to the forge"), messages.end());
  EXPECT_FALSE(settings_pane().forge().signing_in());
  draw();
  EXPECT_TRUE(window().element_bounds("forge-sign-in")) << access();

  ASSERT_TRUE(click("forge-account-page"));
  EXPECT_EQ(cx_.platform().opened_urls().back(), forge.address + "/settings");
  cx_.platform().set_browser(nullptr);
}

}  // namespace
}  // namespace velmoran::desktop::app
