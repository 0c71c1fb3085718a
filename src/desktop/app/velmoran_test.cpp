/*
 * Drives the root model in a test window and checks what it redraws, toasts, caches and paints. A
 * fixture opens a cache in a temporary folder, builds the root with app_new, then feeds it
 * scripted host events through handle_host_event and reads the outcome from the model, the access
 * tree, element bounds or the painted scene. Derived fixtures fill the cache before the root is
 * built, because the root restores itself from it at construction. Time is the dispatcher's fake
 * clock, so a test moves it by hand. Bounds and clicks refer to the last frame drawn, so a change
 * is followed by a draw before an element is looked up.
 */
#include "desktop/app/root_input.hpp"
#include "desktop/app/root_test_support.hpp"
#include "desktop/app/silent_port_test_support.hpp"
#include "desktop/input/key_bindings.hpp"
#include "desktop/lists/project_lists.hpp"
#include "desktop/lists/sidebar_pane.hpp"
#include "desktop/onboarding/first_run_pane.hpp"
#include "desktop/shell/panels.hpp"
#include "desktop/thread/side_panel.hpp"
#include "desktop/thread/thread_parts.hpp"

#include <gtest/gtest.h>

#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QBuffer>
#include <QImage>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "base/json_record.hpp"
#include "base/log.hpp"
#include "base/test_support.hpp"
#include "base/text.hpp"
#include "base/digest.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/testing/test_app_context.hpp"
#include "ui/text/paint.hpp"

namespace velmoran::desktop::app {

using lists::AddProjectPane;
using shell::HostEntry;
using thread::ThreadPane;
using thread::ThreadRoot;
using thread::TranscriptRequest;
namespace dirs = lists::dirs;
namespace pane = thread::pane;
namespace row = thread::row;

namespace {

using namespace std::chrono_literals;

using protocol::ServerMessage;
using services::HostEvent;
using services::HostStatus;

// A summary with nothing but an id, a name and a folder: no parent, not archived, not running, no
// model. A test that needs one of those sets it on the returned copy before sending it.
protocol::ThreadSummary thread(std::string id, std::string name) {
  protocol::ThreadSummary t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.cwd = "/srv";
  return t;
}

// The root model in a test window, over a cache of its own; "local" is
// looked for on a port where nothing answers.
class Root : public ::testing::Test {
 protected:
  // Writes hosts.toml before the root is built, since the host list is made from it then; an empty
  // text writes no file, which leaves "local" alone in the list. A failed assertion returns from
  // this function and not from the test, so window_ is then still empty.
  void open(const std::string& hosts_toml = "", services::Config settings = services::default_config()) {
    if (!hosts_toml.empty()) std::ofstream(dir_.path() / "hosts.toml") << hosts_toml;
    auto opened = services::open_cache(dir_.path() / "desktop.db");
    ASSERT_TRUE(opened) << opened.error().full();
    // The root gets the same shared cache, so a test can look into the database, or add rows to
    // it, while the window is using it.
    cache_ = std::make_shared<services::SharedCache>(std::move(*opened));
    // Runs between opening the database and building the root. Rows and kv values written here are
    // found by app_new; written any later, they would miss the restoring of the pane, the lists
    // and the widths.
    prepare_cache();
    cx_.app().set_asset_source(std::make_unique<widgets::IconAssets>());
    // Takes the last of the groups built from the binding table, and takes for granted that the
    // table builds at all: the result is dereferenced unchecked.
    cx_.app().bind_keys(input::build_binding_groups(input::binding_table())->back());
    // The toasts' wall clock is the harness's fake one.
    app::Setup setup{dir_.path(), dir_.path(), port_, std::nullopt, [this] { return wall_ms(); }};
    // The window comes last, as building its root reads what the steps above put in place: the
    // hosts file, the cache, the icons and the keys. The lambda captures the locals by reference,
    // so it has to run before open() returns.
    window_.emplace(cx_.open_window<Velmoran>([&](ui::Window&, ui::Context<Velmoran>& c) {
      return app_new(cache_, settings, setup, c);
    }));
  }
  // Milliseconds of the fake clock, which the setup also hands to the root. After
  // advance_clock(10s) it has grown by 10000 for both, so a time the root stored can be compared
  // for equality.
  std::int64_t wall_ms() {
    const auto now = cx_.dispatcher().fake_clock().now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  }
  virtual void prepare_cache() {}
  // Runs f on the root inside one app update. Work that f defers, such as a focus change, happens
  // after f returns, so a check of the state before that has to stand inside f, as in the group
  // menu's test.
  template <class F>
  void update(F f) {
    cx_.app().update(window_->root, [&](Velmoran& v, ui::Context<Velmoran>& c) { f(v, c); });
  }
  // Goes in by handle_host_event, as a message from the networking thread would, so the routing is
  // under test too. It implies no connection: a message can reach a host that was never set
  // Connected, and several tests fill the lists that way.
  void message(const std::string& host, ServerMessage m) {
    update([&](Velmoran& v, ui::Context<Velmoran>& c) {
      v.handle_host_event(HostEvent{HostEvent::Message{host, std::make_unique<ServerMessage>(std::move(m))}}, c);
    });
  }
  // Sends the state without a text. Tests that care about the reason for a loss build the Status
  // event themselves.
  void status(const std::string& host, HostStatus state) {
    update([&](Velmoran& v, ui::Context<Velmoran>& c) {
      v.handle_host_event(HostEvent{HostEvent::Status{host, state, std::nullopt}}, c);
    });
  }
  const Velmoran& root() { return cx_.app().read(window_->root); }
  const composer::ComposerPane& composer() { return cx_.app().read(root().parts().composer); }

  // Declared first and so destroyed last: the window, the app context and the cache are gone
  // before the folder that holds their files. window_ stands after cx_ for the same reason, as it
  // was opened from it.
  test_support::TempDir dir_;
  // The port given to the root as its local service's. A derived fixture can replace it in its
  // constructor, which is early enough because open() copies it into the setup.
  std::uint16_t port_ = 1;
  std::shared_ptr<services::SharedCache> cache_;
  ui::testing::TestAppContext cx_;
  std::optional<ui::testing::TestAppContext::Opened<Velmoran>> window_;
};

// Counts the notifications of the root entity itself. A zero says that the root was left alone,
// not that nothing was drawn: a pane or an island can be redrawn on its own, as the live text test
// further down shows.
TEST_F(Root, OnlyMessagesBesidesEntriesAndEventsAndTitledEventsRedrawTheWindow) {
  open();
  int redraws = 0;
  auto counted = cx_.app().observe(window_->root, [&](const ui::Entity<Velmoran>&, ui::App&) { ++redraws; });
  struct Case {
    ServerMessage message;
    int redraws;
  };
  // The cases run in this order on one root. Thread "t" is not listed during the first three and
  // is listed by the fourth. The ids 3, 4 and 5 answer no request made by this test, and those
  // replies still redraw.
  const Case cases[] = {
      {ServerMessage::Entry{"t", protocol::Entry{1, "e", {}, 1, protocol::body::User{}}}, 0},
      {ServerMessage::Event{"t", protocol::Event{}}, 0},
      // Its wait for a title ends, which the thread lists show.
      {ServerMessage::Event{"t", protocol::Event{protocol::Event::Titled{}}}, 1},
      {ServerMessage::Threads{0, {thread("t", "first")}}, 1},
      {ServerMessage::Search{3, {}}, 1},
      {ServerMessage::Hosts{4, {}}, 1},
      {ServerMessage::Ok{5}, 1},
  };
  for (const auto& c : cases) {
    redraws = 0;
    message("local", c.message);
    EXPECT_EQ(redraws, c.redraws) << protocol::serialize_server_message(c.message);
  }
  // Makes sure the Threads case was really taken in, so that its redraw stands for a changed list.
  ASSERT_NE(root().shared().hosts.front().threads.find_thread_row("t"), nullptr);
}

// The idle tests read when the user last did anything: a key or a release
// counts as much as a press.
TEST_F(Root, EveryKindOfInputTellsTheUserIsThere) {
  open();
  window_->window.draw();
  // The clock moves 10 s before the input, so the stamp left by the input before is 10000 ms old.
  // Without that step the old stamp would still equal wall_ms(), and an input that noted nothing
  // would pass.
  const auto noted = [&](const std::function<void()>& input) {
    cx_.advance_clock(10s);
    input();
    cx_.run_until_parked();
    return cx_.app().read(root().parts().ambient).state().last_activity_ms == wall_ms();
  };
  EXPECT_TRUE(noted([&] { window_->window.simulate_keystrokes("x"); })) << "a key";
  // The release comes before the press and stands alone, so its stamp cannot have come from a
  // press.
  EXPECT_TRUE(noted([&] { window_->window.simulate_mouse_up({5, 5}); })) << "a release";
  EXPECT_TRUE(noted([&] { window_->window.simulate_mouse_down({5, 5}); })) << "a press";
}

// A project group's menu closed gives the focus to the root's own once the
// update is over, unless something took it meanwhile (a rename box, say).
TEST_F(Root, AProjectGroupsMenuGivesTheFocusToTheRootUnlessTakenMeanwhile) {
  open();
  ui::Window& w = window_->window.window();
  const ui::FocusHandle other = cx_.app().focus_handle();
  // The focus starts on a handle that is neither the root's nor a menu's, so a move shows. The
  // menu opens and closes within one update, and the check inside proves that the focus has not
  // moved yet; with take_focus a new handle then takes it in the same update, which the deferred
  // step has to respect.
  const auto close_group_menu = [&](bool take_focus) {
    w.focus(other);
    update([&](Velmoran& v, ui::Context<Velmoran>& c) {
      ASSERT_TRUE(v.shared().open_menu(shell::GroupMenu{"k"}, c));
      v.shared().close_menu(c);
      EXPECT_EQ(w.focused(), other.id()) << "not before the update is over";
      if (take_focus) w.focus(cx_.app().focus_handle());
    });
    cx_.run_until_parked();
    return w.focused();
  };
  EXPECT_EQ(close_group_menu(false), root().focus_handle().id());
  // The handle that took the focus is made inside the lambda and its id is not kept, so the result
  // is proved by elimination: the focus is neither the root's nor where it was before.
  const auto taken = close_group_menu(true);
  EXPECT_NE(taken, root().focus_handle().id());
  EXPECT_NE(taken, other.id());
}

TEST_F(Root, TheWindowsActivationGivesTheFocusBackOnlyWhenWhatHeldItIsGone) {
  open();
  ui::Window& w = window_->window.window();
  auto& platform = window_->window.platform_window();
  // Flips the activation from whatever it was, then lets the deferred work run. Two toggles give
  // one loss and one gain, in either order, and end in the starting state.
  const auto toggle = [&] {
    platform.set_active(!platform.is_active());
    cx_.run_until_parked();
  };
  // The test installs the observer itself and opens the new-thread pane in the same update. The
  // pane is given the window so that its composer can take the focus, which is the state the first
  // half of the test starts from.
  update([&](Velmoran& v, ui::Context<Velmoran>& c) {
    observe_window_refocus(w, c);
    c.app().update(v.parts().composer, [&](composer::ComposerPane& cp, composer::ComposerCx& cc) {
      cp.open_new_thread_pane(std::nullopt, &w, cc);
    });
  });
  cx_.run_until_parked();
  window_->window.draw();
  const auto composer = w.focused();
  ASSERT_TRUE(composer && !w.focus_path().empty());
  ASSERT_NE(*composer, root().focus_handle().id());
  // The composer is drawn: losing and gaining activation leave it the focus.
  toggle();
  toggle();
  EXPECT_EQ(w.focused(), composer);
  // What held the focus is drawn no more: the focus goes back to the root.
  const ui::FocusHandle gone = cx_.app().focus_handle();
  // No element is drawn for this handle, so after the next draw the focus points at something
  // absent from the frame. One toggle is enough here, as gaining and losing the activation both
  // count.
  w.focus(gone);
  window_->window.draw();
  toggle();
  EXPECT_EQ(w.focused(), root().focus_handle().id());
}

// The file names zed before alpha, so a sorted list would fail the check; "local" is not in the
// file and still comes first.
TEST_F(Root, HostsComeInTheFilesOrderAfterLocalAndShowTheirRootThreads) {
  open("[hosts]\nzed = \"ws://127.0.0.1:1/ws\"\nalpha = \"ws://127.0.0.1:1/ws\"\n");
  std::vector<std::string> names;
  for (const auto& h : root().shared().hosts) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"local", "zed", "alpha"}));
  // The sidebar lists root threads that are not archived, so the child of "t" and the archived one
  // arrive with the listing and must not be drawn. On alpha the thread comes from a ThreadCreated
  // reply alone, without a full listing.
  auto child = thread("c", "a child");
  child.parent_id = "t";
  auto archived = thread("old", "archived one");
  archived.archived = true;
  message("zed", ServerMessage::Threads{0, {thread("t", "z work"), child, archived}});
  message("alpha", ServerMessage::ThreadCreated{9, thread("n", "new one")});
  window_->window.draw();
  const std::string tree = window_->window.dump_access_tree();
  EXPECT_NE(tree.find("list item \"z work on zed\""), std::string::npos) << tree;
  EXPECT_NE(tree.find("list item \"new one on alpha\""), std::string::npos) << tree;
  EXPECT_EQ(tree.find("a child"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("archived one"), std::string::npos) << tree;
}

TEST_F(Root, AHostsFileThatCannotBeReadLeavesLocalAloneAndSaysWhyOnce) {
  // The table header is never closed, so the file does not parse. The toast is compared up to the
  // path; what follows is the parser's own wording and is left open.
  open("[hosts\n");
  ASSERT_EQ(root().shared().hosts.size(), 1u);
  ASSERT_EQ(root().shared().toasts.entries().size(), 1u);
  const std::string text = root().shared().toasts.entries().front().text;
  EXPECT_TRUE(text.starts_with("parse " + (dir_.path() / "hosts.toml").string() + ": ")) << text;
  window_->window.draw();
  EXPECT_NE(window_->window.dump_access_tree().find("alert"), std::string::npos) << window_->window.dump_access_tree();
}

TEST_F(Root, ALostHostRunsNothingAndStatusTextsFollowItsEvents) {
  open();
  auto running = thread("t", "runs");
  running.running_since = 5;
  message("local", ServerMessage::Threads{0, {running}});
  // The loss clears running_since, since nothing is known to run on a host out of reach.
  // Connecting then changes the state, but its text is dropped: the reason for the last loss stays
  // readable while the host is tried again.
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    v.handle_host_event(HostEvent{HostEvent::Status{"local", HostStatus::Disconnected, "gone"}}, c);
    v.handle_host_event(HostEvent{HostEvent::Status{"local", HostStatus::Connecting, "ignored"}}, c);
  });
  const HostEntry& local = root().shared().hosts.front();
  EXPECT_EQ(local.state, HostStatus::Connecting);
  EXPECT_EQ(local.status_text, "gone");
  EXPECT_FALSE(local.threads.find_thread_row("t")->running_since);
  // An empty service id in a Hello counts as no id and leaves service_id unset. Stored as it is,
  // it would look like the name of a service and be compared with the next one.
  message("local", ServerMessage::Hello{"box", "0.0.12", "", 2});
  EXPECT_FALSE(root().shared().hosts.front().service_id);
  message("local", ServerMessage::Hello{"box", "0.0.12", "s1", 2});
  EXPECT_EQ(root().shared().hosts.front().service_id, "s1");
}

// The desktop's own service that stopped is toasted once for each reason,
// and again after a connection held (it answered its first lists); a
// remote host's loss stays in its rows.
TEST_F(Root, TheLocalServiceStoppingIsToastedOnceAReason) {
  open("[hosts]\nfar = \"ws://127.0.0.1:1/ws\"\n");
  // One lost connection followed by the next attempt. The Connecting event in between matters: a
  // second loss with the same reason arrives as a new change of state, and still must not be
  // toasted again.
  const auto lost = [&](const std::string& host, std::optional<std::string> text) {
    update([&](Velmoran& v, ui::Context<Velmoran>& c) {
      v.handle_host_event(HostEvent{HostEvent::Status{host, HostStatus::Disconnected, text}}, c);
      v.handle_host_event(HostEvent{HostEvent::Status{host, HostStatus::Connecting, std::nullopt}}, c);
    });
  };
  // The text of each toast, with its count added when it was raised more than once: "a" raised
  // twice gives "a x2".
  const auto toasts = [&] {
    std::vector<std::string> out;
    for (const auto& t : root().shared().toasts.entries()) out.push_back(t.text + (t.count > 1 ? " x" + std::to_string(t.count) : ""));
    return out;
  };
  // Step by step: a loss without a text makes no toast; the data folder reason makes one and its
  // repeat none; the remote host makes none; "address in use" is a new reason and makes the
  // second. After Connected and a first listing the reasons start afresh, so the same text is
  // raised again and folds into its entry as x2.
  lost("local", std::nullopt);
  lost("local", "Its service stopped: the data folder is held by another service");
  lost("local", "Its service stopped: the data folder is held by another service");
  lost("far", "connection refused");
  lost("local", "Its service stopped: address in use");
  status("local", HostStatus::Connected);
  message("local", ServerMessage::Threads{0, {}});
  lost("local", "Its service stopped: address in use");
  EXPECT_EQ(toasts(), (std::vector<std::string>{"local: Its service stopped: the data folder is held by another service",
                                                "local: Its service stopped: address in use x2"}));
}

// An agent's warning names its host and leads to its thread, open or not.
TEST_F(Root, AnAgentsWarningIsAToastOfItsHostThatLeadsToItsThread) {
  open();
  message("local", ServerMessage::Event{"t", protocol::Event::Warning{"disk is nearly full"}});
  message("local", ServerMessage::Event{"u", protocol::Event::Warning{"disk is nearly full"}});
  const auto& toasts = root().shared().toasts.entries();
  // Both warnings have the same text, so they fold into one entry with a count of 2. Its link
  // follows the later one, thread "u", though neither thread is in the host's list.
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts.back().text, "local: disk is nearly full");
  EXPECT_EQ(toasts.back().link, (std::pair<std::string, std::string>{"local", "u"}));
  EXPECT_EQ(toasts.back().count, 2u);
}

TEST_F(Root, AFolderToOpenIsAddedOnceLocalConnectsAndDoneWhenItIsListed) {
  open();
  // Taken while local is still unconnected, so the folder is only remembered. The request goes out
  // with the Connected status, and the id it got then is what the answer is matched by.
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.take_launches("/work/App/", c); });
  ASSERT_TRUE(root().open_folder());
  EXPECT_FALSE(root().open_folder()->sent) << "local is not connected yet";
  status("local", HostStatus::Connected);
  ASSERT_TRUE(root().open_folder()->sent);
  const std::uint64_t id = *root().open_folder()->sent;
  status("local", HostStatus::Connected);
  EXPECT_EQ(root().open_folder()->sent, id) << "sent once";
  // The host names the folder its own way: the project it added ends the
  // request, and its new-thread form shows in front of the settings page.
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.open_settings(nullptr, c); });
  ASSERT_EQ(root().shared().modal, shell::Modal::Settings);
  // The project's path is "/work/app" while "/work/App/" was asked for. The request still ends,
  // because the reply carries its id; a comparison of the paths would leave it waiting.
  message("local", ServerMessage::ProjectAdded{id, protocol::Project{"p", "/work/app", std::nullopt, 1}});
  EXPECT_FALSE(root().open_folder());
  EXPECT_EQ(root().shared().hosts.front().projects.size(), 1u);
  EXPECT_FALSE(root().shared().modal);
  const auto* form = std::get_if<thread::pane::NewThread>(&root().pane());
  ASSERT_TRUE(form);
  EXPECT_EQ(form->target, (thread::ThreadTarget{"local", "p"}));

  // A folder the host lists already is done without a request.
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.take_launches("/work/app/", c); });
  // "/work/app/" matches the listed "/work/app" despite the slash at its end, so no request is
  // left open.
  EXPECT_FALSE(root().open_folder());
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.take_launches("/work/other", c); });
  EXPECT_TRUE(root().open_folder()->sent) << "local is connected";
  // This listing answers no request. The waiting folder ends because the listing contains it,
  // again with the slash at the end of one path and not of the other.
  message("local", ServerMessage::Projects{std::nullopt, {protocol::Project{"q", "/work/other/", std::nullopt, 1}}});
  EXPECT_FALSE(root().open_folder());
}

TEST_F(Root, AFailedFolderOrListingReachesWhoAskedAndAStaleListingNobody) {
  open();
  status("local", HostStatus::Connected);
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.take_launches("/work/gone", c); });
  ASSERT_TRUE(root().open_folder() && root().open_folder()->sent);
  // The error carries the id of the folder request, which is how it finds its way to that request
  // and becomes a toast naming the folder. The same kind of message with a listing's id goes to
  // the dialog below.
  message("local", ServerMessage::Error{*root().open_folder()->sent, "no such directory"});
  EXPECT_FALSE(root().open_folder());
  ASSERT_EQ(root().shared().toasts.entries().size(), 1u);
  EXPECT_EQ(root().shared().toasts.entries().back().text, "Can't open /work/gone: no such directory");

  const auto on_dialog = [&](auto f) { cx_.app().update(root().parts().add_project, f); };
  on_dialog([&](AddProjectPane& p, ui::Context<AddProjectPane>& c) {
    p.open_add_project(&window_->window.window(), c);
    p.set_project_path("/a/", nullptr, c);
  });
  // Each change of the path asks for a new listing and replaces the id in the dialog, so the ids
  // are copied out as numbers before the path changes again.
  const std::uint64_t stale = cx_.app().read(root().parts().add_project).dialog()->dirs_request;
  on_dialog([](AddProjectPane& p, ui::Context<AddProjectPane>& c) { p.set_project_path("/b/", nullptr, c); });
  const std::uint64_t current = cx_.app().read(root().parts().add_project).dialog()->dirs_request;
  ASSERT_NE(stale, current);
  // An error for the listing of "/a/" comes after the dialog has moved on to "/b/". Its id is no
  // longer the dialog's, so it has to leave the dialog pending; taken in, it would show a failure
  // for a path nobody looks at.
  message("local", ServerMessage::Error{stale, "no such directory"});
  EXPECT_TRUE(std::holds_alternative<dirs::Pending>(cx_.app().read(root().parts().add_project).dialog()->dirs)) << "the dialog waits on";
  // An older service does not know the request and answers with its parser's words. The dialog
  // recognises that and shows what the user can do instead of the raw text.
  message("local", ServerMessage::Error{current, "bad request: unknown variant `list_dirs`"});
  const auto* failed = std::get_if<dirs::Failed>(&cx_.app().read(root().parts().add_project).dialog()->dirs);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message, "This host's service can't list directories (too old). Type a full path.");
  EXPECT_EQ(root().shared().toasts.entries().size(), 1u) << "a failed listing never toasts";
}

// Puts two marks straight into the table: one for a thread the cache lists and one for a thread it
// has no row for.
class RootWithMarks : public Root {
  void prepare_cache() override {
    cache_->with([](services::DesktopCache& c) {
      ASSERT_TRUE(c.write_threads("local", {thread("t", "pinned one")}));
      ASSERT_TRUE(c.database().exec("INSERT INTO pinned VALUES ('local', 't'), ('local', 'gone')"));
    });
  }
};

TEST_F(RootWithMarks, MarksOfOlderDesktopsAreTakenWhenTheHostConnects) {
  open();
  EXPECT_EQ(root().shared().hosts.front().threads.rows().size(), 1u) << "from the cache at start";
  status("local", HostStatus::Connected);
  // Asked after the host connected, take_pinned finds nothing left. Both marks have been taken by
  // then, also the one whose thread is not in the cache.
  auto left = cache_->with([](services::DesktopCache& c) { return c.take_pinned("local"); });
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

// The root over layout and choices the test stores in kv before it opens.
class RootFromKv : public Root {
 protected:
  void prepare_cache() override {
    cache_->with([&](services::DesktopCache& c) {
      for (const auto& [key, value] : stored_) ASSERT_TRUE(c.kv_set(key, value));
    });
  }
  std::optional<std::string> kv(const std::string& key) {
    return cache_->with([&](services::DesktopCache& c) { return c.kv_get(key); });
  }
  // What each part restored from kv, in one line.
  std::string restored() {
    const auto& lists = cx_.app().read(root().parts().lists).state().links;
    const auto& models = composer().models();
    const auto& sidebar = cx_.app().read(root().parts().sidebar);
    const auto& panel = cx_.app().read(root().parts().side_panel);
    return fmt::format("pinned {} order {} model {} effort {} presets {} isolate {} sidebar {} log {} inbox {} "
                       "workpool {} panel {} pane {}",
                       lists::write_key_list(lists.pinned), lists::write_key_list(lists.order),
                       models.model().value_or("-"), models.effort().value_or("-"), models.presets().size(),
                       composer().form().isolate(), sidebar.width(), panel.width(),
                       sidebar.folds().inbox ? "folded" : "open", sidebar.folds().workpool ? "folded" : "open",
                       thread::panel_hidden_text(panel.hidden_section()),
                       std::holds_alternative<pane::Inbox>(root().pane()) ? "inbox" : "other");
  }
  // Whether the first-run pane shows is settled by start_setup, so it is called here before
  // shown() is read.
  bool first_run_shows() {
    cx_.app().update(root().parts().first_run,
                     [](onboarding::FirstRunPane& p, ui::Context<onboarding::FirstRunPane>& c) { p.start_setup(nullptr, c); });
    return cx_.app().read(root().parts().first_run).shown();
  }
  // Has to be filled before open(), which writes it to the database ahead of the root's
  // construction.
  std::vector<std::pair<std::string, std::string>> stored_;
};

TEST_F(RootFromKv, AnEmptyTableGivesEveryDefaultAndStoresTheGroupOrder) {
  open();
  EXPECT_EQ(restored(), "pinned [] order [] model - effort - presets 0 isolate false sidebar 240 log 400 inbox open "
                        "workpool folded panel  pane inbox");
  EXPECT_EQ(kv("group_order"), "[]");
  EXPECT_TRUE(first_run_shows()) << "not onboarded";
}

TEST_F(RootFromKv, StoredValuesAreReadStrictly) {
  // What is taken and what is not: the JSON lists may have blanks around them, and two blanks
  // between folded names do no harm. "true" does not switch isolate on, "abc" leaves the sidebar
  // at its default of 240, and "Log" with a capital hides no section. With no group order stored,
  // the pinned list stands in for it.
  stored_ = {{"onboarded", "0"},          {"pinned_projects", R"( ["a","b"] )"}, {"last_model", "m/x"},
             {"last_effort", "high"},     {"last_isolate", "true"},            {"sidebar_width", "abc"},
             {"log_width", "300"},        {"collapsed", "workpool  inbox"},    {"panel_hidden", "Log"},
             {"presets", R"([{"model":"m/x"}] )"}};
  open();
  EXPECT_EQ(restored(), "pinned [\"a\",\"b\"] order [\"a\",\"b\"] model m/x effort high presets 1 isolate false "
                        "sidebar 240 log 300 inbox folded workpool folded panel  pane inbox");
  EXPECT_EQ(kv("group_order"), "[\"a\",\"b\"]") << "the pinned projects' copy, stored at once";
  EXPECT_FALSE(first_run_shows()) << "\"onboarded\" counts by its presence";
}

// The toasts the window shows, top to bottom.
std::vector<std::string> alerts(const std::string& tree) {
  // Collects the quoted names in the order of the dump. The 7 is the length of the searched text,
  // the word alert, a space and a quote: found at 10, the name begins at 17 and runs to the next
  // quote. A toast with a quote in its text would be cut short there.
  std::vector<std::string> out;
  for (std::size_t at = tree.find("alert \""); at != std::string::npos; at = tree.find("alert \"", at + 1)) {
    const std::size_t begin = at + 7;
    out.push_back(tree.substr(begin, tree.find('"', begin) - begin));
  }
  return out;
}

class ToastView : public Root {
 protected:
  void push(const std::string& text) {
    update([&](Velmoran& v, ui::Context<Velmoran>& c) { v.shared().push_toast(text, std::nullopt, c); });
  }
  // Draws first, so it shows the state at the time of the call. A test that wants to know whether
  // the window redrew by itself has to read the dump without it.
  std::vector<std::string> shown() {
    window_->window.draw();
    return alerts(window_->window.dump_access_tree());
  }
};

TEST_F(ToastView, ThreeShowAtATimeForEightSecondsAndLeaveOnTheirOwn) {
  open();
  // The toasts come one second apart: A at 0 s, B at 1, C at 2 and D at 3. Three fit, so the
  // oldest, A, is held back, though its own time keeps running.
  for (const char* text : {"A", "B", "C", "D"}) {
    if (*text != 'A') cx_.advance_clock(1s);
    push(text);
  }
  EXPECT_EQ(shown(), (std::vector<std::string>{"B", "C", "D"}));
  // It is now 5 s. Closing C frees a place, and A, 5 s old and within its eight, takes it.
  cx_.advance_clock(2s);
  ASSERT_TRUE(window_->window.simulate_click("toast/C"));
  EXPECT_EQ(shown(), (std::vector<std::string>{"A", "B", "D"})) << "the fourth newest comes back";
  ASSERT_EQ(root().shared().toasts.entries().size(), 4u) << "a closed toast stays in the history";
  // B's own redraw, 8.05 s after it came, takes it off with nothing else happening.
  const auto frames = window_->window.window().frames_drawn();
  // The clock reaches 9.07 s. B is 8.07 s old, just past its redraw at 8.05, A ended earlier, and
  // D is 6.07 s old and stays. The dump is read without drawing, so the frame that dropped B must
  // be the window's own.
  cx_.advance_clock(4070ms);
  EXPECT_GT(window_->window.window().frames_drawn(), frames);
  EXPECT_EQ(alerts(window_->window.dump_access_tree()), std::vector<std::string>{"D"});
}

TEST_F(ToastView, ARepeatedToastCountsAndItsCopyButtonTakesItsText) {
  open();
  log::Capture logged;
  push("remote: the host dropped");
  push("remote: the host dropped");
  // Folding concerns the toast list alone: the second raise adds to the count and still writes a
  // line to the log.
  EXPECT_EQ(std::ranges::count(logged.messages(), "toast: remote: the host dropped"), 2) << "each raise is logged";
  window_->window.draw();
  const std::string tree = window_->window.dump_access_tree();
  EXPECT_EQ(alerts(tree), std::vector<std::string>{"remote: the host dropped"});
  EXPECT_NE(tree.find("label \"×2\""), std::string::npos) << tree;
  ASSERT_TRUE(window_->window.simulate_click("copy"));
  EXPECT_EQ(cx_.platform().read_from_clipboard(), "remote: the host dropped");
  EXPECT_EQ(*root().shared().copied, "toast-copy/remote: the host dropped");
  EXPECT_FALSE(root().shared().toasts.entries().back().dismissed) << "the copy goes no further than its button";
  // The copied mark goes after 1.2 s, and the copy name is then free for another button. The toast
  // itself is hardly older than that, so its card is still there for the click on remove.
  cx_.advance_clock(1200ms);
  EXPECT_FALSE(*root().shared().copied);
  ASSERT_TRUE(window_->window.simulate_click("remove"));
  EXPECT_TRUE(root().shared().toasts.entries().back().dismissed);
  EXPECT_TRUE(shown().empty());
}

TEST_F(ToastView, AThreadLinkOpensAThreadTheDesktopKnowsAndIsLeftOutOtherwise) {
  open();
  message("local", ServerMessage::Threads{0, {thread("t", "the work")}});
  // Draws right after the push, because the lookups and clicks that follow need the card in the
  // last frame. The id "thread" belongs to the row of a linked thread and is absent when the link
  // leads nowhere.
  const auto link_toast = [&](const std::string& text, const std::string& thread_id) {
    update([&](Velmoran& v, ui::Context<Velmoran>& c) { v.shared().push_toast(text, std::pair{"local", thread_id}, c); });
    window_->window.draw();
  };
  link_toast("local: about a thread that went", "gone");
  EXPECT_FALSE(window_->window.element_bounds("thread")) << "no link, and no empty row for it";
  link_toast("local: about the work", "t");
  EXPECT_NE(window_->window.dump_access_tree().find("the work"), std::string::npos);
  ASSERT_TRUE(window_->window.simulate_click("thread"));
  cx_.run_until_parked();
  ASSERT_TRUE(ThreadRoot::pane(root().pane()));
  EXPECT_EQ(ThreadRoot::pane(root().pane())->thread_id, "t");
  EXPECT_FALSE(root().shared().toasts.entries().back().dismissed) << "the card under the link is not closed";

  // From the history: the popover closes as the thread opens.
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.shared().push_toast("other", std::nullopt, c); });
  message("local", ServerMessage::Threads{0, {thread("t", "the work"), thread("u", "more work")}});
  link_toast("local: about more work", "u");
  // After 9 s the cards are gone, so the row clicked next can only be the history's. It holds
  // links to both "t" and "u", and the newest, "u", is the one that opens.
  cx_.advance_clock(9s);
  ASSERT_TRUE(window_->window.simulate_click("toast-history"));
  window_->window.draw();
  ASSERT_TRUE(window_->window.simulate_click("thread"));
  cx_.run_until_parked();
  EXPECT_EQ(ThreadRoot::pane(root().pane())->thread_id, "u");
  EXPECT_FALSE(root().shared().menus.open());
}

TEST_F(ToastView, TheHistoryOpensFromTheSidebarAndTheKeysCopyFromIt) {
  open();
  push("one");
  push("two");
  EXPECT_TRUE(root().shared().toast_unseen);
  cx_.advance_clock(9s);  // the cards are gone
  ASSERT_TRUE(window_->window.simulate_click("toast-history"));
  window_->window.draw();
  EXPECT_FALSE(root().shared().toast_unseen);
  const std::string tree = window_->window.dump_access_tree();
  const auto newest = tree.find("menu item \"two\""), oldest = tree.find("menu item \"one\"");
  ASSERT_NE(oldest, std::string::npos) << tree;
  EXPECT_LT(tree.find("menu item \"Clear all\""), newest);
  EXPECT_LT(newest, oldest) << "newest first";
  // A toast normally sets toast_unseen. While the history is open it is drawn there at once, so
  // the mark stays off.
  push("three");
  EXPECT_FALSE(root().shared().toast_unseen) << "seen while the history is open";
  window_->window.draw();
  // The entries are "Clear all", then the toasts from the newest on, so two steps down reach
  // "three". Enter copies its text and leaves the history open, which the removals below rely on.
  window_->window.simulate_keystrokes("down down enter");
  EXPECT_EQ(cx_.platform().read_from_clipboard(), "three");
  EXPECT_EQ(*root().shared().copied, "toast-history/three");
  // Removing its last toast closes the history.
  cx_.advance_clock(9s);
  // Each removal moves the rows, so the window is drawn anew before the next click. The third
  // takes the last toast, and an empty history has nothing to stay open for.
  for (int i = 0; i < 3; ++i) {
    window_->window.draw();
    ASSERT_TRUE(window_->window.simulate_click("remove")) << i;
  }
  EXPECT_TRUE(root().shared().toasts.empty());
  EXPECT_FALSE(root().shared().menus.open());
  // "Clear all" empties it at once.
  push("four");
  ASSERT_TRUE(window_->window.simulate_click("toast-history"));
  window_->window.draw();
  ASSERT_TRUE(window_->window.simulate_click("toast-clear"));
  EXPECT_TRUE(root().shared().toasts.empty());
  EXPECT_FALSE(root().shared().toast_unseen);
  EXPECT_FALSE(root().shared().menus.open());
}

TEST_F(Root, TheConfiguredThemeColoursTheWindowOrAToastSaysWhyNot) {
  std::filesystem::create_directories(dir_.path() / "theme");
  std::string ocean;
  // Writes a line for each key in kThemeKeys. Canvas alone gets a colour of its own, so the check
  // below can tell that this file is the one in force.
  for (const auto& key : widgets::kThemeKeys) ocean += std::string(key.name) + " = \"#" + (key.name == "canvas" ? "0a2540" : "102030") + "\"\n";
  std::ofstream(dir_.path() / "theme" / "ocean.toml") << ocean;
  services::Config settings;
  settings.theme = "ocean";
  open("", settings);
  EXPECT_EQ(widgets::current_theme().canvas, ui::Rgba::hex(0x0a2540));
  EXPECT_TRUE(root().shared().toasts.empty());
}

// A see-through canvas asks the window for a blurred backdrop, an opaque one
// for an opaque window; a theme that fails to load changes neither.
TEST_F(Root, TheCanvasAlphaPicksTheWindowBackground) {
  std::filesystem::create_directories(dir_.path() / "theme");
  // Eight digits carry an alpha after the colour: 80 is about half, so "glass" is see-through,
  // while the six digits of "ocean" are opaque. The two files are otherwise alike.
  for (const auto& [name, canvas] : {std::pair{"ocean", "0a2540"}, std::pair{"glass", "0a254080"}}) {
    std::string text;
    for (const auto& key : widgets::kThemeKeys) text += std::string(key.name) + " = \"#" + (key.name == "canvas" ? canvas : "102030") + "\"\n";
    std::ofstream(dir_.path() / "theme" / (std::string(name) + ".toml")) << text;
  }
  services::Config settings;
  settings.theme = "ocean";
  open("", settings);
  const ui::Window& w = window_->window.window();
  EXPECT_EQ(w.background_appearance(), ui::WindowBackgroundAppearance::Opaque);
  // The missing theme comes right after "glass" on purpose. Had the failed load fallen back to an
  // opaque window, it would show at that step; after "ocean" it would go unnoticed.
  const std::pair<std::string, ui::WindowBackgroundAppearance> steps[] = {
      {"glass", ui::WindowBackgroundAppearance::Blurred},
      {"missing", ui::WindowBackgroundAppearance::Blurred},
      {"ocean", ui::WindowBackgroundAppearance::Opaque},
  };
  for (const auto& [name, appearance] : steps) {
    update([&](Velmoran& v, ui::Context<Velmoran>& c) {
      c.app().update(v.parts().settings, [&](settings::SettingsPane& s, settings::SettingsCx& sc) { s.set_theme(s.shared(), name, sc); });
    });
    window_->window.draw();
    EXPECT_EQ(w.background_appearance(), appearance) << name;
  }
  EXPECT_EQ(root().shared().toasts.entries().size(), 1u) << "the missing theme is reported";
}

TEST_F(Root, AThemeThatIsNotThereLeavesTheOneInForceAndOneToast) {
  // The theme in force is read from outside the root and may have been set before this test, so
  // the comparison is with what was there and not with a built-in default.
  const widgets::Theme before = widgets::current_theme();
  services::Config settings;
  settings.theme = "ocean";
  open("", settings);
  ASSERT_EQ(root().shared().toasts.entries().size(), 1u);
  EXPECT_EQ(root().shared().toasts.entries().front().text,
            "no theme named `ocean` (built-in or in " + (dir_.path() / "theme").string() + ")");
  EXPECT_EQ(widgets::current_theme(), before);
}


// Ids and times follow from the sequence number: 4 gives the id "e4" and the time 4000. The text
// is the first block and the images follow in the order given, each named by its blob's digest.
// The parent decides which branch the entry hangs on, whatever its number.
protocol::Entry user_entry(std::uint64_t seq, std::optional<std::string> parent, std::string text,
                           std::vector<std::string> images = {}) {
  protocol::body::User user;
  user.content.push_back(protocol::Block::Text{std::move(text), {}});
  for (auto& blob : images) user.content.push_back(protocol::Block::Image{"image/png", std::move(blob)});
  return protocol::Entry{seq, "e" + std::to_string(seq), std::move(parent), static_cast<std::int64_t>(seq * 1000),
                         std::move(user)};
}

// Entries seq first..last, each the child of the one before.
std::vector<protocol::Entry> user_chain(std::uint64_t first, std::uint64_t last) {
  // 1 to 3 gives e1 without a parent, e2 under e1 and e3 under e2. A chain that starts later, at 4
  // say, names e3 as its parent without containing it.
  std::vector<protocol::Entry> out;
  for (std::uint64_t seq = first; seq <= last; ++seq) {
    out.push_back(user_entry(seq, seq > 1 ? std::optional("e" + std::to_string(seq - 1)) : std::nullopt,
                             "message " + std::to_string(seq)));
  }
  return out;
}

// A red picture encoded to real PNG bytes. Tests take the SHA-256 of these bytes as the blob's
// name and check the decoded size and shape, so made-up bytes would not do.
std::string png(int width, int height) {
  QImage image(width, height, QImage::Format_ARGB32);
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}


// "t" on local, cached with three messages.
class OpenThread : public Root {
 protected:
  // The silent port is a member, so it is set up before this body runs and is held as long as the
  // fixture. Its number replaces the base's port in time for open().
  OpenThread() { port_ = silent_.port; }
  SilentPort silent_;
  void prepare_cache() override {
    cache_->with([](services::DesktopCache& c) {
      ASSERT_TRUE(c.write_threads("local", {thread("t", "the thread")}));
      ASSERT_TRUE(c.write_transcript("local", "t", user_chain(1, 3)));
    });
  }
  // Opens by the same function as the application's own ways in, which reads the cached transcript
  // and, on a connected host, asks for the rest. Setting the pane directly would leave both out.
  void open_t() {
    update([](Velmoran& v, ui::Context<Velmoran>& c) { app::open_thread(v, "local", "t", c); });
  }
  // Thread "t" on a connected "local", running, and open.
  void open_running_thread() {
    // The order matters. The host is connected first, so opening the thread sends a request for
    // its transcript, and the thread is listed as running before it is opened, so the live run is
    // there from the first drawing.
    open();
    status("local", HostStatus::Connected);
    auto running = thread("t", "the thread");
    running.running_since = 1;
    message("local", ServerMessage::Threads{0, {running}});
    open_t();
  }
  // Call it only while a thread is open: the check records a failure but does not return, and the
  // next line reads through the pointer. The name does not hide the alias in pane::Inbox, since a
  // lookup before :: passes over functions.
  const ThreadPane& pane() {
    const ThreadPane* p = ThreadRoot::pane(root().pane());
    EXPECT_TRUE(p);
    return *p;
  }
  // Draws before it dumps. Some tests call it for the drawing alone, so that the bounds and clicks
  // after it meet the current state.
  std::string tree() {
    window_->window.draw();
    return window_->window.dump_access_tree();
  }
  void entry(protocol::Entry e) { message("local", ServerMessage::Entry{"t", std::move(e)}); }
  void event(protocol::Event e) { message("local", ServerMessage::Event{"t", std::move(e)}); }
  // The sequence numbers stored for "t", each followed by a blank, so entries 1 and 5 give "1 5 "
  // with a blank at the end.
  std::string cached_seqs() {
    auto read = cache_->with([](services::DesktopCache& c) { return c.read_transcript("local", "t"); });
    std::string out;
    for (const auto& e : read.value()) out += std::to_string(e.seq) + " ";
    return out;
  }
};

TEST_F(OpenThread, OpensFromTheCacheAndStoresItselfAsThePane) {
  open();
  open_t();
  ASSERT_TRUE(ThreadRoot::pane(root().pane()));
  EXPECT_EQ(pane().transcript.rows.size(), 3u);
  EXPECT_EQ(pane().transcript_list->item_count(), 4u) << "the rows and the tail row";
  EXPECT_TRUE(pane().transcript_list->is_following_end());
  const std::string shown = tree();
  EXPECT_NE(shown.find("heading \"the thread\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"message 3\""), std::string::npos) << shown;
  // The stored form of an open thread: its kind, host and thread id, a line each. The next start
  // finds the thread again from this value.
  EXPECT_EQ(cache_->with([](services::DesktopCache& c) { return c.kv_get("pane"); }), "thread\nlocal\nt");
}

// Whatever menu the opening closes, the keys go to the composer, not where
// that menu would give them back.
TEST_F(OpenThread, AnOpenedThreadGivesTheKeysToTheComposerWhateverMenuItClosed) {
  open();
  ui::Window& w = window_->window.window();
  const ui::FocusHandle elsewhere = cx_.app().focus_handle();
  const std::pair<const char*, shell::OpenMenu> menus[] = {
      {"a project group's menu", shell::GroupMenu{"k"}},
      {"a thread's menu", shell::ThreadMenu{"local", "t", 5, 5}},
      {"the base picker", shell::BaseMenu{}},
  };
  for (const auto& [what, menu] : menus) {
    // Goes back to the inbox in each round, so that opening the thread is a real change of pane
    // and not a repeat of the round before.
    update([](Velmoran& v, ui::Context<Velmoran>& c) { v.set_pane(pane::Inbox{}, c); });
    // The keys sit where the menu put them, its search, say.
    w.focus(elsewhere);
    // The menu opens and the thread replaces it within one update. The menu's closing wants to
    // give the focus back and the opening wants it for the composer, and the check after the
    // deferred work shows which one wins.
    update([&](Velmoran& v, ui::Context<Velmoran>& c) {
      ASSERT_TRUE(v.shared().open_menu(menu, c)) << what;
      app::open_thread(v, "local", "t", c);
    });
    cx_.run_until_parked();
    EXPECT_FALSE(root().shared().menus.open()) << what;
    EXPECT_TRUE(composer().focus_handle()->is_focused(w)) << what;
  }
}

TEST_F(OpenThread, TheThreadGoesOnWithTheModelItsSummaryNames) {
  open();
  status("local", HostStatus::Connected);
  // The model and effort sit in the thread's summary. Opening the thread carries them into the
  // composer, which had neither before.
  auto ran = thread("t", "the thread");
  ran.model = "claude-x";
  ran.effort = "low";
  message("local", ServerMessage::Threads{0, {ran, thread("u", "no model yet")}});
  open_t();
  EXPECT_EQ(composer().models().model(), "claude-x");
  EXPECT_EQ(composer().models().effort(), "low");
  // One without a model keeps what the composer had; neither is the new-thread form's to remember.
  update([](Velmoran& v, ui::Context<Velmoran>& c) { app::open_thread(v, "local", "u", c); });
  EXPECT_EQ(composer().models().model(), "claude-x");
  EXPECT_FALSE(cache_->with([](services::DesktopCache& c) { return c.kv_get("last_model"); }));
}

TEST_F(OpenThread, AnotherServiceAtTheHostsAddressClosesItsThreadAndSaysSo) {
  open();
  status("local", HostStatus::Connected);
  message("local", ServerMessage::Hello{"local", "0.0.12", "svc-a", 1});
  open_t();
  // The same service again, or one that names none, changes nothing.
  message("local", ServerMessage::Hello{"local", "0.0.12", "svc-a", 1});
  message("local", ServerMessage::Hello{"local", "0.0.12", "", 1});
  ASSERT_TRUE(ThreadRoot::pane(root().pane()));
  EXPECT_TRUE(root().shared().toasts.entries().empty());
  // Names svc-a once more after the Hello without an id, so that the next line is a change from a
  // known service to another. The open thread belonged to the first one, so the pane leaves it for
  // the inbox.
  message("local", ServerMessage::Hello{"local", "0.0.12", "svc-a", 1});
  message("local", ServerMessage::Hello{"local", "0.0.12", "svc-b", 1});
  EXPECT_FALSE(ThreadRoot::pane(root().pane()));
  EXPECT_TRUE(std::holds_alternative<pane::Inbox>(root().pane()));
  ASSERT_EQ(root().shared().toasts.entries().size(), 1u);
  EXPECT_EQ(root().shared().toasts.entries().back().text,
            "local: another service answers there now; the threads shown are its own");
}

TEST_F(OpenThread, TheStoredPaneOpensAtStartAndAThreadListRowOpensOnAClick) {
  cache_ = nullptr;
  open();
  EXPECT_FALSE(ThreadRoot::pane(root().pane()));
  ASSERT_TRUE(window_->window.simulate_click("row/local/t"));
  ASSERT_TRUE(ThreadRoot::pane(root().pane()));
  // The first root goes while cache_ stays open. The second one has no hosts answering it, so the
  // thread it opens with can come only from the pane the click stored.
  window_.reset();
  // A second window over the same cache comes back to the thread.
  auto setup = app::Setup{dir_.path(), dir_.path(), 1, std::nullopt, [] { return std::int64_t{0}; }};
  auto again = cx_.open_window<Velmoran>(
      [&](ui::Window&, ui::Context<Velmoran>& c) { return app_new(cache_, services::default_config(), setup, c); });
  ASSERT_TRUE(ThreadRoot::pane(cx_.app().read(again.root).pane()));
  EXPECT_EQ(ThreadRoot::pane(cx_.app().read(again.root).pane())->thread_id, "t");
}

TEST_F(OpenThread, EntriesExtendTheRowsAndAnEntryOffTheChainRebuildsThem) {
  open();
  open_t();
  tree();
  // Held across the whole test: the entries have to extend this list in place. The height of row 0
  // was measured by the draw above, and a rebuilt list would have lost it.
  ui::ListState& list = *pane().transcript_list;
  const float measured = list.item_height(0);
  // Ten thousand entries, each under the one before: with the three from the cache that makes
  // 10003 rows, and the tail row makes 10004 items.
  for (std::uint64_t seq = 4; seq <= 10003; ++seq) {
    entry(user_entry(seq, "e" + std::to_string(seq - 1), "message " + std::to_string(seq)));
  }
  EXPECT_EQ(pane().transcript.rows.size(), 10003u);
  EXPECT_EQ(list.item_count(), 10004u);
  EXPECT_EQ(list.item_height(0), measured) << "row 0 kept its measure: no rebuild";
  // The pane already holds sequence number 10003, so an entry with it is dropped, whatever its
  // text.
  entry(user_entry(10003, "e10002", "a duplicate seq"));
  EXPECT_EQ(pane().entries.size(), 10003u);

  // An edit hangs off the first entry: the rows are its branch alone.
  entry(user_entry(10004, "e1", "edited"));
  // The newest entry decides the branch: from e10004 the chain goes to e1 and ends. That leaves
  // two rows, and three items with the tail. The other entries are off this branch and lose their
  // rows.
  ASSERT_EQ(pane().transcript.rows.size(), 2u);
  EXPECT_EQ(std::get<row::UserMessage>(pane().transcript.rows[1]).text, "edited");
  EXPECT_EQ(list.item_count(), 3u);
}

// A reply the pane already holds is not added again, yet it still ends the
// streamed text it stood for.
TEST_F(OpenThread, ALateReplyIsDroppedButClearsTheStreamedText) {
  open();
  open_t();
  event(protocol::Event::Text{0, "streamed\n"});
  ASSERT_FALSE(pane().live.blocks.empty());
  const std::size_t rows = pane().transcript.rows.size();
  protocol::Assistant reply;
  reply.content.push_back(protocol::Block::Text{"late", {}});
  reply.stop = protocol::Stop::end;
  // Its number, 3, is taken by the cached e3, so neither the entries nor the rows grow, although
  // the id is a new one. The live text goes all the same, or the reply would stay on screen as
  // still being written.
  entry(protocol::Entry{3, "late", std::string("e2"), 3000, std::move(reply)});
  EXPECT_TRUE(pane().live.blocks.empty());
  EXPECT_EQ(pane().entries.size(), 3u);
  EXPECT_EQ(pane().transcript.rows.size(), rows);
}

TEST_F(OpenThread, LiveTextRedrawsOnlyTheTranscriptIslandsAndOnlyAtALineFeed) {
  open();
  open_t();
  int root_redraws = 0, island_redraws = 0;
  auto a = cx_.app().observe(window_->root, [&](const ui::Entity<Velmoran>&, ui::App&) { ++root_redraws; });
  auto b = cx_.app().observe(root().island(RegionKind::MainPane), [&](const ui::Entity<Island>&, ui::App&) {
    ++island_redraws;
  });
  // The text is kept though nothing is redrawn. The line feed in the next piece brings one redraw
  // of the island that shows both pieces, and none of the root.
  event(protocol::Event::Text{0, "no line feed"});
  EXPECT_EQ(root_redraws + island_redraws, 0);
  event(protocol::Event::Text{0, " and one\n"});
  EXPECT_EQ(root_redraws, 0);
  EXPECT_EQ(island_redraws, 1);
  EXPECT_EQ(pane().live.blocks.at(0).text, "no line feed and one\n");
  // Events of another thread do nothing.
  message("local", ServerMessage::Event{"other", protocol::Event::Text{0, "x\n"}});
  EXPECT_EQ(island_redraws, 1);
}

TEST_F(OpenThread, AShorterReplyTrimsTheCacheAndEntriesPushedMeanwhileStay) {
  open();
  status("local", HostStatus::Connected);
  open_t();
  // The request remembers the last number the pane held when it asked, here 3. That number later
  // separates what the reply may remove from what came after it.
  ASSERT_EQ(pane().request.state, TranscriptRequest::AskedHolding);
  EXPECT_EQ(pane().request.seq, 3u);
  const std::uint64_t asked = pane().request.id;
  // The host's log ends at seq 1; seq 5 arrived as a push after the request.
  entry(user_entry(5, "e3", "pushed"));
  // Stored by hand, so that the pane and the database both hold entry 5 when the reply arrives and
  // both can be checked.
  cache_->with([](services::DesktopCache& c) { ASSERT_TRUE(c.upsert_entry("local", "t", user_entry(5, "e3", "pushed"))); });
  // The host's log ends at 1. Entries 2 and 3 were held when the request went out and are missing
  // from the reply, so they go; 5 is above 3, which the reply cannot know about, and stays.
  message("local", ServerMessage::Thread{asked, "t", user_chain(1, 1)});
  EXPECT_EQ(cached_seqs(), "1 5 ");
  std::vector<std::uint64_t> seqs;
  for (const auto& e : pane().entries) seqs.push_back(e.seq);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 5}));
  EXPECT_EQ(pane().request.state, TranscriptRequest::NotAsked);

  // A reply that no longer matches the request merges without trimming.
  message("local", ServerMessage::Thread{asked, "t", {}});
  EXPECT_EQ(pane().entries.size(), 2u);
}

// Messages are set in the prose font, apart from the interface's own.
TEST_F(OpenThread, MessagesAreSetInTheProseFont) {
  open();
  // Set before the thread opens, so its messages are laid out in this font from the start.
  update([](Velmoran& v, ui::Context<Velmoran>&) { v.shared().settings.fonts.prose = "DejaVu Serif"; });
  open_t();
  (void)tree();
  std::set<std::string> families;
  // Reads the fonts from the painted glyph runs, so it sees the family the text was really drawn
  // in. That makes the test depend on DejaVu Serif being installed.
  for (const auto& command : window_->window.window().scene().commands) {
    if (const auto* glyphs = std::get_if<ui::PaintGlyphs>(&command)) {
      for (const auto& run : *glyphs->runs) families.insert(run.glyphs.rawFont().familyName().toStdString());
    }
  }
  EXPECT_TRUE(families.contains("DejaVu Serif")) << "the messages' font";
  EXPECT_TRUE(families.contains(root().shared().settings.fonts.ui)) << "the interface keeps its own";
}

// Opened before its host lists it: the pane stands in a title and draws the rest.
TEST_F(OpenThread, AThreadItsHostHasNoRowForIsUntitledAndStillHasItsTranscriptAndComposer) {
  open();
  // Neither the host's list nor the cache has anything under this id, so the pane has no summary
  // to take a title or a workspace from.
  update([](Velmoran& v, ui::Context<Velmoran>& c) { app::open_thread(v, "local", "unlisted", c); });
  const std::string shown = tree();
  EXPECT_NE(shown.find("Untitled"), std::string::npos) << shown;
  for (const char* id : {"transcript", "composer", "ruler"}) EXPECT_TRUE(window_->window.element_bounds(id)) << id;
  EXPECT_FALSE(window_->window.element_bounds("ws-recreate")) << "no removed-workspace banner";
}

TEST_F(OpenThread, ScrollingAwayShowsLatestThenNewOutputAndTheJumpFollowsAgain) {
  open();
  // Written before the thread opens, so the transcript is taller than the window and there is
  // something to scroll.
  for (std::uint64_t seq = 4; seq <= 60; ++seq) {
    cache_->with([&](services::DesktopCache& c) {
      ASSERT_TRUE(c.upsert_entry("local", "t", user_entry(seq, "e" + std::to_string(seq - 1), "message")));
    });
  }
  open_t();
  tree();
  window_->window.simulate_wheel("transcript", {0, 400});
  ASSERT_FALSE(pane().transcript_list->is_following_end());
  EXPECT_NE(tree().find("button \"Latest\""), std::string::npos);
  // The list is no longer following its end, so the new entry does not move the view. It sets
  // new_output instead, and the button changes its words until the jump clears the flag.
  entry(user_entry(61, "e60", "new"));
  EXPECT_TRUE(pane().new_output);
  EXPECT_NE(tree().find("button \"New output\""), std::string::npos);
  ASSERT_TRUE(window_->window.simulate_click("jump-latest"));
  EXPECT_TRUE(pane().transcript_list->is_following_end());
  const std::string after = tree();
  EXPECT_EQ(after.find("New output"), std::string::npos) << after;
  EXPECT_FALSE(pane().new_output);
}

// A copy takes every text from the selection's start to its end, rows
// scrolled out of view too: the first one's tail, the middle ones whole and
// the last one's head, a line each.
TEST_F(OpenThread, ACopyTakesTheSelectedRowsThoughTheyAreOutOfView) {
  open();
  for (std::uint64_t seq = 4; seq <= 60; ++seq) {
    cache_->with([&](services::DesktopCache& c) {
      ASSERT_TRUE(c.upsert_entry("local", "t", user_entry(seq, "e" + std::to_string(seq - 1), "row " + std::to_string(seq) + " text")));
    });
  }
  open_t();
  tree();
  std::string copied;
  update([&](Velmoran& v, ui::Context<Velmoran>& c) {
    input::SelectionState& state = *root_input_of(v).selection();
    // The list follows its end: the selected rows are not painted.
    EXPECT_FALSE(std::ranges::any_of(state.painted, [](const input::PaintedText& p) { return p.key.row < 10; }));
    // Rows count from 0, so row 4 is "row 5 text", and from offset 4 it gives "5 text". Row 6 is
    // "row 7 text", and its first 5 characters are "row 7". Row 5 between them is taken whole. The
    // anchor's two ends are the same point, so it adds no text of its own.
    state.anchor = {input::SelectPos{{input::kTranscriptIsland, 4, 0}, 4}, input::SelectPos{{input::kTranscriptIsland, 4, 0}, 4}};
    state.head = input::SelectPos{{input::kTranscriptIsland, 6, 0}, 5};
    copied = RootInput::selection_text(v, window_->window.window(), c);
  });
  EXPECT_EQ(copied, "5 text\nrow 6 text\nrow 7");
}

TEST_F(OpenThread, ImagesComeOncePerBlobAndOneThatCannotBeDrawnIsNotAskedAgainUntilReconnect) {
  const std::string picture = png(30, 10);
  const std::string good = digest::sha256_hex(picture), bad = digest::sha256_hex("not an image");
  open();
  status("local", HostStatus::Connected);
  open_t();
  entry(user_entry(4, "e3", "look", {good, bad}));
  // The pane reads the cache when the thread is opened again below, so the entry with the two
  // images has to be there as well.
  cache_->with([&](services::DesktopCache& c) { ASSERT_TRUE(c.upsert_entry("local", "t", pane().entries.back())); });
  // The blobs asked for on local and not yet settled, each mapped to the id of its request. There
  // is no map for a host without requests, which counts as 0.
  const auto in_flight = [&] {
    const auto* m = cx_.app().read(root().parts().thread).images().in_flight("local");
    return m ? m->size() : 0u;
  };
  EXPECT_EQ(in_flight(), 2u);
  EXPECT_NE(tree().find("image \"image loading\""), std::string::npos);
  // A reply is accepted for the request it answers, so the id is read from the map. It is read
  // anew for the second one, as the first reply has changed the map by then.
  message("local", ServerMessage::Blob{cx_.app().read(root().parts().thread).images().in_flight("local")->at(good), good, "image/png",
                                       text::base64_encode(picture)});
  message("local", ServerMessage::Blob{cx_.app().read(root().parts().thread).images().in_flight("local")->at(bad), bad, "image/png",
                                       text::base64_encode(std::string("not an image"))});
  EXPECT_EQ(in_flight(), 0u);
  ASSERT_TRUE(cx_.app().read(root().parts().thread).cached_image(good));
  EXPECT_EQ(cx_.app().read(root().parts().thread).cached_image(good)->size.width, 30);
  const std::string shown = tree();
  EXPECT_NE(shown.find("image \"image\""), std::string::npos) << shown;
  // The fourth row's tiles: a click on the drawn one shows it over the window;
  // the placeholder of the undrawable one does nothing.
  ASSERT_TRUE(window_->window.simulate_click("bubble-img/769"));
  EXPECT_FALSE(cx_.app().read(root().parts().thread).preview());
  // A tile's id is its row shifted by 8 bits with the image's place in the low ones: 3 << 8 is 768
  // for the first image, and 769 is the second, the one that could not be decoded.
  ASSERT_TRUE(window_->window.simulate_click("bubble-img/768"));
  ASSERT_TRUE(cx_.app().read(root().parts().thread).preview());
  EXPECT_EQ(cx_.app().read(root().parts().thread).preview(), cx_.app().read(root().parts().thread).cached_image(good)->image);
  EXPECT_NE(tree().find("image \"image preview\""), std::string::npos);
  // Moves the focus off the composer first. Otherwise it would still be there after the preview
  // closed, and the check would prove nothing.
  update([&](Velmoran& v, ui::Context<Velmoran>&) { v.focus_handle().focus(window_->window.window()); });
  ASSERT_TRUE(window_->window.simulate_click("preview"));
  EXPECT_FALSE(cx_.app().read(root().parts().thread).preview());
  EXPECT_TRUE(composer().focus_handle()->is_focused(window_->window.window()))
      << "closing the preview hands the keys back to the composer";

  // Opened again: the drawn image is there, the undrawable one not asked for.
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.set_pane(pane::Inbox{}, c); });
  open_t();
  EXPECT_EQ(in_flight(), 0u);
  // What was learnt about the undrawable blob lasts as long as the connection, so it is asked for
  // again. The good picture is kept in memory, which leaves one request and not two.
  status("local", HostStatus::Disconnected);
  status("local", HostStatus::Connected);
  open_t();
  EXPECT_EQ(in_flight(), 1u) << "the connection's memory went with it";
}

// A reply's pictures stand as placeholders until their blobs arrive; then a
// wide one takes the message's width and a tall one is held to 420 px of
// height, and a click shows either over the window.
TEST_F(OpenThread, AReplysPicturesWaitAsPlaceholdersThenKeepToTheirShape) {
  const std::string wide_png = png(2000, 200), tall_png = png(100, 1000);
  const std::string wide = digest::sha256_hex(wide_png), tall = digest::sha256_hex(tall_png);
  open();
  status("local", HostStatus::Connected);
  open_t();
  protocol::Assistant reply;
  reply.content.push_back(
      protocol::Block::Text{"Here:\n\n![wide](blob:" + wide + ")\n\n![tall](blob:" + tall + ")", {}});
  reply.model = "acme/m1";
  reply.stop = protocol::Stop::end;
  entry(protocol::Entry{4, "e4", std::string("e3"), 4000, std::move(reply)});
  tree();
  // The reply is the fourth row: its pictures count from 1 above its row.
  const std::string first = "md-img/" + std::to_string((3 << 8) | 1), second = "md-img/" + std::to_string((3 << 8) | 2);
  for (const auto& id : {first, second}) {
    const auto placeholder = window_->window.element_bounds(id);
    ASSERT_TRUE(placeholder) << id << "\n" << window_->window.dump_element_tree();
    // The placeholder has a fixed size, the same for both, as the shape of a picture is unknown
    // until its blob arrives.
    EXPECT_FLOAT_EQ(placeholder->size.width, 192) << id;
    EXPECT_FLOAT_EQ(placeholder->size.height, 128) << id;
  }
  const auto* asked = cx_.app().read(root().parts().thread).images().in_flight("local");
  ASSERT_TRUE(asked && asked->contains(wide) && asked->contains(tall));
  // Both ids are copied out before the first reply, which takes its own entry out of the map that
  // asked points to.
  const std::uint64_t wide_id = asked->at(wide), tall_id = asked->at(tall);
  message("local", ServerMessage::Blob{wide_id, wide, "image/png", text::base64_encode(wide_png)});
  message("local", ServerMessage::Blob{tall_id, tall, "image/png", text::base64_encode(tall_png)});
  tree();
  const auto shown_wide = window_->window.element_bounds(first);
  const auto shown_tall = window_->window.element_bounds(second);
  ASSERT_TRUE(shown_wide && shown_tall);
  // The wide picture is 2000 by 200, so whatever width it gets, its height is a tenth of it. The
  // tall one is 100 by 1000: held to 420 in height, it keeps its shape at 42 in width.
  EXPECT_GT(shown_wide->size.width, 192);
  EXPECT_LT(shown_wide->size.width, 2000) << "no wider than the message";
  EXPECT_NEAR(shown_wide->size.height, shown_wide->size.width / 10, 1);
  EXPECT_NEAR(shown_tall->size.height, 420, 1);
  EXPECT_NEAR(shown_tall->size.width, 42, 1);
  ASSERT_TRUE(window_->window.simulate_click(second));
  EXPECT_EQ(cx_.app().read(root().parts().thread).preview(), cx_.app().read(root().parts().thread).cached_image(tall)->image);
}

// A reply's code blocks copy their text as shown; each button keeps its
// check for 1.2 s from its own copy, and a later copy takes the check over.
TEST_F(OpenThread, ACodeBlocksCopyButtonChecksForItsOwnTimeAndALaterCopyTakesTheCheck) {
  open();
  open_t();
  protocol::Assistant reply;
  reply.content.push_back(protocol::Block::Text{"```\nfirst\n```\n\nthen\n\n```\nsecond  \n\n\n```", {}});
  reply.model = "acme/m1";
  reply.stop = protocol::Stop::end;
  entry(protocol::Entry{4, "e4", std::string("e3"), 4000, std::move(reply)});
  tree();
  // The reply is the fourth row; its blocks are its first and third selectable texts.
  const std::string a = "code-copy/Thread/3/0", b = "code-copy/Thread/3/2";
  ASSERT_TRUE(window_->window.element_bounds(a)) << window_->window.dump_element_tree();
  ASSERT_TRUE(window_->window.element_bounds(b)) << window_->window.dump_element_tree();
  const auto copied = [&](const std::string& id) { return root().shared().is_copied(id); };

  ASSERT_TRUE(window_->window.simulate_click(a));
  EXPECT_EQ(cx_.app().read_from_clipboard(), "first");
  EXPECT_TRUE(copied(a));
  EXPECT_NE(tree().find("button \"Copied\""), std::string::npos);
  cx_.advance_clock(500ms);
  ASSERT_TRUE(window_->window.simulate_click(b));
  EXPECT_EQ(cx_.app().read_from_clipboard(), "second") << "without the fence and the blanks after it";
  EXPECT_TRUE(copied(b));
  EXPECT_FALSE(copied(a)) << "the check moves at once";
  // 1.3 s after the first copy and 0.8 s after the second. The first timer has fired and found
  // another button's check in place, so it left it alone.
  cx_.advance_clock(800ms);
  EXPECT_TRUE(copied(b)) << "the first copy's timer leaves the second's check";
  cx_.advance_clock(500ms);
  EXPECT_FALSE(copied(b));
  EXPECT_EQ(tree().find("button \"Copied\""), std::string::npos);

  // Copied twice 1 s apart, the block's check goes with the first copy's timer.
  ASSERT_TRUE(window_->window.simulate_click(a));
  cx_.advance_clock(1000ms);
  ASSERT_TRUE(window_->window.simulate_click(a));
  // 1.2 s after the first of the two clicks. The id under the check is the same for both, so the
  // first timer takes it for its own and clears it 200 ms after the second click.
  cx_.advance_clock(200ms);
  EXPECT_FALSE(copied(a));
}

TEST_F(OpenThread, AToolResultsPictureIsFramedInTheStepLogAndOpensOverTheWindow) {
  const std::string picture = png(30, 10);
  const std::string blob = digest::sha256_hex(picture);
  open();
  status("local", HostStatus::Connected);
  open_t();
  // The call and its result share the id "c1", which ties the picture to the step of that call in
  // the log.
  protocol::Assistant call;
  call.content.push_back(protocol::Block::ToolCall{"c1", "read", boost::json::object{{"path", "red.png"}}});
  call.model = "acme/m1";
  call.stop = protocol::Stop::tool_use;
  entry(protocol::Entry{4, "e4", std::string("e3"), 4000, std::move(call)});
  entry(protocol::Entry{5, "e5", std::string("e4"), 5000,
                        protocol::ToolResult{"c1", "read",
                                             {protocol::Block::Text{"Read image file [image/png]", {}},
                                              protocol::Block::Image{"image/png", blob}}}});
  // The run is the fourth row; its one step opens to its result.
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    c.app().update(v.parts().thread_root, [&](thread::ThreadRoot& t, thread::ThreadCx& tc) { t.toggle_log_item(3, nullptr, tc); });
  });
  tree();
  ASSERT_TRUE(window_->window.simulate_click("step/300000"));
  tree();
  const auto* asked = cx_.app().read(root().parts().thread).images().in_flight("local");
  ASSERT_TRUE(asked && asked->contains(blob));
  message("local", ServerMessage::Blob{asked->at(blob), blob, "image/png", text::base64_encode(picture)});
  tree();
  // The step's number, 300000 for the first step of row 3, is shifted by 8 bits, and the picture's
  // place, 0, goes into the low ones.
  const std::string tile = "result-img/" + std::to_string((300000 << 8) | 0);
  const auto bounds = window_->window.element_bounds(tile);
  ASSERT_TRUE(bounds) << window_->window.window().dump_element_tree();
  // Finds the frame in the painted scene: a quad with exactly the tile's bounds and a top border
  // of 1. It gives the border's colour, or nothing when no such quad was painted.
  const auto frame = [&]() -> std::optional<ui::Rgba> {
    for (const auto& command : window_->window.window().scene().commands) {
      const auto* quad = std::get_if<ui::PaintQuad>(&command);
      if (quad && quad->bounds == *bounds && quad->border_widths.top == 1) return quad->border_color;
    }
    return std::nullopt;
  };
  const widgets::Theme theme = widgets::current_theme();
  EXPECT_EQ(frame(), theme.line);
  // The draw after the move is needed, since the scene still holds the colours of the frame before
  // it.
  window_->window.simulate_mouse_move(bounds->center());
  tree();
  EXPECT_EQ(frame(), theme.accent_line) << "the frame lights up under the pointer";
  ASSERT_TRUE(window_->window.simulate_click(tile));
  EXPECT_EQ(cx_.app().read(root().parts().thread).preview(), cx_.app().read(root().parts().thread).cached_image(blob)->image);
}

TEST_F(OpenThread, AUsersMessageIsMarkdownAndItsImageChipsOpenTheirPictures) {
  const std::string picture = png(30, 10);
  const std::string blob = digest::sha256_hex(picture);
  open();
  status("local", HostStatus::Connected);
  open_t();
  // The last line of the text defines the reference that the first one uses. It gives the chip its
  // target and must not show up as text.
  entry(user_entry(4, "e3", "[image-1] **look** at `this`\n\n[image-1]: /tmp/a.png", {blob}));
  const auto* asked = cx_.app().read(root().parts().thread).images().in_flight("local");
  ASSERT_TRUE(asked && asked->contains(blob));
  message("local", ServerMessage::Blob{asked->at(blob), blob, "image/png", text::base64_encode(picture)});
  tree();
  const ui::AccessTree& access = window_->window.window().access_tree();
  // The text as written, its reference block left out and its emphasis drawn.
  const auto label = access.find_by_role(ui::AccessRole::Label, "[image-1] look at this");
  ASSERT_TRUE(label) << tree();
  const ui::Bounds at = access.node(*label).bounds;
  // The chip opens its picture over the window.
  ASSERT_FALSE(cx_.app().read(root().parts().thread).preview());
  // The chip is part of the text, so it is clicked by position: the label starts with it, and 4 px
  // in from the left edge at half the height lies on it. The move comes first, so the press finds
  // the pointer already over the chip.
  const ui::Point chip{at.left() + 4, at.top() + at.size.height / 2};
  window_->window.simulate_mouse_move(chip);
  window_->window.simulate_mouse_down(chip);
  window_->window.simulate_mouse_up(chip);
  tree();
  EXPECT_EQ(cx_.app().read(root().parts().thread).preview(), cx_.app().read(root().parts().thread).cached_image(blob)->image);
}

// A user's message draws its hover bar over its text: where a first line
// runs under the bar, the bar's buttons look as they do over a short message.
TEST_F(OpenThread, AUsersMessageDrawsItsHoverBarOverItsText) {
  open();
  status("local", HostStatus::Connected);
  open_t();
  entry(user_entry(4, "e3", "a first line long enough to run under the bar at the bubble's top right corner and on"));
  tree();
  // The row's buttons, painted while the pointer is over its message; each
  // inside its rounded corners, where the text beside it does not reach.
  const auto buttons = [&](std::size_t row) {
    std::vector<QImage> out;
    const std::string n = std::to_string(row);
    const auto copy = window_->window.element_bounds("copy/" + n);
    if (!copy) return out;
    // Just outside the copy button's corner: still over the message, so the bar shows, but not
    // over a button, whose look under the pointer would spoil the comparison.
    window_->window.simulate_mouse_move({copy->left() - 4, copy->top() - 4});
    tree();
    const QImage shot = window_->window.render_to_image();
    for (const char* button : {"edit/", "fork/", "pin/", "copy/"}) {
      const auto box = window_->window.element_bounds(button + n);
      if (!box) return std::vector<QImage>{};
      // Cuts off the rounded corners, where the message behind shows through and may differ.
      // Rounding up keeps the cut inside the button at fractional sizes.
      const int inset = int(std::ceil(widgets::rem_px(0.375f)));
      out.push_back(shot.copy(QRect(int(box->left()) + inset, int(box->top()) + inset,
                                    int(box->size.width) - 2 * inset, int(box->size.height) - 2 * inset)));
    }
    return out;
  };
  // Row 2 is the cached "message 3", whose text is too short to reach the bar, and row 3 is the
  // long one. The buttons are compared pixel by pixel, so a single stroke of text over one of them
  // fails.
  const auto over_short = buttons(2), over_long = buttons(3);
  ASSERT_EQ(over_short.size(), 4u) << window_->window.dump_element_tree();
  ASSERT_EQ(over_long.size(), 4u) << window_->window.dump_element_tree();
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(over_long[i] == over_short[i]) << "text drawn over button " << i;
}

// A pinned message, the user's or the agent's, holds its text, then its pin
// stripe, then its hover bar: the bar is what lies on top.
TEST_F(OpenThread, APinnedMessagesStripeComesBeforeItsHoverBar) {
  open();
  status("local", HostStatus::Connected);
  auto pinned = thread("t", "the thread");
  pinned.pinned_entries = {"e3", "e4"};
  message("local", ServerMessage::Threads{0, {pinned}});
  open_t();
  protocol::Assistant reply;
  reply.content.push_back(protocol::Block::Text{"done", {}});
  reply.stop = protocol::Stop::end;
  entry(protocol::Entry{4, "e4", std::string("e3"), 4000, std::move(reply)});
  tree();
  const std::string dump = window_->window.dump_element_tree();
  for (const auto& [row, what] : {std::pair{2, "the user's message"}, std::pair{3, "the agent's reply"}}) {
    const std::string n = std::to_string(row);
    // The blanks around the ids keep the search exact: without the last one, row 3 would also
    // match a row 30. An element later in the dump is painted later and so lies on top.
    const auto stripe = dump.find(" #pin-stripe/" + n + " "), bar = dump.find(" #pin/" + n + " ");
    ASSERT_NE(stripe, std::string::npos) << what << "\n" << dump;
    ASSERT_NE(bar, std::string::npos) << what << "\n" << dump;
    EXPECT_LT(stripe, bar) << what;
  }
}

TEST_F(OpenThread, TheStepLogDrawsThinkingAndInterimTextAsMarkdown) {
  open();
  open_t();
  // The turn stops for a tool, so its thinking and its text belong to the run's steps and not to a
  // finished reply. That is what puts them in the step log opened below.
  protocol::Assistant call;
  call.content.push_back(protocol::Block::Thinking{"Check *both* files.", ""});
  call.content.push_back(protocol::Block::Text{"Reading **the config** first.", {}});
  call.content.push_back(protocol::Block::ToolCall{"c1", "read", boost::json::object{{"path", "a.toml"}}});
  call.model = "acme/m1";
  call.stop = protocol::Stop::tool_use;
  entry(protocol::Entry{4, "e4", std::string("e3"), 4000, std::move(call)});
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    c.app().update(v.parts().thread_root, [&](thread::ThreadRoot& t, thread::ThreadCx& tc) { t.toggle_log_item(3, nullptr, tc); });
  });
  const std::string shown = tree();
  EXPECT_NE(shown.find("\"Check both files.\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"Reading the config first.\""), std::string::npos) << shown;
  EXPECT_EQ(shown.find("**"), std::string::npos) << shown;
}

TEST_F(OpenThread, AQueuedSteerInTheStepLogCanBeTakenBackUntilTheHostDeliversIt) {
  open_running_thread();
  event(protocol::Event::Queue{{"turn left"}, {}, {"q1"}});
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    c.app().update(v.parts().thread_root, [&](thread::ThreadRoot& t, thread::ThreadCx& tc) { t.select_run(thread::kLiveRun, tc); });
  });
  const std::string shown = tree();
  EXPECT_NE(shown.find("\"queued\""), std::string::npos) << shown;
  // The live run's first step: its row's link names the run and the step.
  const auto key = static_cast<std::int64_t>(thread::kLiveRun * thread::kStepIdRow ^ 0);
  ASSERT_TRUE(window_->window.simulate_click("steer-cancel/" + std::to_string(key))) << shown;
  // The card goes at once. No event from the host comes in between, so this is the desktop's own
  // removal.
  EXPECT_TRUE(pane().live.queue.empty());
  const std::string after = tree();
  EXPECT_EQ(after.find("\"queued\""), std::string::npos) << after;
  EXPECT_EQ(after.find("turn left"), std::string::npos) << after;
}

// A queued follow-up's card offers edit, steer now and remove, in that order;
// a queued steer's has no steer now. Steering the follow-up turns its card
// into a steer card; removing a message takes its card away.
TEST_F(OpenThread, QueuedCardsOfferWhatTheirMessageAllows) {
  open_running_thread();
  // The event lists the steers, then the follow-ups, then one row of ids for both in that order:
  // "s1" belongs to "turn left" and "f1" to "then the docs".
  event(protocol::Event::Queue{{"turn left"}, {"then the docs"}, {"s1", "f1"}});
  tree();
  // The left edge of a button in the last frame. A missing one records a failure and gives -1, so
  // the comparison still runs instead of reading an empty value.
  const auto left = [&](const std::string& id) -> float {
    const auto bounds = window_->window.element_bounds(id);
    EXPECT_TRUE(bounds) << id << "\n" << tree();
    return bounds ? bounds->left() : -1;
  };
  EXPECT_LT(left("queued/f1/edit"), left("queued/f1/steer now"));
  EXPECT_LT(left("queued/f1/steer now"), left("queued/f1/remove"));
  EXPECT_LT(left("queued/s1/edit"), left("queued/s1/remove"));
  EXPECT_FALSE(window_->window.element_bounds("queued/s1/steer now"));
  EXPECT_NE(tree().find("\"follow-up\""), std::string::npos);

  ASSERT_TRUE(window_->window.simulate_click("queued/f1/steer now"));
  // Steering changes the message where it stands: the queue keeps two entries, and the second one
  // is now a steer. This happens before any answer from the host.
  ASSERT_EQ(pane().live.queue.size(), 2u);
  EXPECT_TRUE(pane().live.queue[1].steering);
  std::string shown = tree();
  EXPECT_EQ(shown.find("\"follow-up\""), std::string::npos) << shown;
  EXPECT_FALSE(window_->window.element_bounds("queued/f1/steer now"));
  EXPECT_TRUE(window_->window.element_bounds("queued/f1/remove")) << "now a steer card";

  ASSERT_TRUE(window_->window.simulate_click("queued/s1/remove"));
  ASSERT_EQ(pane().live.queue.size(), 1u);
  EXPECT_EQ(pane().live.queue[0].id, "f1");
  tree();
  EXPECT_FALSE(window_->window.element_bounds("queued/s1/remove"));
}

// A message sent while the thread runs, follow-up or steer, shows as one
// card: the desktop's own until the host's queue lists it, then the host's.
TEST_F(OpenThread, AQueuedMessageShowsOnceBeforeAndAfterTheHostQueuesIt) {
  open_running_thread();
  struct Case {
    const char* text;
    bool follow_up;
    protocol::Event::Queue listed;
    const char* id;
  };
  // Both cases run on the same thread, so the first message is still queued during the second. A
  // queue event lists everything that waits, which is why "q1" comes again behind the new steer.
  const Case cases[] = {
      {"then the docs", true, {{}, {"then the docs"}, {"q1"}}, "q1"},
      {"turn left", false, {{"turn left"}, {"then the docs"}, {"s1", "q1"}}, "s1"},
  };
  for (const auto& c : cases) {
    cx_.app().update(root().parts().composer, [&](composer::ComposerPane& composer, composer::ComposerCx& cc) {
      composer.choose_preset(composer::Preset{"acme/m1", std::nullopt}, nullptr, cc);
      (void)cc.app().update(*composer.input(), [&](input::TextInput& t, ui::Context<input::TextInput>& tc) {
        t.insert(c.text, nullptr, tc);
      });
      composer.sends().send_from_composer(composer, c.follow_up, nullptr, cc);
    });
    // Counts how often the text occurs in the tree. The texts occur in no cached message, so 2
    // would mean that the desktop's card and the host's stand side by side.
    const auto cards = [&] {
      const std::string shown = tree();
      std::size_t n = 0;
      for (auto at = shown.find(c.text); at != std::string::npos; at = shown.find(c.text, at + 1)) ++n;
      return n;
    };
    ASSERT_EQ(pane().pending.size(), 1u) << c.text;
    EXPECT_EQ(cards(), 1u) << c.text << "\n" << tree();
    event(c.listed);
    EXPECT_EQ(cards(), 1u) << c.text << "\n" << tree();
    // With the host's queue listing the message, the desktop's own copy has to go in the same
    // step. The entry in the live queue takes over, now under the host's id.
    EXPECT_TRUE(pane().pending.empty()) << c.text;
    EXPECT_TRUE(std::ranges::find(pane().live.queue, std::optional<std::string>(c.id), &thread::QueuedMessage::id) !=
                pane().live.queue.end())
        << c.text;
  }
}

TEST_F(OpenThread, ADeliveredMessageTakesOnlyItsOwnQueuedCardOffTheQueue) {
  open_running_thread();
  event(protocol::Event::Queue{{}, {"and again", "and again"}, {"q1", "q2"}});
  ASSERT_EQ(pane().live.queue.size(), 2u);
  // The entry's id is "e4" and matches neither queued id, so the text has to decide. It fits both,
  // and only the first in the queue goes; taking every match would hide a message that still
  // waits.
  entry(user_entry(4, "e3", "and again"));
  ASSERT_EQ(pane().live.queue.size(), 1u) << "the second of the same text still waits";
  EXPECT_EQ(pane().live.queue[0].id, "q2");
}

// The host answers a request ahead of the pushes it has not sent yet: the
// thread's log can bring a delivered follow-up before the queue events that
// listed it and then let it go. The message shows once, as its row.
TEST_F(OpenThread, AFollowUpDeliveredInTheThreadReplyShowsOnceWhateverItsQueueEventsSayAfter) {
  const auto copies = [&] {
    const std::string shown = tree();
    std::size_t n = 0;
    for (auto at = shown.find("then the docs"); at != std::string::npos; at = shown.find("then the docs", at + 1)) ++n;
    return n;
  };
  const auto delivered = [] {
    protocol::Entry e = user_entry(4, "e3", "then the docs");
    e.id = "q1";  // a queued message enters the log under its queued id
    return e;
  };
  open_running_thread();
  ASSERT_EQ(pane().request.state, TranscriptRequest::AskedHolding);
  std::vector<protocol::Entry> log = user_chain(1, 3);
  log.push_back(delivered());
  // The reply brings the message as entry "q1", before any queue event has named it. From here on
  // the pane has to know that this id was delivered.
  message("local", ServerMessage::Thread{pane().request.id, "t", std::move(log)});
  EXPECT_EQ(copies(), 1u) << tree();
  // The pushes the reply overtook: listed, delivered, no longer listed.
  event(protocol::Event::Queue{{}, {"then the docs"}, {"q1"}});
  EXPECT_EQ(copies(), 1u) << tree();
  // The same entry again, with the id and the number it had in the reply, so it must not add a
  // second row.
  entry(delivered());
  event(protocol::Event::Queue{{}, {}, {}});
  EXPECT_EQ(copies(), 1u) << tree();
  EXPECT_TRUE(pane().live.queue.empty());

  // A steer card goes with its delivery inside the run too, not only at the next queue event.
  event(protocol::Event::Queue{{"turn left"}, {}, {"s1"}});
  protocol::Assistant call;
  call.content.push_back(protocol::Block::ToolCall{"c1", "read", boost::json::object{{"path", "a"}}});
  call.model = "acme/m1";
  call.stop = protocol::Stop::tool_use;
  entry(protocol::Entry{5, "e5", std::string("q1"), 5000, std::move(call)});
  protocol::Entry steer = user_entry(6, "e5", "turn left");
  steer.id = "s1";
  // No queue event follows this entry, so the empty queue below is the work of the entry itself:
  // its id "s1" is that of the card.
  entry(std::move(steer));
  EXPECT_TRUE(pane().live.queue.empty());
}

TEST_F(OpenThread, ABlobTheHostRefusedIsAskedForOncePerConnection) {
  const std::string gone = digest::sha256_hex("never stored");
  open();
  status("local", HostStatus::Connected);
  open_t();
  entry(user_entry(4, "e3", "look", {gone}));
  cache_->with([&](services::DesktopCache& c) { ASSERT_TRUE(c.upsert_entry("local", "t", pane().entries.back())); });
  const std::uint64_t asked = cx_.app().read(root().parts().thread).images().in_flight("local")->at(gone);
  // The error carries the id of the blob's request, so it is settled there and does not become a
  // toast.
  message("local", ServerMessage::Error{asked, "no such blob"});
  EXPECT_TRUE(root().shared().toasts.entries().empty()) << "a refused picture is no toast";
  for (int again = 0; again < 2; ++again) {
    update([](Velmoran& v, ui::Context<Velmoran>& c) { v.set_pane(pane::Inbox{}, c); });
    open_t();
    // The map still holds the blob under its first id. That entry is what holds back another
    // request; a new connection drops it, and the next opening gets a new id.
    EXPECT_EQ(cx_.app().read(root().parts().thread).images().in_flight("local")->at(gone), asked) << "not asked again";
  }
  status("local", HostStatus::Disconnected);
  status("local", HostStatus::Connected);
  open_t();
  EXPECT_NE(cx_.app().read(root().parts().thread).images().in_flight("local")->at(gone), asked) << "a new connection asks again";
}

// The live run's header says what the thread's set-up or compaction is doing.
TEST_F(OpenThread, TheLiveRunSaysWhatSetUpOrCompactionIsDoing) {
  open_running_thread();
  auto running = thread("t", "the thread");
  running.running_since = 1;
  // Changes the one summary and lists it again, so each case replaces the state of the case
  // before, with its set-up step and compaction reset where the case gives none.
  const auto shown = [&](std::optional<protocol::SetupStep> setup, std::optional<std::int64_t> compacting) {
    running.setup = setup;
    running.compacting_since = compacting;
    message("local", ServerMessage::Threads{0, {running}});
    return tree();
  };
  struct Case {
    std::optional<protocol::SetupStep> setup;
    std::optional<std::int64_t> compacting;
    std::string_view says, not_says;
  };
  // The second case sets both, and the set-up step wins: its words show and the compaction's do
  // not. The last one clears both, which brings back the plain working time.
  for (const Case& c : {
           Case{protocol::SetupStep::workspace, std::nullopt, "Creating a workspace…", "Working for "},
           Case{protocol::SetupStep::nix_shell, 1, "Activating nix dev shell…", "Compacting"},
           Case{std::nullopt, 1, "Compacting context… · ", "Working for "},
           Case{std::nullopt, std::nullopt, "Working for ", "Compacting"},
       }) {
    const std::string t = shown(c.setup, c.compacting);
    EXPECT_NE(t.find(c.says), std::string::npos) << c.says << "\n" << t;
    EXPECT_EQ(t.find(c.not_says), std::string::npos) << c.not_says << "\n" << t;
  }
}

TEST_F(OpenThread, ALostHostEndsTheLiveTurnAndTheThreadIsAskedAgainOnReconnect) {
  open_running_thread();
  // A call still in progress, known from the event alone. No entry in the log stands for it yet,
  // so it lives in the live turn and is lost with it.
  event(protocol::Event::ToolCall{0, "c1", "bash", boost::json::object{{"command", "sleep 9"}}});
  EXPECT_NE(tree().find("Working for "), std::string::npos);
  EXPECT_NE(tree().find("1 tool call"), std::string::npos);
  const std::uint64_t first = pane().request.id;
  status("local", HostStatus::Disconnected);
  EXPECT_TRUE(pane().live.blocks.empty());
  EXPECT_EQ(tree().find("Working for "), std::string::npos);
  // The thread is not opened again here: the pane that shows it asks by itself once its host is
  // back. The larger id shows that this is a new request and not the one cut off by the loss.
  status("local", HostStatus::Connected);
  EXPECT_EQ(pane().request.state, TranscriptRequest::AskedHolding);
  EXPECT_GT(pane().request.id, first);
}

}  // namespace
}  // namespace velmoran::desktop::app
