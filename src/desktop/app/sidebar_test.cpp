#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/app/dismiss.hpp"
#include "desktop/app/root_input.hpp"
#include "desktop/app/offline_root_test_support.hpp"
#include "desktop/lists/lists_test_support.hpp"
#include "desktop/thread/thread_root.hpp"
#include "desktop/shell/toast_pane.hpp"
#include "ui/headless_platform.hpp"
#include "ui/scene.hpp"
#include "ui/text/paint.hpp"

namespace velmoran::desktop::app {

using lists::SidebarPane;
using lists::ProjectLists;
using lists::ThreadKey;
using lists::testing::thread_row;
using shell::HostEntry;
using shell::Modal;
using shell::SettingsTab;
using thread::ThreadRoot;
namespace pane = thread::pane;

namespace {

using protocol::ServerMessage;

// The sidebar over a host that answers nothing: what it shows comes in as messages.
class Sidebar : public OfflineRoot {
 protected:
  void open(const std::vector<std::pair<std::string, std::string>>& kv = {}) { open_root(kv); }
  std::string tree() {
    cx_.run_until_parked();
    window_->window.draw();
    return window_->window.dump_access_tree();
  }
  std::optional<ui::Bounds> bounds(std::string_view id) {
    window_->window.draw();
    return window_->window.window().element_bounds(id);
  }
  std::optional<std::string> kv(const std::string& key) {
    return cache_->with([&](services::DesktopCache& c) { return c.kv_get(key); });
  }
};

// Every change of a host's rows builds the sections and groups again; a
// host that keeps failing to connect changes them only while something ran.
TEST_F(Sidebar, ALostHostChangesItsRowsOnlyWhenOneWasRunning) {
  open();
  auto running = thread_row("r", "running one", 50);
  running.running_since = 40;
  message("far", ServerMessage::Threads{0, {running, thread_row("d", "done one", 5)}});
  const auto far = [&]() -> const HostEntry& {
    return *std::ranges::find(root().shared().hosts, std::string_view("far"), &HostEntry::name);
  };
  const auto lose = [&] {
    update([](Velmoran& v, ui::Context<Velmoran>& c) {
      v.handle_host_event(
          services::HostEvent{services::HostEvent::Status{"far", services::HostStatus::Disconnected, "refused"}}, c);
    });
  };
  EXPECT_NE(tree().find("\"done one on far\""), std::string::npos);
  lose();
  EXPECT_FALSE(far().threads.find_thread_row("r")->running_since) << "the loss ends what ran";
  const std::uint64_t after_loss = far().threads.version();
  lose();
  lose();
  EXPECT_EQ(far().threads.version(), after_loss) << "nothing ran: the rows stay as they were";
  // The running thread, no longer running, joins the Inbox's cards.
  EXPECT_NE(tree().find("\"running one on far\""), std::string::npos);
}

TEST_F(Sidebar, CardsSitInTheirSectionsWithCountsAndFoldsAreStored) {
  open();
  // The host is away, and its loss may come at any time and stop what runs:
  // background jobs stand for the work here.
  auto ran = thread_row("r", "ran once", 50);
  ran.last_run_ms = 120'000;
  auto jobs = thread_row("j", "jobs left", 40);
  jobs.jobs = 1;
  jobs.free_jobs = 1;
  auto asking = thread_row("a", "asking one", 30);
  asking.asks.emplace_back();
  auto snoozed = thread_row("s", "sleepy", 20);
  snoozed.snoozed = true;
  auto pinned = thread_row("p", "pinned one", 10);
  pinned.pinned = true;
  message("far", ServerMessage::Threads{0, {ran, jobs, asking, snoozed, pinned, thread_row("d", "done one", 5)}});
  // The Projects page lists no thread: what the tree names is the sidebar's.
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.show_pane(pane::Projects{}, nullptr, c); });

  // A first start folds the Workpool: its header shows, its cards do not.
  std::string t = tree();
  EXPECT_NE(t.find("\"asking one on far\""), std::string::npos) << t;
  EXPECT_NE(t.find("\"done one on far\""), std::string::npos) << t;
  EXPECT_EQ(t.find("\"sleepy on far\""), std::string::npos) << t;
  EXPECT_EQ(t.find("\"jobs left on far\""), std::string::npos) << t;
  EXPECT_NE(t.find("button \"Workpool\""), std::string::npos) << t;
  // The pinned thread is a row of its own, never a card.
  EXPECT_TRUE(bounds("pt/far/p"));
  EXPECT_FALSE(bounds("card/far/p"));
  EXPECT_EQ(bounds("card/far/a")->size.height, 53);

  ASSERT_TRUE(window_->window.simulate_click("fold/workpool"));
  EXPECT_EQ(kv("collapsed"), "");
  t = tree();
  EXPECT_NE(t.find("\"jobs left on far\""), std::string::npos) << t;
  // The fold's click opens no page.
  EXPECT_TRUE(std::holds_alternative<pane::Projects>(root().pane()));

  // The hover panel says how long it ran and what is left running.
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    c.app().update(v.parts().sidebar, [](SidebarPane& s, ui::Context<SidebarPane>& sc) { s.set_hovered_card({"far", "r"}, true, sc); });
  });
  t = tree();
  EXPECT_NE(t.find("last run 2m 00s"), std::string::npos) << t;
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    c.app().update(v.parts().sidebar, [](SidebarPane& s, ui::Context<SidebarPane>& sc) { s.set_hovered_card({"far", "j"}, true, sc); });
  });
  EXPECT_NE(tree().find("1 job left running"), std::string::npos);
  // A leave for another card changes nothing.
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    c.app().update(v.parts().sidebar, [](SidebarPane& s, ui::Context<SidebarPane>& sc) { s.set_hovered_card({"far", "r"}, false, sc); });
  });
  EXPECT_EQ(cx_.app().read(root().parts().sidebar).hovered_card(), (ThreadKey{"far", "j"}));

  ASSERT_TRUE(window_->window.simulate_click("fold/inbox"));
  EXPECT_EQ(kv("collapsed"), "inbox");
  EXPECT_FALSE(bounds("card/far/a"));
  ASSERT_TRUE(window_->window.simulate_click("workpool"));
  EXPECT_TRUE(std::holds_alternative<pane::Workpool>(root().pane()));
  // A click on a card opens its thread.
  ASSERT_TRUE(window_->window.simulate_click("card/far/j"));
  ASSERT_TRUE(ThreadRoot::pane(root().pane()));
  EXPECT_EQ(ThreadRoot::pane(root().pane())->thread_id, "j");
}

// The section headers and the line between the card lists follow what the
// lists hold and which are folded.
TEST_F(Sidebar, HeadersAndTheDividerFollowTheListsAndTheirFolds) {
  open();
  std::string t = tree();
  EXPECT_EQ(t.find("button \"Inbox\""), std::string::npos) << t;
  EXPECT_EQ(t.find("button \"Workpool\""), std::string::npos) << t;
  EXPECT_FALSE(bounds("lists-divider"));

  auto jobs = thread_row("j", "jobs left", 40);
  jobs.jobs = 1;
  jobs.free_jobs = 1;
  message("far", ServerMessage::Threads{0, {jobs, thread_row("d", "done one", 5)}});
  t = tree();
  EXPECT_NE(t.find("button \"Inbox\""), std::string::npos) << t;
  EXPECT_NE(t.find("button \"Workpool\""), std::string::npos) << t;
  // A first start folds the Workpool: no line while it is folded.
  EXPECT_FALSE(bounds("lists-divider"));
  ASSERT_TRUE(window_->window.simulate_click("fold/workpool"));
  EXPECT_TRUE(bounds("lists-divider"));
  ASSERT_TRUE(window_->window.simulate_click("fold/inbox"));
  EXPECT_FALSE(bounds("lists-divider"));
}

TEST_F(Sidebar, CollapseLeavesAStripThatRevealsThePanel) {
  open();
  EXPECT_EQ(bounds("sidebar-panel")->size.width, 240);
  ASSERT_TRUE(window_->window.simulate_click("sidebar-toggle"));
  EXPECT_FALSE(bounds("sidebar-panel"));
  EXPECT_EQ(bounds("sidebar-peek")->size.width, 6);
  window_->window.simulate_mouse_move({2, 300});
  EXPECT_EQ(bounds("sidebar-peek")->size.width, 256);
  // An open toast history keeps it revealed after the pointer leaves.
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    v.shared().push_toast("hello", std::nullopt, c);
    shell::toggle_toast_history(v.shared(), c);
  });
  window_->window.simulate_mouse_move({700, 300});
  EXPECT_EQ(bounds("sidebar-peek")->size.width, 256);
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.shared().close_menu(c); });
  EXPECT_EQ(bounds("sidebar-peek")->size.width, 6);
  // Shown again, then collapsed: the strip starts closed.
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    c.app().update(v.parts().sidebar, [](SidebarPane& s, ui::Context<SidebarPane>& sc) { s.set_collapsed(false, sc); });
  });
  EXPECT_TRUE(bounds("sidebar-panel"));
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    c.app().update(v.parts().sidebar, [](SidebarPane& s, ui::Context<SidebarPane>& sc) { s.set_collapsed(true, sc); });
  });
  EXPECT_EQ(bounds("sidebar-peek")->size.width, 6);
}

// A thread's inline rename holds the floating panel open; a group's does not.
TEST_F(Sidebar, OnlyAThreadsRenameKeepsThePeekRevealed) {
  open();
  message("far", ServerMessage::Projects{std::nullopt, {protocol::Project{"p", "/srv/app", std::nullopt, 1}}});
  message("far", ServerMessage::Threads{0, {thread_row("d", "done one", 5)}});
  (void)tree();
  ASSERT_TRUE(window_->window.simulate_click("sidebar-toggle"));
  (void)tree();
  const auto rename_then_leave = [&](auto begin) {
    window_->window.simulate_mouse_move({2, 300});
    (void)tree();
    EXPECT_EQ(bounds("sidebar-peek")->size.width, 256);
    update([&](Velmoran& v, ui::Context<Velmoran>& c) { c.app().update(v.parts().lists, begin); });
    EXPECT_TRUE(cx_.app().read(root().parts().lists).state().rename);
    window_->window.simulate_mouse_move({700, 300});
    const float width = bounds("sidebar-peek")->size.width;
    update([&](Velmoran& v, ui::Context<Velmoran>& c) {
      c.app().update(v.parts().lists, [](ProjectLists& l, ui::Context<ProjectLists>& lc) { l.drop_rename(lc); });
    });
    return width;
  };
  EXPECT_EQ(rename_then_leave([](ProjectLists& l, ui::Context<ProjectLists>& lc) {
              l.begin_thread_rename("far", "d", nullptr, lc);
            }),
            256);
  EXPECT_EQ(bounds("sidebar-peek")->size.width, 6) << "the rename over, the pointer away";
  EXPECT_EQ(rename_then_leave([](ProjectLists& l, ui::Context<ProjectLists>& lc) {
              l.begin_group_rename(l.groups().groups.front().key, nullptr, lc);
            }),
            6);
}

// The panel, its handle and the floating panel's room all grow with the UI scale.
TEST_F(Sidebar, ThePanelAndThePeekFollowTheUiScale) {
  open();
  // Set after the window opens: opening applies the settings' text size.
  struct Scale {
    Scale() { widgets::set_ui_scale(1.5f); }
    ~Scale() { widgets::set_ui_scale(1); }
  } scale;
  window_->window.platform_window().resize({1200, 800});
  EXPECT_FLOAT_EQ(bounds("sidebar-panel")->size.width, 360);
  const auto handle = bounds("sidebar-resize");
  ASSERT_TRUE(handle);
  EXPECT_FLOAT_EQ(handle->size.width, 9);
  EXPECT_FLOAT_EQ(handle->right(), 360 - 1 + 4.5f) << "it straddles the 1 px border";
  ASSERT_TRUE(window_->window.simulate_click("sidebar-toggle"));
  EXPECT_FLOAT_EQ(bounds("sidebar-peek")->size.width, 9);
  window_->window.simulate_mouse_move({2, 300});
  EXPECT_FLOAT_EQ(bounds("sidebar-peek")->size.width, 384) << "(240 + 16) x 1.5";
  window_->window.platform_window().resize({300, 800});
  EXPECT_FLOAT_EQ(bounds("sidebar-peek")->size.width, 300 - 48) << "32 px of the window stay free";
}

// The header's, the sections' and the bottom bar's controls reach the root:
// each changes the main pane, or opens its modal over it.
TEST_F(Sidebar, ItsControlsChangeTheMainPaneOrOpenTheirModal) {
  open();
  message("far", ServerMessage::Threads{0, {thread_row("d", "done one", 5)}});
  struct Case {
    std::string_view control;
    std::size_t pane;  // the index in Pane
    std::optional<Modal> modal;
  };
  // In an order where the main pane never shows an element of the same id;
  // the add-project dialog, last, would take the clicks after it.
  const Case cases[] = {
      {"new-thread", 4, std::nullopt}, {"inbox", 0, std::nullopt},    {"settings", 0, Modal::Settings},
      {"usage", 0, Modal::Usage},      {"projects", 3, std::nullopt},
  };
  for (const Case& c : cases) {
    update([](Velmoran& v, ui::Context<Velmoran>& cx) { Dismiss::close_modal(v, nullptr, cx); });
    window_->window.draw();
    ASSERT_TRUE(window_->window.simulate_click(c.control)) << c.control;
    cx_.run_until_parked();
    EXPECT_EQ(root().pane().index(), c.pane) << c.control;
    EXPECT_EQ(root().shared().modal, c.modal) << c.control;
  }
  // With no project yet, the Projects page opened the add-project dialog too.
  EXPECT_TRUE(cx_.app().read(root().parts().add_project).shown());
}

// A press in the sidebar is the sidebar's: the rename under way stays open
// and the text selection stays. One on the main pane's empty space commits
// the rename and clears the selection.
TEST_F(Sidebar, APressInTheSidebarKeepsTheRenameAndTheSelectionAndOneElsewhereEndsBoth) {
  open();
  message("far", ServerMessage::Threads{0, {thread_row("d", "done one", 5)}});
  (void)tree();
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    c.app().update(v.parts().lists, [](ProjectLists& l, ui::Context<ProjectLists>& lc) {
      l.begin_thread_rename("far", "d", nullptr, lc);
    });
    const input::SelectPos from{{input::kTranscriptIsland, 0, 0}, 0}, to{{input::kTranscriptIsland, 0, 0}, 4};
    root_input_of(v).selection()->anchor = std::pair{from, from};
    root_input_of(v).selection()->head = to;
  });
  ASSERT_TRUE(cx_.app().read(root().parts().lists).state().rename);
  const auto selected = [&] {
    bool anchored = false;
    update([&](Velmoran& v, ui::Context<Velmoran>&) { anchored = root_input_of(v).selection()->anchor.has_value(); });
    return anchored;
  };
  const auto press = [&](ui::Point at) {
    window_->window.simulate_mouse_down(at);
    window_->window.simulate_mouse_up(at);
    cx_.run_until_parked();
  };
  const auto bar = bounds("sidebar-bar");
  ASSERT_TRUE(bar);
  press(bar->center());
  EXPECT_TRUE(cx_.app().read(root().parts().lists).state().rename) << "the bottom bar's empty middle";
  const auto spacer = bounds("sidebar-spacer");
  ASSERT_TRUE(spacer);
  press(spacer->center());
  EXPECT_TRUE(cx_.app().read(root().parts().lists).state().rename) << "the header's drag area";
  EXPECT_TRUE(selected()) << "claimed presses keep the selection";
  const ui::Size window = window_->window.window().viewport_size();
  press({bar->right() + 300, window.height - 40});
  EXPECT_FALSE(cx_.app().read(root().parts().lists).state().rename) << "the main pane";
  EXPECT_FALSE(selected()) << "the main pane";
}

TEST_F(Sidebar, APinnedGroupDraggedDownAndBackInOneDragEndsWhereItStarted) {
  open();
  message("far", ServerMessage::Projects{0, {protocol::Project{"a", "/srv/alpha", std::nullopt, 0},
                                             protocol::Project{"b", "/srv/beta", std::nullopt, 0}}});
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.show_pane(pane::Projects{}, nullptr, c); });
  (void)tree();
  std::vector<std::string> keys;
  update([&](Velmoran& v, ui::Context<Velmoran>& c) {
    c.app().update(v.parts().lists, [&](ProjectLists& l, ui::Context<ProjectLists>&) {
      for (const auto& g : l.groups().groups) keys.push_back(g.key);
    });
  });
  ASSERT_EQ(keys.size(), 2u);
  for (const auto& k : keys) {
    ASSERT_TRUE(window_->window.simulate_click("pin/" + k)) << k;
    (void)tree();
  }
  const auto order = [&] { return cx_.app().read(root().parts().lists).state().links.order; };
  const auto first = bounds("p/" + keys[0]), second = bounds("p/" + keys[1]);
  ASSERT_TRUE(first && second);
  const auto move_to = [&](ui::Point at) {
    window_->window.simulate_mouse_move(at, ui::MouseButton::Left);
    (void)tree();
    return order();
  };
  window_->window.simulate_mouse_move(first->center());
  window_->window.simulate_mouse_down(first->center());
  (void)move_to({first->center().x + 12, first->center().y});
  // The ghost, drawn last and above the window's root, is in the UI font all the same.
  const ui::PaintGlyphs* ghost = nullptr;
  for (const auto& command : window_->window.window().scene().commands) {
    if (const auto* glyphs = std::get_if<ui::PaintGlyphs>(&command)) ghost = glyphs;
  }
  ASSERT_TRUE(ghost && !ghost->runs->empty());
  const std::string ui_font = cx_.app().read(root().parts().settings).fonts().ui;
  ASSERT_NE(ui_font, ui::TextStyle{}.font_family) << "the toolkit's own family would show nothing";
  EXPECT_EQ(ghost->runs->front().glyphs.rawFont().familyName().toStdString(), ui_font);
  EXPECT_EQ(move_to(second->center()), (std::vector<std::string>{keys[1], keys[0]}));
  // Back over the first slot, which the same group now holds: it moves again.
  EXPECT_EQ(move_to(first->center()), keys);
  window_->window.simulate_mouse_up(first->center());
  cx_.run_until_parked();
  EXPECT_EQ(kv("group_order"), "[\"" + keys[0] + "\",\"" + keys[1] + "\"]");
}

TEST_F(Sidebar, TheHandleResizesToAMinimumAndStoresTheWidth) {
  open({{"sidebar_width", "264"}});
  const auto handle = bounds("sidebar-resize");
  ASSERT_TRUE(handle);
  EXPECT_EQ(bounds("sidebar-panel")->size.width, 264);
  const ui::Point at{handle->left() + 3, 300};
  window_->window.simulate_mouse_down(at);
  window_->window.simulate_mouse_move({300.4f, 300}, ui::MouseButton::Left);
  EXPECT_NEAR(bounds("sidebar-panel")->size.width, 300.4f, 0.01);
  window_->window.simulate_mouse_move({120, 300}, ui::MouseButton::Left);
  EXPECT_EQ(bounds("sidebar-panel")->size.width, 180);
  window_->window.simulate_mouse_up({120, 300});
  EXPECT_EQ(kv("sidebar_width"), "180");
  // Moving on after the release changes nothing.
  window_->window.simulate_mouse_move({400, 300});
  EXPECT_EQ(bounds("sidebar-panel")->size.width, 180);
}

TEST_F(Sidebar, AStoredWidthThatIsNoNumberGivesTheDefault) {
  open({{"sidebar_width", "nan"}});
  EXPECT_EQ(bounds("sidebar-panel")->size.width, 240);
}

TEST_F(Sidebar, PinnedThreadsAndTheRegenerateMarkWithTheHostAway) {
  open();
  auto pinned = thread_row("p", "pinned one", 10);
  pinned.pinned = true;
  pinned.asks.emplace_back();
  message("far", ServerMessage::Threads{0, {pinned}});
  // The Inbox header stays for a waiting pinned thread, without a count, and no card.
  std::string t = tree();
  EXPECT_NE(t.find("button \"Inbox\""), std::string::npos) << t;
  EXPECT_FALSE(bounds("card/far/p"));
  EXPECT_EQ(bounds("pinned-threads")->size.height, 36);  // one row and the padding

  const auto row = bounds("pt/far/p");
  ASSERT_TRUE(row);
  window_->window.simulate_mouse_down({row->left() + 20, row->top() + 10}, ui::MouseButton::Right);
  t = tree();
  for (const auto* row : {"Rename thread", "Regenerate title", "Copy thread link", "Copy thread ID"}) {
    EXPECT_NE(t.find(row), std::string::npos) << row << "\n" << t;
  }
  ASSERT_TRUE(window_->window.simulate_click("retitle"));
  // The host is not connected: the request goes nowhere, so nothing marks it.
  EXPECT_FALSE(cx_.app().read(root().parts().thread).titles().retitle_pending("far", "p"));
  EXPECT_FALSE(root().shared().menus.open());
}

// A right press on a pinned row keeps what was typed into another thread's
// rename before its menu opens.
TEST_F(Sidebar, ARightPressOnAPinnedRowCommitsTheRenameInProgress) {
  open();
  auto pinned = thread_row("p", "pinned one", 10);
  pinned.pinned = true;
  message("far", ServerMessage::Threads{0, {pinned, thread_row("d", "done one", 5)}});
  (void)tree();
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    c.app().update(v.parts().lists, [](ProjectLists& l, ui::Context<ProjectLists>& lc) {
      l.begin_thread_rename("far", "d", nullptr, lc);
    });
  });
  (void)cx_.app().update(*cx_.app().read(root().parts().lists).state().rename_input,
                         [](input::TextInput& t, ui::Context<input::TextInput>& c) {
                           t.set_text_if_different("typed name", nullptr, c);
                         });
  EXPECT_TRUE(bounds("rename/far/d"));
  const auto row = bounds("pt/far/p");
  ASSERT_TRUE(row);
  window_->window.simulate_mouse_down({row->left() + 20, row->top() + 10}, ui::MouseButton::Right);
  const std::string t = tree();
  EXPECT_FALSE(cx_.app().read(root().parts().lists).state().rename);
  EXPECT_EQ(root().shared().find_host("far")->threads.find_thread_row("d")->name, "typed name");
  EXPECT_NE(t.find("Rename thread"), std::string::npos) << "the pinned thread's menu opens\n" << t;
}

// A title being generated shimmers on its card until the host answers, or goes.
TEST_F(Sidebar, ATitleBeingGeneratedShimmersUntilItsHostAnswersOrGoes) {
  open();
  const auto status = [&](services::HostStatus state) {
    update([&](Velmoran& v, ui::Context<Velmoran>& c) {
      v.handle_host_event(services::HostEvent{services::HostEvent::Status{"far", state, std::nullopt}}, c);
    });
  };
  const auto shimmering = [&] {
    (void)tree();
    return window_->window.dump_element_tree().find("shimmer") != std::string::npos;
  };
  auto waiting = thread_row("w", "waiting one", 10);
  waiting.asks.emplace_back();
  message("far", ServerMessage::Threads{0, {waiting}});
  status(services::HostStatus::Connected);
  EXPECT_FALSE(shimmering());
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    c.app().update(v.parts().thread, [&](thread::OpenThread& t, auto&) { t.titles().regenerate_title("far", "w", v.shared()); });
  });
  ASSERT_TRUE(cx_.app().read(root().parts().thread).titles().titling("far", "w"));
  EXPECT_TRUE(shimmering());
  // While it is pending a second ask sends nothing, and the card's menu says
  // so in place of its rows.
  const std::uint64_t asked = root().shared().request_counter;
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    c.app().update(v.parts().thread, [&](thread::OpenThread& t, auto&) { t.titles().regenerate_title("far", "w", v.shared()); });
  });
  EXPECT_EQ(root().shared().request_counter, asked);
  const auto card = bounds("card/far/w");
  ASSERT_TRUE(card);
  window_->window.simulate_mouse_down({card->left() + 20, card->top() + 10}, ui::MouseButton::Right);
  const std::string menu = tree();
  EXPECT_NE(menu.find("Regenerating the title\u2026"), std::string::npos) << menu;
  EXPECT_FALSE(bounds("retitle"));
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.shared().close_menu(c); });
  status(services::HostStatus::Disconnected);
  EXPECT_FALSE(cx_.app().read(root().parts().thread).titles().titling("far", "w"));
  EXPECT_FALSE(shimmering());
}

// A card's archive on a connected host asks about the workspace first; the
// same button pressed while that dialog is open archives at once.
TEST_F(Sidebar, ACardsSecondArchivePressWhileItsDialogIsOpenArchives) {
  open();
  auto isolated = thread_row("w", "isolated one", 5);
  isolated.workspace = "/srv/ws";
  message("far", ServerMessage::Threads{0, {isolated}});
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    v.handle_host_event(services::HostEvent{services::HostEvent::Status{"far", services::HostStatus::Connected, std::nullopt}}, c);
  });
  const auto far = [&]() -> const HostEntry& {
    return *std::ranges::find(root().shared().hosts, std::string_view("far"), &HostEntry::name);
  };
  (void)tree();
  ASSERT_TRUE(window_->window.simulate_click("archive/far/w"));
  EXPECT_TRUE(root().shared().menus.is_open(shell::ArchiveDialog{"far", "w", lists::kCardOrigin}));
  EXPECT_TRUE(far().directory_requests.contains(root().shared().request_counter)) << "the dialog asks whether it is clean";
  EXPECT_FALSE(far().threads.find_thread_row("w")->archived);
  (void)tree();
  ASSERT_TRUE(window_->window.simulate_click("archive/far/w"));
  EXPECT_TRUE(far().threads.find_thread_row("w")->archived);
  EXPECT_EQ(far().outbox.changes(), (std::vector<services::Change>{services::change::Archive{"w", true, 5}}));
  EXPECT_FALSE(root().shared().menus.open());
}

// A card with a third line is taller; the panel the pointer brings up over a
// card gives way to its menu and to a rename, and comes back once the menu
// closes with the pointer still there.
TEST_F(Sidebar, AHoveredCardsPanelGivesWayToItsMenuAndItsRename) {
  open();
  auto isolated = thread_row("w", "isolated one", 5);
  isolated.workspace = "/srv/ws";
  message("far", ServerMessage::Threads{0, {isolated}});
  (void)tree();
  const auto card = bounds("card/far/w");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->size.height, 73);
  const ui::Point inside{card->left() + 20, card->top() + 10};
  window_->window.simulate_mouse_move(inside);
  (void)tree();
  EXPECT_EQ(cx_.app().read(root().parts().sidebar).hovered_card(), (ThreadKey{"far", "w"}));
  EXPECT_TRUE(bounds("card-hover"));

  window_->window.simulate_mouse_down(inside, ui::MouseButton::Right);
  EXPECT_NE(tree().find("Rename thread"), std::string::npos);
  EXPECT_FALSE(bounds("card-hover"));
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.shared().close_menu(c); });
  (void)tree();
  EXPECT_TRUE(bounds("card-hover"));

  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    c.app().update(v.parts().lists, [](ProjectLists& l, ui::Context<ProjectLists>& lc) {
      l.begin_thread_rename("far", "w", nullptr, lc);
    });
  });
  (void)tree();
  EXPECT_TRUE(bounds("rename/far/w"));
  EXPECT_FALSE(bounds("card-hover"));
}

// A proxy record that says the proxy is far behind puts the warning in the
// bottom bar, whichever request it answered; a later one without goes.
TEST_F(Sidebar, AnOutdatedProxyWarnsAndOpensItsHostsProxyTab) {
  open();
  EXPECT_FALSE(bounds("proxy-update"));
  protocol::Proxy proxy;
  proxy.url = "http://127.0.0.1:8317";
  proxy.update = protocol::ProxyUpdate{"6.0.0", "6.9.2"};
  message("far", ServerMessage::Proxy{999, proxy});
  std::string t = tree();
  // "far" and "local": the text names the host.
  EXPECT_NE(t.find("CLIProxyAPI 6.0.0 on far is outdated: update it to 6.9.2"), std::string::npos) << t;
  ASSERT_TRUE(window_->window.simulate_click("proxy-update"));
  EXPECT_EQ(root().shared().modal, std::optional(Modal::Settings));
  EXPECT_EQ(cx_.app().read(root().parts().settings).tab(), static_cast<std::uint8_t>(SettingsTab::Proxy));
  EXPECT_EQ(cx_.app().read(root().parts().settings).settings_host(), "far");
  proxy.update.reset();
  message("far", ServerMessage::Proxy{1000, proxy});
  EXPECT_FALSE(bounds("proxy-update"));
}

}  // namespace
}  // namespace velmoran::desktop::app
