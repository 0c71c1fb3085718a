// The click family against real windows: zenity and the GTK fixture under
// Xvfb and openbox, AT-SPI on a private bus, xdotool as the observer of the
// active window.

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "driver/desktop/capture.hpp"
#include "driver/desktop/windows.hpp"
#include "driver/input/desktop_test_support.hpp"

namespace quv::input {
namespace {

using namespace live;
using RealClicks = RealDesktop;

// Four witnesses outside the tool show that the click landed without disturbing the user: the
// dialog's exit status, the active window, the pointer position and the log of raw button events.
// The tool's own answer alone would not prove any of them.
TEST_F(RealClicks, ABackgroundElementClickActsWithoutTheFrontOrThePointer) {
  const App front = fixture("Front");
  // The shell reports zenity's pid and, once it ends, its exit status.
  App zenity;
  zenity.output = session().folder() / "question.out";
  // The launched process is the shell, not the dialog, so the dialog's pid has to come from the
  // output. Running zenity with & lets the shell print that pid while the dialog is still open;
  // wait then yields the status for the exit line.
  ASSERT_TRUE(session().launch({"/bin/sh", "-c",
                                "zenity --question --title=Question --text=Proceed & echo pid:$!; wait $!; echo exit:$?"},
                               {}, zenity.output));
  // Waiting for the newline means the whole pid line is there. A half-written line could otherwise
  // parse as a shorter, wrong pid.
  ASSERT_TRUE(velmoran::time::poll_until([&] { return desktop::testing::file_text(zenity.output).find('\n') != std::string::npos; }, 10s));
  // The first four characters are the "pid:" prefix, and stoi stops at the newline, so "pid:4321"
  // gives 4321.
  zenity.pid = std::stoi(desktop::testing::file_text(zenity.output).substr(4));
  zenity.window = session().wait_for_window(zenity.pid, "Question").value_or(0);
  ASSERT_NE(zenity.window, 0u);
  const std::string token = token_of(zenity, "Yes");
  // The token is taken first and the other window is brought forward afterwards, so the dialog is
  // in the background when it is clicked.
  activate(front.window);
  // xdotool prints a line such as "x:10 y:20 screen:0 window:77". Cutting at " screen" keeps "x:10
  // y:20", so the comparison depends on the position alone and not on the window under the
  // pointer.
  const auto pointer = [&] {
    const std::string at = run({"xdotool", "getmouselocation"});
    return at.substr(0, at.find(" screen"));
  };
  const std::string before = pointer();
  // Every raw button event on the display, from before the click.
  const auto events = session().folder() / "raw-events.out";
  auto observer = session().launch({"xinput", "test-xi2", "--root"}, {}, events);
  ASSERT_TRUE(observer);
  // The click must wait until the observer has written something. If it were not listening yet, a
  // button press could go unrecorded and the absence check at the end would pass without proving
  // anything.
  ASSERT_TRUE(velmoran::time::poll_until([&] { return std::filesystem::file_size(events) > 0; }, 10s));
  auto tool = make_click_tool(services());
  auto r = caller.call(*tool, fmt::format(R"({{"pid":{},"element_token":"{}"}})", zenity.pid, token));
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_EQ(r.structured->at("path"), "ax");
  ASSERT_TRUE(r.delivery);
  EXPECT_EQ(r.delivery->actuator, "linux_at_spi_action");
  // zenity ends with status 0 when its affirmative button is chosen, so this line in the output
  // shows that Yes was really activated. Closing the dialog takes time, hence the poll.
  EXPECT_TRUE(velmoran::time::poll_until([&] { return zenity.said("exit:0"); }, 20s));
  EXPECT_EQ(active(), front.window);
  EXPECT_EQ(pointer(), before);
  session().stop(*observer);
  EXPECT_EQ(desktop::testing::file_text(events).find("RawButtonPress"), std::string::npos);
}

// The snapshot saw OK and the entry enabled; the first click disables both.
// Each later action on the same tokens asks the state again on its own route.
TEST_F(RealClicks, AnElementDisabledSinceItsSnapshotIsRefusedOnEveryRoute) {
  const App a = fixture("Lock", {"--form", "--lock-on-click"});
  auto click = make_click_tool(services());
  const std::string ok = token_of(a, "OK");
  auto r = caller.call(*click, fmt::format(R"({{"pid":{},"element_token":"{}"}})", a.pid, ok));
  ASSERT_FALSE(r.error()) << text_of(r);
  // The application disables its widgets in its own time after the click returns. Without this
  // wait the calls below could still find OK enabled.
  ASSERT_TRUE(velmoran::time::poll_until([&] { return a.said("locked"); }, 10s));
  // The disabled element is told before the call's other faults.
  for (const std::string extra : {"", R"(,"button":"right")", R"(,"count":2)", R"(,"button":"Left")",
                                  R"(,"modifier":["ctrl"])", R"(,"capture_id":"c1")"}) {
    // Each extra is pasted before the closing brace, so it carries its own leading comma: the
    // count case ends in "count":2}. The empty extra is the plain click that succeeded a moment
    // ago.
    r = caller.call(*click, fmt::format(R"({{"pid":{},"element_token":"{}"{}}})", a.pid, ok, extra));
    EXPECT_EQ(snapshots::testing::code_of(r), "element_disabled") << extra << ": " << text_of(r);
  }

  // The first fixture is already locked, so a fresh one is needed to get a token for the entry
  // while it is still enabled. This time the lock comes from a real pointer click, and the refusal
  // is checked on the typing tool.
  const App b = fixture("Lock2", {"--form", "--lock-on-click"});
  const std::string name = token_of(b, "Name");
  const auto [wx, wy] = centre_of(b, "ok");
  const auto rect = *port->window_rect(b.window);
  // centre_of gives a point inside the window while xdotool wants screen coordinates, so the
  // window's origin is added: an origin of 100 and an offset of 40 give 140.
  run({"xdotool", "mousemove", std::to_string(rect.left + wx), std::to_string(rect.top + wy), "click", "1"});
  ASSERT_TRUE(velmoran::time::poll_until([&] { return b.said("locked"); }, 10s));
  auto type = make_type_text_tool(services());
  r = caller.call(*type, fmt::format(R"({{"pid":{},"element_token":"{}","text":"x"}})", b.pid, name));
  EXPECT_EQ(snapshots::testing::code_of(r), "element_disabled") << text_of(r);
  EXPECT_FALSE(b.said("entry:x"));
}

// The read's answers are kept with the token, but the element itself is
// asked: a token whose application ended since the snapshot is no click.
TEST_F(RealClicks, AnElementWhoseApplicationEndedSinceItsSnapshotIsNotClicked) {
  const App a = fixture("Ended");
  const std::string ok = token_of(a, "OK");
  session().stop(a.pid);
  // Stopping the process and losing its window are separate events. Polling until the window no
  // longer reports a pid makes sure the application is gone before its old token is used.
  ASSERT_TRUE(velmoran::time::poll_until([&] { return !port->window_pid(a.window); }, 10s));
  auto tool = make_click_tool(services());
  const auto r = caller.call(*tool, fmt::format(R"({{"pid":{},"element_token":"{}"}})", a.pid, ok));
  ASSERT_TRUE(r.error()) << text_of(r);
  // The structured part is checked before the next line dereferences it, so a missing one ends the
  // test with the tool's text instead of a crash.
  ASSERT_TRUE(r.structured) << text_of(r);
  EXPECT_EQ(r.structured->at("effect"), "refused") << text_of(r);
  EXPECT_FALSE(a.said("button:OK"));
}

TEST_F(RealClicks, DesktopPointsNeedTheDesktopScopeAndThenGetRealInput) {
  const App a = fixture("Desk");
  auto tool = make_click_tool(services());
  const auto [wx, wy] = centre_of(a, "ok");
  const auto rect = *port->window_rect(a.window);
  const int sx = rect.left + wx, sy = rect.top + wy;
  // This call names neither a pid nor a window, so the point can only be a desktop one. The same
  // point is sent again with the scope added, which shows that the scope alone decides between
  // refusal and a click.
  auto r = caller.call(*tool, fmt::format(R"({{"x":{},"y":{}}})", sx, sy));
  EXPECT_EQ(snapshots::testing::code_of(r), "desktop_coordinate_scope_required");
  r = caller.call(*tool, fmt::format(R"({{"x":{},"y":{},"scope":"desktop"}})", sx, sy));
  ASSERT_FALSE(r.error()) << text_of(r);
  // The call gave no window, yet the answer names the one that was hit, in hexadecimal: id 4194307
  // reads 0x400003.
  EXPECT_EQ(text_of(r), fmt::format("\u2705 Sent click via XTest at screen ({},{}) on window 0x{:x} (desktop scope).",
                                    sx, sy, a.window));
  EXPECT_TRUE(velmoran::time::poll_until([&] { return a.said("button:OK"); }, 10s));
}

TEST_F(RealClicks, APixelClickThatNeedsTheFrontIsRefusedUntilAskedForAndThenGivesItBack) {
  const App other = fixture("Other");
  const App a = fixture("Pixels");
  activate(other.window);
  auto tool = make_click_tool(services());
  const auto [cx, cy] = centre_of(a, "context");
  caller.options.native_window_pixels = true;  // the caller gives the window's own pixels
  // With no delivery_mode the call may not raise the window. The refusal must name foreground as
  // the way on, and the checks after it show that no menu opened and the front stayed put.
  auto r = caller.call(*tool, fmt::format(R"({{"pid":{},"window_id":{},"x":{},"y":{},"button":"right"}})",
                                          a.pid, a.window, cx, cy));
  ASSERT_TRUE(r.error());
  const auto& refusal = r.structured->as_object();
  EXPECT_EQ(refusal.at("event_kind"), "mouse_click");
  EXPECT_EQ(refusal.at("effect"), "refused");
  EXPECT_EQ(refusal.at("code"), "background_unavailable");
  EXPECT_EQ(refusal.at("escalation").at("recommended"), "foreground");
  EXPECT_FALSE(refusal.at("target_class").as_string().empty());
  EXPECT_FALSE(a.said("POPUP"));
  EXPECT_EQ(active(), other.window);

  r = caller.call(*tool, fmt::format(R"({{"pid":{},"window_id":{},"x":{},"y":{},"button":"right",)"
                                     R"("delivery_mode":"foreground"}})",
                                     a.pid, a.window, cx, cy));
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_EQ(r.structured->at("path"), "pixel");
  EXPECT_TRUE(velmoran::time::poll_until([&] { return a.said("POPUP"); }, 10s));
  // The popup is closed from outside the tool, and only then is the earlier window awaited as the
  // active one.
  run({"xdotool", "key", "Escape"});
  EXPECT_TRUE(velmoran::time::poll_until([&] { return active() == other.window; }, 10s));
}

TEST_F(RealClicks, ACaptureBindsOneClickToTheWindowItShowed) {
  // Both windows belong to one process, so a mismatch between them can be found only by window id,
  // not by pid.
  const App a = fixture("Captured", {"--second"});
  desktop::WindowId second = 0;
  // The lambda stores the id as a side effect while it polls; zero means the second window has not
  // been listed yet.
  ASSERT_TRUE(velmoran::time::poll_until(
      [&] {
        for (const auto& w : desktop::list_windows_of_process(*port, a.pid)) {
          if (w.title == "Captured (second)") second = w.window;
        }
        return second != 0;
      },
      30s));
  // Each call takes a new screenshot of the first window, registers it with the window's present
  // size and returns a new id. Both size pairs are the same, so no scaling lies between them. A
  // failed registration is reported and yields an empty id.
  auto capture = [&] {
    auto shot = desktop::capture_window_screenshot(*port, a.window);
    EXPECT_TRUE(shot) << (shot ? "" : shot.error().full());
    const auto rect = *port->window_rect(a.window);
    snapshots::RegisterCapture c{snapshots::CaptureTarget::window(a.pid, a.window), shot->png,
                                 static_cast<std::uint32_t>(rect.right - rect.left),
                                 static_cast<std::uint32_t>(rect.bottom - rect.top),
                                 static_cast<std::uint32_t>(rect.right - rect.left),
                                 static_cast<std::uint32_t>(rect.bottom - rect.top)};
    auto id = captures->register_capture("cap", std::move(c));
    EXPECT_TRUE(id);
    return id.value_or("");
  };
  // This must equal the session name used when registering, since the click looks the capture up
  // on behalf of its caller's session.
  caller.session.id = "cap";
  auto tool = make_click_tool(services());
  const auto [ox, oy] = centre_of(a, "ok");
  auto click = [&](const std::string& id, desktop::WindowId window) {
    return caller.call(*tool, fmt::format(R"({{"pid":{},"window_id":{},"x":{},"y":{},"capture_id":"{}"}})", a.pid,
                                          window, ox, oy, id));
  };
  const std::string id = capture();
  auto r = click(id, a.window);
  ASSERT_FALSE(r.error()) << text_of(r);
  // The point was given in pixels, but it fell on the OK button, and the click was carried out
  // through the accessibility path.
  EXPECT_EQ(r.structured->at("path"), "ax");
  EXPECT_TRUE(velmoran::time::poll_until([&] { return a.said("button:OK"); }, 10s));
  // The successful click used the capture up, so the same id is now unknown even though window and
  // point are unchanged.
  EXPECT_EQ(snapshots::testing::code_of(click(id, a.window)), "capture_not_found");

  // A fresh capture is taken here so that the refusal comes from naming the other window and not
  // from a spent id.
  EXPECT_EQ(snapshots::testing::code_of(click(capture(), second)), "capture_target_mismatch");

  const std::string before = capture();
  run({"xdotool", "windowsize", std::to_string(a.window), "600", "460"});
  // The resize happens asynchronously. A width of 600 was asked for and anything above 560 counts,
  // so the window need not reach the exact figure before the old capture is tried.
  ASSERT_TRUE(velmoran::time::poll_until([&] { return port->window_rect(a.window)->right - port->window_rect(a.window)->left > 560; }, 10s));
  EXPECT_EQ(snapshots::testing::code_of(click(before, a.window)), "capture_frame_mismatch");
}

TEST_F(RealClicks, RightAndDoubleClicksOpenTheMenuAndActivateTheRow) {
  const App other = fixture("Bystander");
  const App a = fixture("Gestures");
  activate(other.window);
  const auto [cx, cy] = centre_of(a, "context");
  const auto [rx, ry] = centre_of(a, "row");
  auto right = make_right_click_tool(services());
  auto twice = make_double_click_tool(services());
  caller.options.native_window_pixels = true;  // the caller gives the window's own pixels
  // The mode is a raw piece of JSON with its own leading comma, or empty to leave the delivery
  // mode at its default.
  auto pixel = [&](const engine::DriverTool& tool, int x, int y, std::string_view mode) {
    return caller.call(tool, fmt::format(R"({{"pid":{},"window_id":{},"x":{},"y":{}{}}})",
                                         a.pid, a.window, x, y, mode));
  };
  auto r = pixel(*right, cx, cy, "");
  EXPECT_EQ(snapshots::testing::code_of(r), "background_unavailable") << text_of(r);
  r = pixel(*right, cx, cy, R"(,"delivery_mode":"foreground")");
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_TRUE(text_of(r).starts_with("\u2705 Sent right-click via XTest to pid ")) << text_of(r);
  EXPECT_TRUE(velmoran::time::poll_until([&] { return a.said("POPUP"); }, 10s));
  // The menu left open by the right click is dismissed before the double click is sent to the row.
  run({"xdotool", "key", "Escape"});
  // The capital F is deliberate input: the mode is accepted whatever the case of its first letter.
  r = pixel(*twice, rx, ry, R"(,"delivery_mode":"Foreground")");
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_TRUE(velmoran::time::poll_until([&] { return a.said("ACTIVATED"); }, 10s));
  EXPECT_TRUE(velmoran::time::poll_until([&] { return active() == other.window; }, 10s));
}

TEST_F(RealClicks, ABackgroundDoubleClickOnChromiumIsDeliveredInFrontAndTheFrontGoesBack) {
  const App other = fixture("Watcher");
  // The body fills the viewport, so a double click in the middle of the window reaches its
  // handler. The handler changes the document title, which the test can read from outside as the
  // window title.
  App page = launch("Target", session().chromium_command(
                                  "data:text/html,<title>Target</title><body style='height:100vh' "
                                  "ondblclick=\"document.title='Hit'\"></body>"));
  const auto rect = *port->window_rect(page.window);
  auto twice = make_double_click_tool(services());
  caller.options.native_window_pixels = true;  // the caller gives the window's own pixels
  auto double_click = [&] {
    // Subtracting the edges gives a point relative to the window: an 800 by 600 window is clicked
    // at 400,300 wherever it stands on the screen.
    return caller.call(*twice, fmt::format(R"({{"pid":{},"window_id":{},"x":{},"y":{}}})", page.pid, page.window,
                                           (rect.right - rect.left) / 2, (rect.bottom - rect.top) / 2));
  };
  // Kept above, the watcher covers the point however the page is raised:
  // the click is refused, never sent to the watcher.
  const std::string watcher = fmt::format("0x{:x}", other.window);
  run({"wmctrl", "-i", "-r", watcher, "-b", "add,above"});
  activate(other.window);
  auto r = double_click();
  EXPECT_TRUE(text_of(r).starts_with("foreground_unavailable: the click point (")) << text_of(r);
  EXPECT_NE(text_of(r).find("is covered by"), std::string::npos) << text_of(r);
  EXPECT_TRUE(velmoran::time::poll_until([&] { return active() == other.window; }, 10s));
  // The cover has to be lifted before the second attempt, or the same point would be refused
  // again. Activating the watcher once more puts the page back behind it.
  run({"wmctrl", "-i", "-r", watcher, "-b", "remove,above"});
  activate(other.window);
  r = double_click();
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_TRUE(text_of(r).ends_with("(Chromium target).")) << text_of(r);
  // Only the start of the title is compared, because the browser may add its own name after the
  // page's title.
  EXPECT_TRUE(velmoran::time::poll_until([&] { return port->window_title(page.window).value_or("").starts_with("Hit"); }, 30s));
  EXPECT_TRUE(velmoran::time::poll_until([&] { return active() == other.window; }, 10s));
}

// The read found the page's window a Chromium one, so a single click on
// its element takes Chromium's posted route, never the accessibility
// action; X11 clients drop posted input, so that route refuses and sends
// nothing.
TEST_F(RealClicks, AChromiumElementsClickTakesThePostedRouteTheReadChose) {
  App page = launch("Buttons", session().chromium_command(
                                   "data:text/html,<title>Buttons</title><button "
                                   "onclick=\"document.title='Pressed'\">Go</button>"));
  const std::string go = token_of(page, "Go");
  ASSERT_FALSE(go.empty());
  auto tool = make_click_tool(services());
  const auto r = caller.call(*tool, fmt::format(R"({{"pid":{},"element_token":"{}"}})", page.pid, go));
  EXPECT_TRUE(r.error());
  EXPECT_TRUE(text_of(r).starts_with("background_unavailable: ")) << text_of(r);
  EXPECT_NE(text_of(r).find("nothing was sent"), std::string::npos) << text_of(r);
  EXPECT_EQ(port->window_title(page.window).value_or("").find("Pressed"), std::string::npos);
}

TEST_F(RealClicks, TheGuardAndThePidRangeKeepTheDriverOffOtherWindowsAndItself) {
  const App a = fixture("Guarded");
  const App b = fixture("Neighbour");
  auto tool = guarded_input_tool(make_click_tool(services()), services());
  // The pid is one fixture's and the window the other's. The guard around the tool must notice
  // this and report the window's real owner.
  auto r = caller.call(*tool, fmt::format(R"({{"pid":{},"window_id":{},"x":5,"y":5}})", a.pid, b.window));
  EXPECT_EQ(r.structured->at("code"), "window_target_mismatch");
  EXPECT_EQ(r.structured->at("owner_pid"), b.pid);
  // The value is 2^32 plus this process's own pid: for pid 1234 it is 4294968530. Cut down to 32
  // bits it would become 1234 again and point at the test process itself, so it must be rejected
  // rather than truncated.
  const std::uint64_t wrapped = (std::uint64_t{1} << 32) + static_cast<std::uint64_t>(getpid());
  std::vector<std::unique_ptr<engine::DriverTool>> tools;
  tools.push_back(make_click_tool(services()));
  tools.push_back(make_right_click_tool(services()));
  tools.push_back(make_double_click_tool(services()));
  // These tools are called without the guard, so the range check has to hold in each of them by
  // itself.
  for (const auto& t : tools) {
    r = caller.call(*t, fmt::format(R"({{"pid":{},"x":5,"y":5}})", wrapped));
    EXPECT_EQ(text_of(r), fmt::format("Field pid is out of range for u32: {}", wrapped));
  }
}

}  // namespace
}  // namespace quv::input
