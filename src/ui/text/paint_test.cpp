/*
 * Shapes a text of Latin letters and an emoji, paints it into an offscreen image and checks the
 * result by counting pixels. The glyph runs are compared with the expected faces first, then the
 * image. Letters are told from the emoji by hue, blue against yellow.
 */
#include "ui/text/paint.hpp"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRawFont>
#include <cstdlib>

#include "ui/text/test_fonts.hpp"

namespace velmoran::ui::text {
namespace {

QGuiApplication& app() {
  // Qt refers to argc and argv for as long as the application lives, so they are static.
  static int argc = 1;
  static char name[] = "velmoran_ui_text_tests";
  static char* argv[] = {name, nullptr};
  // Built on first use and never destroyed. The platform is set beforehand, as Qt picks its
  // platform plugin during construction.
  static QGuiApplication* a = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    test::pin_fontconfig();
    return new QGuiApplication(argc, argv);
  }();
  return *a;
}

struct Pixels {
  int ink = 0;     // pixels painted in the run's colour (any coverage)
  int colour = 0;  // pixels whose colour came from the font (emoji)
};

Pixels count(const QImage& image, QRect area) {
  Pixels p;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      QColor c = image.pixelColor(x, y);
      if (c == Qt::white) continue;
      if (c.red() > c.blue() + 60 && c.green() > c.blue() + 60) {
        ++p.colour;  // the grinning face is yellow
      } else if (c.blue() > c.red() + 40 && c.blue() > c.green() + 40) {
        // Blue at half coverage over white is about (127, 127, 255), which still passes.
        ++p.ink;
      }
    }
  }
  return p;
}

TEST(Paint, GlyphsFromTheShapedFacesInRunColours) {
  app();
  auto& system = test::text_system();
  std::string text = "Hi \U0001F600";
  TextRun r{text.size(), Font{"Lilex"}, 24, {0, 0, 255, 255}};
  ShapedLine line = system.shape_line(text, std::span(&r, 1));

  auto runs = glyph_runs(system.fonts(), line, line.row(), {10, 10}, 32);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].glyphs.rawFont().familyName(), "Lilex");
  EXPECT_EQ(runs[1].glyphs.rawFont().familyName(), "Noto Color Emoji");
  EXPECT_EQ(runs[0].colour, QColor(0, 0, 255));
  EXPECT_FLOAT_EQ(runs[0].glyphs.positions()[0].x(), 10);

  QImage image(200, 60, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  {
    // The painter ends with this scope, before the pixels are read.
    QPainter painter(&image);
    paint_line(painter, system.fonts(), line, {10, 10}, 32);
  }
  // The emoji starts at byte 3, after two letters and a space; 10 is the painting origin.
  const int split = 10 + static_cast<int>(line.x_for_index(3));
  Pixels letters = count(image, QRect(QPoint(0, 0), QPoint(split - 1, 59)));
  Pixels emoji = count(image, QRect(QPoint(split, 0), QPoint(199, 59)));
  EXPECT_GT(letters.ink, 30);
  EXPECT_EQ(letters.colour, 0);
  EXPECT_GT(emoji.colour, 30);
  // Nothing lands outside the line's box.
  EXPECT_EQ(count(image, QRect(0, 43, 200, 17)).ink, 0);
  EXPECT_EQ(count(image, QRect(0, 0, 200, 9)).ink, 0);
}

}  // namespace
}  // namespace velmoran::ui::text
