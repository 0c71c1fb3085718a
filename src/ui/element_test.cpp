/*
 * Opens small root views in a test app, feeds them simulated pointer, wheel, key and clock input,
 * and checks what comes out: the scene's paint commands, bounds looked up by element id, the
 * access tree, and counters kept in the views. Opening a window already draws it once, so a test
 * can read the scene at once; after input that changes a style or scrolls, it calls draw() first.
 * Quads carry marker colours, by which the tests find them in the scene. The image test needs no
 * window and calls the fitting, decoding and SVG functions directly.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include "ui/anchored.hpp"
#include "ui/assets.hpp"
#include "ui/div.hpp"
#include "ui/image.hpp"
#include "ui/img.hpp"
#include "ui/styled_text.hpp"
#include "ui/text/paint.hpp"
#include "ui/text/text_system.hpp"
#include "ui/testing/test_app_context.hpp"
#include "ui/tooltip.hpp"

namespace velmoran::ui {
namespace {

using namespace std::chrono_literals;
using testing::TestAppContext;

// Three distinct colours, so that a quad's colour alone tells which style was applied: the plain
// one, the element's own hover or the hover of its group.
const Rgba kIdle = Rgba::hex(0x111111), kHover = Rgba::hex(0x222222), kGroupHover = Rgba::hex(0x333333);

// The children lie side by side: "button" covers x 0 to 100 and "elsewhere" x 100 to 200, both 30
// px high. The points used in the test follow from this, so a change of size here has to be
// matched there.
struct Buttons {
  int clicks = 0;
  AnyElement render(Window&, Context<Buttons>& cx) {
    // The click handler lives in the element tree, so it holds the view weakly; a strong handle
    // would add to the entity's count and could keep the view alive after its owner let go.
    auto weak = cx.weak_entity();
    return div()
        .size_full()
        .child(div()
                   .id("button")
                   .group("row")
                   .w(px(100))
                   .h(px(30))
                   .bg(kIdle)
                   .cursor_pointer()
                   .hover([](Style& s) { s.background = Fill{kHover}; })
                   .tooltip(Tooltip::text("Send the message"))
                   .on_click([weak](const MouseUp&, Window&, App& app) {
                     (void)app.update(weak, [](Buttons& b, Context<Buttons>& c) {
                       ++b.clicks;
                       c.notify();
                     });
                   })
                   .child(div().id("badge").w(px(10)).h(px(10)).bg(kIdle)
                              .group_hover("row", [](Style& s) { s.background = Fill{kGroupHover}; })))
        .child(div().id("elsewhere").w(px(100)).h(px(30)));
  }
};

// Whether a quad with exactly this background is in the scene, wherever it lies. Quads without a
// background are skipped before std::get runs, which needs the fill to hold a plain Rgba.
bool painted(const Scene& scene, Rgba color) {
  for (const auto& c : scene.commands) {
    if (const auto* q = std::get_if<PaintQuad>(&c); q && q->background && std::get<Rgba>(*q->background) == color) return true;
  }
  return false;
}

TEST(Elements, ClicksHoverStylesCursorAndTheTooltipAfterItsDelay) {
  TestAppContext cx;
  auto opened = cx.open_window<Buttons>([](Window&, Context<Buttons>&) { return Buttons{}; });
  auto& w = opened.window;
  // The click leaves the pointer over the button, so the draw after it shows the hover styles too:
  // the button's own, and the badge's, which follows the group "row" set on its parent.
  ASSERT_TRUE(w.simulate_click("button"));
  EXPECT_EQ(cx.app().read(opened.root).clicks, 1);
  w.draw();
  const Scene& scene = w.window().scene();
  EXPECT_TRUE(painted(scene, kHover));
  EXPECT_TRUE(painted(scene, kGroupHover));
  EXPECT_EQ(w.platform_window().cursor(), CursorStyle::PointingHand);

  // A press that ends elsewhere is no click.
  w.window().dispatch_input(MouseDown{{50, 15}});
  // The press at x 50 is on the button and the release at x 150 is on its neighbour, so the count
  // stays at the 1 left by the first click.
  w.window().dispatch_input(MouseUp{{150, 15}});
  EXPECT_EQ(cx.app().read(opened.root).clicks, 1);

  EXPECT_FALSE(w.element_bounds("tooltip"));
  // The delay is measured from here on the test's clock: no tooltip after 499 ms, but one after
  // 499 + 20 = 519 ms.
  w.simulate_mouse_move({20, 10});
  cx.advance_clock(499ms);
  EXPECT_FALSE(w.element_bounds("tooltip"));
  cx.advance_clock(20ms);
  auto tip = w.element_bounds("tooltip");
  ASSERT_TRUE(tip) << w.dump_element_tree();
  // The pointer is at y 10, so the tooltip has to start at least 8 px lower.
  EXPECT_GE(tip->top(), 18.f);  // below the pointer

  // At y 100 the pointer is below both 30 px boxes, so the tooltip, the hover colour and the hand
  // cursor must all be gone after the next draw.
  w.simulate_mouse_move({150, 100});
  w.draw();
  EXPECT_FALSE(w.element_bounds("tooltip"));
  EXPECT_FALSE(painted(w.window().scene(), kHover));
  EXPECT_EQ(w.platform_window().cursor(), CursorStyle::Arrow);
}

// The view borrows the test's vector, and its prepaint hook overwrites that with the bounds of the
// root's direct children, in child order. "popup" is a grandchild and gets no entry of its own.
struct Layers {
  std::vector<Bounds>* measured;
  AnyElement render(Window&, Context<Layers>&) {
    return div()
        .size_full()
        .on_children_prepainted([m = measured](const std::vector<Bounds>& b, Window&, App&) { *m = b; })
        .child(div().id("under").child(deferred(div().id("popup").w(px(40)).h(px(40)).bg(kHover)).priority(1)))
        .child(div().id("after").w(px(50)).h(px(50)).bg(kIdle))
        .child(anchored().position({1090, 700}).child(div().id("menu").w(px(80)).h(px(60))));
  }
};

TEST(Elements, DeferredDrawsAboveLaterSiblingsAndAnchoredStaysInsideTheWindow) {
  TestAppContext cx;  // 1100 x 720
  std::vector<Bounds> measured;
  auto opened = cx.open_window<Layers>([&](Window&, Context<Layers>&) { return Layers{&measured}; });
  ASSERT_EQ(measured.size(), 3u);
  // "under" has no size of its own, yet "after" starts at x 40: the deferred popup still takes its
  // 40 px in the layout, and only its painting is put off.
  EXPECT_EQ(measured[1], (Bounds{{40, 0}, {50, 50}}));
  const auto& commands = opened.window.window().scene().commands;
  // Commands are painted in list order, so a higher index lies on top. A popup missing from the
  // scene leaves -1, which cannot exceed the other index, and the comparison fails.
  std::ptrdiff_t popup = -1, after = -1;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (const auto* q = std::get_if<PaintQuad>(&commands[i]); q && q->background) {
      if (std::get<Rgba>(*q->background) == kHover) popup = std::ptrdiff_t(i);
      if (std::get<Rgba>(*q->background) == kIdle) after = std::ptrdiff_t(i);
    }
  }
  EXPECT_GT(popup, after);
  // At its wished position (1090, 700) the 80 x 60 menu would reach to (1170, 760). It is moved
  // back to end at the window's edges: 1100 - 80 = 1020 and 720 - 60 = 660.
  EXPECT_EQ(opened.window.element_bounds("menu"), (Bounds{{1020, 660}, {80, 60}}));
}

TEST(Windows, CaptionAreasBackgroundAppearanceAndObservers) {
  struct Caption {
    AnyElement render(Window&, Context<Caption>&) {
      // A strip with a button on it, and a label that only shows a hover.
      return div().size_full().child(div().id("drag").w(px(200)).h(px(40)).window_control_area(WindowControlArea::Drag)
          .child(div().id("button").w(px(40)).h(px(40)).on_click([this](const MouseUp&, Window&, App&) { ++*clicks; }))
          .child(div().id("label").w(px(40)).h(px(40)).cursor_pointer()))
          .child(div().id("max").w(px(40)).h(px(40)).window_control_area(WindowControlArea::Max));
    }
    std::shared_ptr<int> clicks = std::make_shared<int>(0);
  };
  TestAppContext cx;
  auto opened = cx.open_window<Caption>([](Window&, Context<Caption>&) { return Caption{}; });
  auto& w = opened.window;
  int state_changes = 0, bounds_changes = 0;
  // Both results stay in named variables until the test ends, since dropping a Subscription ends
  // its observation and the counters would then stay at 0.
  auto s1 = w.window().observe_state([&](Window&, App&) { ++state_changes; });
  auto s2 = w.window().observe_bounds([&](Window&, App&) { ++bounds_changes; });
  // The label sets a cursor but has no click handler, so the press passes through to the drag
  // strip beneath it and starts a window move.
  w.simulate_click("label");
  EXPECT_EQ(w.platform_window().moves_started(), 1);
  // A press on the button is the button's, though the strip lies beneath it.
  w.simulate_click("button");
  EXPECT_EQ(w.platform_window().moves_started(), 1);
  EXPECT_EQ(*cx.app().read(opened.root).clicks, 1);
  // No handler is attached to "max": its control area alone makes the click maximize the window,
  // and the state observer hears of it once.
  w.simulate_click("max");
  EXPECT_TRUE(w.window().is_maximized());
  EXPECT_EQ(state_changes, 1);
  w.platform_window().resize({800, 600});
  EXPECT_EQ(bounds_changes, 1);
  w.draw();
  EXPECT_EQ(w.element_bounds("")->size, (Size{800, 600}));

  // Blurred is kept as asked, but only drawn so where a compositor blends windows.
  w.window().set_background_appearance(WindowBackgroundAppearance::Blurred);
  EXPECT_EQ(w.window().background_appearance(), WindowBackgroundAppearance::Blurred);
  EXPECT_FALSE(w.window().is_translucent());
  EXPECT_EQ(w.platform_window().applied_appearance(), WindowBackgroundAppearance::Opaque);
  cx.platform().set_compositor_running(true);
  // The same value is asked for again now that a compositor runs, and this time it takes effect:
  // the window counts as translucent and the platform window gets Blurred instead of Opaque.
  w.window().set_background_appearance(WindowBackgroundAppearance::Blurred);
  EXPECT_TRUE(w.window().is_translucent());
  EXPECT_EQ(w.platform_window().applied_appearance(), WindowBackgroundAppearance::Blurred);
  EXPECT_EQ(w.window().primary_display()->bounds.size, (Size{1920, 1080}));
}

// A quit key or the caption's close shuts the window from inside its own
// input: the window and its platform window must outlive that dispatch.
TEST(Windows, AWindowClosedByItsOwnInputGoesAfterTheDispatch) {
  struct Closable {
    AnyElement render(Window&, Context<Closable>&) {
      return div().size_full().child(div().id("close").w(px(40)).h(px(40)).window_control_area(WindowControlArea::Close));
    }
  };
  TestAppContext cx;
  auto opened = cx.open_window<Closable>([](Window&, Context<Closable>&) { return Closable{}; });
  // The point is copied out while the window still exists, because its elements can no longer be
  // asked for their bounds once it has closed.
  const Point at = opened.window.element_bounds("close")->center();
  opened.window.window().dispatch_input(MouseDown{at, MouseButton::Left, 1, {}});
  // Right after the dispatch the window is still registered; run_until_parked() then lets the
  // pending close happen. The lookup goes by handle, which can still be asked about after the
  // window is gone and then yields null.
  ASSERT_NE(cx.app().window(opened.window.handle()), nullptr);
  cx.run_until_parked();
  EXPECT_EQ(cx.app().window(opened.window.handle()), nullptr);
  EXPECT_TRUE(cx.app().windows().empty());
}

TEST(Images, FitDecodeAndOneColourIcons) {
  const Bounds box{{0, 0}, {100, 50}};
  // Contain takes the smaller scale, min(100/200, 50/200) = 0.25, giving 50 x 50, centred at x
  // (100 - 50) / 2 = 25.
  EXPECT_EQ(fit_image(box, {200, 200}, ObjectFit::Contain), (Bounds{{25, 0}, {50, 50}}));
  // Cover takes the larger scale, 0.5, giving 100 x 100. Centring makes y (50 - 100) / 2 = -25, so
  // the result reaches beyond the box above and below.
  EXPECT_EQ(fit_image(box, {200, 200}, ObjectFit::Cover), (Bounds{{0, -25}, {100, 100}}));
  // An image smaller than the box is not enlarged by ScaleDown, just centred: (100 - 20) / 2 = 40
  // and (50 - 10) / 2 = 20.
  EXPECT_EQ(fit_image(box, {20, 10}, ObjectFit::ScaleDown), (Bounds{{40, 20}, {20, 10}}));
  EXPECT_EQ(fit_image(box, {20, 10}, ObjectFit::Fill), box);

  // Width and height differ, so a decoder that swapped them would fail the size check below.
  QImage source(3, 2, QImage::Format_RGB32);
  source.fill(Qt::red);
  QByteArray png;
  {
    // QBuffer writes straight into png; the inner scope closes it before the bytes are read.
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    source.save(&buffer, "PNG");
  }
  ImageCache cache;
  auto decoded = cache.get_or_decode("a", std::string_view(png.constData(), std::size_t(png.size())), "image/png");
  ASSERT_TRUE(decoded) << decoded.error().full();
  EXPECT_EQ((*decoded)->size(), (Size{3, 2}));
  EXPECT_EQ(cache.find("a"), *decoded);
  // Removal goes by the image's own id, not by the key "a", yet a lookup by that key must find
  // nothing afterwards.
  cache.remove_image((*decoded)->id());
  EXPECT_FALSE(cache.find("a"));
  EXPECT_FALSE(decode_image("not an image"));

  auto svg = render_svg(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><rect x="0" y="0" width="5" height="10" fill="#000"/></svg>)", 20, 20);
  ASSERT_TRUE(svg) << svg.error().full();
  // The 10-unit view box is drawn at 20 px, so the 5-unit rectangle fills x 0 to 10. Pixel 2 lies
  // inside it and is opaque; pixel 17 lies outside and stays transparent.
  EXPECT_EQ(qAlpha((*svg)->frame(0).pixel(2, 10)), 255);
  EXPECT_EQ(qAlpha((*svg)->frame(0).pixel(17, 10)), 0);
  EXPECT_FALSE(render_svg("<svg", 10, 10));
}

}  // namespace
}  // namespace velmoran::ui

namespace velmoran::ui {
namespace {

TEST(Text, WrapsToItsWidthInheritsItsStyleAndSplitsRunsAtHighlights) {
  testing::TestAppContext cx;
  // The column fits "hello world" in the inherited 10 px DejaVu Sans, not "again" after it.
  text::TextRun run = TextStyle{.font_size = 10}.to_run(11);
  const text::ShapedLine first = cx.app().text_system().shape_line("hello world", std::span(&run, 1));
  // Rounding up and adding a pixel leaves slack, so that a rounding difference in layout cannot
  // push "world" onto the second row.
  const float column = std::ceil(first.width()) + 1;
  struct Para {
    float column;
    AnyElement render(Window&, Context<Para>&) {
      return div().size_full().items_start().text_size(px(10)).line_height(px(12)).text_color(kIdle).child(
          div().id("column").w(px(column)).flex_col().child(
              styled_text("hello world again").highlight(6, 11, HighlightStyle{.color = kHover, .background = kGroupHover})));
    }
  };
  auto opened = cx.open_window<Para>([&](Window&, Context<Para>&) { return Para{column}; });
  // Two rows of the inherited 12 px line height.
  EXPECT_EQ(opened.window.element_bounds("column")->size.height, 24);

  // One glyph command per row, each run of a row in its own colour.
  std::vector<std::vector<Rgba>> rows;
  std::optional<Bounds> background;
  for (const auto& c : opened.window.window().scene().commands) {
    if (const auto* g = std::get_if<PaintGlyphs>(&c)) {
      rows.emplace_back();
      for (const auto& r : *g->runs) rows.back().push_back(Rgba{std::uint8_t(r.colour.red()), std::uint8_t(r.colour.green()),
                                                               std::uint8_t(r.colour.blue()), std::uint8_t(r.colour.alpha())});
    }
    if (const auto* q = std::get_if<PaintQuad>(&c); q && q->background && std::get<Rgba>(*q->background) == kGroupHover)
      background = q->bounds;
  }
  // The first row has three runs: "hello " before the highlight, "world" in it, and the space
  // after it, which stays at the row's end in the plain colour. "again" makes up the second row.
  EXPECT_EQ(rows, (std::vector<std::vector<Rgba>>{{kIdle, kHover, kIdle}, {kIdle}}));
  ASSERT_TRUE(background);
  // The column starts at the window's left edge, so offsets within the separately shaped line can
  // be compared directly with positions in the scene.
  EXPECT_FLOAT_EQ(background->left(), first.x_for_index(6));
  EXPECT_FLOAT_EQ(background->right(), first.x_for_index(11));
  EXPECT_EQ(background->size.height, 12);
}

TEST(Text, UnderlineAndStrikethroughSpanTheirRangeInTheirColour) {
  testing::TestAppContext cx;
  text::TextRun run = TextStyle{.font_size = 16}.to_run(11);
  const text::ShapedLine line = cx.app().text_system().shape_line("hello world", std::span(&run, 1));
  struct Decorated {
    AnyElement render(Window&, Context<Decorated>&) {
      return div().size_full().items_start().text_size(px(16)).line_height(px(20)).text_color(kIdle).child(
          styled_text("hello world")
              .highlight(0, 5, HighlightStyle{.color = kHover, .underline = true})
              .highlight(6, 11, HighlightStyle{.strikethrough = true}));
    }
  };
  auto opened = cx.open_window<Decorated>([&](Window&, Context<Decorated>&) { return Decorated{}; });
  // Underlines and strikethroughs are painted as quads 1 px high, and that height is what picks
  // them out of the scene here and in the hover test.
  std::vector<std::pair<Rgba, Bounds>> bars;
  for (const auto& c : opened.window.window().scene().commands)
    if (const auto* q = std::get_if<PaintQuad>(&c); q && q->background && q->bounds.size.height == 1)
      bars.emplace_back(std::get<Rgba>(*q->background), q->bounds);
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(bars[0].first, kHover);  // the underline takes the range's colour
  EXPECT_FLOAT_EQ(bars[0].second.left(), 0);
  EXPECT_FLOAT_EQ(bars[0].second.right(), line.x_for_index(5));
  EXPECT_GT(bars[0].second.top(), 10);  // under the middle of the 20 px line
  EXPECT_EQ(bars[1].first, kIdle);   // the strikethrough the inherited one
  EXPECT_FLOAT_EQ(bars[1].second.left(), line.x_for_index(6));
  EXPECT_FLOAT_EQ(bars[1].second.right(), line.x_for_index(11));
  // Half of the 20 px line height, so the strikethrough runs through the middle of the row.
  EXPECT_EQ(bars[1].second.top(), 10);
}

// A link underlined while hovered: the line spans its text, in the
// hovered colour, and goes with the pointer.
TEST(Text, AHoverStyleUnderlinesTheWholeText) {
  testing::TestAppContext cx;
  text::TextRun run = TextStyle{.font_size = 16}.to_run(4);
  const float width = cx.app().text_system().shape_line("link", std::span(&run, 1)).width();
  struct Link {
    AnyElement render(Window&, Context<Link>&) {
      return div().size_full().items_start().child(
          div().id("link").text_size(px(16)).line_height(px(20)).text_color(kIdle)
              .hover([](Style& s) {
                s.text.color = kHover;
                s.text.underline = true;
              })
              .child("link"));
    }
  };
  auto opened = cx.open_window<Link>([&](Window&, Context<Link>&) { return Link{}; });
  auto& w = opened.window;
  // Reads the scene afresh at each call, so it has to be called after the draw whose result is
  // wanted.
  const auto bars = [&] {
    std::vector<std::pair<Rgba, Bounds>> out;
    for (const auto& c : w.window().scene().commands)
      if (const auto* q = std::get_if<PaintQuad>(&c); q && q->background && q->bounds.size.height == 1)
        out.emplace_back(std::get<Rgba>(*q->background), q->bounds);
    return out;
  };
  EXPECT_TRUE(bars().empty());
  // This point is just inside the link, which starts at the left edge and is one 20 px line high.
  w.simulate_mouse_move({2, 10});
  w.draw();
  const auto hovered = bars();
  ASSERT_EQ(hovered.size(), 1u);
  EXPECT_EQ(hovered[0].first, kHover);
  EXPECT_FLOAT_EQ(hovered[0].second.left(), 0);
  EXPECT_FLOAT_EQ(hovered[0].second.right(), width);
  EXPECT_GT(hovered[0].second.top(), 10);
  w.simulate_mouse_move({600, 400});
  w.draw();
  EXPECT_TRUE(bars().empty());
}

TEST(Text, AnUnbreakableWordSetsTheMinContentWidth) {
  testing::TestAppContext cx;
  text::TextRun run = TextStyle{}.to_run(13);
  const float word = cx.app().text_system().shape_line("unbreakable", std::span(&run, 1)).width();
  struct Shrunk {
    AnyElement render(Window&, Context<Shrunk>&) {
      // A zero-width column lays its text out at its narrowest.
      return div().size_full().items_start().child(div().id("box").flex().w(px(0)).child(
          div().id("min").child(styled_text("a unbreakable b"))));
    }
  };
  auto opened = cx.open_window<Shrunk>([](Window&, Context<Shrunk>&) { return Shrunk{}; });
  auto bounds = opened.window.element_bounds("min");
  ASSERT_TRUE(bounds) << opened.window.dump_element_tree();
  EXPECT_NEAR(bounds->size.width, word, 0.01);
  // The text breaks at both of its spaces, giving the rows "a", "unbreakable" and "b"; the longest
  // word alone decides the width.
  EXPECT_EQ(bounds->size.height, 3 * TextStyle{}.resolved_line_height());
}

// A one-line text too wide for its box: its glyphs end (or begin) with
// the ellipsis and stay inside the box; one that fits is drawn whole.
TEST(Text, OneLineTextsAreCutWithAnEllipsisAtTheirEndOrTheirStart) {
  testing::TestAppContext cx;
  const std::string path = "/home/someone/projects/velmoran/src/desktop/widgets";
  // In the row, min_w(0) lets the path shrink below its content's width while flex_shrink_0 keeps
  // the bar whole, so the path is what gives way within the 120 px. The other two texts are
  // limited by their own width instead.
  struct Cut {
    std::string path;
    AnyElement render(Window&, Context<Cut>&) {
      return div().size_full().flex_col().items_start().child(
          div().id("row").flex_row().w(px(120)).child(div().id("end").min_w(px(0)).truncate().child(path))
              .child(div().id("tail").flex_shrink_0().child("|")))
          .child(div().id("start").w(px(120)).truncate_start().child(path))
          .child(div().id("fits").w(px(120)).truncate().child("short"));
    }
  };
  auto opened = cx.open_window<Cut>([&](Window&, Context<Cut>&) { return Cut{path}; });
  auto& w = opened.window;
  const float line = TextStyle{}.resolved_line_height();
  EXPECT_EQ(w.element_bounds("end")->size.height, line) << "one line";
  EXPECT_LE(w.element_bounds("end")->size.width + w.element_bounds("tail")->size.width, 120.01f)
      << "it gives way to its neighbour";
  // Glyph runs by row, top to bottom: first and last glyph of each.
  std::vector<std::pair<quint32, quint32>> ends;
  std::vector<Bounds> boxes;
  quint32 ellipsis = 0;
  for (const auto& c : w.window().scene().commands) {
    const auto* g = std::get_if<PaintGlyphs>(&c);
    // front() and back() below need at least one run.
    if (!g || g->runs->empty()) continue;
    const auto& first = g->runs->front().glyphs, &last = g->runs->back().glyphs;
    // Glyph numbers belong to a font, so the ellipsis is looked up in the font of the run itself.
    // No text here sets another font, so the number kept from the last row serves for all the
    // comparisons.
    ellipsis = first.rawFont().glyphIndexesForString(QStringLiteral("\u2026")).value(0);
    ends.emplace_back(first.glyphIndexes().front(), last.glyphIndexes().back());
    boxes.push_back(g->bounds);
  }
  // The entries follow paint order: 0 is the path cut at its end, 1 the bar, 2 the path cut at its
  // start and 3 the short text.
  ASSERT_EQ(ends.size(), 4u) << "the cut path twice, the bar and the short text";
  EXPECT_EQ(ends[0].second, ellipsis) << "cut at its end";
  EXPECT_EQ(ends[2].first, ellipsis) << "cut at its start";
  EXPECT_NE(ends[3].first, ellipsis);
  EXPECT_NE(ends[3].second, ellipsis);
  EXPECT_LE(boxes[2].size.width, 120.01f);
  EXPECT_GT(boxes[2].size.width, 100.f) << "the room is used";
  EXPECT_NE(w.dump_access_tree().find(path), std::string::npos) << "what is read stays whole";
}

struct Bump {
  static constexpr std::string_view kName = "test::Bump";
};

// Fifty 20 px rows in a scrolling box 100 px high; row 40 holds a
// focusable element with a key context and an action.
struct ScrolledRows {
  // Made once when the view is created and tracked again by each render, so the focus stays with
  // the same handle across frames.
  FocusHandle focus;
  std::vector<int> clicks = std::vector<int>(50);
  int bumps = 0;
  AnyElement render(Window&, Context<ScrolledRows>& cx) {
    auto weak = cx.weak_entity();
    Div list;
    list.id("list").w(px(200)).h(px(100)).flex_col().overflow_y_scroll();
    for (int i = 0; i < 50; ++i) {
      // Without flex_shrink_0 the fifty rows, 1000 px in all, could be squeezed into the 100 px
      // box and there would be nothing to scroll.
      Div row;
      // A name with a number reads as "row/30" in text, which is how the test finds a row.
      row.id(ElementId("row", i))
          .access({.role = AccessRole::Button})
          .h(px(20))
          .flex_shrink_0()
          .on_click([weak, i](const MouseUp&, Window&, App& app) {
            (void)app.update(weak, [i](ScrolledRows& r, Context<ScrolledRows>&) { ++r.clicks[std::size_t(i)]; });
          })
          .child("row " + std::to_string(i));
      if (i == 40) {
        row.child(div().id("field").key_context("Field").track_focus(focus).on_action<Bump>(
            [weak](const Bump&, Window&, App& app) {
              (void)app.update(weak, [](ScrolledRows& r, Context<ScrolledRows>&) { ++r.bumps; });
            }));
      }
      list.child(std::move(row));
    }
    return div().size_full().child(std::move(list));
  }
};

// Rows a scrolling box keeps out of sight are not drawn, yet stay in the
// access tree (named by their text) and answer as soon as they are
// scrolled into view; what holds the focus keeps its keys out of sight.
TEST(Elements, AScrollingBoxDrawsOnlyTheChildrenInSightAndTheRestStillAnswer) {
  testing::TestAppContext cx;
  auto opened = cx.open_window<ScrolledRows>(
      [](Window&, Context<ScrolledRows>& c) { return ScrolledRows{.focus = c.app().focus_handle()}; });
  auto& w = opened.window;
  auto glyph_runs = [&] {
    std::size_t n = 0;
    // holds_alternative gives a bool, which adds 1 for each glyph command. A row's label makes one
    // such command, so the sum stands for the rows painted.
    for (const auto& c : w.window().scene().commands) n += std::holds_alternative<PaintGlyphs>(c);
    return n;
  };
  EXPECT_LE(glyph_runs(), 6u) << "five rows show, and no more are painted";
  const std::string tree = w.dump_access_tree();
  // The line break straight after the quote matters: it matches only a row without the [offscreen]
  // mark, which would come between the two.
  EXPECT_NE(tree.find("  button \"row 2\"\n"), std::string::npos) << tree;
  EXPECT_NE(tree.find("  button \"row 30\" [offscreen]\n"), std::string::npos) << tree;
  EXPECT_NE(tree.find("  button \"row 49\" [offscreen]\n"), std::string::npos) << tree;
  ASSERT_TRUE(w.element_bounds("row/30")) << "found by id, out of sight";

  // Scrolled down to row 30: it is drawn, clicked and read on screen.
  ASSERT_TRUE(w.simulate_wheel("list", {0, -600}));
  // The 600 px scrolled are 30 rows of 20 px, so rows 30 to 34 now fill the box.
  w.draw();
  ASSERT_TRUE(w.simulate_click("row/30"));
  EXPECT_EQ(cx.app().read(opened.root).clicks[30], 1);
  EXPECT_NE(w.dump_access_tree().find("  button \"row 30\"\n"), std::string::npos) << w.dump_access_tree();
  EXPECT_NE(w.dump_access_tree().find("  button \"row 2\" [offscreen]\n"), std::string::npos);

  // Focused in row 40, which is then scrolled away: its keys still reach it.
  cx.app().bind_keys({*KeyBinding::load("b", Bump{}, "Field")});
  cx.app().update(opened.root, [&](ScrolledRows& r, Context<ScrolledRows>&) { r.focus.focus(w.window()); });
  w.draw();
  // This is more than the 600 px scrolled down before, enough to bring the list back to its top.
  // Row 40 starts 800 px down, far below the 100 px in sight.
  ASSERT_TRUE(w.simulate_wheel("list", {0, 1000}));
  w.draw();
  w.simulate_keystrokes("b");
  w.draw();
  // The binding applies in the "Field" context, which only the element in row 40 declares, so the
  // count shows that the key went through the focused element while it was out of sight.
  EXPECT_EQ(cx.app().read(opened.root).bumps, 1);
  EXPECT_TRUE(cx.app().read(opened.root).focus.is_focused(w.window()));
}

}  // namespace
}  // namespace velmoran::ui
