/*
 * Drives the overlay, its frame loop, the drawing and the cursor settings without a real screen.
 * Most tests post commands to a Bench, advance its clock by hand with tick and then read a copy of
 * the cursor, so a command shows its effect only after a tick or a call that settles the queue.
 * Coroutine callers run on their own io_context and are polled between ticks. Badge mode, cursor
 * options and saved motion defaults belong to the process, so a test that changes them puts them
 * back before the next one runs.
 */
#include "driver/cursor/overlay/overlay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <cairo.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numbers>
#include <fstream>

#include "driver/cursor/overlay/badge.hpp"
#include "driver/cursor/overlay/compose.hpp"
#include "driver/cursor/overlay/cue_sink.hpp"
#include "driver/cursor/overlay/cursor_options.hpp"
#include "driver/cursor/overlay/cursor_tools.hpp"
#include "driver/cursor/overlay/frame_loop.hpp"
#include "driver/cursor/overlay/motion_defaults.hpp"
#include "driver/cursor/overlay/overlay_test_support.hpp"
#include "driver/cursor/overlay/registry.hpp"
#include "driver/snapshots/tool_test_support.hpp"
#include "base/log.hpp"
#include "base/test_paths.hpp"

namespace quv::cursor::overlay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An overlay on the in-memory window, ticked by hand on a clock of the test's.
struct Bench {
  // A made-up start time; the tests never compare it with the real clock.
  Clock::time_point now = Clock::time_point{} + 1000s;
  std::shared_ptr<testing::MemoryWindow> window = std::make_shared<testing::MemoryWindow>();
  // Member order matters: the loop below is built from the overlay and the window, so both have to
  // exist before it and outlive it.
  Overlay overlay{OverlayConfig{}, now};
  FrameLoop loop{overlay, *window, std::nullopt};
  std::int64_t wall_ms = 1'000'000;

  // Without a window open() is false, and a glide would complete at once instead of waiting.
  Bench() { overlay.attach_window(window); }
  // Moves both clocks by the same step, then returns the interval in milliseconds that the loop
  // asks for next.
  int tick(std::chrono::milliseconds after = 8ms) {
    now += after;
    wall_ms += after.count();
    return loop.tick(now, wall_ms);
  }
  // Copies the cursor out under the state lock. The key must have a cursor, since the result of
  // find is dereferenced unchecked; ask has first when in doubt.
  CursorRenderState cursor(const std::string& key) {
    return overlay.with_state([&](OverlayState& s) { return *s.cursors.find(key); });
  }
  bool has(const std::string& key) {
    return overlay.with_state([&](OverlayState& s) { return s.cursors.find(key) != nullptr; });
  }
};

// A caller waiting for a glide, on an io_context the test polls between ticks.
struct Waiter {
  boost::asio::io_context io;
  bool done = false;
  Waiter(Overlay& overlay, std::string key, double x, double y)
      : Waiter([&overlay, key, x, y] { return overlay.animate_cursor_to_target(std::nullopt, key, x, y); }) {}
  // The coroutine keeps this pointer to set done, so a Waiter has to stay where it was built.
  explicit Waiter(std::function<boost::asio::awaitable<void>()> start) {
    boost::asio::co_spawn(
        io,
        [this, start = std::move(start)]() -> boost::asio::awaitable<void> {
          co_await start();
          done = true;
        },
        boost::asio::detached);
    // Runs the coroutine up to its first real wait. When the constructor returns, the move is
    // already queued, or the call has already finished.
    io.poll();
  }
  bool poll() {
    // A waiter released by a tick resumes only here, because its continuation is queued on this
    // io_context.
    io.poll();
    return done;
  }
};

TEST(FrameLoop, PacesEightMillisecondsThenIdlesAndAPostRearms) {
  Bench b;
  // The default cursor exists from the start but is not shown, so the loop asks for the slow 250
  // ms interval.
  EXPECT_EQ(b.tick(), 250);  // nothing shown
  EXPECT_FALSE(b.loop.has_surface());
  EXPECT_EQ(b.window->timers, std::vector<int>{250});
  // The interval stands at 250, so this post swaps in 8 and sets the window's timer without
  // waiting for the next tick.
  ASSERT_TRUE(b.overlay.post_command("agent-1", SnapTo{300, 300, std::nullopt}));
  EXPECT_EQ(b.overlay.interval_ms.load(), 8);
  EXPECT_EQ(b.window->timers.back(), 8);
  EXPECT_EQ(b.tick(250ms), 8);  // the idle arrow floats
  EXPECT_TRUE(b.loop.has_surface());
  // An empty key is refused even though the overlay is open and has room.
  EXPECT_FALSE(b.overlay.post_command("", SnapTo{}));
}

TEST(FrameLoop, AStallAdvancesAnimationsByAtMostFiftyMillisecondsButTheHideClockKeepsTime) {
  Bench b;
  b.overlay.post_command("gliding", MoveTo{900, 500, 0.78, std::nullopt});
  b.overlay.post_command("resting", SnapTo{200, 200, std::nullopt});
  b.tick();
  // Read after the first tick, so the differences below cover exactly one stalled tick.
  const double played = b.cursor("gliding").playback_time;
  const double idle = b.cursor("resting").idle_elapsed;
  // Of these 200 ms the glide plays 50, while the idle clock counts the whole 200. Otherwise a
  // stall would make the cursor jump, or put off its hiding.
  b.tick(200ms);
  EXPECT_NEAR(b.cursor("gliding").playback_time - played, 0.05, 1e-9);
  EXPECT_NEAR(b.cursor("resting").idle_elapsed - idle, 0.2, 1e-9);
}

TEST(FrameLoop, PushesTheWholeSurfaceOnceThenTheCursorsBox) {
  Bench b;
  // Its heading is given, so the box can be judged against a known place.
  b.overlay.post_command("agent-1", SnapTo{600, 400, 0.0});
  b.tick();
  ASSERT_EQ(b.window->pushes.size(), 1u);
  // The first frame covers the whole in-memory screen of 1280 by 800.
  EXPECT_EQ(b.window->pushes[0], (PixelRect{0, 0, 1280, 800}));
  b.tick();
  ASSERT_EQ(b.window->pushes.size(), 2u);
  const auto& box = b.window->pushes[1];
  // A box of at most 404 px a side, with the cursor's x of 600 strictly inside it.
  EXPECT_LE(box.right - box.left, 404);
  EXPECT_LE(box.bottom - box.top, 404);
  EXPECT_LT(box.left, 600);
  EXPECT_GT(box.right, 600);
}

TEST(FrameLoop, AMovedScreenSendsTheWholeSurfaceUntilItReachesTheScreen) {
  Bench b;
  b.overlay.post_command("agent-1", SnapTo{600, 400, 0.0});
  b.tick();
  b.tick();
  // Makes sure narrow pushes have begun, or the whole push looked for below would prove nothing.
  ASSERT_NE(b.window->pushes.back(), (PixelRect{0, 0, 1280, 800}));
  // A monitor added on the left moves the origin: the surface follows
  // within the 250 ms the screen is read again, pushed whole. A whole push
  // that does not reach the screen is made again with the next frame.
  b.window->screen = {-1280, 0, 2560, 800};
  // The window now reports its pushes as failed while still recording them.
  b.window->refuse_pushes = true;
  const PixelRect wider{0, 0, 2560, 800};
  int elapsed = 0;
  // Steps of 8 ms: the last pass may begin at 248 and leaves elapsed at 256, hence the bound after
  // the loop.
  for (; b.window->pushes.back() != wider && elapsed <= 250; elapsed += 8) b.tick();
  EXPECT_EQ(b.window->pushes.back(), wider);
  EXPECT_LE(elapsed, 256);
  ASSERT_NE(b.loop.surface(), nullptr);
  EXPECT_EQ(b.loop.surface()->rect, b.window->screen);
  b.window->refuse_pushes = false;
  // The refused frame is still owed, so the first accepted push is the whole surface again; the
  // one after it is narrow.
  b.tick();
  EXPECT_EQ(b.window->pushes.back(), wider);
  b.tick();
  EXPECT_NE(b.window->pushes.back(), wider);
}

TEST(FrameLoop, ScreenGeometryIsUsableOnlyForARealScreen) {
  struct Case {
    std::optional<ScreenRect> rect;
    double scale;
    bool valid;
  } cases[] = {
      {ScreenRect{-1280, 0, 2560, 800}, 1, true},
      {ScreenRect{0, 0, 1, 1}, 1, true},
      {std::nullopt, 1, false},
      {ScreenRect{0, 0, 0, 800}, 1, false},
      {ScreenRect{0, 0, 800, 0}, 1, false},
      {ScreenRect{0, 0, 800, 600}, 0, false},
      {ScreenRect{0, 0, 800, 600}, std::nan(""), false},
      {ScreenRect{0, 0, 800, 600}, INFINITY, false},
  };
  for (const auto& c : cases) {
    const auto g = init_screen_geometry(c.rect, c.scale);
    EXPECT_EQ(g.valid, c.valid) << (c.rect ? c.rect->width : -1) << " " << c.scale;
    EXPECT_EQ(g.refresh_interval, 250ms);
    // Building the geometry does not count as a refresh, so no time is recorded yet.
    EXPECT_FALSE(g.last_refresh);
    // The numbers are kept whatever the outcome.
    if (c.rect) {
      EXPECT_EQ((std::array{g.x, g.y, g.width, g.height}),
                (std::array<double, 4>{double(c.rect->x), double(c.rect->y), double(c.rect->width),
                                       double(c.rect->height)}));
    }
  }
}

TEST(FrameLoop, SitsAboveTheHighestPinAndRestacksAtMostEveryEightyMilliseconds) {
  Bench b;
  // The list runs from bottom to top, so the later entry covers the earlier one.
  b.window->stacking = {9, 7};  // 7 is on top
  b.overlay.post_command("a", SnapTo{300, 300, 0.0});
  b.overlay.post_command("a", PinAbove{9});
  b.overlay.post_command("b", SnapTo{600, 300, 0.0});
  b.overlay.post_command("b", PinAbove{7});
  b.tick();
  ASSERT_FALSE(b.window->restacks.empty());
  // Both cursors are pinned, to 9 and to 7; the overlay goes above 7, the higher of the two.
  EXPECT_EQ(b.window->restacks.back(), std::optional<WindowHandle>(7));
  // Frames go out every tick, yet the stacking is checked only every 80 ms.
  const auto after_pin = b.window->restacks.size();
  // Nine ticks make 72 ms, still short of the 80; the tenth reaches it and adds exactly one
  // restack.
  for (int i = 0; i < 9; ++i) b.tick();
  EXPECT_EQ(b.window->restacks.size(), after_pin);
  b.tick();
  EXPECT_EQ(b.window->restacks.size(), after_pin + 1);
  // Neither pin is a window any more: the first collected one stands.
  b.window->stacking.clear();
  // A changed pin is acted on in the next frame, without waiting out the 80 ms. Cursors are walked
  // in insertion order, so the pin of "a" is collected first.
  b.tick();
  EXPECT_EQ(b.window->restacks.back(), std::optional<WindowHandle>(9));
  b.overlay.post_command("a", Unpin{});
  b.overlay.post_command("b", Unpin{});
  b.tick();
  // With no pin left the window is restacked with no handle to sit above.
  EXPECT_EQ(b.window->restacks.back(), std::nullopt);
}

TEST(FrameLoop, ReportsTheTickRateOncePerSecond) {
  // The process id keeps runs in parallel from reading each other's report.
  const auto path = std::filesystem::temp_directory_path() / ("overlay-fps-" + std::to_string(::getpid()));
  std::filesystem::remove(path);
  Bench b;
  // A second loop on the same overlay, given the report path. The Bench's own loop has none and is
  // not ticked here.
  FrameLoop reporting{b.overlay, *b.window, path.string()};
  // 125 ticks of 8 ms fill one second and 130 go a little past it, so one report is due. Its
  // single cursor is the default one, counted though not shown.
  for (int i = 0; i < 130; ++i) {
    b.now += 8ms;
    b.wall_ms += 8;
    reporting.tick(b.now, b.wall_ms);
  }
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "overlay fps=125.0 avg_dt_ms=8.0 cursors=1");
  std::filesystem::remove(path);
}

TEST(Waiters, EveryWayAGlideEndsReleasesItsCaller) {
  struct Case {
    const char* name;
    std::function<void(Bench&)> after_start;
  };
  // Four hundred ticks play 3.2 seconds, ample for the arrival. Closing needs no tick, because it
  // releases the waiters itself.
  const Case cases[] = {
      {"arrival", [](Bench& b) { for (int i = 0; i < 400; ++i) b.tick(); }},
      {"snap cancels the glide", [](Bench& b) { b.overlay.post_command("k", SnapTo{1, 1, std::nullopt}), b.tick(); }},
      {"the cursor ends", [](Bench& b) { b.overlay.post(EndCursor{"k"}), b.tick(); }},
      {"the overlay closes", [](Bench& b) { b.overlay.close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    Waiter w(b.overlay, "k", 700, 300);
    b.tick();
    // Shows the caller really was waiting, so the release below can be put down to the event under
    // test.
    EXPECT_FALSE(w.poll());
    c.after_start(b);
    EXPECT_TRUE(w.poll());
  }
}

TEST(Waiters, CallsThatNothingWillDrawCompleteAtOnce) {
  {
    Bench b;
    // The tick is needed: the glide looks at the state as last applied, not at what is still
    // queued.
    b.overlay.post_command("k", SetEnabled{false});
    b.tick();
    EXPECT_TRUE(Waiter(b.overlay, "k", 10, 10).poll());
  }
  {
    Bench b;
    // No tick runs in between, so the messages pile up to exactly the capacity and the next one is
    // refused.
    for (std::size_t i = 0; i < kQueueCapacity; ++i) ASSERT_TRUE(b.overlay.post_command("x", Unpin{}));
    EXPECT_FALSE(b.overlay.post_command("x", Unpin{}));
    EXPECT_TRUE(Waiter(b.overlay, "k", 10, 10).poll());  // its move could not be queued
  }
  {
    Bench b;
    b.overlay.post_command("k", SnapTo{5, 5, std::nullopt});
    // Snap and end are applied in this order within one tick, which leaves the key marked as
    // ended.
    b.overlay.post(EndCursor{"k"});
    b.tick();
    EXPECT_TRUE(Waiter(b.overlay, "k", 10, 10).poll());  // an ended key gets no cursor again
    EXPECT_FALSE(b.has("k"));
  }
  {
    // open() needs an attached window, so the call returns before it looks at any cursor.
    Overlay closed{OverlayConfig{}};  // no window
    EXPECT_TRUE(Waiter(closed, "k", 10, 10).poll());
  }
  {
    Bench b;
    Waiter first(b.overlay, "k", 100, 100);
    // Takes over the slot of the first caller, whose waiter is closed; only the newer one goes on
    // waiting.
    Waiter second(b.overlay, "k", 200, 100);
    EXPECT_TRUE(first.poll());
    EXPECT_FALSE(second.poll());
  }
}

TEST(Waiters, ANewCursorStartsUpAndLeftOfItsTargetInsideTheScreen) {
  Bench b;
  Waiter far(b.overlay, "far", 500, 500);
  // 140 px back on both axes: 500 becomes 360.
  EXPECT_EQ(b.cursor("far").position, (motion::Point{360, 360}));
  // 140 px back from 4 is -136, which the clamp lifts to 2. That is within 8 px of the target on
  // both axes, so the start moves to the other side: 4 + 140 = 144.
  Waiter corner(b.overlay, "corner", 4, 4);
  EXPECT_EQ(b.cursor("corner").position, (motion::Point{144, 144}));
}

TEST(Waiters, AnActionMovesAnEnabledCursorPlacingItFirstThenGliding) {
  Bench b;
  CursorRegistry cursors;
  const auto approach = [&](std::string key, double x, double y) {
    // Key and point are captured by value, because the returned function runs after approach
    // itself has returned.
    return [&b, &cursors, key, x, y] { return approach_cursor(&b.overlay, cursors, key, x, y); };
  };
  // No record of its own and none of the default cursor: nothing moves, but
  // where the action went is kept.
  EXPECT_TRUE(Waiter(approach("k", 400, 300)).poll());
  b.tick();
  EXPECT_FALSE(b.has("k"));
  // The recorded position is where the action went, kept although no cursor was created.
  EXPECT_EQ(cursors.get("k")->x, 400.0);

  // The call before left an enabled record for "k", so this one passes the check that stopped it.
  Waiter first(approach("k", 500, 300));
  EXPECT_TRUE(first.poll());  // before any tick: the overlay draws it while the action runs
  b.tick();
  const auto placed = b.cursor("k");
  EXPECT_TRUE(placed.shown);
  // A placed cursor has no trajectory: it appears where the action lands.
  EXPECT_FALSE(placed.trajectory);
  // The arrow is placed one body length ahead of the point along its heading, so taking that
  // length off gives back the action's own x.
  EXPECT_NEAR(placed.position.x - motion::kBodyOffset * std::cos(placed.heading), 500, 1e-9);
  EXPECT_NEAR(placed.position.y - motion::kBodyOffset * std::sin(placed.heading), 300, 1e-9);

  Waiter second(approach("k", 700, 300));
  b.tick();
  // One tick has begun the glide but not ended it, so the caller has to be waiting still.
  EXPECT_FALSE(second.poll());
  ASSERT_TRUE(b.cursor("k").trajectory);
  EXPECT_NEAR(b.cursor("k").trajectory->samples.front().x, 500, 1e-9);  // from where it was placed
  // The limit of 400 ticks, 3.2 seconds of test time, keeps a lost release from hanging the test.
  for (int i = 0; i < 400 && !second.poll(); ++i) b.tick();
  EXPECT_TRUE(second.poll());
  EXPECT_EQ(cursors.get("k")->x, 700.0);

  // A fixed glide duration is waited out on a timer: the overlay, which
  // never ticks here, is not asked when the cursor arrived.
  MotionConfig fixed;
  fixed.glide_duration_ms = 30;
  // Not ticked before the next approach, which still sees the 30 ms because it applies the queue
  // before reading the cursor.
  b.overlay.post_command("k", SetMotion{fixed});
  Waiter timed(approach("k", 900, 300));
  EXPECT_FALSE(timed.poll());
  // Real time passes here, since the wait is on an asio timer and not on the Bench's clock. Ten
  // seconds is only the limit for a slow machine.
  EXPECT_TRUE(velmoran::time::poll_until([&] { return timed.poll(); }, std::chrono::seconds(10)));
  // The move was posted after the queue had been settled, so it takes this tick to become a
  // trajectory.
  b.tick();
  ASSERT_TRUE(b.cursor("k").trajectory);
  EXPECT_NEAR(b.cursor("k").trajectory->samples.back().x, 900, 1);

  // A record that says off stops the cursor from being created at all.
  cursors.set_enabled("off", false);
  EXPECT_TRUE(Waiter(approach("off", 10, 10)).poll());
  b.tick();
  EXPECT_FALSE(b.has("off"));
  // The default cursor's switch stands for a cursor without a record.
  cursors.set_enabled(std::string(kDefaultCursor), true);
  EXPECT_TRUE(Waiter(approach("fresh", 10, 10)).poll());
  b.tick();
  EXPECT_TRUE(b.has("fresh"));
}

TEST(Commands, EndedKeysAndMotionOverrides) {
  Bench b;
  // Ending the default cursor has no effect; it is still there after the tick.
  b.overlay.post(EndCursor{"default"});
  b.overlay.post_command("gone", SnapTo{5, 5, std::nullopt});
  b.overlay.post(EndCursor{"gone"});
  // Queue order decides: this snap comes after the end and is dropped, so the key has no cursor
  // after the tick.
  b.overlay.post_command("gone", SnapTo{6, 6, std::nullopt});
  b.tick();
  EXPECT_TRUE(b.has("default"));
  EXPECT_FALSE(b.has("gone"));
  // Reopening lifts the mark, and the snap queued behind it makes a cursor again.
  b.overlay.post(ReopenCursor{"gone"});
  b.overlay.post_command("gone", SnapTo{7, 7, std::nullopt});
  // Both numbers lie outside their ranges: the spring is raised from 0.1 to 0.3, the hide time
  // lowered from 90000 to 60000. The style name dubins is read as classic.
  b.overlay.post_command("m", ApplyMotion{boost::json::parse(R"({"spring":0.1,"idle_hide_ms":90000,"style":"dubins"})")});
  // The spring of 0.5 is valid, yet it is not taken, because the style beside it is refused.
  b.overlay.post_command("bad", ApplyMotion{boost::json::parse(R"({"spring":0.5,"style":"wobbly"})")});
  b.tick();
  EXPECT_EQ(b.cursor("gone").position, (motion::Point{7, 7}));
  EXPECT_EQ(b.cursor("m").motion.spring, 0.3);
  EXPECT_EQ(b.cursor("m").motion.idle_hide_ms, 60000);
  EXPECT_EQ(b.cursor("m").motion.style, motion::MotionStyle::classic);
  EXPECT_EQ(b.cursor("bad").motion.spring, 0.72);  // a refused style changes nothing
}

// Overrides clamp whatever settings the cursor holds, even when the value
// names no key; a refused style leaves them as they were, unclamped.
TEST(Commands, MotionOverridesClampTheHeldSettingsUnlessRefused) {
  // The held values 0.1, 4000 and 9000 all lie out of range. A string is no number, so a spring of
  // "1" is passed over and the held one clamped to 0.3, while a turn radius of -4 is taken and
  // clamped to 1.
  const struct {
    const char* value;
    double spring, turn_radius, press_duration_ms;
  } cases[] = {
      {R"("fast")", 0.3, 1000, 5000},
      {"null", 0.3, 1000, 5000},
      {R"({"spring":"1"})", 0.3, 1000, 5000},
      {R"({"turn_radius":-4})", 0.3, 1, 5000},
      {R"({"style":"wobbly"})", 0.1, 4000, 9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Bench b;
    MotionConfig wild;
    wild.spring = 0.1;
    wild.turn_radius = 4000;
    wild.press_duration_ms = 9000;
    // SetMotion stores the values as they are. The last case relies on this, since it finds them
    // unchanged afterwards.
    b.overlay.post_command("k", SetMotion{wild});
    b.overlay.post_command("k", ApplyMotion{boost::json::parse(c.value)});
    b.tick();
    const auto m = b.cursor("k").motion;
    EXPECT_EQ(m.spring, c.spring);
    EXPECT_EQ(m.turn_radius, c.turn_radius);
    EXPECT_EQ(m.press_duration_ms, c.press_duration_ms);
  }
}

TEST(Commands, ClickPulseAtTheGlidesEndLeavesTheCursorToTheGlide) {
  Bench b;
  b.overlay.post_command("k", SnapTo{100, 100, 0.0});
  b.overlay.post_command("k", MoveTo{800, 400, 0.78, std::nullopt});
  b.tick();
  const auto before = b.cursor("k").position;
  // The click falls on the target of the running glide.
  b.overlay.post_command("k", ClickPulse{800, 400});
  // A tick of no length applies the queue without playing the glide, so the two positions can be
  // compared exactly.
  b.tick(0ms);
  EXPECT_EQ(b.cursor("k").position, before);
  // The pulse still starts, even though the cursor has not reached the click.
  EXPECT_TRUE(b.cursor("k").click_pulse_active);
}

TEST(Commands, AFlooredTimingReleasesAShortMovesWaiterAtTheNativeArrival) {
  // calm stretches every glide to at least 750 ms; the caller of a move
  // that is quicker natively is released when the native glide would land.
  const struct {
    const char* name;
    double to_x;
    bool before_landing;
  } cases[] = {{"short move", 160, true}, {"long move", 1900, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.overlay.post_command("k", ApplyMotion{boost::json::parse(R"({"timing":"calm"})")});
    b.overlay.post_command("k", SnapTo{100, 100, 0.0});
    b.tick();
    Waiter w(b.overlay, "k", c.to_x, 100);
    // Plans the glide but plays none of it, so the times read next belong to an untouched plan.
    b.tick(0ms);
    const auto planned = b.cursor("k");
    ASSERT_TRUE(planned.trajectory);
    EXPECT_EQ(planned.arrival_signal_time < planned.trajectory->arrival_time, c.before_landing);
    for (int i = 0; i < 400 && !w.poll(); ++i) b.tick();
    ASSERT_TRUE(w.poll());
    const auto released = b.cursor("k");
    EXPECT_GE(released.playback_time, planned.arrival_signal_time);
    // The trajectory may have been dropped once finished, so a missing one counts as landed too.
    const bool landed = !released.trajectory || released.playback_time >= released.trajectory->arrival_time;
    EXPECT_EQ(landed, !c.before_landing);
  }
}

TEST(Commands, KeyComboText) {
  using V = std::vector<std::string>;
  // Modifiers come out in a fixed order, whatever order they were given in. An underscore turns
  // into a space and the key gets a capital.
  EXPECT_EQ(key_combo_text(V{"shift", "ctrl", "page_down"}), "Ctrl+Shift+Page down");
  // The same modifier in two spellings is named once.
  EXPECT_EQ(key_combo_text(V{"Ctrl", "ctrl", "a"}), "Ctrl+A");
  // Two bytes make up one letter here, and it is capitalised as a letter and not byte by byte.
  EXPECT_EQ(key_combo_text(V{"alt", "\xC3\xA9"}), "Alt+\xC3\x89");
  // One key whose capital is two letters keeps both.
  EXPECT_EQ(key_combo_text(V{"ctrl", "\xC3\x9F"}), "Ctrl+SS");
  // Two modifiers and a blank give no text at all.
  EXPECT_EQ(key_combo_text(V{"shift", " ", "cmd"}), std::nullopt);
}

// The badge keeps what it showed of delivery and target 0.4 s after a Click
// expired; a target without a delivery shows no chip; an action with neither
// clears it.
TEST(Commands, ActionsExpireAndTheirBadgeLingers) {
  struct Case {
    std::optional<CursorDelivery> delivery;
    std::optional<CursorTargetKind> target;
    // As the cases show, the delivery chip is 0 for background, 1 for foreground and 2 for none;
    // the target chip is 0 for ax and 255 for none.
    std::uint8_t delivery_chip, target_chip;  // while it lingers
  };
  const Case cases[] = {{CursorDelivery::background, CursorTargetKind::ax, 0, 0},
                        {std::nullopt, CursorTargetKind::pixel, 2, 255},
                        {CursorDelivery::foreground, std::nullopt, 1, 255}};
  set_badge_mode(BadgeMode::verbose);
  const auto chips = [](const CursorRenderState& c) { return badge_inputs(c, {100, 100}, std::nullopt); };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.delivery_chip));
    Bench b;
    b.overlay.post_command("k", SnapTo{100, 100, std::nullopt});
    b.overlay.post_command("k", BeginAction{CursorAction::click, c.delivery, c.target});
    b.tick();
    // With the tick before, 85 ticks of 8 ms make 680 ms: the click has run out, but the badge is
    // still inside its 0.4 s.
    for (int i = 0; i < 84; ++i) b.tick();  // 0.68 s
    EXPECT_EQ(b.cursor("k").action, CursorAction::idle);
    auto in = chips(b.cursor("k"));
    EXPECT_EQ(in.delivery_chip, c.delivery_chip);
    // A pixel target without a delivery reads 255, the same as no target.
    EXPECT_EQ(in.target_chip, c.target_chip);
    if (c.delivery) EXPECT_GT(in.chip_opacity, 0.9);
    else EXPECT_EQ(in.chip_opacity, 0);
    // Another 416 ms goes past the 0.4 s, so the badge must now be cleared and both chips back at
    // their empty values.
    for (int i = 0; i < 52; ++i) b.tick();
    EXPECT_TRUE(b.cursor("k").badge_cleared);
    in = chips(b.cursor("k"));
    EXPECT_EQ(in.chip_opacity, 0);
    EXPECT_EQ(in.delivery_chip, 2);
    EXPECT_EQ(in.target_chip, 255);
  }
  Bench b;
  b.overlay.post_command("k", SnapTo{100, 100, std::nullopt});
  b.overlay.post_command("k", BeginAction{CursorAction::drag, CursorDelivery::foreground, CursorTargetKind::pixel});
  b.tick();
  EXPECT_FALSE(b.cursor("k").badge_cleared);
  // The same action begun again without delivery or target clears the badge at once, with no
  // linger.
  b.overlay.post_command("k", BeginAction{CursorAction::drag, std::nullopt, std::nullopt});
  b.tick();
  EXPECT_TRUE(b.cursor("k").badge_cleared);
  EXPECT_EQ(chips(b.cursor("k")).chip_opacity, 0);
  set_badge_mode(BadgeMode::minimal);
}

TEST(Commands, HeldActionsKeysAndTheHideClockWaitForTheirCause) {
  Bench b;
  b.overlay.post_command("k", SnapTo{100, 100, std::nullopt});
  b.overlay.post_command("k", BeginAction{CursorAction::drag, CursorDelivery::foreground, CursorTargetKind::pixel});
  for (int i = 0; i < 250; ++i) b.tick();  // 2 s: a drag is never timed out
  EXPECT_EQ(b.cursor("k").action, CursorAction::drag);
  b.overlay.post_command("k", EndAction{CursorAction::drag});
  // 51 ticks make 408 ms, just over the tail.
  for (int i = 0; i < 51; ++i) b.tick();  // its 0.4 s tail
  EXPECT_EQ(b.cursor("k").action, CursorAction::idle);

  // A fading key combination holds while the cursor glides.
  b.overlay.post_command("k", ShowKeyCombo{{"ctrl", "a"}});
  // Ending the idle action is what sets the shown combination fading; the loop below finds it
  // marked so.
  b.overlay.post_command("k", EndAction{CursorAction::idle});
  b.overlay.post_command("k", MoveTo{1500, 900, 0.78, std::nullopt});
  b.tick();
  int glide_ticks = 0;
  // The mark is set but the fade itself stays at 0 for as long as the cursor moves. The count
  // stops the loop should the glide never end.
  while (cursor_moving(b.cursor("k")) && glide_ticks < 1000) {
    EXPECT_TRUE(b.cursor("k").key_combo_fading);
    EXPECT_EQ(b.cursor("k").key_combo_fade, 0);
    b.tick();
    ++glide_ticks;
  }
  // More than 0.2 s of gliding, so the checks in the loop have really run.
  EXPECT_GT(glide_ticks, 25);
  ASSERT_TRUE(b.cursor("k").key_combo);
  // 126 ticks make 1008 ms, enough for the fade to finish and the combination to go.
  for (int i = 0; i < 126; ++i) b.tick();  // 1 s at rest
  EXPECT_FALSE(b.cursor("k").key_combo);

  // No hide time: never hidden, and nothing to animate at rest.
  b.overlay.post_command("still", ApplyMotion{boost::json::parse(R"({"idle_hide_ms":0})")});
  b.overlay.post_command("still", SnapTo{300, 300, std::nullopt});
  b.tick();
  // Ten ticks of a whole second each; the idle clock takes them in full, so any hide time in force
  // would have had time to act.
  for (int i = 0; i < 10; ++i) b.tick(1000ms);
  EXPECT_EQ(b.cursor("still").opacity, 1);
  EXPECT_FALSE(needs_frames(b.cursor("still")));
}

TEST(CueSink, CuesBecomeCommands) {
  // The last field says whether the action has ended, and so decides between EndAction and
  // BeginAction.
  const auto ended = command_for_cue({"s", contract::ActionCue{contract::CueDelivery::foreground,
                                                               contract::CueTarget::point,
                                                               contract::ActionCategory::drag, true}});
  ASSERT_TRUE(std::holds_alternative<EndAction>(ended.command));
  EXPECT_EQ(std::get<EndAction>(ended.command).action, CursorAction::drag);
  const auto begun = command_for_cue({"s", contract::ActionCue{contract::CueDelivery::unstated,
                                                               contract::CueTarget::element,
                                                               contract::ActionCategory::type, false}});
  const auto& begin = std::get<BeginAction>(begun.command);
  EXPECT_EQ(begin.action, CursorAction::text);
  // An unstated delivery becomes an empty optional and not one of the two real values.
  EXPECT_EQ(begin.delivery, std::nullopt);
  EXPECT_EQ(begin.target, CursorTargetKind::ax);
}

// ---- drawing ----

TEST(Compose, PaletteAndColours) {
  struct Case {
    std::string_view name;
    unsigned index;
  };
  // A number n at the end picks n - 1, a letter its place in the alphabet, both counted round nine
  // colours: 10 gives 9 % 9 = 0, b gives 1, and Z, the 26th letter, gives 25 % 9 = 7.
  for (const auto& c : {Case{"agent-1", 0}, Case{"agent-10", 0}, Case{"agent-2", 1}, Case{"x_b", 1}, Case{"x.+3", 2},
                        Case{"X-Z", 25 % 9}}) {
    EXPECT_EQ(palette_index(c.name), c.index) << c.name;
  }
  // The default cursor and an empty name share a fixed colour.
  EXPECT_EQ(cursor_colour("default"), (Rgb{94, 192, 232}));
  EXPECT_EQ(cursor_colour(""), (Rgb{94, 192, 232}));
  // No number, no letter, or 0: the FNV-1a hash of the whole name's code
  // points, which a byte-wise hash of "é" would miss.
  const auto fnv = [](std::u32string_view name) {
    std::uint32_t h = 2166136261u;
    // Xor first, then multiply, with the unsigned product wrapping at 32 bits.
    for (char32_t cp : name) h = (h ^ static_cast<std::uint32_t>(cp)) * 16777619u;
    return h % 9;
  };
  EXPECT_EQ(palette_index("agent-0"), fnv(U"agent-0"));
  // The number is 2 to the power 64, one more than a 64-bit integer holds, so it does not count as
  // a number and the name is hashed.
  EXPECT_EQ(palette_index("agent-18446744073709551616"), fnv(U"agent-18446744073709551616"));
  // é is a single code point but two bytes in UTF-8, so hashing bytes would run one round more.
  EXPECT_EQ(palette_index("caf\xC3\xA9"), fnv(U"caf\u00e9"));
  EXPECT_EQ(palette_index("a-+"), fnv(U"a-+"));
}

TEST(Compose, OpacityBelowTheThresholdDrawsNothing) {
  auto c = attach_session_cursor(OverlayConfig{});
  c.shown = true;
  // The limit counts as visible: 0.004 draws, 0.0039 does not.
  c.opacity = 0.0039;
  EXPECT_FALSE(cursor_region(c, {0, 0, 800, 600}));
  c.opacity = 0.004;
  EXPECT_TRUE(cursor_region(c, {0, 0, 800, 600}));
}

// The built-in theme dirties a box around the tip; any other theme may
// paint anywhere, so every frame of it is the whole surface.
TEST(Compose, OnlyTheBuiltInThemeDirtiesABoxAroundItsTip) {
  auto c = attach_session_cursor(OverlayConfig{});
  c.shown = true;
  // The surface starts at x = -200, so the cursor sits at 1200 on it, the number used in the
  // bounds below.
  c.position = {1000, 500};
  const ScreenRect screen{-200, 0, 2000, 1000};
  // No theme at all and the default theme are treated alike.
  for (const ThemeRef& builtin : {ThemeRef{}, default_cursor_theme()}) {
    c.theme = builtin;
    const auto box = cursor_region(c, screen);
    ASSERT_TRUE(box);
    EXPECT_LE(box->left, 1200 - 200);
    EXPECT_GE(box->right, 1200 + 200);
    EXPECT_LE(box->right - box->left, 404);
    EXPECT_LE(box->bottom - box->top, 404);
  }
  auto other = std::make_shared<CursorTheme>(*default_cursor_theme());
  // Only the id differs from the built-in theme, which shows that the choice rests on it.
  other->id = "studio.outline";
  c.theme = other;
  EXPECT_EQ(cursor_region(c, screen), (PixelRect{0, 0, 2000, 1000}));
}

// A straight glide to the right over `length` px, sampled at 120 Hz for 0.5 s.
motion::Trajectory straight_glide(double length) {
  motion::Trajectory tr;
  // 61 samples, 1/120 s apart, the last at exactly 0.5 s with x equal to the length. The speed is
  // constant: 400 px gives 800 px/s.
  for (int i = 0; i <= 60; ++i) tr.samples.push_back({i / 120.0, length * i / 60, 0, 0});
  tr.arrival_time = 0.5;
  return tr;
}

CursorRenderState still_cursor() {
  CursorRenderState c = attach_session_cursor(OverlayConfig{});
  c.shown = true;
  // Zero means just arrived, when the float has no weight yet, so a pose shows the part under test
  // alone.
  c.settle_time = 0;
  return c;
}

// Without the float: the glide's turn alone, against its closed forms.
TEST(Compose, TheArrowTurnsOnlyOnLongGlidesWithinItsLeanAndIsUprightOnArrival) {
  const auto turn = [](RotateMode mode, double length, double t, bool pressed = false) {
    // The options are set for the process on each call, so the calls do not depend on their order.
    set_cursor_options({.float_on = false, .rotate = mode});
    CursorRenderState c = still_cursor();
    c.trajectory = straight_glide(length);
    c.playback_time = t;
    c.pressed = pressed;
    return cursor_pose(c, {0, 0}).rotation;
  };
  // In radians, about 99.5 degrees.
  constexpr double kTipTurn = 1.7373074011867597;
  // Mid-glide both ramps are full: heading turns the tip onto the travel.
  EXPECT_EQ(turn(RotateMode::heading, 39, 0.25), 0);
  EXPECT_NEAR(turn(RotateMode::heading, 40, 0.25), kTipTurn, 1e-12);
  EXPECT_EQ(turn(RotateMode::heading, 400, 0.5), 0) << "upright from the arrival time on";
  EXPECT_EQ(turn(RotateMode::heading, 400, 0.7), 0);
  EXPECT_EQ(turn(RotateMode::off, 400, 0.25), 0);
  // The ramp in: a tenth of the way smoothstepped over 0.15 k s.
  const double k = 1 + kTipTurn / std::numbers::pi;
  const double s = 0.01 / (0.15 * k);
  // k is about 1.553, so the ramp lasts about 0.233 s and s is about 0.043 at 10 ms. Smoothstep
  // makes that 0.0054 of the full turn, roughly 0.0093 radians.
  EXPECT_NEAR(turn(RotateMode::heading, 400, 0.01), s * s * (3 - 2 * s) * kTipTurn, 1e-12);
  // Lean is held under 30 degrees, 15 while pressed.
  const double lean = turn(RotateMode::lean, 400, 0.25), pressed = turn(RotateMode::lean, 400, 0.25, true);
  // At 800 px/s the lean is close to its limit but must not pass it; the bounds allow one percent
  // below 30 degrees, then below 15.
  EXPECT_GT(lean, 0.99 * 0.5235987755982988);
  EXPECT_LE(lean, 0.5235987755982988);
  EXPECT_GT(pressed, 0.99 * 0.2617993877991494);
  EXPECT_LE(pressed, 0.2617993877991494);

  CursorRenderState c = still_cursor();
  c.trajectory = straight_glide(400);
  c.playback_time = 0.25;
  c.reduced_motion = ReducedMotion::on;
  // Back to the default options, so that reduced motion alone accounts for the missing turn.
  set_cursor_options({});
  EXPECT_EQ(cursor_pose(c, {0, 0}).rotation, 0);
  // The hotspot lands the body offset behind the position, on the surface.
  c.position = {100, 50};
  c.heading = std::numbers::pi / 2;
  const CursorPose pose = cursor_pose(c, {10, 20});
  // The heading points along y, so x loses only the surface origin: 100 - 10 = 90. On y both come
  // off: 50 - 20 leaves 30, and 14 means a body offset of 16.
  EXPECT_NEAR(pose.anchor.x, 90, 1e-12);
  EXPECT_NEAR(pose.anchor.y, 14, 1e-12);
}

TEST(Compose, TheFloatComesHalfASecondAfterArrivalOnTheBuiltInThemeOnly) {
  struct Case {
    const char* name;
    // The settled float begins at 0.5 s and is full at 1.3, so 0.9 is half way. A float carried
    // over from the move fades within the first 0.2 s, so at 0.1 half of it is left.
    double settle, carry, weight;
  } cases[] = {
      {"just arrived", 0, 0, 0},          {"half a second on", 0.5, 0, 0},
      {"half way in", 0.9, 0, 0.5},       {"fully floating", 1.3, 0, 1},
      {"a carried float", 0, 1, 1},       {"gone 0.2 s after arriving", 0.2, 1, 0},
      {"half of a carried float", 0.1, 1, 0.5},
  };
  const CursorRenderState c = still_cursor();
  for (const auto& k : cases) EXPECT_NEAR(float_weight(c, 0, k.settle, k.carry), k.weight, 1e-12) << k.name;

  // Moving: the float comes in on a long glide and leaves before arrival.
  CursorRenderState moving = still_cursor();
  // 30 px is the shortest glide that floats; 29 px does not.
  moving.trajectory = straight_glide(30);
  EXPECT_NEAR(float_weight(moving, 0.25, 0, 0), 1, 1e-12);
  // One microsecond before landing the weight has all but gone, so the arrow does not jump on
  // arrival.
  EXPECT_LT(float_weight(moving, 0.5 - 1e-6, 0, 0), 1e-9);
  moving.trajectory = straight_glide(29);
  EXPECT_EQ(float_weight(moving, 0.25, 0, 0), 0) << "a short hop does not float";
  // The short hop adds no float of its own, but a float already present when it starts is not cut
  // off.
  moving.float_at_move = 1;
  EXPECT_NEAR(float_weight(moving, 0, 0, 0), 1, 1e-12) << "a float held into the move";

  // The pose at full float: the tilt, sway and bob by phase.
  CursorRenderState floating = still_cursor();
  // Two seconds is past the 1.3 at which the float is full, so the pose shows tilt, sway and bob
  // at full weight.
  floating.settle_time = 2;
  floating.phase = 0;
  CursorPose pose = cursor_pose(floating, {0, 0});
  // 2.5 degrees in radians.
  EXPECT_NEAR(pose.rotation, 0.04363323129985824, 1e-12);
  EXPECT_NEAR(pose.sway, 0, 1e-12);
  EXPECT_NEAR(pose.bob, 1.96875 - 1.640625, 1e-12);
  floating.phase = -3;  // one quarter round, made non-negative
  pose = cursor_pose(floating, {0, 0});
  EXPECT_NEAR(pose.sway, 1.640625, 1e-12);
  // A quarter round on, the part of 1.96875 has dropped out of the bob and leaves -1.640625, while
  // the sway has gone from 0 to 1.640625.
  EXPECT_NEAR(pose.bob, -1.640625, 1e-12);

  CursorRenderState themed = floating;
  auto other = std::make_shared<CursorTheme>(*default_cursor_theme());
  other->id = "someone.else";
  themed.theme = other;
  CursorRenderState reduced = floating;
  reduced.reduced_motion = ReducedMotion::on;
  // Settle time and carry both ask for the full float, so the zero comes from the theme or from
  // reduced motion.
  for (const auto* still : {&themed, &reduced}) EXPECT_EQ(float_weight(*still, 0, 2, 1), 0);
  set_cursor_options({.float_on = false});
  EXPECT_EQ(float_weight(floating, 0, 2, 1), 0);
  set_cursor_options({});
}

TEST(Compose, AClickPulseRipplesAndSquishesOnItsSchedule) {
  CursorRenderState c = still_cursor();
  c.click_pulse_active = true;
  c.click_point = {30, 40};
  c.motion.effects.ripple = motion::EffectSwitch::on;
  c.motion.effects.squish = motion::EffectSwitch::on;
  // Changes the captured cursor's age, so later calls also see the switches and the style set in
  // between.
  const auto at = [&](double age) {
    c.click_pulse_age = age;
    return cursor_effects(c);
  };
  auto e = at(0);
  ASSERT_TRUE(e.ripple);
  EXPECT_EQ(e.ripple->x, 30);
  EXPECT_EQ(e.ripple->y, 40);
  // The ring starts at radius 8 and grows to 52 just before it ends.
  EXPECT_NEAR(e.ripple->radius, 8, 1e-12);
  EXPECT_NEAR(e.ripple->width, 5, 1e-12);
  EXPECT_NEAR(e.ripple->alpha, 0.75, 1e-12);
  EXPECT_EQ(e.squish, 0);
  // The squish rises evenly to 0.12 over the first 50 ms, so half of that at 25 ms, and holds
  // until 90 ms.
  EXPECT_NEAR(at(0.025).squish, 0.06, 1e-12);
  EXPECT_NEAR(at(0.05).squish, 0.12, 1e-12);
  EXPECT_NEAR(at(0.09).squish, 0.12, 1e-12);
  EXPECT_NEAR(at(0.09 + 0.22 / 3).squish, 0, 1e-12) << "gone about 73 ms after the hold";
  EXPECT_EQ(at(0.2).squish, 0);
  e = at(0.5199);
  ASSERT_TRUE(e.ripple);
  EXPECT_NEAR(e.ripple->radius, 52, 0.01);
  // The end is exclusive: at 0.5199 the ring is still drawn, at 0.52 it is gone.
  EXPECT_FALSE(at(0.52).ripple);

  // Unset switches follow the style's defaults; off is off.
  c.motion.effects = {};
  c.motion.style = motion::MotionStyle::magnetic;
  // 30 ms in, both effects would be visible if switched on, so one age serves the style checks and
  // the switch.
  e = at(0.03);
  EXPECT_TRUE(e.ripple);
  EXPECT_EQ(e.squish, 0);
  c.motion.style = motion::MotionStyle::spring_settle;
  e = at(0.03);
  EXPECT_FALSE(e.ripple);
  EXPECT_GT(e.squish, 0);
  c.motion.effects.squish = motion::EffectSwitch::off;
  EXPECT_EQ(at(0.03).squish, 0);

  // Reduced motion: no ripple, squish, trail, glow or magnet box.
  c.motion.effects = {.trail = motion::EffectSwitch::on, .glow = motion::EffectSwitch::on,
                      .ripple = motion::EffectSwitch::on, .squish = motion::EffectSwitch::on};
  // Half way through a long glide, so trail and glow would have something to draw if reduced
  // motion did not hold them back.
  c.trajectory = straight_glide(400);
  c.playback_time = 0.25;
  c.reduced_motion = ReducedMotion::on;
  e = at(0.03);
  EXPECT_FALSE(e.ripple);
  EXPECT_EQ(e.squish, 0);
  EXPECT_TRUE(e.frame.trail.empty());
  EXPECT_FALSE(e.frame.glow);
  EXPECT_FALSE(e.frame.magnet_box);
}

// Reviewed frames of one cursor in a 200 px square, within a small tolerance.
// QUV_UPDATE_CURSOR_FRAMES=1 writes them afresh for review.
TEST(Compose, FramesMatchTheReviewedPictures) {
  const auto resting = [](std::string id) {
    OverlayConfig start;
    start.cursor_id = std::move(id);
    auto c = attach_session_cursor(start);
    c.shown = true;
    c.settle_time = 0;  // no float sway
    c.heading = 0;
    // With the heading at 0 the drawn point lies one body length behind the position, which puts
    // it at the middle of the square.
    c.position = {100 + motion::kBodyOffset, 100};
    return c;
  };
  const auto gliding = [&](motion::MotionStyle style, double at) {
    auto c = resting("agent-3");
    c.motion.style = style;
    motion::PlanSettings settings = plan_settings(c.motion);
    // Fixes the timing, so the chosen moment of the glide does not shift with the default timing.
    settings.timing = motion::MotionTiming::native;
    c.trajectory = motion::plan_trajectory(settings, {.seed = "agent-3|1", .from = {20, 170}, .start_heading = 0,
                                                      .to = {150, 60}, .end_heading = 0.78});
    c.playback_time = at;
    const auto s = motion::sample_at(c.trajectory->samples, at);
    // The samples hold the path of the tip; the cursor's position lies one body length further
    // along the heading.
    c.position = {s.x + motion::kBodyOffset * std::cos(s.heading), s.y + motion::kBodyOffset * std::sin(s.heading)};
    c.heading = s.heading;
    return c;
  };
  struct Scene {
    const char* name;
    CursorRenderState cursor;
    BadgeMode badges = BadgeMode::minimal;
    bool halo = true;
  };
  auto ripple = resting("agent-2");
  ripple.motion.style = motion::MotionStyle::magnetic;
  ripple.click_pulse_active = true;
  ripple.click_pulse_age = 0.15;
  ripple.click_point = {100, 100};
  std::vector<Scene> scenes{{"arrow", resting("default"), BadgeMode::minimal, false},
                            {"halo", resting("default")},
                            {"ripple", ripple},
                            {"trail", gliding(motion::MotionStyle::comet_swoop, 0.3)}};
  // The magnetic plan has to contain a capture time, since it is read here unchecked. The scene is
  // drawn 0.1 s after it.
  const double captured = *gliding(motion::MotionStyle::magnetic, 0).trajectory->capture_time;
  scenes.push_back({"magnet", gliding(motion::MotionStyle::magnetic, captured + 0.1)});
  auto label = resting("agent-1");
  label.session_label = "agent-1";
  label.hovered = true;
  scenes.push_back({"label", label});
  auto chips = resting("agent-4");
  chips.session_label = "research";
  chips.label_age = 0;
  chips.badge_cleared = false;
  chips.badge_delivery = CursorDelivery::background;
  chips.badge_target = CursorTargetKind::ax;
  scenes.push_back({"chips", chips, BadgeMode::verbose});

  const auto dir = std::filesystem::path(::velmoran::test_support::source_dir()) / "tests/fixtures/cursor_overlay";
  // Only the presence of the variable counts, so setting it to 0 writes the pictures as well.
  const bool update = std::getenv("QUV_UPDATE_CURSOR_FRAMES") != nullptr;
  for (const auto& scene : scenes) {
    SCOPED_TRACE(scene.name);
    cairo_surface_t* got = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 200, 200);
    cairo_t* cr = cairo_create(got);
    set_badge_mode(scene.badges);
    set_cursor_options({.halo = scene.halo});
    draw_cursor(cr, scene.cursor, {0, 0}, std::pair<double, double>(200, 200));
    // Restored straight after drawing, because the ASSERT lines below can leave the test early.
    set_badge_mode(BadgeMode::minimal);
    set_cursor_options({});
    cairo_destroy(cr);
    // Cairo may hold back drawing; the pixel bytes may be read only after a flush.
    cairo_surface_flush(got);
    const auto file = (dir / (std::string(scene.name) + ".png")).string();
    if (update) {
      std::filesystem::create_directories(dir);
      cairo_surface_write_to_png(got, file.c_str());
    }
    // Read back even after writing, so an update run also checks that the file was written and
    // loads.
    cairo_surface_t* want = cairo_image_surface_create_from_png(file.c_str());
    ASSERT_EQ(cairo_surface_status(want), CAIRO_STATUS_SUCCESS) << file;
    ASSERT_EQ(cairo_image_surface_get_width(want), 200);
    const auto* a = cairo_image_surface_get_data(got);
    const auto* w = cairo_image_surface_get_data(want);
    const int stride = cairo_image_surface_get_stride(got);
    ASSERT_EQ(stride, cairo_image_surface_get_stride(want));
    int differing = 0, painted = 0;
    for (int i = 0; i < stride * 200; ++i) {
      // Counts bytes, four to a pixel, that are more than 6 steps apart. At 800 bytes a row the
      // picture has 160000, and at most 200 of them may differ.
      differing += std::abs(a[i] - w[i]) > 6;
      painted += a[i] != 0;
    }
    // Keeps an empty frame from matching an empty picture.
    EXPECT_GT(painted, 200);
    EXPECT_LE(differing, 200) << "of " << stride * 200 << " bytes";
    cairo_surface_destroy(got);
    cairo_surface_destroy(want);
  }
}

// ---- registry, start-up options, the enable tool ----

TEST(Registry, RecordsAndSummaries) {
  CursorRegistry r;
  // Setting a position creates the missing record, switched on and with the built-in theme.
  r.set_position("agent-1", 5, 6);
  const auto made = r.get("agent-1");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->settings, (CursorSettings{"agent-1", "quv.default", true, ReducedMotion::auto_}));
  r.set_position("default", 1, 1);
  // Neither the default cursor's record nor an empty key can be removed.
  r.remove("default");
  r.remove("");
  EXPECT_TRUE(r.get("default"));
  EXPECT_EQ(session_cursor_summary(r, nullptr, "agent-1").cursor_count, 1u);
  // The theme kind is 2 for a session without a record, 0 for the built-in theme and 1 for another
  // one.
  EXPECT_EQ(session_cursor_summary(r, nullptr, "nobody").theme_kind, 2);
  EXPECT_EQ(session_cursor_summary(CursorRegistry{}, nullptr, "x").cursor_count, 1u);
  // The blank and the tab around the id are ignored when it is compared with the built-in one.
  r.set_theme("agent-1", " quv.default\t", ReducedMotion::on);
  EXPECT_EQ(session_cursor_summary(r, nullptr, "agent-1").theme_kind, 0);
  r.set_theme("agent-1", "ocean", ReducedMotion::on);
  EXPECT_EQ(session_cursor_summary(r, nullptr, "agent-1").theme_kind, 1);
  r.remove("agent-1");
  EXPECT_FALSE(r.get("agent-1"));
}

// A session's cursor that was never drawn moves as the default cursor does.
TEST(Registry, SummaryMotionFallsBackToTheDefaultCursor) {
  Bench b;
  CursorRegistry r;
  r.set_position("agent-1", 5, 6);
  EXPECT_FALSE(session_cursor_summary(r, &b.overlay, "agent-1").motion_customised);
  MotionConfig slow;
  slow.glide_duration_ms = 900;
  ASSERT_TRUE(b.overlay.post_command("default", SetMotion{slow}));
  // No tick has run, so the summary has to apply the queued SetMotion before it reads the default
  // cursor.
  EXPECT_TRUE(session_cursor_summary(r, &b.overlay, "agent-1").motion_customised);
  // Gives the session a cursor of its own, made from the start-up motion. The default cursor's
  // slower glide no longer counts for it.
  ASSERT_TRUE(b.overlay.post_command("agent-1", SnapTo{300, 300, std::nullopt}));
  const auto drawn = session_cursor_summary(r, &b.overlay, "agent-1");
  EXPECT_FALSE(drawn.motion_customised);
  EXPECT_TRUE(drawn.has_record);
}

// A call's cursor is its own record, else the default cursor's, else off.
TEST(Registry, LookupFallsBackToTheDefaultCursorThenToOff) {
  EXPECT_FALSE(cursor_registry_lookup(nullptr, "agent-1"));
  CursorRegistry r;
  EXPECT_FALSE(cursor_registry_lookup(&r, "agent-1"));
  r.set_position("default", 1, 1);
  EXPECT_TRUE(cursor_registry_lookup(&r, "agent-1"));
  // The record exists but says off, which is as good as no for a cursor that leans on it.
  r.set_enabled("default", false);
  EXPECT_FALSE(cursor_registry_lookup(&r, "agent-1"));
  // A new record is switched on by itself and does not inherit the default's off.
  r.set_position("agent-1", 5, 6);
  EXPECT_TRUE(cursor_registry_lookup(&r, "agent-1"));
  // Keys are case-sensitive, so this one has no record and falls back to the default, which is
  // off.
  EXPECT_FALSE(cursor_registry_lookup(&r, "Agent-1"));
  r.set_enabled("agent-1", false);
  // The session's own off wins over a default that is on.
  r.set_enabled("default", true);
  EXPECT_FALSE(cursor_registry_lookup(&r, "agent-1"));
}

TEST(StartupOptions, CommandLineCursorOptions) {
  using V = std::vector<std::string>;
  // A value that is no number leaves the duration at 0, and the option after it is still read.
  const auto c1 = startup_cursor_config(V{"serve", "--glide-ms", "fast", "--no-overlay"});
  EXPECT_EQ(c1.motion.glide_duration_ms, 0);
  EXPECT_FALSE(c1.enabled);
  // A theme option with nothing behind it keeps the built-in theme.
  const auto c2 = startup_cursor_config(V{"--glide-ms", "250", "--dwell-ms", "5", "--cursor-theme"});
  EXPECT_EQ(c2.motion.glide_duration_ms, 250);
  EXPECT_EQ(c2.motion.dwell_after_click_ms, 5);
  EXPECT_EQ(c2.theme_id, "quv.default");
  {
    velmoran::log::Capture logged;
    EXPECT_EQ(startup_cursor_config(V{"--cursor-reduced-motion", "ON"}).reduced_motion, ReducedMotion::auto_);
    EXPECT_EQ(startup_cursor_config(V{"--cursor-reduced-motion", "auto"}).reduced_motion, ReducedMotion::auto_);
    // Only the capitalised ON is reported; auto gives the same setting without a message.
    EXPECT_EQ(logged.messages(), std::vector<std::string>{"--cursor-reduced-motion ON: expected auto|on|off; using auto"});
  }
  EXPECT_EQ(startup_cursor_config(V{"--cursor-reduced-motion", "on", "--idle-hide-ms", "0"}).reduced_motion,
            ReducedMotion::on);
  // The empty string is taken as the theme's value, so the option after it keeps its own number.
  EXPECT_EQ(startup_cursor_config(V{"--cursor-theme", "", "--idle-hide-ms", "0"}).motion.idle_hide_ms, 0);
  // Any decimal floating-point text is a number: a sign, an exponent, one
  // too large for a double.
  const auto c3 = startup_cursor_config(V{"--glide-ms", "+250", "--dwell-ms", "1e400", "--idle-hide-ms", "2.5e3"});
  EXPECT_EQ(c3.motion.glide_duration_ms, 250);
  // Too large for a double, so it becomes infinity instead of being refused.
  EXPECT_TRUE(std::isinf(c3.motion.dwell_after_click_ms));
  EXPECT_EQ(c3.motion.idle_hide_ms, 2500);
  // A leading blank makes the text no number.
  EXPECT_EQ(startup_cursor_config(V{"--glide-ms", " 5", "--no-overlay"}).motion.glide_duration_ms, 0);
}

// config.json's saved cursor settings become the process's values at start;
// without a home the defaults stay.
TEST(StartupOptions, SavedSettingsBecomeTheProcessValues) {
  struct Reset {
    // A destructor runs however the test ends, so process-wide settings do not leak into the tests
    // after it.
    ~Reset() {
      set_badge_mode(BadgeMode::minimal);
      set_cursor_options({});
      set_saved_motion_defaults({});
    }
  } reset;
  velmoran::test_support::TempDir home;
  std::filesystem::create_directories(home.path() / ".quv-driver");
  std::ofstream(home.path() / ".quv-driver" / "config.json")
      << R"({"cursor":{"badges":"verbose","halo":false,"rotate":"lean","motion":{"style":"magnetic"}}})";
  {
    velmoran::test_support::ScopedEnv env;
    env.set("HOME", home.path().string());
    // The command line supplies the theme, the file the rest; the two do not compete here.
    const auto config = apply_startup_cursor_options({"--cursor-theme", "ocean"});
    EXPECT_EQ(config.theme_id, "ocean");
    EXPECT_EQ(badge_mode(), BadgeMode::verbose);
    // float is not in the file and keeps its default of true, while rotate and halo take the saved
    // values.
    EXPECT_EQ(cursor_options(), (CursorOptions{.float_on = true, .rotate = RotateMode::lean, .halo = false}));
    EXPECT_EQ(saved_motion_defaults().style, motion::MotionStyle::magnetic);
  }
  // Cleared by hand between the two halves, so that the checks at the end cannot be met by what
  // the first half loaded.
  set_badge_mode(BadgeMode::minimal);
  set_cursor_options({});
  set_saved_motion_defaults({});
  velmoran::test_support::ScopedEnv env;
  // Both variables have to go, or a home could still be found through the other one.
  env.unset("HOME").unset("USERPROFILE");
  EXPECT_TRUE(apply_startup_cursor_options({"--no-overlay"}).enabled == false);
  EXPECT_EQ(badge_mode(), BadgeMode::minimal);
  EXPECT_EQ(cursor_options(), CursorOptions{});
  EXPECT_EQ(saved_motion_defaults(), MotionDefaults{});
}

TEST(EnableTool, RefusesThenRecordsAndPosts) {
  auto registry = std::make_shared<CursorRegistry>();
  std::vector<CommandMessage> posted;
  // Stands in for the overlay: it records each command and reports it as accepted.
  auto tool = make_set_agent_cursor_enabled_tool(registry, [&](std::string key, OverlayCommand cmd) {
    posted.push_back({std::move(key), std::move(cmd)});
    return true;
  });
  snapshots::testing::ToolCaller caller;
  const auto text = [](const engine::ToolResult& r) { return *r.first_text(); };
  // enabled is checked first, so a call that lacks both fields is told about that one.
  EXPECT_EQ(text(caller.call(*tool, "{}")), "Missing required boolean field `enabled`.");
  // The text "true" is not taken for a boolean.
  EXPECT_EQ(text(caller.call(*tool, R"({"enabled":"true","session":"s"})")), "Missing required boolean field `enabled`.");
  EXPECT_EQ(text(caller.call(*tool, R"({"enabled":true})")), "`session` is required for agent cursor controls.");
  // A refused call must not reach the overlay.
  EXPECT_TRUE(posted.empty());
  const auto off = caller.call(*tool, R"({"enabled":false,"session":"fresh"})");
  EXPECT_FALSE(off.error());
  EXPECT_EQ(text(off), "Agent cursor for session 'fresh' disabled.");
  EXPECT_EQ(*off.structured, boost::json::parse(R"({"session":"fresh","enabled":false})"));
  // The session had no record before; switching its cursor off creates one.
  EXPECT_EQ(registry->get("fresh")->settings, (CursorSettings{"fresh", "quv.default", false, ReducedMotion::auto_}));
  // An ASSERT, because the next line reads the first element.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_FALSE(std::get<SetEnabled>(posted[0].command).enabled);
}

}  // namespace
}  // namespace quv::cursor::overlay
