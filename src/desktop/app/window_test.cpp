#include "desktop/app/window.hpp"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QGuiApplication>
#include <QtGlobal>

#include <cstdlib>
#include <fstream>

#include "base/test_support.hpp"
#include "desktop/services/cache.hpp"
#include "ui/qt_platform.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::app {
namespace {

// Qt's offscreen platform with the screens of a file: one 1024 x 768 at the
// origin, the primary, and a larger one right of it.
void offscreen_with_two_screens(const test_support::TempDir& dir) {
  const auto path = dir.path() / "screens.json";
  std::ofstream(path) << R"({"screens": [
    {"name": "a", "x": 0, "y": 0, "width": 1024, "height": 768, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
    {"name": "b", "x": 1024, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
  qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + QByteArray::fromStdString(path.string()));
}

// The default window fits the primary display's work area, whatever the
// panels take, and so does its least size.
TEST(DesktopWindow, TheDefaultWindowFitsThePrimaryWorkArea) {
  struct Case {
    ui::Bounds bounds, work_area;
    services::Rect centred;
    ui::Size least;
  };
  const Case cases[] = {
      {{{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1080}}, {410, 180, 1100, 720}, {640, 480}},
      {{{0, 0}, {1024, 640}}, {{0, 0}, {1024, 640}}, {0, 0, 1024, 640}, {640, 480}},
      // A panel of 32 px along the top of a 640 x 480 screen.
      {{{0, 0}, {640, 480}}, {{0, 32}, {640, 448}}, {0, 32, 640, 448}, {640, 448}},
      {{{1280, 0}, {800, 600}}, {{1280, 0}, {800, 600}}, {1280, 0, 800, 600}, {640, 480}},
  };
  for (const auto& c : cases) {
    const std::vector<ui::Display> displays{{1, c.bounds, true, c.work_area}};
    EXPECT_EQ(centred_bounds(displays), c.centred) << c.work_area.size.width << "x" << c.work_area.size.height;
    const ui::Size least = minimum_window_size(displays);
    EXPECT_EQ(least.width, c.least.width);
    EXPECT_EQ(least.height, c.least.height);
  }
}

TEST(DesktopWindow, OpensWhereItWasLeftOnTheDisplaysOfTheToolkit) {
  if (QGuiApplication::instance()) GTEST_SKIP() << "Qt's platform is chosen once a process: run it alone";
  test_support::TempDir dir;
  offscreen_with_two_screens(dir);
  // The window's own update check would reach the built-in feed.
  ::setenv("VELMORAN_UPDATE_URL", "", 1);
  {
    auto cache = services::open_cache(dir.path() / "desktop.db");
    ASSERT_TRUE(cache);
    ASSERT_TRUE(cache->kv_set("window", "maximized 1200 100 900 600"));
  }
  static int argc = 1;
  static char name[] = "velmoran-desktop-test";
  static char* argv[] = {name, nullptr};
  ui::App app(std::make_unique<ui::QtPlatform>(argc, argv));

  const auto displays = app.platform().displays();
  EXPECT_EQ(display_rects(displays),
            (std::vector<services::Rect>{{0, 0, 1024, 768}, {1024, 0, 1920, 1080}}));
  // The primary display is narrower than the default window: it takes its width.
  EXPECT_EQ(centred_bounds(displays), (services::Rect{0, 24, 1024, 720}));

  Launch launch{dir.path(), dir.path(), 1, std::nullopt, std::nullopt};
  ASSERT_TRUE(start_desktop(app, launch));
  ASSERT_EQ(app.windows().size(), 1u);
  ui::Window& window = *app.window(app.windows().front());
  EXPECT_EQ(window.platform_window().title(), "Velmoran");
  const auto bounds = window.window_bounds();
  EXPECT_EQ(bounds.state, ui::WindowBounds::State::Maximized);
  app.close_window(app.windows().front());
}

TEST(DesktopWindow, OnlyKeystrokesThatTypeNothingAreLogged) {
  const std::pair<std::string_view, bool> cases[] = {
      {"a", false}, {"shift-a", false}, {"space", true}, {"enter", true},
      {"ctrl-c", true}, {"alt-x", true}, {"super-l", true}, {"f5", true},
  };
  for (auto [text, logged] : cases) {
    auto keystroke = ui::Keystroke::parse(text);
    ASSERT_TRUE(keystroke) << text;
    EXPECT_EQ(keystroke_logged(*keystroke), logged) << text;
  }
  // A space typed into a text is text.
  ui::Keystroke typed = *ui::Keystroke::parse("space");
  typed.key_char = " ";
  EXPECT_FALSE(keystroke_logged(typed));
}

}  // namespace
}  // namespace velmoran::desktop::app
