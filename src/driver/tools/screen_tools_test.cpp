// The whole-display reads against a display of their own: Xvfb at
// 1280x800 under openbox, ImageMagick's import and compare, xprop and
// xdotool as the independent parties.

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include "base/fs.hpp"
#include "base/picture/picture.hpp"
#include "base/text.hpp"
#include "driver/desktop/desktop_capture.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/tools/display_test_support.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"
#include "driver/snapshots/tool_test_support.hpp"
#include "driver/tools/screen_tools.hpp"

namespace quv::tools {
namespace {

using boost::json::value;
using desktop::testing::X11Session;

// The expectations below spell these sizes out, both directly and in derived numbers such as
// 1000x625, so changing them here means changing those as well.
X11Session& display() { return testing::own_display("screen", 1280, 800); }

// Members are initialized in the order they are declared, and that order matters: `parts` uses the
// port, the caller's pool and the registry, and the three tools copy `parts`.
struct ScreenTools : ::testing::Test {
  std::shared_ptr<desktop::x11::X11Desktop> port = desktop::x11::X11Desktop::connect(display().display());
  snapshots::testing::ToolCaller caller;
  std::shared_ptr<snapshots::RetainedCaptureRegistry> captures = *snapshots::RetainedCaptureRegistry::create();
  // The lambda captures the fixture and reads `port` when a tool calls it, so the tools must not
  // be used after the fixture is gone. Blocking work runs on the caller's own pool.
  ScreenParts parts{[this] { return std::shared_ptr<desktop::DesktopPort>(port); }, caller.pool.executor(), captures};
  std::unique_ptr<engine::DriverTool> desktop_state = make_get_desktop_state_tool(parts);
  std::unique_ptr<engine::DriverTool> screen_size = make_get_screen_size_tool(parts);
  std::unique_ptr<engine::DriverTool> cursor = make_get_cursor_position_tool(parts);
  // The folder is named after the running test, which keeps files such as shot.png in one test
  // apart from those of another.
  std::filesystem::path dir = display().folder() / ::testing::UnitTest::GetInstance()->current_test_info()->name();

  void SetUp() override { std::filesystem::create_directories(dir); }
  // Returns the trimmed output. A command that fails is recorded with EXPECT, since ASSERT cannot
  // be used in a function that returns a value, and the caller then gets an empty string.
  std::string run(const std::vector<std::string>& argv) {
    auto out = display().run(argv);
    EXPECT_TRUE(out) << (out ? "" : out.error().full());
    return out ? std::string(velmoran::text::trim(*out)) : std::string();
  }
  // `extra` is a run of JSON members with a leading comma, which is cut off here:
  // `,"max_image_dimension":1000` becomes `{"max_image_dimension":1000}`. Without the comma the
  // first character of the members would be lost.
  engine::ToolResult capture(const std::string& extra = "") {
    // The capture is published under this session id, and the binding looked up for "desk" further
    // down has to use the same one.
    caller.session.id = "desk";
    return caller.call(*desktop_state, "{" + (extra.empty() ? "" : extra.substr(1)) + "}");
  }
};

// Goes from a full-size capture to a file, through a path that must be refused, to a capped
// capture whose id is used to map a point back.
TEST_F(ScreenTools, DesktopCaptureEqualsTheRootWindowAndShrinksToItsCap) {
  const auto file = dir / "desk.png";
  auto full = capture(fmt::format(R"(,"screenshot_out_file":"{}")", file.string()));
  ASSERT_FALSE(full.error()) << *full.first_text();
  ASSERT_EQ(full.content.size(), 1u);  // no image item when written to a file
  EXPECT_EQ(*full.first_text(), "desktop screenshot 1280x800 px (screen 1280x800 px)");
  const auto& s = full.structured->as_object();
  EXPECT_EQ(s.at("platform"), "linux");
  EXPECT_EQ(s.at("screen_width"), 1280);
  EXPECT_EQ(s.at("agent_overlay_capture").at("status"), "not_present");
  EXPECT_EQ(s.at("screenshot_file_path"), value(file.string()));
  EXPECT_TRUE(s.contains("capture_id"));
  EXPECT_FALSE(s.contains("screenshot_original_width"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the permission bits only. The picture can show anything on the screen, so the
  // file is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto root = dir / "root.png";
  run({"import", "-window", "root", root.string()});
  // The AE metric is the number of pixels that differ, so "0" means an exact match with an
  // independent grab. ImageMagick prints it to stderr, hence the redirect.
  EXPECT_EQ(run({"sh", "-c", fmt::format("compare -metric AE '{}' '{}' null: 2>&1", file.string(), root.string())}),
            "0");

  // A link planted at the path is not followed.
  const auto link = dir / "link.png";
  // The link's target does not exist yet. If the write followed the link it would create
  // elsewhere.png, which is what the existence check below looks for.
  std::filesystem::create_symlink(dir / "elsewhere.png", link);
  auto linked = capture(fmt::format(R"(,"screenshot_out_file":"{}")", link.string()));
  EXPECT_TRUE(linked.error());
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.png"));

  // The long edge goes from 1280 to 1000, and the short edge follows the ratio: 800 * 1000 / 1280
  // = 625.
  auto small = capture(R"(,"max_image_dimension":1000)");
  ASSERT_FALSE(small.error()) << *small.first_text();
  ASSERT_EQ(small.content.size(), 2u);
  EXPECT_EQ(small.content[0].other.at("mimeType"), "image/png");
  EXPECT_EQ(*small.content[1].text, "desktop screenshot 1000x625 px (screen 1280x800 px)");
  const auto& o = small.structured->as_object();
  EXPECT_EQ(o.at("screenshot_width"), 1000);
  EXPECT_EQ(o.at("screenshot_height"), 625);
  EXPECT_EQ(o.at("screenshot_original_width"), 1280);
  EXPECT_EQ(o.at("screenshot_original_height"), 800);
  // The published capture maps its pixels back to the full frame.
  auto id = contract::parse_capture_id(o.at("capture_id").as_string());
  ASSERT_TRUE(id);
  // The point (100, 100) is read off the 1000x625 image. Both axes scale by 1.28, from 1280 / 1000
  // and 800 / 625, which gives 128 and 128 in the full frame.
  auto admitted = captures->admit_capture_point(*id, captures->binding_for("desk"),
                                                snapshots::CaptureTarget::whole_desktop(), 1280, 800, 100, 100);
  ASSERT_TRUE(admitted) << static_cast<int>(admitted.error());
  EXPECT_DOUBLE_EQ(admitted->x, 128);
  EXPECT_DOUBLE_EQ(admitted->y, 128);
}

TEST_F(ScreenTools, TheRegisteredOverlayIsUnmappedForTheGrabAndMappedAgain) {
  // A red override-redirect window across the screen stands in for the
  // agent cursor's overlay.
  xcb_connection_t* c = xcb_connect(display().display().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t red = xcb_generate_id(c);
  // XCB reads these values in the order of the mask bits, background pixel before
  // override-redirect. Swapping them would give a nearly black window that the window manager is
  // free to handle.
  const std::uint32_t values[] = {0xFF0000, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, red, screen->root, 0, 0, 1280, 800, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, red);
  // Waiting for a reply forces the earlier create and map requests out and makes the server
  // process them first, so the window is mapped before the capture. XCB allocates the reply with
  // malloc, hence the free.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  // Steps by the picture's channel count, so it handles pixels with or without alpha. A picture
  // that does not decode counts as 0 red pixels.
  const auto red_pixels = [](const std::string& png) {
    auto picture = velmoran::picture::decode_picture(png, velmoran::picture::PictureFormat::png);
    std::size_t n = 0;
    for (std::size_t i = 0; picture && i + 2 < picture->pixels.size(); i += picture->channels) {
      if (picture->pixels[i] == 255 && picture->pixels[i + 1] == 0 && picture->pixels[i + 2] == 0) ++n;
    }
    return n;
  };
  const auto file = dir / "shot.png";
  // Unregistered, it covers the capture.
  ASSERT_FALSE(capture(fmt::format(R"(,"screenshot_out_file":"{}")", file.string())).error());
  // The window covers 1280 * 800 = 1024000 pixels, so this bound asks for nearly the whole screen
  // to be red. It proves that the counter sees the window before the next capture expects none.
  EXPECT_GT(red_pixels(**velmoran::fs::read_file(file)), 1000000u);

  desktop::register_capture_overlay(red);
  auto r = capture(fmt::format(R"(,"screenshot_out_file":"{}")", file.string()));
  // The registration is cleared before the assertions, because a failing ASSERT leaves the test at
  // once and would keep the window registered for whatever runs next.
  desktop::register_capture_overlay(std::nullopt);
  ASSERT_FALSE(r.error()) << *r.first_text();
  EXPECT_EQ(boost::json::serialize(r.structured->at("agent_overlay_capture")),
            R"({"status":"excluded","method":"x11_overlay_unmapped_for_capture"})");
  EXPECT_EQ(red_pixels(**velmoran::fs::read_file(file)), 0u);
  // Asks the server itself, over the test's own connection, whether the window is mapped again
  // after the grab.
  auto attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, red), nullptr);
  ASSERT_NE(attributes, nullptr);
  EXPECT_EQ(attributes->map_state, XCB_MAP_STATE_VIEWABLE);
  free(attributes);

  // A window that cannot be unmapped is reported, and the capture is still taken.
  desktop::register_capture_overlay(0x7ffffff);
  auto failed = capture();
  desktop::register_capture_overlay(std::nullopt);
  ASSERT_FALSE(failed.error()) << *failed.first_text();
  // No output file was named, so the answer holds the image and then the text. That is why the
  // warning is looked up in the last content item.
  EXPECT_EQ(failed.structured->at("agent_overlay_capture").at("status"), "not_excluded");
  EXPECT_NE(failed.content.back().text->find("; the Driver's agent cursor overlay may appear in this image ("),
            std::string::npos);
  xcb_disconnect(c);
}

TEST_F(ScreenTools, RefusedArguments) {
  // In order: an unknown key, an array in place of an object, a negative cap, a fractional cap,
  // and 4294967296, which is one more than 32 unsigned bits can hold.
  for (const auto* args : {R"({"foo":1})", R"(["a","b",1,2])", R"({"max_image_dimension":-1})",
                           R"({"max_image_dimension":1.5})", R"({"max_image_dimension":4294967296})"}) {
    auto r = caller.call(*desktop_state, args);
    EXPECT_TRUE(r.error()) << args;
    EXPECT_EQ(snapshots::testing::code_of(r), "invalid_arguments") << args;
    EXPECT_TRUE(r.first_text()->starts_with("get_desktop_state: invalid arguments: ")) << *r.first_text();
  }
  // Internal keys are the engine's, and null is no cap.
  const auto full = capture(R"(,"_session_id":"x","max_image_dimension":null)");
  ASSERT_FALSE(full.error()) << *full.first_text();
  EXPECT_FALSE(full.structured->as_object().contains("screenshot_original_width"));
  // The two tools without options of their own are held to the same rules: an unknown key is
  // refused, while a null session and an internal key pass.
  for (const auto* tool : {screen_size.get(), cursor.get()}) {
    EXPECT_EQ(snapshots::testing::code_of(caller.call(*tool, R"({"foo":1})")), "invalid_arguments");
    EXPECT_FALSE(caller.call(*tool, R"({"session":null,"_session_id":"x"})").error());
  }
}

TEST_F(ScreenTools, ScreenSizeReadsTheDisplayScaleAndTheCursorItsPosition) {
  auto r = caller.call(*screen_size, "{}");
  EXPECT_EQ(*r.first_text(), "\xE2\x9C\x85 Main display: 1280x800 pixels @ 1x");
  // Boost.JSON writes the double 1.0 as 1E0, so this also pins the scale as a floating-point
  // number, where the sizes are integers.
  EXPECT_EQ(boost::json::serialize(*r.structured), R"({"width":1280,"height":800,"scale_factor":1E0})");
  // The scale is the font DPI over the usual 96, so 144 gives 1.5. The port was connected before
  // this property was set, so the new value shows that the scale is read again after connecting.
  run({"xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER", "Xft.dpi: 144"});
  r = caller.call(*screen_size, "{}");
  // Taken off right after the read, so the display goes back to its plain scale for the tests that
  // share it.
  run({"xprop", "-root", "-remove", "RESOURCE_MANAGER"});
  EXPECT_EQ(*r.first_text(), "\xE2\x9C\x85 Main display: 1280x800 pixels @ 1.5x");
  EXPECT_EQ(r.structured->at("scale_factor"), 1.5);

  run({"xdotool", "mousemove", "10", "20"});
  r = caller.call(*cursor, "{}");
  EXPECT_EQ(*r.first_text(), "\xE2\x9C\x85 Cursor at (10, 20)");
  EXPECT_EQ(boost::json::serialize(*r.structured), R"({"x":10,"y":20})");
}

}  // namespace
}  // namespace quv::tools
