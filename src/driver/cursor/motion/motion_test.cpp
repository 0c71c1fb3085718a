#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <set>

#include "driver/cursor/motion/dubins.hpp"
#include "driver/cursor/motion/planner.hpp"
#include "driver/cursor/motion/playback.hpp"

namespace quv::cursor::motion {
namespace {

constexpr double kPi = std::numbers::pi;

PlanRequest move(Point from, Point to, double heading = kPi / 4) {
  return {.target = std::nullopt, .seed = "default|1", .from = from, .start_heading = heading, .to = to,
          .end_heading = heading, .instant = false};
}

// The first sample that sits exactly on `to`: where the planned points end
// and only the heading settles.
const TrajectorySample& landing(const Trajectory& tr, Point to) {
  for (const auto& s : tr.samples) {
    if (s.x == to.x && s.y == to.y) return s;
  }
  return tr.samples.back();
}

TEST(Planner, EveryStyleAndTimingIsRepeatableAndEndsOnTheTarget) {
  const Point from{100, 700}, to{900, 240};
  for (int style = 0; style <= 5; ++style) {
    for (int timing = 0; timing <= 6; ++timing) {
      PlanSettings settings;
      settings.style = static_cast<MotionStyle>(style);
      settings.timing = static_cast<MotionTiming>(timing);
      const auto request = move(from, to, 1.0);
      const auto a = plan_trajectory(settings, request);
      SCOPED_TRACE(testing::Message() << style << "/" << timing);
      EXPECT_EQ(a, plan_trajectory(settings, request));
      EXPECT_EQ(a.samples.front().x, from.x);
      EXPECT_EQ(a.samples.front().y, from.y);
      EXPECT_EQ(a.samples.back().x, to.x);
      EXPECT_EQ(a.samples.back().y, to.y);
      EXPECT_EQ(a.samples.back().heading, 1.0);
      for (std::size_t i = 1; i < a.samples.size(); ++i) ASSERT_LE(a.samples[i - 1].t, a.samples[i].t);
      EXPECT_GT(a.arrival_time, 0);
    }
  }
}

TEST(Planner, DurationsFollowTheTimingPresets) {
  struct Case {
    const char* name;
    MotionStyle style;
    MotionTiming timing;
    double glide_ms;
    double expected_s;
  };
  const double native = std::clamp(150 + 120 * std::log2(500.0 / 24 + 1), 300.0, 1000.0) * 1.1 / 1000;
  const Case cases[] = {
      {"native keeps the style's own Fitts time", MotionStyle::signature_arc, MotionTiming::native, 0, native},
      {"an explicit duration turns steady into fixed", MotionStyle::signature_arc, MotionTiming::steady, 2000, 2.0},
      {"fixed without a duration is 1.43 s", MotionStyle::comet_swoop, MotionTiming::fixed, 0, 1.43},
      {"fixed stretches the magnetic pull too", MotionStyle::magnetic, MotionTiming::fixed, 0, 1.43},
      {"fitts", MotionStyle::spring_settle, MotionTiming::fitts, 0, fitts_ms(500, 24) / 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanSettings settings;
    settings.style = c.style;
    settings.timing = c.timing;
    settings.glide_duration_ms = c.glide_ms;
    const Point to{600, 300};
    const auto tr = plan_trajectory(settings, move({100, 300}, to));
    EXPECT_NEAR(landing(tr, to).t, c.expected_s, 1e-9);
  }
}

TEST(Planner, RelaxedNeverShortensALongMove) {
  PlanSettings settings;
  settings.timing = MotionTiming::native;
  const Point to{1800, 900};
  const double native = landing(plan_trajectory(settings, move({0, 0}, to)), to).t;
  ASSERT_GT(native, 0.45);
  settings.timing = MotionTiming::relaxed;
  EXPECT_NEAR(landing(plan_trajectory(settings, move({0, 0}, to)), to).t, native, 1e-9);
}

TEST(Planner, MagneticCaptureZoneIsHalfThePathUpToFortyPixels) {
  for (const auto& [length, radius] : {std::pair{60.0, 30.0}, std::pair{300.0, 40.0}}) {
    SCOPED_TRACE(length);
    PlanSettings settings;
    settings.style = MotionStyle::magnetic;
    settings.timing = MotionTiming::native;
    const Point to{100 + length, 400};
    const auto tr = plan_trajectory(settings, move({100, 400}, to, 0));
    ASSERT_TRUE(tr.capture_time);
    std::size_t i = 0;
    while (tr.samples[i].t < *tr.capture_time - 1e-12) ++i;
    ASSERT_GT(i, 0u);
    const auto gap = [&](const TrajectorySample& s) { return std::hypot(to.x - s.x, to.y - s.y); };
    EXPECT_LE(gap(tr.samples[i]), radius);
    EXPECT_GT(gap(tr.samples[i - 1]), radius - 0.5);
  }
}

TEST(Planner, InstantMoveLastsAHundredAndTwentyMillisecondsPlusTheHeadingSettle) {
  PlanSettings settings;
  settings.style = MotionStyle::comet_swoop;
  auto request = move({10, 10}, {400, 300}, 0);
  request.end_heading = 2.5;
  request.instant = true;
  const auto tr = plan_trajectory(settings, request);
  ASSERT_GE(tr.samples.size(), 16u);
  EXPECT_LE(tr.samples.size(), 16u + 36u);
  EXPECT_DOUBLE_EQ(tr.samples[15].t, 0.12);
  EXPECT_EQ(tr.effects, ResolvedEffects{});
  EXPECT_EQ(tr.style, MotionStyle::comet_swoop);
}

TEST(Planner, UnusableTargetsFallBackToTheTwentyFourPixelBox) {
  const double nan = std::nan("");
  for (const Rect bad : {Rect{0, 0, 0, 10}, Rect{nan, 0, 10, 10}, Rect{0, 0, 10, -1}}) {
    auto request = move({0, 0}, {200, 100});
    request.target = bad;
    const auto tr = plan_trajectory({}, request);
    EXPECT_FALSE(tr.target_given);
    EXPECT_EQ(tr.target_box, (Rect{188, 88, 24, 24}));
  }
}

TEST(Planner, AdaptiveSeedsOnlyChangeTheLongSwoopsBend) {
  PlanSettings settings;
  settings.style = MotionStyle::adaptive;
  auto a = move({0, 0}, {1500, 200});
  auto b = a;
  b.seed = "other|7";
  EXPECT_NE(plan_trajectory(settings, a).samples, plan_trajectory(settings, b).samples);
  a.to = b.to = {500, 200};  // near move: no draw
  EXPECT_EQ(plan_trajectory(settings, a), plan_trajectory(settings, b));
}

// The long swoop's one draw is the published Mulberry32 generator seeded by
// FNV-1a over the seed's UTF-16 units (the expected draws were worked out
// apart from this code), so a seed outside ASCII hashes as its UTF-16 text,
// a surrogate pair as two units.
TEST(Planner, TheLongSwoopsBendIsTheSeedsFirstDraw) {
  struct Case {
    const char* seed;
    double draw;
  };
  const Point from{0, 500}, to{1500, 300};
  const double distance = std::hypot(to.x - from.x, to.y - from.y);
  const double duration = std::clamp(350 + 0.35 * distance, 450.0, 1100.0);
  const int n = static_cast<int>(std::ceil(duration / (1000.0 / 120)));
  for (const auto& c : {Case{"default|1", 0.37098663835786283}, Case{"\xC3\xA9|2", 0.3327581842895597},
                        Case{"\xF0\x9F\x98\x80|3", 0.31134436116553843}}) {
    SCOPED_TRACE(c.seed);
    PlanSettings settings;
    settings.style = MotionStyle::adaptive;
    settings.timing = MotionTiming::native;
    auto request = move(from, to, 0);
    request.seed = c.seed;
    const auto tr = plan_trajectory(settings, request);
    // Rightwards moves bend upwards: the bend's sign is negative.
    const auto path = cubic_path(from, to, 0.3, 0.3, -(0.25 + c.draw * 0.1), 0.2);
    ASSERT_GT(tr.samples.size(), static_cast<std::size_t>(n));
    for (const int i : {n / 4, n / 2, 3 * n / 4}) {
      const double x = static_cast<double>(i) / n;
      const double eased = x < 0.5 ? 4 * x * x * x : 1 - std::pow(2 - 2 * x, 3) / 2;
      const Point want = point_at(path, eased);
      EXPECT_NEAR(tr.samples[i].t, x * duration / 1000, 1e-9) << i;
      EXPECT_NEAR(tr.samples[i].x, want.x, 1e-9) << i;
      EXPECT_NEAR(tr.samples[i].y, want.y, 1e-9) << i;
    }
  }
}

// Each adaptive branch has its own duration model, so the landing time
// tells which one planned the move.
TEST(Planner, AdaptivePicksItsApproachByTargetSizeAndDistance) {
  struct Case {
    const char* name;
    double distance;
    Rect target;  // centred on the end point by the loop
    double expected_ms;
  };
  const auto near = [](double d, double w) { return std::clamp(50 + 150 * std::log2(d / w + 1), 180.0, 1400.0); };
  const Case cases[] = {
      {"a narrow target is approached carefully even from afar", 2000, {0, 0, 15, 40}, 1.2 * near(2000, 15)},
      {"a narrow target close by too", 100, {0, 0, 40, 15}, 1.2 * near(100, 15)},
      {"a 16 px target up to 900 px is a near move", 900, {0, 0, 16, 16}, near(900, 16)},
      {"beyond 900 px it is the long swoop", 1000, {0, 0, 16, 16}, std::clamp(350 + 0.35 * 1000, 450.0, 1100.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanSettings settings;
    settings.style = MotionStyle::adaptive;
    settings.timing = MotionTiming::native;
    const Point from{50, 500}, to{50 + c.distance, 500};
    auto request = move(from, to, 0);
    request.target = Rect{to.x - c.target.width / 2, to.y - c.target.height / 2, c.target.width, c.target.height};
    const auto tr = plan_trajectory(settings, request);
    EXPECT_TRUE(tr.target_given);
    EXPECT_NEAR(landing(tr, to).t, c.expected_ms / 1000, 1e-9);
  }
}

// A move onto the point where the cursor already is keeps the style's own
// shortest duration and never leaves that point.
TEST(Planner, AZeroLengthMoveStaysPutForTheStylesDuration) {
  PlanSettings settings;
  settings.timing = MotionTiming::native;
  const Point at{300, 300};
  const auto tr = plan_trajectory(settings, move(at, at, 0));
  for (const auto& s : tr.samples) {
    ASSERT_NEAR(s.x, at.x, 1e-9);
    ASSERT_NEAR(s.y, at.y, 1e-9);
  }
  EXPECT_NEAR(tr.samples.back().t, 0.33, 1e-9);
  EXPECT_EQ(tr.arrival_time, 0);
}

TEST(Curves, PointAtContinuesStraightBeyondBothEnds) {
  const auto path = line_path({0, 0}, {100, 0});
  const Point after = point_at(path, 1.05), before = point_at(path, -0.05);
  EXPECT_NEAR(after.x, 105, 1e-9);
  EXPECT_NEAR(before.x, -5, 1e-9);
  EXPECT_EQ(point_at(path, 0), (Point{0, 0}));
  EXPECT_EQ(point_at(path, 1), (Point{100, 0}));
  const auto still = quadratic_path({7, 7}, {7, 7}, 0.04);
  EXPECT_EQ(point_at(still, 3.0), (Point{7, 7}));
  const auto bent = quadratic_path({0, 0}, {100, 0}, 0.04);
  EXPECT_EQ(std::get<Quadratic>(bent.curve).c, (Point{50, 4}));
  EXPECT_GT(point_at(bent, 0.5).y, 0);

  // A bend of 0.1 over 200 px pushes the handles 20 px to the right of the
  // travel (down on screen), shared out by the asymmetry.
  struct Case {
    double asymmetry, first, second;
  };
  for (const auto& c : {Case{0, 15, 15}, Case{1, 10, 20}, Case{-1, 20, 10}}) {
    const auto cubic = std::get<Cubic>(cubic_path({0, 0}, {200, 0}, 0.25, 0.25, 0.1, c.asymmetry).curve);
    EXPECT_EQ(cubic.c1, (Point{50, c.first})) << c.asymmetry;
    EXPECT_EQ(cubic.c2, (Point{150, c.second})) << c.asymmetry;
  }
}

TEST(Curves, EveryPathRunsFromItsStartToItsEndOverItsTable) {
  struct Case {
    const char* kind;
    ArcLengthPath path;
    std::size_t entries;
  };
  const Point from{10, 20}, to{250, -40};
  for (const Case& c : {Case{"line", line_path(from, to), 9}, Case{"quadratic", quadratic_path(from, to, 0.2), 257},
                        Case{"cubic", cubic_path(from, to, 0.3, 0.2, -0.15, 0.5), 257}}) {
    EXPECT_EQ(c.path.params.size(), c.entries) << c.kind;
    EXPECT_EQ(c.path.lengths.size(), c.entries) << c.kind;
    EXPECT_EQ(c.path.lengths.front(), 0) << c.kind;
    EXPECT_EQ(c.path.lengths.back(), c.path.length) << c.kind;
    const Point start = point_at(c.path, 0), end = point_at(c.path, 1);
    EXPECT_NEAR(start.x, from.x, 1e-9) << c.kind;
    EXPECT_NEAR(start.y, from.y, 1e-9) << c.kind;
    EXPECT_NEAR(end.x, to.x, 1e-9) << c.kind;
    EXPECT_NEAR(end.y, to.y, 1e-9) << c.kind;
  }
  for (const auto& still : {line_path(from, from), cubic_path(from, from, 0.3, 0.2, 0.1, 0)}) {
    EXPECT_EQ(still.length, 0);
    for (const double u : {-2.0, 0.0, 0.4, 1.0, 7.0}) {
      EXPECT_NEAR(point_at(still, u).x, from.x, 1e-9) << u;
      EXPECT_NEAR(point_at(still, u).y, from.y, 1e-9) << u;
    }
  }
}

TEST(Dubins, StraightAheadIsAStraightLeftWord) {
  const auto path = dubins_path({0, 0, 0}, {300, 0, 0}, 80);
  EXPECT_FALSE(path.straight);
  EXPECT_EQ(path.kinds, (std::array{DubinsSegment::left, DubinsSegment::straight, DubinsSegment::left}));
  EXPECT_NEAR(path.length, 300, 1e-9);
  const auto mid = dubins_pose(path, 150);
  EXPECT_NEAR(mid.x, 150, 1e-9);
  EXPECT_NEAR(mid.y, 0, 1e-9);
}

// Whichever of the six words wins, driving it to its length lands on the end
// pose; the grid reaches every word.
TEST(Dubins, EveryWordEndsOnTheEndPose) {
  std::set<std::array<DubinsSegment, 3>> chosen;
  const Point ends[] = {{300, 0}, {100, 50}, {-60, 20}, {200, -150}, {10, 10}, {0, 40}, {-150, -90}};
  for (int a = 0; a < 8; ++a) {
    for (int b = 0; b < 8; ++b) {
      for (const Point end : ends) {
        const Pose from{20, 30, a * kPi / 4}, to{20 + end.x, 30 + end.y, b * kPi / 4};
        const auto path = dubins_path(from, to, 80);
        ASSERT_FALSE(path.straight);
        chosen.insert(path.kinds);
        const Pose reached = dubins_pose(path, path.length);
        SCOPED_TRACE(::testing::Message() << a << " " << b << " " << end.x << "," << end.y);
        EXPECT_NEAR(reached.x, to.x, 1e-6);
        EXPECT_NEAR(reached.y, to.y, 1e-6);
        EXPECT_NEAR(std::remainder(reached.heading - to.heading, 2 * kPi), 0, 1e-9);
        // Never longer than turning on the spot and driving straight there.
        EXPECT_LE(path.length, std::hypot(end.x, end.y) + 4 * kPi * 80 + 1e-6);
      }
    }
  }
  EXPECT_EQ(chosen.size(), 6u);
}

// The arrival spring's damping follows `spring`: a looser one swings longer.
TEST(Dubins, ALooserSpringSettlesLater) {
  PlanSettings settings;
  settings.style = MotionStyle::classic;
  const auto settle = [&](double spring) {
    settings.spring = spring;
    const auto tr = plan_trajectory(settings, move({0, 0}, {400, 200}));
    const auto& on = landing(tr, {400, 200});
    return tr.arrival_time - on.t;
  };
  EXPECT_GT(settle(0.3), settle(0.72));
  EXPECT_GT(settle(0.72), settle(1.0));
}

TEST(Dubins, SamePoseGlidesTheFallbackThenSprings) {
  PlanSettings settings;
  settings.style = MotionStyle::classic;
  const Point p{300, 300};
  const auto tr = plan_trajectory(settings, move(p, p));
  ASSERT_GE(tr.samples.size(), 4u);
  EXPECT_EQ(tr.samples[1].t, 1.0 / 120);
  EXPECT_EQ(tr.samples[1].x, p.x);
  bool swung = false;
  for (const auto& s : tr.samples) swung = swung || std::hypot(s.x - p.x, s.y - p.y) > 1;
  EXPECT_TRUE(swung);
  EXPECT_EQ(tr.samples.back().x, p.x);
  EXPECT_EQ(tr.arrival_time, tr.samples.back().t);
  EXPECT_EQ(tr.effects, ResolvedEffects{});
}

TEST(Dubins, FittsTimingLandsOnTheFittsDuration) {
  PlanSettings settings;
  settings.style = MotionStyle::classic;
  settings.timing = MotionTiming::fitts;
  settings.effects.trail = EffectSwitch::on;
  const auto tr = plan_trajectory(settings, move({0, 0}, {640, 480}));
  EXPECT_NEAR(tr.samples.back().t, fitts_ms(800, 24) / 1000, 1e-9);
  EXPECT_EQ(tr.effects, (ResolvedEffects{.trail = true}));
}

TEST(Dubins, PosesTooCloseTurnTheHeadingAlongAStraightGlide) {
  const auto path = dubins_path({0, 0, 0}, {0.3, 0, kPi / 2}, 80);
  EXPECT_TRUE(path.straight);
  EXPECT_EQ(path.length, 1);
  const auto half = dubins_pose(path, 0.5);
  EXPECT_NEAR(half.x, 0.15, 1e-12);
  EXPECT_NEAR(half.heading, kPi / 4, 1e-12);
  EXPECT_NEAR(dubins_pose(path, 5).heading, kPi / 2, 1e-12) << "the pose stops at the end";
}

TEST(Dubins, OnlyFittsRetimesAClassicGlide) {
  PlanSettings settings;
  settings.style = MotionStyle::classic;
  const auto native = plan_trajectory(settings, move({0, 0}, {20, 0}, kPi));
  ASSERT_LT(native.arrival_time, 0.45);
  for (auto timing : {MotionTiming::relaxed, MotionTiming::steady, MotionTiming::calm, MotionTiming::deliberate}) {
    settings.timing = timing;
    const auto timed = plan_trajectory(settings, move({0, 0}, {20, 0}, kPi));
    EXPECT_EQ(timed.arrival_time, native.arrival_time) << static_cast<int>(timing);
    EXPECT_EQ(timed.samples.size(), native.samples.size()) << static_cast<int>(timing);
  }
}

TEST(Playback, SamplesClampAndTurnTheShortWay) {
  const std::vector<TrajectorySample> s{{0, 0, 0, 3.1}, {1, 10, 0, -3.1}};
  EXPECT_EQ(sample_at(s, -1), s.front());
  EXPECT_EQ(sample_at(s, 2), s.back());
  const auto mid = sample_at(s, 0.5);
  EXPECT_NEAR(mid.x, 5, 1e-12);
  EXPECT_NEAR(std::abs(mid.heading), kPi, 0.01);
}

TEST(Playback, EffectGeometry) {
  Trajectory fast;
  fast.effects = {.trail = true, .glow = true};
  fast.samples = {{0, 0, 0, 0}, {1, 3000, 0, 0}};
  const auto moving = effect_frame(fast, 0.5, {1516, 0}, true);
  ASSERT_TRUE(moving.glow);
  EXPECT_NEAR(moving.glow->alpha, 0.42, 1e-12);
  EXPECT_NEAR(moving.glow->x, 1516 - 18, 1e-9);
  EXPECT_NEAR(moving.glow->radius, 43.2, 1e-9);
  // 26 pieces of the last 0.18 s (540 px, past the 60 px fade), widening
  // and brightening towards the newest, 16 px ahead of the designated point.
  ASSERT_EQ(moving.trail.size(), 26u);
  EXPECT_NEAR(moving.trail.front().width, 2 + 10.0 / 26, 1e-9);
  EXPECT_NEAR(moving.trail.front().alpha, 0.38 / (26.0 * 26.0), 1e-12);
  EXPECT_NEAR(moving.trail.back().width, 12, 1e-9);
  EXPECT_NEAR(moving.trail.back().alpha, 0.38, 1e-12);
  EXPECT_NEAR(moving.trail.back().x1, 1500 + 16, 1e-9);
  EXPECT_NEAR(moving.trail.front().x0, 1500 - 540 + 16, 1e-9);
  EXPECT_TRUE(effect_frame(fast, 0, {16, 0}, true).trail.empty());
  EXPECT_FALSE(effect_frame(fast, 0.5, {1516, 0}, false).glow);

  Trajectory slow = fast;
  slow.samples = {{0, 0, 0, 0}, {1, 100, 0, 0}};
  EXPECT_FALSE(effect_frame(slow, 0.5, {66, 0}, true).glow);

  Trajectory pulled = fast;
  pulled.effects = {.magnet = true};
  pulled.capture_time = 0.2;
  EXPECT_FALSE(effect_frame(pulled, 0.1, {}, true).magnet_box);
  const auto held = effect_frame(pulled, 0.55, {}, true).magnet_box;
  ASSERT_TRUE(held);
  EXPECT_NEAR(held->strength, 0.5, 1e-9);
  // No target given: the 24 px box around where the move ends.
  EXPECT_EQ(held->box, (Rect{2988, -12, 24, 24}));
  pulled.target_given = true;
  pulled.target_box = {10, 20, 30, 40};
  EXPECT_EQ(effect_frame(pulled, 0.55, {}, true).magnet_box->box, (Rect{10, 20, 30, 40}));
  EXPECT_FALSE(effect_frame(pulled, 0.9, {}, true).magnet_box);
}

TEST(Vocabulary, EffectDefaultsByStyle) {
  EXPECT_EQ(resolve_effects({}, MotionStyle::spring_settle), (ResolvedEffects{.glow = true, .squish = true}));
  MotionEffects trail_on;
  trail_on.trail = EffectSwitch::on;
  EXPECT_EQ(resolve_effects(trail_on, MotionStyle::classic), (ResolvedEffects{.trail = true}));
  EXPECT_EQ(resolve_effects({}, MotionStyle::classic), ResolvedEffects{});
}

}  // namespace
}  // namespace quv::cursor::motion
