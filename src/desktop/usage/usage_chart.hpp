#pragma once

// The usage chart: smooth lines with fading areas over a local-time axis, a
// value scale, the present and the quota resets to come, end labels with
// avatars (leaderboard) and the hover marks. Painted straight into the
// window from one series; it keeps nothing between frames.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/usage/usage_series.hpp"
#include "ui/geometry.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::usage {

// The canvas bounds of the last paint, read by the next frame for hover.
using ChartBounds = std::shared_ptr<std::optional<ui::Bounds>>;

struct ChartGeometry {
  ui::Bounds canvas;
  ui::Bounds plot;
  std::int64_t start = 0, end = 0, bucket = 1;
  std::size_t buckets = 1;
};
ChartGeometry chart_geometry(const UsageSeries& series, ui::Bounds canvas, float scale);

struct CurveSegment {
  ui::Point to, c1, c2;
};
std::vector<CurveSegment> monotone_curve(const std::vector<ui::Point>& points);

// The scale maximum: a nice number over the visible values, or for "used"
// the largest capacity (at least 1).
double scale_maximum(const UsageSeries& series);
double nice_maximum(double max);
std::vector<double> value_ticks(const UsageSeries& series, double maximum);

// The time axis: its step, the first tick (on the start's local offset) and the label format.
struct TimeTicks {
  std::int64_t step = 0;
  std::int64_t first = 0;
  const char* format = "%H:%M";
};
TimeTicks time_ticks(std::int64_t start, std::int64_t end, float plot_width);

std::vector<ui::Point> chart_points(const ChartGeometry& g, const UsageGroup& group, double maximum,
                                    UsageMetric metric);
// Each visible group, in group order, with the height of its value in the
// last bucket: where its line ends and its end label starts from.
struct EndLabelAnchor {
  const UsageGroup* group = nullptr;
  float y = 0;
};
std::vector<EndLabelAnchor> end_label_anchors(const std::vector<UsageGroup>& groups, std::size_t buckets,
                                              UsageMetric metric, const std::function<float(double)>& y_of);
// Label heights spread 18 px apart inside the plot.
std::vector<float> end_label_heights(std::vector<float> anchors, float top, float bottom, float scale);

// The bucket under x, from the last paint's bounds; none off the buckets.
std::optional<std::size_t> hovered_bucket(const UsageSeries& series, std::optional<ui::Point> hover,
                                          std::optional<ui::Bounds> bounds, float scale);

void paint_usage_chart(const UsageSeries& series, const ChartGeometry& geometry, std::optional<std::size_t> hovered,
                       ui::Window& window, float scale);

}  // namespace velmoran::desktop::usage
