// The first-run setup's curves and its mark, on their own.

#include <gtest/gtest.h>

#include <cmath>

#include "desktop/onboarding/onboarding.hpp"
#include "ui/img.hpp"

namespace velmoran::desktop::onboarding {
namespace {

void expect_motion(const Motion& got, float opacity, float left, float top, const std::string& what) {
  EXPECT_NEAR(got.opacity, opacity, 1e-4) << what;
  EXPECT_NEAR(got.left, left, 1e-3) << what;
  EXPECT_NEAR(got.top, top, 1e-3) << what;
}

TEST(SetupCurves, LinesLettersAndStepsArriveOnTheirSchedules) {
  const auto at = [](double ms) { return float(ms / 2250); };
  // A whole-run line is 1 − 0.5⁴ in at the half; before its delay it is
  // away and low; a line without duration is there from its delay on.
  expect_motion(entrance_step({0, 2250, 10}, 0.5f), 0.9375f, 0, 0.625f, "whole run");
  expect_motion(entrance_step({1400, 600, 8}, at(1399)), 0, 0, 8, "tagline before");
  expect_motion(entrance_step({1400, 600, 8}, at(2000)), 1, 0, 0, "tagline after");
  expect_motion(entrance_step({0, 700, 14}, at(350)), 0.9375f, 0, 14 * 0.0625f, "mark halfway");
  expect_motion(entrance_step({1700, 550, 0}, 1), 1, 0, 0, "buttons at the end");
  expect_motion(entrance_step({500, 0, 6}, at(499)), 0, 0, 6, "no duration, before");
  expect_motion(entrance_step({500, 0, 6}, at(500)), 1, 0, 0, "no duration, at its delay");
  EXPECT_FALSE(std::isnan(entrance_step({0, 0, 6}, 0).opacity));

  // Letter 0 from 350 ms to 1000 ms; the last of eight from 910 ms to 1560 ms.
  EXPECT_NEAR(wordmark_letter(0, at(350)).opacity, 0, 1e-4);
  EXPECT_NEAR(wordmark_letter(0, at(1000)).opacity, 1, 1e-4);
  EXPECT_NEAR(wordmark_letter(7, at(910)).opacity, 0, 1e-4);
  EXPECT_GT(wordmark_letter(7, at(920)).opacity, 0);
  EXPECT_NEAR(wordmark_letter(7, at(1560)).opacity, 1, 1e-4);
  expect_motion(wordmark_letter(7, 0), 0, 70, 10, "letter 7 spread at the start");
  expect_motion(wordmark_letter(7, 1), 1, 0, 0, "letter 7 in place");

  // A step's body (70 ms late) comes from the right going on, the left going back.
  const float length = 590;
  expect_motion(slide_in_motion(false, 70, 70 / length), 0, 36, 0, "body forward at its delay");
  expect_motion(slide_in_motion(true, 70, 70 / length), 0, -36, 0, "body back at its delay");
  expect_motion(slide_in_motion(false, 70, (70 + 260) / length), 0.9375f, 36 * 0.0625f, 0, "body halfway");
  expect_motion(slide_in_motion(true, 0, 1), 1, 0, 0, "title done");

  // The exit: nothing for 252 ms, then a quartic to 900 ms; the layer is gone by 405 ms.
  EXPECT_EQ(exit_progress(false, std::nullopt), 1);
  EXPECT_EQ(exit_progress(true, std::nullopt), 0);
  EXPECT_EQ(exit_progress(true, 252.0), 0);
  EXPECT_NEAR(exit_progress(true, 576.0), 0.9375, 1e-4);
  EXPECT_EQ(exit_progress(true, 900.0), 1);
  EXPECT_EQ(exit_progress(true, 5000.0), 1);
  EXPECT_EQ(setup_fade(std::nullopt), 0);
  EXPECT_NEAR(setup_fade(202.5), 0.5, 1e-4);
  EXPECT_EQ(setup_fade(405.0), 1);
  EXPECT_NEAR(curtain_opacity(0.5f, 1), 0.5, 1e-5);
  EXPECT_NEAR(curtain_opacity(1, 0.25f), 0.25, 1e-5);
}

TEST(SetupMark, AttributesOfTheOpeningTagAloneAreSet) {
  struct Case {
    std::string_view svg, name, want;
  } cases[] = {
      {R"(<svg width="1000" height="1000"><rect width="5"/></svg>)", "width",
       R"(<svg width="352" height="1000"><rect width="5"/></svg>)"},
      {R"(<svg height="1000"><rect width="5"/></svg>)", "width", R"(<svg height="1000"><rect width="5"/></svg>)"},
      {R"(<svg xwidth="9" width="1">)", "width", R"(<svg xwidth="9" width="352">)"},
      {"", "width", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(set_svg_attribute(c.svg, c.name, 352), c.want) << c.svg;
  const std::string mark = set_svg_attribute(set_svg_attribute(product_mark_svg(), "width", 176), "height", 176);
  EXPECT_TRUE(mark.starts_with(R"(<svg xmlns="http://www.w3.org/2000/svg" width="176" height="176")")) << mark;
  EXPECT_TRUE(ui::render_svg(mark, 176, 176));
}

}  // namespace
}  // namespace velmoran::desktop::onboarding
