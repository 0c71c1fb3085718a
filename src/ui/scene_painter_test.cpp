/*
 * Renders two small views in a test app and compares each picture with a stored PNG, so a change
 * in layout, painting or clipping shows as a failed match. Each test opens a window on a view
 * struct, whose render method builds the element tree, and hands the window's image to a shared
 * check. Colours, sizes and row contents come from constants and row indices, so the views are
 * built from the same input on every run.
 */
#include "ui/scene_painter.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <filesystem>

#include "ui/canvas.hpp"
#include "ui/div.hpp"
#include "ui/image.hpp"
#include "ui/img.hpp"
#include "ui/list.hpp"
#include "ui/testing/golden.hpp"
#include "ui/testing/test_app_context.hpp"
#include "base/test_paths.hpp"

namespace velmoran::ui {
namespace {

using testing::TestAppContext;
namespace stdfs = std::filesystem;

void expect_matches_golden(const QImage& image, const std::string& name) {
  // The path starts at the source directory, so "card" means tests/fixtures/ui/card.png there. The
  // error is read only on a mismatch, since gtest skips the streamed part when the check passes.
  auto matched = testing::compare_with_golden(image, stdfs::path(::velmoran::test_support::source_dir()) / "tests/fixtures/ui" / (name + ".png"));
  EXPECT_TRUE(matched.has_value()) << matched.error().full();
}

std::shared_ptr<RenderImage> checker_image() {
  QImage image(64, 48, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&image);
  for (int y = 0; y < 48; y += 8) {
    // An odd cell sum is blue: x 8, y 0 gives 1, while x 8, y 8 gives 2 and yellow.
    for (int x = 0; x < 64; x += 8) p.fillRect(x, y, 8, 8, ((x + y) / 8) % 2 ? QColor(30, 90, 200) : QColor(240, 200, 40));
  }
  // Painting ends before the image is copied into the vector, so the copy holds the finished
  // pixels.
  p.end();
  return std::make_shared<RenderImage>(std::vector<QImage>{image});
}

struct Card {
  // At 64 by 48 it does not match the shape of its 40 px square box, so the object fit matters.
  std::shared_ptr<RenderImage> picture = checker_image();
  AnyElement render(Window&, Context<Card>&) {
    return div()
        .size_full()
        .bg(Rgba::hex(0xe8ebf0))
        .p(px(24))
        .child(div()
                   .id("card")
                   .w(px(260))
                   .flex_col()
                   .gap(px(10))
                   .p(px(14))
                   .bg(kWhite)
                   .rounded(12)
                   .border(1)
                   .border_color(Rgba::hex(0xd0d4dc))
                   .shadow({BoxShadow{Rgba::hexa(0x0000001a), {0, 4}, 6, -1}, BoxShadow{Rgba::hexa(0x0000001a), {0, 2}, 4, -2}})
                   .child(div().flex().gap(px(8)).items_center()
                              .child(img(picture).size(px(40)).rounded(20).object_fit(ObjectFit::Cover))
                              .child(div().h(px(22)).w(px(90)).rounded_full().bg(Rgba::hex(0x3a7bd5)))
                              .child(div().h(px(22)).w(px(60)).rounded_full().border(1).border_color(Rgba::hex(0x3a7bd5))))
                   .child(div().h(px(12)).rounded(6).bg(LinearGradient{90, {{0, Rgba::hex(0xff7a59)}, {1, Rgba::hex(0x7a5cff)}}}))
                   .child(canvas([](Bounds, Window&, App&) { return 0; },
                                 [](Bounds b, int&, Window& w, App&) {
                                   Path line;
                                   line.move_to({b.left(), b.bottom() - 2}).line_to({b.right(), b.bottom() - 2});
                                   w.paint(PaintPath{line, Fill{Rgba::hex(0x99a0aa)}, StrokeStyle{2, {6, 4}}});
                                   Path curve;
                                   // The control points reach from 10 px above the box to 10 px
                                   // below it, but the cubic itself only swings about 8.7 px
                                   // either side of top + 20, so it stays inside the 40 px height.
                                   curve.move_to({b.left(), b.top() + 20})
                                       .cubic_to({b.left() + 30, b.top() - 10}, {b.left() + 60, b.top() + 50}, {b.left() + 90, b.top() + 20})
                                       .quad_to({b.left() + 105, b.top() + 5}, {b.left() + 120, b.top() + 20});
                                   w.paint(PaintPath{curve, Fill{Rgba::hex(0x2f9e44)}, StrokeStyle{3, {}}});
                                   Path tri;
                                   tri.move_to({b.right() - 40, b.top() + 30}).line_to({b.right() - 10, b.top() + 30})
                                       .line_to({b.right() - 25, b.top() + 5}).close();
                                   // Angle 180 runs downward, from yellow at the apex towards
                                   // orange at the base.
                                   w.paint(PaintPath{tri, Fill{LinearGradient{180, {{0, Rgba::hex(0xffd43b)}, {1, Rgba::hex(0xe8590c)}}}}});
                                 })
                              .h(px(40))
                              .w_full()));
  }
};

TEST(Goldens, StyledCardWithShadowsRadiiPathsAndAnImage) {
  // The 24 px padding leaves 272 by 152, room for the 260 px card and its 140 px of rows, gaps and
  // padding.
  TestAppContext cx{{320, 200}};
  auto opened = cx.open_window<Card>([](Window&, Context<Card>&) { return Card{}; });
  expect_matches_golden(opened.window.render_to_image(), "card");
}

struct ScrolledList {
  AnyElement render(Window&, Context<ScrolledList>&) {
    return div().size_full().bg(kWhite).p(px(20)).child(
        div()
            .id("frame")
            .w(px(200))
            .h(px(150))
            .rounded(10)
            .overflow_hidden()
            .border(2)
            .border_color(Rgba::hex(0x495057))
            .child(uniform_list("rows", 50,
                                [](std::size_t begin, std::size_t end, Window&, App&) {
                                  std::vector<AnyElement> rows;
                                  for (std::size_t i = begin; i < end; ++i) {
                                    // Taken from the row's index, not its place in the range, so a
                                    // row looks the same whichever range is asked for. It stays
                                    // within 40 to 239 and fits a byte: row 6 gives 40 + 222 % 200
                                    // = 62.
                                    auto shade = std::uint8_t(40 + (i * 37) % 200);
                                    rows.emplace_back(div().h(px(24)).bg(Rgba{shade, std::uint8_t(255 - shade), 160, 255})
                                                          .child(div().w(px(float(20 + (i * 13) % 120))).h(px(8)).mt(px(8)).ml(px(8))
                                                                     .rounded(4).bg(Rgba::hex(0xffffff))));
                                  }
                                  return rows;
                                })
                       .size_full()));
  }
};

TEST(Goldens, ClippedScrolledList) {
  // Less 20 px of padding a side, this is exactly the 200 by 150 frame.
  TestAppContext cx{{240, 190}};
  auto opened = cx.open_window<ScrolledList>([](Window&, Context<ScrolledList>&) { return ScrolledList{}; });
  // 37 px is one 24 px row and 13 px of the next, so the clip cuts through a row.
  opened.window.simulate_wheel("rows", Point{0, -37});
  opened.window.draw();
  expect_matches_golden(opened.window.render_to_image(), "scrolled_list");
}

}  // namespace
}  // namespace velmoran::ui
