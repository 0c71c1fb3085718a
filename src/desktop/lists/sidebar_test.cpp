// The sidebar beside a list page, with no root: which cards it builds, and
// how a pinned group moves under a drag.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/lists/lists_test_support.hpp"

namespace velmoran::desktop::lists {
namespace {

namespace pane = thread::pane;
using testing::thread_row;

using SidebarColumn = testing::ListsPanesTest;

TEST_F(SidebarColumn, APinnedGroupDraggedDownAndBackInOneDragEndsWhereItStarted) {
  open();
  set_projects("far", {protocol::Project{"a", "/srv/alpha", std::nullopt, 0},
                       protocol::Project{"b", "/srv/beta", std::nullopt, 0}});
  (void)show(pane::Projects{});
  std::vector<std::string> keys;
  on_lists([&](ProjectLists& l, ui::Context<ProjectLists>&) {
    for (const auto& g : l.groups().groups) keys.push_back(g.key);
  });
  ASSERT_EQ(keys.size(), 2u);
  for (const auto& k : keys) {
    ASSERT_TRUE(window_->window.simulate_click("pin/" + k)) << k;
    (void)tree();
  }
  const auto order = [&] { return lists().state().links.order; };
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
  EXPECT_EQ(move_to(second->center()), (std::vector<std::string>{keys[1], keys[0]}));
  // Back over the first slot, which the same group now holds: it moves again.
  EXPECT_EQ(move_to(first->center()), keys);
  window_->window.simulate_mouse_up(first->center());
  cx_.run_until_parked();
  EXPECT_EQ(kv("group_order"), "[\"" + keys[0] + "\",\"" + keys[1] + "\"]");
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
