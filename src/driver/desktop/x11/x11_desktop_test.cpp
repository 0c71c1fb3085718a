#include "driver/desktop/x11/x11_desktop.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <xcb/xcb.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "base/loops.hpp"
#include "base/time.hpp"
#include "driver/desktop/capture.hpp"
#include "driver/desktop/health.hpp"
#include "driver/desktop/testing/test_programs.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/desktop/tree.hpp"
#include "driver/desktop/windows.hpp"
#include "driver/desktop/x11/atspi.hpp"
#include "base/test_paths.hpp"

namespace quv::desktop::x11 {
namespace {

using namespace std::chrono_literals;
using testing::X11Session;

X11Session& session() { return X11Session::shared(); }

std::string oracle_script() { return ::velmoran::test_support::source_dir() + "/src/driver/desktop/testing/atspi_walk.py"; }

// The live object of the read's first element with that name, or none.
ElementRef element_named(const UiaTreeResult& read, std::string_view name) {
  for (const auto& e : read.elements) {
    if (e.name == name && e.object) return e.object;
  }
  return nullptr;
}

struct X11 : ::testing::Test {
  velmoran::async::LoopPool loops{2};
  std::shared_ptr<X11Desktop> port = X11Desktop::connect(session().display());
  DesktopServices services{port, velmoran::time::steady_clock(loops.next())};

  static WalkBudget budget(std::uint64_t max_nodes = 5000) {
    return {.time_limit = 30s, .timeout_ms = 30000, .max_nodes = max_nodes};
  }
  UiaTreeResult tree(WindowId window, WalkBudget& b) {
    return fetch_uia_tree(*port, services.clock(), window, std::nullopt, 25, b);
  }
  UiaTreeResult tree(WindowId window) {
    WalkBudget b = budget();
    return tree(window, b);
  }
  // The window's tree once it has some indexed element.
  UiaTreeResult settled_tree(WindowId window) {
    UiaTreeResult out;
    velmoran::time::poll_until(
        [&] {
          out = tree(window);
          return std::ranges::any_of(out.elements, [](const TreeElement& e) { return e.index.has_value(); });
        },
        60s, 100ms);
    return out;
  }
  WindowId launch(const std::vector<std::string>& argv, const std::string& title = "") {
    auto pid = session().launch(argv);
    if (!pid) throw std::runtime_error(pid.error().full());
    auto window = session().wait_for_window(*pid, title);
    if (!window) {
      auto listing = session().run({"wmctrl", "-lp"});
      throw std::runtime_error(fmt::format("{} (pid {}) showed no window; the window manager lists: {}",
                                           argv.front(), *pid, listing ? *listing : listing.error().full()));
    }
    return *window;
  }
  void wait_until(const std::function<bool()>& ready) { ASSERT_TRUE(velmoran::time::poll_until(ready, 30s, 20ms)); }
  CheckResult check(DesktopServices& desktop, std::string name) {
    return boost::asio::co_spawn(loops.next(), run_platform_health_check(desktop, loops.next(), std::move(name)),
                                 boost::asio::use_future)
        .get();
  }
  std::string saved(const std::string& name, const std::string& png) {
    const auto path = (session().folder() / name).string();
    std::ofstream(path, std::ios::binary) << png;
    return path;
  }
};

TEST_F(X11, WindowsAreListedAsTheWindowManagerStacksThem) {
  const WindowId one = launch({"xterm", "-T", "Terminal one"}, "Terminal one");
  const WindowId question = launch({"zenity", "--info", "--title", "Question", "--text", "hello"}, "Question");
  const WindowId two = launch({"xterm", "-T", "Terminal two"}, "Terminal two");
  ASSERT_TRUE(session().run({"xdotool", "windowminimize", std::to_string(two)}));
  wait_until([&] { return port->is_minimized(two); });

  // wmctrl lists in mapping order; the stacking order comes from the root.
  const auto listing = session().run({"wmctrl", "-lpG"}).value();
  const auto stacking = session().run({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"}).value();
  std::vector<std::string> expected;
  std::istringstream ids(stacking.substr(stacking.find('#') + 1));
  std::vector<WindowId> order;
  for (std::string id; std::getline(ids, id, ',');) order.insert(order.begin(), std::stoull(id, nullptr, 16));
  for (const WindowId id : order) {
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream w(line);
      std::string hex, desktop, host;
      std::uint32_t pid = 0;
      int x = 0, y = 0, width = 0, height = 0;
      w >> hex >> desktop >> pid >> x >> y >> width >> height >> host;
      if (std::stoull(hex, nullptr, 16) != id) continue;
      std::string title;
      std::getline(w >> std::ws, title);
      expected.push_back(fmt::format("{:x} {} {}", id, pid, title));
    }
  }
  std::vector<std::string> listed;
  for (const auto& w : list_top_level_windows(*port)) listed.push_back(fmt::format("{:x} {} {}", w.window, w.pid, w.title));
  EXPECT_EQ(listed, expected);

  const auto all = list_top_level_windows(*port);
  const auto minimized = std::ranges::find(all, two, &TopLevelWindow::window);
  ASSERT_NE(minimized, all.end());
  EXPECT_TRUE(minimized->is_minimized);
  const auto visible = list_visible_windows(*port);
  EXPECT_EQ(std::ranges::count(visible, two, &TopLevelWindow::window), 0);
  EXPECT_EQ(std::ranges::count(visible, one, &TopLevelWindow::window), 1);

  // The bounds hold the window manager's frame around the client.
  const auto info = session().run({"xwininfo", "-id", std::to_string(question)}).value();
  const auto field = [&](const std::string& name) {
    const auto at = info.find(name);
    return std::stoi(info.substr(at + name.size()));
  };
  const auto extents = session().run({"xprop", "-id", std::to_string(question), "_NET_FRAME_EXTENTS"}).value();
  int left = 0, right = 0, top = 0, bottom = 0;
  std::sscanf(extents.substr(extents.find('=') + 1).c_str(), "%d, %d, %d, %d", &left, &right, &top, &bottom);
  const auto q = *std::ranges::find(all, question, &TopLevelWindow::window);
  EXPECT_EQ(q.bounds, (ScreenRect{field("Absolute upper-left X:") - left, field("Absolute upper-left Y:") - top,
                                  field("Width:") + left + right, field("Height:") + top + bottom}));

  // Each decision leaves its debug line, the window's class in it.
  velmoran::log::Capture logged;
  EXPECT_FALSE(is_chromium_target_window(*port, question));
  EXPECT_FALSE(is_chromium_target_window(*port, one));
  EXPECT_EQ(logged.messages(),
            (std::vector<std::string>{
                fmt::format("is_chromium_target_window: window=0x{:x} class=Zenity \xE2\x86\x92 false", question),
                fmt::format("is_chromium_target_window: window=0x{:x} class=XTerm \xE2\x86\x92 false", one)}));
}

TEST_F(X11, ATitleEndsAtItsFirstNul) {
  // A window of the test's own, named by hand as a client may name it.
  xcb_connection_t* c = xcb_connect(session().display().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const auto atom = [&](std::string_view name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    free(reply);
    return a;
  };
  const auto named = [&](xcb_atom_t property, xcb_atom_t type, std::string_view value) {
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, 8, static_cast<std::uint32_t>(value.size()), value.data());
    return w;
  };
  using namespace std::string_view_literals;
  const xcb_window_t utf8 = named(atom("_NET_WM_NAME"), atom("UTF8_STRING"), "Caf\xC3\xA9\0second"sv);
  const xcb_window_t legacy = named(XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "Plain\0"sv);
  const xcb_window_t nothing = named(XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "\0after"sv);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // every request above is done
  EXPECT_EQ(port->window_title(utf8), "Caf\xC3\xA9");
  EXPECT_EQ(port->window_title(legacy), "Plain");
  EXPECT_EQ(port->window_title(nothing), std::nullopt);
  xcb_disconnect(c);
}

// The tree as the oracle prints it: one JSON object per record.
std::vector<std::string> as_oracle_lines(const UiaTreeResult& tree) {
  std::vector<std::string> out;
  for (const auto& e : tree.elements) {
    boost::json::object o;
    o["type"] = e.control_type;
    o["name"] = e.name ? boost::json::value(*e.name) : nullptr;
    o["value"] = e.value ? boost::json::value(*e.value) : nullptr;
    o["help"] = e.help_text ? boost::json::value(*e.help_text) : nullptr;
    boost::json::array actions;
    for (const auto& a : e.actions) actions.emplace_back(a);
    o["actions"] = actions;
    o["rect"] = e.has_rect ? boost::json::value(boost::json::array{e.left, e.top, e.right, e.bottom}) : nullptr;
    o["enabled"] = e.enabled.value_or(false);
    o["depth"] = e.depth;
    o["index"] = e.index ? boost::json::value(*e.index) : nullptr;
    out.push_back(boost::json::serialize(o));
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

// Records as JSON values: objects compare whatever their key order.
std::vector<boost::json::value> records(const std::vector<std::string>& lines) {
  std::vector<boost::json::value> out;
  for (const auto& l : lines) out.push_back(boost::json::parse(l));
  return out;
}

TEST_F(X11, TheWidgetFactorysTreeEqualsAWalkThroughTheAccessibilityLibrary) {
  const WindowId window = launch({"gtk3-widget-factory"});
  auto first = settled_tree(window);
  ASSERT_FALSE(first.elements.empty()) << first.text;
  // Let the application finish building its tree: two equal reads in a row.
  UiaTreeResult ours;
  ASSERT_TRUE(velmoran::time::poll_until(
      [&] {
        ours = tree(window);
        return as_oracle_lines(ours) == as_oracle_lines(first) || (first = ours, false);
      },
      30s, 200ms));
  EXPECT_TRUE(ours.complete);
  const auto title = port->window_title(window).value();
  const auto pid = port->window_pid(window).value();
  const auto r = port->window_rect(window).value();
  const auto walked = session().run({"/usr/bin/python3", oracle_script(), std::to_string(pid), title,
                                     fmt::format("{},{},{},{}", r.left, r.top, r.right, r.bottom)});
  ASSERT_TRUE(walked) << walked.error().full();
  EXPECT_EQ(records(as_oracle_lines(ours)), records(lines_of(*walked)));
  const auto indexed = std::ranges::count_if(ours.elements, [](const TreeElement& e) { return e.index.has_value(); });
  EXPECT_GT(indexed, 50);

  auto small = budget(50);
  auto cut = tree(window, small);
  EXPECT_EQ(small.truncation, Truncation::node_budget);
  EXPECT_EQ(small.visited, 50u);
  EXPECT_FALSE(cut.complete);

  auto spent = budget();
  spent.started = services.clock().now() - 31s;
  auto none = tree(window, spent);
  EXPECT_TRUE(none.elements.empty());
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(spent.truncation, Truncation::timeout);
}

TEST_F(X11, AnApplicationWithoutAccessibilityGivesAnEmptyTree) {
  const WindowId window = launch({"xterm", "-T", "Plain"}, "Plain");
  const auto empty = tree(window);
  EXPECT_EQ(empty.text, "");
  EXPECT_TRUE(empty.elements.empty());
  EXPECT_FALSE(empty.complete);
}

TEST_F(X11, ALabelWithALineFeedStaysOneOutlineLine) {
  const WindowId window =
      launch({"zenity", "--info", "--title", "Two lines", "--text", "first line\nsecond line"}, "Two lines");
  const auto tree = settled_tree(window);
  EXPECT_NE(tree.text.find("\"first line\\nsecond line\""), std::string::npos) << tree.text;
  for (const auto& line : lines_of(tree.text)) {
    EXPECT_FALSE(line.substr(line.find_first_not_of(' ')).starts_with("second line")) << line;
  }
  EXPECT_TRUE(std::ranges::any_of(tree.elements, [](const TreeElement& e) {
    return e.name == "first line\nsecond line";  // the record keeps the raw text
  }));
}

TEST_F(X11, ChromiumsPageIsReadAsWebContent) {
  const std::string page =
      "data:text/html,<title>Probe</title><button>Go</button><input aria-label='Query' value='abc'>";
  const WindowId window = launch(session().chromium_command(page), "Probe");
  {
    velmoran::log::Capture logged;
    EXPECT_TRUE(is_chromium_target_window(*port, window));
    EXPECT_EQ(logged.messages(),
              std::vector<std::string>{
                  fmt::format("is_chromium_target_window: window=0x{:x} class=Chromium \xE2\x86\x92 true", window)});
  }
  UiaTreeResult tree;
  const auto has = [&](std::string_view type, std::string_view name) {
    return std::ranges::find_if(tree.elements, [&](const TreeElement& e) {
      return e.control_type == type && e.name == name && e.index && e.in_web_content;
    }) != tree.elements.end();
  };
  ASSERT_TRUE(velmoran::time::poll_until(
      [&] {
        tree = this->tree(window);
        return has("Button", "Go") && has("Edit", "Query");
      },
      90s, 250ms))
      << tree.text;
  const auto query = std::ranges::find_if(tree.elements, [](const TreeElement& e) { return e.name == "Query"; });
  // Actions on the elements take the window's kind from the read.
  ASSERT_TRUE(query->object);
  EXPECT_EQ(query->object->chromium_as_read, true);
  EXPECT_EQ(query->value, "abc");
  EXPECT_NE(std::ranges::find(query->actions, "set_value"), query->actions.end());
  EXPECT_TRUE(query->has_rect);
}

// The element's state and its window's are read live, together: a
// disabled element, an enabled one, the window once minimized, and an
// element whose application has gone. The read also noted the window is
// no Chromium one.
TEST_F(X11, AnElementsStateAndItsWindowsAreReadTogetherAndLive) {
  const WindowId window = launch({"/usr/bin/python3", ::velmoran::test_support::source_dir() + "/tests/fixtures/quv_fixture.py",
                                  "--title", "States", "--form", "--locked"},
                                 "States");
  UiaTreeResult read;
  const auto named = [&](std::string_view name) { return element_named(read, name); };
  ASSERT_TRUE(velmoran::time::poll_until([&] { return read = tree(window), named("Locked") && named("Name"); }, 30s, 100ms))
      << read.text;
  const ElementRef locked = named("Locked"), name = named("Name");
  EXPECT_EQ(name->chromium_as_read, false);
  using State = std::pair<std::optional<bool>, bool>;
  EXPECT_EQ(port->element_enabled_in_window(locked, window), State(false, false));
  EXPECT_EQ(port->element_enabled_in_window(name, window), State(true, false));
  ASSERT_TRUE(port->minimize_window(window));
  ASSERT_TRUE(velmoran::time::poll_until([&] { return port->is_minimized(window); }, 10s));
  EXPECT_EQ(port->element_enabled_in_window(name, window), State(true, true));
  const auto pid = port->window_pid(window);
  ASSERT_TRUE(pid);
  session().stop(static_cast<pid_t>(*pid));
  EXPECT_EQ(port->element_enabled_in_window(name, window), State(std::nullopt, false));
}

// A field that refuses typed text but has a number interface takes the
// number through it; a word then fails as no number, having been offered
// as text first.
TEST_F(X11, AValueWriteTheTextInterfaceRefusesGoesToTheNumberInterface) {
  const auto output = session().folder() / "value_peer.out";
  auto pid = session().launch(
      {"/usr/bin/python3", ::velmoran::test_support::source_dir() + "/src/driver/desktop/testing/atspi_value_peer.py"}, {},
      output);
  ASSERT_TRUE(pid) << pid.error().full();
  const auto said = [&](std::string_view line) {
    return testing::file_text(output).find(std::string(line) + "\n") != std::string::npos;
  };
  ASSERT_TRUE(velmoran::time::poll_until([&] { return said("ready"); }, 30s, 50ms)) << testing::file_text(output);
  const std::string text = testing::file_text(output);
  const auto name_at = text.find("bus:") + 4;
  auto spin = std::make_shared<AtspiObject>(text.substr(name_at, text.find('\n', name_at) - name_at), "/peer/spin");
  spin->role = "spin button";
  spin->interfaces = {"org.a11y.atspi.EditableText", "org.a11y.atspi.Value"};

  auto written = port->write_element_value(spin, "42");
  ASSERT_TRUE(written) << written.error().full();
  EXPECT_EQ(written->kind, ValueWrite::Kind::value_set);
  EXPECT_TRUE(written->range);
  EXPECT_TRUE(said("text:42"));
  EXPECT_TRUE(said("value:42.0")) << testing::file_text(output);

  written = port->write_element_value(spin, "abc");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().full(),
            "set_value: target element exposes Value (Slider / ProgressBar / numeric range). `value` must be a "
            "parseable f64; got \"abc\".");
  EXPECT_TRUE(said("text:abc"));
  session().stop(*pid);
}

// Whether an element shows is the toolkit's word, not its bounds': the
// label of a notebook page that is not the current one does not show, a
// button in view does.
TEST_F(X11, AnElementOfAHiddenPageIsReportedOffScreen) {
  const WindowId window = launch({"/usr/bin/python3", ::velmoran::test_support::source_dir() + "/tests/fixtures/quv_fixture.py",
                                  "--title", "Showing"},
                                 "Showing");
  UiaTreeResult read;
  const auto named = [&](std::string_view name) { return element_named(read, name); };
  ASSERT_TRUE(velmoran::time::poll_until([&] { return read = tree(window), named("OK") && named("Page 2"); }, 30s,
                                         100ms))
      << read.text;
  EXPECT_EQ(port->element_offscreen(named("OK")), false);
  EXPECT_EQ(port->element_offscreen(named("Page 1")), false);
  EXPECT_EQ(port->element_offscreen(named("Page 2")), true);
  EXPECT_EQ(port->element_offscreen(nullptr), std::nullopt);
}

// Calls to an application go over a connection of our own, read on the
// calling thread: a stopped application fails its call once the call's
// time is up rather than holding it, and its next calls, once it runs
// again, get their own answers, never the late one of the failed call.
TEST_F(X11, AStoppedApplicationFailsItsCallAndLaterCallsGetTheirOwnAnswers) {
  const WindowId window = launch({"/usr/bin/python3", ::velmoran::test_support::source_dir() + "/tests/fixtures/quv_fixture.py",
                                  "--title", "Stalls", "--form"},
                                 "Stalls");
  const auto pid = port->window_pid(window);
  ASSERT_TRUE(pid);
  UiaTreeResult read;
  const auto entry = [&]() -> ElementRef {
    for (const auto& e : read.elements) {
      if (e.name == "Name" && e.object) return e.object;
    }
    return nullptr;
  };
  ASSERT_TRUE(velmoran::time::poll_until([&] { return read = tree(window), entry() != nullptr; }, 30s, 100ms)) << read.text;
  const ElementRef name = entry();
  ASSERT_EQ(port->set_element_text_read_back(name, "before").value(), "before");

  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGSTOP), 0);
  const auto stalled = port->element_text(name);
  const auto [stalled_state, stalled_text] = port->element_enabled_and_text(name);
  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGCONT), 0);
  ASSERT_FALSE(stalled) << *stalled;
  EXPECT_NE(stalled.error().message.find("Timeout"), std::string::npos) << stalled.error().message;
  EXPECT_EQ(stalled_state, std::nullopt);
  EXPECT_FALSE(stalled_text);

  const std::vector<std::string> rounds{"after", "", "once more"};
  for (const auto& text : rounds) {
    EXPECT_EQ(port->set_element_text_read_back(name, text).value(), text);
    EXPECT_EQ(port->element_text(name).value(), text);
    EXPECT_EQ(port->element_enabled(name), true);
    const auto [enabled, read_with_it] = port->element_enabled_and_text(name);
    EXPECT_EQ(enabled, true);
    EXPECT_EQ(read_with_it.value(), text);
  }
}

TEST_F(X11, ACoveredWindowIsCapturedWithItsOwnPixels) {
  const WindowId covered = launch({"zenity", "--info", "--title", "Covered", "--text", "under the terminal"}, "Covered");
  const auto rect = port->window_rect(covered).value();
  // A terminal beside it takes the focus, so both captures see it unfocused.
  const WindowId terminal = launch({"xterm", "-T", "Cover", "-geometry", "60x20+900+500"}, "Cover");
  wait_until([&] { return !window_is_occluded(*port, covered); });
  const auto alone = capture_window_screenshot(*port, covered).value();
  EXPECT_FALSE(alone.occluded);
  EXPECT_EQ(alone.frame, (ScreenRect{rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top}));

  ASSERT_TRUE(session().run({"wmctrl", "-i", "-r", fmt::format("0x{:x}", terminal), "-e",
                             fmt::format("0,{},{},{},{}", rect.left + 10, rect.top + 10, rect.right - rect.left,
                                         rect.bottom - rect.top)}));
  ASSERT_TRUE(session().run({"wmctrl", "-i", "-a", fmt::format("0x{:x}", terminal)}));
  wait_until([&] { return window_is_occluded(*port, covered); });
  const auto under = capture_window_screenshot(*port, covered).value();
  EXPECT_FALSE(under.occluded);
  const auto a = saved("alone.png", alone.png);
  EXPECT_TRUE(session().run({"compare", "-metric", "AE", a, saved("under.png", under.png), "null:"}))
      << "the covered capture differs from the uncovered one";

  // The screen region shows the terminal and says so.
  const auto region = capture_screen_region(*port, covered).value();
  const auto png = encode_rgba_to_png(region.frame.pixels, region.frame.width, region.frame.height).value();
  EXPECT_TRUE(window_is_occluded(*port, covered));
  EXPECT_FALSE(session().run({"compare", "-metric", "AE", a, saved("region.png", png), "null:"}));

  ASSERT_TRUE(session().run({"xdotool", "windowminimize", std::to_string(covered)}));
  wait_until([&] { return port->is_minimized(covered); });
  EXPECT_EQ(capture_window_screenshot(*port, covered).error().full(),
            fmt::format("cannot capture minimized window 0x{:x}: it has no rendered content. Call bring_to_front "
                        "with this window_id to restore it first. An iconified X11 window is unmapped: it has no "
                        "Composite pixmap, and the screen region shows whatever lies where it was.",
                        covered));
}

TEST_F(X11, HealthPassesOnLinuxAndTheAccessibilityCheckNamesTheBus) {
  EXPECT_EQ(port->words().platform, "linux");
  const auto ax = check(services, "ax_capability");
  EXPECT_EQ(ax.status, CheckStatus::pass) << (ax.data ? ax.data->error_detail.value_or("") : "");
  EXPECT_EQ(ax.message, "AT-SPI is reachable; UI tree walking will succeed.");
  const auto capture = check(services, "screen_capture_capability");
  EXPECT_EQ(capture.status, CheckStatus::pass);
  EXPECT_EQ(check(services, "tcc_screen_recording").message, "not applicable on Linux");

  ::setenv("AT_SPI_BUS_ADDRESS", ("unix:path=" + (session().folder() / "no-bus").string()).c_str(), 1);
  auto without = X11Desktop::connect(session().display());
  DesktopServices lonely{without, velmoran::time::steady_clock(loops.next())};
  const auto failed = check(lonely, "ax_capability");
  ::unsetenv("AT_SPI_BUS_ADDRESS");
  EXPECT_EQ(failed.status, CheckStatus::fail);
  EXPECT_EQ(failed.message, "AT-SPI is not reachable; AX-driven tools will fail.");
  EXPECT_NE(failed.hint->find("accessibility bus"), std::string::npos);
  EXPECT_TRUE(failed.data->error_detail->starts_with("the AT-SPI bus is unreachable")) << *failed.data->error_detail;
}

TEST_F(X11, WithoutADisplayEveryCallSaysWhy) {
  const std::string why = "no X11 display is reachable: run inside an X session or set DISPLAY";
  auto nowhere = X11Desktop::connect(":65000");
  EXPECT_EQ(nowhere->unreachable(), why);
  EXPECT_TRUE(list_top_level_windows(*nowhere).empty());
  EXPECT_EQ(capture_window_screenshot(*nowhere, 1).error().full(), why);
  velmoran::async::LoopPool pool(1);
  auto clock = velmoran::time::steady_clock(pool.next());
  WalkBudget b = budget();
  EXPECT_EQ(fetch_uia_tree(*nowhere, *clock, 1, std::nullopt, 25, b).text, why);
  EXPECT_EQ(not_interactive_reason(*nowhere), why);

  EXPECT_EQ(port->probe_interactive_desktop().input_desktop_name, "x11:" + session().display());
  EXPECT_EQ(not_interactive_reason(*port), std::nullopt);
}

}  // namespace
}  // namespace quv::desktop::x11
