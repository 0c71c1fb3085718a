/*
 * Checks image_preview_width for ordinary, extreme and unusable sizes.
 */
#include "desktop/shell/attachments.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace velmoran::desktop::shell {
namespace {

TEST(Composer, TilesKeepToTheirRatioAndUnknownSizesAreWide) {
  struct Case {
    std::optional<ui::Size> size;
    float width;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // The 1000 by 100 and 100 by 1000 sizes hit the limits 4 and 0.5. The 30 by 20 one reaches 96 by
  // its ratio, 1.5 × 64, not by the fallback of the same value.
  for (const auto& c : std::vector<Case>{{ui::Size{1000, 100}, 256}, {ui::Size{100, 1000}, 32}, {ui::Size{30, 20}, 96},
                                         {std::nullopt, 96}, {ui::Size{0, 0}, 96}, {ui::Size{10, 0}, 96},
                                         {ui::Size{nan, 5}, 96}, {ui::Size{inf, 5}, 96}, {ui::Size{-4, 2}, 96}}) {
    EXPECT_FLOAT_EQ(image_preview_width(c.size), c.width);
  }
}

}  // namespace
}  // namespace velmoran::desktop::shell
