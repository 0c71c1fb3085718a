// Window targets, the element pattern click and zoom against real windows:
// the GTK fixture under Xvfb and openbox, with AT-SPI on a private bus and
// pyatspi as the independent reader.

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/text.hpp"
#include "base/time.hpp"
#include "driver/desktop/element_click.hpp"
#include "driver/desktop/testing/test_programs.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/desktop/tree.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"
#include "driver/snapshots/resolve.hpp"
#include "driver/snapshots/tool_test_support.hpp"
#include "driver/snapshots/window_target.hpp"
#include "driver/snapshots/zoom.hpp"

namespace quv::snapshots {
namespace {

using namespace std::chrono_literals;
using boost::json::value;
using desktop::testing::X11Session;

// The tests share one X session, so each gives its fixture window a title of its own.
X11Session& session() { return X11Session::shared(); }

using Fixture = desktop::testing::TestProgram;

// Member order matters here: `services` is built from `port` and from a loop of `loops`, so both
// have to be declared before it, and they are destroyed after it.
struct RealWindows : ::testing::Test {
  velmoran::async::LoopPool loops{1};
  std::shared_ptr<desktop::x11::X11Desktop> port = desktop::x11::X11Desktop::connect(session().display());
  desktop::DesktopServices services{port, velmoran::time::steady_clock(loops.next())};
  testing::ToolCaller caller;
  std::shared_ptr<SnapshotStore> store = std::make_shared<SnapshotStore>("desktop", nullptr);

  Fixture fixture(const std::string& title, std::vector<std::string> extra = {}) {
    return desktop::testing::start_fixture(session(), title, std::move(extra));
  }
  // Runs a program inside the X session and trims its output, so that results can be compared with
  // plain literals. A failure is recorded and yields an empty string, which then also fails the
  // caller's comparison.
  std::string run(const std::vector<std::string>& argv) {
    auto out = session().run(argv);
    EXPECT_TRUE(out) << (out ? "" : out.error().full());
    return out ? std::string(velmoran::text::trim(*out)) : std::string();
  }
  // What pyatspi reads of the fixture's widget of that role and name.
  std::string independent_state(pid_t pid, std::string_view role, std::string_view name, std::string_view state) {
    // Prints Python's True or False for the state asked about. If no application has that pid
    // nothing is printed, so a comparison with "True" still fails. Role and name are pasted into
    // single-quoted Python strings and so must not contain quotes.
    const std::string script = fmt::format(
        "import pyatspi\n"
        "for app in pyatspi.Registry.getDesktop(0):\n"
        "    if app and app.get_process_id() == {}:\n"
        "        found = pyatspi.findDescendant(app, lambda x: x.getRoleName() == '{}' and x.name == '{}')\n"
        "        print(found.getState().contains(pyatspi.{}))\n",
        pid, role, name, state);
    return run({"/usr/bin/python3", "-c", script});
  }
};

TEST_F(RealWindows, APidOnlyCallReachesItsOneWindowOrIsRefusedWithEveryCandidate) {
  const Fixture f = fixture("Targets", {"--second"});
  // The same function serves the waits in this test and the tool itself, so both see the windows
  // by the same rules of eligibility.
  auto lister = [this](std::uint64_t pid) { return list_eligible_windows(*port, pid); };
  // The program maps its windows in its own time, so the test waits until both are listed before
  // it looks for the second.
  ASSERT_TRUE(velmoran::time::poll_until([&] { return lister(f.pid).size() == 2; }, 30s));
  desktop::WindowId second = 0;
  for (const auto& c : lister(f.pid)) {
    if (c.title == "Targets (second)") second = c.window_id;
  }
  ASSERT_NE(second, 0u);
  run({"xdotool", "windowminimize", std::to_string(second)});
  // The main window in front, the minimised one behind it.
  ASSERT_TRUE(velmoran::time::poll_until(
      [&] {
        auto listed = lister(f.pid);
        if (listed.size() == 2 && listed[0].window_id == f.window && listed[1].window_id == second &&
            !listed[1].is_on_screen) {
          return true;
        }
        // Raising and minimising are carried out by the window manager some time after the
        // request. The raise is therefore repeated on each failed poll until the list shows the
        // expected order.
        port->raise_window(f.window);
        return false;
      },
      30s, 100ms));

  // The inner tool stores the arguments it receives here, so an empty vector proves that a call
  // was refused before it got through.
  auto seen = std::make_shared<std::vector<value>>();
  WindowTargetTool tool(engine::testing::fake("click", engine::testing::echo_body(seen)), lister, store,
                        caller.pool.executor());
  const std::string pid_only = fmt::format(R"({{"pid":{}}})", f.pid);
  // Two windows qualify and the call names neither. Being in front does not make the main window
  // the default.
  auto r = caller.call(tool, pid_only);
  EXPECT_EQ(testing::code_of(r), "ambiguous_window_target");
  const std::string& text = *r.first_text();
  // The separators pin the order as well: the first candidate ends in a semicolon and the last in
  // a full stop, front window first. The minimised window is still offered, marked off-screen.
  EXPECT_NE(text.find(fmt::format("\nwindow_id {} \"Targets\" (top-level); ", f.window)), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("\nwindow_id {} \"Targets (second)\" (top-level, off-screen).", second)),
            std::string::npos)
      << text;
  EXPECT_TRUE(seen->empty());

  // With -i wmctrl takes a window id instead of a title, and -c asks the window to close, so the
  // program keeps running with its second window.
  run({"wmctrl", "-i", "-c", fmt::format("0x{:x}", f.window)});
  ASSERT_TRUE(velmoran::time::poll_until([&] { return lister(f.pid).size() == 1; }, 30s));
  // The same arguments as before now go through, because one window is left. It is filled in
  // although it is still minimised.
  r = caller.call(tool, pid_only);
  ASSERT_EQ(seen->size(), 1u) << *r.first_text();
  EXPECT_EQ(seen->back().at("window_id"), value(second));

  r = caller.call(tool, R"({"pid":-5})");
  // A negative pid is answered with an empty candidate list and is echoed as it was given.
  EXPECT_EQ(boost::json::serialize(*r.structured),
            R"({"candidates":[],"code":"window_target_not_found","effect":"refused","pid":-5})");

  // A token without a pid gets its pid; an evicted one is refused with the current snapshots.
  const auto first = store->record_snapshot(f.pid, second, std::vector<SnapshotRow>(1), std::nullopt, 1.0)->number;
  // The token alone is enough, since the store knows which process the snapshot came from.
  caller.call(tool, R"({"element_token":")" + format_element_token(first, 0) + R"("})");
  EXPECT_EQ(seen->back().at("pid"), value(f.pid));
  // Eight newer snapshots for the same pid push the first one out, and those eight are then the
  // current ones listed in the refusal.
  for (std::uint64_t w = 1; w <= 8; ++w) store->record_snapshot(f.pid, w, {}, std::nullopt, 1.0);
  r = caller.call(tool, R"({"element_token":")" + format_element_token(first, 0) + R"("})");
  EXPECT_EQ(r.refusal_code(), "stale_element_token");
  EXPECT_EQ(r.structured->at("current_snapshots").as_array().size(), 8u);
  EXPECT_NE(r.first_text()->find(fmt::format("current snapshots for pid {}: ", f.pid)), std::string::npos);
}

TEST_F(RealWindows, AnElementClickRunsItsPatternWithoutMovingThePointer) {
  const Fixture f = fixture("Patterns");
  // Generous limits, so that a slow machine does not cut the walk short before the widgets are
  // found.
  desktop::WalkBudget budget{.time_limit = 20s, .timeout_ms = 20000, .max_nodes = 5000};
  const auto tree = desktop::fetch_uia_tree(*port, services.clock(), f.window, std::nullopt, 25, budget);
  // Returns the first element of that name that has an accessible object to act on. The pointer
  // leads into `tree`, which must outlive it. A missing name is recorded as a failure and gives
  // null, which the loop asserts on.
  auto element = [&](std::string_view name) -> const desktop::TreeElement* {
    for (const auto& e : tree.elements) {
      if (e.name == name && e.object) return &e;
    }
    ADD_FAILURE() << "no element " << name;
    return nullptr;
  };
  // Read before the clicks as the reference for the comparison at the end.
  const std::string pointer = run({"xdotool", "getmouselocation"});
  // Each widget, the number of the attempt expected for it, and what the fixture reports once the
  // action has taken effect. The numbers are the enumerators' values, so renumbering them would
  // fail here.
  const std::tuple<std::string_view, int, std::string_view> cases[] = {
      {"OK", 7, "button:OK"}, {"Remember", 8, "check:True"}, {"Tab 2", 9, "tab:2"}};
  for (const auto& [name, code, effect] : cases) {
    const auto* e = element(name);
    ASSERT_TRUE(e);
    const desktop::ElementClickRequest request{e->object, f.window, 1, desktop::Point{e->center_x, e->center_y}, true,
                                               false, false};
    const auto outcome = desktop::click_element_by_uia_pattern(services, request, nullptr);
    ASSERT_EQ(outcome.kind, desktop::ElementClickOutcome::Kind::performed) << name;
    // A single attempt means that the first pattern tried did the job, with no fallback before or
    // after it.
    ASSERT_EQ(outcome.attempts.size(), 1u) << name;
    EXPECT_EQ(static_cast<int>(outcome.attempts.front()), code) << name;
    // The program handles the action in its own event loop, so its report can arrive after the
    // click has returned.
    EXPECT_TRUE(velmoran::time::poll_until([&] { return f.said(effect); }, 10s)) << effect;
  }
  EXPECT_EQ(run({"xdotool", "getmouselocation"}), pointer);
  // The outcome is read again through a separate AT-SPI client, so the test does not depend on the
  // driver's own view of the widgets.
  EXPECT_EQ(independent_state(f.pid, "check box", "Remember", "STATE_CHECKED"), "True");
  EXPECT_EQ(independent_state(f.pid, "page tab", "Tab 2", "STATE_SELECTED"), "True");
}

TEST_F(RealWindows, ZoomCapturesTheRegionAtNativeResolutionAndKeepsItsContext) {
  const Fixture f = fixture("Zoom");
  const std::optional<std::string> session_label = "zoom";
  ZoomTool tool(
      store, [this](const desktop::ZoomCaptureRequest& request) { return desktop::capture_zoom_region(*port, request); },
      caller.pool.executor());
  // The zoom has to have a snapshot of this window to attach its context to, recorded under the
  // same session label as the call.
  store->record_snapshot(f.pid, f.window, std::vector<SnapshotRow>(1), session_label, 2.0);
  caller.session.id = session_label;
  auto zoom = [&](int x2) {
    return caller.call(tool, fmt::format(R"({{"pid":{},"window_id":{},"x1":10,"y1":10,"x2":{},"y2":60}})",
                                         f.pid, f.window, x2));
  };
  // The region starts at x = 10, so 511 makes it 501 pixels wide and is refused, while 510 makes
  // it 500 and is accepted below.
  EXPECT_TRUE(zoom(511).first_text()->starts_with("Zoom region too wide: 501 px"));
  auto r = zoom(510);
  ASSERT_FALSE(r.error()) << *r.first_text();
  const auto jpeg = velmoran::text::base64_decode(r.content.at(0).other.at("data").as_string());
  ASSERT_TRUE(jpeg);
  const auto path = session().folder() / "zoomed.jpg";
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before identify reads it.
  std::ofstream(path, std::ios::binary) << *jpeg;
  // ImageMagick reads the size out of the JPEG itself, which must match the width and height that
  // the result claims.
  EXPECT_EQ(run({"identify", "-format", "%m %w %h", path.string()}),
            fmt::format("JPEG {} {}", r.structured->at("width").to_number<std::int64_t>(),
                        r.structured->at("height").to_number<std::int64_t>()));
  EXPECT_TRUE(std::holds_alternative<ZoomContext>(find_zoom_context(*store, f.pid, f.window, session_label)));
  // A newer read of the window replaces the snapshot that carried the zoom. Coordinates from the
  // old zoomed image must then be refused instead of being mapped against the new frame.
  store->record_snapshot(f.pid, f.window, std::vector<SnapshotRow>(1), session_label, 2.0);
  auto missing = find_zoom_context(*store, f.pid, f.window, session_label);
  ASSERT_TRUE(std::holds_alternative<engine::ToolResult>(missing));
  EXPECT_EQ(std::get<engine::ToolResult>(missing).refusal_code(), "zoom_context_missing");
}

}  // namespace
}  // namespace quv::snapshots
