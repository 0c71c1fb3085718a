// The PNG header checks, the bounded downscale and the resize filters.

#include <gtest/gtest.h>

#include <cmath>

#include "base/picture/picture.hpp"
#include "base/picture/picture_test_support.hpp"

namespace velmoran::picture {
namespace {

std::string png(int width, int height, int channels) {
  return *encode_png(testing::gradient(width, height, channels), SIZE_MAX);
}

TEST(PngHeader, SizesAndRefusals) {
  const std::string rgb = png(7, 5, 3);
  EXPECT_EQ(*png_dimensions(rgb), (std::pair{7u, 5u}));
  // 23 bytes is one short of the 24 that hold the signature (8), the first chunk's length and type
  // (4 each), and the width and height (4 each).
  EXPECT_EQ(png_dimensions(rgb.substr(0, 23)).error().message, "PNG data too small");
  const std::string jpeg = *encode_jpeg(testing::gradient(8, 8, 3), 80);
  EXPECT_EQ(png_dimensions(jpeg).error().message, "not a PNG: signature mismatch");
  std::string no_header = rgb;
  // Bytes 12 to 15 hold the first chunk's type, after the 8-byte signature and the 4-byte length.
  // The signature stays intact, so the refusal has to come from the IHDR check.
  no_header.replace(12, 4, "IDAT");
  EXPECT_EQ(png_dimensions(no_header).error().message, "not a PNG: missing IHDR chunk");

  struct Point {
    double x, y;
    bool inside;
  };
  // The right and bottom edges are exclusive: 6.99 is inside a width of 7, and 7 is not. Negative
  // zero compares equal to 0, so it counts as inside.
  for (const auto& p : std::vector<Point>{{0, 0, true}, {-0.0, 4.9, true}, {6.99, 4, true}, {7, 0, false},
                                          {0, -1, false}, {std::nan(""), 1, false}, {INFINITY, 1, false}}) {
    EXPECT_EQ(png_contains_point(rgb, p.x, p.y), p.inside) << p.x << "," << p.y;
  }
  // The IHDR chunk ends at byte 33, so these 30 bytes include the width and height but not the
  // whole header.
  EXPECT_FALSE(png_contains_point(rgb.substr(0, 30), 0, 0));
  EXPECT_FALSE(png_contains_point(jpeg, 0, 0));
}

TEST(Downscale, TheLongerSideFitsAndOtherColourTypesAreNamed) {
  struct Case {
    int width, height;
    std::uint32_t edge;
    std::pair<std::uint32_t, std::uint32_t> want;
  };
  // 3x1000 bounded to 10 scales by 0.01, which would make the width 0.03; the expected width of 1
  // shows that a side never shrinks to nothing.
  for (const auto& c : std::vector<Case>{{384, 216, 192, {192, 108}}, {108, 192, 96, {54, 96}}, {3, 1000, 10, {1, 10}}}) {
    auto small = downscale_png(png(c.width, c.height, 4), c.edge);
    ASSERT_TRUE(small) << small.error().message;
    EXPECT_EQ(*png_dimensions(*small), c.want) << c.width << "x" << c.height;
  }
  // Within the bound, or with no bound: the same bytes.
  const std::string within = png(50, 40, 3);
  EXPECT_EQ(*downscale_png(within, 50), within);
  EXPECT_EQ(*downscale_png(within, 0), within);
  // The bound must be below the longer side here: a picture already within it would come back
  // unchanged instead of being refused.
  EXPECT_EQ(downscale_png(png(50, 40, 1), 10).error().message, "unsupported color type for resize: grayscale8");
  EXPECT_EQ(downscale_png(png(50, 40, 2), 10).error().message, "unsupported color type for resize: grayscale_alpha8");
  EXPECT_EQ(png_color_type_name(3, 4), "indexed4");
  EXPECT_EQ(png_color_type_name(6, 16), "rgba16");
}

// A sharp edge halved: the triangle filter blends only the pixels beside
// each sample and never rings past the input's range, as Lanczos3 does.
TEST(Resize, TriangleBlendsNeighboursWithoutRinging) {
  const Picture edge{8, 1, 1, {0, 0, 0, 0, 255, 255, 255, 255}};
  const auto triangle = resize_triangle(edge, 4, 1);
  // Halving widens the triangle to two input pixels on either side. The second sample is centred
  // between pixels 2 and 3, so pixel 4 weighs 0.125 and gives 255 * 0.125 = 31.9, rounded to 32;
  // the third mirrors it with 0.875, giving 223.
  EXPECT_EQ(triangle.pixels, (std::vector<std::uint8_t>{0, 32, 223, 255}));
  const auto lanczos = resize_lanczos3(edge, 4, 1);
  EXPECT_NE(lanczos.pixels, triangle.pixels);
}

}  // namespace
}  // namespace velmoran::picture
