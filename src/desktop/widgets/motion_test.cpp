#include "desktop/widgets/motion.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmoran::desktop::widgets {
namespace {

TEST(MotionCurves, ValuesAtTheirMarks) {
  EXPECT_FLOAT_EQ(fade_in_stagger(350.f / 2250, 0).opacity, 0);
  EXPECT_NEAR(fade_in_stagger(1000.f / 2250, 0).opacity, 1, 1e-4);
  EXPECT_NEAR(fade_in_stagger(0, 2).left, 20, 1e-4);
  EXPECT_NEAR(fade_in_stagger(0, 0).top, 10, 1e-4);
  EXPECT_FLOAT_EQ(fade_in_delayed(0.1f, 1000, 100, 24).opacity, 0);
  EXPECT_NEAR(fade_in_delayed(0.62f, 1000, 100, 24).opacity, 1, 1e-4);
  EXPECT_NEAR(fade_in_delayed(0.1f, 1000, 100, 24).left, 24, 1e-4);
  const ui::Point half = pointer_glide(0.5f, {0.1f, 0.2f}, {0.3f, 0.6f});
  EXPECT_NEAR(half.x, 0.2f, 1e-6);
  EXPECT_NEAR(half.y, 0.4f, 1e-6);

  const MotionStep end = click_ripple(1);
  EXPECT_FLOAT_EQ(end.size, 48);
  EXPECT_FLOAT_EQ(end.left, -24);
  EXPECT_FLOAT_EQ(end.opacity, 0);
  const MotionStep start = click_ripple(0.3685f);
  EXPECT_NEAR(start.size, 8, 0.1);
  EXPECT_GT(start.opacity, 0.99f);
  EXPECT_FLOAT_EQ(click_ripple(0.2f).opacity, 0);

  const ui::Rgba a{0, 0, 0, 255}, b{200, 100, 50, 255};
  for (const auto& c : working_shimmer(0.5f, "wörking", a, b)) EXPECT_EQ(c, b);
  const auto back = working_shimmer(1, "wörking", a, b);
  EXPECT_EQ(back.size(), 7u);  // characters, not bytes
  for (const auto& c : back) EXPECT_EQ(c, a);
  EXPECT_EQ(working_shimmer(0, "ab", a, b), (std::vector<ui::Rgba>{a, a}));
}

}  // namespace
}  // namespace velmoran::desktop::widgets
