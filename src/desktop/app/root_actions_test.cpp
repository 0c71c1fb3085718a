/*
 * Drives the desktop window's root model with simulated keys, clicks, pointer moves and clock
 * steps, and checks what follows in the model, the access tree, the painted scene and the cache.
 * The base fixture seeds a cache, registers the actions and key map, then opens one window over
 * them; derived fixtures add seed data before that set-up, or edit the loaded lists and write
 * transcripts after it. A test changes the model inside update() and draws before it looks at
 * bounds, focus or the tree, since those follow from the last frame. Stored choices and queued
 * changes are read back from the same shared cache that the window was given.
 */
#include "desktop/app/root_test_support.hpp"
#include "desktop/shell/ruler.hpp"
#include "desktop/app/sidebar_root.hpp"
#include "desktop/app/root_input.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <QColor>
#include <set>

#include "base/test_support.hpp"
#include "desktop/app/silent_port_test_support.hpp"
#include "desktop/input/key_bindings.hpp"
#include "desktop/lists/sidebar_pane.hpp"
#include "desktop/onboarding/first_run_pane.hpp"
#include "desktop/thread/open_thread.hpp"
#include "desktop/perf/perf.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/shell/toast_pane.hpp"
#include "ui/testing/test_app_context.hpp"
#include "ui/text/paint.hpp"

namespace velmoran::desktop::app {

using lists::ProjectLists;
using shell::HostEntry;
using shell::LinkMenuAt;
using shell::LinkTarget;
using thread::HiddenPanelSection;
using thread::LaidMark;
using thread::RulerState;
using thread::RulerTarget;
using thread::ThreadPane;
using thread::ThreadRoot;
namespace pane = thread::pane;

namespace {

using namespace std::chrono_literals;
using protocol::ServerMessage;
using services::HostEvent;

// Fills in just an id, a name, a parent and a folder; fixtures set on the result whatever else a
// case needs. Every thread built here has the folder "/srv", the same string that the group rename
// further down is begun with.
protocol::ThreadSummary thread(std::string id, std::string name, std::optional<std::string> parent = std::nullopt) {
  protocol::ThreadSummary t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.parent_id = std::move(parent);
  t.cwd = "/srv";
  return t;
}

// The root model with the window's real actions and key map, "local"
// cached with a thread "t" that spawned two sub-agents, and a lone thread.
class Keys : public ::testing::Test {
 protected:
  // The order matters: threads_ and kv_ are written before app_new gets the cache, and the actions
  // are registered before keys are bound to them. A derived fixture therefore fills threads_, kv_
  // or config_ first and calls this afterwards, and edits to the loaded model come after the call.
  void SetUp() override {
    auto opened = services::open_cache(dir_.path() / "desktop.db");
    // A failed open has to end the set-up here, because the next statement moves the value out of
    // opened.
    ASSERT_TRUE(opened) << opened.error().full();
    cache_ = std::make_shared<services::SharedCache>(std::move(*opened));
    cache_->with([&](services::DesktopCache& c) {
      ASSERT_TRUE(c.write_threads("local", threads_));
      for (const auto& [k, v] : kv_) ASSERT_TRUE(c.kv_set(k, v));
    });
    // Icons are served from here; the chevron and snooze tests look for their painted images in
    // the scene.
    cx_.app().set_asset_source(std::make_unique<widgets::IconAssets>());
    ASSERT_TRUE(input::register_actions(cx_.app().action_registry()));
    ASSERT_TRUE(input::bind_keys(cx_.app()));
    // Both paths are the fixture's temporary directory, and the port is the one silent_ holds for
    // as long as the fixture lives.
    app::Setup setup{dir_.path(), dir_.path(), silent_.port, std::nullopt};
    window_.emplace(cx_.open_window<Velmoran>([&](ui::Window&, ui::Context<Velmoran>& c) {
      return app_new(cache_, config_, setup, c);
    }));
  }
  // Runs f on the root model with its context. It does not draw, so a test that goes on to look at
  // bounds, focus or the tree calls draw() itself or a helper that does.
  template <class F>
  void update(F f) {
    cx_.app().update(window_->root, [&](Velmoran& v, ui::Context<Velmoran>& c) { f(v, c); });
  }
  // A read-only view, fetched anew on each call; changes go through update().
  const Velmoran& root() { return cx_.app().read(window_->root); }
  // Opens a cached thread of "local" and at once moves the focus to the root, so the next key acts
  // on the main view. Without that second step the thread's composer would take the keys and a
  // shortcut such as "[" would be typed as text.
  void open(const std::string& id) {
    update([&](Velmoran& v, ui::Context<Velmoran>& c) { app::open_thread(v, "local", id, c); });
    focus_root();
  }
  // The focus is set before the frame is drawn. A composer still waiting to take the keys finds
  // them taken by then and leaves them where they are.
  void focus_root() {
    update([&](Velmoran& v, ui::Context<Velmoran>&) { v.focus_handle().focus(window_->window.window()); });
    draw();
  }
  // Takes one or more keystrokes separated by spaces: "[ ]" is two keys, and "secondary--
  // secondary--" is the minus key twice with its modifier. The draw afterwards brings the layout
  // up to date before the test looks at it.
  void keys(std::string_view k) {
    window_->window.simulate_keystrokes(k);
    draw();
  }
  // A frame first, then the work that is waiting to run. Whatever that work changes is seen by the
  // next frame at the earliest, which is why some tests draw twice in a row.
  void draw() {
    window_->window.draw();
    cx_.run_until_parked();
  }
  // Goes through two entities: the root's composer part, then the text input that the composer
  // holds.
  std::string composer_text() { return cx_.app().read(*cx_.app().read(root().parts().composer).input()).text(); }
  // Draws before it dumps, so the text shows the model as it is now and not as it was at the last
  // frame.
  std::string tree() {
    draw();
    return window_->window.dump_access_tree();
  }
  // The optional tells a key never written from one written as empty. After the last hidden
  // section is shown again, "panel_hidden" is "" and not absent, while "pane" is absent on a fresh
  // start.
  std::optional<std::string> kv(const std::string& key) {
    return cache_->with([&](services::DesktopCache& c) { return c.kv_get(key); });
  }
  // All queued changes for "local" as one text, so a test can look for a change's name or a
  // thread's id without depending on the rest of its form.
  std::string outbox() {
    return services::serialize_change(cache_->with([](services::DesktopCache& c) { return c.read_outbox("local"); }));
  }

  // Derived fixtures append to this before Keys::SetUp writes it out. "t", "s1" and "s2" form a
  // family, which makes the side panel show by itself; "lone" has no relatives, so its panel stays
  // hidden until it is asked for.
  std::vector<protocol::ThreadSummary> threads_ = {thread("t", "the thread"), thread("s1", "first helper", "t"),
                                                   thread("s2", "second helper", "t"), thread("lone", "lone thread")};
  // Settings put in the cache before the window opens. Empty here, so the plain fixture behaves as
  // a first start with nothing remembered.
  std::vector<std::pair<std::string, std::string>> kv_;
  services::Config config_ = services::default_config();
  // Members are destroyed in reverse order of declaration: the window and its context go first,
  // then the fixture's hold on the cache, and the directory with the database after them. Moving
  // this below cache_ would turn that round.
  test_support::TempDir dir_;
  SilentPort silent_;
  std::shared_ptr<services::SharedCache> cache_;
  // The window's size. The panel drag counts on the width: an edge dropped at x = 700 leaves 1200
  // - 700 = 500 for the panel.
  ui::testing::TestAppContext cx_{{1200, 800}};
  // Empty until SetUp has the cache, the actions and the keys ready, since the root model is built
  // as the window opens.
  std::optional<ui::testing::TestAppContext::Opened<Velmoran>> window_;
};

// "[" and "]" are text wherever an input has the keys, an empty composer
// too (a message may begin with one); from the main view they fold panels.
TEST_F(Keys, BracketsTypeIntoAFocusedInputAndToggleRegionsFromTheMainView) {
  open("lone");
  EXPECT_FALSE(cx_.app().read(root().parts().sidebar).collapsed());
  keys("[");
  EXPECT_TRUE(cx_.app().read(root().parts().sidebar).collapsed()) << "from the main view";
  keys("i");
  EXPECT_EQ(composer_text(), "") << "i focuses the composer without typing";
  keys("[ ]");
  EXPECT_EQ(composer_text(), "[]") << "the first key of a message";
  // A key is either text or a shortcut, not both. Had "[" also acted on the sidebar it would be
  // expanded again here, and "]" would have brought up the side panel.
  EXPECT_TRUE(cx_.app().read(root().parts().sidebar).collapsed());
  EXPECT_FALSE(SidePanelRoot::visible(root(), cx_.app()));
  keys("i");
  EXPECT_EQ(composer_text(), "[]i") << "inside an input i is text";
}

// An opened thread is there to be written to: its composer takes the keys
// on the window's next update, unless something took them before it.
TEST_F(Keys, OpeningAThreadGivesTheKeysToItsComposer) {
  ui::Window& w = window_->window.window();
  // Not the fixture's open(), which focuses the root straight away and so takes the very keys
  // whose way to the composer is tested here.
  const auto open_only = [&](const std::string& id) {
    update([&](Velmoran& v, ui::Context<Velmoran>& c) { app::open_thread(v, "local", id, c); });
  };
  open_only("lone");
  draw();
  EXPECT_TRUE(cx_.app().read(root().parts().composer).focus_handle()->is_focused(w));
  window_->window.simulate_input("a");
  EXPECT_EQ(composer_text(), "a");
  open_only("t");
  focus_root();
  EXPECT_TRUE(root().focus_handle().is_focused(w)) << "a focus taken meanwhile stays";
}

// A folder handed over by a later launch opens as the new-thread form,
// with no window at hand: its composer still takes the keys.
TEST_F(Keys, AFolderFromALaunchGivesTheKeysToTheNewThreadsComposer) {
  ui::Window& w = window_->window.window();
  focus_root();
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    // The path handed over below is that of a project the host already lists.
    v.shared().find_host("local")->projects.push_back(protocol::Project{"p", "/work/app", std::nullopt, 1});
    v.take_launches("/work/app", c);
  });
  draw();
  ASSERT_TRUE(std::holds_alternative<pane::NewThread>(root().pane()));
  EXPECT_TRUE(cx_.app().read(root().parts().composer).focus_handle()->is_focused(w));
  window_->window.simulate_input("a");
  EXPECT_EQ(composer_text(), "a");
}

// Covers both ways the panel comes to be visible: "lone" needs the key, while "t" has a family and
// shows it unasked. For "lone", visible() and the panel's own open() are checked side by side, so
// the two cannot drift apart unnoticed.
TEST_F(Keys, CloseBracketShowsAndHidesTheSidePanelOfTheOpenThread) {
  open("lone");
  EXPECT_FALSE(SidePanelRoot::visible(root(), cx_.app())) << "a lone thread has nothing beside it";
  keys("]");
  EXPECT_TRUE(SidePanelRoot::visible(root(), cx_.app()));
  EXPECT_TRUE(SidePanelRoot::panel(root(), cx_.app()).open());
  // Passes when at least one of the two placeholder texts is in the tree: the combined condition
  // is true only if both searches come back empty.
  EXPECT_NE(tree().find("Tool calls and thinking show up here.") == std::string::npos &&
                tree().find("Sub-agents this thread spawns show up here.") == std::string::npos,
            true);
  keys("]");
  EXPECT_FALSE(SidePanelRoot::visible(root(), cx_.app()));
  EXPECT_FALSE(SidePanelRoot::panel(root(), cx_.app()).open());

  open("t");
  EXPECT_TRUE(SidePanelRoot::visible(root(), cx_.app())) << "a family shows by itself";
  const std::string shown = tree();
  for (const char* row : {"tree item \"the thread\"", "tree item \"first helper\"", "tree item \"second helper\""}) {
    EXPECT_NE(shown.find(row), std::string::npos) << row << "\n" << shown;
  }
  // The rows' element ids are made of a prefix, the host and the thread, so this is the row of
  // "s2" on "local".
  ASSERT_TRUE(window_->window.simulate_click("agent/local/s2"));
  draw();
  ASSERT_TRUE(ThreadRoot::pane(root().pane()));
  EXPECT_EQ(ThreadRoot::pane(root().pane())->thread_id, "s2");
  EXPECT_TRUE(SidePanelRoot::visible(root(), cx_.app())) << "the same family, another row marked";
}

// The stored value names the section that is hidden, not those that are shown: "lineage" while the
// sub-agents are hidden, "" when nothing is. As one section has to stay, the button of the last
// one shown changes nothing, and the first has to be brought back by its own button.
TEST_F(Keys, SectionButtonsHideOneSectionAtATimeAndTheChoiceIsStored) {
  open("t");
  ASSERT_TRUE(window_->window.simulate_click("panel-lineage"));
  draw();
  EXPECT_EQ(SidePanelRoot::panel(root(), cx_.app()).hidden_section(), HiddenPanelSection::Lineage);
  EXPECT_EQ(kv("panel_hidden"), "lineage");
  EXPECT_TRUE(SidePanelRoot::visible(root(), cx_.app())) << "a section button shows the panel for this thread";
  EXPECT_NE(tree().find("Tool calls and thinking show up here."), std::string::npos);
  ASSERT_TRUE(window_->window.simulate_click("panel-log"));
  draw();
  EXPECT_EQ(SidePanelRoot::panel(root(), cx_.app()).hidden_section(), HiddenPanelSection::Lineage) << "the only section shown stays";
  ASSERT_TRUE(window_->window.simulate_click("panel-lineage"));
  draw();
  EXPECT_EQ(SidePanelRoot::panel(root(), cx_.app()).hidden_section(), HiddenPanelSection::None);
  EXPECT_EQ(kv("panel_hidden"), "");
}

// The steps show a starting size of 13: one up gives 14, two down give 12. Twenty steps up from 12
// would reach 32 and are held at 24, and the reset gives 13 again whatever the size was. Both "="
// and "+" step up.
TEST_F(Keys, TextSizeStepsBetweenTenAndTwentyFourAndResets) {
  keys("secondary-=");
  EXPECT_EQ(root().shared().settings.fonts.size, 14);
  keys("secondary-- secondary--");
  EXPECT_EQ(root().shared().settings.fonts.size, 12);
  for (int i = 0; i < 20; ++i) keys("secondary-+");
  EXPECT_EQ(root().shared().settings.fonts.size, 24);
  keys("secondary-0");
  EXPECT_EQ(root().shared().settings.fonts.size, 13);
}

// The open modal's content is timed as a span of its own, at the top of
// the tree, and only while the overlay collects.
TEST_F(Keys, TheOverlayTimesTheOpenModalAsItsOwnSpan) {
  // Counts the keys with this name instead of just finding one. Two frames are drawn with the
  // overlay on and the count must still be 1, so a repeated frame has to reuse its key and not add
  // another.
  const auto modal_keys = [] {
    return std::ranges::count_if(perf::span_keys(), [](const perf::SpanKey& k) { return k.name == "modal"; });
  };
  // The modal is opened before the overlay, so the frames up to the first check contain a modal
  // that must leave no span behind.
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.open_settings(nullptr, c); });
  focus_root();
  draw();
  EXPECT_EQ(modal_keys(), 0) << "no overlay: nothing is timed";
  keys("secondary-shift-p");
  bool shown = false;
  // Makes sure the shortcut did turn the overlay on; otherwise a missing span below would point at
  // the wrong cause.
  update([&](Velmoran& v, ui::Context<Velmoran>&) { shown = root_input_of(v).perf().overlay_shown(); });
  ASSERT_TRUE(shown);
  draw();
  draw();
  const auto& spans = perf::span_keys();
  const auto modal = std::ranges::find(spans, std::string_view("modal"), &perf::SpanKey::name);
  ASSERT_NE(modal, spans.end());
  EXPECT_FALSE(modal->parent) << "not under another region's span";
  EXPECT_EQ(modal_keys(), 1);
}

// A change of a host's connection is timed as its messages are.
TEST_F(Keys, TheOverlayTimesAHostsStatusEventAsAHostMessage) {
  // The overlay has to be on for spans to be collected. Taking the totals once and dropping them
  // clears what came before, so the count at the end is that of the single event sent below.
  keys("secondary-shift-p");
  (void)perf::take_span_totals();
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    v.handle_host_event(HostEvent{HostEvent::Status{"local", services::HostStatus::Connecting, std::nullopt}}, c);
  });
  // Taken straight after the event, with no frame drawn in between.
  const auto taken = perf::take_span_totals();
  const auto& spans = perf::span_keys();
  const auto at = std::ranges::find_if(spans, [](const perf::SpanKey& k) { return !k.parent && k.name == "host message"; });
  ASSERT_NE(at, spans.end());
  // The totals carry no names: a span's place among the keys is also its index in the totals. The
  // place is therefore checked against their size before it is used.
  const auto index = static_cast<std::size_t>(at - spans.begin());
  ASSERT_LT(index, taken.size());
  EXPECT_EQ(taken[index].count, 1u);
}

// Layers are stacked up and Escape is pressed once for each: menu, modal, inline rename, dialog,
// page. Where one layer lies over another, the test checks that the lower one is still there after
// the press, so an Escape that closed two at once would fail at that step.
TEST_F(Keys, NewThreadOpensTheFormAndEscapeClosesOneThingAtATime) {
  open("lone");
  keys("secondary-n");
  EXPECT_TRUE(std::holds_alternative<pane::NewThread>(root().pane()));

  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.open_settings(nullptr, c); });
  keys("secondary-n");
  EXPECT_TRUE(std::holds_alternative<pane::NewThread>(root().pane())) << "not under a modal";
  // With the toast history open over the settings there are two layers at once, and the next
  // Escape may take the upper one alone.
  update([](Velmoran& v, ui::Context<Velmoran>& c) { shell::toggle_toast_history(v.shared(), c); });
  ASSERT_TRUE(root().shared().menus.open());
  keys("escape");
  EXPECT_FALSE(root().shared().menus.open());
  EXPECT_TRUE(root().shared().modal) << "the menu first";
  keys("escape");
  EXPECT_FALSE(root().shared().modal);

  // The lists are an entity of their own, so the rename is begun in a nested update with that
  // entity's context and not the root's.
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    c.app().update(v.parts().lists, [](ProjectLists& l, ui::Context<ProjectLists>& lc) {
      l.begin_thread_rename("local", "lone", nullptr, lc);
    });
  });
  ASSERT_TRUE(cx_.app().read(root().parts().lists).state().rename);
  keys("escape");
  EXPECT_FALSE(cx_.app().read(root().parts().lists).state().rename) << "the inline rename";

  // show_projects does more than switch the pane: with no projects on the host it also opens the
  // add-project dialog. The later tests call show_pane with the Projects pane instead, and there
  // one Escape is enough to leave the page.
  update([](Velmoran& v, ui::Context<Velmoran>& c) { show_projects(v, nullptr, c); });
  focus_root();
  ASSERT_TRUE(cx_.app().read(root().parts().add_project).dialog()) << "a host without projects offers to add one";
  keys("secondary-n");
  EXPECT_TRUE(std::holds_alternative<pane::Projects>(root().pane())) << "not under the add-project dialog";
  keys("escape");
  EXPECT_FALSE(cx_.app().read(root().parts().add_project).dialog()) << "the add-project dialog";
  EXPECT_TRUE(std::holds_alternative<pane::Projects>(root().pane()));
  keys("escape");
  EXPECT_FALSE(std::holds_alternative<pane::Projects>(root().pane())) << "the Projects page goes back";
}

// A project's link picker holds the keys in its search; Escape closes it
// and gives them back to the main view, not to the search it took away.
TEST_F(Keys, EscapeOnALinkPickerGivesTheKeysBackToTheMainView) {
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    HostEntry& local = *v.shared().find_host("local");
    local.projects = {protocol::Project{"p", "/srv/app", std::nullopt, 1}, protocol::Project{"q", "/srv/site", std::nullopt, 2}};
    v.show_pane(pane::Projects{}, nullptr, c);
  });
  focus_root();
  ui::Window& w = window_->window.window();
  // The first click brings up what holds the "link" row, so a frame has to be drawn before that
  // row can be clicked. The second click opens the picker, and its search takes the focus.
  ASSERT_TRUE(window_->window.simulate_click("pm/local/p"));
  draw();
  ASSERT_TRUE(window_->window.simulate_click("link"));
  draw();
  // The root had the focus before the picker opened. Unless the search is shown to hold it here,
  // the final check could pass without the focus ever having moved.
  ASSERT_TRUE(cx_.app().read(root().parts().lists).state().link_search_focus->is_focused(w));
  keys("escape");
  EXPECT_FALSE(root().shared().menus.open());
  EXPECT_TRUE(root().focus_handle().is_focused(w));
}

// With no page stored to return to, Escape on the Projects page falls back to the Inbox. That
// switch is stored, so "pane" goes from absent to "inbox", and the focus moves out of the composer
// to the root.
TEST_F(Keys, EscapeOnProjectsShowsTheInboxThroughTheOnePaneSwitch) {
  // A fresh start: nothing stored to go back to.
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.show_pane(pane::Projects{}, nullptr, c); });
  // Showing the Projects page has not written the key either, so Escape finds nothing to go back
  // to.
  ASSERT_FALSE(kv("pane"));
  // The keys sit in the composer's field when Escape comes.
  ui::Window& w = window_->window.window();
  cx_.app().read(root().parts().composer).focus(&w);
  draw();
  keys("escape");
  EXPECT_TRUE(std::holds_alternative<pane::Inbox>(root().pane()));
  EXPECT_EQ(kv("pane"), "inbox");
  EXPECT_TRUE(root().focus_handle().is_focused(w)) << "the window's main focus";
}

// While the Projects page shows, "pane" still holds the thread, and that stored value is the way
// back. The way leads through the Inbox, which stores itself, so the thread has to be stored once
// more on arrival; if it were not, the next start would open the Inbox.
TEST_F(Keys, EscapeOnProjectsGoesBackToTheThreadItWasOpenedFrom) {
  open("lone");
  const auto stored = kv("pane");
  ASSERT_TRUE(stored);
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.show_pane(pane::Projects{}, nullptr, c); });
  focus_root();
  ASSERT_TRUE(std::holds_alternative<pane::Projects>(root().pane()));
  EXPECT_EQ(kv("pane"), stored) << "the Projects page is not stored";
  keys("escape");
  ASSERT_TRUE(ThreadRoot::pane(root().pane())) << "not the Inbox it passes through";
  EXPECT_EQ(ThreadRoot::pane(root().pane())->thread_id, "lone");
  EXPECT_EQ(kv("pane"), stored) << "stored again over the Inbox";
}

// The helper begins a rename and switches the pane within one update, then returns whatever rename
// is left. A thread's rename must survive with the very same target, while that of a project group
// must be gone, which leaves the optional empty.
TEST_F(Keys, SwitchingPanesEndsAProjectsRenameAndKeepsAThreadsRename) {
  const auto rename_after_switch = [&](auto begin) {
    update([&](Velmoran& v, ui::Context<Velmoran>& c) {
      c.app().update(v.parts().lists, [&](ProjectLists& l, ui::Context<ProjectLists>& lc) { begin(l, lc); });
      v.set_pane(pane::Workpool{}, c);
    });
    return cx_.app().read(root().parts().lists).state().rename;
  };
  EXPECT_EQ(rename_after_switch([](ProjectLists& l, ui::Context<ProjectLists>& lc) {
              l.begin_thread_rename("local", "lone", nullptr, lc);
            }),
            lists::RenameTarget(lists::rename::Thread{"local", "lone"}));
  EXPECT_FALSE(rename_after_switch([](ProjectLists& l, ui::Context<ProjectLists>& lc) {
    l.begin_group_rename("/srv", nullptr, lc);
  }));
}

// The dialog is state of the add_project part and not of the pane, so replacing the pane does not
// by itself take it away; the switch has to close it as well.
TEST_F(Keys, SwitchingPanesClosesTheAddProjectDialog) {
  update([](Velmoran& v, ui::Context<Velmoran>& c) { show_projects(v, nullptr, c); });
  ASSERT_TRUE(cx_.app().read(root().parts().add_project).dialog()) << "a host without projects offers to add one";
  // A host's message or a launch opens a thread under the dialog.
  open("lone");
  EXPECT_TRUE(ThreadRoot::pane(root().pane()));
  EXPECT_FALSE(cx_.app().read(root().parts().add_project).dialog());
}

// A sub-agent's header leads to its parent and to its project's page; each
// crumb opens what it showed when drawn, a project gone since included.
TEST_F(Keys, TheCrumbsOpenTheParentThreadAndTheProjectPageAsDrawn) {
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    HostEntry& local = *v.shared().find_host("local");
    // The crumb's label is the last part of the project's path, "app". The threads are tied to the
    // project by its id in the next step, and without that the header would have no project to
    // lead to.
    local.projects.push_back(protocol::Project{"p", "/srv/app", std::nullopt, 1});
    for (auto& t : local.threads.edit()) t.project_id = "p";
    // The host's list was edited directly, so the change has to be announced for the views to
    // follow it.
    c.notify();
  });
  open("s1");
  const std::string header = tree();
  EXPECT_NE(header.find("link \"the thread\""), std::string::npos) << header;
  EXPECT_NE(header.find("link \"app\""), std::string::npos) << header;
  ASSERT_TRUE(window_->window.simulate_click("crumb-parent"));
  draw();
  ASSERT_TRUE(ThreadRoot::pane(root().pane()));
  EXPECT_EQ(ThreadRoot::pane(root().pane())->thread_id, "t");

  open("s1");
  draw();
  // The project goes after the header was drawn, with no notify and no frame before the click. The
  // crumb still has the key it was drawn with, so the click opens that project's page, which then
  // says that the project is gone.
  update([](Velmoran& v, ui::Context<Velmoran>&) { v.shared().find_host("local")->projects.clear(); });
  ASSERT_TRUE(window_->window.simulate_click("crumb-project"));
  const auto* shown = std::get_if<pane::Project>(&root().pane());
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->key.empty());
  EXPECT_NE(tree().find("This project is gone"), std::string::npos);
}

// The first run's screens end by their own controls: Escape there leaves
// even a selection as it is.
TEST_F(Keys, EscapeOnTheFirstRunKeepsASelection) {
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    c.app().update(v.parts().first_run, [](onboarding::FirstRunPane& p, auto&) { p.show(); });
    // The selection is made by hand. Its two ends share one place and differ only in the last
    // number, 0 and 4, so it is not an empty one.
    const input::SelectPos from{{input::kTranscriptIsland, 0, 0}, 0}, to{{input::kTranscriptIsland, 0, 0}, 4};
    root_input_of(v).selection()->anchor = std::pair{from, from};
    root_input_of(v).selection()->head = to;
  });
  focus_root();
  keys("escape");
  bool selected = false;
  update([&](Velmoran& v, ui::Context<Velmoran>&) { selected = root_input_of(v).selection()->anchor.has_value(); });
  EXPECT_TRUE(selected);
  EXPECT_TRUE(cx_.app().read(root().parts().first_run).shown());
}

TEST_F(Keys, QuitGoesThroughTheApplicationsQuit) {
  int quits = 0;
  // The subscription is kept in a variable so that the callback is still registered when the key
  // arrives. The count must be exactly 1: the key goes through the application's quit, and does so
  // once.
  auto watched = cx_.app().on_quit([&](ui::App&) { ++quits; });
  keys("secondary-q");
  EXPECT_EQ(quits, 1);
}

// Being registered does not make an action buildable by name. The first three need data from the
// code that sends them and answer with an error that carries their name; an action without data is
// built and ignores the JSON object it is handed.
TEST_F(Keys, DataCarryingActionsCannotBeBuiltFromJson) {
  const auto& registry = cx_.app().action_registry();
  for (std::string_view name : {"velmoran::OpenAppLink", "velmoran::LinkMenu", "input::Move"}) {
    auto built = registry.build(name, boost::json::value(nullptr));
    ASSERT_FALSE(built) << name;
    EXPECT_EQ(built.error().message, std::string(name) + " cannot be built from JSON");
  }
  auto unit = registry.build("velmoran::ToggleLog", boost::json::parse(R"({"any": 1})"));
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->name(), "velmoran::ToggleLog");
}

// What the link asks for and says is the thread's own (thread_root_test.cpp).
TEST_F(Keys, AnAppLinkToAKnownThreadOpensIt) {
  update([&](Velmoran& v, ui::Context<Velmoran>& c) {
    c.app().update(v.parts().thread_root,
                   [&](thread::ThreadRoot& t, thread::ThreadCx& tc) { t.open_app_link("velmoran://thread/s1", tc); });
  });
  ASSERT_TRUE(ThreadRoot::pane(root().pane()));
  EXPECT_EQ(ThreadRoot::pane(root().pane())->thread_id, "s1");
}

TEST_F(Keys, ARightPressOnASubAgentsLinkOpensItsLinkMenuAtThePointerInPlaceOfAnyMenu) {
  // The transcript has to be in the cache before open() loads the thread. Its second entry is a
  // notice about the sub-agent "s1", and that notice is drawn as the link that the test presses.
  protocol::body::User user;
  user.content.push_back(protocol::Block::Text{"get help", {}});
  std::vector<protocol::Entry> entries{
      {1, "e1", std::nullopt, 1000, std::move(user)},
      {2, "e2", std::string("e1"), 2000, protocol::Notice{protocol::notice::Child{"done", "s1", "first helper"}}}};
  cache_->with([&](services::DesktopCache& c) { ASSERT_TRUE(c.write_transcript("local", "t", entries)); });
  open("t");
  // Whatever menu is open gives way to the link's.
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    ASSERT_TRUE(v.shared().open_menu(shell::ThreadMenu{"local", "lone", 5, 5}, c));
  });
  draw();
  // Kept from before the press, because the menu has to open where the pointer was, and a
  // simulated click lands in the middle of its element.
  const auto link = window_->window.element_bounds("child/1");
  ASSERT_TRUE(link) << tree();
  ASSERT_TRUE(window_->window.simulate_click("child/1", ui::MouseButton::Right));
  draw();
  ASSERT_TRUE(root().shared().menus.open());
  const auto* menu = std::get_if<LinkMenuAt>(&*root().shared().menus.open());
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->target, (LinkTarget{LinkTarget::Kind::Thread, "s1"}));
  EXPECT_EQ((ui::Point{menu->x, menu->y}), link->center());
  EXPECT_NE(tree().find("Copy thread link"), std::string::npos);
  EXPECT_EQ(ThreadRoot::pane(root().pane())->thread_id, "t") << "the right press opens no thread";
  // Picking a row copies its text alone, closes the menu and says so.
  ASSERT_TRUE(window_->window.simulate_click("copy-thread-id"));
  draw();
  EXPECT_EQ(cx_.app().read_from_clipboard(), "s1");
  EXPECT_FALSE(root().shared().menus.open());
  ASSERT_FALSE(root().shared().toasts.entries().empty());
  EXPECT_EQ(root().shared().toasts.entries().back().text, "Thread ID copied");
}

// The sidebar begins at the window's left edge, so the pointer's x is the width asked for: 100 is
// held at 180, and 260.4 is stored as 260. The width follows each move, but the cache is written
// at the release alone, which spares a write per move.
TEST_F(Keys, ADividerDragStoresItsRoundedWidthOnceAtMouseUp) {
  open("lone");
  auto handle = window_->window.element_bounds("sidebar-resize");
  ASSERT_TRUE(handle);
  const ui::Point from{handle->left() + 3, handle->top() + 100};
  window_->window.simulate_mouse_down(from);
  window_->window.simulate_mouse_move({100, from.y}, ui::MouseButton::Left);
  EXPECT_EQ(cx_.app().read(root().parts().sidebar).width(), 180) << "never below 180";
  window_->window.simulate_mouse_move({260.4f, from.y}, ui::MouseButton::Left);
  EXPECT_FALSE(kv("sidebar_width")) << "nothing is written while dragging";
  window_->window.simulate_mouse_up({260.4f, from.y});
  EXPECT_EQ(kv("sidebar_width"), "260");
  // A second release at 300, with no press before it. If a release alone were enough to store,
  // "300" would replace the value here.
  window_->window.simulate_mouse_up({300, from.y});
  EXPECT_EQ(kv("sidebar_width"), "260") << "a release without a drag writes nothing";

  keys("]");
  draw();
  // The panel lies against the right edge, so its width is the window's 1200 less the pointer's x.
  // At 1100 that is 100, which is held at 280; at 700 it is 500, stored under "log_width".
  auto edge = window_->window.element_bounds("panel-resize");
  ASSERT_TRUE(edge);
  window_->window.simulate_mouse_down({edge->left() + 3, edge->top() + 20});
  window_->window.simulate_mouse_move({1100, edge->top() + 20}, ui::MouseButton::Left);
  EXPECT_EQ(SidePanelRoot::panel(root(), cx_.app()).width(), 280) << "never below 280";
  window_->window.simulate_mouse_move({700, edge->top() + 20}, ui::MouseButton::Left);
  window_->window.simulate_mouse_up({700, edge->top() + 20});
  EXPECT_EQ(kv("log_width"), "500");
}

// The pointer is in window pixels, the width in unscaled ones; a selection
// drag under way keeps the pointer's moves for itself.
TEST_F(Keys, TheSidebarFollowsThePointerOverTheUiScaleUnlessASelectionDrags) {
  // The UI scale is global, so a guard sets it back to 1 when the test ends, also when a failed
  // ASSERT returns early. Other tests compare sizes that hold at scale 1 only.
  struct Scale {
    Scale() { widgets::set_ui_scale(1.25f); }
    ~Scale() { widgets::set_ui_scale(1); }
  } scale;
  open("lone");
  const auto handle = window_->window.element_bounds("sidebar-resize");
  ASSERT_TRUE(handle);
  const float y = handle->top() + 100;
  window_->window.simulate_mouse_down({handle->left() + 3, y});
  window_->window.simulate_mouse_move({100, y}, ui::MouseButton::Left);
  EXPECT_EQ(cx_.app().read(root().parts().sidebar).width(), 180) << "100 / 1.25 is below the least width";
  // 300 window pixels are 300 / 1.25 = 240 unscaled ones. That is above the least width, so it is
  // taken as it is, and the unscaled number is what gets stored.
  window_->window.simulate_mouse_move({300, y}, ui::MouseButton::Left);
  EXPECT_EQ(cx_.app().read(root().parts().sidebar).width(), 240);
  window_->window.simulate_mouse_up({300, y});
  EXPECT_EQ(kv("sidebar_width"), "240");

  update([](Velmoran& v, ui::Context<Velmoran>&) {
    // Both drags are marked as under way by hand, to see which of them gets the move. If it were
    // the divider's, 500 / 1.25 = 400 would be asked for and the width would leave 240.
    root_input_of(v).start_resize(RootInput::DividerDrag::Sidebar);
    root_input_of(v).selection()->dragging = true;
  });
  window_->window.simulate_mouse_move({500, y}, ui::MouseButton::Left);
  EXPECT_EQ(cx_.app().read(root().parts().sidebar).width(), 240) << "the selection's drag, not the divider's";
  window_->window.simulate_mouse_up({500, y});
  bool dragging = true;
  update([&](Velmoran& v, ui::Context<Velmoran>&) { dragging = root_input_of(v).selection()->dragging; });
  EXPECT_FALSE(dragging) << "the release ends the selection's drag";
  EXPECT_EQ(kv("sidebar_width"), "240");
}

// Bounds are in window pixels while the handle's 6 and the top bar's 40 are unscaled. At 1.2 the
// handle has to be 7.2 wide and begin at 48. The scale takes effect in the next frame, hence the
// draw for each round.
TEST_F(Keys, ThePanelHandleGrowsWithTheUiScale) {
  open("lone");
  keys("]");
  ASSERT_TRUE(SidePanelRoot::visible(root(), cx_.app()));
  for (const float scale : {1.0f, 1.2f}) {
    widgets::set_ui_scale(scale);
    draw();
    const auto handle = window_->window.element_bounds("panel-resize");
    ASSERT_TRUE(handle) << scale;
    EXPECT_FLOAT_EQ(handle->size.width, 6 * scale) << scale;
    EXPECT_FLOAT_EQ(handle->top(), 40 * scale) << "below the top bar, at scale " << scale;
  }
  widgets::set_ui_scale(1);
}

// Stores one value that can be used and two that cannot: a word where a number belongs, and a
// section's name in capitals. They are set before the base set-up, which writes them to the cache
// ahead of the window.
class StoredPanels : public Keys {
  void SetUp() override {
    kv_ = {{"sidebar_width", "222"}, {"log_width", "wide"}, {"panel_hidden", "LOG"}};
    Keys::SetUp();
  }
};

// Each value is judged by itself: the sidebar keeps its stored 222 although the other two fall
// back to their defaults.
TEST_F(StoredPanels, WidthsAndTheHiddenSectionComeBackAtStart) {
  EXPECT_EQ(cx_.app().read(root().parts().sidebar).width(), 222);
  EXPECT_EQ(SidePanelRoot::panel(root(), cx_.app()).width(), 400) << "an unreadable width gives the default";
  EXPECT_EQ(SidePanelRoot::panel(root(), cx_.app()).hidden_section(), HiddenPanelSection::None) << "only exactly \"log\" hides the log";
}

// Each open thread's pane has its own copied mark: a thread opened within
// 1.2 s of a copy shows no check on its own button of the same key, and the
// first copy's clearing leaves the second thread's mark alone.
TEST_F(Keys, ACopyMarkBelongsToTheThreadPaneItWasMadeIn) {
  open("t");
  ASSERT_TRUE(window_->window.simulate_click("hdr-copy-id"));
  draw();
  EXPECT_TRUE(root().shared().is_copied("hdr-copy-id"));
  open("lone");
  EXPECT_FALSE(root().shared().is_copied("hdr-copy-id")) << "the other thread's button shows no check";
  // The first copy is at 0 ms and the second at 500, so their marks are due to go at 1200 and
  // 1700. The 800 ms added later lead to 1300, between the two: the first clearing has run and the
  // second has not.
  cx_.advance_clock(500ms);
  ASSERT_TRUE(window_->window.simulate_click("hdr-copy-id"));
  draw();
  EXPECT_EQ(cx_.app().read_from_clipboard(), "lone");
  cx_.advance_clock(800ms);
  EXPECT_TRUE(root().shared().is_copied("hdr-copy-id")) << "the first copy's clearing is for its own pane";
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.show_pane(pane::Projects{}, nullptr, c); });
  EXPECT_FALSE(root().shared().is_copied("hdr-copy-id")) << "off a thread the root model's mark is in force";
}

// Pin, snooze and delete change the model at once and are queued in the outbox as well, so the
// header does not wait for the host's answer. Copying puts the id on the clipboard and marks the
// button that was clicked.
TEST_F(Keys, HeaderActionsReachTheOutboxAndCopyMarksItsButton) {
  open("t");
  ASSERT_TRUE(SidePanelRoot::visible(root(), cx_.app()));
  ASSERT_TRUE(window_->window.simulate_click("hdr-pin"));
  draw();
  EXPECT_TRUE(root().shared().hosts.front().threads.find_thread_row("t")->pinned) << "shown at once";
  EXPECT_NE(outbox().find("\"pin\""), std::string::npos) << outbox();
  ASSERT_TRUE(window_->window.simulate_click("hdr-snooze"));
  draw();
  EXPECT_TRUE(root().shared().hosts.front().threads.find_thread_row("t")->snoozed);
  EXPECT_NE(outbox().find("snooze"), std::string::npos) << outbox();

  ASSERT_TRUE(window_->window.simulate_click("hdr-copy-id"));
  draw();
  EXPECT_EQ(cx_.app().read_from_clipboard(), "t");
  EXPECT_EQ(*root().shared().copied, "hdr-copy-id");
  // 1100 ms is still short of the 1.2 s that the mark lasts; the next 200 make it 1300, which is
  // past it.
  cx_.advance_clock(1100ms);
  EXPECT_EQ(*root().shared().copied, "hdr-copy-id");
  cx_.advance_clock(200ms);
  EXPECT_FALSE(*root().shared().copied) << "the check goes after 1.2 s";

  ASSERT_TRUE(window_->window.simulate_click("hdr-delete"));
  draw();
  EXPECT_NE(tree().find("This removes the thread and its history."), std::string::npos);
  // The header's control opens and closes the confirmation and deletes nothing. The third click
  // opens it once more, so that "del", the row that does delete, can be picked.
  ASSERT_TRUE(window_->window.simulate_click("hdr-delete"));
  draw();
  EXPECT_FALSE(root().shared().menus.open()) << "the control toggles its confirmation";
  ASSERT_TRUE(window_->window.simulate_click("hdr-delete"));
  draw();
  ASSERT_TRUE(window_->window.simulate_click("del"));
  draw();
  // The deleted thread was the open one, so its pane cannot stay and the Inbox takes its place.
  EXPECT_TRUE(std::holds_alternative<pane::Inbox>(root().pane()));
  EXPECT_FALSE(root().shared().hosts.front().threads.find_thread_row("t"));
  EXPECT_NE(outbox().find("delete"), std::string::npos) << outbox();
}

// The rows that destroy something are drawn in the error colour, in the
// header's popups and in the archive dialog a card opens alike.
TEST_F(Keys, DestructiveMenuRowsAreDrawnInTheErrorColour) {
  open("t");
  // The popup is painted above the rest: the last text in the row's box is its label.
  const auto label_colours = [&](std::string_view id) {
    std::set<std::uint32_t> colours;
    const auto box = window_->window.element_bounds(id);
    // A row that is not there gives an empty set, which differs from the expected one, so a
    // missing row fails the check instead of slipping through.
    if (!box) return colours;
    for (const auto& command : window_->window.window().scene().commands) {
      const auto* glyphs = std::get_if<ui::PaintGlyphs>(&command);
      if (!glyphs || !box->contains(glyphs->bounds.center())) continue;
      colours.clear();
      // A label may be painted in several runs. Collecting the colour of each means that the whole
      // label has to be in the error colour, not just a part of it.
      for (const auto& run : *glyphs->runs) colours.insert(run.colour.rgba());
    }
    return colours;
  };
  const ui::Rgba error = widgets::current_theme().error;
  // The theme's colour is turned into the same packed number as the runs' colours, so the two sets
  // can be compared directly.
  const std::set<std::uint32_t> want{QColor(error.r, error.g, error.b, error.a).rgba()};
  // The archive dialog comes up twice, once for each place it can be opened from here, and its
  // removing row has the same id in both.
  const std::pair<shell::OpenMenu, std::string_view> cases[] = {
      {shell::ConfirmDelete{}, "del"},
      {shell::ArchiveDialog{"local", "t", thread::kThreadHeaderOrigin}, "arch-rm"},
      {shell::ArchiveDialog{"local", "t", lists::kCardOrigin}, "arch-rm"},
  };
  for (const auto& [menu, row] : cases) {
    update([&](Velmoran& v, ui::Context<Velmoran>& c) { v.shared().open_menu(menu, c.app()); });
    draw();
    EXPECT_EQ(label_colours(row), want) << row;
  }
}

// A family too long for the panel: only the rows near the view are built.
class LongFamily : public Keys {
  void SetUp() override {
    // Added before the base set-up so that they are seeded like the rest. With "s1" and "s2" the
    // thread "t" then has 82 children.
    for (int i = 0; i < 80; ++i) threads_.push_back(thread("h" + std::to_string(i), "helper " + std::to_string(i), "t"));
    Keys::SetUp();
  }

 protected:
  // Searches for the opening quote together with the word, so "first helper" and "second helper"
  // do not count, just the eighty added here. It dumps the last frame without drawing, which
  // leaves the number of frames to the test.
  std::size_t built_rows() {
    const std::string shown = window_->window.dump_access_tree();
    std::size_t n = 0;
    for (auto at = shown.find("\"helper "); at != std::string::npos; at = shown.find("\"helper ", at + 1)) ++n;
    return n;
  }
};

// The first count has to lie between 0 and 80, or a growing number would say nothing about which
// rows are built. Doubling the window's height from 800 to 1600 must then add more than ten. Two
// frames go before each count so that the list has settled.
TEST_F(LongFamily, AResizedPanelBuildsTheRowsItNowShows) {
  open("t");
  draw();
  draw();
  const std::size_t short_window = built_rows();
  ASSERT_GT(short_window, 0u);
  ASSERT_LT(short_window, 80u);
  window_->window.platform_window().resize({1200, 1600});
  draw();
  draw();
  EXPECT_GT(built_rows(), short_window + 10) << "the rows of the taller view";
}

// "t" also has two sub-agents that are archived through and through.
class ArchivedFamily : public Keys {
  void SetUp() override {
    for (const char* id : {"a1", "a2"}) {
      // The flag is set on the summary before it is seeded, so the window finds both threads
      // archived from its start.
      auto t = thread(id, std::string("archived ") + id, "t");
      t.archived = true;
      threads_.push_back(std::move(t));
    }
    Keys::SetUp();
  }
};

TEST_F(ArchivedFamily, TheFoldedChildrenShowAsOneRowAfterTheOthersAndOpenOnAClick) {
  open("t");
  std::string shown = tree();
  const auto group = shown.find("button \"2 archived\"");
  ASSERT_NE(group, std::string::npos) << shown;
  // Positions in the dumped text stand for the order of the rows: the group's button has to come
  // after the last child that is not archived.
  EXPECT_LT(shown.find("tree item \"second helper\""), group);
  EXPECT_EQ(shown.find("archived a1"), std::string::npos) << "folded while the group is closed";

  const auto box = window_->window.element_bounds("archived/t");
  ASSERT_TRUE(box);
  // Collects the images whose middle lies in the row's box, which leaves out those of neighbouring
  // rows. Exactly one is expected, and its painted size is checked.
  std::vector<ui::Bounds> icons;
  for (const auto& command : window_->window.window().scene().commands) {
    const auto* image = std::get_if<ui::PaintImage>(&command);
    if (image && box->contains(image->bounds.center())) icons.push_back(image->bounds);
  }
  ASSERT_EQ(icons.size(), 1u) << "the chevron";
  EXPECT_EQ(icons[0].size.width, 12.f);
  EXPECT_EQ(icons[0].size.height, 12.f);

  ASSERT_TRUE(window_->window.simulate_click("archived/t"));
  // tree() draws before it dumps, so no frame of the test's own is needed after the click.
  shown = tree();
  EXPECT_LT(shown.find("button \"2 archived\""), shown.find("tree item \"archived a1\"")) << shown;
  EXPECT_LT(shown.find("tree item \"archived a1\""), shown.find("tree item \"archived a2\""));
  ASSERT_TRUE(window_->window.simulate_click("archived/t"));
  EXPECT_EQ(tree().find("archived a1"), std::string::npos) << "closed again";
}

// "t"'s family as its rows draw them: the helpers at rest offer the archive
// control, a busy one (running or with jobs) and the parent of a running one
// do not; an unnamed thread is "Untitled".
class LineageRows : public Keys {
  void SetUp() override {
    auto finished = thread("s3", "", "t");
    // The helper gives every thread a name, so it is taken away again: the row must show
    // "Untitled" for a thread with no name at all.
    finished.name.reset();
    threads_.push_back(std::move(finished));
    threads_.push_back(thread("s4", "with jobs", "t"));
    Keys::SetUp();
    // Done on the loaded list, after the base set-up. With "s1" running, its parent "t" counts as
    // busy too, although nothing is set on "t" itself.
    update([](Velmoran& v, ui::Context<Velmoran>& c) {
      for (auto& t : v.shared().find_host("local")->threads.edit()) {
        if (t.id == "s1") t.running_since = 1;
        if (t.id == "s4") t.jobs = 1;
      }
      c.notify();
    });
  }
};

TEST_F(LineageRows, OnlyRowsAtRestOfferTheArchiveControlWhichArchivesWithoutOpeningTheRow) {
  open("s2");
  const std::string shown = tree();
  // The row itself must be there in each case, so that a missing archive control means it was
  // withheld and not that its row was never drawn.
  for (const auto& [id, archivable] : {std::pair{"t", false}, std::pair{"s1", false}, std::pair{"s2", true},
                                       std::pair{"s3", true}, std::pair{"s4", false}}) {
    EXPECT_TRUE(window_->window.element_bounds(std::string("agent/local/") + id)) << id;
    EXPECT_EQ(window_->window.element_bounds(std::string("agent-archive/local/") + id).has_value(), archivable) << id;
  }
  EXPECT_NE(shown.find("tree item \"Untitled\""), std::string::npos) << shown;

  // Under the pointer the control stands out from its row's own hover fill.
  const auto control = window_->window.element_bounds("agent-archive/local/s3");
  ASSERT_TRUE(control);
  window_->window.simulate_mouse_move(control->center());
  draw();
  const widgets::Theme theme = widgets::current_theme();
  // If the theme used one colour for both, the fill found below could not tell the control from
  // the hovered row behind it.
  ASSERT_NE(theme.line, theme.hover);
  std::optional<ui::Rgba> fill;
  // Takes the quads whose bounds are exactly the control's and keeps the last, since a later one
  // is painted over an earlier one. The row's own fill is larger and does not match.
  for (const auto& command : window_->window.window().scene().commands) {
    const auto* quad = std::get_if<ui::PaintQuad>(&command);
    if (quad && quad->background && quad->bounds == *control) fill = std::get<ui::Rgba>(*quad->background);
  }
  EXPECT_EQ(fill, theme.line);

  // The control archives that thread; the click reaches neither its row nor the open thread.
  ASSERT_TRUE(window_->window.simulate_click("agent-archive/local/s3"));
  draw();
  ASSERT_TRUE(ThreadRoot::pane(root().pane()));
  EXPECT_EQ(ThreadRoot::pane(root().pane())->thread_id, "s2");
  EXPECT_NE(outbox().find("\"s3\""), std::string::npos) << outbox();
  EXPECT_NE(outbox().find("archive"), std::string::npos) << outbox();
}

// A running thread, a running one with a question, an idle one with a
// question, an archived one. Set in the loaded list: an offline host's
// cached threads run no more.
class HeaderStates : public Keys {
  void SetUp() override {
    for (const char* id : {"run", "run-ask", "ask", "arch"}) threads_.push_back(thread(id, id));
    Keys::SetUp();
    update([](Velmoran& v, ui::Context<Velmoran>& c) {
      for (auto& t : v.shared().find_host("local")->threads.edit()) {
        // The ids spell out the state: those that begin with "run" are running and those that end
        // in "ask" have a question, so "run-ask" gets both. The archived flag is written on every
        // thread of the host, true for "arch" and false for the others.
        if (t.id.starts_with("run")) t.running_since = 1;
        if (t.id.ends_with("ask")) t.asks.emplace_back();
        t.archived = t.id == "arch";
      }
      c.notify();
    });
  }
};

// Snooze only for a thread at rest that is asking, idle or snoozed; archive
// only at rest or to restore; copy, pin, delete and the panel always.
TEST_F(HeaderStates, TheHeaderOffersWhatTheThreadsStateAllows) {
  // The label is looked for only where the archive control is expected, and is left empty
  // otherwise. It tells archiving from restoring, which share one element id.
  struct Case {
    std::string_view id;
    bool snooze, archive;
    std::string_view archive_label;
  };
  for (const auto& c : {Case{"run", false, false, ""}, Case{"run-ask", false, false, ""},
                        Case{"ask", true, true, "Archive thread"}, Case{"lone", true, true, "Archive thread"},
                        Case{"arch", false, true, "Restore thread"}}) {
    open(std::string(c.id));
    const std::string shown = tree();
    for (const char* always : {"hdr-copy-id", "hdr-pin", "hdr-delete", "hdr-panel"}) {
      EXPECT_TRUE(window_->window.element_bounds(always)) << c.id << " " << always;
    }
    EXPECT_EQ(window_->window.element_bounds("hdr-snooze").has_value(), c.snooze) << c.id;
    EXPECT_EQ(window_->window.element_bounds("hdr-archive").has_value(), c.archive) << c.id;
    if (c.archive) {
      EXPECT_NE(shown.find("button \"" + std::string(c.archive_label) + "\""), std::string::npos) << shown;
    }
  }
}

// The moon is in the warning colour exactly while the thread is snoozed,
// also while a question of it keeps it listed as asking.
TEST_F(HeaderStates, TheSnoozeButtonShowsASnoozedThreadWhateverElseItShows) {
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    for (auto& t : v.shared().find_host("local")->threads.edit()) t.snoozed = t.id == "ask";
    c.notify();
  });
  const widgets::Theme theme = widgets::current_theme();
  // Gives the colour of the first fully opaque pixel of the icon in the button's box. Pixels at a
  // shape's edge are partly transparent, so an alpha of 255 picks one with the plain tint. Without
  // a button or such a pixel the result is empty, which equals no colour and fails the check.
  const auto tint = [&]() -> std::optional<QColor> {
    const auto box = window_->window.element_bounds("hdr-snooze");
    if (!box) return std::nullopt;
    for (const auto& command : window_->window.window().scene().commands) {
      const auto* image = std::get_if<ui::PaintImage>(&command);
      if (!image || !box->contains(image->bounds.center())) continue;
      const QImage& pixels = image->image->frame(0);
      for (int y = 0; y < pixels.height(); ++y) {
        for (int x = 0; x < pixels.width(); ++x) {
          const QColor c = pixels.pixelColor(x, y);
          if (c.alpha() == 255) return QColor(c.red(), c.green(), c.blue());
        }
      }
    }
    return std::nullopt;
  };
  // "ask" is snoozed and has a question as well, so the question must not hide the warning colour.
  // "lone" is neither and shows the ordinary one.
  for (const auto& [id, colour] : {std::pair{"ask", theme.warn}, std::pair{"lone", theme.fg_1}}) {
    open(id);
    EXPECT_EQ(tint(), QColor(colour.r, colour.g, colour.b)) << id;
  }
}

// Writes a transcript for "lone" after the window is up; it is read when the thread is opened, so
// tests open it themselves. The second message is 300 letters, long enough to be cut on its card,
// while the others hold a blank line and leading spaces that the card has to collapse.
class Ruler : public Keys {
 protected:
  void SetUp() override {
    Keys::SetUp();
    std::vector<protocol::Entry> entries;
    for (std::uint64_t seq = 1; seq <= 3; ++seq) {
      protocol::body::User user;
      const std::string text = seq == 2 ? std::string(300, 'w') : "message\n\n  " + std::to_string(seq);
      user.content.push_back(protocol::Block::Text{text, {}});
      // Each entry names the one before it as its parent and the first has none, so the three form
      // a single chain.
      entries.push_back({seq, "e" + std::to_string(seq),
                         seq > 1 ? std::optional("e" + std::to_string(seq - 1)) : std::nullopt,
                         static_cast<std::int64_t>(seq * 1000), std::move(user)});
    }
    cache_->with([&](services::DesktopCache& c) { ASSERT_TRUE(c.write_transcript("local", "lone", entries)); });
  }
};

// "f" was forked from "lone" at its second message.
class Forked : public Ruler {
  // The fork has to be in threads_ before the set-up below seeds the cache. Ruler's set-up then
  // adds the parent's transcript, in which "e2" is the second message.
  void SetUp() override {
    auto fork = thread("f", "the fork");
    fork.forked_from = protocol::ForkedFrom{"lone", "e2"};
    threads_.push_back(std::move(fork));
    Ruler::SetUp();
  }
};

TEST_F(Forked, TheForkControlOpensTheParentAtTheForksEntry) {
  open("f");
  ASSERT_TRUE(window_->window.simulate_click("hdr-fork"));
  draw();
  ASSERT_NE(ThreadRoot::pane(root().pane()), nullptr);
  EXPECT_EQ(ThreadRoot::pane(root().pane())->thread_id, "lone");
  // The jump is kept on the pane as a row number until it is done. The test turns that row back
  // into its entry's id, so it does not depend on which row the entry is at.
  ASSERT_TRUE(ThreadRoot::pane(root().pane())->pending_scroll);
  EXPECT_EQ(ThreadRoot::pane(root().pane())->transcript.row_entry_ids[ThreadRoot::pane(root().pane())->pending_scroll->row], "e2");
}

TEST_F(Ruler, HoveringAMarkShowsItsCardAndAClickJumpsToItsRow) {
  open("lone");
  draw();
  // This reference and the ruler's below are used across several frames, so the same thread has to
  // stay open for the whole test.
  const ThreadPane& pane = *ThreadRoot::pane(root().pane());
  ASSERT_EQ(pane.ruler->laid_out.size(), 3u);
  const RulerState& st = *pane.ruler;
  // A mark's y counts from the top of the ruler, so the point is one pixel into the mark and 14
  // from the left edge. The search result is used unchecked: ask only for marks that were laid
  // out.
  const auto point_at = [&](std::size_t mark) {
    const auto laid = std::ranges::find(st.laid_out, mark, &LaidMark::mark);
    return ui::Point{st.bounds.left() + 14, st.bounds.top() + laid->y + 1};
  };
  window_->window.simulate_mouse_move(point_at(1));
  const std::string shown = tree();
  EXPECT_NE(shown.find("tooltip \"you\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("label \"" + std::string(180, 'w') + "…\""), std::string::npos) << "cut at 180 characters";
  // The stored text is "message", a blank line, two spaces and "1"; the card shows it as "message
  // 1".
  window_->window.simulate_mouse_move(point_at(0));
  EXPECT_NE(tree().find("label \"message 1\""), std::string::npos) << "white space collapsed";

  // The jump comes with the press. It is checked before the release, which here falls at a point
  // well off the ruler.
  window_->window.simulate_mouse_down(point_at(0));
  EXPECT_EQ(ThreadRoot::pane(root().pane())->pending_scroll->row, 0u);
  EXPECT_TRUE(st.press.active) << "a press on a mark of the track scrubs";
  draw();
  window_->window.simulate_mouse_up({600, 300});
  EXPECT_FALSE(st.press.active) << "a release anywhere ends it";
  EXPECT_EQ(st.hover, RulerTarget{}) << "nothing under the release point";
}

// After the three messages, a compaction.
class CompactedRuler : public Ruler {
  // Adds to the transcript that Ruler has already written. The marks are then the three messages
  // at 0 to 2 and the compaction at 3, the index that the test uses.
  void SetUp() override {
    Ruler::SetUp();
    protocol::Body::Compaction compaction;
    compaction.summary = "earlier work";
    compaction.first_kept = "e3";
    protocol::Entry entry{4, "e4", "e3", 4000, {}};
    entry.body = protocol::Body{compaction};
    cache_->with([&](services::DesktopCache& c) { ASSERT_TRUE(c.upsert_entry("local", "lone", entry)); });
  }
};

// Messages are solid, a compaction dashed; the mark under the pointer is
// drawn thicker in the text colour.
TEST_F(CompactedRuler, MarksArePaintedByKindAndTheHoveredOneStandsOut) {
  // With animations on, the frame after the pointer's move could show the mark on its way between
  // two looks; without them the change is complete in that frame.
  window_->window.window().set_animations_enabled(false);
  open("lone");
  draw();
  const RulerState& st = *ThreadRoot::pane(root().pane())->ruler;
  ASSERT_EQ(st.marks.size(), 4u);
  ASSERT_EQ(st.marks[3].kind, thread::MarkKind::Compacted);
  // The quads painted in the ruler's strip at a mark's height (snapped to the pixel).
  const auto quads_of = [&](std::size_t mark) {
    const auto laid = std::ranges::find(st.laid_out, mark, &LaidMark::mark);
    std::vector<ui::PaintQuad> out;
    for (const auto& command : window_->window.window().scene().commands) {
      const auto* quad = std::get_if<ui::PaintQuad>(&command);
      // Takes quads that begin 8 to 22 pixels from the ruler's left edge and less than a pixel
      // from the mark's height. The tolerance is for the snapping, as the laid-out y need not be a
      // whole number.
      if (quad && quad->bounds.left() >= st.bounds.left() + 8 && quad->bounds.left() < st.bounds.left() + 22 &&
          std::abs(quad->bounds.top() - (st.bounds.top() + laid->y)) < 1) {
        out.push_back(*quad);
      }
    }
    return out;
  };
  const widgets::Theme theme = widgets::current_theme();
  const auto solid = quads_of(1);
  ASSERT_EQ(solid.size(), 1u);
  EXPECT_FLOAT_EQ(solid[0].bounds.size.height, 2);
  EXPECT_EQ(std::get<ui::Rgba>(*solid[0].background).r, theme.accent_ink.r) << "a message is drawn in accent_ink";
  const auto dashes = quads_of(3);
  ASSERT_GT(dashes.size(), 1u);
  // The dashes begin every 4 pixels and are at most 2 wide, so a gap of at least 2 stays between
  // them. The width has only an upper bound, which lets a dash be shorter.
  for (std::size_t i = 0; i < dashes.size(); ++i) {
    EXPECT_FLOAT_EQ(dashes[i].bounds.left(), dashes[0].bounds.left() + 4 * static_cast<float>(i));
    EXPECT_LE(dashes[i].bounds.size.width, 2);
  }

  const auto laid = std::ranges::find(st.laid_out, std::size_t{1}, &LaidMark::mark);
  window_->window.simulate_mouse_move({st.bounds.left() + 14, st.bounds.top() + laid->y + 1});
  draw();
  // Again exactly one quad: the hovered mark is drawn in a new way, 3 high instead of 2, and not
  // covered by a second one.
  const auto highlighted = quads_of(1);
  ASSERT_EQ(highlighted.size(), 1u);
  EXPECT_FLOAT_EQ(highlighted[0].bounds.size.height, 3);
  EXPECT_EQ(std::get<ui::Rgba>(*highlighted[0].background), theme.fg);
}

// The ruler is pointed at, not typed into: a click on it leaves the keys where they were.
TEST_F(Ruler, AClickOnAMarkLeavesTheKeysWithTheComposer) {
  open("lone");
  draw();
  // open() left the keys with the root, so the composer has to be given them before the test can
  // see whether it keeps them.
  ASSERT_TRUE(window_->window.simulate_click("composer"));
  draw();
  const RulerState& st = *ThreadRoot::pane(root().pane())->ruler;
  ASSERT_FALSE(st.laid_out.empty());
  const ui::Point mark{st.bounds.left() + 14, st.bounds.top() + st.laid_out.front().y + 1};
  window_->window.simulate_mouse_down(mark);
  window_->window.simulate_mouse_up(mark);
  draw();
  // Without this the test would also pass if the press had missed the ruler altogether.
  ASSERT_TRUE(ThreadRoot::pane(root().pane())->pending_scroll) << "the press reached the ruler";
  window_->window.simulate_input("a");
  EXPECT_EQ(composer_text(), "a");
}

// The pattern kept to the sidebar's edge.
class EdgePattern : public Keys {
 protected:
  void SetUp() override {
    // Set before the base set-up, which hands the configuration to the root model as the window
    // opens.
    config_.background = {services::Pattern::Hatching, services::Reach::Edge};
    Keys::SetUp();
  }
  // The pattern's texture where it was painted: (sidebar width + 16) rounded up to 64 wide.
  std::vector<ui::Bounds> patterns() {
    // For a sidebar of 240 the width is 240 + 16 = 256, already a multiple of 64. This width and
    // the place in the window's corner tell the pattern from the other images.
    std::vector<ui::Bounds> out;
    for (const auto& command : window_->window.window().scene().commands) {
      const auto* image = std::get_if<ui::PaintImage>(&command);
      if (image && image->bounds.origin == ui::Point{0, 0} && image->bounds.size.width == 256) out.push_back(image->bounds);
    }
    return out;
  }
};

// The docked sidebar draws the pattern behind itself; with the sidebar
// collapsed nothing draws it until the peek is revealed, which has its own.
TEST_F(EdgePattern, OnlyTheDockedSidebarDrawsIt) {
  draw();  // asks for the texture, which the next frame draws
  draw();
  ASSERT_EQ(patterns().size(), 1u) << "the texture is drawn";
  const auto panel = window_->window.element_bounds("sidebar-panel");
  ASSERT_TRUE(panel);
  // Confirms the width that patterns() counts on. With any other width its 256 would match
  // nothing, and the empty result after the collapse would prove nothing.
  EXPECT_EQ(panel->size.width, 240.f);
  // Collapsed on the pane itself and not by the key, so it does not matter here who has the focus.
  cx_.app().update(root().parts().sidebar,
                   [](lists::SidebarPane& s, ui::Context<lists::SidebarPane>& sc) { s.set_collapsed(true, sc); });
  draw();
  EXPECT_TRUE(patterns().empty()) << "under the main pane, where no one sees it";
}

// Sixty messages in "lone": more than the transcript shows at once.
class LongThread : public Keys {
 protected:
  void SetUp() override {
    Keys::SetUp();
    std::vector<protocol::Entry> entries;
    // A jump to row 30 then has about as many rows above it as below, enough to bring it to the
    // middle.
    for (std::uint64_t seq = 1; seq <= 60; ++seq) {
      protocol::body::User user;
      user.content.push_back(protocol::Block::Text{"message " + std::to_string(seq), {}});
      entries.push_back({seq, "e" + std::to_string(seq),
                         seq > 1 ? std::optional("e" + std::to_string(seq - 1)) : std::nullopt,
                         static_cast<std::int64_t>(seq * 1000), std::move(user)});
    }
    cache_->with([&](services::DesktopCache& c) { ASSERT_TRUE(c.write_transcript("local", "lone", entries)); });
  }
};

// A jump lands the row at the top, then the frames after it bring the row
// to the middle of the transcript, on their own, and stop once it is there.
TEST_F(LongThread, AJumpSettlesWithItsRowInTheMiddleOfTheTranscript) {
  open("lone");
  draw();
  ThreadPane* pane = ThreadRoot::pane(root().pane());
  ASSERT_NE(pane, nullptr);
  ASSERT_EQ(pane->transcript.rows.size(), 60u);
  ASSERT_TRUE(thread::OpenThread::jump_to_row(*pane, 30));
  // The jump was set directly on the pane, outside any update, so the views are told to refresh
  // before frames are drawn.
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.refresh_islands(c); });
  // Nothing but frames happens in this loop, so the row has to move by itself. It ends as soon as
  // the pending scroll is cleared, and twelve frames without that fail the next check.
  for (int frame = 0; frame < 12 && pane->pending_scroll; ++frame) draw();
  EXPECT_FALSE(pane->pending_scroll) << "the row came to rest before the tries ran out";
  const auto viewport = window_->window.element_bounds("transcript");
  const auto row = pane->transcript_list->bounds_for_item(30);
  ASSERT_TRUE(viewport && row);
  // In the middle means that half of the free height is above the row: a view of 600 with a row of
  // 40 would put its top at (600 - 40) / 2 = 280. One pixel is allowed for rounding.
  EXPECT_NEAR(row->top() - viewport->top(), (viewport->size.height - row->size.height) / 2, 1.f);
  EXPECT_GT(row->top() - viewport->top(), 100.f) << "not left at the top";
}

// The same call picks item 0 and, made again, lets go of it and hides the panel, although the
// family alone would keep it shown. The log section is then hidden too, so the third call has to
// bring back both the panel and the section that shows the item.
TEST_F(Keys, ClickingTheSelectedRunAgainHidesThePanelForThisThread) {
  open("t");
  ASSERT_TRUE(SidePanelRoot::visible(root(), cx_.app()));
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    c.app().update(v.parts().thread_root, [&](thread::ThreadRoot& t, thread::ThreadCx& tc) { t.toggle_log_item(0, nullptr, tc); });
  });
  EXPECT_TRUE(SidePanelRoot::visible(root(), cx_.app()));
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    c.app().update(v.parts().thread_root, [&](thread::ThreadRoot& t, thread::ThreadCx& tc) { t.toggle_log_item(0, nullptr, tc); });
  });
  EXPECT_FALSE(SidePanelRoot::visible(root(), cx_.app())) << "even with a family to show";
  update([](Velmoran& v, ui::Context<Velmoran>& c) { SidePanelRoot::set_hidden_panel_section(v, HiddenPanelSection::Log, c); });
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    c.app().update(v.parts().thread_root, [&](thread::ThreadRoot& t, thread::ThreadCx& tc) { t.toggle_log_item(0, nullptr, tc); });
  });
  EXPECT_TRUE(SidePanelRoot::visible(root(), cx_.app()));
  EXPECT_EQ(SidePanelRoot::panel(root(), cx_.app()).hidden_section(), HiddenPanelSection::None) << "a step row shows the log again";
}

TEST_F(Keys, PickingARunOrClosingItLeavesTheKeysWithTheComposer) {
  open("t");
  const auto toggle = [&] {
    update([&](Velmoran& v, ui::Context<Velmoran>& c) {
      // Passes the real window, where the test above passes null, because this one is about where
      // the focus goes.
      c.app().update(v.parts().thread_root, [&](thread::ThreadRoot& t, thread::ThreadCx& tc) { t.toggle_log_item(0, &window_->window.window(), tc); });
    });
    draw();
  };
  toggle();
  window_->window.simulate_input("a");
  EXPECT_EQ(composer_text(), "a") << "picking a run";
  // The root takes the keys in between, so the second letter reaches the composer only if closing
  // the run gives them back to it.
  focus_root();
  toggle();
  window_->window.simulate_input("b");
  EXPECT_EQ(composer_text(), "ab") << "closing the selected run";
}

}  // namespace
}  // namespace velmoran::desktop::app
