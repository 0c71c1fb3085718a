// The text fields' save and the one-second clock's reload, the pages of the
// Settings host as its replies reach them, and the hosts of hosts.toml,
// through the root model's actions in a test window (the setters alone:
// settings/settings_pane_test.cpp).

#include <gtest/gtest.h>

#include <fstream>

#include <boost/json.hpp>

#include "base/test_support.hpp"
#include "desktop/app/root_test_support.hpp"
#include "desktop/widgets/icons.hpp"
#include "ui/testing/test_app_context.hpp"

namespace velmoran::desktop::app {

using settings::HostsTab;
using settings::SettingsCx;
using settings::SettingsPane;
using shell::HostAuthChoice;
using shell::HostForm;
using shell::McpPage;
using shell::ProxyPage;
using shell::host_error_text;

namespace {

using namespace std::chrono_literals;

// Takes the whole file as text. A file that cannot be opened gives an empty string, since the
// stream iterator is at its end from the start.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the root model in a test window against a temporary directory, a real cache file and a fake
// clock. `open` has to come before the other helpers, which reach the model through `window_`.
// Host replies are passed straight to the root's event handler, so a test decides their order,
// their ids and the host they come from.
class Settings : public ::testing::Test {
 protected:
  // The settings given here start the model, while the config file is a separate matter: a test
  // that needs the file on disk writes it to `dir_` before calling this.
  void open(services::Config settings = services::default_config()) {
    auto opened = services::open_cache(dir_.path() / "desktop.db");
    ASSERT_TRUE(opened) << opened.error().full();
    cache_ = std::make_shared<services::SharedCache>(std::move(*opened));
    cx_.app().set_asset_source(std::make_unique<widgets::IconAssets>());
    // The model's wall clock reads the same fake clock that `advance_clock` moves, so its timers
    // and its idea of the current second stay in step.
    app::Setup setup{dir_.path(), dir_.path(), 1, std::nullopt, [this] { return wall_ms(); }};
    window_.emplace(cx_.open_window<Velmoran>([&](ui::Window&, ui::Context<Velmoran>& c) {
      return app_new(cache_, settings, setup, c);
    }));
  }
  // The fake clock's time in whole milliseconds, with any smaller part cut off.
  std::int64_t wall_ms() {
    const auto now = cx_.dispatcher().fake_clock().now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  }
  // Runs `f` on the root model inside an app update, before returning, so callers may capture
  // locals by reference and read them on the next line.
  template <class F>
  void update(F f) {
    cx_.app().update(window_->root, [&](Velmoran& v, ui::Context<Velmoran>& c) { f(v, c); });
  }
  const Velmoran& root() { return cx_.app().read(window_->root); }
  // Goes through the root's current parts to the pane's entity. Ids that a later reply will clear
  // or replace should be copied out of the result first.
  const settings::SettingsPane& settings_pane() { return cx_.app().read(root().parts().settings); }
  // f(SettingsPane&, SettingsCx&) in the pane's own update.
  template <class F>
  void update_settings(F f) {
    cx_.app().update(root().parts().settings, [&](settings::SettingsPane& s, settings::SettingsCx& c) { f(s, c); });
  }
  // Hands a reply to the root as if `host` had sent it. The name is not checked here, so a test
  // can also send from a host that was never added.
  void message(const std::string& host, protocol::ServerMessage m) {
    update([&](Velmoran& v, ui::Context<Velmoran>& c) {
      v.handle_host_event(
          services::HostEvent{services::HostEvent::Message{host, std::make_unique<protocol::ServerMessage>(std::move(m))}}, c);
    });
  }
  // Reports a connection state through the same handler as the replies. This is how a test makes a
  // host count as connected or dropped with no server behind it.
  void status(const std::string& host, services::HostStatus state) {
    update([&](Velmoran& v, ui::Context<Velmoran>& c) {
      v.handle_host_event(services::HostEvent{services::HostEvent::Status{host, state, std::nullopt}}, c);
    });
  }
  // The toast texts, copied in the order of the entries, so a test can look at the whole list or
  // only at the last one.
  std::vector<std::string> toasts() {
    std::vector<std::string> out;
    for (const auto& t : root().shared().toasts.entries()) out.push_back(t.text);
    return out;
  }
  std::filesystem::path config() const { return services::config_path(dir_.path()); }
  // A hand edit: another text, and a modification time no earlier write had.
  void edit_by_hand(const std::string& text) {
    // File times come from the real clock, which hardly moves between two edits in a test. Setting
    // the time two seconds past the previous one makes each edit visible to a comparison of
    // stamps, even where the file system stores coarse times.
    const auto before = std::filesystem::exists(config()) ? std::filesystem::last_write_time(config())
                                                          : std::filesystem::file_time_type::clock::now();
    // The stream is a temporary, closed at the end of this statement. The text is therefore on
    // disk before the next line sets the time; a later flush would replace that time again.
    std::ofstream(config()) << text;
    std::filesystem::last_write_time(config(), before + 2s);
  }

  // Members are destroyed in reverse order: the window first, then the app context, then the
  // cache, and last the directory that holds the cache's file. Keep the directory first in the
  // list.
  test_support::TempDir dir_;
  std::shared_ptr<services::SharedCache> cache_;
  ui::testing::TestAppContext cx_;
  std::optional<ui::testing::TestAppContext::Opened<Velmoran>> window_;
};

TEST_F(Settings, HandEditsReloadWithinASecondAndTheAppsOwnWritesDoNot) {
  // Puts the same defaults on disk that `open` gives the model, so that the file and the settings
  // in force agree at the start.
  ASSERT_TRUE(services::write_config(dir_.path(), services::default_config()));
  open();
  // Two edits of the text fields 100 ms apart save once, 300 ms after the last.
  update_settings([](SettingsPane& s, SettingsCx& c) {
    // The third text is the code font and the fourth the title prompt, as the checks on the saved
    // file show.
    s.record().schedule_text_fields_save({"", "", "Nope Mono", ""}, c);
  });
  cx_.advance_clock(100ms);
  // The second edit starts the wait anew. It comes at 100 ms, so the save is due at 400 ms; the
  // check at 100 + 299 = 399 ms still finds the old font, though the first edit alone would have
  // been saved at 300 ms.
  update_settings([](SettingsPane& s, SettingsCx& c) {
    // Space around a value is trimmed: ` Nope Mono ` is stored as `Nope Mono`, and the prompt
    // loses its newline. A field of blanks counts as empty.
    s.record().schedule_text_fields_save({"  ", "", " Nope Mono ", "Name it.\n"}, c);
  });
  cx_.advance_clock(299ms);
  EXPECT_EQ(services::parse_config(read(config()))->fonts.code, "Lilex");
  cx_.advance_clock(1ms);
  // Parsed from the file again, so these checks see what reached the disk and not just what the
  // model holds.
  const auto saved = services::parse_config(read(config()));
  EXPECT_EQ(saved->fonts.code, "Nope Mono");
  EXPECT_EQ(saved->fonts.ui, "Lilex");  // an empty field keeps what is stored
  EXPECT_EQ(saved->title.prompt, "Name it.");
  // The file keeps the name that was typed, while the pane draws with a fallback and lists the
  // name as missing.
  EXPECT_EQ(settings_pane().fonts().code, "DejaVu Sans Mono");
  EXPECT_EQ(settings_pane().missing_fonts(), std::vector<std::string>{"Nope Mono"});
  // Two more seconds give the clock time to look at the file. Reloading it would report the
  // missing `Nope Mono` in a toast, as the hand edit below does for its font, so an empty list
  // shows that the app's own write was not taken for an edit.
  cx_.advance_clock(2s);
  EXPECT_EQ(toasts(), std::vector<std::string>{});

  // One missing font in two fields gives a single toast, and `LILEX` finds the installed `Lilex`
  // whatever its case.
  edit_by_hand("[fonts]\nprose = \"Gone Sans\"\ncode = \"Gone Sans\"\nui = \"LILEX\"\n");
  cx_.advance_clock(1s);
  EXPECT_EQ(toasts(), std::vector<std::string>{"font `Gone Sans` is not installed"});
  EXPECT_EQ(settings_pane().fonts().ui, "Lilex");
  EXPECT_EQ(settings_pane().fonts().prose, "DejaVu Sans");
  // A text the stamp does not see is never read.
  const auto stamp = std::filesystem::last_write_time(config());
  std::ofstream(config()) << "[fonts\n";
  std::filesystem::last_write_time(config(), stamp);
  cx_.advance_clock(3s);
  EXPECT_EQ(toasts().size(), 1u);
  // The settings keep the font name as the file gave it; only the pane's resolved fonts hold the
  // fallback.
  EXPECT_EQ(root().shared().settings.fonts.prose, "Gone Sans");
}

// The inputs hold their own text, apart from the settings, so a reload has to write into them
// while the dialog is open. One field is checked on the general page and one on the titles page.
TEST_F(Settings, AHandEditReachesTheFieldsOfOpenSettings) {
  ASSERT_TRUE(services::write_config(dir_.path(), services::default_config()));
  open();
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.open_settings(nullptr, c); });
  // Reads the live text of an input entity, given the handle that the page keeps.
  const auto field = [&](const auto& input) { return cx_.app().read(*input).text(); };
  ASSERT_EQ(field(settings_pane().general().inputs().code_font), "Lilex");
  edit_by_hand(
      "[fonts]\ncode = \"DejaVu Sans Mono\"\n[title]\nmodel = \"m\"\nreasoning = \"low\"\nprompt = \"Two words.\"\n");
  cx_.advance_clock(1s);
  EXPECT_EQ(field(settings_pane().general().inputs().code_font), "DejaVu Sans Mono");
  EXPECT_EQ(field(settings_pane().titles().inputs().prompt), "Two words.");
  // An edit that does not load leaves the fields with the settings in force.
  edit_by_hand("[fonts\n");
  cx_.advance_clock(1s);
  EXPECT_EQ(field(settings_pane().general().inputs().code_font), "DejaVu Sans Mono");
}

// Ticks are counted by wall second and not by calls, so an extra call within the same second adds
// nothing.
TEST_F(Settings, TheClockTicksOncePerWallSecond) {
  open();
  // Moves to the next whole second: at 250 ms past a second it advances 750 ms, and exactly on a
  // second it advances the full 1000 ms. At least one boundary is reached either way, and the
  // checks below start from a known phase.
  cx_.advance_clock(1000ms - std::chrono::milliseconds(wall_ms() % 1000));
  const auto first = root().ticks();
  EXPECT_GE(first, 1u);
  // A direct call in a second that has already been counted.
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.clock_tick(c); });
  EXPECT_EQ(root().ticks(), first);
  // 999 ms after the boundary is still the same second; the next millisecond starts a new one.
  cx_.advance_clock(999ms);
  EXPECT_EQ(root().ticks(), first);
  cx_.advance_clock(1ms);
  EXPECT_EQ(root().ticks(), first + 1);
  // Ten more boundaries after the one just counted: first + 1 + 10 = first + 11.
  cx_.advance_clock(10s);
  EXPECT_EQ(root().ticks(), first + 11);
}

// Takes the page through its states: nothing asked while offline, a request once the host
// connects, a reply matched by id, a save refused by the host, and a save refused locally because
// the host is offline.
TEST_F(Settings, TheProxyPageFollowsTheSettingsHostsReplies) {
  open();
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    v.open_settings_tab(static_cast<std::uint8_t>(shell::SettingsTab::Proxy), nullptr, c);
  });
  EXPECT_FALSE(settings_pane().proxy().page().waiting) << "local is not connected";
  // The page is already open, so the change to connected is what sends its request.
  status("local", services::HostStatus::Connected);
  ASSERT_TRUE(settings_pane().proxy().page().waiting);
  // Copied because the awaited id goes away with the reply and is replaced by the save's.
  const std::uint64_t listed = *settings_pane().proxy().page().waiting;
  protocol::Proxy record;
  record.key = true;
  // The right kind of message from the right host, but with an id that nobody waits for; the page
  // has to stay empty.
  message("local", protocol::ServerMessage::Proxy{listed + 100, record});
  EXPECT_TRUE(std::holds_alternative<std::monostate>(settings_pane().proxy().page().proxy))
      << "not the awaited reply";
  message("local", protocol::ServerMessage::Proxy{listed, record});
  const ProxyPage& page = settings_pane().proxy().page();
  EXPECT_TRUE(std::holds_alternative<protocol::Proxy>(page.proxy));
  EXPECT_EQ(page.address, "http://127.0.0.1:8317");
  const auto& inputs = settings_pane().proxy().inputs();
  // The record says only that a key is stored, so that field's hint changes while the management
  // key's hint stays as it was.
  EXPECT_EQ(cx_.app().read(*inputs.key).placeholder(), "Saved. Type another to replace it");
  EXPECT_EQ(cx_.app().read(*inputs.management_key).placeholder(), "Optional: its management secret-key, for Usage");

  update_settings([](SettingsPane& s, SettingsCx& c) {
    s.proxy().send_proxy_settings(s.shared(), s.settings_host(), "http://p:1", "k", "", c);
  });
  ASSERT_TRUE(settings_pane().proxy().page().saving);
  const std::uint64_t saved = *settings_pane().proxy().page().waiting;
  // Request ids grow, so a late answer to the listing cannot be mistaken for the answer to the
  // save.
  EXPECT_GT(saved, listed);
  // A service that does not know the request answers with a parse error. `host_error_text` turns
  // that into advice to update the host, and the page shows it in place of the record.
  message("local", protocol::ServerMessage::Error{saved, "bad request: unknown variant `set_proxy`, expected one of"});
  EXPECT_FALSE(settings_pane().proxy().page().saving);
  EXPECT_EQ(std::get<std::string>(settings_pane().proxy().page().proxy),
            "This host's service is too old for this; update it");
  // Cut one letter short of `unknown variant`, the text no longer matches and comes back
  // unchanged.
  EXPECT_EQ(host_error_text("bad request: unknown varian"), "bad request: unknown varian");

  update_settings([](SettingsPane& s, SettingsCx& c) {
    // No host named box is connected, so the save is refused before anything is awaited and a
    // toast names the host. It is the only toast: the failed save above was shown on the page
    // instead.
    s.select_settings_host(s.shared(), "box", c);
    s.proxy().send_proxy_settings(s.shared(), s.settings_host(), "http://p:1", "", "", c);
  });
  EXPECT_FALSE(settings_pane().proxy().page().waiting);
  EXPECT_EQ(toasts(), std::vector<std::string>{"box is offline"});
}

// A second save replaces the awaited reply: the first one's answer is
// passed over and the later one ends the save.
TEST_F(Settings, TwoProxySavesInARowWaitForTheLaterOne) {
  open();
  status("local", services::HostStatus::Connected);
  // Sends a save and returns the id it waits for, copied before the next save replaces it.
  const auto save = [&] {
    update_settings([](SettingsPane& s, SettingsCx& c) {
      s.proxy().clear_proxy_settings(s.shared(), s.settings_host(), c);
    });
    return *settings_pane().proxy().page().waiting;
  };
  const std::uint64_t first = save();
  const std::uint64_t second = save();
  // Each save takes exactly one id, and the second is sent although the first is still unanswered.
  EXPECT_EQ(second, first + 1);
  protocol::Proxy record;
  message("local", protocol::ServerMessage::Proxy{first, record});
  EXPECT_TRUE(settings_pane().proxy().page().saving) << "not the awaited reply";
  message("local", protocol::ServerMessage::Proxy{second, record});
  EXPECT_FALSE(settings_pane().proxy().page().saving);
  EXPECT_TRUE(std::holds_alternative<protocol::Proxy>(settings_pane().proxy().page().proxy));
}

// Entering the Proxy page for a settings host that is gone asks "local"
// instead and drops the MCP server form that was being edited for the gone
// host; a host that is not connected is asked nothing. The key fields are
// emptied either way and the first of them takes the keys.
TEST_F(Settings, TheProxyPageOfAGoneHostIsLocalsAndTheGoneHostsMcpFormCloses) {
  open();
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    // An empty first member means a new host, and no error text means it was saved.
    ASSERT_EQ(v.save_host_form({std::nullopt, HostAuthChoice::None, "box", "127.0.0.1:1", ""}, c), std::nullopt);
  });
  status("local", services::HostStatus::Connected);
  ui::Window& w = window_->window.window();
  const auto& inputs = settings_pane().proxy().inputs();
  // Sets up all that entering the page must undo: box as settings host, an open MCP form for it,
  // and a typed key. Without the typed text, the later check for an empty field would prove
  // nothing.
  update_settings([&](SettingsPane& s, SettingsCx& c) {
    s.select_settings_host(s.shared(), "box", c);
    s.mcp().open_mcp_form(s.shared(), std::nullopt, nullptr, c);
    (void)c.app().update(*inputs.key, [](input::TextInput& t, ui::Context<input::TextInput>& tc) {
      t.set_text_if_different("vk_typed", nullptr, tc);
    });
  });
  ASSERT_TRUE(settings_pane().mcp().page().form);
  // Passes the real window, unlike the tests that give null, because the focus is checked
  // afterwards.
  const auto open_proxy = [&] {
    update([&](Velmoran& v, ui::Context<Velmoran>& c) {
      v.open_settings_tab(static_cast<std::uint8_t>(shell::SettingsTab::Proxy), &w, c);
    });
  };
  // Takes the host out of the shared list directly, so the pane still points at box until the page
  // is entered.
  update([](Velmoran& v, ui::Context<Velmoran>&) {
    std::erase_if(v.shared().hosts, [](const shell::HostEntry& h) { return h.name == "box"; });
  });
  open_proxy();
  EXPECT_EQ(settings_pane().settings_host(), "local");
  EXPECT_FALSE(settings_pane().mcp().page().form) << "the form belonged to the host that is gone";
  EXPECT_TRUE(settings_pane().proxy().page().waiting) << "local is asked";
  EXPECT_EQ(cx_.app().read(*inputs.key).text(), "");
  EXPECT_TRUE(cx_.app().read(*inputs.key).focus_handle().is_focused(w));

  // The second half: local is still in the list but no longer connected. The host is known, so the
  // form opened for it survives, while the proxy record shown is cleared and no request is made.
  status("local", services::HostStatus::Disconnected);
  update_settings([&](SettingsPane& s, SettingsCx& c) { s.mcp().open_mcp_form(s.shared(), std::nullopt, nullptr, c); });
  open_proxy();
  EXPECT_FALSE(settings_pane().proxy().page().waiting);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(settings_pane().proxy().page().proxy));
  EXPECT_TRUE(settings_pane().mcp().page().form) << "a known settings host keeps its MCP form";
}

TEST_F(Settings, ATitlePreviewWaitsForItsOwnReplyOrForALostLocal) {
  open();
  // A prompt of nothing but white space starts no request.
  update_settings([](SettingsPane& s, SettingsCx& c) { s.titles().request_preview(s.shared(), " \n ", c); });
  EXPECT_FALSE(settings_pane().titles().preview().pending);
  update_settings([](SettingsPane& s, SettingsCx& c) {
    s.titles().request_preview(s.shared(), " fix the flaky test ", c);
  });
  ASSERT_TRUE(settings_pane().titles().preview().pending);
  // Later requests are compared with this id: while one is pending, another call leaves it in
  // place.
  const std::uint64_t id = settings_pane().titles().preview().pending->id;
  update_settings([](SettingsPane& s, SettingsCx& c) { s.titles().request_preview(s.shared(), "another", c); });
  EXPECT_EQ(settings_pane().titles().preview().pending->id, id) << "one at a time";
  // A reply counts only if both its id and its host fit. The first of these has the wrong id from
  // local, the second the right id from box, and neither ends the wait.
  message("local", protocol::ServerMessage::Title{id + 1, "Other", "m", 1, 1, 0, 1});
  message("box", protocol::ServerMessage::Title{id, "Elsewhere", "m", 1, 1, 0, 1});
  ASSERT_TRUE(settings_pane().titles().preview().pending);
  message("local", protocol::ServerMessage::Title{id, "Fix flaky test", "m", 1, 1, 0, 1});
  EXPECT_FALSE(settings_pane().titles().preview().pending);
  ASSERT_TRUE(settings_pane().titles().preview().title);
  EXPECT_EQ(settings_pane().titles().preview().title->title, "Fix flaky test");

  update_settings([](SettingsPane& s, SettingsCx& c) { s.titles().request_preview(s.shared(), "again", c); });
  const std::uint64_t again = settings_pane().titles().preview().pending->id;
  message("local", protocol::ServerMessage::Error{again, "the model is down"});
  // A failure leaves its error text and no title, so the title from the earlier preview is not
  // shown beside it.
  EXPECT_EQ(settings_pane().titles().preview().error, "the model is down");
  EXPECT_FALSE(settings_pane().titles().preview().title);

  update_settings([](SettingsPane& s, SettingsCx& c) { s.titles().request_preview(s.shared(), "lost", c); });
  // A dropped connection can bring no reply, so the status change itself has to end the wait;
  // otherwise the preview would stay pending and block the next one.
  status("local", services::HostStatus::Disconnected);
  EXPECT_FALSE(settings_pane().titles().preview().pending);
  EXPECT_EQ(settings_pane().titles().preview().error, "The connection to the host dropped");
}

// The form's entries: keys it owns set or gone, the others passed through,
// and a removed key's place taken by the last one.
TEST_F(Settings, McpChangesShowAtOnceAndTheHostsAnswerReloadsTheList) {
  open();
  status("local", services::HostStatus::Connected);
  update_settings([](SettingsPane& s, SettingsCx& c) { s.mcp().request_mcp_list(s.shared(), s.settings_host(), c); });
  // Kept to compare with the id of the second listing further down.
  const std::uint64_t listed = *settings_pane().mcp().page().list_wait;
  protocol::McpServer server{"docs", boost::json::parse(R"({"command":"x","exposure":"direct"})"), std::nullopt, false};
  message("local", protocol::ServerMessage::McpServers{listed, {server}, "/h/agent.toml"});
  // The arrival of the list starts a status check for the server. The reference points into the
  // page's statuses, and its id is copied into the reply before the handler replaces that entry.
  const auto& checking = std::get<McpPage::Checking>(settings_pane().mcp().page().statuses.at("docs"));
  protocol::McpServerStatus connected;
  connected.state = protocol::McpState::connected;
  message("local", protocol::ServerMessage::McpStatus{checking.id, connected});
  EXPECT_TRUE(std::holds_alternative<protocol::McpServerStatus>(settings_pane().mcp().page().statuses.at("docs")));

  // The config has no `enabled` key, which counts as on, so the toggle adds `enabled: false`. The
  // list shows it at once, before the host has answered.
  update_settings([](SettingsPane& s, SettingsCx& c) { s.mcp().toggle_mcp_enabled(s.shared(), s.settings_host(), "docs", c); });
  const auto& listed_servers = std::get<McpPage::Listed>(settings_pane().mcp().page().servers).servers;
  EXPECT_EQ(boost::json::serialize(listed_servers.front().config), R"({"command":"x","exposure":"direct","enabled":false})");
  ASSERT_EQ(settings_pane().mcp().page().changes.size(), 1u);
  // Changes are keyed by request id, so the key of the only entry is the id the host would answer.
  const std::uint64_t change = settings_pane().mcp().page().changes.begin()->first;
  // On failure the toast names the server and the action, the server's status is dropped, and a
  // new listing is requested to replace the change already shown.
  message("local", protocol::ServerMessage::Error{change, "agent.toml is read-only"});
  EXPECT_EQ(toasts(), std::vector<std::string>{"Couldn't turn docs off: agent.toml is read-only"});
  EXPECT_FALSE(settings_pane().mcp().page().statuses.contains("docs"));
  ASSERT_TRUE(settings_pane().mcp().page().list_wait);
  EXPECT_GT(*settings_pane().mcp().page().list_wait, listed) << "the list is asked for again";

  // Back to the default exposure removes the key; the default again sends nothing.
  message("local",
          protocol::ServerMessage::McpServers{*settings_pane().mcp().page().list_wait, {server}, "/h/agent.toml"});
  // The fresh listing put the first config back, which is why `enabled` is gone here too. Choosing
  // the default then takes out `exposure` and leaves only the command.
  update_settings([](SettingsPane& s, SettingsCx& c) {
    s.mcp().choose_mcp_exposure(s.shared(), s.settings_host(), "docs", "codemode", c);
  });
  EXPECT_EQ(boost::json::serialize(
                std::get<McpPage::Listed>(settings_pane().mcp().page().servers).servers.front().config),
            R"({"command":"x"})");
  // The number of changes is taken after the first choice, so an equal number later means that the
  // repeated choice sent no request.
  const auto changes = settings_pane().mcp().page().changes.size();
  update_settings([](SettingsPane& s, SettingsCx& c) {
    s.mcp().choose_mcp_exposure(s.shared(), s.settings_host(), "docs", "codemode", c);
  });
  EXPECT_EQ(settings_pane().mcp().page().changes.size(), changes);

  update_settings([](SettingsPane& s, SettingsCx& c) { s.mcp().start_mcp_sign_in(s.shared(), s.settings_host(), "docs", c); });
  // The sign-in's steps and its end carry the same id: a step is added to the list, and a plain Ok
  // closes the sign-in with a toast.
  const std::uint64_t login = settings_pane().mcp().page().sign_in->id;
  message("local", protocol::ServerMessage::LoginStep{login, protocol::LoginStep{}});
  EXPECT_EQ(settings_pane().mcp().page().sign_in->steps.size(), 1u);
  message("local", protocol::ServerMessage::Ok{login});
  EXPECT_FALSE(settings_pane().mcp().page().sign_in);
  EXPECT_EQ(toasts().back(), "Signed in to docs");

  status("local", services::HostStatus::Disconnected);
  update_settings([](SettingsPane& s, SettingsCx& c) { s.mcp().request_mcp_removal(s.shared(), s.settings_host(), "docs", c); });
  EXPECT_EQ(toasts().back(), "local is offline");
  // The form is opened first so that the refused sign-in has something it could disturb.
  update_settings([](SettingsPane& s, SettingsCx& c) {
    s.mcp().open_mcp_form(s.shared(), std::nullopt, nullptr, c);
    s.mcp().start_mcp_sign_in(s.shared(), s.settings_host(), "docs", c);
  });
  EXPECT_EQ(toasts().back(), "local is offline");
  EXPECT_TRUE(settings_pane().mcp().page().form) << "a refused sign-in changes nothing";
  EXPECT_FALSE(settings_pane().mcp().page().sign_in);
}

// Settings closed from its backdrop while a server's save is on its way:
// the form goes with it, and the save's late failure still names the server.
TEST_F(Settings, ClosingSettingsMidSaveDropsTheFormAndItsFailureStillToasts) {
  open();
  status("local", services::HostStatus::Connected);
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    v.open_settings_tab(static_cast<std::uint8_t>(shell::SettingsTab::McpServers), nullptr, c);
  });
  update_settings([](SettingsPane& s, SettingsCx& c) {
    s.mcp().open_mcp_form(s.shared(), std::nullopt, nullptr, c);
    ASSERT_TRUE(s.mcp().save_server_form(s.shared(), s.settings_host(), "notes", "notes-server", "", "", "", c));
  });
  ASSERT_TRUE(settings_pane().mcp().page().form);
  // Read before the dialog closes, since the form that holds the id is dropped then.
  const std::uint64_t saving = *settings_pane().mcp().page().form->request;
  // The click is tested against what was drawn, so the window needs a frame first. The point near
  // the corner lies on the backdrop, outside the dialog.
  window_->window.draw();
  window_->window.simulate_mouse_down({4, 4});
  window_->window.simulate_mouse_up({4, 4});
  EXPECT_FALSE(root().shared().modal);
  EXPECT_FALSE(settings_pane().mcp().page().form);
  // The form is gone by now, so the name in the toast cannot come from it; the pending save has to
  // carry it.
  message("local", protocol::ServerMessage::Error{saving, "agent.toml is read-only"});
  EXPECT_EQ(toasts(), std::vector<std::string>{"Couldn't save notes: agent.toml is read-only"});
}

TEST_F(Settings, HostsAreAddedEditedRenamedAndRemovedWithTheirCachedRows) {
  open();
  // Gives the error text, or nothing if the host was saved. The form's first member is the name of
  // the host being edited and is empty for a new one.
  const auto save = [&](HostForm form) {
    std::optional<std::string> error;
    update([&](Velmoran& v, ui::Context<Velmoran>& c) { error = v.save_host_form(form, c); });
    return error;
  };
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& h : root().shared().hosts) out.push_back(h.name);
    return out;
  };
  ASSERT_EQ(save({std::nullopt, HostAuthChoice::None, "box", "127.0.0.1:1", ""}), std::nullopt);
  // The name alone decides: another port does not make a second box acceptable, and the list stays
  // as it was.
  ASSERT_EQ(save({std::nullopt, HostAuthChoice::None, "box", "127.0.0.1:2", ""}), "There's already a host named box");
  EXPECT_EQ(names(), (std::vector<std::string>{"local", "box"}));
  protocol::ThreadSummary t;
  t.id = "t1";
  t.cwd = "/srv";
  // Fills the cache by hand with a thread, a project and that project's link, so the rename below
  // has rows of each kind to move.
  cache_->with([&](services::DesktopCache& c) {
    ASSERT_TRUE(c.write_threads("box", {t}));
    ASSERT_TRUE(c.replace_projects("box", {protocol::Project{"p", "/srv", std::nullopt, 1}}));
    ASSERT_TRUE(c.write_link("box", "p", "origin/app"));
  });
  // Brings the model level with the cache: the thread goes into the host's live rows, and the
  // lists load the project and its link.
  update([&](Velmoran& v, ui::Context<Velmoran>& c) {
    v.shared().find_host("box")->threads.replace({t});
    c.app().update(v.parts().lists, [&](lists::ProjectLists& l, ui::Context<lists::ProjectLists>&) { l.load(*cache_); });
  });

  // A new key connects the host anew; it keeps what it showed and its cached rows.
  ASSERT_EQ(save({"box", HostAuthChoice::Key, "box", "127.0.0.1:1", "vk_2"}), std::nullopt);
  ASSERT_EQ(root().shared().hosts.size(), 2u);
  EXPECT_EQ(root().shared().hosts[1].address.auth, (service::hosts::HostAuth{service::hosts::KeyAuth{"vk_2"}}));
  EXPECT_NE(root().shared().hosts[1].threads.find_thread_row("t1"), nullptr);

  // The old name finds the entry and the new one replaces it. Live rows, link keys and cached rows
  // are all stored by host name, so each has to move along or the host would seem empty.
  ASSERT_EQ(save({"box", HostAuthChoice::Key, "crate", "127.0.0.1:1", "vk_2"}), std::nullopt);
  EXPECT_EQ(names(), (std::vector<std::string>{"local", "crate"}));
  EXPECT_NE(root().shared().hosts[1].threads.find_thread_row("t1"), nullptr);
  // The project stays in its linked group under the new name.
  const auto& links = cx_.app().read(root().parts().lists).state().links.links;
  EXPECT_FALSE(links.contains({"box", "p"}));
  EXPECT_EQ(links.contains({"crate", "p"}) ? links.at({"crate", "p"}) : "", "origin/app");
  cache_->with([&](services::DesktopCache& c) {
    EXPECT_TRUE(c.read_threads("box")->empty());
    EXPECT_EQ(c.read_projects("crate")->size(), 1u);
  });
  // The file lists only crate, although the model shows two hosts: local is not stored there.
  auto listed = service::hosts::load_hosts(dir_.path());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_TRUE(listed->contains("crate"));

  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    // The host is removed first and the root brought in line afterwards. Once both are done, the
    // name is gone from the list, from the cached threads and projects, and from the file.
    ASSERT_TRUE(HostsTab::remove_host(v.shared(), "crate", c));
    v.apply_hosts_file(std::nullopt, c);
  });
  EXPECT_EQ(names(), std::vector<std::string>{"local"});
  cache_->with([&](services::DesktopCache& c) {
    EXPECT_TRUE(c.read_threads("crate")->empty());
    EXPECT_TRUE(c.read_projects("crate")->empty());
  });
  EXPECT_TRUE(service::hosts::load_hosts(dir_.path())->empty());
}

}  // namespace
}  // namespace velmoran::desktop::app
