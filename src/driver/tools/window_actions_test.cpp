// The window actions against real windows: the GTK fixture and xterm under
// Xvfb and openbox with AT-SPI on a private bus; xwininfo, xprop, wmctrl,
// xdotool and the fixture's own output as the independent readers.

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "base/text.hpp"
#include "base/time.hpp"
#include "driver/desktop/testing/test_programs.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/desktop/tree.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"
#include "driver/engine/execution_record.hpp"
#include "driver/snapshots/tool_test_support.hpp"
#include "driver/tools/list_windows.hpp"
#include "driver/tools/window_actions.hpp"

namespace quv::tools {
namespace {

using namespace std::chrono_literals;
using boost::json::value;
using desktop::testing::X11Session;
using Program = desktop::testing::TestProgram;

// The tests share one X session, so windows of different tests can meet on the same display.
// Giving each program its own title keeps them apart.
X11Session& session() { return X11Session::shared(); }

// Gives an empty string when the result has no text, so failure messages can use it on any result.
std::string text_of(const engine::ToolResult& r) { return r.first_text() ? *r.first_text() : ""; }

// The record passes its own rules and projects into a valid public result.
void expect_valid_record(engine::ToolResult r) {
  // A failed ASSERT returns from this helper alone and the calling test goes on; its job here is
  // to keep the next lines from reading an absent record. The parameter is a copy, so projecting
  // it does not replace the caller's result.
  ASSERT_TRUE(r.execution) << text_of(r);
  // An empty return means that no rule of the record was broken.
  EXPECT_FALSE(contract::check_action_record(*r.execution));
  EXPECT_EQ(engine::project_execution_record(r), std::nullopt);
}

// Drives the tools against real windows through an X11 connection to the shared session. The
// members depend on each other from top to bottom: desktop uses port and loops, services uses
// store, desktop and caller's pool, and the tools are made from services. Keep that order when
// adding one, since construction follows it and destruction runs it backwards.
struct WindowActions : ::testing::Test {
  velmoran::async::LoopPool loops{1};
  std::shared_ptr<desktop::x11::X11Desktop> port = desktop::x11::X11Desktop::connect(session().display());
  desktop::DesktopServices desktop{port, velmoran::time::steady_clock(loops.next())};
  snapshots::testing::ToolCaller caller;
  // Kept as a member because two sides share it: token_of records snapshots here, and the tools
  // find the same tokens through services.
  std::shared_ptr<snapshots::SnapshotStore> store = std::make_shared<snapshots::SnapshotStore>("actions", nullptr);
  input::InputServices services{store, nullptr, [this]() -> desktop::DesktopServices& { return desktop; },
                                caller.pool.executor()};
  std::unique_ptr<engine::DriverTool> raise = make_bring_to_front_tool(services);
  std::unique_ptr<engine::DriverTool> frame = make_set_window_frame_tool(services);
  std::unique_ptr<engine::DriverTool> menu = make_invoke_menu_tool(services);
  std::unique_ptr<engine::DriverTool> set_value = make_set_value_tool(services);
  std::unique_ptr<engine::DriverTool> debug = make_debug_window_info_tool(services);
  // The listing uses the same X11 connection as the other tools, so the bounds it reports can be
  // compared with what set_window_frame did.
  ListWindowsTool list_windows{DiscoveryParts{[this] { return std::shared_ptr<desktop::DesktopPort>(port); },
                                              caller.pool.executor()}};

  Program fixture(const std::string& title, std::vector<std::string> extra = {}) {
    return desktop::testing::start_fixture(session(), title, std::move(extra));
  }
  // A second program, used to hold the foreground while a tool works on the fixture's window. The
  // title goes on the xterm command line and is also passed to the starter.
  Program xterm(const std::string& title) {
    return desktop::testing::start_program(session(), {"xterm", "-title", title}, title, title);
  }
  // A command that fails marks the test as failed but does not stop it, and gives an empty string.
  // Output is trimmed so that it compares cleanly with an expected value.
  std::string run(const std::vector<std::string>& argv) {
    auto out = session().run(argv);
    EXPECT_TRUE(out) << (out ? "" : out.error().full());
    return out ? std::string(velmoran::text::trim(*out)) : std::string();
  }
  // It does not go through run, because finding no active window is a normal answer while polling
  // and must not fail the test. The leading 0 lets stoull accept empty output: nothing becomes
  // "0", which gives 0, and "4194311" becomes "04194311", still read as decimal.
  desktop::WindowId active() {
    auto out = session().run({"xdotool", "getactivewindow"});
    return out ? std::stoull("0" + std::string(velmoran::text::trim(*out))) : 0;
  }
  // The window manager handles the request in its own time, so the helper waits until the window
  // really is active. Without the wait, a test could record the wrong window as the previous
  // front.
  void activate(desktop::WindowId w) {
    run({"xdotool", "windowactivate", std::to_string(w)});
    EXPECT_TRUE(velmoran::time::poll_until([&] { return active() == w; }, 10s));
  }
  // The client area by xwininfo: "x y w h".
  std::string client_of(desktop::WindowId w) {
    // The match results below hold iterators into this string, so it must be a named variable that
    // outlives them.
    const std::string info = run({"xwininfo", "-id", std::to_string(w)});
    std::smatch m;
    std::string out;
    // The order of the patterns sets the order of the result. Positions may be negative and sizes
    // may not. A field that is not found is left out, so the result comes out shorter and fails
    // the comparison.
    for (const char* field : {"Absolute upper-left X: +(-?\\d+)", "Absolute upper-left Y: +(-?\\d+)", "Width: +(\\d+)",
                              "Height: +(\\d+)"}) {
      if (std::regex_search(info, m, std::regex(field))) out += (out.empty() ? "" : " ") + m[1].str();
    }
    return out;
  }
  // The mapped override-redirect windows on the root (open menus, popups).
  std::string popups() {
    // Takes the ids of the root's children and keeps those that are both override-redirect and
    // viewable. The two case patterns allow xwininfo to print the two facts in either order. The
    // result is one id per line, meant for comparing before and after a call.
    return run({"/bin/sh", "-c",
                "for w in $(xwininfo -root -children | awk '/^ +0x/{print $1}'); do i=$(xwininfo -id $w); "
                "case \"$i\" in *'Override Redirect State: yes'*IsViewable*|*IsViewable*'Override Redirect State: "
                "yes'*) echo $w;; esac; done"});
  }
  // Takes a snapshot of the window into the shared store and returns the token of an element the
  // predicate accepts. An element that is not found fails the check but lets the test go on with
  // an empty token.
  std::string token_of(const Program& p, const std::function<bool(const desktop::TreeElement&)>& wanted) {
    auto token = snapshots::testing::record_element_token(*store, *port, desktop.clock(), p.pid, p.window, wanted);
    EXPECT_FALSE(token.empty()) << "no such element";
    return token;
  }
  std::string token_named(const Program& p, std::string_view name) {
    return token_of(p, [&](const desktop::TreeElement& e) { return e.name == name; });
  }
  std::string token_typed(const Program& p, std::string_view type) {
    return token_of(p, [&](const desktop::TreeElement& e) { return e.control_type == type; });
  }
  engine::ToolResult call(const engine::DriverTool& tool, const std::string& arguments) {
    return caller.call(tool, arguments);
  }
  // The program prints its line in its own process, some time after the tool has returned, so the
  // check polls for up to ten seconds instead of looking once.
  bool says(const Program& p, std::string_view line) {
    return velmoran::time::poll_until([&] { return p.said(line); }, 10s);
  }
};

// The xterm is brought to the front before the fixture is minimised, so the test knows which
// window must be reported as the previous front.
TEST_F(WindowActions, BringToFrontRestoresAMinimisedWindowAndReportsBothFronts) {
  const Program p = fixture("Raise");
  const Program front = xterm("Raise front");
  activate(front.window);
  run({"xdotool", "windowminimize", std::to_string(p.window)});
  // Without this wait the tool could find the window still open, and restored would come back
  // false.
  ASSERT_TRUE(velmoran::time::poll_until([&] { return port->is_minimized(p.window); }, 10s));

  // No window_id is given, so the tool has to find the window from the pid, even though it is
  // minimised at this point.
  auto r = call(*raise, fmt::format(R"({{"pid":{}}})", p.pid));
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_EQ(text_of(r), fmt::format("\u2705 bring_to_front: pid {} window 0x{:x} is now foreground (was 0x{:x}).",
                                    p.pid, p.window, front.window));
  EXPECT_EQ(r.structured->at("restored"), true);
  EXPECT_EQ(r.structured->at("raised"), true);
  EXPECT_EQ(r.structured->at("landed_on_target"), true);
  EXPECT_EQ(std::string(r.structured->at("target_hwnd").as_string()), fmt::format("0x{:x}", p.window));
  // Asks the X server through another program, so the claim of success does not rest on the tool's
  // own reading.
  EXPECT_NE(run({"xprop", "-root", "_NET_ACTIVE_WINDOW"}).find(fmt::format("0x{:x}", p.window)), std::string::npos);
  EXPECT_FALSE(port->is_minimized(p.window));

  // Already in front: the previous front is the target itself.
  r = call(*raise, fmt::format(R"({{"pid":{},"window_id":{}}})", p.pid, p.window));
  ASSERT_FALSE(r.error()) << text_of(r);
  // With the target already in front the call still succeeds, and restored turns false because
  // nothing was minimised this time.
  EXPECT_EQ(r.structured->at("previous_fg_hwnd"), r.structured->at("target_hwnd"));
  EXPECT_EQ(r.structured->at("restored"), false);

  // The test process is alive but has no window, which separates this answer from the one for a
  // bad window id below.
  r = call(*raise, fmt::format(R"({{"pid":{}}})", ::getpid()));
  EXPECT_TRUE(r.error());
  EXPECT_EQ(text_of(r), fmt::format("bring_to_front: no windows found for pid {}. Provide window_id.", ::getpid()));
  r = call(*raise, R"({"pid":5,"window_id":1})");
  EXPECT_EQ(text_of(r), "bring_to_front: window 0x1 is not a valid window");
}

TEST_F(WindowActions, SetWindowFrameLandsTheVisibleFrameAndSaysWhatItSaw) {
  const Program p = fixture("Frame");
  auto r = call(*frame, fmt::format(R"({{"pid":{},"window_id":{},"x":100,"y":100,"width":800,"height":600}})", p.pid,
                                    p.window));
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_EQ(text_of(r), "Set and verified the requested window frame.");
  ASSERT_TRUE(r.execution);
  EXPECT_EQ(r.execution->effect, contract::ActionEffect::confirmed);
  EXPECT_EQ(r.execution->transport, contract::ActionTransport::linux_x11_configure_window);
  // What is sent to X11 is the client area, so the outer rectangle is smaller than the visible
  // one, the reverse of the Windows case. With the borders of 1, 1, 20 and 5 it is x 100+1=101, y
  // 100+20=120, width 800-2=798 and height 600-25=575.
  EXPECT_EQ(r.execution->detail, "requested_visible=(100, 100, 800, 600) requested_outer=(101, 120, 798, 575) "
                                 "observed_visible=Some((100, 100, 800, 600)) mutation_error=None");
  EXPECT_EQ(r.execution->evidence.at(0).detail, "window-manager visible-frame bounds matched the requested frame");
  expect_valid_record(r);
  // openbox's frame here: 1 on the sides, 20 above, 5 below.
  EXPECT_EQ(client_of(p.window), "101 120 798 575");
  // The listing has to report the frame with its decorations, in the same terms the request used,
  // so that a caller can feed listed bounds back into the tool.
  auto listed = call(list_windows, fmt::format(R"({{"pid":{}}})", p.pid));
  EXPECT_EQ(boost::json::serialize(listed.structured->at("windows").at(0).at("bounds")),
            R"({"x":100,"y":100,"width":800,"height":600})");

  const Program other = fixture("Frame other");
  // Sends p's pid together with any window, so a window of the other program reaches the owner
  // check, while p's own window passes it and meets the checks on its state.
  const auto refused = [&](const Program& target, std::string_view values) {
    return text_of(call(*frame, fmt::format(R"({{"pid":{},"window_id":{},{}}})", p.pid, target.window, values)));
  };
  const std::string frame_values = R"("x":10,"y":10,"width":300,"height":300)";
  // Rounding comes before the window is looked at: 2.5 rounds to 3 and passes on to the owner check.
  const std::pair<std::string, std::string> table[] = {
      {R"("x":0,"y":0,"width":0.4,"height":100)", "set_window_frame: width/height must round to positive X11 window sizes"},
      {R"("x":0,"y":0,"width":-2.5,"height":100)",
       "set_window_frame: x/y must be finite and width/height must be finite positive numbers"},
      {R"("x":3e9,"y":0,"width":100,"height":100)", "set_window_frame: x is out of range for a X11 window coordinate"},
      {R"("x":0,"y":0,"width":2.5,"height":100)",
       fmt::format("set_window_frame: window_id {} belongs to pid {}, not pid {}", other.window, other.pid, p.pid)},
  };
  // The rows name a window of another process, yet the first three get number errors: those checks
  // come before the owner check. 0.4 is positive but rounds to 0, whereas -2.5 is already refused
  // for its sign, with a different text.
  for (const auto& [values, text] : table) EXPECT_EQ(refused(other, values), text) << values;

  // The window manager applies the state later, so the wait below must see it before the refusal
  // is tested. The values sent are valid ones, which leaves the state as the reason to refuse.
  run({"wmctrl", "-i", "-r", std::to_string(p.window), "-b", "add,maximized_vert,maximized_horz"});
  ASSERT_TRUE(velmoran::time::poll_until([&] { return port->is_maximized(p.window); }, 10s));
  EXPECT_EQ(refused(p, frame_values),
            fmt::format("set_window_frame: window_id {} is maximized; restore it before setting its frame", p.window));
  // The maximised state comes off before the window is minimised, because with both set it would
  // be open which of the two refusals is given.
  run({"wmctrl", "-i", "-r", std::to_string(p.window), "-b", "remove,maximized_vert,maximized_horz"});
  run({"xdotool", "windowminimize", std::to_string(p.window)});
  ASSERT_TRUE(velmoran::time::poll_until([&] { return port->is_minimized(p.window); }, 10s));
  EXPECT_EQ(refused(p, frame_values),
            fmt::format("set_window_frame: window_id {} is minimized; restore it with bring_to_front before setting "
                        "its frame",
                        p.window));

  // A window that keeps its size moves but does not take the frame.
  const Program fixed = fixture("Frame fixed", {"--fixed"});
  // Place and size both differ from the current ones. The place can change while the size cannot,
  // so something did happen: the effect is unverifiable, and not the suspected no-op of a window
  // that did not change at all. The call itself is not an error.
  r = call(*frame, fmt::format(R"({{"pid":{},"window_id":{},"x":200,"y":150,"width":900,"height":700}})", fixed.pid,
                               fixed.window));
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_EQ(text_of(r), "The window frame did not settle at the requested geometry.");
  EXPECT_EQ(r.execution->effect, contract::ActionEffect::unverifiable);
  EXPECT_EQ(r.execution->evidence.at(0).detail, "window-manager visible-frame bounds did not match the requested frame");
  expect_valid_record(r);
}

// Frame extents that leave nothing visible count as no border: the requested
// frame is the client area, and the listing says the same.
TEST_F(WindowActions, SetWindowFrameTakesEmptyExtentsAsNoBorder) {
  const Program p = fixture("Frame shadowed");
  // The property lists left, right, top and bottom, so this claims 5000 pixels below, more than
  // the window is high. Subtracting them would leave a negative height, which is the case the tool
  // has to catch.
  run({"xprop", "-id", std::to_string(p.window), "-f", "_GTK_FRAME_EXTENTS", "32c", "-set", "_GTK_FRAME_EXTENTS",
       "0,0,0,5000"});
  auto r = call(*frame, fmt::format(R"({{"pid":{},"window_id":{},"x":100,"y":100,"width":400,"height":300}})", p.pid,
                                    p.window));
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_EQ(text_of(r), "Set and verified the requested window frame.");
  // With the extents ignored, the requested and the outer rectangle are the same and nothing is
  // added or taken off.
  EXPECT_EQ(r.execution->detail, "requested_visible=(100, 100, 400, 300) requested_outer=(100, 100, 400, 300) "
                                 "observed_visible=Some((100, 100, 400, 300)) mutation_error=None");
  EXPECT_EQ(client_of(p.window), "100 100 400 300");
  auto listed = call(list_windows, fmt::format(R"({{"pid":{}}})", p.pid));
  EXPECT_EQ(boost::json::serialize(listed.structured->at("windows").at(0).at("bounds")),
            R"({"x":100,"y":100,"width":400,"height":300})");
}

TEST_F(WindowActions, InvokeMenuRunsAnItemInTheBackgroundAndInTheForeground) {
  const Program p = fixture("Menus", {"--form"});
  const Program front = xterm("Menus front");
  activate(front.window);
  // Taken before the first call, since popups that are already there must not be mistaken for a
  // menu the tool left open.
  const std::string before = popups();
  // The extra text is pasted straight after the path inside the JSON object, so it has to begin
  // with a comma, as the delivery_mode argument below does.
  const auto invoke = [&](std::string_view path, std::string_view extra = "") {
    return call(*menu, fmt::format(R"({{"pid":{},"window_id":{},"path":{}{}}})", p.pid, p.window, path, extra));
  };

  auto r = invoke(R"(["File", "Save As..."])");
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_TRUE(says(p, "menu:Save As..."));
  // No delivery_mode was given, so this also fixes background as the default.
  EXPECT_EQ(r.execution->requested_delivery, contract::ActionDeliveryMode::background);
  EXPECT_EQ(r.execution->transport, contract::ActionTransport::linux_at_spi_action);
  expect_valid_record(r);
  // Together these two checks show what background means here: the item ran, yet no menu stayed on
  // the screen and the xterm kept the foreground.
  EXPECT_EQ(popups(), before);
  EXPECT_EQ(active(), front.window);

  r = invoke(R"([" File ", "Open"])");
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_TRUE(says(p, "menu:Open"));

  r = invoke(R"(["File", "Quit"])", R"(,"delivery_mode":"foreground")");
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_TRUE(says(p, "menu:Quit"));
  EXPECT_EQ(r.execution->actual_delivery, contract::ActionDeliveryMode::foreground);
  expect_valid_record(r);
  // In foreground mode the front goes back to the xterm once the item has run. The window manager
  // does that in its own time, hence the polling.
  EXPECT_TRUE(velmoran::time::poll_until([&] { return active() == front.window; }, 10s));

  // The rows cover a name in the wrong case, a segment that is blank after trimming, and paths of
  // no segments and of more than 16. Though some fail on the arguments and others on the live
  // menu, the refusal code is the same for each, and the text tells them apart.
  const std::pair<std::string, std::string> refusals[] = {
      {R"(["File", "Save as..."])", "menu path segment 1 was not found"},
      {R"(["Green"])", "menu path segment 0 was not found"},  // the combo's popup is no menu of the window
      {R"(["File", "  "])", "invoke_menu: path segment 1 is empty"},
      {"[]", "invoke_menu: path must contain between 1 and 16 segments"},
      {R"(["a","a","a","a","a","a","a","a","a","a","a","a","a","a","a","a","a"])",
       "invoke_menu: path must contain between 1 and 16 segments"},
  };
  for (const auto& [path, text] : refusals) {
    r = invoke(path);
    EXPECT_TRUE(r.error());
    EXPECT_EQ(text_of(r), text) << path;
    EXPECT_EQ(r.refusal_code(), "menu_path_unavailable");
  }
  // The path is checked before the window is read.
  r = call(*menu, R"({"pid":1,"window_id":1,"path":[" "]})");
  EXPECT_EQ(text_of(r), "invoke_menu: path segment 0 is empty");
  // The window exists but pid 1 does not own it, so the call stops at the owner check before
  // looking for File.
  r = call(*menu, fmt::format(R"({{"pid":1,"window_id":{},"path":["File"]}})", p.window));
  EXPECT_EQ(text_of(r), "invoke_menu: window_id does not belong to pid");
}

TEST_F(WindowActions, SetValueWritesTextCombosAndSlidersAndReadsCombosBack) {
  const Program p = fixture("Values", {"--form", "--locked"});
  // The token is taken from a fresh snapshot, and the element is found by its accessible name.
  auto r = call(*set_value, fmt::format(R"({{"pid":{},"element_token":"{}","value":"hello"}})", p.pid,
                                        token_named(p, "Name")));
  ASSERT_FALSE(r.error()) << text_of(r);
  // The number in brackets is the element's index in the snapshot and may change with the
  // fixture's layout, so the pattern accepts any.
  EXPECT_TRUE(std::regex_match(text_of(r), std::regex("\u2705 Set AXValue on \\[\\d+\\] \\(AT-SPI EditableText\\)\\.")))
      << text_of(r);
  EXPECT_TRUE(says(p, "entry:hello"));
  expect_valid_record(r);

  // One token serves all the combo calls below, so it has to stay usable after the combo's value
  // has changed.
  const std::string combo = token_typed(p, "ComboBox");
  r = call(*set_value, fmt::format(R"({{"pid":{},"element_token":"{}","value":"Green"}})", p.pid, combo));
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_TRUE(says(p, "combo:Green"));
  EXPECT_EQ(r.execution->effect, contract::ActionEffect::confirmed) << text_of(r);
  // The effect counts as confirmed because the combo was read again after the write. The index
  // counts from 0, so Green is 1 in Red, Green, Blue.
  EXPECT_EQ(r.execution->evidence.at(0).detail, "combo box reads back 'Green' (index Some(1))");
  expect_valid_record(r);
  // Asking for the value already shown succeeds without touching the program, so a repeated call
  // does not set off its change handlers again.
  r = call(*set_value, fmt::format(R"({{"pid":{},"element_token":"{}","value":"Green"}})", p.pid, combo));
  EXPECT_TRUE(std::regex_match(text_of(r),
                               std::regex("\u2705 The drop-down combo box \\[\\d+\\] already reads 'Green'; nothing was sent\\.")))
      << text_of(r);
  // The refusal lists the options so that the caller can choose one. The effect of none in the
  // structured part says that the combo still holds its old value.
  r = call(*set_value, fmt::format(R"({{"pid":{},"element_token":"{}","value":"Purple"}})", p.pid, combo));
  EXPECT_TRUE(r.error());
  EXPECT_TRUE(text_of(r).ends_with("has no option 'Purple'; nothing was changed. Options: [\"Red\", \"Green\", \"Blue\"]."))
      << text_of(r);
  EXPECT_EQ(boost::json::serialize(*r.structured),
            R"({"code":"option_not_found","effect":"none","options":["Red","Green","Blue"]})");

  const std::string slider = token_typed(p, "Slider");
  // The value arrives as text for every kind of element. A slider needs it as a number, so "42" is
  // parsed, and text that is no number is refused below.
  r = call(*set_value, fmt::format(R"({{"pid":{},"element_token":"{}","value":"42"}})", p.pid, slider));
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_TRUE(text_of(r).ends_with("(AT-SPI Value).")) << text_of(r);
  EXPECT_TRUE(says(p, "slider:42"));
  r = call(*set_value, fmt::format(R"({{"pid":{},"element_token":"{}","value":"abc"}})", p.pid, slider));
  EXPECT_EQ(text_of(r), "set_value: target element exposes Value (Slider / ProgressBar / numeric range). `value` must "
                        "be a parseable f64; got \"abc\".");
  // The word stays on one line, its control characters escaped.
  r = call(*set_value, fmt::format(R"({{"pid":{},"element_token":"{}","value":"a\"\tb\n"}})", p.pid, slider));
  // The JSON parser first turns the escapes into a real quote, tab and newline, and the message
  // then has to escape them again. The raw literal shows the backslashes as they appear in the
  // text.
  EXPECT_TRUE(text_of(r).ends_with(R"(got "a\"\tb\n".)")) << text_of(r);

  r = call(*set_value, fmt::format(R"({{"pid":{},"element_token":"{}","value":"x"}})", p.pid, token_named(p, "Locked")));
  EXPECT_EQ(snapshots::testing::code_of(r), "element_disabled") << text_of(r);
  // A valid token does not make up for a missing pid; the argument is required even though the
  // token already names an element.
  r = call(*set_value, fmt::format(R"({{"element_token":"{}","value":"x"}})", combo));
  EXPECT_EQ(text_of(r), "Missing required integer field pid.");
  // 2^32 + a pid is no alias of that pid.
  r = call(*set_value, fmt::format(R"({{"pid":{},"element_token":"{}","value":"x"}})", 4294967296ull + p.pid, combo));
  // 4294967296 is 2^32, so cutting the number down to 32 bits would give exactly p's pid and the
  // call would go ahead. The range must be checked before the conversion.
  EXPECT_EQ(text_of(r), fmt::format("Field pid is out of range for u32: {}", 4294967296ull + p.pid));
}

// The edit field is what an editable combo shows: typing is read back
// from it, and a value it already shows is not typed again.
TEST_F(WindowActions, SetValueTypesIntoAnEditableComboOnceAndSelectsItsOptions) {
  const Program p = fixture("Typed combo", {"--editable-combo"});
  const std::string combo = token_typed(p, "ComboBox");
  // The value goes into the JSON without escaping, so pass plain words without quotes or
  // backslashes.
  const auto set = [&](std::string_view value) {
    return call(*set_value, fmt::format(R"({{"pid":{},"element_token":"{}","value":"{}"}})", p.pid, combo, value));
  };
  // regex_match has to cover the whole text, so words added before or after the pattern make the
  // check fail.
  const auto matches = [](const engine::ToolResult& r, const std::string& pattern) {
    return std::regex_match(text_of(r), std::regex(pattern));
  };
  // For this value the text names typing as the whole job, while for Green further down it names
  // another step after the typing. The read-back makes both a confirmed change and not just a sent
  // one.
  auto r = set("Teal");
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_TRUE(matches(r, "\u2705 Set the editable combo box \\[\\d+\\] to 'Teal' \\(typed into its edit field\\); "
                         "read back 'Teal'\\.")) << text_of(r);
  EXPECT_EQ(r.execution->effect, contract::ActionEffect::confirmed) << text_of(r);
  EXPECT_TRUE(says(p, "colour:Teal"));
  // The typed value is the one shown in the edit field, so the second call has to recognise it
  // there and send nothing.
  r = set("Teal");
  EXPECT_TRUE(matches(r, "\u2705 The editable combo box \\[\\d+\\] already reads 'Teal'; nothing was sent\\."))
      << text_of(r);

  r = set("Green");
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_TRUE(matches(r, "\u2705 Set the editable combo box \\[\\d+\\] to 'Green' \\(typed into its edit field, then "
                         ".*\\); read back 'Green'\\.")) << text_of(r);
  EXPECT_TRUE(says(p, "colour:Green"));
  // The same holds for a value that is one of the options: after it has been set, a second request
  // finds it in place.
  r = set("Green");
  EXPECT_TRUE(matches(r, "\u2705 The editable combo box \\[\\d+\\] already reads 'Green'; nothing was sent\\."))
      << text_of(r);
}

TEST_F(WindowActions, DebugWindowInfoReportsTheProcessItsWindowsAndTheFocus) {
  const Program p = fixture("Debugged", {"--form", "--focus", "entry"});
  activate(p.window);
  // The toolkit marks its focus once it has handled the activation.
  engine::ToolResult r;
  // The last result of the loop is the one the rest of the test reads, so it must hold a focused
  // element. Until the toolkit has set its focus, that member is not an object and the call is
  // repeated every 100 ms.
  EXPECT_TRUE(velmoran::time::poll_until(
      [&] {
        r = call(*debug, fmt::format(R"({{"pid":{}}})", p.pid));
        return !r.error() && r.structured->at("focused_element").is_object();
      },
      10s, 100ms));
  ASSERT_FALSE(r.error()) << text_of(r);
  const auto& s = r.structured->as_object();
  // The fixture is run by the Python interpreter, so the process's executable is that and not the
  // script. On a machine with another interpreter path, this line and the next have to change.
  EXPECT_EQ(s.at("exe_path"), "/usr/bin/python3.11");
  EXPECT_EQ(s.at("exe_basename"), "python3.11");
  EXPECT_EQ(s.at("xaml_routing_recommended"), false);
  const auto& windows = s.at("windows").as_array();
  // Stops the test when the count is wrong, because the lines below read windows[0].
  ASSERT_EQ(windows.size(), 1u) << text_of(r);
  // WM_CLASS holds two strings, the instance and then the class. The comparison with the end of
  // the line checks that the tool reports the second one.
  const std::string wm_class = run({"xprop", "-id", std::to_string(p.window), "WM_CLASS"});
  EXPECT_TRUE(wm_class.ends_with(fmt::format(", \"{}\"", windows[0].at("class_name").as_string().c_str()))) << wm_class;
  EXPECT_EQ(windows[0].at("hwnd"), p.window);
  EXPECT_EQ(windows[0].at("title"), "Debugged");
  ASSERT_TRUE(s.at("focused_element").is_object()) << text_of(r);
  const auto& focus = s.at("focused_element");
  EXPECT_EQ(focus.at("name"), "Name");
  EXPECT_EQ(focus.at("control_type_id"), 50004);
  // An entry also answers "activate", which the port maps to Invoke.
  EXPECT_EQ(boost::json::serialize(focus.at("supported_patterns")), R"(["Value","Invoke","Text"])");
  EXPECT_EQ(focus.at("value_pattern_is_read_only"), false);
  // The text is the report itself as indented JSON, here checked by its opening lines.
  EXPECT_TRUE(text_of(r).starts_with("{\n  \"daemon_pid\": ")) << text_of(r);

  // A pid whose process has gone still gives a report and not an error: the path is null and the
  // window list is empty.
  session().stop(p.pid);
  r = call(*debug, fmt::format(R"({{"pid":{}}})", p.pid));
  EXPECT_TRUE(r.structured->at("exe_path").is_null());
  EXPECT_TRUE(r.structured->at("windows").as_array().empty());
  // The pid must be a JSON integer that is not negative. 1.0 is refused although its value is
  // whole, and a string, a negative number and a missing field get the same text.
  for (const char* bad : {R"({"pid":1.0})", R"({"pid":"x"})", R"({"pid":-5})", "{}"}) {
    EXPECT_EQ(text_of(call(*debug, bad)), "debug_window_info: missing or invalid `pid`") << bad;
  }
}

}  // namespace
}  // namespace quv::tools
