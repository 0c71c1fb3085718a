// The Usage view's series and chart: building the leaderboard's series for
// 200 players × 720 hourly slots and "your usage" for 10 hosts × 61 buckets ×
// 40 models, against a plain loop summing the same rows; and painting the
// 200 × 720 chart offscreen against QPainter stroking the same polylines.

#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <cstdio>

#include "bench_support.hpp"
#include "desktop/usage/usage_chart.hpp"
#include "desktop/usage/usage_series.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/canvas.hpp"
#include "ui/scene_painter.hpp"
#include "ui/testing/test_app_context.hpp"

namespace {

using namespace velmoran;
using namespace velmoran::desktop;
using usage::UsageSeries;

// Builds fixed, computed usage data and times three pairs over it: the leaderboard series and the
// per-model series, each against a bare summing loop, and the chart against plain QPainter
// strokes. The data sits in function-local statics, so both sides of a pair read the very same
// rows. The flat loops turn a start time straight into an array index, which works because the
// generated starts are exact multiples of the slot or bucket length. The chart pair also shares
// one finished series, so building it is no part of the painting loops. Times are in milliseconds
// throughout.
constexpr std::int64_t kHour = 3'600'000;
constexpr std::size_t kPlayers = 200, kSlots = 720;
constexpr std::size_t kHosts = 10, kBuckets = 61, kModels = 40;
constexpr ui::Size kWindow{1100, 720};

const services::Board& board() {
  static const services::Board b = [] {
    // The board spans 720 hours, or 2,592,000,000 ms, which needs the 64-bit cast since it is past
    // the range of a 32-bit int.
    services::Board out{0, static_cast<std::int64_t>(kSlots) * kHour, kHour, {}};
    for (std::size_t p = 0; p < kPlayers; ++p) {
      services::Player player{"p" + std::to_string(p), "player " + std::to_string(p), "", 0, {}};
      for (std::size_t s = 0; s < kSlots; ++s) {
        // A daily rhythm, larger for the first players: curves as real boards draw them.
        const double day = std::sin(static_cast<double>(s) * 6.283185307179586 / 24 + static_cast<double>(p));
        // Evaluated in double from left to right, so the division by kPlayers does not truncate,
        // and 1 + day is not negative, so the cast to unsigned holds. Player 0 at slot 6 has a
        // sine of 1 and gets 2000; the last player's factor is 1/200, so its peak is 10 at most.
        // The player index also shifts the wave by that many radians, so the curves cross instead
        // of lying on each other.
        const auto v = static_cast<std::uint64_t>((1 + day) * 1000.0 * (kPlayers - p) / kPlayers);
        player.slots.push_back({static_cast<std::int64_t>(s) * kHour, v, v / 2, v / 3, v / 4, v * 0.001, 1});
      }
      out.players.push_back(std::move(player));
    }
    return out;
  }();
  return b;
}

const std::map<std::string, std::vector<protocol::UsageBucket>>& hosts() {
  static const auto h = [] {
    std::map<std::string, std::vector<protocol::UsageBucket>> out;
    for (std::size_t host = 0; host < kHosts; ++host) {
      auto& rows = out["host" + std::to_string(host)];
      for (std::size_t b = 0; b < kBuckets; ++b) {
        for (std::size_t m = 0; m < kModels; ++m) {
          // Stays within 0 to 100 and repeats from run to run: host 2, bucket 10, model 20 gives 2
          // + 30 + 100 = 132, and 132 % 101 = 31.
          const auto v = static_cast<std::uint64_t>((host + b * 3 + m * 5) % 101);
          // Buckets are three hours long, 10,800,000 ms. The provider follows from the model
          // number, so a model name belongs to one provider and the name alone is enough as a key.
          rows.push_back({static_cast<std::int64_t>(b) * 10'800'000, "provider" + std::to_string(m % 4),
                          "model" + std::to_string(m), v, v / 2, v / 3, v / 4, v * 0.001, 1});
        }
      }
    }
    return out;
  }();
  return h;
}

void build_leaderboard_series(benchmark::State& bench) {
  const usage::SeriesOptions options;
  for (auto _ : bench) {
    auto s = usage::leaderboard_series(&board(), 0, {}, std::nullopt, options);
    benchmark::DoNotOptimize(s);
  }
}

// The same slots summed into one flat array of points, nothing else.
void plain_sum_leaderboard(benchmark::State& bench) {
  for (auto _ : bench) {
    // Allocated inside the loop, so the baseline also pays for making and zeroing its 144,000
    // points, and the sums start from zero in each iteration.
    std::vector<usage::UsagePoint> points(kPlayers * kSlots);
    std::size_t p = 0;
    for (const auto& player : board().players) {
      for (const auto& s : player.slots) {
        // One row per player and one column per hour: player 3 at hour 5 lands at 3 * 720 + 5 =
        // 2165. The index is not checked, so the board must keep its starts below 720 hours.
        auto& point = points[p * kSlots + static_cast<std::size_t>(s.start / kHour)];
        // Cache reads and writes count as input here, and the reads are also kept on their own in
        // cached, which is therefore a part of tokens_in and not an addition to it.
        point.tokens_in += s.input + s.cache_read + s.cache_write;
        point.output += s.output;
        point.cached += s.cache_read;
        point.cost += s.cost;
        point.messages += s.messages;
      }
      ++p;
    }
    benchmark::DoNotOptimize(points);
  }
}

void build_your_usage_series(benchmark::State& bench) {
  const usage::SeriesOptions options;
  for (auto _ : bench) {
    auto s = usage::your_usage_series(0, 7 * 24 * kHour + 2 * 10'800'000, hosts(), usage::UsageGrouping::by_model, options);
    benchmark::DoNotOptimize(s);
  }
}

// The rows summed per model and bucket into a flat array found by the model's name.
void plain_sum_hosts(benchmark::State& bench) {
  for (auto _ : bench) {
    std::map<std::string, std::vector<usage::UsagePoint>, std::less<>> by_model;
    for (const auto& [host, rows] : hosts()) {
      for (const auto& r : rows) {
        auto& points = by_model[r.model];
        // An empty vector means the model is met for the first time. It is sized once to the 61
        // buckets, and the rows of the other hosts then add to the same points.
        if (points.empty()) points.resize(kBuckets);
        // A start of 64,800,000 ms is bucket 6. The division must stay below kBuckets, as nothing
        // checks it.
        auto& point = points[static_cast<std::size_t>(r.start / 10'800'000)];
        point.tokens_in += r.input + r.cache_read + r.cache_write;
        point.output += r.output;
        point.cached += r.cache_read;
        point.cost += r.cost;
        point.messages += r.messages;
      }
    }
    benchmark::DoNotOptimize(by_model);
  }
}

struct ChartView {
  std::shared_ptr<const UsageSeries> series;
  ui::AnyElement render(ui::Window& window, ui::Context<ChartView>&) {
    window.set_rem_size(16);
    // The first callback has nothing to prepare and returns 0, which the paint callback receives
    // as its unused int&. The paint callback holds its own shared_ptr to the series, so the data
    // lives as long as the element does.
    return ui::AnyElement(ui::canvas([](ui::Bounds, ui::Window&, ui::App&) { return 0; },
                                     [s = series](ui::Bounds b, int&, ui::Window& w, ui::App&) {
                                       // The geometry is worked out from the bounds at each paint
                                       // and so is part of the measured time. The usage::
                                       // qualifier names the library function and not the
                                       // benchmark of the same name below.
                                       usage::paint_usage_chart(*s, usage::chart_geometry(*s, b, 1), std::nullopt, w, 1);
                                     })
                              .size_full());
  }
};

std::shared_ptr<const UsageSeries> chart_series() {
  static const auto s = std::make_shared<const UsageSeries>(
      usage::leaderboard_series(&board(), 0, {}, std::nullopt, usage::SeriesOptions{}));
  return s;
}

void paint_usage_chart(benchmark::State& bench) {
  ui::testing::TestAppContext cx(kWindow);
  cx.app().set_asset_source(std::make_unique<widgets::IconAssets>());
  auto opened = cx.open_window<ChartView>([&](ui::Window&, ui::Context<ChartView>&) { return ChartView{chart_series()}; });
  opened.window.draw();
  QImage image(int(kWindow.width), int(kWindow.height), QImage::Format_ARGB32_Premultiplied);
  ui::ScenePainter painter;
  for (auto _ : bench) {
    opened.window.window().refresh_all_views();
    opened.window.window().draw();
    QPainter p(&image);
    painter.paint(opened.window.window().scene(), p, 1);
  }
}

// The same 200 polylines of 720 points each, stroked straight.
void qpainter_polylines(benchmark::State& bench) {
  const auto s = chart_series();
  const auto g = usage::chart_geometry(*s, ui::Bounds{{0, 0}, kWindow}, 1);
  const double maximum = usage::scale_maximum(*s);
  std::vector<std::vector<ui::Point>> lines;
  // The points are computed once, ahead of the loop, so the baseline times the fill, the paths and
  // the strokes but not the scaling of values to pixels.
  for (const auto& group : s->groups) lines.push_back(usage::chart_points(g, group, maximum, s->metric));
  QImage image(int(kWindow.width), int(kWindow.height), QImage::Format_ARGB32_Premultiplied);
  for (auto _ : bench) {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Clears the last frame, so the antialiased lines blend onto the same black each time.
    p.fillRect(image.rect(), Qt::black);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      QPainterPath path;
      // Needs at least one point in each line. The loop after it starts at point 0 again, so its
      // first lineTo goes nowhere.
      path.moveTo(lines[i][0].x, lines[i][0].y);
      for (const auto& pt : lines[i]) path.lineTo(pt.x, pt.y);
      // The shift binds tighter than the |, so the low byte is dropped, the upper three become
      // red, green and blue, and alpha is forced to opaque: 0x3366CCFF becomes 0xFF3366CC.
      p.setPen(QPen(QColor::fromRgba(s->groups[i].colour >> 8 | 0xFF000000u), 1.5));
      p.drawPath(path);
    }
  }
}

BENCHMARK(build_leaderboard_series)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(plain_sum_leaderboard)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(build_your_usage_series)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(plain_sum_hosts)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
// The chart pair runs three repetitions where the others run five, and main looks it up under
// "repeats:3" for that reason.
BENCHMARK(paint_usage_chart)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(qpainter_polylines)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  auto ratio = [&](const char* label, const char* ours, const char* theirs, double aim) {
    if (auto r = times.ratio(ours, theirs)) std::printf("%-60s %.2fx (aim <= %.1fx)\n", label, *r, aim);
  };
  ratio("leaderboard series, 200 x 720: series / plain sum", "build_leaderboard_series/repeats:5_median",
        "plain_sum_leaderboard/repeats:5_median", 5);
  ratio("your usage, 10 hosts x 61 x 40 models: series / plain sum", "build_your_usage_series/repeats:5_median",
        "plain_sum_hosts/repeats:5_median", 5);
  ratio("chart of 200 x 720: paint_usage_chart / QPainter polylines", "paint_usage_chart/repeats:3_median",
        "qpainter_polylines/repeats:3_median", 2);
}
