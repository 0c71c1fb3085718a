/*
 * Checks the local-time helpers and the chart's calculations without opening a window. The time
 * tests switch the process's TZ through a scoped guard, and compare midnights with Python's
 * zoneinfo as an independent source, so they need /usr/bin/python3. The chart tests feed small
 * hand-made series and points to the functions the painter uses, with numbers picked so that the
 * expected pixels can be worked out by hand.
 */
#include "desktop/usage/usage_chart.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "desktop/usage/usage_state.hpp"
#include "desktop/usage/usage_text.hpp"
#include "desktop/usage/usage_time.hpp"

namespace velmoran::desktop::usage {
namespace {

constexpr std::int64_t kHour = 3'600'000, kDay = 86'400'000;

// Runs under one time zone, the one before restored.
class Zone {
 public:
  explicit Zone(const char* name) {
    // Copied into a string at once, since the pointer from getenv may not survive the setenv that
    // follows.
    if (const char* was = std::getenv("TZ")) old_ = was;
    ::setenv("TZ", name, 1);
    ::tzset();
  }
  ~Zone() {
    // A variable that was unset is removed again, not set to an empty string, which the C library
    // treats differently.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ wasn't set at all.
  std::optional<std::string> old_;
};

// What Python's zoneinfo says of a local midnight: the earliest instant whose
// wall time it is ("none" when the clock skips it), and the first instant of
// that date.
std::pair<std::string, std::int64_t> zoneinfo_midnight(const std::string& zone, const std::string& date) {
  // fold 0 and 1 are the two readings of a repeated wall time. A skipped time doesn't survive the
  // trip to UTC and back, so it is never added to ok. The date's first instant is found by
  // stepping second by second from two hours before midnight.
  const std::string script =
      "import zoneinfo,datetime as d\n"
      "z=zoneinfo.ZoneInfo('" + zone + "');y,m,D=map(int,'" + date + "'.split('-'))\n"
      "ok=[]\n"
      "for f in (0,1):\n"
      "  t=d.datetime(y,m,D,tzinfo=z,fold=f)\n"
      "  if t.astimezone(d.timezone.utc).astimezone(z).replace(tzinfo=None)==t.replace(tzinfo=None): ok.append(int(t.timestamp()*1000))\n"
      "s=int(d.datetime(y,m,D,tzinfo=z,fold=1).timestamp())-7200\n"
      "while d.datetime.fromtimestamp(s,z).date()<d.date(y,m,D): s+=1\n"
      "print(min(ok) if ok else 'none', s*1000)\n";
  // The shell sees the script in double quotes, so the Python inside has to keep to single ones.
  const std::string command = "/usr/bin/python3 -c \"" + script + "\"";
  FILE* pipe = ::popen(command.c_str(), "r");
  char buf[128] = {};
  const bool read = pipe != nullptr && std::fgets(buf, sizeof buf, pipe) != nullptr;
  if (pipe != nullptr) ::pclose(pipe);
  // This text matches neither a number nor "none", so a missing Python fails the test instead of
  // passing it.
  if (!read) return {"python3 failed", 0};
  std::string first(buf), rest;
  // The script prints two fields with a space between; stoll stops at the newline after the
  // second.
  const auto space = first.find(' ');
  rest = first.substr(space + 1);
  first.resize(space);
  return {first, std::stoll(rest)};
}

// The dates cover a midnight the clock skips (Havana in March, São Paulo in November), one that
// comes twice (Havana in November), a day whose last hour repeats (São Paulo in February), a
// change later in the night (Berlin) and the epoch itself.
TEST(UsageTime, LocalMidnightsAgainstZoneinfo) {
  const std::pair<const char*, const char*> cases[] = {
      {"America/Havana", "2024-03-10"},   {"America/Havana", "2024-11-03"}, {"America/Sao_Paulo", "2018-11-04"},
      {"America/Sao_Paulo", "2019-02-16"}, {"Europe/Berlin", "2024-03-31"},  {"UTC", "1970-01-01"},
  };
  for (auto [zone, date] : cases) {
    // Set before any conversion, because the helpers are to read the local zone from TZ.
    Zone tz(zone);
    const auto [midnight, first] = zoneinfo_midnight(zone, date);
    const auto civil = parse_date(date);
    ASSERT_TRUE(civil);
    const auto ours = local_midnight_ms(*civil);
    // A skipped midnight has no instant, so an empty result must meet "none"; the day's start
    // below still has one.
    EXPECT_EQ(ours ? std::to_string(*ours) : "none", midnight) << zone << " " << date;
    EXPECT_EQ(local_day_start_ms(*civil), first) << zone << " " << date;
  }
  // Havana's 2024-11-03 midnight happens twice: the range to it ends at the next day's midnight.
  Zone tz("America/Havana");
  const auto to = *parse_date("2024-11-03");
  // 05:00 UTC on 4 November, midnight at Havana's winter offset. The first midnight of the 3rd was
  // at 04:00 UTC the day before, hence 25 hours.
  EXPECT_EQ(local_day_start_ms(next_day(to)), 1'730'696'400'000);
  EXPECT_EQ(local_day_start_ms(next_day(to)) - local_day_start_ms(to), 25 * kHour);
}

TEST(UsageTime, DatesAndLabelsInEnglishLocalTime) {
  Zone tz("Europe/Berlin");
  // A day that February doesn't have, then a month without its leading zero.
  EXPECT_FALSE(parse_date("2024-02-30"));
  EXPECT_FALSE(parse_date("2024-2-03"));
  EXPECT_EQ(next_day({2024, 12, 31}), (CivilDate{2025, 1, 1}));
  const std::int64_t midnight = *local_midnight_ms({2024, 12, 5});
  EXPECT_EQ(date_label(midnight), "2024-12-05");
  // One millisecond before midnight still belongs to the day before.
  EXPECT_EQ(date_label(midnight - 1), "2024-12-04");
  EXPECT_EQ(format_local(midnight + 14 * kHour + 10 * 60'000, "%a, %b %-d %H:%M"), "Thu, Dec 5 14:10");
  EXPECT_EQ(window_label(midnight, midnight + kDay), "Dec 5 00:00 – Dec 6 00:00");
  // Within one day the date isn't repeated for the end.
  EXPECT_EQ(window_label(midnight + kHour, midnight + 2 * kHour), "Dec 5 01:00 – 02:00");
  EXPECT_EQ(window_label(midnight, midnight + 30 * kDay), "Dec 5 00:00 – Jan 4 00:00");
  // At 40 days the times of day are left out; at 30 they are still shown.
  EXPECT_EQ(window_label(midnight, midnight + 40 * kDay), "Dec 5 – Jan 13");
  EXPECT_EQ(hover_title(midnight, kHour, false), "Dec 5 00:00 – 01:00");
  EXPECT_EQ(hover_title(midnight, kHour, true), "Through Dec 5 01:00");
  EXPECT_EQ(hover_title(midnight, kDay, false), "Thu, Dec 5");
  EXPECT_EQ(hover_title(midnight, kDay, true), "Through Thu, Dec 5");
  // A reset 40 minutes later, after midnight, names its weekday.
  const std::int64_t late = midnight - 10 * 60'000;
  // late is 23:50 on Wednesday, so 00:30 falls on the next day and gets "Thu", while 23:55 in the
  // next check doesn't.
  EXPECT_EQ(reset_tooltip({"5h", 0.5, midnight + 30 * 60'000}, late), "Starts over Thu 00:30");
  EXPECT_EQ(reset_tooltip({"5h", 0.5, late + 5 * 60'000}, late), "Starts over 23:55");
  EXPECT_EQ(to_local_time(std::numeric_limits<std::int64_t>::max()).ms, 0);
}

// The preset windows end with the local bucket that holds now: in a zone
// half an hour off the hour, 14:10 lies in the 12:00 to 15:00 bucket, and
// 15:00 itself starts the next one.
TEST(UsageTime, PresetWindowsEndWithTheirLocalBucket) {
  // Kolkata is 5:30 ahead of UTC, so 14:10 there is 08:40 UTC. Three-hour buckets cut in UTC would
  // end at 09:00, which is 14:30 local, and not at the expected 15:00.
  Zone tz("Asia/Kolkata");
  const std::int64_t midnight = *local_midnight_ms({2024, 12, 5});
  const struct {
    UsageRange range;
    std::int64_t now, end, length;
  } cases[] = {
      {UsageRange::week, midnight + 14 * kHour + 10 * 60'000, midnight + 15 * kHour, 7 * kDay},
      {UsageRange::week, midnight + 15 * kHour, midnight + 18 * kHour, 7 * kDay},
      {UsageRange::day, midnight + 14 * kHour + 10 * 60'000, midnight + 14 * kHour + 30 * 60'000, kDay},
      {UsageRange::month, midnight + 14 * kHour + 10 * 60'000, midnight + 24 * kHour, 30 * kDay},
  };
  for (const auto& c : cases) {
    const auto [start, end] = preset_window(c.range, c.now);
    // The message gives now as milliseconds into the local day, which tells the two week rows
    // apart.
    EXPECT_EQ(end, c.end) << static_cast<int>(c.range) << " at " << c.now - midnight;
    EXPECT_EQ(end - start, c.length);
  }
}

TEST(UsageChart, TimeTicksKeepTheStartsOffsetAcrossAClockChange) {
  Zone tz("Europe/Berlin");
  // 2024-03-31 02:00 CET becomes 03:00 CEST.
  const std::int64_t start = *local_midnight_ms({2024, 3, 30}) + 22 * kHour;
  // 1200 px over 12 hours are 100 px an hour, just enough for hourly ticks.
  const auto ticks = time_ticks(start, start + 12 * kHour, 1200);
  EXPECT_EQ(ticks.step, kHour);
  EXPECT_EQ(ticks.first, start);
  EXPECT_EQ(format_local(ticks.first + 3 * kHour, ticks.format), "01:00");
  // Four hours after 22:00 would be 02:00, which this night doesn't have. Ticks stay evenly spaced
  // in real time and only their labels jump.
  EXPECT_EQ(format_local(ticks.first + 4 * kHour, ticks.format), "03:00");

  // 100 px a day pass the 90 px minimum. Over 30 days a day is 23 px, so the step grows to seven.
  EXPECT_EQ(time_ticks(0, 7 * kDay, 700).step, kDay);
  EXPECT_EQ(time_ticks(0, 30 * kDay, 700).step, 7 * kDay);
  EXPECT_STREQ(time_ticks(0, 30 * kDay, 700).format, "%b %-d");
  // Even 30 days are only 7 px here, so the fallback step is used.
  EXPECT_EQ(time_ticks(0, 3000 * kDay, 700).step, 90 * kDay);
}

TEST(UsageChart, ScalesTicksAndLabels) {
  // 2 is already a nice number and stays; 5.01 is just past 5 and goes to 10; 0 and negatives give
  // 1.
  const std::pair<double, double> nice[] = {{0.37, 0.5}, {1234, 2000}, {2, 2}, {5.01, 10}, {3.2e9, 5e9}, {0, 1}, {-3, 1}};
  for (auto [max, scale] : nice) EXPECT_DOUBLE_EQ(nice_maximum(max), scale) << max;

  UsageSeries used;
  used.metric = UsageMetric::used;
  for (double capacity : {3.0, 9.0}) {
    UsageGroup g = new_group("p", "p", "", 1);
    // A closed quota is enough to set the scale; it needn't be live.
    g.quota.tag = QuotaState::Tag::closed;
    g.quota.capacity = capacity;
    used.groups = {g};
    EXPECT_DOUBLE_EQ(scale_maximum(used), capacity);
  }
  EXPECT_EQ(value_ticks(used, 3), (std::vector<double>{1, 2, 3}));
  // 9 is above the range for whole steps, so the first tick is a quarter of it, 2.25.
  EXPECT_EQ(value_text(UsageMetric::used, value_ticks(used, 9)[0]), "225%");
  UsageSeries cost;
  // No groups, so no maximum is found and the scale falls back to 1.
  EXPECT_DOUBLE_EQ(scale_maximum(cost), 1.0);
  EXPECT_EQ(value_text(UsageMetric::cost, 0.02 / 4), "$0.005");
  EXPECT_EQ(value_text(UsageMetric::tokens, 5e9), "5B");
}

// A Bézier curve stays within the hull of its four points, so control points between the two end
// heights prove the whole piece does too. The small tolerance is for float rounding.
TEST(UsageChart, MonotoneCurvesNeverOvershoot) {
  EXPECT_TRUE(monotone_curve({{0, 0}}).empty());
  // A fall, a flat stretch, a gentle rise, a steep one and a near stop: the sharp changes of slope
  // are where unlimited tangents would overshoot.
  const std::vector<ui::Point> points{{0, 10}, {10, 0}, {20, 0}, {30, 5}, {40, 50}, {50, 51}};
  const auto pieces = monotone_curve(points);
  ASSERT_EQ(pieces.size(), points.size() - 1);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const float lo = std::min(points[i].y, points[i + 1].y), hi = std::max(points[i].y, points[i + 1].y);
    for (const ui::Point c : {pieces[i].c1, pieces[i].c2}) {
      EXPECT_GE(c.y, lo - 1e-4f) << i;
      EXPECT_LE(c.y, hi + 1e-4f) << i;
    }
    EXPECT_EQ(pieces[i].to.x, points[i + 1].x);
  }
  // A flat stretch stays flat.
  EXPECT_FLOAT_EQ(pieces[1].c1.y, 0);
  EXPECT_FLOAT_EQ(pieces[1].c2.y, 0);
}

// One bucket: a closed group has a single point and so no curve; a live one
// gains its present as a second point. Buckets past the present are drawn
// at it. End labels start from each visible group's last value.
TEST(UsageChart, PointsStopAtThePresentAndAnchorsSkipHiddenGroups) {
  UsageSeries s;
  s.metric = UsageMetric::cost;
  s.start = 0;
  s.end = 100;
  s.bucket = 100;
  s.buckets = 1;
  // The plot is 200 by 100 px and starts at y 18: 40 of the 140 px go to the margins.
  const ChartGeometry g = chart_geometry(s, ui::Bounds{{0, 0}, {200, 140}}, 1);
  UsageGroup closed = new_group("a", "a", "", 1);
  closed.points[0].cost = 0.5;
  const auto single = chart_points(g, closed, 1.0, s.metric);
  ASSERT_EQ(single.size(), 1u);
  // The middle of the only bucket, 50 of 100 ms, over 200 px.
  EXPECT_FLOAT_EQ(single[0].x, 100);
  EXPECT_FLOAT_EQ(single[0].y, 18 + 50);
  EXPECT_TRUE(monotone_curve(single).empty());

  UsageGroup live = closed;
  live.quota.tag = QuotaState::Tag::live;
  // 25 of 100 ms puts the present at x 50, left of the bucket's middle at 100.
  live.quota.now = 25;
  live.quota.level = 1.0;
  const auto present = chart_points(g, live, 1.0, s.metric);
  ASSERT_EQ(present.size(), 2u);
  EXPECT_FLOAT_EQ(present[0].x, 50) << "the bucket's middle lies after the present";
  EXPECT_FLOAT_EQ(present[1].x, 50);
  EXPECT_FLOAT_EQ(present[1].y, 18);
  // Both points share x 50, so this also covers a segment without width: it still gives one piece.
  EXPECT_EQ(monotone_curve(present).size(), 1u);

  UsageGroup hidden = new_group("h", "h", "", 2);
  hidden.hidden = true;
  UsageGroup later = new_group("b", "b", "", 2);
  later.points[1].cost = 3;
  UsageGroup first = new_group("c", "c", "", 2);
  // Only the first of two buckets has a cost, so the last one is 0 and the anchor belongs at 0,
  // not 90.
  first.points[0].cost = 9;
  const std::vector<UsageGroup> groups{later, hidden, first};
  const auto anchors = end_label_anchors(groups, 2, UsageMetric::cost, [](double v) { return float(v * 10); });
  ASSERT_EQ(anchors.size(), 2u);
  // Compares addresses: anchors refer to the caller's groups and hold no copies.
  EXPECT_EQ(anchors[0].group, &groups[0]);
  EXPECT_FLOAT_EQ(anchors[0].y, 30);
  EXPECT_EQ(anchors[1].group, &groups[2]);
  EXPECT_FLOAT_EQ(anchors[1].y, 0) << "the last bucket's value, not the largest";
}

TEST(UsageChart, EndLabelsSpreadInsideAndHoverMapsToBuckets) {
  // The equal pair and 52 spread downwards to 68 and 86, while 199 is raised to 192, 8 px above
  // the bottom.
  const auto y = end_label_heights({50, 50, 52, 199}, 0, 200, 1);
  EXPECT_EQ(y, (std::vector<float>{50, 68, 86, 192}));
  // There is no room below, so the lowest goes to 192 and pushes the others up in steps of 18.
  const auto crowded = end_label_heights({195, 196, 197}, 0, 200, 1);
  EXPECT_EQ(crowded, (std::vector<float>{156, 174, 192}));

  UsageSeries s;
  s.start = 0;
  s.bucket = 10;
  s.buckets = 10;
  // 200 ms over 200 px make 1 ms a pixel, and the ten buckets fill just the left half.
  s.end = 200;  // a proxy chart drawn past its last bucket
  const ui::Bounds bounds{{100, 0}, {200, 100}};
  EXPECT_EQ(hovered_bucket(s, ui::Point{100, 5}, bounds, 1), 0u);
  EXPECT_EQ(hovered_bucket(s, ui::Point{199, 5}, bounds, 1), 9u);
  // Offset 100 is the first one past the last bucket, whose range excludes its end.
  EXPECT_FALSE(hovered_bucket(s, ui::Point{200, 5}, bounds, 1));
  EXPECT_FALSE(hovered_bucket(s, ui::Point{300, 5}, bounds, 1));
  EXPECT_FALSE(hovered_bucket(s, ui::Point{99, 5}, bounds, 1));
  EXPECT_FALSE(hovered_bucket(s, std::nullopt, bounds, 1));
  s.end_labels = true;
  s.end = 100;
  // End labels take 116 of the 200 px, so the plot is 84 wide: offset 84 is already outside, and
  // 83 falls at 98.8 of 100 ms, in bucket 9.
  EXPECT_FALSE(hovered_bucket(s, ui::Point{100 + 84, 5}, bounds, 1));
  EXPECT_EQ(hovered_bucket(s, ui::Point{100 + 83, 5}, bounds, 1), 9u);
}

}  // namespace
}  // namespace velmoran::desktop::usage
