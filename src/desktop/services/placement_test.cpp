#include "desktop/services/placement.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/test_support.hpp"

namespace velmoran::desktop::services {
namespace {

constexpr Rect kCentred{410, 40, kDefaultWidth, kDefaultHeight};
const std::vector<Rect> kTwoDisplays{{0, 0, 1920, 800}, {1920, 0, 2560, 1440}};

TEST(Placement, TheSavedPlaceIsKeptWhileItIsOnADisplayItFits) {
  struct Case {
    std::optional<std::string> saved;
    std::optional<std::vector<Rect>> displays;
    Placement chosen;
  };
  const Case cases[] = {
      {std::nullopt, kTwoDisplays, {WindowState::Windowed, kCentred}},
      {"windowed 120 80 1100 720", kTwoDisplays, {WindowState::Windowed, {120, 80, 1100, 720}}},
      {"  fullscreen\t2000  10 800 600 ", kTwoDisplays, {WindowState::Fullscreen, {2000, 10, 800, 600}}},
      // On a display no more: the kind stays, the bounds become the default.
      {"maximized 9000 0 800 600", kTwoDisplays, {WindowState::Maximized, kCentred}},
      // Above every display's top edge, 16 px down from the top of the window.
      {"windowed 100 -17 800 600", kTwoDisplays, {WindowState::Windowed, kCentred}},
      // Its caption partly above the top edge: moved down onto the display.
      {"windowed 100 -16 800 600", kTwoDisplays, {WindowState::Windowed, {100, 0, 800, 600}}},
      // Wider than the widest display, though its top middle is on one.
      {"windowed 0 0 3000 700", kTwoDisplays, {WindowState::Windowed, kCentred}},
      // No display list: taken as it is.
      {"windowed 9000 0 800 600", std::nullopt, {WindowState::Windowed, {9000, 0, 800, 600}}},
      {"windowed 0 0 800 600", std::vector<Rect>{}, {WindowState::Windowed, kCentred}},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_placement(c.saved, c.displays, kCentred), c.chosen) << c.saved.value_or("none");
}

TEST(Placement, ASavedTextThatDoesNotReadGivesTheDefault) {
  for (const char* saved : {"windowed 1 2 3", "windowed 1 2 3 4 5", "windowed 1 x 3 4", "windowed 1 2 0 4",
                            "windowed 1 2 3 -4", "Windowed 1 2 3 4", "windowed 1 2 inf 4", "windowed nan 2 3 4",
                            "windowed 1 2 200000 4", "windowed -1e30 2 3 4", ""}) {
    EXPECT_EQ(choose_placement(std::string(saved), kTwoDisplays, kCentred), (Placement{WindowState::Windowed, kCentred}))
        << saved;
  }
}

TEST(Placement, ReadFromTheCacheAndLogged) {
  test_support::TempDir dir;
  auto opened = open_cache(dir.path() / "desktop.db");
  ASSERT_TRUE(opened);
  SharedCache cache(std::move(*opened));
  ASSERT_TRUE(cache.with([](DesktopCache& c) { return c.kv_set("window", "maximized 10 20 800 600"); }));
  log::Capture capture;
  EXPECT_EQ(restore_window_placement(cache, kTwoDisplays, kCentred), (Placement{WindowState::Maximized, {10, 20, 800, 600}}));
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"window opens"});
  EXPECT_EQ(capture.field_names(), (std::vector<std::vector<std::string>>{{"saved", "displays", "bounds"}}));
}

}  // namespace
}  // namespace velmoran::desktop::services
