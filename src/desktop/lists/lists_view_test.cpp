// The list pages beside the sidebar, with no root: what a group's page
// lists, which columns fit the window, how a dragged group moves, and which
// of the sidebar's cards are built.

#include <gtest/gtest.h>

#include <QColor>
#include <QRawFont>

#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "desktop/lists/lists_test_support.hpp"
#include "desktop/widgets/theme.hpp"
#include "desktop/widgets/widgets_test_support.hpp"
#include "ui/headless_platform.hpp"
#include "ui/scene.hpp"
#include "ui/text/paint.hpp"

namespace velmoran::desktop::lists {
namespace {

namespace pane = thread::pane;
using testing::thread_row;

using ListPages = testing::ListsPanesTest;
using SidebarColumn = testing::ListsPanesTest;

TEST_F(ListPages, AGroupPageListsActiveThreadsThenItsArchivedOnesUnderALabel) {
  open();
  set_projects("far", {protocol::Project{"p", "C:\\work\\app\\", std::nullopt, 0}});
  auto archived = thread_row("a1", "old one", 5, "p");
  archived.archived = true;
  auto archived2 = thread_row("a2", "older", 4, "p");
  archived2.archived = true;
  set_threads("far", {thread_row("t1", "live one", 9, "p"), archived, archived2, thread_row("o1", "lost one", 3, "removed")});
  std::string tree = show(pane::Project{"far/p"});
  EXPECT_NE(tree.find("heading \"app\""), std::string::npos) << tree;
  const auto live = tree.find("\"live one on far\""), label = tree.find("\"Archived  2\""),
             old = tree.find("\"old one on far\"");
  ASSERT_NE(live, std::string::npos) << tree;
  ASSERT_NE(label, std::string::npos) << tree;
  ASSERT_NE(old, std::string::npos) << tree;
  EXPECT_LT(live, label);
  EXPECT_LT(label, old);
  // The page's button beside the sidebar's.
  const auto new_thread_buttons = [](const std::string& t) {
    std::size_t n = 0;
    for (std::size_t at = t.find("\"New thread\""); at != std::string::npos; at = t.find("\"New thread\"", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(new_thread_buttons(tree), 2u) << tree;

  tree = show(pane::Projects{});
  EXPECT_NE(tree.find("\"1 thread whose project was removed\""), std::string::npos) << tree;
  tree = show(pane::Project{"orphans"});
  EXPECT_NE(tree.find("\"lost one on far\""), std::string::npos) << tree;
  EXPECT_EQ(new_thread_buttons(tree), 1u) << tree;
}

// Removed projects' threads are counted in the plural; a group with nothing
// active opens on its archived label, and one with nothing archived has none.
TEST_F(ListPages, RemovedProjectsAreCountedAndAnAllArchivedGroupOpensOnItsLabel) {
  open();
  set_threads("far", {thread_row("o1", "lost one", 3, "gone"), thread_row("o2", "lost two", 2, "gone")});
  std::string tree = show(pane::Projects{});
  EXPECT_NE(tree.find("\"2 threads whose project was removed\""), std::string::npos) << tree;

  set_projects("far", {protocol::Project{"p", "/srv/app", std::nullopt, 0}});
  auto old = thread_row("a1", "old one", 5, "p");
  old.archived = true;
  set_threads("far", {old});
  tree = show(pane::Project{"far/p"});
  const auto label = tree.find("\"Archived  1\""), row = tree.find("\"old one on far\"");
  ASSERT_NE(label, std::string::npos) << tree;
  EXPECT_LT(label, row);
  old.archived = false;
  set_threads("far", {old});
  EXPECT_EQ(show(pane::Project{"far/p"}).find("\"Archived  "), std::string::npos);
}

TEST_F(ListPages, ColumnsGiveWayAsTheWindowNarrows) {
  open();
  set_projects("far", {protocol::Project{"p", "/srv/app", std::nullopt, 0}});
  auto t = thread_row("t1", "busy one", 9, "p");
  t.model = "anthropic/claude-x";
  set_threads("far", {t});
  set_threads("local", {thread_row("t2", "other", 8)});
  // With two hosts: the model column goes first, then the host's, then the
  // project's. A collapsed sidebar leaves the list its width.
  struct Case {
    float width;
    bool collapsed;
    std::vector<bool> shown;
  } cases[] = {{1400, false, {true, true, true}},
               {1000, false, {true, true, false}},
               {850, false, {false, true, false}},
               {700, false, {false, false, false}},
               {850, true, {true, true, true}}};
  for (const auto& [width, collapsed, shown] : cases) {
    static_cast<ui::HeadlessWindow&>(window_->window.platform_window()).resize({width, 800});
    cx_.app().update(cx_.app().read(window_->root).sidebar,
                     [&](SidebarPane& s, ui::Context<SidebarPane>& c) { s.set_collapsed(collapsed, c); });
    const std::string tree = show(pane::Inbox{});
    // The Inbox page's row, not the sidebar's card.
    const std::string list = tree.substr(tree.find("list \"Inbox\""));
    const std::string row = list.substr(list.find("busy one on far"));
    const std::string cut = row.substr(0, row.find("list item", 1));
    // The host column holds the bare name, the host being away or not.
    EXPECT_EQ(cut.find("\"far\"") != std::string::npos, shown[0]) << width << cut;
    EXPECT_EQ(cut.find("(offline)"), std::string::npos) << width << cut;
    EXPECT_EQ(cut.find("\"app\"") != std::string::npos, shown[1]) << width << cut;
    EXPECT_EQ(cut.find("\"claude-x\"") != std::string::npos, shown[2]) << width << cut;
  }
}

TEST_F(ListPages, AThreadRowTakesTheHoverFillUnderThePointer) {
  open();
  set_threads("far", {thread_row("t1", "done one", 9)});
  show(pane::Inbox{});
  const auto row = bounds("row/far/t1");
  ASSERT_TRUE(row) << tree();
  const auto fill = [&]() -> std::optional<ui::Rgba> {
    std::optional<ui::Rgba> out;
    for (const auto& command : window_->window.window().scene().commands) {
      const auto* quad = std::get_if<ui::PaintQuad>(&command);
      if (!quad || quad->bounds != *row || !quad->background) continue;
      if (const auto* c = std::get_if<ui::Rgba>(&*quad->background)) out = *c;
    }
    return out;
  };
  EXPECT_EQ(fill(), std::nullopt);
  window_->window.simulate_mouse_move(row->center());
  window_->window.draw();
  EXPECT_EQ(fill(), widgets::current_theme().hover);
}

// A row's snooze and archive buttons follow the thread's state: none for a
// thread at work, the moon shown without hovering only while snoozed, and a
// restore for an archived thread that does not open it.
TEST_F(ListPages, ARowsSnoozeAndArchiveButtonsFollowTheThreadsState) {
  // The sidebar's cards carry buttons of the same ids: with both sections folded only the rows have them.
  open({{"collapsed", "inbox workpool"}});
  set_projects("far", {protocol::Project{"p", "/srv/app", std::nullopt, 0}});
  auto idle = thread_row("idle", "idle one", 9, "p");
  auto snoozed = thread_row("snoozed", "snoozed one", 8, "p");
  snoozed.snoozed = true;
  auto running = thread_row("running", "running one", 7, "p");
  running.running_since = 7;
  auto jobs = thread_row("jobs", "jobs one", 6, "p");
  jobs.jobs = 1;
  auto parent = thread_row("parent", "parent one", 5, "p");
  auto child = thread_row("child", "child one", 5, "p");
  child.parent_id = "parent";
  child.running_since = 5;
  auto archived = thread_row("archived", "archived one", 4, "p");
  archived.archived = true;
  set_threads("far", {idle, snoozed, running, jobs, parent, child, archived});
  show(pane::Project{"far/p"});

  // The opacity that what is drawn inside the element's box is drawn under.
  const auto drawn_opacity = [&](std::string_view id) -> std::optional<float> {
    const auto box = bounds(id);
    if (!box) return std::nullopt;
    std::vector<float> opacity{1};
    for (const auto& command : window_->window.window().scene().commands) {
      if (const auto* push = std::get_if<ui::PushOpacity>(&command)) opacity.push_back(opacity.back() * push->opacity);
      if (std::holds_alternative<ui::PopOpacity>(command) && opacity.size() > 1) opacity.pop_back();
      const auto* image = std::get_if<ui::PaintImage>(&command);
      if (image && box->contains(image->bounds.center())) return opacity.back();
    }
    return std::nullopt;
  };
  struct Case {
    const char* id;
    std::optional<float> snooze;  // the button's opacity with the pointer away; none: no button
    bool archive;
  } cases[] = {{"idle", 0.f, true},     {"snoozed", 1.f, true}, {"running", std::nullopt, false},
               {"jobs", std::nullopt, false}, {"parent", std::nullopt, false}, {"archived", std::nullopt, true}};
  window_->window.simulate_mouse_move({1, 1});
  for (const auto& c : cases) {
    const std::string key = std::string("far/") + c.id;
    ASSERT_TRUE(bounds("row/" + key)) << c.id << tree();
    EXPECT_EQ(bounds("snooze/" + key).has_value(), c.snooze.has_value()) << c.id;
    if (c.snooze) {
      EXPECT_EQ(drawn_opacity("snooze/" + key), c.snooze) << c.id;
    }
    EXPECT_EQ(bounds("arch/" + key).has_value(), c.archive) << c.id;
  }
  // Under the pointer the idle row's moon shows.
  window_->window.simulate_mouse_move(bounds("row/far/idle")->center());
  (void)tree();
  EXPECT_EQ(drawn_opacity("snooze/far/idle"), 1.f);

  const std::string page = tree();
  EXPECT_NE(page.find("button \"Restore\""), std::string::npos) << page;
  ASSERT_TRUE(window_->window.simulate_click("arch/far/archived"));
  cx_.run_until_parked();
  EXPECT_FALSE(host("far").threads.find_thread_row("archived")->archived);
  EXPECT_TRUE(asked().empty()) << "the restore opens nothing";
}

// The group menu's unlink row: none without a linked project, "Unlink"
// with a detail (that project's host) for one, "Unlink all" alone for more;
// and its link row.
TEST_F(ListPages, TheGroupMenuOffersUnlinkByHowManyAreLinkedAndOpensTheLinkSearchEmptied) {
  open();
  set_projects("far", {protocol::Project{"p", "/srv/app", std::nullopt, 0}});
  set_projects("local", {protocol::Project{"q", "/srv/other", std::nullopt, 0},
                         protocol::Project{"r", "/srv/third", std::nullopt, 0}});
  show(pane::Projects{});
  const auto menu = [&] {
    shared().close_menu(cx_.app());
    EXPECT_TRUE(window_->window.simulate_click("pm/far/p"));
    return tree();
  };
  // The texts of the unlink row in the element tree: its label, and its
  // detail when it has one.
  const auto unlink_texts = [&] {
    std::istringstream dump(window_->window.dump_element_tree());
    std::string line;
    std::size_t indent = std::string::npos;
    int n = 0;
    while (std::getline(dump, line)) {
      const std::size_t at = line.find_first_not_of(' ');
      if (at == std::string::npos) continue;
      if (indent == std::string::npos) {
        if (line.compare(at, 12, "Div #unlink ") == 0) indent = at;
      } else if (at <= indent) {
        break;
      } else if (line.compare(at, 5, "Text ") == 0) {
        ++n;
      }
    }
    return n;
  };
  std::string shown = menu();
  EXPECT_FALSE(bounds("unlink")) << shown;
  EXPECT_TRUE(bounds("link")) << shown;

  on_lists([](ProjectLists& l, ui::Context<ProjectLists>& c) { l.link_other_group("far/p", "local/q", c); });
  shown = menu();
  ASSERT_TRUE(bounds("unlink")) << shown;
  EXPECT_NE(shown.find("\"Unlink\""), std::string::npos) << shown;
  EXPECT_EQ(shown.find("\"Unlink all\""), std::string::npos) << shown;
  EXPECT_EQ(unlink_texts(), 2) << "the label and its detail";

  on_lists([](ProjectLists& l, ui::Context<ProjectLists>& c) { l.link_other_group("far/p", "local/r", c); });
  shown = menu();
  ASSERT_TRUE(bounds("unlink")) << shown;
  EXPECT_NE(shown.find("\"Unlink all\""), std::string::npos) << shown;
  EXPECT_EQ(unlink_texts(), 1);

  // "Link another project" takes the menu's place with an emptied search that has the keys.
  const auto& search = *lists().state().link_search;
  (void)cx_.app().update(search, [](input::TextInput& t, ui::Context<input::TextInput>& c) {
    t.set_text_if_different("earlier words", nullptr, c);
  });
  ASSERT_TRUE(window_->window.simulate_click("link"));
  (void)tree();
  EXPECT_TRUE(shared().menus.is_open(shell::LinkList{"far/p"}));
  EXPECT_EQ(cx_.app().read(search).text(), "");
  EXPECT_TRUE(lists().state().link_search_focus->is_focused(window_->window.window()));
}

// The link picker tells its candidates apart by where their members are:
// host names alone read the same for two projects of one host.
TEST_F(ListPages, TheLinkPickerHintsEachCandidateWithItsMembersHostsAndPaths) {
  open();
  set_projects("far", {protocol::Project{"p", "/srv/app", std::string("git@x:app"), 0},
                       protocol::Project{"s", "/srv/site", std::nullopt, 0}});
  set_projects("local", {protocol::Project{"q", "/home/me/app", std::string("git@x:app"), 0},
                         protocol::Project{"r", "/home/me/notes", std::nullopt, 0}});
  show(pane::Projects{});
  ASSERT_TRUE(window_->window.simulate_click("pm/far/s"));
  (void)tree();
  ASSERT_TRUE(window_->window.simulate_click("link"));
  (void)tree();
  // Whether the texts painted in the element's box, in paint order, are
  // these, glyph for glyph in the font each was painted in.
  const auto paints = [&](std::string_view id, const std::vector<std::string>& texts) {
    const auto box = bounds(id);
    if (!box) return false;
    std::size_t n = 0;
    for (const auto& command : window_->window.window().scene().commands) {
      const auto* g = std::get_if<ui::PaintGlyphs>(&command);
      if (!g || g->runs->empty() || !box->contains(g->bounds.center())) continue;
      if (n == texts.size()) return false;
      QList<quint32> painted;
      for (const auto& run : *g->runs) painted.append(run.glyphs.glyphIndexes());
      const QRawFont font = g->runs->front().glyphs.rawFont();
      if (painted != font.glyphIndexesForString(QString::fromStdString(texts[n++]))) return false;
    }
    return n == texts.size();
  };
  EXPECT_TRUE(paints("lnk/git@x:app", {"app", "far /srv/app, local /home/me/app"}));
  EXPECT_TRUE(paints("lnk/local/r", {"notes", "local /home/me/notes"}));
}

TEST_F(ListPages, ALinkedMembersChipLightsUpUnderThePointerAndOnlyItHasOne) {
  open();
  set_projects("far", {protocol::Project{"p", "/srv/app", std::nullopt, 0}});
  set_projects("local", {protocol::Project{"q", "/srv/other", std::nullopt, 0}});
  on_lists([](ProjectLists& l, ui::Context<ProjectLists>& c) { l.link_other_group("far/p", "local/q", c); });
  show(pane::Projects{});
  ASSERT_FALSE(bounds("unlink/far/p")) << "a member put in by no link has no chip";
  const auto chip = bounds("unlink/local/q");
  ASSERT_TRUE(chip) << tree();
  const auto look = [&] {
    std::optional<ui::Rgba> fill;
    std::optional<QColor> ink;
    for (const auto& command : window_->window.window().scene().commands) {
      if (const auto* quad = std::get_if<ui::PaintQuad>(&command); quad && quad->bounds == *chip && quad->background) {
        if (const auto* c = std::get_if<ui::Rgba>(&*quad->background)) fill = *c;
      }
      const auto* glyphs = std::get_if<ui::PaintGlyphs>(&command);
      if (glyphs && chip->contains(glyphs->bounds.center()) && !glyphs->runs->empty()) ink = glyphs->runs->front().colour;
    }
    return std::pair{fill, ink};
  };
  const auto colour = [](ui::Rgba c) { return QColor(c.r, c.g, c.b, c.a); };
  const widgets::Theme theme = widgets::current_theme();
  auto [fill, ink] = look();
  EXPECT_EQ(fill, std::nullopt);
  ASSERT_TRUE(ink);
  EXPECT_EQ(*ink, colour(theme.fg_1));
  window_->window.simulate_mouse_move(chip->center());
  window_->window.draw();
  std::tie(fill, ink) = look();
  EXPECT_EQ(fill, theme.hover);
  ASSERT_TRUE(ink);
  EXPECT_EQ(*ink, colour(theme.fg));
}

// An open group names each member's host in member order, marking those not connected.
TEST_F(ListPages, AnOpenGroupNamesItsMembersHostsAndMarksTheOfflineOnes) {
  open();
  host("far").state = services::HostStatus::Connected;
  set_projects("far", {protocol::Project{"p", "/srv/app", std::nullopt, 0}});
  set_projects("local", {protocol::Project{"q", "/srv/other", std::nullopt, 0}});
  on_lists([](ProjectLists& l, ui::Context<ProjectLists>& c) { l.link_other_group("far/p", "local/q", c); });
  const std::string shown = show(pane::Projects{});
  const auto far = shown.find("\"far\""), local = shown.find("\"local (offline)\"");
  ASSERT_NE(far, std::string::npos) << shown;
  ASSERT_NE(local, std::string::npos) << shown;
  EXPECT_EQ(shown.find("far (offline)"), std::string::npos) << shown;
}

// Each member counts only its own host's threads of its project; copying marks only its own button.
TEST_F(ListPages, AMemberCountsItsHostsThreadsAndCopiesItsPath) {
  open();
  set_projects("far", {protocol::Project{"p", "/srv/app", std::nullopt, 0}});
  set_projects("local", {protocol::Project{"p", "/srv/other", std::nullopt, 0}});
  set_threads("far", {thread_row("t1", "one", 5, "p"), thread_row("t2", "two", 4, "p"), thread_row("t3", "loose", 3)});
  on_lists([](ProjectLists& l, ui::Context<ProjectLists>& c) { l.link_other_group("far/p", "local/p", c); });
  std::string shown = show(pane::Projects{});
  if (!bounds("copy/far/p")) {
    ASSERT_TRUE(window_->window.simulate_click("exp/far/p")) << shown;
    shown = tree();
  }
  EXPECT_NE(shown.find("\"2 threads\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"0 threads\""), std::string::npos) << "the same project id on another host counts apart";
  EXPECT_EQ(shown.find("\"1 thread\""), std::string::npos) << shown;

  ASSERT_TRUE(window_->window.simulate_click("copy/local/p"));
  (void)tree();
  EXPECT_EQ(cx_.app().read_from_clipboard(), "/srv/other");
  EXPECT_TRUE(shared().is_copied("copy/local/p"));
  EXPECT_FALSE(shared().is_copied("copy/far/p"));
}
TEST_F(ListPages, ADraggedGroupMovesOnlyPastWhereItFitsAndComesBackInOneDrag) {
  open();
  set_projects("far", {protocol::Project{"a", "/srv/alpha", std::nullopt, 0},
                       protocol::Project{"b", "/srv/beta", std::nullopt, 0},
                       protocol::Project{"c", "/srv/gamma", std::nullopt, 0}});
  show(pane::Projects{});
  const auto keys = [&] {
    std::vector<std::string> out;
    on_lists([&](ProjectLists& l, ui::Context<ProjectLists>&) {
      for (const auto& g : l.groups().groups) out.push_back(g.key);
    });
    return out;
  };
  const std::vector<std::string> k = keys();
  ASSERT_EQ(k.size(), 3u);
  // The last block open: its header, one member row and the padding, 70 px.
  ASSERT_TRUE(window_->window.simulate_click("exp/" + k[2]));
  cx_.run_until_parked();
  window_->window.draw();
  const auto list = window_->window.element_bounds("group-rows");
  const auto first = window_->window.element_bounds("proj/" + k[0]);
  ASSERT_TRUE(list && first);
  // Blocks at 0, 40 and 80 over the list; the dragged one shows its header alone.
  const auto at = [&](float y) { return ui::Point{first->center().x, list->top() + y}; };
  const auto move_to = [&](float y) {
    window_->window.simulate_mouse_move(at(y), ui::MouseButton::Left);
    cx_.run_until_parked();
    window_->window.draw();
    return keys();
  };
  window_->window.simulate_mouse_move(first->center());
  window_->window.simulate_mouse_down(first->center());
  EXPECT_EQ(move_to(28), k) << "within its own place";
  EXPECT_EQ(move_to(60), (std::vector<std::string>{k[1], k[0], k[2]})) << "past the second's lower part";
  // On the open block's header: not past it until 36 px above its end.
  EXPECT_EQ(move_to(100), (std::vector<std::string>{k[1], k[0], k[2]}));
  EXPECT_EQ(move_to(130), (std::vector<std::string>{k[1], k[2], k[0]}));
  // Back to the top within the same drag, past the block it passed first.
  EXPECT_EQ(move_to(20), k);
  window_->window.simulate_mouse_up(at(20));
  cx_.run_until_parked();
  const std::string order = kv("group_order").value_or("");
  EXPECT_LT(order.find(k[0]), order.find(k[1])) << order;
  EXPECT_LT(order.find(k[1]), order.find(k[2])) << order;
}

TEST_F(ListPages, AGroupsDragPreviewIsAsWideAsThePageBesideTheSidebarOrWithoutIt) {
  open();
  set_projects("far", {protocol::Project{"a", "/srv/alpha", std::nullopt, 0},
                       protocol::Project{"b", "/srv/beta", std::nullopt, 0}});
  static_cast<ui::HeadlessWindow&>(window_->window.platform_window()).resize({800, 600});
  show(pane::Projects{});
  std::string key;
  on_lists([&](ProjectLists& l, ui::Context<ProjectLists>&) { key = l.groups().groups.at(0).key; });
  const auto preview_width = [&] {
    const auto header = window_->window.element_bounds("proj/" + key);
    EXPECT_TRUE(header);
    if (!header) return 0.f;
    window_->window.simulate_mouse_move(header->center());
    window_->window.simulate_mouse_down(header->center());
    window_->window.simulate_mouse_move({header->center().x + 40, header->center().y}, ui::MouseButton::Left);
    cx_.run_until_parked();
    window_->window.draw();
    const auto preview = window_->window.element_bounds("group-drag");
    window_->window.simulate_mouse_up({header->center().x + 40, header->center().y});
    cx_.run_until_parked();
    window_->window.draw();
    EXPECT_TRUE(preview);
    return preview ? preview->size.width : 0.f;
  };
  float sidebar = 0;
  cx_.app().update(window_->root, [&](testing::ListsWindow& w, ui::Context<testing::ListsWindow>& c) {
    sidebar = c.app().read(w.sidebar).width();
  });
  EXPECT_FLOAT_EQ(preview_width(), std::min(800.f - sidebar, 760.f) - 48);
  cx_.app().update(window_->root, [&](testing::ListsWindow& w, ui::Context<testing::ListsWindow>& c) {
    c.app().update(w.sidebar, [](SidebarPane& s, ui::Context<SidebarPane>& sc) { s.set_collapsed(true, sc); });
  });
  tree();
  EXPECT_FLOAT_EQ(preview_width(), 760.f - 48) << "the folded sidebar leaves the window to the page";
}

// A ghost's sizes are taken before the UI scale; a long label is cut at its width.
TEST(SidebarGhost, TakesItsSizesTimesTheUiScaleAndCutsALongLabel) {
  widgets::set_ui_scale(1.5f);
  widgets::test::Harness h([](ui::Window&) -> ui::AnyElement {
    return ui::AnyElement(ui::div().flex_col().items_start().child(render_ghost(
        Ghost{.label = std::string(200, 'w'), .width = 223, .height = 28, .left_padding = 8, .font_weight = 400})));
  });
  widgets::set_ui_scale(1);
  std::optional<ui::Bounds> box;
  float text_right = 0;
  for (const auto& command : h.window().window().scene().commands) {
    if (const auto* quad = std::get_if<ui::PaintQuad>(&command);
        quad && quad->background && *quad->background == ui::Fill{widgets::current_theme().popup}) {
      box = quad->bounds;
    }
    if (const auto* glyphs = std::get_if<ui::PaintGlyphs>(&command)) text_right = std::max(text_right, glyphs->bounds.right());
  }
  ASSERT_TRUE(box);
  EXPECT_FLOAT_EQ(box->size.width, 334.5f);
  EXPECT_FLOAT_EQ(box->size.height, 42.f);
  EXPECT_GT(text_right, box->left() + 12);
  EXPECT_LE(text_right, box->right());
}

// A pinned row's title stands out while the thread waits for the user: its
// questions keep it so after it was seen; a read thread at rest is plain.
TEST_F(SidebarColumn, APinnedRowsTitleStandsOutWhileItsThreadWaitsForTheUser) {
  open();
  const auto pinned = [](std::string id, std::optional<std::int64_t> seen) {
    auto t = thread_row(id, id + " one", 9);
    t.pinned = true;
    t.seen_at = seen;
    return t;
  };
  auto asking = pinned("asking", 20);
  asking.asks.emplace_back();
  set_threads("far", {asking, pinned("read", 20), pinned("unread", std::nullopt)});
  (void)tree();
  const auto ink = [&](const std::string& id) -> std::optional<QColor> {
    const auto title = bounds("title/far/" + id);
    if (!title) return std::nullopt;
    for (const auto& command : window_->window.window().scene().commands) {
      const auto* glyphs = std::get_if<ui::PaintGlyphs>(&command);
      if (glyphs && title->contains(glyphs->bounds.center()) && !glyphs->runs->empty()) return glyphs->runs->front().colour;
    }
    return std::nullopt;
  };
  const auto colour = [](ui::Rgba c) { return QColor(c.r, c.g, c.b, c.a); };
  const widgets::Theme theme = widgets::current_theme();
  ASSERT_TRUE(bounds("pt/far/asking")) << tree();
  EXPECT_EQ(ink("asking"), colour(theme.warn));
  EXPECT_EQ(ink("read"), colour(theme.fg_1));
  EXPECT_EQ(ink("unread"), colour(theme.accent_ink));
}

TEST_F(SidebarColumn, OnlyTheCardsInViewAreBuilt) {
  open();
  std::vector<protocol::ThreadSummary> many;
  for (int i = 0; i < 40; ++i) many.push_back(thread_row("t" + std::to_string(i), "thread " + std::to_string(i), 100 - i));
  set_threads("far", many);
  (void)show(pane::Projects{});
  EXPECT_TRUE(bounds("card/far/t0"));
  EXPECT_FALSE(bounds("card/far/t39"));
  // Scrolled to its end, the list builds the last cards instead of the first.
  const auto list = bounds("inbox-cards");
  ASSERT_TRUE(list);
  window_->window.simulate_wheel(list->center(), {0, -40 * 57});
  // One frame moves the list, the next builds what it then shows.
  window_->window.draw();
  EXPECT_TRUE(bounds("card/far/t39"));
  EXPECT_FALSE(bounds("card/far/t0"));
}

}  // namespace
}  // namespace velmoran::desktop::lists
