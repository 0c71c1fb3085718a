/*
 * Drives both kinds of list through a 300 x 200 test window and checks where rows land after
 * scrolling, splicing, remeasuring and wheel input. The views hold copies of a ListState or a
 * UniformListScrollHandle that share one state with the test's copy, so a change made in the test
 * reaches the view. Row bounds follow such a change only after a draw, while the logical position
 * can be read at once.
 */
#include "ui/list.hpp"

#include <gtest/gtest.h>

#include "ui/div.hpp"
#include "ui/testing/test_app_context.hpp"

namespace velmoran::ui {
namespace {

using testing::TestAppContext;

struct Rows {
  ListState state;
  AnyElement render(Window&, Context<Rows>&) { return div().size_full().child(list(state).size_full()); }
};

struct ListFixture : ::testing::Test {
  TestAppContext cx{{300, 200}};
  // Called through the fixture at each render of a row, so a test can swap it and remeasure.
  std::function<float(std::size_t)> height = [](std::size_t i) { return i == 0 ? 20.f : 30.f; };
  ListState state{100, ListState::Alignment::Top, 0,
                  [this](std::size_t i, Window&, App&) -> AnyElement {
                    return div().id(ElementId("row", std::int64_t(i))).w_full().h(px(height(i)));
                  }};
  std::optional<TestAppContext::Opened<Rows>> opened;

  void SetUp() override {
    opened.emplace(cx.open_window<Rows>([this](Window&, Context<Rows>&) { return Rows{state}; }));
  }
  void draw() { opened->window.draw(); }
  // Throws if the row was not drawn last frame: only for rows expected in view.
  float top_of(std::size_t i) { return state.bounds_for_item(i).value().top(); }
};

TEST_F(ListFixture, BuildsOnlyVisibleRowsAndKeepsItsLogicalPositionAcrossSplices) {
  // Rows 0..6 cover 200 px (20 + 6 x 30); nothing past them is built.
  EXPECT_EQ(top_of(0), 0);
  EXPECT_EQ(top_of(1), 20);
  EXPECT_TRUE(state.bounds_for_item(6));
  EXPECT_FALSE(state.bounds_for_item(7));
  EXPECT_FALSE(opened->window.element_bounds("row/7"));

  state.scroll_by(45);
  // Row 0 takes 20 of the 45 px, which leaves 25 px into row 1.
  EXPECT_EQ(state.logical_scroll_top(), (ListState::ScrollPosition{1, 25}));
  draw();
  EXPECT_EQ(top_of(1), -25);

  // Rows replaced above the top move the top row's index, not the view.
  state.splice(0, 1, 3);
  // One row out, three in: old row 1 is now row 3, and the count is 100 - 1 + 3.
  EXPECT_EQ(state.logical_scroll_top(), (ListState::ScrollPosition{3, 25}));
  EXPECT_EQ(state.item_count(), 102u);
  draw();
  EXPECT_EQ(top_of(3), -25);

  // Remeasured rows take their new heights.
  height = [](std::size_t) { return 40.f; };
  state.remeasure();
  draw();
  EXPECT_EQ(state.bounds_for_item(4)->size.height, 40);
  // Row 3 still starts at -25 and is now 40 high, so row 4 starts at 15.
  EXPECT_EQ(top_of(4), 15);
}

TEST_F(ListFixture, FollowingTheEndKeepsTheLastRowInViewUntilTheUserScrollsAway) {
  state.set_follow_end(true);
  draw();
  EXPECT_TRUE(state.is_following_end());
  auto last_bottom = [&] { return state.bounds_for_item(state.item_count() - 1).value().bottom(); };
  EXPECT_EQ(last_bottom(), 200);

  state.splice(state.item_count(), state.item_count(), 5);  // rows arrive
  draw();
  EXPECT_EQ(last_bottom(), 200);
  EXPECT_TRUE(state.is_following_end());

  opened->window.simulate_wheel(Point{150, 100}, Point{0, 50});  // toward the start
  EXPECT_FALSE(state.is_following_end());
  EXPECT_EQ(state.scroll_top_pixels(), state.max_scroll_pixels() - 50);
  draw();
  // The last row is 30 px high: 50 px before the end, it starts 20 px below the view.
  EXPECT_FALSE(state.bounds_for_item(state.item_count() - 1)) << "scrolled out of view";

  opened->window.simulate_wheel(Point{150, 100}, Point{0, -500});  // back to the end
  EXPECT_TRUE(state.is_following_end());
  draw();
  EXPECT_EQ(last_bottom(), 200);
}

struct Uniform {
  UniformListScrollHandle handle;
  AnyElement render(Window&, Context<Uniform>&) {
    return div().size_full().child(
        uniform_list("items", 1000,
                     [](std::size_t begin, std::size_t end, Window&, App&) {
                       std::vector<AnyElement> rows;
                       for (std::size_t i = begin; i < end; ++i)
                         rows.emplace_back(div().id(ElementId("item", std::int64_t(i))).h(px(25)));
                       return rows;
                     })
            .track_scroll(handle)
            .size_full());
  }
};

TEST(UniformLists, DrawOnlyTheRowsInViewAndRevealARow) {
  TestAppContext cx{{300, 200}};
  UniformListScrollHandle handle;
  auto opened = cx.open_window<Uniform>([&](Window&, Context<Uniform>&) { return Uniform{handle}; });
  // 200 / 25 gives eight rows, 0 to 7; row 8 would start right at the lower edge.
  EXPECT_TRUE(opened.window.element_bounds("item/7"));
  EXPECT_FALSE(opened.window.element_bounds("item/8"));
  handle.scroll_to_item(500);
  opened.window.draw();
  // Row 500 ends at 12525 px; the least scroll that shows it whole puts that at the view's bottom,
  // 12325.
  EXPECT_EQ(handle.offset(), 500 * 25 + 25 - 200);
  EXPECT_EQ(opened.window.element_bounds("item/500")->bottom(), 200);
  EXPECT_FALSE(opened.window.element_bounds("item/3"));
}

}  // namespace
}  // namespace velmoran::ui
