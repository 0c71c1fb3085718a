/*
 * Tests the update flows from the model down to a real service process, and the release notes that
 * follow an upgrade. The Updates fixture feeds host states and replies into an offline root and
 * moves a wall clock by hand, so idle waits are counted in exact ticks. ChangelogModal builds on
 * it but leaves opening the root to each test, since the cache's contents decide whether the notes
 * show. HostUpdateOfTheService instead spawns the service, connects a desktop to it over a local
 * socket and answers its feed requests, so its checks poll for results in real time.
 */
#include "desktop/app/updates.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include <boost/json/serialize.hpp>

#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/test_support.hpp"
#include "base/version.hpp"
#include "desktop/app/changelog.hpp"
#include "desktop/app/dismiss.hpp"
#include "desktop/app/root_input.hpp"
#include "desktop/app/offline_root_test_support.hpp"
#include "service/update/update_test_support.hpp"
#include "ui/markdown/events.hpp"
#include "ui/testing/test_app_context.hpp"

namespace velmoran::desktop::app {

using lists::AppUpdate;
using lists::update_menu_rows;
using shell::HostEntry;
using shell::HostUpdate;
using shell::Modal;
using shell::UpdateMenu;
using widgets::Toast;

namespace {

using protocol::ServerMessage;
using services::HostEvent;
using services::HostStatus;

// A busy and an idle thread differ only in running_since being set; the value 1 has no further
// meaning here.
protocol::ThreadSummary thread(std::string id, bool running) {
  protocol::ThreadSummary t;
  t.id = std::move(id);
  t.name = t.id;
  t.cwd = "/srv";
  if (running) t.running_since = 1;
  return t;
}

// A file that is missing or cannot be opened reads as an empty string. The polls for a ".ran" file
// rely on this, as they start before the script has written it.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The root model with "local" and "far", neither answering: the tests hand
// it their states and replies, and move its wall clock.
class Updates : public OfflineRoot {
 protected:
  // The clock is handed over as a function that reads now_, so a later change of now_ is seen by
  // the open root.
  void SetUp() override { open_root({}, [this] { return now_; }); }
  void status(const std::string& host, HostStatus state) {
    update([&](Velmoran& v, ui::Context<Velmoran>& c) { v.handle_host_event(HostEvent{HostEvent::Status{host, state, std::nullopt}}, c); });
  }
  // Sends a list that holds the one thread "t", so a second call with the other flag changes that
  // same thread's state.
  void busy(const std::string& host, bool running) {
    message(host, ServerMessage::Threads{std::nullopt, {thread("t", running)}});
  }
  // One tick of the clock, a wall second later.
  void tick() {
    // The time moves before the tick, as the idle waits compare against the time read during it.
    now_ += 1000;
    update([](Velmoran& v, ui::Context<Velmoran>& c) { v.clock_tick(c); });
    cx_.run_until_parked();
  }
  // The result of find is used unchecked, so the host must be in the list. Tests call this anew
  // for each expectation instead of holding on to the reference.
  const HostUpdate& far() { return std::ranges::find(root().shared().hosts, std::string_view("far"), &HostEntry::name)->update; }
  // Gives an empty string when there is no toast, so a comparison with an expected text fails
  // plainly.
  std::string last_toast() { return root().shared().toasts.entries().empty() ? "" : root().shared().toasts.entries().back().text; }

  std::int64_t now_ = 1'734'000'000'000;
};

using OneSecondClock = OfflineRoot;

// Started a quarter into a second, the clock first wakes at the next whole
// second and then at every one after it.
TEST_F(OneSecondClock, WakesOnTheWholeSecondsOfTheWallClock) {
  // 250 ms past a whole second, so the next one is 750 ms away.
  std::int64_t now = 1'734'000'000'250;
  open_root({}, [&now] { return now; });
  cx_.run_until_parked();
  const std::uint64_t first = root().ticks();
  // The wall clock and the context's timers are separate, so both have to move by the same amount
  // or the wake-up would be measured against the wrong time.
  const auto pass = [&](int ms) {
    now += ms;
    cx_.advance_clock(std::chrono::milliseconds(ms));
  };
  // 250 + 749 = 999, one millisecond short of the whole second.
  pass(749);
  EXPECT_EQ(root().ticks(), first);
  pass(1);
  EXPECT_EQ(root().ticks(), first + 1);
  // From here the clock stands on a whole second, so a full 1000 ms must pass: 999 is again one
  // too few.
  pass(999);
  EXPECT_EQ(root().ticks(), first + 1);
  pass(1);
  EXPECT_EQ(root().ticks(), first + 2);
}

// Compares the whole message, without the fields logged beside it.
bool logged(const log::Capture& capture, std::string_view message) {
  const auto messages = capture.messages();
  return std::ranges::find(messages, message) != messages.end();
}

template <class State>
bool in(const HostUpdate& u) {
  return std::holds_alternative<State>(u.install);
}

TEST_F(Updates, AHostsUpdateGoesThroughItsStates) {
  log::Capture logs;
  // Connecting is enough to have the host asked for an update; no tick is needed.
  status("far", HostStatus::Connected);
  ASSERT_TRUE(far().pending_check);
  const std::uint64_t check = *far().pending_check;
  // An offer that answers no check asked stands all the same; a new version replaces it.
  message("far", ServerMessage::Update{check + 1, "0.0.14"});
  EXPECT_EQ(far().offer, "0.0.14");
  EXPECT_FALSE(far().pending_check);
  // The pending check is already gone and the version is lower than the one shown, yet it replaces
  // it: on_offer looks for a different version, not for a newer one.
  message("far", ServerMessage::Update{check, "0.0.13"});
  EXPECT_EQ(far().offer, "0.0.13");
  EXPECT_TRUE(in<HostUpdate::Offered>(far()));
  EXPECT_FALSE(far().pending_check);
  EXPECT_EQ(host_update_rows(root().shared().hosts),
            (std::vector<HostUpdateRow>{{"far", "update-host-far", "Update far", "to 0.0.13", HostUpdateRow::Pick::update}}));
  // The menu holds the row, and no separator without a desktop update.
  window_->window.draw();
  ASSERT_TRUE(window_->window.simulate_click("update")) << window_->window.dump_element_tree();
  cx_.run_until_parked();
  window_->window.draw();
  EXPECT_TRUE(window_->window.element_bounds("update-host-far")) << window_->window.dump_element_tree();
  // Ticks with the menu open must leave it open as long as an offer stands.
  tick();
  tick();
  window_->window.draw();
  EXPECT_TRUE(root().shared().menus.is_open(UpdateMenu{}));
  EXPECT_NE(window_->window.dump_access_tree().find("Update far"), std::string::npos) << window_->window.dump_access_tree();
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.shared().close_menu(c); });

  // Busy: the install waits for three whole idle seconds; a busy tick starts the wait over.
  busy("far", true);
  EXPECT_EQ(host_update_rows(root().shared().hosts).front().label, "Update far when idle");
  EXPECT_EQ(host_update_rows(root().shared().hosts).front().detail, "1 agent working");
  // The sidebar's update button waits (its hourglass) while an install waits for agents.
  const auto waiting = [&] { return root().parts().updates.waiting(root().shared().hosts); };
  EXPECT_FALSE(waiting());
  // With a thread running, update_host sends nothing and only marks the install as waiting.
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.parts().updates.update_host(v.shared(), "far", c); });
  EXPECT_TRUE(in<HostUpdate::WaitingForIdle>(far()));
  EXPECT_EQ(host_update_rows(root().shared().hosts).front().label, "Cancel updating far");
  EXPECT_TRUE(waiting());
  tick();
  EXPECT_TRUE(in<HostUpdate::WaitingForIdle>(far()));
  busy("far", false);
  // The first idle tick starts the count; it does not add to it.
  tick();
  ASSERT_TRUE(in<HostUpdate::IdleSince>(far()));
  EXPECT_TRUE(waiting());
  // One second of idle time is gathered here, and the busy tick that follows discards it.
  tick();
  busy("far", true);
  tick();
  EXPECT_TRUE(in<HostUpdate::WaitingForIdle>(far()));
  busy("far", false);
  // The first of these ticks notes the time and the other two bring the wait to 2000 ms, which is
  // not yet more than two whole seconds.
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_TRUE(in<HostUpdate::IdleSince>(far()));
  // At 3000 ms the install is sent.
  tick();
  ASSERT_TRUE(in<HostUpdate::Installing>(far()));
  EXPECT_EQ(host_update_rows(root().shared().hosts).front().label, "Updating far to 0.0.13…");
  EXPECT_EQ(host_update_rows(root().shared().hosts).front().pick, HostUpdateRow::Pick::none);
  // An install under way no longer waits for agents, so the hourglass goes.
  EXPECT_FALSE(waiting());
  EXPECT_TRUE(logged(logs, "telling the host to update"));

  // The host refuses, and is offered again; then it takes it.
  auto install = std::get<HostUpdate::Installing>(far().install).request;
  message("far", ServerMessage::Error{install, "no room"});
  EXPECT_EQ(last_toast(), "far: the update failed: no room");
  EXPECT_TRUE(in<HostUpdate::Offered>(far()));
  // The offer outlived the refusal and the host is idle, so this second try is sent at once,
  // without a wait.
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.parts().updates.update_host(v.shared(), "far", c); });
  // The second request has an id of its own; the first would match nothing now.
  install = std::get<HostUpdate::Installing>(far().install).request;
  // A check is not sent while it installs.
  update([](Velmoran& v, ui::Context<Velmoran>&) { v.parts().updates.check_host_update(v.shared(), "far"); });
  EXPECT_FALSE(far().pending_check);
  message("far", ServerMessage::Ok{install});
  EXPECT_EQ(last_toast(), "far restarts as Velmoran 0.0.13");
  // An ok means the host has accepted, not that it is done, so the state stays until the
  // connection ends.
  EXPECT_TRUE(in<HostUpdate::Installing>(far()));

  // Installing, a lost connection takes the offer; an error for it is the dispatcher's.
  status("far", HostStatus::Disconnected);
  EXPECT_FALSE(far().offer);
  // With the Installing state gone, take_update_reply returns false for this id and the toast
  // lacks the words "the update failed".
  message("far", ServerMessage::Error{install, "gone"});
  EXPECT_EQ(last_toast(), "far: gone");
}

TEST_F(Updates, WaitingOutlivesAConnectionAndOffersDoNot) {
  status("far", HostStatus::Connected);
  const std::uint64_t check = *far().pending_check;
  message("far", ServerMessage::Update{check, "0.0.13"});
  busy("far", true);
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.parts().updates.update_host(v.shared(), "far", c); });
  // The same event clears the offer in the test above; here the waiting install keeps it.
  status("far", HostStatus::Disconnected);
  EXPECT_EQ(far().offer, "0.0.13");
  EXPECT_TRUE(in<HostUpdate::WaitingForIdle>(far()));
  busy("far", false);
  tick();  // idle but away: still waiting
  EXPECT_TRUE(in<HostUpdate::WaitingForIdle>(far()));
  // Cancelling takes back the wait but not the offer, which is why the menu still has something to
  // show after the reconnect below.
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.parts().updates.cancel_host_update(v.shared(), "far", c); });
  EXPECT_TRUE(in<HostUpdate::Offered>(far()));
  status("far", HostStatus::Connected);
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.shared().open_menu(UpdateMenu{}, c); });
  // Nothing waits any more, so this disconnect takes the offer and closes the menu that held it.
  status("far", HostStatus::Disconnected);
  EXPECT_FALSE(far().offer);
  EXPECT_FALSE(root().shared().menus.is_open(UpdateMenu{})) << "nothing is left to offer in it";

  // An ok to a check only ends it; an error is logged; neither is toasted.
  status("far", HostStatus::Connected);
  // Counted after the connects, so that only toasts from the two replies could change it.
  const std::size_t toasts = root().shared().toasts.entries().size();
  message("far", ServerMessage::Ok{*far().pending_check});
  EXPECT_FALSE(far().pending_check);
  // The ok ended the check before, so a new one goes out and there is again an id for the error to
  // answer.
  update([](Velmoran& v, ui::Context<Velmoran>&) { v.parts().updates.check_host_update(v.shared(), "far"); });
  log::Capture logs;
  message("far", ServerMessage::Error{*far().pending_check, "no feed"});
  EXPECT_TRUE(logged(logs, "no update check: no feed"));
  EXPECT_EQ(root().shared().toasts.entries().size(), toasts);

  // Without an offer, the update action changes nothing and sends nothing.
  busy("far", true);
  // Busy and without an offer, update_host takes neither of its branches.
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.parts().updates.update_host(v.shared(), "far", c); });
  EXPECT_TRUE(in<HostUpdate::Offered>(far()));
  busy("far", false);
  // Idle, it gets as far as install_host_update, which returns before it sends anything.
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.parts().updates.update_host(v.shared(), "far", c); });
  EXPECT_TRUE(in<HostUpdate::Offered>(far()));
  EXPECT_TRUE(host_update_rows(root().shared().hosts).empty());
}

// A title asked for again whose answer never comes is waited for a minute,
// the retitle in flight with it.
TEST_F(Updates, ATitleWaitEndsAMinuteOn) {
  status("far", HostStatus::Connected);
  // Puts the thread "t" on the host, so that there is one to ask a title for.
  busy("far", false);
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    c.app().update(v.parts().thread, [&](thread::OpenThread& t, auto&) { t.titles().regenerate_title("far", "t", v.shared()); });
  });
  auto titles = [&]() -> const thread::ThreadTitles& { return cx_.app().read(root().parts().thread).titles(); };
  ASSERT_TRUE(titles().retitle_pending("far", "t"));
  // 59 seconds after the request the wait still holds; the tick after the loop makes it 60.
  for (int i = 0; i < 59; ++i) tick();
  EXPECT_TRUE(titles().titling("far", "t"));
  tick();
  EXPECT_FALSE(titles().titling("far", "t"));
  EXPECT_FALSE(titles().retitle_pending("far", "t"));
}

TEST_F(Updates, TheDesktopRestartsWhenTheLocalAgentsHaveBeenIdleThreeSeconds) {
  const auto installer = dir_.path() / "setup.sh";
  // The script writes its arguments to a file beside itself, which shows both that it ran and how
  // it was started.
  std::ofstream(installer) << "#!/bin/sh\necho \"$@\" > \"$0.ran\"\n";
  // The installer is started as a program, so it needs the execute bit.
  std::filesystem::permissions(installer, std::filesystem::perms::owner_all);
  bool quit = false;
  auto watching = cx_.app().on_quit([&](ui::App&) { quit = true; });

  // Nothing ready: nothing happens, nothing is logged.
  log::Capture logs;
  // Called straight, without the wait, to show that the restart itself checks for a ready update.
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.parts().updates.restart_to_update(c); });
  EXPECT_FALSE(logged(logs, "restarting to update"));

  update([&](Velmoran& v, ui::Context<Velmoran>& c) {
    services::UpdateStatus ready{services::UpdateReady{"0.0.13", installer}, std::nullopt};
    v.parts().updates.set_app_update(v.shared(), apply_update_event(v.parts().updates.app_update(), ready), c);
  });
  busy("local", true);
  // "local" is busy, so this only arms the wait.
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.parts().updates.restart_for_update(v.shared(), c); });
  EXPECT_TRUE(root().parts().updates.restart_when_idle());
  // Busy ticks pass without starting the count, however many there are.
  tick();
  tick();
  EXPECT_TRUE(root().parts().updates.app_update().ready);
  busy("local", false);
  tick();  // the first idle tick
  tick();
  // Two idle ticks have gone by, one second of waiting; this discards it.
  busy("local", true);  // starts running again: the wait starts over
  tick();
  busy("local", false);
  // Noted at this tick, the idle time is 2000 ms after the next two, so the update must still be
  // ready and the app still running.
  tick();
  tick();
  tick();
  EXPECT_TRUE(root().parts().updates.app_update().ready);
  EXPECT_FALSE(quit);
  // 3000 ms idle: the wait is disarmed and the installer is started.
  tick();
  EXPECT_FALSE(root().parts().updates.restart_when_idle());
  // The installer starts off the UI thread, so the result arrives later and run_until_parked has
  // to be called again in each round to take it in.
  ASSERT_TRUE(time::poll_until([&] {
    cx_.run_until_parked();
    return quit;
  }, std::chrono::seconds(10)));
  // Quitting follows the installer's start, not its end, so the file may be written only after
  // quit is set.
  ASSERT_TRUE(time::poll_until([&] { return !read(dir_.path() / "setup.sh.ran").empty(); }, std::chrono::seconds(10)));
  // The app under test lives in this process, so the pid the installer is told to wait for is the
  // test's own. The newline comes from echo.
  EXPECT_EQ(read(dir_.path() / "setup.sh.ran"),
            "/SILENT /SUPPRESSMSGBOXES /NORESTART /UPDATE /WAITPID=" + std::to_string(::getpid()) + "\n");
  EXPECT_TRUE(logged(logs, "restarting to update"));
  EXPECT_TRUE(logged(logs, "installer started, quitting"));
}

// A wait whose update went meanwhile still ends: it is not armed for ever.
TEST_F(Updates, AWaitForIdleEndsEvenWithNothingLeftToStart) {
  update([&](Velmoran& v, ui::Context<Velmoran>& c) {
    v.parts().updates.set_app_update(
        v.shared(), apply_update_event({}, {services::UpdateReady{"0.0.13", dir_.path() / "setup.sh"}, std::nullopt}), c);
  });
  // The thread must run before the restart is asked for; otherwise it would be tried at once and
  // no wait would be armed.
  busy("local", true);
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.parts().updates.restart_for_update(v.shared(), c); });
  ASSERT_TRUE(root().parts().updates.restart_when_idle());
  // An empty update takes away the ready installer while the wait stays armed.
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.parts().updates.set_app_update(v.shared(), {}, c); });
  busy("local", false);
  // One tick to note the time and three more to reach 3000 ms.
  for (int i = 0; i < 4; ++i) tick();
  EXPECT_FALSE(root().parts().updates.restart_when_idle());
}

TEST_F(Updates, AnInstallerThatWontStartLeavesTheUpdateReady) {
  const auto installer = dir_.path() / "setup.sh";
  std::ofstream(installer) << "#!/bin/sh\n";
  // Readable but not executable, so that starting it fails with a permission error.
  std::filesystem::permissions(installer, std::filesystem::perms::owner_read);
  update([&](Velmoran& v, ui::Context<Velmoran>& c) {
    v.parts().updates.set_app_update(v.shared(), apply_update_event({}, {services::UpdateReady{"0.0.13", installer}, std::nullopt}), c);
  });
  // No agent of "local" at work: at once.
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.parts().updates.restart_for_update(v.shared(), c); });
  // A failed start puts the ready update back, and does so from work off the UI thread, hence the
  // poll.
  ASSERT_TRUE(time::poll_until([&] {
    cx_.run_until_parked();
    return root().parts().updates.app_update().ready.has_value();
  }, std::chrono::seconds(10)));
  EXPECT_EQ(last_toast(), "Couldn't start the update: start " + installer.string() + ": Permission denied");
}

TEST(UpdateStatus, ProgressAndReadyReachTheSidebar) {
  using services::UpdateProgress;
  // Progress that carries nothing but a version has no figures to show, yet still counts as a
  // download.
  AppUpdate shown = apply_update_event({}, {std::nullopt, UpdateProgress{"0.0.13"}});
  ASSERT_TRUE(shown.downloading);
  EXPECT_EQ(shown.downloading->progress, AppUpdate::Progress::NoFigures);
  // 12'582'912 bytes are 12 MiB, 83'886'080 are 80 MiB and 1'572'864 are 1.5 MiB. Here the
  // received bytes come before the length, the reverse of their order in AppUpdate::Downloading,
  // so a mix-up would show as 80/12.
  shown = apply_update_event(shown, {std::nullopt, UpdateProgress{"0.0.13", 12'582'912, UpdateProgress::Total::known, 83'886'080, 1'572'864}});
  EXPECT_EQ(update_menu_rows(shown, false, 0).hints,
            (std::vector<std::string>{"Downloading Velmoran 0.0.13", "12/80 MiB, 1.5 MiB/s"}));
  // A status with neither part ends the download, and with no ready update beside it nothing is
  // left to show.
  EXPECT_TRUE(apply_update_event(shown, {}).none());
  log::Capture logs;
  // The ready report also ends the download that was shown until now.
  shown = apply_update_event(shown, {services::UpdateReady{"0.0.13", "/u/setup"}, std::nullopt});
  EXPECT_FALSE(shown.downloading);
  EXPECT_EQ(shown.ready->installer, "/u/setup");
  // Each ready report is logged, a second one of the same version too; a
  // download report after it keeps the ready update and logs nothing.
  shown = apply_update_event(shown, {std::nullopt, UpdateProgress{"0.0.13"}});
  EXPECT_TRUE(shown.ready);
  shown = apply_update_event(shown, {services::UpdateReady{"0.0.13", "/u/setup"}, std::nullopt});
  EXPECT_EQ(std::ranges::count(logs.messages(), std::string("update ready")), 2);
}

// The release notes: once after an upgrade, never on a fresh cache.
TEST(Changelog, ShowsOnceAfterAnUpgrade) {
  // kv is what the cache holds before the first call, shown is that call's answer, and kept is the
  // last_version stored afterwards.
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> kv;
    bool shown;
    std::string kept;
  };
  // A cache without keys is a new install, while keys without last_version count as an upgrade.
  // Versions are compared by number: as text "0.0.9" would sort after "0.0.12" and the notes would
  // be missed. Text that is no version is treated as old, and a newer stored version is neither
  // shown for nor overwritten.
  const Case cases[] = {
      {"a fresh cache", {}, false, "0.0.12"},
      {"an earlier build's keys", {{"onboarded", "1"}}, true, "0.0.12"},
      {"an older version", {{"last_version", "0.0.9"}}, true, "0.0.12"},
      {"no version at all", {{"last_version", "soon"}}, true, "0.0.12"},
      {"this version", {{"last_version", "0.0.12"}}, false, "0.0.12"},
      {"a newer version", {{"last_version", "0.1.0"}}, false, "0.1.0"},
  };
  for (const auto& c : cases) {
    // Each case gets a directory of its own, or the version stored by one would decide the next.
    test_support::TempDir dir;
    auto cache = services::open_cache(dir.path() / "desktop.db");
    ASSERT_TRUE(cache);
    for (const auto& [k, v] : c.kv) ASSERT_TRUE(cache->kv_set(k, v));
    EXPECT_EQ(show_changelog_if_new(*cache), c.shown) << c.what;
    EXPECT_EQ(cache->kv_get("last_version"), c.kept) << c.what;
    // The first call has stored the version or found it current, so the second has nothing new to
    // show.
    EXPECT_FALSE(show_changelog_if_new(*cache)) << c.what << ", again";
  }
  // The cases above write 0.0.12 out, so they and the newest heading have to change together with
  // a release.
  EXPECT_TRUE(kChangelog.starts_with("## 0.0.12\n"));
  EXPECT_NE(kChangelog.find("\n## 0.0.0\n"), std::string_view::npos);
}

// The notes' form: a level-two heading per release, newest first down to
// 0.0.0, and change references that resolve to links instead of showing as
// bracketed text.
TEST(Changelog, EachReleaseIsAHeadingAndItsReferencesAreLinks) {
  using ui::markdown::EventKind;
  using ui::markdown::Tag;
  ui::markdown::EventStream events(kChangelog);
  std::vector<std::string> headings, links;
  bool heading = false;
  while (auto e = events.next()) {
    if (e->kind == EventKind::Start && e->tag == Tag::Heading) {
      EXPECT_EQ(e->level, 2);
      heading = true;
      // A heading's text may come in several events, so an empty entry is opened here and the text
      // events add to it.
      headings.emplace_back();
    } else if (e->kind == EventKind::End && e->tag == Tag::Heading) {
      heading = false;
    } else if (e->kind == EventKind::Start && e->tag == Tag::Link) {
      links.emplace_back(e->text);
    } else if (e->kind == EventKind::Text) {
      if (heading) headings.back() += e->text;
      // A reference without a matching definition would stay in the text as "[#", and a definition
      // that was not recognised would leave "]:".
      EXPECT_EQ(e->text.find("[#"), std::string_view::npos) << e->text;
      EXPECT_EQ(e->text.find("]:"), std::string_view::npos) << e->text;
    }
  }
  std::vector<std::string> releases;
  // Thirteen releases, 0.0.12 down to 0.0.0. A new release at the top, a gap or a swapped pair
  // makes the comparison fail until this loop agrees with the notes.
  for (int patch = 12; patch >= 0; --patch) releases.push_back("0.0." + std::to_string(patch));
  EXPECT_EQ(headings, releases);
  // Without a lower bound the loop below would pass on an empty list.
  EXPECT_GE(links.size(), 4u);
  for (const auto& link : links) EXPECT_TRUE(link.starts_with("https://")) << link;
}

class ChangelogModal : public Updates {
 protected:
  // Keeps the base fixture from opening a root with an empty cache; each test opens its own with
  // the keys it needs, and nothing may use root() before that.
  void SetUp() override {}
  void open(const std::vector<std::pair<std::string, std::string>>& kv) {
    open_root(kv, [this] { return now_; });
  }
  // The notes as they open after an upgrade: their place in the window.
  std::optional<ui::Bounds> open_notes() {
    // A key but no last_version is the upgrade case, so the notes open by themselves.
    open({{"onboarded", "1"}});
    if (root().shared().modal != Modal::Changelog) return std::nullopt;
    // The element has bounds only once the window has been laid out, so the draw comes first.
    window_->window.draw();
    return window_->window.element_bounds("changelog");
  }
  std::string selected() {
    std::string text;
    update([&](Velmoran& v, ui::Context<Velmoran>& c) { text = RootInput::selection_text(v, window_->window.window(), c); });
    return text;
  }
};

TEST_F(ChangelogModal, OpensAfterAnUpgradeScrollsAndCloses) {
  const auto notes = open_notes();
  ASSERT_TRUE(notes);
  const std::string shown = window_->window.dump_access_tree();
  // Both the newest and the oldest release are in the tree before any scrolling.
  EXPECT_NE(shown.find("0.0.12"), std::string::npos) << shown;
  EXPECT_NE(shown.find("0.0.0"), std::string::npos);
  EXPECT_TRUE(window_->window.simulate_wheel("changelog", {0, -4000}));
  update([](Velmoran& v, ui::Context<Velmoran>& c) { Dismiss::on_dismiss(v, nullptr, c); });
  EXPECT_FALSE(root().shared().modal);
}

// The notes are text of the window's one selection: what a triple click
// picks there is the selection's text.
TEST_F(ChangelogModal, ATripleClickOnTheNotesPicksTheirText) {
  const auto notes = open_notes();
  ASSERT_TRUE(notes);
  // The heading lies below the column's padding: the first press on it picks it.
  const float x = notes->left() + 30;
  std::string picked;
  // Walks down in steps of 3 until a press picks something, so the test does not depend on the
  // exact padding or font size. If nothing is hit within 120, picked stays empty and the
  // comparison fails.
  for (float y = notes->top() + 10; y < notes->top() + 120 && picked.empty(); y += 3) {
    // The last argument is the click count: 3 makes it a triple click, which takes in the whole
    // heading.
    window_->window.simulate_mouse_down({x, y}, ui::MouseButton::Left, 3);
    window_->window.simulate_mouse_up({x, y}, ui::MouseButton::Left, 3);
    window_->window.draw();
    picked = selected();
  }
  // For "## 0.0.12" the newline is at index 9, so this takes 9 - 3 = 6 characters from index 3:
  // "0.0.12".
  EXPECT_EQ(picked, kChangelog.substr(3, kChangelog.find('\n') - 3));
}

// A drag over the notes goes on though the modal covers the root: its
// moves extend the selection and its release ends it.
TEST_F(ChangelogModal, DraggingOverTheNotesSelectsWhatItCrosses) {
  const auto notes = open_notes();
  ASSERT_TRUE(notes);
  // The first press that lands on the notes' text starts the selection.
  ui::Point from{notes->left() + 30, notes->top() + 10};
  bool pressed = false;
  while (from.y < notes->top() + 120) {
    window_->window.simulate_mouse_down(from);
    // Whether the press landed on text is read from the selection itself, which is dragging only
    // then.
    update([&](Velmoran& v, ui::Context<Velmoran>&) { pressed = root_input_of(v).selection()->dragging; });
    if (pressed) break;
    // A press that missed is released before the next, so each try starts with the button up.
    window_->window.simulate_mouse_up(from);
    from.y += 3;
  }
  ASSERT_TRUE(pressed);
  // Nine moves of 10 each, with a draw after every one, as a real drag would come in over several
  // frames.
  for (float dy = 10; dy <= 90; dy += 10) {
    window_->window.simulate_mouse_move({from.x + 40, from.y + dy}, ui::MouseButton::Left);
    window_->window.draw();
  }
  window_->window.simulate_mouse_up({from.x + 40, from.y + 90}, ui::MouseButton::Left);
  window_->window.draw();
  const std::string picked = selected();
  // A line break in the picked text shows that the drag crossed more than one line.
  EXPECT_NE(picked.find('\n'), std::string::npos) << picked;
  // Only six characters after the break are looked up, because the shown text lacks the markdown
  // signs of its source and a longer piece might not be found there.
  EXPECT_NE(kChangelog.find(picked.substr(picked.find('\n') + 1, 6)), std::string_view::npos) << picked;
  // Released, the drag is over: a later move selects nothing more.
  window_->window.simulate_mouse_move({from.x + 40, from.y + 200});
  window_->window.draw();
  EXPECT_EQ(selected(), picked);
}

// The sidebar's version label opens the notes at any time, not only after an upgrade.
TEST_F(ChangelogModal, TheVersionLabelOpensTheNotes) {
  // The stored version is the running one, so nothing opens by itself and the modal seen later can
  // only come from the click.
  open({{"onboarded", "1"}, {"last_version", std::string(kVersion)}});
  ASSERT_FALSE(root().shared().modal);
  window_->window.draw();
  ASSERT_TRUE(window_->window.simulate_click("version")) << window_->window.dump_element_tree();
  cx_.run_until_parked();
  EXPECT_EQ(root().shared().modal, Modal::Changelog);
  window_->window.draw();
  EXPECT_TRUE(window_->window.element_bounds("changelog"));
}

TEST_F(ChangelogModal, TheFirstRunShowsInstead) {
  // The cache has a key and no last_version, which would otherwise bring up the notes; but
  // "onboarded" is missing, so the first run takes their place.
  open({{"pane", "inbox"}});
  EXPECT_FALSE(root().shared().modal);
}

// The host "box" is the real service run as the installed one (no folder
// options), so it updates itself from the release feed.
class HostUpdateOfTheService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is chosen here because both the service's environment and the desktop's hosts file
    // have to name it.
    const int port = test_support::free_port();
    proc::SpawnOptions options;
    options.env = proc::current_environment();
    // Settings of whoever runs the tests must not reach the service, so these are removed before
    // the test's own values are added.
    std::erase_if(*options.env, [](const std::string& e) {
      return e.starts_with("HOME=") || e.starts_with("XDG_") || e.starts_with("VELMORAN_");
    });
    const std::string box = (dir_.path() / "box").string();
    // Home, data and config all lie in the temporary directory, and the feed address points at the
    // test's own peer.
    for (std::string e : std::vector<std::string>{"HOME=" + box, "XDG_DATA_HOME=" + box + "/data",
                                                  "XDG_CONFIG_HOME=" + box + "/config", "VELMORAN_BIND=127.0.0.1",
                                                  "VELMORAN_PORT=" + std::to_string(port),
                                                  "VELMORAN_UPDATE_URL=" + feed_.peer.base() + "/feed"}) {
      options.env->push_back(std::move(e));
    }
    auto child = proc::Child::spawn({::velmoran::test_support::binary_dir() + "/src/velmoran_service"}, options);
    ASSERT_TRUE(child) << child.error().full();
    service_.emplace(std::move(*child));
    std::filesystem::create_directories(dir_.path() / "desk");
    // Written before the app opens, as this entry is how the desktop learns of "box".
    std::ofstream(dir_.path() / "desk" / "hosts.toml") << "[hosts]\nbox = \"ws://127.0.0.1:" << port << "/ws\"\n";
    auto opened = services::open_cache(dir_.path() / "desk" / "desktop.db");
    ASSERT_TRUE(opened);
    cache_ = std::make_shared<services::SharedCache>(std::move(*opened));
    cx_.app().set_asset_source(std::make_unique<widgets::IconAssets>());
    installer_ = dir_.path() / "setup-0.0.13.sh";
    std::ofstream(installer_) << "#!/bin/sh\necho \"$@\" > \"$0.ran\"\n";
    // This answer is enough for the offer to appear. The answers an install needs are added by
    // offer_signed_as.
    feed_.answer("GET /feed/linux-x86_64?count=week", release());
    app::Setup setup{dir_.path() / "desk", dir_.path() / "desk", 1, std::nullopt, time::wall_ms};
    window_.emplace(cx_.open_window<Velmoran>([&](ui::Window&, ui::Context<Velmoran>& c) {
      return app_new(cache_, services::default_config(), setup, c);
    }));
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and then there may be no service to stop.
    if (service_) service_->kill_group();
  }
  // The outer "json" key is the feed helper's way of giving a reply; the object inside it is what
  // the service gets to read.
  std::string release() {
    return R"({"json":{"version":"0.0.13","url":")" + feed_.peer.base() + R"(/files/setup-0.0.13.sh"}})";
  }
  // Signs the installer as it is on disk, so between two calls only the comment differs. Called
  // again, it gives the same requests new answers.
  void offer_signed_as(const std::string& comment) {
    feed_.answer("GET /feed/linux-x86_64", release());
    feed_.answer("GET /files/setup-0.0.13.sh.minisig",
                 boost::json::serialize(boost::json::object{{"body", service::update::testing::sign(installer_, comment)}}));
    feed_.answer("GET /files/setup-0.0.13.sh",
                 boost::json::serialize(boost::json::object{{"body", read(installer_)}}));
  }
  // Real processes and sockets take their own time, so the app's queued work is run in each round
  // and the limit is a generous 30 seconds.
  bool until(const std::function<bool()>& ready) {
    return time::poll_until([&] {
      cx_.run_until_parked();
      return ready();
    }, std::chrono::seconds(30));
  }
  const HostUpdate& box() { return std::ranges::find(root().shared().hosts, std::string_view("box"), &HostEntry::name)->update; }
  const Velmoran& root() { return cx_.app().read(window_->root); }
  bool toasted(const std::string& text) {
    return std::ranges::any_of(root().shared().toasts.entries(), [&](const Toast& t) { return t.text == text; });
  }

  // Declared first and so destroyed last: the cache and the installer lie in this directory and
  // the members below still use it.
  test_support::TempDir dir_;
  service::update::testing::Feed feed_;
  std::optional<proc::Child> service_;
  std::filesystem::path installer_;
  std::shared_ptr<services::SharedCache> cache_;
  ui::testing::TestAppContext cx_;
  std::optional<ui::testing::TestAppContext::Opened<Velmoran>> window_;
};

TEST_F(HostUpdateOfTheService, ARefusedUpdateIsOfferedAgainAndASignedOneRestartsTheHost) {
  ASSERT_TRUE(until([&] { return box().offer == std::optional<std::string>("0.0.13"); }));
  // The installer matches its signature, but the comment names 0.0.14 while the feed offers
  // 0.0.13, so the service has to refuse it.
  offer_signed_as("velmoran 0.0.14 linux-x86_64");
  cx_.app().update(window_->root,
                   [](Velmoran& v, ui::Context<Velmoran>& c) { v.parts().updates.update_host(v.shared(), "box", c); });
  ASSERT_TRUE(until([&] {
    return toasted("box: the update failed: the signature is for \"velmoran 0.0.14 linux-x86_64\", not 0.0.13 on linux-x86_64");
  }));
  // The offer stands after the refusal, so the second try below needs no new check.
  EXPECT_TRUE(std::holds_alternative<HostUpdate::Offered>(box().install));

  // Now the comment names the offered version and platform, and the same request goes through.
  offer_signed_as("velmoran 0.0.13 linux-x86_64");
  cx_.app().update(window_->root,
                   [](Velmoran& v, ui::Context<Velmoran>& c) { v.parts().updates.update_host(v.shared(), "box", c); });
  ASSERT_TRUE(until([&] { return toasted("box restarts as Velmoran 0.0.13"); }));
  // The service ends by itself with code 0; the test has not stopped it.
  EXPECT_EQ(service_->wait(), 0);
  // The service keeps its download under its data folder, so the script's output lands there and
  // not beside installer_.
  const auto ran = dir_.path() / "box/data/velmoran/updates-service/setup-0.0.13.sh.ran";
  ASSERT_TRUE(time::poll_until([&] { return !read(ran).empty(); }, std::chrono::seconds(10)));
  // Only the start is compared, as the text goes on with a process id.
  EXPECT_TRUE(read(ran).starts_with("/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SERVICE /WAITPID=")) << read(ran);
  // Gone while installing: the offer goes with the connection.
  ASSERT_TRUE(until([&] { return !box().offer; }));
}

}  // namespace
}  // namespace velmoran::desktop::app
