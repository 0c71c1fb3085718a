/*
 * Checks damage tracking from two sides. One test drives a real view through a test window and
 * compares the partly repainted back buffer with a full render, pixel by pixel. The others hand
 * small command lists straight to a DamageTracker, whose first answer is the whole window, and
 * look at what the next calls return.
 */
#include "ui/damage.hpp"

#include <gtest/gtest.h>

#include <QImage>

#include <functional>
#include <string>

#include "ui/div.hpp"
#include "ui/list.hpp"
#include "ui/testing/test_app_context.hpp"

namespace velmoran::ui {
namespace {

using testing::TestAppContext;

// Cards with shadows, hover colours and text; a title; a half-transparent
// badge; a scrolled list inside a rounded clip.
struct Board {
  // The numbers are also the element ids, so a card keeps its id when others are removed or it
  // moves in the column.
  std::vector<int> cards{0, 1, 2, 3, 4, 5};
  std::string title = "Inbox";
  AnyElement render(Window&, Context<Board>&) {
    std::vector<AnyElement> column;
    for (int c : cards) {
      // The shadow spills past the card: with blur 6 at scale 1 its painted bounds reach 10 + 2
      // pixels beyond the shadow's box, more than the gap of 9, so neighbouring cards' bounds
      // overlap and a repaint of one has to redraw part of the next.
      column.emplace_back(div()
                              .id(ElementId("card", c))
                              .h(px(44))
                              .p(px(8))
                              .rounded(8)
                              .bg(kWhite)
                              .shadow({BoxShadow{Rgba::hexa(0x00000030), {0, 3}, 6, 0}})
                              .hover([](Style& s) { s.background = Fill{Rgba::hex(0xdbe4ff)}; })
                              .child("card " + std::to_string(c) + " with its title"));
    }
    return div()
        .size_full()
        .bg(Rgba::hex(0xf1f3f5))
        .flex()
        .gap(px(16))
        .p(px(14))
        .child(div().flex_col().gap(px(9)).w(px(210)).child(div().id("title").text_size(px(19)).child(title))
                   .children(std::move(column)))
        .child(div()
                   .id("frame")
                   .w(px(170))
                   .h(px(200))
                   .rounded(12)
                   .overflow_hidden()
                   .border(2)
                   .border_color(Rgba::hex(0x495057))
                   .child(uniform_list("rows", 60,
                                       [](std::size_t begin, std::size_t end, Window&, App&) {
                                         std::vector<AnyElement> rows;
                                         for (std::size_t i = begin; i < end; ++i) {
                                           // Stays within 60 to 239, so the cast loses nothing,
                                           // and adjacent rows differ: row 0 gets 60, row 1 gets
                                           // 97, row 5 gets 65. A row drawn at the wrong scroll
                                           // position therefore shows up in the pixel comparison.
                                           const auto shade = std::uint8_t(60 + (i * 37) % 180);
                                           rows.emplace_back(div().h(px(23)).pl(px(6)).bg(Rgba{shade, 200, 170, 255})
                                                                 .child("row " + std::to_string(i)));
                                         }
                                         return rows;
                                       })
                              .size_full()))
        .child(div().absolute().top(px(30)).left(px(190)).opacity(0.6f).rounded(10).bg(Rgba::hex(0xe8590c)).p(px(6))
                   .text_color(kWhite).child(std::to_string(cards.size()) + " new"));
  }
};

// Overlapping rectangles are counted twice, so the sum can exceed the pixels really covered but
// never falls short of them.
int area(const std::vector<QRect>& rects) {
  int sum = 0;
  for (const auto& r : rects) sum += r.width() * r.height();
  return sum;
}

TEST(Damage, APartialRepaintPaintsExactlyWhatAFullOneWould) {
  // At 1.5 many logical edges fall between device pixels (a 23 high row is 34.5), which exercises
  // the outward rounding of the damage.
  for (const float scale : {1.f, 1.5f}) {
    SCOPED_TRACE(scale);
    const Size size{420, 300};
    TestAppContext cx{size, scale};
    auto opened = cx.open_window<Board>([](Window&, Context<Board>&) { return Board{}; });
    auto& tw = opened.window;
    tw.platform_window().keep_back_buffer();
    tw.window().refresh_all_views();
    tw.draw();
    // In device pixels, the unit of last_painted: 420 by 300 at 1.5 is 630 by 450, or 283500.
    const int whole = int(std::ceil(size.width * scale)) * int(std::ceil(size.height * scale));
    ASSERT_EQ(area(tw.platform_window().last_painted()), whole);

    // Looked up when a step runs, not when the table is built, so it follows the layout left by
    // the steps before.
    auto centre = [&](const char* id) { return tw.element_bounds(id).value().center(); };
    auto change = [&](auto f) {
      cx.app().update(opened.root, [&](Board& b, Context<Board>& c) {
        f(b);
        c.notify();
      });
    };
    struct Step {
      const char* name;
      std::function<void()> act;
      bool small;  // paints well under half the window
    };
    // The order matters, since each step is compared with the frame the previous one left.
    // Removing index 1 leaves cards 0, 2, 3, 4, 5, and the rotation then makes them 2, 3, 4, 5, 0.
    // Those two steps shift several cards at once, so no limit is put on their area.
    const Step steps[] = {
        {"hover a card", [&] { tw.simulate_mouse_move(centre("card/2")); }, true},
        {"hover the next card", [&] { tw.simulate_mouse_move(centre("card/3")); }, true},
        {"change the title", [&] { change([](Board& b) { b.title = "Inbox, sorted"; }); }, true},
        {"scroll the list", [&] { tw.simulate_wheel("rows", Point{0, -31}); }, true},
        {"remove a card", [&] { change([](Board& b) { b.cards.erase(b.cards.begin() + 1); }); }, false},
        {"move a card to the end", [&] { change([](Board& b) { std::rotate(b.cards.begin(), b.cards.begin() + 1, b.cards.end()); }); }, false},
        {"leave the window", [&] { tw.simulate_mouse_move({-5, -5}); }, true},
        {"nothing", [] {}, true},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      step.act();
      tw.draw();
      const QImage* partial = tw.platform_window().back_buffer();
      ASSERT_NE(partial, nullptr);
      const QImage full = tw.render_to_image();
      // The loops below use the full image's size for both, so a mismatch must stop the test here.
      ASSERT_EQ(partial->size(), full.size());
      int differing = 0;
      for (int y = 0; y < full.height(); ++y) {
        const auto* a = reinterpret_cast<const QRgb*>(partial->constScanLine(y));
        const auto* b = reinterpret_cast<const QRgb*>(full.constScanLine(y));
        for (int x = 0; x < full.width(); ++x) differing += a[x] != b[x];
      }
      EXPECT_EQ(differing, 0);
      if (step.small) {
        EXPECT_LT(area(tw.platform_window().last_painted()), whole / 2);
      }
    }
  }
}

Scene scene_of(std::vector<SceneCommand> commands) { return Scene{std::move(commands)}; }

// Square corners and no border, so two such quads hash differently only through bounds, colour or
// the context around them.
PaintQuad quad(Bounds b, Rgba c) { return PaintQuad{b, {}, Fill{c}, {}, {}}; }

TEST(Damage, OnlyWhatChangedItsPixelsIsDamaged) {
  // a and b overlap in x 30 to 50, y 20 to 40; far touches neither and is left unchanged by every
  // case.
  const Bounds a{{10, 10}, {40, 30}}, b{{30, 20}, {40, 30}}, far{{200, 150}, {30, 30}};
  const Rgba red = Rgba::hex(0xff0000), blue = Rgba::hex(0x0000ff);
  struct Case {
    const char* name;
    std::vector<SceneCommand> before, after;
    std::optional<Bounds> covers;  // none: nothing is damaged
  };
  // covers is the least that must be repainted; the tracker may return more. In the swap, b is
  // matched first and a, now out of order, is damaged whole, though only the overlap looks
  // different. Narrowing the clip from 100 to 20 leaves a visible in x 10 to 20, so the strip from
  // 20 to 50 must be cleared. Blur 10 reaches 16 + 2 pixels around a, cut at the window's edge.
  const Case cases[] = {
      {"the same scene", {quad(a, red), quad(far, blue)}, {quad(a, red), quad(far, blue)}, std::nullopt},
      {"a new colour", {quad(a, red), quad(far, blue)}, {quad(a, blue), quad(far, blue)}, a},
      {"overlapping quads swap", {quad(a, red), quad(b, blue), quad(far, red)}, {quad(b, blue), quad(a, red), quad(far, red)},
       a.intersect(b)},
      {"a quad moves", {quad(a, red), quad(far, blue)}, {quad(a.offset({5, 0}), red), quad(far, blue)},
       Bounds{{10, 10}, {45, 30}}},
      {"a quad goes", {quad(a, red), quad(far, blue)}, {quad(far, blue)}, a},
      {"a clip narrows", {PushClip{{{0, 0}, {100, 100}}, {}}, quad(a, red), PopClip{}, quad(far, blue)},
       {PushClip{{{0, 0}, {20, 100}}, {}}, quad(a, red), PopClip{}, quad(far, blue)}, Bounds{{20, 10}, {30, 30}}},
      {"opacity around a quad", {PushOpacity{1}, quad(a, red), PopOpacity{}, quad(far, blue)},
       {PushOpacity{0.5f}, quad(a, red), PopOpacity{}, quad(far, blue)}, a},
      {"a change clipped away entirely", {PushClip{{{0, 0}, {5, 5}}, {}}, quad(a, red), PopClip{}, quad(far, blue)},
       {PushClip{{{0, 0}, {5, 5}}, {}}, quad(a, blue), PopClip{}, quad(far, blue)}, std::nullopt},
      {"a shadow's blur", {PaintShadow{a, {}, BoxShadow{red, {0, 0}, 4, 0}}, quad(far, blue)},
       {PaintShadow{a, {}, BoxShadow{red, {0, 0}, 10, 0}}, quad(far, blue)}, Bounds{{0, 0}, {60, 50}}},
  };
  const Size viewport{300, 200};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DamageTracker tracker;
    ASSERT_TRUE(tracker.next(scene_of(c.before), viewport, 1).all);
    const Damage d = tracker.next(scene_of(c.after), viewport, 1);
    EXPECT_FALSE(d.all);
    if (!c.covers) {
      EXPECT_TRUE(d.rects.empty());
      continue;
    }
    for (const auto& r : d.rects) {
      EXPECT_FALSE(r.intersects(far)) << "the unchanged quad far away";
      // Holds at scale 1, where logical and device pixels coincide.
      EXPECT_EQ(r, Bounds({{std::floor(r.left()), std::floor(r.top())}, {std::ceil(r.size.width), std::ceil(r.size.height)}}))
          << "on whole pixels";
    }
    // Every pixel of what changed lies in one of the rectangles.
    int outside = 0;
    // Samples pixel centres, so no point lies on a rectangle's edge: for a the rows run from 10.5
    // to 39.5, thirty of them.
    for (float y = c.covers->top() + 0.5f; y < c.covers->bottom(); y += 1) {
      for (float x = c.covers->left() + 0.5f; x < c.covers->right(); x += 1) {
        outside += std::ranges::none_of(d.rects, [&](const Bounds& r) { return r.contains({x, y}); });
      }
    }
    EXPECT_EQ(outside, 0);
  }
}

TEST(Damage, ANewSizeScaleOrBackgroundPaintsEverything) {
  const Scene scene = scene_of({quad({{10, 10}, {40, 30}}, kBlack)});
  DamageTracker tracker;
  EXPECT_TRUE(tracker.next(scene, {300, 200}, 1).all);
  EXPECT_TRUE(tracker.next(scene, {300, 200}, 1).empty());
  // Each call also stores its size and scale, so the width change and the scale change are each
  // seen once, against the call just before.
  EXPECT_TRUE(tracker.next(scene, {310, 200}, 1).all);
  EXPECT_TRUE(tracker.next(scene, {310, 200}, 2).all);
  tracker.forget();
  EXPECT_TRUE(tracker.next(scene, {310, 200}, 2).all);
  // forget() lasts for one frame: the call after it records the scene, and the same scene again
  // damages nothing.
  EXPECT_TRUE(tracker.next(scene, {310, 200}, 2).empty());
}

}  // namespace
}  // namespace velmoran::ui
