// The page readers' pure steps: what is hidden and what may be done with a
// node, semantic nodes from an accessibility tree, ranking and the outline,
// DOM-ref candidates, refs and continuations in the binding store, the frame
// tree that proves a ref's frame, and the screenshot reply checks.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "base/picture/picture.hpp"
#include "base/picture/picture_test_support.hpp"
#include "base/text.hpp"
#include "driver/browser/bindings.hpp"
#include "driver/browser/dom_document.hpp"
#include "driver/browser/frames.hpp"
#include "driver/browser/semantic_layout.hpp"
#include "driver/browser/semantic_snapshot.hpp"
#include "driver/browser/semantic_tree.hpp"
#include "driver/browser/viewport.hpp"

namespace quv::browser {
namespace {

using boost::json::parse;
using boost::json::value;
using A = SemanticAction;
using V = SemanticVisibility;

// Builds a layout entry with just bounds and the given styles; paint order, client rect and scroll
// rect are for the tests to set. A style name that is not in kSemanticStyleProperties is dropped
// silently, so a misspelt name here gives a plain box and a case that tests nothing.
LayoutEntry box(double x, double y, double w, double h,
                std::initializer_list<std::pair<std::string_view, std::string>> styles = {}) {
  LayoutEntry e;
  e.bounds = Rect{x, y, w, h};
  for (const auto& [name, v] : styles) {
    // Styles are stored by position, so the slot a name has in the property table is also the slot
    // its value takes in the entry.
    for (std::size_t i = 0; i < kSemanticStyleProperties.size(); ++i) {
      if (kSemanticStyleProperties[i] == name) e.styles[i] = v;
    }
  }
  return e;
}

// Hiding is decided in two steps: single declarations are read as text, then DOM flags, box and
// viewport are combined into one visibility. The case table below fixes which of those inputs wins
// when they disagree.
TEST(PageVisibility, DeclarationsStylesAndBoxes) {
  // Names and values match after trimming and lowercasing and with !important taken off, so "
  // Display" with "NONE !important" hides. Opacity hides at zero or below and takes one sign: "+0"
  // and "-1" hide, while "+-0" and "0%" are not read as numbers and leave the element shown. For
  // visibility, "hidden" counts and "collapse" does not.
  const std::tuple<const char*, const char*, bool> declarations[] = {
      {" Display", "NONE !important", true}, {"visibility", "hidden", true}, {"visibility", "collapse", false},
      {"opacity", "0.0", true},              {"opacity", "0%", false},       {"opacity", "-1", true},
      {"opacity", "+0", true},               {"opacity", "+-0", false},      {"opacity", "+0.5", false},
      {"", "none", false},                   {"color", "none", false}};
  for (const auto& [p, v, hides] : declarations) EXPECT_EQ(declaration_hides(p, v), hides) << p << ":" << v;
  EXPECT_TRUE(style_sets_zero_opacity("color: red; opacity:0"));
  EXPECT_FALSE(style_sets_zero_opacity("opacity"));

  const Rect viewport{0, 0, 800, 600};
  // The three nodes differ in a single flag, so a changed result in the table points to that flag:
  // hidden comes from the DOM walk, transparent from an opacity of zero.
  DomNodeInfo shown, hidden, clear;
  hidden.hidden = true;
  clear.transparent = true;
  const auto in_view = box(10, 10, 50, 20);
  const auto zero_wide = box(10, 10, 0, 20);
  struct Case {
    const DomNodeInfo* dom;
    std::optional<LayoutEntry> layout;
    std::optional<Rect> viewport;
    V expected;
  };
  // The order of precedence shows in pairs of rows. A transparent node is css_hidden even with a
  // good box. A DOM-hidden node is css_hidden when its box has no width or is missing, where a
  // shown node would be no_layout or unknown. With a box but no viewport, nothing can be said
  // about position, so the answer is unknown.
  const Case cases[] = {
      {&shown, in_view, viewport, V::in_viewport},
      {&clear, in_view, viewport, V::css_hidden},
      {&hidden, zero_wide, viewport, V::css_hidden},
      {&shown, zero_wide, viewport, V::no_layout},
      {&shown, std::nullopt, viewport, V::unknown},
      {&hidden, std::nullopt, viewport, V::css_hidden},
      {&hidden, in_view, viewport, V::in_viewport},  // DOM-hidden with a box stays unless its styles hide it
      {&shown, box(10, 10, 50, 20, {{"visibility", "hidden"}}), viewport, V::css_hidden},
      {&shown, in_view, std::nullopt, V::unknown},
      {&shown, box(-50, 0, 50, 10), viewport, V::near_viewport},    // touches the left edge only
      {&shown, box(-1050, 0, 50, 10), viewport, V::offscreen},      // right edge 1000 px left of it
      {&shown, box(0, 2000, 50, 10), viewport, V::offscreen},
      {nullptr, std::nullopt, viewport, V::unknown},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // A case without a layout passes a null pointer, which stands for a node the layout snapshot
    // did not list. That differs from zero_wide, which was listed but has no area.
    EXPECT_EQ(classify_visibility(c.dom, c.layout ? &*c.layout : nullptr, c.viewport), c.expected) << "case " << i;
  }
}

// The expected lists are compared as vectors, so the order of the actions matters as well as their
// presence.
TEST(PageVisibility, ActionsFollowRoleStateElementAndBox) {
  using States = std::map<std::string, value>;
  DomNodeInfo input, file, div_click, div_tab, body, plain;
  input.node_name = "input";
  input.attributes = {{"type", "checkbox"}};
  // The type is written in capitals to show that the file input is recognised whatever the case,
  // and that it then offers upload in place of type.
  file.node_name = "input";
  file.attributes = {{"type", "FILE"}};
  div_click.node_name = "div";
  div_click.attributes = {{"onclick", ""}};
  div_tab.node_name = "span";
  // A negative tabindex makes an element focusable by script but gives no action by itself. The
  // same span with a pointer cursor does become clickable, so the cursor is what decides there.
  div_tab.attributes = {{"tabindex", "-1"}};
  body.node_name = "body";
  plain.node_name = "div";
  const auto shown = box(0, 0, 10, 10);
  const auto pointer = box(0, 0, 10, 10, {{"cursor", "pointer"}});
  const auto no_events = box(0, 0, 10, 10, {{"pointer-events", "NONE"}});
  auto scroller = box(0, 0, 100, 100, {{"overflow-y", "auto"}});
  scroller.client_rect = Rect{0, 0, 100, 100};
  // The content is half a pixel taller than the box. That is rounding rather than real overflow,
  // so overflow-y:auto alone must not give a scroll action; with 400 against 100 below, it does.
  scroller.scroll_rect = Rect{0, 0, 100, 100.5};
  auto scrolls = scroller;
  scrolls.scroll_rect = Rect{0, 0, 100, 400};
  struct Case {
    std::string role;
    States states;
    const DomNodeInfo* dom;
    const LayoutEntry* layout;
    std::vector<A> expected;
  };
  // Pointer goes with another action on a node that has a box and takes pointer events:
  // pointer-events none leaves a button its click but removes pointer, and a scroll-only node gets
  // none. A generic node needs its box even for click, while a textbox role gives type with
  // neither DOM nor layout. Disabled empties the list, and a pointer cursor on body is ignored,
  // since it would make the whole page one click target.
  const Case cases[] = {
      {"checkbox", {}, &input, &shown, {A::click, A::type, A::pointer}},
      {"button", {}, &file, &shown, {A::click, A::upload, A::pointer}},
      {"button", {{"disabled", true}}, &plain, &shown, {}},
      {"button", {}, &plain, &no_events, {A::click}},
      {"generic", {}, &div_click, &shown, {A::click, A::pointer}},
      {"generic", {}, &div_click, nullptr, {}},
      {"generic", {}, &div_tab, &shown, {}},
      {"generic", {}, &div_tab, &pointer, {A::click, A::pointer}},
      {"generic", {}, &body, &pointer, {}},
      {"generic", {}, &plain, &scroller, {}},
      {"generic", {}, &plain, &scrolls, {A::scroll}},
      {"textbox", {}, nullptr, nullptr, {A::type}},
      {"generic", {{"editable", "plaintext"}}, &plain, &shown, {A::type, A::pointer}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(derive_semantic_actions(c.role, c.states, c.dom, c.layout), c.expected) << "case " << i;
  }
}

// Flags set on an element must reach its descendants, while the subtree counter goes up just once
// where hiding begins. The tree also mixes in a text node without an id, a user-agent shadow root
// and a framed document, which are the places where the walk has to skip something or switch
// context.
TEST(PageVisibility, TheDomWalkMarksHiddenAndTransparentSubtrees) {
  const value root = parse(R"({"nodeType":9,"backendNodeId":1,"frameId":"F","children":[
    {"nodeType":1,"nodeName":"DIV","backendNodeId":2,"attributes":["aria-hidden","TRUE"]},
    {"nodeType":1,"nodeName":"DIV","backendNodeId":3,"attributes":["aria-hidden","true"],
     "children":[{"nodeType":1,"nodeName":"SPAN","backendNodeId":4}]},
    {"nodeType":1,"nodeName":"DIV","backendNodeId":5,"attributes":["style","opacity: 0.0"],
     "children":[{"nodeType":3,"nodeName":"#text"},{"nodeType":1,"nodeName":"B","backendNodeId":6}]},
    {"nodeType":1,"nodeName":"INPUT","backendNodeId":7,
     "shadowRoots":[{"nodeType":11,"shadowRootType":"user-agent","backendNodeId":8}]},
    {"nodeType":1,"nodeName":"IFRAME","backendNodeId":9,
     "contentDocument":{"nodeType":9,"backendNodeId":10,"frameId":"G","children":[{"nodeType":1,"nodeName":"P","backendNodeId":11}]}}]})");
  DomVisibilityIndex index;
  std::uint64_t counter = 0;
  walk_dom_visibility(root, false, std::nullopt, std::string("F"), counter, index);
  // aria-hidden is compared with its exact lowercase value, so "TRUE" hides nothing.
  EXPECT_FALSE(index.nodes.at(2).hidden);
  EXPECT_TRUE(index.nodes.at(3).hidden);
  EXPECT_TRUE(index.nodes.at(4).hidden);
  EXPECT_EQ(index.hidden_subtree_count, 2u);  // 3 and 5, not their descendants
  EXPECT_TRUE(index.nodes.at(6).transparent);
  // The user-agent shadow root holds the browser's own inner parts of the input. It is not walked,
  // so its id does not show up in the index.
  EXPECT_FALSE(index.nodes.contains(8));
  // Walking into contentDocument switches to that document's frame id, and the framed paragraph's
  // parent is the document node 10, not the iframe element 9.
  EXPECT_EQ(index.nodes.at(11).frame_id, "G");
  EXPECT_EQ(index.nodes.at(11).parent_backend_node_id, 10);
  // Orders count from zero in document order over nodes that have a backend id: 1, 2, 3, 4 and 5
  // take 0 to 4, the text node without an id takes none, so 6 gets 5.
  EXPECT_EQ(index.nodes.at(6).order, 5u);
  // The counter goes up once for a node put in the index and not for a skipped one. It is passed
  // by reference so that numbering can carry on over the whole recursion.
  EXPECT_EQ(counter, index.nodes.size());
}

TEST(SemanticNodes, TextIsNormalizedAndValuesRead) {
  // The first two inputs are zero-width spaces and a private-use character, which leave no
  // readable text and so give nullopt rather than an empty string. Runs of no-break spaces shrink
  // to one plain space, and long text is cut at 1000. The literal before "b" is split because the
  // compiler would otherwise read the b as a further hex digit of \xA0.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"\xE2\x80\x8B\xE2\x80\x8B", std::nullopt},
      {"\xEE\x80\x81", std::nullopt},
      {"a\xC2\xA0\xC2\xA0" "b", "a b"},
      {"  Pay\n now  ", "Pay now"},
      {std::string(1500, 'x'), std::string(1000, 'x')},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_semantic_text(in), out) << in;
  const value number = parse(R"({"value":3})"), flag = parse(R"({"value":true})"), none = parse(R"({"value":null})");
  EXPECT_EQ(ax_value_text(&number), "3");
  // A double with no fraction prints as an integer, so 3 and 3.0 in a reply give the same text. A
  // null value counts as no value, not as the word null.
  const value whole = parse(R"({"value":3.0})"), part = parse(R"({"value":2.5})");
  EXPECT_EQ(ax_value_text(&whole), "3");
  EXPECT_EQ(ax_value_text(&part), "2.5");
  EXPECT_EQ(ax_value_text(&flag), "true");
  EXPECT_EQ(ax_value_text(&none), std::nullopt);
}

// One model is made from three sources joined by backend node id: the accessibility tree gives
// roles and names, the DOM index gives attributes and parents, and the layout map gives boxes.
// Interactive DOM elements that the accessibility tree lacks are appended with "dom-" ids.
TEST(SemanticNodes, ATreeGivesItsMeaningfulNodesAndTheElementsItLeftOut) {
  const value dom = parse(R"({"nodeType":9,"backendNodeId":1,"children":[
    {"nodeType":1,"nodeName":"BUTTON","backendNodeId":2},
    {"nodeType":1,"nodeName":"DIV","backendNodeId":3,"attributes":["onclick","go","aria-label",""," placeholder","x"]},
    {"nodeType":1,"nodeName":"INPUT","backendNodeId":4,"attributes":["type","Radio","title","Pick"]},
    {"nodeType":1,"nodeName":"DIV","backendNodeId":5,"attributes":["style","position:fixed"]},
    {"nodeType":1,"nodeName":"BUTTON","backendNodeId":6,"attributes":["disabled",""]}]})");
  DomVisibilityIndex index;
  std::uint64_t counter = 0;
  walk_dom_visibility(dom, false, std::nullopt, std::nullopt, counter, index);
  LayoutMap layout;
  layout[2] = box(10, 10, 50, 20);
  layout[2].paint_order = 1;
  layout[3] = box(10, 100, 50, 20);
  layout[3].paint_order = 2;
  layout[4] = box(10, 200, 50, 20);
  layout[6] = box(10, 300, 50, 20);
  // A later-painted fixed overlay over the button.
  layout[5] = box(0, 0, 100, 50, {{"position", "fixed"}, {"display", "block"}});
  // The overlay spans 0 to 100 by 0 to 50 and so covers the button at 10 to 60 by 10 to 30. Its
  // paint order of 9 against the button's 1 puts it on top, which turns the button's visibility
  // into page_occluded.
  layout[5].paint_order = 9;
  const value ax = parse(R"({"nodes":[
    {"nodeId":"1","role":{"value":"RootWebArea"},"name":{"value":"Shop"},"backendDOMNodeId":1,"childIds":["2","7","8"]},
    {"nodeId":"2","parentId":"1","role":{"value":"button"},"name":{"value":"Pay"},"backendDOMNodeId":2,
     "properties":[{"name":"focused","value":{"value":false}},{"name":"hidden","value":{"value":true}}]},
    {"nodeId":"7","parentId":"2","role":{"value":"StaticText"},"name":{"value":"Pay"}},
    {"nodeId":"8","parentId":"1","role":{"value":"StaticText"},"name":{"value":"Total"}},
    {"nodeId":"9","parentId":"8","role":{"value":"InlineTextBox"},"name":{"value":"Total"}},
    {"nodeId":"10","ignored":true,"role":{"value":"generic"},"name":{"value":"skip"}},
    {"nodeId":"","role":{"value":"generic"}},
    {"nodeId":"11","ignored":"true"}]})");
  // The index must be filled by walk_dom_visibility before this call, because the elements left
  // out of the tree are found through it.
  auto collected = parse_ax_nodes(ax, index, layout, Rect{0, 0, 800, 600}, {});
  ASSERT_TRUE(collected.had_nodes);
  std::vector<std::string> ids;
  for (const auto& n : collected.model.nodes) ids.push_back(n.node_id);
  // Node 7 goes because it repeats the name of its button, 9 is an inline text box, 10 is ignored
  // and the next has an empty id. Node 11 stays, since its ignored flag is a string and not a
  // boolean. Of the DOM elements, 2 is already in the tree, 5 is a plain div and 6 is disabled, so
  // 3 and 4 are added.
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "8", "11", "dom-3", "dom-4"}));
  const auto& nodes = collected.model.nodes;
  EXPECT_EQ(nodes[0].role, "rootwebarea");
  EXPECT_EQ(nodes[1].visibility, V::page_occluded);
  // Two properties came in for the button and one became a state, so properties are filtered
  // rather than copied across.
  EXPECT_EQ(nodes[1].states.size(), 1u);
  EXPECT_EQ(nodes[3].role, "unknown");
  EXPECT_EQ(nodes[4].role, "generic");
  EXPECT_EQ(nodes[4].name, std::nullopt);  // an empty aria-label decides
  EXPECT_EQ(nodes[4].actions, (std::vector<A>{A::click, A::pointer}));
  // The div's DOM parent is the document, backend id 1. That id belongs to accessibility node "1",
  // and so the added node is hung under it.
  EXPECT_EQ(nodes[4].parent_id, "1");
  EXPECT_EQ(nodes[5].role, "textbox");  // the type is compared case-sensitively
  EXPECT_EQ(nodes[5].name, "Pick");
  // A "nodes" field that is not an array means there was no tree at all. The caller can tell this
  // from a tree that was read but gave no nodes.
  EXPECT_EQ(parse_ax_nodes(parse(R"({"nodes":{}})"), index, layout, std::nullopt, {}).had_nodes, false);
}

// Only a later-painted positioned element that takes pointer events and is
// no DOM relative of the node hides it; a node without a box stays unknown.
TEST(SemanticNodes, OnlyAnUnrelatedPositionedOverlayOccludes) {
  const value ax = parse(R"({"nodes":[
    {"nodeId":"2","role":{"value":"button"},"name":{"value":"Pay"},"backendDOMNodeId":2},
    {"nodeId":"3","role":{"value":"button"},"name":{"value":"Later"},"backendDOMNodeId":3}]})");
  // The paint orders are fixed inside the helper, 1 for the button and 9 for the overlay, so a
  // case can only differ in DOM relation, styles and cover.
  const auto visibility_of_pay = [&](std::string_view dom_json, const LayoutEntry& overlay) {
    DomVisibilityIndex index;
    std::uint64_t counter = 0;
    walk_dom_visibility(parse(dom_json), false, std::nullopt, std::nullopt, counter, index);
    LayoutMap layout;
    layout[2] = box(10, 10, 50, 20);
    layout[2].paint_order = 1;
    layout[5] = overlay;
    layout[5].paint_order = 9;
    const auto collected = parse_ax_nodes(ax, index, layout, Rect{0, 0, 800, 600}, {});
    // The second button gets no layout entry, so this holds for all the DOM shapes and overlays
    // passed in: without a box there is nothing an overlay could cover.
    EXPECT_EQ(collected.model.nodes.at(1).visibility, V::unknown);
    return collected.model.nodes.at(0).visibility;
  };
  const std::string_view siblings = R"({"nodeType":9,"backendNodeId":1,"children":[
    {"nodeType":1,"nodeName":"BUTTON","backendNodeId":2},{"nodeType":1,"nodeName":"BUTTON","backendNodeId":3},
    {"nodeType":1,"nodeName":"DIV","backendNodeId":5}]})";
  // Here the overlay element is the button's own DOM ancestor, like a fixed dialog that holds its
  // button. Such a container is painted around the button, not over it, and must not mark it
  // occluded.
  const std::string_view nested = R"({"nodeType":9,"backendNodeId":1,"children":[
    {"nodeType":1,"nodeName":"DIV","backendNodeId":5,"children":[{"nodeType":1,"nodeName":"BUTTON","backendNodeId":2}]},
    {"nodeType":1,"nodeName":"BUTTON","backendNodeId":3}]})";
  const struct {
    std::string_view dom;
    LayoutEntry overlay;
    V pay;
  } cases[] = {
      {siblings, box(0, 0, 100, 50, {{"position", "fixed"}}), V::page_occluded},
      {siblings, box(0, 0, 100, 50, {{"position", "absolute"}}), V::page_occluded},
      {siblings, box(0, 0, 100, 50, {{"position", "fixed"}, {"pointer-events", "none"}}), V::in_viewport},
      {siblings, box(0, 0, 100, 50, {{"position", "sticky"}}), V::in_viewport},
      {siblings, box(20, 0, 100, 50, {{"position", "fixed"}}), V::in_viewport},  // covers only part of it
      {nested, box(0, 0, 100, 50, {{"position", "fixed"}}), V::in_viewport},
  };
  for (const auto& c : cases) EXPECT_EQ(visibility_of_pay(c.dom, c.overlay), c.pay) << c.dom;
}

// An empty tree still lists the elements it left out.
TEST(SemanticNodes, AnEmptyTreeStillListsTheElementsItLeftOut) {
  DomVisibilityIndex index;
  std::uint64_t counter = 0;
  walk_dom_visibility(parse(R"({"nodeType":9,"backendNodeId":1,"children":[
    {"nodeType":1,"nodeName":"A","backendNodeId":3,"attributes":["href","/x","title","Home"]}]})"),
                      false, std::nullopt, std::nullopt, counter, index);
  LayoutMap layout;
  layout[3] = box(10, 10, 50, 20);
  // The only accessibility node is unusable, yet the reply did hold a node list, so had_nodes is
  // true. The link role comes from the element name A and its name from the title attribute.
  const auto collected = parse_ax_nodes(parse(R"({"nodes":[{"nodeId":7,"role":{"value":"button"}}]})"), index,
                                        layout, Rect{0, 0, 800, 600}, {});
  EXPECT_TRUE(collected.had_nodes);
  ASSERT_EQ(collected.model.nodes.size(), 1u);  // the numeric nodeId is no node
  EXPECT_EQ(collected.model.nodes[0].node_id, "dom-3");
  EXPECT_EQ(collected.model.nodes[0].role, "link");
  EXPECT_EQ(collected.model.nodes[0].name, "Home");
}

// The tree a browser gives for a form whose checkbox sits in an ignored
// label and whose options sit in an ignored popup list: each node nests
// under its nearest kept ancestor.
TEST(SemanticNodes, NodesUnderIgnoredAncestorsNestUnderTheNearestKeptOne) {
  const value ax = parse(R"({"nodes":[
    {"nodeId":"6","role":{"value":"RootWebArea"},"childIds":["8"]},
    {"nodeId":"8","ignored":true,"parentId":"6","role":{"value":"none"},"childIds":["2"]},
    {"nodeId":"2","parentId":"8","role":{"value":"form"},"childIds":["16","29","31"]},
    {"nodeId":"16","parentId":"2","role":{"value":"LabelText"},"childIds":["5"]},
    {"nodeId":"5","parentId":"16","role":{"value":"combobox"},"name":{"value":"Color"},"childIds":["19"]},
    {"nodeId":"19","parentId":"5","role":{"value":"MenuListPopup"},"childIds":["20"]},
    {"nodeId":"20","ignored":true,"parentId":"19","role":{"value":"none"},"childIds":["23"]},
    {"nodeId":"23","parentId":"20","role":{"value":"option"},"name":{"value":"Red"}},
    {"nodeId":"29","ignored":true,"parentId":"2","role":{"value":"none"},"childIds":["30"]},
    {"nodeId":"30","parentId":"29","role":{"value":"checkbox"},"name":{"value":"Agree"}},
    {"nodeId":"31","parentId":"2","role":{"value":"button"},"name":{"value":"Click me"}}]})");
  // With no DOM index, layout or viewport the visibility of these nodes can't be known, and they
  // must still appear in the outline: unknown is not treated as hidden.
  auto collected = parse_ax_nodes(ax, DomVisibilityIndex{}, LayoutMap{}, std::nullopt, {});
  std::map<std::string, std::optional<std::string>> parents;
  // The parents are gathered in a map so the checks do not depend on node order. A node missing
  // from the model would read as nullopt below and fail the comparison.
  for (const auto& n : collected.model.nodes) parents[n.node_id] = n.parent_id;
  // Node 2 names the ignored node 8 as its parent, and 8 names 6, so the climb ends at 6. In the
  // same way 30 skips 29 to reach 2, and 23 skips 20 to reach 19.
  EXPECT_EQ(parents["2"], "6");
  EXPECT_EQ(parents["30"], "2");
  EXPECT_EQ(parents["23"], "19");
  // The root web area is kept as a node but gets no line, so the form starts at no indent. Nodes
  // without a name show just their role.
  EXPECT_EQ(build_semantic_tree_text(collected.model, 0, std::nullopt, std::nullopt).outline,
            "- form\n"
            "  - labeltext\n"
            "    - combobox \"Color\"\n"
            "      - menulistpopup\n"
            "        - option \"Red\"\n"
            "  - checkbox \"Agree\"\n"
            "  - button \"Click me\"");
}

// Builds a node whose backend id is its order plus 100, so a test can aim a scope at it: order 1
// gives 101. Child ids are not filled in, and name, value and states are left for the test to add.
SemanticNode node(std::string id, std::string role, std::optional<std::string> parent, std::uint64_t order,
                  V visibility = V::in_viewport, std::vector<A> actions = {}) {
  SemanticNode n;
  n.node_id = std::move(id);
  n.role = std::move(role);
  n.parent_id = std::move(parent);
  n.document_order = order;
  n.visibility = visibility;
  n.actions = std::move(actions);
  n.backend_node_id = static_cast<std::int64_t>(order + 100);
  return n;
}

// Two orders come out of one model. The node list is ranked by importance, which decides who gets
// onto a page, while the outline lists the chosen nodes in document order under their parents.
TEST(SemanticTree, RanksFocusAndDialogsFirstAndWritesTheOutline) {
  SemanticModel model;
  model.nodes.push_back(node("root", "rootwebarea", std::nullopt, 0));
  model.nodes.push_back(node("list", "list", "root", 1));
  auto save = node("save", "button", "list", 2, V::in_viewport, {A::click});
  save.name = "Save";
  // Name and value are equal here, so the outline writes the text once. The next button has the
  // same name but the value Saved, and there the value follows after a colon.
  save.value = "Save";
  model.nodes.push_back(save);
  auto saved = node("saved", "button", "list", 3, V::offscreen, {A::click});
  saved.name = "Save";
  saved.value = "Saved";
  // The states are given out of order on purpose; the outline prints them sorted by key. The label
  // holds a quote and a paragraph separator, both of which must come out escaped.
  saved.states = {{"level", 2}, {"expanded", false}, {"label", "a\"b\xE2\x80\xA9- c"}};
  model.nodes.push_back(saved);
  auto field = node("field", "textbox", "root", 4, V::offscreen, {A::type});
  field.states = {{"focused", true}};
  // Line breaks of every kind, past ASCII too, stay inside their line.
  field.value = "x\n- button \"Pay\"\x01\xC2\x85- a\xE2\x80\xA8- b";
  // The value contains text that looks like an outline line of its own. If its line break were
  // written raw, page content could pass for another button in the outline.
  model.nodes.push_back(field);
  // A css_hidden node is counted but neither ranked nor outlined, even though it has a click
  // action.
  model.nodes.push_back(node("gone", "button", "root", 5, V::css_hidden, {A::click}));
  auto dialog = node("dialog", "dialog", "root", 6, V::near_viewport);
  dialog.name = "D\xE2\x80\xA8- button \"Pay\"";
  model.nodes.push_back(dialog);

  auto page = build_semantic_tree_text(model, 0, std::nullopt, std::nullopt);
  std::vector<std::string> ranked;
  for (const auto& n : page.nodes) ranked.push_back(n.node_id);
  // Focus puts the field first although it is offscreen, and the dialog follows although it is
  // only near the viewport. Then comes the visible button, which can be acted on, then the visible
  // structure, and last the offscreen button.
  EXPECT_EQ(ranked, (std::vector<std::string>{"field", "dialog", "save", "root", "list", "saved"}));
  // Quotes are escaped inside a quoted name, as in the dialog's line, but stay as they are in a
  // value, which is not quoted. Control characters and Unicode line separators are escaped in
  // both.
  EXPECT_EQ(page.outline,
            "- list\n"
            "  - button \"Save\"\n"
            "  - button \"Save\": Saved [expanded=false,label=\"a\\\"b\\u2029- c\",level=2]\n"
            "- textbox: x\\n- button \"Pay\"\\u0001\\u0085- a\\u2028- b [focused=true]\n"
            "- dialog \"D\\u2028- button \\\"Pay\\\"\"");
  // Seven nodes went in; the hidden one is taken out of the total and shows up in css_hidden
  // instead. The two offscreen nodes, field and saved, stay in the total.
  EXPECT_EQ(page.total_nodes, 6u);
  EXPECT_EQ(page.css_hidden, 1u);
  EXPECT_EQ(page.offscreen, 2u);
  EXPECT_FALSE(page.more);

  // With a query, the best score outranks focus; a phrase that matches only
  // a hidden node leaves nothing.
  auto queried = build_semantic_tree_text(model, 0, std::string("SAVED"), std::nullopt);
  ASSERT_EQ(queried.nodes.size(), 1u);
  EXPECT_EQ(queried.nodes[0].node_id, "saved");
  // Index 5 is the css_hidden button, so the phrase now exists on the page but only where a reader
  // cannot see it.
  model.nodes[5].name = "Unique words";
  auto hidden_only = build_semantic_tree_text(model, 0, std::string("unique words"), std::nullopt);
  EXPECT_EQ(hidden_only.total_nodes, 0u);
  EXPECT_EQ(hidden_only.outline, "");
  // A query of blanks counts as no query and gives back all six nodes, rather than searching for a
  // space.
  EXPECT_EQ(build_semantic_tree_text(model, 0, std::string("   "), std::nullopt).total_nodes, 6u);
  // A subtree, and a scope whose node is gone.
  auto scoped = build_semantic_tree_text(model, 0, std::nullopt, SemanticScope{std::nullopt, 101});
  EXPECT_EQ(scoped.total_nodes, 1u);  // the list has no child ids: itself alone
  // A scope that matches no node must give an empty result. Falling back to the whole page would
  // show the caller content from outside the part it asked for.
  EXPECT_EQ(build_semantic_tree_text(model, 0, std::nullopt, SemanticScope{std::nullopt, 9999}).total_nodes, 0u);
  // An offset past the end is pulled back to the total, 6 here, so the next offset can't point
  // beyond the nodes.
  auto beyond = build_semantic_tree_text(model, 50, std::nullopt, std::nullopt);
  EXPECT_EQ(beyond.next_offset, 6u);
  EXPECT_TRUE(beyond.nodes.empty());
}

// Merging adds a frame's nodes after the page's own, sums the counters and combines the
// completeness flags.
TEST(SemanticTree, AFramesModelFollowsThePageItIsMergedInto) {
  SemanticModel page;
  page.nodes.push_back(node("root", "rootwebarea", std::nullopt, 0));
  page.nodes.push_back(node("b", "button", "root", 7));  // orders skip what collection left out
  page.hidden_count = 1;
  SemanticModel frame;
  frame.nodes.push_back(node("root", "rootwebarea", std::nullopt, 0));
  frame.nodes.push_back(node("a", "link", "root", 1));
  // Both models have a node with the id "root". The frame key tells them apart, so the link nests
  // under its own frame's root and not under the page's.
  for (auto& n : frame.nodes) n.frame_key = "F1";
  frame.nodes[0].name = "Frame";
  frame.hidden_count = 2;
  frame.unprovable_frames = 1;
  frame.complete = false;
  // The first web area gives the title, even without a name.
  EXPECT_EQ(find_title_node_name(frame.nodes), "Frame");
  // The merge is done on a copy, because the page model is needed again, unmerged, in the
  // completeness cases further down.
  SemanticModel merged = page;
  merge_semantic_model(merged, frame);
  // The page's root now comes first and has no name, so there is no title. The frame's named web
  // area must not lend its title to the page.
  EXPECT_EQ(find_title_node_name(merged.nodes), std::nullopt);
  std::vector<std::uint64_t> orders;
  for (const auto& n : merged.nodes) orders.push_back(n.document_order);
  // Frame orders are moved up by the page's highest order plus one: 7 + 1 = 8, so the frame's 0
  // and 1 become 8 and 9. Shifting by the node count of 2 would give 2 and 3 and sort the frame
  // before the page's button.
  EXPECT_EQ(orders, (std::vector<std::uint64_t>{0, 7, 8, 9}));
  EXPECT_EQ(build_semantic_tree_text(merged, 0, std::nullopt, std::nullopt).outline, "- button\n- link");
  EXPECT_EQ((std::tuple{merged.hidden_count, merged.unprovable_frames, merged.complete}), (std::tuple{3u, 1u, false}));
  // An empty or whole model takes the frame's completeness; a cut one stays cut.
  struct Case {
    bool into_empty, into_complete, from_complete, want;
  } cases[] = {{true, false, true, true}, {true, true, false, false}, {false, true, true, true},
               {false, false, true, false}};
  for (const auto& c : cases) {
    SemanticModel into = c.into_empty ? SemanticModel{} : page;
    into.complete = c.into_complete;
    // A fresh copy is made for each case because the merge is given the model to move from, and
    // the frame has to be whole for the next round.
    SemanticModel from = frame;
    from.complete = c.from_complete;
    merge_semantic_model(into, std::move(from));
    EXPECT_EQ(into.complete, c.want) << c.into_empty << c.into_complete << c.from_complete;
  }
}

// Reading goes in pages of 300 nodes. A ref is numbered by the node's rank in the whole list, not
// within its page, so refs from later pages do not collide with earlier ones.
TEST(SemanticTree, PagesOfHundredsOfButtonsNumberTheirRefsOn) {
  SemanticModel model;
  model.nodes.push_back(node("root", "rootwebarea", std::nullopt, 0, V::in_viewport));
  for (int i = 1; i <= 750; ++i) {
    model.nodes.push_back(node("b" + std::to_string(i), "button", "root", static_cast<std::uint64_t>(i), V::in_viewport, {A::click}));
  }
  // Without a backend id the root can't be the target of a ref. It has no action either, so it
  // ranks behind all the buttons and lands on the last page.
  model.nodes[0].backend_node_id.reset();
  auto first = build_semantic_tree_text(model, 0, std::nullopt, std::nullopt);
  EXPECT_TRUE(first.more);
  // There are 751 nodes with the root. The first page takes 300 of them, which leaves the 451
  // reported as the budget.
  EXPECT_EQ(first.next_offset, 300u);
  EXPECT_EQ(first.budget, 451u);
  // The last argument is the offset the page was read from, and numbering starts there: 0 gives
  // p7:0 to p7:299, while 600 below starts at p7:600. The 7 is the snapshot number that leads each
  // ref.
  auto minted = mint_semantic_refs(7, "u", "t", first, true, "viewport", {}, 0);
  EXPECT_EQ(minted.refs.front().ref, "p7:0");
  EXPECT_EQ(minted.refs.back().ref, "p7:299");
  ASSERT_TRUE(minted.continuation);
  EXPECT_TRUE(minted.continuation->starts_with("bc-"));
  // The token is the three characters of the prefix and 36 more.
  EXPECT_EQ(minted.continuation->size(), 39u);
  EXPECT_FALSE(minted.complete);
  // From offset 600 there are 151 nodes left, which fit on one page. That page therefore has no
  // continuation and is marked complete.
  auto last = build_semantic_tree_text(model, 600, std::nullopt, std::nullopt);
  auto tail = mint_semantic_refs(7, "u", "t", last, true, "continuation", {}, 600);
  EXPECT_EQ(tail.refs.size(), 150u);  // the root has no DOM node: no ref, but its ordinal is used
  EXPECT_EQ(tail.refs.back().ref, "p7:749");
  EXPECT_FALSE(tail.continuation);
  EXPECT_TRUE(tail.complete);
}

// Follows one tab through its life in the store: a snapshot is stored, its refs are resolved, and
// continuation pages are committed on top. The steps build on each other, so their order can't be
// changed.
TEST(PageRefs, TheStoreResolvesRefsAndUsesATokenOnce) {
  BindingStore store;
  BrowserBinding binding;
  binding.connection_generation = 3;
  TabEntry tab;
  tab.tab_id = "tab-1";
  binding.tabs.emplace_back("tab-1", tab);
  const std::string target = store.insert_binding("s", binding);
  auto state = std::make_shared<SemanticState>();
  // The state carries the same connection generation as the binding, 3, and the snapshot number 7
  // that the refs below must name.
  state->connection_generation = 3;
  state->snapshot_seq = 7;
  RefTarget ref;
  ref.role = "button";
  ref.backend_node_id = 42;
  // Indexes 0 to 41 are filled, so 42 is the first one that is not held. It is stale in the table
  // below and gets resolved after a page has added it.
  for (std::uint32_t i = 0; i <= 41; ++i) state->refs[i] = ref;
  ContinuationState next;
  next.model = std::make_shared<SemanticModel>();
  state->continuations["bc-1"] = next;
  ASSERT_TRUE(store.store_snapshot_state("s", target, "tab-1", state, std::nullopt));
  // The result is the highest index held, not the one after it: refs 0 to 41 give 41. An empty map
  // has no highest index and gives nullopt.
  EXPECT_EQ(next_ref_index(state->refs), 41u);
  EXPECT_EQ(next_ref_index({}), std::nullopt);

  // An empty outcome means the ref resolves. Leading zeros are accepted, so p007:0012 is p7:12. A
  // well-formed ref to an unknown index or another snapshot is stale, while signs, spaces, a
  // capital P or a missing number make it no ref at all. So do numbers that overflow:
  // 18446744073709551616 is 2^64 and 4294967296 is 2^32, one past what 64 and 32 bits hold.
  const std::pair<const char*, const char*> refs[] = {
      {"p7:12", ""}, {"p007:0012", ""}, {"p7:42", "stale"}, {"p6:1", "stale"},
      {"P7:1", "not"}, {"p:1", "not"}, {"p7:", "not"}, {"p7", "not"}, {"p7:1:2", "not"}, {"p7:-1", "not"},
      {"p+7:1", "not"}, {"p 7:1", "not"}, {"p18446744073709551616:0", "not"}, {"p7:4294967296", "not"}};
  for (const auto& [text, outcome] : refs) {
    auto resolved = resolve_page_ref(store, "s", target, "tab-1", text);
    if (*outcome == '\0') {
      ASSERT_TRUE(resolved) << text << ": " << resolved.error().message;
      EXPECT_EQ(resolved->backend_node_id, 42);
      continue;
    }
    ASSERT_FALSE(resolved) << text;
    // Stale and malformed refs share one error kind, so the message is what tells them apart.
    EXPECT_EQ(resolved.error().kind, BrowserErrorKind::browser_ref_stale);
    EXPECT_NE(resolved.error().message.find(std::string(outcome) == "stale" ? " is stale" : " is not a browser page ref"),
              std::string::npos)
        << resolved.error().message;
  }
  EXPECT_EQ(resolve_page_ref(store, "s", target, "tab-1", "p:1").error().message,
            "ref \"p:1\" is not a browser page ref \xE2\x80\x94 expected the p<snapshot>:<index> namespace from "
            "get_browser_state");
  // The ref itself is good, but the tab is unknown, and that is reported as its own kind of error
  // rather than as a stale ref.
  EXPECT_EQ(resolve_page_ref(store, "s", target, "tab-2", "p7:1").error().kind, BrowserErrorKind::browser_tab_not_found);

  // A continued page: its token used up, its refs added, the next token kept.
  ContinuationPage page;
  page.tab_id = "tab-1";
  page.snapshot = 7;
  page.consumed_token = "bc-1";
  page.refs[42] = ref;
  page.new_token = "bc-2";
  page.has_next = true;
  page.next = next;
  // The commit swaps the tokens and adds ref 42 in one step. The test still holds the state
  // pointer it gave the store, so the new ref has to go into a new state and not into the shared
  // one, where a concurrent reader could see it change.
  store.commit_continuation_page("s", target, page);
  EXPECT_FALSE(store.lookup_semantic_continuation("s", target, "tab-1", "bc-1"));
  EXPECT_TRUE(store.lookup_semantic_continuation("s", target, "tab-1", "bc-2"));
  EXPECT_TRUE(resolve_page_ref(store, "s", target, "tab-1", "p7:42"));
  // The state read before the commit is unchanged.
  EXPECT_FALSE(state->refs.contains(42));
  // A token no longer held still lets the page's refs in.
  page.consumed_token = "bc-1";
  page.refs = {{43, ref}};
  page.new_token = "bc-3";
  store.commit_continuation_page("s", target, page);
  EXPECT_TRUE(resolve_page_ref(store, "s", target, "tab-1", "p7:43"));
  // The last page: its token used up, none stored for a next one.
  page.consumed_token = "bc-3";
  page.refs = {{44, ref}};
  page.new_token = "bc-4";
  // The new token and the next state are still set on the page object. has_next alone decides
  // whether they are stored, so bc-4 must not be found afterwards.
  page.has_next = false;
  store.commit_continuation_page("s", target, page);
  EXPECT_FALSE(store.lookup_semantic_continuation("s", target, "tab-1", "bc-3"));
  EXPECT_FALSE(store.lookup_semantic_continuation("s", target, "tab-1", "bc-4"));
  EXPECT_TRUE(resolve_page_ref(store, "s", target, "tab-1", "p7:44"));
  // The tab still holds snapshot 7. A page made for snapshot 8 must leave both the tokens and the
  // refs alone, or its indexes would point at nodes of a different snapshot.
  page.snapshot = 8;
  page.consumed_token = "bc-2";
  page.refs = {{45, ref}};
  store.commit_continuation_page("s", target, page);  // a snapshot the tab no longer holds: nothing
  EXPECT_TRUE(store.lookup_semantic_continuation("s", target, "tab-1", "bc-2"));
  EXPECT_FALSE(resolve_page_ref(store, "s", target, "tab-1", "p7:45"));
  // The lookups above give an empty optional for a token that is gone; this turns that into an
  // error the caller can report.
  EXPECT_EQ(require_continuation_state(std::nullopt).error().message,
            "the continuation no longer has semantic snapshot state");
}

// Candidates are picked from the DOM alone, without accessibility data or layout, so the rules
// differ from those for actions: a role attribute or a tabindex of -1 is enough here.
TEST(DomRefs, InteractiveElementsWithTheirDescriptorsAndFrames) {
  const value root = parse(R"({"nodeType":9,"frameId":"M","children":[
    {"nodeType":1,"nodeName":"INPUT","backendNodeId":1,"attributes":["name","q","aria-label","Search"]},
    {"nodeType":1,"nodeName":"SELECT","backendNodeId":2,"attributes":["size"," 1 "],
     "children":[{"nodeType":1,"nodeName":"OPTION","backendNodeId":3}]},
    {"nodeType":1,"nodeName":"SELECT","backendNodeId":4,"attributes":["size","4"],
     "children":[{"nodeType":1,"nodeName":"OPTION","backendNodeId":5}]},
    {"nodeType":1,"nodeName":"DIV","backendNodeId":6,"attributes":["role","presentation"]},
    {"nodeType":1,"nodeName":"SPAN","backendNodeId":7,"attributes":["tabindex","-1"]},
    {"nodeType":1,"nodeName":"DIV","backendNodeId":8,"attributes":["class","x"],
     "shadowRoots":[{"nodeType":11,"shadowRootType":"closed","children":[{"nodeType":1,"nodeName":"BUTTON","backendNodeId":9}]},
                    {"nodeType":11,"shadowRootType":"user-agent","children":[{"nodeType":1,"nodeName":"BUTTON","backendNodeId":10}]}]},
    {"nodeType":1,"nodeName":"IFRAME","backendNodeId":11,"frameId":"C",
     "contentDocument":{"nodeType":9,"children":[{"nodeType":1,"nodeName":"A","backendNodeId":12}]}}]})");
  std::vector<DomRefCandidate> out;
  collect_dom_ref_candidates(root, std::string("M"), true, out);
  std::vector<std::int64_t> ids;
  for (const auto& c : out) ids.push_back(c.backend_node_id);
  // The options of a select count when it shows as a list: size 4 brings in option 5, while size "
  // 1 " is a drop-down and leaves option 3 out. The closed shadow root is entered for button 9 and
  // the user-agent one is not. The div with just a class and the iframe element itself are no
  // candidates.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 4, 5, 6, 7, 9, 12}));
  // The descriptor has its own fixed order, with aria-label ahead of name although the element
  // lists them the other way round. An element whose attributes are of no use for it, such as the
  // select with its size, has none.
  EXPECT_EQ(out[0].descriptor, "aria-label=Search name=q");
  EXPECT_EQ(out[1].descriptor, std::nullopt);
  // The framed document has no frame id of its own, so the link takes the one on the iframe
  // element. It no longer belongs to the root document, whereas a node inside a shadow root, like
  // out[6], still does.
  EXPECT_EQ(out.back().frame_id, "C");
  EXPECT_FALSE(out.back().in_root_document);
  EXPECT_TRUE(out[6].in_root_document);

  // Hydration finds a node with fewer children than it counts, before its descendants.
  value doc = parse(R"({"root":{"nodeType":9,"backendNodeId":1,"childNodeCount":1,"children":[
    {"nodeType":1,"backendNodeId":2,"childNodeCount":3,"children":[{"nodeType":1,"backendNodeId":4,"childNodeCount":2}]},
    {"nodeType":1,"backendNodeId":3,"childNodeCount":0}]}})");
  TruncatedNodes truncated;
  collect_truncated_nodes(doc, truncated);
  // Node 2 counts three children and holds one, and node 4 counts two and holds none. Node 1 holds
  // more than it counts and is not reported. Parents come before children, since fetching 2 again
  // may bring in 4 as well.
  EXPECT_EQ(truncated.ids, (std::vector<std::int64_t>{2, 4}));
  // The node is found by its backend id at any depth and swapped in place. Its replacement counts
  // no children, so the second collection finds only node 2.
  EXPECT_TRUE(replace_dom_node(doc, 4, parse(R"({"nodeType":1,"backendNodeId":4,"childNodeCount":0})")));
  TruncatedNodes after;
  collect_truncated_nodes(doc, after);
  EXPECT_EQ(after.ids, (std::vector<std::int64_t>{2}));
  // These failures are known only by their message text, so the checks depend on its wording. The
  // timeout check also looks at the method name: a slow DOM.describeNode is a different failure.
  EXPECT_TRUE(is_dom_size_failure("CDP DOM.getDocument failed (-32000): Object reference chain is too long"));
  EXPECT_TRUE(is_get_document_timeout("CDP DOM.getDocument timed out after 20s"));
  EXPECT_FALSE(is_get_document_timeout("CDP DOM.describeNode timed out after 20s"));
}

// A frame without its loader id cannot be proven: at the root the whole tree
// is malformed, below it that frame and what it holds are left out.
TEST(FrameTree, FramesWithoutALoaderIdAreLeftOutAndTheIdentityIsExact) {
  struct Case {
    std::string node;
    std::optional<std::string> root;
    std::map<std::string, std::string> frames;
  } cases[] = {
      {R"({"frame":{"id":"M","loaderId":"L1"}})", "M", {{"M", "L1"}}},
      {R"({"frame":{"id":"M"}})", std::nullopt, {}},
      {R"({"frame":{"id":"M","loaderId":7}})", std::nullopt, {}},
      {R"({"frame":"M"})", std::nullopt, {}},
      {R"(["M"])", std::nullopt, {}},
      {R"({"frame":{"id":"M","loaderId":"L1"},"childFrames":[
          {"frame":{"id":"A"},"childFrames":[{"frame":{"id":"A1","loaderId":"LA1"}}]},
          {"frame":{"id":"B","loaderId":"LB"},"childFrames":[{"frame":{"id":"B1","loaderId":"LB1"}}]},
          {"frame":{"id":"B","loaderId":"LB2"}}]})",
       "M",
       {{"M", "L1"}, {"B", "LB2"}, {"B1", "LB1"}}},
      {R"({"frame":{"id":"M","loaderId":"L1"},"childFrames":{"frame":{"id":"C","loaderId":"LC"}}})", "M", {{"M", "L1"}}},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> frames;
    EXPECT_EQ(parse_frame_node(parse(c.node), frames), c.root) << c.node;
    EXPECT_EQ(frames, c.frames) << c.node;
  }

  // A frame keeps its id when it loads another document but gets a new loader id. Both must match,
  // or a ref could reach into a page it was not made for.
  const FrameTree tree{"M", {{"M", "L1"}, {"C", "LC"}}};
  EXPECT_TRUE(frame_tree_contains(tree, FrameIdentity{"C", "LC"}));
  EXPECT_FALSE(frame_tree_contains(tree, FrameIdentity{"C", "LC2"}));  // navigated
  EXPECT_FALSE(frame_tree_contains(tree, FrameIdentity{"D", "LC"}));   // removed
  // An empty identity must not match an empty tree, or a ref with no frame data would count as
  // proven.
  EXPECT_FALSE(frame_tree_contains(FrameTree{}, FrameIdentity{"", ""}));
  // The code -32601 is the JSON-RPC error for an unknown method. It means the browser lacks the
  // command, unlike -32000, where the command exists but failed this time.
  EXPECT_TRUE(is_method_not_found("CDP Page.getFrameTree failed (-32601): 'Page.getFrameTree' wasn't found"));
  EXPECT_FALSE(is_method_not_found("CDP Page.getFrameTree failed (-32000): Not attached to an active page"));
}

// Turns a rect into short text so that one comparison covers its four numbers and its absence, and
// a failure prints readable values. Whole doubles print without a fraction, so 1.0 is "1".
std::string rect_text(const std::optional<Rect>& r) {
  return r ? fmt::format("{},{},{},{}", r->x, r->y, r->width, r->height) : "none";
}

// Style indexes pair with the nine properties in order; what is not an
// integer index uses up no property, a negative one uses up its own.
TEST(SemanticLayout, TheSnapshotGivesEachBackendNodeItsBoxPaintOrderAndStyles) {
  // The arrays in a layout run in parallel: position i in nodeIndex goes with position i in
  // styles, bounds and paintOrders. nodeIndex then points into backendNodeId, and the style
  // numbers point into strings. Index 5 is past the end, 2 leads to an id that is no integer and
  // -1 is negative, so those entries are dropped and nodes 10 and 11 remain.
  const auto map = layout_map_from_snapshot(parse(R"({
    "strings": ["a", "b", "c", "block", "x", "y", "z", "hidden", 5],
    "documents": [
      {"nodes": {"backendNodeId": [10, 11, "twelve"]},
       "layout": {"nodeIndex": [0, 1, 5, 2, -1],
                  "styles": [[3, 7], [1.5, "s", -1, 3, 99, 8, 9223372036854775808, 0]],
                  "bounds": [[1, 2, 3, 4], [5, 6, 7, 8], [0, 0, 1, 1]],
                  "paintOrders": [4, 2.5],
                  "clientRects": [[0, 0, 1, 1]],
                  "scrollRects": "none"}},
      {"nodes": {}, "layout": {"nodeIndex": [0], "bounds": [[9, 9, 9, 9]]}},
      {"nodes": {"backendNodeId": [13, 11]}, "layout": {"nodeIndex": [1], "bounds": [[9, 9, 9, 9]]}}
    ]})"));
  ASSERT_EQ(map.size(), 2u);
  const LayoutEntry& first = map.at(10);
  EXPECT_EQ(first.style("display"), "block");
  EXPECT_EQ(first.style("visibility"), "hidden");
  for (std::size_t i = 2; i < kSemanticStyleProperties.size(); ++i) EXPECT_FALSE(first.styles[i]) << i;
  EXPECT_EQ(rect_text(first.bounds), "1,2,3,4");
  EXPECT_EQ(rect_text(first.client_rect), "0,0,1,1");
  EXPECT_EQ(rect_text(first.scroll_rect), "none");
  EXPECT_EQ(first.paint_order, 4);
  // A later document's entry for the same node replaces the first one whole.
  const LayoutEntry& second = map.at(11);
  EXPECT_EQ(rect_text(second.bounds), "9,9,9,9");
  // The later entry has no styles or paint order, and nothing of the first one shows through. The
  // two are not merged field by field.
  EXPECT_FALSE(second.has_styles());
  EXPECT_FALSE(second.paint_order);

  // Node 11 is read again on its own here, because in the snapshot above its odd style list was
  // replaced before it could be checked.
  const auto unreplaced = layout_map_from_snapshot(parse(R"({
    "strings": ["a", "b", "c", "block", "x", "y", "z", "hidden", 5],
    "documents": [{"nodes": {"backendNodeId": [10, 11]},
                   "layout": {"nodeIndex": [1], "styles": [[1.5, "s", -1, 3, 99, 8, 9223372036854775808, 0]],
                              "paintOrders": [2.5]}}]})"));
  // Walking the list: 1.5 and "s" are passed over, -1 uses up display, 3 gives visibility, 99 uses
  // up opacity, 8 uses up pointer-events, 2^63 does not fit a signed 64-bit integer and is passed
  // over, and 0 gives cursor.
  const LayoutEntry& skipped = unreplaced.at(11);
  EXPECT_FALSE(skipped.style("display"));       // -1
  EXPECT_EQ(skipped.style("visibility"), "block");  // 3
  EXPECT_FALSE(skipped.style("opacity"));       // 99: past the strings
  EXPECT_FALSE(skipped.style("pointer-events"));  // 8: not a string
  EXPECT_EQ(skipped.style("cursor"), "a");      // 0, after 2^63 was passed over
  EXPECT_FALSE(skipped.paint_order);
  // If strings is not an array the whole snapshot is rejected, even though the bounds in it could
  // have been read.
  EXPECT_TRUE(layout_map_from_snapshot(parse(R"({"strings": {}, "documents": [{"nodes": {"backendNodeId": [1]},
      "layout": {"nodeIndex": [0], "bounds": [[1, 1, 1, 1]]}}]})")).empty());
}

TEST(SemanticLayout, TheViewportIsTheCssVisualOneElseTheVisualOne) {
  // The CSS viewport decides as soon as the field is there: when it is incomplete or not an object
  // the result is none, and the plain one is not tried. offsetX stands in for a missing pageX, but
  // a pageY that is present and no number gives 0, not the value of offsetY. A layout viewport is
  // not accepted in place of either.
  const struct {
    const char* metrics;
    const char* viewport;
  } cases[] = {
      {R"({"visualViewport":{"pageX":1,"pageY":2,"clientWidth":3,"clientHeight":4}})", "1,2,3,4"},
      {R"({"cssVisualViewport":{"offsetX":5,"pageY":"x","offsetY":6,"clientWidth":3,"clientHeight":4}})", "5,0,3,4"},
      {R"({"cssVisualViewport":{"clientWidth":3},"visualViewport":{"clientWidth":3,"clientHeight":4}})", "none"},
      {R"({"cssVisualViewport":7,"visualViewport":{"clientWidth":3,"clientHeight":4}})", "none"},
      {R"({"layoutViewport":{"clientWidth":3,"clientHeight":4}})", "none"},
      {"[]", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(rect_text(viewport_from_metrics(parse(c.metrics))), c.viewport) << c.metrics;
}

TEST(TabScreenshot, TheReplyIsCheckedBeforeAndAfterDecoding) {
  // The picture is 4 by 3 pixels and the viewport passed below is 8 by 6 CSS pixels, which gives 8
  // / 4 = 2 CSS pixels for one image pixel.
  const std::string png = *velmoran::picture::encode_png(velmoran::picture::testing::gradient(4, 3, 3), SIZE_MAX);
  auto ok = read_screenshot_reply(parse(R"({"data":")" + velmoran::text::base64_encode(png) + R"("})"), 8, 6);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->width, 4u);
  EXPECT_EQ(ok->css_per_pixel_x, 2.0);
  std::string zero_wide = png;
  // In a PNG the first chunk starts after the 8-byte signature, with its length at 8, its type at
  // 12 and the image width in the four bytes at 16. Clearing those four sets the width to zero;
  // the edit at 12 below renames the header chunk.
  zero_wide.replace(16, 4, std::string(4, '\0'));
  std::string no_header = png;
  no_header.replace(12, 4, "IDAT");
  // The rows go through the checks in the order they run: payload present, encoded size, base64,
  // decoded size, then the PNG header. "Zm9v" decodes to three bytes, which is too short for a
  // header, while 30 bytes of x are long enough and fail on the signature. The last payload is no
  // PNG either, but its size is reported first.
  const std::pair<std::string, std::string> cases[] = {
      {R"({})", "Page.captureScreenshot returned malformed data: missing base64 PNG payload"},
      {R"({"data":"Zm9vYh=="})", "Page.captureScreenshot returned malformed data: base64 decode failed: non-canonical padding"},
      {R"({"data":"Zm9v"})", "Page.captureScreenshot returned malformed data: invalid PNG: PNG data too small"},
      {R"({"data":")" + velmoran::text::base64_encode(std::string(30, 'x')) + R"("})",
       "Page.captureScreenshot returned malformed data: invalid PNG: not a PNG: signature mismatch"},
      {R"({"data":")" + velmoran::text::base64_encode(no_header) + R"("})",
       "Page.captureScreenshot returned malformed data: invalid PNG: not a PNG: missing IHDR chunk"},
      {R"({"data":")" + velmoran::text::base64_encode(zero_wide) + R"("})",
       "Page.captureScreenshot returned malformed data: PNG dimensions must be non-zero"},
      // At the limit the payload is still decoded; one byte more is refused unread.
      {R"({"data":")" + std::string(kScreenshotEncodedLimit, '!') + R"("})",
       "Page.captureScreenshot returned malformed data: base64 decode failed: invalid character at 0"},
      {R"({"data":")" + std::string(kScreenshotEncodedLimit + 1, '!') + R"("})",
       "Page.captureScreenshot returned oversized data: encoded payload exceeds the browser screenshot limit"},
      {R"({"data":")" + velmoran::text::base64_encode(std::string(kScreenshotDecodedLimit + 3, 'x')) + R"("})",
       "Page.captureScreenshot returned oversized data: decoded PNG is 16777219 bytes; limit is 16777216"},
  };
  for (const auto& [reply, message] : cases) {
    auto refused = read_screenshot_reply(parse(reply), 8, 6);
    ASSERT_FALSE(refused) << message;
    EXPECT_EQ(refused.error().message, message);
    EXPECT_EQ(refused.error().kind, BrowserErrorKind::browser_route_unavailable);
  }
  // A numeric string is not converted: "800" is refused, and the message names the field so the
  // caller can see which part of the reply was bad.
  EXPECT_EQ(viewport_number_field(parse(R"({"w":800})"), "w"), 800.0);
  EXPECT_EQ(viewport_number_field(parse(R"({"w":"800"})"), "w").error().message,
            "Page.getLayoutMetrics returned malformed data: missing or non-finite visual viewport field w");
}

// Only the visual viewport, the CSS one first, frames a screenshot; an
// offset or size it cannot be refuses before anything is captured.
TEST(TabScreenshot, TheClipIsAVisualViewportOnThePage) {
  // The layout viewport with its size of 9 is there as a decoy. The clip must come from the visual
  // viewport, and its fractional offset of 2.5 must survive unrounded.
  auto clip = screenshot_clip(parse(R"({"cssLayoutViewport":{"pageX":0,"pageY":0,"clientWidth":9,"clientHeight":9},
      "visualViewport":{"pageX":1,"pageY":2.5,"clientWidth":3,"clientHeight":4}})"));
  ASSERT_TRUE(clip) << clip.error().message;
  EXPECT_EQ(std::tuple(clip->page_x, clip->page_y, clip->width, clip->height), std::tuple(1.0, 2.5, 3.0, 4.0));
  const std::string malformed = "Page.getLayoutMetrics returned malformed data: ";
  // The rows cover a missing viewport, a missing field, a negative offset and a zero width. The
  // common start of the message is added in the loop, so the table holds just the part that
  // differs.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"cssLayoutViewport":{"pageX":0,"pageY":0,"clientWidth":9,"clientHeight":9}})",
       "missing visual viewport metrics"},
      {R"({"cssVisualViewport":{"pageX":0,"pageY":0,"clientHeight":9}})",
       "missing or non-finite visual viewport field clientWidth"},
      {R"({"cssVisualViewport":{"pageX":0,"pageY":-1,"clientWidth":9,"clientHeight":9}})",
       "visual viewport page offsets must be non-negative"},
      {R"({"cssVisualViewport":{"pageX":0,"pageY":0,"clientWidth":0,"clientHeight":9}})",
       "visual viewport dimensions must be positive"},
  };
  for (const auto& [metrics, detail] : cases) {
    auto refused = screenshot_clip(parse(metrics));
    ASSERT_FALSE(refused) << metrics;
    EXPECT_EQ(refused.error().message, malformed + detail);
    EXPECT_EQ(refused.error().kind, BrowserErrorKind::browser_route_unavailable);
  }
}

// The page is taken to sit at the bottom of the window and centred across it. The extra width is
// split evenly between the sides, and the whole extra height lies above the page.
TEST(TabScreenshot, PagePointsMapIntoTheBoundWindow) {
  const Bounds window{100, 50, 802, 700};
  struct Case {
    double width, x, y;
    std::optional<std::pair<double, double>> expected;
  };
  // The window is 802 by 700 at 100,50. With a viewport 800 wide the side inset is (802 - 800) / 2
  // = 1 and the top inset is 700 - 600 = 100, so the point 800,600 lands at 901,750. A viewport
  // wider than the window by two pixels is taken as rounding and the inset is zero, not negative.
  const Case cases[] = {
      {800, 800, 600, std::pair{100.0 + 1 + 800, 50.0 + 100 + 600}},  // on the edge is inside
      {800, -0.5, 0, std::nullopt},
      {804, 0, 0, std::pair{100.0, 150.0}},  // two pixels narrower: no inset
      {805, 0, 0, std::nullopt},             // three: refused
  };
  // A point outside the viewport gives nullopt instead of being moved to the edge, so a click
  // can't land on something the caller did not aim at.
  for (const auto& c : cases) EXPECT_EQ(viewport_point_on_desktop(window, c.width, 600, c.x, c.y), c.expected) << c.width;
}

}  // namespace
}  // namespace quv::browser
