#include <gtest/gtest.h>

#include <functional>

#include "desktop/app/offline_root_test_support.hpp"
#include "ui/headless_platform.hpp"

namespace velmoran::desktop::app {

using thread::Pane;
namespace pane = thread::pane;

namespace {

using protocol::ServerMessage;

protocol::ThreadSummary thread(std::string id, std::string name, std::optional<std::string> project,
                               std::int64_t updated) {
  protocol::ThreadSummary t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.project_id = std::move(project);
  t.updated_at = updated;
  t.cwd = "/srv";
  return t;
}

// The pages over hosts that answer nothing: what they show comes in as messages.
class Pages : public OfflineRoot {
 protected:
  void SetUp() override { open_root(); }
  std::string show(Pane pane) {
    update([&](Velmoran& v, ui::Context<Velmoran>& c) { v.show_pane(std::move(pane), nullptr, c); });
    window_->window.draw();
    return window_->window.dump_access_tree();
  }
};

TEST_F(Pages, EmptyPagesSayWhatWouldBeThere) {
  const std::pair<std::function<Pane()>, std::vector<std::string>> cases[] = {
      {[] { return pane::Inbox{}; },
       {"Inbox", "Nothing waiting", "Threads land here when their agent finishes or asks you something."}},
      {[] { return pane::Workpool{}; }, {"Workpool", "No agents working", "Start one with ctrl n."}},
      {[] { return pane::Projects{}; },
       {"Projects", "No projects yet", "Add a directory on one of your hosts with Add project."}},
      {[] { return pane::Project{"gone"}; }, {"Project", "This project is gone", "It was removed on its host."}},
      {[] { return pane::Project{"orphans"}; }, {"Removed projects", "No threads yet", "Start one with New thread."}},
  };
  for (const auto& [pane, texts] : cases) {
    const std::string tree = show(pane());
    EXPECT_NE(tree.find("heading \"" + texts[0] + "\""), std::string::npos) << tree;
    for (std::size_t i = 1; i < texts.size(); ++i) EXPECT_NE(tree.find(texts[i]), std::string::npos) << texts[i];
  }
  // The Projects page is never the stored pane: the last stored one stays.
  EXPECT_EQ(cache_->with([](services::DesktopCache& c) { return c.kv_get("pane"); }), "project\norphans");
}

TEST_F(Pages, AGroupPageListsActiveThreadsThenItsArchivedOnesUnderALabel) {
  message("far", ServerMessage::Projects{0, {protocol::Project{"p", "C:\\work\\app\\", std::nullopt, 0}}});
  auto archived = thread("a1", "old one", "p", 5);
  archived.archived = true;
  auto archived2 = thread("a2", "older", "p", 4);
  archived2.archived = true;
  message("far", ServerMessage::Threads{0, {thread("t1", "live one", "p", 9), archived, archived2,
                                            thread("o1", "lost one", "removed", 3)}});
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

TEST_F(Pages, ColumnsGiveWayAsTheWindowNarrows) {
  message("far", ServerMessage::Projects{0, {protocol::Project{"p", "/srv/app", std::nullopt, 0}}});
  auto t = thread("t1", "busy one", "p", 9);
  t.model = "anthropic/claude-x";
  message("far", ServerMessage::Threads{0, {t}});
  message("local", ServerMessage::Threads{0, {thread("t2", "other", std::nullopt, 8)}});
  // With two hosts: the model column goes first, then the host's, then the project's.
  const std::pair<float, std::vector<bool>> widths[] = {
      {1400, {true, true, true}}, {1000, {true, true, false}}, {850, {false, true, false}}, {700, {false, false, false}}};
  for (const auto& [width, shown] : widths) {
    static_cast<ui::HeadlessWindow&>(window_->window.platform_window()).resize({width, 800});
    const std::string tree = show(pane::Inbox{});
    // The Inbox page's row, not the sidebar's card.
    const std::string list = tree.substr(tree.find("list \"Inbox\""));
    const std::string row = list.substr(list.find("busy one on far"));
    const std::string cut = row.substr(0, row.find("list item", 1));
    // The host is away in this test: "far (offline)".
    EXPECT_EQ(cut.find("\"far (offline)\"") != std::string::npos, shown[0]) << width << cut;
    EXPECT_EQ(cut.find("\"app\"") != std::string::npos, shown[1]) << width << cut;
    EXPECT_EQ(cut.find("\"claude-x\"") != std::string::npos, shown[2]) << width << cut;
  }
}

TEST_F(Pages, ADraggedGroupMovesOnlyPastWhereItFitsAndComesBackInOneDrag) {
  message("far", ServerMessage::Projects{0, {protocol::Project{"a", "/srv/alpha", std::nullopt, 0},
                                             protocol::Project{"b", "/srv/beta", std::nullopt, 0},
                                             protocol::Project{"c", "/srv/gamma", std::nullopt, 0}}});
  show(pane::Projects{});
  const auto keys = [&] {
    std::vector<std::string> out;
    cx_.app().update(root().parts().lists, [&](lists::ProjectLists& l, ui::Context<lists::ProjectLists>&) {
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
  const std::string order = cache_->with([](services::DesktopCache& c) { return c.kv_get("group_order"); }).value_or("");
  EXPECT_LT(order.find(k[0]), order.find(k[1])) << order;
  EXPECT_LT(order.find(k[1]), order.find(k[2])) << order;
}

}  // namespace
}  // namespace velmoran::desktop::app
