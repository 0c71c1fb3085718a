// The pattern step of a click on the simulated Windows-shaped desktop: the
// order of the patterns, the attempt codes, and the island window held off
// during the call.

#include <gtest/gtest.h>

#include "base/test_support.hpp"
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
    return click_element_by_pattern(services, request, [&](std::string_view verb) {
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
    EXPECT_EQ(repeat_invoke(scene.services, element, c.count, WindowId{5}), c.answer);
    EXPECT_EQ(scene.sim->pattern_calls, std::vector<Pattern>(c.calls, kInvoke));
    if (c.calls > 0) {
      EXPECT_EQ(scene.clock->now() - before, std::chrono::milliseconds(40) * (c.calls - 1));
    }
    EXPECT_EQ(scene.sim->enable_calls.size(), 2 * c.calls);  // held off around each call, and given back
    EXPECT_TRUE(scene.sim->window(5).enabled);
  }
  Scene scene("WinUIDesktopWin32WindowClass", kInvoke);
  EXPECT_EQ(repeat_invoke(scene.services, nullptr, 2, WindowId{5}), false);
}

}  // namespace
}  // namespace quv::desktop
