#include "driver/desktop/capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/picture/picture.hpp"
#include "driver/desktop/testing/sim_desktop.hpp"

namespace quv::desktop {
namespace {

using testing::SimDesktop;
using testing::solid_frame;

constexpr WindowId kTarget = 0x10;
constexpr std::uint32_t kFill = 0xff112233;

// The colour of a PNG's pixel, as 0xAARRGGBB.
std::uint32_t png_pixel(const std::string& png, int x, int y) {
  auto image = velmoran::picture::decode_picture(png, velmoran::picture::PictureFormat::png).value();
  const std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
  return std::uint32_t{p[2]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[0]} << 16 | std::uint32_t{p[3]} << 24;
}

std::vector<std::string> warnings_with(const velmoran::log::Capture& log, std::string_view part) {
  std::vector<std::string> out;
  for (const auto& m : log.messages()) {
    if (m.find(part) != std::string::npos) out.push_back(m);
  }
  return out;
}

struct Capture : ::testing::Test {
  SimDesktop desktop;
  velmoran::log::Capture log;
  Capture() {
    testing::load_scenario(desktop, R"({"windows": [
      {"id": 16, "title": "Target", "pid": 5, "class": "Notepad", "rect": [100, 100, 500, 400], "fill": "#112233"}]})");
  }
  testing::SimWindow& target() { return desktop.window(kTarget); }
  void black_rendering() { target().rendered = solid_frame(400, 300, 0xff000000); }
  void failing_compositor() {
    target().compositor.emplace(GraphicsDevice::hardware, velmoran::fail("E1"));
    target().compositor.emplace(GraphicsDevice::software, velmoran::fail("E2"));
  }
  void cover(Rect r) {
    testing::SimWindow w;
    w.id = 0x99;
    w.title = "Cover";
    w.rect = r;
    w.fill = 0xffaa0000;
    desktop.windows.insert(desktop.windows.begin(), w);
  }
};

TEST_F(Capture, TheWindowsOwnRenderingComesFirstAndIsCroppedToItsVisibleFrame) {
  cover({0, 0, 2000, 2000});  // the rendering shows the window anyway
  target().frame_bounds = Rect{107, 100, 493, 393};
  auto shot = capture_window_screenshot(desktop, kTarget).value();
  EXPECT_EQ(png_pixel(shot.png, 0, 0), kFill);
  EXPECT_FALSE(shot.occluded);
  EXPECT_EQ(shot.frame, (ScreenRect{108, 101, 384, 291}));
  EXPECT_EQ(desktop.compositor_grabs + desktop.screen_copies, 0);

  target().frame_bounds = Rect{90, 100, 493, 393};  // reaches outside the window: not cropped
  EXPECT_EQ(capture_window_screenshot(desktop, kTarget)->frame, (ScreenRect{100, 100, 400, 300}));
}

TEST_F(Capture, ABlackRenderingFallsToTheCompositorThenToTheScreenRegion) {
  black_rendering();
  target().compositor.emplace(GraphicsDevice::hardware, solid_frame(400, 300, 0xff445566));
  EXPECT_EQ(png_pixel(capture_window_screenshot(desktop, kTarget)->png, 5, 5), 0xff445566u);

  target().compositor.clear();
  failing_compositor();
  auto shot = capture_window_screenshot(desktop, kTarget).value();
  EXPECT_EQ(png_pixel(shot.png, 5, 5), kFill);  // the screen shows the window where it is
  EXPECT_FALSE(shot.occluded);
  EXPECT_EQ(warnings_with(log, "screenshot:"),
            (std::vector<std::string>{
                "screenshot: hardware WGC unusable for hwnd 0x10: E1; retrying with software WARP.",
                "screenshot: PrintWindow returned black AND WGC failed for hwnd 0x10: hardware WGC failed: E1; "
                "software WGC failed: E2; trying screen-region BitBlt next."}));

  cover({0, 0, 600, 150});  // over two of the five test points
  shot = capture_window_screenshot(desktop, kTarget).value();
  EXPECT_TRUE(shot.occluded);
  EXPECT_EQ(png_pixel(shot.png, 5, 5), 0xffaa0000u);
}

TEST_F(Capture, EveryMethodFailingNamesEachFailure) {
  target().rendered = Result<BgraFrame>(velmoran::fail("Access is denied. (0x80070005)"));
  failing_compositor();
  desktop.copy_error = ScreenCopyError{"", "The handle is invalid. (0x80070006)"};
  auto shot = capture_window_screenshot(desktop, kTarget);
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error().full(),
            "Windows.Graphics.Capture fallback failed: hardware WGC failed: E1; software WGC failed: E2; "
            "desktop-region fallback failed: screen-region fallback: BitBlt failed: The handle is invalid. "
            "(0x80070006): Access is denied. (0x80070005)");

  desktop.copy_error.reset();  // the last resort works
  EXPECT_EQ(png_pixel(capture_window_screenshot(desktop, kTarget)->png, 0, 0), kFill);
}

TEST_F(Capture, AModernAppFrameTriesTheCompositorFirst) {
  target().class_name = "ApplicationFrameWindow";
  EXPECT_TRUE(capture_window_screenshot(desktop, kTarget));
  EXPECT_EQ(desktop.renders, 0);
  failing_compositor();
  EXPECT_TRUE(capture_window_screenshot(desktop, kTarget));
  EXPECT_EQ(desktop.renders, 0);  // the screen region served it
  EXPECT_EQ(warnings_with(log, "XAML target").size(), 1u);
}

TEST_F(Capture, AMinimizedWindowIsRefusedBeforeAnyMethod) {
  target().minimized = true;
  auto shot = capture_window_screenshot(desktop, kTarget);
  EXPECT_EQ(shot.error().full(),
            "cannot capture minimized window 0x10: it has no rendered content. Call bring_to_front with this "
            "window_id to restore it first. The PrintWindow GDI path and the screen-region BitBlt fallback both "
            "return an all-black bitmap for iconic windows.");
  EXPECT_EQ(desktop.renders + desktop.compositor_grabs + desktop.screen_copies, 0);
}

TEST_F(Capture, TheSoftwareDeviceIsTriedOnceWithOneWarning) {
  target().compositor.emplace(GraphicsDevice::hardware, velmoran::fail("DXGI_ERROR_UNSUPPORTED"));
  auto frame = capture_window_wgc(desktop, kTarget);
  ASSERT_TRUE(frame);
  EXPECT_EQ(desktop.compositor_grabs, 2);
  EXPECT_EQ(warnings_with(log, "WARP").size(), 1u);
}

TEST(Black, OneNonBlackSampleInTwoHundredIsStillBlack) {
  struct Case {
    std::size_t pixels;
    std::vector<std::size_t> lit;
    bool black;
  };
  const Case cases[] = {
      {200, {}, true},
      {200, {17}, true},
      {200, {17, 90}, false},
      {1, {}, true},
      {3, {0, 1, 2}, true},  // under 16 bytes
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bgra(c.pixels * 4, 0);
    for (std::size_t i = 0; i < bgra.size(); i += 4) bgra[i + 3] = 255;  // alpha alone is black
    for (const std::size_t p : c.lit) bgra[p * 4 + 1] = 1;
    EXPECT_EQ(is_mostly_black(bgra), c.black) << c.pixels << " " << c.lit.size();
  }
}

TEST_F(Capture, TheScreenRegionMustLieWhollyOnTheMonitors) {
  desktop.monitors_list = {{0, 0, 1000, 800}, {1000, 0, 2000, 600}, {0, 0, 1000, 800}};
  struct Case {
    Rect window;
    bool captured;
  };
  const Case cases[] = {
      {{900, 100, 1100, 500}, true},    // over the seam
      {{900, 500, 1100, 700}, false},   // reaches below the shorter monitor
      {{1500, 300, 2001, 400}, false},  // one pixel past the outer edge
      {{10, 10, 20, 20}, true},
  };
  for (const auto& c : cases) {
    target().rect = c.window;
    auto region = capture_screen_region(desktop, kTarget);
    EXPECT_EQ(region.has_value(), c.captured) << c.window.left << "," << c.window.top;
    if (!region) {
      EXPECT_EQ(region.error().full(),
                "screen-region fallback: window is partly off-screen; bring it fully on-screen first");
    }
  }
  desktop.monitors_list.clear();
  EXPECT_FALSE(capture_screen_region(desktop, kTarget));
  target().rect = Rect{5, 5, 5, 9};
  EXPECT_EQ(capture_screen_region(desktop, kTarget).error().full(),
            "screen-region fallback: window has invalid bounds");
}

// The copied area is the visible frame shrunk by one pixel when that lies
// inside the window rectangle, else the window rectangle itself.
TEST_F(Capture, TheScreenRegionCopiesTheShrunkFrameOnlyWhenItLiesInsideTheWindow) {
  desktop.monitors_list = {{0, 0, 2000, 2000}};
  struct Case {
    std::optional<Rect> frame;
    ScreenRect area;
  };
  const Case cases[] = {
      {Rect{107, 100, 493, 393}, {108, 101, 384, 291}},
      {std::nullopt, {100, 100, 400, 300}},
      {Rect{99, 100, 493, 393}, {100, 101, 392, 291}},  // one past the left edge: still inside once shrunk
      {Rect{98, 100, 493, 393}, {100, 100, 400, 300}},  // beyond the window even shrunk
      {Rect{100, 100, 502, 400}, {100, 100, 400, 300}},
      {Rect{200, 200, 202, 300}, {100, 100, 400, 300}},  // nothing left once shrunk
  };
  for (const auto& c : cases) {
    target().frame_bounds = c.frame;
    auto region = capture_screen_region(desktop, kTarget);
    ASSERT_TRUE(region) << region.error().full();
    EXPECT_EQ(region->screen_rect, c.area) << (c.frame ? c.frame->left : -1);
    EXPECT_EQ(region->frame.width, static_cast<std::uint32_t>(c.area.width));
    EXPECT_EQ(region->frame.height, static_cast<std::uint32_t>(c.area.height));
    EXPECT_EQ(region->frame.pixels.size(), std::size_t{region->frame.width} * region->frame.height * 4);
  }
}

TEST_F(Capture, OneCoveredTestPointIsNotOcclusion) {
  cover({0, 0, 150, 150});
  EXPECT_FALSE(window_is_occluded(desktop, kTarget));
  desktop.window(0x99).rect = Rect{0, 0, 600, 150};
  EXPECT_TRUE(window_is_occluded(desktop, kTarget));
}

TEST(Encode, TheBufferMustHoldEveryPixel) {
  std::vector<std::uint8_t> bytes(63);
  EXPECT_EQ(encode_rgba_to_png(bytes, 4, 4).error().full(), "encode_rgba_to_png: buffer size 63 != w(4) * h(4) * 4");
  const BgraFrame frame = solid_frame(3, 2, 0x80102030);
  EXPECT_EQ(png_pixel(encode_rgba_to_png(frame.pixels, 3, 2).value(), 2, 1), 0x80102030u);
}

TEST_F(Capture, ACompositorFrameIsCheckedAndCroppedToTheVisibleFrame) {
  target().frame_bounds = Rect{107, 100, 493, 393};  // 7 pixels inside left, right and bottom
  auto full = normalize_wgc_frame(desktop, kTarget, solid_frame(400, 300, kFill)).value();
  EXPECT_EQ(full.screen_rect, (ScreenRect{108, 101, 384, 291}));
  auto framed = normalize_wgc_frame(desktop, kTarget, solid_frame(386, 293, kFill)).value();
  EXPECT_EQ(framed.screen_rect, (ScreenRect{108, 101, 384, 291}));
  EXPECT_EQ(normalize_wgc_frame(desktop, kTarget, solid_frame(390, 293, kFill)).error().full(),
            "WGC frame dimensions do not match current window bounds");
  BgraFrame black = solid_frame(400, 300, 0x00000000);
  EXPECT_EQ(normalize_wgc_frame(desktop, kTarget, black).error().full(), "WGC returned an entirely RGB-black frame");
  black.pixels[black.pixels.size() - 2] = 1;  // one pixel anywhere will do, before the crop
  target().frame_bounds.reset();
  EXPECT_TRUE(normalize_wgc_frame(desktop, kTarget, black));
}

TEST_F(Capture, AZoomIsPaddedAndAtMostFiveHundredWide) {
  target().rect = Rect{0, 0, 1600, 1000};
  auto wide = capture_zoom_region(desktop, {kTarget, 100, 100, 700, 200}).value();
  EXPECT_EQ(wide.width, 500u);
  EXPECT_DOUBLE_EQ(wide.left, 0);
  EXPECT_DOUBLE_EQ(wide.top, 80);
  EXPECT_DOUBLE_EQ(wide.scale, 820.0 / 500);
  auto narrow = capture_zoom_region(desktop, {kTarget, 200, 200, 500, 300}).value();
  EXPECT_EQ(std::pair(narrow.width, narrow.height), std::pair(420u, 140u));
  EXPECT_DOUBLE_EQ(narrow.scale, 1);
  EXPECT_EQ(narrow.jpeg.substr(0, 2), "\xFF\xD8");

  cover({0, 0, 2000, 2000});
  black_rendering();
  failing_compositor();
  EXPECT_EQ(capture_zoom_region(desktop, {kTarget, 0, 0, 10, 10}).error().full(),
            "cannot capture occluded window 0x10: screen-region fallback contains covering-window pixels. Call "
            "bring_to_front with this window_id and take a fresh snapshot, or use get_desktop_state.");
}

TEST_F(Capture, AWindowStateScreenshotIsCheckedShrunkAndEncoded) {
  auto outcome = window_screenshot_worker(desktop, kTarget, true, 100, std::nullopt).value();
  EXPECT_EQ(std::pair(*outcome.captured_width, *outcome.captured_height), std::pair(400u, 300u));
  EXPECT_EQ(std::pair(*outcome.width, *outcome.height), std::pair(100u, 75u));
  EXPECT_TRUE(outcome.base64);
  outcome = window_screenshot_worker(desktop, kTarget, true, 0, std::nullopt).value();
  EXPECT_EQ(outcome.width, outcome.captured_width);
  EXPECT_FALSE(window_screenshot_worker(desktop, kTarget, false, 0, std::nullopt)->png);

  cover({0, 0, 2000, 2000});
  black_rendering();
  failing_compositor();
  EXPECT_EQ(window_screenshot_worker(desktop, kTarget, true, 0, std::nullopt)->error,
            "cannot capture occluded window 0x10");
  EXPECT_EQ(velmoran::picture::downscale_png("\x89PNG\r\n\x1a\nxxxxxxxxxxxxxxxxxxxx", 10).error().full(), "not a PNG: missing IHDR chunk");
}

TEST_F(Capture, AFailedDesktopCopySaysWhyTheSessionDrawsNothing) {
  desktop.copy_error = ScreenCopyError{"", "Access is denied. (0x80070005)"};
  EXPECT_EQ(capture_desktop_bitblt(desktop).error().full(), "desktop capture: BitBlt failed: Access is denied. (0x80070005)");
  desktop.interactive.input_desktop_name = "Winlogon";
  EXPECT_TRUE(capture_desktop_bitblt(desktop).error().full().starts_with("This PC is locked"));
  EXPECT_TRUE(capture_desktop_bitblt(desktop).error().full().ends_with(" (BitBlt: Access is denied. (0x80070005))"));
  desktop.disconnected = true;
  EXPECT_TRUE(capture_desktop_bitblt(desktop).error().full().starts_with("This PC's desktop isn't on screen"));
  desktop.copy_error = ScreenCopyError{"GetDC(NULL) returned an invalid desktop DC", std::nullopt};
  EXPECT_EQ(capture_desktop_bitblt(desktop).error().full(), "GetDC(NULL) returned an invalid desktop DC");
  desktop.copy_error.reset();
  EXPECT_EQ(capture_desktop_bitblt(desktop)->substr(1, 3), "PNG");
}

}  // namespace
}  // namespace quv::desktop
