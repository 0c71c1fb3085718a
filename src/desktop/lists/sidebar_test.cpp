// The sidebar beside a list page, with no root: which cards it builds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/lists/lists_test_support.hpp"

namespace velmoran::desktop::lists {
namespace {

namespace pane = thread::pane;
using testing::thread_row;

using SidebarColumn = testing::ListsPanesTest;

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
