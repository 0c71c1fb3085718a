/*
 * Turns one usage series into a plot rectangle, points, curves and ticks, and paints them into the
 * window. The geometry comes first; with the scale maximum it makes the mapping that gives lines,
 * ticks, dots and hover marks their pixels, so they line up. A group's values become points, the
 * points become cubic pieces, and the same pieces serve the filled area and the line over it.
 * Hover goes the other way, from a pixel to a bucket, and has to reserve the same width for end
 * labels as the geometry does. Painting order is stacking order, with the hover marks last.
 */
#include "desktop/usage/usage_chart.hpp"

#include <algorithm>
#include <cmath>
#include <limits>


#include "desktop/usage/usage_text.hpp"
#include "desktop/usage/usage_time.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/image.hpp"
#include "ui/text/line_layout_cache.hpp"
#include "ui/text/wrapped_line.hpp"

namespace velmoran::desktop::usage {

namespace {

constexpr std::int64_t kHour = 3'600'000, kDay = 86'400'000;

ui::Rgba unpack(std::uint32_t c) { return ui::Rgba::hexa(c); }
// The factor multiplies the alpha the colour already has and is clamped to 0..1, so the rounded
// result fits a byte: alpha 255 at 0.22 gives 56.
ui::Rgba faded(ui::Rgba c, float f) {
  c.a = static_cast<std::uint8_t>(std::lround(c.a * std::clamp(f, 0.f, 1.f)));
  return c;
}

// Hidden groups must not place the present line, even while their quota is live.
bool visible_live(const UsageGroup& g) { return !g.hidden && g.quota.tag == QuotaState::Tag::live; }

// Holds the geometry by reference, so it must not outlive it. The maximum has to be above zero
// because values are divided by it.
struct Mapping {
  const ChartGeometry& g;
  double maximum;
  // At least 1, so an empty window never divides by zero.
  [[nodiscard]] double range() const { return static_cast<double>(std::max<std::int64_t>(g.end - g.start, 1)); }
  [[nodiscard]] float x_at(std::int64_t t) const {
    return g.plot.left() + static_cast<float>(g.plot.size.width * (static_cast<double>(t - g.start) / range()));
  }
  // The middle of the bucket, counted from the chart's start and not from the epoch: with 100 ms
  // buckets, bucket 0 sits at 50 ms.
  [[nodiscard]] float x_of_bucket(std::size_t i) const {
    const double t = static_cast<double>(i) * static_cast<double>(g.bucket) + static_cast<double>(g.bucket / 2);
    return g.plot.left() + static_cast<float>(g.plot.size.width * (t / range()));
  }
  // Window y grows downwards, so 0 lies on the plot's bottom edge and the maximum on its top edge.
  // Nothing is clamped: a larger value lands above the plot.
  [[nodiscard]] float y_of(double v) const {
    return static_cast<float>(g.plot.top() + g.plot.size.height - g.plot.size.height * (v / maximum));
  }
};

// A one-line label shaped in the window's text style.
struct Label {
  // May be null; the label then measures 0 and paints nothing.
  std::shared_ptr<const ui::text::WrappedLine> line;
  float line_height = 0;
  [[nodiscard]] float width() const { return line ? line->width() : 0; }
  void paint(ui::Point top_left, ui::Window& window) const {
    if (line) window.paint_line(*line, top_left, line_height);
  }
};
Label shape_label(std::string_view text, float size, ui::Rgba colour, ui::Window& window) {
  ui::TextStyle style = window.text_style();
  style.font_size = size;
  style.color = colour;
  const ui::text::TextRun run = style.to_run(text.size());
  return {window.line_layout_cache().wrap_line(text, {&run, 1}, std::nullopt), size * 1.4f};
}

// Corners as large as half the square's side make a circle, 7 px across at scale 1.
void paint_dot(ui::Point at, ui::Rgba colour, ui::Rgba border, ui::Window& window, float scale) {
  const float r = 3.5f * scale, b = 1.5f * scale;
  window.paint_quad({ui::Bounds{{at.x - r, at.y - r}, {2 * r, 2 * r}}, ui::Corners::all(r), ui::Fill{colour},
                     ui::Edges<float>::all(b), border});
}

ui::LinearGradient fade_down(ui::Rgba colour, float top_alpha) {
  return ui::LinearGradient{180, {{0.f, faded(colour, top_alpha)}, {1.f, faded(colour, 0)}}};
}

// Continues from the path's current point, which must already be the curve's first point: pieces
// hold their ends but not their start.
void add_pieces(ui::Path& path, const std::vector<CurveSegment>& pieces) {
  for (const auto& p : pieces) path.cubic_to(p.c1, p.c2, p.to);
}

}  // namespace

ChartGeometry chart_geometry(const UsageSeries& s, ui::Bounds canvas, float scale) {
  ChartGeometry g;
  g.canvas = canvas;
  // Leaves 18 px above the plot and 22 below it, where the time labels go, plus 116 on the right
  // for end labels, all times scale. A canvas too small for these gives a plot of size 0, not a
  // negative one.
  g.plot = {{canvas.left(), canvas.top() + 18 * scale},
            {std::max(0.f, canvas.size.width - (s.end_labels ? 116 * scale : 0.f)),
             std::max(0.f, canvas.size.height - 40 * scale)}};
  g.start = s.start;
  g.end = s.end;
  g.bucket = s.bucket;
  g.buckets = s.buckets;
  return g;
}

// Cubic Hermite interpolation with limited tangents (the Fritsch–Carlson method), so a piece
// doesn't rise above or dip below the two points it joins. Points must come in order of x; fewer
// than two give no pieces.
std::vector<CurveSegment> monotone_curve(const std::vector<ui::Point>& p) {
  const std::size_t n = p.size();
  if (n <= 1) return {};
  std::vector<float> d(n - 1), m(n);
  // Neighbours may share an x, as a live group's do once clamped to the present; the tiny floor
  // keeps the slope finite.
  for (std::size_t i = 0; i + 1 < n; ++i) d[i] = (p[i + 1].y - p[i].y) / std::max(p[i + 1].x - p[i].x, 0.000001f);
  m[0] = d[0];
  m[n - 1] = d[n - 2];
  // The tangent is level at a peak, a dip or the edge of a flat stretch, and the mean of both
  // slopes elsewhere.
  for (std::size_t i = 1; i + 1 < n; ++i) m[i] = d[i - 1] * d[i] <= 0 ? 0.f : (d[i - 1] + d[i]) / 2;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    // A slope of 0 can't be divided by below, and level tangents at both ends keep the segment
    // flat.
    if (d[i] == 0) {
      m[i] = m[i + 1] = 0;
      continue;
    }
    const float a = m[i] / d[i], b = m[i + 1] / d[i], s = a * a + b * b;
    // Tangents are held within a circle of radius 3 times the segment's slope. With slope 0.5 and
    // tangents 0 and 2.5, a is 0, b is 5 and s is 25, so tau is 0.6 and the second tangent drops
    // to 1.5.
    if (s > 9) {
      const float tau = 3 / std::sqrt(s);
      m[i] = tau * a * d[i];
      m[i + 1] = tau * b * d[i];
    }
  }
  std::vector<CurveSegment> out;
  out.reserve(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    // Control points a third of the width in from each end, along the tangents, give the Bézier
    // form of the Hermite segment.
    const float h = (p[i + 1].x - p[i].x) / 3;
    out.push_back({p[i + 1], {p[i].x + h, p[i].y + m[i] * h}, {p[i + 1].x - h, p[i + 1].y - m[i + 1] * h}});
  }
  return out;
}

// Rounds up to 1, 2, 5 or 10 times a power of ten: 1234 is 1.234 thousands, so it becomes 2000.
double nice_maximum(double max) {
  // The negated test also catches NaN, besides 0, negatives and the minus infinity that a series
  // without visible values yields.
  if (!(max > 0)) return 1.0;
  const double u = std::pow(10.0, std::floor(std::log10(max)));
  const double r = max / u;
  return u * (r <= 1 ? 1 : r <= 2 ? 2 : r <= 5 ? 5 : 10);
}

double scale_maximum(const UsageSeries& s) {
  if (s.metric == UsageMetric::used) {
    double m = 1.0;
    for (const auto& g : s.groups) {
      // A closed quota counts as much as a live one; groups without a quota leave the scale alone.
      if (!g.hidden && g.quota.tag != QuotaState::Tag::none) m = std::max(m, g.quota.capacity);
    }
    return m;
  }
  double max = -std::numeric_limits<double>::infinity();
  for (const auto& g : s.groups) {
    if (g.hidden) continue;
    for (std::size_t i = g.first_bucket; i < g.points.size(); ++i) {
      const double v = metric_value(g.points[i], s.metric);
      if (!std::isnan(v)) max = std::max(max, v);
    }
  }
  return nice_maximum(max);
}

std::vector<double> value_ticks(const UsageSeries& s, double m) {
  // A "used" scale from 2 to 8 gets a line at each whole number: 3.5 gives 1, 2 and 3. Otherwise
  // there are four lines at the quarters, so 9 starts at 2.25.
  if (s.metric == UsageMetric::used && m >= 2 && m <= 8) {
    std::vector<double> out;
    for (int v = 1; v <= static_cast<int>(std::floor(m)); ++v) out.push_back(v);
    return out;
  }
  return {m / 4, m / 2, m * 3 / 4, m};
}

TimeTicks time_ticks(std::int64_t start, std::int64_t end, float plot_width) {
  static constexpr std::int64_t kSteps[] = {kHour,   3 * kHour, 6 * kHour, 12 * kHour, kDay,
                                            2 * kDay, 7 * kDay,  14 * kDay, 30 * kDay};
  const double g = plot_width / static_cast<double>(std::max<std::int64_t>(end - start, 1));
  TimeTicks t{90 * kDay, 0, "%b %-d"};
  for (std::int64_t step : kSteps) {
    // The first step at least 90 px wide wins, so the list must stay ascending. Thirty days over
    // 700 px give about 23 px a day: two days are 47 px and seven are 163, so seven is taken. If
    // none fits, 90 days stands.
    if (g * static_cast<double>(step) >= 90) {
      t.step = step;
      break;
    }
  }
  if (t.step < kDay) t.format = "%H:%M";
  // Steps are counted in local time and shifted back, so day steps fall on local midnight, not UTC
  // midnight, while this offset holds. The first tick may lie before the start; the painter skips
  // it.
  const std::int64_t offset = std::int64_t{to_local_time(start).offset_s} * 1000;
  t.first = floor_div(start + offset, t.step) * t.step - offset;
  return t;
}

std::vector<ui::Point> chart_points(const ChartGeometry& g, const UsageGroup& group, double maximum,
                                    UsageMetric metric) {
  const Mapping map{g, maximum};
  const bool live = group.quota.tag == QuotaState::Tag::live;
  const float now_x = live ? map.x_at(group.quota.now) : 0;
  std::vector<ui::Point> out;
  // The min stops the unsigned subtraction from wrapping when the group starts past the last
  // bucket; the extra 1 is for the present.
  out.reserve(g.buckets - std::min(g.buckets, group.first_bucket) + 1);
  for (std::size_t i = group.first_bucket; i < g.buckets && i < group.points.size(); ++i) {
    float x = map.x_of_bucket(i);
    // Early in a bucket its middle still lies ahead of now; unclamped, the line would run past the
    // present and then turn back.
    if (live) x = std::min(x, now_x);
    out.push_back({x, map.y_of(metric_value(group.points[i], metric))});
  }
  // A live line ends at the quota's current level, which is where the dashed stairs start. With no
  // bucket points there is no lone present point either.
  if (live && !out.empty()) out.push_back({now_x, map.y_of(group.quota.level)});
  return out;
}

std::vector<EndLabelAnchor> end_label_anchors(const std::vector<UsageGroup>& groups, std::size_t buckets,
                                              UsageMetric metric, const std::function<float(double)>& y_of) {
  std::vector<EndLabelAnchor> out;
  if (buckets == 0) return out;
  for (const auto& grp : groups) {
    if (grp.hidden) continue;
    // The anchor points at the caller's element, so the groups must stay in place while anchors
    // are used. Every visible group needs at least this many points.
    out.push_back({&grp, y_of(metric_value(grp.points[buckets - 1], metric))});
  }
  return out;
}

std::vector<float> end_label_heights(std::vector<float> y, float top, float bottom, float scale) {
  std::vector<std::size_t> order(y.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // A total order even with NaN among the heights, which plain < would not give the sort. Being
    // stable, it keeps equal heights in group order.
    return std::strong_order(y[a], y[b]) < 0;
  });
  // The first pass goes down and pushes each label 18 px below the one before; the second goes up
  // from the bottom and pushes back. With a bottom of 200, heights 195, 196, 197 become 195, 213,
  // 231 and then 156, 174, 192.
  float prev = -std::numeric_limits<float>::infinity();
  for (std::size_t i : order) {
    y[i] = std::max({y[i], prev + 18 * scale, top + 8 * scale});
    prev = y[i];
  }
  float next = std::numeric_limits<float>::infinity();
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    y[*it] = std::min({y[*it], next - 18 * scale, bottom - 8 * scale});
    next = y[*it];
  }
  return y;
}

std::optional<std::size_t> hovered_bucket(const UsageSeries& s, std::optional<ui::Point> hover,
                                          std::optional<ui::Bounds> bounds, float scale) {
  if (!hover || !bounds) return std::nullopt;
  double w = bounds->size.width - (s.end_labels ? 116 * scale : 0.f);
  // Without width the division below gives an infinity or NaN, and the negated range test turns
  // both away.
  if (!(w > 0)) w = 0;
  const double f = (hover->x - bounds->left()) / w;
  if (!(f >= 0 && f < 1)) return std::nullopt;
  const double span = static_cast<double>(s.end - s.start) * f;
  std::int64_t o = 0;
  if (!std::isnan(span)) {
    // Casting a double outside the int64 range is undefined, so the ends are cut off first.
    o = span >= 9.2e18 ? std::numeric_limits<std::int64_t>::max()
                       : span <= -9.2e18 ? std::numeric_limits<std::int64_t>::min() : static_cast<std::int64_t>(span);
  }
  // The window may reach past the last bucket; the pointer is over nothing there.
  const std::int64_t filled = static_cast<std::int64_t>(s.buckets) * s.bucket;
  if (o >= filled) return std::nullopt;
  return static_cast<std::size_t>(o / s.bucket);
}

void paint_usage_chart(const UsageSeries& s, const ChartGeometry& g, std::optional<std::size_t> hovered,
                       ui::Window& window, float scale) {
  const widgets::Theme theme = widgets::current_theme();
  const ui::Bounds& p = g.plot;
  const double maximum = scale_maximum(s);
  const Mapping map{g, maximum};

  // Time labels along the bottom.
  const TimeTicks ticks = time_ticks(g.start, g.end, p.size.width);
  for (std::int64_t t = ticks.first; t < g.end; t += ticks.step) {
    // The first tick is rounded down and can fall left of the plot.
    if (t < g.start) continue;
    const Label label = shape_label(format_local(t, ticks.format), 11 * scale, theme.fg_2, window);
    const float left = map.x_at(t) - label.width() / 2;
    // A label that would stick out on either side is dropped whole.
    if (left >= p.left() && left + label.width() <= p.right()) {
      label.paint({left, g.canvas.bottom() - 16 * scale}, window);
    }
    // Leaves before the loop's addition could overflow.
    if (t > std::numeric_limits<std::int64_t>::max() - ticks.step) break;
  }

  window.paint_quad({ui::Bounds{{p.left(), p.bottom()}, {p.size.width, 1}}, {}, ui::Fill{theme.line}});
  for (double v : value_ticks(s, maximum)) {
    const float y = map.y_of(v);
    window.paint_quad({ui::Bounds{{p.left(), y}, {p.size.width, 1}}, {}, ui::Fill{theme.line_soft}});
    const Label label = shape_label(value_text(s.metric, v), 11 * scale, theme.fg_2, window);
    label.paint({p.right() - label.width(), y - 16 * scale}, window);
  }

  // One present line serves the whole chart, taken from the first visible live group.
  const UsageGroup* first_live = nullptr;
  for (const auto& grp : s.groups) {
    if (visible_live(grp)) {
      first_live = &grp;
      break;
    }
  }
  if (first_live != nullptr) {
    window.paint_quad(
        {ui::Bounds{{map.x_at(first_live->quota.now), p.top()}, {1, p.size.height}}, {}, ui::Fill{theme.line}});
  }

  // Painted last to first, so that the first group ends up on top.
  for (auto it = s.groups.rbegin(); it != s.groups.rend(); ++it) {
    const UsageGroup& grp = *it;
    if (grp.hidden) continue;
    const ui::Rgba colour = unpack(grp.colour);
    const auto points = chart_points(g, grp, maximum, s.metric);
    const auto pieces = monotone_curve(points);
    if (!pieces.empty()) {
      ui::Path area;
      // The area starts and ends on the plot's bottom edge, with the curve between.
      area.move_to({points.front().x, p.bottom()}).line_to(points.front());
      add_pieces(area, pieces);
      area.line_to({points.back().x, p.bottom()}).close();
      window.paint(ui::PaintPath{std::move(area), ui::Fill{fade_down(colour, 0.22f)}, std::nullopt});
      ui::Path line;
      line.move_to(points.front());
      add_pieces(line, pieces);
      window.paint(ui::PaintPath{std::move(line), ui::Fill{colour}, ui::StrokeStyle{1.5f * scale, {}}});
    }
    if (grp.quota.tag == QuotaState::Tag::live) {
      const ui::Point from{map.x_at(grp.quota.now), map.y_of(grp.quota.level)};
      ui::Path stairs;
      stairs.move_to(from);
      float y = from.y;
      for (const auto& step : grp.quota.resets) {
        // Each reset holds the old level up to its time, then jumps straight to the new one, which
        // makes the steps.
        const float x = map.x_at(step.at);
        stairs.line_to({x, y});
        y = map.y_of(step.level);
        stairs.line_to({x, y});
      }
      stairs.line_to({p.right(), y});
      // Copied before the stairs are moved into their own paint call below.
      ui::Path under = stairs;
      under.line_to({p.right(), p.bottom()}).line_to({from.x, p.bottom()}).close();
      window.paint(ui::PaintPath{std::move(under), ui::Fill{fade_down(colour, 0.11f)}, std::nullopt});
      window.paint(ui::PaintPath{std::move(stairs), ui::Fill{faded(colour, 0.8f)},
                                 ui::StrokeStyle{1.5f * scale, {4 * scale, 3 * scale}}});
    }
  }

  if (s.end_labels) {
    const std::size_t last = g.buckets - 1;
    const auto anchors = end_label_anchors(s.groups, g.buckets, s.metric, [&](double v) { return map.y_of(v); });
    std::vector<float> ys;
    for (const auto& anchor : anchors) ys.push_back(anchor.y);
    // The lower limit is the canvas's bottom, not the plot's, so labels may use the strip beside
    // the time labels.
    const auto heights = end_label_heights(std::move(ys), p.top(), g.canvas.bottom(), scale);
    const float ring = 1.5f;
    for (std::size_t i = 0; i < anchors.size(); ++i) {
      const UsageGroup& grp = *anchors[i].group;
      const ui::Rgba colour = unpack(grp.colour);
      const float y = heights[i];
      // The dot stays at the line's true end even when its label was moved away.
      paint_dot({map.x_of_bucket(last), anchors[i].y}, colour, theme.panel, window, scale);
      const float ax = p.right() + 12 * scale, ay = y - 8 * scale, size = 16 * scale;
      window.paint_quad({ui::Bounds{{ax - ring, ay - ring}, {size + 2 * ring, size + 2 * ring}},
                         ui::Corners::all(size / 2 + ring), ui::Fill{colour}});
      const ui::Bounds avatar{{ax, ay}, {size, size}};
      if (grp.picture) {
        window.paint(ui::PaintImage{avatar, ui::Corners::all(size / 2), grp.picture});
      } else {
        window.paint_quad({avatar, ui::Corners::all(size / 2), ui::Fill{theme.panel}});
      }
      // 12 px of gap, the 16 px avatar and 6 more make 34, which leaves 82 of the 116 px for the
      // name at scale 1.
      const float left = p.right() + 34 * scale, room = g.canvas.right() - left;
      std::string name = grp.label;
      Label label = shape_label(name, 11 * scale, colour, window);
      while (label.width() > room && !name.empty()) {
        // Drops one whole UTF-8 character: bytes of the form 10xxxxxx continue one, so the cut
        // moves back to its lead byte. "Zoë" is four bytes and becomes "Zo", not "Zo" with half a
        // letter.
        std::size_t cut = name.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
        label = shape_label(name + "…", 11 * scale, colour, window);
      }
      // Nothing is painted when even the lone ellipsis is too wide. The shift is half the label's
      // line height, which centres it on y.
      if (label.width() <= room) label.paint({left, y - 0.7f * 11 * scale}, window);
    }
  }

  if (hovered && *hovered < g.buckets) {
    float x = map.x_of_bucket(*hovered);
    const UsageGroup* first = nullptr;
    for (const auto& grp : s.groups) {
      if (!grp.hidden) {
        first = &grp;
        break;
      }
    }
    // Held at the present as the curve's points are, so the mark meets the line.
    if (first != nullptr && first->quota.tag == QuotaState::Tag::live) x = std::min(x, map.x_at(first->quota.now));
    window.paint_quad({ui::Bounds{{x, p.top()}, {1, p.size.height}}, {}, ui::Fill{theme.fg_2}});
    for (const auto& grp : s.groups) {
      // A group that starts later has no value to show in this bucket.
      if (grp.hidden || grp.first_bucket > *hovered) continue;
      paint_dot({x, map.y_of(metric_value(grp.points[*hovered], s.metric))}, unpack(grp.colour), theme.panel, window,
                scale);
    }
  }
}

}  // namespace velmoran::desktop::usage
