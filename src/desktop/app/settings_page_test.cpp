// The Settings page as drawn, through clicks and keys in a test window:
// its tabs, the files its controls write, the MCP rows, form and sign-in
// panel from host messages, and what Escape closes in which order.

#include <gtest/gtest.h>

#include <QImage>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <boost/json.hpp>

#include "base/proc.hpp"
#include "base/test_support.hpp"
#include "base/time.hpp"
#include "desktop/app/root_test_support.hpp"
#include "desktop/input/key_bindings.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/theme.hpp"
#include "service/hosts/hosts_file.hpp"
#include "ui/scene.hpp"
#include "ui/testing/test_app_context.hpp"

namespace velmoran::desktop::app {

using settings::SettingsCx;
using settings::SettingsPane;
using shell::HostEntry;
using shell::McpPage;
using shell::Modal;
using shell::SettingsTab;
using shell::ThemeMenu;
using shell::ToastHistoryMenu;
using thread::ThreadRoot;
namespace pane = thread::pane;

namespace {

using namespace std::chrono_literals;
using protocol::ServerMessage;
using services::HostEvent;
using services::HostStatus;

// One key of config.toml as Python's own TOML reader sees it.
std::string toml_value(const std::filesystem::path& file, const std::string& key) {
  // The dotted key is walked one table at a time, so fonts.size reads d['fonts']['size']. The
  // value comes back in Python's spelling: a float as 24.0, a boolean as True or False, a string
  // without quotes. With end='' no newline has to be cut off before comparing.
  const std::string script = "import sys, tomllib\nd = tomllib.load(open(sys.argv[1], 'rb'))\n"
                             "for k in sys.argv[2].split('.'): d = d[k]\nprint(d, end='')";
  auto out = proc::run_capture({"/usr/bin/python3", "-c", script, file.string(), key}, 20s);
  // A file that can't be opened, a TOML error and an absent key each make the script exit with an
  // error. They all yield this marker, which shows up in the failed comparison instead of an empty
  // string.
  return out && out->exit_code == 0 ? out->output : "<unreadable>";
}

// A port that takes connections and never answers: the model's own
// connection to "local" waits there in its handshake for the whole test,
// so only the statuses the test sets reach the model.
class SilentPort {
 public:
  // The port field stays zero from the braces, so bind picks a free port and getsockname reports
  // which one. The kernel completes connections up to the listen backlog without an accept, so a
  // client connects and then waits for an answer.
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    // If any call fails, port_ stays 0 and the constructor returns quietly; SetUp checks for that
    // 0. The calls run in this order because the || chain stops at the first failure.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
      return;
    }
    // The kernel reports the port in network byte order; ntohs turns it into the number that goes
    // into an address.
    port_ = ntohs(at.sin_port);
  }
  ~SilentPort() {
    // Tests the descriptor and not the port, so a socket that opened but failed to bind is closed
    // too.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would hold the same descriptor, and the second destructor would close it again or close
  // an unrelated one that got its number.
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Each test gets its own application, cache, folder and window. A test plays both sides: the user
// through click, type and keystrokes, the host through set_status and message. It then checks the
// model, the files in the temporary folder, or the drawn page through its access tree, element
// bounds and scene.
class SettingsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests may rely on
    // everything prepared here.
    ASSERT_NE(silent_.port(), 0);
    auto opened = services::open_cache(dir_.path() / "desktop.db");
    ASSERT_TRUE(opened) << opened.error().full();
    cache_ = std::make_shared<services::SharedCache>(std::move(*opened));
    cx_.app().set_asset_source(std::make_unique<widgets::IconAssets>());
    ASSERT_TRUE(input::bind_keys(cx_.app()));
    // Both folders are the temporary one, so config.toml, hosts.toml and the theme folder are
    // private to the test. The time source is wall_ms, which ties the model's clock to the fake
    // one that advance_clock moves.
    app::Setup setup{dir_.path(), dir_.path(), silent_.port(), std::nullopt, [this] { return wall_ms(); }};
    window_.emplace(cx_.open_window<Velmoran>([&](ui::Window&, ui::Context<Velmoran>& c) {
      return app_new(cache_, services::default_config(), setup, c);
    }));
    // The model's own attempt reports once; the test's status comes after it.
    ASSERT_TRUE(time::poll_until([&] {
      // The attempt to connect goes through a real socket, so this waits in real time, up to 20
      // seconds, and lets queued work run at each look. The result of find is dereferenced
      // untested: "local" has to be in the host list from the start.
      cx_.run_until_parked();
      return std::ranges::find(root().shared().hosts, "local", &HostEntry::name)->state == HostStatus::Connecting;
    }, 20s));
    // Sent after Connecting has been seen; sent earlier, the model's own report could arrive later
    // and overwrite it.
    set_status(HostStatus::Connected);
  }
  std::int64_t wall_ms() {
    // Read from the test dispatcher's fake clock, so time stands still between calls to
    // advance_clock.
    const auto now = cx_.dispatcher().fake_clock().now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  }
  // "local" stands for the host.
  void set_status(HostStatus state) {
    // Unlike message, this doesn't draw. A test that looks at the page afterwards has to draw
    // first, or click, which draws after the press.
    status_ = state;
    update([&](Velmoran& v, ui::Context<Velmoran>& c) {
      v.handle_host_event(HostEvent{HostEvent::Status{"local", state, std::nullopt}}, c);
    });
  }
  template <class F>
  void update(F f) {
    cx_.app().update(window_->root, [&](Velmoran& v, ui::Context<Velmoran>& c) { f(v, c); });
  }
  void message(ServerMessage m) {
    update([&](Velmoran& v, ui::Context<Velmoran>& c) {
      // Delivered as if "local" had sent it. Replies are matched by the id they carry, so tests
      // read the awaited id from the pane and put it into the message.
      v.handle_host_event(HostEvent{HostEvent::Message{"local", std::make_unique<ServerMessage>(std::move(m))}}, c);
    });
    draw();
  }
  void draw() {
    // Queued work runs before the frame so that the frame shows its outcome, and again afterwards
    // to settle whatever the drawing itself queued.
    cx_.run_until_parked();
    window().draw();
    cx_.run_until_parked();
  }
  bool click(std::string_view id) {
    // The result tells whether the element was found to press, not whether the press had an
    // effect. The press lands on the page as last drawn, and the new frame comes after it.
    const bool hit = window().simulate_click(id);
    draw();
    return hit;
  }
  void open_tab(SettingsTab tab) {
    // No window is passed, so opening a tab this way moves the focus to no field. Tests about
    // focus pass the window themselves.
    update([&](Velmoran& v, ui::Context<Velmoran>& c) { v.open_settings_tab(static_cast<std::uint8_t>(tab), nullptr, c); });
    draw();
  }
  void type(const ui::Entity<input::TextInput>& field, std::string_view text) {
    (void)cx_.app().update(field, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
      // Replaces the field's text, then goes through insert as typing does. The tests count on
      // that reaching the Edited listeners, which schedule saves and clear form messages.
      t.set_input_text("", nullptr, c);
      t.insert(text, nullptr, c);
    });
    draw();
  }
  ui::testing::TestWindow& window() { return window_->window; }
  const Velmoran& root() { return cx_.app().read(window_->root); }
  // The reference points into the live pane, so a test may keep one to a member and see later
  // changes through it, as several do with the MCP statuses.
  const SettingsPane& settings_pane() { return cx_.app().read(root().parts().settings); }
  // f(SettingsPane&, SettingsCx&) in the pane's own update.
  template <class F>
  void update_settings(F f) {
    cx_.app().update(root().parts().settings, [&](SettingsPane& s, SettingsCx& c) { f(s, c); });
  }
  std::string access() { return window().dump_access_tree(); }
  // A plain substring search over the whole tree: a text also matches as the start of a longer
  // one. Where that matters, a test includes the surrounding quotes or adds one more character.
  bool shows(std::string_view text) { return access().find(text) != std::string::npos; }
  std::filesystem::path config() const { return services::config_path(dir_.path()); }

  // Members are destroyed from last to first: the window and the application go before the cache,
  // the folder and the port they use. Moving silent_ or dir_ to the end would pull them away from
  // a running model.
  SilentPort silent_;
  test_support::TempDir dir_;
  std::shared_ptr<services::SharedCache> cache_;
  ui::testing::TestAppContext cx_;
  std::optional<ui::testing::TestAppContext::Opened<Velmoran>> window_;
  HostStatus status_ = HostStatus::Connected;
};

// Three ways of saving in one tab: a theme is written on the click, a size on each step that
// changes it, a font once typing has paused for 300 ms.
TEST_F(SettingsPage, GeneralWritesThemeAtOnceSizeWithinItsRangeAndFontsAfterAPause) {
  ASSERT_TRUE(click("settings"));
  ASSERT_EQ(root().shared().modal, Modal::Settings);
  EXPECT_EQ(cx_.app().read(*settings_pane().general().inputs().code_font).text(), "Lilex");
  EXPECT_TRUE(shows("Saved to " + config().string())) << access();
  ASSERT_TRUE(click("theme-chip"));
  // A theme file added while the menu is open is listed with the next frame.
  std::filesystem::create_directories(dir_.path() / "theme");
  // An empty file is enough, because a theme is listed by its file name.
  std::ofstream(dir_.path() / "theme" / "ocean.toml") << "";
  // Moving the mouse onto a row brings a new frame without choosing anything, so the menu is still
  // open when the new entry is looked for.
  window().simulate_mouse_move(window().element_bounds("theme/carbon")->center());
  draw();
  EXPECT_TRUE(window().element_bounds("theme/ocean")) << access();
  ASSERT_TRUE(click("theme/carbon"));
  EXPECT_EQ(toml_value(config(), "theme"), "carbon");
  EXPECT_FALSE(root().shared().menus.open());
  EXPECT_EQ(root().shared().settings.theme, "carbon");

  // A step past either end writes nothing.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(click("text-bigger"));
  EXPECT_EQ(toml_value(config(), "fonts.size"), "24.0");
  const auto written = std::filesystem::last_write_time(config());
  // The file is given an older time, so even a rewrite with identical content within the same
  // clock tick would show as a changed time.
  std::filesystem::last_write_time(config(), written - 10s);
  ASSERT_TRUE(click("text-bigger"));
  EXPECT_EQ(std::filesystem::last_write_time(config()), written - 10s);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(click("text-smaller"));
  EXPECT_EQ(toml_value(config(), "fonts.size"), "10.0");
  // Twenty seconds this time, a value the file has not had before, so the check below can't pass
  // on the time set for the upper end.
  std::filesystem::last_write_time(config(), written - 20s);
  ASSERT_TRUE(click("text-smaller"));
  EXPECT_EQ(std::filesystem::last_write_time(config()), written - 20s);

  // The spaces around the name are there to be cut: both the file and the id of the warning below
  // hold NoSuchFont alone.
  type(*settings_pane().general().inputs().code_font, "  NoSuchFont ");
  // One millisecond short of the 300 ms pause, so the file must still hold the old font. The 2 ms
  // that follow bring the total to 301 and the save runs.
  cx_.advance_clock(299ms);
  draw();
  EXPECT_EQ(toml_value(config(), "fonts.code"), "Lilex");
  cx_.advance_clock(2ms);
  draw();
  EXPECT_EQ(toml_value(config(), "fonts.code"), "NoSuchFont");
  EXPECT_TRUE(window().element_bounds("font-missing/NoSuchFont"));
}

// In a window too short for a tab, the page's column still spans the
// dialog's height and the wheel moves the tab within it.
TEST_F(SettingsPage, ATabTallerThanTheWindowScrollsInAColumnAsTallAsTheDialog) {
  // 420 px is lower than the tab is tall; with a higher window there would be nothing to scroll
  // and the wheel check would prove nothing.
  window().platform_window().resize({1100, 420});
  ASSERT_TRUE(click("settings"));
  // The sidebar's button that opens Settings has the page's id too: the
  // page is the one inside the dialog.
  const auto page_bounds = [&]() -> std::optional<ui::Bounds> {
    const auto dialog = window().element_bounds("settings-dialog");
    const std::string tree = window().dump_element_tree();
    // The space and bracket in the search text keep #settings-dialog from matching. Of the
    // elements that do match, the first one whose centre lies in the dialog is taken.
    for (std::size_t at = tree.find("#settings ("); dialog && at != std::string::npos; at = tree.find("#settings (", at + 1)) {
      ui::Bounds b;
      // All four numbers must be read; a partial match would leave some of the bounds at their
      // defaults and is passed over.
      if (std::sscanf(tree.c_str() + at, "#settings (%f, %f, %f x %f)", &b.origin.x, &b.origin.y, &b.size.width,
                      &b.size.height) == 4 &&
          dialog->contains(b.center()))
        return b;
    }
    return std::nullopt;
  };
  const auto dialog = window().element_bounds("settings-dialog");
  const auto page = page_bounds();
  const auto chip = window().element_bounds("theme-chip");
  ASSERT_TRUE(dialog && page && chip) << window().dump_element_tree();
  EXPECT_NEAR(page->top(), dialog->top(), 1);
  EXPECT_NEAR(page->bottom(), dialog->bottom(), 1);
  window().simulate_wheel(chip->center(), {0, -4000});
  draw();
  const auto moved = window().element_bounds("theme-chip");
  ASSERT_TRUE(moved);
  EXPECT_LT(moved->top(), chip->top());
  // The chip moved while the page's own bounds did not: the wheel scrolls the content inside the
  // column, not the column.
  EXPECT_EQ(page_bounds(), page);
}

TEST_F(SettingsPage, AgentSwitchesChangeTheToolsTheNextPromptAsksFor) {
  open_tab(SettingsTab::Agent);
  // This hint belongs to the row for bash_background, which is on the page only while async_bash
  // is on.
  const std::string hint = "Move a bash command still running after 10 s to the background";
  EXPECT_TRUE(shows(hint));
  ASSERT_TRUE(click("tool-computer"));
  auto tools = services::enabled_tools(root().shared().settings);
  EXPECT_EQ(std::ranges::find(tools, "computer"), tools.end());
  EXPECT_EQ(toml_value(config(), "tools.computer"), "False");
  // Switching async_bash off takes the dependent row off the page and its tool out of the prompt's
  // list, yet leaves the stored choice alone. That is why the file still says True below.
  ASSERT_TRUE(click("tool-async-bash"));
  EXPECT_FALSE(shows(hint));
  EXPECT_FALSE(window().element_bounds("tool-bash-background"));
  tools = services::enabled_tools(root().shared().settings);
  EXPECT_EQ(std::ranges::find(tools, "bash_background"), tools.end());
  EXPECT_EQ(toml_value(config(), "tools.bash_background"), "True") << "kept for when async_bash is back";
  ASSERT_TRUE(click("tool-async-bash"));
  EXPECT_TRUE(shows(hint)) << "back, and on as it was";
  tools = services::enabled_tools(root().shared().settings);
  // The two counts add up to 2 when both tools are back, once each.
  EXPECT_EQ(std::ranges::count(tools, "async_bash") + std::ranges::count(tools, "bash_background"), 2);
  // Two clicks write twice and end where they began.
  ASSERT_TRUE(click("tool-bash-background"));
  EXPECT_EQ(toml_value(config(), "tools.bash_background"), "False");
  ASSERT_TRUE(click("tool-bash-background"));
  EXPECT_EQ(toml_value(config(), "tools.bash_background"), "True");
  // The compaction switch comes last in the list while it is on.
  const bool compacting = root().shared().settings.compaction.server;
  ASSERT_TRUE(click("server-compaction"));
  EXPECT_EQ(toml_value(config(), "compaction.server"), compacting ? "False" : "True");
  EXPECT_EQ(services::enabled_tools(root().shared().settings).back() == "server_compaction", !compacting);
}

TEST_F(SettingsPage, OpeningSettingsFillsTheTitleSampleAndEachTabPutsTheKeysWhereItWantsThem) {
  // Opened with a real window, unlike the fixture's open_tab, because the test goes on to look at
  // where the focus lies.
  update([&](Velmoran& v, ui::Context<Velmoran>& c) { v.open_settings(&window().window(), c); });
  draw();
  const auto& test = *settings_pane().titles().inputs().test;
  EXPECT_TRUE(cx_.app().read(test).text().starts_with("The WebSocket client in `net.rs` reconnects"));
  // The length pins the whole sample without repeating it; changing the sample text means changing
  // this number as well.
  EXPECT_EQ(cx_.app().read(test).text().size(), 366u);
  type(test, "my own first message");
  update([&](Velmoran& v, ui::Context<Velmoran>& c) { v.open_settings(&window().window(), c); });
  EXPECT_EQ(cx_.app().read(test).text(), "my own first message") << "a text of the user's stays";

  // The Hosts tab reads hosts.toml again; the keys go to the window.
  std::ofstream(dir_.path() / "hosts.toml") << "[hosts]\nbox = \"ws://127.0.0.1:1/ws\"\n";
  (void)cx_.app().read(*settings_pane().titles().inputs().test).focus_handle().focus(window().window());
  // The stream that wrote hosts.toml was a temporary, closed at the end of its statement, so the
  // file is complete when the tab reads it.
  update([&](Velmoran& v, ui::Context<Velmoran>& c) {
    v.open_settings_tab(static_cast<std::uint8_t>(SettingsTab::Hosts), &window().window(), c);
  });
  draw();
  EXPECT_NE(std::ranges::find(root().shared().hosts, "box", &HostEntry::name), root().shared().hosts.end());
  // The title field was given the focus just before, so this shows that opening the tab moved it
  // and not that it was here all along.
  EXPECT_TRUE(root().focus_handle().is_focused(window().window()));
}

// Editing a host puts its form in that host's place and nowhere else; its
// auth menu marks the host's own kind only.
TEST_F(SettingsPage, TheEditedHostsFormTakesItsRowsPlaceAndMarksItsAuth) {
  // The hosts point at the silent port, where a connection attempt hangs instead of failing, so
  // the rows keep still while they are measured.
  const std::string url = "ws://127.0.0.1:" + std::to_string(silent_.port()) + "/ws";
  ASSERT_TRUE(service::hosts::write_hosts_toml(dir_.path(), {{"a", {url, service::hosts::NoAuth{}}},
                                                             {"b", {url, service::hosts::KeyAuth{"vk_b"}}},
                                                             {"c", {url, service::hosts::NoAuth{}}}}));
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.apply_hosts_file(std::nullopt, c); });
  open_tab(SettingsTab::Hosts);
  const auto top = [&](std::string_view id) { return window().element_bounds(id)->top(); };
  // Taken before the click, because the row is replaced by the form and has no bounds afterwards.
  const float b_top = top("host/b");
  ASSERT_TRUE(click("host/b"));
  ASSERT_FALSE(window().element_bounds("host/b"));
  EXPECT_FLOAT_EQ(top("host-form"), b_top);
  // The order from top to bottom is local, a, the form in the place of b, then c.
  EXPECT_LT(top("host/local"), top("host/a"));
  EXPECT_LT(top("host/a"), top("host-form"));
  EXPECT_LT(top("host-form"), top("host/c"));

  ASSERT_TRUE(click("host-auth"));
  const widgets::Theme theme = widgets::current_theme();
  std::vector<std::string> marked;
  for (const char* label : {"none", "API key", "forge account"}) {
    const auto row = window().element_bounds(std::string("host-auth/") + label);
    ASSERT_TRUE(row) << label;
    // The mark is just a background colour and has no element of its own, so it is sought in the
    // paint commands: a quad with exactly the row's bounds, filled with the theme's accent_active.
    // Backgrounds that aren't a plain colour are skipped.
    for (const auto& command : window().window().scene().commands) {
      const auto* quad = std::get_if<ui::PaintQuad>(&command);
      if (quad && quad->bounds == *row && quad->background &&
          std::get_if<ui::Rgba>(&*quad->background) &&
          *std::get_if<ui::Rgba>(&*quad->background) == theme.accent_active) {
        marked.emplace_back(label);
      }
    }
  }
  // Host b was written with a key, so one label is expected. A list also catches a second marked
  // row or the same row painted twice.
  EXPECT_EQ(marked, std::vector<std::string>{"API key"});
}

// A preview opened over the Usage page lies above it: the press closes the preview.
TEST_F(SettingsPage, TheHostFormsAuthChoiceSetsTheAddressHintClearsTheMessageAndFocusesANewKeyField) {
  open_tab(SettingsTab::Hosts);
  ASSERT_TRUE(click("add-host"));
  ASSERT_TRUE(click("add-host/none"));
  // References to the live state: the optional form and the inputs are looked at again after each
  // click without being fetched anew.
  const auto& form = settings_pane().hosts().form();
  const auto& inputs = settings_pane().hosts().inputs();
  ASSERT_TRUE(form);
  const auto key_focused = [&] { return cx_.app().read(*inputs.key).focus_handle().is_focused(window().window()); };
  const auto address_hint = [&] { return cx_.app().read(*inputs.address).placeholder(); };
  // A failed ASSERT inside this lambda leaves the lambda and not the test, so the expectations
  // after a failed choose still run and may fail as well.
  const auto choose = [&](const std::string& label) {
    ASSERT_TRUE(click("host-auth"));
    ASSERT_TRUE(click("host-auth/" + label));
  };
  // A refused save leaves its message under the form.
  ASSERT_TRUE(click("host-form-save"));
  ASSERT_TRUE(form->message);

  choose("none");
  EXPECT_FALSE(form->message) << "cleared by a choice that changes nothing too";
  EXPECT_EQ(address_hint(), "host, ssh://user@host or ws://host:7777/ws");
  choose("API key");
  EXPECT_EQ(form->auth, shell::HostAuthChoice::Key);
  EXPECT_EQ(address_hint(), "wss://host/ws");
  EXPECT_TRUE(key_focused());
  (void)cx_.app().read(*inputs.name).focus_handle().focus(window().window());
  choose("API key");
  EXPECT_FALSE(key_focused()) << "the key field is focused only when the choice becomes API key";
  // Leaving for another kind and coming back makes API key a change again, which is what brings
  // the focus to the key field at the end.
  choose("forge account");
  EXPECT_EQ(form->auth, shell::HostAuthChoice::Forge);
  EXPECT_EQ(address_hint(), "wss://host/ws");
  choose("none");
  choose("API key");
  EXPECT_TRUE(key_focused());

  // Without a form, a choice only closes the menu.
  ASSERT_TRUE(click("host-form-cancel"));
  // Called on the pane directly, since the dropdown is gone together with the form and can't be
  // clicked.
  update_settings([&](SettingsPane& s, SettingsCx& c) {
    s.hosts().set_host_auth(s.shared(), shell::HostAuthChoice::Key, &window().window(), c);
  });
  // The choice must not bring a form into being where there was none.
  EXPECT_FALSE(settings_pane().hosts().form());
}

TEST_F(SettingsPage, APreviewLiesAboveTheModal) {
  cx_.app().update(root().parts().usage, [](usage::UsagePane& u, ui::Context<usage::UsagePane>& c) { u.open(c); });
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    // The pixels are left unset: the test needs an image to exist and never looks at what it
    // shows.
    QImage pixels(2, 2, QImage::Format_ARGB32);
    c.app().update(v.parts().thread_root, [&](thread::ThreadRoot& t, thread::ThreadCx& tc) {
      t.set_preview(std::make_shared<ui::RenderImage>(std::vector<QImage>{pixels}), tc);
    });
  });
  draw();
  ASSERT_TRUE(click("preview"));
  EXPECT_FALSE(cx_.app().read(root().parts().thread).preview());
  // The modal is still there, so the press was used up by the preview and did not reach the page
  // beneath.
  EXPECT_EQ(root().shared().modal, shell::Modal::Usage);
}

TEST_F(SettingsPage, TheTitleTestNamesThroughLocalOrSaysItIsOffline) {
  open_tab(SettingsTab::ThreadTitles);
  ASSERT_TRUE(click("title-test"));
  EXPECT_TRUE(shows("Close test"));
  type(*settings_pane().titles().inputs().test, "  ");
  ASSERT_TRUE(click("title-run"));
  EXPECT_FALSE(settings_pane().titles().preview().pending) << "a blank text sends nothing";
  type(*settings_pane().titles().inputs().test, "fix the login page");
  ASSERT_TRUE(click("title-run"));
  ASSERT_TRUE(settings_pane().titles().preview().pending);
  // The id ties the answer to the request. Comparing it after the second click shows that no new
  // request took its place, which a mere pending check could not.
  const std::uint64_t sent = settings_pane().titles().preview().pending->id;
  EXPECT_TRUE(shows("Naming…"));
  ASSERT_TRUE(click("title-run"));
  EXPECT_EQ(settings_pane().titles().preview().pending->id, sent) << "a second click sends nothing";
  // An id that was never asked for: the answer is dropped and the real request goes on waiting.
  message(ServerMessage::Title{sent + 100, "Not ours", "prov/haiku", 1, 1, 0.5, 10});
  EXPECT_TRUE(settings_pane().titles().preview().pending) << "another request's answer";
  // The figures cover the formatting in one go: 1234 becomes 1.2k, a cost below a cent keeps four
  // decimals, 1500 ms reads 1s and the provider is cut from the model's name.
  message(ServerMessage::Title{sent, "Login page fix", "prov/haiku", 1234, 56, 0.0042, 1500});
  EXPECT_TRUE(shows("\u201cLogin page fix\u201d")) << access();
  EXPECT_TRUE(shows("haiku · 1.2k in · 56 out · $0.0042 · 1s")) << access();
  // A blank text sends nothing and leaves the result.
  type(*settings_pane().titles().inputs().test, "   ");
  ASSERT_TRUE(click("title-run"));
  EXPECT_FALSE(settings_pane().titles().preview().pending);
  EXPECT_TRUE(shows("\u201cLogin page fix\u201d"));
  // The host's failure in its own words.
  type(*settings_pane().titles().inputs().test, "fix the login page");
  ASSERT_TRUE(click("title-run"));
  ASSERT_TRUE(settings_pane().titles().preview().pending);
  // A failure is matched like an answer, by the id of the pending request, and its text is shown
  // unchanged.
  message(ServerMessage::Error{settings_pane().titles().preview().pending->id, "the naming model is gone"});
  EXPECT_TRUE(shows("the naming model is gone")) << access();
  EXPECT_FALSE(shows("\u201cLogin page fix\u201d")) << "a new test clears the last result";

  set_status(HostStatus::Disconnected);
  // The field still holds its text, so this run gets past the blank check and stops at the host
  // check, which sends nothing.
  ASSERT_TRUE(click("title-run"));
  EXPECT_FALSE(settings_pane().titles().preview().pending);
  EXPECT_TRUE(shows("local is offline"));
}

TEST_F(SettingsPage, TheTitleMenusListTheLocalModelsAndTheirEfforts) {
  open_tab(SettingsTab::ThreadTitles);
  // The same dropdown is pressed twice, to open the menu and to close it, so each call leaves the
  // page as it found it and the next press opens again.
  const auto menu_says = [&](std::string_view heading) {
    EXPECT_TRUE(click("title-model"));
    EXPECT_TRUE(shows(heading)) << access();
    EXPECT_TRUE(click("title-model"));
  };
  // An empty model list has two explanations, chosen by the host's state: while it isn't connected
  // the menu says to wait, once it is connected the proxy is what needs setting up.
  set_status(HostStatus::Disconnected);
  menu_says("No models yet: the local host is still connecting");
  set_status(HostStatus::Connected);
  menu_says("No models: set up the local host's proxy first (Proxy)");
  // A model the host does not list reasons low, medium or high.
  ASSERT_TRUE(click("title-effort"));
  for (const char* row : {"te/low", "te/medium", "te/high"}) EXPECT_TRUE(window().element_bounds(row)) << row;
  ASSERT_TRUE(click("title-effort"));

  // One model brings its own efforts and the other has none, so the two cases of the effort menu
  // can be told apart from the three shown for an unlisted model.
  message(ServerMessage::Models{0, {protocol::ModelInfo{"prov/haiku-x", "Haiku X", "prov", 0, {"minimal", "high"}},
                                    protocol::ModelInfo{"plain", "Plain", "prov", 0, {}}}});
  ASSERT_TRUE(click("title-model"));
  EXPECT_TRUE(window().element_bounds("tm/plain"));
  // The row's id holds the full model id with its provider, slash included, as does the value
  // written to the file. The provider is cut for display alone.
  ASSERT_TRUE(click("tm/prov/haiku-x"));
  EXPECT_EQ(toml_value(config(), "title.model"), "prov/haiku-x");
  EXPECT_TRUE(shows("button \"Model haiku-x\"")) << "the dropdown drops the provider";

  ASSERT_TRUE(click("title-effort"));
  EXPECT_TRUE(window().element_bounds("te/minimal"));
  EXPECT_TRUE(window().element_bounds("te/high"));
  EXPECT_FALSE(window().element_bounds("te/low")) << "the model's own efforts, not the three";
  ASSERT_TRUE(click("te/minimal"));
  EXPECT_EQ(toml_value(config(), "title.reasoning"), "minimal");
  // A listed model without efforts offers none.
  ASSERT_TRUE(click("title-model"));
  ASSERT_TRUE(click("tm/plain"));
  ASSERT_TRUE(click("title-effort"));
  for (const char* row : {"te/low", "te/minimal", "te/high"}) EXPECT_FALSE(window().element_bounds(row)) << row;
}

TEST_F(SettingsPage, TheProxyStatusReadsTheHostsRecord) {
  open_tab(SettingsTab::Proxy);
  // Opening the tab sent a request, whose id is kept in waiting. The record below has to carry
  // that id to be taken.
  ASSERT_TRUE(settings_pane().proxy().page().waiting);
  EXPECT_TRUE(shows("Loading…"));
  protocol::Proxy record;
  record.url = "http://127.0.0.1:8317";
  record.key = true;
  record.management_key = true;
  record.models = 3;
  // The accounts are left at their defaults, as the page shows no more than how many there are.
  record.accounts.resize(2);
  message(ServerMessage::Proxy{*settings_pane().proxy().page().waiting, record});
  EXPECT_TRUE(shows("Connected, 3 models")) << access();
  EXPECT_TRUE(shows("2 accounts behind it, in Usage"));
  EXPECT_EQ(cx_.app().read(*settings_pane().proxy().inputs().key).placeholder(), "Saved. Type another to replace it");
  // The record says that a key exists but doesn't carry it, so the field is blank and the hint
  // alone tells that one is kept.
  EXPECT_EQ(cx_.app().read(*settings_pane().proxy().inputs().key).text(), "");
  EXPECT_TRUE(cx_.app().read(*settings_pane().proxy().inputs().key).model().masked());
  EXPECT_TRUE(window().element_bounds("proxy-remove"));

  ASSERT_TRUE(click("proxy-save"));
  ASSERT_TRUE(shows("Asking the proxy…"));
  // A service that doesn't know the request answers with this parsing error. The page must put it
  // in words a user can act on instead of showing it raw.
  message(
      ServerMessage::Error{*settings_pane().proxy().page().waiting, "bad request: unknown variant `set_proxy`"});
  EXPECT_TRUE(shows("This host's service is too old for this; update it"));
  set_status(HostStatus::Disconnected);
  // With the host offline the save sends nothing and says so in a toast.
  ASSERT_TRUE(click("proxy-save"));
  ASSERT_FALSE(root().shared().toasts.entries().empty());
  EXPECT_EQ(root().shared().toasts.entries().back().text, "local is offline");
}

// Each record reads as its own lines: singulars at one, plurals at none, a
// failed read in place of its line, nothing at all without an address.
TEST_F(SettingsPage, TheProxyStatusLinesFollowTheRecord) {
  open_tab(SettingsTab::Proxy);
  const auto proxy = [](std::string url, std::uint32_t models, bool management_key, std::size_t accounts) {
    protocol::Proxy record;
    record.url = std::move(url);
    record.models = models;
    record.management_key = management_key;
    record.accounts.resize(accounts);
    return record;
  };
  // This record has all three troubles at once, so one pass shows that each gets its own line and
  // that models_error replaces the line with the count.
  protocol::Proxy failing = proxy("http://p:1", 0, true, 0);
  failing.models_error = "the model list timed out";
  failing.error = "denied";
  failing.update = protocol::ProxyUpdate{"6.0.1", "6.1.0"};
  struct Case {
    protocol::Proxy record;
    std::vector<std::string> shown, hidden;
  };
  // The third case has three accounts but no management key, and the line about accounts stays
  // away. The last has models and accounts but no address, so neither line is drawn.
  const std::vector<Case> cases = {
      {proxy("http://p:1", 1, true, 1), {"Connected, 1 model", "1 account behind it, in Usage"}, {}},
      {proxy("http://p:1", 0, true, 0), {"Connected, 0 models", "0 accounts behind it, in Usage"}, {}},
      {proxy("http://p:1", 2, false, 3), {"Connected, 2 models"}, {"3 accounts behind it, in Usage"}},
      {failing,
       {"the model list timed out", "Its accounts can't be read: denied",
        "CLIProxyAPI 6.0.1 is outdated: update it to 6.1.0"},
       {"Connected, 0 models"}},
      {proxy("", 2, true, 1), {}, {"Connected, 2 models", "1 account behind it, in Usage"}},
  };
  // shows finds substrings, and "Connected, 1 model" is also the start of "Connected, 1 models".
  // With the quotes of the tree around it, a text must match as a whole.
  const auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
  for (const auto& c : cases) {
    // An answer ends the wait, so each record needs a new request whose id it can carry.
    update_settings(
        [](SettingsPane& s, SettingsCx& cx) { s.proxy().request_proxy_status(s.shared(), s.settings_host(), cx); });
    ASSERT_TRUE(settings_pane().proxy().page().waiting);
    message(ServerMessage::Proxy{*settings_pane().proxy().page().waiting, c.record});
    for (const auto& text : c.shown) EXPECT_TRUE(shows(quoted(text))) << text << "\n" << access();
    for (const auto& text : c.hidden) EXPECT_FALSE(shows(quoted(text))) << text << "\n" << access();
    // Remove follows the address alone: without one there is no proxy to remove.
    EXPECT_EQ(window().element_bounds("proxy-remove").has_value(), !c.record.url.empty()) << c.record.url;
  }
  EXPECT_EQ(cx_.app().read(*settings_pane().proxy().inputs().address).text(), "http://127.0.0.1:8317");

  // While a save is under way its line stands alone, and Remove stays.
  update_settings(
      [](SettingsPane& s, SettingsCx& cx) { s.proxy().request_proxy_status(s.shared(), s.settings_host(), cx); });
  message(ServerMessage::Proxy{*settings_pane().proxy().page().waiting, cases[0].record});
  ASSERT_TRUE(click("proxy-save"));
  EXPECT_TRUE(shows(quoted("Asking the proxy\u2026"))) << access();
  EXPECT_FALSE(shows(quoted("Connected, 1 model"))) << access();
  EXPECT_TRUE(window().element_bounds("proxy-remove"));
}

// config must be valid JSON, since parse throws otherwise. An error marks the entry as one the
// host itself couldn't use.
protocol::McpServer server(std::string name, std::string config, std::optional<std::string> error = std::nullopt) {
  return {std::move(name), boost::json::parse(config), std::move(error), false};
}

TEST_F(SettingsPage, McpRowsShowEachServersStateAndTheFormReadsItsEntryBack) {
  open_tab(SettingsTab::McpServers);
  ASSERT_TRUE(settings_pane().mcp().page().list_wait);
  message(ServerMessage::McpServers{
      *settings_pane().mcp().page().list_wait,
      {server("tool", R"({"command":"C:\\Program Files\\tool.exe","args":["-x",3]})"),
       server("docs", R"({"url":"https://d.example/mcp"})"), server("bad", R"({})", "no command or url"),
       server("idle", R"({"command":"x","enabled":false})")},
      "/h/agent.toml"});
  // The path at the end of the host's message is what the page names as the place of saving.
  EXPECT_TRUE(shows("Saved to /h/agent.toml"));
  const auto& statuses = settings_pane().mcp().page().statuses;
  EXPECT_FALSE(statuses.contains("bad")) << "invalid entries are never checked";
  EXPECT_FALSE(statuses.contains("idle")) << "nor servers turned off";
  protocol::McpServerStatus connected{protocol::McpState::connected, {{"echo", "says\nit back"}}, std::nullopt};
  protocol::McpServerStatus needs{protocol::McpState::needs_auth, {}, std::nullopt};
  // The id is taken from the Checking state. at and get throw if the server has no status or isn't
  // being checked, so a check that never began stops the test here.
  message(ServerMessage::McpStatus{std::get<McpPage::Checking>(statuses.at("tool")).id, connected});
  message(ServerMessage::McpStatus{std::get<McpPage::Checking>(statuses.at("docs")).id, needs});
  // The command is quoted because of the space in its path, and the argument 3 is left out as it
  // isn't a string: the row reads 'C:\Program Files\tool.exe' -x.
  for (const auto* text : {"1 tool", "needs sign-in", "invalid", "off", "'C:\\Program Files\\tool.exe' -x"}) {
    EXPECT_TRUE(shows(text)) << text << "\n" << access();
  }
  EXPECT_TRUE(window().element_bounds("mcp-sign-in/docs"));

  ASSERT_TRUE(click("mcp/tool"));
  // The description was sent with a line break in it, which the row shows as a space.
  EXPECT_TRUE(shows("says it back"));
  ASSERT_TRUE(click("mcp-exposure/tool"));
  ASSERT_TRUE(click("mcp-exposure/direct"));
  // The entry gains exposure and keeps the rest, the number 3 included. No answer has been sent at
  // this point, so the change comes from the page itself.
  EXPECT_EQ(
      boost::json::serialize(std::get<McpPage::Listed>(settings_pane().mcp().page().servers).servers[0].config),
      R"({"command":"C:\\Program Files\\tool.exe","args":["-x",3],"exposure":"direct"})")
      << "shown before the host answers";

  // The form shows the command as the splitter reads it back, and the
  // entry it saves keeps the string arguments alone.
  ASSERT_TRUE(click("mcp-edit/tool"));
  EXPECT_EQ(cx_.app().read(*settings_pane().mcp().inputs().target).text(), "'C:\\Program Files\\tool.exe' -x");
  EXPECT_FALSE(window().element_bounds("mcp-add"));
  ASSERT_TRUE(click("mcp-form-save"));
  ASSERT_TRUE(settings_pane().mcp().page().form->request);
  EXPECT_TRUE(shows("Saving…"));
  // The reply carries the id of the save, so the failure appears in the form, which stays open
  // with its fields for another try.
  message(ServerMessage::Error{*settings_pane().mcp().page().form->request, "agent.toml is read-only"});
  EXPECT_TRUE(shows("agent.toml is read-only"));
  ASSERT_TRUE(click("mcp-form-cancel"));
  EXPECT_TRUE(window().element_bounds("mcp-add"));

  ASSERT_TRUE(click("mcp-add"));
  type(*settings_pane().mcp().inputs().name, "docs");
  // The leading space must not keep the target from being read as an address: the form asks for
  // headers and a client name, not for an environment.
  type(*settings_pane().mcp().inputs().target, " https://other.example/mcp");
  EXPECT_TRUE(shows("Headers"));
  EXPECT_TRUE(shows("Client name"));
  ASSERT_TRUE(click("mcp-form-save"));
  EXPECT_EQ(settings_pane().mcp().page().form->error, "There's already a server named docs");
  type(*settings_pane().mcp().inputs().name, "new");
  EXPECT_FALSE(settings_pane().mcp().page().form->error) << "typing clears the message";
  type(*settings_pane().mcp().inputs().pairs, "Authorization: Bearer a:b\n\nbroken");
  ASSERT_TRUE(click("mcp-form-save"));
  EXPECT_EQ(settings_pane().mcp().page().form->error, "Header line 3 isn't Name: value");
  // In capitals the target is treated as a command, so the form asks for an environment.
  // is_web_address, by contrast, ignores the case of the scheme.
  type(*settings_pane().mcp().inputs().target, "HTTPS://other.example/mcp");
  EXPECT_TRUE(shows("Environment"));

  // A submit from any of its fields saves the form.
  type(*settings_pane().mcp().inputs().target, "https://other.example/mcp");
  type(*settings_pane().mcp().inputs().pairs, "Authorization: Bearer a:b");
  (void)cx_.app().update(*settings_pane().mcp().inputs().client, [](input::TextInput&, ui::Context<input::TextInput>& c) {
    // Emitted from the client field, which has no save button of its own, to show that the handler
    // is attached to more than the name or the target.
    c.emit(input::SubmitEvent{input::SubmitKind::Enter});
  });
  draw();
  EXPECT_FALSE(settings_pane().mcp().page().form->error);
  EXPECT_TRUE(settings_pane().mcp().page().form->request);
}

// The list's edges: the note and the add row of an empty list, what counts
// as on, a connected server without tools, and a long description cut to
// one line of 300 characters.
TEST_F(SettingsPage, McpListEdgesShowWhatTheHostSent) {
  open_tab(SettingsTab::McpServers);
  message(ServerMessage::McpServers{*settings_pane().mcp().page().list_wait, {}, "/a"});
  EXPECT_TRUE(shows("No MCP servers yet.")) << access();
  EXPECT_TRUE(window().element_bounds("mcp-add"));
  ASSERT_TRUE(click("mcp-add"));
  EXPECT_FALSE(shows("No MCP servers yet.")) << "the new server's form takes the note's place";
  EXPECT_FALSE(window().element_bounds("mcp-add"));
  ASSERT_TRUE(click("mcp-form-cancel"));

  // Among these values none is the JSON boolean false, so each counts as on: an absent key, the
  // text "false", 0 and null alike. The server idle in the test above shows the one value that
  // turns a check off.
  const std::pair<std::string, std::string> enabled[] = {
      {"absent", R"({"command":"x"})"},
      {"true", R"({"command":"x","enabled":true})"},
      {"text", R"({"command":"x","enabled":"false"})"},
      {"number", R"({"command":"x","enabled":0})"},
      {"null", R"({"command":"x","enabled":null})"},
  };
  std::vector<protocol::McpServer> servers;
  for (const auto& [name, config] : enabled) servers.push_back(server(name, config));
  // The first answer used up its wait, so a second list needs a new request.
  update_settings([](SettingsPane& s, SettingsCx& c) { s.mcp().request_mcp_list(s.shared(), s.settings_host(), c); });
  message(ServerMessage::McpServers{*settings_pane().mcp().page().list_wait, servers, "/a"});
  const auto& statuses = settings_pane().mcp().page().statuses;
  for (const auto& [name, config] : enabled) {
    EXPECT_TRUE(statuses.contains(name)) << config << " is on, so it is checked";
  }

  // 150 letters, a line break and 849 more make 1000 characters. Cut to 300 with the break as a
  // space, 150 a, the space and 149 b remain, as one_line spells out.
  const std::string description = std::string(150, 'a') + "\n" + std::string(849, 'b');
  const std::string one_line = std::string(150, 'a') + " " + std::string(149, 'b');
  message(ServerMessage::McpStatus{std::get<McpPage::Checking>(statuses.at("absent")).id,
                                   {protocol::McpState::connected, {}, std::nullopt}});
  message(ServerMessage::McpStatus{std::get<McpPage::Checking>(statuses.at("true")).id,
                                   {protocol::McpState::connected, {{"echo", description}}, std::nullopt}});
  EXPECT_TRUE(shows("0 tools")) << access();
  ASSERT_TRUE(click("mcp/absent"));
  EXPECT_FALSE(shows("echo")) << "no tool list without tools";
  ASSERT_TRUE(click("mcp/true"));
  EXPECT_TRUE(shows(one_line)) << access();
  // One more b than the limit allows: its absence shows that the text ends at 300 and isn't merely
  // a longer one that begins the same way.
  EXPECT_FALSE(shows(one_line + "b"));
}

TEST_F(SettingsPage, AServerGoneFromTheListTakesItsStatusAlong) {
  open_tab(SettingsTab::McpServers);
  // Asks for the list and answers at once, so the three calls below are three reloads with
  // different contents.
  const auto list = [&](std::vector<protocol::McpServer> servers) {
    update_settings([](SettingsPane& s, SettingsCx& c) { s.mcp().request_mcp_list(s.shared(), s.settings_host(), c); });
    message(ServerMessage::McpServers{*settings_pane().mcp().page().list_wait, std::move(servers), "/a"});
  };
  const auto& statuses = settings_pane().mcp().page().statuses;
  list({server("docs", R"({"url":"https://d/mcp"})"), server("tool", R"({"command":"x"})")});
  // docs is moved out of Checking first. Otherwise the last check couldn't tell a new check from
  // the old state left in place.
  message(ServerMessage::McpStatus{std::get<McpPage::Checking>(statuses.at("docs")).id,
                                   {protocol::McpState::connected, {}, std::nullopt}});
  list({server("tool", R"({"command":"x"})")});
  EXPECT_FALSE(statuses.contains("docs"));
  list({server("docs", R"({"url":"https://d/mcp"})"), server("tool", R"({"command":"x"})")});
  EXPECT_TRUE(std::holds_alternative<McpPage::Checking>(statuses.at("docs"))) << "checked anew";
}

// Answers are told apart by request id, so asking again makes the earlier request's answer
// worthless, however late it comes.
TEST_F(SettingsPage, CheckAgainStartsAFreshCheckAndOfflineOnlySaysSo) {
  open_tab(SettingsTab::McpServers);
  message(ServerMessage::McpServers{*settings_pane().mcp().page().list_wait, {server("docs", R"({"command":"x"})")}, "/a"});
  const auto& statuses = settings_pane().mcp().page().statuses;
  const std::uint64_t first = std::get<McpPage::Checking>(statuses.at("docs")).id;
  ASSERT_TRUE(click("mcp/docs"));
  ASSERT_TRUE(click("mcp-check/docs"));
  const std::uint64_t again = std::get<McpPage::Checking>(statuses.at("docs")).id;
  EXPECT_NE(again, first) << "a pending check is asked for anew";
  // The answer to the first check arrives after the second was sent. Were it taken, docs would
  // read as failed while the new check still runs.
  message(ServerMessage::McpStatus{first, {protocol::McpState::failed, {}, "late"}});
  EXPECT_TRUE(std::holds_alternative<McpPage::Checking>(statuses.at("docs"))) << "the earlier answer matches nothing";

  set_status(HostStatus::Disconnected);
  draw();
  const auto& toasts = root().shared().toasts.entries();
  // Counted beforehand, so toasts that are already there, for instance from the lost connection,
  // don't matter.
  const std::size_t before = toasts.size();
  ASSERT_TRUE(click("mcp-check/docs"));
  ASSERT_EQ(toasts.size(), before + 1);
  EXPECT_EQ(toasts.back().text, "local is offline");
  // The old status is dropped as well; a Checking entry kept here would wait for an answer to a
  // request that was never sent.
  EXPECT_FALSE(statuses.contains("docs")) << "nothing sent, nothing waited for";
  EXPECT_FALSE(shows("checking…")) << access();
}

// Settings still shows over a thread's composer: the window takes the keys.
TEST_F(SettingsPage, EscapeOnTheServerFormGivesTheKeysToTheWindowNotTheComposerBehind) {
  protocol::ThreadSummary t;
  t.id = "t1";
  t.cwd = "/srv";
  message(ServerMessage::Threads{0, {t}});
  // The thread has to be open, as its composer is the other place the keys could go when the form
  // closes.
  update([](Velmoran& v, ui::Context<Velmoran>& c) { app::open_thread(v, "local", "t1", c); });
  open_tab(SettingsTab::McpServers);
  ui::Window* w = &window().window();
  update_settings([w](SettingsPane& s, SettingsCx& c) { s.mcp().open_mcp_form(s.shared(), std::nullopt, w, c); });
  draw();
  // Checked first: if the form had never held the focus, the check after Escape would say nothing
  // about giving it up.
  ASSERT_TRUE(cx_.app().read(*settings_pane().mcp().inputs().name).focus_handle().is_focused(*w));
  window().simulate_keystrokes("escape");
  draw();
  EXPECT_FALSE(settings_pane().mcp().page().form);
  EXPECT_TRUE(root().shared().modal);
  EXPECT_TRUE(root().focus_handle().is_focused(*w));
  EXPECT_FALSE(cx_.app().read(root().parts().composer).focused(*w));
}

// The sign-in closes the form, whose field had the keys: the window takes them.
TEST_F(SettingsPage, ASignInFromTheRowTakesTheKeysFromTheFormItCloses) {
  open_tab(SettingsTab::McpServers);
  message(ServerMessage::McpServers{
      *settings_pane().mcp().page().list_wait, {server("docs", R"({"url":"https://d/mcp"})")}, "/a"});
  const auto& statuses = settings_pane().mcp().page().statuses;
  message(ServerMessage::McpStatus{std::get<McpPage::Checking>(statuses.at("docs")).id,
                                   {protocol::McpState::needs_auth, {}, std::nullopt}});
  ui::Window* w = &window().window();
  // The form is opened while the row for docs stays on the page, so its sign-in button can be
  // pressed with the form's name field holding the keys.
  update_settings([w](SettingsPane& s, SettingsCx& c) { s.mcp().open_mcp_form(s.shared(), std::nullopt, w, c); });
  draw();
  ASSERT_TRUE(cx_.app().read(*settings_pane().mcp().inputs().name).focus_handle().is_focused(*w));
  ASSERT_TRUE(click("mcp-sign-in/docs"));
  EXPECT_TRUE(settings_pane().mcp().page().sign_in);
  EXPECT_FALSE(settings_pane().mcp().page().form);
  EXPECT_FALSE(cx_.app().read(*settings_pane().mcp().inputs().name).focus_handle().is_focused(*w));
  EXPECT_TRUE(root().focus_handle().is_focused(*w));
}

TEST_F(SettingsPage, TheSignInOpensOnlyAWebAddressAndAnswersTheLastPrompt) {
  open_tab(SettingsTab::McpServers);
  message(ServerMessage::McpServers{
      *settings_pane().mcp().page().list_wait, {server("docs", R"({"url":"https://d/mcp"})")}, "/a"});
  update_settings([](SettingsPane& s, SettingsCx& c) { s.mcp().start_mcp_sign_in(s.shared(), s.settings_host(), "docs", c); });
  draw();
  EXPECT_TRUE(shows("Starting…"));
  // Each step of the sign-in, its failure and its end carry this id.
  const std::uint64_t login = settings_pane().mcp().page().sign_in->id;
  using Step = protocol::LoginStep;
  // The address comes from the server and would run as script if opened. Since it isn't a web
  // address, it is offered as text to copy, and no open button is drawn.
  message(ServerMessage::LoginStep{login, Step{Step::AuthUrl{"javascript:alert(1)"}}});
  EXPECT_TRUE(cx_.platform().opened_urls().empty());
  EXPECT_TRUE(shows("javascript:alert(1)")) << "shown to copy, never opened";
  EXPECT_FALSE(window().element_bounds("auth-open"));
  ASSERT_TRUE(click("auth-copy"));
  EXPECT_EQ(cx_.app().read_from_clipboard(), "javascript:alert(1)");
  message(ServerMessage::LoginStep{login, Step{Step::AuthUrl{"https://auth.example/authorize?x=1"}}});
  // The web address is opened once by itself when the step arrives; the button below opens it a
  // second time, hence the count of 2.
  EXPECT_EQ(cx_.platform().opened_urls(), std::vector<std::string>{"https://auth.example/authorize?x=1"});
  ASSERT_TRUE(click("auth-open"));
  EXPECT_EQ(cx_.platform().opened_urls().size(), 2u);
  EXPECT_FALSE(shows("https://auth.example")) << "a web address is opened, not shown";

  const auto answer_focused = [&] {
    return cx_.app().read(*settings_pane().mcp().inputs().login_answer).focus_handle().is_focused(window().window());
  };
  EXPECT_FALSE(answer_focused());
  message(ServerMessage::LoginStep{login, Step{Step::Prompt{1, "First?", std::nullopt}}});
  EXPECT_TRUE(answer_focused()) << "a step that asks takes the keys";
  // Two prompts are now open and one field serves both. It belongs to the newest, whose
  // placeholder it takes.
  message(ServerMessage::LoginStep{login, Step{Step::Prompt{2, "Second?", "a code"}}});
  EXPECT_EQ(cx_.app().read(*settings_pane().mcp().inputs().login_answer).placeholder(), "a code");
  ASSERT_TRUE(window().element_bounds("auth-field"));
  EXPECT_EQ(window().element_bounds("auth-field")->size.height, 24.f) << "the answer field sits in a 24 px box";
  type(*settings_pane().mcp().inputs().login_answer, " 1234 ");
  // Continue answers prompt 2, the last one. Prompt 1 was asked earlier and remains, so the field
  // stays and keeps the focus.
  ASSERT_TRUE(click("auth-answer"));
  EXPECT_FALSE(shows("Second?"));
  EXPECT_TRUE(shows("First?"));
  EXPECT_TRUE(answer_focused()) << "the first prompt still waits";
  // The host may close a prompt without an answer; with none left the field goes and the window
  // takes the keys.
  message(ServerMessage::LoginStep{login, Step{Step::PromptClosed{1}}});
  EXPECT_FALSE(shows("First?"));
  EXPECT_FALSE(answer_focused()) << "nothing left to answer: the window has the keys";
  EXPECT_TRUE(root().focus_handle().is_focused(window().window()));
  // Enter answers as Continue does, and the keys leave the field with the last prompt.
  message(ServerMessage::LoginStep{login, Step{Step::Prompt{3, "Third?", std::nullopt}}});
  ASSERT_TRUE(answer_focused());
  window().simulate_keystrokes("enter");
  draw();
  EXPECT_FALSE(shows("Third?"));
  EXPECT_FALSE(answer_focused());
  EXPECT_TRUE(root().focus_handle().is_focused(window().window()));

  message(ServerMessage::Error{login, "the server refused"});
  EXPECT_TRUE(shows("the server refused"));
  EXPECT_TRUE(shows("Back"));
  // The host dropping after the sign-in failed leaves the failure's own reason.
  set_status(HostStatus::Disconnected);
  // Losing the connection would give a running sign-in an error of its own. This one has already
  // ended, so its reason must not be overwritten.
  EXPECT_EQ(settings_pane().mcp().page().sign_in->error, "the server refused");
  set_status(HostStatus::Connected);
  ASSERT_TRUE(click("login-close"));
  EXPECT_FALSE(settings_pane().mcp().page().sign_in);
}

// The host chooser stands beside the description once there is a host to
// choose, and goes while a sign-in runs so the host cannot change under it;
// another host's list is not there until it comes.
TEST_F(SettingsPage, TheMcpHostChooserNeedsASecondHostAndNoSignIn) {
  open_tab(SettingsTab::McpServers);
  message(ServerMessage::McpServers{
      *settings_pane().mcp().page().list_wait, {server("docs", R"({"url":"https://d/mcp"})")}, "/a"});
  EXPECT_FALSE(window().element_bounds("settings-host")) << "one host: nothing to choose";
  // The file names just box, yet local stays a host, so the page now has two to choose from.
  ASSERT_TRUE(service::hosts::write_hosts_toml(
      dir_.path(), {{"box", {"ws://127.0.0.1:" + std::to_string(silent_.port()) + "/ws", service::hosts::NoAuth{}}}}));
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.apply_hosts_file(std::nullopt, c); });
  draw();
  EXPECT_TRUE(window().element_bounds("settings-host")) << access();

  update_settings([](SettingsPane& s, SettingsCx& c) { s.mcp().start_mcp_sign_in(s.shared(), s.settings_host(), "docs", c); });
  draw();
  ASSERT_TRUE(settings_pane().mcp().page().sign_in);
  EXPECT_FALSE(window().element_bounds("settings-host"));
  ASSERT_TRUE(click("login-close"));
  EXPECT_TRUE(window().element_bounds("settings-host"));

  // The list came from local. Once box is chosen its contents, the path included, must be gone
  // even though nothing replaces them yet.
  update_settings([](SettingsPane& s, SettingsCx& c) { s.select_settings_host(s.shared(), "box", c); });
  draw();
  EXPECT_TRUE(shows("box is offline")) << access();
  EXPECT_FALSE(shows("Saved to /a"));
}

// A tab's name starts half a rem inside its rounded box.
TEST_F(SettingsPage, ATabsNameStartsHalfARemInsideIt) {
  open_tab(SettingsTab::General);
  draw();
  for (const char* tab : {"settings-tab/General", "settings-tab/Forge providers"}) {
    const auto box = window().element_bounds(tab);
    ASSERT_TRUE(box) << access();
    std::optional<float> left;
    for (const auto& command : window().window().scene().commands) {
      const auto* glyphs = std::get_if<ui::PaintGlyphs>(&command);
      // Text is assigned to a tab by the centre of its glyph run, which leaves out neighbours that
      // merely touch the box.
      if (!glyphs || !box->contains(glyphs->bounds.center())) continue;
      // Keeps the leftmost edge; value_or lets the first run stand in for a minimum that doesn't
      // exist yet.
      left = std::min(left.value_or(glyphs->bounds.left()), glyphs->bounds.left());
    }
    ASSERT_TRUE(left) << tab;
    // Half a rem is taken through rem_px and not written as pixels, so the check follows the UI
    // scale.
    EXPECT_NEAR(*left - box->left(), widgets::rem_px(0.5f), 0.5f) << tab;
  }
}

// The chooser lists every host, the shown one marked and an unconnected one
// "offline" yet pickable; picking the shown host only closes the menu.
TEST_F(SettingsPage, TheHostChooserPicksAnyHostAndTheShownOneChangesNothing) {
  open_tab(SettingsTab::McpServers);
  ASSERT_TRUE(service::hosts::write_hosts_toml(
      dir_.path(), {{"box", {"ws://127.0.0.1:" + std::to_string(silent_.port()) + "/ws", service::hosts::NoAuth{}}}}));
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.apply_hosts_file(std::nullopt, c); });
  draw();
  ASSERT_TRUE(click("settings-host"));
  // The unconnected host's row paints its detail beside its name.
  const auto texts_in = [&](std::string_view id) {
    // Counts the text runs painted inside a row. A bool is added to n, so a run outside the row,
    // or a row that isn't there, adds 0.
    const auto row = window().element_bounds(id);
    int n = 0;
    for (const auto& command : window().window().scene().commands) {
      const auto* glyphs = std::get_if<ui::PaintGlyphs>(&command);
      n += row && glyphs && row->contains(glyphs->bounds.center());
    }
    return n;
  };
  // local shows its name alone, box its name and "offline": one run against two.
  EXPECT_EQ(texts_in("sh/local"), 1) << access();
  EXPECT_EQ(texts_in("sh/box"), 2) << access();
  ASSERT_TRUE(click("sh/local"));
  EXPECT_FALSE(root().shared().menus.open());
  EXPECT_EQ(settings_pane().settings_host(), "local");
  ASSERT_TRUE(click("settings-host"));
  ASSERT_TRUE(click("sh/box"));
  EXPECT_FALSE(root().shared().menus.open());
  EXPECT_EQ(settings_pane().settings_host(), "box");
}

// A saved form and a sign-in answered or cancelled leave the page without the
// field that had the keys: the window takes them back.
TEST_F(SettingsPage, TheKeysGoHomeWhenASaveOrASignInEnds) {
  open_tab(SettingsTab::McpServers);
  message(ServerMessage::McpServers{
      *settings_pane().mcp().page().list_wait, {server("docs", R"({"url":"https://d/mcp"})")}, "/a"});
  ui::Window* w = &window().window();
  const auto focused = [&](const std::optional<ui::Entity<input::TextInput>>& field) {
    return cx_.app().read(*field).focus_handle().is_focused(*w);
  };
  update_settings([w](SettingsPane& s, SettingsCx& c) { s.mcp().open_mcp_form(s.shared(), std::nullopt, w, c); });
  draw();
  ASSERT_TRUE(focused(settings_pane().mcp().inputs().name));
  update_settings([](SettingsPane& s, SettingsCx& c) {
    // Saved by a direct call with the values as arguments, so the fields need not be filled. A
    // true result means the save was accepted and there is a request to answer.
    ASSERT_TRUE(s.mcp().save_server_form(s.shared(), s.settings_host(), "fresh", "npx fresh", "", "", "", c));
  });
  // Ok with the id of the save closes the form, and with it goes the field that had the focus.
  message(ServerMessage::Ok{*settings_pane().mcp().page().form->request});
  EXPECT_FALSE(settings_pane().mcp().page().form);
  EXPECT_FALSE(focused(settings_pane().mcp().inputs().name));
  EXPECT_TRUE(root().focus_handle().is_focused(*w));

  update_settings([](SettingsPane& s, SettingsCx& c) { s.mcp().start_mcp_sign_in(s.shared(), s.settings_host(), "docs", c); });
  const std::uint64_t login = settings_pane().mcp().page().sign_in->id;
  using Step = protocol::LoginStep;
  message(ServerMessage::LoginStep{login, Step{Step::Prompt{1, "Code?", std::nullopt}}});
  ASSERT_TRUE(focused(settings_pane().mcp().inputs().login_answer));
  // The sign-in can end with a prompt still unanswered. The answer field goes away with it, so the
  // focus has to be moved here too.
  message(ServerMessage::Ok{login});
  EXPECT_FALSE(settings_pane().mcp().page().sign_in);
  EXPECT_FALSE(focused(settings_pane().mcp().inputs().login_answer));
  EXPECT_TRUE(root().focus_handle().is_focused(*w));

  // Cancelled from its panel, the sign-in gives the keys back too.
  update_settings([](SettingsPane& s, SettingsCx& c) { s.mcp().start_mcp_sign_in(s.shared(), s.settings_host(), "docs", c); });
  // A new sign-in has a new id; a step sent with the earlier one would not reach it.
  const std::uint64_t again = settings_pane().mcp().page().sign_in->id;
  message(ServerMessage::LoginStep{again, Step{Step::Prompt{1, "Code?", std::nullopt}}});
  ASSERT_TRUE(focused(settings_pane().mcp().inputs().login_answer));
  ASSERT_TRUE(click("login-close"));
  EXPECT_FALSE(settings_pane().mcp().page().sign_in);
  EXPECT_FALSE(focused(settings_pane().mcp().inputs().login_answer));
  EXPECT_TRUE(root().focus_handle().is_focused(*w));
}

// Each row opens things over the window, then Escape closes them one at a
// time, first to last.
TEST_F(SettingsPage, EscapeClosesTheFirstOpenThingInOneOrder) {
  protocol::ThreadSummary t;
  t.id = "t1";
  t.cwd = "/srv";
  message(ServerMessage::Threads{0, {t}});
  // open brings a case about, and after_each holds one check for each Escape, so the length of the
  // list is also the number of key presses.
  struct Case {
    std::string name;
    std::function<void(Velmoran&, ui::Context<Velmoran>&)> open;
    std::vector<std::function<bool(const Velmoran&)>> after_each;  // what still shows after each Escape
  };
  const auto settings = [](const Velmoran& v) { return v.shared().modal.has_value(); };
  const auto menu = [](const Velmoran& v) { return v.shared().menus.open().has_value(); };
  const std::vector<Case> cases = {
      {"a menu in Settings",
       [](Velmoran& v, ui::Context<Velmoran>& c) {
         // The menu is opened after Settings, because opening a tab closes whatever menu is open.
         v.open_settings_tab(0, nullptr, c);
         v.shared().open_menu(ThemeMenu{}, c);
       },
       {[&](const Velmoran& v) { return settings(v) && !menu(v); }, [&](const Velmoran& v) { return !settings(v); }}},
      {"the host form",
       [](Velmoran& v, ui::Context<Velmoran>& c) {
         v.open_settings_tab(static_cast<std::uint8_t>(SettingsTab::Hosts), nullptr, c);
         c.app().update(v.parts().settings, [](SettingsPane& s, SettingsCx& sc) { s.hosts().open_form(s.shared(), std::nullopt, sc); });
       },
       {[&](const Velmoran& v) { return settings(v) && !cx_.app().read(v.parts().settings).hosts().form(); },
        [&](const Velmoran& v) { return !settings(v); }}},
      {"the server form",
       [](Velmoran& v, ui::Context<Velmoran>& c) {
         // The second Escape closes Settings and also puts the pane back on tab 0, so the next
         // opening doesn't begin on the MCP servers.
         v.open_settings_tab(static_cast<std::uint8_t>(SettingsTab::McpServers), nullptr, c);
         c.app().update(v.parts().settings,
                        [](SettingsPane& s, SettingsCx& sc) { s.mcp().open_mcp_form(s.shared(), std::nullopt, nullptr, sc); });
       },
       {[&](const Velmoran& v) { return settings(v) && !cx_.app().read(v.parts().settings).mcp().page().form; },
        [&](const Velmoran& v) { return !settings(v) && cx_.app().read(v.parts().settings).tab() == 0; }}},
      {"a preview over a menu",
       [](Velmoran& v, ui::Context<Velmoran>& c) {
         // The menu is opened first and the preview laid over it. The first Escape takes the
         // preview alone, the second the menu.
         v.shared().open_menu(ToastHistoryMenu{}, c);
         QImage pixels(2, 2, QImage::Format_ARGB32);
         c.app().update(v.parts().thread_root, [&](thread::ThreadRoot& t, thread::ThreadCx& tc) {
           t.set_preview(std::make_shared<ui::RenderImage>(std::vector<QImage>{pixels}), tc);
         });
       },
       {[&](const Velmoran& v) { return !cx_.app().read(v.parts().thread).preview() && menu(v); }, [&](const Velmoran& v) { return !menu(v); }}},
      {"Projects from a thread",
       [](Velmoran& v, ui::Context<Velmoran>& c) {
         // Projects replaces the thread in the main pane, and Escape goes back to thread t1
         // instead of closing anything.
         app::open_thread(v, "local", "t1", c);
         v.persist_pane();
         v.set_pane(pane::Projects{}, c);
       },
       {[](const Velmoran& v) { return ThreadRoot::pane(v.pane()) && ThreadRoot::pane(v.pane())->thread_id == "t1"; }}},
      {"onboarding",
       [](Velmoran& v, ui::Context<Velmoran>& c) {
         // Escape changes nothing here: onboarding and Settings are both still showing afterwards.
         // The case therefore has to stay last, as the window is not reset between cases and a
         // later one would begin with both open.
         c.app().update(v.parts().first_run, [](onboarding::FirstRunPane& p, auto&) { p.show(); });
         v.open_settings_tab(0, nullptr, c);
       },
       {[&](const Velmoran& v) { return cx_.app().read(v.parts().first_run).shown() && settings(v); }}},
  };
  // The cases share one window, so each relies on the one before having closed what it opened.
  for (const auto& c : cases) {
    update([&](Velmoran& v, ui::Context<Velmoran>& cx) { c.open(v, cx); });
    draw();
    for (std::size_t i = 0; i < c.after_each.size(); ++i) {
      window().simulate_keystrokes("escape");
      draw();
      EXPECT_TRUE(c.after_each[i](root())) << c.name << ", after Escape " << i + 1;
    }
  }
}

// The pattern menu offers the five in their order; "In main pane" shows only
// with a pattern on, and a pattern chosen again finds the reach as stored.
TEST_F(SettingsPage, ThePatternMenuListsTheFiveInOrderAndTheReachRowFollowsIt) {
  open_tab(SettingsTab::General);
  // Sets the reach to edge before the pattern is switched off, so there is a stored choice to find
  // again at the end.
  ASSERT_TRUE(click("bg-reach"));
  EXPECT_EQ(toml_value(config(), "background.reach"), "edge");
  ASSERT_TRUE(click("bg-chip"));
  // Starts above the window, so the first row passes and each later one must lie strictly lower
  // than the row before it.
  float above = -1;
  for (const std::string name : {"off", "hatching", "contours", "spring", "halftone"}) {
    const auto row = window().element_bounds("bg/" + name);
    ASSERT_TRUE(row) << name;
    EXPECT_GT(row->origin.y, above) << name;
    above = row->origin.y;
  }
  ASSERT_TRUE(click("bg/off"));
  EXPECT_EQ(toml_value(config(), "background.pattern"), "off");
  // The row disappears, but switching the pattern off doesn't touch background.reach in the file,
  // as the last line confirms.
  EXPECT_FALSE(window().element_bounds("bg-reach"));
  ASSERT_TRUE(click("bg-chip"));
  ASSERT_TRUE(click("bg/spring"));
  EXPECT_EQ(toml_value(config(), "background.pattern"), "spring");
  EXPECT_TRUE(window().element_bounds("bg-reach"));
  EXPECT_EQ(root().shared().settings.background.reach, services::Reach::Edge);
  EXPECT_EQ(toml_value(config(), "background.reach"), "edge");
}

// Two identical presses, two outcomes: the first is used up by closing the menu, and only the
// second, with no menu in the way, closes Settings.
TEST_F(SettingsPage, APressOutsideAMenuOntoTheBackdropKeepsSettings) {
  open_tab(SettingsTab::General);
  ASSERT_TRUE(click("bg-chip"));
  ASSERT_TRUE(root().shared().menus.open());
  // The dimmed backdrop's corner, outside the dialog and the menu.
  window().simulate_mouse_down({4, 4});
  window().simulate_mouse_up({4, 4});
  draw();
  EXPECT_FALSE(root().shared().menus.open());
  EXPECT_TRUE(root().shared().modal);
  window().simulate_mouse_down({4, 4});
  window().simulate_mouse_up({4, 4});
  draw();
  EXPECT_FALSE(root().shared().modal);
}

// The page's menus hang 6 px below their 26 px trigger, both lengths at
// the UI scale in force; a click on another dropdown while a menu is open
// only closes it, and a pick of the value in force closes the menu too.
TEST_F(SettingsPage, MenusHangBelowTheirDropdownAtTheScaleAndAClickClosesBeforeItOpens) {
  // The UI scale is global, so it would carry over into later tests. A destructor puts it back
  // even when a failed ASSERT leaves the test early.
  struct ScaleBack {
    ~ScaleBack() { widgets::set_ui_scale(1); }
  } scale_back;
  open_tab(SettingsTab::General);
  // From the default size of 13, eleven steps of one reach 24, the largest size.
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(click("text-bigger"));
  ASSERT_EQ(root().shared().settings.fonts.size, 24.0f);
  const float s = widgets::ui_scale();
  // The scale is the font size over 13, here about 1.85.
  ASSERT_FLOAT_EQ(s, 24.0f / 13.0f);
  ASSERT_TRUE(click("theme-chip"));
  const auto chip = window().element_bounds("theme-chip");
  const auto menu = window().element_bounds("menu");
  ASSERT_TRUE(chip && menu) << window().dump_element_tree();
  // From inside the dropdown's 1 px border, as every child of it is placed.
  EXPECT_NEAR(menu->top(), chip->top() + 1 + (26 + 6) * s, 0.5f);
  EXPECT_NEAR(menu->left(), chip->left() + 1, 0.5f);

  ASSERT_TRUE(click("bg-chip"));
  EXPECT_FALSE(root().shared().menus.open()) << "the press closed the theme menu and opened nothing";
  // The same dropdown pressed again now opens its menu, since nothing is open any more that has to
  // close first.
  ASSERT_TRUE(click("bg-chip"));
  EXPECT_TRUE(root().shared().menus.is_open(shell::PatternMenu{}));
  ASSERT_TRUE(click("bg-chip"));
  EXPECT_FALSE(root().shared().menus.open()) << "its own dropdown closes it";

  ASSERT_TRUE(click("theme-chip"));
  // Picks the theme already in force, so the menu must close although there is no change to save.
  ASSERT_TRUE(click("theme/" + root().shared().settings.theme));
  EXPECT_FALSE(root().shared().menus.open());
}

}  // namespace
}  // namespace velmoran::desktop::app
