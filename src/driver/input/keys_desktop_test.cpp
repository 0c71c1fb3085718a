// Keys, text, scroll, drag and the pointer against real windows: zenity,
// xterm and the GTK fixture under Xvfb and openbox, AT-SPI on a private
// bus, `xinput test-xi2 --root` as the witness that no raw key reached the
// server where none should, xdotool as the pointer's.

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "driver/desktop/pointer.hpp"
#include "driver/desktop/windows.hpp"
#include "driver/input/delivery.hpp"
#include "driver/input/desktop_test_support.hpp"
#include "driver/input/move_cursor.hpp"

namespace quv::input {
namespace {

using namespace live;

struct RealKeys : RealDesktop {
  // A program started through a shell that prints its pid and, once it
  // ends, its exit status; its standard output goes to the same file.
  App shell_program(const std::string& name, const std::string& command, const std::string& title) {
    App p;
    p.output = session().folder() / (name + ".out");
    EXPECT_TRUE(session().launch({"/bin/sh", "-c", command + " & echo pid:$!; wait $!; echo exit:$?"}, {}, p.output));
    EXPECT_TRUE(velmoran::time::poll_until(
        [&] { return desktop::testing::file_text(p.output).find('\n') != std::string::npos; }, 10s));
    p.pid = std::stoi(desktop::testing::file_text(p.output).substr(4));
    p.window = session().wait_for_window(p.pid, title).value_or(0);
    EXPECT_NE(p.window, 0u) << name;
    return p;
  }
  // Every raw key and button event on the display from now on.
  struct RawEvents {
    std::filesystem::path file;
    pid_t observer = 0;
    bool any(std::string_view kind) const {
      return desktop::testing::file_text(file).find(std::string(kind)) != std::string::npos;
    }
  };
  RawEvents watch_raw_events(const std::string& name) {
    RawEvents e{session().folder() / (name + ".raw"), 0};
    auto observer = session().launch({"xinput", "test-xi2", "--root"}, {}, e.file);
    EXPECT_TRUE(observer);
    e.observer = observer.value_or(0);
    EXPECT_TRUE(velmoran::time::poll_until([&] { return std::filesystem::file_size(e.file) > 0; }, 10s));
    return e;
  }
  ToolResult call(const std::unique_ptr<engine::DriverTool>& tool, const std::string& arguments) {
    return caller.call(*tool, arguments);
  }
};

TEST_F(RealKeys, TypedTextArrivesAndEachRouteSaysHowFarItIsKnown) {
  auto type = make_type_text_tool(services());
  auto press = make_press_key_tool(services());

  // Foreground into zenity's entry; Return closes the dialog, which prints
  // what it held.
  App entry = shell_program("entry", "zenity --entry --title=Entry --text=Name", "Entry");
  auto r = call(type, fmt::format(R"({{"pid":{},"text":"h\u00e9llo","delivery_mode":"foreground"}})", entry.pid));
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_EQ(text_of(r), fmt::format("\u2705 Typed 5 char(s) on pid {} via XTest (delivery_mode:foreground).", entry.pid));
  r = call(press, fmt::format(R"({{"pid":{},"key":"Return","delivery_mode":"foreground"}})", entry.pid));
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_TRUE(velmoran::time::poll_until([&] { return entry.said("exit:0"); }, 20s));
  EXPECT_TRUE(entry.said("h\u00e9llo"));

  const App form = fixture("Form", {"--form"});
  const App plain = fixture("Plain Text");
  const App front = fixture("Front Text");
  activate(front.window);
  auto raw = watch_raw_events("typing");
  // Background by element: the entry's value appended to and read back.
  r = call(type, fmt::format(R"({{"pid":{},"text":"abc","element_token":"{}"}})", form.pid, token_of(form, "Name")));
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_TRUE(text_of(r).starts_with("\u2705 Wrote 3 char(s) on pid")) << text_of(r);
  EXPECT_EQ(r.structured->at("verify"), "confirmed");
  EXPECT_TRUE(velmoran::time::poll_until([&] { return form.said("entry:abc"); }, 10s));

  // Background without an element: inserted at the focused view's caret,
  // read back, and paced at no more than 200 ms.
  const auto started = std::chrono::steady_clock::now();
  r = call(type, fmt::format(R"({{"pid":{},"text":"ab","delay_ms":5000}})", plain.pid));
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_NE(text_of(r).find("(200ms delay;"), std::string::npos) << text_of(r);
  EXPECT_EQ(r.structured->at("verify"), "changed_contains");
  EXPECT_TRUE(velmoran::time::poll_until([&] { return plain.said("text:ab"); }, 10s));
  EXPECT_EQ(active(), front.window);
  session().stop(raw.observer);
  EXPECT_FALSE(raw.any("RawKeyPress"));

  // xterm keeps no editable text object: nothing is sent.
  const App term = launch("Term", {"xterm", "-T", "Term"});
  r = call(type, fmt::format(R"({{"pid":{},"text":"ls"}})", term.pid));
  EXPECT_EQ(snapshots::testing::code_of(r), "background_unavailable") << text_of(r);
  EXPECT_EQ(r.structured->at("target_class"), "XTerm");
}

TEST_F(RealKeys, ForegroundKeysGoToTheirElementOrNowhere) {
  const App form = fixture("Focus Form", {"--form"});
  auto type = make_type_text_tool(services());
  auto press = make_press_key_tool(services());

  // The text view holds the focus; the entry named by the token takes it
  // through the accessibility layer before anything is sent.
  auto r = call(press, fmt::format(R"({{"pid":{},"key":"x","delivery_mode":"foreground","element_token":"{}"}})",
                                   form.pid, token_of(form, "Name")));
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_TRUE(velmoran::time::poll_until([&] { return form.said("entry:x"); }, 10s));
  r = call(type, fmt::format(R"({{"pid":{},"text":"yz","delivery_mode":"foreground","element_token":"{}"}})", form.pid,
                             token_of(form, "Name")));
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_TRUE(velmoran::time::poll_until([&] { return form.said("entry:xyz"); }, 10s));
  // Focus taken back into a field that holds text keeps its caret: the
  // text goes on at its end instead of replacing it.
  r = call(press, fmt::format(R"({{"pid":{},"key":"space","delivery_mode":"foreground","element_token":"{}"}})",
                              form.pid, token_of(form, "OK")));
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_TRUE(velmoran::time::poll_until([&] { return form.said("button:OK"); }, 10s));
  r = call(type, fmt::format(R"({{"pid":{},"text":"!","delivery_mode":"foreground","element_token":"{}"}})", form.pid,
                             token_of(form, "Name")));
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_TRUE(velmoran::time::poll_until([&] { return form.said("entry:xyz!"); }, 10s));
  // A combination goes to its element as well, away from the button that
  // holds the focus.
  r = call(press, fmt::format(R"({{"pid":{},"key":"Tab","delivery_mode":"foreground"}})", form.pid));
  ASSERT_FALSE(r.error()) << text_of(r);
  auto hotkey = make_hotkey_tool(services());
  r = call(hotkey, fmt::format(R"({{"pid":{},"keys":["shift","a"],"delivery_mode":"foreground","element_token":"{}"}})",
                               form.pid, token_of(form, "Name")));
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_TRUE(velmoran::time::poll_until([&] { return form.said("entry:xyz!A"); }, 10s));

  // A label takes no focus, by request or by click: refused, nothing typed.
  auto raw = watch_raw_events("unfocusable");
  r = call(press, fmt::format(R"({{"pid":{},"key":"q","delivery_mode":"foreground","element_token":"{}"}})", form.pid,
                              token_of(form, "Context")));
  session().stop(raw.observer);
  ASSERT_TRUE(r.error());
  EXPECT_TRUE(text_of(r).starts_with("foreground_unavailable: the window manager did not confirm keyboard focus on exact "
                                     "AT-SPI element ["))
      << text_of(r);
  EXPECT_TRUE(text_of(r).ends_with("; no keyboard input was sent")) << text_of(r);
  EXPECT_FALSE(raw.any("RawKeyPress"));
  EXPECT_FALSE(form.said("text:q"));
}

TEST_F(RealKeys, AcceleratorsWorkInFrontAndBehindWhileBareKeysAreRefusedBehind) {
  const App a = fixture("Keys");
  const App front = fixture("Front Keys");
  auto hotkey = make_hotkey_tool(services());
  auto press = make_press_key_tool(services());

  auto raw = watch_raw_events("accelerator");
  activate(front.window);
  auto r = call(hotkey, fmt::format(R"({{"pid":{},"keys":["ctrl","s"]}})", a.pid));
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_EQ(text_of(r), fmt::format("\u2705 Pressed ctrl+s on pid {} via AT-SPI action (accessibility accelerator).", a.pid));
  EXPECT_TRUE(velmoran::time::poll_until([&] { return a.said("menu:Save"); }, 10s));
  EXPECT_EQ(active(), front.window);
  session().stop(raw.observer);
  EXPECT_FALSE(raw.any("RawKeyPress"));

  r = call(press, fmt::format(R"({{"pid":{},"key":"a"}})", a.pid));
  EXPECT_EQ(snapshots::testing::code_of(r), "background_unavailable") << text_of(r);
  EXPECT_EQ(r.structured->at("event_kind"), "keystroke");
  r = call(hotkey, fmt::format(R"({{"pid":{},"keys":["ctrl","q"]}})", a.pid));
  EXPECT_EQ(snapshots::testing::code_of(r), "background_unavailable") << text_of(r);

  const App b = fixture("Keys Front");
  r = call(hotkey, fmt::format(R"({{"pid":{},"keys":["ctrl","s"],"delivery_mode":"foreground"}})", b.pid));
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_EQ(text_of(r), fmt::format("\u2705 Pressed ctrl+s on pid {} via XTest (X11 target).", b.pid));
  EXPECT_TRUE(velmoran::time::poll_until([&] { return b.said("menu:Save"); }, 10s));
}

TEST_F(RealKeys, ThePixelFocusClickAndTheTextReachTheSameWindowOfAPid) {
  const App a = fixture("Pair", {"--second"});
  ASSERT_TRUE(velmoran::time::poll_until([&] { return desktop::list_windows_of_process(*port, a.pid).size() == 2; }, 30s));
  activate(a.window);
  const auto [tx, ty] = centre_of(a, "text");
  auto type = make_type_text_tool(services());
  caller.options.native_window_pixels = true;  // the caller gives the window's own pixels
  auto r = call(type, fmt::format(R"({{"pid":{},"text":"zz","x":{},"y":{},"delivery_mode":"foreground"}})", a.pid,
                                  tx, ty));
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_TRUE(velmoran::time::poll_until([&] { return a.said("text:zz"); }, 10s));
}

// The cell whose name is `name`: its centre's screen y, none when it is
// not shown.
std::optional<std::int32_t> row_y(desktop::x11::X11Desktop& port, DesktopServices& desktop, desktop::WindowId window,
                                  std::string_view name) {
  desktop::WalkBudget budget{.time_limit = 20s, .timeout_ms = 20000, .max_nodes = 5000};
  const auto tree = desktop::fetch_uia_tree(port, desktop.clock(), window, std::nullopt, 25, budget);
  for (const auto& e : tree.elements) {
    if (e.name == name && e.has_rect) return e.center_y;
  }
  return std::nullopt;
}

TEST_F(RealKeys, ScrollMovesAListByWheelInFrontAndByItsScrollBarBehind) {
  std::string rows;
  for (int i = 1; i <= 200; ++i) rows += fmt::format(" row{}", i);
  const App list = launch("Rows", {"/bin/sh", "-c", "exec zenity --list --title=Rows --width=300 --height=300 "
                                                    "--column=Row" + rows});
  auto scroll = make_scroll_tool(services());
  std::optional<std::int32_t> first;
  ASSERT_TRUE(velmoran::time::poll_until([&] { return (first = row_y(*port, desktop, list.window, "row1")).has_value(); }, 30s));

  auto r = call(scroll, fmt::format(R"({{"pid":{},"direction":"down","amount":5,"delivery_mode":"foreground"}})", list.pid));
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_TRUE(text_of(r).starts_with("\u2705 Scrolled down via XTest wheel (5 tick(s)) at screen (")) << text_of(r);
  std::optional<std::int32_t> moved;
  EXPECT_TRUE(velmoran::time::poll_until(
      [&] {
        moved = row_y(*port, desktop, list.window, "row1");
        return !moved || *moved < *first;
      },
      10s));

  // Back to the top through the list's scroll bar, without the pointer.
  const std::string token = token_of(list, "row100");
  r = call(scroll, fmt::format(R"({{"pid":{},"direction":"up","amount":50,"by":"page","element_token":"{}"}})", list.pid,
                               token));
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_EQ(text_of(r), "Scrolled up 50 ticks via AT-SPI (delivery_mode:background).");
  EXPECT_TRUE(velmoran::time::poll_until(
      [&] {
        moved = row_y(*port, desktop, list.window, "row1");
        return moved && *moved == *first;
      },
      10s))
      << moved.value_or(-1) << " vs " << *first;

  r = call(scroll, fmt::format(R"({{"pid":{},"direction":"down","x":50,"y":80}})", list.pid));
  EXPECT_EQ(snapshots::testing::code_of(r), "background_unavailable");
  EXPECT_EQ(r.structured->at("event_kind"), "mouse_scroll");
}

TEST_F(RealKeys, ADragMovesTheSliderInFrontAndATitleBarDragIsRefusedBehind) {
  const App a = fixture("Drag");
  auto drag = make_drag_tool(services());
  const auto [sx, sy] = centre_of(a, "slider");
  caller.options.native_window_pixels = true;  // the caller gives the window's own pixels
  auto r = call(drag, fmt::format(R"({{"pid":{},"from_x":{},"from_y":{},"to_x":{},"to_y":{},"duration_ms":)"
                                  R"(300,"steps":4,"delivery_mode":"foreground"}})",
                                  a.pid, sx, sy, sx + 120, sy));
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_NE(text_of(r).find("in 300ms / 4 steps (delivery_mode:foreground)."), std::string::npos) << text_of(r);
  EXPECT_TRUE(velmoran::time::poll_until(
      [&] { return desktop::testing::file_text(a.output).find("slider:") != std::string::npos; }, 10s));

  const auto frame = port->frame_extents(a.window).value_or(desktop::Rect{});
  ASSERT_GT(frame.top, 0);
  r = call(drag, fmt::format(R"({{"pid":{},"from_x":{},"from_y":{},"to_x":{},"to_y":{}}})",
                             a.pid, 100, frame.top / 2, 200, frame.top / 2));
  EXPECT_TRUE(r.error());
  EXPECT_NE(text_of(r).find("the drag starts on the window's caption / title bar"), std::string::npos) << text_of(r);
  EXPECT_EQ(r.structured->at("effect"), "refused");
}

TEST_F(RealKeys, ADesktopDragThatStartsOffTheFrontWindowMovesTheSliderThere) {
  const App a = fixture("Drag");
  // In front, and clear of the slider: the desktop drag's own window.
  const App term = launch("Front Term", {"xterm", "-T", "Front Term", "-geometry", "20x3-0-0"});
  activate(term.window);
  const auto [sx, sy] = centre_of(a, "slider");
  const desktop::Point from = window_point_to_screen(*port, a.window, sx, sy);
  ASSERT_NE(port->window_at(from.x, from.y), std::optional<desktop::WindowId>(term.window));
  auto drag = make_drag_tool(services());
  auto r = call(drag, fmt::format(R"({{"scope":"desktop","from_x":{},"from_y":{},"to_x":{},"to_y":{},)"
                                  R"("duration_ms":300,"steps":4}})",
                                  from.x, from.y, from.x + 120, from.y));
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_TRUE(velmoran::time::poll_until(
      [&] { return desktop::testing::file_text(a.output).find("slider:") != std::string::npos; }, 10s));
}

// The desktop's pointer, moved as the runtime moves it.
struct XTestPointer final : PointerPlatform {
  explicit XTestPointer(DesktopServices& d) : desktop(d) {}
  std::optional<std::string> set_cursor_pos(std::int32_t x, std::int32_t y) override {
    auto moved = desktop::move_pointer(desktop, x, y);
    return moved ? std::nullopt : std::optional<std::string>(moved.error().message);
  }
  void record_cursor_position(std::string_view, double, double) override {}
  void unpin_cursor(std::string_view) override {}
  boost::asio::awaitable<void> animate_cursor_to(std::string, double, double) override { co_return; }
  DesktopServices& desktop;
};

TEST_F(RealKeys, TheDesktopScopeMovesThePointerWhereTheServerSaysItIs) {
  MoveCursorTool tool(std::make_shared<XTestPointer>(desktop), caller.pool.executor());
  auto r = caller.call(tool, R"({"scope":"desktop","x":123.7,"y":77})");
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_TRUE(velmoran::time::poll_until([&] { return run({"xdotool", "getmouselocation"}).starts_with("x:123 y:77 "); },
                                         10s));
}

}  // namespace
}  // namespace quv::input
