/*
 * Runs the real overlay thread against an X server started for the test and judges it from
 * outside: by screen pixels, by another window's click log and by the stacking order seen over a
 * second connection. One long scenario runs with and without a compositor, taking the cursor
 * through movement, clicks, restacking, pinning and shutdown; its steps build on the windows left
 * by earlier ones. Nearly every expectation polls with a deadline, because the overlay, the window
 * manager and the client programs all act in their own time. A short second test covers a display
 * that does not exist.
 */
#include "driver/cursor/overlay/x11_window.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/time.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/desktop/x11/xcb_reply.hpp"

namespace quv::cursor::overlay {
namespace {

using namespace std::chrono_literals;
using desktop::testing::X11Session;
using desktop::x11::owned;

// A file that does not exist yet reads as empty text, so polling callers can start before the
// other program has written anything.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A look at the display from the test's side.
struct Display {
  xcb_connection_t* conn;
  xcb_window_t root;
  explicit Display(const std::string& name) : conn(xcb_connect(name.c_str(), nullptr)) {
    root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
  }
  ~Display() { xcb_disconnect(conn); }
  bool compositor_running() {
    // 13 is the length of the name, which ends in 0 for the first screen, the one whose root this
    // struct uses.
    auto atom = owned(xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, 13, "_NET_WM_CM_S0"), nullptr));
    auto owner = owned(xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, atom->atom), nullptr));
    return owner && owner->owner != XCB_WINDOW_NONE;
  }
  std::vector<xcb_window_t> children(xcb_window_t window) {
    auto tree = owned(xcb_query_tree_reply(conn, xcb_query_tree(conn, window), nullptr));
    if (!tree) return {};
    const auto* kids = xcb_query_tree_children(tree.get());
    return {kids, kids + xcb_query_tree_children_length(tree.get())};
  }
  std::vector<xcb_window_t> stacking() { return children(root); }
  // The window's ancestor among the root's children: the window manager's frame.
  xcb_window_t top_level(xcb_window_t window) {
    // Climbs by parent as the overlay's own search does, but falls back to the window reached so
    // far when a query fails, so callers always get an id.
    for (;;) {
      auto tree = owned(xcb_query_tree_reply(conn, xcb_query_tree(conn, window), nullptr));
      if (!tree || tree->parent == root || tree->parent == XCB_WINDOW_NONE) return window;
      window = tree->parent;
    }
  }
  // How many windows `upper` is stacked above `lower`; 0 when either is missing or `upper` is lower.
  std::ptrdiff_t levels_above(xcb_window_t upper, xcb_window_t lower) {
    const auto order = stacking();
    const auto up = std::find(order.begin(), order.end(), upper);
    const auto low = std::find(order.begin(), order.end(), lower);
    // The root's children come bottom to top, so a higher index is nearer the viewer. In the order
    // A, F, overlay the overlay is 2 - 1 = 1 level above F; 1 thus means directly above.
    return up == order.end() || low == order.end() ? 0 : std::max<std::ptrdiff_t>(up - low, 0);
  }
};

// The colours of a square of screen pixels as the display shows them, one
// "#RRGGBB" a pixel.
std::string pixels(X11Session& session, int x, int y, int size = 1) {
  auto out = session.run({"import", "-window", "root", "-depth", "8", "-crop",
                          fmt::format("{}x{}+{}+{}", size, size, x, y), "txt:-"});
  // The message takes the place of the colours, so a failed screenshot fails the comparison and
  // explains itself in the test output.
  if (!out) return "unreadable: " + out.error().message;
  std::string colours;
  // The text format lists each pixel with its hex colour; picking out just those leaves
  // coordinates and colour names behind.
  const std::regex colour("#[0-9A-Fa-f]{6}");
  for (auto it = std::sregex_iterator(out->begin(), out->end(), colour); it != std::sregex_iterator(); ++it) {
    colours += it->str();
  }
  return colours;
}

// The parameter says whether a compositor runs, which decides between the two ways the overlay has
// of hiding its transparent pixels.
class OverlayOnX11 : public ::testing::TestWithParam<bool> {};

TEST_P(OverlayOnX11, GlidesPaintsClicksThroughAndStaysOnTop) {
  const bool composited = GetParam();
  auto started = X11Session::start(800, 600);
  ASSERT_TRUE(started) << started.error().message;
  auto& session = **started;
  Display display(session.display());
  if (composited) {
    ASSERT_TRUE(session.launch({"xcompmgr"}));
    // Waits until the compositor has claimed its selection, so that the overlay finds it on the
    // first check when its window opens.
    ASSERT_TRUE(velmoran::time::poll_until([&] { return display.compositor_running(); }, 20s));
  }
  const auto clicks = session.folder() / "xev.log";
  auto xev = session.launch({"xev", "-geometry", "500x400+50+50", "-event", "button"}, {}, clicks);
  ASSERT_TRUE(xev);
  // xev names no process on its window: find it by its title.
  xcb_window_t tester = XCB_WINDOW_NONE;
  ASSERT_TRUE(velmoran::time::poll_until(
      [&] {
        auto found = session.run({"xdotool", "search", "--onlyvisible", "--name", "Event Tester"});
        // The search prints one id per line, and stoul stops at the first line end, so the first
        // match is taken.
        if (found && !found->empty()) tester = static_cast<xcb_window_t>(std::stoul(*found));
        return tester != XCB_WINDOW_NONE;
      },
      30s, 50ms));

  // The variable is set before the thread starts, because run_loop asks for the fps file while it
  // builds the frame loop.
  const auto fps = session.folder() / "overlay-fps.log";
  ::setenv("QUV_DRIVER_RS_OVERLAY_FPS_FILE", fps.c_str(), 1);
  Overlay overlay{OverlayConfig{}};
  auto thread = OverlayThread::start(overlay, OverlayConfig{}, session.display());
  // The window is created on the other thread, so its id has to be awaited before it is read
  // below.
  ASSERT_TRUE(velmoran::time::poll_until([&] { return overlay.window_id().has_value(); }, 20s));
  const xcb_window_t mine = *overlay.window_id();

  boost::asio::io_context io;
  int arrived = 0;
  // Two keys make two cursors, which the fps line further down counts.
  for (const auto& [key, x, y] : {std::tuple{"default", 300.0, 250.0}, std::tuple{"agent-2", 200.0, 150.0}}) {
    boost::asio::co_spawn(
        io,
        [&, key = std::string(key), x = x, y = y]() -> boost::asio::awaitable<void> {
          co_await overlay.animate_cursor_to_target(std::nullopt, key, x, y);
          ++arrived;
        },
        boost::asio::detached);
  }
  // Each poll first runs the coroutines for up to 10 ms and then tests the count; nothing else
  // drives io.
  ASSERT_TRUE(velmoran::time::poll_until([&] { return io.run_for(10ms), arrived == 2; }, 30s));

  // The arrow's body just below its tip (the hotspot, floating a pixel or
  // two) shows the cursor's colour; the rest of its box shows the window
  // below, never black.
  EXPECT_TRUE(velmoran::time::poll_until(
      [&] { return pixels(session, 300, 252, 8).find("#5EC0E8") != std::string::npos; }, 10s))
      << pixels(session, 300, 252, 8);
  // This point lies inside the tester window, which spans 50 to 549 across and 50 to 449 down.
  // White shows through whether the overlay is blended or cut to shape there; unblended
  // transparent pixels would come out black.
  EXPECT_EQ(pixels(session, 430, 390), "#FFFFFF");

  // The click lands beside the arrow's tip, within the tester window, and has to reach it through
  // the overlay that covers the screen.
  ASSERT_TRUE(session.run({"xdotool", "mousemove", "305", "262", "click", "1"}));
  EXPECT_TRUE(velmoran::time::poll_until([&] { return read_file(clicks).find("ButtonPress") != std::string::npos; },
                                         10s));

  auto xterm = session.launch({"xterm", "-geometry", "60x20+100+100"});
  ASSERT_TRUE(xterm);
  const auto terminal = session.wait_for_window(*xterm);
  ASSERT_TRUE(terminal);
  // The new terminal opens above the overlay, so being last in the order again shows that the loop
  // noticed the change and restacked.
  EXPECT_TRUE(velmoran::time::poll_until([&] { return display.stacking().back() == mine; }, 30s, 5ms));

  // Pinned to a control inside the terminal, the cursor sits just above the
  // terminal's frame, under the window raised over it.
  ASSERT_TRUE(session.run({"xdotool", "windowactivate", std::to_string(tester)}));
  const xcb_window_t terminal_frame = display.top_level(static_cast<xcb_window_t>(*terminal));
  ASSERT_TRUE(velmoran::time::poll_until(
      [&] { return display.levels_above(display.top_level(tester), terminal_frame) > 0; }, 10s, 5ms));
  // A child of the terminal is pinned, not the terminal itself, so the overlay has to climb to the
  // frame on its own.
  const auto controls = display.children(static_cast<xcb_window_t>(*terminal));
  ASSERT_FALSE(controls.empty());
  ASSERT_TRUE(overlay.post_command("default", PinAbove{controls.front()}));
  EXPECT_TRUE(velmoran::time::poll_until([&] { return display.levels_above(mine, terminal_frame) == 1; }, 10s, 5ms));
  ASSERT_TRUE(overlay.post_command("default", Unpin{}));

  const std::regex line("overlay fps=[0-9.]+ avg_dt_ms=[0-9.]+ cursors=2\n");
  EXPECT_TRUE(velmoran::time::poll_until([&] { return std::regex_search(read_file(fps), line); }, 10s))
      << read_file(fps);
  // Destroying the handle stops the loop and joins the thread, and run_loop closes the overlay
  // before it returns. The next line can therefore check at once, without polling.
  thread.reset();
  EXPECT_FALSE(overlay.open());
}

// Names the two runs after how the window hides its transparent pixels: "shaped" for false,
// "composited" for true.
INSTANTIATE_TEST_SUITE_P(Compositor, OverlayOnX11, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "composited" : "shaped"; });

TEST(OverlayThread, WithoutADisplayTheOverlayClosesAndCallersGoOn) {
  Overlay overlay{OverlayConfig{}};
  auto thread = OverlayThread::start(overlay, OverlayConfig{}, ":9999");
  // The connection fails on the overlay thread, some time after start has returned, so the post is
  // repeated until it is refused. Leaving the test then joins a thread whose loop never began.
  EXPECT_TRUE(velmoran::time::poll_until([&] { return !overlay.post_command("k", Unpin{}); }, 10s));
}

}  // namespace
}  // namespace quv::cursor::overlay
