/*
 * Checks text_scale and stepped_text_size at their limits of 10 and 24 points and for sizes that
 * aren't numbers.
 */
#include "desktop/settings/settings_pane.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velmoran::desktop::settings {
namespace {

TEST(TextSize, StepsAreWholePointsBetweenTenAndTwentyFour) {
  struct Case {
    float size;
    bool bigger;
    float next;
  };
  // The size is clamped before it is stepped: 30 counts as 24 and goes down to 23, 2 counts as 10
  // and goes up to 11.
  const Case cases[] = {{13.4f, true, 14}, {13.4f, false, 13}, {24, true, 24}, {10, false, 10},
                        {30, false, 23}, {2, true, 11},       {13, true, 14},  {13, false, 12}};
  for (const auto& c : cases) EXPECT_EQ(stepped_text_size(c.size, c.bigger), c.next) << c.size << c.bigger;
  EXPECT_EQ(stepped_text_size(NAN, true), 14);
  EXPECT_EQ(stepped_text_size(NAN, false), 12);
}

TEST(TextSize, TheScaleIsTheShownSizeOverThirteen) {
  struct Case {
    double size;
    float scale;
  };
  // Infinities clamp to the nearest limit, while NaN gives the plain scale of 1.
  const Case cases[] = {{13, 1.0f}, {10, 10.0f / 13}, {24, 24.0f / 13}, {9, 10.0f / 13}, {40, 24.0f / 13},
                        {NAN, 1.0f}, {INFINITY, 24.0f / 13}, {-INFINITY, 10.0f / 13}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(text_scale(c.size), c.scale) << c.size;
}

}  // namespace
}  // namespace velmoran::desktop::settings
