/*
 * Runs the Wayland desktop port and the clipboard against a real compositor and checks both
 * through independent programs. The fixture starts a private sway in a temporary directory, waits
 * for its sockets, then points this process's environment at them, so a port or clipboard opened
 * afterwards reaches that sway. Screen pixels are compared with grim's, typed text is read back
 * from a file written inside foot, and selections are exchanged with wl-copy and wl-paste. The
 * last test needs no compositor: it names a display that does not exist and checks how the port
 * refuses.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/picture/picture.hpp"
#include "base/platform.hpp"
#include "base/proc.hpp"
#include "base/test_support.hpp"
#include "base/time.hpp"
#include "driver/desktop/health.hpp"
#include "driver/desktop/wayland/wayland_clipboard.hpp"
#include "driver/desktop/wayland/wayland_desktop.hpp"

namespace quv::desktop::wayland {
namespace {

using namespace std::chrono_literals;
namespace proc = velmoran::proc;

// A file that cannot be opened reads as an empty string, so callers can poll for contents before
// the file exists. Binary mode keeps PNG bytes intact.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A headless sway of the test's own, unprivileged when the test is root
// (sway refuses root), with foot as the app on it.
class SwayScreen : public ::testing::Test {
 protected:
  // A skip or a failed assertion here leaves the members after that point empty. The test body is
  // then not run, but TearDown still is.
  void SetUp() override {
    if (!proc::find_on_path("sway") || !proc::find_on_path("foot") || !proc::find_on_path("grim")) {
      GTEST_SKIP() << "sway, foot and grim are not installed";
    }
    dir_ = std::make_unique<velmoran::test_support::TempDir>("quv-sway-XXXXXX");
    // The temporary stream closes at the end of the statement, so the config is on disk before
    // sway starts. The 400x300 size is what the capture test expects.
    std::ofstream(dir_->path() / "config") << "output * resolution 400x300\ndefault_border none\n"
                                              "focus_follows_mouse no\nxwayland disable\nswaybg_command -\n";
    std::vector<std::string> argv;
    if (::geteuid() == 0) {
      const auto nobody = velmoran::platform::user_ids("nobody");
      ASSERT_TRUE(nobody);
      // sway creates its sockets in this directory, so the user it runs as must own it.
      ASSERT_EQ(::chown(dir_->path().c_str(), nobody->uid, nobody->gid), 0);
      argv = {"setpriv", "--reuid=" + std::to_string(nobody->uid), "--regid=" + std::to_string(nobody->gid),
              "--clear-groups", "--"};
    }
    for (auto word : {"sway", "--unsupported-gpu", "-c"}) argv.emplace_back(word);
    argv.push_back((dir_->path() / "config").string());
    proc::SpawnOptions options;
    std::vector<std::string> env;
    // Inherited values are dropped so that they cannot compete with the ones added below or lead
    // sway to an outer session. Both display names are listed because the match is on the prefix:
    // "DISPLAY=" does not match "WAYLAND_DISPLAY=...".
    for (auto& e : proc::current_environment()) {
      if (!e.starts_with("WAYLAND_DISPLAY=") && !e.starts_with("DISPLAY=") && !e.starts_with("XDG_RUNTIME_DIR=") &&
          !e.starts_with("SWAYSOCK=")) {
        env.push_back(std::move(e));
      }
    }
    env.push_back("XDG_RUNTIME_DIR=" + dir_->path().string());
    env.push_back("SWAYSOCK=" + (dir_->path() / "sway.sock").string());
    env.push_back("WLR_BACKENDS=headless");
    env.push_back("WLR_RENDERER=pixman");
    env.push_back("WLR_LIBINPUT_NO_DEVICES=1");
    options.env = env;
    auto sway = proc::Child::spawn(argv, options);
    ASSERT_TRUE(sway) << sway.error().message;
    sway_.emplace(std::move(*sway));
    // In a fresh runtime directory sway takes wayland-1 as its socket name. The full path is kept
    // because this process's own XDG_RUNTIME_DIR is left alone, and Wayland clients accept an
    // absolute path in WAYLAND_DISPLAY.
    display_ = dir_->path() / "wayland-1";
    ASSERT_TRUE(velmoran::time::poll_until(
        [&] { return std::filesystem::exists(display_) && std::filesystem::exists(dir_->path() / "sway.sock"); }, 10s));
    ::setenv("WAYLAND_DISPLAY", display_.c_str(), 1);
    ::setenv("SWAYSOCK", (dir_->path() / "sway.sock").c_str(), 1);
    ::setenv("QUV_DRIVER_RS_ENABLE_WAYLAND", "1", 1);
    ::unsetenv("DISPLAY");
  }

  // Waiting for sway lets it exit before the fixture's members, and with them its runtime
  // directory, are destroyed.
  void TearDown() override {
    if (foot_) foot_->kill_group(SIGKILL);
    if (sway_) {
      sway_->kill_group(SIGTERM);
      sway_->wait();
    }
  }

  // foot running `sh -c script`.
  void start_foot(const std::string& script) {
    // foot finds the display through the variables SetUp put in this process. A failed assertion
    // here returns from this helper only, not from the calling test.
    auto foot = proc::Child::spawn({"foot", "sh", "-c", script});
    ASSERT_TRUE(foot) << foot.error().message;
    foot_.emplace(std::move(*foot));
  }

  std::unique_ptr<velmoran::test_support::TempDir> dir_;
  std::filesystem::path display_;
  std::optional<proc::Child> sway_;
  std::optional<proc::Child> foot_;
};

TEST_F(SwayScreen, CapturesTheScreenAsGrimDoes) {
  ASSERT_TRUE(wayland_selected());
  auto port = WaylandDesktop::connect();
  // The streamed message is evaluated only on failure, which is exactly when the optional holds a
  // reason to dereference.
  ASSERT_FALSE(port->unreachable()) << *port->unreachable();
  const auto probe = port->probe_interactive_desktop();
  EXPECT_TRUE(probe.window_station_ok);
  EXPECT_EQ(probe.input_desktop_name, "wayland:" + display_.string());
  EXPECT_EQ(probe.thread_desktop_name, probe.input_desktop_name);
  EXPECT_FALSE(probe.input_desktop_error);
  auto screen = port->primary_screen();
  ASSERT_TRUE(screen) << screen.error().message;
  EXPECT_EQ(*screen, (ScreenRect{0, 0, 400, 300}));
  auto ours = port->copy_screen(*screen);
  ASSERT_TRUE(ours) << ours.error().step;

  velmoran::test_support::TempDir out;
  ASSERT_EQ(proc::run_capture({"grim", (out.path() / "shot.png").string()}, 20s)->exit_code, 0);
  auto grim = velmoran::picture::decode_picture(read_file(out.path() / "shot.png"), velmoran::picture::PictureFormat::png);
  ASSERT_TRUE(grim);
  ASSERT_EQ(grim->width, 400);
  ASSERT_EQ(grim->height, 300);
  ASSERT_EQ(ours->width, 400u);
  std::size_t differing = 0;
  for (std::size_t i = 0; i < 400 * 300; ++i) {
    // Pixel (5, 2) is i = 2 * 400 + 5 = 805: byte 3220 in ours, and byte 2415 in grim's if the PNG
    // decoded to three channels.
    const auto* g = &grim->pixels[i * static_cast<std::size_t>(grim->channels)];
    const auto* o = &ours->pixels[i * 4];
    // Ours is BGRA and grim's is RGB, so red and blue are compared crosswise; alpha is ignored.
    if (g[0] != o[2] || g[1] != o[1] || g[2] != o[0]) ++differing;
  }
  EXPECT_EQ(differing, 0u);

  // The rectangle is left, top, width, height: 30 by 40 pixels starting at (10, 20), not the area
  // between two corners.
  auto part = port->copy_screen({10, 20, 30, 40});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->width, 30u);
  EXPECT_EQ(part->height, 40u);
}

TEST_F(SwayScreen, ListsTheAppAndTypesIntoIt) {
  velmoran::test_support::TempDir out;
  const auto typed = out.path() / "typed";
  // The terminal hands over input by line, so the file stays empty until Return is typed.
  start_foot("head -n 1 > " + typed.string());
  auto port = WaylandDesktop::connect();
  ASSERT_FALSE(port->unreachable());
  std::optional<WindowId> window;
  ASSERT_TRUE(velmoran::time::poll_until(
      [&] {
        auto windows = port->top_level_windows();
        if (!windows.empty()) window = windows.front();
        return window.has_value();
      },
      10s));
  EXPECT_EQ(port->class_name(*window), "foot");
  EXPECT_TRUE(port->window_pid(*window));
  auto rect = port->window_rect(*window);
  ASSERT_TRUE(rect);
  // The centre avoids the edges: a window filling the 400x300 screen would give (200, 150).
  EXPECT_EQ(port->window_at((rect->left + rect->right) / 2, (rect->top + rect->bottom) / 2), window);
  EXPECT_EQ(port->foreground_window(), window);

  auto input = port->attach_input(*window);
  ASSERT_TRUE(input) << input.error().message;
  std::vector<InputEvent> events{InputEvent::move(200, 150), InputEvent::press(1, true), InputEvent::press(1, false)};
  // "Hé" and Return: a capital, a character off any layout, and a key.
  for (std::uint32_t keysym : {std::uint32_t{'H'}, std::uint32_t{0x1000000 + 0xE9}, std::uint32_t{XKB_KEY_Return}}) {
    // Characters without a keysym of their own use 0x1000000 plus the code point, so U+00E9
    // becomes 0x10000E9. Each key is released before the next goes down.
    events.push_back(InputEvent::key(keysym, 0, true));
    events.push_back(InputEvent::key(keysym, 0, false));
  }
  // Three pointer events and three keys down and up make nine.
  EXPECT_EQ((*input)->send(events), events.size());
  EXPECT_TRUE(velmoran::time::poll_until([&] { return read_file(typed) == "H\xC3\xA9\n"; }, 10s))
      << "typed: " << read_file(typed);
  EXPECT_EQ(port->pointer_position(), (std::pair<std::int32_t, std::int32_t>{200, 150}));
}

TEST_F(SwayScreen, TheClipboardIsTheCompositorsBothWays) {
  if (!proc::find_on_path("wl-copy")) GTEST_SKIP() << "wl-clipboard is not installed";
  auto clipboard = start_clipboard();
  ASSERT_TRUE(clipboard) << clipboard.error().message;
  EXPECT_EQ((*clipboard)->read_clipboard_text().value(), std::nullopt);

  // What another client copies, as it offers it.
  auto copier = proc::Child::spawn({"wl-copy", "--foreground", "--type", "text/plain", "d\xC3\xA9j\xC3\xA0 vu"});
  // In the foreground wl-copy stays this child process, so its exit can be observed below.
  ASSERT_TRUE(copier);
  ASSERT_TRUE(velmoran::time::poll_until([&] { return !(*clipboard)->list_clipboard_formats().value().empty(); }, 10s));
  const auto types = (*clipboard)->list_clipboard_formats().value();
  EXPECT_NE(std::ranges::find(types, "text/plain"), types.end());
  EXPECT_EQ((*clipboard)->read_clipboard_text().value(), "d\xC3\xA9j\xC3\xA0 vu");

  // What the driver copies, to another client; the copier lost the selection.
  ASSERT_TRUE((*clipboard)->write_clipboard_text("from the driver"));
  // wl-copy exits once another client takes the selection, so reaping it shows that the write took
  // ownership.
  EXPECT_TRUE(velmoran::time::poll_until([&] { return copier->try_reap().has_value(); }, 10s));
  // The second paste checks that the first did not use up the offer.
  for (int paste = 0; paste < 2; ++paste) {
    auto pasted = proc::run_capture({"wl-paste", "--no-newline"}, 10s);
    ASSERT_TRUE(pasted);
    EXPECT_EQ(pasted->output, "from the driver");
  }
  EXPECT_EQ((*clipboard)->read_clipboard_text().value(), "from the driver");
  // A file that is there: the backend takes only those.
  velmoran::test_support::TempDir files;
  // Only the directory is resolved, since canonical fails on a path that does not exist and the
  // file is created next.
  const auto copied = std::filesystem::canonical(files.path()) / "a b.txt";
  std::ofstream(copied) << "x";
  ASSERT_TRUE((*clipboard)->write_clipboard_file(copied.string()));
  auto listed = proc::run_capture({"wl-paste", "--list-types"}, 10s);
  ASSERT_TRUE(listed);
  // An exact match also shows that the earlier text is no longer offered.
  EXPECT_EQ(listed->output, "text/uri-list\nx-special/gnome-copied-files\n");
  auto uris = proc::run_capture({"wl-paste", "--no-newline", "--type", "text/uri-list"}, 10s);
  ASSERT_TRUE(uris);
  EXPECT_EQ(uris->output, file_url(copied.string()));
  // Checks the escaping of the space without relying on file_url, which the line above uses for
  // its expected value.
  EXPECT_TRUE(uris->output.ends_with("/a%20b.txt")) << uris->output;
}

TEST(WaylandSelection, NeedsTheSwitchAndADisplay) {
  ::setenv("WAYLAND_DISPLAY", "/nowhere/wayland-9", 1);
  ::unsetenv("QUV_DRIVER_RS_ENABLE_WAYLAND");
  EXPECT_FALSE(wayland_selected());
  ::setenv("QUV_DRIVER_RS_ENABLE_WAYLAND", "1", 1);
  // Selection goes by the two variables alone; that nothing listens at the path shows up only
  // after connecting.
  EXPECT_TRUE(wayland_selected());
  auto port = WaylandDesktop::connect();
  ASSERT_TRUE(port->unreachable());
  // The probe says why, in each fact the display would have given.
  const auto probe = port->probe_interactive_desktop();
  EXPECT_FALSE(probe.window_station_ok);
  for (const auto& error : {probe.window_station_error, probe.thread_desktop_error, probe.input_desktop_error}) {
    EXPECT_EQ(error, port->unreachable());
  }
  EXPECT_FALSE(probe.thread_desktop_name);
  EXPECT_FALSE(probe.input_desktop_name);
  // The health check passes the port's own reason on unchanged.
  EXPECT_EQ(not_interactive_reason(*port), port->unreachable());
  EXPECT_FALSE(port->primary_screen());
  EXPECT_FALSE(port->copy_screen({0, 0, 1, 1}));
}

}  // namespace
}  // namespace quv::desktop::wayland
