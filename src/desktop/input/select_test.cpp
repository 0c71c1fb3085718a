/*
 * Checks mouse text selection from three sides: geometry and string helpers on tables of plain
 * values, selection state driven by direct calls, and real presses in a test window. For the
 * window tests a small root view holds one shared selection state, clears its painted entries on
 * each render and wraps its texts as selectable. A helper sends mouse events and draws after each,
 * since element bounds and painted lines can be read only once a frame exists. Drags are made by
 * calling update_drag directly on the state the view shares with its texts.
 */
#include "desktop/input/select.hpp"

#include <gtest/gtest.h>

#include "desktop/input/highlight.hpp"
#include "ui/div.hpp"
#include "ui/testing/test_app_context.hpp"
#include "ui/text/text_system.hpp"
#include "ui/text/wrapped_line.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::input {
namespace {

using ui::Point;

// Segments are given as top, left and right, and outlines are compared point by point, so the
// order of corners counts too: from the top right down the right side, then back up the left.
TEST(SelectionHighlight, OutlinesOfSegmentLists) {
  struct Case {
    std::string name;
    std::vector<RowSegment> segments;
    std::vector<std::vector<Point>> outlines;
  };
  const float lh = 20;
  // The thresholds show in the numbers. Left edges 16 and 10 both become 10, while 22 and 10 keep
  // a step at y 20. Rows 90 to 100 and 0 to 95 share only 90 to 95, which is 5 px, so they become
  // two separate shapes.
  const std::vector<Case> cases = {
      {"one row", {{0, 10, 50}}, {{{50, 0}, {50, 20}, {10, 20}, {10, 0}}}},
      {"an empty row is a 10 px stub", {{0, 10, 10}}, {{{20, 0}, {20, 20}, {10, 20}, {10, 0}}}},
      {"left edges 6 px apart are evened out",
       {{0, 16, 100}, {20, 10, 100}},
       {{{100, 0}, {100, 40}, {10, 40}, {10, 0}}}},
      {"left edges 12 px apart make a step",
       {{0, 22, 100}, {20, 10, 100}},
       {{{100, 0}, {100, 40}, {10, 40}, {10, 20}, {22, 20}, {22, 0}}}},
      {"rows overlapping by less than 10 px are two shapes",
       {{0, 90, 100}, {20, 0, 95}},
       {{{100, 0}, {100, 20}, {90, 20}, {90, 0}}, {{95, 20}, {95, 40}, {0, 40}, {0, 20}}}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selection_outlines(c.segments, lh), c.outlines) << c.name;
  }
  // Every corner of a one-row shape is rounded by min(5, half its sides).
  const ui::Path path = rounded_path({{50, 0}, {50, 20}, {10, 20}, {10, 0}});
  // Each rounded corner is one quadratic curve, so counting those segments counts the corners. The
  // sides here are 40 and 20 px, half of which is more than 5, so the radius is 5.
  std::size_t quads = 0;
  for (const auto& s : path.segments()) quads += s.kind == ui::Path::Segment::Kind::Quad;
  EXPECT_EQ(quads, 4u);
  // The path starts on the top edge, one radius left of the corner at x 50.
  EXPECT_EQ(path.segments().front().a, (Point{45, 0}));
}

// Offsets count through all lines with one for each line break: "hello world" is 0 to 11, the
// empty line starts at 12 and "ab" at 13. The ranges in the table depend on this.
TEST(SelectionHighlight, RowSegmentsOfWrappedLines) {
  ui::testing::TestAppContext cx;
  // Shapes the text as one run and wraps it at the width; without a width it stays on one row.
  const auto wrapped = [&](std::string_view text, std::optional<float> width) {
    ui::text::TextRun run{text.size(), ui::text::Font{"Lilex"}, 16, {}};
    auto shaped = std::make_shared<const ui::text::ShapedLine>(
        cx.app().text_system().shape_line(text, std::span(&run, 1)));
    return std::make_shared<const ui::text::WrappedLine>(ui::text::WrappedLine::wrap(std::move(shaped), width));
  };
  // Measured instead of written as a number, so that the expected edges can be given in whole
  // characters.
  const float ch = wrapped("x", std::nullopt)->line().width();  // monospaced
  const float lh = 20;
  const Point origin{100, 50};
  // "hello world" wraps after "hello "; an empty line and "ab" follow.
  const Lines lines = {wrapped("hello world", 7.5f * ch), wrapped("", std::nullopt), wrapped("ab", std::nullopt)};
  // The cases below assume this wrap, with "world" as a second row starting at offset 6, so the
  // test stops here if the font breaks the line elsewhere.
  ASSERT_EQ(lines[0]->rows().size(), 2u);
  struct Case {
    std::string name;
    std::size_t a, b;
    std::vector<RowSegment> segments;
  };
  // Range 10 to 14 takes the last letter of "world" at 4 to 5 characters from its row's left, the
  // empty line at 12, and the "a" at 13.
  for (const auto& c : std::vector<Case>{
           {"inside one row", 1, 4, {{50, 100 + ch, 100 + 4 * ch}}},
           {"over the wrap: one segment per row, the second from the row's own left", 3, 9,
            {{50, 100 + 3 * ch, 100 + 6 * ch}, {70, 100, 100 + 3 * ch}}},
           {"an empty line inside the range has no width", 10, 14,
            {{70, 100 + 4 * ch, 100 + 5 * ch}, {90, 100, 100}, {110, 100, 100 + ch}}},
           {"only the empty line", 12, 13, {{90, 100, 100}}},
           {"the range ends where the empty line starts", 10, 12, {{70, 100 + 4 * ch, 100 + 5 * ch}}},
           {"nothing", 4, 4, {}},
       }) {
    const auto got = row_segments(lines, origin, lh, c.a, c.b);
    // The sizes must match before the loop, which indexes the expected list by the position in the
    // result.
    ASSERT_EQ(got.size(), c.segments.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_FLOAT_EQ(got[i].top, c.segments[i].top) << c.name << " " << i;
      EXPECT_NEAR(got[i].left, c.segments[i].left, 0.01) << c.name << " " << i;
      EXPECT_NEAR(got[i].right, c.segments[i].right, 0.01) << c.name << " " << i;
    }
  }
}

// The two answers are independent: a file address looks like a URL and still opens the menu. The
// near misses matter most: a single letter before the colon, a leading digit, and a name followed
// only by a line number are no URLs, but "ab:12:" with its second colon is one.
TEST(SelectionLinks, WhatAClickOpens) {
  struct Case {
    std::string target;
    bool url;
    LinkOpen open;
  };
  for (const auto& c : std::vector<Case>{
           {"velmoran://thread/x", true, LinkOpen::AppLink},
           {"https://example.org/a", true, LinkOpen::System},
           {"HTTP://example.org", true, LinkOpen::System},
           {"mailto:me@example.org", true, LinkOpen::System},
           {"src/main.rs:12", false, LinkOpen::Menu},
           {"src/main.rs:12:4", false, LinkOpen::Menu},
           {"C:\\x", false, LinkOpen::Menu},
           {"file:///etc/passwd", true, LinkOpen::Menu},
           {"ms-settings:x", true, LinkOpen::Menu},
           {"custom+x:open", true, LinkOpen::Menu},
           {"1http://x", false, LinkOpen::Menu},
           {"ab:12:", true, LinkOpen::Menu},
           {"ab:12", false, LinkOpen::Menu},
       }) {
    EXPECT_EQ(looks_like_url(c.target), c.url) << c.target;
    EXPECT_EQ(link_open(c.target), c.open) << c.target;
  }
}

TEST(SelectionText, JoinsPiecesInKeyOrder) {
  // Keys compare by island, then row, then ordinal, so the last key sorts after the others and its
  // text stays out of every range below.
  const SelectKey a{0, 1, 0}, b{0, 2, 0}, c{0, 3, 0}, other{1, 0, 0};
  const std::map<SelectKey, std::string> texts = {
      {a, "first para"}, {b, "second"}, {c, "third one"}, {other, "elsewhere"}};
  // The first text is cut from offset 6, the middle one is taken whole and the last one ends
  // before offset 5.
  EXPECT_EQ(join_selected(texts, {{a, 6}, {c, 5}}), "para\nsecond\nthird");
  EXPECT_EQ(join_selected(texts, {{a, 0}, {a, 5}}), "first");
  // An offset past its text or inside a character gives an empty piece.
  EXPECT_EQ(join_selected(texts, {{a, 6}, {b, 99}}), "para\n");
  // The first letter takes two bytes, so offset 1 falls inside it. The piece is empty, yet its
  // line break stays in the result.
  EXPECT_EQ(join_selected({{a, "\u00e9t\u00e9"}, {b, "x"}}, {{a, 1}, {b, 1}}), "\nx");
}

// Three texts one below the other, painted by a real window.
struct Texts {
  // Shared with every selectable the view renders, so a test can read and change what the mouse
  // handlers see.
  SharedSelection state = std::make_shared<SelectionState>();
  std::vector<std::string> texts;
  std::vector<TextLink> links;
  std::vector<std::string> actions;
  std::optional<ui::Rgba> first_background;  // over the whole first text, as inline code has

  ui::AnyElement render(ui::Window&, ui::Context<Texts>& cx) {
    // Must come before the texts draw again, or entries of the last frame would stay in the list
    // that hit tests search.
    state->forget_painted(kTranscriptIsland);
    ui::Div root;
    root.size_full().flex_col().text_size(ui::px(16)).line_height(ui::px(20));
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // A fresh context for each text makes the index the row and restarts the ordinal, which
      // gives the keys {0, i, 0} the tests expect.
      SelectContext sc{state, kTranscriptIsland, i};
      ui::StyledText text(texts[i]);
      if (i == 0 && first_background) text.highlight(0, texts[i].size(), {.background = *first_background});
      auto element = selectable(sc, std::move(text));
      if (i == 0) element.links(links);
      // The id is what the helper looks up as "text/0", "text/1" and so on. The fixed width lets
      // long texts wrap.
      root.child(ui::div().id(ui::ElementId("text", std::int64_t(i))).w(ui::px(300)).child(std::move(element)));
    }
    // Builds a handler for either action that notes its label and target. It holds the view
    // weakly, and an update that fails is ignored.
    auto record = [self = cx.weak_entity()](std::string what) {
      return [self, what](const auto& a, ui::Window&, ui::App& app) {
        (void)app.update(self, [&](Texts& t, ui::Context<Texts>&) { t.actions.push_back(what + " " + a.target); });
      };
    };
    root.on_action<OpenAppLink>(record("app")).on_action<LinkMenu>(record("menu"));
    return ui::AnyElement(std::move(root));
  }
};

// Opens a window on the view and wraps the events the tests need.
struct Window {
  explicit Window(std::vector<std::string> texts, std::vector<TextLink> links = {}) {
    // The callback moves the constructor's arguments into the view, so it can serve for one window
    // only.
    opened.emplace(cx.open_window<Texts>([&](ui::Window&, ui::Context<Texts>&) {
      return Texts{std::make_shared<SelectionState>(), std::move(texts), std::move(links), {}};
    }));
  }
  const Texts& model() { return cx.app().read(opened->root); }
  // The view is read as const, but the state behind its shared pointer can still be changed.
  SelectionState& state() { return *model().state; }
  ui::Bounds bounds(std::int64_t i) { return *opened->window.element_bounds("text/" + std::to_string(i)); }
  void press(Point at, int clicks = 1, ui::Modifiers m = {}) {
    opened->window.simulate_mouse_down(at, ui::MouseButton::Left, clicks, m);
    opened->window.draw();
  }
  void release(Point at, int clicks = 1) {
    opened->window.simulate_mouse_up(at, ui::MouseButton::Left, clicks);
    // The view registers only action handlers, so the helper ends the drag itself, after the
    // mouse-up has been delivered.
    state().dragging = false;
    opened->window.draw();
  }
  // Declared before the opened window so that it is built first and destroyed last.
  ui::testing::TestAppContext cx;
  std::optional<ui::testing::TestAppContext::Opened<Texts>> opened;
};

TEST(SelectionDrag, PressesAndDragsAcrossTexts) {
  Window w({"alpha beta", "gamma", "delta epsilon"});
  const ui::Bounds first = w.bounds(0), third = w.bounds(2);
  // A double click on the second word selects it alone.
  const auto& lines = w.state().painted.front().lines;
  // Offset 7 is the "e" of "beta", a letter inside the word, and 5 px down lies within the 20 px
  // row.
  const Point beta{first.left() + lines[0]->line().x_for_index(7), first.top() + 5};
  w.press(beta, 2);
  w.release(beta, 2);
  EXPECT_EQ(ordered_range(w.state()), (SelectRange{{{0, 0, 0}, 6}, {{0, 0, 0}, 10}}));
  // A drag from there into the third text; above the first is its start.
  w.press(beta);
  // Empty hooks are allowed: nothing scrolls or redraws, only the head moves.
  update_drag(w.state(), {third.left() + 1, third.top() + 5}, {});
  EXPECT_EQ(ordered_range(w.state()), (SelectRange{{{0, 0, 0}, 7}, {{0, 2, 0}, 0}}));
  update_drag(w.state(), {first.left(), first.top() - 30}, {});
  // The head now lies before the anchor, and ordered_range puts the two in text order.
  EXPECT_EQ(ordered_range(w.state()), (SelectRange{{{0, 0, 0}, 0}, {{0, 0, 0}, 7}}));
  update_drag(w.state(), {first.left(), third.bottom() + 300}, {});
  // Below the last text the head goes to that text's end, 13, although the point is at the left
  // edge.
  EXPECT_EQ(ordered_range(w.state()), (SelectRange{{{0, 0, 0}, 7}, {{0, 2, 0}, 13}}));
  EXPECT_EQ(selected_text(w.state(), nullptr), "");  // no rows rendered again: nothing registered
  w.release(beta);
  // A shift-press extends from the kept anchor.
  w.press({third.left() + 1, third.top() + 5}, 1, {.shift = true});
  EXPECT_EQ(ordered_range(w.state()), (SelectRange{{{0, 0, 0}, 7}, {{0, 2, 0}, 0}}));
}

TEST(SelectionHighlight, LiesAboveTheTextsBackgroundAndBelowItsGlyphs) {
  Window w({"inline code"});
  const ui::Rgba shade{51, 102, 153, 255};
  (void)w.cx.app().update(w.opened->root, [&](Texts& t, ui::Context<Texts>& c) {
    t.first_background = shade;
    // Asks for a new render, so that the draw below picks up the background.
    c.notify();
  });
  w.opened->window.draw();
  const ui::Bounds text = w.bounds(0);
  // Three clicks select the whole text, so the highlight covers the same area as the background.
  w.press({text.left() + 2, text.top() + 5}, 3);
  w.release({text.left() + 2, text.top() + 5}, 3);
  ASSERT_TRUE(ordered_range(w.state()));
  std::optional<std::size_t> background, highlight, glyphs;
  const auto& commands = w.opened->window.window().scene().commands;
  // Commands are listed in paint order, and the first index of each kind is kept for comparison.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (const auto* quad = std::get_if<ui::PaintQuad>(&commands[i]);
        quad && quad->background == ui::Fill{shade} && !background) {
      background = i;
    }
    if (std::holds_alternative<ui::PaintPath>(commands[i]) && !highlight) highlight = i;
    if (std::holds_alternative<ui::PaintGlyphs>(commands[i]) && !glyphs) glyphs = i;
  }
  ASSERT_TRUE(background && highlight && glyphs);
  EXPECT_LT(*background, *highlight);
  EXPECT_LT(*highlight, *glyphs);
}

TEST(SelectionDrag, AutoScrollsByAThirdOfTheOvershoot) {
  Window w({"a", "b"});
  const ui::Point anchor{w.bounds(0).left() + 1, w.bounds(0).top() + 5};
  w.press(anchor);
  std::vector<float> scrolled;
  DragHooks hooks;
  hooks.viewport = [](std::uint8_t) { return std::optional(ui::Bounds{{0, 0}, {300, 100}}); };
  hooks.scroll_by = [&](std::uint8_t, float dy) { scrolled.push_back(dy); };
  // Each call scrolls once, even at an unmoved point: 140 is 40 px below the viewport, times 0.3
  // is 12.
  for (int i = 0; i < 3; ++i) update_drag(w.state(), {10, 140}, hooks);
  update_drag(w.state(), {10, 50}, hooks);
  update_drag(w.state(), {10, -10}, hooks);
  // Three calls below and one above scroll; the one at y 50, inside the viewport, does not.
  ASSERT_EQ(scrolled.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(scrolled[i], 12);
  EXPECT_FLOAT_EQ(scrolled[3], -3);
}

TEST(SelectionLinks, ClicksFollowLinksOnlyWithNothingSelected) {
  const std::string text = "see velmoran://thread/x and https://example.org/a now";
  const std::size_t app = text.find("velmoran"), web = text.find("https");
  Window w({text}, {{app, app + 19, "velmoran://thread/x"}, {web, web + 21, "https://example.org/a"}});
  const ui::Bounds b = w.bounds(0);
  // The line may wrap, so the point takes its row from position_for_index and is then moved
  // slightly into the character.
  const auto x_of = [&](std::size_t i) {
    const auto& line = *w.state().painted.front().lines.front();
    const auto p = line.position_for_index(i, 20);
    return Point{b.left() + p.x + 2, b.top() + p.y + 5};
  };
  w.press(x_of(app + 3));
  w.release(x_of(app + 3));
  w.press(x_of(web + 3));
  w.release(x_of(web + 3));
  // The app link arrives as an action at the root, while the web link goes straight to the
  // platform.
  EXPECT_EQ(w.model().actions, std::vector<std::string>{"app velmoran://thread/x"});
  EXPECT_EQ(w.cx.platform().opened_urls(), std::vector<std::string>{"https://example.org/a"});
  // A drag that selected text over a link follows nothing.
  w.press(x_of(app + 1));
  update_drag(w.state(), x_of(app + 6), {});
  w.release(x_of(app + 6));
  EXPECT_EQ(w.model().actions.size(), 1u);
  // A right click opens the link menu even with text selected.
  w.opened->window.simulate_mouse_down(x_of(web + 3), ui::MouseButton::Right);
  w.opened->window.draw();
  EXPECT_EQ(w.model().actions.back(), "menu https://example.org/a");
}

// A press picks by its click count; with shift it only moves the head,
// unless the anchor lies in another island, where a new selection starts.
TEST(SelectionState, PressesPickByClickCountAndShiftExtendsWithinAnIsland) {
  SelectionState s;
  const SelectKey a{kTranscriptIsland, 1, 0}, b{kTranscriptIsland, 2, 0}, step{kSidePanelIsland, 0, 0};
  const std::string text = "alpha beta";
  begin_selection(s, a, text, 5, 2, false, std::nullopt);
  EXPECT_EQ(ordered_range(s), (SelectRange{{a, 5}, {a, 6}})) << "the space alone";
  begin_selection(s, a, text, 7, 3, false, std::nullopt);
  EXPECT_EQ(ordered_range(s), (SelectRange{{a, 0}, {a, 10}})) << "the whole text";
  // The anchor is still the whole first text from the triple click, so the range starts at 0 and
  // not at 7.
  begin_selection(s, b, "gamma", 2, 1, true, std::string("x"));
  EXPECT_EQ(ordered_range(s), (SelectRange{{a, 0}, {b, 2}}));
  EXPECT_FALSE(s.pending_link) << "a shift-press follows no link";
  begin_selection(s, step, "step", 1, 1, true, std::nullopt);
  // Start and end are equal, which is a place and not yet a selection, so ordered_range gives
  // nothing.
  EXPECT_EQ(s.anchor, (std::pair{SelectPos{step, 1}, SelectPos{step, 1}}));
  EXPECT_FALSE(ordered_range(s));
  begin_selection(s, step, "step", 1, 1, false, std::string("x"));
  EXPECT_EQ(s.pending_link, "x");
  // The press before left a pending link, so this one has to clear it and not merely leave it
  // unset.
  begin_selection(s, step, "step", 1, 2, false, std::string("x"));
  EXPECT_FALSE(s.pending_link) << "a double click follows no link";
}

TEST(SelectionState, ClearingAndTheBenchStep) {
  Window w({"one", "two"});
  w.press({w.bounds(0).left() + 1, w.bounds(0).top() + 5}, 3);
  EXPECT_TRUE(ordered_range(w.state()));
  EXPECT_TRUE(clear_selection(w.state()));
  EXPECT_FALSE(clear_selection(w.state()));
  // No release was sent after the press, so the helper has not reset this flag.
  EXPECT_FALSE(w.state().dragging);
  // The bench anchors at the earliest text and drags to the viewport's fraction.
  select_bench_step(w.state(), {{0, 0}, {300, 200}}, 0.9f, {});
  EXPECT_FALSE(w.state().dragging);
  // 0.9 of the 200 px height is 180, far below two rows of 20 px, so the head ends up behind "two"
  // at offset 3.
  EXPECT_EQ(ordered_range(w.state()), (SelectRange{{{0, 0, 0}, 0}, {{0, 1, 0}, 3}}));
}

}  // namespace
}  // namespace velmoran::desktop::input
