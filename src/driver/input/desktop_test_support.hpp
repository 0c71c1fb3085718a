#pragma once

// The input tools against real windows: one X session (Xvfb, openbox,
// AT-SPI on a private bus) shared by the desktop tests, the programs they
// start, and xdotool as the observer of the active window and the pointer.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "base/text.hpp"
#include "base/time.hpp"
#include "driver/desktop/testing/test_programs.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/desktop/tree.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"
#include "driver/input/readers.hpp"
#include "driver/input/tools.hpp"
#include "driver/snapshots/tool_test_support.hpp"

namespace quv::input::live {

using namespace std::chrono_literals;
using desktop::testing::X11Session;
using App = desktop::testing::TestProgram;

inline X11Session& session() { return X11Session::shared(); }

inline std::string text_of(const ToolResult& r) { return r.first_text() ? *r.first_text() : ""; }

struct RealDesktop : ::testing::Test {
  velmoran::async::LoopPool loops{1};
  std::shared_ptr<desktop::x11::X11Desktop> port = desktop::x11::X11Desktop::connect(session().display());
  DesktopServices desktop{port, velmoran::time::steady_clock(loops.next())};
  snapshots::testing::ToolCaller caller;
  std::shared_ptr<snapshots::SnapshotStore> store = std::make_shared<snapshots::SnapshotStore>("input", nullptr);
  std::shared_ptr<snapshots::RetainedCaptureRegistry> captures = *snapshots::RetainedCaptureRegistry::create();

  InputServices services() {
    return {store, captures, [this]() -> DesktopServices& { return desktop; }, caller.pool.executor()};
  }
  App launch(const std::string& title, const std::vector<std::string>& argv) {
    return desktop::testing::start_program(session(), argv, title, title);
  }
  App fixture(const std::string& title, std::vector<std::string> extra = {}) {
    return desktop::testing::start_fixture(session(), title, std::move(extra));
  }
  std::string run(const std::vector<std::string>& argv) {
    auto out = session().run(argv);
    EXPECT_TRUE(out) << (out ? "" : out.error().full());
    return out ? std::string(velmoran::text::trim(*out)) : std::string();
  }
  // The active window; 0 while the window manager names none (xdotool
  // then fails), as at the start of a session or while a menu is open.
  desktop::WindowId active() {
    auto out = session().run({"xdotool", "getactivewindow"});
    return out ? std::stoull("0" + std::string(velmoran::text::trim(*out))) : 0;
  }
  void activate(desktop::WindowId w) {
    run({"xdotool", "windowactivate", std::to_string(w)});
    EXPECT_TRUE(velmoran::time::poll_until([&] { return active() == w; }, 10s));
  }
  // A snapshot of the window's tree: the token of the element called `name`.
  std::string token_of(const App& a, std::string_view name) {
    auto token = snapshots::testing::record_element_token(
        *store, *port, desktop.clock(), a.pid, a.window, [&](const desktop::TreeElement& e) { return e.name == name; });
    EXPECT_FALSE(token.empty()) << "no element " << name;
    return token;
  }
  // Where the fixture put a widget, in window pixels.
  std::pair<int, int> centre_of(const App& a, std::string_view widget) {
    const std::string all = desktop::testing::file_text(a.output);
    const auto at = all.find("at:" + std::string(widget) + ":");
    int x = 0, y = 0, w = 0, h = 0;
    std::sscanf(all.c_str() + at, ("at:" + std::string(widget) + ":%d,%d,%d,%d").c_str(), &x, &y, &w, &h);
    // The window pixels include the frame the window manager draws.
    const auto frame = port->frame_extents(a.window).value_or(desktop::Rect{});
    return {frame.left + x + w / 2, frame.top + y + h / 2};
  }
};

}  // namespace quv::input::live
