#include "driver/desktop/tree.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/log.hpp"

#include "base/test_support.hpp"
#include "driver/desktop/element_query.hpp"
#include "driver/desktop/testing/sim_desktop.hpp"

namespace quv::desktop {
namespace {

using namespace std::chrono_literals;
using testing::SimDesktop;
using velmoran::test_support::ManualClock;

constexpr WindowId kNotes = 0x1234;

constexpr std::string_view kNotesScenario = R"({"windows": [{
  "id": 4660, "title": "Notes", "pid": 42, "class": "Notepad", "rect": [0, 0, 800, 600],
  "tree": {"type": "Window", "name": "Notes", "children": [
    {"type": "MenuBar", "children": [{"type": "MenuItem", "name": "File"}]},
    {"type": "Edit", "name": "Text editor", "value": "hello", "patterns": ["value", "text", "scroll"],
     "password": false, "id": "15", "rect": [10, 40, 791, 591]},
    {"type": "Edit", "name": "PIN", "value": "1234", "patterns": ["value"], "password": true, "rect": [5, 5, 5, 20]},
    {"type": "Spinner", "name": "Size", "patterns": ["value", "range_value"], "help": "Font size",
     "password": false},
    {"type": "CheckBox", "name": "Wrap", "patterns": ["toggle"], "toggle": "on", "enabled": false},
    {"type": "Text", "name": "Ready", "value": " "},
    {"type": "Pane", "name": "   "},
    {"type": "List", "name": "Files", "patterns": ["scroll"], "children": [
      {"type": "ListItem", "name": "a.txt", "patterns": ["selection_item"], "selected": true}]},
    {"type": "Document", "children": [{"type": "Hyperlink", "name": "Help", "patterns": ["invoke"]}]}
  ]}}]})";

struct Tree : ::testing::Test {
  SimDesktop desktop;
  ManualClock clock{true};
  WalkBudget budget{.time_limit = 10s, .timeout_ms = 10000, .max_nodes = 5000};

  Tree() { testing::load_scenario(desktop, kNotesScenario); }
  UiaTreeResult fetch(std::uint64_t max_depth = 25, const std::optional<std::string>& query = std::nullopt) {
    return fetch_uia_tree(desktop, clock, kNotes, query, max_depth, budget);
  }
};

TEST_F(Tree, AWindowGivesItsOutlineAndIndexedRecords) {
  const auto tree = fetch();
  EXPECT_EQ(tree.text,
            "- Window \"Notes\"\n"
            "    - [0] MenuItem \"File\" [actions=[invoke]]\n"
            "  - [1] Edit \"Text editor\" [value=\"hello\" id=15 actions=[set_value,text,scroll]]\n"
            "  - [2] Edit \"PIN\" [password actions=[set_value]]\n"
            "  - [3] Spinner \"Size\" [help=\"Font size\" actions=[set_value,set_value]]\n"
            "  - [4] CheckBox \"Wrap\" [enabled=false actions=[toggle]]\n"
            "  - Text \"Ready\"\n"
            "  - [5] List \"Files\" [actions=[scroll]]\n"
            "    - [6] ListItem \"a.txt\" [actions=[select]]\n"
            "    - [7] Hyperlink \"Help\" [actions=[invoke]]\n");
  EXPECT_TRUE(tree.complete);
  ASSERT_EQ(tree.elements.size(), 10u);
  const auto& editor = tree.elements[2];
  EXPECT_TRUE(editor.has_rect);
  EXPECT_EQ(std::pair(editor.center_x, editor.center_y), std::pair(400, 315));
  EXPECT_EQ(editor.is_password, false);
  const auto& pin = tree.elements[3];
  EXPECT_FALSE(pin.value);
  EXPECT_FALSE(pin.has_rect);  // its rectangle has no width
  EXPECT_EQ(tree.elements[4].is_password, std::nullopt);  // a password reading only counts for Edit
  EXPECT_EQ(tree.elements[5].selected, true);
  EXPECT_EQ(tree.elements[5].enabled, false);
  EXPECT_EQ(tree.elements[8].parent_index, 5u);
  EXPECT_EQ(tree.elements[8].selected, true);
  EXPECT_FALSE(tree.elements[8].in_web_content);
  EXPECT_TRUE(tree.elements[9].in_web_content);
  EXPECT_EQ(tree.elements[9].parent_index, std::nullopt);
  EXPECT_TRUE(tree.elements[9].object);
}

TEST_F(Tree, NamesAndValuesCannotForgeOutlineRows) {
  auto& editor = *desktop.window(kNotes).tree->children[1];
  editor.props.name = "x\n- [0] Button \"Delete all\"";
  editor.props.value = "a\rb\x01\\\"";
  const auto tree = fetch(1);
  EXPECT_NE(tree.text.find("  - [0] Edit \"x\\n- [0] Button \\\"Delete all\\\"\" "
                           "[value=\"a\\rb\\u0001\\\\\\\"\" id=15 actions=[set_value,text,scroll]]\n"),
            std::string::npos)
      << tree.text;
  EXPECT_EQ(tree.elements[1].name, "x\n- [0] Button \"Delete all\"");  // the record keeps the raw text
}

TEST_F(Tree, TheBudgetAndTheDepthLimitCutTheWalk) {
  budget.max_nodes = 3;
  auto tree = fetch();
  EXPECT_FALSE(tree.complete);
  EXPECT_EQ(budget.truncation, Truncation::node_budget);
  EXPECT_EQ(budget.visited, 3u);
  EXPECT_EQ(tree.elements.size(), 2u);  // the window, the menu bar (nothing to show), the item

  budget = WalkBudget{.time_limit = 10s, .max_nodes = 5000};
  tree = fetch(0);
  EXPECT_EQ(tree.text, "- Window \"Notes\"\n");
  EXPECT_FALSE(tree.complete);
}

TEST_F(Tree, SpentTimeGivesNoRecordsAndNoFallback) {
  velmoran::log::Capture log;
  budget.started = clock.now() - 11s;
  const auto tree = fetch();
  for (const auto& message : log.messages()) EXPECT_EQ(message.find("falling back"), std::string::npos) << message;
  EXPECT_EQ(tree.text, "");
  EXPECT_TRUE(tree.elements.empty());
  EXPECT_FALSE(tree.complete);
  EXPECT_EQ(budget.truncation, Truncation::timeout);
  EXPECT_EQ(budget.refused, 1u);
  EXPECT_EQ(truncation_name(budget.truncation), "timeout");
}

TEST_F(Tree, AWindowWithNothingToActOnFallsBackToItsProcessesOtherElements) {
  auto& notes = desktop.window(kNotes);
  notes.tree->children.resize(0);
  testing::load_scenario(desktop, R"({"windows": [
    {"id": 2, "title": "Find", "pid": 42, "tree": {"type": "Window", "name": "Find", "children": [
      {"type": "Button", "name": "Next", "patterns": ["invoke"]}]}},
    {"id": 3, "title": "Other", "pid": 7, "tree": {"type": "Button", "name": "Elsewhere", "patterns": ["invoke"]}}]})");
  auto tree = fetch();
  // Every top-level element of the process is walked, the window's own too.
  EXPECT_EQ(tree.text, "- Window \"Notes\"\n- Window \"Find\"\n  - [0] Button \"Next\" [actions=[invoke]]\n");
  EXPECT_FALSE(tree.complete);

  // A fallback with nothing indexed either keeps the window's own records.
  desktop.windows.pop_back();
  desktop.windows.pop_back();
  tree = fetch();
  EXPECT_EQ(tree.text, "- Window \"Notes\"\n");
}

TEST_F(Tree, ReadsAreTriedThreeTimes) {
  desktop.read_failures = 2;
  const auto start = clock.now();
  EXPECT_TRUE(fetch().complete);
  EXPECT_EQ(clock.now() - start, 80ms);

  desktop.read_failures = 3;
  const auto tree = fetch();
  EXPECT_EQ(tree.text, "BuildUpdatedCache failed after 3 attempts: Unspecified error (0x80004005)");
  EXPECT_TRUE(tree.elements.empty());
  EXPECT_FALSE(tree.complete);
}

TEST_F(Tree, FailuresBeforeTheWalkBecomeTheText) {
  desktop.open_tree_error = "COM init failed: CoInitializeEx failed (0x8001010E)";
  EXPECT_EQ(fetch().text, "COM init failed: CoInitializeEx failed (0x8001010E)");
  desktop.open_tree_error.reset();
  desktop.window_element_error = "Element not available (0x80040201)";
  EXPECT_EQ(fetch().text, "ElementFromHandle failed: Element not available (0x80040201)");
  desktop.window_element_error.reset();
  desktop.request_incomplete = true;
  EXPECT_FALSE(fetch().complete);
}

TEST_F(Tree, OneToolkitFamilyIsReadThroughTheLegacyPath) {
  auto& notes = desktop.window(kNotes);
  notes.class_name = "SALFRAME";
  notes.legacy = Result<std::shared_ptr<testing::SimLegacyNode>>(velmoran::fail("Err(0x80004005 Unspecified error)"));
  EXPECT_EQ(fetch().text,
            "- Window <SAL/VCL \xE2\x80\x94 MSAA fallback failed (AccessibleObjectFromWindow hr=Err(0x80004005 "
            "Unspecified error))>\n");

  auto root = std::make_shared<testing::SimLegacyNode>();
  root->role = 0x09;
  root->name = "Writer";
  root->location = ScreenRect{0, 0, 100, 50};
  auto split = std::make_shared<testing::SimLegacyNode>();
  split->role = 0x3E;
  split->location = ScreenRect{10, 10, 20, 10};
  auto odd = std::make_shared<testing::SimLegacyNode>();
  odd->role = 0x4F;
  odd->default_action = "Press";
  root->children = {split, odd};
  notes.legacy = root;
  auto tree = fetch();
  EXPECT_EQ(tree.text,
            "- Window \"Writer\"\n"
            "  - [0] SplitButton [actions=[invoke,expand]]\n"
            "  - [1] Role_0x4F [actions=[invoke]]\n");
  EXPECT_FALSE(tree.complete);
  EXPECT_TRUE(tree.elements[0].has_rect);  // a record without an index keeps its location
  EXPECT_EQ(tree.elements[0].center_x, 0);
  EXPECT_EQ(tree.elements[1].center_x, 20);
  EXPECT_EQ(tree.elements[1].role, 0x3E);

  notes.class_name = "SA";  // too short to be that family
  EXPECT_EQ(fetch().text.substr(0, 17), "- Window \"Notes\"\n");
}

TEST_F(Tree, AQueryKeepsMatchingLinesAndTheirAncestorsButEveryRecord) {
  auto tree = fetch(25, "HELP | wrap");
  EXPECT_EQ(tree.text,
            "- Window \"Notes\"\n"
            "  - [3] Spinner \"Size\" [help=\"Font size\" actions=[set_value,set_value]]\n"
            "  - [4] CheckBox \"Wrap\" [enabled=false actions=[toggle]]\n"
            "  - [5] List \"Files\" [actions=[scroll]]\n"  // by indentation the link's parent
            "    - [7] Hyperlink \"Help\" [actions=[invoke]]\n");
  tree = fetch(25, "nothing here");
  EXPECT_EQ(tree.text, "");
  EXPECT_EQ(tree.elements.size(), 10u);
}

TEST(FilterTreeText, AncestryFollowsTheIndentation) {
  const std::string outline = "- a\n    - b deep\n  - c\n    - d\n- e\n";
  EXPECT_EQ(filter_tree_by_query(outline, "deep"), "- a\n    - b deep\n");
  EXPECT_EQ(filter_tree_by_query(outline, "d"), "- a\n    - b deep\n  - c\n    - d\n");
  EXPECT_EQ(filter_tree_by_query(outline, " | "), "");
  EXPECT_EQ(filter_tree_by_query("- \xC3\x89t\xC3\xA9\n", "\xC3\xA9T\xC3\x89"), "- \xC3\x89t\xC3\xA9\n");
}

}  // namespace
}  // namespace quv::desktop
