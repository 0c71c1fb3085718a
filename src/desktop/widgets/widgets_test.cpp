/*
 * Each test here describes a small element tree, and all but the pulse test open it in a Harness
 * window. They then compare what was drawn with the expected numbers: element bounds by id, the
 * paint commands of the scene, or the text dump of the access tree. The build lambdas capture the
 * test's locals by reference and run again at later draws, so those locals are declared before the
 * Harness. The UI scale lives outside the harness: a test that changes it does so before opening a
 * window and sets it to 1 at its end.
 */
#include <gtest/gtest.h>

#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/labels.hpp"
#include "desktop/widgets/menu.hpp"
#include "desktop/widgets/motion.hpp"
#include "desktop/widgets/modal.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/theme_test_support.hpp"
#include "desktop/widgets/tooltip.hpp"
#include "desktop/widgets/widgets_test_support.hpp"
#include "ui/animation.hpp"
#include "ui/scene.hpp"
#include "ui/text/paint.hpp"

namespace velmoran::desktop::widgets {
namespace {

using namespace std::chrono_literals;
using test::Harness;

// The fill of the quad painted for an element's bounds, if one was.
std::optional<ui::Rgba> fill_at(const ui::Scene& scene, ui::Bounds bounds) {
  // A later match overwrites an earlier one, so with several quads on the same bounds the one
  // painted last is returned. Empty means that no quad with these exact bounds had a plain colour
  // as its background.
  std::optional<ui::Rgba> out;
  for (const auto& command : scene.commands) {
    // Bounds are compared for equality, without tolerance. The caller therefore passes the
    // rectangle that element_bounds returned and not one it worked out itself.
    if (const auto* quad = std::get_if<ui::PaintQuad>(&command); quad && quad->bounds == bounds && quad->background) {
      if (const auto* c = std::get_if<ui::Rgba>(&*quad->background)) out = *c;
    }
  }
  return out;
}

// The colours text was painted in, in order.
std::vector<ui::Rgba> text_colours(const ui::Scene& scene) {
  // There is one entry for each glyph run, not for each element or character, so the size of the
  // result counts runs.
  std::vector<ui::Rgba> out;
  for (const auto& command : scene.commands) {
    if (const auto* glyphs = std::get_if<ui::PaintGlyphs>(&command)) {
      for (const auto& run : *glyphs->runs) {
        // The channels of a QColor come back as int in 0 to 255. They fit a byte, but the braces
        // reject the narrowing unless each is cast.
        out.push_back({std::uint8_t(run.colour.red()), std::uint8_t(run.colour.green()), std::uint8_t(run.colour.blue()),
                       std::uint8_t(run.colour.alpha())});
      }
    }
  }
  return out;
}

// The expected sizes are given at scale 1 and multiplied: a 26 px button is 32.5 px at 1.25 and 39
// px at 1.5. Its icon grows from 14 to 21 px, while borders are held to one pixel.
TEST(Widgets, SizesFollowTheUiScaleAndBordersStayOnePixel) {
  for (float scale : {1.f, 1.25f, 1.5f}) {
    set_ui_scale(scale);
    Harness h([](ui::Window&) -> ui::AnyElement {
      return ui::div()
          .flex_col()
          .items_start()
          .child(icon_button("button", "pin"))
          .child(dropdown_field("field", "Theme", "carbon", false, false))
          .child(dropdown_chip("chip", "model", current_theme().fg_1, current_theme().fg_2, false))
          .child(icon_label_button("labelled", "plus", "Add server"));
    });
    auto& w = h.window();
    const auto button = *w.element_bounds("button");
    EXPECT_EQ(button.size, (ui::Size{26 * scale, 26 * scale})) << scale;
    std::optional<ui::Bounds> icon;
    // The icon has no id to ask for, so it is found as the painted image whose centre lies inside
    // the button.
    for (const auto& command : w.window().scene().commands) {
      const auto* image = std::get_if<ui::PaintImage>(&command);
      if (image && button.contains(image->bounds.center())) icon = image->bounds;
    }
    ASSERT_TRUE(icon) << scale;
    EXPECT_EQ(icon->size, (ui::Size{14 * scale, 14 * scale})) << scale;
    EXPECT_EQ(icon->center(), button.center()) << scale;
    EXPECT_FLOAT_EQ(w.element_bounds("field")->size.height, 26 * scale);
    EXPECT_FLOAT_EQ(w.element_bounds("chip")->size.height, 24 * scale);
    EXPECT_FLOAT_EQ(w.element_bounds("labelled")->size.height, 26 * scale);
    for (const auto& command : w.window().scene().commands) {
      if (const auto* quad = std::get_if<ui::PaintQuad>(&command)) {
        // An upper limit rather than an equality, because the loop also meets quads with no top
        // border. A border that followed the scale would be 1.5 px in the last round and fail.
        EXPECT_LE(quad->border_widths.top, 1.f);
      }
    }
  }
  set_ui_scale(1);
}

// The search field takes the row's width inside its half-rem padding, and
// the row below starts 26 px down, at every scale.
TEST(Widgets, AMenuSearchRowGivesItsFieldTheWholeWidthInside) {
  for (float scale : {1.f, 1.25f}) {
    set_ui_scale(scale);
    Harness h([](ui::Window&) -> ui::AnyElement {
      return ui::div()
          .w(ui::px(300))
          .flex_col()
          .child(menu_search_row(ui::div().id("field").w_full().h(ui::px(10))))
          .child(ui::div().id("below").h(ui::px(10)));
    });
    auto& w = h.window();
    const auto field = w.element_bounds("field");
    const auto below = w.element_bounds("below");
    ASSERT_TRUE(field && below);
    // These two numbers belong to a rem of 16 px: half a rem is 8 px on each side, and 300 - 2 * 8
    // leaves 284. Lengths given with ui::px do not follow the scale, so at 1.25 the row is still
    // 300 px wide but its padding is larger.
    if (scale == 1) {
      EXPECT_FLOAT_EQ(field->left(), 8);
      EXPECT_FLOAT_EQ(field->size.width, 284);
    }
    // The field is only 10 px high, so the 26 px come from the row itself; at 1.25 they are 32.5.
    EXPECT_FLOAT_EQ(below->top(), 26 * scale) << scale;
  }
  set_ui_scale(1);
}

// The last argument of both builders is the open state, and an open field is expected to have the
// same fill as a closed one under the pointer. The colours are read from a copy of the theme taken
// before the window opens.
TEST(Widgets, ChipsAndFieldsShowOpenAndHoveredAlike) {
  const Theme theme = current_theme();
  const ui::Rgba coral = theme.accent_line;
  Harness h([&](ui::Window&) -> ui::AnyElement {
    return ui::div()
        .flex_col()
        .items_start()
        .gap(ui::px(10))
        .child(dropdown_field("closed", "Pattern", "off", true, false))
        .child(dropdown_field("open", "Pattern", "off", true, true))
        .child(dropdown_chip("muted", "model", theme.fg_1, theme.fg_2, false))
        .child(dropdown_chip("coral", "effort", coral, theme.fg_2, true));
  });
  auto& w = h.window();
  // The scene is fetched again on each call, so an expectation after a draw reads the new frame
  // and not the one before it.
  const auto& scene = [&]() -> const ui::Scene& { return w.window().scene(); };
  EXPECT_EQ(fill_at(scene(), *w.element_bounds("closed")), theme.raised);
  EXPECT_EQ(fill_at(scene(), *w.element_bounds("open")), theme.hover);
  // The placeholder value is muted: label fg_1, value fg_2.
  auto colours = text_colours(scene());
  // Text is painted in child order, so the first two runs are the label and the value of the
  // "closed" field. The size is asserted first because the next lines index into the vector.
  ASSERT_GE(colours.size(), 2u);
  EXPECT_EQ(colours[0], theme.fg_1);
  EXPECT_EQ(colours[1], theme.fg_2);

  // The scene holds the commands of the last frame. Moving the pointer has to be followed by a
  // draw before the hover fill can be looked for.
  w.simulate_mouse_move(w.element_bounds("closed")->center());
  w.draw();
  EXPECT_EQ(fill_at(scene(), *w.element_bounds("closed")), theme.hover) << "a hovered field looks open";
  w.simulate_mouse_move(w.element_bounds("muted")->center());
  w.draw();
  EXPECT_EQ(fill_at(scene(), *w.element_bounds("muted")), theme.hover);
  // Taken while the pointer is on the muted chip. The search for coral below reads this same
  // frame, in which the coral chip is open but not hovered.
  colours = text_colours(scene());
  EXPECT_NE(std::ranges::find(colours, theme.fg), colours.end()) << "a muted chip brightens under the pointer";
  // A chip in a colour of its own keeps it when open.
  EXPECT_EQ(fill_at(scene(), *w.element_bounds("coral")), theme.hover);
  EXPECT_NE(std::ranges::find(colours, coral), colours.end());
}

// Each shared hover look sets only its own colours, and only under the pointer.
TEST(Widgets, HoverLooksPaintTheirThemeColoursUnderThePointer) {
  const Theme theme = current_theme();
  struct Case {
    // A case names a hover look and what it should give under the pointer. An empty fill means
    // that the look paints no background at all.
    const char* id;
    ui::Div (*style)(ui::Div);
    std::optional<ui::Rgba> fill;
    ui::Rgba text;
  };
  // The rows start with their text in fg_2, so fg_2 as the expected text means that the look
  // leaves the text alone. card_hover changes just the fill, menu_row_hover just the text, and
  // chip_style changes both.
  const Case cases[] = {{"fill", hover_fill, theme.hover, theme.fg_2},
                        {"menu-row", menu_row_hover, std::nullopt, theme.fg},
                        {"card", card_hover, theme.line, theme.fg_2},
                        {"list", list_row_hover, theme.raised, theme.fg_2},
                        {"list-text", list_row_hover_text, theme.line, theme.fg_1},
                        {"chip", chip_style, theme.hover, theme.fg}};
  for (const auto& c : cases) {
    // The look takes the Div by value and consumes it, so the row is made anew each time the
    // window builds its tree.
    Harness h([&](ui::Window&) -> ui::AnyElement {
      ui::Div row;
      row.id(c.id).w(ui::px(120)).h(ui::px(28)).text_color(theme.fg_2).child("row");
      return ui::div().child(c.style(std::move(row)));
    });
    auto& w = h.window();
    const auto bounds = *w.element_bounds(c.id);
    // The pointer has not been moved yet. With no fill and the text still in fg_2, a look that
    // applied its colours at all times would fail here.
    EXPECT_EQ(fill_at(w.window().scene(), bounds), std::nullopt) << c.id;
    EXPECT_EQ(text_colours(w.window().scene()), std::vector<ui::Rgba>{theme.fg_2}) << c.id;
    w.simulate_mouse_move(bounds.center());
    w.draw();
    EXPECT_EQ(fill_at(w.window().scene(), bounds), c.fill) << c.id;
    // The whole vector is compared, so the single word has to be painted as one run in one colour.
    EXPECT_EQ(text_colours(w.window().scene()), std::vector<ui::Rgba>{c.text}) << c.id;
  }
}

// Each text gets a row of 160 px. The long ones must fill exactly that width on one line, and the
// short one must keep its own width. Cutting is a matter of painting alone, so the access tree is
// searched for the full strings.
TEST(Widgets, OneLineTextsAreCutWithAnEllipsisAtTheirEndOrStart) {
  const std::string title = "Fix the flaky reconnect test in the networking module";
  const std::string path = "/home/someone/projects/velmoran/src/desktop/widgets";
  Harness h([&](ui::Window&) -> ui::AnyElement {
    // The lambda returns a Div by value, moved out of the temporary before that one ends. In the
    // rows built from it, min_w of 0 matters: a flex item otherwise refuses to become narrower
    // than its content, and the text would run past the row instead of being cut.
    auto row = [](ui::AnyElement e) { return std::move(ui::div().flex_row().w(ui::px(160)).child(std::move(e))); };
    return ui::div()
        .flex_col()
        .items_start()
        .child(row(dropdown_chip("chip", title, current_theme().fg_1, current_theme().fg_2, false)))
        .child(row(std::move(ui::div().id("path").min_w(ui::px(0)).truncate_start().child(path))))
        .child(row(std::move(ui::div().id("short").min_w(ui::px(0)).truncate().child("short"))))
        .child(row(std::move(ui::div().id("title").min_w(ui::px(0)).child(pulsing_label("t", title, false)))))
        .child(row(std::move(ui::div().id("working").min_w(ui::px(0)).child(working_label(2, title)))));
  });
  auto& w = h.window();
  EXPECT_FLOAT_EQ(w.element_bounds("chip")->size.width, 160.f);
  EXPECT_FLOAT_EQ(w.element_bounds("chip")->size.height, 24.f) << "one line";
  EXPECT_FLOAT_EQ(w.element_bounds("path")->size.width, 160.f);
  // The limit is half the row: "short" must neither be stretched to 160 px nor be cut. Its height
  // then serves as the height of one line in the checks that follow.
  EXPECT_LT(w.element_bounds("short")->size.width, 80.f) << "a text that fits keeps its width";
  EXPECT_FLOAT_EQ(w.element_bounds("title")->size.height, w.element_bounds("short")->size.height);
  EXPECT_FLOAT_EQ(w.element_bounds("working")->size.width, 160.f);
  EXPECT_FLOAT_EQ(w.element_bounds("working")->size.height, w.element_bounds("short")->size.height) << "one line";
  for (const auto& command : w.window().scene().commands) {
    if (const auto* glyphs = std::get_if<ui::PaintGlyphs>(&command)) {
      // The rows begin at x = 0, so 160 is their right edge, with half a pixel of slack. A text
      // that was laid out narrow but painted in full would fail here even though its bounds are
      // right.
      EXPECT_LE(glyphs->bounds.right(), 160.5f);
    }
  }
  // What assistive technology reads stays whole.
  const std::string tree = w.dump_access_tree();
  EXPECT_NE(tree.find(path), std::string::npos) << tree;
  EXPECT_NE(tree.find(title), std::string::npos) << tree;
}

// Two counters separate the two ways a press can go: dismissed counts calls of the modal's
// handler, under counts clicks that reach the element behind it. The steps run in one window and
// the counters are never reset, so each expectation covers all the steps before it.
TEST(Widgets, TheModalClosesOnAPressOnItsMarginOnly) {
  int dismissed = 0, under = 0;
  Harness h([&](ui::Window&) -> ui::AnyElement {
    return ui::div()
        .relative_position()
        .size_full()
        .child(ui::div()
                   .id("under")
                   .size_full()
                   .overflow_y_scroll()
                   .on_click([&](const ui::MouseUp&, ui::Window&, ui::App&) { ++under; })
                   .child(ui::div().h(ui::px(2000))))
        .child(render_modal(modal_panel(std::move(ui::div().id("content").child(icon_button("inner", "x")))),
                            [&](const ui::MouseDown&, ui::Window&, ui::App&) { ++dismissed; }));
  });
  auto& w = h.window();
  const auto card = *w.element_bounds("content");
  EXPECT_LE(card.size.width, 900.f);
  // With a rem of 16 px the margin is 32 px. In the default window of 800 px that leaves at most
  // 800 - 64 = 736 px, so the 900 px limit is not what bounds the card here.
  EXPECT_GE(card.left(), 32.f) << "2 rem of margin";
  w.simulate_click("inner");
  w.simulate_click("content");
  EXPECT_EQ(dismissed, 0) << "presses inside the card do not dismiss";
  // The modal gives its backdrop this id itself. A press with the right button must leave the
  // counter alone.
  w.simulate_click("modal-dim", ui::MouseButton::Right);
  EXPECT_EQ(dismissed, 0);
  // A drag from the card that ends on the margin is the card's.
  w.simulate_mouse_down(card.center());
  // The point (10, 10) lies inside the 32 px margin. The press began on the card, so a handler
  // that acted on the release, or on wherever the pointer ended, would count here.
  w.simulate_mouse_move({10, 10}, ui::MouseButton::Left);
  w.simulate_mouse_up({10, 10});
  EXPECT_EQ(dismissed, 0) << "a drag out of the card";
  w.simulate_wheel(ui::Point{10, 10}, {0, -200});
  // The count is read between press and release: it has to be 1 before the button comes up and
  // must still be 1 after it, so one press dismisses once.
  w.simulate_mouse_down({10, 10});
  EXPECT_EQ(dismissed, 1) << "the press itself dismisses";
  w.simulate_mouse_up({10, 10});
  EXPECT_EQ(dismissed, 1);
  EXPECT_EQ(under, 0) << "nothing under the backdrop sees the pointer";
  w.draw();
  EXPECT_EQ(w.element_bounds("under")->top(), 0.f);
}

// Assistive technology finds each dialog by the name its caller gave it; the
// card adds the dialog role and the modal state, with or without a name.
TEST(Widgets, TheModalCardKeepsTheNameItsCallerGaveIt) {
  for (const bool named : {true, false}) {
    Harness h([&](ui::Window&) -> ui::AnyElement {
      ui::Div panel = modal_panel(std::move(ui::div().id("content")));
      panel.id("the-dialog");
      // The Group role is set after modal_panel has returned, yet the tree is expected to say
      // "dialog". The role is thus put on at a later step, and that step must keep the label.
      // Without a label the element's id stands as the name.
      if (named) panel.access({.role = ui::AccessRole::Group, .label = "Settings"});
      return ui::div().relative_position().size_full().child(
          render_modal(std::move(panel), [](const ui::MouseDown&, ui::Window&, ui::App&) {}));
    });
    const std::string tree = h.window().dump_access_tree();
    EXPECT_NE(tree.find(named ? "dialog \"Settings\"" : "dialog \"the-dialog\""), std::string::npos) << tree;
  }
}

// The full-page frame stops at 900 by 640 and otherwise takes what the
// window leaves inside its 2 rem margins; the content sits inside the card's
// 1 px border.
TEST(Widgets, TheModalFrameGrowsToItsLimitAndShrinksWithTheWindow) {
  // Each axis is limited on its own. At 1400 by 1000 both margins leave more than the limit, so
  // the card is 900 by 640. At 600 by 400 it is 536 by 336, and at 1400 by 500 only the height
  // shrinks, to 436.
  const struct {
    ui::Size window, card;
  } cases[] = {{{1400, 1000}, {900, 640}}, {{600, 400}, {600 - 64, 400 - 64}}, {{1400, 500}, {900, 500 - 64}}};
  for (const auto& c : cases) {
    Harness h(
        [](ui::Window&) -> ui::AnyElement {
          return ui::div().relative_position().size_full().child(render_modal(
              modal_panel(std::move(ui::div().id("content"))), [](const ui::MouseDown&, ui::Window&, ui::App&) {}));
        },
        c.window);
    const auto card = *h.window().element_bounds("content");
    // What is measured is the content, which is one border pixel smaller on each side than the
    // card: 898 by 638 for the first case.
    EXPECT_EQ(card.size, (ui::Size{c.card.width - 2, c.card.height - 2})) << c.window.width << "x" << c.window.height;
    // The border is equally wide on both sides, so the content's centre is also the card's.
    EXPECT_FLOAT_EQ(card.center().x, c.window.width / 2) << "centred";
    EXPECT_FLOAT_EQ(card.center().y, c.window.height / 2);
  }
}

// Both replaced colours are translucent. A modal that painted them as they are would let the page
// show through, so the fills have to be their opaque forms.
TEST(Widgets, ModalSurfacesAreOpaqueInATranslucentTheme) {
  Theme glass = current_theme();
  glass.canvas = ui::Rgba::hexa(0x10203040);
  glass.popup = ui::Rgba::hexa(0x20304050);
  // This has to come before the Harness, because the frame drawn when the window opens already
  // uses the current theme.
  test::ThemeForTest set(glass);
  Harness h([&](ui::Window&) -> ui::AnyElement {
    return ui::div().relative_position().size_full().child(
        render_modal(modal_panel(std::move(ui::div().id("content"))), [](const ui::MouseDown&, ui::Window&, ui::App&) {}));
  });
  // All plain fills of the frame are gathered, whatever element they belong to, since the test has
  // no ids for the backdrop and the card.
  std::vector<ui::Rgba> fills;
  for (const auto& command : h.window().window().scene().commands) {
    if (const auto* quad = std::get_if<ui::PaintQuad>(&command); quad && quad->background) {
      if (const auto* c = std::get_if<ui::Rgba>(&*quad->background)) fills.push_back(*c);
    }
  }
  EXPECT_NE(std::ranges::find(fills, opaque(glass.popup)), fills.end());
  EXPECT_NE(std::ranges::find(fills, opaque(glass.canvas)), fills.end());
  // Finding the opaque colour is not enough: a translucent quad painted as well would go unnoticed
  // without this line.
  EXPECT_EQ(std::ranges::find(fills, glass.popup), fills.end());
}

TEST(Widgets, ATooltipShowsAfterHalfASecondAndWrapsAtItsWidth) {
  for (float scale : {1.f, 1.25f}) {
    set_ui_scale(scale);
    // One word of 120 letters would have under 2.7 px for each letter in 320 px, so it cannot fit
    // on a line. The tooltip holds two such words, which forces it to its widest.
    const std::string text(120, 'w');
    Harness h([&](ui::Window&) -> ui::AnyElement {
      return ui::div().p(ui::px(20)).child(with_tooltip(icon_button("hdr-pin", "pin"), text + " " + text));
    });
    auto& w = h.window();
    w.simulate_mouse_move(w.element_bounds("hdr-pin")->center());
    // The two steps of the test clock enclose the delay of 500 ms: nothing may show at 400 ms, and
    // the tip must be there at 550 ms.
    h.cx->advance_clock(400ms);
    w.draw();
    EXPECT_FALSE(w.element_bounds("tooltip"));
    h.cx->advance_clock(150ms);
    w.draw();
    const auto tip = w.element_bounds("tooltip");
    ASSERT_TRUE(tip);
    EXPECT_FLOAT_EQ(tip->size.width, 320 * scale) << "wraps at its widest";
    EXPECT_GT(tip->size.height, 2 * 15 * scale) << "on several lines";
    // The search stops after the first word, so it asks only that the button's name begins with
    // the tooltip's text.
    EXPECT_NE(w.dump_access_tree().find("button \"" + text), std::string::npos)
        << "it names the button" << w.dump_access_tree();
  }
  set_ui_scale(1);
}

// The inner box is the only child of a column and has flex_1, so it should take all of the 400 by
// 300 px. Equal bounds show that the empty state neither shrinks nor overflows it.
TEST(Widgets, AnEmptyStateSitsInTheMiddleOfItsList) {
  Harness h([](ui::Window&) -> ui::AnyElement {
    return ui::div().id("list").flex_col().w(ui::px(400)).h(ui::px(300)).child(
        ui::div().id("state").flex_1().flex_col().child(empty_state("No projects yet", "Add a directory.")));
  });
  auto& w = h.window();
  const auto list = *w.element_bounds("list");
  const auto state = *w.element_bounds("state");
  EXPECT_EQ(state, list);
  const std::string tree = w.dump_element_tree();
  EXPECT_NE(tree.find("Text"), std::string::npos);
}

TEST(Widgets, ImageBoxesKeepTheirRatioBetweenAHalfAndFour) {
  // The ratio is width over height, held between 0.5 and 4. 4000 by 500 would be 8 and becomes 4,
  // 100 by 1000 would be 0.1 and becomes 0.5, and 300 by 200 stays at 1.5. An unknown size also
  // gets 1.5.
  const std::pair<std::optional<ui::Size>, float> cases[] = {
      {ui::Size{4000, 500}, 4}, {ui::Size{100, 1000}, 0.5f}, {std::nullopt, 1.5f}, {ui::Size{300, 200}, 1.5f}};
  for (const auto& [size, ratio] : cases) {
    // The image is null in each case, so the box takes its shape from the size alone. The tallest
    // box is 300 / 0.5 = 600 px, which the column of 1000 px can hold without squeezing it.
    Harness h([&](ui::Window&) -> ui::AnyElement {
      return ui::div().flex_col().w(ui::px(300)).h(ui::px(1000)).child(
          ui::div().id("frame").w_full().child(image_box(nullptr, size)));
    });
    const auto frame = *h.window().element_bounds("frame");
    EXPECT_FLOAT_EQ(frame.size.width / frame.size.height, ratio);
  }
}

TEST(Widgets, PendingLabelsDrawTwentyFramesASecondOnTheirOwn) {
  Harness h([](ui::Window&) -> ui::AnyElement {
    return ui::div()
        .flex_col()
        .child(pulsing_label("title/local/t1", "A title on its way", true))
        .child(working_label(7, "running the tests"));
  });
  auto& w = h.window();
  const auto before = w.window().frames_drawn();
  // Nothing calls draw here, so the frames counted are those the labels ask for. Twenty a second
  // for 2 s make 40, give or take a tenth. Two labels that each caused frames of their own would
  // come near 80.
  h.cx->advance_clock(2s);
  const auto frames = w.window().frames_drawn() - before;
  EXPECT_GE(frames, 36u);
  EXPECT_LE(frames, 44u);
}

TEST(Widgets, ThePulseStaysBetweenPointThreeAndOne) {
  ui::Animation pulse{1600ms};
  // The arguments are the lowest value and the span above it: 0.3 + 0.7 = 1 at the peak and 0.3 +
  // 0.35 = 0.65 halfway. The curve starts and ends at 0.65, so a repeat does not jump.
  pulse_easing(pulse, 0.3f, 0.7f);
  const std::pair<float, float> at[] = {{0, 0.65f}, {0.25f, 1.f}, {0.5f, 0.65f}, {0.75f, 0.3f}, {1, 0.65f}};
  for (auto [t, opacity] : at) EXPECT_NEAR(pulse.easing(t), opacity, 1e-5) << t;
  // The samples between the five fixed points catch an overshoot there; the 1e-6 allows for float
  // rounding at both ends.
  for (int i = 0; i <= 100; ++i) {
    const float o = pulse.easing(float(i) / 100);
    EXPECT_GE(o, 0.3f - 1e-6);
    EXPECT_LE(o, 1.f + 1e-6);
  }
}

TEST(Widgets, TheWorkingFrontLightsTheTextAndDimsItBack) {
  // 13 characters, 5 s and 16 s into the cycle: the front at 6.5.
  for (std::size_t i = 0; i < 13; ++i) {
    // The front stands in the middle of character 6, so that one is half lit; those before it are
    // fully lit and those after it not at all. During the second pass the same front dims, which
    // makes each value one minus the first.
    const double lit = working_sweep(i, 13, 5), dim = working_sweep(i, 13, 16);
    const double want = i < 6 ? 1 : i == 6 ? 0.5 : 0;
    EXPECT_DOUBLE_EQ(lit, want) << i;
    EXPECT_DOUBLE_EQ(dim, 1 - want) << i;
    // The four fixed times fit a lighting pass of 10 s, a second in which all is lit, and a
    // dimming pass from 11 s to 21 s. At 11 s the second front has only just started, so
    // everything is still lit.
    EXPECT_DOUBLE_EQ(working_sweep(i, 13, 0), 0) << i;
    EXPECT_DOUBLE_EQ(working_sweep(i, 13, 10.5), 1) << i;
    EXPECT_DOUBLE_EQ(working_sweep(i, 13, 11), 1) << i;
    EXPECT_DOUBLE_EQ(working_sweep(i, 13, 21.5), 0) << i;
  }
  // One colour a character, not a byte: "é" is two bytes, one colour.
  Harness h([](ui::Window&) -> ui::AnyElement { return ui::div().w(ui::px(400)).child(working_label(1, "ééé")); });
  h.cx->advance_clock(std::chrono::milliseconds(1500));
  h.window().draw();
  // Three characters can give at most three colours, while colouring by byte could give six. Fewer
  // is fine, because neighbours of equal colour may share a run.
  EXPECT_LE(text_colours(h.window().window().scene()).size(), 3u);
}

// A menu of a choice, a long run of 2,000 and a choice after: the run builds
// only the rows the panel shows, and every row stays in the access tree,
// reachable by the keys and picked, in the order the menu gives them.
// Every selected row is filled; the keys start at the first of them.
TEST(Widgets, MenuChoicesFillEverySelectedRowAndStartTheKeysAtTheFirst) {
  const Theme theme = current_theme();
  MenuNavState nav;
  Harness h([&](ui::Window&) {
    // Each build starts the view again before it adds rows. menu_choice enters its row in nav when
    // it is called, so the order of the calls decides the row indexes.
    nav.begin_view(kRootViewKey);
    ui::Div column;
    column.flex_col().w(ui::px(300));
    for (int i = 0; i < 4; ++i) {
      column.child(menu_choice(nav, ui::ElementId("row/" + std::to_string(i)), "row", "", i == 1 || i == 3, [](ui::Window&, ui::App&) {}));
    }
    return ui::AnyElement(std::move(column));
  });
  auto& w = h.window();
  // Rows 1 and 3 are both selected. The later one must not replace the first as the place where
  // the keys start.
  EXPECT_EQ(nav.current_row, 1u);
  for (int i = 0; i < 4; ++i) {
    const auto fill = fill_at(w.window().scene(), *w.element_bounds("row/" + std::to_string(i)));
    EXPECT_EQ(fill, i == 1 || i == 3 ? std::optional(theme.accent_active) : std::nullopt) << i;
  }
}

// The label keeps its width and the detail gives way; both follow the UI scale.
TEST(Widgets, AMenuChoiceCutsItsDetailBeforeItsLabel) {
  const Theme theme = current_theme();
  const std::string label = "Restart when idle";
  MenuNavState nav;
  // Measures the painted ink of the label and the detail in a window of its own for the given
  // width. The two are told apart by colour: runs in fg_1 count as detail, all others as label.
  const auto inks = [&](float width) {
    Harness h([&](ui::Window&) {
      nav.begin_view(kRootViewKey);
      return ui::AnyElement(ui::div().w(ui::px(width)).flex_col().child(
          menu_choice(nav, "choice", label, "three agents are still working on something", false,
                      [](ui::Window&, ui::App&) {})));
    });
    std::pair<float, float> out{};  // label, detail
    for (const auto& command : h.window().window().scene().commands) {
      if (const auto* glyphs = std::get_if<ui::PaintGlyphs>(&command)) {
        for (const auto& run : *glyphs->runs) {
          const bool detail = run.colour == QColor(theme.fg_1.r, theme.fg_1.g, theme.fg_1.b, theme.fg_1.a);
          (detail ? out.second : out.first) += static_cast<float>(run.ink.width());
        }
      }
    }
    return out;
  };
  const auto wide = inks(600), narrow = inks(200);
  EXPECT_GT(wide.second, 0.f);
  EXPECT_FLOAT_EQ(narrow.first, wide.first) << "the label does not shrink";
  EXPECT_LT(narrow.second, wide.second) << "the detail is cut";

  // The second half looks at the scale: a choice is 26 px high, so 26 * 1.5 = 39, and the detail's
  // font goes from 12 to 18 px.
  set_ui_scale(1.5f);
  Harness h([&](ui::Window&) {
    nav.begin_view(kRootViewKey);
    return ui::AnyElement(ui::div().w(ui::px(600)).flex_col().child(
        menu_choice(nav, "choice", label, "detail", false, [](ui::Window&, ui::App&) {})));
  });
  EXPECT_FLOAT_EQ(h.window().element_bounds("choice")->size.height, 39.f);
  std::vector<int> sizes;
  for (const auto& command : h.window().window().scene().commands) {
    if (const auto* glyphs = std::get_if<ui::PaintGlyphs>(&command)) {
      for (const auto& run : *glyphs->runs) sizes.push_back(static_cast<int>(run.glyphs.rawFont().pixelSize()));
    }
  }
  EXPECT_NE(std::ranges::find(sizes, 18), sizes.end()) << "the detail at 12 px times 1.5";
  set_ui_scale(1);
}

// A panel opens at its anchor moved by the kind's offset, and grows as tall
// as the room on its side allows, kept within 60 … 400 px (times the scale).
TEST(Widgets, AMenuOpensAtItsAnchorAndTakesTheRoomItHas) {
  struct Case {
    float scale, window_height, trigger_top;
    MenuAnchor anchor;
    ui::Point corner;  // the panel's top-left
    float height;
  };
  // The trigger's left edge is at 100, and below_left(26) adds 32 px times the scale to its top.
  // In the third case that is 500 + 32 = 532, and 600 - 8 - 532 leaves exactly the minimum of 60.
  // In the last, 1200 - 200 - 16 = 984 is more than the limit of 400 * 2 = 800. The point given to
  // at_point is not scaled.
  const std::vector<Case> cases{
      {2, 600, 50, MenuAnchor::below_left(26), {100, 114}, 600 - 114 - 16},  // 64 px below: (26 + 6) × 2
      {1, 1200, 10, MenuAnchor::below_left(26), {100, 42}, 400},              // room to spare: 400
      {1, 600, 500, MenuAnchor::below_left(26), {100, 600 - 8 - 60}, 60},     // no room: 60, moved inside
      {2, 1200, 50, MenuAnchor::at_point({300, 200}), {300, 200}, 800},       // at the point itself
  };
  for (const auto& c : cases) {
    set_ui_scale(c.scale);
    MenuNavState nav;
    Harness h(
        [&](ui::Window&) {
          nav.begin_view(kRootViewKey);
          std::vector<ui::AnyElement> rows;
          // Sixty rows are taller together than the highest panel allowed, so the height is set by
          // the room or the limit and not by the content.
          for (int i = 0; i < 60; ++i) {
            rows.emplace_back(menu_choice(nav, ui::ElementId("r/" + std::to_string(i)), "row", "", false,
                                          [](ui::Window&, ui::App&) {}));
          }
          ui::Div trigger;
          trigger.relative_position().w(ui::px(200)).h(ui::px(26)).child(
              menu_popup(nav, c.anchor, std::move(rows), [](ui::Window&, ui::App&) {}));
          return ui::AnyElement(ui::div().size_full().pl(ui::px(100)).pt(ui::px(c.trigger_top)).child(std::move(trigger)));
        },
        {800, c.window_height});
    h.window().draw();
    const auto menu = h.window().element_bounds("menu");
    ASSERT_TRUE(menu) << c.corner.y;
    EXPECT_FLOAT_EQ(menu->origin.x, c.corner.x) << c.corner.y;
    EXPECT_FLOAT_EQ(menu->origin.y, c.corner.y) << c.corner.y;
    EXPECT_FLOAT_EQ(menu->size.height, c.height) << c.corner.y;
  }
  set_ui_scale(1);
}

// A row wider than any panel: the panel stops at 520 px and pads it by
// 4 px, both times the UI scale, while its border stays one pixel.
TEST(Widgets, AMenuPanelScalesItsWidthAndPaddingButNotItsBorder) {
  for (float scale : {1.f, 1.25f}) {
    set_ui_scale(scale);
    MenuNavState nav;
    Harness h(
        [&](ui::Window&) {
          nav.begin_view(kRootViewKey);
          std::vector<ui::AnyElement> rows;
          // The child is 2000 px wide, far over the limit, while the window of 1200 px has room
          // for the widest panel, 520 * 1.25 = 650 px.
          rows.emplace_back(menu_row("wide").child(ui::div().w(ui::px(2000)).h(ui::px(10))));
          ui::Div trigger;
          trigger.relative_position().w(ui::px(40)).h(ui::px(26)).child(
              menu_popup(nav, MenuAnchor::below_left(26), std::move(rows), [](ui::Window&, ui::App&) {}));
          return ui::AnyElement(ui::div().size_full().p(ui::px(20)).child(std::move(trigger)));
        },
        {1200, 800});
    auto& w = h.window();
    w.draw();
    const auto menu = w.element_bounds("menu");
    const auto row = w.element_bounds("wide");
    ASSERT_TRUE(menu && row) << scale;
    EXPECT_FLOAT_EQ(menu->size.width, 520 * scale) << scale;
    // The one border pixel is added outside the scaled padding: 1 + 4 = 5 px at scale 1 and 1 + 5
    // = 6 px at 1.25.
    EXPECT_FLOAT_EQ(row->left() - menu->left(), 1 + 4 * scale) << scale;
    EXPECT_FLOAT_EQ(row->top() - menu->top(), 1 + 4 * scale) << scale;
    std::optional<float> border;
    for (const auto& command : w.window().scene().commands) {
      if (const auto* quad = std::get_if<ui::PaintQuad>(&command); quad && quad->bounds == *menu) {
        border = quad->border_widths.top;
      }
    }
    // If no quad has the panel's bounds, border stays empty and this fails too.
    EXPECT_EQ(border, 1.f) << scale;
  }
  set_ui_scale(1);
}

TEST(Widgets, ALongRunOfMenuRowsIsBuiltWhereItShowsAndReachedEverywhere) {
  constexpr std::size_t kRun = 2000;
  MenuNavState nav;
  std::vector<std::string> picked;
  // The nav state is a parameter because menu_rows hands one to its row builder. The name is
  // copied into the callback, which runs long after this call has returned.
  auto choice = [&](MenuNavState& n, std::string name) {
    return menu_choice(n, ui::ElementId(name), name, "", false, [&picked, name](ui::Window&, ui::App&) {
      picked.push_back(name);
    });
  };
  Harness h([&](ui::Window&) {
    nav.begin_view(kRootViewKey);
    std::vector<ui::AnyElement> rows;
    rows.emplace_back(choice(nav, "before"));
    // The first function builds a row when it is needed, and the second only names it for the rows
    // that are not built. The last argument is the current row within the run; since "before"
    // takes index 0, run/7 is row 8 of the menu.
    rows.emplace_back(menu_rows(
        nav, "run", kRun, [&](std::size_t i, MenuNavState& n) { return choice(n, "run/" + std::to_string(i)); },
        [](std::size_t i) { return MenuRowName{"run/" + std::to_string(i), "run/" + std::to_string(i)}; }, 7));
    rows.emplace_back(choice(nav, "after"));
    ui::Div trigger;
    trigger.relative_position().w(ui::px(200)).h(ui::px(24)).child(
        menu_popup(nav, MenuAnchor::below_left(24), std::move(rows), [](ui::Window&, ui::App&) {}));
    return ui::AnyElement(ui::div().size_full().child(std::move(trigger)));
  });
  ui::testing::TestWindow& w = h.window();
  w.draw();
  // nav counts the whole run, built or not: "before" is 0, run/0 to run/1999 are 1 to 2000, and
  // "after" is 2001.
  ASSERT_EQ(nav.rows.size(), kRun + 2);
  EXPECT_EQ(nav.current_row, 8u) << "the keys start at the run's current row";
  EXPECT_TRUE(w.element_bounds("run/3"));
  EXPECT_FALSE(w.element_bounds("run/100")) << "rows far below the panel's view are not built";

  const ui::AccessTree& tree = w.window().access_tree();
  std::size_t items = 0;
  for (const auto& node : tree.nodes()) items += node.role == ui::AccessRole::MenuItem;
  EXPECT_EQ(items, kRun + 2);
  const auto far = tree.find_by_role(ui::AccessRole::MenuItem, "run/1500");
  ASSERT_TRUE(far);
  EXPECT_TRUE(tree.node(*far).states.offscreen);
  ASSERT_TRUE(tree.find_by_role(ui::AccessRole::MenuItem, "after"));

  // Runs a step inside a window update and then draws, so that bounds read afterwards show the
  // result of the step.
  auto act = [&](auto f) {
    (void)h.cx->app().update_window(w.handle(), [&](ui::Window& win, ui::App& app) { f(win, app); });
    w.draw();
  };
  // Up from the first row wraps to the last, past the run, and scrolls to it.
  nav.highlighted = 0;
  act([&](ui::Window& win, ui::App&) { EXPECT_TRUE(menu_move(nav, -1, false, win)); });
  act([&](ui::Window& win, ui::App&) { EXPECT_TRUE(menu_move(nav, -1, false, win)); });
  // The first step goes from 0 to 2001, "after", and the second to 2000, which is run/1999. That
  // row was not built before, so its bounds can be read only if the move also scrolled the panel.
  EXPECT_EQ(nav.highlighted, kRun);
  const auto menu = w.element_bounds("menu");
  const auto last = w.element_bounds("run/1999");
  ASSERT_TRUE(menu && last);
  EXPECT_LE(last->bottom(), menu->bottom());
  EXPECT_FALSE(w.element_bounds("run/3"));
  // A row not built this frame is picked as a built one is.
  nav.highlighted = 1 + 3;
  // Index 4 is run/3, which was just shown not to be built in this frame. The pick therefore has
  // to reach its callback without an element on screen.
  act([&](ui::Window& win, ui::App& app) { EXPECT_TRUE(menu_pick(nav, win, app)); });
  nav.highlighted = kRun + 1;
  act([&](ui::Window& win, ui::App& app) { EXPECT_TRUE(menu_pick(nav, win, app)); });
  EXPECT_EQ(picked, (std::vector<std::string>{"run/3", "after"}));
}

}  // namespace
}  // namespace velmoran::desktop::widgets
