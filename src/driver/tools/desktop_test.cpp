// The window tools against real windows: the GTK fixture, the widget
// factory, xterm and Chromium under Xvfb and openbox, with AT-SPI on a
// private bus; wmctrl, xprop, xwininfo, pyatspi and identify as the
// independent readers.

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/text.hpp"
#include "base/time.hpp"
#include "driver/contract/windows.hpp"
#include "driver/desktop/processes.hpp"
#include "driver/desktop/testing/test_programs.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/desktop/windows.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"
#include "driver/snapshots/tool_test_support.hpp"
#include "driver/tools/get_window_state.hpp"
#include "driver/tools/list_windows.hpp"

namespace quv::tools {
namespace {

using namespace std::chrono_literals;
using boost::json::value;
using desktop::testing::X11Session;

X11Session& session() { return X11Session::shared(); }


std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::stringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

using Program = desktop::testing::TestProgram;

struct WindowTools : ::testing::Test {
  velmoran::async::LoopPool loops{1};
  std::shared_ptr<desktop::x11::X11Desktop> port = desktop::x11::X11Desktop::connect(session().display());
  snapshots::testing::ToolCaller caller;
  std::shared_ptr<snapshots::SnapshotStore> store = std::make_shared<snapshots::SnapshotStore>("tools", nullptr);
  std::shared_ptr<snapshots::RetainedCaptureRegistry> captures = *snapshots::RetainedCaptureRegistry::create();
  DiscoveryParts discovery{[this] { return std::shared_ptr<desktop::DesktopPort>(port); }, caller.pool.executor()};
  ListWindowsTool list_windows{discovery};
  AccessibilityTreeTool discovery_read{discovery};
  GetWindowStateTool window_state{WindowStateParts{
      [this] { return std::shared_ptr<desktop::DesktopPort>(port); }, velmoran::time::steady_clock(loops.next()),
      caller.pool.executor(), store, captures,
      std::make_shared<engine::CaptureSettingsCell>(engine::CaptureSettings{"ax", 0}), &desktop::process_name}};

  Program launch(const std::vector<std::string>& argv, const std::string& name, const std::string& title = "") {
    return desktop::testing::start_program(session(), argv, name, title);
  }
  Program fixture(const std::string& title, std::vector<std::string> extra = {}) {
    return desktop::testing::start_fixture(session(), title, std::move(extra));
  }
  std::string run(const std::vector<std::string>& argv) {
    auto out = session().run(argv);
    EXPECT_TRUE(out) << (out ? "" : out.error().full());
    return out ? std::string(velmoran::text::trim(*out)) : std::string();
  }
  engine::ToolResult read(const Program& p, std::string_view extra = "") {
    // The engine names the call's session in every call it passes on.
    caller.session.id = "agent";
    return caller.call(window_state, fmt::format(R"({{"pid":{},"window_id":{}{}}})", p.pid, p.window, extra));
  }
  // The window's visible frame by xwininfo and _NET_FRAME_EXTENTS.
  desktop::ScreenRect visible_frame(desktop::WindowId window) {
    const std::string info = run({"xwininfo", "-id", std::to_string(window)});
    std::smatch m;
    int x = 0, y = 0, w = 0, h = 0;
    if (std::regex_search(info, m, std::regex("Absolute upper-left X: +(-?\\d+)"))) x = std::stoi(m[1]);
    if (std::regex_search(info, m, std::regex("Absolute upper-left Y: +(-?\\d+)"))) y = std::stoi(m[1]);
    if (std::regex_search(info, m, std::regex("Width: +(\\d+)"))) w = std::stoi(m[1]);
    if (std::regex_search(info, m, std::regex("Height: +(\\d+)"))) h = std::stoi(m[1]);
    const std::string extents = run({"xprop", "-id", std::to_string(window), "_NET_FRAME_EXTENTS"});
    int l = 0, r = 0, t = 0, b = 0;
    if (std::regex_search(extents, m, std::regex("= (\\d+), (\\d+), (\\d+), (\\d+)"))) {
      l = std::stoi(m[1]);
      r = std::stoi(m[2]);
      t = std::stoi(m[3]);
      b = std::stoi(m[4]);
    }
    return {x - l, y - t, w + l + r, h + t + b};
  }
  // pyatspi's extents of the fixture's widget of that role and name: "x y w h".
  std::string extents_of(pid_t pid, std::string_view role, std::string_view name) {
    const std::string script = fmt::format(
        "import pyatspi\n"
        "for app in pyatspi.Registry.getDesktop(0):\n"
        "    if app and app.get_process_id() == {}:\n"
        "        found = pyatspi.findDescendant(app, lambda x: x.getRoleName() == '{}' and x.name == '{}')\n"
        "        e = found.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)\n"
        "        print(e.x, e.y, e.width, e.height)\n",
        pid, role, name);
    return run({"/usr/bin/python3", "-c", script});
  }
};

const value* element_named(const value& structured, std::string_view label) {
  for (const auto& e : structured.at("elements").as_array()) {
    const auto* l = e.as_object().if_contains("label");
    if (l && l->is_string() && l->get_string() == label) return &e;
  }
  return nullptr;
}

TEST_F(WindowTools, ListWindowsAgreesWithTheWindowManager) {
  const Program p = fixture("Listing", {"--second"});
  desktop::WindowId second = 0;
  ASSERT_TRUE(velmoran::time::poll_until(
      [&] {
        for (const auto& w : desktop::list_windows_of_process(*port, p.pid)) {
          if (w.title == "Listing (second)") second = w.window;
        }
        return second != 0;
      },
      30s));
  run({"xdotool", "windowminimize", std::to_string(second)});
  // The main window in front, the minimised one behind it.
  ASSERT_TRUE(velmoran::time::poll_until(
      [&] {
        const auto listed = desktop::list_windows_of_process(*port, p.pid);
        if (listed.size() == 2 && listed[0].window == p.window && listed[1].is_minimized) return true;
        port->raise_window(p.window);
        return false;
      },
      30s, 100ms));

  auto r = caller.call(list_windows, fmt::format(R"({{"pid":{}}})", p.pid));
  ASSERT_FALSE(r.error());
  EXPECT_FALSE(contract::validate_list_windows_output(*r.structured)) << boost::json::serialize(*r.structured);
  const auto& windows = r.structured->at("windows").as_array();
  ASSERT_EQ(windows.size(), 2u) << *r.first_text();
  // wmctrl: every managed client of the process, with its pid and title.
  const std::string listed = run({"wmctrl", "-lpG"});
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const auto& w = windows[i].as_object();
    const auto id = w.at("window_id").to_number<std::uint64_t>();
    EXPECT_NE(listed.find(fmt::format("0x{:08x}  0 {} ", id, p.pid)), std::string::npos) << listed;
    EXPECT_EQ(w.at("z_index"), windows.size() - 1 - i);
    EXPECT_EQ(w.at("app_name"), "python3.11");
    if (w.at("minimized").as_bool()) continue;  // an unmapped window has no place on screen to compare
    const auto frame = visible_frame(id);
    EXPECT_EQ(boost::json::serialize(w.at("bounds")),
              fmt::format(R"({{"x":{},"y":{},"width":{},"height":{}}})", frame.x, frame.y, frame.width, frame.height));
  }
  EXPECT_EQ(windows[1].at("window_id"), second);
  EXPECT_EQ(windows[1].at("minimized"), true);
  const auto text = lines_of(*r.first_text());
  ASSERT_EQ(text.size(), 3u);
  EXPECT_EQ(text[0], "\xE2\x9C\x85 Found 2 window(s) across 1 app(s); 1 on-screen.");
  EXPECT_EQ(text[2], fmt::format("- python3.11 (pid {}) \"Listing (second)\" [window_id: {}] [off-screen]", p.pid, second));

  r = caller.call(list_windows, fmt::format(R"({{"pid":{},"app":"PYTHON","on_screen_only":true}})", p.pid));
  EXPECT_EQ(r.structured->at("windows").as_array().size(), 1u);
  r = caller.call(list_windows, R"({"pid":1})");
  EXPECT_NE(r.first_text()->find("\xE2\x9A\xA0\xEF\xB8\x8F No windows found for pid 1. The pid may be wrong or the app "
                                 "may not have created a window yet. The current frontmost app appears to be "),
            std::string::npos)
      << *r.first_text();

  const auto lists_main_window = [&](const engine::ToolResult& listed) {
    for (const auto& w : listed.structured->at("windows").as_array()) {
      if (w.at("window_id") == p.window) return true;
    }
    return false;
  };
  // A pid that is no process id counts as absent, and a blank app filter as
  // none: every window is listed and no pid is reported missing.
  for (const char* arguments : {R"({"pid":-1})", R"({"pid":"7"})", R"({"app":" \t "})"}) {
    r = caller.call(list_windows, arguments);
    EXPECT_TRUE(lists_main_window(r)) << arguments;
    EXPECT_EQ(r.first_text()->find("No windows found"), std::string::npos) << arguments;
  }
  // The driver's own windows stay out even when its pid is asked for.
  DiscoveryParts as_driver = discovery;
  as_driver.own_pid = p.pid;
  ListWindowsTool driver_listing{as_driver};
  r = caller.call(driver_listing, fmt::format(R"({{"pid":{}}})", p.pid));
  EXPECT_TRUE(r.structured->at("windows").as_array().empty());
  EXPECT_NE(r.first_text()->find(fmt::format("No windows found for pid {}.", p.pid)), std::string::npos)
      << *r.first_text();

  // The discovery read: processes, and the on-screen windows only.
  r = caller.call(discovery_read, "{}");
  const std::string& all = *r.first_text();
  EXPECT_TRUE(std::regex_search(all, std::regex("^\\d+ running process\\(es\\), \\d+ visible window\\(s\\)\n")));
  EXPECT_NE(all.find(fmt::format("\n- python3.11 (pid {})\n", p.pid)), std::string::npos);
  const auto frame = visible_frame(p.window);
  EXPECT_NE(all.find(fmt::format("\n- pid={} \"Listing\" [window_id: {}] {}x{}+{}+{}\n", p.pid, p.window, frame.width,
                                 frame.height, frame.x, frame.y)),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find(fmt::format("[window_id: {}]", second)), std::string::npos);
  EXPECT_TRUE(all.ends_with("\n\xE2\x86\x92 Call get_window_state(pid, window_id) to inspect a window's UI."));
}

TEST_F(WindowTools, AReadGivesRecordsAScreenshotAndASnapshot) {
  const Program p = fixture("Reading", {"--form"});
  auto r = read(p, R"(,"tree_format":"both","max_image_dimension":400)");
  ASSERT_FALSE(r.error()) << *r.first_text();
  const auto& s = *r.structured;
  EXPECT_FALSE(contract::validate_window_state_output(s)) << boost::json::serialize(s);
  const std::string& header = *r.first_text();
  EXPECT_TRUE(std::regex_search(
      header, std::regex(fmt::format("^window_id={} pid={} elements=\\d+ snapshot_id=s[0-9a-f]{{8}} "
                                     "ui_tree_revision=\\d+\n",
                                     p.window, p.pid))))
      << header;
  for (const auto& [role, label] : std::vector<std::pair<std::string, std::string>>{
           {"menu", "File"}, {"push button", "OK"}, {"check box", "Remember"}, {"text", "Name"}}) {
    const auto* e = element_named(s, label);
    ASSERT_TRUE(e) << label << "\n" << header;
    const auto& f = e->at("frame");
    EXPECT_EQ(fmt::format("{} {} {} {}", f.at("x").to_number<int>(), f.at("y").to_number<int>(),
                          f.at("w").to_number<int>(), f.at("h").to_number<int>()),
              extents_of(p.pid, role, label))
        << label;
  }
  EXPECT_TRUE(std::regex_search(header, std::regex("\\n *- \\[\\d+\\] ComboBox \"Red\"")));

  // The screenshot is the visible frame, shrunk to 400 on its long edge.
  const auto frame = visible_frame(p.window);
  const double scale = 400.0 / std::max(frame.width, frame.height);
  EXPECT_EQ(s.at("screenshot_width"), static_cast<std::int64_t>(std::lround(frame.width * scale)));
  const auto* ok = element_named(s, "OK");
  const auto& f = ok->at("frame");
  const auto& sf = ok->at("screenshot_frame");
  EXPECT_EQ(sf.at("x"), std::llround((f.at("x").to_number<double>() - frame.x) * s.at("screenshot_width").to_number<double>() / frame.width));
  EXPECT_TRUE(s.as_object().contains("capture_id"));

  // To a file: owner-only; a link planted there fails the call and leaves its target alone.
  const auto shot = session().folder() / "reading.png";
  r = read(p, fmt::format(R"(,"include_accessibility_tree":false,"max_image_dimension":0,"screenshot_out_file":"{}")",
                          shot.string()));
  ASSERT_FALSE(r.error()) << *r.first_text();
  EXPECT_EQ(run({"identify", "-format", "%w %h", shot.string()}), fmt::format("{} {}", frame.width, frame.height));
  struct stat st {};
  ASSERT_EQ(::stat(shot.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(r.structured->as_object().contains("screenshot_refreshed_snapshot") ||
              r.first_text()->starts_with("Screenshot only: snapshot "));
  const auto target = session().folder() / "victim.txt";
  std::ofstream(target) << "keep";
  const auto link = session().folder() / "planted.png";
  std::filesystem::create_symlink(target, link);
  r = read(p, fmt::format(R"(,"include_accessibility_tree":false,"screenshot_out_file":"{}")", link.string()));
  EXPECT_TRUE(r.error());
  EXPECT_TRUE(r.first_text()->starts_with("screenshot_out_file: the output path names a symbolic link"))
      << *r.first_text();
  EXPECT_EQ(desktop::testing::file_text(target), "keep");
}

TEST_F(WindowTools, ARereadSinceTheLatestShowsOnlyWhatChanged) {
  const Program p = fixture("Diffing", {"--form", "--focus", "entry"});
  auto first = read(p, R"(,"include_screenshot":false)");
  ASSERT_FALSE(first.error()) << *first.first_text();
  const auto revision = first.structured->at("ui_tree_revision").as_uint64();
  const std::string token = first.structured->at("snapshot_id").as_string().c_str();

  port->raise_window(p.window);
  run({"xdotool", "windowactivate", "--sync", std::to_string(p.window)});
  run({"xdotool", "type", "hey"});
  ASSERT_TRUE(velmoran::time::poll_until([&] { return p.said("entry:hey"); }, 10s));
  auto diff = read(p, R"(,"include_screenshot":false,"since":"latest")");
  ASSERT_FALSE(diff.error());
  EXPECT_EQ(diff.structured->at("since_status"), "diff") << *diff.first_text();
  EXPECT_EQ(diff.structured->at("since"), value(token));
  EXPECT_EQ(boost::json::serialize(diff.structured->at("diff_counts")), R"({"added":0,"changed":1,"removed":0})")
      << *diff.first_text();
  EXPECT_GT(diff.structured->at("ui_tree_revision").as_uint64(), revision);
  EXPECT_NE(diff.first_text()->find("\n~ ["), std::string::npos);

  auto again = read(p, R"(,"include_screenshot":false,"since":"latest")");
  EXPECT_EQ(again.structured->at("since_status"), "no_change");
  EXPECT_EQ(again.structured->at("ui_tree_revision"), diff.structured->at("ui_tree_revision"));

  // A query keeps the rows' indices; one that matches nothing says so.
  auto full = read(p, R"(,"include_screenshot":false,"tree_format":"elements")");
  auto queried = read(p, R"(,"include_screenshot":false,"query":"save|ok","tree_format":"elements")");
  for (const auto& e : queried.structured->at("elements").as_array()) {
    bool found = false;
    for (const auto& f : full.structured->at("elements").as_array()) {
      if (f.at("element_index") == e.at("element_index")) found = f.at("role") == e.at("role");
    }
    EXPECT_TRUE(found) << boost::json::serialize(e);
  }
  EXPECT_TRUE(element_named(*queried.structured, "OK"));
  auto none = read(p, R"(,"include_screenshot":false,"query":"zzz")");
  EXPECT_NE(none.first_text()->find("elements match query \"zzz\"."), std::string::npos) << *none.first_text();

  // A display-only preview leaves the snapshot and its tokens as they were.
  const auto before = store->current_snapshots(p.pid, "agent");
  auto preview = read(p, R"(,"include_accessibility_tree":false,"display_only":true)");
  ASSERT_FALSE(preview.error()) << *preview.first_text();
  EXPECT_EQ(preview.structured->at("display_only"), true);
  EXPECT_FALSE(preview.structured->as_object().contains("capture_id"));
  EXPECT_EQ(store->current_snapshots(p.pid, "agent"), before);
}

TEST_F(WindowTools, LargeEmptyAndBrowserWindowsSayWhatTheyAre) {
  const Program factory = launch({"gtk3-widget-factory"}, "factory");
  ASSERT_TRUE(velmoran::time::poll_until(
      [&] { return read(factory, R"(,"include_screenshot":false)").structured->at("element_count").as_uint64() > 50; },
      60s, 500ms));
  auto r = read(factory, R"(,"include_screenshot":false,"max_elements":50,"timeout_ms":20000)");
  EXPECT_NE(r.first_text()->find("PARTIAL TREE: the max_elements node budget ran out"), std::string::npos)
      << *r.first_text();
  EXPECT_TRUE(r.structured->as_object().contains("truncation_hint"));

  const Program xterm = launch({"xterm", "-title", "Plain"}, "xterm", "Plain");
  r = read(xterm);
  ASSERT_FALSE(r.error()) << *r.first_text();
  EXPECT_TRUE(r.structured->at("degraded_reason").as_string().starts_with("ax_tree_empty: "));
  EXPECT_EQ(r.structured->at("escalation").at("recommended"), "px");
  EXPECT_TRUE(r.structured->as_object().contains("screenshot_width"));

  auto chromium = launch(session().chromium_command("data:text/html,<title>Page</title><button>Go</button>"),
                         "chromium", "Page");
  r = read(chromium, R"(,"include_accessibility_tree":false)");
  ASSERT_FALSE(r.error()) << *r.first_text();
  EXPECT_EQ(r.structured->at("capture_coverage").at("browser_chrome").at("status"), "not_observable_in_window_scope");
  session().stop(chromium.pid);
}

TEST_F(WindowTools, ThroughTheEnginesPipelineTheReadsPassItsChecks) {
  const Program p = fixture("Engine");
  engine::testing::TestRuntime rt([this](engine::ToolRegistry& registry) {
    registry.register_tool(std::make_unique<ListWindowsTool>(discovery));
    registry.register_tool(std::make_unique<AccessibilityTreeTool>(discovery));
    registry.register_tool(std::make_unique<GetWindowStateTool>(WindowStateParts{
        [this] { return std::shared_ptr<desktop::DesktopPort>(port); }, velmoran::time::steady_clock(loops.next()),
        caller.pool.executor(), store, captures, std::make_shared<engine::CaptureSettingsCell>(), &desktop::process_name}));
  });
  auto listed = rt.call("list_windows", boost::json::parse(fmt::format(R"({{"pid":{}}})", p.pid)));
  ASSERT_TRUE(listed);
  EXPECT_FALSE(listed->error()) << *listed->first_text();
  // Numbers sent as strings are read as numbers before the tool sees them.
  auto read = rt.call("get_window_state",
                      boost::json::parse(fmt::format(R"({{"pid":"{}","window_id":{},"session":"work"}})", p.pid, p.window)));
  ASSERT_TRUE(read);
  ASSERT_FALSE(read->error()) << *read->first_text();
  EXPECT_TRUE(read->structured->as_object().contains("snapshot_id"));
  EXPECT_TRUE(read->structured->as_object().contains("capture_id"));
  auto unknown = rt.call("get_window_state",
                         boost::json::parse(fmt::format(R"({{"pid":{},"window_id":{},"surprise":1}})", p.pid, p.window)));
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->error());
  auto old = rt.call("get_accessibility_tree", boost::json::parse("{}"));
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->error());
  std::string all;
  for (const auto& item : old->content) all += item.text.value_or("") + "\n";
  EXPECT_NE(all.find("Deprecated: `get_accessibility_tree` still works"), std::string::npos) << all;
}

}  // namespace
}  // namespace quv::tools
