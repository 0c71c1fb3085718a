// The pattern step of a click on the simulated Windows-shaped desktop: the
// order of the patterns, the attempt codes, and the island window held off
// during the call; the element scroll and focus workers beside it.

#include <gtest/gtest.h>

#include "base/test_support.hpp"
#include "driver/desktop/ax_input.hpp"
#include "driver/desktop/element_click.hpp"
#include "driver/desktop/testing/sim_desktop.hpp"

namespace quv::desktop {
namespace {

using testing::SimDesktop;
using velmoran::fail;
using testing::SimNode;
using Kind = ElementClickOutcome::Kind;

struct Scene {
  std::shared_ptr<SimDesktop> sim = std::make_shared<SimDesktop>();
  std::shared_ptr<SimNode> node = std::make_shared<SimNode>();
  std::shared_ptr<velmoran::test_support::ManualClock> clock =
      std::make_shared<velmoran::test_support::ManualClock>(true);
  DesktopServices services{sim, clock};

  explicit Scene(std::string class_name, std::uint8_t patterns, std::uint8_t failing = 0) {
    node->props.patterns = patterns;
    node->failing_patterns = failing;
    sim->windows.push_back({.id = 5, .title = "App", .pid = 1, .class_name = std::move(class_name), .tree = node});
  }
  ElementClickOutcome click(bool allowed = true, bool modifiers = false, bool check_point = false,
                            std::optional<boost::json::value> refusal = std::nullopt) {
    ElementRef element = sim->open_tree_reader().value()->window_element(5).value();
    ElementClickRequest request{element, WindowId{5}, 3, Point{40, 50}, allowed, modifiers, check_point};
    return click_element_by_uia_pattern(services, request, [&](std::string_view verb) {
      EXPECT_EQ(verb, "clicking");
      return refusal;
    });
  }
};

std::vector<int> codes(const ElementClickOutcome& o) {
  std::vector<int> out;
  for (auto a : o.attempts) out.push_back(static_cast<int>(a));
  return out;
}

TEST(ElementClick, TriesThePatternsInOrderAndRecordsTheFailedOnes) {
  Scene invoked("Button", kInvoke | kToggle);
  auto o = invoked.click();
  EXPECT_EQ(o.kind, Kind::performed);
  EXPECT_EQ(codes(o), std::vector<int>{7});
  EXPECT_EQ(o.message, "\xE2\x9C\x85 Performed UIA Invoke on [3] (screen (40,50)).");

  Scene toggled("Button", kToggle);
  EXPECT_EQ(codes(toggled.click()), std::vector<int>{8});

  Scene selected("Button", kInvoke | kSelectionItem, kInvoke);
  o = selected.click();
  EXPECT_EQ(o.kind, Kind::performed);
  EXPECT_EQ(codes(o), (std::vector<int>{7, 9}));
  EXPECT_EQ(o.message, "\xE2\x9C\x85 Performed UIA SelectionItem.Select on [3] (screen (40,50)).");
  EXPECT_TRUE(selected.sim->enable_calls.empty());

  Scene failing("Button", kInvoke | kExpandCollapse, kInvoke | kExpandCollapse);
  o = failing.click(true, false, true);
  EXPECT_EQ(o.kind, Kind::point_checked);
  EXPECT_EQ(codes(o), (std::vector<int>{7, 10}));
  o = failing.click(true, false, true, boost::json::value("covered"));
  EXPECT_EQ(o.kind, Kind::refused);
  EXPECT_EQ(o.refusal, boost::json::value("covered"));
  EXPECT_EQ(failing.click(false).kind, Kind::not_performed);
  EXPECT_TRUE(failing.click(false).attempts.empty());
}

TEST(ElementClick, AnIslandWindowIsHeldOffForExactlyThePatternCall) {
  Scene island("Windows.UI.Core.CoreWindow", kInvoke | kToggle, kInvoke);
  auto o = island.click();
  EXPECT_EQ(codes(o), (std::vector<int>{7, 8}));
  EXPECT_EQ(island.sim->enable_calls, (std::vector<std::pair<WindowId, bool>>{{5, false}, {5, true}, {5, false}, {5, true}}));
  EXPECT_TRUE(island.sim->window(5).enabled);

  Scene disabled("Windows.UI.Core.CoreWindow", kInvoke);
  disabled.sim->window(5).enabled = false;
  disabled.click();
  EXPECT_EQ(disabled.sim->enable_calls, (std::vector<std::pair<WindowId, bool>>{{5, false}}));
  EXPECT_FALSE(disabled.sim->window(5).enabled);

  Scene chromium("Chrome_WidgetWin_1", kInvoke);
  o = chromium.click(true, true);
  EXPECT_EQ(o.kind, Kind::point_checked);
  EXPECT_TRUE(chromium.sim->pattern_calls.empty());
  EXPECT_EQ(chromium.click(true, false).kind, Kind::performed);
}

// A WinUI 3 multi-click is separate invokes, two at least, and stops at the
// first that fails, naming it.
TEST(ElementClick, ARepeatedInvokeMakesEachCallAndNamesTheOneThatFailed) {
  struct Case {
    std::uint64_t count;
    std::uint8_t patterns;
    int calls_before_failing;  // -1: none fails
    Result<bool> answer;
    std::size_t calls;
  };
  const Case cases[] = {
      {2, kInvoke, -1, true, 2},
      {3, kInvoke, -1, true, 3},
      {1, kInvoke, -1, true, 2},
      {2, kToggle, -1, false, 0},
      {3, kInvoke, 1, fail("UIA Invoke #1: the pattern call failed (E_FAIL)"), 2},
      {2, kInvoke, 0, fail("UIA Invoke #0: the pattern call failed (E_FAIL)"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    Scene scene("WinUIDesktopWin32WindowClass", c.patterns, c.calls_before_failing < 0 ? 0 : c.patterns);
    scene.node->calls_before_failing = std::max(c.calls_before_failing, 0);
    ElementRef element = scene.sim->open_tree_reader().value()->window_element(5).value();
    const auto before = scene.clock->now();
    EXPECT_EQ(repeat_invoke_worker(scene.services, element, c.count, WindowId{5}), c.answer);
    EXPECT_EQ(scene.sim->pattern_calls, std::vector<Pattern>(c.calls, kInvoke));
    if (c.calls > 0) {
      EXPECT_EQ(scene.clock->now() - before, std::chrono::milliseconds(40) * (c.calls - 1));
    }
    EXPECT_EQ(scene.sim->enable_calls.size(), 2 * c.calls);  // held off around each call, and given back
    EXPECT_TRUE(scene.sim->window(5).enabled);
  }
  Scene scene("WinUIDesktopWin32WindowClass", kInvoke);
  EXPECT_EQ(repeat_invoke_worker(scene.services, nullptr, 2, WindowId{5}), false);
}

// Page steps only, one call each, the entry checked first; a failed step
// ends the loop with the steps before it made.
TEST(ElementWorkers, AScrollMakesOnePageStepACallAndStopsAtTheFirstFailure) {
  enum class Entry { element, absent, legacy, null };
  struct Case {
    Entry entry;
    const char* direction;
    std::uint32_t amount;
    std::optional<std::size_t> calls_before_failing;
    std::optional<std::string> error;
    std::vector<std::string> calls;
  };
  const auto steps = [](std::size_t n, const char* call) { return std::vector<std::string>(n, call); };
  const Case cases[] = {
      {Entry::element, "down", 0, {}, {}, steps(1, "v 1 page")},
      {Entry::element, "up", 3, {}, {}, steps(3, "v -1 page")},
      {Entry::element, "left", 2, {}, {}, steps(2, "h -1 page")},
      {Entry::element, "right", 1, {}, {}, steps(1, "h 1 page")},
      {Entry::element, "down", 3, 1, "the scroll call failed", steps(2, "v 1 page")},
      {Entry::element, "Up", 3, {}, "unknown scroll direction Up", {}},
      {Entry::element, "DOWN", 3, {}, "unknown scroll direction DOWN", {}},
      {Entry::absent, "Up", 3, {}, "element [7] is not in the UIA cache", {}},
      {Entry::legacy, "down", 3, {}, "element [7] is not a UIA scroll element", {}},
      {Entry::null, "down", 3, {}, "cached UIA scroll element is null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.direction) + " " + std::to_string(c.amount));
    Scene scene("Button", 0);
    scene.sim->scrolls_before_failing = c.calls_before_failing;
    ElementRef element = scene.sim->open_tree_reader().value()->window_element(5).value();
    UiaScrollRequest request{7, std::nullopt, c.direction, c.amount};
    if (c.entry != Entry::absent) request.cached = CachedElement{c.entry == Entry::legacy, c.entry == Entry::null ? nullptr : element};
    auto done = uia_scroll_worker(scene.services, request);
    EXPECT_EQ(done ? std::nullopt : std::optional(done.error().message), c.error);
    EXPECT_EQ(scene.sim->scroll_calls, c.calls);
  }
}

// The root of an island or a Chromium window is off for the check and the
// focus request and comes back as it was, whatever the outcome.
TEST(ElementWorkers, AFocusHoldsTheRootOffAndSetsItBackAsItWas) {
  enum class Entry { element, absent, legacy, failing };
  using Calls = std::vector<std::pair<WindowId, bool>>;
  struct Case {
    const char* class_name;
    Entry entry;
    bool root_enabled;
    WindowId window;
    std::optional<std::string> error;
    Calls enable_calls;
  };
  const Case cases[] = {
      {"Button", Entry::element, true, 5, {}, {}},
      {"Windows.UI.Core.CoreWindow", Entry::element, true, 5, {}, {{5, false}, {5, true}}},
      {"Chrome_WidgetWin_1", Entry::element, false, 5, {}, {{5, false}}},
      {"Windows.UI.Core.CoreWindow", Entry::element, true, 0, {}, {}},
      {"Windows.UI.Core.CoreWindow", Entry::absent, true, 5, "missing admitted element", {{5, false}, {5, true}}},
      {"Chrome_WidgetWin_1", Entry::legacy, true, 5, "element is an MSAA element, not a UIA element",
       {{5, false}, {5, true}}},
      {"Chrome_WidgetWin_1", Entry::failing, true, 5, "E_ACCESSDENIED", {{5, false}, {5, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.class_name);
    Scene scene(c.class_name, 0);
    scene.sim->window(5).enabled = c.root_enabled;
    if (c.entry == Entry::failing) scene.node->focus_error = "E_ACCESSDENIED";
    ElementRef element = scene.sim->open_tree_reader().value()->window_element(5).value();
    UiaFocusRequest request{std::nullopt, c.window};
    if (c.entry != Entry::absent) request.cached = CachedElement{c.entry == Entry::legacy, element};
    auto done = uia_focus_worker(scene.services, request);
    EXPECT_EQ(done ? std::nullopt : std::optional(done.error().message), c.error);
    EXPECT_EQ(scene.sim->enable_calls, c.enable_calls);
    EXPECT_EQ(scene.sim->window(5).enabled, c.root_enabled);
    EXPECT_EQ(scene.sim->focused_node == scene.node, !c.error);
  }
}

}  // namespace
}  // namespace quv::desktop
