/*
 * Drives the collector, the formatters, the bench, the chart painter and the overlay panel with
 * made-up frames. Journal writes whole frames on a clock of its own and hands that clock to the
 * tick, so phase times, frame rate and the summary interval come out exact. Spans run on the real
 * clock, so only their counts, their tree and a lower bound on their time are checked. Tests that
 * read frames tick once beforehand, because collection starts at the journal's end. Span keys
 * outlive a test, hence the name prefixes.
 */
#include "desktop/perf/perf.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "base/log.hpp"
#include "desktop/perf/bench.hpp"
#include "desktop/perf/overlay.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/div.hpp"
#include "ui/image.hpp"
#include "ui/testing/test_app_context.hpp"

namespace velmoran::desktop::perf {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using K = ui::FrameEvent::Kind;

struct Frame {
  microseconds input{0}, render{1000}, layout{500}, draw{2000}, present{300};
  Duration refresh = kDefaultBudget;
};

// A journal the test writes frames into, as a window would.
struct Journal {
  std::shared_ptr<ui::FrameJournal> ring = std::make_shared<ui::FrameJournal>(100000);
  Instant now = Instant(std::chrono::hours(1));

  // One frame, starting now; the clock moves past it.
  void frame(Frame f = {}) {
    // A frame without input gets no input events at all, not an empty pair: a pair would give the
    // frame a latency.
    if (f.input.count() > 0) {
      ring->record(K::InputBegin, now);
      now += f.input;
      ring->record(K::InputEnd, now);
    }
    // Render and layout are stamped ahead of the clock, inside the draw interval that starts here.
    // The clock itself moves by draw alone, so a test can make the two longer than the draw.
    const Instant draw = now;
    ring->record(K::DrawBegin, now);
    ring->record(K::RenderBegin, now);
    ring->record(K::RenderEnd, now + f.render);
    ring->record(K::LayoutBegin, now + f.render);
    ring->record(K::LayoutEnd, now + f.render + f.layout);
    ring->record(K::DrawEnd, draw + f.draw);
    now = draw + f.draw;
    ring->record(K::PresentBegin, now);
    now += f.present;
    ring->record(K::PresentEnd, now);
    // The final stamp, which dates the sample and ends its latency; it also carries the refresh
    // interval the budget comes from.
    ring->record(K::FrameEnd, now, f.refresh);
    // A gap between frames, which belongs to no phase. With the defaults, frames therefore follow
    // each other every 2.0 + 0.3 + 1.0 = 3.3 ms.
    now += milliseconds(1);
  }
  bool tick(PerfState& s, bool visible = true) { return record_frame_phase(s, visible, ring, now); }
};

// Spans persist per thread; each test names its own.
void span(std::string_view name, Duration at_least = {}) {
  const PerfSpan s = begin_perf_span(name);
  // Read after the span has started, on the clock the span uses, so the recorded time is at least
  // at_least. With zero the loop ends at once.
  const Instant until = Clock::now() + at_least;
  while (Clock::now() < until) {
  }
}

TEST(PerfTiming, CollectsOnlyWhileShownAndKeepsTheNewest120Frames) {
  Journal j;
  PerfState s;
  j.frame();
  // Neither the overlay nor a bench asks for collection, so the tick leaves without a collector
  // and the frame stays unread.
  EXPECT_FALSE(j.tick(s, false));
  EXPECT_FALSE(s.collector);
  EXPECT_FALSE(perf_collecting());
  // The first tick starts at the journal's end: the frame before it is not read.
  EXPECT_FALSE(j.tick(s));
  EXPECT_TRUE(perf_collecting());
  EXPECT_TRUE(s.collector->frames.empty());
  for (int i = 0; i < 200; ++i) j.frame();
  {
    // A new summary writes one line at debug level, so the capture must hold exactly one message
    // for the 200 frames read in this tick.
    log::Capture capture;
    EXPECT_TRUE(j.tick(s));  // the first summary is due at once
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_TRUE(capture.messages()[0].starts_with(
        "drawn=200 fps=120 frame=2.3/2.3 latency=0.0/0.0 input=0.0/0.0 tasks=0.0/0.0 render=1.0/1.0 layout=0.5/0.5 "
        "paint=0.5/0.5 present=0.3/0.3 |"))
        << capture.messages()[0];
  }
  // drawn counts each frame read, while the history drops the oldest 80. The 120 kept reach back 1
  // + 119 × 3.3, about 394 ms, so all of them fall within the frame rate's one second.
  EXPECT_EQ(s.collector->frames.size(), kFrameHistory);
  EXPECT_EQ(s.collector->drawn, 200u);
  // 200 frames 3.3 ms apart: those stamped within the last second count.
  EXPECT_EQ(s.collector->summary.fps, 120u);
  EXPECT_EQ(s.collector->summary.budget, kDefaultBudget);
  EXPECT_EQ(s.collector->summary.frame.avg, microseconds(2300));
  EXPECT_EQ(s.collector->summary.latency, AvgWorst{});
  // Only 3.3 ms pass on the journal's clock, far less than the 500 ms between summaries, so the
  // frame is collected without a new summary.
  j.frame();
  EXPECT_FALSE(j.tick(s));  // within half a second of the last summary
  // Hiding the overlay with no bench running drops the collector with its history and clears the
  // flag the views ask.
  EXPECT_FALSE(j.tick(s, false));
  EXPECT_FALSE(s.collector);
  EXPECT_FALSE(perf_collecting());
}

TEST(PerfTiming, PhasesFromTheJournal) {
  Journal j;
  PerfState s;
  // Creates the collector and puts its cursor at the journal's end; without this tick the frame
  // below would be skipped as old.
  j.tick(s);
  // Render and layout beyond the draw interval: paint stays at zero.
  j.frame({.input = microseconds(200), .render = microseconds(3000), .layout = microseconds(2000),
           .draw = microseconds(4000), .present = microseconds(100), .refresh = milliseconds(4)});
  j.tick(s);
  ASSERT_EQ(s.collector->frames.size(), 1u);
  const FrameSample& f = s.collector->frames.back();
  // Render and layout take 5 ms of a 4 ms draw. Paint is cut to zero rather than -1 ms, and the
  // other phases keep their full times.
  EXPECT_EQ(f.phases, (Phases{microseconds(200), {}, microseconds(3000), microseconds(2000), {}, microseconds(100)}));
  EXPECT_EQ(f.budget, kMinBudget);  // never under 8.3 ms
  // From the start of the input to the final stamp: 200 + 4000 + 100 µs. The draw counts as its
  // interval here, not as the longer sum of its phases.
  EXPECT_EQ(f.latency, microseconds(4300));
  // A refresh interval of zero stands for an unknown one. This tick comes too soon for a summary,
  // yet the sample is still added.
  j.frame({.refresh = Duration{}});
  j.tick(s);
  EXPECT_EQ(s.collector->frames.back().budget, kDefaultBudget);
  EXPECT_FALSE(s.collector->frames.back().latency);
}

TEST(PerfTiming, SpansAreHarvestedIntoTheNewestFrameAsATree) {
  Journal j;
  PerfState s;
  j.tick(s);
  {
    // Held open while the inner spans run, which is what makes it their parent.
    const PerfSpan pane = begin_perf_span("t1 pane");
    for (int i = 0; i < 3; ++i) span("t1 markdown", microseconds(50));
  }
  {
    const PerfSpan side = begin_perf_span("t1 side");
    // The same name under another parent: it must get a key of its own and not add to the count
    // under the pane.
    span("t1 markdown");
  }
  // Both frames are read by a single tick, so the spans can go to the newest only and the first
  // keeps an empty vector.
  j.frame();
  j.frame();
  ASSERT_TRUE(j.tick(s));
  const auto& frames = s.collector->frames;
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames.front().spans.empty());
  std::vector<std::pair<std::string, std::size_t>> rows;
  for (const auto& r : s.collector->summary.rows) {
    // Other tests on this thread may have left spans in the registry, so only this test's prefix
    // is compared.
    if (r.name.starts_with("t1 ")) rows.emplace_back(r.name, r.depth);
  }
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::size_t>>{
                      {"t1 pane", 0}, {"t1 markdown", 1}, {"t1 side", 0}, {"t1 markdown", 1}}));
  // Finds the first row of that name, the one under the pane. Its three runs of at least 50 µs all
  // fell in one frame, so the worst frame has at least 150 µs.
  const auto markdown = std::ranges::find(s.collector->summary.rows, "t1 markdown", &SpanRow::name);
  EXPECT_EQ(markdown->calls, 2u);  // 3 calls over 2 frames
  EXPECT_GE(markdown->worst, microseconds(150));
  EXPECT_NE(format_perf_line(s.collector->summary, 2).find(" >t1_markdown x2="), std::string::npos)
      << format_perf_line(s.collector->summary, 2);
}

TEST(PerfTiming, AMovedSpanRecordsOnce) {
  Journal j;
  PerfState s;
  j.tick(s);
  {
    PerfSpan a = begin_perf_span("t2 moved");
    // The start moves to b, and a keeps none. When the scope ends, inner, b and a end in that
    // order, and a must neither record a second time nor pop the stack again.
    PerfSpan b = std::move(a);
    EXPECT_FALSE(a.timing());  // NOLINT: the moved-from guard is what is checked
    EXPECT_TRUE(b.timing());
    const PerfSpan inner = begin_perf_span("t2 inner");
  }
  // Opened before the tick so that its key exists below. It is still running when the totals are
  // taken, so only its parent is checked.
  const PerfSpan after = begin_perf_span("t2 after");
  j.frame();
  j.tick(s);
  const auto& keys = span_keys();
  const auto key = [&](std::string_view name) {
    return std::size_t(std::ranges::find(keys, name, &SpanKey::name) - keys.begin());
  };
  const auto& totals = s.collector->frames.back().spans;
  EXPECT_EQ(totals[key("t2 moved")].count, 1u);
  EXPECT_EQ(totals[key("t2 inner")].count, 1u);
  // The stack was balanced: the next span is a root again.
  EXPECT_FALSE(keys[key("t2 after")].parent);
  EXPECT_FALSE(PerfSpan().timing());
}

TEST(PerfFormat, MillisecondsAndCounts) {
  // 99.94 ms is under the 99.95 limit and keeps its decimal; 99.95 would round to 100.0 and so
  // loses it.
  EXPECT_EQ(format_ms_pair(microseconds(99940), microseconds(99950)), "99.9/100");
  EXPECT_EQ(format_ms_pair(microseconds(4230), microseconds(16700)), "4.2/16.7");
  EXPECT_EQ(format_ms(milliseconds(250)), "250");
  // The edges between forms: 1000 has no ".0", 9960 rounds to 10k and not 10.0k, and 999,999 stays
  // in thousands instead of turning into 1M.
  for (const auto& [n, text] : std::vector<std::pair<std::uint64_t, std::string>>{{0, "0"},
                                                                                 {999, "999"},
                                                                                 {1000, "1k"},
                                                                                 {1260, "1.3k"},
                                                                                 {9960, "10k"},
                                                                                 {999'999, "1000k"},
                                                                                 {12'345'678, "12M"},
                                                                                 {3'000'000'000, "3B"}}) {
    EXPECT_EQ(format_count(n), text) << n;
  }
  struct Scale {
    Duration worst, budget;
    std::int64_t ms;
  };
  // Twice the budget is 33.4 ms, which goes up to 50 and beats the 9 ms frame; 120 ms beats the
  // budget and goes up to 200. Nothing at all gives the least scale of 1, and 20, already a step,
  // stays.
  for (const auto& c : std::vector<Scale>{{microseconds(9000), microseconds(16700), 50},
                                          {milliseconds(120), microseconds(16700), 200},
                                          {Duration{}, Duration{}, 1},
                                          {milliseconds(20), Duration{}, 20}}) {
    EXPECT_EQ(chart_scale(c.worst, c.budget), milliseconds(c.ms));
  }
}

TEST(PerfBench, ModesStepsAndReport) {
  {
    log::Capture capture;
    // Names must match exactly: capitals and a leading space are refused, each with a message that
    // quotes the value as given. An absent value is refused in silence.
    for (std::string_view bad : {"Scroll", " scroll"}) EXPECT_FALSE(run_bench(bad).bench);
    EXPECT_FALSE(run_bench(std::nullopt).bench);
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                      "VELMORAN_BENCH=Scroll: the benches are `scroll`, `redraw` and `select`",
                                      "VELMORAN_BENCH= scroll: the benches are `scroll`, `redraw` and `select`"}));
  }
  PerfState s = run_bench("select");
  ASSERT_TRUE(s.bench);
  Instant now = Instant(std::chrono::hours(2));
  // Without a target the bench waits, and with one it still waits for the warm-up to pass.
  EXPECT_TRUE(std::holds_alternative<bench_action::Wait>(bench_step(s, false, now, 1)));
  EXPECT_TRUE(std::holds_alternative<bench_action::Wait>(bench_step(s, true, now, 1)));
  now += kBenchWarmUp;
  std::vector<float> fractions;
  BenchAction a;
  // The clock stands still in this loop: once the warm-up is over, each call is a step, whatever
  // the time.
  while (!std::holds_alternative<bench_action::Done>(a = bench_step(s, true, now, 1))) {
    fractions.push_back(std::get<bench_action::Select>(a).fraction);
  }
  ASSERT_EQ(fractions.size(), kBenchSteps);
  // The selection grows by 1/150 a step up to the whole at step 150, then shrinks at the same pace
  // to nothing at step 300. Once done, the bench is gone from the state.
  EXPECT_FLOAT_EQ(fractions[0], 1.f / 150);
  EXPECT_FLOAT_EQ(fractions[149], 1);
  EXPECT_FLOAT_EQ(fractions[150], 149.f / 150);
  EXPECT_FLOAT_EQ(fractions[299], 0);
  EXPECT_FALSE(s.bench);

  PerfState scroll = run_bench("scroll");
  // start is the instant from which steps may run, so setting it to now skips the wait for a
  // target and the warm-up.
  scroll.bench->start = now;
  const auto first = std::get<bench_action::Scroll>(bench_step(scroll, true, now, 1.5f));
  EXPECT_FLOAT_EQ(first.delta, -90);
  EXPECT_FALSE(first.redraw);

  // A report without frames must give zeros, not divide by their number.
  BenchState empty{.mode = BenchMode::Redraw};
  EXPECT_EQ(format_bench_report(empty, {}),
            "bench redraw: 0 frames, 0 over budget. frame 0.0 avg, 0.0 p50, 0.0 p95, 0.0 p99, 0.0 max. avg: input 0.0 "
            "tasks 0.0 render 0.0 layout 0.0 paint 0.0 present 0.0 |");
  BenchState ran{.mode = BenchMode::Scroll};
  // Only the first phase is set, so these are the frame totals too. Sorted they are 2, 4, 6, 8:
  // the mean is 5, and the percentiles match index 3 × p rounded down, 1 for p50 and 2 for p95 and
  // p99.
  for (int ms : {4, 2, 8, 6}) ran.frames.push_back(Phases{milliseconds(ms)});
  ran.over_budget = 1;
  // Indexed like keys, and divided by the 4 frames: the pane has 4 calls and 8 ms, so x1.0 and
  // 2.0; markdown has 10 calls and 2 ms, so x2.5 and 0.5. The sidebar never ran and gets no entry.
  ran.spans = {{milliseconds(8), 4}, {milliseconds(2), 10}, {}};
  const std::vector<SpanKey> keys = {{std::nullopt, "pane"}, {0, "markdown"}, {std::nullopt, "sidebar"}};
  EXPECT_EQ(format_bench_report(ran, keys),
            "bench scroll: 4 frames, 1 over budget. frame 5.0 avg, 4.0 p50, 6.0 p95, 6.0 p99, 8.0 max. avg: input 5.0 "
            "tasks 0.0 render 0.0 layout 0.0 paint 0.0 present 0.0 | pane x1.0 2.0 >markdown x2.5 0.5");
}

TEST(PerfBench, RecordsFramesOnlyAfterTheFirstStep) {
  Journal j;
  PerfState s = run_bench("redraw");
  // The overlay is hidden, but a bench alone is enough to start collection.
  j.tick(s, false);
  ASSERT_TRUE(s.collector);
  j.frame();
  j.tick(s, false);
  EXPECT_TRUE(s.bench->frames.empty());
  // Set by hand in place of a bench step. The frame before it went to the collector's history
  // only; the one after it also goes to the bench.
  s.bench->step = 1;
  // 30 ms of draw and 0.3 of present make 30.3 ms, over the default budget of 16.7.
  j.frame({.draw = milliseconds(30)});
  j.tick(s, false);
  EXPECT_EQ(s.bench->frames.size(), 1u);
  EXPECT_EQ(s.bench->over_budget, 1u);
}


// Bars 2 px wide on a 240 px chart, the newest at the right edge; of 200
// frames the oldest 80 lie left of the chart and are clipped away. Phases
// stack from the bottom and stop at the top; the budget line is drawn
// after the clip, across the whole width, seen through.
TEST(PerfChart, FrameBarsStackFromTheRightEdgeAndTheLineCrossesTheChart) {
  for (std::size_t n : {std::size_t{60}, std::size_t{200}}) {
    SCOPED_TRACE(n);
    FrameBars bars;
    bars.frames.assign(n, {0.1f, 0.2f, 0.3f, 0.2f, 0.5f, 0.1f});  // 1.4 of the height: the last two are cut
    // Red values from 40 to 240 in steps of 40, so that a pixel's red tells which phase painted
    // it.
    for (std::size_t p = 0; p < kPhaseCount; ++p) bars.colours[p] = ui::Rgba{static_cast<std::uint8_t>(40 * (p + 1)), 0, 0, 255};
    bars.line = 0.25f;
    bars.line_colour = ui::Rgba{0, 0, 255, 255};
    // The chart at (20, 10) in a larger picture: nothing may land outside it.
    QImage image(280, 80, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      QPainter painter(&image);
      paint_frame_bars(painter, {{20, 10}, {240, 60}}, bars);
    }
    const auto red = [&](int x, int y) { return qRed(image.pixel(x, y)); };
    const int shown = int(std::min<std::size_t>(n, 120));
    // The left edge of the oldest bar in view: 260 - 120 = 140 for 60 frames, and 20, the chart's
    // own left edge, for 200.
    const int first = 260 - 2 * shown;
    // Bottom up at the first bar: 6, 12, 18 and 12 px, then the fifth phase cut at the top.
    for (const auto& [y, phase] : std::vector<std::pair<int, int>>{
             {69, 0}, {64, 0}, {63, 1}, {52, 1}, {51, 2}, {34, 2}, {33, 3}, {22, 3}, {21, 4}, {10, 4}}) {
      // The rows are the lowest and highest pixel of each band, so a band one pixel off fails. The
      // fifth phase wants 30 px but finds 12 left, and the sixth gets none.
      EXPECT_EQ(red(first, y), 40 * (phase + 1)) << y;
    }
    EXPECT_EQ(qAlpha(image.pixel(first + 1, 9)), 0) << "nothing above the chart";
    EXPECT_EQ(red(259, 69), 40) << "the newest bar touches the right edge";
    EXPECT_EQ(qAlpha(image.pixel(260, 69)), 0);
    if (first > 20) {
      EXPECT_EQ(qAlpha(image.pixel(first - 1, 69)), 0) << "no bars left of the oldest";
    }
    EXPECT_EQ(qAlpha(image.pixel(19, 69)), 0) << "bars beyond the left edge are clipped";
    // The line 15 px above the bottom, from the left edge to the right.
    for (int x : {20, first, 259}) {
      // Premultiplied: the line's blue at its alpha, over nothing or over a bar that shows through.
      const QRgb drawn = image.pixel(x, 55);
      // The line colour is opaque, yet it is drawn at alpha 0x70. Blue comes out the same over a
      // bar, as the bars have no blue of their own.
      EXPECT_NEAR(qBlue(drawn), 0x70, 1) << x;
      // Bare chart left of the bars exists only with 60 frames, at x = 20. Elsewhere row 55 lies
      // in the second phase's band, whose red must show through.
      if (x < first) EXPECT_EQ(qAlpha(drawn), 0x70) << x;
      else EXPECT_GT(qRed(drawn), 0) << x;
    }
    EXPECT_EQ(qAlpha(image.pixel(19, 55)), 0);
  }
}

// The panel is one picture: drawn once per summary whatever the frames in
// between, with its access nodes and size as its rows give.
TEST(PerfOverlay, OnePictureMadeAgainOnlyForANewSummary) {
  struct View {
    std::shared_ptr<PerfState> state;
    ui::AnyElement render(ui::Window&, ui::Context<View>&) {
      return ui::AnyElement(ui::div().size_full().child(render_perf_overlay(*state, true, "DejaVu Sans Mono")));
    }
  };
  auto state = std::make_shared<PerfState>();
  // Filled by hand and never ticked, so the summary changes only where this test changes it. The
  // view shares the state and sees each change at its next render.
  PerfCollector& c = state->collector.emplace();
  c.summary.budget = milliseconds(16);
  c.summary.fps = 58;
  for (int i = 0; i < 30; ++i) c.frames.push_back({.phases = {milliseconds(1), milliseconds(2)}});
  ui::testing::TestAppContext cx;
  auto opened = cx.open_window<View>([&](ui::Window&, ui::Context<View>&) { return View{state}; });
  const auto images = [&] {
    std::vector<ui::PaintImage> out;
    for (const auto& command : opened.window.window().scene().commands) {
      if (const auto* image = std::get_if<ui::PaintImage>(&command)) out.push_back(*image);
    }
    return out;
  };
  const auto panel = opened.window.element_bounds("perf-overlay");
  ASSERT_TRUE(panel);
  const auto first = images();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].bounds, *panel);
  EXPECT_EQ(first[0].image->size(), panel->size) << "one device pixel a logical one at scale 1";
  const QImage& pixels = first[0].image->frame(0);
  const widgets::Theme t = widgets::current_theme();
  // Four pixels above the bottom edge lies in the padding, where no text or chart can cover the
  // background.
  EXPECT_EQ(QColor(pixels.pixel(int(panel->size.width / 2), int(panel->size.height) - 4)),
            QColor(t.popup.r, t.popup.g, t.popup.b)) << "the panel's own background";
  // The fps label is a node of the panel's group, over the header row's label cell.
  const ui::AccessTree& tree = opened.window.window().access_tree();
  const auto group = tree.find_by_role(ui::AccessRole::Group, "Performance");
  const auto fps = tree.find_by_role(ui::AccessRole::Label, "58 fps");
  ASSERT_TRUE(group && fps) << tree.dump();
  EXPECT_EQ(tree.node(*fps).parent, *group);
  EXPECT_TRUE(tree.node(*fps).key.ends_with("perf-overlay.perf-fps")) << tree.node(*fps).key;
  EXPECT_EQ(tree.node(*group).bounds, *panel);
  const ui::Bounds label = tree.node(*fps).bounds;
  EXPECT_EQ(label.left(), panel->left() + 13) << "inside the border and the padding";
  EXPECT_EQ(label.top(), panel->top() + 13 + 56 + 4) << "below the chart and the header's margin";
  EXPECT_EQ(label.size.height, 17);
  EXPECT_EQ(label.size.width, 270 - 2 * 48) << "the chart's and the axis's width less the two cells";

  // Frames come and go; the summary does not: the same picture.
  c.frames.push_back({.phases = {milliseconds(9)}});
  // Makes the view render again, so an unchanged image id shows that the picture was reused and
  // not that the view was skipped.
  opened.window.window().refresh_all_views();
  opened.window.draw();
  ASSERT_EQ(images().size(), 1u);
  EXPECT_EQ(images()[0].image->id(), first[0].image->id());

  // A new summary with span rows: a new, taller picture.
  c.summary.rows = {{"pane", 0, milliseconds(3), milliseconds(5), 1}, {"thread item", 1, microseconds(40), microseconds(90), 12}};
  // Moves on together with the rows, as it does when the tick makes a summary.
  c.last_summary += kSummaryInterval;
  opened.window.window().refresh_all_views();
  opened.window.draw();
  const auto second = images();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].image->id(), first[0].image->id());
  const auto taller = opened.window.element_bounds("perf-overlay");
  ASSERT_TRUE(taller);
  EXPECT_EQ(taller->size.width, panel->size.width);
  // Two span rows of 17 px each, and something more besides, hence greater and not equal; the
  // width doesn't depend on the rows.
  EXPECT_GT(taller->size.height, panel->size.height + 2 * 17);
}

}  // namespace
}  // namespace velmoran::desktop::perf
