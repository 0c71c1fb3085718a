// The outer rectangle worked out for a requested visible frame, in both
// coordinate ranges, and the frames read on the simulated desktop.

#include <gtest/gtest.h>

#include "driver/desktop/testing/sim_desktop.hpp"
#include "driver/desktop/window_frame.hpp"

namespace quv::desktop {
namespace {

constexpr ScreenRect kBordered{93, 100, 814, 607};  // 7 invisible pixels left, right and below
constexpr ScreenRect kVisible{100, 100, 800, 600};

TEST(OuterFrameForVisible, GrowsByTheBordersAndRefusesWhatNoWindowCanTake) {
  const auto windows = frame_limits(Platform::windows);
  const auto x11 = frame_limits(Platform::linux);
  struct Case {
    ScreenRect requested, outer, visible;
    const DesktopWords* words;
    FrameLimits limits;
    std::optional<ScreenRect> expected;
    std::string_view error;
  } cases[] = {
      {{0, 0, 1000, 500}, kBordered, kVisible, &windows_words(), windows, ScreenRect{-7, 0, 1014, 507}, ""},
      {{100, 100, 800, 600}, {101, 120, 798, 575}, kVisible, &x11_words(), x11, ScreenRect{101, 120, 798, 575}, ""},
      {{5, 6, 7, 8}, kVisible, kVisible, &windows_words(), windows, ScreenRect{5, 6, 7, 8}, ""},
      {{0, 0, 0, 10}, kVisible, kVisible, &windows_words(), windows, std::nullopt,
       "visible-frame adjustment produced a non-positive outer size"},
      {{-2147483647 - 1, 0, 10, 10}, kBordered, kVisible, &windows_words(), windows, std::nullopt,
       "visible-frame adjustment exceeded Windows coordinate range"},
      {{32767, 0, 10, 100}, {101, 120, 798, 575}, kVisible, &x11_words(), x11, std::nullopt,
       "visible-frame adjustment exceeded X11 coordinate range"},
      {{0, 0, 65537, 100}, {101, 120, 798, 575}, kVisible, &x11_words(), x11, ScreenRect{1, 20, 65535, 75}, ""},
      {{0, 0, 65538, 100}, {101, 120, 798, 575}, kVisible, &x11_words(), x11, std::nullopt,
       "visible-frame adjustment exceeded X11 coordinate range"},
  };
  for (const auto& c : cases) {
    auto got = outer_frame_for_visible(c.requested, c.outer, c.visible, *c.words, c.limits);
    if (c.expected) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.expected) << frame_text(c.requested);
    } else {
      ASSERT_FALSE(got) << frame_text(*got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(ReadWindowFrame, TakesTheCompositorFrameOnlyWhenItHasAnArea) {
  testing::SimDesktop sim;
  testing::load_scenario(sim, R"({"windows": [
    {"id": 1, "title": "a", "pid": 5, "rect": [93, 100, 907, 707], "frame": [100, 100, 900, 700]},
    {"id": 2, "title": "b", "pid": 5, "rect": [0, 0, 50, 40], "frame": [10, 10, 10, 30]}]})");
  EXPECT_EQ(*read_window_frame(sim, 1), (WindowFrame{kBordered, kVisible}));
  EXPECT_EQ(*read_window_frame(sim, 2), (WindowFrame{{0, 0, 50, 40}, {0, 0, 50, 40}}));
  sim.window(2).rect = velmoran::fail("Invalid window handle.");
  EXPECT_EQ(read_window_frame(sim, 2).error().message, "could not read the current window frame: Invalid window handle.");
}

}  // namespace
}  // namespace quv::desktop
