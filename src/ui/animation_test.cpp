/*
 * These tests drive animations on a test clock and judge them by the deltas passed to the build
 * callback, the window's frame count and each view's render count. Opening a window draws the
 * first frame, so counts are compared with what was there before the clock moved. The cases cover
 * frame pacing, the off switch, wrapping, easing and which views a capped animation redraws.
 */
#include "ui/animation.hpp"

#include <gtest/gtest.h>

#include "ui/div.hpp"
#include "ui/testing/test_app_context.hpp"

namespace velmoran::ui {
namespace {

using namespace std::chrono_literals;
using testing::TestAppContext;

struct Fading {
  Animation animation;
  std::vector<float>* deltas;
  AnyElement render(Window&, Context<Fading>&) {
    // The build callback runs once for each layout of the element, so deltas gets one entry per
    // frame laid out. It points at the test's own vector, which has to outlive the drawing.
    return div().size_full().child(animated("fade", animation, [d = deltas](float delta) -> AnyElement {
      d->push_back(delta);
      return div().size(px(10)).opacity(delta);
    }));
  }
};

TEST(Animations, StepOnTheClockWithTheFrameRateCapAndTheOffSwitch) {
  struct Case {
    const char* name;
    Animation animation;
    bool enabled;
    std::uint64_t min_frames, max_frames;
  };
  const Case cases[] = {
      {"uncapped: a frame per refresh", Animation::once(1s), true, 58, 62},
      {"capped at 10 per second", Animation::once(1s).with_max_fps(10), true, 9, 11},
      {"off: the end state at once, no frames", Animation::once(1s), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestAppContext cx;
    std::vector<float> deltas;
    std::optional<Entity<Fading>> root;
    auto opened = cx.open_window<Fading>([&](Window& w, Context<Fading>&) {
      // Set while the root view is being made, so the first frame already obeys it: with
      // animations off the first delta is 1, not 0.
      w.set_animations_enabled(c.enabled);
      return Fading{c.animation, &deltas};
    });
    Window& window = opened.window.window();
    const auto before = window.frames_drawn();
    EXPECT_EQ(deltas.front(), c.enabled ? 0.f : 1.f);
    // The extra 100ms is one interval at 10 frames per second, leaving the capped case time for
    // the frame that reaches 1.
    cx.advance_clock(1100ms);
    const auto frames = window.frames_drawn() - before;
    EXPECT_GE(frames, c.min_frames);
    EXPECT_LE(frames, c.max_frames);
    EXPECT_EQ(deltas.back(), 1.f);
    // Finished: nothing more is asked for.
    const auto settled = window.frames_drawn();
    cx.advance_clock(1s);
    EXPECT_EQ(window.frames_drawn(), settled);
  }
}

TEST(Animations, RepeatingAnimationsWrapAndEaseOutQuartEases) {
  TestAppContext cx;
  std::vector<float> deltas;
  auto opened = cx.open_window<Fading>([&](Window&, Context<Fading>&) {
    return Fading{Animation::once(100ms).repeating(), &deltas};
  });
  cx.advance_clock(150ms);
  // 150ms into a 100ms cycle is progress 1.5, whose fraction is about 0.5; without wrapping the
  // delta would have stayed at 1.
  EXPECT_LT(deltas.back(), 0.6f);  // wrapped past 1
  EXPECT_GT(opened.window.window().frames_drawn(), 5u);
  EXPECT_NEAR(ease_out_quart(0.5f), 0.9375f, 1e-6);
}

// A region that counts its renders, with a capped animation in it or not.
struct Counted {
  bool moving = false;
  int renders = 0;
  AnyElement render(Window&, Context<Counted>&) {
    ++renders;
    if (!moving) return div().size_full();
    return div().size_full().child(animated("pulse", Animation::once(1s).repeating().with_max_fps(10),
                                            [](float t) -> AnyElement { return div().size(px(10)).opacity(t); }));
  }
};

// Both views are cached, so drawing the root again reuses the output of whichever one is not
// stale.
struct TwoRegions {
  Entity<Counted> moving, still;
  AnyElement render(Window&, Context<TwoRegions>&) {
    return div()
        .flex()
        .size_full()
        .child(div().w(px(100)).h_full().child(AnyView(moving).cached(style_of().size_full())))
        .child(div().w(px(100)).h_full().child(AnyView(still).cached(style_of().size_full())));
  }
};

TEST(Animations, ACappedAnimationRedrawsOnlyTheViewItIsIn) {
  TestAppContext cx;
  auto opened = cx.open_window<TwoRegions>([&](Window&, Context<TwoRegions>& c) {
    return TwoRegions{c.app().insert_entity(Counted{true}), c.app().insert_entity(Counted{false})};
  });
  App& app = cx.app();
  const TwoRegions& root = app.read(opened.root);
  Entity<Counted> moving = root.moving, still = root.still;
  // At 10 frames per second this gives about ten redraws of the moving view, while the still one
  // keeps the single render from opening the window.
  cx.advance_clock(1050ms);
  EXPECT_GE(app.read(moving).renders, 9);
  EXPECT_EQ(app.read(still).renders, 1);
}

}  // namespace
}  // namespace velmoran::ui
