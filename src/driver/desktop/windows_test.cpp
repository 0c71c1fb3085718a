#include "driver/desktop/windows.hpp"

#include <gtest/gtest.h>

#include "driver/desktop/testing/sim_desktop.hpp"

namespace quv::desktop {
namespace {

using testing::SimDesktop;

std::vector<WindowId> ids(const std::vector<TopLevelWindow>& windows) {
  std::vector<WindowId> out;
  for (const auto& w : windows) out.push_back(w.window);
  return out;
}

TEST(Windows, TheListingKeepsVisibleTitledWindowsInStackingOrder) {
  SimDesktop desktop;
  testing::load_scenario(desktop, R"({"windows": [
    {"id": 1, "title": "  Leading spaces", "pid": 10, "rect": [0, 0, 100, 100], "frame": [7, 0, 93, 93]},
    {"id": 2, "title": " \t ", "pid": 10},
    {"id": 3, "title": "", "pid": 10},
    {"id": 4, "title": "Iconic", "pid": 11, "minimized": true, "rect": [-32000, -32000, -31840, -31972]},
    {"id": 5, "title": "Elsewhere", "pid": 10, "cloaked": true, "rect": [0, 0, 10, 10]},
    {"id": 6, "title": "No pid", "rect": [0, 0, 10, 10]},
    {"id": 7, "title": "Hidden", "pid": 10},
    {"id": 8, "title": "No bounds", "pid": 12}]})");
  desktop.window(7).visible = false;
  const auto all = list_top_level_windows(desktop);
  EXPECT_EQ(ids(all), (std::vector<WindowId>{1, 4, 5, 6, 8}));
  EXPECT_EQ(all[0].title, "  Leading spaces");
  EXPECT_EQ(all[0].bounds, (ScreenRect{7, 0, 86, 93}));  // the visible frame
  EXPECT_TRUE(all[1].is_minimized);
  EXPECT_FALSE(all[1].is_on_screen);
  EXPECT_EQ(all[2].bounds, (ScreenRect{0, 0, 10, 10}));
  EXPECT_EQ(all[3].pid, 0u);  // listed, its owner unknown
  EXPECT_EQ(all[3].bounds, (ScreenRect{0, 0, 10, 10}));
  EXPECT_EQ(all[4].bounds, (ScreenRect{}));  // no bounds at all

  // The summary describes only what a user could see and tell by its title.
  struct Case {
    WindowId window;
    bool described;
  };
  for (const Case& c : {Case{1, true}, Case{2, false}, Case{3, false}, Case{4, true}, Case{5, true}, Case{6, false},
                        Case{7, false}, Case{0, false}, Case{99, false}}) {
    EXPECT_EQ(visible_window_summary(desktop, c.window).has_value(), c.described) << c.window;
  }
  const auto iconic = visible_window_summary(desktop, 4);
  EXPECT_TRUE(iconic->is_minimized);
  EXPECT_FALSE(iconic->is_on_screen);
  const auto spaced = visible_window_summary(desktop, 1);
  EXPECT_EQ(spaced->title, "  Leading spaces");
  EXPECT_EQ(spaced->pid, 10u);
  EXPECT_EQ(spaced->bounds, (ScreenRect{7, 0, 86, 93}));
  EXPECT_TRUE(spaced->is_on_screen);
  desktop.window(2).title = "\u3000\u00a0";  // Unicode white space is blank too
  EXPECT_FALSE(visible_window_summary(desktop, 2));

  EXPECT_EQ(ids(list_windows_of_process(desktop, 10)), (std::vector<WindowId>{1, 5}));
  EXPECT_TRUE(list_windows_of_process(desktop, 0).empty());
  EXPECT_EQ(ids(list_visible_windows(desktop)), (std::vector<WindowId>{1, 8}));
  desktop.window(8).cloaked.reset();  // a desktop that cannot be read leaves it out
  EXPECT_EQ(ids(list_visible_windows(desktop)), (std::vector<WindowId>{1}));
  EXPECT_TRUE(list_visible_windows(desktop, 11).empty());
}

TEST(Windows, BoundsNeedAPositiveSize) {
  SimDesktop desktop;
  testing::load_scenario(desktop, R"({"windows": [{"id": 1, "title": "a", "rect": [10, 20, 10, 40]}]})");
  EXPECT_EQ(window_bounds(desktop, 1).error().full(), "window has invalid bounds");
  desktop.window(1).rect = Rect{10, 20, 30, 40};
  EXPECT_EQ(window_bounds(desktop, 1)->width, 20);
}

TEST(Windows, ChromiumIsToldByItsClassName) {
  struct Case {
    std::string_view name;
    bool chromium;
  };
  const Case cases[] = {
      {"Chrome_WidgetWin_1", true},   {"Chrome_WidgetWin_", true}, {"Chrome_WidgetWin", false},
      {"CefBrowserWindow", true},     {"CefBrowse", false},         {"CefBrowser", true},
      {"Notepad", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_chromium_class(c.name), c.chromium) << c.name;

  SimDesktop desktop;
  testing::load_scenario(desktop, R"({"windows": [{"id": 1, "title": "a", "class": "Chrome_WidgetWin_1"}]})");
  EXPECT_TRUE(is_chromium_target_window(desktop, 1));
  EXPECT_FALSE(is_chromium_target_window(desktop, 0));
}

TEST(Windows, AModernAppIsToldByClassOrByItsImageName) {
  SimDesktop desktop;
  testing::load_scenario(desktop, R"({"windows": [
    {"id": 1, "title": "a", "class": "WinUIDesktopWin32WindowClass"},
    {"id": 2, "title": "b", "class": "Edit", "image": "C:\\Windows\\System32\\NOTEPAD.EXE"},
    {"id": 3, "title": "c", "class": "Edit", "image": "C:\\Tools\\"},
    {"id": 4, "title": "d", "class": "Edit"}]})");
  EXPECT_TRUE(is_winui_island_window(desktop, 1));
  EXPECT_TRUE(is_winui_island_window(desktop, 2));
  EXPECT_EQ(window_process_image_name(desktop, 2), "notepad.exe");
  EXPECT_FALSE(is_winui_island_window(desktop, 3));
  EXPECT_EQ(window_process_image_name(desktop, 3), "");
  EXPECT_FALSE(is_winui_island_window(desktop, 4));
}

}  // namespace
}  // namespace quv::desktop
