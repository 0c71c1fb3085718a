// The window actions' Windows-shaped branches on the simulated desktop:
// invisible resize borders around the visible frame, the Windows texts and
// transports, and a desktop that keeps its foreground.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/loops.hpp"
#include "driver/desktop/testing/sim_desktop.hpp"
#include "driver/engine/execution_record.hpp"
#include "driver/snapshots/tool_test_support.hpp"
#include "driver/tools/window_actions.hpp"

namespace quv::tools {
namespace {

using desktop::testing::SimDesktop;

// A window with 7 invisible pixels left, right and below its visible frame.
constexpr std::string_view kScenario = R"({"windows": [
  {"id": 4660, "title": "Notes", "pid": 42, "class": "Notepad", "rect": [93, 100, 907, 707],
   "frame": [100, 100, 900, 700]}]})";

// Runs the tools against a simulated desktop that a test can change between calls. Members are
// built from top to bottom and later ones use earlier ones: desktop takes sim and a clock from
// loops, and services takes the executor of caller's pool. Another order would use members before
// they exist, and on teardown services has to go before the things it points at.
struct SimActions : ::testing::Test {
  velmoran::async::LoopPool loops{1};
  std::shared_ptr<SimDesktop> sim = std::make_shared<SimDesktop>();
  desktop::DesktopServices desktop{sim, velmoran::time::steady_clock(loops.next())};
  snapshots::testing::ToolCaller caller;
  // The desktop is handed over as a function returning the fixture's own object by reference, so a
  // change made to sim in a test is what the next tool call meets.
  input::InputServices services{std::make_shared<snapshots::SnapshotStore>("sim", nullptr), nullptr,
                                [this]() -> desktop::DesktopServices& { return desktop; }, caller.pool.executor()};
  SimActions() { desktop::testing::load_scenario(*sim, kScenario); }
  // A result without text gives an empty string, which lets a failure message stream it without
  // testing for null first.
  std::string text_of(const engine::ToolResult& r) { return r.first_text() ? *r.first_text() : ""; }
};

// One window passes through the whole test and keeps what is set on it: fixed_size stays on from
// the second call, and maximized through the last two. A case added in the middle therefore starts
// from the state the earlier cases left, not from the scenario.
TEST_F(SimActions, SetWindowFrameAppliesTheOuterRectangleThatGivesTheVisibleFrame) {
  auto tool = make_set_window_frame_tool(services);
  auto r = caller.call(*tool, R"({"pid":42,"window_id":4660,"x":0,"y":0,"width":1000,"height":500})");
  ASSERT_FALSE(r.error()) << text_of(r);
  // Rect holds edges, not a size. The scenario's borders are 100-93=7 left, 0 above, 907-900=7
  // right and 707-700=7 below, so a visible frame from (0, 0) to (1000, 500) needs the outer edges
  // -7, 0, 1007 and 507.
  EXPECT_EQ(*sim->window(4660).rect, (desktop::Rect{-7, 0, 1007, 507}));
  ASSERT_TRUE(r.execution);
  EXPECT_EQ(r.execution->effect, contract::ActionEffect::confirmed);
  EXPECT_EQ(r.execution->transport, contract::ActionTransport::windows_set_window_pos);
  // The detail prints position and size where Rect prints edges: the outer width is
  // 1007-(-7)=1014, and the height stays 507 because there is no border above.
  EXPECT_EQ(r.execution->detail, "requested_visible=(0, 0, 1000, 500) requested_outer=(-7, 0, 1014, 507) "
                                 "observed_visible=Some((0, 0, 1000, 500)) mutation_error=None");
  EXPECT_EQ(r.execution->evidence.at(0).detail, "DWM visible-frame bounds matched the requested frame");
  // An empty optional means that projecting the record into the public result raised no complaint.
  EXPECT_EQ(engine::project_execution_record(r), std::nullopt);

  // A window that keeps its size and is asked for its own place does not change.
  sim->window(4660).fixed_size = true;
  // The window already stands at (0, 0) from the first call, so with its size fixed neither place
  // nor size can change. That total lack of change is what makes the effect a suspected no-op, and
  // it is still not reported as an error.
  r = caller.call(*tool, R"({"pid":42,"window_id":4660,"x":0,"y":0,"width":640,"height":480})");
  EXPECT_EQ(r.execution->effect, contract::ActionEffect::suspected_noop);
  EXPECT_EQ(text_of(r), "The window frame did not settle at the requested geometry.");

  // A refused move is no error of the call: its reason stands in the detail, quoted.
  sim->move_error = R"(the "Notes" window is locked \ try later)";
  // The request asks for a new place, (5, 5), so a move that worked would show. The unchanged
  // geometry comes from the refusal alone.
  r = caller.call(*tool, R"({"pid":42,"window_id":4660,"x":5,"y":5,"width":640,"height":480})");
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_EQ(r.execution->effect, contract::ActionEffect::suspected_noop);
  // The reason is printed as a quoted string inside Some(...), so its own quotes gain a backslash
  // and its single backslash is doubled. The raw literal shows the characters exactly as they
  // stand in the detail. Comparing just the end leaves the geometry before it out of this check.
  EXPECT_TRUE(r.execution->detail.value_or("").ends_with(
      R"(mutation_error=Some("SetWindowPos failed: the \"Notes\" window is locked \\ try later"))"))
      << r.execution->detail.value_or("");
  sim->move_error.reset();

  // 3e9 is a finite number but lies above 2147483647, the largest value of the signed 32-bit int
  // that SetWindowPos takes, so it has to be refused rather than converted.
  r = caller.call(*tool, R"({"pid":42,"window_id":4660,"x":3e9,"y":0,"width":10,"height":10})");
  EXPECT_EQ(text_of(r), "set_window_frame: x is out of range for a Windows window coordinate");
  // The request below is in range and complete, which leaves the maximized state as the one reason
  // to refuse it.
  sim->window(4660).maximized = true;
  r = caller.call(*tool, R"({"pid":42,"window_id":4660,"x":0,"y":0,"width":10,"height":10})");
  EXPECT_EQ(text_of(r), "set_window_frame: window_id 4660 is maximized; restore it before setting its frame");
  // The window is still maximized here, yet the missing height is what gets reported: the
  // arguments are checked before the state of the window.
  r = caller.call(*tool, R"({"pid":42,"window_id":4660,"x":0,"y":0,"width":10})");
  EXPECT_EQ(snapshots::testing::code_of(r), "invalid_arguments") << text_of(r);
}

// The obstacles pile up and none is removed: first the foreground lock, then a failing restack,
// then a minimized window. Each call shows which obstacle is reported once the earlier ones are in
// place as well.
TEST_F(SimActions, AForegroundThatStaysElsewhereRefusesRaisesAndMenus) {
  // Another program holds the foreground lock: no request moves the front.
  sim->foreground_locked = true;
  auto raise = make_bring_to_front_tool(services);
  auto r = caller.call(*raise, R"({"pid":42,"window_id":4660})");
  EXPECT_TRUE(r.error());
  // 4660 is 0x1234 in hexadecimal, the form in which the texts name a window. No window was put in
  // front in this test, and an absent foreground window prints as 0x0.
  EXPECT_EQ(text_of(r), "bring_to_front: exact target hwnd 0x1234 was raised in z-order, but Windows kept foreground "
                        "on hwnd 0x0; foreground activation failed.");
  EXPECT_EQ(r.structured->at("code"), "foreground_unavailable");
  // An error can still have done half the work: raised tells the caller that the window moved up
  // in the stacking order, although landed_on_target says it did not get the foreground.
  EXPECT_EQ(r.structured->at("raised"), true);
  EXPECT_EQ(r.structured->at("landed_on_target"), false);
  EXPECT_EQ(r.structured->at("window_id"), 4660);
  EXPECT_FALSE(sim->window(4660).topmost);  // lifted, then let go
  // With the foreground locked as well, both ways of showing the window now fail, so the text
  // changes and raised turns false.
  sim->restack_fails = true;
  r = caller.call(*raise, R"({"pid":42,"window_id":4660})");
  EXPECT_EQ(text_of(r), "bring_to_front could neither focus nor raise target 0x1234 (current foreground 0x0).");
  EXPECT_EQ(r.structured->at("raised"), false);
  // A failed restore ends the call with its own text, ahead of the raise and focus failures that
  // are still in force.
  sim->window(4660).minimized = true;  // and nothing restores it
  r = caller.call(*raise, R"({"pid":42,"window_id":4660})");
  EXPECT_EQ(text_of(r), "bring_to_front: restore request did not complete for minimized hwnd 0x1234");

  // Windows opens its menus whatever the mode, so a window it cannot activate refuses.
  auto menu = make_invoke_menu_tool(services);
  // The scenario gives this window no menu tree, so a path lookup would have failed too. Getting
  // the activation text instead shows that activation is settled before the path is.
  r = caller.call(*menu, R"({"pid":42,"window_id":4660,"path":["File"]})");
  EXPECT_EQ(text_of(r), "invoke_menu: target window could not be activated");
  EXPECT_EQ(r.refusal_code(), "menu_path_unavailable");
}

// Windows opens the menu in front whatever the mode, says so in its record
// and gives the front back to the window that had it.
TEST_F(SimActions, InvokeMenuOpensTheMenuInFrontAndGivesTheFrontBack) {
  // The menu bar has no name and takes up no path segment, so paths begin at File. File can just
  // be expanded and Open can just be invoked, which makes the walk use one pattern to pass through
  // a menu and another for its last item.
  desktop::testing::load_scenario(*sim, R"({"windows": [
    {"id": 4661, "title": "Menus", "pid": 43, "tree": {"type": "Window", "name": "Menus", "children": [
      {"type": "MenuBar", "children": [
        {"type": "MenuItem", "name": "File", "patterns": ["expand"], "children": [
          {"type": "MenuItem", "name": "Open", "patterns": ["invoke"]}]}]}]}}]})");
  auto menu = make_invoke_menu_tool(services);
  // Each row pairs the window in front before the call with the mode asked for. The first makes
  // the tool take the front from another window, the second starts with the target already there.
  const std::pair<std::optional<desktop::WindowId>, std::string_view> fronts[] = {
      {4660, "background"}, {4661, "foreground"}};
  for (const auto& [front, mode] : fronts) {
    sim->front = front;
    // The doubled braces are fmt's escape for single ones in the JSON. The spaces around Open have
    // to be trimmed for the segment to match the item.
    auto r = caller.call(*menu, fmt::format(R"({{"pid":43,"window_id":4661,"path":["File"," Open "],)"
                                            R"("delivery_mode":"{}"}})", mode));
    ASSERT_FALSE(r.error()) << text_of(r);
    EXPECT_EQ(text_of(r), "Resolved the live native menu path and dispatched its final accessibility action; verify "
                          "the command's semantic effect from fresh state.");
    ASSERT_TRUE(r.execution);
    // Acceptance by UI Automation tells nothing about what the command then did, so the effect
    // stays unverifiable even though the call succeeded.
    EXPECT_EQ(r.execution->effect, contract::ActionEffect::unverifiable);
    EXPECT_EQ(r.execution->transport, contract::ActionTransport::windows_uia_invoke);
    // The record says foreground in both rows, also in the one whose argument was background, so a
    // caller can see that the requested mode was overridden.
    EXPECT_EQ(r.execution->requested_delivery, contract::ActionDeliveryMode::foreground);
    EXPECT_EQ(r.execution->actual_delivery, contract::ActionDeliveryMode::foreground);
    ASSERT_EQ(r.execution->evidence.size(), 1u);
    EXPECT_EQ(r.execution->evidence[0].detail,
              "Every menu hop resolved uniquely and UI Automation accepted the final action");
    EXPECT_EQ(r.execution->detail, "target was already foreground or activated without a foreground-lock retry");
    // For the first row this proves that the front went back to 4660; for the second it proves
    // that giving it back does not take it away from the target.
    EXPECT_EQ(sim->front, front) << mode;
  }

  auto r = caller.call(*menu, R"({"pid":43,"window_id":99,"path":["File"]})");
  EXPECT_EQ(text_of(r), "invoke_menu: window_id is closed, stale, or invalid");
  EXPECT_EQ(r.refusal_code(), "menu_path_unavailable");
  // An unknown mode is an argument error and gets a different code from a menu that cannot be
  // reached. The comparison stops after the prefix, leaving the wording of the parse error open.
  r = caller.call(*menu, R"({"pid":43,"window_id":4661,"path":["File"],"delivery_mode":"sideways"})");
  EXPECT_EQ(snapshots::testing::code_of(r), "invalid_arguments") << text_of(r);
  EXPECT_TRUE(text_of(r).starts_with("invoke_menu: invalid arguments: ")) << text_of(r);
}

// A hop whose element refuses, or offers nothing to act with, names the
// segment the walk stopped at.
TEST_F(SimActions, InvokeMenuNamesTheSegmentWhoseHopFailed) {
  desktop::testing::load_scenario(*sim, R"({"windows": [
    {"id": 4661, "title": "Menus", "pid": 43, "tree": {"type": "Window", "name": "Menus", "children": [
      {"type": "MenuBar", "children": [
        {"type": "MenuItem", "name": "File", "patterns": ["expand"], "children": [
          {"type": "MenuItem", "name": "Open", "patterns": ["invoke"]},
          {"type": "MenuItem", "name": "Save", "patterns": ["invoke"]},
          {"type": "MenuItem", "name": "Print"}]}]}]}}]})");
  // Child 0 of the window is the menu bar and child 0 of the bar is File. The reference points
  // into the simulated tree itself, so changes made through it reach the later calls.
  auto& file = sim->window(4661).tree->children.at(0)->children.at(0);
  // Child 1 is Save. It still offers the invoke pattern but the call on it fails, unlike Print,
  // which has no pattern at all; the two must give different texts.
  file->children.at(1)->failing_patterns = desktop::kInvoke;
  auto menu = make_invoke_menu_tool(services);
  // An empty text marks a path that has to succeed. Segments count from 0, so a failure at Save or
  // Print, the second name of the path, is reported as segment 1.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(["File", "Open"])", ""},
      {R"(["File", "Save"])", "menu path segment 1: InvokePattern.Invoke failed: the pattern call failed (E_FAIL)"},
      {R"(["File", "Print"])", "menu path segment 1: element exposes no usable native menu pattern"},
  };
  for (const auto& [path, text] : cases) {
    auto r = caller.call(*menu, fmt::format(R"({{"pid":43,"window_id":4661,"path":{}}})", path));
    EXPECT_EQ(r.error(), !text.empty()) << path;
    if (!text.empty()) {
      EXPECT_EQ(text_of(r), text) << path;
    }
  }
  // This waits until the loop is done, because those cases need File to open. Open itself still
  // works, so the report has to name segment 0, where the walk really stopped.
  file->failing_patterns = desktop::kExpandCollapse;
  auto r = caller.call(*menu, R"({"pid":43,"window_id":4661,"path":["File", "Open"]})");
  EXPECT_EQ(text_of(r), "menu path segment 0: ExpandCollapse.Expand failed: the pattern call failed (E_FAIL)");
}

// A hop matches an enabled menu element by its trimmed name, case kept,
// and by the chain of named menus above it: the same label under two
// parents is two paths, twice under one parent is ambiguous.
TEST_F(SimActions, InvokeMenuMatchesEachHopByItsTrimmedNameAndItsChain) {
  desktop::testing::load_scenario(*sim, R"({"windows": [
    {"id": 4661, "title": "Menus", "pid": 43, "tree": {"type": "Window", "name": "Menus", "children": [
      {"type": "MenuBar", "children": [
        {"type": "MenuItem", "name": "File", "patterns": ["expand"], "children": [
          {"type": "MenuItem", "name": "  Close  ", "patterns": ["invoke"]},
          {"type": "MenuItem", "name": "Export", "patterns": ["invoke"], "enabled": false},
          {"type": "MenuItem", "name": "Copy", "patterns": ["invoke"]},
          {"type": "MenuItem", "name": "Copy", "patterns": ["invoke"]}]},
        {"type": "MenuItem", "name": "Edit", "patterns": ["expand"], "children": [
          {"type": "MenuItem", "name": "Close", "patterns": ["invoke"]}]}]}]}}]})");
  auto menu = make_invoke_menu_tool(services);
  // The File menu's Close is padded with spaces in the tree and still matches. The disabled Export
  // gives the same text as a name that is not there, so a caller cannot tell the two apart, while
  // the two Copy items under File are refused rather than the first one taken.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(["File", "Close"])", ""},
      {R"(["Edit", "Close"])", ""},
      {R"(["File", "close"])", "menu path segment 1 was not found"},
      {R"(["File", "Export"])", "menu path segment 1 was not found"},
      {R"(["File", "Copy"])", "menu path segment 1 is ambiguous"},
  };
  for (const auto& [path, text] : cases) {
    auto r = caller.call(*menu, fmt::format(R"({{"pid":43,"window_id":4661,"path":{}}})", path));
    EXPECT_EQ(r.error(), !text.empty()) << path << ": " << text_of(r);
    if (!text.empty()) {
      EXPECT_EQ(text_of(r), text) << path;
    }
  }
}

// The toolkit family read through the legacy path shows its menus there
// only: a path that names one is found, but nothing can act on it.
TEST_F(SimActions, InvokeMenuRefusesAMenuSeenOnlyThroughTheLegacyPath) {
  // A reference, so that the class name and the legacy tree set below change the simulated window
  // and not a copy.
  auto& w = sim->window(4660);
  w.class_name = "SALFRAME";
  const auto node = [](std::int32_t role, std::string name) {
    auto n = std::make_shared<desktop::testing::SimLegacyNode>();
    n->role = role;
    n->name = std::move(name);
    return n;
  };
  auto root = node(0x09, "Writer"), bar = node(0x02, ""), file = node(0x0C, "File");
  // The two Edit nodes are separate objects with the same name and parent, which is what makes
  // that path ambiguous.
  bar->children = {file, node(0x0C, "Edit"), node(0x0C, "Edit")};
  // The unnamed node is a sibling of Save and not its parent, so it adds nothing to Save's chain
  // of names.
  file->children = {node(0x0B, ""), node(0x0C, "Save")};
  root->children = {bar};
  w.legacy = root;
  auto menu = make_invoke_menu_tool(services);
  // Save alone is not found because File stands above it in its chain. The lookup still tells
  // missing and ambiguous names apart here, and a path that does resolve is refused at segment 0,
  // before any menu is opened.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(["File", "Save"])", "menu path segment 0 is exposed only through MSAA, not UI Automation"},
      {R"(["Save"])", "menu path segment 0 was not found"},
      {R"(["Edit"])", "menu path segment 0 is ambiguous"},
  };
  for (const auto& [path, text] : cases) {
    auto r = caller.call(*menu, fmt::format(R"({{"pid":42,"window_id":4660,"path":{}}})", path));
    EXPECT_TRUE(r.error()) << path;
    EXPECT_EQ(text_of(r), text) << path;
  }
  // The refusals must come from the lookup itself, without trying a pattern on some element first.
  EXPECT_TRUE(sim->pattern_calls.empty());
}

// XAML routing is recommended for a known XAML executable, whatever its
// windows' classes, and for a known XAML window class, whatever the
// executable; hidden and owned windows are not the process's to report.
TEST(DebugWindowInfo, RecommendsXamlRoutingByExecutableOrByWindowClass) {
  velmoran::async::LoopPool loops{1};
  auto sim = std::make_shared<SimDesktop>();
  desktop::testing::load_scenario(*sim, R"({"windows": [
    {"id": 1, "title": "Untitled", "pid": 42, "class": "Notepad", "image": "C:\\Windows\\System32\\NOTEPAD.EXE"},
    {"id": 2, "title": "Photos", "pid": 43, "class": "ApplicationFrameWindow", "image": "/usr/bin/host"},
    {"id": 3, "title": "Dialog", "pid": 43, "class": "Windows.UI.Core.CoreWindow"},
    {"id": 4, "title": "Hidden", "pid": 43, "class": "Windows.UI.Core.CoreWindow"},
    {"id": 5, "title": "Plain", "pid": 44, "class": "ApplicationFrameWindowX", "image": "/opt/calc.exe.bak"}]})");
  // Windows 3 and 4 share pid 43 and a class that differs from window 2's. If the owner or
  // visibility filter stopped working, they would show up in the window list expected for that
  // pid.
  sim->window(3).owner = 2;
  sim->window(4).visible = false;
  desktop::DesktopServices desktop{sim, velmoran::time::steady_clock(loops.next())};
  snapshots::testing::ToolCaller caller;
  input::InputServices services{std::make_shared<snapshots::SnapshotStore>("sim", nullptr), nullptr,
                                [&]() -> desktop::DesktopServices& { return desktop; }, caller.pool.executor()};
  auto tool = make_debug_window_info_tool(services);
  // The rows separate the two grounds for the recommendation: 42 has the executable alone, 43 the
  // window class alone, 44 neither. NOTEPAD.EXE matches after lowercasing, while calc.exe.bak and
  // ApplicationFrameWindowX show that a longer name that merely starts like a known one does not
  // count.
  const struct {
    int pid;
    const char* basename;
    bool exe_match;
    const char* windows;  // hwnd:class:match
    bool recommended;
  } cases[] = {
      {42, "notepad.exe", true, "1:Notepad:false ", true},
      {43, "host", false, "2:ApplicationFrameWindow:true ", true},
      {44, "calc.exe.bak", false, "5:ApplicationFrameWindowX:false ", false},
  };
  for (const auto& c : cases) {
    const auto r = caller.call(*tool, fmt::format(R"({{"pid":{}}})", c.pid));
    ASSERT_FALSE(r.error()) << *r.first_text();
    const auto& s = r.structured->as_object();
    EXPECT_EQ(s.at("exe_basename"), c.basename) << c.pid;
    EXPECT_EQ(s.at("exe_xaml_match"), c.exe_match) << c.pid;
    std::string windows;
    for (const auto& w : s.at("windows").as_array()) {
      // Each window adds one entry with a trailing space, so a single comparison checks which
      // windows are listed, their order and their match flags. The expected strings in the table
      // end in a space for that reason.
      windows += fmt::format("{}:{}:{} ", w.at("hwnd").to_number<std::uint64_t>(), w.at("class_name").as_string().c_str(),
                             w.at("xaml_class_match").as_bool());
    }
    EXPECT_EQ(windows, c.windows) << c.pid;
    EXPECT_EQ(s.at("xaml_routing_recommended"), c.recommended) << c.pid;
    // The structured report keeps the key order its text prints.
    std::vector<std::string> keys;
    // A Boost.JSON object is iterated in the order its members were inserted, so this sees the
    // order in which the report was built.
    for (const auto& member : s) keys.emplace_back(member.key());
    EXPECT_TRUE(std::ranges::is_sorted(keys)) << fmt::format("{}", fmt::join(keys, ","));
  }
}

}  // namespace
}  // namespace quv::tools
